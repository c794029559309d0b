// The one page renderer: single pages, pairs of unequal pages, crops, caps, cancel and typed
// errors; and the document's session values, which never wait for a render.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "support/test_support.h"
#include "view/highlight_overlay.h"
#include "view/pdf_page_widget.h"

namespace {

const QColor GREY = QColor::fromRgb(PAGE_PAIR_BACKGROUND);

TestPdfPage page_of(double w, double h, std::optional<QColor> corner = std::nullopt) {
  TestPdfPage p;
  p.width = w;
  p.height = h;
  if (corner) p.rects.push_back({0, 0, w / 4, h / 4, *corner});  // bottom-left quarter
  return p;
}

std::shared_ptr<PDFDocument> open_doc(const std::vector<TestPdfPage>& pages) {
  static int n = 0;
  const QString path = write_test_pdf(make_test_dir(QStringLiteral("renderer%1").arg(++n)) + "/doc.pdf", pages);
  auto doc = std::make_shared<PDFDocument>(path);
  EXPECT_TRUE(doc->load_pdf());
  return doc;
}

// A scanned page: one picture of w × h pixels (grey text-like bars on white, stored losslessly
// as a scanner's PDF does) over a page of w_pt × h_pt points, with `content` drawn after it.
struct ScanPage {
  int w = 1200, h = 1600;
  double w_pt = 300, h_pt = 400;
  int rotate = 0;
  QByteArray place = "1 0 0 1 0 0 cm";  // extra placement before the picture's own scale
  QByteArray content;                   // drawn after the picture
};

std::shared_ptr<PDFDocument> open_scan(const ScanPage& page) {
  QImage pixels(page.w, page.h, QImage::Format_RGB888);
  pixels.fill(Qt::white);
  for (int y = 40; y + 30 < page.h; y += 70) {
    for (int x = 40 + (y * 7) % 90; x + 20 < page.w; x += 37 + (x * y) % 23)
      for (int yy = y; yy < y + 30; ++yy)
        for (int xx = x; xx < std::min(page.w, x + 20 + (x + y) % 11); ++xx)
          pixels.setPixelColor(xx, yy, QColor(40, 40 + x % 60, 40));
  }
  QByteArray raw;
  for (int y = 0; y < page.h; ++y) raw.append(reinterpret_cast<const char*>(pixels.constScanLine(y)), page.w * 3);
  const QByteArray flate = qCompress(raw).mid(4);  // a zlib stream without Qt's length prefix
  const QByteArray content = "q " + page.place + " " + QByteArray::number(page.w_pt) + " 0 0 " +
                             QByteArray::number(page.h_pt) + " 0 0 cm /Im1 Do Q\n" + page.content;
  std::vector<QByteArray> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + QByteArray::number(page.w_pt) + " " +
          QByteArray::number(page.h_pt) + "] /Rotate " + QByteArray::number(page.rotate) +
          " /Resources << /XObject << /Im1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(page.w) + " /Height " +
          QByteArray::number(page.h) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
          QByteArray::number(flate.size()) + " >>\nstream\n" + flate + "\nendstream",
      "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  QByteArray pdf = "%PDF-1.4\n";
  std::vector<int> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += QByteArray::number(static_cast<int>(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const int xref = pdf.size();
  pdf += "xref\n0 " + QByteArray::number(static_cast<int>(objects.size() + 1)) + "\n0000000000 65535 f \n";
  for (int off : offsets) pdf += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
  pdf += "trailer\n<< /Size " + QByteArray::number(static_cast<int>(objects.size() + 1)) +
         " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
  static int n = 0;
  const QString path = write_test_file(make_test_dir(QStringLiteral("scan%1").arg(++n)) + "/scan.pdf", pdf);
  auto doc = std::make_shared<PDFDocument>(path);
  EXPECT_TRUE(doc->load_pdf());
  return doc;
}

// The mean difference of two images' grey levels (0-255); 255 when their sizes differ.
double mean_grey_difference(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return 255;
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) sum += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
  return sum / (static_cast<double>(a.width()) * a.height());
}

PageRenderRequest request_for(const std::shared_ptr<PDFDocument>& doc, int page, double zoom, bool pair = false) {
  PageRenderRequest r;
  r.document = doc;
  r.first_page = page;
  r.zoom = zoom;
  r.pair = pair;
  return r;
}

}  // namespace

TEST(PageRenderer, SinglePageRedShowsRedAndItsPageIsDescribed) {
  auto doc = open_doc({page_of(200, 100, QColor(255, 0, 0))});
  const PageRenderResult r = render_pages(request_for(doc, 0, 2.0));
  ASSERT_TRUE(r.ok()) << r.message.toStdString();
  EXPECT_EQ(r.image.size(), QSize(400, 200));
  EXPECT_EQ(r.image.pixelColor(10, 190), QColor(255, 0, 0));
  EXPECT_EQ(r.image.pixelColor(390, 10), QColor(Qt::white));
  EXPECT_DOUBLE_EQ(r.render_zoom, 2.0);
  EXPECT_EQ(r.pdfium_renders, 1);
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].size_pt, QSizeF(200, 100));
  EXPECT_TRUE(r.pages[0].bbox.has_value());
  EXPECT_FALSE(r.cropped);

  // An explicit size replaces the zoom.
  PageRenderRequest sized = request_for(doc, 0, 1.0);
  sized.size = QSize(50, 40);
  EXPECT_EQ(render_pages(sized).image.size(), QSize(50, 40));
}

TEST(PageRenderer, PairsOfUnequalPagesAreComposedWithTheirCells) {
  auto doc = open_doc({page_of(200, 100), page_of(300, 400, QColor(0, 0, 255)), page_of(200, 300)});
  struct Case {
    int first;
    QSize composite;
    QRect left;
    QRect right;
    bool has_right;
  };
  const std::vector<Case> cases = {
      // The shorter left page sits centred beside the taller right one, after the gap.
      {0, QSize(200 + DUAL_PAGE_GAP_PX + 300, 400), QRect(0, 150, 200, 100), QRect(202, 0, 300, 400), true},
      // The lone last page sits centred in a frame two pages wide.
      {2, QSize(2 * 200 + DUAL_PAGE_GAP_PX, 300), QRect(101, 0, 200, 300), QRect(), false},
  };
  for (const Case& c : cases) {
    const PageRenderResult r = render_pages(request_for(doc, c.first, 1.0, true));
    ASSERT_TRUE(r.ok()) << r.message.toStdString();
    EXPECT_EQ(r.image.size(), c.composite) << c.first;
    EXPECT_EQ(r.layout.left, c.left) << c.first;
    EXPECT_EQ(r.layout.right, c.right) << c.first;
    EXPECT_EQ(r.has_right_page, c.has_right);
    EXPECT_EQ(r.pdfium_renders, c.has_right ? 2 : 1);
    EXPECT_EQ(r.image.pixelColor(c.left.center()), QColor(Qt::white));
  }
  const PageRenderResult pair = render_pages(request_for(doc, 0, 1.0, true));
  EXPECT_EQ(pair.image.pixelColor(100, 50), GREY) << "above the shorter page";
  EXPECT_EQ(pair.image.pixelColor(201, 200), GREY) << "the gap";
  EXPECT_EQ(pair.image.pixelColor(210, 390), QColor(0, 0, 255)) << "the right page's corner";
}

TEST(PageRenderer, CropKeepsWholePixelsOfThePage) {
  auto doc = open_doc({page_of(400, 300, QColor(255, 0, 0))});
  PageRenderRequest r = request_for(doc, 0, 2.0);
  r.crop_pt = QRectF(0, 200, 400, 100);  // the bottom third, from the page's top-left
  const PageRenderResult cropped = render_pages(r);
  ASSERT_TRUE(cropped.ok());
  EXPECT_TRUE(cropped.cropped);
  EXPECT_EQ(cropped.crop_px, QRect(0, 400, 800, 200));
  EXPECT_EQ(cropped.image.size(), QSize(800, 200));
  EXPECT_EQ(cropped.image.pixelColor(10, 190), QColor(255, 0, 0));

  struct Case {
    QRectF crop_pt;
    double scale;
    std::optional<QRect> px;
  };
  const std::vector<Case> cases = {
      {QRectF(0, 50, 400, 150), 2.0, QRect(0, 100, 800, 300)},
      {QRectF(0, 50.2, 400, 149.5), 1.0, QRect(0, 50, 400, 150)},  // top down, bottom up
      {QRectF(0, 0, 400, 300), 2.0, std::nullopt},                 // the whole page
      {QRectF(0, 0, 0, 0), 2.0, std::nullopt},                     // nothing
  };
  for (const Case& c : cases) EXPECT_EQ(crop_points_to_pixels(c.crop_pt, QSize(800, 600), c.scale), c.px);
}

TEST(PageRenderer, CapsLowerTheZoomOrRefuseBeforeAllocating) {
  auto doc = open_doc({page_of(200, 5000)});
  PageRenderRequest r = request_for(doc, 0, 2.0);
  r.caps = RenderCaps{};
  const PageRenderResult lowered = render_pages(r);
  ASSERT_TRUE(lowered.ok());
  EXPECT_DOUBLE_EQ(lowered.capped_zoom, static_cast<double>(SAFE_RENDER_MAX_EDGE_PX) / 5000);
  EXPECT_EQ(lowered.image.height(), SAFE_RENDER_MAX_EDGE_PX);

  r.over_caps = CapsPolicy::Refuse;
  const PageRenderResult refused = render_pages(r);
  EXPECT_EQ(refused.error, PageRenderError::TooLarge);
  EXPECT_TRUE(refused.image.isNull());
  EXPECT_EQ(refused.pdfium_renders, 0);
  EXPECT_FALSE(refused.message.isEmpty());

  // Beyond PDFium's own bitmap limits without caps.
  PageRenderRequest huge = request_for(doc, 0, 100.0);
  EXPECT_EQ(render_pages(huge).error, PageRenderError::TooLarge);
}

TEST(PageRenderer, FailuresCarryTheirKind) {
  auto doc = open_doc({page_of(200, 100), page_of(200, 100)});
  CancelToken cancelled;
  cancelled.cancel();
  PageRenderRequest stop = request_for(doc, 0, 1.0);
  stop.cancel = cancelled;
  EXPECT_EQ(render_pages(stop).error, PageRenderError::Cancelled);

  const PageRenderResult bad = render_pages(request_for(doc, 7, 1.0));
  EXPECT_EQ(bad.error, PageRenderError::PageLoadFailed);
  EXPECT_FALSE(bad.message.isEmpty());

  PageRenderRequest none;
  EXPECT_EQ(render_pages(none).error, PageRenderError::NoDocument);
  doc->close();
  EXPECT_EQ(render_pages(request_for(doc, 0, 1.0)).error, PageRenderError::NoDocument);
}

TEST(PageRenderer, AChosenZoomOfNothingDescribesWithoutDrawing) {
  auto doc = open_doc({page_of(200, 100)});
  PageRenderRequest r = request_for(doc, 0, 3.0);
  double seen = 0;
  r.choose_zoom = [&seen](double capped) -> std::optional<double> {
    seen = capped;
    return std::nullopt;
  };
  const PageRenderResult d = render_pages(r);
  EXPECT_TRUE(d.ok());
  EXPECT_TRUE(d.image.isNull());
  EXPECT_EQ(d.pdfium_renders, 0);
  EXPECT_DOUBLE_EQ(seen, 3.0);
  EXPECT_EQ(d.pages.at(0).size_pt, QSizeF(200, 100));
}

TEST(PageRenderer, AWorkerRenderInLockSlicesDrawsTheSameImage) {
  TestPdfPage page = page_of(300, 400, QColor(0, 128, 0));
  page.rects.push_back({100, 150, 120, 90, QColor(200, 0, 0)});
  auto doc = open_doc({page});
  const PageRenderResult whole = render_pages(request_for(doc, 0, 3.0));
  PageRenderRequest sliced = request_for(doc, 0, 3.0);
  sliced.lock_slice_ms = 1;
  const PageRenderResult parts = render_pages(sliced);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts.image, whole.image);
}

// A worker drew a scanned page in slices of a few rows, and PDFium decoded the whole picture
// again for every slice: hundreds of decodes for one page. Now the picture is decoded once and
// scaled outside the locks; pages PDFium must compose itself still come in slices.
TEST(PageRenderer, AWorkerDecodesAScannedPageOnceInsteadOfOncePerSlice) {
  struct Case {
    const char* what;
    ScanPage page;
    double zoom;
    std::optional<QRectF> crop_pt;
    bool one_decode;
  };
  ScanPage plain;
  ScanPage marked;
  marked.content = "0 0 1 rg 20 20 60 40 re f";
  ScanPage turned;
  turned.rotate = 90;
  ScanPage flipped;
  flipped.place = "1 0 0 -1 0 400 cm";
  ScanPage narrow;
  narrow.place = "0.5 0 0 0.5 75 100 cm";  // a picture that covers a quarter of the page
  const std::vector<Case> cases = {
      {"shrunk", plain, 2.0, std::nullopt, true},
      {"enlarged", plain, 6.0, std::nullopt, true},
      {"a crop, enlarged", plain, 8.0, QRectF(100, 120, 80, 60), true},
      {"a smaller picture inside the page", narrow, 3.0, std::nullopt, true},
      {"with a rectangle over it", marked, 3.0, std::nullopt, false},
      {"a turned page", turned, 3.0, std::nullopt, false},
      {"a flipped picture", flipped, 3.0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto doc = open_scan(c.page);
    PageRenderRequest whole = request_for(doc, 0, c.zoom);
    whole.crop_pt = c.crop_pt;
    const PageRenderResult expected = render_pages(whole);
    PageRenderRequest worker = whole;
    worker.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
    const PageRenderResult got = render_pages(worker);
    ASSERT_TRUE(expected.ok() && got.ok()) << c.what;
    EXPECT_EQ(got.image.size(), expected.image.size()) << c.what;
    EXPECT_LT(mean_grey_difference(got.image, expected.image), 2.0) << c.what;
    if (c.one_decode) EXPECT_EQ(got.lock_holds, 1) << c.what;
    else EXPECT_GT(got.lock_holds, 1) << c.what;
  }
}

// Slices were sized as if a slice cost only its rows: a page whose every slice decodes a big
// picture again got slices of eight rows. The part each slice pays anyway now counts.
TEST(PageRenderer, SlicesOfAPageThatRedecodesAPictureAreNotAFewRowsEach) {
  ScanPage page;  // A4 scanned at 200 dpi, drawn at 264 dpi
  page.w = 1654;
  page.h = 2339;
  page.w_pt = 595;
  page.h_pt = 842;
  page.content = "0 0 1 rg 20 20 60 40 re f";  // PDFium draws the page, in slices
  auto doc = open_scan(page);
  PageRenderRequest worker = request_for(doc, 0, 264.0 / 72);
  worker.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
  const PageRenderResult got = render_pages(worker);
  ASSERT_TRUE(got.ok());
  EXPECT_LT(got.lock_holds, got.image.height() / 40) << "rows " << got.image.height();
  EXPECT_LT(mean_grey_difference(got.image, render_pages(request_for(doc, 0, 264.0 / 72)).image), 1.0);
}

// A render held the document's lock for its whole page, and has_document(), page_count()
// and handle() took that lock on the GUI thread: one call waited behind the whole render.
TEST(PageRenderer, GuiQuestionsUsedToWaitBehindARenderHoldingTheDocumentLock) {
  auto doc = open_doc({page_of(200, 100), page_of(300, 100)});
  PDFPageWidget widget(doc, nullptr);
  std::atomic<bool> held{false}, release{false};
  std::thread render([&] {
    RenderLockGuard doc_lock(doc->pdf_access_lock);
    RenderLockGuard pdfium_lock(_PDFIUM_GLOBAL_LOCK);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  QElapsedTimer t;
  t.start();
  EXPECT_TRUE(widget.has_document());
  EXPECT_EQ(widget.page_count(), 2);
  EXPECT_TRUE(doc->handle());
  EXPECT_EQ(doc->get_page_count(), 2);
  EXPECT_EQ(doc->page_size(1), QSizeF(300, 100));
  EXPECT_FALSE(doc->page_size(2));
  widget.update_zoom_display();
  const qint64 waited = t.elapsed();
  release = true;
  render.join();
  EXPECT_LT(waited, 50) << "the GUI waited for the render";
}

TEST(HighlightLayers, EachLayerFollowsItsPageAndNothingShowsForAPageNotShown) {
  HighlightOverlay overlay;
  PageRenderMetrics metrics;
  metrics[4] = make_page_metric(QRect(0, 150, 200, 100), QSizeF(200, 100), 0, std::nullopt, 1.0);
  metrics[5] = make_page_metric(QRect(202, 0, 600, 800), QSizeF(300, 400), 0, std::nullopt, 2.0);
  overlay.set_page_metrics(metrics);
  overlay.set_layer(HighlightLayer::ReadAloud, 4, {PdfRect{10, 80, 30, 90}});
  overlay.set_layer(HighlightLayer::SearchHits, 5, {PdfRect{0, 390, 50, 400}});
  EXPECT_EQ(overlay.layer_rects(HighlightLayer::ReadAloud), (QVector<QRect>{QRect(10, 160, 20, 10)}));
  EXPECT_EQ(overlay.layer_rects(HighlightLayer::SearchHits), (QVector<QRect>{QRect(202, 0, 100, 20)}));
  EXPECT_EQ(overlay.mapped_rects().size(), 2);

  overlay.set_layer(HighlightLayer::SearchHits, 9, {PdfRect{0, 0, 10, 10}});
  EXPECT_TRUE(overlay.layer_rects(HighlightLayer::SearchHits).isEmpty());
  overlay.clear_layer(HighlightLayer::ReadAloud);
  EXPECT_FALSE(overlay.highlight_bounding_rect_local());
  EXPECT_EQ(HighlightOverlay::layer_fill_color(HighlightLayer::ReadAloud), HighlightOverlay::default_fill_color());
}
