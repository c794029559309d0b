// Interactive page OCR: the cache rules, the cloud calls from the GUI thread and the error box.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <atomic>

#include "ocr/cloud_ocr_client.h"
#include "ocr/cloud_ocr_fakes.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_window_fakes.h"
#include "platform/capabilities.h"
#include "support/test_support.h"

namespace {

// Drives page OCR as the window does, with fakes on the far side of a real OcrController. The
// fixture gives the controller a fake window, a counting local engine and cloud clients aimed at a
// fake jobs service, then opens a two-page PDF. Local tests call extract_text_with_ocr and compare
// run and render counts with the cache; cloud tests call log_in() first and then
// extract_text_with_paddleocr. Message boxes are recorded by on_modal. The availability flags are
// process-wide, so a test that clears one has to set it again.
struct Interactive {
  FakeOcrWindow window;
  OcrController controller{window};
  FakeJobsService jobs;
  std::shared_ptr<FakeCloudClock> clock = std::make_shared<FakeCloudClock>();
  // Atomic, so the count holds whichever thread the engine is called on.
  std::atomic<int> local_runs{0};
  std::vector<QString> boxes_shown;  // texts of the message boxes run
  std::vector<Qt::TextFormat> formats;
  explicit Interactive(const QString& name) {
    OCR_AVAILABLE = true;
    WINDOWS_OCR_AVAILABLE = true;
    controller.set_config_file(make_test_dir(name) + "/ocr_config.json");
    controller.set_page_renderer(window.page_renderer());
    // The cache directory carries the test's name, which keeps one test's saved records from being
    // hits in another.
    change_settings(controller, [&](OcrSettingsFile& v) { v.ocr.cache_dir = make_test_dir(name + "_cache"); });
    // The callbacks set here capture this, so the fixture has to stay where it was built while the
    // controller can call them.
    controller.set_local_ocr_engine([this](const QImage& img, bool) {
      ++local_runs;
      WindowsOcrOutput out;
      // The picture's width goes into the text, so a recognition at another resolution can be told
      // from a cached one.
      out.text = QString::fromUtf8("扫描页的文字 %1").arg(img.width());
      out.rects.push_back({QString::fromUtf8("扫描页"), 10, 10, 100, 30, true});
      return out;
    });
    controller.set_cloud_client_factory([this] {
      auto c = std::make_unique<ClientOCRService>();
      c->paddleocr_jobs_url = jobs.jobs_url();
      // Clients made by this factory share one clock, which the fixture keeps hold of.
      c->clock = clock;
      return c;
    });
    window.on_modal = [this](QDialog& d) {
      // Other kinds of dialog are not recorded, but they too are answered with 0 at once, so no
      // test waits for a click.
      if (auto* box = qobject_cast<QMessageBox*>(&d)) {
        boxes_shown.push_back(box->text());
        formats.push_back(box->textFormat());
      }
      return 0;
    };
    window.open(write_test_pdf(make_test_dir(name + "_doc") + "/scan.pdf", {TestPdfPage{}, TestPdfPage{}}));
  }
  // Meets the conditions of the cloud path together: the login, its token and the OCR switch.
  // Tests take single ones away afterwards.
  void log_in() {
    window.logged_in = true;
    window.credentials.auth_token = "access";
    window.credentials.paddleocr_token = "ptok";
    controller.set_ocr_enabled(true);
  }
};

}  // namespace

TEST(OcrInteractive, SecondCallForThePageIsServedFromTheCacheAndASettingMakesANewKey) {
  Interactive t("ocr_interactive_twice");
  const QString path = t.window.current_document()->filepath;
  const QString first = t.controller.extract_text_with_ocr(1);
  EXPECT_TRUE(first.startsWith(QString::fromUtf8("扫描页的文字"))) << first.toStdString();
  EXPECT_EQ(t.local_runs, 1);
  EXPECT_EQ(*t.window.renders, 1);
  // The boxes are filed under a key of path and page alone, apart from the text record, whose key
  // also names the source.
  EXPECT_TRUE(t.controller.ocr_cache().has_word_rects(_ocr_rect_cache_key(path, 1)));
  const QString key = t.controller.cache_key(1, path, QStringLiteral("local"));
  EXPECT_TRUE(QFile::exists(ocr_cache_file_path(path, t.controller.ocr_config().cache_dir))) << "saved at once";

  // The page has its boxes: the second call renders (for the resolution) but recognises nothing.
  EXPECT_EQ(t.controller.extract_text_with_ocr(1), first);
  EXPECT_EQ(t.local_runs, 1);

  // The resolution is part of the text key, so the record made before this change no longer
  // matches and the page is recognised anew.
  change_settings(t.controller, [&](OcrSettingsFile& v) { v.ocr.ocr_dpi = 300; });
  const QString key300 = t.controller.cache_key(1, path, QStringLiteral("local"));
  EXPECT_NE(key300, key);
  const QString again = t.controller.extract_text_with_ocr(1);
  EXPECT_EQ(t.local_runs, 2) << "a new resolution is recognised again";
  EXPECT_NE(again, first) << "the render is larger";
  EXPECT_TRUE(t.controller.ocr_cache().lookup_entry(path, key));
  EXPECT_TRUE(t.controller.ocr_cache().lookup_entry(path, key300)) << "stored beside the old record";
  // The document has two pages, so index 7 gives an empty text instead of a failure.
  EXPECT_TRUE(t.controller.extract_text_with_ocr(7).isEmpty()) << "a page past the end";
}

TEST(OcrInteractive, NoTextWithoutTheEngine) {
  Interactive t("ocr_interactive_none");
  WINDOWS_OCR_AVAILABLE = false;
  EXPECT_TRUE(t.controller.extract_text_with_ocr(0).isEmpty());
  // The flags are cleared one at a time, so each is shown to stop the call by itself.
  WINDOWS_OCR_AVAILABLE = true;
  OCR_AVAILABLE = false;
  EXPECT_TRUE(t.controller.extract_text_with_ocr(0).isEmpty());
  OCR_AVAILABLE = true;
  EXPECT_EQ(t.local_runs, 0);
  // The availability check comes ahead of rendering, so a machine without the engine does not pay
  // for a picture.
  EXPECT_EQ(*t.window.renders, 0);
}

// Before, a cloud page asked for on the GUI thread blocked the window for the whole
// recognition (minutes for a slow service).
TEST(OcrInteractive, CloudRecognitionOnTheGuiThreadNoLongerFreezesTheWindow) {
  Interactive t("ocr_interactive_responsive");
  t.log_in();
  t.jobs.submit = [](const FakeHttpRequest&) {
    FakeHttpResponse r = FakeHttpResponse::text(200, R"({"data":{"jobId":"job-1"}})");
    // With a 10 ms timer, a 600 ms answer leaves room for about 60 ticks. Asking for 20 allows for
    // a busy machine.
    r.delay_ms = 600;
    return r;
  };
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(10);
  // The call hands back the finished text, so the ticks counted by then came from an event loop
  // running inside it.
  const QString text = t.controller.extract_text_with_paddleocr(make_page_image(800, 1000));
  EXPECT_EQ(text, QString::fromUtf8("识别的文字"));
  EXPECT_GE(ticks, 20) << "the event loop ran while the service answered";
  // The client outlives the call, because the line boxes are read from it and not from the
  // returned text.
  ASSERT_NE(t.controller.client_ocr_service(), nullptr);
  EXPECT_EQ(t.controller.client_ocr_service()->last_ocr_line_rects.size(), 1u);
}

TEST(OcrInteractive, CloudPathWithoutItsTokenOrSwitchCallsNothing) {
  Interactive t("ocr_interactive_no_token");
  t.log_in();
  t.window.credentials.paddleocr_token.clear();
  EXPECT_TRUE(t.controller.extract_text_with_paddleocr(make_page_image(300, 300)).isEmpty());
  t.window.credentials.paddleocr_token = "ptok";
  t.controller.set_ocr_enabled(false);
  EXPECT_TRUE(t.controller.extract_text_with_paddleocr(make_page_image(300, 300)).isEmpty());
  // Checked once after both calls, so neither the missing token nor the switch let a request out.
  EXPECT_EQ(t.jobs.server.request_count(), 0);
}

// Before, the service's message went into a box that takes markup for rich text.
TEST(OcrInteractive, ServiceErrorShowsItsMessageAsPlainTextAndKeepsItsKind) {
  Interactive t("ocr_interactive_error");
  t.log_in();
  t.jobs.submit = [](const FakeHttpRequest&) {
    return FakeHttpResponse::text(429, R"({"msg":"<b>今日额度已用完</b>"})");
  };
  EXPECT_TRUE(t.controller.extract_text_with_paddleocr(make_page_image(400, 400)).isEmpty());
  ASSERT_EQ(t.boxes_shown.size(), 1u);
  EXPECT_EQ(t.formats[0], Qt::PlainText);
  // The caller gets only an empty text, so the kind of failure has to be read from the controller
  // afterwards.
  ASSERT_TRUE(t.controller.last_cloud_error().has_value());
  EXPECT_EQ(t.controller.last_cloud_error()->code, CloudOcrErrorCode::PaddleQuota);
}

TEST(OcrInteractive, ErrorBoxTextTable) {
  struct Case {
    const char* why;
    QString message;
    // An invalid QVariant means the value is absent, which differs from 0: a remaining count of 0
    // is printed, while -1 drops its line. Usage is printed only beside a daily limit.
    QVariant used, limit, remaining;
    QString expected;
  };
  // This text contains 额度, the word that lets the usage lines in. "HTTP 500" lacks it, so its
  // numbers stay hidden.
  const QString quota = QString::fromUtf8("今日额度已用完");
  const Case cases[] = {
      {"quota with usage and remaining", quota, 20, 20, 0,
       quota + QString::fromUtf8("\n\n今日已使用: 20/20 次\n剩余次数: 0 次")},
      {"no daily limit: the message alone", quota, 20, QVariant(), 0, quota},
      {"remaining -1 leaves the last line out", quota, 20, 20, -1, quota + QString::fromUtf8("\n\n今日已使用: 20/20 次")},
      {"no message", QString(), QVariant(), QVariant(), QVariant(), QString::fromUtf8("OCR识别失败")},
      {"usage without 额度 in the message is not shown", "HTTP 500", 1, 2, 3, "HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CloudOcrError e;
    e.message = c.message;
    e.today_used = c.used;
    e.daily_limit = c.limit;
    e.remaining = c.remaining;
    EXPECT_EQ(_ocr_error_dialog_text(e), c.expected);
  }
}
