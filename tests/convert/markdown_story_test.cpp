// Markdown files laid out to PDF through the Story engine, and their cache names.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProgressDialog>
#include <QTimer>
#include <QRegularExpression>

#include <cmath>

#include <sys/stat.h>
#include <utime.h>

#include "convert/markdown_story.h"
#include "convert/mupdf_context.h"
#include "core/page_text.h"
#include "platform/capabilities.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/temp_dir.h"
#include "support/convert_fixtures.h"
#include "support/test_support.h"

using namespace markdown_story_cache;

namespace {

// Converts small Markdown files to PDF, then reads the result back through PDFium to check its
// text, page count or rendered pixels. Finished PDFs go into one cache folder under names built
// from the source file's state, so some tests compute that name, plant a file under it or delete
// it before converting. EPUB_SUPPORT is a shared switch that one test turns off, so SetUp turns it
// on again before each fixture test. The plain TEST cases check text helpers that need neither the
// switch nor a PDF.
class MarkdownStory : public ::testing::Test {
 protected:
  void SetUp() override { EPUB_SUPPORT = true; }
};

QString cache_dir() { return olven_temp_dir() + "/olven_md_story_cache"; }

// Counts clearly red pixels rather than exact (255, 0, 0) ones, since scaling and smoothing change
// the colour at a picture's edges.
int count_red_pixels(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++n;
    }
  return n;
}

}  // namespace

TEST_F(MarkdownStory, EmptyFileGivesOneA4PageInTheCacheFolder) {
  const QString md = write_test_file(make_test_dir("md_empty") + "/empty.md", QByteArray());
  const MarkdownStoryResult r = convert_markdown_to_pdf_with_story(md, nullptr);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(QFileInfo(r.pdf_path).absolutePath(), cache_dir());
  const QString name = QFileInfo(r.pdf_path).fileName();
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(md).constData(), &st), 0);
  // The name carries the modification time in whole seconds, read here with stat, and ends in
  // "noimg" because no imgs folder lies beside the file.
  EXPECT_EQ(name, QStringLiteral("md_story9_d41d8cd98f00b204e9800998ecf8427e_%1_noimg.pdf").arg(st.st_mtim.tv_sec));
  EXPECT_TRUE(is_conversion_cache_file(r.pdf_path, olven_temp_dir()));
  auto doc = PdfiumDocument::open(r.pdf_path);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->page_count(), 1);
  // A4 in whole points: 210 × 297 mm is 595.28 × 841.89 pt.
  EXPECT_EQ(doc->page_size(0), QSizeF(595, 842));
  // Nothing else (no temporary file) is left in the folder.
  EXPECT_EQ(QDir(cache_dir()).entryList({"*" + QFileInfo(name).completeBaseName().mid(10, 32) + "*"},
                                        QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(MarkdownStory, ImageInImgsFolderAppearsInThePdf) {
  const QString dir = make_test_dir("md_image");
  QDir(dir).mkpath("imgs");
  QImage red(120, 80, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(dir + "/imgs/red.png"));
  // The link is relative, so the picture is found only if it is looked up from the folder of the
  // Markdown file.
  const QString md = write_test_file(dir + "/doc.md", "# Figure\n\n![red](imgs/red.png)\n\nafter the figure\n");
  const MarkdownStoryResult r = convert_markdown_to_pdf_with_story(md, nullptr);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  // With a picture in imgs the name ends in a 16-digit fingerprint instead of "noimg".
  EXPECT_TRUE(QRegularExpression("_[0-9a-f]{16}\\.pdf$").match(r.pdf_path).hasMatch()) << r.pdf_path.toStdString();
  auto doc = PdfiumDocument::open(r.pdf_path);
  ASSERT_TRUE(doc);
  const QImage page = render_pdf_page(*doc, 0, PdfRenderOptions{});
  ASSERT_FALSE(page.isNull());
  // Asks for more than 4800 red pixels, half of the picture's 9600, which leaves room for scaling
  // on the page; a page without the picture has none.
  EXPECT_GT(count_red_pixels(page), 120 * 80 / 2);
  EXPECT_TRUE(doc->load_page(0)->text_page()->text().contains("after the figure"));
}

TEST_F(MarkdownStory, ImgsFingerprintFollowsTheSidecarFolder) {
  const QString dir = make_test_dir("md_fp");
  const QString md = write_test_file(dir + "/a.md", "x");
  // The fingerprint has three forms: "noimg" without a folder, "empty" for a folder in which
  // nothing counts, and 16 hex digits once a visible file is there.
  EXPECT_EQ(_markdown_sidecar_imgs_fingerprint(md), "noimg");
  QDir(dir).mkpath("imgs");
  EXPECT_EQ(_markdown_sidecar_imgs_fingerprint(md), "empty");
  write_test_file(dir + "/imgs/.hidden.png", "h");
  QDir(dir).mkpath("imgs/sub");  // folders give no row
  EXPECT_EQ(_markdown_sidecar_imgs_fingerprint(md), "empty");
  const QString fig = write_test_file(dir + "/imgs/fig.png", "png bytes");
  const QString first = _markdown_sidecar_imgs_fingerprint(md);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{16}$").match(first).hasMatch()) << first.toStdString();
  // Saving the figure again (a new modification time) makes the layout stale.
  struct utimbuf times {1000000000, 1000000000};
  // Sets a time far in the past, so the stamp surely differs from the one just written and the
  // test need not wait for the clock to move on.
  ASSERT_EQ(::utime(QFile::encodeName(fig).constData(), &times), 0);
  const QString second = _markdown_sidecar_imgs_fingerprint(md);
  EXPECT_NE(first, second);
  EXPECT_NE(markdown_story_cache_path(md), QString());
  // The fingerprint is part of the cache name, so a changed figure leads to a new name and the
  // older PDF is no longer found for this file.
  EXPECT_TRUE(markdown_story_cache_path(md).endsWith("_" + second + ".pdf"));
}

TEST_F(MarkdownStory, FailedOrRepeatedLayoutLeavesNoPartialFileUnderTheCacheName) {
  QString error;
  // The name depends on the source file's state, so a file that cannot be read has no cache name
  // at all.
  EXPECT_TRUE(markdown_story_cache_path(make_test_dir("md_missing") + "/none.md", &error).isEmpty());
  const MarkdownStoryResult missing = convert_markdown_to_pdf_with_story(make_test_dir("md_missing2") + "/none.md", nullptr);
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.error.isEmpty());
  EXPECT_EQ(missing.kind, ConversionErrorKind::ReadFailed) << conversion_error_kind_name(missing.kind);

  // Stands in for a machine without MuPDF. The conversion must then fail with its own error kind,
  // while the cache name can still be worked out to check that nothing was written there.
  EPUB_SUPPORT = false;
  const QString md = write_test_file(make_test_dir("md_nomupdf") + "/a.md", "text");
  const MarkdownStoryResult no_mupdf = convert_markdown_to_pdf_with_story(md, nullptr);
  EXPECT_FALSE(no_mupdf.ok);
  EXPECT_TRUE(no_mupdf.error.contains("MuPDF"));
  EXPECT_EQ(no_mupdf.kind, ConversionErrorKind::MupdfMissing) << conversion_error_kind_name(no_mupdf.kind);
  EXPECT_FALSE(QFileInfo::exists(markdown_story_cache_path(md)));
  // The rest of the test needs a real layout, so the switch goes back on here and not only in the
  // next SetUp.
  EPUB_SUPPORT = true;

  // A zero-byte file under the name counts as missing and is replaced by a real layout.
  const QString target = markdown_story_cache_path(md);
  // No layout has succeeded in this test yet, so when it runs alone the folder may not exist.
  QDir().mkpath(cache_dir());
  write_test_file(target, QByteArray());
  // An empty string means no usable cached PDF; after the conversion the same call must return the
  // path.
  EXPECT_EQ(_check_markdown_story_cache(md), QString());
  const MarkdownStoryResult r = convert_markdown_to_pdf_with_story(md, nullptr);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.pdf_path, target);
  EXPECT_GT(QFileInfo(target).size(), 0);
  EXPECT_EQ(_check_markdown_story_cache(md), target);
}

TEST_F(MarkdownStory, ProgressGetsOnlyLabelsSoItsDialogStaysBusy) {
  QByteArray text;
  for (int i = 0; i < 200; ++i) text += "A paragraph of the document.\n\n";
  const QString md = write_test_file(make_test_dir("md_progress") + "/long.md", text);
  RecordingProgress progress;
  const MarkdownStoryResult r = convert_markdown_to_pdf_with_story(md, &progress);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  // Three calls are the opening label and at least two page labels.
  ASSERT_GE(progress.calls.size(), 3);  // several pages
  EXPECT_EQ(progress.calls.first(), QString::fromUtf8("label:正在将 Markdown 转为 pdf排版…"));
  // A QProgressDialog shows a busy bar while its minimum and maximum are both 0. Each call after
  // the first must be a page label, so a recorded call of another kind would fail here.
  for (int i = 1; i < progress.calls.size(); ++i) {
    EXPECT_TRUE(progress.calls[i].startsWith(QString::fromUtf8("label:正在写入 PDF（第 "))) << progress.calls[i].toStdString();
  }
}

TEST_F(MarkdownStory, FormulasReadInTheLaidOutPdf) {
  // MuPDF 1.21 runs MathML text together ("a+bc" for a fraction); the layout gets plain HTML.
  const QString md = write_test_file(make_test_dir("md_math") + "/m.md",
                                     "Sum $\\frac{a+b}{c}$ and $\\sqrt{x}$ end\n\n| k | v |\n|---|---|\n| 1 | $y^2$ |\n");
  const MarkdownStoryResult r = convert_markdown_to_pdf_with_story(md, nullptr);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  auto doc = PdfiumDocument::open(r.pdf_path);
  ASSERT_TRUE(doc);
  const QString text = doc->load_page(0)->text_page()->text();
  // The numerator has several parts, so it gets brackets when the fraction is put on one line;
  // without them a+b/c would read as a different sum.
  EXPECT_TRUE(text.contains("(a+b)/c")) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromUtf8("√x"))) << text.toStdString();
  EXPECT_TRUE(text.contains("y")) << text.toStdString();
}

TEST(MarkdownStoryMath, MathmlBecomesReadableHtml) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Operands of a fraction get brackets only if they have several parts: a/b, but (a+b)/2. Limits
  // and root indices become sub and sup. A table between fences stays on one line, with two
  // no-break spaces between cells and "; " between rows, while a bare table breaks its rows with
  // <br/>. The last case has an unclosed <mi>, so the formula is left untouched, and <mathx> must
  // not be taken for <math>.
  const Case cases[] = {
      {"<math display=\"inline\"><mfrac><mi>a</mi><mi>b</mi></mfrac></math>", "a/b"},
      {"<math><mfrac><mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow><mn>2</mn></mfrac></math>", "(a+b)/2"},
      {"<math><msup><mi>x</mi><mn>2</mn></msup></math>", "x<sup>2</sup>"},
      {"<math><mroot><mi>x</mi><mn>3</mn></mroot></math>", "<sup>3</sup>√x"},
      {"<math><munderover><mo>∑</mo><mrow><mi>i</mi><mo>=</mo><mn>1</mn></mrow><mi>n</mi></munderover></math>",
       "∑<sub>i = 1</sub><sup>n</sup>"},
      {"<math display=\"block\"><mrow><mo fence=\"true\">(</mo><mtable><mtr><mtd><mn>1</mn></mtd><mtd><mn>2</mn></mtd></mtr>"
       "<mtr><mtd><mn>3</mn></mtd><mtd><mn>4</mn></mtd></mtr></mtable><mo fence=\"true\">)</mo></mrow></math>",
       "(1\u00A0\u00A02; 3\u00A0\u00A04)"},
      {"<math display=\"block\"><mtable><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable></math>",
       "a<br/>b"},
      {"<p><mathx>kept</mathx> <math><mi>x</math></p>", "<p><mathx>kept</mathx> <math><mi>x</math></p>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_md_story_linearize_mathml(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST_F(MarkdownStory, DecodesUtf8Utf16AndGb18030) {
  const QString text = QString::fromUtf8("中文 Markdown");
  // The byte order mark shows only in the reported encoding name; it must not remain as a first
  // character of the text.
  EXPECT_EQ(_md_decode_text_content("\xEF\xBB\xBF" + text.toUtf8()), qMakePair(text, QStringLiteral("utf-8-sig")));
  QByteArray le("\xFF\xFE", 2);
  // Copies the two bytes of each QChar as they lie in memory, which agrees with the FF FE mark on
  // a little-endian machine.
  for (QChar c : text) le += QByteArray(reinterpret_cast<const char*>(&c), 2);
  EXPECT_EQ(_md_decode_text_content(le), qMakePair(text, QStringLiteral("utf-16")));
  // These bytes are no UTF-8 either: D6 opens a two-byte sequence, but D0 cannot continue one.
  const QByteArray gbk("\xD6\xD0\xCE\xC4\x41", 5);  // odd length: not UTF-16
  EXPECT_EQ(_md_decode_text_content(gbk), qMakePair(QString::fromUtf8("中文A"), QStringLiteral("gb18030")));
}

TEST_F(MarkdownStory, ProgressNamesEachWrittenPageOnceAndNotOneBeyondTheLast) {
  // Before, the label after the last page read "第 N+1 页".
  QString md_text = "# Long\n\n";
  for (int i = 0; i < 160; ++i) md_text += QStringLiteral("Paragraph %1 of a document that fills several pages.\n\n").arg(i);
  const QString md = write_test_file(make_test_dir("md_progress") + "/long.md", md_text.toUtf8());
  // A PDF left from an earlier run could be reused without writing pages, and then the page labels
  // checked below would not appear.
  QFile::remove(markdown_story_cache_path(md));
  RecordingProgress progress;
  const MarkdownStoryResult r = convert_markdown_to_pdf_with_story(md, &progress);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  auto doc = PdfiumDocument::open(r.pdf_path);
  ASSERT_TRUE(doc);
  const int pages = doc->page_count();
  ASSERT_GE(pages, 3);
  QStringList labels;
  // Drops the 6 characters of "label:" and merges equal labels that follow each other, so a label
  // may be set twice in a row but must not come back later.
  for (const QString& call : progress.calls)
    if (call.startsWith(QStringLiteral("label:")) && (labels.isEmpty() || labels.last() != call.mid(6)))
      labels << call.mid(6);
  // One layout label and then one per page, counted in the finished PDF: 3 pages give 4 labels,
  // and a label for a fourth page would make the lists differ.
  QStringList expected = {QStringLiteral("正在将 Markdown 转为 pdf排版…")};
  for (int p = 1; p <= pages; ++p) expected << QStringLiteral("正在写入 PDF（第 %1 页）…").arg(p);
  EXPECT_EQ(labels.join(" | ").toStdString(), expected.join(" | ").toStdString());
}

// Before: MuPDF's table layout left the cells' side padding out of the columns' places, so each
// cell's right rule ran through the next cell's first characters ("4|3πr³", "公|式"), and the
// table's text was 8 pt beside an 11 pt body.
TEST_F(MarkdownStory, TableRulesRanThroughTheCellsTextAtATinySize) {
  // Clears the whole cache, so the PDF measured here is laid out now and not taken from an earlier
  // run.
  QDir(cache_dir()).removeRecursively();
  const QString md = write_test_file(make_test_dir("md_table_rules") + "/t.md",
                                     QByteArray("正文在表格之前。\n\n| 名称 | 公式 | 说明 |\n|---|---|---|\n"
                                                "| 球体 | 4/3πr³ | 体积 |\n| 能量 | E=mc² | 公式 |\n\n正文在表格之后。\n"));
  const MarkdownStoryResult r = convert_markdown_to_pdf_with_story(md, nullptr);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  auto doc = PdfiumDocument::open(r.pdf_path);
  ASSERT_TRUE(doc);
  PageRenderRequest request;
  request.handle = doc;
  request.first_page = 0;
  // At zoom 3 the 595 × 842 pt page is about 1785 × 2526 pixels, so even thin rules cover whole
  // pixels.
  request.zoom = 3.0;
  const PageRenderResult page = render_pages(request);
  ASSERT_TRUE(page.ok()) << page.message.toStdString();
  const QImage img = page.image.convertToFormat(QImage::Format_RGB32);
  const auto dark = [&](int x, int y) { return qGray(img.pixel(x, y)) < 120; };
  // The table's horizontal rules: rows dark over most of the table's width.
  std::vector<int> rule_rows;
  // The short table lies in the upper half of the page. Lines of text leave gaps between strokes,
  // so only a rule should be dark over more than half of the page width.
  for (int y = 0; y < img.height() / 2; ++y) {
    int n = 0;
    for (int x = 0; x < img.width(); ++x) n += dark(x, y);
    if (n > img.width() / 2) rule_rows.push_back(y);
  }
  // A header and two body rows have four horizontal rules. One rule can fill several pixel rows,
  // so this is a lower bound; only the first and last rows are used further on.
  ASSERT_GE(rule_rows.size(), 4u);
  const int top = rule_rows.front(), bottom = rule_rows.back();
  // Vertical rules: runs of columns dark from the first rule to the last.
  int rules = 0;
  bool in_rule = false;
  for (int x = 0; x < img.width(); ++x) {
    int n = 0;
    for (int y = top; y <= bottom; ++y) n += dark(x, y);
    // A column counts when nine tenths of its height is dark, so small gaps do not break a rule,
    // while strokes of text, which stop between the lines, stay below that.
    const bool full = n >= (bottom - top + 1) * 9 / 10;
    // Counts only the step from a light column to a dark one, so a rule several pixels wide is one
    // rule.
    if (full && !in_rule) ++rules;
    in_rule = full;
  }
  // Two outer edges and two borders between three columns make four.
  EXPECT_EQ(rules, 4) << "three columns have four rules, none through their text";

  // Table text beside body text: the heights of their CJK characters.
  auto text = doc->load_page(0)->text_page();
  ASSERT_TRUE(text);
  const QString all = text->text_range(0, text->char_count());
  // Takes the first place where the character occurs and gives 0 if it is missing, which the
  // checks below turn into a failure rather than a division by zero.
  const auto height_of = [&](QChar c) {
    const int at = all.indexOf(c);
    const std::optional<PdfRect> box = at >= 0 ? text->char_box(at) : std::nullopt;
    return box ? box->height() : 0.0;
  };
  // The first 正 stands in the paragraph before the table, and 球 occurs only in a cell.
  const double body = height_of(QChar(0x6B63)), in_table = height_of(QChar(0x7403));  // 正, 球
  ASSERT_GT(body, 0);
  // The two characters differ in shape, so some slack is needed; an 8 pt table beside an 11 pt
  // body would give about 0.73 and fail.
  EXPECT_GE(in_table / body, 0.85) << "table " << in_table << " body " << body;
}

// Task boxes, struck text and the letter styles of formulas used to come out plain: "- [x]"
// and "- [ ]" alike, ~~gone~~ grey without a line, \mathbb{R} as R.
TEST_F(MarkdownStory, TaskBoxesStrikethroughAndLetterStylesAreDrawn) {
  const QString md = write_test_file(make_test_dir("md_marks") + "/marks.md",
                                     "- [x] done\n- [ ] open\n\nwords ~~gone~~ stay\n\n"
                                     "Sets $\\mathbb{R}$ $\\mathcal{L}$ $\\mathfrak{g}$ $\\mathtt{x}$ $\\mathbb{N}$\n");
  const MarkdownStoryResult r = convert_markdown_to_pdf_with_story(md, nullptr);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  auto doc = PdfiumDocument::open(r.pdf_path);
  ASSERT_TRUE(doc);
  const QString text = page_text(doc, 0).text();
  EXPECT_TRUE(text.contains(QString::fromUtf8("☑ done"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromUtf8("☐ open"))) << text.toStdString();
  // Letters beyond U+FFFF (fraktur g, monospace x) read back as themselves.
  for (const char* letter : {"ℝ", "ℒ", "𝔤", "𝚡", "ℕ"}) EXPECT_TRUE(text.contains(QString::fromUtf8(letter))) << letter << ": " << text.toStdString();

  // A line through "gone": a row inside its box dark over most of the word's width, which its
  // letters alone never are.
  const PageText layer = page_text(doc, 0);
  const auto hit = layer.find_from("gone", 0);
  ASSERT_TRUE(hit);
  const QVector<PdfRect> boxes = text_range_boxes(layer, hit->first, hit->second);
  // One box for each letter of "gone", so the first and last give the word's left and right edges.
  ASSERT_EQ(boxes.size(), 4);
  PageRenderRequest request;
  request.handle = doc;
  request.first_page = 0;
  request.zoom = 4.0;
  const PageRenderResult page = render_pages(request);
  ASSERT_TRUE(page.ok()) << page.message.toStdString();
  const QImage img = page.image.convertToFormat(QImage::Format_RGB32);
  const double page_h = doc->page_size(0)->height();
  // The factor must equal request.zoom, or the boxes would point at the wrong pixels.
  const auto px = [&](double pt) { return int(std::lround(pt * 4.0)); };
  const int x0 = px(boxes.front().l), x1 = px(boxes.back().r);
  // PDF heights grow upwards from the bottom of the page and image rows downwards, so tops are
  // subtracted from the page height: on an 842 pt page a top at 700 pt falls on row (842 - 700) ×
  // 4 = 568.
  const int y0 = px(page_h - std::max(boxes.front().t, boxes.back().t));
  const int y1 = px(page_h - std::min(boxes.front().b, boxes.back().b));
  // Finds the fullest pixel row within the height of "gone" and returns its number of dark pixels.
  // The limit of 200 is high enough to count a grey or smoothed line as well.
  const auto best_row = [&](int from_x, int to_x) {
    int best = 0;
    for (int y = y0; y <= y1; ++y) {
      int n = 0;
      for (int x = from_x; x < to_x; ++x) n += qGray(img.pixel(x, y)) < 200;
      best = std::max(best, n);
    }
    return best;
  };
  // A word 80 pixels wide needs a row with 72 dark pixels.
  EXPECT_GE(best_row(x0, x1), (x1 - x0) * 9 / 10) << "no line through the struck word";
  // The word after it is not struck.
  const auto stay = layer.find_from("stay", 0);
  ASSERT_TRUE(stay);
  const QVector<PdfRect> stay_boxes = text_range_boxes(layer, stay->first, stay->second);
  // The search still uses the rows of "gone", which fits because both words stand on one line.
  // Staying under 70 percent shows that the line ends with the struck word.
  EXPECT_LT(best_row(px(stay_boxes.front().l), px(stay_boxes.back().r)),
            (px(stay_boxes.back().r) - px(stay_boxes.front().l)) * 7 / 10);
}

TEST(MarkdownStoryMarks, BoxesLettersAndTheUnicodeMap) {
  // Only the checked attribute decides which box is drawn; the second item has no class and is
  // still replaced.
  EXPECT_EQ(_md_story_task_boxes("<li class=\"task-list-item\"><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>"
                                 "<li><input type=\"checkbox\" disabled=\"\" /> open</li>"),
            QString::fromUtf8("<li class=\"task-list-item\">☑ done</li><li>☐ open</li>"));
  EXPECT_EQ(_md_story_task_boxes("<p>no boxes</p>"), "<p>no boxes</p>");
  struct Case {
    const char* text;
    const char* variant;
    const char* out;
  };
  // Unicode leaves gaps in its mathematical letter block where a letter already had a code, such
  // as ℝ, ℒ or ℌ. Adding a fixed offset to the letter would land in such a gap, so these need
  // their own mapping.
  const std::vector<Case> cases = {
      {"RZa1", "double-struck", "ℝℤ𝕒𝟙"},   // letterlike holes and the block's own
      {"LBg", "script", "ℒℬℊ"},
      {"Hg", "fraktur", "ℌ𝔤"},
      {"x0", "monospace", "𝚡𝟶"},
      {"A", "sans-serif", "𝖠"},
      {"x+1", "normal", "x+1"},            // upright and unknown variants stay
      {"αx", "double-struck", "α𝕩"},        // only Latin letters and digits change
  };
  for (const Case& c : cases)
    EXPECT_EQ(_md_math_alphanumeric(QString::fromUtf8(c.text), c.variant), QString::fromUtf8(c.out)) << c.text << " " << c.variant;
  const QByteArray cmap = story_to_unicode_cmap({{3, U"A"}, {0x1A2, U"\U0001D524"}, {9, U"fi"}});
  // Codes come out in rising order with their text as UTF-16 hex. A ligature maps to two
  // characters, and U+1D524 becomes a surrogate pair: less 0x10000 it is 0xD524, whose upper bits
  // 0x35 give D835 and lower ten bits 0x124 give DD24.
  EXPECT_TRUE(cmap.contains("3 beginbfchar\n<0003> <0041>\n<0009> <00660069>\n<01A2> <D835DD24>\n")) << cmap.toStdString();
  EXPECT_TRUE(cmap.contains("<0000> <FFFF>"));
}
