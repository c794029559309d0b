// Finding and raising another program's top-level window on an X11 session (EWMH).
#pragma once

#include <QString>

enum class X11RaiseResult {
  NoInterface,  // not an X11 session, or libX11 cannot be loaded
  NotFound,     // no managed window with that title
  Raised,
  Failed,       // the request could not be sent; *error says why
};

// Looks through the window manager's client list for the first window whose title contains
// `title_part`, then asks the window manager to restore and activate it. Loads libX11 at run
// time, so the program needs no X11 link; installs a quiet X error handler while it works.
X11RaiseResult x11_raise_window_with_title(const QString& title_part, QString* error = nullptr);
