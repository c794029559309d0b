// The AI side panel in the real program under Xvfb: the configured page shows beside the document,
// a drag of its handle is written once on release, and width, side and the page's cookie survive
// a restart.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <csignal>
#include <memory>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/inotify.h>
#include <unistd.h>

#include "aipanel/ai_config.h"
#include "aipanel/ai_panel_controller.h"
#include "aipanel/web_helper_protocol.h"
#include "support/fake_http_server.h"
#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

// The page's background: a green that nothing else in the window uses.
const QColor PANEL_PAGE_COLOUR(20, 160, 90);
constexpr int COLOUR_TOLERANCE = 8;
constexpr int DRAG_DISTANCE_PX = 100;
constexpr int DRAG_STEPS = 5;
// Generous bounds for a loaded 2-core machine: start-up with the web engine, a page load, a restart.
constexpr int WINDOW_WAIT_MS = 60000;
constexpr int DOCUMENT_WAIT_MS = 60000;
constexpr int TOGGLE_WAIT_MS = 15000;
constexpr int PAGE_SHOWN_WAIT_MS = 90000;
constexpr int REPAINT_WAIT_MS = 20000;
constexpr int EXIT_WAIT_MS = 30000;
// After the write on release, this long without another one.
constexpr int NO_SECOND_WRITE_MS = 1500;

bool near_colour(QRgb px, const QColor& c) {
  return std::abs(qRed(px) - c.red()) <= COLOUR_TOLERANCE && std::abs(qGreen(px) - c.green()) <= COLOUR_TOLERANCE &&
         std::abs(qBlue(px) - c.blue()) <= COLOUR_TOLERANCE;
}

// The longest run of the page's colour on row `y`: [left, right], or left > right when none.
struct Span {
  int left = 0, right = -1;
  int width() const { return right - left + 1; }
};
Span colour_span(const QImage& image, int y) {
  Span best, run;
  bool in_run = false;
  for (int x = 0; x < image.width(); ++x) {
    if (near_colour(image.pixel(x, y), PANEL_PAGE_COLOUR)) {
      if (!in_run) run.left = x;
      in_run = true;
      run.right = x;
      if (run.width() > best.width()) best = run;
    } else {
      in_run = false;
    }
  }
  return best;
}

// Counts the settings file's writes: each atomic write ends in a rename onto its name.
class FileWriteWatch {
 public:
  FileWriteWatch(const QString& folder, const QString& name) : _name(name.toLocal8Bit()) {
    _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd >= 0) ::inotify_add_watch(_fd, QFile::encodeName(folder).constData(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FileWriteWatch() {
    if (_fd >= 0) ::close(_fd);
  }
  bool ok() const { return _fd >= 0; }
  // Writes seen since the last call.
  int take_writes() {
    int writes = 0;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && _name == e->name) ++writes;
        at += static_cast<ssize_t>(sizeof(inotify_event)) + e->len;
      }
    }
    return writes;
  }

 private:
  int _fd = -1;
  QByteArray _name;
};

// One run of the real program on the test's display, its output going to a file (a pipe that
// nobody reads while the test waits on the screen would stall it).
class OlvenRun {
 public:
  OlvenRun(const QProcessEnvironment& env, const QString& document, const QString& log) : _log(log) {
    _process.setProcessEnvironment(env);
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setStandardOutputFile(log);
    _process.start(olven_program(), {document});
  }
  ~OlvenRun() {
    if (_process.state() != QProcess::NotRunning) {
      _process.kill();
      _process.waitForFinished(EXIT_WAIT_MS);
    }
  }
  bool started() { return _process.waitForStarted(30000); }
  bool running() const { return _process.state() != QProcess::NotRunning; }
  QString output() const {
    QFile f(_log);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // SIGTERM closes the window as a user's close would (reading positions, web profile).
  bool close_in_order() {
    if (::kill(static_cast<pid_t>(_process.processId()), SIGTERM) != 0) return false;
    return _process.waitForFinished(EXIT_WAIT_MS);
  }
  int exit_code() const { return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1; }
  qint64 pid() const { return _process.processId(); }

 private:
  QProcess _process;
  QString _log;
};

// How one start went up to the panel showing its page.
struct PanelShown {
  XWindowOnScreen window;
  QImage picture;
  Span span;  // the page's column on the middle row, in window coordinates
  int row = 0;
  QString failure;
};

int toggles_to_visible(const QString& out) {
  return out.count(QString::fromUtf8("toggle_ai_panel 完成: visible=True"));
}

// Waits for the window and the document, presses F1 (the panel's key) until the panel reports
// itself shown, then waits for the page's colour on screen.
PanelShown start_and_open_panel(OlvenRun& run, const QString& display, const QString& document_name) {
  PanelShown shown;
  if (!run.started()) {
    shown.failure = "the program did not start";
    return shown;
  }
  const auto failed = [&](const QString& what) {
    shown.failure = what + "\noutput:\n" + run.output();
    return shown;
  };
  if (!wait_until(
          [&] {
            shown.window = find_visible_window(display, "OLVEN");
            return shown.window.id != 0 || !run.running();
          },
          WINDOW_WAIT_MS) ||
      shown.window.id == 0)
    return failed(x_display_reachable(display) ? QStringLiteral("the window never showed")
                                               : QStringLiteral("the window never showed: the display takes no clients"));
  // The document is open once its OCR cache has been looked for (the name carries a hash of the
  // document's path after the stem).
  const QString cache_name = "ocr_cache_" + QFileInfo(document_name).completeBaseName() + "_";
  if (!wait_until([&] { return run.output().contains(cache_name) || !run.running(); }, DOCUMENT_WAIT_MS) ||
      !run.running())
    return failed("the document did not open");

  // Without a window manager the window gets the keyboard only when asked; a press that came
  // before the focus is tried again.
  const int toggles_before = toggles_to_visible(run.output());
  bool toggled = false;
  for (int attempt = 0; attempt < 3 && !toggled; ++attempt) {
    run_xdotool(display, {"windowfocus", "--sync", QString::number(shown.window.id)});
    run_xdotool(display, {"key", "F1"});
    toggled = wait_until([&] { return toggles_to_visible(run.output()) > toggles_before; }, TOGGLE_WAIT_MS);
  }
  if (!toggled) return failed("F1 did not show the AI panel");

  shown.row = shown.window.rect.height() / 2;
  const bool painted = wait_until(
      [&] {
        shown.picture = grab_x_screen(display, shown.window.rect);
        if (shown.picture.isNull()) return false;
        shown.span = colour_span(shown.picture, shown.row);
        return shown.span.width() > AI_PANEL_MIN_WIDTH / 2;
      },
      PAGE_SHOWN_WAIT_MS);
  if (!painted) return failed("the page's colour never showed in the window");
  return shown;
}

nlohmann::json read_json(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return nlohmann::json();
  return nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
}

std::vector<FakeHttpRequest> panel_requests(const FakeHttpServer& server) {
  std::vector<FakeHttpRequest> out;
  for (const FakeHttpRequest& r : server.requests())
    if (r.path.startsWith("/panel")) out.push_back(r);
  return out;
}

// The program's environment for a check on `display` with a private home and temporary folder.
QProcessEnvironment panel_check_environment(const QString& home, const QString& tmp, const QString& display) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("TMPDIR", tmp);
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", display);
  env.insert("OLVEN_DEBUG", "1");  // the toggle reports itself on the console
  // The web profile and the rest stay inside the private home.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "WAYLAND_DISPLAY",
                           "OLVEN_TEST_CLOSE_AFTER_MS", "OLVEN_TEST_SCREENSHOT", "OLVEN_VERSION_SERVICE_URL"})
    env.remove(name);
  // As root the web engine runs only without its sandbox; the program never switches it off itself.
  if (::geteuid() == 0) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
  return env;
}

// Where the page's column and its handle are for one side of the window.
struct SideRule {
  const char* side;
  // The column's outer edge is the window's edge on that side.
  bool column_at_window_edge(const Span& span, int window_width) const {
    return is_left() ? span.left <= 2 : span.right >= window_width - 3;
  }
  // The middle of the 6 px handle on the column's inner edge.
  int handle_x(const Span& span) const {
    const int half = AIPanelController::RESIZE_HANDLE_WIDTH / 2;
    return is_left() ? span.right + 1 + half : span.left - half;
  }
  // Towards the document widens the panel.
  int widening_dx(int distance) const { return is_left() ? distance : -distance; }
  // The part of the window the document keeps, away from the panel.
  QRect document_third(int window_width, int height) const {
    return is_left() ? QRect(window_width * 2 / 3, 0, window_width / 3, height) : QRect(0, 0, window_width / 3, height);
  }
  bool is_left() const { return QLatin1String(side) == QLatin1String(AI_PANEL_SIDE_LEFT); }
};

// Shows the configured page beside a document on `rule`'s side, drags the handle towards the
// document, closes the program and starts it again.
void check_panel_drag_and_restart(const SideRule& rule) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) SKIP_FOR_MISSING() << "Xvfb is not installed";
  if (!QFileInfo("/usr/bin/xdotool").isExecutable()) SKIP_FOR_MISSING() << "xdotool is not installed";
  ASSERT_TRUE(QFileInfo(olven_program()).isExecutable()) << olven_program().toStdString();
  QProcess xvfb;
  const QString display = start_xvfb(xvfb);
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
  struct XvfbStop {
    QProcess& p;
    ~XvfbStop() {
      p.terminate();
      p.waitForFinished(5000);
    }
  } xvfb_stop{xvfb};
  const auto xvfb_note = [&xvfb] {
    return QStringLiteral("\nXvfb %1; its messages:\n%2")
        .arg(xvfb.state() == QProcess::Running ? QStringLiteral("runs") : QStringLiteral("has ended"),
             QString::fromLocal8Bit(xvfb.readAllStandardError()));
  };

  const QString page_html = QStringLiteral(
                                "<!DOCTYPE html><html><head><title>panel</title></head>"
                                "<body style=\"margin:0;background:%1;color:#ffffff;font:bold 40px sans-serif\">"
                                "<p style=\"margin:40px\">AI PANEL PAGE</p></body></html>")
                                .arg(PANEL_PAGE_COLOUR.name());
  FakeHttpServer server([&](const FakeHttpRequest& r) {
    if (!r.path.startsWith("/panel")) return FakeHttpResponse::text(404, "", "text/plain");
    FakeHttpResponse response = FakeHttpResponse::text(200, page_html.toUtf8(), "text/html; charset=utf-8");
    response.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("k=v; Max-Age=86400; Path=/")));
    response.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    return response;
  });
  const QString panel_url = server.url("/panel");

  const QString root = make_test_dir(QStringLiteral("whole_program_aipanel_%1").arg(QLatin1String(rule.side)));
  const QString home = root + "/home", tmp = root + "/tmp";
  QDir().mkpath(home);
  QDir().mkpath(tmp);
  TestPdfPage page;
  page.texts.push_back(TestPdfText{72, 700, 28, "Document page"});
  const QString pdf = write_test_pdf(root + "/ai_doc.pdf", {page, page});
  const QString config_path = home + "/" + AI_CONFIG_FILE_NAME;
  const QByteArray config_before = QByteArray("{\n  \"ai_web_url\": \"") + panel_url.toUtf8() +
                                   "\",\n  \"ai_panel_side\": \"" + rule.side + "\"\n}\n";
  write_test_file(config_path, config_before);

  const QProcessEnvironment env = panel_check_environment(home, tmp, display);

  const int expected_width = DEFAULT_AI_PANEL_WIDTH + DRAG_DISTANCE_PX;
  {
    SCOPED_TRACE("first run");
    OlvenRun run(env, pdf, root + "/run1.log");
    const PanelShown shown = start_and_open_panel(run, display, pdf);
    ASSERT_TRUE(shown.failure.isEmpty()) << shown.failure.toStdString() << xvfb_note().toStdString();
    const int window_width = shown.window.rect.width();
    // The page fills a column of the panel's width at the window's right edge; the document keeps the rest.
    EXPECT_TRUE(rule.column_at_window_edge(shown.span, window_width)) << shown.span.left << ".." << shown.span.right;
    EXPECT_NEAR(shown.span.width(), DEFAULT_AI_PANEL_WIDTH, 2);
    EXPECT_EQ(colour_span(shown.picture.copy(rule.document_third(window_width, shown.picture.height())), shown.row).width(), 0);
    // Its white text is drawn on the colour.
    int text_px = 0;
    for (int y = 0; y < shown.picture.height(); ++y)
      for (int x = shown.span.left; x <= shown.span.right; ++x) {
        const QRgb px = shown.picture.pixel(x, y);
        if (qRed(px) > 240 && qGreen(px) > 240 && qBlue(px) > 240) ++text_px;
      }
    EXPECT_GT(text_px, 200);
    const std::vector<FakeHttpRequest> first_requests = panel_requests(server);
    ASSERT_FALSE(first_requests.empty());
    EXPECT_FALSE(first_requests.front().header("Cookie").contains("k=v"));

    // The handle is the 6 px strip on the page's inner edge. Drag it towards the document.
    FileWriteWatch writes(home, AI_CONFIG_FILE_NAME);
    ASSERT_TRUE(writes.ok());
    const int start_x = shown.window.rect.x() + rule.handle_x(shown.span);
    const int y = shown.window.rect.y() + shown.row;
    ASSERT_EQ(run_xdotool(display, {"mousemove", QString::number(start_x), QString::number(y)}).exit_code, 0);
    ASSERT_EQ(run_xdotool(display, {"mousedown", "1"}).exit_code, 0);
    Span during;
    for (int step = 1; step <= DRAG_STEPS; ++step) {
      const int moved = DRAG_DISTANCE_PX * step / DRAG_STEPS;
      ASSERT_EQ(run_xdotool(display, {"mousemove", QString::number(start_x + rule.widening_dx(moved)), QString::number(y)}).exit_code, 0);
      // The column follows the pointer while the button is held.
      EXPECT_TRUE(wait_until(
          [&] {
            during = colour_span(grab_x_screen(display, shown.window.rect), shown.row);
            return std::abs(during.width() - (DEFAULT_AI_PANEL_WIDTH + moved)) <= 2;
          },
          REPAINT_WAIT_MS))
          << "step " << step << ": column " << during.width() << " px";
    }
    EXPECT_EQ(writes.take_writes(), 0) << "the settings were written during the drag";
    QFile still(config_path);
    ASSERT_TRUE(still.open(QIODevice::ReadOnly));
    EXPECT_EQ(still.readAll(), config_before);
    still.close();

    ASSERT_EQ(run_xdotool(display, {"mouseup", "1"}).exit_code, 0);
    int written = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          written += writes.take_writes();
          return written > 0;
        },
        REPAINT_WAIT_MS))
        << "the settings were not written on release";
    // Nothing more comes of the one drag.
    wait_until(
        [&] {
          written += writes.take_writes();
          return written > 1;
        },
        NO_SECOND_WRITE_MS);
    EXPECT_EQ(written, 1);
    const nlohmann::json saved = read_json(config_path);
    ASSERT_TRUE(saved.is_object()) << QFile::exists(config_path);
    EXPECT_EQ(saved.value("ai_panel_width", 0), expected_width);
    EXPECT_EQ(saved.value("ai_panel_side", std::string()), rule.side);
    EXPECT_EQ(saved.value("ai_web_url", std::string()), panel_url.toStdString());
    const Span after = colour_span(grab_x_screen(display, shown.window.rect), shown.row);
    EXPECT_NEAR(after.width(), expected_width, 2);
    EXPECT_TRUE(rule.column_at_window_edge(after, window_width)) << after.left << ".." << after.right;

    ASSERT_TRUE(run.close_in_order()) << "the program did not end after SIGTERM\n" << run.output().toStdString();
    EXPECT_EQ(run.exit_code(), 0) << run.output().toStdString();
  }

  {
    SCOPED_TRACE("second run");
    const size_t requests_before = panel_requests(server).size();
    OlvenRun run(env, pdf, root + "/run2.log");
    const PanelShown shown = start_and_open_panel(run, display, pdf);
    ASSERT_TRUE(shown.failure.isEmpty()) << shown.failure.toStdString() << xvfb_note().toStdString();
    // Back at the dragged width, on the same side.
    EXPECT_NEAR(shown.span.width(), expected_width, 2);
    EXPECT_TRUE(rule.column_at_window_edge(shown.span, shown.window.rect.width()))
        << shown.span.left << ".." << shown.span.right;
    // The page's cookie came back with the request: the profile kept it across the restart.
    const std::vector<FakeHttpRequest> all = panel_requests(server);
    ASSERT_GT(all.size(), requests_before);
    EXPECT_TRUE(all[requests_before].header("Cookie").contains("k=v"))
        << "Cookie: " << all[requests_before].header("Cookie").toStdString();
    ASSERT_TRUE(run.close_in_order()) << run.output().toStdString();
    EXPECT_EQ(run.exit_code(), 0);
  }
}

}  // namespace

// The default side: the page in a column at the window's right edge.
TEST(WholeProgramAIPanel, RightPanelShowsThePageDragIsSavedOnReleaseAndRestartKeepsWidthSideAndCookie) {
  check_panel_drag_and_restart({AI_PANEL_SIDE_RIGHT});
}

// On the left the handle is on the column's right edge and widens the panel when dragged right.
TEST(WholeProgramAIPanel, LeftPanelShowsThePageDragIsSavedOnReleaseAndRestartKeepsWidthSideAndCookie) {
  check_panel_drag_and_restart({AI_PANEL_SIDE_LEFT});
}

// Before: Space typed in the web page outside a text field went on to the window's key table
// and started read-aloud, and the next Esc in fullscreen was lost. The page gets the key and
// nothing else happens; Esc still leaves fullscreen from the page.
TEST(WholeProgramAIPanel, SpaceTypedInTheWebPageReachesOnlyThePageAndEscStillLeavesFullscreen) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) SKIP_FOR_MISSING() << "Xvfb is not installed";
  if (!QFileInfo("/usr/bin/xdotool").isExecutable()) SKIP_FOR_MISSING() << "xdotool is not installed";
  QProcess xvfb;
  const QString display = start_xvfb(xvfb);
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
  struct XvfbStop {
    QProcess& p;
    ~XvfbStop() {
      p.terminate();
      p.waitForFinished(5000);
    }
  } xvfb_stop{xvfb};

  // Each Space the page sees paints it in the next colour.
  const QColor after_first(200, 40, 160), after_second(230, 150, 20);
  const QString page_html =
      QStringLiteral(
          "<!DOCTYPE html><html><head><title>panel</title></head>"
          "<body style=\"margin:0;height:100vh;background:%1\"><script>"
          "var colours=['%2','%3'];var n=0;"
          "document.addEventListener('keydown',function(e){if(e.key===' '&&n<colours.length)"
          "{document.body.style.background=colours[n++];}});"
          "</script></body></html>")
          .arg(PANEL_PAGE_COLOUR.name(), after_first.name(), after_second.name());
  FakeHttpServer server([&](const FakeHttpRequest& r) {
    if (!r.path.startsWith("/panel")) return FakeHttpResponse::text(404, "", "text/plain");
    return FakeHttpResponse::text(200, page_html.toUtf8(), "text/html; charset=utf-8");
  });
  const QString root = make_test_dir(QStringLiteral("whole_program_aipanel_space"));
  const QString home = root + "/home", tmp = root + "/tmp";
  QDir().mkpath(home);
  QDir().mkpath(tmp);
  TestPdfPage page;
  page.texts.push_back(TestPdfText{72, 700, 28, "Document page with words to read"});
  const QString pdf = write_test_pdf(root + "/ai_keys.pdf", {page, page});
  write_test_file(home + "/" + AI_CONFIG_FILE_NAME,
                  QByteArray("{\n  \"ai_web_url\": \"") + server.url("/panel").toUtf8() + "\",\n  \"ai_panel_side\": \"" +
                      AI_PANEL_SIDE_RIGHT + "\"\n}\n");

  QProcessEnvironment env = panel_check_environment(home, tmp, display);
  env.insert("OLVEN_TEST_TRACE_TOOLBAR", "1");  // the view line says whether read-aloud plays

  OlvenRun run(env, pdf, root + "/run.log");
  const PanelShown shown = start_and_open_panel(run, display, pdf);
  ASSERT_TRUE(shown.failure.isEmpty()) << shown.failure.toStdString();
  const auto page_colour_is = [&](const QColor& colour) {
    return wait_until(
        [&] {
          const XWindowOnScreen w = find_visible_window(display, "OLVEN");
          const QImage picture = grab_x_screen(display, w.rect);
          return !picture.isNull() && near_colour(picture.pixel(picture.width() - 20, picture.height() / 2), colour);
        },
        REPAINT_WAIT_MS);
  };
  const auto press_in_page = [&](const char* key) {
    const XWindowOnScreen w = find_visible_window(display, "OLVEN");
    run_xdotool(display, {"mousemove", "--sync", QString::number(w.rect.right() - 20),
                          QString::number(w.rect.top() + w.rect.height() / 2)});
    run_xdotool(display, {"click", "1"});
    QThread::msleep(500);
    run_xdotool(display, {"key", QString::fromLatin1(key)});
  };
  const auto read_aloud_started = [&] { return run.output().contains(QString::fromUtf8("playing=1")); };

  press_in_page("space");
  ASSERT_TRUE(page_colour_is(after_first)) << "the page did not get the Space\n" << run.output().toStdString();
  QThread::msleep(1500);
  EXPECT_FALSE(read_aloud_started()) << run.output().toStdString();

  // F11 is a window key wherever the focus is; in fullscreen the toolbar hides (the trace
  // then places no page box) and the page keeps the panel.
  const auto toolbar_shown = [&] {
    const QString out = run.output();
    const QString places = out.mid(out.lastIndexOf(QString::fromUtf8("🧪 控件: "))).section('\n', 0, 0);
    return !places.contains("page_box=-");
  };
  run_xdotool(display, {"key", "F11"});
  ASSERT_TRUE(wait_until([&] { return !toolbar_shown(); }, TOGGLE_WAIT_MS)) << run.output().toStdString();
  press_in_page("space");
  ASSERT_TRUE(page_colour_is(after_second)) << run.output().toStdString();
  run_xdotool(display, {"key", "Escape"});
  EXPECT_TRUE(wait_until(toolbar_shown, TOGGLE_WAIT_MS)) << "Esc did not leave fullscreen\n" << run.output().toStdString();
  EXPECT_FALSE(read_aloud_started()) << run.output().toStdString();
}

namespace {

QString proc_exe(qint64 pid) { return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(); }

// The direct children of a process, over all its threads.
std::vector<qint64> child_pids(qint64 pid) {
  std::vector<qint64> out;
  for (const QString& task : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(QStringLiteral("/proc/%1/task/%2/children").arg(pid).arg(task));
    if (!f.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& c : f.readAll().simplified().split(' '))
      if (!c.isEmpty()) out.push_back(c.toLongLong());
  }
  return out;
}

// Gone, or a zombie nobody reaps (as under a container's init).
bool process_ended(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return true;
  const QByteArray stat = f.readAll();
  const int close = stat.lastIndexOf(')');
  return close < 0 || stat.mid(close + 2, 1) == "Z";
}

// What the checks of the panel's own process share: a display, a fake server whose /panel shows
// a page of the panel's colour, a private home whose AI settings name that page, a two-page
// document, and the program started on them with its panel showing the page. A check goes on
// only when `start` got that far.
struct PlainPanelPage {
  bool ready = false;
  QProcess xvfb;
  QString display;
  std::unique_ptr<FakeHttpServer> server;
  std::unique_ptr<OlvenRun> run;
  PanelShown shown;

  ~PlainPanelPage() {
    run.reset();  // the program goes before its display
    if (xvfb.state() == QProcess::NotRunning) return;
    xvfb.terminate();
    xvfb.waitForFinished(5000);
  }

  // `name` names the test's folder and document.
  void start(const QString& name) {
    if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) SKIP_FOR_MISSING() << "Xvfb is not installed";
    if (!QFileInfo("/usr/bin/xdotool").isExecutable()) SKIP_FOR_MISSING() << "xdotool is not installed";
    display = start_xvfb(xvfb);
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    const QString page_html = QStringLiteral("<!DOCTYPE html><html><head><title>panel</title></head>"
                                             "<body style=\"margin:0;height:100vh;background:%1\"></body></html>")
                                  .arg(PANEL_PAGE_COLOUR.name());
    server = std::make_unique<FakeHttpServer>([page_html](const FakeHttpRequest& r) {
      if (!r.path.startsWith("/panel")) return FakeHttpResponse::text(404, "", "text/plain");
      return FakeHttpResponse::text(200, page_html.toUtf8(), "text/html; charset=utf-8");
    });
    const QString root = make_test_dir(QStringLiteral("whole_program_aipanel_") + name);
    const QString home = root + "/home", tmp = root + "/tmp";
    QDir().mkpath(home);
    QDir().mkpath(tmp);
    TestPdfPage page;
    page.texts.push_back(TestPdfText{72, 700, 28, "Document page"});
    const QString pdf = write_test_pdf(root + "/ai_" + name + ".pdf", {page, page});
    write_test_file(home + "/" + AI_CONFIG_FILE_NAME,
                    QByteArray("{\n  \"ai_web_url\": \"") + server->url("/panel").toUtf8() + "\"\n}\n");
    run = std::make_unique<OlvenRun>(panel_check_environment(home, tmp, display), pdf, root + "/run.log");
    shown = start_and_open_panel(*run, display, pdf);
    ASSERT_TRUE(shown.failure.isEmpty()) << shown.failure.toStdString();
    ready = true;
  }
};

}  // namespace

// The page is shown by a process of its own, so the web engine never runs in the reader (its
// libraries are not even mapped there). When that process dies the reader goes on and the
// next opening of the panel starts another; killed without warning, the reader takes it along.
TEST(WholeProgramAIPanel, ThePageRunsInAProcessOfItsOwnThatEndsWithTheReader) {
  PlainPanelPage rig;
  rig.start("process");
  if (!rig.ready) return;
  OlvenRun& run = *rig.run;
  const PanelShown& shown = rig.shown;
  const QString& display = rig.display;
  EXPECT_NEAR(shown.span.width(), DEFAULT_AI_PANEL_WIDTH, 2);

  const qint64 reader = run.pid();
  qint64 browser = 0;
  for (const qint64 child : child_pids(reader))
    if (QFileInfo(proc_exe(child)).fileName() == QLatin1String(WEB_HELPER_PROGRAM)) browser = child;
  ASSERT_NE(browser, 0) << "no browser process under the reader\n" << run.output().toStdString();
  QFile maps(QStringLiteral("/proc/%1/maps").arg(reader));
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  EXPECT_FALSE(maps.readAll().contains("libQt5WebEngineCore")) << "the reader mapped the web engine";

  // The browser process dies: the reader goes on, and opening the panel again starts a new
  // one that shows the page.
  const auto browser_child = [&] {
    for (const qint64 child : child_pids(reader))
      if (QFileInfo(proc_exe(child)).fileName() == QLatin1String(WEB_HELPER_PROGRAM)) return child;
    return qint64(0);
  };
  ASSERT_EQ(::kill(static_cast<pid_t>(browser), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return run.output().contains(QString::fromUtf8("网页组件进程不可用")); }, TOGGLE_WAIT_MS))
      << run.output().toStdString();
  ASSERT_TRUE(run.running());
  const int toggles_before = toggles_to_visible(run.output());
  for (int attempt = 0; attempt < 6 && toggles_to_visible(run.output()) == toggles_before; ++attempt) {
    run_xdotool(display, {"windowfocus", "--sync", QString::number(shown.window.id)});
    run_xdotool(display, {"key", "F1"});  // hides
    QThread::msleep(400);
    run_xdotool(display, {"key", "F1"});  // shows again
    wait_until([&] { return toggles_to_visible(run.output()) > toggles_before; }, 3000);
  }
  ASSERT_GT(toggles_to_visible(run.output()), toggles_before) << run.output().toStdString();
  qint64 second = 0;
  ASSERT_TRUE(wait_until([&] { return (second = browser_child()) != 0 && second != browser; }, TOGGLE_WAIT_MS));
  EXPECT_TRUE(wait_until(
      [&] {
        const QImage picture = grab_x_screen(display, shown.window.rect);
        return !picture.isNull() && std::abs(colour_span(picture, shown.row).width() - DEFAULT_AI_PANEL_WIDTH) <= 2;
      },
      PAGE_SHOWN_WAIT_MS))
      << "the page did not come back";

  ASSERT_EQ(::kill(static_cast<pid_t>(reader), SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return process_ended(second); }, 10000)) << "the browser process outlived its reader";
}

// The browser's own menu opens in its process; it closes when the pointer goes from the page
// into the document, as a menu of the reader's would.
TEST(WholeProgramAIPanel, BrowserMenuClosesWhenThePointerCrossesIntoTheDocument) {
  PlainPanelPage rig;
  rig.start("menu");
  if (!rig.ready) return;
  OlvenRun& run = *rig.run;
  const PanelShown& shown = rig.shown;
  const QString& display = rig.display;
  // The menu is a window of the browser's process: of its class, but not the page's window.
  const auto menu_open = [&] {
    const XdotoolRun search =
        run_xdotool(display, {"search", "--onlyvisible", "--class", QString::fromLatin1(WEB_HELPER_PROGRAM)});
    for (const QString& id : search.out.split('\n', Qt::SkipEmptyParts)) {
      const XdotoolRun name = run_xdotool(display, {"getwindowname", id.trimmed()});
      if (name.exit_code == 0 && !name.out.contains(QString::fromUtf8("AI 网页"))) return true;
    }
    return false;
  };
  ASSERT_FALSE(menu_open());
  const int y = shown.window.rect.y() + shown.row;
  const int page_x = shown.window.rect.x() + shown.span.left + shown.span.width() / 2;
  run_xdotool(display, {"mousemove", "--sync", QString::number(page_x), QString::number(y)});
  run_xdotool(display, {"click", "3"});
  ASSERT_TRUE(wait_until(menu_open, TOGGLE_WAIT_MS)) << "the browser's menu did not open\n" << run.output().toStdString();
  // Across the panel's border into the document, a few steps at a time.
  const int document_x = shown.window.rect.x() + shown.window.rect.width() / 6;
  const int below_menu_y = shown.window.rect.bottom() - 40;
  for (int step = 1; step <= 8; ++step) {
    const int x = page_x + (document_x - page_x) * step / 8;
    run_xdotool(display, {"mousemove", QString::number(x), QString::number(below_menu_y)});
    QThread::msleep(80);
  }
  EXPECT_TRUE(wait_until([&] { return !menu_open(); }, TOGGLE_WAIT_MS))
      << "the browser's menu stayed open over the document\n" << run.output().toStdString();
  EXPECT_TRUE(run.running());
}
