// Helpers of the whole-program tests: the real program, Xvfb, xdotool and pictures of the X screen.
#include "support/whole_program_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QHash>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <sys/resource.h>
#include <type_traits>
#include <unistd.h>

// Last: Xlib's macros (None, Bool, Status...) would clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Runs the real program on an Xvfb server of its own and drives, times and photographs it from the
// test process. The OlvenSession constructor starts the server and prepares the environment, start
// launches the program, the waiting methods gather its output into one growing string, and finish
// ends the program before the server. For suites whose name begins with WholeProgram, a test
// listener names a stall report file in the process environment, which a session copies when it is
// constructed, and reads that file when the test ends. Xlib is loaded at run time through one
// shared table of functions.
QList<ProgramStall> parse_program_stalls(const QByteArray& report) {
  QList<ProgramStall> out;
  for (const QByteArray& raw : report.split('\n')) {
    const QByteArray line = raw.trimmed();
    if (!line.startsWith("stall ")) continue;
    ProgramStall stall;
    // Only a readable own_ms makes a line count: "stall own_ms=700 ran_ms=20" is kept, while
    // "stall ran_ms=20" is dropped.
    bool have_own = false;
    for (const QByteArray& field : line.split(' ')) {
      bool ok = false;
      if (field.startsWith("own_ms=")) {
        stall.own_ms = field.mid(7).toInt(&ok);
        have_own = have_own || ok;
      } else if (field.startsWith("ran_ms=")) {
        // Parsed into a local first, so an unreadable number leaves the default of ran_ms in
        // place.
        const int ms = field.mid(7).toInt(&ok);
        if (ok) stall.ran_ms = ms;
      }
    }
    if (!have_own) continue;
    stall.line = QString::fromUtf8(line);
    out.append(stall);
  }
  return out;
}

QByteArray name_stack_frames(const QByteArray& report) {
  // Matches frames such as "#3 0x7f12 /usr/lib/libx.so+0x1a2b" and captures the frame number, the
  // module path and the offset in the module. Other lines pass through unchanged.
  static const QRegularExpression frame(QStringLiteral("^#(\\d+) 0x[0-9a-f]+ (/\\S+)\\+0x([0-9a-f]+)$"));
  QList<QByteArray> lines = report.split('\n');
  // Per module: the lines and the addresses to name (a return address less one, so the
  // call's own line is named, not the one after it).
  QHash<QString, QList<int>> at;
  QHash<QString, QStringList> addresses;
  for (int i = 0; i < lines.size(); ++i) {
    const QRegularExpressionMatch m = frame.match(QString::fromUtf8(lines[i]));
    if (!m.hasMatch()) continue;
    const quint64 offset = m.captured(3).toULongLong(nullptr, 16);
    at[m.captured(2)] << i;
    // Frame 0 is the exception to the "less one" rule, as it holds the current instruction and not
    // a return address: offset 0x100 is looked up as 0x100 in frame 0 but as 0xff in frame 1.
    addresses[m.captured(2)] << QStringLiteral("0x%1").arg(m.captured(1) == QLatin1String("0") ? offset : offset - 1, 0, 16);
  }
  // One addr2line run names all the frames of a module, instead of one run per frame.
  for (auto it = at.constBegin(); it != at.constEnd(); ++it) {
    QProcess a2l;
    a2l.start(QStringLiteral("addr2line"), QStringList{"-C", "-f", "-e", it.key()} + addresses[it.key()]);
    // If addr2line is missing or hangs, only this module's frames stay unnamed; the report itself
    // is kept.
    if (!a2l.waitForFinished(30000)) {
      a2l.kill();
      a2l.waitForFinished(5000);
      continue;
    }
    // Two lines per address: the function, then file:line.
    const QList<QByteArray> out = a2l.readAllStandardOutput().split('\n');
    for (int k = 0; k < it.value().size() && 2 * k + 1 < out.size(); ++k)
      lines[it.value()[k]] += "  " + out[2 * k] + " " + out[2 * k + 1];
  }
  return lines.join('\n');
}

namespace {

constexpr const char* STALL_REPORT_VARIABLE = "OLVEN_STALL_REPORT";

class WholeProgramStallCheck : public ::testing::EmptyTestEventListener {
 public:
  // For other suites _path stays empty, and that is how OnTestEnd knows to leave them alone.
  void OnTestStart(const ::testing::TestInfo& info) override {
    if (!QByteArray(info.test_suite_name()).startsWith("WholeProgram")) return;
    QString base = qEnvironmentVariable("TMPDIR");
    if (base.isEmpty()) base = QDir::tempPath();
    QString name = QStringLiteral("%1-%2").arg(QString::fromLatin1(info.test_suite_name()), QString::fromLatin1(info.name()));
    name.replace('/', '_');  // parameterised names
    // The process id keeps test processes that share a temp folder from using the same file.
    _path = QStringLiteral("%1/stall-report-%2-%3.txt").arg(base, name).arg(::getpid());
    // A report left by an earlier process with the same id must not be charged to this test.
    QFile::remove(_path);
    // This has to be in place before the test constructs its session, because the session takes
    // its copy of the environment then.
    qputenv(STALL_REPORT_VARIABLE, QFile::encodeName(_path));
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (_path.isEmpty()) return;
    qunsetenv(STALL_REPORT_VARIABLE);
    QFile f(_path);
    // A report that does not exist reads as empty, which means no stalls.
    const QByteArray report = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    // Cleared before any return below: OnTestStart does not touch _path for other suites, so a
    // leftover value would have the next such test checked as well.
    _path.clear();
    // Any own stall over the bound fails the check, whether the GUI thread ran or was blocked
    // (on a lock, the disk, the X server): only the time it waited for a CPU is not its own.
    QStringList over;
    for (const ProgramStall& s : parse_program_stalls(report))
      if (s.own_ms > WHOLE_PROGRAM_OWN_STALL_BOUND_MS) over << s.line;
    if (over.isEmpty()) return;
    ADD_FAILURE() << "the program's GUI thread stalled of its own (ran or blocked) for more than "
                  << WHOLE_PROGRAM_OWN_STALL_BOUND_MS << " ms:\n"
                  << over.join('\n').toStdString() << "\n--- the whole report, with the stacks ---\n"
                  << name_stack_frames(report).toStdString();
  }

 private:
  QString _path;
};

}  // namespace

// Only the first call adds the listener; a second one would report each stall twice. The listener
// list takes ownership of the object. GoogleTest delivers end events in reverse order, so this
// appended listener adds its failure before the default printer writes the test's result.
void install_whole_program_stall_check() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  ::testing::UnitTest::GetInstance()->listeners().Append(new WholeProgramStallCheck);
}

// Without OLVEN_BUILD_DIR the program is looked for in the current folder.
QString olven_program() {
  const char* dir = std::getenv("OLVEN_BUILD_DIR");
  return QString::fromLocal8Bit(dir ? dir : ".") + "/olven";
}

// Returns an empty string and sets *why when the program is missing or readelf does not run in
// time. The pointer is written without a check, so it must not be null.
QString olven_program_dynamic_section(QString* why) {
  const QString program = olven_program();
  if (!QFileInfo(program).isExecutable()) {
    *why = QStringLiteral("no program at ") + program;
    return QString();
  }
  QProcess readelf;
  readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), program});
  if (!readelf.waitForStarted(10000) || !readelf.waitForFinished(60000)) {
    *why = QStringLiteral("readelf did not run");
    return QString();
  }
  return QString::fromUtf8(readelf.readAllStandardOutput());
}

// Asks about every 20 ms and once more at the deadline, so a condition that came true during the
// last sleep still counts, and with ms at 0 it is still asked once. The condition runs many times
// and has to allow for that.
bool wait_until(const std::function<bool()>& cond, int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (cond()) return true;
    QThread::msleep(20);
  }
  return cond();
}

qint64 process_cpu_ms(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  // QProcess gives pid 0 for a process that is not running, which ends here as -1.
  if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray line = stat.readAll();
  // The command name in parentheses may hold spaces; the fields after it are plain.
  const int close = line.lastIndexOf(')');
  if (close < 0) return -1;
  // The last parenthesis is the one searched for because the name itself may contain some.
  // Skipping it and the space after it makes fields[0] the process state.
  const QList<QByteArray> fields = line.mid(close + 2).split(' ');
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() < 13) return -1;
  // The kernel counts in clock ticks: at 100 ticks per second, 250 ticks are 2500 ms.
  const qint64 ticks = fields[11].toLongLong() + fields[12].toLongLong();
  const long per_second = ::sysconf(_SC_CLK_TCK);
  return per_second > 0 ? ticks * 1000 / per_second : -1;
}

// The budget is CPU time spent by the watched process since this call, so a slow machine does not
// use it up. An idle process spends nothing, and then the wall cap ends the wait.
bool wait_while_working(qint64 pid, const std::function<bool()>& cond, int cpu_ms, int wall_cap_ms) {
  const qint64 start = process_cpu_ms(pid);
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < wall_cap_ms) {
    if (cond()) return true;
    const qint64 now = process_cpu_ms(pid);
    // A reading of -1 means the process can no longer be measured, so waiting on is pointless; the
    // condition still gets its final check below.
    if (now < 0 || start < 0 || now - start >= cpu_ms) break;
    QThread::msleep(20);
  }
  return cond();
}

// Xvfb picks a free display number itself and writes it to descriptor 1, its standard output, so
// sessions running side by side do not collide. Returns the display name, such as ":99", or an
// empty string on failure.
QString start_xvfb(QProcess& xvfb) {
  // -noreset: by default the server resets whenever its last client leaves, and a client that
  // connects meanwhile (the program right after a probe of ours) is refused.
  xvfb.start("/usr/bin/Xvfb",
             {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"});
  if (!xvfb.waitForStarted()) return QString();
  // A desktop keeps its display server answering however busy the machine is; on a test
  // machine full of busy loops a starved Xvfb would make every round trip of the program's
  // GUI thread look like a stall of its own. Only root may raise it; others keep the default.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(xvfb.processId()), -10);
  QByteArray number;
  // The number may arrive in pieces, and only the line break shows that it is complete: "1"
  // followed by "07\n" must not be taken for display 1.
  wait_until(
      [&] {
        xvfb.waitForReadyRead(50);
        number += xvfb.readAllStandardOutput();
        return number.contains('\n');
      },
      10000);
  if (!number.contains('\n')) {
    // A server whose number is unknown is of no use, so it is ended here and not left running.
    xvfb.kill();
    xvfb.waitForFinished();
    return QString();
  }
  return QStringLiteral(":%1").arg(QString::fromLatin1(number).trimmed());
}

XdotoolRun run_xdotool(const QString& display, const QStringList& args) {
  XdotoolRun run;
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  p.setProcessEnvironment(env);
  p.start("/usr/bin/xdotool", args);
  if (!p.waitForStarted(10000)) return run;
  if (!p.waitForFinished(20000)) {
    p.kill();
    p.waitForFinished(5000);
    return run;
  }
  // After a crash the exit code has no meaning, so -1 stands in for it.
  run.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  run.out = QString::fromUtf8(p.readAllStandardOutput());
  // xdotool ends on an X error when the window it pressed a key on closes at that press, and
  // the key's release is never sent: the server repeats the key into every window after.
  if (run.exit_code != 0 && !args.isEmpty() && args.first() == "key") {
    // Picks the key names out of the arguments by skipping options, together with the value of
    // those that take one: key --window 5 ctrl+s leaves ctrl+s.
    QStringList keys;
    for (int i = 1; i < args.size(); ++i) {
      const QString& a = args[i];
      if (a == "--window" || a == "--delay" || a == "--repeat" || a == "--repeat-delay") {
        ++i;
      } else if (!a.startsWith("--")) {
        keys << a;
      }
    }
    // The nested call starts with keyup, not key, so it cannot recurse any further, even if it
    // fails too.
    if (!keys.isEmpty()) run_xdotool(display, QStringList{"keyup"} + keys);
  }
  return run;
}

// Takes the first match that has a real size. xdotool treats the title as a pattern, so special
// characters in it count as such.
XWindowOnScreen find_visible_window(const QString& display, const QString& title) {
  XWindowOnScreen found;
  const XdotoolRun search = run_xdotool(display, {"search", "--onlyvisible", "--name", title});
  if (search.exit_code != 0) return found;
  for (const QString& line : search.out.split('\n', Qt::SkipEmptyParts)) {
    bool ok = false;
    const unsigned long id = line.trimmed().toULong(&ok);
    if (!ok) continue;
    // WINDOW=, X=, Y=, WIDTH=, HEIGHT=, SCREEN= lines.
    const XdotoolRun geometry = run_xdotool(display, {"getwindowgeometry", "--shell", QString::number(id)});
    // A window can close between the search and this query, so the next match is tried.
    if (geometry.exit_code != 0) continue;
    int x = 0, y = 0, w = 0, h = 0;
    for (const QString& g : geometry.out.split('\n', Qt::SkipEmptyParts)) {
      const QString key = g.section('=', 0, 0), value = g.section('=', 1);
      if (key == "X") x = value.toInt();
      if (key == "Y") y = value.toInt();
      if (key == "WIDTH") w = value.toInt();
      if (key == "HEIGHT") h = value.toInt();
    }
    // Passes over windows that are a single pixel wide or high, and those whose size was not
    // reported.
    if (w > 1 && h > 1) {
      found.id = id;
      found.rect = QRect(x, y, w, h);
      return found;
    }
  }
  return found;
}

OlvenSession::OlvenSession(const QString& root) : _root(root) {
  QDir().mkpath(home());
  QDir().mkpath(tmp());
  _display = start_xvfb(_xvfb);
  // The environment is only prepared here and is applied in start, so a test can still change env
  // between the two.
  env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home());
  env.insert("TMPDIR", tmp());
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", _display);
  env.insert("OLVEN_DEBUG", "0");
  // Removed from the inherited copy, so that the values of the desktop running the tests do not
  // reach the program.
  for (const char* name : {"WAYLAND_DISPLAY", "OLVEN_AUTH_TOKEN", "OLVEN_PADDLEOCR_TOKEN", "OLVEN_VERSION_SERVICE_URL",
                           "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "BROWSER"})
    env.remove(name);
  // Standard error joins standard output, so output() holds both in one text.
  _olven.setProcessChannelMode(QProcess::MergedChannels);
}

OlvenSession::~OlvenSession() { finish(); }

QString OlvenSession::private_tmp() const { return tmp() + "/olven-" + QString::number(::getuid()); }

// True means that the process has started, not that its window is up; use saw or wait for that.
bool OlvenSession::start(const QStringList& args) {
  if (_display.isEmpty()) return false;
  _olven.setProcessEnvironment(env);
  _olven.start(olven_program(), args);
  return _olven.waitForStarted(10000);
}

const QString& OlvenSession::output() {
  // Waits up to 20 ms for new data, which also paces the callers that poll. Once the program has
  // ended, only what is left in the buffer is read.
  if (_olven.state() != QProcess::NotRunning) _olven.waitForReadyRead(20);
  _out += QString::fromUtf8(_olven.readAllStandardOutput());
  return _out;
}

// Searches all output since the start, so an earlier occurrence of the text satisfies it at once.
bool OlvenSession::saw(const QString& text, int ms) {
  return wait_until([&] { return output().contains(text); }, ms);
}

bool OlvenSession::wait(const std::function<bool()>& cond, int ms) {
  // The output is read before the condition is asked, so a condition that looks at it sees the
  // newest text.
  return wait_until([&] { return output(), cond(); }, ms);
}

bool OlvenSession::saw_while_working(const QString& text, int cpu_ms, int wall_cap_ms) {
  // The process id is taken once, at the call. If the program is not running, the wait ends at
  // once with the answer from the output gathered so far.
  return wait_while_working(_olven.processId(), [&] { return output().contains(text); }, cpu_ms, wall_cap_ms);
}

// Takes the display away abruptly while the program may still be running. finish then finds the
// server stopped and skips it.
void OlvenSession::kill_x_server() {
  _xvfb.kill();
  _xvfb.waitForFinished(5000);
}

// Can be called again, as by the destructor after an explicit call: the state checks then skip
// both processes. The program goes first, because it would otherwise lose its display while
// shutting down. It gets 20 s to end after SIGTERM before it is killed.
void OlvenSession::finish() {
  if (_olven.state() != QProcess::NotRunning) {
    ::kill(static_cast<pid_t>(_olven.processId()), SIGTERM);
    if (!_olven.waitForFinished(20000)) _olven.kill();
    _olven.waitForFinished(5000);
  }
  // Read only after the program has ended, so that its shutdown messages are included.
  _out += QString::fromUtf8(_olven.readAllStandardOutput());
  if (_xvfb.state() != QProcess::NotRunning) {
    _xvfb.terminate();
    if (!_xvfb.waitForFinished(5000)) _xvfb.kill();
    _xvfb.waitForFinished(2000);
  }
}

namespace {

// decltype takes the exact signatures from the Xlib header without calling the functions, so their
// addresses can come from dlsym.
struct XGrabApi {
  decltype(&::XOpenDisplay) open = nullptr;
  decltype(&::XCloseDisplay) close = nullptr;
  decltype(&::XDefaultRootWindow) root = nullptr;
  decltype(&::XGetImage) get_image = nullptr;
  decltype(&::XFree) free = nullptr;
  decltype(&::XInternAtom) intern_atom = nullptr;
  decltype(&::XSendEvent) send_event = nullptr;
  decltype(&::XFlush) flush = nullptr;
  bool ok = false;
};

// Loads the library on first use, once even with several threads. It is not closed again, so the
// pointers stay valid. Callers must check ok before using any pointer, since it stays false if the
// library or one function is missing.
const XGrabApi& _x_grab_api() {
  static XGrabApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    bool all = true;
    auto load = [&](auto& fn, const char* name) {
      // fn is a reference to a pointer, and the reference has to be stripped to get the type to
      // cast to.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      all = all && fn != nullptr;
    };
    load(api.open, "XOpenDisplay");
    load(api.close, "XCloseDisplay");
    load(api.root, "XDefaultRootWindow");
    load(api.get_image, "XGetImage");
    load(api.free, "XFree");
    load(api.intern_atom, "XInternAtom");
    load(api.send_event, "XSendEvent");
    load(api.flush, "XFlush");
    api.ok = all;
  });
  return api;
}

}  // namespace

bool x_display_reachable(const QString& display) {
  const XGrabApi& x = _x_grab_api();
  if (!x.ok) return true;  // nothing to check with: let the caller find out
  Display* d = x.open(display.toLocal8Bit().constData());
  if (!d) return false;
  x.close(d);
  return true;
}

// Sends the message a window manager sends for its close button, so the program goes through its
// normal closing path and no window manager is needed. True means that the event was sent, not
// that the window has closed.
bool ask_x_window_to_close(const QString& display, unsigned long window) {
  const XGrabApi& x = _x_grab_api();
  if (!x.ok || window == 0) return false;
  Display* d = x.open(display.toLocal8Bit().constData());
  if (!d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = x.intern_atom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(x.intern_atom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server delivers the event to the client that created the
  // window.
  const bool sent = x.send_event(d, window, False, NoEventMask, &event) != 0;
  x.flush(d);
  x.close(d);
  return sent;
}

// The rectangle has to lie within the screen, or XGetImage raises an X error. Returns a null image
// when the screen cannot be read or its pixels have another layout.
QImage grab_x_screen(const QString& display, const QRect& rect) {
  const XGrabApi& x = _x_grab_api();
  if (!x.ok || rect.isEmpty()) return QImage();
  Display* d = x.open(display.toLocal8Bit().constData());
  if (!d) return QImage();
  QImage out;
  XImage* image = x.get_image(d, x.root(d), rect.x(), rect.y(), static_cast<unsigned>(rect.width()),
                              static_cast<unsigned>(rect.height()), AllPlanes, ZPixmap);
  // Xvfb's 24-bit screen comes as 32-bit little-endian pixels: Qt's RGB32.
  if (image && image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
    // This QImage only borrows the pixels, so the deep copy has to be made before they are freed
    // below.
    out = QImage(reinterpret_cast<const uchar*>(image->data), image->width, image->height, image->bytes_per_line,
                 QImage::Format_RGB32)
              .copy();
  }
  if (image) {
    // The pixels go before the structure, because the pointer to them is stored in it.
    x.free(image->data);
    image->data = nullptr;
    x.free(image);
  }
  x.close(d);
  return out;
}
