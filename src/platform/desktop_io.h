// What the program hands to the desktop: files opened with their default application and
// the clipboard. Controllers hold a DesktopIo so tests can record instead.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>

class QObject;
class QUrl;

// Opens a file with the desktop's default application: the path goes as one file URL to
// QDesktopServices, never through a shell. False when no application could be started.
bool open_file_with_default_application(const QString& path);

// How long an opener's failure is still told: past this the browser counts as started (an
// opener may wait in the foreground for a browser that the user closes hours later).
constexpr int BROWSER_OPEN_WATCH_MS = 10000;
// At most this much of what the opener says on its error stream goes into the failure text.
constexpr int BROWSER_OPEN_ERROR_TEXT_MAX = 2000;

// The failure text of an opener that ended: empty for a clean end; else the exit code or the
// signal, with the last line it wrote to its error stream.
QString browser_opener_failure(const QString& opener, bool crashed, int exit_code, const QByteArray& error_output);

// Hands an address to the desktop's web browser through xdg-open (its arguments as a list,
// never through a shell). `done` runs once on the GUI thread while `context` lives: with an
// empty text when the opener took the address (or was still running after
// BROWSER_OPEN_WATCH_MS), else with why it failed: no opener, not started, or ended with a
// failure. QDesktopServices only says whether its opener started.
void open_url_in_browser(const QUrl& url, QObject* context, std::function<void(const QString& failure)> done);

struct DesktopIo {
  std::function<bool(const QString& path)> open_file;
  std::function<void(const QString& text)> set_clipboard_text;
  std::function<void(const QImage& image)> set_clipboard_image;
  // The same with the picture already encoded as PNG (off the GUI thread): a paste then takes
  // those bytes, where Qt would encode a large picture on the GUI thread at each request.
  std::function<void(const QImage& image, const QByteArray& png)> set_clipboard_png_image;
};

// The real desktop: QDesktopServices and the system clipboard. GUI thread.
DesktopIo system_desktop_io();

// Without a session bus libdbus starts one at the first connection (dbus-launch --autolaunch),
// forking the whole reader from Qt's bus thread; a fork copies the page tables under the
// address-space lock, and every page fault of the GUI thread waits for it (seconds under load).
// True when a bus is neither named (`address`) nor at its usual place (`runtime_bus_exists`).
bool session_bus_would_autolaunch(const QByteArray& address, bool runtime_bus_exists);
// Before Qt connects: marks the session bus absent when libdbus would start one, so nothing of
// the reader forks for it. A desktop session's bus is used as before.
void keep_session_bus_from_autolaunching();
