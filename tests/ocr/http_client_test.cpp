// The blocking HTTP helper against a local fake server: redirects, bounds, time-outs, cancel, forms.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>

#include "core/http_client.h"
#include "support/fake_http_server.h"

// An address needs the http or https scheme, in any letter case, and a host. Only the refused ones
// are requested, so the test contacts no outside server; they must end as Refused, not as a
// connection error.
TEST(HttpClient, RefusesAddressesThatAreNotHttp) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:1/x", true}, {"https://example.invalid/x", true}, {"HTTP://127.0.0.1/", true},
      {"file:///etc/passwd", false},  {"ftp://127.0.0.1/x", false},        {"data:text/plain,hi", false},
      {"javascript:alert(1)", false}, {"", false},                          {"http:///nohost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_url_allowed(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;
    if (!c.allowed) {
      const HttpResponse r = http_request(make_http_get(QUrl(QString::fromLatin1(c.url)), 1000));
      EXPECT_EQ(r.error, HttpErrorKind::Refused) << c.url;
    }
  }
}

// A missing port counts as the scheme's default, 80 or 443, and the host is compared without
// regard to case. The same host under another scheme or port is another origin, which decides
// whether a redirect may carry the token.
TEST(HttpClient, SameOriginComparesSchemeHostAndPort) {
  EXPECT_TRUE(http_same_origin(QUrl("http://a.test/x"), QUrl("http://A.TEST:80/y")));
  EXPECT_TRUE(http_same_origin(QUrl("https://a.test/x"), QUrl("https://a.test:443/")));
  EXPECT_FALSE(http_same_origin(QUrl("https://a.test/x"), QUrl("http://a.test/x")));
  EXPECT_FALSE(http_same_origin(QUrl("http://a.test:81/x"), QUrl("http://a.test/x")));
  EXPECT_FALSE(http_same_origin(QUrl("http://a.test/x"), QUrl("http://b.test/x")));
}

TEST(HttpClient, GetSendsTokenAndReadsStatusBodyAndCharset) {
  FakeHttpServer server([](const FakeHttpRequest&) {
    // The four bytes are two characters in GBK and not valid UTF-8, so the text comes out right
    // only if the charset in the header is used.
    return FakeHttpResponse::text(404, QByteArray("\xd6\xd0\xce\xc4"), "text/plain; charset=GBK");
  });
  HttpRequest req = make_http_get(QUrl(server.url("/p?q=1")), 5000);
  req.bearer_token = "tok";
  // The scheme word is sent exactly as given, here in lower case. Without it the header starts
  // with "Bearer", as the redirect test shows.
  req.auth_scheme = "bearer";
  const HttpResponse r = http_request(req);
  // ok() means that an answer arrived, whatever its status. A 404 is therefore ok, and callers
  // must look at the status themselves.
  ASSERT_TRUE(r.ok()) << r.error_text.toStdString();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(http_body_text(r), QString::fromUtf8("中文"));
  ASSERT_EQ(server.request_count(), 1);
  EXPECT_EQ(server.requests()[0].path, QByteArray("/p?q=1"));
  EXPECT_EQ(server.requests()[0].header("Authorization"), QByteArray("bearer tok"));
}

// Two servers running at once cannot share address and port, so they are different origins. The
// second is created first because the first needs its address for the redirect.
TEST(HttpClient, RedirectToAnotherHostDoesNotReceiveTheToken) {
  FakeHttpServer other([](const FakeHttpRequest&) { return FakeHttpResponse::text(200, "{}"); });
  const QByteArray target = other.url("/elsewhere").toUtf8();
  FakeHttpServer origin([target](const FakeHttpRequest& r) {
    if (r.path == "/same") return FakeHttpResponse::redirect(302, "/final");
    if (r.path == "/away") return FakeHttpResponse::redirect(302, target);
    return FakeHttpResponse::text(200, "ok", "text/plain");
  });

  HttpRequest same = make_http_get(QUrl(origin.url("/same")), 5000);
  same.bearer_token = "secret";
  const HttpResponse a = http_request(same);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.status, 200);
  // The origin saw /same and then /final. The second request still has the token, since the
  // redirect stayed within the origin.
  ASSERT_EQ(origin.request_count(), 2);
  EXPECT_EQ(origin.requests()[1].header("Authorization"), QByteArray("Bearer secret"));

  HttpRequest away = make_http_get(QUrl(origin.url("/away")), 5000);
  away.bearer_token = "secret";
  const HttpResponse b = http_request(away);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.status, 200);
  // The response reports the address that finally answered, not the one asked for. The redirect is
  // followed, only without the Authorization header.
  EXPECT_EQ(b.url, QUrl(other.url("/elsewhere")));
  ASSERT_EQ(other.request_count(), 1);
  EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
}

// A 307 repeats the POST with its body, so it is refused when it leads to another origin. A 303
// turns the request into a GET without a body, so nothing private travels and it may be followed.
TEST(HttpClient, PostBodyIsNeverReplayedToAnotherHost) {
  FakeHttpServer other([](const FakeHttpRequest&) { return FakeHttpResponse::text(200, "{}"); });
  const QByteArray target = other.url("/x").toUtf8();
  FakeHttpServer origin([target](const FakeHttpRequest& r) {
    if (r.path == "/307") return FakeHttpResponse::redirect(307, target);
    if (r.path == "/303") return FakeHttpResponse::redirect(303, target);
    if (r.path == "/done") return FakeHttpResponse::text(200, "{}");
    // Any other path, such as /here, is sent to /done with a 307 on the same origin.
    return FakeHttpResponse::redirect(307, "/done");
  });
  const HttpResponse refused = http_request(make_json_post(QUrl(origin.url("/307")), "{\"user_token\":\"t\"}", 5000));
  EXPECT_EQ(refused.error, HttpErrorKind::Refused);
  EXPECT_EQ(other.request_count(), 0);

  const HttpResponse see_other = http_request(make_json_post(QUrl(origin.url("/303")), "{\"a\":1}", 5000));
  ASSERT_TRUE(see_other.ok());
  // Exactly one request: the 303 arrived, and the refused 307 before it had sent nothing.
  ASSERT_EQ(other.request_count(), 1);
  EXPECT_EQ(other.requests()[0].method, QByteArray("GET"));
  EXPECT_TRUE(other.requests()[0].body.isEmpty());

  // A 307 on the same origin keeps method and body.
  const HttpResponse kept = http_request(make_json_post(QUrl(origin.url("/here")), "{\"b\":2}", 5000));
  EXPECT_EQ(kept.error, HttpErrorKind::None);
  const auto reqs = origin.requests();
  EXPECT_EQ(reqs.back().path, QByteArray("/done"));
  EXPECT_EQ(reqs.back().method, QByteArray("POST"));
  EXPECT_EQ(reqs.back().body, QByteArray("{\"b\":2}"));
}

// The scheme rule holds for redirect targets too, not just for the first address; otherwise a
// server could point the client at a local file.
TEST(HttpClient, RedirectToFileSchemeIsRefused) {
  FakeHttpServer origin([](const FakeHttpRequest&) { return FakeHttpResponse::redirect(302, "file:///etc/passwd"); });
  const HttpResponse r = http_request(make_http_get(QUrl(origin.url("/")), 5000));
  EXPECT_EQ(r.error, HttpErrorKind::Refused);
}

TEST(HttpClient, FailuresAreClassified) {
  FakeHttpServer server([](const FakeHttpRequest& r) {
    if (r.path == "/stall") return FakeHttpResponse::stall();
    if (r.path == "/reset") return FakeHttpResponse::reset();
    if (r.path == "/cut") {
      // The connection ends before the whole 2000-byte body is sent. That must be an error of its
      // own, or a partial body would pass for a complete one.
      FakeHttpResponse cut = FakeHttpResponse::text(200, QByteArray(2000, 'x'));
      cut.action = FakeHttpResponse::Action::Truncate;
      return cut;
    }
    return FakeHttpResponse::text(200, QByteArray(5000, 'y'), "text/plain");
  });
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(http_request(make_http_get(QUrl(server.url("/stall")), 200)).error, HttpErrorKind::Timeout);
  // The server never answers: ending at all is the time-out's work (the margin is for a busy
  // machine).
  EXPECT_LT(timer.elapsed(), 30000);
  EXPECT_EQ(http_request(make_http_get(QUrl(server.url("/reset")), 2000)).error, HttpErrorKind::Connection);
  EXPECT_EQ(http_request(make_http_get(QUrl(server.url("/cut")), 2000)).error, HttpErrorKind::Broken);
  // A port where nobody listens gives the same kind as a reset connection, so callers treat both
  // as unreachable.
  const QUrl closed(QStringLiteral("http://127.0.0.1:%1/").arg(fake_closed_port()));
  EXPECT_EQ(http_request(make_http_get(closed, 2000)).error, HttpErrorKind::Connection);

  HttpRequest bounded = make_http_get(QUrl(server.url("/big")), 2000);
  // The size limit is inclusive: a body of 5000 bytes is too large for 4999 but accepted whole at
  // 5000.
  bounded.max_body_bytes = 4999;
  EXPECT_EQ(http_request(bounded).error, HttpErrorKind::TooLarge);
  bounded.max_body_bytes = 5000;
  EXPECT_EQ(http_request(bounded).body.size(), 5000);

  HttpRequest bad_token = make_http_get(QUrl(server.url("/big")), 2000);
  // A line break in the token would end the Authorization header and start a new one, so the
  // request is refused.
  bad_token.bearer_token = "a\r\nX-Injected: 1";
  EXPECT_EQ(http_request(bad_token).error, HttpErrorKind::Refused);
}

TEST(HttpClient, CancelStopsAStalledRequest) {
  FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpResponse::stall(); });
  std::atomic<int> looks{0};
  // A time-out of 0 means none. The check answers false twice and true at its third call, so the
  // request ends only if the check is asked again and again while nothing arrives.
  HttpRequest req = make_http_get(QUrl(server.url("/")), 0);
  req.cancel_check = [&looks]() { return ++looks >= 3; };
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(http_request(req).error, HttpErrorKind::Canceled);
  EXPECT_LT(timer.elapsed(), 30000);  // no time-out: only the cancel ends it
}

TEST(HttpClient, SinkReceivesTheBodyInPieces) {
  FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpResponse::text(200, QByteArray(300000, 'z'), "application/octet-stream"); });
  QByteArray collected;
  HttpRequest req = make_http_get(QUrl(server.url("/f")), 5000);
  // With a sink set, the body goes there piece by piece and r.body stays empty, so a large
  // download need not be held in memory.
  req.body_sink = [&collected](const QByteArray& chunk) {
    collected += chunk;
    return true;
  };
  const HttpResponse r = http_request(req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.body.isEmpty());
  EXPECT_EQ(collected.size(), 300000);

  // A sink that returns false stops the transfer, and the result is reported as Canceled, just as
  // with a cancel check.
  req.body_sink = [](const QByteArray&) { return false; };
  EXPECT_EQ(http_request(req).error, HttpErrorKind::Canceled);
}

TEST(HttpClient, MultipartBodyHasFieldsThenFile) {
  // The fixed boundary makes the result exact to the byte. A part without a file name gets neither
  // a filename nor a Content-Type line, and the last boundary ends with two more dashes.
  const QByteArray body = build_multipart_body(
      {{"model", "M", {}, {}}, {"file", QByteArray("\xff\xd8", 2), "p.jpg", "image/jpeg"}}, "BND");
  EXPECT_EQ(body, QByteArray("--BND\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nM\r\n"
                             "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n"
                             "Content-Type: image/jpeg\r\n\r\n\xff\xd8\r\n--BND--\r\n"));
}

TEST(HttpClient, DrippingServerIsStoppedByTheOverallDeadline) {
  // One byte every 50 ms keeps the inactivity time-out from ever firing.
  FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpResponse::drip(QByteArray(1000, 'x'), 50); });
  // 1000 bytes at 50 ms each take 50 s. Only timeout_ms is set here, and it still bounds the whole
  // request although bytes keep coming.
  HttpRequest req = make_http_get(QUrl(server.url("/slow")), 400);
  QElapsedTimer t;
  t.start();
  HttpResponse r = http_request(req);
  EXPECT_EQ(r.error, HttpErrorKind::Timeout);
  EXPECT_LT(t.elapsed(), 20000) << "before, this request took the whole 50 s of the drip";
  // With the bound switched off the same answer arrives whole; a longer bound is kept to.
  req.url = QUrl(server.url("/short"));
  req.timeout_ms = 10000;  // a busy machine may pause the drip longer than 400 ms
  server.set_handler([](const FakeHttpRequest&) { return FakeHttpResponse::drip("0123456789", 30); });
  // Zero turns the overall bound off. Ten bytes at 30 ms need about 300 ms, so the body arrives
  // whole; with the bound at 150 ms the same request ends as a time-out, although timeout_ms
  // allows 10 s.
  req.deadline_ms = 0;
  r = http_request(req);
  ASSERT_TRUE(r.ok()) << r.error_text.toStdString();
  EXPECT_EQ(r.body, QByteArray("0123456789"));
  req.deadline_ms = 150;
  EXPECT_EQ(http_request(req).error, HttpErrorKind::Timeout);
}

TEST(HttpClient, CancelStopsADrippingRequest) {
  FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpResponse::drip(QByteArray(1000, 'x'), 50); });
  HttpRequest req = make_http_get(QUrl(server.url("/slow")), 60000);
  QElapsedTimer t;
  t.start();
  // The timer is started before the check can be called. The 60 s limit is longer than the drip,
  // so a quick end can come only from the cancel, even while data is arriving.
  req.cancel_check = [&t] { return t.elapsed() > 300; };
  EXPECT_EQ(http_request(req).error, HttpErrorKind::Canceled);
  EXPECT_LT(t.elapsed(), 20000);  // the drip would take 50 s
}

TEST(HttpClient, RedirectsWithinTheOriginOnlyAndLoopsAreLoops) {
  FakeHttpServer other([](const FakeHttpRequest&) { return FakeHttpResponse::text(200, "{}"); });
  const QByteArray away = other.url("/elsewhere").toUtf8();
  FakeHttpServer origin([away](const FakeHttpRequest& r) {
    if (r.path == "/same") return FakeHttpResponse::redirect(302, "/final");
    if (r.path == "/away") return FakeHttpResponse::redirect(302, away);
    if (r.path == "/loop-a") return FakeHttpResponse::redirect(302, "/loop-b");
    if (r.path == "/loop-b") return FakeHttpResponse::redirect(302, "/loop-a");
    if (r.path.startsWith("/chain/")) {
      // Skips the 7 characters of "/chain/" and redirects to the next number. No address ever
      // repeats, so only a limit on the number of redirects can end it; /loop-a and /loop-b
      // instead return to an address already visited.
      const int n = r.path.mid(7).toInt();
      return FakeHttpResponse::redirect(302, "/chain/" + QByteArray::number(n + 1));
    }
    return FakeHttpResponse::text(200, "ok", "text/plain");
  });
  const struct {
    const char* path;
    HttpRedirects policy;
    HttpErrorKind error;
    int status;
  } cases[] = {
      {"/same", HttpRedirects::SameOrigin, HttpErrorKind::None, 200},
      {"/away", HttpRedirects::SameOrigin, HttpErrorKind::Refused, 302},
      {"/away", HttpRedirects::Any, HttpErrorKind::None, 200},
      // Before, a loop ended as its last 3xx answer ("HTTP 302").
      {"/loop-a", HttpRedirects::Any, HttpErrorKind::RedirectLoop, 302},
      {"/chain/0", HttpRedirects::Any, HttpErrorKind::RedirectLoop, 302},
  };
  for (const auto& c : cases) {
    HttpRequest req = make_http_get(QUrl(origin.url(c.path)), 5000);
    req.redirects = c.policy;
    const HttpResponse r = http_request(req);
    EXPECT_EQ(r.error, c.error) << c.path;
    // A redirect that was refused or given up keeps the status of the last answer, 302, next to
    // the error. Callers must check the error first, because the status alone does not tell why it
    // stopped.
    EXPECT_EQ(r.status, c.status) << c.path;
  }
  EXPECT_EQ(other.request_count(), 1) << "only the request that allowed any origin went there";
}
