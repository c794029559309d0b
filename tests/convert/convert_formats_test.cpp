// Every source format converts to a PDF that PDFium reads, with its pages and text.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QImage>
#include <QTextCodec>

#include <cmath>
#include <functional>
#include <map>
#include <thread>

#include <zlib.h>

#include "convert/convert_image.h"
#include "convert/convert_mupdf.h"
#include "convert/convert_text.h"
#include "convert/markdown_story.h"
#include "convert/mupdf_context.h"
#include "convert/png_passthrough.h"
#include "core/page_text.h"
#include "support/convert_fixtures.h"
#include "support/sanitizer_build.h"
#include "platform/capabilities.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/temp_dir.h"
#include "support/test_support.h"

namespace {

// Fixture for the tests that run a converter. They share two things outside themselves: the global
// EPUB_SUPPORT and the cache folders under the temporary folder. Both are put back in a known
// state before a test body runs, so the tests may run in whatever order. The tests of plain string
// or byte functions use TEST and need none of this.
class ConvertFormats : public ::testing::Test {
 protected:
  // Each test starts with empty caches (this process's private temporary folder).
  void SetUp() override {
    // One test switches this global off, so it is set here again and no test depends on the one
    // that ran before it.
    EPUB_SUPPORT = true;
    // A PDF left in a cache by another test could stand in for a new conversion, and then the
    // recorded progress and the memory figures would not be those of a real run. Removing a folder
    // that does not exist is harmless.
    for (const char* name : {EPUB_CACHE_DIR_NAME, MUPDF_CACHE_DIR_NAME, IMAGE_CACHE_DIR_NAME, TEXT_UTF8_CACHE_DIR_NAME})
      QDir(olven_temp_dir() + "/" + name).removeRecursively();
  }
};

// Renders the page at half scale and takes the pixel in the middle. When the document does not
// open or the render is null, the result is an invalid QColor, whose channels read as 0. The
// callers compare with red, green, blue or yellow, never with black, so a failed render fails
// their check too.
QColor centre_colour(const QString& pdf, int page = 0) {
  auto doc = PdfiumDocument::open(pdf);
  if (!doc) return QColor();
  PdfRenderOptions opt;
  opt.scale = 0.5;
  const QImage img = render_pdf_page(*doc, page, opt);
  return img.isNull() ? QColor() : img.pixelColor(img.width() / 2, img.height() / 2);
}

// The channels are compared one by one: a difference of 23 passes, 24 does not. Blue (0, 0, 255)
// read back as (2, 1, 250) is near enough, which leaves room for lossy formats such as JPEG and
// for the rounding of a render.
bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 && std::abs(a.blue() - b.blue()) < 24;
}

// Resident-set figures of this process in bytes, from /proc/self/status.
qint64 status_bytes(const char* key) {
  // The key carries its colon, as in "VmRSS:". From a line such as "VmRSS:   2048 kB" the key is
  // cut off, the first word of the rest is 2048, and times 1024 that gives 2097152 bytes.
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(static_cast<int>(qstrlen(key))).trimmed().split(' ').first().toLongLong() * 1024;
  // -1 stands for an unreadable file as well as for a missing key, so a caller has to check for a
  // positive figure before it subtracts.
  return -1;
}

// Resets the peak resident set to the current one; false where the kernel does not allow it.
bool reset_peak_rss() {
  // Writing 5 to this file makes the kernel set the high-water mark, which status reports as
  // VmHWM, back to the present resident set. The QFile flushes and closes as it goes out of scope,
  // so the reset has been sent by the time the caller goes on.
  QFile f("/proc/self/clear_refs");
  return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// Every page's characters that lie inside the page's own box, without the line breaks.
QString text_inside_pages(const QString& pdf) {
  auto doc = PdfiumDocument::open(pdf);
  // An unreadable PDF gives empty text, so counts and contains() checks on the result fail instead
  // of crashing.
  if (!doc) return QString();
  QString text;
  // Characters drawn beyond the page's edge are left out here. That is how the callers notice a
  // line that ran off the page: its characters are in the PDF but missing from this text.
  for (int i = 0; i < doc->page_count(); ++i) text += page_text(doc, i).text_in_page_box();
  // With the breaks gone, a run that was wrapped over several lines or pages is one string again
  // and can be searched for whole.
  return text.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
}

}  // namespace

TEST(StoryBreaks, LongRunsGetBreakOpportunities) {
  // U+200B is the zero-width space: it allows a line break where it stands and shows nothing.
  const QString z(QChar(0x200B));
  // One more than the 24 characters of the first case, which must stay as they are, so the two
  // cases together pin the limit from both sides.
  const QString x25(25, QLatin1Char('x'));
  struct Case {
    const char* what;
    QString in;
    QString out;
  };
  // 25 characters become six groups of four and one left over, with six zero-width spaces between
  // them. In the third case the text is longer than 24, but the ideograph and the space end the
  // runs at 20, so nothing is put in. In the last case the two ideographs are surrogate pairs,
  // which must not be split, and counting starts after them.
  const std::vector<Case> cases = {
      {"short runs stay", "a word, and 24 chars: xxxxxxxxxxxxxxxxxxxxxxxx", "a word, and 24 chars: xxxxxxxxxxxxxxxxxxxxxxxx"},
      {"a long run", x25, "xxxx" + z + "xxxx" + z + "xxxx" + z + "xxxx" + z + "xxxx" + z + "xxxx" + z + "x"},
      {"spaces and CJK end runs", QString::fromUtf8("中") + x25.left(20) + " " + x25.left(20), QString::fromUtf8("中") + x25.left(20) + " " + x25.left(20)},
      {"a pair is one character", QString::fromUtf8("𠮷").repeated(2) + x25, QString::fromUtf8("𠮷𠮷") + "xxxx" + z + "xxxx" + z + "xxxx" + z + "xxxx" + z + "xxxx" + z + "xxxx" + z + "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(story_break_long_runs(c.in), c.out) << c.what;
  // No character of the text is lost or changed, only zero-width spaces come in.
  const QString base64 = QString("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=").repeated(40);
  // This run is 36 times 40, that is 1440 characters long. Taking the zero-width spaces out again
  // must give the input back exactly.
  EXPECT_EQ(story_break_long_runs(base64).remove(z), base64);

  // In HTML only the text of <pre> elements, tags and references whole.
  const QString code = "<p>" + x25 + "</p><pre><code class=\"language-x\">" + x25.left(22) + "&amp;&lt;" + "xx</code></pre>";
  // The 25 characters in the paragraph are over the limit but stand outside <pre>. Inside it there
  // are 22 characters, two references and two more characters: 22 alone would stay unbroken, so
  // the break expected after the first four shows that the run goes on across the references.
  const QString broken = story_break_long_runs_in_pre(code);
  EXPECT_TRUE(broken.startsWith("<p>" + x25 + "</p><pre><code class=\"language-x\">xxxx" + z));
  // A zero-width space within a reference, as in "&am" and "p;", would turn it into plain text on
  // the page.
  EXPECT_TRUE(broken.contains("&amp;") && broken.contains("&lt;")) << broken.toStdString();
  // remove() changes the string it is called on, so a copy is used and the output under test stays
  // as it was.
  EXPECT_EQ(QString(broken).remove(z), code);
  // Without a <pre> element the HTML comes back unchanged, long run or not.
  EXPECT_EQ(story_break_long_runs_in_pre("<p>" + x25 + "</p>"), "<p>" + x25 + "</p>");
}

// A line without spaces used to run past the right margin: what lay beyond was on no page.
TEST_F(ConvertFormats, LongLinesWithoutSpacesWrapAtTheMargin) {
  const QString dir = make_test_dir("long_lines");
  // The letter x occurs nowhere else in the two test files, so counting it on the pages tells
  // exactly how much of this run is visible: 3000, or some were lost past the margin.
  const QString xs(3000, QLatin1Char('x'));
  QString log;
  // 20 log lines, told apart by their minute and the number in brackets, each ending in a run of
  // 320 hex digits. The first begins "2024-05-01T10:00:00Z host kernel: [0] usb=".
  for (int i = 0; i < 20; ++i)
    log += QStringLiteral("2024-05-01T10:%1:00Z host kernel: [%2] usb=").arg(i, 2, 10, QLatin1Char('0')).arg(i) +
           QString("0123456789abcdef").repeated(20) + "\n";
  const QString base64 = QString("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=").repeated(50);
  const QString txt = write_test_file(dir + "/long.txt", ("start " + xs + " end\n" + log + base64 + "\n").toUtf8());
  const ConversionResult r = convert_mupdf_format_to_pdf(txt);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  const QString on_pages = text_inside_pages(r.pdf_path);
  EXPECT_EQ(on_pages.count(QLatin1Char('x')), 3000);
  // The run is searched for together with the "usb=" before it, so a match needs all 320 digits in
  // order right after the ordinary words, once for each of the 20 lines.
  EXPECT_EQ(on_pages.count("usb=" + QString("0123456789abcdef").repeated(20)), 20);
  EXPECT_TRUE(on_pages.contains(base64));
  // The break opportunities are for the layout alone. If they were written into the PDF, text
  // copied or searched there would hold invisible characters the source never had.
  EXPECT_FALSE(on_pages.contains(QChar(0x200B)));

  // A fenced code block in Markdown too.
  const QString md = write_test_file(dir + "/code.md", ("# Log\n\n```\n" + xs + "\n```\n\n    " + base64 + "\n").toUtf8());
  const ConversionResult m = convert_markdown_to_pdf_with_story(md, nullptr);
  ASSERT_TRUE(m.ok) << m.error.toStdString();
  const QString md_pages = text_inside_pages(m.pdf_path);
  EXPECT_EQ(md_pages.count(QLatin1Char('x')), 3000);
  EXPECT_TRUE(md_pages.contains(base64));
}

TEST_F(ConvertFormats, EpubReflowsToTheFixedPageWithChineseText) {
  const QString dir = make_test_dir("fmt_epub");
  // One string per chapter, so the book has two chapters and the second brings the Chinese text.
  const QString epub = write_test_epub(dir + "/book.epub",
                                       {"<h1>Chapter One</h1><p>Hello reflowed world.</p>",
                                        QString::fromUtf8("<h1>第二章</h1><p>简体中文的段落内容。</p>")});
  RecordingProgress progress;
  const ConversionResult r = convert_epub_to_pdf(epub, &progress);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_TRUE(r.pdf_path.startsWith(olven_temp_dir() + "/olven_epub_cache/epub_"));
  // The width and height in the file name are those of the page, which is checked as 600 by 800
  // points further down.
  EXPECT_TRUE(r.pdf_path.endsWith("_w600h800f18.pdf"));
  // The name the converter chose must be one that the cache's own rule recognises under this
  // temporary folder.
  EXPECT_TRUE(is_conversion_cache_file(r.pdf_path, olven_temp_dir()));
  int pages = 0;
  const QString text = pdf_all_text(r.pdf_path, &pages);
  EXPECT_EQ(pages, 2);  // each chapter starts a page
  EXPECT_TRUE(text.contains("Hello reflowed world."));
  EXPECT_TRUE(text.contains(QString::fromUtf8("简体中文的段落内容"))) << text.toStdString();
  auto doc = PdfiumDocument::open(r.pdf_path);
  EXPECT_EQ(doc->page_size(0), QSizeF(600, 800));

  // The whole sequence is compared, order and wording included. The value goes from 0 straight to
  // 2 when both pages are written, and 2 is reported once more after saving. A changed label, an
  // added step or a per-page value makes this fail.
  const QStringList expected = {"label:正在打开EPUB文件...", "max:2", "value:0", "label:正在转换EPUB到PDF (共 2 页)...",
                                "value:2", "label:正在保存PDF文件...", "value:2", "label:转换完成！"};
  EXPECT_EQ(progress.calls, expected);
}

TEST_F(ConvertFormats, CbzFb2SvgMobiBecomePdfsWithTheirPagesAndText) {
  const QString dir = make_test_dir("fmt_mupdf");
  // Three pictures in a known order: three pages are expected, and the second one has to be green,
  // so a wrong order shows as well as a missing page.
  const QString cbz = write_test_cbz(dir + "/comic.cbz", {Qt::red, Qt::green, Qt::blue});
  RecordingProgress progress;
  // The result variable is assigned anew for each of the four formats below, as are the text and
  // the page count. Every check therefore has to stand between its own conversion and the next
  // one.
  ConversionResult r = convert_mupdf_format_to_pdf(cbz, &progress);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(QFileInfo(r.pdf_path).fileName().left(10), "mupdf_cbz_");
  EXPECT_TRUE(is_conversion_cache_file(r.pdf_path, olven_temp_dir()));
  int pages = 0;
  pdf_all_text(r.pdf_path, &pages);
  EXPECT_EQ(pages, 3);
  EXPECT_TRUE(near(centre_colour(r.pdf_path, 1), Qt::green));
  const QStringList expected = {"label:正在打开 CBZ 文件...", "max:3", "value:0", "label:正在转换 CBZ 到 PDF (共 3 页)...",
                                "value:3", "label:正在保存 PDF 文件...", "value:3", "label:转换完成！"};
  EXPECT_EQ(progress.calls, expected);

  const QString fb2 = write_test_file(
      dir + "/story.fb2",
      QString::fromUtf8("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FictionBook "
                        "xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\"><description><title-info>"
                        "<book-title>T</book-title></title-info></description><body><section>"
                        "<p>Fiction line one.</p><p>小说的第一行文字。</p></section></body></FictionBook>\n")
          .toUtf8());
  r = convert_mupdf_format_to_pdf(fb2);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  QString text = pdf_all_text(r.pdf_path, &pages);
  // FB2 text is reflowed, so the number of pages is left open. What counts is that both paragraphs
  // are there.
  EXPECT_GE(pages, 1);
  EXPECT_TRUE(text.contains("Fiction line one."));
  EXPECT_TRUE(text.contains(QString::fromUtf8("小说的第一行文字"))) << text.toStdString();

  // The blue rectangle covers the whole picture, and the words stand near the top left corner with
  // their baseline at y 20. The centre at (100, 50) that is sampled below is therefore plain blue.
  const QString svg = write_test_file(
      dir + "/pic.svg",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"100\">"
      "<rect x=\"0\" y=\"0\" width=\"200\" height=\"100\" fill=\"#0000ff\"/>"
      "<text x=\"10\" y=\"20\" font-size=\"12\">SVG words</text></svg>\n");
  r = convert_mupdf_format_to_pdf(svg);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  text = pdf_all_text(r.pdf_path, &pages);
  EXPECT_EQ(pages, 1);
  EXPECT_TRUE(text.contains("SVG words")) << text.toStdString();
  // One SVG unit becomes one point, so a picture of 200 by 100 gives a page of that size.
  EXPECT_EQ(PdfiumDocument::open(r.pdf_path)->page_size(0), QSizeF(200, 100));
  EXPECT_TRUE(near(centre_colour(r.pdf_path), Qt::blue));

  const QString mobi = write_test_mobi(
      dir + "/book.mobi", QString::fromUtf8("<html><body><p>Mobi text line.</p><p>移动书籍的中文。</p></body></html>").toUtf8());
  r = convert_mupdf_format_to_pdf(mobi);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_TRUE(QFileInfo(r.pdf_path).fileName().startsWith("mupdf_mobi_"));
  text = pdf_all_text(r.pdf_path, &pages);
  EXPECT_EQ(pages, 1);
  EXPECT_TRUE(text.contains("Mobi text line.")) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromUtf8("移动书籍的中文"))) << text.toStdString();
}

TEST_F(ConvertFormats, XpsIsRasterisedAtTheTargetResolutionOnPagesOfTheSourceSize) {
  const QString dir = make_test_dir("fmt_xps");
  // Two pages of different size and shape: a converter that took the first page's size for the
  // whole document would fail on the second.
  const QString xps = write_test_xps(dir + "/doc.xps", {{288, 216}, {144, 144}});
  RecordingProgress progress;
  const ConversionResult r = convert_mupdf_format_to_pdf(xps, &progress);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_TRUE(QFileInfo(r.pdf_path).fileName().startsWith("mupdf_xps_hq300_"));
  EXPECT_TRUE(is_conversion_cache_file(r.pdf_path, olven_temp_dir()));
  auto doc = PdfiumDocument::open(r.pdf_path);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->page_count(), 2);
  // The page keeps the source's size in points although its content is a picture of far more
  // pixels: at 300 DPI, 288 points are 288 * 300 / 72 = 1200 pixels. If the pixel size became the
  // page size, the page would be about four times too wide.
  EXPECT_EQ(doc->page_size(0), QSizeF(288, 216));
  EXPECT_EQ(doc->page_size(1), QSizeF(144, 144));
  EXPECT_TRUE(near(centre_colour(r.pdf_path), Qt::red));
  EXPECT_TRUE(doc->load_page(0)->text_page()->text().isEmpty());  // a raster, no text layer
  // This route reports page by page: a label before each page and a value after it. That gives a
  // second "value:0" before the first page, where the other formats go from 0 to the page count in
  // one step.
  const QStringList expected = {"label:正在打开 XPS 文件...",
                                "max:2",
                                "value:0",
                                "value:0",
                                "label:正在高清转换 XPS (1/2, 300 DPI)...",
                                "value:1",
                                "label:正在高清转换 XPS (2/2, 300 DPI)...",
                                "value:2",
                                "label:正在保存 PDF 文件...",
                                "value:2",
                                "label:转换完成！"};
  EXPECT_EQ(progress.calls, expected);
}

TEST_F(ConvertFormats, XpsPagesAreCompressedAsPlacedSoPeakMemoryDoesNotGrowWithEveryPage) {
  // Before, each page's raw raster stayed in the new PDF until it was saved: 20 A4 pages at
  // 300 DPI held about half a gigabyte.
  const QString dir = make_test_dir("fmt_xps_memory");
  constexpr int kPages = 20;
  const std::vector<std::pair<double, double>> a4(kPages, {595.0, 842.0});
  const QString xps = write_test_xps(dir + "/long.xps", a4);
  // The zoom is worked out with the converter's own function and limits, so the bound below
  // follows when the target resolution or the largest edge is changed.
  const double zoom = xps_render_zoom(595.0, 842.0, xps_target_convert_dpi(), XPS_CONVERT_MAX_EDGE_PX);
  // Bytes of one page as an RGB raster, three per pixel. At a zoom of 300 / 72 an A4 page has 2480
  // by 3509 pixels, about 26 MB, so twenty of them held at once would take some 520 MB.
  const qint64 page_raster = static_cast<qint64>(std::ceil(595.0 * zoom) * std::ceil(842.0 * zoom) * 3);
  // The peak is reset after the source file was written, so what that took is not counted. Where
  // the kernel refuses, a figure from an earlier test could be the peak, and the measurement would
  // say nothing; hence a skip and not a failure.
  if (!reset_peak_rss()) GTEST_SKIP() << "the peak resident set cannot be reset here";
  const qint64 start = status_bytes("VmRSS:");
  ASSERT_GT(start, 0);
  const ConversionResult r = convert_mupdf_format_to_pdf(xps);
  // The peak is read right after the conversion and before PDFium opens the result, so the memory
  // for checking the pages stays out of the figure.
  const qint64 growth = status_bytes("VmHWM:") - start;
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  auto doc = PdfiumDocument::open(r.pdf_path);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->page_count(), kPages);
  // The last page is looked at because a saving in memory must not come from pages left empty.
  EXPECT_TRUE(near(centre_colour(r.pdf_path, kPages - 1), Qt::red));
  // Three rasters are allowed for twenty pages, about 78 MB at the full zoom: enough for a page in
  // work, its compressed form and some slack, and far below what grows with the page count. Builds
  // with a sanitizer use more memory, so the factor and the quarantine are added for them.
  EXPECT_LT(growth, 3 * page_raster * SANITIZER_RESIDENT_FACTOR + sanitizer_quarantine_bytes()) << "peak grew by " << growth / (1 << 20) << " MiB; one page raster is "
                                     << page_raster / (1 << 20) << " MiB";
}

TEST_F(ConvertFormats, TextFilesInEveryEncodingComeOutWhole) {
  const QString dir = make_test_dir("fmt_txt");
  // The text mixes Chinese and English and has a blank line and a paragraph indented with
  // full-width spaces. The numbered lines added next make it long enough to judge an encoding by,
  // and the last one, number 19, shows that the end was not cut off.
  QString body = QString::fromUtf8("第一段：简体中文的文字。\nSecond line in English.\n\n　　第三段，空行之后。\n");
  for (int i = 0; i < 20; ++i) body += QString::fromUtf8("补充的中文内容，编号%1，用来构成较长的文本。\n").arg(i);
  struct Case {
    const char* name;
    QByteArray bytes;
    bool copied;
  };
  // FF FE marks UTF-16 with the low byte first. The body is appended as QString holds it in
  // memory, two bytes per unit, which matches that mark on a little-endian machine.
  QByteArray utf16 = QByteArray("\xFF\xFE", 2);
  utf16.append(reinterpret_cast<const char*>(body.utf16()), body.size() * 2);
  // The flag tells whether the text has to be rewritten as UTF-8 in a cache file first. GB18030
  // and UTF-16 do; UTF-8 with a byte-order mark is opened from where it lies.
  const std::vector<Case> cases = {
      {"gb.txt", QTextCodec::codecForName("GB18030")->fromUnicode(body), true},
      {"u16.txt", utf16, true},
      {"bom.txt", QByteArray("\xEF\xBB\xBF") + body.toUtf8(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray bytes = c.bytes;
    bytes += QByteArray(c.name);  // ASCII tail in each encoding's width: distinct texts, distinct caches
    // In UTF-16 the tail needs two bytes per letter, or the last unit would be torn. The literal
    // is written in pieces because "\0" followed directly by 1 would be read as the octal escape
    // \01, and its length is given because of the zero bytes in it.
    if (QByteArray(c.name) == "u16.txt") bytes = c.bytes + QByteArray("u\0" "1\0" "6\0", 6);
    const QString src = write_test_file(dir + "/" + c.name, bytes);
    const QString prepared = _prepare_txt_for_open(src);
    // A file that needs no rewriting must come back under its own path, not as a copy.
    EXPECT_EQ(prepared != src, c.copied);
    if (c.copied) {
      EXPECT_TRUE(prepared.startsWith(olven_temp_dir() + "/olven_text_utf8_cache/txt_utf8_"));
      QFile f(prepared);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      // Only the start is compared, since the tail with the case's name follows the body.
      EXPECT_TRUE(f.readAll().startsWith(body.toUtf8()));  // no byte-order mark, line ends as decoded
    }
    RecordingProgress progress;
    const ConversionResult r = convert_mupdf_format_to_pdf(prepared, &progress);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_TRUE(QFileInfo(r.pdf_path).fileName().startsWith("mupdf_txt_"));
    int pages = 0;
    const QString text = pdf_all_text(r.pdf_path, &pages);
    EXPECT_GE(pages, 1);
    EXPECT_TRUE(text.contains(QString::fromUtf8("简体中文的文字"))) << text.left(300).toStdString();
    EXPECT_TRUE(text.contains("Second line in English."));
    EXPECT_TRUE(text.contains(QString::fromUtf8("编号19")));
    // The steps between depend on the number of pages, which is not fixed here, so just the first
    // and the last call are compared. The size is checked first because first() and last() must
    // not be called on an empty list.
    ASSERT_GE(progress.calls.size(), 2);
    EXPECT_EQ(progress.calls.first(), "label:正在打开 TXT 文件...");
    EXPECT_EQ(progress.calls.last(), "label:转换完成！");
  }
}

TEST_F(ConvertFormats, HardWrappedTextKeepsEachLineWholeWithoutOrphanCharacters) {
  // Before, lines a little longer than the text width at 14 pt broke into a full line and one
  // or two characters alone on the next, after nearly every line of the file.
  const QString dir = make_test_dir("fmt_txt_wrapped");
  // The two punctuation marks at the end matter: rules about which marks may begin a line can push
  // a character onto the next line even when the widths would fit.
  const QString han = QString::fromUtf8("硬换行的说明书正文每一行都比版心稍微长一点点所以旧的排版会留下孤字，。");
  struct Case {
    const char* name;
    int chars_per_line;
    bool latin;
  };
  const std::vector<Case> cases = {{"cjk34.txt", 34, false}, {"cjk40.txt", 40, false}, {"latin88.txt", 88, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList lines;
    // Each line starts one character further into the sentence than the line before it, so over
    // 120 lines the punctuation comes to stand at many different places, the line's start and end
    // among them.
    for (int i = 0; i < 120; ++i) {
      QString line;
      if (c.latin) {
        while (line.size() < c.chars_per_line) line += QStringLiteral("word%1 ").arg((i * 7 + line.size()) % 100);
        // Cut to 87 characters, then a full stop. A space at the cut is trimmed first, so a line
        // has at most 88 characters and never a space before its full stop.
        line = line.left(c.chars_per_line - 1).trimmed() + QLatin1Char('.');
      } else {
        for (int k = 0; k < c.chars_per_line; ++k) line += han[(i + k) % han.size()];
      }
      lines << line;
    }
    const QString src = write_test_file(dir + "/" + c.name, lines.join("\n").toUtf8() + "\n");
    const ConversionResult r = convert_mupdf_format_to_pdf(src);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    const QString text = pdf_all_text(r.pdf_path);
    // An empty text would have no orphans either, so it is ruled out before counting.
    ASSERT_FALSE(text.isEmpty());
    int orphans = 0;
    int whole = 0;
    // Runs of line breaks count as one separator, so the gaps between paragraphs do not turn up as
    // lines of their own.
    for (const QString& l : text.split(QRegularExpression("[\r\n]+"), Qt::SkipEmptyParts)) {
      const QString t = l.trimmed();
      if (t.isEmpty()) continue;
      // One or two characters alone on a line are an orphan; no line of the source is that short.
      // The second count goes up when a line of the page equals a line of the source.
      if (t.size() <= 2) ++orphans;
      if (lines.contains(t)) ++whole;
    }
    // The two counts catch different faults: the first a line that spills one or two characters,
    // the second a line broken at whatever place, or one with changed characters.
    EXPECT_EQ(orphans, 0);
    EXPECT_EQ(whole, lines.size());  // one paragraph per line, each on one line of the page
  }
}

TEST_F(ConvertFormats, ImagesBecomeOnePagePdfsUnderRandomNamesThatCloseDeletes) {
  const QString dir = make_test_dir("fmt_img");
  struct Case {
    const char* name;
    const char* format;
    QColor colour;
  };
  // One picture per format, each in its own colour, so a result that belongs to another case would
  // be noticed. None is black, which is what a failed render looks like.
  const std::vector<Case> cases = {{"a.png", "PNG", Qt::red}, {"b.jpg", "JPEG", Qt::blue},
                                   {"c.webp", "WEBP", Qt::green}, {"d.bmp", "BMP", Qt::yellow}};
  QStringList seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QImage img(200, 100, QImage::Format_RGB32);
    img.fill(c.colour);
    // Qt writes the file itself, so the test needs the image plugin of each format and stops here
    // when one is missing.
    ASSERT_TRUE(img.save(dir + "/" + c.name, c.format));
    const ConversionResult r = convert_image_to_pdf(dir + "/" + c.name);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    const QString name = QFileInfo(r.pdf_path).fileName();
    // 32 hex digits and nothing of the source's name. The list of names seen so far then makes
    // sure that no two conversions share one.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}\\.pdf$").match(name).hasMatch()) << name.toStdString();
    EXPECT_EQ(QFileInfo(r.pdf_path).absolutePath(), olven_temp_dir() + "/olven_image_cache");
    EXPECT_FALSE(seen.contains(name));
    seen << name;
    int pages = 0;
    pdf_all_text(r.pdf_path, &pages);
    EXPECT_EQ(pages, 1);
    EXPECT_TRUE(near(centre_colour(r.pdf_path), c.colour));
    auto size = PdfiumDocument::open(r.pdf_path)->page_size(0);
    ASSERT_TRUE(size);
    // Only the shape of the page is fixed: 200 by 100 pixels must give a page twice as wide as
    // high. Its size in points is left to the converter.
    EXPECT_NEAR(size->width() / size->height(), 2.0, 0.01);

    PDFDocument doc(dir + "/" + c.name, "image");
    // The document is told that the converted file is its own copy, as the ownership rule for this
    // path says. That is what makes close() delete the file, so everything that reads the PDF has
    // to come before this.
    doc.set_loaded_path(r.pdf_path, conversion_copy_ownership(r.pdf_path).copy);
    doc.close();
    EXPECT_FALSE(QFileInfo::exists(r.pdf_path));
  }
}

TEST_F(ConvertFormats, WithoutMupdfEveryConverterFailsAtOnceAndTouchesNothing) {
  const QString dir = make_test_dir("fmt_nomupdf");
  // The sources are real, convertible files and are written before the switch. The failures below
  // can thus come from nothing but the missing support.
  const QString epub = write_test_epub(dir + "/x.epub", {"<p>x</p>"});
  const QString cbz = write_test_cbz(dir + "/x.cbz", {Qt::red});
  QImage img(10, 10, QImage::Format_RGB32);
  img.fill(Qt::red);
  img.save(dir + "/x.png");
  EPUB_SUPPORT = false;
  // Taken after the sources exist and with hidden entries included. The fixture has removed the
  // cache folders, so a converter that merely created its folder before giving up would show as a
  // new entry.
  const QStringList before = QDir(olven_temp_dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  EXPECT_FALSE(_check_epub_cache(epub));
  EXPECT_FALSE(_check_mupdf_cache(cbz));
  // All three conversions run while the list is built, before the first check, so a failed check
  // on one does not keep the others from running.
  for (const ConversionResult& r : {convert_epub_to_pdf(epub), convert_mupdf_format_to_pdf(cbz), convert_image_to_pdf(dir + "/x.png")}) {
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.contains("MuPDF")) << r.error.toStdString();
    // The kind is checked beside the text, since a caller can act on it without reading the
    // message.
    EXPECT_EQ(r.kind, ConversionErrorKind::MupdfMissing) << conversion_error_kind_name(r.kind);
  }
  EXPECT_EQ(QDir(olven_temp_dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
  EPUB_SUPPORT = true;
}

TEST_F(ConvertFormats, ConversionsRunOnSeveralThreadsAtOnce) {
  const QString dir = make_test_dir("fmt_threads");
  std::vector<QString> sources;
  // Books and comics alternate: even places hold an EPUB, odd ones a CBZ, which makes eight
  // sources and a mix of both converters running at once. Their contents differ, so no source can
  // be served by the result of another.
  for (int i = 0; i < 4; ++i) {
    sources.push_back(write_test_epub(dir + QString("/t%1.epub").arg(i), {QString("<p>Thread book %1</p>").arg(i)}));
    sources.push_back(write_test_cbz(dir + QString("/t%1.cbz").arg(i), {QColor(i * 40, 0, 0), Qt::white}));
  }
  // Sized in advance, so each thread writes its own element and the vector never moves while they
  // run. No lock is needed for that reason.
  std::vector<ConversionResult> results(sources.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sources.size(); ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop goes on counting while the thread runs.
      results[i] = sources[i].endsWith(".epub") ? convert_epub_to_pdf(sources[i]) : convert_mupdf_format_to_pdf(sources[i]);
    });
  // All threads are joined before the first result is read. The checks run on the main thread,
  // where a failed ASSERT can leave the test without a thread still running.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < sources.size(); ++i) {
    ASSERT_TRUE(results[i].ok) << results[i].error.toStdString();
    int pages = 0;
    const QString text = pdf_all_text(results[i].pdf_path, &pages);
    // Two sources were pushed per round, so half the index is the book's number: source 6 is book
    // 3. Finding that number shows that the threads did not mix up their documents.
    if (sources[i].endsWith(".epub")) EXPECT_TRUE(text.contains(QString("Thread book %1").arg(i / 2)));
    else EXPECT_EQ(pages, 2);
  }
}

namespace {

// A new document of `texts.size()` pages, each with its text as an unfiltered content stream.
pdf_document* pages_with_contents(fz_context* ctx, const std::vector<QByteArray>& texts) {
  pdf_document* doc = pdf_create_document(ctx);
  for (const QByteArray& text : texts) {
    // The buffer holds its own copy of the bytes, so the page does not depend on the caller's
    // array.
    fz_buffer* contents = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(text.constData()),
                                                         static_cast<size_t>(text.size()));
    pdf_obj* resources = pdf_new_dict(ctx, doc, 1);
    pdf_obj* page = pdf_add_page(ctx, doc, fz_make_rect(0, 0, 300, 300), 0, resources, contents);
    // -1 appends, so page i carries texts[i]. The tests rely on that order.
    pdf_insert_page(ctx, doc, -1, page);
    // The document keeps its own references to the page and what hangs on it. The ones made in
    // this round belong to this function and are dropped, or they would leak.
    pdf_drop_obj(ctx, page);
    pdf_drop_obj(ctx, resources);
    fz_drop_buffer(ctx, contents);
  }
  return doc;
}

pdf_obj* contents_of(fz_context* ctx, pdf_document* doc, int page) {
  // The object is borrowed from the document: the caller must not drop it, and it is valid only
  // while the document is open.
  return pdf_dict_get(ctx, pdf_lookup_page_obj(ctx, doc, page), PDF_NAME(Contents));
}

// Takes over the buffer and drops it, so the result of a load call can be passed straight in. The
// bytes are copied before the drop, since the pointer leads into the buffer's own memory.
QByteArray bytes_of(fz_context* ctx, fz_buffer* buf) {
  unsigned char* data = nullptr;
  const size_t len = fz_buffer_storage(ctx, buf, &data);
  QByteArray out(reinterpret_cast<const char*>(data), static_cast<int>(len));
  fz_drop_buffer(ctx, buf);
  return out;
}

}  // namespace

TEST_F(ConvertFormats, UnfilteredStreamsDeflatedOnSeveralThreadsReadBackAsWritten) {
  MupdfThreadContext tctx;
  fz_context* ctx = tctx.get();
  ASSERT_TRUE(ctx);
  std::vector<QByteArray> texts;
  // Nine texts that differ in the digit after "% page ", repeated 400 times: long and even enough
  // to shrink well, and distinct enough to show a stream that ended up on the wrong page.
  for (int i = 0; i < 9; ++i) texts.push_back(QByteArray("0 0 m 10 10 l S % page ") + QByteArray::number(i).repeated(400));
  std::vector<QByteArray> raw_by_threads;
  // The document is built afresh for each count of threads, so both runs start from the same
  // objects and their stored bytes can be compared at the end.
  for (const int threads : {1, 4}) {
    pdf_document* doc = pages_with_contents(ctx, texts);
    // Page 1 is already deflated (its stream must not be packed twice); pages 7 and 8 share a stream.
    pdf_obj* first = contents_of(ctx, doc, 1);
    // Read while the stream has no filter yet, so these are the plain bytes of the page. They are
    // packed by hand below.
    const QByteArray before_raw = bytes_of(ctx, pdf_load_raw_stream(ctx, first));
    pdf_dict_put(ctx, first, PDF_NAME(Filter), PDF_NAME(FlateDecode));
    {
      // compressBound gives the most room the packed bytes can need. compress2 takes n as the room
      // there is and puts the real length into it, so the buffer below is made with n and not with
      // the vector's size.
      uLongf n = compressBound(static_cast<uLong>(before_raw.size()));
      std::vector<unsigned char> packed(n);
      ASSERT_EQ(::compress2(packed.data(), &n, reinterpret_cast<const unsigned char*>(before_raw.constData()),
                            static_cast<uLong>(before_raw.size()), 1), Z_OK);
      fz_buffer* b = fz_new_buffer_from_copied_data(ctx, packed.data(), n);
      // The last argument says that the bytes are already compressed, to match the filter entry
      // set just above.
      pdf_update_stream(ctx, doc, first, b, 1);
      fz_drop_buffer(ctx, b);
    }
    // The stored bytes as they are before the call under test. They must be the same afterwards,
    // which shows that this stream was left alone.
    const QByteArray first_raw = bytes_of(ctx, pdf_load_raw_stream(ctx, first));
    // Page 8 now points at the same object as page 7. If the two pages were handled as two
    // streams, it would be packed twice, and one pass of decoding would not give the text back.
    pdf_dict_put(ctx, pdf_lookup_page_obj(ctx, doc, 8), PDF_NAME(Contents), contents_of(ctx, doc, 7));
    // A picture's raw pixels on page 2, and XML metadata, which stays as it is.
    const QByteArray pixels = QByteArray("\x10\x20\x30", 3).repeated(64 * 64);
    const QByteArray xml = QByteArray("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>").repeated(20);
    // Makes an unfiltered stream object and returns a reference that belongs to the caller. The
    // buffer and the dictionary are dropped here, the two returned references after their checks.
    const auto add_stream = [&](const QByteArray& bytes, pdf_obj* type) {
      pdf_obj* dict = pdf_new_dict(ctx, doc, 4);
      pdf_dict_put(ctx, dict, PDF_NAME(Type), type);
      fz_buffer* b = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(bytes.constData()),
                                                    static_cast<size_t>(bytes.size()));
      pdf_obj* ref = pdf_add_stream(ctx, doc, b, dict, 0);
      fz_drop_buffer(ctx, b);
      pdf_drop_obj(ctx, dict);
      return ref;
    };
    pdf_obj* image = add_stream(pixels, PDF_NAME(XObject));
    pdf_dict_put(ctx, image, PDF_NAME(Subtype), PDF_NAME(Image));
    pdf_dict_put_int(ctx, image, PDF_NAME(Width), 64);
    pdf_dict_put_int(ctx, image, PDF_NAME(Height), 64);
    pdf_dict_put(ctx, image, PDF_NAME(ColorSpace), PDF_NAME(DeviceRGB));
    pdf_dict_put_int(ctx, image, PDF_NAME(BitsPerComponent), 8);
    // The picture is entered in page 2's resources and the metadata in the catalogue, so both are
    // reachable from the document as they would be in a real file.
    pdf_obj* xobjects = pdf_dict_put_dict(ctx, pdf_dict_get(ctx, pdf_lookup_page_obj(ctx, doc, 2), PDF_NAME(Resources)),
                                          PDF_NAME(XObject), 1);
    pdf_dict_puts(ctx, xobjects, "Im0", image);
    pdf_obj* metadata = add_stream(xml, PDF_NAME(Metadata));
    pdf_dict_put(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, doc), PDF_NAME(Root)), PDF_NAME(Metadata), metadata);

    deflate_unfiltered_streams(ctx, doc, threads);

    EXPECT_TRUE(pdf_name_eq(ctx, pdf_dict_get(ctx, image, PDF_NAME(Filter)), PDF_NAME(FlateDecode)));
    // pdf_load_stream undoes the filters and pdf_load_raw_stream gives the bytes as stored.
    // Decoded pixels equal to the input show that the filter entry and the stored bytes belong
    // together.
    EXPECT_EQ(bytes_of(ctx, pdf_load_stream(ctx, image)), pixels);
    // The metadata must have no filter entry, and its stored bytes must still be the plain XML.
    EXPECT_FALSE(pdf_dict_get(ctx, metadata, PDF_NAME(Filter)));
    EXPECT_EQ(bytes_of(ctx, pdf_load_raw_stream(ctx, metadata)), xml);
    pdf_drop_obj(ctx, image);
    pdf_drop_obj(ctx, metadata);

    // Collects the stored bytes of all nine pages, in page order, for the comparison between one
    // thread and four.
    QByteArray all_raw;
    for (int p = 0; p < 9; ++p) {
      pdf_obj* c = contents_of(ctx, doc, p);
      EXPECT_TRUE(pdf_name_eq(ctx, pdf_dict_get(ctx, c, PDF_NAME(Filter)), PDF_NAME(FlateDecode))) << p;
      const QByteArray decoded = bytes_of(ctx, pdf_load_stream(ctx, c));
      // Page 8 is expected to show the text of page 7, whose stream it shares.
      EXPECT_EQ(decoded, p == 8 ? texts[7] : texts[static_cast<size_t>(p)]) << "page " << p << ", " << threads << " threads";
      all_raw += bytes_of(ctx, pdf_load_raw_stream(ctx, c));
    }
    EXPECT_EQ(bytes_of(ctx, pdf_load_raw_stream(ctx, first)), first_raw);
    raw_by_threads.push_back(all_raw);
    // Saved as a conversion is and read again, it shows the same pages.
    const QString out = make_test_dir("deflate_contents") + QStringLiteral("/out%1.pdf").arg(threads);
    QString error;
    ASSERT_TRUE(mupdf_save_conversion_pdf(ctx, doc, out, true, &error)) << qPrintable(error);
    // The document is dropped before the file is opened again, so the pages below come from what
    // was written and not from objects in memory.
    pdf_drop_document(ctx, doc);
    pdf_document* again = pdf_open_document(ctx, QFile::encodeName(out).constData());
    ASSERT_EQ(pdf_count_pages(ctx, again), 9);
    for (int p = 0; p < 9; ++p)
      EXPECT_EQ(bytes_of(ctx, pdf_load_stream(ctx, contents_of(ctx, again, p))), p == 8 ? texts[7] : texts[static_cast<size_t>(p)]);
    pdf_drop_document(ctx, again);
  }
  // The threads change nothing of what is written.
  EXPECT_EQ(raw_by_threads[0], raw_by_threads[1]);
}

// MuPDF writes a character beyond U+FFFF into an embedded font's Unicode map as another one:
// mathematical letters in a text file read back as Mongolian-looking marks.
TEST_F(ConvertFormats, LettersBeyondTheFirstPlaneReadBackAsThemselves) {
  // Four of the letters lie beyond U+FFFF and take two UTF-16 units; ℝ is U+211D and takes one, so
  // both kinds stand in the same line.
  const QString text = QString::fromUtf8("fraktur 𝔤, bold 𝐯, sans 𝖠, mono 𝚡 and ℝ\n");
  const QString txt = write_test_file(make_test_dir("beyond_bmp") + "/math.txt", text.toUtf8());
  const ConversionResult r = convert_mupdf_format_to_pdf(txt);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  auto doc = PdfiumDocument::open(r.pdf_path);
  ASSERT_TRUE(doc);
  EXPECT_EQ(page_text(doc, 0).text().trimmed(), text.trimmed());
}

// Extension B characters in a text file used to come out as another character and take the
// next two with them ("𠮷野家" read "礜"): MuPDF wrote their codes with five hex digits.
TEST_F(ConvertFormats, CjkExtensionBCharactersComeOutAsThemselves) {
  const QString text = QString::fromUtf8("𠮷野家的菜单，𠮷田さん。\n第二行也有𠮷字。\n");
  const QString txt = write_test_file(make_test_dir("ext_b") + "/ext_b.txt", text.toUtf8());
  const ConversionResult r = convert_mupdf_format_to_pdf(txt);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  auto doc = PdfiumDocument::open(r.pdf_path);
  ASSERT_TRUE(doc);
  // The page's line breaks are taken out, as they are from the source below. What is compared is
  // the characters and their order, so one that is swallowed after an Extension B character shows
  // at once.
  const QString on_page = page_text(doc, 0).text().remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
  EXPECT_EQ(on_page, QString(text).remove(QLatin1Char('\n'))) << on_page.toStdString();
}

// A book of real text with CJK Extension B characters and mathematical letters: MuPDF's page
// writer wrote them as other characters (and lost the characters after an Extension B one), in
// the unembedded CJK font and in the Unicode maps of the fonts it embeds.
TEST_F(ConvertFormats, EpubCharactersBeyondTheFirstPlaneComeOutAsThemselves) {
  const QString source = real_document(QStringLiteral("debian-reference.zh-tw.txt"));
  if (source.isEmpty()) {
    // FAIL returns from the test, so the skip below is reached only outside CI. There a missing
    // document must not pass unnoticed; on another machine it only skips the test.
    if (qgetenv("CI") == "true") FAIL() << "third_party/docs/debian-reference.zh-tw.txt is missing (run set-up)";
    GTEST_SKIP() << "third_party/docs/debian-reference.zh-tw.txt is missing (run set-up)";
  }
  QFile file(source);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  // The manual's preface from its disclaimer to the next section, one paragraph per block.
  const int from = static_cast<int>(lines.lastIndexOf(QStringLiteral("1. 免責聲明")));
  const int to = static_cast<int>(lines.lastIndexOf(QStringLiteral("3. 關於本文檔")));
  ASSERT_GT(from, 0);
  ASSERT_GT(to, from);
  // A first paragraph with the difficult characters close together and ordinary ones between them,
  // so a character that takes its neighbours with it is caught.
  QStringList paragraphs{QString::fromUtf8("𠮷野家與𠀋、𪚥、𠂢：以 𝔤、𝐯、𝖠、𝚡 與 ℝ 記數學字母。")};
  QString para;
  // The loop goes one step past the last line: at i == to an empty line is used, which closes the
  // paragraph still being collected.
  for (int i = from; i <= to; ++i) {
    const QString line = i < to ? lines[i].trimmed() : QString();
    if (line.isEmpty()) {
      if (!para.isEmpty()) paragraphs << para;
      para.clear();
      continue;
    }
    // A wrapped line goes on without a space after a CJK character, with one after Latin.
    if (!para.isEmpty() && para.back().unicode() < 0x2E80) para += QLatin1Char(' ');
    // The check above looks at the last UTF-16 unit. The second half of a surrogate pair is above
    // 0x2E80 as well, so an Extension B character counts as CJK and gets no space after it.
    para += line;
  }
  // Puts a second difficult paragraph among the manual's own ones. Inserting at place 3 needs at
  // least three paragraphs in the list, the one at the top and two from the manual.
  paragraphs.insert(3, QString::fromUtf8("第二個 𠮷 字在段落之間，後面的字𠮷野家仍在。"));
  QString body;
  // Justified, as books are: MuPDF then writes a line's characters in several strings.
  for (const QString& p : paragraphs) body += QStringLiteral("<p style=\"text-align: justify\">%1</p>").arg(p.toHtmlEscaped());
  const QString epub = write_test_epub(make_test_dir("epub_beyond_bmp") + "/book.epub", {body});
  const ConversionResult r = convert_epub_to_pdf(epub);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  // White space is taken out on both sides, because line breaks, justified gaps and paragraph ends
  // fall differently on the page than in the source. All other characters have to agree in number
  // and order.
  const auto squeeze = [](QString s) { return s.remove(QRegularExpression(QStringLiteral("\\s"))); };
  const QString want = squeeze(paragraphs.join(QString()));
  const QString got = squeeze(pdf_all_text(r.pdf_path));
  // Compared as UTF-8 strings so that a failure prints readable text.
  EXPECT_EQ(got.toStdString(), want.toStdString());
}

// The Chinese text of converted files was drawn in a font they named but did not hold
// ("Mincho", UniJIS-UTF16-H): another program drew it in whatever font it had, and pdftotext
// dropped characters such as 值 华 队 产 节 这 们. The CJK face is embedded, subset to the glyphs
// the document draws, and pdftotext reads every character back.
TEST_F(ConvertFormats, ChineseTextIsEmbeddedAndReadBackByPdftotext) {
  const QString pdffonts = QStringLiteral("/usr/bin/pdffonts"), pdftotext = QStringLiteral("/usr/bin/pdftotext");
  const QString source = real_document(QStringLiteral("debian-reference.zh-tw.txt"));
  // The test needs two programs and a document; if one of them is missing, it fails in CI and is
  // skipped elsewhere.
  if (!QFileInfo(pdffonts).isExecutable() || !QFileInfo(pdftotext).isExecutable() || source.isEmpty()) {
    if (qgetenv("CI") == "true") FAIL() << "poppler-utils or third_party/docs/debian-reference.zh-tw.txt is missing";
    GTEST_SKIP() << "poppler-utils or third_party/docs/debian-reference.zh-tw.txt is missing";
  }
  QFile file(source);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  const int from = static_cast<int>(lines.lastIndexOf(QStringLiteral("1. 免責聲明")));
  const int to = static_cast<int>(lines.lastIndexOf(QStringLiteral("3. 關於本文檔")));
  ASSERT_GT(to, from);
  // The characters named above the test come first, so that a loss among them is found near the
  // start of the text.
  QStringList paragraphs{QString::fromUtf8("值得注意的是：华队产节这们都在简体中文里，𠮷野家也在。")};
  QString para;
  // This loop stops before the closing heading, and the last paragraph is added after it.
  for (int i = from; i < to; ++i) {
    const QString line = lines[i].trimmed();
    // Bullets and numbered headings stay out: Markdown would number them anew.
    if (line.isEmpty() || line.startsWith(QLatin1Char('*')) || line.contains(QRegularExpression(QStringLiteral("^\\d+\\. ")))) {
      if (!para.isEmpty()) paragraphs << para;
      para.clear();
      continue;
    }
    if (!para.isEmpty() && para.back().unicode() < 0x2E80) para += QLatin1Char(' ');
    para += line;
  }
  if (!para.isEmpty()) paragraphs << para;
  const QString dir = make_test_dir("embedded_cjk");
  QString html;
  for (const QString& p : paragraphs) html += QStringLiteral("<p>%1</p>").arg(p.toHtmlEscaped());
  // The same paragraphs go through all three converters. The text file and the Markdown file have
  // identical bytes, so a difference between them comes from the route and not from the input.
  const QString txt = write_test_file(dir + "/manual.txt", paragraphs.join(QStringLiteral("\n\n")).toUtf8());
  const QString md = write_test_file(dir + "/manual.md", paragraphs.join(QStringLiteral("\n\n")).toUtf8());
  const QString epub = write_test_epub(dir + "/manual.epub", {html});
  // Latin ligatures (ﬃ) read back as their letters.
  const auto squeeze = [](QString s) {
    // Compatibility normalization turns the ligature ﬃ into ffi and a full-width comma into a
    // plain one. It is applied to both sides, so such forms do not count as differences. The
    // zero-width space is named on its own because \s does not match it.
    return s.normalized(QString::NormalizationForm_KC).remove(QRegularExpression(QStringLiteral("[\\s\\x{200B}]")));
  };
  // One expected text for the three routes: all must give the same characters, whatever their
  // layout.
  const QString want = squeeze(paragraphs.join(QString()));
  // The conversions are kept as functions and run one after another in the loop, so a failure
  // names its route before the next one starts.
  const struct {
    const char* name;
    std::function<ConversionResult()> convert;
  } cases[] = {
      {"text file", [&] { return convert_mupdf_format_to_pdf(txt); }},
      {"Markdown", [&] { return convert_markdown_to_pdf_with_story(md); }},
      {"EPUB", [&] { return convert_epub_to_pdf(epub); }},
  };
  for (const auto& c : cases) {
    const ConversionResult r = c.convert();
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error.toStdString();
    QProcess fonts;
    fonts.start(pdffonts, {r.pdf_path});
    ASSERT_TRUE(fonts.waitForFinished(30000));
    // The first two rows of the output are the column titles and the line under them.
    const QStringList rows = QString::fromUtf8(fonts.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(2);
    ASSERT_FALSE(rows.isEmpty()) << c.name;
    bool cjk_font = false;
    for (const QString& row : rows) {
      // name, type, encoding, then emb sub uni: each font is embedded and maps to Unicode.
      EXPECT_TRUE(row.contains(QRegularExpression(QStringLiteral("\\s+yes\\s+(yes|no)\\s+yes\\s+\\d+\\s+\\d+$")))) << c.name << ": " << row.toStdString();
      // A row ending "yes yes yes 12 0" passes the check above; "no no yes 12 0" fails, as its
      // font is named but not held. At least one font name must also contain CJK, or the Chinese
      // text would have been drawn with something else.
      cjk_font = cjk_font || row.contains(QStringLiteral("CJK"));
    }
    EXPECT_TRUE(cjk_font) << c.name;
    // A subset, not the 16 MB face.
    EXPECT_LT(QFileInfo(r.pdf_path).size(), 3 * 1024 * 1024) << c.name;
    QProcess text;
    // The dash as output name makes pdftotext write to its standard output.
    text.start(pdftotext, {QStringLiteral("-enc"), QStringLiteral("UTF-8"), r.pdf_path, QStringLiteral("-")});
    ASSERT_TRUE(text.waitForFinished(30000));
    const QString got = squeeze(QString::fromUtf8(text.readAllStandardOutput()));
    // Counts how many characters agree from the start. It serves the message alone, which then
    // shows twenty characters of both texts from the first difference on.
    int same = 0;
    while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
    EXPECT_TRUE(got == want) << c.name << ": differs at " << same << ": " << got.mid(same, 20).toStdString() << " | "
                         << want.mid(same, 20).toStdString();
  }
}

namespace {

QByteArray png_chunk(const char* type, const QByteArray& body) {
  QByteArray c;
  // Writes a number as four bytes with the highest first, the order PNG uses: 13 becomes 00 00 00
  // 0D.
  const auto put32 = [&c](quint32 v) {
    for (int s = 24; s >= 0; s -= 8) c.append(static_cast<char>((v >> s) & 0xFF));
  };
  // The length counts the body alone, without the type and the checksum.
  put32(static_cast<quint32>(body.size()));
  // The type must have four letters. It is joined to the body first because the checksum that
  // follows covers both, but not the length.
  const QByteArray typed = QByteArray(type, 4) + body;
  c += typed;
  put32(static_cast<quint32>(::crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), static_cast<uInt>(typed.size()))));
  return c;
}

// Builds the 13 bytes of an IHDR body: width and height with four each, then depth, colour type,
// compression, row filter method and interlace. Compression and filter method are 0, the one value
// PNG defines for them. The values are not checked, so tests can ask for combinations that do not
// fit their rows.
QByteArray png_header(int w, int h, int depth, int colour_type, int interlace) {
  QByteArray b;
  for (quint32 v : {quint32(w), quint32(h)})
    for (int s = 24; s >= 0; s -= 8) b.append(static_cast<char>((v >> s) & 0xFF));
  b.append(static_cast<char>(depth)).append(static_cast<char>(colour_type)).append('\0').append('\0');
  b.append(static_cast<char>(interlace));
  return b;
}

QByteArray zlib_of(const QByteArray& raw) {
  // n goes in as the room available and comes out as the length used, and the array is cut to
  // that. Without the cut, spare zero bytes would follow the stream.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  QByteArray out(static_cast<int>(n), '\0');
  ::compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.constData()),
              static_cast<uLong>(raw.size()), 6);
  out.resize(static_cast<int>(n));
  return out;
}

// An RGB picture written with Adam7 interlacing, which no Qt writer makes.
QByteArray interlaced_png(const QImage& img) {
  // The seven passes of Adam7, each as first column, first row, column step and row step. The
  // third, {0, 4, 4, 8}, takes columns 0, 4, 8 and on in rows 4, 12, 20 and on.
  static const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  QByteArray rows;
  for (const auto& p : pass) {
    // A pass that has no pixels in a small picture writes nothing, not even a filter byte.
    if (p[0] >= img.width() || p[1] >= img.height()) continue;
    for (int y = p[1]; y < img.height(); y += p[3]) {
      // Every row of a pass begins with its filter type; 0 means that the bytes stand as they are.
      rows.append('\0');
      for (int x = p[0]; x < img.width(); x += p[2]) {
        const QRgb c = img.pixel(x, y);
        rows.append(static_cast<char>(qRed(c))).append(static_cast<char>(qGreen(c))).append(static_cast<char>(qBlue(c)));
      }
    }
  }
  // Depth 8, colour type 2 for RGB, and interlace 1 to announce Adam7. The passes follow one
  // another in a single deflated stream.
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", png_header(img.width(), img.height(), 8, 2, 1)) +
         png_chunk("IDAT", zlib_of(rows)) + png_chunk("IEND", QByteArray());
}

// Noise over a gradient: rows that real encoders filter in every way.
QImage busy_picture(int w, int h, QImage::Format format, bool with_alpha = false) {
  QImage img(w, h, QImage::Format_ARGB32);
  // The noise is seeded from the size, so a picture is the same on every run and differs from one
  // of another size.
  quint32 seed = static_cast<quint32>(w * 7919 + h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps at 32 bits, which this kind of generator counts on. The top five
      // bits are used as noise, a value from 0 to 31.
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 27);
      // Alpha rises from left to right and is shaken by the noise, so it takes on many values,
      // wrapping at 256. std::max keeps a picture one pixel wide from dividing by zero.
      const int a = with_alpha ? (x * 255 / std::max(1, w - 1) + noise) % 256 : 255;
      img.setPixel(x, y, qRgba((x * 255 / w + noise) % 256, (y * 255 / h) % 256, ((x + y) * 4 + noise * 3) % 256, a));
    }
  if (format == QImage::Format_Indexed8) {
    // The indexed picture is filled by hand, so that the palette is known and has 200 entries, no
    // power of two. The modulo below keeps the indices within it.
    QImage indexed(w, h, QImage::Format_Indexed8);
    QVector<QRgb> table;
    for (int i = 0; i < 200; ++i) table << qRgb(i, (i * 37) % 256, 255 - i);
    indexed.setColorTable(table);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) indexed.setPixel(x, y, static_cast<uint>((qRed(img.pixel(x, y)) + y) % 200));
    return indexed;
  }
  return img.convertToFormat(format);
}

QByteArray image_bytes_as(const QImage& img, const char* format) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  // 90 sets the quality of a JPEG. PNG is lossless whatever the value, so its pixels come back
  // exactly.
  img.save(&buf, format, 90);
  return bytes;
}

}  // namespace

TEST(PngRowsForPdf, OnlyKindsAPdfStreamCarriesAsTheyStandPassThrough) {
  const QByteArray sig("\x89PNG\r\n\x1a\n", 8);
  // Three rows of a filter byte and four RGB pixels, 13 bytes each. The same stream serves all the
  // cases, although grey at 2 bits would need rows of 2 bytes: the function is expected to judge
  // by the chunks and to hand the stream on without looking into its rows.
  const QByteArray rows = zlib_of(QByteArray(1 + 3 * 4, '\x11').repeated(3));
  const QByteArray end = png_chunk("IEND", QByteArray());
  // Two palette entries of three bytes, which is why six bytes are expected back.
  const QByteArray plte = png_chunk("PLTE", QByteArray("\x01\x02\x03\x04\x05\x06", 6));
  struct Case {
    const char* what;
    QByteArray file;
    bool passes;
    int colors;
  };
  // A PDF image stream has no interlacing and keeps alpha in a picture of its own, so those kinds
  // must be refused, as must 16 bits and a transparent palette entry. The damaged files must be
  // refused too: cut off, out of order or with an unknown critical chunk. A stream split after
  // five bytes over two IDATs has to come back joined.
  const std::vector<Case> cases = {
      {"RGB", sig + png_chunk("IHDR", png_header(4, 3, 8, 2, 0)) + png_chunk("IDAT", rows) + end, true, 3},
      {"RGB in two IDATs", sig + png_chunk("IHDR", png_header(4, 3, 8, 2, 0)) + png_chunk("IDAT", rows.left(5)) +
                               png_chunk("IDAT", rows.mid(5)) + end, true, 3},
      {"grey, 2 bits", sig + png_chunk("IHDR", png_header(4, 3, 2, 0, 0)) + png_chunk("IDAT", rows) + end, true, 1},
      {"palette", sig + png_chunk("IHDR", png_header(4, 3, 8, 3, 0)) + plte + png_chunk("IDAT", rows) + end, true, 1},
      {"palette without PLTE", sig + png_chunk("IHDR", png_header(4, 3, 8, 3, 0)) + png_chunk("IDAT", rows) + end, false, 0},
      {"palette with a transparent entry", sig + png_chunk("IHDR", png_header(4, 3, 8, 3, 0)) + plte +
                                               png_chunk("tRNS", QByteArray("\x00", 1)) + png_chunk("IDAT", rows) + end, false, 0},
      {"RGBA", sig + png_chunk("IHDR", png_header(4, 3, 8, 6, 0)) + png_chunk("IDAT", rows) + end, false, 0},
      {"grey and alpha", sig + png_chunk("IHDR", png_header(4, 3, 8, 4, 0)) + png_chunk("IDAT", rows) + end, false, 0},
      {"interlaced", sig + png_chunk("IHDR", png_header(4, 3, 8, 2, 1)) + png_chunk("IDAT", rows) + end, false, 0},
      {"16 bits", sig + png_chunk("IHDR", png_header(4, 3, 16, 2, 0)) + png_chunk("IDAT", rows) + end, false, 0},
      {"cut before IEND", sig + png_chunk("IHDR", png_header(4, 3, 8, 2, 0)) + png_chunk("IDAT", rows), false, 0},
      {"chunk longer than the file", sig + png_chunk("IHDR", png_header(4, 3, 8, 2, 0)) +
                                         png_chunk("IDAT", rows).left(20), false, 0},
      {"no header first", sig + png_chunk("IDAT", rows) + png_chunk("IHDR", png_header(4, 3, 8, 2, 0)) + end, false, 0},
      {"an unknown critical chunk", sig + png_chunk("IHDR", png_header(4, 3, 8, 2, 0)) + png_chunk("ABCD", "x") +
                                        png_chunk("IDAT", rows) + end, false, 0},
      {"not a PNG", QByteArray("GIF89a") + QByteArray(40, '\0'), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = png_rows_for_pdf(reinterpret_cast<const unsigned char*>(c.file.constData()), static_cast<size_t>(c.file.size()));
    // For a file that should be refused, an empty result is the whole expectation, so the loop
    // goes on to the next case.
    ASSERT_EQ(got.has_value(), c.passes);
    if (!got) continue;
    EXPECT_EQ(got->width, 4);
    EXPECT_EQ(got->height, 3);
    EXPECT_EQ(got->colors, c.colors);
    // The rows must be the same deflated bytes that went in, neither unpacked nor packed again.
    EXPECT_EQ(QByteArray::fromStdString(got->zlib_rows), rows);
    EXPECT_EQ(got->palette.size(), got->color_type == 3 ? 6u : 0u);
  }
}

// Every kind of PNG in a book comes out of the conversion as the same pixels, read back by
// poppler's pdfimages; those a PDF carries as they stand keep their own deflated rows.
TEST_F(ConvertFormats, EpubPicturesOfEveryPngKindReadBackPixelForPixel) {
  const QString pdfimages = QStringLiteral("/usr/bin/pdfimages");
  if (!QFileInfo(pdfimages).isExecutable()) {
    if (qgetenv("CI") == "true") FAIL() << "poppler-utils is missing";
    GTEST_SKIP() << "poppler-utils is missing";
  }
  struct Picture {
    const char* name;
    QImage image;
    QByteArray bytes;
    const char* encoding;  // pdfimages' name of the stream's filter
    bool exact;
    bool own_rows = false;  // kept as the PNG's own deflated rows
  };
  std::vector<Picture> pictures;
  // Keeps the picture and its encoded bytes side by side: the first gives the size to look for,
  // the second goes into the book and is what the result is compared with.
  const auto add = [&](const char* name, const QImage& img, const char* format, const char* enc, bool exact = true) {
    pictures.push_back({name, img, image_bytes_as(img, format), enc, exact});
  };
  // All widths in this test differ, from 61 down to 49. The checks find a picture in the PDF by
  // its size, so two of the same width would be mixed up.
  add("rgb.png", busy_picture(61, 43, QImage::Format_RGB888), "PNG", "image");
  add("grey.png", busy_picture(59, 41, QImage::Format_Grayscale8), "PNG", "image");
  add("palette.png", busy_picture(57, 39, QImage::Format_Indexed8), "PNG", "image");
  add("mono.png", busy_picture(55, 37, QImage::Format_Mono), "PNG", "image");
  // Marks the four pictures added so far, so the order matters: those added below have alpha, are
  // a JPEG or are interlaced, and are not carried over as they stand.
  for (Picture& p : pictures) p.own_rows = true;
  add("alpha.png", busy_picture(53, 35, QImage::Format_ARGB32, true), "PNG", "image");
  add("photo.jpg", busy_picture(51, 33, QImage::Format_RGB32), "JPEG", "jpeg", false);
  {
    const QImage img = busy_picture(49, 31, QImage::Format_RGB32);
    pictures.push_back({"interlaced.png", img, interlaced_png(img), "image", true});
  }
  // Makes sure that Qt reads each input, the hand-written interlaced one above all, before the
  // converter is judged by it.
  for (const Picture& p : pictures) ASSERT_FALSE(QImage::fromData(p.bytes).isNull()) << p.name;
  QString body;
  for (const Picture& p : pictures) body += QStringLiteral("<p><img src=\"%1\" alt=\"%1\"/></p>").arg(p.name);
  ZipEntries entries = test_epub_entries({body});
  // The pictures lie beside the chapter in the archive, so the bare file names in its src
  // attributes lead to them.
  for (const Picture& p : pictures) entries.push_back({QStringLiteral("OEBPS/") + p.name, p.bytes});
  const QString dir = make_test_dir("fmt_epub_png");
  const ConversionResult r = convert_epub_to_pdf(write_test_zip(dir + "/pictures.epub", entries), nullptr);
  ASSERT_TRUE(r.ok) << r.error.toStdString();

  // Each picture's stream, by its width.
  {
    MupdfThreadContext tctx;
    fz_context* ctx = tctx.get();
    ASSERT_TRUE(ctx);
    pdf_document* doc = pdf_open_document(ctx, QFile::encodeName(r.pdf_path).constData());
    // Looks at the first page alone. The pictures are at most 43 pixels high, and all are expected
    // to fit there.
    pdf_obj* xobjects = pdf_dict_getp(ctx, pdf_lookup_page_obj(ctx, doc, 0), "Resources/XObject");
    std::map<int, pdf_obj*> by_width;
    // The map holds objects borrowed from the document, which therefore stays open until the
    // comparisons are done.
    for (int i = 0; i < pdf_dict_len(ctx, xobjects); ++i) {
      pdf_obj* x = pdf_dict_get_val(ctx, xobjects, i);
      by_width[pdf_dict_get_int(ctx, x, PDF_NAME(Width))] = x;
    }
    for (const Picture& p : pictures) {
      SCOPED_TRACE(p.name);
      // Checked first, because the [] on the next line would add a null entry for a missing width.
      ASSERT_TRUE(by_width.count(p.image.width()));
      pdf_obj* x = by_width[p.image.width()];
      // Predictor 15 tells the reader of the PDF that the rows carry PNG filter bytes. A stream
      // without decode parameters gives 0 here. The comparison works both ways, so a picture that
      // was packed anew must not claim the predictor.
      const int predictor = pdf_dict_get_int(ctx, pdf_dict_get(ctx, x, PDF_NAME(DecodeParms)), PDF_NAME(Predictor));
      EXPECT_EQ(predictor == 15, p.own_rows);
      if (!p.own_rows) continue;
      const auto rows = png_rows_for_pdf(reinterpret_cast<const unsigned char*>(p.bytes.constData()),
                                         static_cast<size_t>(p.bytes.size()));
      ASSERT_TRUE(rows);
      fz_buffer* raw = pdf_load_raw_stream(ctx, x);
      unsigned char* data = nullptr;
      const size_t n = fz_buffer_storage(ctx, raw, &data);
      // The stream as stored must equal the PNG's own deflated rows byte for byte, which shows
      // that nothing was unpacked on the way.
      EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(n)), QByteArray::fromStdString(rows->zlib_rows));
      fz_drop_buffer(ctx, raw);
    }
    pdf_drop_document(ctx, doc);
  }

  QProcess list;
  list.start(pdfimages, {"-list", r.pdf_path});
  ASSERT_TRUE(list.waitForFinished(60000));
  QProcess extract;
  // Writes the pictures as x-000.png, x-001.png and so on, in the order in which -list names them.
  // The counter in the loop below ties a row to its file by that order.
  extract.start(pdfimages, {"-png", r.pdf_path, dir + "/x"});
  ASSERT_TRUE(extract.waitForFinished(60000));
  ASSERT_EQ(extract.exitCode(), 0);
  // page num type width height color comp bpc enc interp object ID ...
  const QStringList lines = QString::fromUtf8(list.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).mid(2);
  std::map<QString, QStringList> found;  // "WxH type" -> the row
  int index = 0;
  std::map<QString, QImage> extracted;
  for (const QString& line : lines) {
    const QStringList f = line.simplified().split(' ');
    ASSERT_GE(f.size(), 10) << line.toStdString();
    // The key is made of width, height and type, as in "61x43 image". The type is part of it
    // because a picture's alpha is listed as an smask of the same size.
    const QString key = f[3] + "x" + f[4] + " " + f[2];
    found[key] = f;
    extracted[key] = QImage(dir + QStringLiteral("/x-%1.png").arg(index++, 3, 10, QLatin1Char('0')));
  }
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.name);
    const QString size = QStringLiteral("%1x%2").arg(p.image.width()).arg(p.image.height());
    ASSERT_TRUE(found.count(size + " image")) << list.readAllStandardOutput().toStdString();
    EXPECT_EQ(found[size + " image"][8], QString::fromLatin1(p.encoding));
    // The expected pixels are decoded from the encoded bytes and not taken from the picture they
    // were made from. For the JPEG this leaves the encoder's loss out of the comparison.
    const QImage want = QImage::fromData(p.bytes).convertToFormat(QImage::Format_ARGB32);
    const QImage got = extracted[size + " image"].convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(got.size(), want.size());
    const bool alpha = p.image.hasAlphaChannel();
    // The alpha comes out as a grey picture of its own, in which the grey value is the alpha.
    const QImage mask = alpha ? extracted[size + " smask"].convertToFormat(QImage::Format_Grayscale8) : QImage();
    if (alpha) {
      ASSERT_EQ(mask.size(), want.size()) << "the picture's alpha is lost";
    }
    int worst = 0;
    for (int y = 0; y < want.height(); ++y)
      for (int x = 0; x < want.width(); ++x) {
        const QRgb w = want.pixel(x, y), g = got.pixel(x, y);
        // MuPDF keeps a picture with alpha premultiplied: its colours are as exact as they show.
        const int a = alpha ? qGray(mask.pixel(x, y)) : 255;
        if (alpha) worst = std::max(worst, std::abs(qAlpha(w) - a));
        // Scales a colour by its alpha, rounded: 200 at alpha 128 gives (25600 + 127) / 255 = 100.
        // With alpha 255 the colour is unchanged, and with alpha 0 all colours count as equal,
        // since none can be seen.
        const auto shown = [a](int c) { return (c * a + 127) / 255; };
        worst = std::max({worst, std::abs(shown(qRed(w)) - shown(qRed(g))), std::abs(shown(qGreen(w)) - shown(qGreen(g))),
                          std::abs(shown(qBlue(w)) - shown(qBlue(g)))});
      }
    // Opaque lossless pictures must match exactly. With alpha a difference of 2 is allowed for the
    // rounding in premultiplying and back, and for the JPEG 24, as two decoders need not agree to
    // the last bit.
    EXPECT_LE(worst, p.exact ? (alpha ? 2 : 0) : 24);
  }
}
