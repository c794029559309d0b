// The default OCR switch of a newly opened document: the sample pages and the three PDF rules.
#include <gtest/gtest.h>

#include <QFileInfo>

#include <map>
#include <memory>

#include "core/pdf_document.h"
#include "ocr/ocr_default_decision.h"
#include "support/test_support.h"

// Checks whether OCR starts switched on for a newly opened document, working from the page sampler
// up to loaded files. The sampler's indices are tested first, then the PDF rules run against a
// lambda that supplies page text, so that table needs no file and can count its reads. The last
// test writes real PDFs and asks about loaded documents, where the source format and a missing
// document or handle also decide the answer.
TEST(OcrDefaultDecision, SampleIndicesSpreadOverLongDocuments) {
  std::vector<int> forty = _doc_text_layer_scan_page_indices(40);
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(forty.front(), 0);
  EXPECT_EQ(forty.back(), 39);

  const std::vector<int> forty_one = _doc_text_layer_scan_page_indices(41);
  // Index 19 gives 19.49 and rounds to 19, index 20 gives 20.51 and rounds to 21, so page 20 is
  // the one left out.
  ASSERT_EQ(forty_one.size(), 40u) << "round(i * 40 / 39) stays distinct";
  EXPECT_EQ(forty_one.front(), 0);
  EXPECT_EQ(forty_one.back(), 40);
  EXPECT_TRUE(std::is_sorted(forty_one.begin(), forty_one.end()));

  const std::vector<int> hundred = _doc_text_layer_scan_page_indices(100);
  ASSERT_EQ(hundred.size(), 40u);
  const std::vector<int> head(hundred.begin(), hundred.begin() + 6);
  // The step is 99 / 39, about 2.54: 2.54, 5.08, 7.62, 10.15 and 12.69 round to 3, 5, 8, 10 and
  // 13.
  EXPECT_EQ(head, (std::vector<int>{0, 3, 5, 8, 10, 13}));
  const std::vector<int> tail(hundred.end() - 3, hundred.end());
  EXPECT_EQ(tail, (std::vector<int>{94, 96, 99}));
  EXPECT_EQ(_doc_text_layer_scan_page_indices(1), std::vector<int>{0});
  EXPECT_TRUE(_doc_text_layer_scan_page_indices(0).empty());
}

TEST(OcrDefaultDecision, PdfRulesTable) {
  using Texts = std::map<int, QString>;  // pages not listed have no text
  struct Case {
    const char* why;
    int pages;
    Texts texts;
    int failing_page;  // -1: every read works
    bool expected;
  };
  auto same = [](int n, const QString& t) {
    Texts m;
    for (int i = 0; i < n; ++i) m[i] = t;
    return m;
  };
  Texts varied;
  // Pages 0 to 10 get lengths 3 to 13, so the front pages never look like one repeated
  // placeholder. Of the 40 samples from 100 pages, only 0, 3, 5, 8 and 10 fall on them.
  for (int i = 0; i < 11; ++i) varied[i] = QString(i + 3, QChar('x'));
  Texts twenty_of_forty;
  for (int i = 0; i < 40; i += 2) twenty_of_forty[i] = QString(i + 1, QChar('y'));
  twenty_of_forty[1] = "front";  // the front pages differ in length
  // Page 1 was added, so page 38 goes: 20 of the 40 sampled pages have text, the boundary itself.
  twenty_of_forty.erase(38);
  const Case cases[] = {
      {"a one-page PDF with text: off", 1, {{0, "Hello"}}, -1, false},
      {"no text on the first four pages: on", 10, {{5, "late text"}}, -1, true},
      {"a failure while reading the front pages counts as no text layer", 10, same(10, "abc"), 0, true},
      {"the same 12-character placeholder on the front pages: on", 100, same(4, "scanned page"), -1, true},
      {"text of differing lengths on 11 of 100 pages: 5 of 40 samples, on", 100, varied, -1, true},
      {"text on exactly half of the samples stays off", 40, twenty_of_forty, -1, false},
      {"a failure in the sparse rule counts as not sparse", 100, varied, 99, false},
      {"a normal book: off", 60, [] {
         Texts m;
         for (int i = 0; i < 60; ++i) m[i] = QString(50 + i, QChar('z'));
         return m;
       }(), -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int reads = 0;
    const bool on = _doc_should_default_enable_ocr_pdf(c.pages, [&](int i) -> std::optional<QString> {
      ++reads;
      // Page 0 fails during the front reads. Page 99 is the last sample of 100 pages, so its
      // failure arrives only in the sparse rule.
      if (i == c.failing_page) return std::nullopt;
      auto it = c.texts.find(i);
      // A page without text is an empty string, distinct from the nullopt of a failed read.
      return it == c.texts.end() ? QString() : it->second;
    });
    EXPECT_EQ(on, c.expected);
    EXPECT_LE(reads, 4 + 40) << "each page is read once at most";
  }
}

TEST(OcrDefaultDecision, DocumentsByTheirSourceAndTextLayer) {
  const QString dir = make_test_dir("ocr_default_docs");
  // Front pages of equal length would read as a placeholder: the pages differ.
  std::vector<TestPdfPage> text_pages(3);
  for (int i = 0; i < 3; ++i) text_pages[i].texts.push_back({72, 700, 20, QString("Page %1 text").arg(QString(i + 1, 'x'))});
  TestPdfPage scan_page;
  // The page holds a drawn rectangle and no text, which is how a scan looks to the text reader.
  scan_page.rects.push_back({50, 50, 400, 600, Qt::darkGray});
  auto open = [](const QString& path, const QString& format) {
    auto doc = std::make_shared<PDFDocument>(QFileInfo(path).absoluteFilePath(), format);
    EXPECT_TRUE(doc->load_pdf());
    return doc;
  };
  const auto text_doc = open(write_test_pdf(dir + "/text.pdf", text_pages), "pdf");
  const auto scan_doc = open(write_test_pdf(dir + "/scan.pdf", {scan_page, scan_page}), "pdf");
  EXPECT_FALSE(_doc_default_enable_ocr(text_doc.get(), QString()));
  EXPECT_TRUE(_doc_default_enable_ocr(scan_doc.get(), QString()));
  EXPECT_TRUE(_doc_default_enable_ocr(text_doc.get(), "image")) << "an image is on without reading any text";
  EXPECT_FALSE(_doc_default_enable_ocr(nullptr, "pdf"));
  // load_pdf() is deliberately not called on this one, although its file exists and has text.
  PDFDocument unloaded(dir + "/text.pdf");
  EXPECT_FALSE(_doc_default_enable_ocr(&unloaded, QString())) << "no handle: off";
}
