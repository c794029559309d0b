// Phone photographs of a real page opened as the reader opens an image, recognised by the
// page-OCR worker and by the tesseract command line on the same JPEG files.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

#include "ocr/ocr_page_job.h"
#include "ocr/ocr_text_share.h"
#include "platform/capabilities.h"
#include "platform/local_ocr_engine.h"
#include "support/photo_fixture.h"
#include "support/test_support.h"

namespace {

QString command_line_text(const QString& jpeg) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("OMP_THREAD_LIMIT", "1");
  p.setProcessEnvironment(env);
  p.start("tesseract", {jpeg, "-", "-l", QString::fromLatin1(LOCAL_OCR_FALLBACK_LANGUAGES)});
  if (!p.waitForFinished(240000)) return QString();
  return QString::fromUtf8(p.readAllStandardOutput());
}

int units_kept(const OcrPageShare& s) { return s.cjk.kept + s.latin.kept; }

}  // namespace

// Before, an image page was drawn at the OCR resolution (264 dpi of a page that a 72 dpi photo
// makes 1600 points wide), the photo enlarged to the engine's 4096-pixel limit: letters 250
// pixels high, of which the engine read 2 of the large-print photo's 22 characters where the
// command line read 17.
TEST(OcrPhotos, PhotosOfARealPageReadAtLeastAsWellAsTheCommandLine) {
  const QString manual = real_document(QStringLiteral("maint-guide.zh-cn.pdf"));
  if (manual.isEmpty()) GTEST_SKIP() << "the real documents are not installed";
  if (QStandardPaths::findExecutable("tesseract").isEmpty()) {
    if (qEnvironmentVariableIsSet("CI")) FAIL() << "tesseract is missing";
    GTEST_SKIP() << "tesseract is missing";
  }
  const bool saved_ocr = WINDOWS_OCR_AVAILABLE, saved_mupdf = EPUB_SUPPORT;
  WINDOWS_OCR_AVAILABLE = true;
  EPUB_SUPPORT = true;
  QTemporaryDir dir;
  int ours_total = 0, theirs_total = 0;
  const std::vector<PhotoShot> shots = standard_photo_shots();
  for (size_t k = 0; k < shots.size(); ++k) {
    SCOPED_TRACE(k + 1);
    const PagePhoto photo = photograph_pdf_page(manual, 9, shots[k]);
    ASSERT_FALSE(photo.jpeg.isEmpty());
    const QString jpeg = dir.filePath(QStringLiteral("photo%1.jpg").arg(k + 1));
    QFile f(jpeg);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(photo.jpeg) == photo.jpeg.size());
    f.close();
    QString error;
    const QString opened_pdf = open_photo_as_reader_does(jpeg, &error);
    ASSERT_FALSE(opened_pdf.isEmpty()) << qPrintable(error);

    OcrPageJobSpec spec;
    spec.pdfium_path = opened_pdf;
    spec.cache_filepath = jpeg;
    spec.page_num = 0;
    spec.ocr_dpi = 264;
    const OcrPageJobOutcome outcome = run_ocr_page_job(spec, OcrPageJobServices{});
    ASSERT_FALSE(outcome.failed) << qPrintable(outcome.message);
    ASSERT_EQ(outcome.result.results.size(), 1u);
    const QString ours = outcome.result.results.front().text;
    const QString theirs = command_line_text(jpeg);
    const OcrPageShare mine = ocr_text_share(photo.text, ours), peer = ocr_text_share(photo.text, theirs);
    std::printf("photo %d: %d of %d units kept, the command line %d\n", int(k + 1), units_kept(mine),
                mine.cjk.source + mine.latin.source, units_kept(peer));
    ASSERT_GT(units_kept(peer), (mine.cjk.source + mine.latin.source) / 2) << "the command line reads the photo";
    // Each photo close to the command line, all of them together at least as well.
    EXPECT_GE(units_kept(mine), units_kept(peer) * 9 / 10) << qPrintable(ours) << "\n---\n" << qPrintable(theirs);
    ours_total += units_kept(mine);
    theirs_total += units_kept(peer);
  }
  EXPECT_GE(ours_total, theirs_total);
  WINDOWS_OCR_AVAILABLE = saved_ocr;
  EPUB_SUPPORT = saved_mupdf;
}

// A photo's page is drawn at its own pixels at most; a scan's at the OCR resolution.
TEST(OcrPhotos, APhotoIsNeverEnlargedAScanIsDrawnAtTheOcrResolution) {
  struct Case {
    const char* name;
    double scale;
    std::optional<double> picture;
    double expected;
  };
  const Case cases[] = {
      {"a 72 dpi photo at 264 dpi", 264.0 / 72, 1.0, 1.0},
      {"a 100 dpi photo at 264 dpi", 264.0 / 72, 100.0 / 72, 100.0 / 72},
      {"a 100 dpi photo at 72 dpi", 1.0, 100.0 / 72, 1.0},
      {"a 200 dpi scan at 264 dpi", 264.0 / 72, 200.0 / 72, 264.0 / 72},
      {"a 150 dpi scan at 264 dpi", 264.0 / 72, 150.0 / 72, 264.0 / 72},
      {"a 300 dpi scan at 264 dpi keeps the lower scale", 264.0 / 72, 300.0 / 72, 264.0 / 72},
      {"not a picture page", 264.0 / 72, std::nullopt, 264.0 / 72},
      {"a broken picture size", 2.0, 0.0, 2.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(_ocr_scale_within_picture(c.scale, c.picture), c.expected) << c.name;

  // A converted photo's page says its picture's pixels per point; a drawn page says nothing.
  const bool saved = EPUB_SUPPORT;
  EPUB_SUPPORT = true;
  QTemporaryDir dir;
  QImage photo(800, 500, QImage::Format_RGB32);
  photo.fill(Qt::white);
  photo.setDotsPerMeterX(3780);  // 96 dpi
  photo.setDotsPerMeterY(3780);
  ASSERT_TRUE(photo.save(dir.filePath("p.jpg"), "JPEG"));
  QString error;
  const QString converted = open_photo_as_reader_does(dir.filePath("p.jpg"), &error);
  ASSERT_FALSE(converted.isEmpty()) << qPrintable(error);
  const PdfiumOpenResult opened = open_pdfium_document_safe(converted, 1);
  ASSERT_TRUE(opened.doc);
  const std::optional<double> ppp = opened.doc->picture_pixels_per_point(0);
  ASSERT_TRUE(ppp.has_value());
  EXPECT_NEAR(*ppp, 96.0 / 72, 0.01);
  EXPECT_FALSE(opened.doc->picture_pixels_per_point(1).has_value()) << "no such page";
  TestPdfPage text_page;
  text_page.texts.push_back({72, 700, 24, QStringLiteral("Hello page")});
  const QString drawn = write_test_pdf(dir.filePath("drawn.pdf"), {text_page});
  const PdfiumOpenResult text_doc = open_pdfium_document_safe(drawn, 1);
  ASSERT_TRUE(text_doc.doc);
  EXPECT_FALSE(text_doc.doc->picture_pixels_per_point(0).has_value());
  EPUB_SUPPORT = saved;
}
