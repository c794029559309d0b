// The desktop through Qt: QDesktopServices and QClipboard.
#include "platform/desktop_io.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

bool open_file_with_default_application(const QString& path) {
  if (path.isEmpty()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

DesktopIo system_desktop_io() {
  DesktopIo io;
  io.open_file = &open_file_with_default_application;
  io.set_clipboard_text = [](const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text, QClipboard::Clipboard);
  };
  io.set_clipboard_image = [](const QImage& image) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setImage(image, QClipboard::Clipboard);
  };
  return io;
}
