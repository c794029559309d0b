// The desktop through Qt: QDesktopServices and QClipboard.
#include "platform/desktop_io.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <sys/stat.h>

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
  io.set_clipboard_png_image = [](const QImage& image, const QByteArray& png) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    auto* data = new QMimeData;
    if (!png.isEmpty()) {
      data->setData(QStringLiteral("image/png"), png);
      data->setData(QStringLiteral("application/x-qt-image"), png);  // what another Qt program asks for
    }
    data->setImageData(image);  // other picture formats, encoded if ever asked for
    clipboard->setMimeData(data, QClipboard::Clipboard);
  };
  return io;
}

bool session_bus_would_autolaunch(const QByteArray& address, bool runtime_bus_exists) {
  return address.trimmed().isEmpty() && !runtime_bus_exists;
}

void keep_session_bus_from_autolaunching() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  struct stat st {};
  const bool runtime_bus = !runtime.isEmpty() && ::stat((runtime + "/bus").constData(), &st) == 0 && S_ISSOCK(st.st_mode);
  // libdbus's own word for "there is no bus": a connection fails at once.
  if (session_bus_would_autolaunch(qgetenv("DBUS_SESSION_BUS_ADDRESS"), runtime_bus))
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}
