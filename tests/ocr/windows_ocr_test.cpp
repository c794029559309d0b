// Local page recognition with a scripted engine: resizing, columns, text rebuilding, render scales.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <deque>
#include <memory>
#include <stdexcept>

#include <QThread>

#include "core/job_cancel.h"
#include "core/job_runner.h"
#include "platform/capabilities.h"
#include "core/pdfium.h"
#include "ocr/windows_ocr.h"
#include "core/render_scale.h"
#include "platform/local_ocr_engine.h"
#include "support/test_support.h"

namespace {

// The default 20 x 20 box matters to the text tests: rows are formed from positions and heights,
// so changing it would shift which words share a row.
LocalOcrWord word(const char* text, double x, double y, double w = 20, double h = 20) {
  return LocalOcrWord{QString::fromUtf8(text), LocalOcrRect{x, y, w, h}};
}

// The line's own string stays empty, so text expected by a test must have been rebuilt from the
// words.
LocalOcrLine line(std::vector<LocalOcrWord> words) { return LocalOcrLine{QString(), std::move(words)}; }

// What the engine sees and answers, shared by every engine the factory makes.
struct FakeScript {
  // One entry is added per recognition, so the length of this list also serves as the number of
  // engine calls.
  std::vector<QSize> sizes;
  std::vector<int> resolutions;
  std::vector<int> centre_grey;  // the grey level at the middle of each picture
  LocalOcrPreparation preparation;
  std::deque<LocalOcrResult> results;  // answered in turn; an empty result when used up
  bool fail = false;
  bool wait_for_cancel = false;  // stops as tesseract does: an error once the job is cancelled
};

// Every picture is recorded before the engine fails, waits or answers, so even a failed call
// leaves its trace in the script. The state lives in the shared script and not in the engine,
// because the code under test may make a new engine for each run.
class FakeEngine : public LocalOcrEngine {
 public:
  explicit FakeEngine(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}
  QString languages() const override { return QStringLiteral("fake"); }
  LocalOcrPreparation preparation() const override { return script_->preparation; }
  LocalOcrResult recognize(LocalOcrBitmap bitmap) override {
    script_->sizes.push_back(QSize(bitmap.width(), bitmap.height()));
    script_->resolutions.push_back(bitmap.resolution());
    // The offset is the middle row times the stride plus the middle column times the pixel size.
    // It reads a single byte of that pixel, which is enough for a grey one, where the colour
    // channels are equal.
    script_->centre_grey.push_back(bitmap.pixels()[(bitmap.height() / 2) * bitmap.bytes_per_line() + bitmap.width() / 2 * bitmap.bytes_per_pixel()]);
    if (script_->fail) throw std::runtime_error("engine broke");
    if (script_->wait_for_cancel) {
      // The wait ends after about 1000 * 5 ms = 5 seconds even if no cancel arrives, so a broken
      // cancel fails the test instead of hanging it.
      for (int i = 0; i < 1000 && !current_job_cancelled(); ++i) QThread::msleep(5);
      // A plain runtime_error is thrown on purpose: nothing in it tells of the cancel, so the
      // caller has to ask the job.
      throw std::runtime_error("tesseract recognition failed");
    }
    if (script_->results.empty()) return {};
    LocalOcrResult r = script_->results.front();
    script_->results.pop_front();
    return r;
  }

 private:
  std::shared_ptr<FakeScript> script_;
};

// The availability flag and the engine factory are global to the process. The fixture replaces
// both before each test and puts them back afterwards, so that no later test meets the fake
// engine.
class WindowsOcrFake : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_available_ = WINDOWS_OCR_AVAILABLE;
    WINDOWS_OCR_AVAILABLE = true;
    // The factory captures a copy of the shared pointer and not the fixture, so the script lives
    // as long as any engine or factory that uses it.
    auto script = script_;
    set_local_ocr_engine_factory([script]() -> std::unique_ptr<LocalOcrEngine> {
      return std::make_unique<FakeEngine>(script);
    });
  }
  void TearDown() override {
    set_local_ocr_engine_factory({});
    WINDOWS_OCR_AVAILABLE = saved_available_;
  }
  // Answers are taken in the order they are queued, one per engine call, so a page split into two
  // columns needs two of them, left column first.
  void answer(std::vector<LocalOcrLine> lines, QString text = QString()) {
    script_->results.push_back(LocalOcrResult{text, std::move(lines)});
  }
  std::shared_ptr<FakeScript> script_ = std::make_shared<FakeScript>();
  bool saved_available_ = false;
};

QImage white(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::white);
  return img;
}

// Dark bars like lines of text filling the given column spans (x from, x to).
QImage columns_image(int w, int h, const std::vector<std::pair<int, int>>& spans) {
  QImage img = white(w, h);
  QPainter p(&img);
  // Bars are 20 pixels high with 20 blank below each, and the top and bottom 40 pixels stay white.
  // The spans leave their gutters white from top to bottom, which is what the column search has to
  // find.
  for (const auto& span : spans)
    for (int y = 40; y + 20 < h - 40; y += 40) p.fillRect(span.first, y, span.second - span.first, 20, Qt::black);
  return img;
}

}  // namespace

// The short side is raised to 200 unless that pushes the long side past the limit. For 150 x 5000
// the enlarged height would be 6667, so the picture shrinks by 4096 / 5000 instead: 150 * 0.8192 =
// 122.88, cut down to 122. No value means that the picture is used as it is.
TEST(WindowsOcrResize, TargetSizes) {
  struct Case {
    int w, h;
    std::optional<QSize> expected;
  };
  const Case cases[] = {
      {150, 5000, QSize(122, 4096)},   // enlarging would pass the limit: shrink to it instead
      {100, 50, QSize(400, 200)},      // short side raised to 200
      {300, 300, std::nullopt},        // within limits: unchanged
      {4096, 200, std::nullopt},
      {5000, 3000, QSize(4096, 2457)}, // too large: longest side to the limit, cut down
  };
  for (const Case& c : cases)
    EXPECT_EQ(_windows_ocr_resize_target(c.w, c.h, 4096), c.expected) << c.w << "x" << c.h;
  // No side ends below 1 pixel.
  EXPECT_EQ(_windows_ocr_resize_target(1, 1, 4096), QSize(200, 200));
  // The width would be 1 * 0.4096, which cuts down to 0; it is held at 1 because a picture needs
  // at least one pixel a side.
  EXPECT_EQ(_windows_ocr_resize_target(1, 10000, 4096), QSize(1, 4096));
}

// Callers get boxes in the pixels of the picture they passed in. Here 100 x 50 is enlarged 4 times
// for the engine, so its box at (40, 20) sized 80 x 40 must come back as (10, 5) sized 20 x 10.
TEST_F(WindowsOcrFake, ResizedImagesReachTheEngineAndBoxesMapBack) {
  answer({line({word("ab", 40, 20, 80, 40)})});
  WindowsOcrOutput out = run_windows_ocr(white(100, 50));
  ASSERT_EQ(script_->sizes, std::vector<QSize>{QSize(400, 200)});
  EXPECT_EQ(out.text, QStringLiteral("ab"));
  ASSERT_EQ(out.rects.size(), 1);
  EXPECT_DOUBLE_EQ(out.rects[0].left, 10);
  EXPECT_DOUBLE_EQ(out.rects[0].top, 5);
  EXPECT_DOUBLE_EQ(out.rects[0].width, 20);
  EXPECT_DOUBLE_EQ(out.rects[0].height, 10);

  script_->sizes.clear();
  // No answer is queued, so the engine returns nothing; only the size it was given counts here.
  run_windows_ocr(white(150, 5000));
  EXPECT_EQ(script_->sizes, std::vector<QSize>{QSize(122, 4096)});

  script_->sizes.clear();
  answer({line({word("x", 7, 9, 11, 13)})});
  // This size is within the limits, so no resize takes place and the box must return unchanged.
  out = run_windows_ocr(white(640, 480));
  EXPECT_EQ(script_->sizes, std::vector<QSize>{QSize(640, 480)});
  ASSERT_EQ(out.rects.size(), 1);
  EXPECT_DOUBLE_EQ(out.rects[0].left, 7);
  EXPECT_DOUBLE_EQ(out.rects[0].height, 13);
}

// The boundaries include both page edges, so two columns give three values. The cut falls near the
// middle of the gutter, (560 + 640) / 2 = 600.
TEST_F(WindowsOcrFake, TwoColumnPageIsRecognisedColumnByColumn) {
  const QImage page = columns_image(1200, 1600, {{60, 560}, {640, 1140}});
  const auto bounds = _detect_column_boundaries_for_windows_ocr(page);
  ASSERT_TRUE(bounds);
  ASSERT_EQ(bounds->size(), 3u);
  EXPECT_EQ((*bounds)[0], 0);
  EXPECT_NEAR((*bounds)[1], 600, 6);
  EXPECT_EQ((*bounds)[2], 1200);

  answer({line({word("左栏", 100, 50)})});
  answer({line({word("right", 30, 60, 40, 20)}), line({word("column", 30, 100, 50, 20)})});
  const WindowsOcrOutput out = run_windows_ocr(page);
  ASSERT_EQ(script_->sizes.size(), 2u);
  EXPECT_EQ(script_->sizes[0], QSize((*bounds)[1], 1600));
  EXPECT_EQ(script_->sizes[1], QSize(1200 - (*bounds)[1], 1600));
  // Columns are parted by a blank line and rows within a column by a single line break.
  EXPECT_EQ(out.text, QString::fromUtf8("左栏\n\nright\ncolumn"));
  ASSERT_EQ(out.rects.size(), 3);
  EXPECT_DOUBLE_EQ(out.rects[0].left, 100);
  // The engine measures from the left edge of the column it was given, so the cut position is
  // added back to x. The crops keep the full page height, which leaves y as it was.
  EXPECT_DOUBLE_EQ(out.rects[1].left, 30 + (*bounds)[1]);
  EXPECT_DOUBLE_EQ(out.rects[2].left, 30 + (*bounds)[1]);
  EXPECT_DOUBLE_EQ(out.rects[1].top, 60);
}

// Before, tesseract got the preparation written for another engine: a contrast stretch, a
// column split that cut the lines of one-column pages with a wide gap (a contents page), and
// no resolution, so it guessed one and lost whole lines of dot leaders and code.
TEST_F(WindowsOcrFake, AnEngineThatFindsColumnsGetsThePageWholeUnstretchedWithItsResolution) {
  QImage page = columns_image(1200, 1600, {{60, 560}, {640, 1140}});
  {
    QPainter p(&page);
    // The patch covers x 590 to 609 and y 790 to 809, so it holds the centre pixel (600, 800) that
    // the fake engine samples.
    p.fillRect(590, 790, 20, 20, QColor(150, 150, 150));  // a grey patch in the gutter
  }
  // QImage stores dots per metre: 10394 * 0.0254 is about 264 dots per inch.
  page.setDotsPerMeterX(10394);  // 264 dpi
  page.setDotsPerMeterY(10394);
  struct Case {
    bool contrast, columns;
    size_t calls;
    bool grey_kept;
  };
  // The first case asks for neither contrast nor column work and must see one untouched page; the
  // second asks for both and gets two crops.
  for (const Case& c : {Case{false, false, 1, true}, Case{true, true, 2, false}}) {
    script_->sizes.clear();
    script_->resolutions.clear();
    script_->centre_grey.clear();
    script_->preparation = LocalOcrPreparation{c.contrast, c.columns};
    // Two answers are queued even for the case with one call, and the spare stays in the queue.
    // That does no harm here because this test looks at what the engine received, not at the text
    // returned.
    answer({line({word("x", 10, 10)})});
    answer({line({word("y", 10, 10)})});
    run_windows_ocr(page);
    ASSERT_EQ(script_->sizes.size(), c.calls) << c.columns;
    EXPECT_EQ(script_->resolutions.front(), 264) << "the resolution travels with the picture";
    if (c.calls == 1) EXPECT_EQ(script_->sizes.front(), QSize(1200, 1600));
    // The grey is compared only for the whole page. In the split case the first picture is the
    // left column, whose centre is not the patch.
    if (c.grey_kept) EXPECT_NEAR(script_->centre_grey.front(), 150, 1);
  }
  // Resized pictures carry the resolution they have after the resize.
  script_->sizes.clear();
  script_->resolutions.clear();
  // The short side of 100 is raised to 200, so the picture is doubled and its resolution with it,
  // from 120 to 240. Passing on the old value would misstate the size of the print to the engine.
  QImage small = white(150, 100);
  small.setDotsPerMeterX(4724);  // 120 dpi, doubled to reach the smallest edge
  small.setDotsPerMeterY(4724);
  answer({line({word("z", 1, 1)})});
  run_windows_ocr(small);
  ASSERT_EQ(script_->resolutions.size(), 1u);
  EXPECT_EQ(script_->resolutions.front(), 240);
  EXPECT_EQ(LocalOcrBitmap::from_image(white(10, 10)).resolution(), 0) << "an image without a resolution";
}

TEST_F(WindowsOcrFake, ColumnsWithoutTextFallBackToTheWholePage) {
  const QImage page = columns_image(1200, 1600, {{60, 560}, {640, 1140}});
  // The two empty answers stand for the columns; the third is reached only if the page is tried
  // again as a whole.
  answer({});
  answer({});
  answer({line({word("whole", 10, 10)})});
  const WindowsOcrOutput out = run_windows_ocr(page);
  ASSERT_EQ(script_->sizes.size(), 3u);
  EXPECT_EQ(script_->sizes[2], QSize(1200, 1600));
  EXPECT_EQ(out.text, QStringLiteral("whole"));
}

TEST(WindowsOcrColumns, NoSplitCases) {
  // Too narrow, a gutter at 10 % of the width, six columns, a single column.
  EXPECT_FALSE(_detect_column_boundaries_for_windows_ocr(columns_image(850, 1600, {{40, 400}, {450, 810}})));
  // The gutter runs from 100 to 140, so its middle lies at 120 of 1200 pixels, too near the edge
  // to count as a column break.
  EXPECT_FALSE(_detect_column_boundaries_for_windows_ocr(columns_image(1200, 1600, {{0, 100}, {140, 1200}})));
  std::vector<std::pair<int, int>> six;
  // Each column is 200 pixels wide with 150 of bar, so the gutters are real and the number of
  // columns is what rules the split out.
  for (int i = 0; i < 6; ++i) six.push_back({i * 200 + 20, i * 200 + 170});
  EXPECT_FALSE(_detect_column_boundaries_for_windows_ocr(columns_image(1200, 1600, six)));
  EXPECT_FALSE(_detect_column_boundaries_for_windows_ocr(columns_image(1200, 1600, {{60, 1140}})));
  EXPECT_FALSE(_detect_column_boundaries_for_windows_ocr(QImage()));
  // Three columns still split.
  const auto three = _detect_column_boundaries_for_windows_ocr(columns_image(1500, 1600, {{40, 460}, {540, 960}, {1040, 1460}}));
  ASSERT_TRUE(three);
  // Four values are the two page edges and the two cuts between them.
  EXPECT_EQ(three->size(), 4u);
}

// run_windows_ocr turns each of these failures into an empty output and lets no exception out, so
// a caller cannot tell them from a blank page by the result alone.
TEST_F(WindowsOcrFake, FailuresAnswerEmpty) {
  WINDOWS_OCR_AVAILABLE = false;
  // An answer is queued so that an empty text can only mean that the engine was skipped, not that
  // it had nothing to say.
  answer({line({word("x", 0, 0)})});
  EXPECT_TRUE(run_windows_ocr(white(300, 300)).text.isEmpty());
  EXPECT_TRUE(script_->sizes.empty());  // the engine is never asked
  WINDOWS_OCR_AVAILABLE = true;

  EXPECT_TRUE(run_windows_ocr(QImage()).text.isEmpty());

  script_->fail = true;
  const WindowsOcrOutput broken = run_windows_ocr(white(300, 300));
  EXPECT_TRUE(broken.text.isEmpty());
  EXPECT_TRUE(broken.rects.isEmpty());
  script_->fail = false;

  // A factory may return null, which means no engine could be made; TearDown removes this one as
  // it does the fixture's own.
  set_local_ocr_engine_factory([]() -> std::unique_ptr<LocalOcrEngine> { return nullptr; });
  EXPECT_TRUE(run_windows_ocr(white(300, 300)).text.isEmpty());
}

// The engine's own text is a fallback for when the words yield only white space. It does not
// replace the boxes, which are still reported one per word.
TEST_F(WindowsOcrFake, EngineTextServesWhenNoWordHasText) {
  answer({line({word("  ", 0, 0)})}, QStringLiteral("engine text"));
  const WindowsOcrOutput out = run_windows_ocr(white(300, 300));
  EXPECT_EQ(out.text, QStringLiteral("engine text"));
  EXPECT_EQ(out.rects.size(), 1);  // every word keeps its box, even an empty one
}

// The fill is fully transparent black. Dropping the alpha channel without composing would leave a
// black page, so white pixels prove the composition.
TEST_F(WindowsOcrFake, TransparentImageIsComposedOntoWhite) {
  QImage img(300, 300, QImage::Format_ARGB32);
  img.fill(QColor(0, 0, 0, 0));
  EXPECT_TRUE(_prepare_image_for_windows_ocr(img).pixelColor(10, 10) == QColor(Qt::white));
  EXPECT_FALSE(_prepare_image_for_windows_ocr(img).hasAlphaChannel());
}

TEST(WindowsOcrText, RebuildTable) {
  struct Case {
    const char* name;
    std::vector<LocalOcrLine> lines;
    bool merge;
    const char* expected;
  };
  const Case cases[] = {
      {"latin words get one space", {line({word("Hello", 0, 0, 50), word("world", 60, 0, 50)})}, true, "Hello world"},
      {"cjk joins without spaces", {line({word("中", 0, 0), word("文", 22, 0), word("字", 44, 0)})}, true, "中文字"},
      {"latin next to cjk joins", {line({word("Windows", 0, 0, 70), word("系统", 75, 0, 40)})}, true, "Windows系统"},
      {"no space next to punctuation", {line({word("Hello", 0, 0, 50), word(",", 52, 0, 5), word("(x)", 60, 0)})}, true, "Hello,(x)"},
      {"words sorted by x within a row", {line({word("B", 60, 0), word("A", 0, 2)})}, true, "A B"},
      {"rows by height, across engine lines",
       {line({word("second", 0, 40, 60)}), line({word("first", 0, 0, 50)})}, true, "first\nsecond"},
      {"slightly lower word stays on its row", {line({word("up", 0, 0), word("down", 30, 7)})}, true, "up down"},
      {"empty words are skipped", {line({word(" ", 0, 0), word("x", 30, 0)})}, true, "x"},
      {"nothing at all", {line({word("", 0, 0)})}, true, ""},
      {"comma row joins the row before", {line({word("第一行", 0, 0, 60)}), line({word("，继续", 0, 30, 60)})}, true,
       "第一行，继续"},
      {"comma row stays with preserved format", {line({word("第一行", 0, 0, 60)}), line({word("，继续", 0, 30, 60)})},
       false, "第一行\n，继续"},
      {"short row continues a list item",
       {line({word("1.", 0, 0), word("第一项", 22, 0, 60)}), line({word("续行", 0, 30)})}, true, "1.第一项续行"},
      {"a list item does not continue the one before",
       {line({word("1、甲", 0, 0, 40)}), line({word("2、乙", 0, 30, 40)})}, true, "1、甲\n2、乙"},
      {"long row after a list item stays",
       {line({word("1.", 0, 0), word("项", 22, 0)}), line({word("这一行的文字一共超过了二十个字符所以不会被合并", 0, 30, 400)})},
       true, "1.项\n这一行的文字一共超过了二十个字符所以不会被合并"},
      {"short row after a plain row stays", {line({word("正文", 0, 0)}), line({word("短行", 0, 30)})}, true,
       "正文\n短行"},
      {"continuation with preserved format stays",
       {line({word("1.", 0, 0), word("项", 22, 0)}), line({word("续行", 0, 30)})}, false, "1.项\n续行"},
  };
  // The flag decides whether rows may be joined. With it, a row starting with a comma joins any
  // row before it, while a short row joins only after a list item; the long row in the table has
  // 23 characters and stays apart. Without it, each row keeps its own line.
  for (const Case& c : cases)
    EXPECT_EQ(_build_windows_ocr_text_from_lines(c.lines, c.merge), QString::fromUtf8(c.expected)) << c.name;
}

TEST(WindowsOcrText, SkewedLinesKeepTheirWordsAndOrder) {
  // A line turned about 1.5 degrees drifts 40 px across the page, further than the height of
  // its words, into the height of the next line; each engine line stays one row, in order.
  std::vector<LocalOcrWord> first, second;
  const char* a[] = {"学习", "打包", "细节", "的好", "方法。"};
  const char* b[] = {"仔细", "查看", "维护", "较好", "的软件包"};
  for (int i = 0; i < 5; ++i) {
    // Each word sits 10 pixels lower than the one before. The last word of the upper line starts
    // at 140 and is 30 high, so it overlaps the first word of the lower line at 145; grouping by
    // height alone would mix the two.
    first.push_back(word(a[i], i * 400, 100 + i * 10, 300, 30));
    second.push_back(word(b[i], i * 400, 145 + i * 10, 300, 30));
  }
  // The lines are passed lower one first, so the expected order shows that they are sorted by
  // position and not kept as the engine gave them.
  EXPECT_EQ(_build_windows_ocr_text_from_lines({line(second), line(first)}, false),
            QString::fromUtf8("学习打包细节的好方法。\n仔细查看维护较好的软件包"));
  // Lines of the engine that share a height stay apart, the upper one first.
  EXPECT_EQ(_build_windows_ocr_text_from_lines({line({word("b", 0, 12, 10, 10)}), line({word("a", 30, 0, 10, 10)})}, false),
            QStringLiteral("a\nb"));
}

// Latin punctuation that ends a word is followed by a space only when Latin text stands on both
// sides: "sensitive." and "The" are parted, but a full stop after Chinese text is not followed by
// one. Dashes count as words between Latin words and join next to Chinese. An empty neighbour asks
// for no space.
TEST(WindowsOcrText, SpacesBetweenNeighbouringWords) {
  struct Case {
    const char* before;
    const char* after;
    bool space;
  };
  const Case cases[] = {
      {"case", "sensitive", true},   {"sensitive.", "The", true}, {"one,", "two", true},
      {"note:", "3", true},          {"stop!", "Go", true},       {"with", "--", true},
      {"--", "and", true},           {"a", "\u2014", true},       {"\u2013", "b", true},
      {"Hello", ",", false},         {",", "(x)", false},         {"中文。", "The", false},
      {"句子.", "English", false},   {"Windows", "系统", false},  {"系统", "--", false},
      {"--", "中", false},           {"(a)", "b", false},         {"", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_windows_ocr_words_need_space(QString::fromUtf8(c.before), QString::fromUtf8(c.after)), c.space)
        << c.before << " | " << c.after;
  // The rule works between words only, so "sensitive.The", which arrives as one word, keeps its
  // missing space, while the dashes get one on each side.
  const std::vector<LocalOcrLine> prose = {line({word("The", 0, 0, 40), word("parser", 50, 0, 60), word("is", 120, 0, 20),
                                                 word("sensitive.The", 150, 0, 120)}),
                                           line({word("comments", 0, 30, 80), word("begin", 90, 30, 50),
                                                 word("with", 150, 30, 40), word("--", 200, 30, 20),
                                                 word("and", 230, 30, 30)})};
  EXPECT_EQ(_build_windows_ocr_text_from_lines(prose, false),
            QStringLiteral("The parser is sensitive.The\ncomments begin with -- and"));
}

TEST(WindowsOcrText, CharacterClasses) {
  // The list mixes ASCII, full-width and general Unicode marks, as well as symbols such as the
  // dollar and plus signs, since both kinds are expected to count.
  for (uint c : {uint(','), uint(0xFF0C), uint(0x3002), uint(0x2026), uint(0x00B7), uint('$'), uint('+'), uint(0x201C)})
    EXPECT_TRUE(_windows_ocr_is_punct_or_symbol(c)) << std::hex << c;
  for (uint c : {uint('a'), uint('1'), uint(0x4E2D), uint(' ')}) EXPECT_FALSE(_windows_ocr_is_punct_or_symbol(c)) << c;

  struct Item {
    const char* row;
    bool list;
  };
  const Item items[] = {{"1. 甲", true}, {"  12 、乙", true}, {"3，丙", true}, {"4,x", true}, {"5．y", true},
                        {"１.全角", true}, {"a1. no", false}, {"7", false}, {"8:", false}, {"", false}};
  // A list item is a number, after optional spaces, followed by a full stop or a comma of either
  // width or by the Chinese enumeration comma, with spaces allowed before the mark. Full-width
  // digits count too. A colon, a bare number or a letter before the digit does not qualify.
  for (const Item& i : items) EXPECT_EQ(_windows_ocr_is_list_item(QString::fromUtf8(i.row)), i.list) << i.row;
}

TEST(WindowsOcrScale, PageScalesAndResolutions) {
  const QSizeF letter(612, 792);
  const double nan = std::nan("");
  struct Case {
    std::optional<QSizeF> size;
    double dpi;
    int rotation;
    bool windows;
    double expected;
  };
  const Case cases[] = {
      {letter, 264, 0, true, 264 / 72.0},
      {letter, 600, 0, true, 4014.08 / 792},            // capped to 0.98 of 4096 on the long side
      {letter, 600, 90, true, 4014.08 / 792},
      {letter, 600, 0, false, 600 / 72.0},              // the cap is for the local engine only
      {letter, 0, 0, false, 200 / 72.0},
      {letter, nan, 0, true, 200 / 72.0},
      {letter, 264.9, 0, false, 264 / 72.0},            // whole dpi
      {std::nullopt, 600, 0, true, 600 / 72.0},         // size unknown: no cap
      {QSizeF(841.89, 595.28), 1e9, 0, false, 2147483647 / 841.89},
  };
  // At 600 DPI the long side would be 792 * 600 / 72 = 6600 pixels, so the local engine's cap
  // lowers the scale to 4014.08 / 792, about 5.07. Zero and NaN fall back to 200 DPI, and
  // fractions are dropped, so 264.9 counts as 264. Even without the cap the longer side must fit
  // in an int, which is what the row with 1e9 checks.
  for (const Case& c : cases)
    EXPECT_NEAR(_pdfium_scale_for_page_size_ocr(c.size, c.dpi, c.rotation, c.windows, 4096), c.expected, 1e-9)
        << c.dpi << " " << c.rotation << " " << c.windows;
  EXPECT_NEAR(_optimal_ocr_scale_for_page_size(letter, nan, 0, 4096), 200 / 72.0, 1e-12);
  // With no size and a zero scale the result is still a tiny positive number, so a later division
  // by it or a render with it does not meet zero.
  EXPECT_DOUBLE_EQ(clamp_render_scale_for_size(std::nullopt, 0, 0), 1e-9);

  // This goes back from pixels to resolution: 2244 / 612 * 72 and 2904 / 792 * 72 both give 264.
  EXPECT_NEAR(*_effective_ocr_dpi_for_page_size(letter, QSize(2244, 2904), 0), 264, 1e-9);
  // Rotated by 90 (or -270): the image width spans the page height.
  EXPECT_NEAR(*_effective_ocr_dpi_for_page_size(letter, QSize(2904, 2244), 90), 264, 1e-9);
  EXPECT_NEAR(*_effective_ocr_dpi_for_page_size(letter, QSize(2904, 2244), -270), 264, 1e-9);
  // Without the rotation the axes disagree, and the result is their mean, about 272.8. The factor
  // 36 is 72 halved for the two sides.
  EXPECT_NEAR(*_effective_ocr_dpi_for_page_size(letter, QSize(2904, 2244), 0), (2904 / 612.0 + 2244 / 792.0) * 36, 1e-9);
  EXPECT_FALSE(_effective_ocr_dpi_for_page_size(std::nullopt, QSize(10, 10), 0));
  EXPECT_FALSE(_effective_ocr_dpi_for_page_size(letter, QSize(0, 10), 0));
  EXPECT_EQ(_get_windows_ocr_max_dimension(), 4096);
}

// The table above works on bare sizes; here the same rules run on a loaded page, and the scale is
// then used for a real render, so rounding inside the renderer is covered as well.
TEST(WindowsOcrScale, RealPdfPage) {
  const QString path = write_test_pdf(make_test_dir("wocr") + "/p.pdf", {TestPdfPage{612, 792, {}, {}}});
  auto doc = PdfiumDocument::open(path);
  ASSERT_TRUE(doc);
  auto page = doc->load_page(0);
  ASSERT_TRUE(page);
  // PDFium is not safe to call from several threads, so the lock covers the page calls below. It
  // is recursive, so code that takes it again on this thread does not block itself.
  std::lock_guard<std::recursive_mutex> lock(_PDFIUM_GLOBAL_LOCK);
  const double scale = pdfium_scale_for_page_ocr(*page, 600, 90, true);
  EXPECT_NEAR(scale, 4014.08 / 792, 1e-9);
  EXPECT_NEAR(optimal_pdfium_ocr_scale_for_windows(*page, 264), 264 / 72.0, 1e-9);
  PdfRenderOptions options;
  options.scale = scale;
  options.rotation = 90;
  const QImage image = render_pdf_page(*page, options);
  ASSERT_FALSE(image.isNull());
  // The scale aims at 98 % of the limit, about 4014 pixels, so rounding up to whole pixels cannot
  // push the image past 4096.
  EXPECT_LE(std::max(image.width(), image.height()), 4096);
  // The image has whole pixels while the scale is a fraction, so the resolution worked back from
  // it may differ slightly from scale * 72, about 364.9.
  EXPECT_NEAR(*compute_effective_ocr_dpi_from_page_render(*page, image, 90), scale * 72, 0.2);
  EXPECT_FALSE(compute_effective_ocr_dpi_from_page_render(*page, QImage(), 0));
}

// Before, the user's 取消 of a recognition printed " Windows OCR 识别异常: tesseract recognition
// failed", as if the engine had broken.
TEST_F(WindowsOcrFake, ACancelledRecognitionSaysCancelledNotFailed) {
  script_->wait_for_cancel = true;
  QObject receiver;
  std::optional<WindowsOcrOutput> page_result;
  bool search_side_cancelled = false;
  testing::internal::CaptureStdout();
  JobHandlers<WindowsOcrOutput> handlers;
  handlers.done = [&](JobId, WindowsOcrOutput out) { page_result = std::move(out); };
  const JobId id = JobRunner::instance().start<WindowsOcrOutput>(
      JobKind::PageOcr, &receiver,
      [&](JobContext&) {
        // This call holds the job until the cancel arrives, then returns an empty output and
        // prints the cancelled message. The call after it finds the job already cancelled, so its
        // engine stops at once.
        WindowsOcrOutput out = run_windows_ocr(white(300, 300));
        try {
          _recognize_page_image(white(300, 300), false, false);
        } catch (const WindowsOcrCancelled&) {
          search_side_cancelled = true;
        }
        return out;
      },
      std::move(handlers));
  // The pause gives the worker time to get into the engine, so that the cancel meets a recognition
  // under way.
  QThread::msleep(50);
  JobRunner::instance().cancel(id);
  // The job writes to locals of this test through references, so it must have ended before they
  // are read or go out of scope.
  ASSERT_TRUE(JobRunner::instance().wait(id, 10000));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("识别已取消"), std::string::npos) << out;
  EXPECT_EQ(out.find("识别异常"), std::string::npos) << out;
  EXPECT_TRUE(search_side_cancelled) << "a caller that tells failures apart sees the cancel as such";

  // Not cancelled, the same error is the engine's failure.
  script_->wait_for_cancel = false;
  // The engine now throws outside a cancelled job. The message must change to a failure,
  // run_windows_ocr still answers empty, and _recognize_page_image lets the error through to its
  // caller.
  script_->fail = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(run_windows_ocr(white(300, 300)).text.isEmpty());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("识别异常"), std::string::npos);
  EXPECT_THROW(_recognize_page_image(white(300, 300), false, false), std::runtime_error);
}
