// Region OCR through a fake proxy: the request, every answer, and secrets kept off the console.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageReader>

#include "ocr/cloud_ocr_client.h"
#include "ocr/cloud_ocr_fakes.h"
#include "ocr/ocr_job_context.h"

namespace {

// Answers get a deadline a starved test thread still meets; only the stall gets a short one.
constexpr int ANSWERED_TIMEOUT_MS = 10000;
constexpr int STALLED_TIMEOUT_MS = 400;

// Sends region images straight to a fake proxy. Unlike page recognition there is no job, poll or
// download: one POST gives the whole result. A test calls answer() first and then the client.
class CloudOcrProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.set_user_token("session-token");
    client.proxy_ocr_server_url = proxy.url("/");
    client.timings.proxy_timeout_ms = ANSWERED_TIMEOUT_MS;
  }
  // The reply is captured by value, so it outlives this call and every request gets its own copy
  // until the next answer().
  void answer(FakeHttpResponse r) {
    proxy.set_handler([r](const FakeHttpRequest&) { return r; });
  }

  FakeHttpServer proxy;
  ClientOCRService client;
};

}  // namespace

TEST_F(CloudOcrProxyTest, RequestShape) {
  answer(FakeHttpResponse::text(200, R"({"success":true,"result":{"text":"你好"}})"));
  // A region result has no page boxes, so boxes from an earlier page must still be there after the
  // call. Page recognition does the opposite and clears them.
  client.last_ocr_line_rects.push_back(OcrPixelRect{"kept", 1, 2, 3, 4});
  const CloudOcrResult r = client.recognize_text_via_proxy(make_page_image(1500, 600));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.text, QString::fromUtf8("你好"));
  EXPECT_EQ(client.last_ocr_line_rects.size(), 1u);

  ASSERT_EQ(proxy.request_count(), 1);
  const FakeHttpRequest req = proxy.requests()[0];
  EXPECT_EQ(req.method, QByteArray("POST"));
  EXPECT_EQ(req.path, QByteArray("/api/ocr/recognize"));
  EXPECT_EQ(req.header("Content-Type"), QByteArray("application/json"));
  // The ordered JSON type keeps keys in the order they were sent, so the comparison below checks
  // the order as well as the names.
  const OrderedJson body = OrderedJson::parse(req.body.toStdString());
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_token", "image", "language_type", "detect_direction", "paragraph",
                                            "probability"}));
  EXPECT_EQ(body["user_token"], "session-token");
  EXPECT_EQ(body["language_type"], "CHN_ENG");
  EXPECT_EQ(body["detect_direction"], true);
  EXPECT_EQ(body["paragraph"], true);
  EXPECT_EQ(body["probability"], true);
  // The image is plain base64: padded to a multiple of four and without line breaks. The size is
  // then read from the decoded JPEG: 1500 x 600 is scaled by 0.8 to 1200 x 480, so the longer side
  // ends at 1200 and the proportions stay.
  const QByteArray b64 = QByteArray::fromStdString(body["image"].get<std::string>());
  EXPECT_EQ(b64.size() % 4, 0);
  EXPECT_FALSE(b64.contains('\n'));
  QByteArray jpeg = QByteArray::fromBase64(b64);
  QBuffer buffer(&jpeg);
  EXPECT_EQ(QImageReader(&buffer, "jpeg").size(), QSize(1200, 480));
}

// Tells apart a refusal inside a 200 answer, a body that cannot be used, HTTP errors and network
// failures. A success without a result is an empty text, not an error. A 403 that is not JSON
// still counts as a denial and gets the standard message.
TEST_F(CloudOcrProxyTest, Answers) {
  struct Case {
    const char* name;
    FakeHttpResponse reply;
    std::optional<CloudOcrErrorCode> code;  // nothing for success
    const char* text;  // the text, or the message (a prefix when it ends in ": ")
  };
  const std::vector<Case> cases = {
      {"text", FakeHttpResponse::text(200, R"({"success":true,"result":{"text":"区域文字"}})"), std::nullopt, "区域文字"},
      {"no result", FakeHttpResponse::text(200, R"({"success":true})"), std::nullopt, ""},
      {"refused without message", FakeHttpResponse::text(200, R"({"success":false})"), CloudOcrErrorCode::OcrFailed, "OCR识别失败"},
      {"refused with message", FakeHttpResponse::text(200, R"({"success":false,"message":"图片太模糊"})"), CloudOcrErrorCode::OcrFailed,
       "图片太模糊"},
      {"200 not JSON", FakeHttpResponse::text(200, "<html>", "text/html"), CloudOcrErrorCode::Exception, "OCR识别异常: "},
      {"200 odd shape", FakeHttpResponse::text(200, R"({"success":true,"result":"x"})"), CloudOcrErrorCode::Exception, "OCR识别异常: "},
      {"403 not JSON", FakeHttpResponse::text(403, "denied", "text/plain"), CloudOcrErrorCode::PermissionDenied, "权限不足"},
      {"500", FakeHttpResponse::text(500, "{}"), CloudOcrErrorCode::ServerError, "服务器错误: HTTP 500"},
      {"stall", FakeHttpResponse::stall(), CloudOcrErrorCode::Timeout, "请求超时，请检查网络连接"},
      {"reset", FakeHttpResponse::reset(), CloudOcrErrorCode::ConnectionError, "连接失败，请检查服务器地址"},
  };
  for (const Case& c : cases) {
    answer(c.reply);
    client.timings.proxy_timeout_ms = c.code == CloudOcrErrorCode::Timeout ? STALLED_TIMEOUT_MS : ANSWERED_TIMEOUT_MS;
    const CloudOcrResult r = client.recognize_text_via_proxy(make_page_image(200, 100));
    EXPECT_EQ(r.code(), c.code) << c.name;
    const QString want = QString::fromUtf8(c.text);
    if (r.ok()) {
      EXPECT_EQ(r.text, want) << c.name;
    } else if (want.endsWith(QLatin1String(": "))) {
      // The parser's own detail follows the prefix, so only the start can be compared.
      EXPECT_TRUE(r.error->message.startsWith(want)) << c.name;
    } else {
      EXPECT_EQ(r.error->message, want) << c.name;
    }
    if (!r.ok()) {
      // None of these answers carries quota numbers, and a missing one must stay an invalid
      // variant rather than turn into 0.
      EXPECT_FALSE(r.error->today_used.isValid()) << c.name;
    }
  }

  answer(FakeHttpResponse::text(403, R"({"message":"今日额度已用完","today_used":20,"daily_limit":20,"remaining":0})"));
  const CloudOcrResult denied = client.recognize_text_via_proxy(make_page_image(200, 100));
  ASSERT_EQ(denied.code(), CloudOcrErrorCode::PermissionDenied);
  EXPECT_EQ(denied.error->message, QString::fromUtf8("今日额度已用完"));
  EXPECT_EQ(denied.error->today_used.toInt(), 20);
  EXPECT_EQ(denied.error->daily_limit.toInt(), 20);
  // An invalid variant also converts to 0, so validity is checked first to prove that the 0
  // remaining came from the answer.
  EXPECT_TRUE(denied.error->remaining.isValid());
  EXPECT_EQ(denied.error->remaining.toInt(), 0);
}

TEST_F(CloudOcrProxyTest, NoTokenNoRequestAndNoJobPermit) {
  client.set_user_token("");
  // The missing token is noticed before anything is sent, so the proxy sees no request.
  const CloudOcrResult r = client.recognize_text_via_proxy(make_page_image(50, 50));
  EXPECT_EQ(r.code(), CloudOcrErrorCode::NoToken);
  EXPECT_EQ(r.error->message, QString::fromUtf8("用户令牌未设置"));
  EXPECT_EQ(proxy.request_count(), 0);

  // Proxy calls are not counted among the cloud jobs: they run with every permit taken.
  client.set_user_token("t");
  answer(FakeHttpResponse::text(200, R"({"success":true,"result":{"text":"ok"}})"));
  // Takes every job permit, so a proxy call that needed one could not get it. They are given back
  // before the result is checked because the semaphore is shared by the whole process, and later
  // page tests need it.
  for (int i = 0; i < PADDLEOCR_CLOUD_MAX_CONCURRENT; ++i) _PADDLEOCR_CLOUD_JOB_SEM.acquire();
  const CloudOcrResult ok = client.recognize_text_via_proxy(make_page_image(50, 50));
  for (int i = 0; i < PADDLEOCR_CLOUD_MAX_CONCURRENT; ++i) _PADDLEOCR_CLOUD_JOB_SEM.release();
  EXPECT_EQ(ok.text, QStringLiteral("ok"));
}

TEST_F(CloudOcrProxyTest, BodyWithTheTokenIsNotReplayedToAnotherHost) {
  FakeHttpServer other([](const FakeHttpRequest&) { return FakeHttpResponse::text(200, R"({"success":true})"); });
  // A 307 asks for the same POST, body included, at the new address, and this body holds the user
  // token. The call must therefore end with an error and the second server must see no request at
  // all.
  answer(FakeHttpResponse::redirect(307, other.url("/steal").toUtf8()));
  const CloudOcrResult r = client.recognize_text_via_proxy(make_page_image(50, 50));
  EXPECT_EQ(r.code(), CloudOcrErrorCode::Exception);
  EXPECT_EQ(other.request_count(), 0);
}

TEST_F(CloudOcrProxyTest, DrippingProxyEndsAtTheDeadlineAndTheCancelStopsIt) {
  // One byte every 100 ms never lets the inactivity time-out fire; before, the call ran on.
  answer(FakeHttpResponse::drip(QByteArray(500, ' '), 100));
  client.timings.proxy_timeout_ms = STALLED_TIMEOUT_MS;
  QElapsedTimer t;
  t.start();
  CloudOcrResult r = client.recognize_text_via_proxy(make_page_image(300, 200));
  EXPECT_EQ(r.code(), CloudOcrErrorCode::Timeout);
  EXPECT_LT(t.elapsed(), 20000);  // the drip takes 50 s; the margin is for a busy machine

  // 60 s is longer than the whole drip, so the time limit cannot be what ends this second call.
  client.timings.proxy_timeout_ms = 60000;
  t.restart();
  // The check reads t by reference, so t is restarted before it is installed and the context is
  // cleared while t still exists. This fixture has no tear-down that would do it.
  install_ocr_job_tls([&t]() { return t.elapsed() > 300; }, nullptr);
  r = client.recognize_text_via_proxy(make_page_image(300, 200));
  clear_ocr_job_tls();
  EXPECT_EQ(r.code(), CloudOcrErrorCode::Canceled);
  EXPECT_LT(t.elapsed(), 20000);
}

TEST(CloudOcrSecrets, TokensAndAddressesNeverReachTheConsole) {
  FakeHttpServer proxy([](const FakeHttpRequest&) {
    return FakeHttpResponse::text(403, R"({"message":"no","today_used":1})");
  });
  FakeJobsService jobs;
  ClientOCRService client;
  // Both tokens contain the same word, so one search of the output covers the two of them.
  client.set_user_token("SESSION-SECRET-1", QVariant("PADDLE-SECRET-2"));
  client.proxy_ocr_server_url = proxy.url();
  client.paddleocr_jobs_url = jobs.jobs_url();
  client.clock = std::make_shared<FakeCloudClock>();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The results are dropped on purpose, as only the console output counts. The three calls cover a
  // proxy denial, a page run with the fake's default answers and a page run where every submission
  // gets 429, so error and retry messages are searched too.
  client.recognize_text_via_proxy(make_page_image(80, 80));
  ClientOCRService::recognize_layout_then_standard(client, make_page_image(300, 300));
  jobs.submit = [](const FakeHttpRequest&) { return FakeHttpResponse::text(429, "quota"); };
  client.timings.submit_timeout_ms = 200;
  ClientOCRService::recognize_layout_then_standard(client, make_page_image(300, 300));
  // Fetching the text also ends each capture. Both streams are joined so that a token on either
  // one is found.
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
  EXPECT_EQ(out.find("127.0.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("PP-StructureV3"), std::string::npos);  // the console did get its lines
}
