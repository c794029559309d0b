// What the program hands to the desktop: files opened with their default application and
// the clipboard. Controllers hold a DesktopIo so tests can record instead.
#pragma once

#include <QImage>
#include <QString>

#include <functional>

// Opens a file with the desktop's default application: the path goes as one file URL to
// QDesktopServices, never through a shell. False when no application could be started.
bool open_file_with_default_application(const QString& path);

struct DesktopIo {
  std::function<bool(const QString& path)> open_file;
  std::function<void(const QString& text)> set_clipboard_text;
  std::function<void(const QImage& image)> set_clipboard_image;
};

// The real desktop: QDesktopServices and the system clipboard. GUI thread.
DesktopIo system_desktop_io();
