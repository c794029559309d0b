// Cloud page recognition: attempts, pauses, fallback order, export mode, blank skip and the quality test.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "ocr/cloud_ocr_client.h"
#include "ocr/cloud_ocr_fakes.h"
#include "ocr/ocr_job_context.h"

namespace {

// Answered requests never come near this; a loaded machine can delay a reply by seconds.
constexpr int ANSWERED_TIMEOUT_MS = 10000;

// Builds test text by joining s to itself n times; an n of zero or less gives an empty string.
QString repeat(const QString& s, int n) {
  QString out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runs the page recognizer against a fake jobs service that plays submit, poll and download.
// Handlers run on the server's side while the test waits, so what they share with the test is read
// and written under lock. Members are destroyed in reverse order, so client and jobs go before the
// mutex, vectors and replies that the handlers use through this; keep jobs declared after them.
class CloudOcrPageTest : public ::testing::Test {
 protected:
  using Reply = std::function<FakeHttpResponse()>;

  void SetUp() override {
    // The job context and the elastic export state outlive a single test, so both start fresh
    // here. Otherwise a cancel check or export flag from one test could change the attempts seen
    // in the next.
    clear_ocr_job_tls();
    _EXPORT_CLOUD_OCR_ELASTIC.reset_for_new_export();
    // Page recognition needs only the second token. The first stays empty throughout this fixture.
    client.set_user_token("", "ptok");
    client.paddleocr_jobs_url = jobs.jobs_url();
    client.clock = clock;
    client.timings.submit_timeout_ms = ANSWERED_TIMEOUT_MS;
    client.timings.poll_timeout_ms = ANSWERED_TIMEOUT_MS;
    client.timings.download_timeout_ms = ANSWERED_TIMEOUT_MS;
    jobs.submit = [this](const FakeHttpRequest& r) {
      // The model name is matched as a whole multipart field value: the blank line ending the
      // part's headers comes before it and a line break after it. Any other submission is counted
      // as "vl".
      const bool st = r.body.contains("\r\n\r\nPP-StructureV3\r\n");
      Reply custom;
      {
        std::lock_guard<std::mutex> g(lock);
        models.push_back(st ? "st" : "vl");
        jpegs.push_back(r.body);
        // The reply is copied under the lock but called after its release, so a custom reply may
        // take the non-recursive mutex itself without a deadlock.
        custom = st ? st_submit : vl_submit;
      }
      if (custom) return custom();
      // The job id carries the model through the later steps: the poll handler reads it from the
      // end of the path, and the download handler looks for "/st." in the address.
      return FakeHttpResponse::text(200, st ? R"({"data":{"jobId":"st"}})" : R"({"data":{"jobId":"vl"}})");
    };
    jobs.poll = [this](const FakeHttpRequest& r) {
      Reply custom;
      {
        std::lock_guard<std::mutex> g(lock);
        // Only the "vl" job can be given its own poll answer. The fallback job reports done at its
        // first poll, so its outcome is steered by st_submit and st_text.
        custom = r.path.endsWith("/vl") ? vl_poll : Reply();
      }
      if (custom) return custom();
      return jobs.done_response(QString::fromLatin1(r.path.mid(r.path.lastIndexOf('/') + 1)));
    };
    jobs.download = [this](const FakeHttpRequest& r) {
      std::lock_guard<std::mutex> g(lock);
      const QString text = r.path.contains("/st.") ? st_text : vl_text;
      // A page without text has no blocks either.
      if (text.trimmed().isEmpty()) return FakeHttpResponse::text(200, paddle_jsonl_line(text, {}));
      return FakeHttpResponse::text(200, paddle_jsonl_line(text));
    };
  }
  void TearDown() override { clear_ocr_job_tls(); }

  // Returns a copy taken under the lock, so a test can compare the submission order without
  // holding the mutex.
  std::vector<std::string> seen_models() {
    std::lock_guard<std::mutex> g(lock);
    return models;
  }
  // Goes through the static entry point that tries the layout model first and the standard one
  // after it, which is the order seen_models() records.
  CloudOcrResult recognize(const QImage& image = make_page_image(600, 800)) {
    return ClientOCRService::recognize_layout_then_standard(client, image, QStringList{"ignored"});
  }

  std::mutex lock;
  std::vector<std::string> models;
  // Holds the whole multipart body of each submission, not just the image, so tests search inside
  // it for JPEG bytes.
  std::vector<QByteArray> jpegs;
  // An empty Reply means the normal successful answer; a test sets just the step it wants to
  // break.
  Reply vl_submit, st_submit, vl_poll;
  QString vl_text = QString::fromUtf8("正常的页面文字");
  QString st_text = QString::fromUtf8("结构化的页面文字");

  FakeJobsService jobs;
  std::shared_ptr<FakeCloudClock> clock = std::make_shared<FakeCloudClock>();
  ClientOCRService client;
};

const std::function<FakeHttpResponse()> kStall = []() { return FakeHttpResponse::stall(); };
// A stalled submission times out for real. The fake server counts a request once it has read
// it, which a starved server thread may not do within a short timeout.
constexpr int STALLED_TIMEOUT_MS = 2000;
const std::function<FakeHttpResponse()> k429 = []() { return FakeHttpResponse::text(429, ""); };
// The HTTP exchange succeeds but the job itself has failed. That gives a PaddleOcr error, which is
// not retryable, unlike the HTTP 429 of k429.
const std::function<FakeHttpResponse()> kFailed = []() { return FakeHttpResponse::text(200, R"({"data":{"state":"failed","errorMsg":"坏"}})"); };

}  // namespace

// Most rows sit at the edge of a rule. Six phrases make 12 characters: with 11 more the text has
// 23 and passes, with 12 more it has 24 and is abnormal. The five-phrase row is padded to 24 as
// well, so the repeat count alone decides it. A three-character run repeated 8 times fills 24
// characters and is abnormal, while 7 times plus "abc" is also 24 but passes.
TEST(CloudOcrQuality, AbnormalTextTable) {
  const QString phrase = QString::fromUtf8("你好");
  const QString distinct12 = QString::fromUtf8("一二三四五六七八九十百千");
  const QString ascii15 = QStringLiteral("abcdefghijklmno");
  QString toc6, toc5;
  // Each line holds the six-fold phrase that is abnormal elsewhere, between a chapter number and a
  // page number (7, 14, up to 42). Six such lines pass as a table of contents; the first five
  // alone do not, which pins the minimum.
  for (int i = 1; i <= 6; ++i) {
    const QString line = QString::fromUtf8("第%1章").arg(i) + repeat(phrase, 6) + QString::fromUtf8("……%1\n").arg(i * 7);
    toc6 += line;
    if (i <= 5) toc5 += line;
  }
  struct Case {
    const char* name;
    QString text;
    bool abnormal;
  } cases[] = {
      {"empty", QString(), false},
      {"blank", QStringLiteral(" \n\t "), false},
      {"23 characters never", repeat(phrase, 6) + distinct12.left(11), false},
      {"phrase six times in a row", repeat(phrase, 6) + distinct12, true},
      {"phrase five times in a row", repeat(phrase, 5) + distinct12 + QString::fromUtf8("万亿"), false},
      {"spaces do not break the repeat", repeat(phrase + " ", 6) + distinct12, true},
      {"six table-of-contents lines", toc6, false},
      {"five table-of-contents lines", toc5, true},
      {"short run fills the text", repeat(QString::fromUtf8("苹果，"), 8), true},
      {"short run counted inside longer runs", QString::fromUtf8("苹果，苹果梨苹果桃苹果李苹果杏苹果枣苹果柿苹果橙"), true},
      {"short run seven times", repeat(QString::fromUtf8("苹果，"), 7) + QStringLiteral("abc"), false},
      {"one line of 15 distinct characters", repeat(ascii15, 14).left(200), true},
      {"three such lines", repeat(ascii15, 5) + "\n" + repeat(ascii15, 5) + "\n" + repeat(ascii15, 4), false},
      {"ordinary prose",
       QString::fromUtf8("今天天气很好，我们一起去公园散步。公园里有很多人，有的在跑步，有的在下棋，还有孩子在放风筝。"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_abnormal_ocr_text(c.text), c.abnormal) << c.name;
}

// Retryable errors are worth the same request again: time-out, connection, quota and HTTP errors.
// The table pins the text of each listed code too, so a renamed or reordered code shows up here.
// No error at all is not retryable.
TEST(CloudOcrQuality, RetryableCodesAndBlankSkip) {
  using C = CloudOcrErrorCode;
  const struct {
    CloudOcrErrorCode code;
    const char* text;
    bool retryable;
  } codes[] = {
      {C::NoToken, "NO_TOKEN", false},          {C::OcrFailed, "OCR_FAILED", false},
      {C::PermissionDenied, "PERMISSION_DENIED", false}, {C::ServerError, "SERVER_ERROR", false},
      {C::Timeout, "TIMEOUT", true},            {C::ConnectionError, "CONNECTION_ERROR", true},
      {C::Exception, "EXCEPTION", false},       {C::NoPaddleToken, "NO_PADDLE_TOKEN", false},
      {C::Canceled, "CANCELED", false},         {C::PaddleQuota, "PADDLE_QUOTA", true},
      {C::PaddleHttp, "PADDLE_HTTP", true},     {C::PaddleOcr, "PADDLE_OCR", false},
      {C::PendingDefer, "PENDING_DEFER", false},
  };
  for (const auto& c : codes) {
    EXPECT_EQ(cloud_ocr_error_code_text(c.code), QLatin1String(c.text));
    EXPECT_EQ(paddle_error_retryable(CloudOcrError{c.code, "m", {}, {}, {}}), c.retryable) << c.text;
  }
  EXPECT_FALSE(paddle_error_retryable(std::nullopt));

  clear_ocr_job_tls();
  EXPECT_FALSE(quick_skip_blank_jpeg(QByteArray(100, 'x')).has_value());
  // The third argument turns the blank skip on; just before, even 100 bytes were not skipped
  // without it. The limit is exclusive: 11999 bytes are skipped, 12000 are not, and a missing JPEG
  // is never taken for a blank page.
  install_ocr_job_tls(nullptr, nullptr, true);
  const auto skipped = quick_skip_blank_jpeg(QByteArray(11999, 'x'));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->ok());
  EXPECT_TRUE(skipped->text.isEmpty());
  EXPECT_FALSE(quick_skip_blank_jpeg(QByteArray(12000, 'x')).has_value());
  EXPECT_FALSE(quick_skip_blank_jpeg(std::nullopt).has_value());
  // This test has no fixture to tidy up after it, so it must remove the job context from the
  // thread itself.
  clear_ocr_job_tls();
}

// Three attempts have two pauses between them, 1.5 s then 3.0 s, and no pause before the fallback.
// The time-outs pass in real time, about 2 s each, while the pauses are read from the fake clock.
TEST_F(CloudOcrPageTest, ThreeTimeoutsPauseThenFallBack) {
  vl_submit = kStall;
  client.timings.submit_timeout_ms = STALLED_TIMEOUT_MS;
  const CloudOcrResult r = recognize();
  ASSERT_TRUE(r.ok()) << r.error->message.toStdString();
  EXPECT_EQ(r.text, st_text);
  EXPECT_EQ(seen_models(), (std::vector<std::string>{"vl", "vl", "vl", "st"}));
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{1.5, 3.0}));
  ASSERT_FALSE(client.last_ocr_line_rects.empty());
}

// Each row gives the replies, the submissions and pauses expected, and the final result. Only
// retryable errors and empty texts use up three attempts; abnormal text or a failed job moves on
// after one. The fallback is tried once, and its own error replaces the first model's: in the last
// row 429 three times and then 500 reports the 500.
TEST_F(CloudOcrPageTest, FallbackOutcomes) {
  struct Case {
    const char* name;
    Reply vl_submit, vl_poll, st_submit;
    QString vl_text, st_text;
    std::vector<std::string> models;
    std::vector<double> sleeps;
    std::optional<CloudOcrErrorCode> code;  // nothing for success
    const char* message;
  };
  const QString good = QString::fromUtf8("正常的页面文字");
  // 40 characters of one repeated pair, well past the 24 needed before a text can be judged
  // abnormal.
  const QString junk = repeat(QString::fromUtf8("重复"), 20);
  const std::vector<Case> cases = {
      {"usable first answer", {}, {}, {}, good, good, {"vl"}, {}, std::nullopt, ""},
      {"abnormal text goes straight to the fallback", {}, {}, {}, junk, good, {"vl", "st"}, {}, std::nullopt, ""},
      {"empty texts pause 1 s", {}, {}, {}, "", good, {"vl", "vl", "vl", "st"}, {1.0, 1.0}, std::nullopt, ""},
      {"service failure falls back at once", {}, kFailed, {}, good, good, {"vl", "st"}, {}, std::nullopt, ""},
      {"fallback without text", {}, kFailed, {}, good, "  ", {"vl", "st"}, {}, CloudOcrErrorCode::PaddleOcr, "PP-StructureV3 无有效文本"},
      {"fallback abnormal", {}, kFailed, {}, good, junk, {"vl", "st"}, {}, CloudOcrErrorCode::PaddleOcr, "OCR 结果异常"},
      {"fallback error is the result", k429, {}, []() { return FakeHttpResponse::text(500, "{}"); }, good, good,
       {"vl", "vl", "vl", "st"}, {1.5, 3.0}, CloudOcrErrorCode::PaddleHttp, "PaddleOCR 异步提交 HTTP 500"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(lock);
      models.clear();
      vl_submit = c.vl_submit;
      vl_poll = c.vl_poll;
      st_submit = c.st_submit;
      vl_text = c.vl_text;
      st_text = c.st_text;
    }
    // A new clock starts with no recorded pauses. The fixture and the client must hold the same
    // one, or the check below would read a clock nobody used.
    clock = std::make_shared<FakeCloudClock>();
    client.clock = clock;
    const CloudOcrResult r = recognize();
    EXPECT_EQ(seen_models(), c.models) << c.name;
    EXPECT_EQ(clock->sleeps(), c.sleeps) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name;
    if (r.ok()) EXPECT_FALSE(r.text.isEmpty()) << c.name;
    else EXPECT_EQ(r.error->message, QString::fromUtf8(c.message)) << c.name;
  }
}

TEST_F(CloudOcrPageTest, ExportModeFailsThePageWithItsKindInsteadOfABlankPage) {
  // Before, every one of these came back as an empty page, and the export showed it blank.
  install_ocr_job_tls(nullptr, nullptr, false, true);
  vl_poll = kFailed;
  CloudOcrResult r = recognize();
  EXPECT_EQ(r.code(), CloudOcrErrorCode::PaddleOcr);
  EXPECT_EQ(seen_models(), std::vector<std::string>{"vl"});

  models.clear();
  vl_poll = {};
  vl_submit = kStall;
  client.timings.submit_timeout_ms = STALLED_TIMEOUT_MS;
  // The last argument is the number of attempts. With 1, a time-out ends the page after one
  // request and no pause; with 3 the usual pauses of 1.5 s and 3.0 s return. The clock is not
  // replaced between these calls, so the empty list here is what makes the later comparison exact.
  install_ocr_job_tls(nullptr, nullptr, false, true, QVariant(), 1);
  r = recognize();
  EXPECT_EQ(r.code(), CloudOcrErrorCode::Timeout);
  EXPECT_EQ(seen_models(), std::vector<std::string>{"vl"});
  EXPECT_TRUE(clock->sleeps().empty());

  models.clear();
  install_ocr_job_tls(nullptr, nullptr, false, true, QVariant(), 3);
  r = recognize();
  EXPECT_EQ(r.code(), CloudOcrErrorCode::Timeout);
  EXPECT_EQ(seen_models(), (std::vector<std::string>{"vl", "vl", "vl"}));
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{1.5, 3.0}));

  models.clear();
  vl_submit = {};
  vl_text = QString::fromUtf8("重复重复重复重复重复重复重复重复重复重复重复重复重复重复");
  // Three attempts are still installed, yet one request is made: abnormal text is not retried in
  // export mode, it fails the page.
  r = recognize();
  EXPECT_EQ(r.code(), CloudOcrErrorCode::PaddleOcr);
  EXPECT_EQ(r.error->message, QString::fromUtf8("OCR 结果异常"));
  EXPECT_EQ(seen_models(), std::vector<std::string>{"vl"});

  // A page with nothing to read is still an empty page, not a failure.
  models.clear();
  // Outside export mode an empty text costs three attempts and a fallback. Here the first empty
  // answer is accepted as a success.
  vl_text = QString();
  r = recognize();
  EXPECT_TRUE(r.ok() && r.text.isEmpty());
  EXPECT_EQ(seen_models(), std::vector<std::string>{"vl"});
}

TEST_F(CloudOcrPageTest, CancelAndDeferralEndAtOnce) {
  // The cancel check is already true, so the page must end before its first submission.
  install_ocr_job_tls([]() { return true; }, nullptr);
  EXPECT_EQ(recognize().code(), CloudOcrErrorCode::Canceled);
  EXPECT_TRUE(seen_models().empty());

  // Installing again replaces the whole context, including the cancel check. The 0.0 leaves no
  // time for a pending job, so the first "pending" answer defers the page, with neither a retry
  // nor the fallback.
  install_ocr_job_tls(nullptr, nullptr, false, false, 0.0);
  vl_poll = []() { return FakeJobsService::state_response("pending"); };
  EXPECT_EQ(recognize().code(), CloudOcrErrorCode::PendingDefer);
  EXPECT_EQ(seen_models(), std::vector<std::string>{"vl"});
}

TEST_F(CloudOcrPageTest, NoTokenMakesNoRequestAndClearsBoxes) {
  // A box left from an earlier page must not survive a failed call, or it would be taken for part
  // of this page. A token of spaces counts as missing.
  client.last_ocr_line_rects.push_back(OcrPixelRect{"old", 1, 2, 3, 4});
  client.set_user_token("", QVariant("  "));
  const CloudOcrResult r = recognize();
  EXPECT_EQ(r.code(), CloudOcrErrorCode::NoPaddleToken);
  EXPECT_EQ(r.error->message, QString::fromUtf8("未配置 PaddleOCR 令牌"));
  EXPECT_TRUE(client.last_ocr_line_rects.empty());
  EXPECT_EQ(jobs.server.request_count(), 0);
}

TEST_F(CloudOcrPageTest, BlankPagesAreSkippedAndTheTestJpegIsReused) {
  install_ocr_job_tls(nullptr, nullptr, true);
  CloudOcrResult r = recognize(make_page_image(1200, 1600, true));
  EXPECT_TRUE(r.ok() && r.text.isEmpty());
  EXPECT_EQ(jobs.server.request_count(), 0);

  const QImage page = make_page_image(1200, 1600);
  const auto jpeg = paddle_image_to_jpeg_bytes(page, false);
  // Guards the test itself: a page whose JPEG fell under the limit would be skipped, and nothing
  // would be uploaded to compare.
  ASSERT_TRUE(jpeg && jpeg->size() >= CLOUD_OCR_QUICK_SKIP_JPEG_BYTES);
  r = recognize(page);
  EXPECT_TRUE(r.ok());
  ASSERT_EQ(jpegs.size(), 1u);
  // The upload must contain byte for byte the JPEG made above by the same encoder, so the image
  // measured for the skip is the one sent. The blank page sent nothing, so the first body belongs
  // to this page.
  EXPECT_TRUE(jpegs[0].contains(*jpeg));
}
