// Region recognition: the crop's resolution and scale, the crop in points, stacking, the
// scratch file names, a fragment rendered alone, and the recognition of a region's image.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "core/temp_dir.h"
#include "ocr/ocr_config.h"
#include "ocr/ocr_controller.h"
#include "ocr/page_tools_fakes.h"
#include "ocr/region_ocr_rules.h"
#include "platform/capabilities.h"
#include "support/test_support.h"

// Checks how a selected rectangle of a shown page becomes an image and then text on disk. The pure
// rules are tested first, with tables of inputs: resolution, scale, crop in points, stacking and
// file names. The later tests drive an OcrController over a fake window, renderer, desktop and
// engine, so a request runs from selection to result file without a real recogniser. Availability
// flags are globals and the result file has one fixed name, so tests set the flags they need and
// remove an old result before relying on a new one.
TEST(RegionOcrRules, CropResolutionIsTheSettingWithinItsRange) {
  struct Row {
    int stored, expected;
  } rows[] = {{264, 264}, {1200, 600}, {0, 220}, {-5, 220}, {50, 96}, {96, 96}, {600, 600}};
  // Zero and negative settings count as unset and give 220, not the lower bound; only positive
  // values are clamped to 96..600, so 50 becomes 96 and 1200 becomes 600.
  for (const Row& r : rows) {
    OcrConfig config;
    config.ocr_dpi = r.stored;
    EXPECT_EQ(_ocr_dpi_for_crop(config), r.expected) << r.stored;
  }
}

// The scale starts from the finer of the resolution and the view, then rises for a small fragment
// until its longer side reaches 220 pixels. At 264 DPI a 30-point fragment gives 30 * 264 / 72 =
// 110 pixels, hence the factor of 2. In the rotated row the points per shown pixel must come from
// the 792 side; using 612 would misjudge the fragment's size.
TEST(RegionOcrRules, RenderScaleOfACrop) {
  const QSizeF letter(612, 792);
  const double dpi_scale = 264 / 72.0;
  struct Row {
    std::optional<QSizeF> page;
    int rotation;
    double zoom;
    int dpi;
    double shown_w, frag_w, frag_h;
    std::optional<int> local;
    double expected;
    const char* why;
  } rows[] = {
      {letter, 0, 1.0, 264, 612, 30, 10, std::nullopt, dpi_scale * 2, "30 px at 1 px/pt would give 110 px: doubled to 220"},
      {letter, 0, 1.0, 264, 612, 300, 100, std::nullopt, dpi_scale, "large enough: the resolution's scale"},
      {letter, 0, 5.0, 264, 3060, 1500, 300, std::nullopt, 5.0, "the view is finer than the resolution"},
      {letter, 0, 0.5, 96, 306, 300, 300, std::nullopt, 1.5, "never below 1.5"},
      {letter, 0, 1.0, 600, 612, 300, 100, 4096, 0.96 * 4096 / 792, "the local engine's limit for the whole page"},
      {letter, 90, 1.0, 264, 792, 30, 10, std::nullopt, dpi_scale * 2, "rotated: the displayed width is the page height"},
      {std::nullopt, 0, 1.25, 264, 612, 30, 10, std::nullopt, 1.25, "unreadable size: the zoom"},
  };
  for (const Row& r : rows)
    EXPECT_NEAR(_ocr_render_scale_for_page(r.page, r.rotation, r.zoom, r.dpi, r.shown_w, r.frag_w, r.frag_h, r.local),
                r.expected, 1e-9)
        << r.why;
}

// Before, a tiny selection in a zoomed-in view asked for a whole-page render at the enlarged
// scale: hundreds of thousands of pixels a side.
TEST(RegionOcrRules, TinySelectionInAZoomedViewRendersOnlyTheSelectedAreaWithinTheCaps) {
  OCR_AVAILABLE = true;
  WINDOWS_OCR_AVAILABLE = false;  // the cloud alone: no engine limit on the scale
  PageToolsWindow window;
  OcrController controller(window);
  // The recording renderer keeps each request, which lets the test see the area asked for and not
  // only the image that came back.
  controller.set_page_renderer(window.renderer.function());
  window.open(write_test_pdf(make_test_dir("region_tiny") + "/letter.pdf", {TestPdfPage{}}));
  std::shared_ptr<PDFDocument> doc = window.docs.front();
  window.view.zoom_level = 4.0;
  // The smallest selection the overlay accepts (3 x 3) on the page shown 2448 pixels wide.
  const QRect box(0, 0, 2448, 3168);
  // The page is shown at 2448 / 612 = 4 pixels a point, so 3 pixels are 0.75 points. Reaching 220
  // pixels takes a scale of about 293, and 612 * 293 is roughly 179,500 pixels across the whole
  // page.
  const double scale_asked = _ocr_render_scale_for_page(QSizeF(612, 792), 0, 4.0, 264, 2448, 3, 3, std::nullopt);
  ASSERT_GT(612 * scale_asked, 100000) << "the whole page at this scale could never be drawn";
  const QImage crop = controller.render_page_crop(doc, 0, box, QRect(1000, 1000, 3, 3));
  ASSERT_FALSE(crop.isNull());
  // One request carrying a crop proves that the page was not drawn whole and cut afterwards.
  ASSERT_EQ(window.renderer.requests->size(), 1u);
  ASSERT_TRUE(window.renderer.requests->front().crop_pt.has_value());
  EXPECT_NEAR(window.renderer.requests->front().crop_pt->width(), 0.75, 1e-9);
  EXPECT_NEAR(crop.width(), REGION_OCR_SMALL_FRAGMENT_PX, 2);
  // A whole A0 page at 600 DPI is lowered only as far as the caps ask.
  window.open(write_test_pdf(make_test_dir("region_a0") + "/a0.pdf", {TestPdfPage{2384, 3370, {}, {}}}));
  // At 600 DPI this page would measure about 19,867 x 28,083 pixels, some 558 million in all, so
  // the caps have to act here.
  change_settings(controller, [&](OcrSettingsFile& v) { v.ocr.ocr_dpi = 600; });
  const QImage big = controller.render_page_crop(window.docs.back(), 0, QRect(0, 0, 238, 337),
                                                 QRect(0, 0, 238, 337));
  ASSERT_FALSE(big.isNull());
  EXPECT_LE(static_cast<double>(big.width()) * big.height(), REGION_OCR_CROP_MAX_AREA_PX);
  EXPECT_LE(std::max(big.width(), big.height()), REGION_OCR_CROP_MAX_EDGE_PX);
  // The lower bound guards against shrinking too much: a crop far below the area cap would pass
  // the two checks above yet lose detail.
  EXPECT_GT(static_cast<double>(big.width()) * big.height(), 0.95 * REGION_OCR_CROP_MAX_AREA_PX);
}

// A fragment is mapped by its share of the shown box: x 50 of 100 on a 612-point page is 306
// points. The box's own offset is taken off first, so a fragment at 202 in a box starting at 202
// lands at 0. One wholly outside the box yields no value.
TEST(RegionOcrRules, FragmentInPointsAndCropsStacked) {
  EXPECT_EQ(_fragment_crop_points(QRect(0, 0, 100, 200), QRect(50, 100, 50, 100), QSizeF(612, 792)),
            QRectF(306, 396, 306, 396));
  EXPECT_EQ(_fragment_crop_points(QRect(202, 0, 100, 200), QRect(202, 0, 10, 20), QSizeF(100, 200)),
            QRectF(0, 0, 10, 20)) << "relative to the page's own box";
  EXPECT_FALSE(_fragment_crop_points(QRect(0, 0, 100, 200), QRect(150, 0, 10, 10), QSizeF(612, 792)));

  EXPECT_TRUE(_concat_images_vertical({}).isNull());
  QImage a(100, 10, QImage::Format_RGB32), b(60, 20, QImage::Format_ARGB32);
  a.fill(Qt::red);
  b.fill(Qt::blue);
  EXPECT_EQ(_concat_images_vertical({a}).size(), a.size());
  const QImage both = _concat_images_vertical({a, b});
  // The stack is as wide as its widest crop, and the gap is added between crops only, not above
  // the first or below the last.
  ASSERT_EQ(both.size(), QSize(100, 10 + REGION_OCR_STACK_GAP_PX + 20));
  EXPECT_EQ(QColor(both.pixel(50, 5)), QColor(Qt::red));
  EXPECT_EQ(QColor(both.pixel(50, 12)), QColor(Qt::white)) << "the gap";
  EXPECT_EQ(QColor(both.pixel(19, 20)), QColor(Qt::white)) << "beside the narrower crop";
  EXPECT_EQ(QColor(both.pixel(20, 20)), QColor(Qt::blue)) << "centred: (100 - 60) / 2";
  EXPECT_EQ(QColor(both.pixel(80, 20)), QColor(Qt::white));
}

// The page index counts from 0 and the name from 1. Only the last extension is cut, both slash
// styles separate folders, and a leading dot is not an extension. Each forbidden character becomes
// its own underscore, so "a<b>" turns into "a_b_" and the separator before the page number adds
// another.
TEST(RegionOcrRules, ExtractedPageFileNames) {
  struct Row {
    const char* path;
    int page;
    const char* expected;
  } rows[] = {
      {"/home/u/Docs/Report.final.pdf", 2, "Report.final_第3页.txt"},
      {"D:\\Docs\\Report.final.pdf", 2, "Report.final_第3页.txt"},
      {"/tmp/a<b>.pdf", 0, "a_b__第1页.txt"},
      {"/tmp/x:y\"z|q?*.epub", 9, "x_y_z_q___第10页.txt"},
      {"/tmp/.hidden", 0, ".hidden_第1页.txt"},
      {"/tmp/noext", 0, "noext_第1页.txt"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(_extracted_page_text_file_name(QString::fromUtf8(r.path), r.page), QString::fromUtf8(r.expected)) << r.path;
}

namespace {

// The controller is built on the window, so the window must stay declared before it: members are
// created in that order and destroyed in reverse. The engine callback captures this, so an
// instance must stay where it was built.
struct RegionTools {
  PageToolsWindow window;
  OcrController controller{window};
  RecordingDesktop desktop;
  int local_runs = 0;
  QString local_text = QString::fromUtf8("识别出的一行");
  explicit RegionTools(const QString& name) {
    OCR_AVAILABLE = true;
    WINDOWS_OCR_AVAILABLE = true;
    controller.set_config_file(make_test_dir(name) + "/ocr_config.json");
    controller.set_desktop(desktop.io());
    // The callback reads local_text at each call, so a test can change the next answer without
    // installing another engine.
    controller.set_local_ocr_engine([this](const QImage&, bool) {
      ++local_runs;
      WindowsOcrOutput out;
      out.text = local_text;
      return out;
    });
  }
  static QString result_file() { return olven_temp_path(QString::fromLatin1(OCR_RESULT_FILE_NAME)); }
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
QString read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

TEST(RegionOcrRecognition, ResultGoesToTheScratchFileAndIsOpenedEachTimeAnew) {
  RegionTools t("region_result");
  QImage img(300, 40, QImage::Format_RGB32);
  img.fill(Qt::white);
  // The name is shared by the tests, and a result left by an earlier one could otherwise satisfy
  // the check below.
  QFile::remove(RegionTools::result_file());
  t.controller.process_ocr_image(img, QStringLiteral("测试"));
  EXPECT_EQ(t.local_runs, 1);
  EXPECT_EQ(read_all(RegionTools::result_file()), QString::fromUtf8("识别出的一行"));
  EXPECT_EQ(t.desktop.opened, QStringList{RegionTools::result_file()});
  // The surrounding spaces must be trimmed, and the second text must replace the first, not follow
  // it.
  t.local_text = QString::fromUtf8("  第二次  ");
  t.controller.process_ocr_image(img);
  EXPECT_EQ(read_all(RegionTools::result_file()), QString::fromUtf8("第二次")) << "only the last result stays";
  EXPECT_TRUE(t.window.messages.empty());
  EXPECT_EQ(QFileInfo(RegionTools::result_file()).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

  // Nothing but white space counts as nothing recognised; a null image does nothing.
  t.local_text = QStringLiteral(" \n ");
  t.controller.process_ocr_image(img);
  t.controller.process_ocr_image(QImage());
  ASSERT_EQ(t.window.messages.size(), 1u);
  EXPECT_EQ(t.window.messages[0].title, QString::fromUtf8("识别结果"));
  EXPECT_EQ(t.window.messages[0].text, QString::fromUtf8("未识别到文字内容，请重新选择区域"));
  // The count rises from 2 to 3 for the white-space answer; the null image is turned away before
  // the engine and adds neither a run nor a message.
  EXPECT_EQ(t.local_runs, 3);

  // Neither the cloud session nor a local engine.
  WINDOWS_OCR_AVAILABLE = false;
  t.controller.process_ocr_image(img);
  ASSERT_EQ(t.window.messages.size(), 2u);
  EXPECT_EQ(t.window.messages[1].kind, MessageKind::Warning);
  EXPECT_EQ(t.window.messages[1].title, QString::fromUtf8("OCR不可用"));
  EXPECT_EQ(t.local_runs, 3);
}

// Before, the result file was written through whatever the temporary name pointed at.
TEST(RegionOcrRecognition, ResultFileReplacesALinkPlantedAtItsNameInsteadOfWritingThroughIt) {
  RegionTools t("region_link");
  const QString victim = make_test_dir("region_link_victim") + "/victim.txt";
  write_test_file(victim, "keep");
  QFile::remove(RegionTools::result_file());
  // The link can only be made while the name is free, which is why the old result is removed
  // first.
  ASSERT_TRUE(QFile::link(victim, RegionTools::result_file()));
  QImage img(100, 40, QImage::Format_RGB32);
  img.fill(Qt::white);
  t.controller.process_ocr_image(img);
  EXPECT_EQ(read_all(victim), QStringLiteral("keep"));
  // Both checks are needed: the target keeps its text, and the name now belongs to a regular file
  // holding the result.
  EXPECT_FALSE(QFileInfo(RegionTools::result_file()).isSymLink());
  EXPECT_EQ(read_all(RegionTools::result_file()), QString::fromUtf8("识别出的一行"));
}

// At 264 DPI the 30 x 10 fragment would be 110 pixels wide, so the scale doubles to bring it to
// 220; the height follows in proportion, 10 * 220 / 30 = 73.3. The local engine is switched off to
// keep its size limit out of the sum.
TEST(RegionOcrRecognition, SmallFragmentCropReachesTheLongerSideOfASmallSelection) {
  RegionTools t("region_crop");
  WINDOWS_OCR_AVAILABLE = false;
  t.window.open(write_test_pdf(make_test_dir("region_crop_doc") + "/a.pdf", {TestPdfPage{}}));
  std::shared_ptr<PDFDocument> doc = t.window.docs.front();
  change_settings(t.controller, [&](OcrSettingsFile& v) { v.ocr.ocr_dpi = 264; });
  // The page shown at 1 pixel per point; a fragment 30 pixels wide, 10 high.
  const QImage crop = t.controller.render_page_crop(doc, 0, QRect(0, 0, 612, 792), QRect(100, 100, 30, 10));
  ASSERT_FALSE(crop.isNull());
  EXPECT_NEAR(crop.width(), 220, 1);
  EXPECT_NEAR(crop.height(), 73, 1);
  // A page index outside the document, or a fragment off the page's box, gives nothing.
  EXPECT_TRUE(t.controller.render_page_crop(doc, 3, QRect(0, 0, 612, 792), QRect(0, 0, 30, 10)).isNull());
  // The box ends at 612 pixels, so a fragment starting at 700 shares nothing with it.
  EXPECT_TRUE(t.controller.render_page_crop(doc, 0, QRect(0, 0, 612, 792), QRect(700, 0, 30, 10)).isNull());
}
