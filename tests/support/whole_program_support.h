// Helpers of the whole-program tests: the real program, Xvfb, xdotool and pictures of the X screen.
#pragma once

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>

// The olven executable of this build.
QString olven_program();

// Polls `cond` every 20 ms for at most `ms`; its last answer.
bool wait_until(const std::function<bool()>& cond, int ms);

// Starts Xvfb on a display it picks itself (written to our pipe); the display name, or empty
// when it did not come up.
QString start_xvfb(QProcess& xvfb);

// Whether a client can open `display` now.
bool x_display_reachable(const QString& display);

struct XdotoolRun {
  int exit_code = -1;
  QString out;
};

// Runs xdotool with `args` against `display` and waits for it (bounded).
XdotoolRun run_xdotool(const QString& display, const QStringList& args);

// The first visible top-level window whose title contains `title`: its id and screen rectangle;
// id 0 when there is none (yet).
struct XWindowOnScreen {
  unsigned long id = 0;
  QRect rect;
};
XWindowOnScreen find_visible_window(const QString& display, const QString& title);

// What the X server shows in `rect` of the screen (libX11 loaded at run time); a null image
// when the display or libX11 cannot be reached.
QImage grab_x_screen(const QString& display, const QRect& rect);
