// The search worker on real PDFs (text layers, and pages without one read by a fake
// recognizer), and the search OCR cache with its file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QThread>

#include <atomic>

#include "core/json_file.h"
#include "platform/capabilities.h"
#include "platform/local_ocr_engine.h"
#include "search/document_search_worker.h"
#include "search/search_ocr_cache.h"
#include "search/search_page_texts.h"
#include "support/hostile_pdfs.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

namespace {

// The constructor sets two global switches and nothing puts them back, so a test that depends on
// them constructs its own before the worker is used. Capabilities(true, false) means OCR in
// general but no local engine.
struct Capabilities {
  Capabilities(bool ocr = true, bool local = true) {
    OCR_AVAILABLE = ocr;
    WINDOWS_OCR_AVAILABLE = local;
  }
};

TestPdfPage text_page(const QString& text) {
  TestPdfPage p;
  p.texts.push_back(TestPdfText{72, 700, 24, text});
  return p;
}

// The page holds a dark rectangle and no text at all. The missing text layer is what sends it on
// to recognition.
TestPdfPage scanned_page() {
  TestPdfPage p;
  p.rects.push_back(TestPdfRect{50, 50, 300, 300, QColor(40, 40, 40)});
  return p;
}

// A run ends in one of three ways: result is set, cancelled is true, or error and error_code are
// filled. The progress reports gathered up to that point are kept in each case.
struct Outcome {
  std::optional<DocumentSearchResult> result;
  bool cancelled = false;
  QString error;
  int error_code = 0;
  std::vector<JobProgress> progress;
};

// Runs the search on the calling thread, so a test has the whole outcome when the call returns.
// The context shares the worker's cancel token, which is how a cancel issued inside the recognizer
// reaches the running search. Cancellation and job errors become fields; another exception would
// leave this function and fail the test.
Outcome run_worker(DocumentSearchWorker& worker) {
  Outcome out;
  JobContext ctx(1, JobKind::Search, worker.cancel_token(), [&out](const JobProgress& p) { out.progress.push_back(p); });
  try {
    out.result = worker.run(ctx);
  } catch (const JobCancelled&) {
    out.cancelled = true;
  } catch (const JobError& e) {
    out.error = e.message();
    out.error_code = e.code();
  }
  return out;
}

// Sends the cache file to the test's own folder, so that tests do not read each other's entries
// from disk.
OcrConfig config_in(const QString& dir) {
  OcrConfig c;
  c.cache_dir = dir;
  return c;
}

// A recognizer that reads "数据库 hello" in five boxes and counts its calls.
struct FakeRecognizer {
  // Adds up over all workers that were given this recognizer, which lets a test show that a later
  // search did not recognise a page again.
  int calls = 0;
  bool fail = false;
  // Runs in the middle of a recognition, after the call was counted, so a test can cancel the
  // worker at exactly that moment.
  std::function<void()> during;
  // The returned function points back to this object, so the object has to outlive the workers
  // that use it. Changing fail or during later affects functions already handed out.
  SearchRecognizer get() {
    return [this](const QImage& image, bool) {
      ++calls;
      if (during) during();
      SearchRecognition r;
      // A failure is an error text with ok left unset, not an exception. The search has to tell
      // this apart from a page that was read and holds no text.
      if (fail) {
        r.error = QStringLiteral("engine crashed");
        return r;
      }
      r.ok = true;
      r.output.text = QStringLiteral("数据库 hello");
      const double y = image.height() / 4.0;
      // One box for each Chinese character and one for hello, at x 40, 80, 120 and 160. A hit on
      // 数据库 covers the first three, and the tests expect a single joined rectangle for it.
      const QStringList words = {"数", "据", "库", "hello"};
      for (int i = 0; i < words.size(); ++i) r.output.rects.push_back(OcrPixelRect{words[i], 40.0 + 40 * i, y, 36, 30, true});
      return r;
    };
  }
};

// The cache is shared by all workers of the process, so emptying it plays the part of a restart:
// whatever a worker finds afterwards must come from the file or from a new recognition.
void clear_shared_cache() { SearchOcrTextCache::instance().clear(); }

}  // namespace

TEST(DocumentSearchWorker, ZeroPagesFinishEmptyWithoutProgress) {
  Capabilities caps;
  const QString dir = make_test_dir("search_zero");
  const QString pdf = write_test_pdf(dir + "/empty.pdf", {});
  DocumentSearchWorker worker(pdf, "abc", config_in(dir));
  const Outcome out = run_worker(worker);
  // Whether a PDF without pages opens at all is up to PDFium. If it does not, there is no result
  // to check and the test is skipped with the reason.
  if (!out.result) GTEST_SKIP() << "PDFium does not open a document without pages: " << out.error.toStdString();
  EXPECT_TRUE(out.result->matches.empty());
  EXPECT_TRUE(out.result->match_rects.empty());
  EXPECT_EQ(out.result->ocr_used_pages, 0);
  EXPECT_TRUE(out.progress.empty());
}

TEST(DocumentSearchWorker, EmptyKeywordOrPathIsInvalid) {
  const QString dir = make_test_dir("search_invalid");
  const QString pdf = write_test_pdf(dir + "/a.pdf", {text_page("abc")});
  // A keyword of spaces counts as empty because the worker trims it. An empty path is refused with
  // the same message and code.
  for (const auto& [path, keyword] : {std::make_pair(pdf, QString("   ")), std::make_pair(QString(), QString("abc"))}) {
    DocumentSearchWorker worker(path, keyword, config_in(dir));
    const Outcome out = run_worker(worker);
    EXPECT_EQ(out.error, "搜索参数无效");
    EXPECT_EQ(out.error_code, static_cast<int>(SearchErrorKind::InvalidArguments));
  }
  // A path that leads nowhere is not an invalid argument. It passes that check, fails when the
  // document is opened, and so gets the general failure prefix.
  DocumentSearchWorker missing(dir + "/missing.pdf", "abc", config_in(dir));
  const Outcome out = run_worker(missing);
  EXPECT_TRUE(out.error.startsWith("搜索失败：")) << out.error.toStdString();
}

TEST(DocumentSearchWorker, CaseFormsFindEachHitOnce) {
  Capabilities caps;
  const QString dir = make_test_dir("search_case");
  const QString pdf = write_test_pdf(dir + "/case.pdf", {text_page("abc and ABC and Abc"), text_page("nothing here")});
  DocumentSearchWorker worker(pdf, " abc ", config_in(dir));
  EXPECT_EQ(worker.keyword, "abc");
  const Outcome out = run_worker(worker);
  ASSERT_TRUE(out.result);
  // Pages are numbered from 0, and a page appears once however many hits it has.
  EXPECT_EQ(out.result->matches, std::vector<int>({0}));
  ASSERT_EQ(out.result->match_rects.count(0), 1u);
  // Three hits of three characters, though each form finds all three.
  EXPECT_EQ(out.result->match_rects.at(0).size(), 9);
}

// Pages without a text layer are put off until all text layers were read. The progress values
// follow from that order, and the recognizer is asked about those pages alone.
TEST(DocumentSearchWorker, ProgressCountsTextPagesThenOcrPages) {
  Capabilities caps;
  const QString dir = make_test_dir("search_progress");
  std::vector<TestPdfPage> pages;
  // Indexes 2 and 5 are scans. The messages shown to the user count from 1 and call them pages 3
  // and 6.
  for (int i = 0; i < 10; ++i) pages.push_back(i == 2 || i == 5 ? scanned_page() : text_page("page text"));
  const QString pdf = write_test_pdf(dir + "/ten.pdf", pages);
  DocumentSearchWorker worker(pdf, "数据库", config_in(dir));
  FakeRecognizer recognizer;
  worker.recognize_page = recognizer.get();
  const Outcome out = run_worker(worker);
  ASSERT_TRUE(out.result);
  std::vector<int> values;
  for (const JobProgress& p : out.progress) {
    values.push_back(p.value);
    EXPECT_EQ(p.maximum, 10);
  }
  // The first pass reports 0 to 9, one value for each of the ten pages. The second starts again
  // from the eight pages that needed no OCR, so the two scans report 8 and 9, and the end reports
  // 10. The value therefore drops once, from 9 to 8.
  EXPECT_EQ(values, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 9, 10}));
  EXPECT_EQ(out.progress[0].label, "正在扫描文字层第 1/10 页...");
  EXPECT_EQ(out.progress[10].label, "正在OCR搜索第 3/10 页...");
  EXPECT_EQ(out.progress.back().label, "搜索完成");
  EXPECT_EQ(out.result->matches, std::vector<int>({2, 5}));
  EXPECT_EQ(out.result->ocr_used_pages, 2);
  // A page with a text layer that lacks the keyword is never recognised.
  EXPECT_EQ(recognizer.calls, 2);
}

TEST(DocumentSearchWorker, ImageDocumentIsRecognisedWithItsOwnMessage) {
  Capabilities caps;
  const QString dir = make_test_dir("search_image");
  const QString pdf = write_test_pdf(dir + "/converted.pdf", {text_page("has text but is an image")});
  // The last two arguments are the path the user opened and the mark for an image document. With
  // the mark set, the text layer is passed over: the page's own text has no hello, so the hit can
  // come only from the recognizer.
  DocumentSearchWorker worker(pdf, "hello", config_in(dir), dir + "/photo.png", true);
  FakeRecognizer recognizer;
  worker.recognize_page = recognizer.get();
  const Outcome out = run_worker(worker);
  ASSERT_TRUE(out.result);
  // Two reports for one page leave no room for a separate pass over the text layer.
  ASSERT_EQ(out.progress.size(), 2u);
  EXPECT_EQ(out.progress[0].label, "正在识别图片中的文字...");
  EXPECT_EQ(out.progress[0].value, 0);
  EXPECT_EQ(out.result->matches, std::vector<int>({0}));
  // The cache is named by the image the user opened, and only its user may read it.
  EXPECT_TRUE(QFileInfo::exists(search_ocr_cache_file_path(dir, dir + "/photo.png")));
  EXPECT_EQ(file_mode_bits(search_ocr_cache_file_path(dir, dir + "/photo.png")), 0600);
  EXPECT_TRUE(search_ocr_cache_file_name(dir + "/photo.png").startsWith("ocr_search_cache_photo_"));
}

TEST(DocumentSearchWorker, ScannedPageIsFoundThroughOcrAndNextSearchComesFromTheCache) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_scanned");
  const QString pdf = write_test_pdf(dir + "/scan.pdf", {scanned_page(), text_page("text")});
  // Both searches share this recognizer, so its counter shows whether the second one had to
  // recognise the page again.
  FakeRecognizer recognizer;
  {
    DocumentSearchWorker worker(pdf, "数据库", config_in(dir));
    worker.recognize_page = recognizer.get();
    const Outcome out = run_worker(worker);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->matches, std::vector<int>({0}));
    ASSERT_EQ(out.result->match_rects.count(0), 1u);
    // The three boxes of the keyword's characters give one rectangle.
    EXPECT_EQ(out.result->match_rects.at(0).size(), 1);
    EXPECT_EQ(out.result->ocr_used_pages, 1);
  }
  EXPECT_EQ(recognizer.calls, 1);
  // A later search of the same document (after a restart too: the file is read back).
  clear_shared_cache();
  // The second keyword differs from the first. What is kept is the text of the page and not the
  // answer to a search, so one recognition serves later keywords as well, in either letter case.
  DocumentSearchWorker again(pdf, "HELLO", config_in(dir));
  again.recognize_page = recognizer.get();
  const Outcome out = run_worker(again);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->matches, std::vector<int>({0}));
  EXPECT_EQ(out.result->match_rects.at(0).size(), 1);
  EXPECT_EQ(recognizer.calls, 1);
  // Counts for this worker alone. It stays at 0 because the page came from the file.
  EXPECT_EQ(again.recognised_pages(), 0);
}

TEST(DocumentSearchWorker, FailedRecognitionWasStoredAsEmptyTextAndNeverTriedAgain) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_failed_ocr");
  const QString pdf = write_test_pdf(dir + "/scan.pdf", {scanned_page()});
  FakeRecognizer recognizer;
  recognizer.fail = true;
  DocumentSearchWorker first(pdf, "hello", config_in(dir));
  first.recognize_page = recognizer.get();
  // A page that cannot be recognised does not fail the search; it ends normally and finds nothing
  // there.
  ASSERT_TRUE(run_worker(first).result->matches.empty());
  // No entry may exist now. An entry with empty text would be a hit for later searches and would
  // say that the page has no text.
  EXPECT_FALSE(first.cached_bundle(first.page_cache_key(0)).hit);

  recognizer.fail = false;
  DocumentSearchWorker second(pdf, "hello", config_in(dir));
  second.recognize_page = recognizer.get();
  EXPECT_EQ(run_worker(second).result->matches, std::vector<int>({0}));
  // One failed call and one good call: the second search asked again because it found nothing
  // stored.
  EXPECT_EQ(recognizer.calls, 2);
}

TEST(DocumentSearchWorker, WithoutLocalOcrPagesAreStoredEmptyAndWithoutOcrNothingIsStored) {
  clear_shared_cache();
  const QString dir = make_test_dir("search_no_ocr");
  const QString pdf = write_test_pdf(dir + "/scan.pdf", {scanned_page()});
  {
    // Without a local engine the page is stored with empty text under the source "none". The
    // source is part of the key, so this entry does not answer a search whose key names the local
    // engine.
    Capabilities caps(true, false);
    DocumentSearchWorker worker(pdf, "hello", config_in(dir));
    EXPECT_TRUE(run_worker(worker).result->matches.empty());
    const SearchOcrCacheKey key = worker.page_cache_key(0);
    EXPECT_EQ(key.source, "none");
    const SearchOcrBundle b = worker.cached_bundle(key);
    EXPECT_TRUE(b.hit);
    EXPECT_TRUE(b.text.isEmpty());
  }
  clear_shared_cache();
  Capabilities caps(false, false);
  // A different cache folder, so the file written by the first worker cannot supply an entry. With
  // OCR switched off altogether, the shared cache has to stay empty.
  DocumentSearchWorker worker(pdf, "hello", config_in(dir + "/other"));
  EXPECT_TRUE(run_worker(worker).result->matches.empty());
  EXPECT_EQ(SearchOcrTextCache::instance().size(), 0u);
}

TEST(DocumentSearchWorker, CancelDuringRecognitionEndsAfterThePageAndStillSaves) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_cancel");
  const QString pdf = write_test_pdf(dir + "/scan.pdf", {scanned_page(), scanned_page()});
  DocumentSearchWorker worker(pdf, "hello", config_in(dir));
  FakeRecognizer recognizer;
  // The cancel arrives while page 0 is being recognised. That call is allowed to finish, and the
  // token is noticed before page 1, so the recognizer is called once.
  recognizer.during = [&worker] { worker.cancel(); };
  worker.recognize_page = recognizer.get();
  EXPECT_TRUE(run_worker(worker).cancelled);
  EXPECT_EQ(recognizer.calls, 1);
  // Saving is part of leaving the run, even when it was cancelled, so recognition already done is
  // not lost.
  EXPECT_TRUE(QFileInfo::exists(worker.cache_file_path));
}

// The counterpart of the plain cancel above. cancel_and_discard_cache also forbids keeping what
// was read: neither the file nor an entry in the shared cache may appear, or a search that is just
// ending would bring back what the clearing removed.
TEST(DocumentSearchWorker, SearchCancelledByCacheClearingWroteItsCacheFileBack) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_cleared");
  const QString pdf = write_test_pdf(dir + "/scan.pdf", {scanned_page(), scanned_page()});
  DocumentSearchWorker worker(pdf, "hello", config_in(dir));
  FakeRecognizer recognizer;
  // The clearing comes while the page is being recognised, and deletes the files first.
  recognizer.during = [&worker] { worker.cancel_and_discard_cache(); };
  worker.recognize_page = recognizer.get();
  EXPECT_TRUE(run_worker(worker).cancelled);
  EXPECT_FALSE(QFileInfo::exists(worker.cache_file_path));
  EXPECT_EQ(SearchOcrTextCache::instance().size(), 0u);
}

// The end of the program stops a running recognition early (the real engine, asked once the
// runner shuts down): that page was not read, so it must not be remembered as a page without
// text, neither in the shared cache nor in the file the search writes as it ends.
TEST(DocumentSearchWorker, RecognitionStoppedByTheEndOfTheProgramIsNotStoredAsAnEmptyPage) {
  // The real engine takes part here, so the test is skipped where it does not load.
  if (!local_ocr_try_create_from_user_profile_languages()) SKIP_FOR_MISSING() << "the local OCR engine does not load";
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_stopped_at_exit");
  const QString pdf = write_test_pdf(dir + "/scan.pdf", {scanned_page()});
  DocumentSearchWorker worker(pdf, "hello", config_in(dir));
  // Written on the runner's thread and polled on the test's thread, hence atomic.
  std::atomic<bool> recognising{false};
  // Reports that the page was reached, waits until the job is told that the program is ending, and
  // only then calls the real recognition. The engine thus meets the stop request every time,
  // without depending on how fast it reads.
  worker.recognize_page = [&recognising](const QImage& image, bool preserve) {
    recognising = true;
    while (!current_job_stopping_for_exit()) QThread::msleep(1);
    return recognize_search_page_image(image, preserve);
  };
  {
    // The worker and the flag are declared outside this block and outlive the runner whose thread
    // uses them.
    JobRunner runner;
    QObject receiver;
    runner.start<DocumentSearchResult>(
        JobKind::Search, &receiver, [&worker](JobContext& ctx) { return worker.run(ctx); }, {},
        worker.cancel_token());
    // Shutting down before the page is reached would test a run stopped early, not a recognition
    // stopped halfway.
    ASSERT_TRUE(pump_until([&] { return recognising.load(); }, 60000));
    // The run has to be over before the worker and the cache are examined below.
    runner.shutdown_and_join(EXIT_JOB_REPORT_AFTER_MS);
  }
  EXPECT_FALSE(worker.cached_bundle(worker.page_cache_key(0)).hit);
  // The next run (after a restart: the file is read back) recognises the page.
  clear_shared_cache();
  FakeRecognizer recognizer;
  DocumentSearchWorker again(pdf, "hello", config_in(dir));
  again.recognize_page = recognizer.get();
  EXPECT_EQ(run_worker(again).result->matches, std::vector<int>({0}));
  // The new recognizer was called once, so neither the memory nor the file offered an entry for
  // the page.
  EXPECT_EQ(recognizer.calls, 1);
}

// ---- the cache and its file ----

TEST(SearchOcrCacheFile, NamesFromTheIdentity) {
  // These two lengths lie on either side of the limit: 100 characters are used as they are, while
  // 101 are replaced altogether by a hash.
  const QString n100(100, QLatin1Char('n'));
  const QString n101(101, QLatin1Char('n'));
  // The hash covers the whole identity in UTF-8, folder and extension included, and the file name
  // uses its first eight hex digits.
  const QByteArray md5 = QCryptographicHash::hash(("/d/" + n101 + ".pdf").toUtf8(), QCryptographicHash::Md5).toHex();
  const struct {
    QString identity;
    QString name;
  } cases[] = {
      {"", "ocr_search_cache_unknown.json"},
      {"/docs/Report.v2.PDF", "ocr_search_cache_Report.v2.json"},  // letter case kept, last extension dropped
      {"/docs/a<b>c:d|e?f*g\"h.pdf", "ocr_search_cache_a_b_c_d_e_f_g_h.json"},
      {"/d/" + n100 + ".pdf", "ocr_search_cache_" + n100 + ".json"},
      {"/d/" + n101 + ".pdf", "ocr_search_cache_" + QString::fromLatin1(md5.left(8)) + ".json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(search_ocr_cache_legacy_file_name(c.identity), c.name) << c.identity.toStdString();
  // Spaces around the configured folder are trimmed before the path is joined.
  EXPECT_EQ(search_ocr_cache_legacy_file_path(" /cache/ ", "/x/a.pdf"), "/cache/ocr_search_cache_a.json");
}

// The suffix depends on the whole path, so two folders give two files for the same document name.
// The path is lower-cased for the suffix while the readable part keeps its case: /a/debref.pdf and
// /A/DebRef.pdf share a56507f6 but differ in the name before it.
TEST(SearchOcrCacheFile, SameNamedDocumentsSharedOneFile) {
  // Before: /a/debref.pdf and /b/debref.pdf wrote one ocr_search_cache_debref.json over each other.
  const struct {
    QString identity;
    QString name;
  } cases[] = {
      {"", "ocr_search_cache_unknown.json"},
      {"/a/debref.pdf", "ocr_search_cache_debref_a56507f6.json"},
      {"/b/debref.pdf", "ocr_search_cache_debref_17766b18.json"},
      {"/A/DebRef.pdf", "ocr_search_cache_DebRef_a56507f6.json"},  // the keys' path is lower-cased
  };
  for (const auto& c : cases) EXPECT_EQ(search_ocr_cache_file_name(c.identity), c.name) << c.identity.toStdString();
  EXPECT_EQ(search_ocr_cache_file_path(" /cache/ ", "/x/a.pdf"), "/cache/ocr_search_cache_a_207e9681.json");
  // Each of these characters takes three bytes in UTF-8, so all 120 would need 360 bytes, more
  // than the 255 checked below. Only 60 are kept, or 180 bytes, and the prefix, hash and extension
  // still fit beside them. The check leaves seven bytes to spare.
  const QString long_name = search_ocr_cache_file_name("/d/" + QString(120, QChar(0x4E66)) + ".pdf");
  EXPECT_LE(long_name.toUtf8().size() + 7, 255);
  EXPECT_TRUE(long_name.startsWith("ocr_search_cache_" + QString(60, QChar(0x4E66))));
}

// The order of eviction is the order of first insertion, not of last use. Writing to an old key
// again does not save it from being the next to go.
TEST(SearchOcrCacheFile, EvictsTheOldestBeyondFiveThousand) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_evict");
  const QString pdf = write_test_pdf(dir + "/a.pdf", {text_page("a")});
  DocumentSearchWorker worker(pdf, "a", config_in(dir));
  // Fills the map to its limit with pages 0 to 4999. A key can be built for a page the PDF does
  // not have, so one short document is enough.
  for (int i = 0; i < SEARCH_OCR_CACHE_MAX_ITEMS; ++i) worker.store_record(worker.page_cache_key(i), "t");
  EXPECT_TRUE(worker.cache_dirty());
  // A new value under an existing key removes nothing and keeps the key's place.
  worker.store_record(worker.page_cache_key(0), "changed");
  EXPECT_EQ(SearchOcrTextCache::instance().size(), 5000u);
  // Storing the same value under an existing key must leave both the size and the order alone.
  worker.store_record(worker.page_cache_key(1), "t");
  // A new key removes the first-inserted entry.
  worker.store_record(worker.page_cache_key(99999), "t");
  EXPECT_EQ(SearchOcrTextCache::instance().size(), 5000u);
  // Page 0 is the one evicted although it was rewritten a moment ago, and page 1 moves to the
  // front.
  EXPECT_FALSE(worker.cached_bundle(worker.page_cache_key(0)).hit);
  EXPECT_EQ(SearchOcrTextCache::instance().keys().front().page, 1);
}

TEST(SearchOcrCacheFile, SavesTheLastThreeThousandInTheFileForm) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_save");
  const QString pdf = write_test_pdf(dir + "/a.pdf", {text_page("a")});
  DocumentSearchWorker worker(pdf, "a", config_in(dir));
  // With the record for page 3600 there are 3501 entries. The file takes the last 3000, so the
  // first 501, pages 0 to 500, are left out: the file begins with the text "501" and ends with the
  // record.
  for (int i = 0; i < 3500; ++i) worker.store_record(worker.page_cache_key(i), QString::number(i));
  QVector<OcrPixelRect> boxes = {OcrPixelRect{"w", 1.5, 2.25, 3, 4, true}, OcrPixelRect{"", 5, 6, 7, 8, false}};
  // A record with an image height, boxes and a dpi is saved as an object, while plain text is
  // saved as a bare string. Both forms are checked below.
  worker.store_record(worker.page_cache_key(3600), "rec", 1234, boxes, 288.5);
  worker.save_cache_file();

  QFile f(worker.cache_file_path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  const OrderedJson doc = *json_parse(bytes.toStdString());
  std::vector<std::string> top;
  for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
  // The order of the keys is part of the check, which is why the file is parsed into a JSON type
  // that keeps it.
  EXPECT_EQ(top, (std::vector<std::string>{"version", "pdf_path", "saved_at", "entries"}));
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(from_std(doc["pdf_path"].get<std::string>()), pdf);
  // The fraction of a second may be missing, but if it is there it has six digits.
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?$")
                  .match(from_std(doc["saved_at"].get<std::string>()))
                  .hasMatch());
  ASSERT_EQ(doc["entries"].size(), 3000u);
  EXPECT_EQ(doc["entries"][0]["v"], "501");  // the last 3000 in the map's order
  const OrderedJson& rec = doc["entries"][2999]["v"];
  std::vector<std::string> rec_keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) rec_keys.push_back(it.key());
  // t holds the text, h the image height, w the boxes and cd the dpi of their coordinates, as the
  // values read back at the end confirm.
  EXPECT_EQ(rec_keys, (std::vector<std::string>{"t", "h", "w", "cd"}));
  // A box is its text and four numbers. The flag that ends OcrPixelRect is not written.
  EXPECT_EQ(rec["w"][1], OrderedJson::array({"", 5.0, 6.0, 7.0, 8.0}));
  EXPECT_TRUE(bytes.contains("\n  \"version\": 2"));  // indent 2
  EXPECT_EQ(SearchOcrTextCache::instance().size(), 3501u);  // memory keeps all

  // Read back into an empty map: the keys, mtime included, compare exactly.
  clear_shared_cache();
  // A new worker on the same PDF builds its keys afresh, so a hit shows that each part of the key
  // survived being written as JSON and read back.
  DocumentSearchWorker reader(pdf, "a", config_in(dir));
  reader.load_cache_file();
  const SearchOcrBundle b = reader.cached_bundle(reader.page_cache_key(3600));
  ASSERT_TRUE(b.hit);
  EXPECT_EQ(b.text, "rec");
  EXPECT_EQ(*b.image_height, 1234);
  EXPECT_EQ(*b.coord_dpi, 288.5);
  EXPECT_EQ(b.word_rects->size(), 2u);
  // Loading does not count as a change, so a worker that has only read the file has nothing to
  // save.
  EXPECT_FALSE(reader.cache_dirty());
}

TEST(SearchOcrCacheFile, SavingDroppedTheEntriesOfAnotherDocumentWithTheSameFileName) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_same_name");
  QDir().mkpath(dir + "/one");
  QDir().mkpath(dir + "/two");
  const QString a = write_test_pdf(dir + "/one/report.pdf", {text_page("a")});
  const QString b = write_test_pdf(dir + "/two/report.pdf", {text_page("b")});
  // Both documents use one cache folder and one file name, so their paths are all that keeps their
  // cache files apart.
  DocumentSearchWorker wa(a, "a", config_in(dir + "/cache"));
  wa.store_record(wa.page_cache_key(0), "from one");
  wa.save_cache_file();
  DocumentSearchWorker wb(b, "b", config_in(dir + "/cache"));
  wb.store_record(wb.page_cache_key(0), "from two");
  wb.save_cache_file();
  // Each document has a file of its own now, and neither save loses the other's entries.
  ASSERT_NE(wa.cache_file_path, wb.cache_file_path);

  clear_shared_cache();
  DocumentSearchWorker reader(a, "a", config_in(dir + "/cache"));
  reader.load_cache_file();
  EXPECT_EQ(reader.cached_bundle(reader.page_cache_key(0)).text, "from one");
  // Emptied once more, so that the second reader depends on its own file and not on what the first
  // one loaded.
  clear_shared_cache();
  DocumentSearchWorker reader_b(b, "b", config_in(dir + "/cache"));
  reader_b.load_cache_file();
  // The key comes from the worker that wrote the entry. Two workers on the same unchanged PDF
  // build equal keys.
  EXPECT_EQ(reader_b.cached_bundle(wb.page_cache_key(0)).text, "from two");
}

TEST(SearchOcrCacheFile, FileOfTheEarlierSharedNameIsStillRead) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_legacy_name");
  const QString a = write_test_pdf(dir + "/report.pdf", {text_page("a")});
  DocumentSearchWorker wa(a, "a", config_in(dir + "/cache"));
  wa.store_record(wa.page_cache_key(0), "kept from before");
  wa.save_cache_file();
  // Moving the saved file to the shorter name leaves nothing under the present one, so the reader
  // can get the text only by trying the earlier name as well.
  ASSERT_TRUE(QFile::rename(wa.cache_file_path, search_ocr_cache_legacy_file_path(dir + "/cache", a)));
  clear_shared_cache();
  DocumentSearchWorker reader(a, "a", config_in(dir + "/cache"));
  reader.load_cache_file();
  EXPECT_EQ(reader.cached_bundle(reader.page_cache_key(0)).text, "kept from before");
}

// The search read its cache file from any folder, so text that another local user planted in
// a shared folder was searched as the document's own.
TEST(SearchOcrCacheFile, TextPlantedInAFolderOtherUsersCanWriteWasSearchedAsTheDocuments) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_planted");
  const QString pdf = write_test_pdf(dir + "/a.pdf", {text_page("a")});
  DocumentSearchWorker planter(pdf, "a", config_in(dir + "/cache"));
  planter.store_record(planter.page_cache_key(0), "planted");
  planter.save_cache_file();
  const QByteArray folder = QFile::encodeName(QFileInfo(planter.cache_file_path).absolutePath());
  // The same file is tried twice and the folder's mode is all that changes. Under 0777 the load
  // must ignore it; under 0755 the entry is found, which shows that the file was good and that the
  // first attempt left it in place.
  for (const mode_t mode : {0777, 0755}) {
    ASSERT_EQ(::chmod(folder.constData(), mode), 0);
    clear_shared_cache();
    DocumentSearchWorker reader(pdf, "a", config_in(dir + "/cache"));
    reader.load_cache_file();
    EXPECT_EQ(reader.cached_bundle(reader.page_cache_key(0)).hit, mode == 0755) << std::oct << mode;
  }
}

TEST(SearchOcrCacheFile, LoadIsLenient) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_lenient");
  const QString pdf = write_test_pdf(dir + "/a.pdf", {text_page("a")});
  DocumentSearchWorker probe(pdf, "a", config_in(dir));
  const SearchOcrCacheKey k0 = probe.page_cache_key(0);
  // Starts from a real key and changes the page alone, so the other parts match what the reader
  // builds later and each entry can be looked up.
  auto k = [&k0](int page) {
    SearchOcrCacheKey key = k0;
    key.page = page;
    return search_ocr_key_to_json(key);
  };
  // Dropping the last value leaves a key that is too short. Its entry has to be passed over
  // without ending the load.
  OrderedJson five = k(9);
  five.erase(five.size() - 1);
  // What can be read of an entry is kept. An empty list of boxes counts as no boxes, a dpi of 0 is
  // dropped while its boxes stay, and a height that is not a number costs the boxes but not the
  // text. The number 42 becomes the text "42", and a null or absent value becomes empty text that
  // still counts as a hit.
  OrderedJson entries = OrderedJson::array({
      {{"k", k(0)}, {"v", {{"t", "empty boxes"}, {"h", 10}, {"w", OrderedJson::array()}}}},
      {{"k", k(1)}, {"v", {{"t", "zero cd"}, {"h", 10}, {"w", {{"x", 1, 2, 3, 4}}}, {"cd", 0}}}},
      {{"k", k(2)}, {"v", {{"t", "bad height"}, {"h", "tall"}, {"w", {{"x", 1, 2, 3, 4}}}}}},
      {{"k", five}, {"v", "five key values"}},
      {{"k", k(3)}, {"v", nullptr}},
      {{"k", k(4)}, {"v", 42}},
      {{"k", k(5)}},
  });
  // The path and the time of saving are left out on purpose of the test: a file with the version
  // and the entries alone must load.
  write_json_file(probe.cache_file_path, OrderedJson{{"version", 2}, {"entries", entries}});
  clear_shared_cache();
  DocumentSearchWorker reader(pdf, "a", config_in(dir));
  reader.load_cache_file();
  const struct {
    int page;
    QString text;
    bool boxes;
    bool cd;
  } cases[] = {
      {0, "empty boxes", false, false}, {1, "zero cd", true, false}, {2, "bad height", false, false},
      {3, "", false, false},           {4, "42", false, false},     {5, "", false, false},
  };
  for (const auto& c : cases) {
    const SearchOcrBundle b = reader.cached_bundle(reader.page_cache_key(c.page));
    EXPECT_TRUE(b.hit) << c.page;
    EXPECT_EQ(b.text, c.text) << c.page;
    EXPECT_EQ(b.word_rects.has_value(), c.boxes) << c.page;
    EXPECT_EQ(b.coord_dpi.has_value(), c.cd) << c.page;
  }
  EXPECT_EQ(SearchOcrTextCache::instance().size(), 6u);  // the five-value key is skipped

  // A file that is not JSON loads nothing and breaks nothing.
  write_test_file(probe.cache_file_path, "{not json");
  clear_shared_cache();
  DocumentSearchWorker broken(pdf, "a", config_in(dir));
  broken.load_cache_file();
  EXPECT_EQ(SearchOcrTextCache::instance().size(), 0u);
}

// Building a worker must not touch the cache file, since that happens on the window's thread; the
// file is read when the run starts. The size of the shared cache directly after construction shows
// which of the two took place.
TEST(SearchOcrCacheFile, BuildingASearchReadTheWholeCacheFileOnTheGuiThread) {
  Capabilities caps;
  clear_shared_cache();
  const QString dir = make_test_dir("search_lazy_load");
  const QString pdf = write_test_pdf(dir + "/scan.pdf", {scanned_page()});
  {
    DocumentSearchWorker writer(pdf, "hello", config_in(dir));
    // Plain text without boxes is enough for the page to be listed as a match.
    writer.store_record(writer.page_cache_key(0), "hello from the file");
    writer.save_cache_file();
  }
  clear_shared_cache();
  // Built where the window builds it: nothing is read yet.
  DocumentSearchWorker worker(pdf, "hello", config_in(dir));
  EXPECT_EQ(SearchOcrTextCache::instance().size(), 0u);
  FakeRecognizer recognizer;
  recognizer.fail = true;  // only the file can find the page
  worker.recognize_page = recognizer.get();
  // The run reads it on its own thread.
  const auto run = run_worker(worker);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->matches, std::vector<int>({0}));

  // A later search of the unchanged file takes the map as it is; a changed file is read again.
  EXPECT_TRUE(SearchOcrTextCache::instance().holds_file(worker.cache_file_path,
                                                         SearchOcrTextMap::stamp_of_file(worker.cache_file_path)));
  // New content changes the file's stamp, which then no longer equals the one remembered at
  // loading. That difference is what makes the next load read the file again.
  write_test_file(worker.cache_file_path, "{}");
  EXPECT_FALSE(SearchOcrTextCache::instance().holds_file(worker.cache_file_path,
                                                          SearchOcrTextMap::stamp_of_file(worker.cache_file_path)));
}

TEST(SearchOcrCacheFile, PurgeRemovesTheGivenDocumentsOnly) {
  clear_shared_cache();
  SearchOcrCacheKey a{"/x/a.pdf", 1, 0, 200, false, "local"}, b{"/x/b.pdf", 1, 0, 200, false, "local"};
  SearchOcrTextCache::instance().store(a, SearchOcrCacheEntry::plain("a"));
  SearchOcrTextCache::instance().store(b, SearchOcrCacheEntry::plain("b"));
  // An empty list means no documents, not all of them: nothing is removed and the count is 0.
  EXPECT_EQ(DocumentSearchWorker::purge_search_ocr_text_cache_for_norm_paths({}), 0);
  // The paths are expected in the normalised form that the keys hold. The return value is the
  // number of entries removed.
  EXPECT_EQ(DocumentSearchWorker::purge_search_ocr_text_cache_for_norm_paths({"/x/a.pdf"}), 1);
  EXPECT_EQ(SearchOcrTextCache::instance().keys().size(), 1u);
  EXPECT_EQ(SearchOcrTextCache::instance().keys().front().path, "/x/b.pdf");
}

namespace {

// Page 1: a scanned form (a grey picture) whose filled field shows "Zhang kernel" at
// (72, 600)-(400, 640) through its appearance only; page 2: plain text.
QString write_filled_form_pdf(const QString& path) {
  const QByteArray helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  // The objects are numbered from 1 by their place in this list, and the references rely on it:
  // the field is 5, its appearance 6, the font 8 and the text of the second page 9. An object
  // inserted in the middle shifts the references after it.
  return write_test_file(
      path, pdf_from_objects({
                "<< /Type /Catalog /Pages 2 0 R >>",
                "<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 2 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << >> /Contents 4 0 R "
                "/Annots [5 0 R] >>",
                pdf_stream(QByteArray(), "0.5 g 50 50 500 700 re f"),
                "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Zhang kernel) /F 4 "
                "/Rect [72 600 400 640] /AP << /N 6 0 R >> >>",
                pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 328 40] /Resources << /Font << /F1 8 0 R >> >>",
                           "BT /F1 24 Tf 10 10 Td (Zhang kernel) Tj ET"),
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 8 0 R >> >> "
                "/Contents 9 0 R >>",
                helvetica,
                pdf_stream(QByteArray(), "BT /F1 24 Tf 72 700 Td (plain kernel words) Tj ET"),
            }));
}

}  // namespace

TEST(DocumentSearchWorker, FilledFormPageIsSearchedThroughItsFieldsTextNotRecognised) {
  Capabilities caps;
  clear_shared_cache();
  // The texts of pages are kept in a second shared cache. It is emptied so that the first keyword
  // has to read the PDF itself.
  SearchPageTextCache::instance().clear();
  const QString dir = make_test_dir("search_filled_form");
  const QString pdf = write_filled_form_pdf(dir + "/form.pdf");
  FakeRecognizer recognizer;
  for (const char* keyword : {"kernel", "ZHANG"}) {  // the second from the kept texts
    DocumentSearchWorker worker(pdf, keyword, config_in(dir));
    worker.recognize_page = recognizer.get();
    const Outcome out = run_worker(worker);
    ASSERT_TRUE(out.result) << keyword;
    // Only the first match is compared, because "kernel" also stands on the second page while
    // "ZHANG" does not.
    EXPECT_EQ(out.result->matches.front(), 0) << keyword;
    ASSERT_EQ(out.result->match_rects.count(0), 1u) << keyword;
    // The hits must be in page coordinates, inside the field's rectangle. The appearance draws its
    // text at (10, 10) in its own 328 by 40 box; the field has the same size and starts at (72,
    // 600), so the text begins at (82, 610) on the page.
    for (const PdfRect& r : out.result->match_rects.at(0)) {
      EXPECT_TRUE(r.l >= 72 && r.r <= 400 && r.b >= 600 && r.t <= 640) << keyword << " " << r.l << "," << r.b;
    }
    EXPECT_EQ(out.result->ocr_used_pages, 0) << keyword;
    for (const JobProgress& p : out.progress) EXPECT_FALSE(p.label.contains(QStringLiteral("OCR"))) << p.label.toStdString();
  }
  // The page's own content is just a grey picture, yet the field's text counts as text of the
  // page, so neither search asked for recognition.
  EXPECT_EQ(recognizer.calls, 0);
}
