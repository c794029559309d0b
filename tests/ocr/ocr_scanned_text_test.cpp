// Scans of real pages through the page-OCR worker with the real engine, compared with the pages'
// own text layer; and the share measure those comparisons use.
#include <gtest/gtest.h>

#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>
#include <future>
#include <vector>

#include "core/page_renderer.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "ocr/ocr_page_job.h"
#include "ocr/ocr_text_share.h"
#include "platform/capabilities.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

namespace {

// The canvas keeps the size of the source, so whatever the turn moves past an edge is cut off.
// Positive degrees turn the page clockwise, since y grows downwards in Qt.
QImage turned(const QImage& page, double degrees) {
  const QImage src = page.convertToFormat(QImage::Format_RGB32);
  QImage out(src.size(), QImage::Format_RGB32);
  // A new QImage holds undefined pixels, and the turned page leaves thin wedges uncovered at the
  // edges; they have to look like blank paper, not noise.
  out.fill(Qt::white);
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // QPainter applies the last transform first: the page's centre goes to the origin, is turned
  // there, then goes to the centre of the canvas. In another order the page would swing round its
  // top left corner and partly leave the canvas.
  p.translate(out.width() / 2.0, out.height() / 2.0);
  p.rotate(degrees);
  p.translate(-src.width() / 2.0, -src.height() / 2.0);
  p.drawImage(0, 0, src);
  return out;
}

}  // namespace

// Shares are counted in units: each CJK character alone, and each run of Latin letters or digits
// as one lower-case word. Punctuation and spaces give no unit, so "Debian-12" becomes "debian" and
// "12".
TEST(OcrTextShare, UnitsAndShares) {
  EXPECT_EQ(ocr_text_units(QString::fromUtf8("用 Debian-12 打包，OK!")),
            (QStringList{QString::fromUtf8("用"), "debian", "12", QString::fromUtf8("打"), QString::fromUtf8("包"), "ok"}));
  struct Case {
    const char* name;
    const char* source;
    const char* recognised;
    int cjk_kept, cjk_in_order, latin_kept, latin_in_order;
  };
  // The in-order counts match the longest sequence both texts share. With "one two three four"
  // read as "one three two four" all 4 words are kept, but only 3, such as "one two four", keep
  // their order.
  const Case cases[] = {
      {"identical up to spacing and punctuation", "第一行文字。\nThe end.", "第一行 文字\nthe end", 5, 5, 2, 2},
      {"a lost line", "甲乙丙\n丁戊己", "甲乙丙", 3, 3, 0, 0},
      {"lines swapped keep their characters, not their order", "甲乙丙丁\n戊己庚辛", "戊己庚辛\n甲乙丙丁", 8, 4, 0, 0},
      {"words of two lines interleaved", "one two three four", "one three two four", 0, 0, 4, 3},
      {"extra text costs nothing", "甲乙", "零甲一乙二", 2, 2, 0, 0},
      {"a repeated character is counted once per occurrence", "甲甲甲", "甲", 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    const OcrPageShare s = ocr_text_share(QString::fromUtf8(c.source), QString::fromUtf8(c.recognised));
    EXPECT_EQ(s.cjk.kept, c.cjk_kept) << c.name;
    EXPECT_EQ(s.cjk.in_order, c.cjk_in_order) << c.name;
    EXPECT_EQ(s.latin.kept, c.latin_kept) << c.name;
    EXPECT_EQ(s.latin.in_order, c.latin_in_order) << c.name;
  }
  // With no units in the source there is nothing to lose, so the share is 1 and not a division by
  // zero.
  EXPECT_DOUBLE_EQ(ocr_text_share("", "x").cjk.in_order_share(), 1.0);
}

// Pages of a real Chinese manual drawn at 200 dpi, written back as image-only PDFs (lossless,
// and turned 1.5 degrees as a sheet lies on a scanner) and recognised as the reader does. The
// command-line pipeline (pdftoppm -r 264 + tesseract) keeps 98.5-99.5 % of these pages' CJK
// characters in order; the reader once lost whole lines on the first and mixed the lines of
// the second.
TEST(OcrScannedRealText, ScansKeepTheirLinesInOrder) {
  const QString manual = real_document(QStringLiteral("maint-guide.zh-cn.pdf"));
  if (manual.isEmpty()) SKIP_FOR_MISSING() << "the real documents are not installed";
  const PdfiumOpenResult opened = open_pdfium_document_safe(manual, 1);
  ASSERT_TRUE(opened.doc) << qPrintable(opened.error);

  struct Scan {
    const char* name;
    int page;
    double degrees;
    double min_cjk_in_order;
    double min_latin_in_order;
    int min_cjk;
  };
  // The page is an index from 0. The last column guards against an empty pass: a source without
  // CJK text would have a share of 1.0 whatever the engine read.
  const Scan scans[] = {
      {"lossless", 13, 0, 0.97, 0.90, 300},
      // Before: 68 % and 84 % of the CJK characters in order (the pipeline: 93 %, 96 %).
      {"lossless contents page with dot leaders", 5, 0, 0.80, 0.70, 100},
      {"lossless contents page with a wide gap", 3, 0, 0.86, 0.70, 100},
      {"turned 1.5 degrees", 8, 1.5, 0.97, 0.80, 300},
  };
  QTemporaryDir dir;
  const bool saved = WINDOWS_OCR_AVAILABLE;
  WINDOWS_OCR_AVAILABLE = true;
  // Declared after the directory, so destroyed before it: if an assertion leaves the test early,
  // each future from std::async waits for its job while the scan files still exist.
  std::vector<std::future<OcrPageJobOutcome>> runs;
  std::vector<QString> sources;
  for (const Scan& s : scans) {
    PageRenderRequest r;
    r.handle = opened.doc;
    r.first_page = s.page;
    // A PDF point is 1/72 inch, so this zoom gives 200 pixels for 72 points, the same density that
    // the picture is written back with below.
    r.zoom = 200.0 / 72;
    const PageRenderResult drawn = render_pages(r);
    ASSERT_TRUE(drawn.ok()) << qPrintable(drawn.message);
    // The page number alone makes the file name, so two rows with the same page would overwrite a
    // file that a running job may be reading.
    const QString path = dir.filePath(QStringLiteral("scan%1.pdf").arg(s.page));
    write_image_only_pdf(path, {s.degrees != 0 ? turned(drawn.image, s.degrees) : drawn.image}, 200);
    // The expected text comes from the original document, because the written scan holds only a
    // picture. It is stored at the same index as its job.
    sources.push_back(page_text(opened.doc, s.page).text());
    OcrPageJobSpec spec;
    spec.pdfium_path = path;
    spec.cache_filepath = path;
    spec.page_num = 0;
    spec.ocr_dpi = 264;
    // The job runs on its own thread beyond this loop step, so the lambda takes a copy of the
    // spec.
    runs.push_back(std::async(std::launch::async, [spec] { return run_ocr_page_job(spec, OcrPageJobServices{}); }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Scan& s = scans[i];
    const OcrPageJobOutcome outcome = runs[i].get();
    ASSERT_FALSE(outcome.failed) << s.name << ": " << qPrintable(outcome.message);
    ASSERT_EQ(outcome.result.results.size(), 1u) << s.name;
    const QString text = outcome.result.results.front().text;
    const OcrPageShare share = ocr_text_share(sources[i], text);
    ASSERT_GT(share.cjk.source, s.min_cjk) << s.name;
    std::printf("%s: CJK %d of %d in order, Latin %d of %d\n", s.name, share.cjk.in_order, share.cjk.source,
                share.latin.in_order, share.latin.source);
    EXPECT_GE(share.cjk.in_order_share(), s.min_cjk_in_order)
        << s.name << ": " << share.cjk.in_order << " of " << share.cjk.source << " CJK characters in order\n"
        << qPrintable(text);
    EXPECT_GE(share.latin.in_order_share(), s.min_latin_in_order)
        << s.name << ": " << share.latin.in_order << " of " << share.latin.source << " Latin words in order";
  }
  WINDOWS_OCR_AVAILABLE = saved;
}
