// The cloud OCR client against a fake jobs service: credentials, upload image, protocol and errors.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageReader>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

#include "ocr/cloud_ocr_client.h"
#include "ocr/cloud_ocr_fakes.h"
#include "ocr/ocr_job_context.h"

// GoogleTest finds this through the namespace of QString, which is the global one, so it cannot
// move into the unnamed namespace below. With it, failures show readable text.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

struct FormPart {
  QByteArray headers;
  QByteArray data;
};

// Walks from one boundary to the next and returns the parts in the order they were sent, so tests
// can check that order by index. A body that ends without a closing boundary yields the parts
// completed so far.
std::vector<FormPart> parse_multipart(const FakeHttpRequest& r) {
  const QByteArray type = r.header("Content-Type");
  // The 9 is the length of "boundary=". In the body each boundary is preceded by two more hyphens
  // than the header states.
  const QByteArray boundary = "--" + type.mid(type.indexOf("boundary=") + 9);
  std::vector<FormPart> parts;
  QByteArray body = r.body;
  int at = body.indexOf(boundary);
  while (at >= 0) {
    const int start = at + boundary.size();
    // Two hyphens right after a boundary mark the end of the form.
    if (body.mid(start, 2) == "--") break;
    const int next = body.indexOf(boundary, start);
    if (next < 0) break;
    // If the next boundary begins 104 bytes after start, the chunk is 100 bytes long: two go for
    // the line end after this boundary and two for the one before the next.
    const QByteArray chunk = body.mid(start + 2, next - start - 4);  // drop the CRLFs around it
    // The first blank line ends the headers. Later ones belong to the data, which may be binary
    // like the JPEG part.
    const int split = chunk.indexOf("\r\n\r\n");
    parts.push_back({chunk.left(split), chunk.mid(split + 4)});
    at = next;
  }
  return parts;
}

QStringList keys_of(const QByteArray& json) {
  QStringList keys;
  // Held in a named variable because the loop below walks over items() of it, and a temporary
  // would be destroyed before the first step. The keys come out in the order they were written, so
  // callers can check that order too.
  const OrderedJson parsed = OrderedJson::parse(json.toStdString());
  for (const auto& item : parsed.items()) keys.append(QString::fromStdString(item.key()));
  return keys;
}

// A request the fake service answers gets a deadline a starved test thread still meets; only a
// request meant to time out gets a short one.
constexpr int ANSWERED_TIMEOUT_MS = 10000;
constexpr int STALLED_TIMEOUT_MS = 400;

// Gives each test its own fake service, clock and client. The job context of the thread and the
// elastic limit are shared by the whole program, so they are reset here, or one test would change
// the outcome of the next.
class CloudOcrClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_ocr_job_tls();
    _EXPORT_CLOUD_OCR_ELASTIC.reset_for_new_export();
    // Sets the token and the address list and skips the single address. An empty session token is
    // enough, because the jobs service is called with "ptok".
    client.set_user_token("", "ptok", _ARG_SKIP, QStringList{jobs.jobs_url()});
    client.paddleocr_jobs_url = jobs.jobs_url();
    client.clock = clock;
    set_timeouts(ANSWERED_TIMEOUT_MS);
  }
  void set_timeouts(int ms) {
    client.timings.submit_timeout_ms = ms;
    client.timings.poll_timeout_ms = ms;
    client.timings.download_timeout_ms = ms;
  }
  // Several tests install callbacks that capture their local variables by reference. The context
  // must be cleared before another test on this thread can call them.
  void TearDown() override { clear_ocr_job_tls(); }

  CloudOcrResult run_vl() {
    return client.recognize_by_model(make_page_image(400, 300), QString::fromLatin1(PADDLEOCR_VL_MODEL));
  }

  FakeJobsService jobs;
  // Waits between polls go to this clock, which records them, so ten minutes of polling cost no
  // real time. Network timeouts still run in real time.
  std::shared_ptr<FakeCloudClock> clock = std::make_shared<FakeCloudClock>();
  ClientOCRService client;
};

}  // namespace

TEST(CloudOcrCredentialsRules, SetUserTokenCases) {
  struct Case {
    const char* name;
    QVariant token, url, urls;
    QString want_token, want_url;
    QStringList want_urls;
  };
  const QStringList before_urls{"http://old.test/a"};
  // A skipped argument leaves its value alone, while a null or blank one clears it. The list wins
  // over the single address even when it is empty, and the single address always equals the first
  // entry of the list, or is empty with it.
  const std::vector<Case> cases = {
      {"all skipped: unchanged", _ARG_SKIP, _ARG_SKIP, _ARG_SKIP, "old", "http://old.test/a", before_urls},
      {"token of spaces clears it", QVariant("   "), _ARG_SKIP, _ARG_SKIP, "", "http://old.test/a", before_urls},
      {"token trimmed", QVariant("  t1 "), _ARG_SKIP, _ARG_SKIP, "t1", "http://old.test/a", before_urls},
      {"empty token clears it", QVariant(), _ARG_SKIP, _ARG_SKIP, "", "http://old.test/a", before_urls},
      {"list wins over single address", _ARG_SKIP, QVariant("http://single.test"),
       QVariant(QStringList{" http://a.test ", "", "http://b.test"}), "old", "http://a.test",
       QStringList{"http://a.test", "http://b.test"}},
      {"list of blanks clears both", _ARG_SKIP, QVariant("http://single.test"), QVariant(QStringList{" ", ""}), "old",
       "", QStringList{}},
      {"empty list clears both", _ARG_SKIP, _ARG_SKIP, QVariant(QStringList{}), "old", "", QStringList{}},
      {"not a list clears both", _ARG_SKIP, _ARG_SKIP, QVariant(QStringLiteral("http://x.test")), "old", "",
       QStringList{}},
      {"single address becomes the list", _ARG_SKIP, QVariant(" http://one.test "), _ARG_SKIP, "old",
       "http://one.test", QStringList{"http://one.test"}},
      {"blank single address clears both", _ARG_SKIP, QVariant("  "), _ARG_SKIP, "old", "", QStringList{}},
  };
  for (const Case& c : cases) {
    ClientOCRService client;
    // Puts known old values in place first, so that "unchanged" and "cleared" give different
    // results in the checks below.
    client.set_user_token("u", QVariant("old"), QVariant(), QVariant(before_urls));
    client.set_user_token(" session ", c.token, c.url, c.urls);
    // Unlike the PaddleOCR token, the session token keeps its surrounding spaces.
    EXPECT_EQ(client.user_token, QStringLiteral(" session ")) << c.name;
    EXPECT_EQ(client.paddleocr_token, c.want_token) << c.name;
    EXPECT_EQ(client.paddleocr_api_url, c.want_url) << c.name;
    EXPECT_EQ(client.paddleocr_api_urls, c.want_urls) << c.name;
  }
}

TEST(CloudOcrCredentialsRules, EnvironmentListGivesTheFirstAddress) {
  // The third argument is a comma-separated list. Its entries are trimmed and the blank one
  // between the commas is dropped, so two addresses remain.
  const CloudOcrCredentials c =
      cloud_ocr_credentials_from(" a ", " p ", " http://one.test/j , ,http://two.test/j", " http://proxy.test ");
  EXPECT_EQ(c.auth_token, QStringLiteral("a"));
  EXPECT_EQ(c.paddleocr_token, QStringLiteral("p"));
  EXPECT_EQ(c.paddleocr_api_urls, (QStringList{"http://one.test/j", "http://two.test/j"}));
  EXPECT_EQ(c.paddleocr_jobs_url, QStringLiteral("http://one.test/j"));
  EXPECT_EQ(c.proxy_ocr_server_url, QStringLiteral("http://proxy.test"));
  EXPECT_TRUE(cloud_ocr_credentials_from("", "", "", "").paddleocr_jobs_url.isEmpty());
}

TEST(CloudOcrUpload, ImageSizesAndJpeg) {
  // The longer side is limited to 1200 and smaller images are never enlarged. Fractions are cut
  // off: 1333 × 1200 / 2500 is 639.84 and gives 639. For 5000 by 2 the height would be 0.48, so it
  // is held at 1.
  struct Case {
    QSize in, out;
  } cases[] = {{{3000, 2000}, {1200, 800}}, {{1000, 1500}, {800, 1200}}, {{1200, 900}, {1200, 900}},
               {{2500, 1333}, {1200, 639}}, {{640, 480}, {640, 480}},    {{5000, 2}, {1200, 1}}};
  for (const Case& c : cases) {
    // The source has an alpha channel, so the check below shows that it is removed.
    QImage src(c.in, QImage::Format_ARGB32);
    src.fill(QColor(100, 150, 200, 255));
    const QImage out = ClientOCRService::preprocess_image_for_cloud_upload(src);
    EXPECT_EQ(out.size(), c.out) << c.in.width() << "x" << c.in.height();
    EXPECT_FALSE(out.hasAlphaChannel());
  }
  // Contrast 1.1 around the mean grey level: dark gets darker, light gets lighter.
  QImage two(100, 100, QImage::Format_RGB32);
  two.fill(QColor(60, 60, 60));
  // Half of the picture at 200 and half at 60 puts the mean at 130. The image is small enough to
  // skip scaling, so the pixel positions stay the same.
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) two.setPixel(x, y, qRgb(200, 200, 200));
  const QImage stretched = ClientOCRService::preprocess_image_for_cloud_upload(two);
  EXPECT_EQ(qRed(stretched.pixel(0, 0)), 207);   // 130 + 1.1 × 70
  EXPECT_EQ(qRed(stretched.pixel(0, 99)), 53);   // 130 − 1.1 × 70

  const auto jpeg = paddle_image_to_jpeg_bytes(make_page_image(2400, 1600), false);
  ASSERT_TRUE(jpeg.has_value());
  // These two bytes open every JPEG file.
  EXPECT_TRUE(jpeg->startsWith("\xff\xd8"));
  // QBuffer takes a pointer to a non-const array. The cast is harmless here, since the reader does
  // nothing but read the size from it.
  QBuffer buffer(const_cast<QByteArray*>(&*jpeg));
  QImageReader reader(&buffer, "jpeg");
  EXPECT_EQ(reader.size(), QSize(1200, 800));

  QString error;
  // An empty image gives no bytes and fills in the error text.
  EXPECT_FALSE(paddle_image_to_jpeg_bytes(QImage(), false, &error).has_value());
  EXPECT_FALSE(error.isEmpty());
}

// Status 429 counts as quota whatever the body says. Server errors and 401 never do here, even
// when their text mentions a quota. For the other statuses, 200 included, the wording of the body
// or the code in the parsed data decides.
TEST(CloudOcrQuotaRule, Table) {
  // The body text of the cases using these two is just "{}", so the code in the parsed data alone
  // makes the difference between them.
  const OrderedJson exhausted = {{"code", "RESOURCE_EXHAUSTED"}};
  const OrderedJson plain = {{"code", "BAD"}};
  struct Case {
    int status;
    const char* body;
    const OrderedJson* data;
    bool quota;
  } cases[] = {
      {429, "", nullptr, true},
      {503, "quota exceeded", nullptr, false},
      {502, "rate limit", nullptr, false},
      {504, "Too Many Requests", nullptr, false},
      {400, "Too Many Requests", nullptr, true},
      {500, "quota", nullptr, false},
      {403, "今日额度已用完", nullptr, true},
      {422, "{}", &exhausted, true},
      {422, "{}", &plain, false},
      {413, "QPS limit", nullptr, true},
      {401, "insufficient quota", nullptr, false},
      {400, "bad image", nullptr, false},
      {200, "Throttled", nullptr, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paddleocr_quota_exhausted(c.status, QString::fromUtf8(c.body), c.data), c.quota)
        << c.status << " " << c.body;
  }
}

TEST_F(CloudOcrClientTest, SubmissionPollAndDownload) {
  const CloudOcrResult r = client.recognize_by_model(make_page_image(1600, 1000),
                                                                   QString::fromLatin1(PADDLEOCR_VL_MODEL));
  // The message is read only if the check fails, so a successful result without an error object is
  // not touched. An ASSERT is needed here, because the checks below rely on the result.
  ASSERT_TRUE(r.ok()) << r.error->message.toStdString();
  EXPECT_EQ(r.text, QString::fromUtf8("识别的文字"));
  ASSERT_EQ(client.last_ocr_line_rects.size(), 1u);
  EXPECT_EQ(client.last_ocr_line_rects[0], (OcrPixelRect{QString::fromUtf8("块0"), 10, 20, 100, 40}));

  const auto submits = jobs.requests_to("/api/v2/ocr/jobs", "POST");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].header("Authorization"), QByteArray("bearer ptok"));
  EXPECT_TRUE(submits[0].header("Content-Type").startsWith("multipart/form-data; boundary="));
  const auto parts = parse_multipart(submits[0]);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].headers, QByteArray("Content-Disposition: form-data; name=\"model\""));
  EXPECT_EQ(parts[0].data, QByteArray("PaddleOCR-VL-1.6"));
  EXPECT_EQ(parts[1].headers, QByteArray("Content-Disposition: form-data; name=\"optionalPayload\""));
  // Compares the order of the keys as well as their presence.
  EXPECT_EQ(keys_of(parts[1].data),
            (QStringList{"markdownIgnoreLabels", "useDocOrientationClassify", "useDocUnwarping", "useLayoutDetection",
                         "useChartRecognition", "useSealRecognition", "useOcrForImageBlock", "mergeTables",
                         "relevelTitles", "layoutShapeMode", "promptLabel", "repetitionPenalty", "temperature", "topP",
                         "minPixels", "maxPixels", "layoutNms", "restructurePages"}));
  // Checked on the raw bytes, so the form of numbers and lists on the wire is fixed too, which a
  // comparison of parsed values would not show.
  EXPECT_TRUE(parts[1].data.contains(R"("markdownIgnoreLabels":["header","header_image","footer","footer_image","number","footnote","aside_text"])"));
  EXPECT_TRUE(parts[1].data.contains(R"("minPixels":147384,"maxPixels":2822400)"));
  EXPECT_EQ(parts[2].headers,
            QByteArray("Content-Disposition: form-data; name=\"file\"; filename=\"paddle_page.jpg\"\r\n"
                       "Content-Type: image/jpeg"));
  QBuffer jpeg(const_cast<QByteArray*>(&parts[2].data));
  // The page of 1600 by 1000 is scaled by 0.75, so the upload holds the reduced image and not the
  // original.
  EXPECT_EQ(QImageReader(&jpeg, "jpeg").size(), QSize(1200, 750));

  const auto polls = jobs.requests_to("/api/v2/ocr/jobs/", "GET");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].path, QByteArray("/api/v2/ocr/jobs/job-1"));
  EXPECT_EQ(polls[0].header("Authorization"), QByteArray("bearer ptok"));
  const auto downloads = jobs.requests_to("/results/", "GET");
  ASSERT_EQ(downloads.size(), 1u);
  // The result address comes from the service's answer, and the download must not carry the token
  // that the jobs calls use.
  EXPECT_FALSE(downloads[0].has_header("Authorization"));
  EXPECT_TRUE(clock->sleeps().empty());  // the first poll follows at once

  jobs.server.requests();
  const CloudOcrResult s = client.recognize_by_model(make_page_image(400, 300),
                                                                   QString::fromLatin1(PADDLEOCR_STRUCTURE_MODEL));
  ASSERT_TRUE(s.ok());
  // The request list still holds the first submission, so the last entry is the one for the second
  // model.
  const auto second = parse_multipart(jobs.requests_to("/api/v2/ocr/jobs", "POST").back());
  EXPECT_EQ(second[0].data, QByteArray("PP-StructureV3"));
  EXPECT_EQ(second[1].data, QByteArray(R"({"useDocOrientationClassify":false,"useDocUnwarping":false,"useChartRecognition":false})"));
}

TEST_F(CloudOcrClientTest, JobIdNamesOnePathSegment) {
  // The extra slashes at the end must not show up in the poll path.
  client.paddleocr_jobs_url = jobs.jobs_url() + "//";
  // The id comes from the service and contains characters with a meaning in an address. The slash,
  // question mark and equals sign must be encoded as %2F, %3F and %3D, or the poll would go to
  // another path and carry a query.
  jobs.submit = [](const FakeHttpRequest&) { return FakeHttpResponse::text(200, R"({"data":{"jobId":"../x?y=1"}})"); };
  const CloudOcrResult r = run_vl();
  EXPECT_TRUE(r.ok()) << r.error->message.toStdString();
  const auto polls = jobs.requests_to("/api/v2/ocr/jobs/", "GET");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].path, QByteArray("/api/v2/ocr/jobs/..%2Fx%3Fy%3D1"));
}

TEST_F(CloudOcrClientTest, ErrorPaths) {
  using H = FakeJobsService::Handler;
  // Copies the status and the body pointer into the handler, which is called after this lambda has
  // returned. The bodies are string literals and live long enough.
  auto reply = [](int status, const char* body) -> H {
    return [=](const FakeHttpRequest&) { return FakeHttpResponse::text(status, body); };
  };
  auto stall = [](const FakeHttpRequest&) { return FakeHttpResponse::stall(); };
  auto reset = [](const FakeHttpRequest&) { return FakeHttpResponse::reset(); };
  // An empty handler means that this step keeps the normal answer, so each case fails at exactly
  // one step.
  struct Case {
    const char* name;
    H submit, poll, download;
    CloudOcrErrorCode code;
    const char* message;  // exact, or a prefix when it ends in ": "
  };
  // Some pairs fix which rule wins: a message in the submission answer is an error even beside a
  // valid job id, and quota words in a 500 or 503 remain a plain HTTP error. A result address with
  // the file scheme ends as an exception.
  const std::vector<Case> cases = {
      {"submit 429", reply(429, ""), {}, {}, CloudOcrErrorCode::PaddleQuota, "异步提交额度或限流 HTTP 429"},
      {"submit 400 too many", reply(400, "Too Many Requests"), {}, {}, CloudOcrErrorCode::PaddleQuota, "异步提交额度或限流 HTTP 400"},
      {"submit 500 quota", reply(500, R"({"msg":"quota"})"), {}, {}, CloudOcrErrorCode::PaddleHttp, "PaddleOCR 异步提交 HTTP 500"},
      {"submit 503 quota", reply(503, "quota"), {}, {}, CloudOcrErrorCode::PaddleHttp, "PaddleOCR 异步提交 HTTP 503"},
      {"submit not json", reply(200, "<html>"), {}, {}, CloudOcrErrorCode::PaddleOcr, "异步提交响应非 JSON"},
      {"submit error", reply(200, R"({"error":"坏请求","message":"m"})"), {}, {}, CloudOcrErrorCode::PaddleOcr, "坏请求"},
      {"submit message", reply(200, R"({"message":"欠费","data":{"jobId":"j"}})"), {}, {}, CloudOcrErrorCode::PaddleOcr, "欠费"},
      {"submit no job id", reply(200, R"({"data":{}})"), {}, {}, CloudOcrErrorCode::PaddleOcr, "异步响应缺少 jobId"},
      {"submit list", reply(200, "[1]"), {}, {}, CloudOcrErrorCode::Exception, "PaddleOCR 异常: "},
      {"submit stall", stall, {}, {}, CloudOcrErrorCode::Timeout, "PaddleOCR 异步提交超时"},
      {"submit reset", reset, {}, {}, CloudOcrErrorCode::ConnectionError, "无法连接 PaddleOCR 异步服务"},
      {"poll 503 quota", {}, reply(503, "quota"), {}, CloudOcrErrorCode::PaddleHttp, "异步状态 HTTP 503"},
      {"poll 429", {}, reply(429, "{}"), {}, CloudOcrErrorCode::PaddleQuota, "异步状态限流 HTTP 429"},
      {"poll stall", {}, stall, {}, CloudOcrErrorCode::Timeout, "PaddleOCR 异步状态查询超时"},
      {"poll reset", {}, reset, {}, CloudOcrErrorCode::ConnectionError, "查询异步状态时连接失败"},
      {"poll failed", {}, reply(200, R"({"data":{"state":"Failed","errorMsg":"模型崩溃"}})"), {}, CloudOcrErrorCode::PaddleOcr, "模型崩溃"},
      {"poll failed snake", {}, reply(200, R"({"data":{"state":"failed","error_msg":"坏图"}})"), {}, CloudOcrErrorCode::PaddleOcr, "坏图"},
      {"poll failed bare", {}, reply(200, R"({"data":{"state":"failed"}})"), {}, CloudOcrErrorCode::PaddleOcr, "任务失败"},
      {"poll done no url", {}, reply(200, R"({"data":{"state":"done","resultUrl":{}}})"), {}, CloudOcrErrorCode::PaddleOcr,
       "异步完成但缺少结果 jsonUrl"},
      {"poll done file url", {}, reply(200, R"({"data":{"state":"done","result_url":{"json_url":"file:///etc/passwd"}}})"),
       {}, CloudOcrErrorCode::Exception, "PaddleOCR 异常: "},
      {"poll list", {}, reply(200, "[]"), {}, CloudOcrErrorCode::Exception, "PaddleOCR 异常: "},
      {"download stall", {}, {}, stall, CloudOcrErrorCode::Timeout, "下载异步结果超时"},
      {"download reset", {}, {}, reset, CloudOcrErrorCode::ConnectionError, "下载异步结果连接失败"},
      {"download 404", {}, {}, reply(404, "gone"), CloudOcrErrorCode::PaddleHttp, "下载结果 HTTP 404"},
      {"download blank", {}, {}, reply(200, "  \n \n"), CloudOcrErrorCode::PaddleOcr, "异步结果为空"},
      {"download odd shape", {}, {}, reply(200, R"({"result":{"layoutParsingResults":[7]}})"), CloudOcrErrorCode::Exception,
       "PaddleOCR 异常: "},
      {"download truncated", {}, {},
       [](const FakeHttpRequest&) {
         // The answer announces success but the connection ends early, so half a JSON document
         // must not be taken for a result.
         FakeHttpResponse r = FakeHttpResponse::text(200, "{\"result\":");
         r.action = FakeHttpResponse::Action::Truncate;
         return r;
       },
       CloudOcrErrorCode::Exception, "PaddleOCR 异常: "},
      {"download huge", {}, {}, reply(200, "x"), CloudOcrErrorCode::Exception, "PaddleOCR 异常: "},
  };
  for (const Case& c : cases) {
    // Brings back the normal answers, so the handlers of the previous case cannot leak into this
    // one.
    jobs.reset();
    if (c.submit) jobs.submit = c.submit;
    if (c.poll) jobs.poll = c.poll;
    if (c.download) {
      jobs.download = c.download;
    }
    // Cases that expect a timeout get the short limit, which keeps the table quick. The others get
    // the long one, so that a busy machine does not turn their answer into a timeout.
    set_timeouts(c.code == CloudOcrErrorCode::Timeout ? STALLED_TIMEOUT_MS : ANSWERED_TIMEOUT_MS);
    // With a limit of 0 even the single byte "x" is too much, so no large download is needed. The
    // other cases allow 64 MiB.
    client.timings.max_result_bytes = std::string(c.name) == "download huge" ? 0 : (64ll << 20);
    // A quota error lowers the limit, and the check at the end of the loop expects each case to
    // start from 2.
    _EXPORT_CLOUD_OCR_ELASTIC.reset_for_new_export();
    const CloudOcrResult r = run_vl();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error->code, c.code) << c.name;
    const QString want = QString::fromUtf8(c.message);
    if (want.endsWith(QLatin1String(": "))) EXPECT_TRUE(r.error->message.startsWith(want)) << c.name << " " << r.error->message.toStdString();
    else EXPECT_EQ(r.error->message, want) << c.name;
    // A quota or rate error takes the limit from 2 to 1, and each other error must leave it alone.
    EXPECT_EQ(_EXPORT_CLOUD_OCR_ELASTIC.current_limit(), r.error->code == CloudOcrErrorCode::PaddleQuota ? 1 : 2) << c.name;
  }
  // Whatever step failed, the job must have given its permit back. A lost one would lower the
  // number of parallel jobs for the rest of the program.
  EXPECT_EQ(_PADDLEOCR_CLOUD_JOB_SEM.available(), PADDLEOCR_CLOUD_MAX_CONCURRENT);

  client.paddleocr_jobs_url = QStringLiteral("http://127.0.0.1:%1/api/v2/ocr/jobs").arg(fake_closed_port());
  EXPECT_EQ(run_vl().code(), CloudOcrErrorCode::ConnectionError);
  client.paddleocr_jobs_url.clear();
  EXPECT_EQ(run_vl().code(), CloudOcrErrorCode::Exception);
  // The address is still empty here, so this also shows that the missing token is reported first.
  client.paddleocr_token.clear();
  const CloudOcrResult none = run_vl();
  EXPECT_EQ(none.code(), CloudOcrErrorCode::NoPaddleToken);
  EXPECT_EQ(none.error->message, QString::fromUtf8("未配置 PaddleOCR 令牌"));
}

TEST_F(CloudOcrClientTest, StatesOtherThanDoneArePolledEveryThreeSeconds) {
  std::atomic<int> n{0};
  // The first answer is not JSON and must count as "not finished yet", not as an error. The final
  // state is in capitals, so letter case must not matter.
  jobs.poll = [&](const FakeHttpRequest&) {
    const int k = n++;
    if (k == 0) return FakeHttpResponse::text(200, "not json");
    if (k == 1) return FakeJobsService::state_response("running");
    return FakeHttpResponse::text(200, R"({"data":{"state":"DONE","resultUrl":{"jsonUrl":")" +
                                           jobs.server.url("/results/x.jsonl").toUtf8() + R"("}}})");
  };
  const CloudOcrResult r = run_vl();
  ASSERT_TRUE(r.ok());
  // Three polls with a pause between them make two sleeps. The first poll does not wait.
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{3.0, 3.0}));
  EXPECT_EQ(jobs.polls(), 3);

  // A job that never finishes is polled for 600 s.
  jobs.poll = [](const FakeHttpRequest&) { return FakeJobsService::state_response("running"); };
  // The counter goes on from the first job, so the second is measured as a difference.
  const int before = jobs.polls();
  const CloudOcrResult t = run_vl();
  EXPECT_EQ(t.code(), CloudOcrErrorCode::Timeout);
  EXPECT_EQ(t.error->message, QString::fromUtf8("PaddleOCR 异步任务等待超时"));
  // With one poll every 3 s from 0 to 597 s there are 200 of them. The limit of 600 s is reached
  // before another one is sent.
  EXPECT_EQ(jobs.polls() - before, 200);
}

TEST_F(CloudOcrClientTest, PendingDeferralAndPoolTiming) {
  jobs.poll = [](const FakeHttpRequest&) { return FakeJobsService::state_response("pending"); };
  // The last argument sets the time after which a job still pending is given up for a later retry,
  // here 60 s.
  install_ocr_job_tls(nullptr, nullptr, false, false, 60.0);
  const CloudOcrResult deferred = run_vl();
  EXPECT_EQ(deferred.code(), CloudOcrErrorCode::PendingDefer);
  EXPECT_EQ(deferred.error->message, QString::fromUtf8("云端排队过久，列入末尾重试"));
  EXPECT_EQ(jobs.polls(), 21);  // at 0, 3, ..., 60 s
  // A deferral counts as a sign of overload and lowers the limit from 2 to 1, as a quota error
  // does.
  EXPECT_EQ(_EXPORT_CLOUD_OCR_ELASTIC.current_limit(), 1);

  // "running" is never deferred; done after 90 s is too slow to raise the limit.
  _EXPORT_CLOUD_OCR_ELASTIC.reset_for_new_export();
  std::atomic<int> n{0};
  // Thirty polls answer "running" and the next one is done, which puts the end at 30 × 3 = 90 s.
  // The deferral time of 60 s from above is still installed and must not act on this state.
  jobs.poll = [&](const FakeHttpRequest&) {
    return n++ < 30 ? FakeJobsService::state_response("running") : jobs.done_response();
  };
  EXPECT_TRUE(run_vl().ok());
  EXPECT_EQ(_EXPORT_CLOUD_OCR_ELASTIC.current_limit(), 2);

  // Done at once under a deferral time: a fast job raises the limit.
  jobs.reset();
  EXPECT_TRUE(run_vl().ok());
  // The limit was still 2 after the slow job, so this is a single step up.
  EXPECT_EQ(_EXPORT_CLOUD_OCR_ELASTIC.current_limit(), 3);

  // Without a deferral time neither happens.
  clear_ocr_job_tls();
  // This job is as fast as the one before. The limit stays at 3 because no deferral time is set,
  // not because the job was slow.
  EXPECT_TRUE(run_vl().ok());
  EXPECT_EQ(_EXPORT_CLOUD_OCR_ELASTIC.current_limit(), 3);
}

TEST_F(CloudOcrClientTest, WaitReportEveryThirtySeconds) {
  struct Report {
    QString model, state;
    double sec;
  };
  std::vector<Report> reports;
  install_ocr_job_tls(nullptr, [&](const QString& m, const QString& s, double sec) { reports.push_back({m, s, sec}); });
  // The waits run on the fake clock; the 23 real requests must not time out on a busy machine.
  client.timings.submit_timeout_ms = client.timings.poll_timeout_ms = client.timings.download_timeout_ms = 10000;
  std::atomic<int> n{0};
  // Polls 1 to 12 fall at 0 to 33 s and carry no state, polls 13 to 22 at 36 to 63 s say
  // "running", and the one at 66 s is done. The report at 30 s therefore says pending and the one
  // at 60 s running.
  jobs.poll = [&](const FakeHttpRequest&) {
    const int k = n++;
    if (k < 12) return FakeHttpResponse::text(200, R"({"data":{}})");  // no state: reported as pending
    if (k < 22) return FakeJobsService::state_response("running");
    return jobs.done_response();
  };
  ASSERT_TRUE(run_vl().ok());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].model, QStringLiteral("PaddleOCR-VL-1.6"));
  EXPECT_EQ(reports[0].state, QStringLiteral("pending"));
  EXPECT_DOUBLE_EQ(reports[0].sec, 30.0);
  EXPECT_EQ(reports[1].state, QStringLiteral("running"));
  EXPECT_DOUBLE_EQ(reports[1].sec, 60.0);
}

TEST_F(CloudOcrClientTest, CancellationBeforeSubmitAndBetweenPolls) {
  std::atomic<bool> cancel{true};
  // The cancel is already set when the job starts, so not even the submission may be sent.
  install_ocr_job_tls([&]() { return cancel.load(); }, nullptr);
  const CloudOcrResult r = run_vl();
  EXPECT_EQ(r.code(), CloudOcrErrorCode::Canceled);
  EXPECT_EQ(r.error->message, QString::fromUtf8("已取消"));
  EXPECT_EQ(jobs.server.request_count(), 0);

  cancel = false;
  jobs.poll = [](const FakeHttpRequest&) { return FakeJobsService::state_response("running"); };
  // Sets the cancel during the first pause. The poll before it has been made, and a second one
  // must not follow.
  clock->on_sleep = [&](double) { cancel = true; };
  EXPECT_EQ(run_vl().code(), CloudOcrErrorCode::Canceled);
  EXPECT_EQ(jobs.polls(), 1);
  EXPECT_EQ(_PADDLEOCR_CLOUD_JOB_SEM.available(), PADDLEOCR_CLOUD_MAX_CONCURRENT);
}

TEST_F(CloudOcrClientTest, PollRedirectedToAnotherHostGetsNoToken) {
  // A second server on another port stands for a foreign host. It answers like the jobs service,
  // so the job succeeds and the request that followed the redirect can be examined.
  FakeHttpServer other([this](const FakeHttpRequest&) { return jobs.done_response(); });
  const QByteArray elsewhere = other.url("/status/job-1").toUtf8();
  jobs.poll = [elsewhere](const FakeHttpRequest&) { return FakeHttpResponse::redirect(302, elsewhere); };
  ASSERT_TRUE(run_vl().ok());
  ASSERT_EQ(other.request_count(), 1);
  EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
}

TEST_F(CloudOcrClientTest, NoEleventhJobRuns) {
  std::mutex m;
  int active = 0, peak = 0;
  std::atomic<int> next{0};
  // A job counts as active from the arrival of its submission to the arrival of its download
  // request. It leaves the count while it still holds its permit, so peak cannot come out higher
  // than the number of permits in use.
  jobs.submit = [&](const FakeHttpRequest&) {
    {
      std::lock_guard<std::mutex> g(m);
      // The increase and the comparison share one lock, or a peak reached by two submissions at
      // once could be missed.
      peak = std::max(peak, ++active);
    }
    FakeHttpResponse r = FakeHttpResponse::text(
        200, QByteArray::fromStdString(OrderedJson({{"data", {{"jobId", "job-" + std::to_string(next++)}}}}).dump()));
    r.delay_ms = 600;  // long enough for all threads to be waiting at once
    return r;
  };
  jobs.poll = [&](const FakeHttpRequest& req) {
    // The answer is built for the job id at the end of the path, because several jobs are polled
    // at the same time.
    FakeHttpResponse r = jobs.done_response(QString::fromLatin1(req.path.mid(req.path.lastIndexOf('/') + 1)));
    r.delay_ms = 30;
    return r;
  };
  jobs.download = [&](const FakeHttpRequest&) {
    {
      std::lock_guard<std::mutex> g(m);
      --active;
    }
    return FakeHttpResponse::text(200, paddle_jsonl_line("ok"));
  };
  const QString url = jobs.jobs_url();
  std::atomic<int> succeeded{0};
  std::vector<std::unique_ptr<QThread>> threads;
  // More threads than permits, so some have to wait. Each has its own client, since a client keeps
  // the line boxes of its last result.
  for (int i = 0; i < 13; ++i) {
    threads.emplace_back(QThread::create([&]() {
      ClientOCRService c;
      c.set_user_token("", "ptok");
      c.paddleocr_jobs_url = url;
      c.clock = std::make_shared<FakeCloudClock>();
      if (c.recognize_by_model(make_page_image(200, 200), "PaddleOCR-VL-1.6").ok()) ++succeeded;
    }));
    threads.back()->start();
  }
  // The threads use local variables by reference, and a QThread must not be destroyed while it
  // runs, so all of them have to end first.
  for (auto& t : threads) t->wait();
  EXPECT_EQ(succeeded.load(), 13);
  // Equality shows both that the limit holds and that it is fully used. Jobs running one after
  // another would fail here as well.
  EXPECT_EQ(peak, PADDLEOCR_CLOUD_MAX_CONCURRENT);
  EXPECT_EQ(_PADDLEOCR_CLOUD_JOB_SEM.available(), PADDLEOCR_CLOUD_MAX_CONCURRENT);
}

TEST_F(CloudOcrClientTest, DrippingServiceEndsTheJobAtTheRequestDeadline) {
  // One byte every 100 ms: before, the job waited as long as the server kept dripping.
  const struct {
    const char* step;
    std::function<void(FakeJobsService&)> drip;
    const char* message;
  } cases[] = {
      {"submission", [](FakeJobsService& j) { j.submit = [](const FakeHttpRequest&) { return FakeHttpResponse::drip(QByteArray(500, ' '), 100); }; },
       "PaddleOCR 异步提交超时"},
      {"poll", [](FakeJobsService& j) { j.poll = [](const FakeHttpRequest&) { return FakeHttpResponse::drip(QByteArray(500, ' '), 100); }; },
       "PaddleOCR 异步状态查询超时"},
      {"download", [](FakeJobsService& j) { j.download = [](const FakeHttpRequest&) { return FakeHttpResponse::drip(QByteArray(500, ' '), 100); }; },
       "下载异步结果超时"},
  };
  // The limit of 400 ms has to cover the request as a whole. A byte every 100 ms would keep a
  // timer that restarts with each byte alive to the end of the drip.
  set_timeouts(STALLED_TIMEOUT_MS);
  for (const auto& c : cases) {
    jobs.reset();
    c.drip(jobs);
    QElapsedTimer t;
    t.start();
    const CloudOcrResult r = run_vl();
    EXPECT_EQ(r.code(), CloudOcrErrorCode::Timeout) << c.step;
    // Without this check, a job that wrongly succeeds would end in reading an error that is not
    // there.
    if (r.error) {
      EXPECT_EQ(r.error->message, QString::fromUtf8(c.message)) << c.step;
    }
    EXPECT_LT(t.elapsed(), 20000) << c.step;  // each drip takes 50 s
  }
}

TEST_F(CloudOcrClientTest, JobsCancelStopsARequestUnderWay) {
  // Set far above the 30 s allowed below, so the request timeout cannot be what ends the job.
  client.timings.submit_timeout_ms = 60000;
  jobs.submit = [](const FakeHttpRequest&) { return FakeHttpResponse::drip(QByteArray(5000, ' '), 50); };
  QElapsedTimer t;
  t.start();
  // The callback turns true after 300 ms, while the submission is still receiving its answer. The
  // job therefore has to ask it during a request and not merely between steps.
  install_ocr_job_tls([&t]() { return t.elapsed() > 300; }, nullptr);
  EXPECT_EQ(run_vl().code(), CloudOcrErrorCode::Canceled);
  EXPECT_LT(t.elapsed(), 30000);  // the drip takes 250 s
  EXPECT_EQ(_PADDLEOCR_CLOUD_JOB_SEM.available(), PADDLEOCR_CLOUD_MAX_CONCURRENT);
}

TEST_F(CloudOcrClientTest, WaitForAPermitEndsWithTheCancel) {
  // Ten stuck jobs hold every permit; before, the eleventh waited for good.
  for (int i = 0; i < PADDLEOCR_CLOUD_MAX_CONCURRENT; ++i) _PADDLEOCR_CLOUD_JOB_SEM.acquire();
  QElapsedTimer t;
  t.start();
  install_ocr_job_tls([&t]() { return t.elapsed() > 300; }, nullptr);
  const CloudOcrResult r = run_vl();
  // Given back before the checks and whatever the outcome, because the semaphore is shared by the
  // whole program and later tests need its permits.
  for (int i = 0; i < PADDLEOCR_CLOUD_MAX_CONCURRENT; ++i) _PADDLEOCR_CLOUD_JOB_SEM.release();
  EXPECT_EQ(r.code(), CloudOcrErrorCode::Canceled);
  EXPECT_LT(t.elapsed(), 30000);  // without the cancel the wait never ends
  // The permit is taken before the submission, so a job canceled while waiting has sent nothing.
  EXPECT_EQ(jobs.server.request_count(), 0);
  EXPECT_EQ(_PADDLEOCR_CLOUD_JOB_SEM.available(), PADDLEOCR_CLOUD_MAX_CONCURRENT);
}

TEST_F(CloudOcrClientTest, ResultIsFetchedOnlyFromTheServicesOwnOrigin) {
  FakeHttpServer internal([](const FakeHttpRequest&) { return FakeHttpResponse::text(200, paddle_jsonl_line("internal-admin secrets")); });
  const std::string inside = internal.url("/internal-admin").toStdString();
  // The job itself is reported as done, but its result address points to another server. The check
  // therefore has to come between the poll and the download.
  jobs.poll = [inside](const FakeHttpRequest&) {
    return FakeHttpResponse::text(
        200, QByteArray::fromStdString(OrderedJson({{"data", {{"state", "done"}, {"resultUrl", {{"jsonUrl", inside}}}}}}).dump()));
  };
  const CloudOcrResult r = run_vl();
  EXPECT_EQ(r.code(), CloudOcrErrorCode::Exception);
  EXPECT_EQ(internal.request_count(), 0) << "before, the internal address was fetched and became page text";

  // With an empty host list, scheme, host and port must all equal those of the jobs address: port
  // 9090 fails against 8080, and so does https on the same host. Listed hosts are compared without
  // regard to letter case. A leading "*." accepts names below the domain but neither the domain
  // itself nor a name that merely ends in the same letters, such as evilresults.test.
  const struct {
    const char* url;
    QStringList hosts;
    bool allowed;
  } rules[] = {
      {"http://svc.test:8080/r.jsonl", {}, true},
      {"http://svc.test:9090/r.jsonl", {}, false},
      {"https://svc.test/r.jsonl", {}, false},
      {"https://bucket.results.test/r.jsonl", {"bucket.results.test"}, true},
      {"https://BUCKET.results.test/r.jsonl", {"bucket.results.test"}, true},
      {"https://a.results.test/r.jsonl", {"*.results.test"}, true},
      {"https://results.test/r.jsonl", {"*.results.test"}, false},
      {"https://evilresults.test/r.jsonl", {"*.results.test"}, false},
      {"file:///etc/passwd", {"svc.test"}, false},
  };
  for (const auto& c : rules) {
    EXPECT_EQ(cloud_ocr_result_url_allowed(QUrl(c.url), QUrl("http://svc.test:8080/api/v2/ocr/jobs"), c.hosts), c.allowed)
        << c.url;
  }
}
