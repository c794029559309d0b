// Pages for OCR through the one page renderer: size at the asked scale, rotation, failures.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "core/pdf_document.h"
#include "ocr/ocr_page_render.h"
#include "support/test_support.h"

TEST(OcrPageRender, RendersAPrivateHandleAtTheScaleAndRotation) {
  TestPdfPage page;
  page.rects.push_back({0, 0, 612, 100, Qt::black});  // a dark band at the bottom
  const QString pdf = write_test_pdf(make_test_dir("ocr_page_render") + "/p.pdf", {page});
  const PdfiumOpenResult opened = open_pdfium_document_safe(pdf, 1);
  ASSERT_TRUE(opened.doc);
  const double scale = 264.0 / 72;
  PageRenderRequest r = ocr_page_render_request(0, 0, scale);
  r.handle = opened.doc;
  const PageRenderResult upright = render_page_for_ocr({}, r);
  ASSERT_FALSE(upright.image.isNull()) << upright.message.toStdString();
  EXPECT_NEAR(upright.image.width(), 612 * scale, 1);
  EXPECT_NEAR(upright.image.height(), 792 * scale, 1);
  EXPECT_LT(qGray(upright.image.pixel(upright.image.width() / 2, upright.image.height() - 5)), 60);
  // The picture says the resolution it was drawn at: the engine sizes its layout by it.
  EXPECT_NEAR(upright.image.dotsPerMeterX() * 0.0254, 264, 0.5);
  EXPECT_NEAR(upright.image.dotsPerMeterY() * 0.0254, 264, 0.5);
  r.rotation = 90;
  const PageRenderResult turned = render_page_for_ocr({}, r);
  EXPECT_NEAR(turned.image.width(), 792 * scale, 1);
  r.first_page = 3;
  const PageRenderResult missing = render_page_for_ocr({}, r);
  EXPECT_TRUE(missing.image.isNull());
  EXPECT_EQ(missing.error, PageRenderError::PageLoadFailed) << "the kind reaches OCR";
  EXPECT_FALSE(ocr_render_failure_text(missing).isEmpty());
}
