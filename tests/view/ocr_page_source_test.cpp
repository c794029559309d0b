// Pages for OCR through the one page renderer: size at the asked scale, rotation, failures.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "core/pdf_document.h"
#include "support/test_support.h"
#include "view/ocr_page_source.h"

// One request is reused for three renders of a one-page PDF: upright, turned by 90 degrees, then
// with a page index past the end, which must give an error text and no image.
TEST(OcrPageSource, RendersAPrivateHandleAtTheScaleAndRotation) {
  TestPdfPage page;
  page.rects.push_back({0, 0, 612, 100, Qt::black});  // a dark band at the bottom
  const QString pdf = write_test_pdf(make_test_dir("ocr_page_source") + "/p.pdf", {page});
  const PdfiumOpenResult opened = open_pdfium_document_safe(pdf, 1);
  ASSERT_TRUE(opened.doc);
  OcrPageRenderRequest r;
  r.handle = opened.doc;
  r.scale = 264.0 / 72;
  const OcrPageRenderOutcome upright = render_page_for_ocr(r);
  ASSERT_FALSE(upright.image.isNull()) << upright.error.toStdString();
  EXPECT_NEAR(upright.image.width(), 612 * r.scale, 1);
  EXPECT_NEAR(upright.image.height(), 792 * r.scale, 1);
  // PDF y grows upwards and image y downwards, so the band from 0 to 100 points fills about the
  // last 366 rows, and this pixel lies inside it.
  EXPECT_LT(qGray(upright.image.pixel(upright.image.width() / 2, upright.image.height() - 5)), 60);
  r.rotation = 90;
  const OcrPageRenderOutcome turned = render_page_for_ocr(r);
  EXPECT_NEAR(turned.image.width(), 792 * r.scale, 1);
  r.page_index = 3;
  const OcrPageRenderOutcome missing = render_page_for_ocr(r);
  EXPECT_TRUE(missing.image.isNull());
  EXPECT_FALSE(missing.error.isEmpty());
}
