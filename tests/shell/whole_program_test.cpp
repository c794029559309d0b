// Two real olven processes: the second hands its document to the first and exits.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json_file.h"
#include "platform/x11_window_raise.h"
#include "support/convert_fixtures.h"
#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

// The program without a display: a private home and temporary folder, no desktop, no update check.
QProcessEnvironment offscreen_env(const QString& home, const QString& tmp) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("TMPDIR", tmp);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("OLVEN_DEBUG", "0");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("OLVEN_VERSION_SERVICE_URL");
  return env;
}

}  // namespace

TEST(WholeProgram, SecondStartHandsOverAndExits) {
  const QString program = olven_program();
  ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
  const QString root = make_test_dir("whole_program");
  const QString home = root + "/home", tmp = root + "/tmp";
  QDir().mkpath(home);
  QDir().mkpath(tmp);
  const QString pdf = write_test_pdf(root + "/文档 one.pdf", {TestPdfPage{}});

  QProcessEnvironment env = offscreen_env(home, tmp);
  const QString private_tmp = tmp + "/olven-" + QString::number(::getuid());
  const QString lock = private_tmp + "/OLVEN_instance.lock";
  const QString handover = private_tmp + "/OLVEN_communication.json";

  QProcess first;
  QProcessEnvironment first_env = env;
  // Late enough for the hand-overs below on a busy machine.
  first_env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "30000");
  first_env.insert("OLVEN_DEBUG", "1");  // its first debug line says the window is being built
  first.setProcessEnvironment(first_env);
  first.start(program, QStringList());
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(lock); }, 10000));
  QString first_out;
  ASSERT_TRUE(wait_until(
      [&] {
        first.waitForReadyRead(50);
        first_out += QString::fromUtf8(first.readAllStandardOutput());
        return first_out.contains("UI watchdog started");
      },
      30000))
      << first_out.toStdString();

  QProcess second;
  second.setProcessEnvironment(env);
  second.start(program, {pdf, root + "/ignored.txt.missing"});
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  const QString second_out = QString::fromUtf8(second.readAllStandardOutput());
  EXPECT_TRUE(second_out.contains("🔍 检测到OLVEN已在运行，将文档发送给现有实例...")) << second_out.toStdString();
  EXPECT_TRUE(second_out.contains("✅ 成功发送 1 个文档给现有实例")) << second_out.toStdString();

  // A second start with nothing to send reports it and exits too.
  QProcess third;
  third.setProcessEnvironment(env);
  third.start(program, QStringList());
  ASSERT_TRUE(third.waitForFinished(30000));
  EXPECT_EQ(third.exitCode(), 0);
  EXPECT_TRUE(QString::fromUtf8(third.readAllStandardOutput()).contains("❌ 发送文档失败"));

  // Before: a second start naming only a missing file exited 0 and the running window said
  // nothing. Now it fails, and the running window tells the reader.
  const QString gone = root + "/不存在的文档.pdf";
  QProcess fourth;
  fourth.setProcessEnvironment(env);
  fourth.start(program, {gone});
  ASSERT_TRUE(fourth.waitForFinished(30000));
  EXPECT_EQ(fourth.exitStatus(), QProcess::NormalExit);
  EXPECT_NE(fourth.exitCode(), 0);
  const QString fourth_out = QString::fromUtf8(fourth.readAllStandardOutput());
  EXPECT_TRUE(fourth_out.contains("❌ 文件不存在：" + gone)) << fourth_out.toStdString();
  EXPECT_TRUE(fourth_out.contains("❌ 发送文档失败")) << fourth_out.toStdString();

  const QString expected = "📥 收到新的文档: " + QFileInfo(pdf).absoluteFilePath();
  EXPECT_TRUE(wait_until(
      [&] {
        first.waitForReadyRead(50);
        first_out += QString::fromUtf8(first.readAllStandardOutput());
        return first_out.contains(expected);
      },
      30000))
      << first_out.toStdString();
  EXPECT_TRUE(wait_until(
      [&] {
        first.waitForReadyRead(50);
        first_out += QString::fromUtf8(first.readAllStandardOutput());
        return first_out.contains("❌ 文件不存在：" + gone);
      },
      30000))
      << first_out.toStdString();
  EXPECT_FALSE(QFileInfo::exists(handover));

  // Closing the window ends the program and removes the lock.
  const bool first_ended = first.waitForFinished(60000);
  first_out += QString::fromUtf8(first.readAllStandardOutput());
  ASSERT_TRUE(first_ended) << first_out.toStdString();
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_FALSE(QFileInfo::exists(lock));
}

// Before: files named on the command line that did not exist were dropped without a word and
// the reader saw only the start page. Now one box names them all; the others open.
TEST(WholeProgram, MissingCommandLineFilesAreToldInOneBox) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
  const QString root = make_test_dir("whole_program_missing_files");
  const QString pdf = write_test_pdf(root + "/在这里.pdf", {TestPdfPage{}});
  const QString gone_pdf = root + "/不在了.pdf", gone_md = root + "/也不在.md";
  OlvenSession olven(root);
  ASSERT_FALSE(olven.display().isEmpty()) << "Xvfb did not start";
  olven.env.insert("OLVEN_DEBUG", "1");
  olven.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "60000");  // a safety net only
  ASSERT_TRUE(olven.start({gone_pdf, pdf, gone_md, root + "/notes.missing"}));
  const QString title = QStringLiteral("文件不存在");
  ASSERT_TRUE(wait_until([&] { return find_visible_window(olven.display(), title).id != 0; }, 30000))
      << olven.output().toStdString();
  EXPECT_TRUE(olven.saw("❌ 文件不存在：" + gone_pdf, 5000)) << olven.output().toStdString();
  EXPECT_TRUE(olven.saw("❌ 文件不存在：" + gone_md, 5000)) << olven.output().toStdString();
  EXPECT_FALSE(olven.output().contains("notes.missing"));
  // The existing document opens behind the box.
  EXPECT_TRUE(olven.saw("OCR缓存", 20000)) << olven.output().toStdString();
  QThread::msleep(500);
  const XdotoolRun boxes = olven.xdotool({"search", "--onlyvisible", "--name", title});
  EXPECT_EQ(boxes.out.split('\n', Qt::SkipEmptyParts).size(), 1) << boxes.out.toStdString();
  olven.finish();
}

// SIGTERM (kill, logout, timeout) and SIGINT (Ctrl+C) dump every thread's stack, then close
// the window as a user's close would and end the program.
TEST(WholeProgram, TerminationSignalsDumpStacksThenCloseInOrderAndExit) {
  // Before, both signals only printed the dump and the program went on running.
  const QString program = olven_program();
  ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    const QString root = make_test_dir(sig == SIGTERM ? "whole_program_sigterm" : "whole_program_sigint");
    const QString home = root + "/home", tmp = root + "/tmp";
    QDir().mkpath(home);
    QDir().mkpath(tmp);
    const QString pdf = write_test_pdf(root + "/signal.pdf", {TestPdfPage{}, TestPdfPage{}});
    QProcessEnvironment env = offscreen_env(home, tmp);
    env.remove("OLVEN_TEST_CLOSE_AFTER_MS");
    const QString lock = tmp + "/olven-" + QString::number(::getuid()) + "/OLVEN_instance.lock";
    const QString positions = home + "/OLVEN_reading_positions.json";

    QProcess olven;
    olven.setProcessEnvironment(env);
    olven.start(program, {pdf});
    ASSERT_TRUE(olven.waitForStarted());
    QString out, err;
    const auto drain = [&] {
      olven.waitForReadyRead(50);
      out += QString::fromUtf8(olven.readAllStandardOutput());
      err += QString::fromUtf8(olven.readAllStandardError());
    };
    // The document is open once its OCR cache has been looked for.
    const bool opened = wait_until(
        [&] {
          drain();
          return out.contains(QRegularExpression("ocr_cache_signal_[0-9a-f]{8}\\.json"));
        },
        30000);
    if (!opened) olven.kill();
    ASSERT_TRUE(opened) << out.toStdString();
    ASSERT_FALSE(QFileInfo::exists(positions));

    ASSERT_EQ(::kill(static_cast<pid_t>(olven.processId()), sig), 0);
    // Before, the program went on running for good; on a busy machine the ordered close
    // takes seconds.
    const bool ended = wait_until(
        [&] {
          drain();
          return olven.state() == QProcess::NotRunning;
        },
        60000);
    if (!ended) {
      olven.kill();
      olven.waitForFinished(5000);
    }
    drain();
    ASSERT_TRUE(ended) << "still running after the signal\n" << out.toStdString() << err.toStdString();
    EXPECT_EQ(olven.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(olven.exitCode(), 0);
    EXPECT_GE(err.count(QString(60, '=')), 3) << err.toStdString();
    EXPECT_TRUE(err.contains("--- Thread "));
    // Closed in order: the reading position saved, the lock removed.
    EXPECT_TRUE(QFileInfo::exists(positions));
    QFile f(positions);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(f.readAll()).contains(QFileInfo(pdf).absoluteFilePath()));
    EXPECT_FALSE(QFileInfo::exists(lock));
  }
}

namespace {

// How long the first instance's window may take to show, and a second start to end or to
// become the running instance itself; generous, for a busy machine.
constexpr int FIRST_WINDOW_WAIT_MS = 60000;
constexpr int SECOND_START_BOUND_MS = 60000;

// A display number nobody serves: no socket and no lock file of an X server.
QString dead_display() {
  for (int n = 90; n < 200; ++n) {
    if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
        !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
      return QStringLiteral(":%1").arg(n);
  }
  return QString();
}

// How one X11 hand-over went. `failure` says, for people, what went wrong; empty when the
// second start handed its document over and raised the first instance's window.
struct X11HandOver {
  bool first_shown = false;
  bool second_ended_by_test = false;
  int second_exit_code = -1;
  QString second_out;
  QString failure;
};

// Starts a first instance on `first_display`, waits for its window on `server_display` (or
// for the first instance to end), then starts a second one on `server_display` with a
// document. No process outlives the call: a second start that took the lock itself (it names
// its documents as the running instance does), or that does not end within
// SECOND_START_BOUND_MS, is ended and the report says why.
X11HandOver run_x11_hand_over(const QString& root, const QString& first_display, const QString& server_display) {
  X11HandOver run;
  QDir().mkpath(root + "/home");
  QDir().mkpath(root + "/tmp");
  const QString pdf = write_test_pdf(root + "/a.pdf", {TestPdfPage{}});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", root + "/home");
  env.insert("TMPDIR", root + "/tmp");
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", server_display);
  env.insert("OLVEN_DEBUG", "0");
  env.remove("WAYLAND_DISPLAY");

  QProcess first;
  QProcessEnvironment first_env = env;
  first_env.insert("DISPLAY", first_display);
  first_env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "200000");  // ended by the run before that
  first.setProcessEnvironment(first_env);
  first.setProcessChannelMode(QProcess::MergedChannels);
  first.start(olven_program(), QStringList());
  if (!first.waitForStarted()) {
    run.failure = "the first instance could not be started";
    return run;
  }
  // The window is on the display once our own look-up finds it. The first instance's output
  // is drained meanwhile: a full pipe would block it.
  const QByteArray saved_display = qgetenv("DISPLAY");
  qputenv("DISPLAY", server_display.toLatin1());
  QByteArray first_out;
  wait_until(
      [&] {
        first.waitForReadyRead(20);
        first_out += first.readAllStandardOutput();
        run.first_shown = x11_raise_window_with_title("OLVEN") == X11RaiseResult::Raised;
        return run.first_shown || first.state() == QProcess::NotRunning;
      },
      FIRST_WINDOW_WAIT_MS);
  qputenv("DISPLAY", saved_display);
  if (!run.first_shown && first.state() == QProcess::NotRunning) {
    first_out += first.readAllStandardOutput();
    run.failure = QStringLiteral("the first instance could not reach its display %1: it ended (%2, code %3) "
                                 "before its window showed\noutput: %4")
                      .arg(first_display,
                           first.exitStatus() == QProcess::CrashExit ? QStringLiteral("crashed")
                                                                     : QStringLiteral("exited"))
                      .arg(first.exitCode())
                      .arg(QString::fromUtf8(first_out));
  } else if (!run.first_shown) {
    ::kill(static_cast<pid_t>(first.processId()), SIGINT);  // our handler dumps every thread's stack
    for (int i = 0; i < 30; ++i) {
      first.waitForReadyRead(100);
      first_out += first.readAllStandardOutput();
    }
    run.failure = QStringLiteral("the first instance's window never showed on %1 within %2 ms\noutput: %3")
                      .arg(server_display)
                      .arg(FIRST_WINDOW_WAIT_MS)
                      .arg(QString::fromUtf8(first_out));
  }

  QProcess second;
  second.setProcessEnvironment(env);
  second.setProcessChannelMode(QProcess::MergedChannels);
  second.start(olven_program(), {pdf});
  QByteArray second_out;
  wait_until(
      [&] {
        second.waitForReadyRead(20);
        second_out += second.readAllStandardOutput();
        return second.state() == QProcess::NotRunning || second_out.contains("🎯 检测到");
      },
      SECOND_START_BOUND_MS);
  if (second.state() != QProcess::NotRunning) {
    second.kill();
    second.waitForFinished(5000);
    run.second_ended_by_test = true;
  }
  second_out += second.readAllStandardOutput();
  run.second_out = QString::fromUtf8(second_out);
  run.second_exit_code = second.exitCode();
  if (run.second_ended_by_test) {
    run.failure += QStringLiteral("\nthe second start did not end within %1 ms and was ended%2\nits output: %3")
                       .arg(SECOND_START_BOUND_MS)
                       .arg(run.first_shown ? QString()
                                            : QStringLiteral(": with no first instance running it took the lock "
                                                             "and became the running instance itself"))
                       .arg(run.second_out);
  } else if (run.failure.isEmpty() && !run.second_out.contains(QString::fromUtf8("🪟 已激活现有程序窗口"))) {
    run.failure = QStringLiteral("the second start did not raise the window\nits output: %1").arg(run.second_out);
  }

  first.kill();  // SIGKILL: the run is done with it
  first.waitForFinished(5000);
  return run;
}

}  // namespace

// On an X11 session the second start raises the running window.
TEST(WholeProgram, SecondStartRaisesTheRunningWindowOnX11) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) SKIP_FOR_MISSING() << "Xvfb is not installed";
  QProcess xvfb;
  const QString display_name = start_xvfb(xvfb);
  ASSERT_NE(xvfb.error(), QProcess::FailedToStart);
  if (display_name.isEmpty()) GTEST_SKIP() << "Xvfb did not start";

  const X11HandOver run = run_x11_hand_over(make_test_dir("whole_program_x11"), display_name, display_name);
  EXPECT_TRUE(run.first_shown) << run.failure.toStdString();
  EXPECT_FALSE(run.second_ended_by_test) << run.failure.toStdString();
  EXPECT_EQ(run.second_exit_code, 0);
  EXPECT_TRUE(run.failure.isEmpty()) << run.failure.toStdString();
  xvfb.terminate();
  xvfb.waitForFinished(5000);
}

// Before: a first instance that could not reach its display left the second start running
// as an instance of its own, and the test waited on it instead of saying what happened.
TEST(WholeProgram, FirstInstanceWithoutItsDisplayIsReportedAndTheSecondIsEnded) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) SKIP_FOR_MISSING() << "Xvfb is not installed";
  QProcess xvfb;
  const QString display_name = start_xvfb(xvfb);
  if (display_name.isEmpty()) GTEST_SKIP() << "Xvfb did not start";
  const QString dead = dead_display();
  ASSERT_FALSE(dead.isEmpty());

  QElapsedTimer t;
  t.start();
  const X11HandOver run = run_x11_hand_over(make_test_dir("whole_program_x11_dead"), dead, display_name);
  EXPECT_FALSE(run.first_shown);
  EXPECT_TRUE(run.failure.contains("the first instance could not reach its display " + dead))
      << run.failure.toStdString();
  EXPECT_TRUE(run.second_ended_by_test) << run.failure.toStdString();
  EXPECT_TRUE(run.failure.contains("the second start did not end within")) << run.failure.toStdString();
  // No wait for a window that cannot come: the first instance's end is noticed at once.
  EXPECT_LT(t.elapsed(), FIRST_WINDOW_WAIT_MS);
  xvfb.terminate();
  xvfb.waitForFinished(5000);
}

namespace {

// Runs the program on a private X server with `args` until it ends (its test close hook ends
// it); its console output. `root` holds its home and temporary folders.
QString run_on_xvfb_until_closed(const QString& root, const QStringList& args,
                                 const QList<QPair<QString, QString>>& extra_env) {
  QProcess xvfb;
  const QString display_name = start_xvfb(xvfb);
  EXPECT_FALSE(display_name.isEmpty()) << "Xvfb did not start";
  if (display_name.isEmpty()) return QString();
  QDir().mkpath(root + "/home");
  QDir().mkpath(root + "/tmp");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", root + "/home");
  env.insert("TMPDIR", root + "/tmp");
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", display_name);
  env.insert("OLVEN_DEBUG", "0");
  for (const auto& kv : extra_env) env.insert(kv.first, kv.second);
  env.remove("WAYLAND_DISPLAY");
  QProcess olven;
  olven.setProcessEnvironment(env);
  olven.setProcessChannelMode(QProcess::MergedChannels);
  olven.start(olven_program(), args);
  EXPECT_TRUE(olven.waitForStarted());
  QByteArray out;
  wait_until(
      [&] {
        olven.waitForReadyRead(50);
        out += olven.readAllStandardOutput();
        return olven.state() == QProcess::NotRunning;
      },
      60000);
  out += olven.readAllStandardOutput();
  xvfb.terminate();
  xvfb.waitForFinished(5000);
  return QString::fromUtf8(out);
}

}  // namespace

// `olven a.pdf b.epub` on an X server opens both documents in tabs and shows a rendered page.
TEST(WholeProgram, CommandLineDocumentsOpenIntoTabsAndShowAPage) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) SKIP_FOR_MISSING() << "Xvfb is not installed";
  const QString root = make_test_dir("whole_program_open");
  TestPdfPage page;
  page.rects.push_back({0, 0, 612, 792, QColor(220, 20, 20)});  // a red page is easy to find
  const QString pdf = write_test_pdf(root + "/a.pdf", {page, page});
  const QString epub = write_test_epub(root + "/b.epub", {QString::fromUtf8("<h1>第一章</h1><p>Chapter one text.</p>")});
  const QString shot = root + "/shot.png";
  const QString text =
      run_on_xvfb_until_closed(root, {pdf, epub}, {{"OLVEN_TEST_CLOSE_AFTER_MS", "6000"}, {"OLVEN_TEST_SCREENSHOT", shot}});
  EXPECT_TRUE(text.contains(QString::fromUtf8("EPUB文件已转换为临时PDF"))) << text.toStdString();
  // Tabs come in the order of the command line.
  EXPECT_TRUE(text.contains(QString::fromUtf8("🧪 标签页: a.pdf | b.epub"))) << text.toStdString();

  QImage image(shot);
  ASSERT_FALSE(image.isNull()) << text.toStdString();
  // A rendered page: a large white or red area (the grey view behind it is neither) with ink.
  int page_px = 0, ink = 0, samples = 0;
  // Below the toolbar and the tab bar, which are white with dark icons themselves.
  for (int y = 80; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4) {
      const QColor c = image.pixelColor(x, y);
      ++samples;
      const bool red = c.red() > 180 && c.green() < 80 && c.blue() < 80;
      const bool white = c.red() > 240 && c.green() > 240 && c.blue() > 240;
      if (red || white) ++page_px;
      if (red || (c.red() < 60 && c.green() < 60 && c.blue() < 60)) ++ink;
    }
  EXPECT_GT(page_px, samples / 10) << "page samples " << page_px << " of " << samples;
  EXPECT_GT(ink, 20) << "ink samples " << ink;
}

// Before, a start with a document painted its first page only after the capability probes
// had loaded their libraries and the OCR switch had read the document's text layers.
TEST(WholeProgram, TheFirstPageOfAStartWaitedForTheProbesAndTheOcrSwitch) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) SKIP_FOR_MISSING() << "Xvfb is not installed";
  const QString root = make_test_dir("whole_program_start_order");
  TestPdfPage page;
  page.rects.push_back({60, 60, 500, 700, QColor(40, 40, 40)});  // a scan: no text layer
  const QString pdf = write_test_pdf(root + "/scan.pdf", std::vector<TestPdfPage>(60, page));
  const QString text =
      run_on_xvfb_until_closed(root, {pdf}, {{"OLVEN_STARTUP_REPORT", "1"}, {"OLVEN_TEST_CLOSE_AFTER_MS", "8000"}});
  const int window = text.indexOf("OLVEN_STARTUP window_shown");
  const int first_page = text.indexOf("OLVEN_STARTUP first_page");
  // The local OCR probe says one of these when it answers.
  int probe = text.indexOf(QString::fromUtf8("✅ 本地 OCR (tesseract) 可用"));
  if (probe < 0) probe = text.indexOf(QString::fromUtf8(" Windows.Media.Ocr 不可用"));
  const int ocr_switch = text.indexOf(QString::fromUtf8("OCR默认开启: ") + QFileInfo(pdf).absoluteFilePath());
  ASSERT_GE(window, 0) << text.toStdString();
  ASSERT_GT(first_page, window) << text.toStdString();
  ASSERT_GE(probe, 0) << "the probes ran after the start" << text.toStdString();
  ASSERT_GE(ocr_switch, 0) << "the switch was decided after the page" << text.toStdString();
  EXPECT_GT(probe, first_page) << text.toStdString();
  EXPECT_GT(ocr_switch, first_page) << text.toStdString();
}

TEST(WholeProgram, FifosAndFoldersAtTheStatePathsNoLongerStopTheStart) {
  // Before, a FIFO at a state file held the start for good, and a folder at the lock made the
  // start hand its document to no one and exit.
  const QString program = olven_program();
  ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
  const QString root = make_test_dir("whole_program_odd_state");
  const QString home = root + "/home", tmp = root + "/tmp";
  const QString private_tmp = tmp + "/olven-" + QString::number(::getuid());
  ASSERT_TRUE(QDir().mkpath(home));
  ASSERT_TRUE(QDir().mkpath(private_tmp));
  ::chmod(QFile::encodeName(private_tmp).constData(), 0700);
  ASSERT_TRUE(QDir().mkpath(private_tmp + "/OLVEN_instance.lock/inside"));
  for (const char* name : {"OLVEN_reading_positions.json", "pdf_viewer_recent_files.json", "OLVEN_ai_config.json"})
    ASSERT_EQ(::mkfifo(QFile::encodeName(home + "/" + name).constData(), 0600), 0) << name;
  const QString pdf = write_test_pdf(root + "/a.pdf", {TestPdfPage{}, TestPdfPage{}});

  QProcessEnvironment env = offscreen_env(home, tmp);
  env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "4000");
  env.insert("OLVEN_TEST_SCREENSHOT", root + "/shot.png");  // also prints the tab titles
  QProcess olven;
  olven.setProcessEnvironment(env);
  olven.setProcessChannelMode(QProcess::MergedChannels);
  olven.start(program, {pdf});
  ASSERT_TRUE(olven.waitForStarted());
  const bool ended = olven.waitForFinished(60000);
  if (!ended) {
    olven.kill();
    olven.waitForFinished(5000);
  }
  const QString text = QString::fromUtf8(olven.readAll());
  ASSERT_TRUE(ended) << "the start was held: " << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromUtf8("🧪 标签页: a.pdf"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromUtf8("本次作为唯一实例运行"))) << text.toStdString();
  // The positions were written at close as a plain file; the FIFO was kept aside.
  const auto saved = read_json_file(home + "/OLVEN_reading_positions.json");
  ASSERT_TRUE(saved.has_value()) << text.toStdString();
  EXPECT_EQ((*saved)["positions"].size(), 1u);
  EXPECT_EQ(QDir(home).entryList({"OLVEN_reading_positions.json.damaged-*"}, QDir::System | QDir::AllEntries).size(), 1);
  EXPECT_TRUE(QFileInfo(private_tmp + "/OLVEN_instance.lock/inside").isDir());
}

// The X server goes away under the running program (a display closed, a remote session cut).
TEST(WholeProgram, LosingTheDisplayEndsTheProgramAtOnceInsteadOfAbortingInItsTeardown) {
  // Before: Qt's exit() ran the static destructors under live workers and the program died of
  // SIGABRT ("double free or corruption", "terminate called without an active exception").
  const QString root = make_test_dir("whole_program_display_lost");
  OlvenSession olven(root);
  if (olven.display().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
  const QString pdf = write_test_pdf(root + "/lost.pdf", {TestPdfPage{}, TestPdfPage{}});
  ASSERT_TRUE(olven.start({pdf}));
  const QString lock = olven.private_tmp() + "/OLVEN_instance.lock";
  ASSERT_TRUE(olven.wait([&] { return olven.output().contains(QRegularExpression("ocr_cache_lost_[0-9a-f]{8}\\.json")); },
                         60000))
      << olven.output().toStdString();
  olven.kill_x_server();
  ASSERT_TRUE(olven.program().waitForFinished(60000)) << olven.output().toStdString();
  const QString out = olven.output() + QString::fromUtf8(olven.program().readAll());
  EXPECT_EQ(olven.program().exitStatus(), QProcess::NormalExit) << out.toStdString();
  EXPECT_EQ(olven.program().exitCode(), 1) << out.toStdString();
  EXPECT_FALSE(out.contains("Fatal signal")) << out.toStdString();
  EXPECT_TRUE(out.contains(QString::fromUtf8("与显示服务器的连接已断开"))) << out.toStdString();
  EXPECT_FALSE(QFileInfo::exists(lock));
}
