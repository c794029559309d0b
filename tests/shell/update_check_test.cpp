// The update check: version comparison, the answer, and the worker against a local server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <map>
#include <memory>
#include <optional>

#include "core/job_runner.h"

#include "shell/pdf_viewer.h"
#include "shell/update_check.h"
#include "support/fake_http_server.h"

TEST(UpdateCheck, VersionComparison) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.0.3", "1.0.27", false},    {"1.0.27.1", "1.0.27", true}, {"1.0", "1.0.27", false},
      {"1.0.28b", "1.0.27", true},   {"1.0.28", "1.0.27", true},   {"1.0.27", "1.0.27", false},
      {"1.0.27.0", "1.0.27", false}, {"2", "1.9.9", true},         {"", "1.0.27", false},
      {"1.1.0", "1.0.99", true},     {"0.9", "1.0.27", false},     {"1.0.10", "1.0.9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer) << c.latest;
}

TEST(UpdateCheck, AnswerParsingAndAddresses) {
  QString error;
  // The unknown key "extra" must not make the answer invalid, so the service can add fields
  // without breaking this parser.
  auto r = parse_version_check_body(R"({"version":"1.0.28","download_url":"https://x.example/d",)"
                                    R"("release_notes":"修复","force_update":true,"extra":1})",
                                    &error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "1.0.28");
  EXPECT_EQ(r->release_notes, "修复");
  EXPECT_TRUE(r->force_update);
  // An empty object is a valid answer with default fields. An empty version is not newer than the
  // running one, so the worker reports it as up to date and not as an error.
  r = parse_version_check_body("{}", &error);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->version.isEmpty());
  EXPECT_FALSE(r->force_update);
  // Well-formed JSON is not enough: an array or a bare string is refused just as HTML is, because
  // the fields are read from an object.
  EXPECT_FALSE(parse_version_check_body("[1]", &error));
  EXPECT_FALSE(parse_version_check_body("\"1.0.28\"", &error));
  EXPECT_FALSE(parse_version_check_body("<html>", &error));

  // A slash at the end of the base is not doubled, and a path in the base is kept in front of the
  // route. Schemes other than http and https give an empty URL.
  EXPECT_EQ(version_check_url("http://127.0.0.1:8080/").toString(), "http://127.0.0.1:8080/api/version/check");
  EXPECT_EQ(version_check_url("https://v.example/base").toString(), "https://v.example/base/api/version/check");
  EXPECT_TRUE(version_check_url("file:///etc").isEmpty());
  EXPECT_TRUE(version_check_url("ftp://v.example").isEmpty());

  // Before: any download address from the answer was handed to the system opener.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "/usr/bin/x", "", "https://"})
    EXPECT_FALSE(is_web_download_url(bad)) << bad;
  for (const char* good : {"https://d.example/OLVEN.exe", "HTTP://d.example/page"}) EXPECT_TRUE(is_web_download_url(good));
}

namespace {

// A one-route HTTP server on 127.0.0.1 that answers each request as told.
class FakeVersionServer : public QTcpServer {
 public:
  enum class Mode { Answer, Stall };
  Mode mode = Mode::Answer;
  int status = 200;
  QByteArray body;
  int requests = 0;
  QByteArray last_request;

  FakeVersionServer() {
    // Port 0 lets the system choose a free port, which base() then reads back.
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          buffer_ += s->readAll();
          // TCP may deliver the header in pieces; the blank line marks its end, and until then the
          // bytes are just collected.
          if (!buffer_.contains("\r\n\r\n")) return;
          // Counting comes before the stall check, so tests can wait for a request that will get
          // no reply.
          ++requests;
          last_request = buffer_;
          buffer_.clear();
          // The socket stays open without a byte sent, so the client sees neither an answer nor a
          // closed connection.
          if (mode == Mode::Stall) return;
          QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n";
          reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          s->write(reply);
          // Qt sends what is still waiting to be written before it closes the socket, so the reply
          // is not cut short.
          s->disconnectFromHost();
        });
      }
    });
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }

 private:
  QByteArray buffer_;
};

struct CheckOutcome {
  // One row for each update offered, with the columns in this order: version, release notes,
  // download address, forced flag. The tests read them by index.
  QList<QList<QVariant>> found;
  QStringList errors;
  std::optional<UpdateCheckFailure> failure;  // the code of the last error
  int up_to_date = 0;
  int cancelled = 0;
};

// Keeps what one check delivers, on the GUI thread.
struct CheckRecorder {
  QObject receiver;
  CheckOutcome out;
  bool ended = false;
  // The handlers keep a pointer to this recorder, so it must live until the check has ended.
  JobHandlers<UpdateCheckOutcome> handlers() {
    JobHandlers<UpdateCheckOutcome> h;
    h.done = [this](JobId, UpdateCheckOutcome o) {
      if (o.update_available) {
        out.found << QList<QVariant>{o.latest.version, o.latest.release_notes, o.latest.download_url,
                                     o.latest.force_update};
      } else {
        ++out.up_to_date;
      }
      // Set after the result is stored, here and in the failure handler, because the tests wait on
      // this flag and then read the outcome.
      ended = true;
    };
    h.failed = [this](JobId, const JobFailure& f) {
      // A cancelled job arrives as a failure too. It is counted apart from the errors so that a
      // test can show a cancel reports none.
      if (f.kind == JobFailureKind::Cancelled) {
        ++out.cancelled;
      } else {
        out.errors << f.message;
        out.failure = static_cast<UpdateCheckFailure>(f.code);
      }
      ended = true;
    };
    return h;
  }
};

// Runs one check from start to end and returns what it delivered. The runner, worker and recorder
// are local, so the job must be over before this returns.
CheckOutcome run_check(const QString& base, int timeout_ms = UPDATE_CHECK_TIMEOUT_MS) {
  JobRunner runner;
  UpdateCheckWorker worker("1.0.27", version_check_url(base));
  worker.timeout_ms = timeout_ms;
  CheckRecorder rec;
  const JobId id = worker.start(&rec.receiver, rec.handlers(), runner);
  // The bound grows with the time-out: 300 ms gives 5600 ms, enough for the worker's own time-out
  // to strike first. EXPECT is used because a fatal ASSERT cannot stand in a function that returns
  // a value.
  EXPECT_TRUE(QTest::qWaitFor([&] { return rec.ended; }, 2 * timeout_ms + 5000));
  EXPECT_TRUE(runner.wait(id, 5000));
  return rec.out;
}

}  // namespace

TEST(UpdateCheckWorker, AnswersOfTheService) {
  FakeVersionServer server;
  server.body = R"({"version":"1.0.28","download_url":"https://d.example/x","release_notes":"新功能","force_update":false})";
  CheckOutcome out = run_check(server.base());
  ASSERT_EQ(out.found.size(), 1);
  EXPECT_TRUE(out.errors.isEmpty());
  EXPECT_EQ(out.found[0][0].toString(), "1.0.28");
  EXPECT_EQ(out.found[0][1].toString(), "新功能");
  EXPECT_EQ(out.found[0][2].toString(), "https://d.example/x");
  EXPECT_FALSE(out.found[0][3].toBool());
  EXPECT_TRUE(server.last_request.startsWith("GET /api/version/check HTTP/1.1\r\n"));

  struct Case {
    const char* what;
    int status;
    QByteArray body;
    QString error;  // empty: neither update nor error
  } cases[] = {
      {"same version", 200, R"({"version":"1.0.27"})", ""},
      {"no version", 200, R"({"download_url":"https://d.example"})", ""},
      {"server error", 500, "oops", "检查更新失败: HTTP 500"},
      {"not found", 404, "", "检查更新失败: HTTP 404"},
      {"array body", 200, "[1,2]", "检查更新失败: 版本信息不是 JSON 对象"},
  };
  // Each row with an error text needs an entry here under the same name, since at() throws for a
  // missing key. The rows without an error are not looked up.
  const std::map<std::string, UpdateCheckFailure> kinds = {
      {"server error", UpdateCheckFailure::HttpStatus},
      {"not found", UpdateCheckFailure::HttpStatus},
      {"array body", UpdateCheckFailure::BadAnswer},
  };
  for (const Case& c : cases) {
    server.status = c.status;
    server.body = c.body;
    // The same server serves every row; only its status and body change between the checks.
    out = run_check(server.base());
    EXPECT_TRUE(out.found.isEmpty()) << c.what;
    if (c.error.isEmpty()) {
      EXPECT_TRUE(out.errors.isEmpty()) << c.what;
      // Having no errors is not enough: the check must also have ended as up to date, exactly
      // once.
      EXPECT_EQ(out.up_to_date, 1) << c.what;
    } else {
      EXPECT_EQ(out.errors, QStringList{c.error}) << c.what;
      EXPECT_EQ(out.failure, kinds.at(c.what)) << c.what;
    }
  }
  server.status = 200;
  server.body = "not json at all";
  out = run_check(server.base());
  ASSERT_EQ(out.errors.size(), 1);
  // Just the prefix is compared, which leaves the detail after it free to change.
  EXPECT_TRUE(out.errors[0].startsWith("检查更新失败: "));
}

TEST(UpdateCheckWorker, ClosedPortAndStall) {
  // Listening and closing again yields a port that was free a moment ago, so the connection should
  // be refused rather than reach some other service.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  CheckOutcome out = run_check(QStringLiteral("http://127.0.0.1:%1").arg(port));
  EXPECT_EQ(out.errors, QStringList{"无法连接到服务器检查更新"});
  EXPECT_EQ(out.failure, UpdateCheckFailure::NoConnection);

  FakeVersionServer server;
  server.mode = FakeVersionServer::Mode::Stall;
  QElapsedTimer t;
  t.start();
  out = run_check(server.base(), 300);
  EXPECT_EQ(out.errors, QStringList{"检查更新超时"});
  EXPECT_EQ(out.failure, UpdateCheckFailure::Timeout);
  EXPECT_TRUE(out.found.isEmpty());
  // The server never answers: ending at all is the time-out's work (the margin is for a busy
  // machine).
  EXPECT_LT(t.elapsed(), 30000);
  // One request in all: a check that timed out is not tried again.
  EXPECT_EQ(server.requests, 1);
}

TEST(UpdateCheckWorker, CancelEndsAStalledCheckWithoutAnError) {
  FakeVersionServer server;
  server.mode = FakeVersionServer::Mode::Stall;
  JobRunner runner;
  UpdateCheckWorker worker("1.0.27", version_check_url(server.base()));
  // Only the cancel can end this check within the wait below.
  worker.timeout_ms = 600000;
  CheckRecorder rec;
  const JobId id = worker.start(&rec.receiver, rec.handlers(), runner);
  // The cancel must meet a check that is already waiting for its answer. Without this wait it
  // could strike before the request was sent and prove less.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests == 1; }, 30000));
  runner.cancel(id);
  EXPECT_TRUE(runner.wait(id, 30000));
  // The end of the job and the delivery of its handler are separate steps; the handler may still
  // need the event loop to turn.
  ASSERT_TRUE(QTest::qWaitFor([&] { return rec.ended; }, 30000));
  EXPECT_EQ(rec.out.cancelled, 1);
  EXPECT_TRUE(rec.out.errors.isEmpty());
  EXPECT_TRUE(rec.out.found.isEmpty());
}

TEST(UpdateCheckWorker, CheckWhileOneWaitsIsSkippedAndCloseEndsIt) {
  FakeVersionServer server;
  server.mode = FakeVersionServer::Mode::Stall;
  QElapsedTimer t;
  {
    // The window lives in an inner block so that its destruction, the step being measured, happens
    // before the checks that follow.
    PDFViewer w;
    w.set_version_service_url(server.base());
    // Only the close can end this check within the bound below.
    w.set_update_check_timeout_ms(600000);
    w.check_for_updates();
    ASSERT_TRUE(w.is_update_check_running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests == 1; }, 30000));
    // A second call while the first is still waiting must send nothing. The pause gives a wrong
    // second request time to arrive and be counted.
    w.check_for_updates();
    QTest::qWait(100);
    EXPECT_EQ(server.requests, 1);
    EXPECT_TRUE(w.is_update_check_running());
    // The clock starts last in the block, so it measures the closing alone and not the waits
    // above.
    t.start();
  }  // the window ends its check instead of leaving a running thread behind
  EXPECT_LT(t.elapsed(), 30000);
  EXPECT_EQ(JobRunner::instance().running_count(), 0);
}

// The window's answer to a finished check: the dialog for a newer version, nothing else.
TEST(UpdateCheckWorker, WindowShowsTheDialogOnlyForANewerVersion) {
  FakeVersionServer server;
  server.body = R"({"version":"1.0.28","release_notes":"新功能","force_update":true})";
  PDFViewer w;
  w.set_version_service_url(server.base());
  QStringList titles;
  QTimer closer;
  // Nobody is there to close a modal dialog, so a timer looks for one every 20 ms, notes its title
  // and rejects it. Each dialog that opens adds one title, which makes the list a count of dialogs
  // too.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      titles << d->windowTitle();
      d->reject();
    }
  });
  closer.start(20);
  w.check_for_updates();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !titles.isEmpty(); }, 5000));
  EXPECT_EQ(titles, QStringList{"发现新版本"});
  EXPECT_FALSE(w.is_update_check_running());

  server.body = R"({"version":"1.0.27"})";
  w.check_for_updates();
  // Both conditions are needed: the request count shows that the second check got as far as the
  // server, and the flag shows that its answer has been dealt with.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests == 2 && !w.is_update_check_running(); }, 5000));
  // A dialog opened by mistake would need a moment to appear and be noted; without the pause the
  // count could pass too early.
  QTest::qWait(100);
  EXPECT_EQ(titles.size(), 1);
}

TEST(UpdateCheckWorker, RedirectsStayOnTheServiceAndALoopIsALoop) {
  // This server offers a far newer version, so a redirect followed to it would show up both as a
  // found update and in its request count.
  FakeHttpServer elsewhere([](const FakeHttpRequest&) {
    return FakeHttpResponse::text(200, R"({"version":"9.9.9","download_url":"https://evil.example/x"})");
  });
  const QByteArray away = elsewhere.url("/api/version/check").toUtf8();
  // The base given to the check chooses the case, as the route is appended to it: /moved becomes
  // /moved/api/version/check, is sent to /api/version/check and gets 1.0.28 there. /loop is sent
  // back to its own address each time.
  FakeHttpServer service([away](const FakeHttpRequest& r) {
    if (r.path.startsWith("/moved/")) return FakeHttpResponse::redirect(302, "/api/version/check");
    if (r.path.startsWith("/away/")) return FakeHttpResponse::redirect(302, away);
    if (r.path.startsWith("/loop/")) return FakeHttpResponse::redirect(302, "/loop/api/version/check");
    return FakeHttpResponse::text(200, R"({"version":"1.0.28"})");
  });
  CheckOutcome out = run_check(service.url("/moved"));
  EXPECT_EQ(out.found.size(), 1) << "a redirect within the service is followed";

  out = run_check(service.url("/away"));
  EXPECT_TRUE(out.found.isEmpty());
  EXPECT_EQ(out.failure, UpdateCheckFailure::RedirectRefused);
  EXPECT_EQ(elsewhere.request_count(), 0) << "before, the check followed the redirect to the other host";

  out = run_check(service.url("/loop"));
  EXPECT_EQ(out.failure, UpdateCheckFailure::RedirectLoop);
  EXPECT_EQ(out.errors, QStringList{"检查更新失败: 重定向循环"}) << "before: 检查更新失败: HTTP 100";
}

TEST(UpdateCheckWorker, DrippingServiceEndsAtTheTimeOut) {
  // The whole drip would take 200 s.
  FakeHttpServer service([](const FakeHttpRequest&) { return FakeHttpResponse::drip(QByteArray(4000, ' '), 50); });
  QElapsedTimer t;
  t.start();
  const CheckOutcome out = run_check(service.url(), 500);
  EXPECT_EQ(out.failure, UpdateCheckFailure::Timeout);
  EXPECT_LT(t.elapsed(), 30000);
}
