// The program's window icon, looked up beside the executable.
#pragma once

#include <QIcon>
#include <QImage>
#include <QList>
#include <QString>

// images/logo.ico beside the program, else images/favicon.ico, else an empty string.
QString program_icon_path(const QString& program_dir);

// Every image of the icon file at `path` (an .ico holds several sizes); empty when it cannot be
// read. Reading needs Qt's image plugins and the lock of their loader: for a job.
QList<QImage> read_program_icon_images(const QString& path);

// The icon of images read elsewhere: made without an image reader, so the caller never waits
// for the plugin loader another thread holds.
QIcon program_icon_from_images(const QList<QImage>& images);
