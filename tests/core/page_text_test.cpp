// A page's text layer: text, character boxes and hits, the typed failures, and the rectangles
// of a run of characters.
#include <gtest/gtest.h>

#include "core/page_text.h"
#include "core/pdf_document.h"
#include "support/test_support.h"

namespace {

// Page 0 holds the ten characters of "alpha beta" and page 1 holds nothing. One try is enough for
// a file just written. The pointer is null when opening fails, so callers assert it first.
std::shared_ptr<PdfiumDocument> open_two_pages(const QString& name) {
  TestPdfPage words;
  words.texts.push_back(TestPdfText{72, 700, 24, "alpha beta"});
  const QString pdf = write_test_pdf(make_test_dir(name) + "/t.pdf", {words, TestPdfPage{}});
  return open_pdfium_document_safe(pdf, 1).doc;
}

// Three boxes along a line; the middle one cannot be read.
class GappedLayer : public TextLayer {
 public:
  int char_count() const override { return 3; }
  std::optional<std::pair<int, int>> find_from(const QString&, int) const override { return std::nullopt; }
  // Boxes are 5 wide and start every 10: character 0 covers 0 to 5, character 2 covers 20 to 25,
  // and character 1 has none.
  std::optional<PdfRect> char_box(int i) const override {
    if (i == 1) return std::nullopt;
    return PdfRect{10.0 * i, 0, 10.0 * i + 5, 10};
  }
};

}  // namespace

TEST(PageText, TextBoxesAndHitsOfAPage) {
  const std::shared_ptr<PdfiumDocument> handle = open_two_pages("page_text_words");
  ASSERT_TRUE(handle);
  const PageText page = page_text(handle, 0);
  ASSERT_TRUE(page.ok()) << page.message().toStdString();
  EXPECT_EQ(page.text().trimmed(), QStringLiteral("alpha beta"));
  EXPECT_EQ(page.text_in_page_box().trimmed(), QStringLiteral("alpha beta"));
  EXPECT_EQ(page.char_count(), 10);
  // "beta" starts at 6, after five letters and a space, and is 4 long. The query is in capitals to
  // show that case is ignored.
  const auto hit = page.find_from(QStringLiteral("BETA"), 0);
  ASSERT_TRUE(hit) << "case-insensitive";
  EXPECT_EQ(*hit, std::make_pair(6, 4));
  EXPECT_FALSE(page.find_from(QStringLiteral("alpha"), 1)) << "from a start past the only hit";
  // Two in "alpha" and one in "beta".
  EXPECT_EQ(page.find_all(QStringLiteral("a")).size(), 3);
  const QVector<PdfRect> boxes = text_range_boxes(page, hit->first, hit->second);
  ASSERT_EQ(boxes.size(), 4);
  const std::optional<PdfRect> word = pdf_rects_union(boxes);
  ASSERT_TRUE(word);
  // The line starts at x = 72, so boxes taken from the wrong offset, that of "alpha", would put
  // the left edge near 72.
  EXPECT_GT(word->l, 72) << "the second word";
  // 700 is the baseline the text was written at; the tolerance leaves room for where the glyph
  // boxes really end.
  EXPECT_NEAR(word->b, 700, 8);
}

TEST(PageText, FailuresAreTypedAndReadAsAnEmptyPage) {
  const std::shared_ptr<PdfiumDocument> handle = open_two_pages("page_text_failures");
  ASSERT_TRUE(handle);
  // A page that loads but has no text is a success with an empty message. With two pages, index 2
  // is the first one past the end.
  const struct {
    std::shared_ptr<PdfiumDocument> handle;
    int page;
    PageTextError error;
  } cases[] = {
      {handle, 1, PageTextError::None},  // a page without text
      {handle, 2, PageTextError::PageLoadFailed},
      {handle, -1, PageTextError::PageLoadFailed},
      {nullptr, 0, PageTextError::NoDocument},
  };
  for (const auto& c : cases) {
    // Failed pages are read through the same calls as good ones: text, count and search must
    // answer as for an empty page, so a caller that skips the error check gets nothing rather than
    // a crash.
    const PageText page = page_text(c.handle, c.page);
    EXPECT_EQ(page.error(), c.error) << c.page;
    EXPECT_EQ(page.ok(), c.error == PageTextError::None);
    EXPECT_EQ(page.message().isEmpty(), c.error == PageTextError::None);
    EXPECT_TRUE(page.text().trimmed().isEmpty());
    EXPECT_EQ(page.char_count(), 0);
    EXPECT_FALSE(page.find_from(QStringLiteral("a"), 0));
  }
}

TEST(PageText, RangeBoxesSkipUnreadableAndStayOnThePage) {
  const GappedLayer layer;
  // The run is cut to the characters that exist. Start 2 with count 5 asks for 2 to 6 and gets
  // only 2; start -2 with count 3 asks for -2, -1 and 0 and gets only 0; start 3 is already past
  // the last index.
  const struct {
    int first, count;
    int boxes;
  } cases[] = {
      {0, 3, 2},   // the unreadable middle box is left out
      {2, 5, 1},   // a run past the end stops at the last character
      {3, 1, 0},
      {-2, 3, 1},  // nothing before the first character
      {0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(text_range_boxes(layer, c.first, c.count).size(), c.boxes) << c.first;
  // No boxes give no value, so an empty run can't be taken for a rectangle at the origin.
  EXPECT_FALSE(pdf_rects_union({}));
  // The union spans the unreadable gap: 0 to 5 and 20 to 25 become 0 to 25.
  EXPECT_EQ(*pdf_rects_union(text_range_boxes(layer, 0, 3)), (PdfRect{0, 0, 25, 10}));
}
