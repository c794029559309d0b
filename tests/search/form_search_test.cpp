// A search of a filled-in form and a page of notes finds the field values and the notes' words
// as text (nothing recognised), with hit rectangles where they are drawn, on the first search and
// on the second from the kept page texts.
#include <gtest/gtest.h>

#include "platform/capabilities.h"
#include "search/document_search_worker.h"
#include "search/search_ocr_cache.h"
#include "search/search_page_texts.h"
#include "support/form_pdfs.h"
#include "support/test_support.h"

TEST(FormSearch, FieldValuesAndNotesAreFoundWithTheirBoxesFirstAndFromTheKeptTexts) {
  OCR_AVAILABLE = true;
  WINDOWS_OCR_AVAILABLE = true;
  SearchOcrTextCache::instance().clear();
  SearchPageTextCache::instance().clear();
  const QString dir = make_test_dir("form_search");
  const QString pdf = write_test_file(dir + "/form.pdf", make_form_and_notes_pdf());
  OcrConfig config;
  config.cache_dir = dir;
  struct Case {
    const char* keyword;
    int page;
    PdfRect box;  // the annotation's rectangle
  } cases[] = {
      {"Springfield", 0, {150, 602, 480, 630}},  // a value whose appearance the reader makes
      {"lovelace", 0, {150, 662, 480, 690}},
      {"Send form", 0, {150, 240, 270, 270}},    // a button's caption
      {"totals", 1, {72, 600, 372, 640}},        // a note with its appearance
      {"second remark", 1, {72, 500, 372, 540}}, // and one without
  };
  for (int round = 0; round < 2; ++round) {  // the second from the kept texts
    for (const Case& c : cases) {
      DocumentSearchWorker worker(pdf, QString::fromUtf8(c.keyword), config);
      int recognised = 0;
      worker.recognize_page = [&recognised](const QImage&, bool) {
        ++recognised;
        return SearchRecognition{};
      };
      JobContext ctx(1, JobKind::Search, worker.cancel_token(), [](const JobProgress&) {});
      const DocumentSearchResult result = worker.run(ctx);
      EXPECT_EQ(result.matches, std::vector<int>({c.page})) << c.keyword << " round " << round;
      ASSERT_EQ(result.match_rects.count(c.page), 1u) << c.keyword;
      for (const PdfRect& r : result.match_rects.at(c.page)) {
        EXPECT_TRUE(r.l >= c.box.l - 1 && r.r <= c.box.r + 1 && r.b >= c.box.b - 1 && r.t <= c.box.t + 1)
            << c.keyword << ": " << r.l << "," << r.b << " " << r.r << "," << r.t;
      }
      EXPECT_EQ(recognised, 0) << c.keyword;
    }
  }
}
