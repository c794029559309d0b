// The program's window icon, looked up beside the executable.
#pragma once

#include <QString>

// images/logo.ico beside the program, else images/favicon.ico, else an empty string.
QString program_icon_path(const QString& program_dir);
