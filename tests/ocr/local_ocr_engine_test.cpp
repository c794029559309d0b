// The local OCR engine with real tesseract: languages, Latin and Chinese lines, one instance per thread.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QProcess>

#include <thread>

#include "platform/capabilities.h"
#include "ocr/windows_ocr.h"
#include "platform/local_ocr_engine.h"
#include "support/missing_tool.h"
#include "support/whole_program_support.h"

namespace {

// The canvas size passed here is the same size the tests later give to expect_inside, so text and
// boxes are judged against one picture. setPixelSize fixes the glyph height in pixels whatever the
// screen's DPI is.
QImage text_image(const QString& text, int w, int h, int pixel_size) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  // One family draws both the Latin and the Chinese lines. Qt silently substitutes another font
  // when it is not installed, and the recognised shapes then depend on the machine.
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPixelSize(pixel_size);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(QRect(0, 0, w, h), Qt::AlignCenter, text);
  return img;
}

// No separator goes between words or lines, so "HELLO WORLD" comes back as "HELLOWORLD", while a
// Chinese line split into single characters compares equal to its source.
QString joined_words(const LocalOcrResult& r) {
  QString s;
  for (const LocalOcrLine& line : r.lines)
    for (const LocalOcrWord& w : line.words) s += w.text;
  return s;
}

// A box must have an area and may touch the right and bottom edges but not pass them. EXPECT
// rather than ASSERT lets one bad box report every side that is wrong.
void expect_inside(const LocalOcrRect& r, int w, int h) {
  EXPECT_GE(r.x, 0);
  EXPECT_GE(r.y, 0);
  EXPECT_GT(r.width, 0);
  EXPECT_GT(r.height, 0);
  EXPECT_LE(r.x + r.width, w);
  EXPECT_LE(r.y + r.height, h);
}

}  // namespace

// The installed languages are passed in as lists, so this test needs no tessdata. Matches follow
// the locale order with eng last: fr-FR, de-DE, en-US gives "fra+deu+eng".
TEST(LocalOcrLanguages, FromLocaleNames) {
  const QStringList both = {"chi_sim", "eng"};
  const QStringList many = {"chi_sim", "chi_tra", "deu", "eng", "fra"};
  struct Case {
    QStringList locales;
    QStringList installed;
    const char* expected;
  };
  // The two zh-TW rows without chi_tra differ only in "en": with it, en matches and the answer is
  // "eng"; without it nothing matches and the fallback applies. A match on another language still
  // brings eng along, as in "chi_tra+eng".
  const Case cases[] = {
      {{"zh-CN", "zh", "zh-Hans-CN"}, both, "chi_sim+eng"},
      {{"en-US", "en", "en-Latn-US"}, both, "eng"},
      {{"C"}, both, "chi_sim+eng"},                        // nothing matches: the fallback
      {{"zh-TW", "zh-Hant-TW", "en"}, both, "eng"},        // traditional data missing
      {{"zh-TW", "zh-Hant-TW"}, both, "chi_sim+eng"},
      {{"zh-TW"}, many, "chi_tra+eng"},
      {{"fr-FR", "de-DE", "en-US"}, many, "fra+deu+eng"},
      {{"zh-CN"}, {"eng"}, "eng"},                          // fallback limited to what is installed
      {{"ja-JP"}, both, "chi_sim+eng"},
      {{"zh-CN"}, {}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_ocr_languages_for_locales(c.locales, c.installed), QString::fromLatin1(c.expected))
        << qPrintable(c.locales.join(','));
}

// Unlike the locale test, this one needs real data files for eng and chi_sim. "osd" is tesseract's
// orientation and script data, not a language to read text with, so the list must leave it out.
TEST(LocalOcrTesseract, LoadsWithTheInstalledLanguages) {
  const QStringList installed = local_ocr_installed_languages();
  EXPECT_TRUE(installed.contains("eng")) << qPrintable(local_ocr_tessdata_dir());
  EXPECT_TRUE(installed.contains("chi_sim"));
  EXPECT_FALSE(installed.contains("osd"));
  // QString() equals any empty string, so whatever text the probe returns fails here and is
  // printed.
  EXPECT_EQ(local_ocr_probe(), QString());
  // An unknown language has to give an empty pointer, which the callers below test before using
  // the engine.
  EXPECT_FALSE(local_ocr_create_engine(QStringLiteral("no_such_language")));
  EXPECT_EQ(local_ocr_max_image_dimension(), 4096);
}

TEST(LocalOcrTesseract, HelloWorldThroughPageRecognition) {
  // The flag is global and shared with the other tests of this process. It is put back before the
  // first ASSERT, because a failing ASSERT returns at once and would leave it changed.
  const bool saved = WINDOWS_OCR_AVAILABLE;
  WINDOWS_OCR_AVAILABLE = true;
  const QImage img = text_image(QStringLiteral("HELLO WORLD"), 900, 220, 96);
  const WindowsOcrOutput out = run_windows_ocr(img);
  WINDOWS_OCR_AVAILABLE = saved;
  EXPECT_EQ(out.text, QStringLiteral("HELLO WORLD"));
  // The lines below index both boxes, so a wrong count must stop the test here.
  ASSERT_EQ(out.rects.size(), 2);
  EXPECT_EQ(out.rects[0].text, QStringLiteral("HELLO"));
  EXPECT_EQ(out.rects[1].text, QStringLiteral("WORLD"));
  // The first box has to end no further right than where the second starts; for whole pixels the +
  // 1 turns "less than" into "at most".
  EXPECT_LT(out.rects[0].left + out.rects[0].width, out.rects[1].left + 1);
  for (const OcrPixelRect& r : out.rects) expect_inside(LocalOcrRect{r.left, r.top, r.width, r.height}, 900, 220);
}

TEST(LocalOcrTesseract, ChineseLineGivesOneBoxPerCharacter) {
  const QString line = QString::fromUtf8("朗读与搜索共用同一份结果");
  const QImage img = text_image(line, 1400, 240, 64);
  auto engine = local_ocr_create_engine(QStringLiteral("chi_sim+eng"));
  ASSERT_TRUE(engine);
  const LocalOcrResult result = engine->recognize(LocalOcrBitmap::from_image(img));
  EXPECT_EQ(joined_words(result), line) << qPrintable(result.text);
  ASSERT_EQ(result.lines.size(), 1u);
  const auto& words = result.lines[0].words;
  // One entry for each of the 12 characters in the line above.
  ASSERT_EQ(words.size(), 12u);
  // Tesseract's boxes may overlap a little, but each character has its own, in reading order.
  double last_left = -1;
  // Starting from -1 lets a first box at x 0 pass. The strict comparison then fails when two
  // characters share one left edge or come out of order.
  for (const LocalOcrWord& w : words) {
    // QString counts UTF-16 units; each of these characters takes just one, so size 1 means one
    // character.
    EXPECT_EQ(w.text.size(), 1) << qPrintable(w.text);
    expect_inside(w.bounding_rect, 1400, 240);
    EXPECT_GT(w.bounding_rect.x, last_left) << qPrintable(w.text);
    last_left = w.bounding_rect.x;
  }
  // The text rebuilt from those boxes joins the characters again.
  EXPECT_EQ(_build_windows_ocr_text_from_lines(result.lines, true), line);
}

TEST(LocalOcrTesseract, ThreadsRecogniseAtOnceWithTheirOwnInstances) {
  const QImage img = text_image(QStringLiteral("HELLO WORLD"), 900, 220, 96);
  // All three threads read this one bitmap by reference, so it has to outlive the joins below.
  const LocalOcrBitmap bitmap = LocalOcrBitmap::from_image(img);
  // One engine object used from several threads: each thread gets its own tesseract.
  auto engine = local_ocr_create_engine(QStringLiteral("eng"));
  ASSERT_TRUE(engine);
  // Each thread writes only its own slot, which makes a lock unnecessary. The index is captured by
  // value because the loop goes on changing it.
  QString texts[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      // An exception that leaves a thread function ends the whole process. Its message goes into
      // the slot instead, and the comparison below prints it.
      try {
        texts[i] = joined_words(engine->recognize(bitmap));
      } catch (const std::exception& e) {
        texts[i] = QString::fromUtf8(e.what());
      }
    });
  // The slots may be read only after every join.
  for (std::thread& t : threads) t.join();
  for (const QString& t : texts) EXPECT_EQ(t, QStringLiteral("HELLOWORLD"));
}

TEST(LocalOcrTesseract, OddImagesAnswerWithoutCrashing) {
  const bool saved = WINDOWS_OCR_AVAILABLE;
  WINDOWS_OCR_AVAILABLE = true;
  QImage black(300, 300, QImage::Format_RGB32);
  black.fill(Qt::black);
  QImage noise(600, 400, QImage::Format_RGB32);
  // Both factors leave 2 when divided by 3, so a pixel is black exactly where x + y is a multiple
  // of 3: a fixed pattern, the same on every run.
  for (int y = 0; y < noise.height(); ++y)
    for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, ((x * 7919 + y * 104729) % 3) ? 0xffffffff : 0xff000000);
  // Longer than the 4096 limit and one pixel across: scaled in proportion to that limit, the short
  // side would be 4096 / 10000, about 0.4 of a pixel. The flat image below does the same sideways.
  QImage thin(1, 10000, QImage::Format_Grayscale8);
  thin.fill(0);
  QImage flat(5000, 1, QImage::Format_Mono);
  flat.fill(1);
  QImage tiny(3, 3, QImage::Format_Indexed8);
  // An indexed image takes its colours from this table, so the entry must exist before the pixels
  // refer to index 0.
  tiny.setColorCount(1);
  tiny.setColor(0, qRgb(255, 255, 255));
  tiny.fill(0);
  // No text is expected, since there is no right answer for these pictures. No boxes at all passes
  // too; those that come may stick out sideways by one pixel.
  for (const QImage& img : {black, noise, thin, flat, tiny}) {
    const WindowsOcrOutput out = run_windows_ocr(img);
    for (const OcrPixelRect& r : out.rects) {
      EXPECT_GE(r.left, -1);
      EXPECT_LE(r.left + r.width, img.width() + 1);
    }
  }
  WINDOWS_OCR_AVAILABLE = saved;
}

// Before, tesseract, leptonica and their image libraries were linked into the program and
// mapped and relocated at every start, though the first page needs none of them.
TEST(LocalOcrTesseract, TheProgramLoadsTheEngineOnlyOnFirstUse) {
  QString why;
  const QString dynamic = olven_program_dynamic_section(&why);
  if (dynamic.isEmpty()) SKIP_FOR_MISSING() << why.toStdString();
  // Without this check, output that is not a dynamic section would pass the two "does not contain"
  // checks below for the wrong reason.
  ASSERT_TRUE(dynamic.contains("NEEDED")) << dynamic.toStdString();
  const QString program = olven_program();
  EXPECT_FALSE(dynamic.contains("libtesseract")) << dynamic.toStdString();
  EXPECT_FALSE(dynamic.contains("liblept")) << dynamic.toStdString();
  // The engine library has to lie beside the program, as nothing in the program's own dynamic
  // section names it.
  EXPECT_TRUE(QFileInfo::exists(QFileInfo(program).absolutePath() + "/libolven_tesseract.so"));
}
