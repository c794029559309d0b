// The text export worker: page sources, pool size, errors, cancel, pause, deferral and write-back.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <atomic>
#include <mutex>
#include <set>

#include "export/export_fakes.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_job_context.h"
#include "platform/capabilities.h"
#include "convert/markdown_html.h"
#include "text/text_normalize.h"

namespace {

// Builds the smallest request the tests start from. The text_layer_form hook returns its input
// unchanged, so a saved file can be compared with the exact strings put into the PDF. A test that
// needs formats, OCR or a page list sets those fields on the returned value.
SaveAsExportRequest text_request(const QString& pdf, const QString& target) {
  SaveAsExportRequest r;
  r.pdf_path = pdf;
  r.file_path = target;
  r.text_layer_form = [](const QString& t) { return t; };
  return r;
}

// Cloud OCR through a fake recognizer that reads the page from the image's shape.
struct FakeCloud {
  // Receives the zero-based page and whether deferral is still possible. It must be set before the
  // worker starts, and page threads may run it at the same time, so state it captures needs its
  // own lock or atomics.
  std::function<CloudOcrResult(int page, bool first_pass)> answer;
  // Guards calls only; count is atomic and can be read without it.
  std::mutex mutex;
  std::vector<int> calls;
  std::atomic<int> count{0};

  // Points the request at this fake. The lambda captures this, so the FakeCloud must outlive the
  // worker's run, and r.pdf_path must already be set because the cache path is derived from it.
  // The padded token makes each test also depend on the token being trimmed.
  void install(SaveAsExportRequest& r) {
    r.ocr_enabled = true;
    r.paddleocr_token = QStringLiteral(" tok ");
    r.ocr_cache_filepath = _normalize_ocr_cache_filepath(r.pdf_path);
    r.cloud_recognizer = [this](ClientOCRService&, const QImage& image, const QStringList&) {
      const int page = numbered_page_of(image);
      {
        // The lock is released before answer runs. Some answers block until a cancel arrives, and
        // holding the mutex across them would let only one page thread in at a time.
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(page);
      }
      // Counted before the answer is produced, so a page still waiting for its result already
      // counts as sent.
      ++count;
      // The pass is read from the current OCR job: a pending-defer limit is present on the first
      // pass, while the retry at the end runs without one, which turns first_pass false.
      return answer(page, _ocr_job_pending_defer_sec().has_value());
    };
  }
};

// The result that makes the worker put a page off to the end of the run instead of treating it as
// failed.
CloudOcrResult pending_defer() { return CloudOcrResult::failure(CloudOcrErrorCode::PendingDefer, QStringLiteral("pending")); }

class SaveAsTxtWorkerTest : public ::testing::Test {
 protected:
  // Sets the global availability flags before each test, so the outcome does not depend on which
  // OCR engines the machine has, and gives the test its own directory for PDFs and targets.
  void SetUp() override {
    OCR_AVAILABLE = true;
    WINDOWS_OCR_AVAILABLE = false;
    dir = make_test_dir(QStringLiteral("txt_worker"));
  }
  QString dir;
};

}  // namespace

// Checks the thread count worked out from the request alone. No worker is started here, so no PDF
// is needed.
TEST_F(SaveAsTxtWorkerTest, PoolSizeFollowsOcrAndToken) {
  struct Row {
    bool ocr;
    QString token;
    int pages;
    int expected;
  } rows[] = {
      {false, "tok", 50, 1},                                     // no OCR: one thread
      {true, "tok", 50, EXPORT_CLOUD_OCR_ELASTIC_MAX},           // cloud
      {true, "tok", 2, 2},                                       // fewer pages than threads
      {true, "", 50, SAVE_AS_LOCAL_OCR_PARALLEL},                // local
      {true, "   ", 50, SAVE_AS_LOCAL_OCR_PARALLEL},             // a blank token is no token
      {true, "", 0, 1},                                          // at least one
  };
  for (const Row& row : rows) {
    SaveAsExportRequest r;
    r.ocr_enabled = row.ocr;
    r.paddleocr_token = row.token;
    SaveAsTxtWorker w(r);
    EXPECT_EQ(w.parallel_workers_for_run(row.pages), row.expected) << row.ocr << " '" << row.token.toStdString()
                                                                       << "' " << row.pages;
    // The cache source depends on the trimmed token and not on the OCR switch: the first row has
    // OCR off and still expects "cloud", while the token of three spaces gives "local".
    EXPECT_EQ(w.ocr_cache_source(), row.token.trimmed().isEmpty() ? "local" : "cloud");
  }
}

TEST_F(SaveAsTxtWorkerTest, RunErrorsAreTheUsersTexts) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 2);
  auto empty_path = run_txt_worker(text_request(QString(), dir + "/x.txt"));
  EXPECT_EQ(empty_path->error, "PDF路径无效");
  SaveAsExportRequest r = text_request(pdf, dir + "/x.txt");
  // Indices are zero-based and the PDF has pages 0 and 1, so all three entries are dropped. A list
  // that ends up empty is an error and does not fall back to exporting the whole document.
  r.page_indices = std::vector<int>{5, -1, 9};
  auto none_left = run_txt_worker(r);
  EXPECT_EQ(none_left->error, "没有可导出的页面");
  EXPECT_FALSE(QFileInfo::exists(dir + "/x.txt"));
}

TEST_F(SaveAsTxtWorkerTest, TextLayersInPageOrderWithMarkersAndOnlyAskedPages) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 5);
  SaveAsExportRequest r = text_request(pdf, dir + "/out.txt");
  // The duplicate 3 and the out-of-range 42 are dropped and the rest sorted, leaving indices 1 and
  // 3. They appear as pages 2 and 4, and the progress total is 2.
  r.page_indices = std::vector<int>{3, 1, 3, 42};
  auto run = run_txt_worker(r);
  ASSERT_TRUE(run->done) << run->error.toStdString();
  EXPECT_FALSE(run->partial);
  const QString text = read_text_file(dir + "/out.txt");
  const QString rule(SAVE_AS_MARKER_RULE_CHARS, '=');
  // Each page block starts with a newline of its own before the rule. With the blank line that
  // separates pages this makes three newlines between "Page 2 text" and the next rule, while the
  // file ends in a single one.
  EXPECT_EQ(text, "\n" + rule + "\n第 2 页\n" + rule + "\n\nPage 2 text\n\n\n" + rule + "\n第 4 页\n" + rule +
                      "\n\nPage 4 text\n");
  ASSERT_FALSE(run->progress.empty());
  // The first report comes before any page is finished, and its total counts the pages kept after
  // filtering, not the five in the PDF.
  EXPECT_EQ(run->progress.front(), std::make_pair(0, QStringLiteral("正在提取文本… 已完成 0/2 页")));
  EXPECT_EQ(run->progress.back(), std::make_pair(2, QStringLiteral("正在保存文件...")));
}

// The progress value runs through two phases on one scale. With four pages, 1 to 4 count extracted
// pages and 5 to 8 count written ones, so a progress bar for HTML needs a maximum of 2 * n.
TEST_F(SaveAsTxtWorkerTest, HtmlCountsExtractionThenWritingUpToTwiceThePages) {
  const int n = 4;
  const QString pdf = write_numbered_pdf(dir + "/书 & <b>.pdf", n);
  SaveAsExportRequest r = text_request(pdf, dir + "/out.html");
  r.as_markdown = r.as_html = true;
  auto run = run_txt_worker(r);
  ASSERT_TRUE(run->done) << run->error.toStdString();
  std::vector<int> values;
  for (const auto& p : run->progress) values.push_back(p.first);
  // Compared as a whole list, so a skipped, repeated or backward step fails the test even when the
  // last value is right.
  const std::vector<int> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(values, expected);
  EXPECT_EQ(run->progress.back().second, QStringLiteral("正在生成 HTML… 第 4/4 页"));
  const QString html = read_text_file(dir + "/out.html");
  // The title comes from the PDF's base name, which holds characters that are special in HTML;
  // they must arrive escaped.
  EXPECT_TRUE(html.contains("<title>书 &amp; &lt;b&gt;</title>"));
  // Rules stand between pages only, so four pages give three.
  EXPECT_EQ(html.count("<hr />"), n - 1);
  EXPECT_TRUE(html.contains("第 3 页"));
  EXPECT_TRUE(html.endsWith(markdown_html_document_tail()));
}

// A page found in the request's cache seed takes its text from there, and the recognizer is called
// only for the others.
TEST_F(SaveAsTxtWorkerTest, SeedHitIsNotRecognisedAndItsTextWins) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 3);
  SaveAsExportRequest r = text_request(pdf, dir + "/out.txt");
  FakeCloud cloud;
  cloud.answer = [](int page, bool) { return CloudOcrResult::success(QStringLiteral("cloud %1").arg(page + 1)); };
  cloud.install(r);
  r.export_settings.txt_page_markers = false;
  const OcrConfig& c = r.ocr_config;
  // The key must be built from the same values the worker uses: normalised path, zero-based page,
  // source name, DPI and the two layout options. If one differs, the lookup misses and page 2 is
  // sent to the recognizer.
  const QString key = build_ocr_cache_key(*r.ocr_cache_filepath, 1, "cloud", _ocr_cache_dpi_setting(c),
                                          c.column_detection, c.preserve_text_format);
  r.ocr_cache_seed[key.toStdString()] = build_ocr_cache_record(QStringLiteral("seeded second page"));
  auto run = run_txt_worker(r);
  ASSERT_TRUE(run->done) << run->error.toStdString();
  // Compared as a set because the page threads may call the recognizer in any order.
  EXPECT_EQ(std::set<int>(cloud.calls.begin(), cloud.calls.end()), (std::set<int>{0, 2}));
  EXPECT_EQ(read_text_file(dir + "/out.txt"), "cloud 1\n\nseeded second page\n\ncloud 3\n");
  bool hit_label = false;
  for (const auto& p : run->progress) hit_label |= p.second.contains("（第 2 页缓存命中）");
  EXPECT_TRUE(hit_label);
}

// Covers what the worker hands back for the OCR cache: one batch at the end of a cloud run, and
// nothing when the token is blank.
TEST_F(SaveAsTxtWorkerTest, CloudResultsAreFlushedOnceAndNeverWithABlankToken) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 3);
  {
    SaveAsExportRequest r = text_request(pdf, dir + "/cloud.txt");
    FakeCloud cloud;
    cloud.answer = [](int page, bool) { return CloudOcrResult::success(QStringLiteral("cloud %1").arg(page + 1)); };
    cloud.install(r);
    auto run = run_txt_worker(r);
    ASSERT_TRUE(run->done) << run->error.toStdString();
    // Three recognised pages arrive in one flush, not one flush per page.
    EXPECT_EQ(run->flushes, 1);
    ASSERT_EQ(run->flushed.size(), 3u);
    // The flushed results are keyed by the zero-based page, so key 1 must carry "cloud 2". Each is
    // marked as fresh, since no seed was given.
    for (const auto& [page, one] : run->flushed) {
      EXPECT_EQ(one.text, QStringLiteral("cloud %1").arg(page + 1));
      EXPECT_EQ(one.ocr_source, "cloud");
      EXPECT_FALSE(one.cache_hit);
    }
  }
  {
    SaveAsExportRequest r = text_request(pdf, dir + "/blank.txt");
    FakeCloud cloud;
    cloud.answer = [](int, bool) { return CloudOcrResult::success(QStringLiteral("never")); };
    cloud.install(r);
    // Must come after install, which writes a usable token. The fake recognizer stays attached, so
    // a count of zero shows that the blank token alone keeps the run away from it.
    r.paddleocr_token = QStringLiteral("   ");  // local OCR, which is not installed here
    auto run = run_txt_worker(r);
    ASSERT_TRUE(run->done) << run->error.toStdString();
    EXPECT_EQ(run->flushes, 0);
    EXPECT_EQ(cloud.count.load(), 0);
    EXPECT_TRUE(read_text_file(dir + "/blank.txt").contains("Page 2 text")) << "text layers instead";
  }
}

// Follows one page through a deferral. The page is called twice, yet its text lands in its own
// place in the file, and its final result is flushed together with the others.
TEST_F(SaveAsTxtWorkerTest, DeferredPagesAreRetriedAtTheEndWithoutDeferral) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 4);
  SaveAsExportRequest r = text_request(pdf, dir + "/out.txt");
  FakeCloud cloud;
  cloud.answer = [](int page, bool first_pass) {
    if (page == 1 && first_pass) return pending_defer();
    return CloudOcrResult::success(QStringLiteral("cloud %1%2").arg(page + 1).arg(first_pass ? "" : " retried"));
  };
  cloud.install(r);
  r.export_settings.txt_page_markers = false;
  auto run = run_txt_worker(r);
  ASSERT_TRUE(run->done) << run->error.toStdString();
  EXPECT_EQ(read_text_file(dir + "/out.txt"), "cloud 1\n\ncloud 2 retried\n\ncloud 3\n\ncloud 4\n");
  // Index 1 is recorded for both passes. Finding it in last position means the retry started after
  // the other pages had been sent.
  EXPECT_EQ(cloud.calls.back(), 1) << "the deferred page comes last";
  bool deferred_label = false, retried_label = false;
  for (const auto& p : run->progress) {
    deferred_label |= p.second.contains("第 2 页云端排队，稍后末尾重试（并发");
    retried_label |= p.second.contains("（第 2 页末尾重试成功）");
  }
  EXPECT_TRUE(deferred_label);
  EXPECT_TRUE(retried_label);
  EXPECT_EQ(run->flushed.size(), 4u);
}

TEST_F(SaveAsTxtWorkerTest, PageDeferredAgainInTheTailRetryKeepsItsTextLayerInsteadOfEndingEmpty) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 3);
  SaveAsExportRequest r = text_request(pdf, dir + "/out.txt");
  FakeCloud cloud;
  // Index 2 answers with a deferral on both passes, so the retry brings no text either. The page
  // then falls back to its text layer and the export still succeeds.
  cloud.answer = [](int page, bool) {
    if (page == 2) return pending_defer();
    return CloudOcrResult::success(QStringLiteral("cloud %1").arg(page + 1));
  };
  cloud.install(r);
  r.export_settings.txt_page_markers = false;
  auto run = run_txt_worker(r);
  ASSERT_TRUE(run->done) << run->error.toStdString();
  EXPECT_EQ(read_text_file(dir + "/out.txt"), "cloud 1\n\ncloud 2\n\nPage 3 text\n");
}

TEST_F(SaveAsTxtWorkerTest, CloudFailureOnAPageWithoutTextFailsTheExportWhereTheTailRetrySavedItBlank) {
  const CloudOcrResult timeout = CloudOcrResult::failure(CloudOcrErrorCode::Timeout, QStringLiteral("PaddleOCR 超时"));
  const CloudOcrResult garbage = CloudOcrResult::failure(CloudOcrErrorCode::PaddleOcr, QStringLiteral("OCR 结果异常"));
  // The rows separate two outcomes that both leave a page without recognised text. A failed call
  // stops the export unless the page has a text layer to use instead; a successful call with an
  // empty result only produces the placeholder.
  struct Row {
    const char* why;
    bool text_layer;
    std::function<CloudOcrResult(int page, bool first_pass)> answer;
    QString error;  // empty: the export is done
    QString saved;
  } rows[] = {
      {"fails at once", false,
       [&](int page, bool) { return page == 1 ? timeout : CloudOcrResult::success("cloud"); },
       "第 2 页提取失败：PaddleOCR 超时", ""},
      {"deferred, then fails in the tail retry", false,
       [&](int page, bool first_pass) {
         if (page != 1) return CloudOcrResult::success("cloud");
         // A different error from the first pass, so the expected message shows that the retry's
         // own error is the one reported. The number in it is one-based: index 1 is reported as
         // page 2.
         return first_pass ? pending_defer() : garbage;
       },
       "第 2 页提取失败：OCR 结果异常", ""},
      {"deferred, then fails, but the page has a text layer", true,
       [&](int page, bool first_pass) {
         if (page != 1) return CloudOcrResult::success("cloud");
         return first_pass ? pending_defer() : garbage;
       },
       "", "cloud\n\nPage 2 text\n\ncloud\n"},
      {"nothing on the page is no failure", false,
       [&](int page, bool) { return CloudOcrResult::success(page == 1 ? QString() : QStringLiteral("cloud")); },
       "", "cloud\n\n" + SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n\ncloud\n"},
  };
  int i = 0;
  for (const Row& row : rows) {
    const QString pdf = write_numbered_pdf(dir + QStringLiteral("/r%1.pdf").arg(i), 3, row.text_layer);
    // The counter goes up here, after the PDF name has used it, so both files of a row share a
    // number, such as r0.pdf and r0.txt. Each row needs its own PDF because the text layer
    // differs.
    const QString target = dir + QStringLiteral("/r%1.txt").arg(i++);
    SaveAsExportRequest r = text_request(pdf, target);
    FakeCloud cloud;
    cloud.answer = row.answer;
    cloud.install(r);
    r.export_settings.txt_page_markers = false;
    auto run = run_txt_worker(r);
    EXPECT_EQ(run->error, row.error) << row.why;
    // A run ends either done or with an error, so the expected error text also decides whether a
    // file must exist.
    EXPECT_EQ(run->done, row.error.isEmpty()) << row.why;
    if (row.error.isEmpty()) {
      EXPECT_EQ(read_text_file(target), row.saved) << row.why;
    } else {
      EXPECT_FALSE(QFileInfo::exists(target)) << row.why;
    }
  }
}

TEST_F(SaveAsTxtWorkerTest, CancelBeforeAnyPageWritesNothingAndAfterSomeKeepsThem) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 12);
  // The cancel is already set when the first page would be read, so the run ends as canceled
  // instead of as a partial export.
  auto before = run_txt_worker(text_request(pdf, dir + "/before.txt"), [](SaveAsTxtWorker& w) { w.cancel(); });
  EXPECT_TRUE(before->canceled);
  EXPECT_FALSE(QFileInfo::exists(dir + "/before.txt"));

  // One page thread without OCR: page 3 is the one under way when the cancel comes.
  SaveAsExportRequest r = text_request(pdf, dir + "/after.txt");
  // The hook below needs the worker, which can only be made from the finished request. The pointer
  // is filled in before start and is atomic because the hook reads it on a page thread.
  std::atomic<SaveAsTxtWorker*> worker{nullptr};
  // The text-layer hook doubles as a precise trigger: it runs while a page is being extracted, so
  // the cancel falls inside page 3 without any timing.
  r.text_layer_form = [&](const QString& t) {
    if (t.startsWith("Page 3")) worker.load()->cancel();
    return t;
  };
  auto w = make_save_as_worker<SaveAsTxtWorker>(r);
  worker = w.get();
  auto after = record_worker(w.get());
  w->start();
  // Waiting for is_running as well keeps the locals captured by the hook alive until the thread is
  // finished with them.
  ASSERT_TRUE(spin_until([&] { return after->ended() && !w->is_running(); }));
  ASSERT_TRUE(after->done) << after->error.toStdString();
  EXPECT_TRUE(after->partial);
  const QString text = read_text_file(dir + "/after.txt");
  EXPECT_TRUE(text.startsWith(SAVE_AS_PARTIAL_NOTE));
  // Pages 1 and 2 had ended before the cancel; page 3, under way then, is kept only when it
  // ended before the collection stopped (running pages are not waited for).
  EXPECT_TRUE(text.contains("Page 1 text\n") && text.contains("Page 2 text\n")) << text.toStdString();
  EXPECT_FALSE(text.contains("Page 4 text"));
  // Pages that were not reached carry the cancel placeholder, so a reader can tell them from pages
  // that were read and found empty.
  EXPECT_TRUE(text.contains(SAVE_AS_CANCEL_PLACEHOLDER));
  EXPECT_FALSE(text.contains(SAVE_AS_EMPTY_PAGE_PLACEHOLDER));
}

// Scanned pages (no text layer) under recognition when the cancel comes: each recognition
// comes back empty, as a cancelled job does. They used to count as pages read, so the existing
// target was replaced by the partial note and placeholders.
TEST_F(SaveAsTxtWorkerTest, CancelDuringTheFirstRecognitionsReplacedTheTargetWithPlaceholders) {
  const QString pdf = write_numbered_pdf(dir + "/scan.pdf", 10, /*with_text=*/false);
  struct Row {
    const char* why;
    bool html, markdown, word;
    QString ext;
  } rows[] = {
      {"TXT", false, false, false, "txt"},
      {"Markdown", false, true, false, "md"},
      {"HTML", true, false, false, "html"},
      {"Word's Markdown stage", false, false, true, "md"},
  };
  for (const Row& row : rows) {
    // Only the first four characters of the row name are used, giving kept_TXT.txt, kept_Mark.md,
    // kept_HTML.html and kept_Word.md; the two Markdown rows therefore do not share a target.
    const QString target = dir + "/kept_" + QString::fromLatin1(row.why).left(4) + "." + row.ext;
    const QByteArray old_bytes = "the reader's own earlier file\n";
    {
      QFile f(target);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(old_bytes);
    }
    SaveAsExportRequest r = text_request(pdf, target);
    r.as_html = row.html;
    r.as_markdown = row.markdown || row.html;
    r.for_word_export = row.word;
    FakeCloud cloud;
    std::atomic<SaveAsTxtWorker*> worker{nullptr};
    std::atomic<int> entered{0};
    cloud.answer = [&](int, bool) {
      // The cancel comes while the first pages are being recognised.
      if (++entered == 1) {
        // Gives other page threads time to enter their own recognition, so the cancel meets
        // several pages in flight.
        QThread::msleep(50);
        worker.load()->cancel();
      }
      // Holds each recognition until the cancel is visible, so none returns early and counts as a
      // page read. The limit of 1000 steps of 10 ms stops a lost cancel from hanging the test.
      for (int i = 0; i < 1000 && !worker.load()->is_cancelled(); ++i) QThread::msleep(10);
      return CloudOcrResult::success(QString());
    };
    cloud.install(r);
    auto w = make_save_as_worker<SaveAsTxtWorker>(r);
    worker = w.get();
    auto run = record_worker(w.get());
    w->start();
    ASSERT_TRUE(spin_until([&] { return run->ended() && !w->is_running(); })) << row.why;
    EXPECT_TRUE(run->canceled) << row.why << " " << run->error.toStdString();
    EXPECT_FALSE(run->done) << row.why;
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), old_bytes) << row.why;
    // The filters catch temporary and hidden files, so a cancelled run must also leave nothing
    // half-written beside the target.
    EXPECT_EQ(QDir(dir).entryList({"*.tmp", ".*"}, QDir::Files | QDir::Hidden).size(), 0) << row.why;
  }
}

// A batch of born-digital PDFs with local OCR came out as recognition garble: the local engine
// was asked for every page, before the text layer.
TEST_F(SaveAsTxtWorkerTest, LocalOcrGarbledPagesThatHaveATextLayer) {
  std::vector<TestPdfPage> list;
  for (int i = 0; i < 3; ++i) {
    TestPdfPage p;
    // Widths of 300, 310 and 320 let numbered_page_of tell the pages apart from the rendered
    // image, just as for the numbered PDFs.
    p.width = 300 + 10 * i;
    p.height = 400;
    // The middle page gets no text, which makes it the one page local OCR has to read.
    if (i != 1) p.texts.push_back({40, 300, 18, QStringLiteral("Page %1 text").arg(i + 1)});
    list.push_back(p);
  }
  const QString pdf = write_test_pdf(dir + "/born_digital.pdf", list);
  struct Row {
    const char* why;
    bool cloud;
    std::vector<int> recognised;
    QString saved;
  } rows[] = {
      {"local: only the page without a text layer", false, {1}, "Page 1 text\n\nlocal 2\n\nPage 3 text\n"},
      {"cloud: every page, its structure first", true, {0, 1, 2}, "cloud 1\n\ncloud 2\n\ncloud 3\n"},
  };
  for (const Row& row : rows) {
    const QString target = dir + (row.cloud ? "/cloud.txt" : "/local.txt");
    SaveAsExportRequest r = text_request(pdf, target);
    r.export_settings.txt_page_markers = false;
    std::mutex mutex;
    std::set<int> asked;
    FakeCloud cloud;
    cloud.answer = [](int page, bool) { return CloudOcrResult::success(QStringLiteral("cloud %1").arg(page + 1)); };
    if (row.cloud) {
      cloud.install(r);
    } else {
      r.ocr_enabled = true;
      r.local_recognizer = [&](const QImage& image) {
        const int page = numbered_page_of(image);
        // Local recognition can run on several page threads at once, and std::set is not safe for
        // concurrent inserts.
        std::lock_guard<std::mutex> lock(mutex);
        asked.insert(page);
        return QStringLiteral("local %1").arg(page + 1);
      };
    }
    auto run = run_txt_worker(r);
    ASSERT_TRUE(run->done) << row.why << " " << run->error.toStdString();
    if (row.cloud) {
      for (int p : cloud.calls) asked.insert(p);
    }
    EXPECT_EQ(std::vector<int>(asked.begin(), asked.end()), row.recognised) << row.why;
    EXPECT_EQ(read_text_file(target), row.saved) << row.why;
  }
}

// A scanned page showing code: HTML and Word lost the lines that look like tags, Markdown wrote
// an event attribute live. The recognised text is text in every format.
TEST_F(SaveAsTxtWorkerTest, RecognisedTextThatLooksLikeMarkupWasDroppedOrWrittenLive) {
  const QString pdf = write_numbered_pdf(dir + "/code.pdf", 1, /*with_text=*/false);
  const QStringList lines = {"#include <stdio.h>", "<script>alert(1)</script>", "<img src=x onerror=alert(2)>"};
  struct Row {
    const char* why;
    bool html, markdown, word;
  } rows[] = {
      {"txt", false, false, false},
      {"markdown", false, true, false},
      {"html", true, false, false},
      {"word", false, false, true},
  };
  for (const Row& row : rows) {
    // Every row but HTML uses the .md ending, plain text included; the flags set below choose the
    // format.
    const QString target = dir + "/code_" + row.why + (row.html ? ".html" : ".md");
    SaveAsExportRequest r = text_request(pdf, target);
    r.as_html = row.html;
    r.as_markdown = row.markdown || row.html;
    r.for_word_export = row.word;
    r.ocr_enabled = true;
    r.local_recognizer = [&](const QImage&) { return lines.join('\n'); };
    auto run = run_txt_worker(r);
    ASSERT_TRUE(run->done) << row.why << " " << run->error.toStdString();
    const QString saved = read_text_file(target);
    // For each format, shown becomes what a reader would see, and the three source lines must be
    // found in it. Plain text needs no conversion.
    QString shown = saved;
    if (row.html) {
      // Tags are removed before entities are decoded, so a line written as live markup would
      // vanish here and fail the check below. The ampersand is decoded last; otherwise "&amp;lt;"
      // would turn into "<" instead of "&lt;".
      shown.replace(QRegularExpression("<br />\n"), "\n").replace(QRegularExpression("<[^>]*>"), "");
      shown.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&amp;", "&");
    } else if (row.markdown || row.word) {
      // Markdown is rendered first, because the question is whether a viewer would build real img
      // or script elements from the recognised text.
      const MarkdownHtmlResult html = build_markdown_html_for_browser(saved);
      ASSERT_TRUE(html.ok) << row.why;
      EXPECT_FALSE(html.html.contains("<img") || html.html.contains("<script")) << row.why << html.html.toStdString();
      shown = _unescape_html(QString(html.html).replace(QRegularExpression("<[^>]*>"), ""));
    }
    for (const QString& line : lines) EXPECT_TRUE(shown.contains(line)) << row.why << ": " << line.toStdString() << "\n" << saved.toStdString();
  }

  // What a cloud result really carries passes the same allow-list in Markdown as in HTML.
  SaveAsExportRequest r = text_request(pdf, dir + "/cloud.md");
  r.as_markdown = true;
  r.export_settings.load_markdown_images = true;  // the service's markup is kept, not stripped
  FakeCloud cloud;
  cloud.answer = [](int, bool) {
    // One result mixes a table, which must survive, with an image handler and a script, which must
    // not, so neither keeping everything nor dropping everything passes.
    return CloudOcrResult::success("<table><tr><td>1</td></tr></table>\n\n<img src=x onerror=alert(2)>\n\n<script>alert(1)</script> a < b");
  };
  cloud.install(r);
  auto run = run_txt_worker(r);
  ASSERT_TRUE(run->done) << run->error.toStdString();
  const QString md = read_text_file(dir + "/cloud.md");
  EXPECT_TRUE(md.contains("<table>") && md.contains("<td>1</td>")) << md.toStdString();
  EXPECT_FALSE(md.contains("onerror") || md.contains("<script") || md.contains("<img")) << md.toStdString();
}

TEST_F(SaveAsTxtWorkerTest, PauseHoldsTheWorkerAtItsCheckpointUntilResumed) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 3);
  auto w = make_save_as_worker<SaveAsTxtWorker>(text_request(pdf, dir + "/out.txt"));
  auto run = record_worker(w.get());
  // Paused before start, so the worker meets the pause at its first checkpoint and no page can
  // slip through.
  w->set_paused(true);
  EXPECT_TRUE(w->is_save_as_paused());
  w->start();
  // The condition is never true, so this simply keeps spinning for 600 ms, giving a wrongly
  // running worker time to report progress.
  spin_until([] { return false; }, 600);
  int max_value = 0;
  for (const auto& p : run->progress) max_value = std::max(max_value, p.first);
  // Zero is allowed because the opening report of no finished pages may come before the
  // checkpoint.
  EXPECT_EQ(max_value, 0) << "no page passes a paused checkpoint";
  EXPECT_FALSE(run->ended());
  w->set_paused(false);
  ASSERT_TRUE(spin_until([&] { return run->ended(); }));
  EXPECT_TRUE(run->done);

  // A cancel ends a pause within a poll step.
  auto w2 = make_save_as_worker<SaveAsTxtWorker>(text_request(pdf, dir + "/out2.txt"));
  auto run2 = record_worker(w2.get());
  w2->set_paused(true);
  w2->start();
  spin_until([] { return false; }, 200);
  QElapsedTimer t;
  t.start();
  w2->cancel();
  // A paused worker never ends by itself; the margin over the poll step is for a busy machine.
  ASSERT_TRUE(spin_until([&] { return run2->ended(); }, 30000));
  EXPECT_LT(t.elapsed(), 20 * SAVE_AS_PAUSE_POLL_MS);
  EXPECT_TRUE(run2->canceled);
}

TEST_F(SaveAsTxtWorkerTest, AfterAPageFailsTheCancelFlagIsSetSoQueuedCloudPagesAreNotSent) {
  const int n = 16;
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", n);
  SaveAsExportRequest r = text_request(pdf, dir + "/out.txt");
  FakeCloud cloud;
  std::atomic<int> answered{0};
  cloud.answer = [&answered](int, bool) {
    // Only the first page is answered at once; the others stay in flight until the run is
    // cancelled, so the count is of what was sent after the failure however the threads run.
    if (answered++ > 0) {
      QElapsedTimer waited;
      waited.start();
      while (!_ocr_job_cancel_requested() && waited.elapsed() < 10000) QThread::msleep(5);
    }
    return CloudOcrResult::success(QString());  // no text: the text layer is cleaned
  };
  cloud.install(r);
  std::atomic<int> cleaned{0};
  r.text_layer_form = [&](const QString& t) -> QString {
    // Throws for the first page to reach this point. Which page that is depends on the threads, so
    // the check on the error looks for the text around the number and not the number itself.
    if (cleaned++ == 0) throw std::runtime_error("boom");
    return t;
  };
  auto run = run_txt_worker(r);
  EXPECT_TRUE(run->error.startsWith("第 ")) << run->error.toStdString();
  EXPECT_TRUE(run->error.contains("页提取失败：boom"));
  // Allows one full pool of calls in flight when the failure happens and another pool's worth
  // started before the flag is seen.
  EXPECT_LE(cloud.count.load(), 2 * EXPORT_CLOUD_OCR_ELASTIC_MAX) << "queued pages were still recognised";
  EXPECT_FALSE(QFileInfo::exists(dir + "/out.txt"));
}

TEST_F(SaveAsTxtWorkerTest, TextLayerWentThroughTheSpeechCleaningAndLostCommandsAndLines) {
  TestPdfPage page;
  // The three lines are placed from top to bottom: PDF's y axis points upwards, so y falls from
  // 700 to 660.
  page.texts.push_back({72, 700, 12, "$ umask 002"});
  page.texts.push_back({72, 680, 12, "$ ls -li foo <file>"});
  page.texts.push_back({72, 660, 12, "echo $PATH; ln -s a b"});
  const QString pdf = write_test_pdf(dir + "/commands.pdf", {page});
  const QStringList lines = {"$ umask 002", "$ ls -li foo <file>", "echo $PATH; ln -s a b"};
  // Built by hand instead of with text_request, because that helper replaces text_layer_form and
  // this test is about the default one.
  SaveAsExportRequest txt;
  txt.pdf_path = pdf;
  txt.file_path = dir + "/commands.txt";
  auto run = run_txt_worker(txt);
  ASSERT_TRUE(run->done) << run->error.toStdString();
  EXPECT_TRUE(read_text_file(txt.file_path).contains(lines.join('\n'))) << read_text_file(txt.file_path).toStdString();

  SaveAsExportRequest md = txt;
  md.file_path = dir + "/commands.md";
  md.as_markdown = true;
  ASSERT_TRUE(run_txt_worker(md)->done);
  // Escaped, so that a Markdown reader shows the same text.
  EXPECT_TRUE(read_text_file(md.file_path).contains("\\$ umask 002\n\\$ ls -li foo \\<file\\>")) << read_text_file(md.file_path).toStdString();

  // Copied from the Markdown request, so as_markdown stays set beside as_html.
  SaveAsExportRequest html = md;
  html.file_path = dir + "/commands.html";
  html.as_html = true;
  ASSERT_TRUE(run_txt_worker(html)->done);
  const QString page_html = read_text_file(html.file_path);
  // The three lines stay one paragraph joined by line breaks. Dollar signs and angle brackets are
  // written as entities, so the commands read the same in a browser.
  EXPECT_TRUE(page_html.contains("<p>&#36; umask 002<br />\n&#36; ls -li foo &lt;file&gt;<br />\necho &#36;PATH; ln -s a b</p>"))
      << page_html.toStdString();
}

TEST_F(SaveAsTxtWorkerTest, CloudOcrMarkupRanScriptInTheExportedHtml) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 1);
  SaveAsExportRequest r = text_request(pdf, dir + "/ocr.html");
  r.as_markdown = true;
  r.as_html = true;
  FakeCloud cloud;
  cloud.answer = [](int, bool) {
    return CloudOcrResult::success(QString::fromUtf8(
        "正文 <img src=x onerror=alert(1)>\n\n<script>alert(2)</script>\n\n"
        "<table border=\"1\"><tr><td onclick=\"alert(3)\">单元格</td></tr></table>\n\n"
        "<a href=\"javascript:alert(4)\">链接</a> <iframe src=\"http://127.0.0.1:9/\"></iframe>"));
  };
  cloud.install(r);
  // Without this setting the OCR formatting could strip the markup first, and the test would say
  // nothing about the HTML stage.
  r.export_settings.load_markdown_images = true;  // markup kept by the OCR formatting
  auto run = run_txt_worker(r);
  ASSERT_TRUE(run->done) << run->error.toStdString();
  const QString html = read_text_file(dir + "/ocr.html");
  // Only the body is checked, since the document's head may hold markup of its own.
  const QString body = html.mid(html.indexOf("<body>"));
  // The cell survives with its onclick attribute gone: the element is kept and its attribute
  // dropped.
  EXPECT_TRUE(body.contains(QString::fromUtf8("<td>单元格</td>"))) << body.toStdString();
  EXPECT_TRUE(body.contains(QString::fromUtf8("正文"))) << body.toStdString();
  for (const char* bad : {"onerror", "onclick", "<script", "javascript:", "<iframe", "src=\"x\""})
    EXPECT_FALSE(body.contains(bad)) << bad << "\n" << body.toStdString();
  // Matches a src or href inside a tag whose value starts with a scheme such as "http:" or
  // "javascript:", whether or not the value is quoted.
  EXPECT_FALSE(body.contains(QRegularExpression("<[^>]*\\b(src|href)=\"?[a-z]+:"))) << "no element loads from elsewhere";
}

TEST_F(SaveAsTxtWorkerTest, RefusedPageThreadsLeftTheExportWithoutAnEnd) {
  const QString pdf = write_numbered_pdf(dir + "/a.pdf", 3);
  SaveAsExportRequest r = text_request(pdf, dir + "/refused.txt");
  // The worker itself starts; every page thread after it is refused.
  std::atomic<int> starts{0};
  // The old count is compared, so the first start, the worker's own, sees 0 and is allowed; each
  // later one is refused.
  JobRunner::instance().set_refuse_start_hook([&](JobKind) { return starts++ > 0; });
  auto run = run_txt_worker(r);
  // The runner is shared by the whole process and the hook refers to a local counter, so it is
  // removed before the checks and before that counter goes out of scope.
  JobRunner::instance().set_refuse_start_hook(nullptr);
  EXPECT_TRUE(run->ended());
  EXPECT_EQ(run->error, QStringLiteral("保存TXT文件失败：无法启动后台任务"));
  EXPECT_FALSE(QFileInfo::exists(dir + "/refused.txt"));
}
