// The opening plan of a path and the opening's work with the converter and the caches faked.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>
#include <vector>

#include "core/temp_dir.h"
#include "shell/open_plan.h"
#include "support/test_support.h"

// Pins down how a path becomes an opening plan and how that plan is then carried out. The first
// two tests call the planning functions directly and compare the results with expected values. The
// later ones feed a plan to run_open_work with lambdas standing in for the cache lookup, the
// converter and the UTF-8 copy. These lambdas write real files and record what they were asked, so
// the outcome, the loaded document and the requests can be checked together.
TEST(OpenPlan, EachPathGetsItsFormatConverterCacheAndOwner) {
  const struct {
    const char* path;
    DocumentFormat format;
    const char* name;
    std::optional<ConversionJobKind> converter;
    CacheLookup cache;
    LoadedCopy copy;
    bool utf8_copy;
    // True when the plan carries a progress title. The .webp row shows that this is separate from
    // having a converter: it is converted, yet its title stays empty.
    bool window;
  } cases[] = {
      {"/d/Book.EPUB", DocumentFormat::Epub, "epub", ConversionJobKind::Epub, CacheLookup::Epub, LoadedCopy::Kept, false, true},
      {"/d/notes.md", DocumentFormat::Markdown, "md", ConversionJobKind::Markdown, CacheLookup::MarkdownStory, LoadedCopy::Kept, false, true},
      {"/d/n.Markdown", DocumentFormat::Markdown, "md", ConversionJobKind::Markdown, CacheLookup::MarkdownStory, LoadedCopy::Kept, false, true},
      {"/d/a.xps", DocumentFormat::Mupdf, "mupdf", ConversionJobKind::Mupdf, CacheLookup::Mupdf, LoadedCopy::Kept, false, true},
      {"/d/a.TXT", DocumentFormat::Mupdf, "mupdf", ConversionJobKind::Mupdf, CacheLookup::Mupdf, LoadedCopy::Kept, true, true},
      {"/d/p.webp", DocumentFormat::Image, "image", ConversionJobKind::Image, CacheLookup::None, LoadedCopy::Temporary, false, false},
      {"/d/x.PDF", DocumentFormat::Pdf, "pdf", std::nullopt, CacheLookup::None, LoadedCopy::Source, false, false},
      {"/d/letter.docx", DocumentFormat::Unsupported, "pdf", std::nullopt, CacheLookup::None, LoadedCopy::Source, false, false},
      {"/d/no_extension", DocumentFormat::Unsupported, "pdf", std::nullopt, CacheLookup::None, LoadedCopy::Source, false, false},
  };
  for (const auto& c : cases) {
    const OpenPlan plan = plan_open(c.path);
    // The path keeps its spelling even though the format match ignores case: /d/Book.EPUB is
    // planned as Epub but still reported as Book.EPUB.
    EXPECT_EQ(plan.filepath, c.path);
    EXPECT_EQ(plan.format, c.format) << c.path;
    // Unsupported shares the name "pdf" with Pdf, so the name alone cannot tell the two apart; the
    // format has to be compared as well.
    EXPECT_EQ(document_format_name(plan.format), c.name) << c.path;
    EXPECT_EQ(plan.converter, c.converter) << c.path;
    EXPECT_EQ(plan.cache, c.cache) << c.path;
    EXPECT_EQ(plan.copy, c.copy) << c.path;
    EXPECT_EQ(plan.utf8_copy_first, c.utf8_copy) << c.path;
    EXPECT_EQ(!plan.progress_title.isEmpty(), c.window) << c.path;
    // needs_mupdf follows the cache, not the converter. The .webp row has a converter but no
    // cache, so it expects false.
    EXPECT_EQ(plan.needs_mupdf, c.cache != CacheLookup::None) << c.path;
    if (c.converter) {
      EXPECT_FALSE(plan.failure_title.isEmpty()) << c.path;
    }
  }
  // A relative path is made absolute in the plan, resolved against the current directory.
  EXPECT_EQ(plan_open("rel/book.epub").filepath, QFileInfo("rel/book.epub").absoluteFilePath());
  // A PDF's own plan has neither converter nor cache; repair_plan supplies both for the second
  // attempt.
  const OpenPlan repair = repair_plan(plan_open("/d/x.pdf"));
  EXPECT_EQ(repair.converter, ConversionJobKind::RepairPdf);
  EXPECT_EQ(repair.cache, CacheLookup::RepairedPdf);
  EXPECT_EQ(repair.progress_title, QString::fromUtf8("文档转换"));
}

TEST(OpenPlan, ACopyIsKeptOnlyWhenThePlanKeepsItAndItIsACacheFile) {
  // The two paths share one file name and differ only in the directory, so a different answer for
  // them can come only from where the file lies.
  const QString cached = olven_temp_dir() + "/olven_epub_cache/epub_0123_1700000000_w600h800f18.pdf";
  const QString elsewhere = olven_temp_dir() + "/elsewhere/epub_0123_1700000000_w600h800f18.pdf";
  EXPECT_EQ(copy_ownership(plan_open("/d/b.epub"), cached).copy, LoadedCopy::Kept);
  EXPECT_FALSE(copy_ownership(plan_open("/d/b.epub"), cached).keep_note.isEmpty());
  EXPECT_EQ(copy_ownership(plan_open("/d/b.epub"), elsewhere).copy, LoadedCopy::Temporary);
  // The file lies in the cache directory, yet the copy is Temporary: the location does not
  // override a plan that does not keep its copy.
  EXPECT_EQ(copy_ownership(plan_open("/d/p.png"), cached).copy, LoadedCopy::Temporary);
}

namespace {

// Keeps the label texts in the order they arrive and drops maximum and value. The cancelled flag
// is set by the test before the run and does not change by itself, so a run sees the same answer
// at every check.
class RecordingProgress : public ConversionProgress {
 public:
  void set_label_text(const QString& text) override { labels << text; }
  void set_maximum(int) override {}
  void set_value(int) override {}
  int maximum() const override { return 0; }
  bool is_cancelled() const override { return cancelled; }
  QStringList labels;
  bool cancelled = false;
};

// Shared by both fakes. The lookup reads None as a miss, Pdf as a good file and anything else as a
// damaged one. The converter succeeds on Pdf and Damaged, reports Cancelled as such and turns the
// rest into OpenFailed.
enum class Answer { Pdf, Damaged, Fails, Cancelled, None };

}  // namespace

// What the work does with each answer of the cache and of the converter: the document it
// loads, the conversions it asks for and what it answers.
TEST(OpenWork, CacheConverterAndRepairAnswersLeadToOneOutcome) {
  const QString dir = make_test_dir("open_work");
  const QString cache_dir = olven_temp_dir() + "/olven_epub_cache";
  const QByteArray pdf = make_test_pdf({TestPdfPage{}, TestPdfPage{}});
  const struct {
    const char* name;
    const char* source;
    Answer cached;
    std::vector<Answer> conversions;  // the converter's answers, in turn
    bool cancelled_before;
    OpenOutcomeKind outcome;
    std::vector<ConversionJobKind> asked;  // the conversions asked for
    bool loads_cache_name;                 // the document is loaded from the cache's name
  } cases[] = {
      {"cache hit", "book.epub", Answer::Pdf, {}, false, OpenOutcomeKind::Opened, {}, true},
      {"converted", "book.epub", Answer::None, {Answer::Pdf}, false, OpenOutcomeKind::Opened, {ConversionJobKind::Epub}, true},
      {"damaged cache converted again", "book.epub", Answer::Damaged, {Answer::Pdf}, false, OpenOutcomeKind::Opened,
       {ConversionJobKind::Epub}, true},
      {"conversion fails", "book.epub", Answer::None, {Answer::Fails}, false, OpenOutcomeKind::ConversionFailed,
       {ConversionJobKind::Epub}, false},
      {"conversion cancelled", "book.epub", Answer::None, {Answer::Cancelled}, false, OpenOutcomeKind::Cancelled,
       {ConversionJobKind::Epub}, false},
      {"cancelled before converting", "book.epub", Answer::None, {Answer::Pdf}, true, OpenOutcomeKind::Cancelled, {}, false},
      {"converted copy unreadable", "book.epub", Answer::None, {Answer::Damaged}, false, OpenOutcomeKind::Unopenable,
       {ConversionJobKind::Epub}, false},
      {"good pdf", "good.pdf", Answer::None, {}, false, OpenOutcomeKind::Opened, {}, false},
      {"broken pdf repaired", "broken.pdf", Answer::None, {Answer::Pdf}, false, OpenOutcomeKind::Opened,
       {ConversionJobKind::RepairPdf}, true},
      {"broken pdf not repaired", "broken.pdf", Answer::None, {Answer::Fails}, false, OpenOutcomeKind::Unopenable,
       {ConversionJobKind::RepairPdf}, false},
      {"broken pdf repair cancelled", "broken.pdf", Answer::None, {Answer::Cancelled}, false, OpenOutcomeKind::Cancelled,
       {ConversionJobKind::RepairPdf}, false},
  };
  write_test_file(dir + "/book.epub", "not looked at");
  write_test_file(dir + "/good.pdf", pdf);
  // The header is there but no PDF body follows, so loading fails and the work has to turn to the
  // repair conversion.
  write_test_file(dir + "/broken.pdf", "%PDF-1.7 broken");
  for (const auto& c : cases) {
    // Each case gets its own file, for example epub_cache-hit_1_w.pdf, so a copy written by one
    // case cannot satisfy another. The directory and the epub_ prefix give it the form of a cache
    // file, which the Kept check below depends on.
    const QString cache_name = cache_dir + "/epub_" + QString::fromUtf8(c.name).replace(' ', '-') + "_1_w.pdf";
    size_t next = 0;
    std::vector<ConversionJobKind> asked;
    OpenWorkServices services;
    services.look_up = [&](CacheLookup, const QString&) -> std::optional<QString> {
      if (c.cached == Answer::None) return std::nullopt;
      // A hit must leave a file on disk because the work really loads it. With Damaged the load
      // fails, and the converter then overwrites the same name with a good PDF.
      write_test_file(cache_name, c.cached == Answer::Pdf ? pdf : QByteArray("damaged"));
      return cache_name;
    };
    services.convert = [&](const ConversionRequest& request, ConversionProgress*) {
      // Recorded before the answer is chosen, so failed and cancelled conversions count too.
      asked.push_back(request.kind);
      ConversionResult r;
      // Answers are used in turn, and once they run out every further request fails. An unexpected
      // second conversion therefore shows up in asked instead of reading past the vector.
      const Answer a = next < c.conversions.size() ? c.conversions[next++] : Answer::Fails;
      if (a == Answer::Pdf || a == Answer::Damaged) {
        write_test_file(cache_name, a == Answer::Pdf ? pdf : QByteArray("damaged"));
        r.ok = true;
        r.pdf_path = cache_name;
      } else {
        r.error = "no";
        r.kind = a == Answer::Cancelled ? ConversionErrorKind::Cancelled : ConversionErrorKind::OpenFailed;
      }
      return r;
    };
    services.utf8_copy = [](const QString& p) { return p; };
    RecordingProgress progress;
    // With the flag set in advance, the Pdf answer listed for that case must stay unused, which
    // the empty asked list proves.
    progress.cancelled = c.cancelled_before;
    const OpenPlan plan = plan_open(dir + "/" + c.source);
    const OpenOutcome out = run_open_work(plan, 300, progress, services);
    EXPECT_EQ(out.kind, c.outcome) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(out.document != nullptr, c.outcome == OpenOutcomeKind::Opened) << c.name;
    if (out.document) {
      EXPECT_EQ(out.document->get_page_count(), 2) << c.name;
      // The document keeps the path the user opened, even when its pages come from a cache file;
      // loaded_path holds the latter.
      EXPECT_EQ(out.document->filepath, plan.filepath) << c.name;
      EXPECT_EQ(out.document->loaded_path == cache_name, c.loads_cache_name) << c.name;
      // A cache file's copy stays when the document closes; the user's own file is no copy.
      EXPECT_EQ(out.document->loaded_copy(), c.loads_cache_name ? LoadedCopy::Kept : LoadedCopy::Source) << c.name;
    }
    if (c.outcome == OpenOutcomeKind::ConversionFailed) {
      EXPECT_EQ(out.error, "no") << c.name;
    }
    // A copy that cannot be opened is not left for the next opening.
    if (c.outcome == OpenOutcomeKind::Unopenable) {
      // In the unreadable copy case the fake converter has written "damaged" here and reported
      // success, so the work itself must have removed the file.
      EXPECT_FALSE(QFileInfo::exists(cache_name)) << c.name;
    }
    // The first report, which opens the progress window, names the conversion.
    if (!c.asked.empty()) {
      const OpenPlan& converting = c.asked[0] == ConversionJobKind::RepairPdf ? repair_plan(plan) : plan;
      // value(0) gives an empty string when no label was recorded, so a missing report fails the
      // comparison instead of indexing an empty list.
      EXPECT_EQ(progress.labels.value(0), converting.progress_label) << c.name;
    }
  }
}

TEST(OpenWork, ATextIsConvertedFromItsUtf8Copy) {
  const QString dir = make_test_dir("open_work_text");
  const QString txt = write_test_file(dir + "/notes.txt", "x");
  const QString copy = olven_temp_dir() + "/olven_mupdf_cache/mupdf_txt_0_1.pdf";
  QString converted_from;
  OpenWorkServices services;
  services.look_up = [&](CacheLookup cache, const QString& source) -> std::optional<QString> {
    EXPECT_EQ(cache, CacheLookup::Mupdf);
    // The lookup is asked about the UTF-8 copy, not the user's file, so the copy has to be made
    // before the cache is consulted.
    EXPECT_EQ(source, dir + "/notes.utf8.txt");
    return std::nullopt;
  };
  services.utf8_copy = [&](const QString& p) {
    EXPECT_EQ(p, txt);
    return dir + "/notes.utf8.txt";
  };
  services.convert = [&](const ConversionRequest& request, ConversionProgress*) {
    converted_from = request.source_path;
    // The second argument of run_open_work, 250 here, must reach the converter unchanged as
    // xps_dpi.
    EXPECT_EQ(request.xps_dpi, 250);
    write_test_pdf(copy, {TestPdfPage{}});
    ConversionResult r;
    r.ok = true;
    r.pdf_path = copy;
    return r;
  };
  RecordingProgress progress;
  const OpenOutcome out = run_open_work(plan_open(txt), 250, progress, services);
  // An assertion, not an expectation, since the lines below dereference the document, which is
  // null for other outcomes.
  ASSERT_EQ(out.kind, OpenOutcomeKind::Opened);
  EXPECT_EQ(converted_from, dir + "/notes.utf8.txt");
  EXPECT_EQ(out.document->source_format, "mupdf");
  // The intermediate copy stays internal: the document is still known by the original text file.
  EXPECT_EQ(out.document->filepath, txt);
}
