// The AI page's own process: its messages over the socket, the check of the socket's peer, and
// the program refusing a start by anyone but the reader.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>

#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "aipanel/remote_ai_browser.h"
#include "aipanel/web_helper_protocol.h"
#include "aipanel_support.h"
#include "support/missing_tool.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

QByteArray line(const char* json) { return QByteArray(json) + '\n'; }

}  // namespace

TEST(WebHelperMessages, MessagesComeWholeHoweverTheBytesArrive) {
  const QByteArray two = encode_web_message(QString::fromLatin1(web_msg::TITLE), {{QStringLiteral("title"), QStringLiteral("页面 一")}}) +
                         encode_web_message(QString::fromLatin1(web_msg::MENU), {{QStringLiteral("open"), true}});
  // In one piece, byte by byte, and cut inside the first message's UTF-8.
  for (const int cut : {0, 1, 5, 19, two.size() - 1}) {
    SCOPED_TRACE(cut);
    WebMessageReader reader;
    std::vector<QJsonObject> got = reader.feed(two.left(cut));
    for (const QJsonObject& m : reader.feed(two.mid(cut))) got.push_back(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(web_message_kind(got[0]), QLatin1String(web_msg::TITLE));
    EXPECT_EQ(got[0].value(QStringLiteral("title")).toString(), QStringLiteral("页面 一"));
    EXPECT_TRUE(got[1].value(QStringLiteral("open")).toBool());
    EXPECT_FALSE(reader.broken());
  }
  WebMessageReader reader;
  std::vector<QJsonObject> got;
  for (const char c : two)
    for (const QJsonObject& m : reader.feed(QByteArray(1, c))) got.push_back(m);
  EXPECT_EQ(got.size(), 2u);
}

TEST(WebHelperMessages, AnythingButAKindedObjectPerLineEndsTheStream) {
  const std::vector<std::pair<const char*, QByteArray>> bad = {
      {"not JSON", line("hello")},
      {"an array", line("[1,2]")},
      {"no kind", line("{\"title\":\"x\"}")},
      {"a kind that is no text", line("{\"t\":3}")},
      {"a line without end past the bound", QByteArray(WEB_HELPER_MAX_LINE + 1, 'x')},
  };
  for (const auto& [what, bytes] : bad) {
    SCOPED_TRACE(what);
    WebMessageReader reader;
    EXPECT_EQ(reader.feed(line("{\"t\":\"title\",\"title\":\"a\"}") + bytes).size(), 1u);
    EXPECT_TRUE(reader.broken());
    // Nothing after the break is trusted, good or not.
    EXPECT_TRUE(reader.feed(line("{\"t\":\"title\"}")).empty());
  }
}

// Before, a show of 2^31 by 2^31 had the engine retry a drawing surface it could not make for
// ever, deaf to quit.
TEST(WebHelperMessages, AShowGivesTheWindowASizeWithinTheBound) {
  constexpr int max = WEB_HELPER_MAX_VIEW_SIDE;
  struct Case {
    const char* json;
    std::optional<QSize> size;
  } cases[] = {
      {R"({"t":"show","w":640,"h":480})", QSize(640, 480)},
      {R"({"t":"show","w":2147483647,"h":2147483647})", QSize(max, max)},
      {R"({"t":"show","w":1e300,"h":300})", QSize(max, 300)},
      {R"({"t":"show","w":8192,"h":8191})", QSize(8192, 8191)},
      {R"({"t":"show","w":1,"h":1})", QSize(1, 1)},
      {R"({"t":"show","w":0,"h":480})", std::nullopt},
      {R"({"t":"show","w":-2147483648,"h":480})", std::nullopt},
      {R"({"t":"show","w":"640","h":480})", std::nullopt},
      {R"({"t":"show"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<QSize> size = web_view_size(QJsonDocument::fromJson(c.json).object());
    EXPECT_EQ(size, c.size) << c.json;
  }
}

TEST(WebHelperPeer, OnlyTheStartedProcessOfOurUserCounts) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Both ends are this process here.
  EXPECT_TRUE(local_peer_is(fds[0], ::getpid()));
  EXPECT_FALSE(local_peer_is(fds[0], ::getpid() + 1));
  EXPECT_FALSE(local_peer_is(fds[0], 0));
  EXPECT_FALSE(local_peer_is(-1, ::getpid()));
  ::close(fds[0]);
  ::close(fds[1]);
}

// Started by anyone but its reader (another parent, or no reader named), the program ends at
// once, before it reaches any socket.
TEST(WebHelperProgram, AStartByAnotherProcessEndsAtOnce) {
  const QString program = QDir(qEnvironmentVariable("OLVEN_BUILD_DIR")).filePath(QString::fromLatin1(WEB_HELPER_PROGRAM));
  if (!QFileInfo(program).isExecutable()) SKIP_FOR_MISSING() << program.toStdString() << " is not built";
  const QString dir = make_test_dir(QStringLiteral("web_helper_start"));
  for (const QString& parent : {QString(), QStringLiteral("1"), QString::number(::getpid() + 1)}) {
    SCOPED_TRACE(parent.toStdString());
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(WEB_HELPER_SOCKET_ENV), dir + "/s");
    env.insert(QString::fromLatin1(WEB_HELPER_TOKEN_ENV), QStringLiteral("00"));
    if (parent.isEmpty()) {
      env.remove(QString::fromLatin1(WEB_HELPER_PARENT_ENV));
    } else {
      env.insert(QString::fromLatin1(WEB_HELPER_PARENT_ENV), parent);
    }
    p.setProcessEnvironment(env);
    p.start(program, QStringList());
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_FALSE(QFileInfo::exists(dir + "/s"));
  }
}

// The browser process's end is waited for off the GUI thread: the call returns at once, one
// that ends by itself is reaped, one that does not is killed after its grace and reaped, and
// neither is left a zombie.
TEST(WebHelperProcess, AnEndingChildIsReapedOffTheCallersThread) {
  struct Case {
    const char* what;
    std::vector<const char*> argv;
  } cases[] = {
      {"ends by itself", {"/bin/sh", "-c", "exit 3", nullptr}},
      {"ignores the request", {"/bin/sleep", "30", nullptr}},
  };
  constexpr int grace_ms = 2000;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, c.argv[0], nullptr, nullptr, const_cast<char**>(c.argv.data()), environ), 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    QElapsedTimer call;
    call.start();
    reap_child_off_gui_thread(pid, pidfd, grace_ms);
    // Well inside the grace, which a wait on this thread would use up.
    EXPECT_LT(call.elapsed(), grace_ms / 2);
    // Reaped means gone from the process table, not a zombie.
    EXPECT_TRUE(pump_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 30000));
  }
}

// Told a size past any screen, the browser process still draws and still ends on quit. Before,
// a show of 2^31 by 2^31 had the engine retry a drawing surface for ever, deaf to quit.
TEST(WholeProgramWebHelper, AShowPastAnyScreenStillEndsOnQuit) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) GTEST_SKIP() << "Xvfb is not installed";
  const QString program = QDir(qEnvironmentVariable("OLVEN_BUILD_DIR")).filePath(QString::fromLatin1(WEB_HELPER_PROGRAM));
  ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
  QProcess xvfb;
  const QString display = start_xvfb(xvfb);
  ASSERT_FALSE(display.isEmpty());
  const QString dir = make_test_dir(QStringLiteral("web_helper_show"));
  // The reader's side: the socket and what it tells the browser.
  QLocalServer reader;
  ASSERT_TRUE(reader.listen(dir + "/s")) << reader.errorString().toStdString();
  QProcess helper;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", dir);
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", display);
  if (::geteuid() == 0) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
  env.insert(QString::fromLatin1(WEB_HELPER_SOCKET_ENV), dir + "/s");
  env.insert(QString::fromLatin1(WEB_HELPER_TOKEN_ENV), QStringLiteral("0123"));
  env.insert(QString::fromLatin1(WEB_HELPER_PARENT_ENV), QString::number(::getpid()));
  helper.setProcessEnvironment(env);
  helper.start(program, QStringList());
  ASSERT_TRUE(helper.waitForStarted(10000));
  const auto finish = [&] {
    if (helper.state() != QProcess::NotRunning) helper.kill();
    helper.waitForFinished(10000);
    xvfb.kill();
    xvfb.waitForFinished(10000);
  };
  ASSERT_TRUE(reader.waitForNewConnection(60000)) << helper.readAllStandardError().toStdString();
  QLocalSocket* peer = reader.nextPendingConnection();
  WebMessageReader messages;
  bool hello = false;
  wait_until(
      [&] {
        peer->waitForReadyRead(50);
        for (const QJsonObject& m : messages.feed(peer->readAll()))
          hello = hello || web_message_kind(m) == QLatin1String(web_msg::HELLO);
        return hello;
      },
      60000);
  if (!hello) finish();
  ASSERT_TRUE(hello);
  peer->write(encode_web_message(QString::fromLatin1(web_msg::SHOW), {{"w", 2147483647}, {"h", 2147483647}}));
  peer->flush();
  // Long enough for the window to be drawn (or the engine to begin retrying).
  QElapsedTimer drawing;
  drawing.start();
  while (drawing.elapsed() < 3000) {
    peer->waitForReadyRead(50);
    messages.feed(peer->readAll());
  }
  EXPECT_EQ(helper.state(), QProcess::Running) << helper.readAllStandardError().toStdString();
  peer->write(encode_web_message(QString::fromLatin1(web_msg::QUIT)));
  peer->flush();
  QElapsedTimer ending;
  ending.start();
  // Half a second here; before, 13 s of retries, or for ever.
  const bool ended = wait_until([&] { return helper.waitForFinished(50); }, 8000 * SANITIZER_SLOWDOWN);
  EXPECT_TRUE(ended) << "still running " << ending.elapsed() << " ms after quit";
  if (ended) {
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0);
  }
  finish();
}

// The page sets a login cookie and the browser process is then asked to end by SIGTERM (what
// it gets when its reader ends, whichever way): it ends in order, and the next browser process
// over the same profile sends the cookie. Before, the reader's end killed it before its engine
// had written the cookie, and the next start was logged out.
TEST(WholeProgramWebHelper, TheLoginCookieOutlivesABrowserEndedWithItsReader) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) SKIP_FOR_MISSING() << "Xvfb is not installed";
  const QString program = QDir(qEnvironmentVariable("OLVEN_BUILD_DIR")).filePath(QString::fromLatin1(WEB_HELPER_PROGRAM));
  ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
  QProcess xvfb;
  const QString display = start_xvfb(xvfb);
  ASSERT_FALSE(display.isEmpty());
  struct XvfbStop {
    QProcess& p;
    ~XvfbStop() {
      p.kill();
      p.waitForFinished(10000);
    }
  } xvfb_stop{xvfb};
  LocalPageServer server;
  server.pages["/login"] = {"<html><head><title>login</title></head><body>logged in</body></html>",
                            {"Set-Cookie: olven_login=yes; Max-Age=86400; Path=/"}};
  server.pages["/panel"] = {"<html><head><title>panel page</title></head><body>AI site</body></html>", {}};
  const QString dir = make_test_dir(QStringLiteral("web_helper_cookie"));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", dir);
  env.remove("XDG_DATA_HOME");
  env.remove("XDG_CACHE_HOME");
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", display);
  if (::geteuid() == 0) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
  env.insert(QString::fromLatin1(WEB_HELPER_TOKEN_ENV), QStringLiteral("0123"));
  env.insert(QString::fromLatin1(WEB_HELPER_PARENT_ENV), QString::number(::getpid()));

  // One browser process: started, told to load `path`, until the page's title came.
  const auto show_page = [&](QProcess& helper, QLocalServer& reader, const QString& path, const QString& title) {
    QProcessEnvironment own = env;
    own.insert(QString::fromLatin1(WEB_HELPER_SOCKET_ENV), reader.fullServerName());
    helper.setProcessEnvironment(own);
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    helper.start(program, QStringList());
    if (!helper.waitForStarted(10000) || !pump_until([&] { return reader.hasPendingConnections(); }, 60000))
      return false;
    QLocalSocket* peer = reader.nextPendingConnection();
    WebMessageReader messages;
    bool hello = false, shown = false;
    return pump_until(
        [&] {
          for (const QJsonObject& m : messages.feed(peer->readAll())) {
            const QString kind = web_message_kind(m);
            if (kind == QLatin1String(web_msg::HELLO) && !hello) {
              hello = true;
              peer->write(encode_web_message(QString::fromLatin1(web_msg::LOAD), {{"url", server.url(path)}}));
              peer->write(encode_web_message(QString::fromLatin1(web_msg::SHOW), {{"w", 400}, {"h", 300}}));
              peer->flush();
            }
            if (kind == QLatin1String(web_msg::TITLE) && m.value("title").toString() == title) shown = true;
          }
          return shown;
        },
        60000);
  };

  {
    QLocalServer reader;
    ASSERT_TRUE(reader.listen(dir + "/s1")) << reader.errorString().toStdString();
    QProcess helper;
    ASSERT_TRUE(show_page(helper, reader, "/login", "login"));
    ASSERT_EQ(::kill(static_cast<pid_t>(helper.processId()), SIGTERM), 0);
    ASSERT_TRUE(pump_until([&] { return helper.state() == QProcess::NotRunning; }, WEB_HELPER_END_BOUND_MS + 5000));
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit) << "the signal ended it at once";
  }
  server.requests.clear();
  QLocalServer reader;
  ASSERT_TRUE(reader.listen(dir + "/s2")) << reader.errorString().toStdString();
  QProcess helper;
  const bool shown = show_page(helper, reader, "/panel", "panel page");
  helper.kill();
  helper.waitForFinished(10000);
  ASSERT_TRUE(shown);
  ASSERT_FALSE(server.requests.isEmpty());
  EXPECT_EQ(server.requests.front().cookie, QByteArray("olven_login=yes"));
}
