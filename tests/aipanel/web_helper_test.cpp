// The AI page's own process: its messages over the socket, the check of the socket's peer, and
// the program refusing a start by anyone but the reader.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "aipanel/remote_ai_browser.h"
#include "aipanel/web_helper_protocol.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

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
