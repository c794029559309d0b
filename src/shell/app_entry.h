// The program's start: single instance, crash reporting, the window and the process timers.
#pragma once

#include <QList>

#include "core/job_runner.h"

class QTranslator;

// Qt's Chinese translation (qttranslations5-l10n), so Qt's own dialogs and buttons speak the
// interface's language; installed on the application, which owns the translators. Answers
// them (empty when the files are missing, with a console line).
QList<QTranslator*> install_qt_chinese_translation();

// Loads Qt's image plugins on a job and reads the program's icon there; the icon becomes the
// application's (so every window's) icon when the job is done. Answers the job.
JobId load_image_plugins_off_the_gui_thread();

// Runs the program; returns the process's exit code.
int olven_main(int argc, char** argv);
