// Pages scanned sideways or upside down: the engine finds their orientation, reads them
// upright and gives the boxes in the pixels of the picture as it was given; and the OCR cache
// keeps a page recognised at one view rotation apart from another.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTransform>

#include <atomic>

#include "core/page_renderer.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_page_job.h"
#include "ocr/ocr_text_share.h"
#include "ocr/windows_ocr.h"
#include "platform/capabilities.h"
#include "platform/local_ocr_engine.h"
#include "support/test_support.h"

TEST(OcrTurnedPage, BoxesOfATurnedPictureMapBack) {
  // A 100 x 60 picture; the box (10, 20, 30, 5) of it, turned clockwise, then back.
  const LocalOcrRect box{10, 20, 30, 5};
  struct Case {
    int degrees;
    LocalOcrRect turned;  // where the box lies in the turned picture
  };
  const Case cases[] = {
      {0, {10, 20, 30, 5}},
      {90, {35, 10, 5, 30}},   // (x, y) -> (60 - y, x)
      {180, {60, 35, 30, 5}},  // (x, y) -> (100 - x, 60 - y)
      {270, {20, 60, 5, 30}},  // (x, y) -> (y, 100 - x)
  };
  for (const Case& c : cases) {
    const LocalOcrRect back = local_ocr_rect_before_turn(c.turned, c.degrees, 100, 60);
    EXPECT_DOUBLE_EQ(back.x, box.x) << c.degrees;
    EXPECT_DOUBLE_EQ(back.y, box.y) << c.degrees;
    EXPECT_DOUBLE_EQ(back.width, box.width) << c.degrees;
    EXPECT_DOUBLE_EQ(back.height, box.height) << c.degrees;
  }
  // The bitmap turn agrees with the mapping: a dark pixel at the box's corner lands there.
  QImage img(100, 60, QImage::Format_Grayscale8);
  img.fill(255);
  img.setPixel(10, 20, 0);
  const LocalOcrBitmap b = LocalOcrBitmap::from_image(img.convertToFormat(QImage::Format_RGB32));
  const LocalOcrBitmap t = b.turned_clockwise(90);
  ASSERT_EQ(t.width(), 60);
  ASSERT_EQ(t.height(), 100);
  EXPECT_EQ(t.pixels()[10 * t.bytes_per_line() + (60 - 1 - 20)], 0);
}

// Before, a page scanned sideways was recognised as it lay: 0.2 % of its Chinese text.
TEST(OcrTurnedPage, ARealPageTurnedEachWayIsReadUpright) {
  const QString manual = real_document(QStringLiteral("maint-guide.zh-cn.pdf"));
  if (manual.isEmpty()) GTEST_SKIP() << "the real documents are not installed";
  if (!local_ocr_orientation_probe().isEmpty()) {
    if (qEnvironmentVariableIsSet("CI")) FAIL() << qPrintable(local_ocr_orientation_probe());
    GTEST_SKIP() << qPrintable(local_ocr_orientation_probe());
  }
  const PdfiumOpenResult opened = open_pdfium_document_safe(manual, 1);
  ASSERT_TRUE(opened.doc);
  PageRenderRequest r;
  r.handle = opened.doc;
  r.first_page = 13;
  r.zoom = 200.0 / 72;
  const PageRenderResult drawn = render_pages(r);
  ASSERT_TRUE(drawn.ok());
  // The top half of the page: enough text to tell its orientation.
  const QImage upright = drawn.image.copy(0, 0, drawn.image.width(), drawn.image.height() / 2);
  const QString source = page_text(opened.doc, 13).text();
  // Through the page pipeline, as page OCR reads it: one recognition for each way.
  const bool saved = WINDOWS_OCR_AVAILABLE;
  WINDOWS_OCR_AVAILABLE = true;
  auto read = [&](const QImage& img) {
    QImage with_dpi = img;
    with_dpi.setDotsPerMeterX(7874);  // 200 dpi
    with_dpi.setDotsPerMeterY(7874);
    return run_windows_ocr(with_dpi);
  };
  const WindowsOcrOutput straight = read(upright);
  EXPECT_EQ(straight.upright_turn, 0);
  const int straight_kept = ocr_text_share(source, straight.text).cjk.kept;
  ASSERT_GT(straight_kept, 200);
  for (const int turn : {90, 180, 270}) {
    SCOPED_TRACE(turn);
    const QImage turned = upright.transformed(QTransform().rotate(turn));
    const WindowsOcrOutput result = read(turned);
    // Turned back as the command line turns it (`--psm 1`), also when its orientation is less
    // sure than tesseract's margin: before, such a page was read as vertical Chinese lines.
    EXPECT_EQ((result.upright_turn + turn) % 360, 0) << result.upright_turn;
    const OcrPageShare share = ocr_text_share(source, result.text);
    EXPECT_GE(share.cjk.kept, straight_kept * 95 / 100) << qPrintable(result.text);
    EXPECT_GE(share.cjk.in_order, straight_kept * 90 / 100) << "lines in the upright order";
    // The boxes are in the turned picture: inside it, and lines run as the picture runs.
    int tall = 0, words = 0;
    for (const OcrPixelRect& w : result.rects) {
      EXPECT_GE(w.left, -1);
      EXPECT_GE(w.top, -1);
      EXPECT_LE(w.left + w.width, turned.width() + 1);
      EXPECT_LE(w.top + w.height, turned.height() + 1);
      ++words;
      if (w.text.size() > 3 && w.height > w.width) ++tall;
    }
    ASSERT_GT(words, 50);
    if (turn == 180) EXPECT_LT(tall, words / 10);
    else EXPECT_GT(tall, 0) << "long words stand upright in a sideways picture";
  }
  WINDOWS_OCR_AVAILABLE = saved;
}

// Before, the cache key had no rotation: a page recognised while the view showed it sideways
// was served again after the reader turned it upright.
TEST(OcrTurnedPage, ARecordMadeAtOneViewRotationIsNotServedForAnother) {
  QTemporaryDir dir;
  TestPdfPage page;
  page.texts.push_back({72, 700, 24, QStringLiteral("scan")});
  const QString pdf = write_test_pdf(dir.filePath("turned.pdf"), {page});
  const bool saved = WINDOWS_OCR_AVAILABLE;
  WINDOWS_OCR_AVAILABLE = true;
  std::atomic<int> runs{0};
  OcrPageJobServices services;
  services.local_ocr = [&](const QImage& img, bool) {
    ++runs;
    return WindowsOcrOutput{img.width() > img.height() ? QStringLiteral("sideways") : QStringLiteral("upright"), {}};
  };
  OcrConfig config;
  config.ocr_dpi = 100;
  config.cache_dir = dir.path();
  OcrCacheState cache;
  auto run = [&](int rotation) {
    OcrPageJobSpec spec;
    spec.pdfium_path = pdf;
    spec.cache_filepath = pdf;
    spec.ocr_dpi = 100;
    spec.rotation = rotation;
    spec.memory_cache = cache.ocr_cache_copy(pdf);
    const OcrPageJobOutcome out = run_ocr_page_job(spec, services);
    EXPECT_FALSE(out.failed);
    const OcrPageResult one = out.result.results.at(0);
    cache.merge_page_result(pdf, 0, &one, config, false);
    return one;
  };
  EXPECT_EQ(run(90).text, "sideways");
  EXPECT_EQ(run(0).text, "upright") << "recognised again, not the sideways record";
  EXPECT_EQ(runs, 2);
  const OcrPageResult again = run(0);
  EXPECT_TRUE(again.cache_hit);
  EXPECT_EQ(again.text, "upright");
  EXPECT_TRUE(run(90).cache_hit);
  EXPECT_EQ(runs, 2);
  WINDOWS_OCR_AVAILABLE = saved;
}
