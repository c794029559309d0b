// Helpers of the whole-program tests: the real program, Xvfb, xdotool and pictures of the X screen.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include "core/build_slowdown.h"

#include <functional>

// The olven executable of this build.
QString olven_program();

// The program's dynamic section as `readelf -d` prints it (the libraries it needs); empty, with
// `why` said, when the program or readelf is missing.
QString olven_program_dynamic_section(QString* why);

// The bound on one own stall of the program's GUI thread (time it ran or was blocked, not
// time it waited for a CPU) during a whole-program check; as many times wider as a sanitizer
// build is slower, whose checks look for reports.
constexpr int WHOLE_PROGRAM_OWN_STALL_BOUND_MS = 500 * BUILD_SLOWDOWN;

// One stall of a program's report: its own time and the report's line.
struct ProgramStall {
  int own_ms = 0;
  QString line;
  int ran_ms = -1;  // of own, on a CPU; -1 when the report does not say
};
// The stall lines of a report the program wrote (OLVEN_STALL_REPORT).
QList<ProgramStall> parse_program_stalls(const QByteArray& report);
// The report with each raw stack frame ("#N 0xADDRESS MODULE+0xOFFSET", as the program writes
// them) followed by its function and source line as addr2line names them from the module.
QByteArray name_stack_frames(const QByteArray& report);

// Every check of a WholeProgram* suite runs with OLVEN_STALL_REPORT naming a fresh file in
// the environment that its programs inherit, and fails when one of them had an own stall of
// the GUI thread over the bound, with the report (stall lines and stacks) as the message.
// Installed once by the test entry.
void install_whole_program_stall_check();

// Polls `cond` every 20 ms for at most `ms`; its last answer.
bool wait_until(const std::function<bool()>& cond, int ms);

// CPU time process `pid` has used so far (all its threads), in ms; -1 when it cannot be read.
qint64 process_cpu_ms(qint64 pid);

// Polls `cond` while process `pid` works towards it: until the process has spent `cpu_ms` of
// its own CPU time from now, or `wall_cap_ms` have passed in all. For waits on work that a
// busy machine slows down (a recognition) but that must not go on for ever.
bool wait_while_working(qint64 pid, const std::function<bool()>& cond, int cpu_ms, int wall_cap_ms);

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

// Asks top-level `window` to close as a window manager's close button does (WM_DELETE_WINDOW);
// false when the request could not be sent.
bool ask_x_window_to_close(const QString& display, unsigned long window);

// What the X server shows in `rect` of the screen (libX11 loaded at run time); a null image
// when the display or libX11 cannot be reached.
QImage grab_x_screen(const QString& display, const QRect& rect);

// The real program on an X server of its own, with a private home and temporary folder: what
// every whole-program check starts with. The environment leaves out the user's desktop, tokens
// and service addresses; a check adds its hooks to `env` before start().
class OlvenSession {
 public:
  // Starts Xvfb and makes root/home and root/tmp; display() is empty when Xvfb did not start.
  explicit OlvenSession(const QString& root);
  ~OlvenSession();
  OlvenSession(const OlvenSession&) = delete;
  OlvenSession& operator=(const OlvenSession&) = delete;

  const QString& display() const { return _display; }
  QString home() const { return _root + "/home"; }
  QString tmp() const { return _root + "/tmp"; }
  // The program's private temporary folder (caches, result files).
  QString private_tmp() const;
  QProcessEnvironment env;

  // Starts the program with `args`; false when it did not start.
  bool start(const QStringList& args);
  QProcess& program() { return _olven; }
  // What the program printed so far (standard output and error together), read anew.
  const QString& output();
  // Waits up to `ms` for `text` in the output.
  bool saw(const QString& text, int ms);
  // Waits up to `ms` for `cond`, reading the output meanwhile.
  bool wait(const std::function<bool()>& cond, int ms);
  // Waits for `text` while the program works on it (see wait_while_working).
  bool saw_while_working(const QString& text, int cpu_ms, int wall_cap_ms);
  // xdotool on this display.
  XdotoolRun xdotool(const QStringList& args) const { return run_xdotool(_display, args); }
  // Ends the program (SIGTERM, then a kill) and the X server; again is harmless.
  void finish();
  // Kills the X server under the running program, as when the display goes away.
  void kill_x_server();

 private:
  QString _root;
  QString _display;
  QProcess _xvfb;
  QProcess _olven;
  QString _out;
};
