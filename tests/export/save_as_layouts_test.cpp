// The exported layouts, the HTML document and the figure crops.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>

#include "convert/markdown_html.h"
#include "export/export_html_allow_list.h"
#include "export/save_as_layouts.h"
#include "export/word_markdown_prep.h"
#include "platform/capabilities.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

namespace {

// Checks the export from page texts to finished output: the TXT, Markdown and HTML layouts, the
// escaping of plain text, the allow list for HTML and the image crops. The helper builds two pages
// of which the second is blank, so one input shows both normal text and the placeholder. Tests
// that write documents or crops do so in a folder of their own and read the results back from
// disk. The pandoc and xmllint tests are skipped where the tool is not installed. One list of
// awkward plain texts feeds both the pandoc and the HTML round trip, so a new entry must hold in
// both.
SaveAsLayoutInput two_pages(bool partial, bool markers) {
  SaveAsLayoutInput in;
  in.pages = {0, 1};
  in.texts = {{0, QStringLiteral("A  \n\n")}, {1, QString()}};
  in.partial = partial;
  in.show_markers = markers;
  return in;
}

// Takes its length from the export's own constant, so the expected texts follow a change of width.
const QString RULE(SAVE_AS_MARKER_RULE_CHARS, '=');

// A file that cannot be opened reads as an empty string, so the caller's comparison fails instead
// of the helper.
QString read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

// Page indexes count from 0 and printed numbers from 1, so pages 0 and 1 appear as 第 1 页 and 第 2
// 页. The blanks after "A" tell the layouts apart: only TXT without markers trims them, because two
// blanks at a line end mean something in Markdown. `partial` changes the placeholder of the blank
// page and puts the note in front.
TEST(SaveAsLayouts, TxtAndMarkdownWithAndWithoutMarkers) {
  struct Row {
    const char* why;
    bool partial;
    bool markers;
    bool markdown;
    QString expected;
  } rows[] = {
      {"txt, markers: page text unchanged", false, true, false,
       "\n" + RULE + "\n第 1 页\n" + RULE + "\n\nA  \n\n\n\n\n" + RULE + "\n第 2 页\n" + RULE + "\n\n" +
           SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n"},
      {"txt, no markers: trailing blanks dropped", false, false, false, "A\n\n" + SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n"},
      {"txt, partial: note first, cancel placeholder", true, false, false,
       SAVE_AS_PARTIAL_NOTE + "A\n\n" + SAVE_AS_CANCEL_PLACEHOLDER + "\n"},
      {"markdown, markers", false, true, true,
       "## 第 1 页\n\nA  \n\n\n\n\n---\n\n## 第 2 页\n\n" + SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n"},
      {"markdown, no markers", false, false, true, "A  \n\n\n\n\n---\n\n" + SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n"},
  };
  for (const Row& row : rows) {
    const SaveAsLayoutInput in = two_pages(row.partial, row.markers);
    const QString got = row.markdown ? save_as_markdown_layout(in) : save_as_txt_layout(in);
    EXPECT_EQ(got, row.expected) << row.why;
  }
  // The Word stage: never markers, a blank line between pages.
  EXPECT_EQ(save_as_markdown_layout(two_pages(false, true), true), "A  \n\n\n\n\n" + SAVE_AS_EMPTY_PAGE_PLACEHOLDER + "\n");
}

TEST(SaveAsLayouts, HtmlHeadEscapesTitleAndCarriesMathJaxOnlyWithAnAddress) {
  const QString head = markdown_html_document_head(QStringLiteral("  a & <b> \"c\" "), QStringLiteral("https://x/tex-chtml.js"));
  EXPECT_TRUE(head.startsWith("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\"/>\n"));
  EXPECT_TRUE(head.contains("<title>a &amp; &lt;b&gt; &quot;c&quot;</title>\n"));
  // The escapes shrink twice: four backslashes here are two in the page's script, which JavaScript
  // reads as one, giving MathJax the delimiter `\(`.
  EXPECT_TRUE(head.contains("    inlineMath: [['\\\\(', '\\\\)'], ['$', '$']],\n"));
  EXPECT_TRUE(head.contains("<script defer src=\"https://x/tex-chtml.js\" id=\"MathJax-script\"></script>\n</head>\n"));
  EXPECT_TRUE(head.endsWith("</head>\n<body>\n"));
  // A title that is blank after trimming is replaced by 导出, so the title element is not left
  // empty.
  EXPECT_TRUE(markdown_html_document_head(" ", QString()).contains("<title>导出</title>"));
  EXPECT_FALSE(markdown_html_document_head("t", QString()).contains("MathJax-script"));
}

TEST(SaveAsLayouts, HtmlPartsBlankSkippedPrefixFirstTailAfterCancel) {
  const QString dir = make_test_dir(QStringLiteral("html_doc"));
  const QString path = dir + "/out.html";
  std::vector<std::pair<int, int>> reports;
  // The cancel callback turns true once three reports are in, that is after parts 0, 1 and 2, so
  // part 3 is not written. Part 1 is blank: it is reported as progress but adds neither text nor a
  // rule. That leaves the note, "one" and "two", with two rules between them.
  HtmlWriteOutcome w = write_markdown_html_document_by_pages(
      path, {QStringLiteral("# one\n"), QStringLiteral("  \n"), QStringLiteral("two\n"), QStringLiteral("three\n")},
      QStringLiteral("t"), SAVE_AS_PARTIAL_NOTE.trimmed(), [&] { return reports.size() == 3; },
      [&](int i, int m) { reports.emplace_back(i, m); }, QString());
  ASSERT_TRUE(w.ok) << w.error.toStdString();
  EXPECT_TRUE(w.stopped_by_cancel);
  EXPECT_EQ(w.parts_written, 3);  // the note, "one", "two"
  EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}}));
  const QString html = read_all(path);
  EXPECT_EQ(html.count("<hr />"), 2);
  EXPECT_LT(html.indexOf("导出已取消"), html.indexOf("<hr />"));
  EXPECT_FALSE(html.contains("three"));
  // A cancelled export still gets its closing tags, so the file is a complete document.
  EXPECT_TRUE(html.endsWith(markdown_html_document_tail()));
}

TEST(SaveAsLayouts, HtmlWriteThatFailsMidwayLeavesTheOldFileAndNoTruncatedOne) {
  const QString dir = make_test_dir(QStringLiteral("html_fail"));
  const QString path = dir + "/out.html";
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old complete file");
  }
  // The empty function in the cancel position means there is no cancelling. The progress callback
  // throws at the second part, when the export is already under way; the writer has to catch this
  // and hand the exception's text back in `error`.
  const HtmlWriteOutcome w = write_markdown_html_document_by_pages(
      path, {QStringLiteral("one"), QStringLiteral("two")}, QStringLiteral("t"), QString(), {},
      [](int i, int) {
        if (i == 1) throw std::runtime_error("disk full");
      },
      QString());
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, "disk full");
  // This holds only if the target is left alone until the new document is complete.
  EXPECT_EQ(read_all(path), "old complete file");
  EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"out.html"}) << "no temporary file is left beside it";

  QString error;
  // The folder `missing` does not exist, so the file cannot be opened; the call must return false
  // and fill in a reason.
  EXPECT_FALSE(save_as_write_text_file(dir + "/missing/x.txt", "x", &error));
  EXPECT_FALSE(error.isEmpty());
}

TEST(SaveAsLayouts, FigureCropsOfTwoDocumentsInOneFolderDoNotCollide) {
  OCR_AVAILABLE = true;
  const QString dir = make_test_dir(QStringLiteral("crops"));
  // The numbers in a link count pixels of the prepared image, not of this page, which is twice as
  // large. The box 10, 20, 110, 70 is therefore 100 x 50 in the result.
  QImage page(2400, 1200, QImage::Format_RGB32);  // prepared for upload: 1200 x 600
  page.fill(Qt::white);
  const QString text = QStringLiteral("a ![](imgs/img_in_image_box_10_20_110_70.jpg) b imgs/img_in_image_box_10_20_110_70.jpg "
                                      "c ![](IMGS\\img_in_chart_box_1190_590_5000_9000.PNG)");
  // The prefix is built from the file name with its extension, 甲.md giving 甲_md, so documents with
  // different names get different crop files even for the same page and box.
  const QString first = _materialize_layout_box_images(0, text, page, dir, save_as_sidecar_prefix(dir + "/甲.md"));
  const QString second = _materialize_layout_box_images(0, text, page, dir, save_as_sidecar_prefix(dir + "/乙.html"));
  EXPECT_NE(first, second);
  const QString a = QStringLiteral("imgs/甲_md_p001_img_in_image_box_10_20_110_70.jpg");
  // The same box occurs as an image link and as a bare path. Both places are rewritten, but they
  // share one file.
  EXPECT_EQ(first.count(a), 2) << first.toStdString();
  // The source wrote IMGS, a backslash and PNG; the rewritten link has lower case and a forward
  // slash.
  EXPECT_TRUE(first.contains("imgs/甲_md_p001_img_in_chart_box_1190_590_5000_9000.png"));
  // The crops land directly in the folder passed in, while the links start with `imgs/`. The
  // caller must therefore pass the folder that the document reaches under that name. Two boxes for
  // each of two documents make four files.
  const QStringList files = QDir(dir).entryList(QDir::Files);
  EXPECT_EQ(files.size(), 4) << files.join(", ").toStdString();
  QImage crop(dir + "/甲_md_p001_img_in_image_box_10_20_110_70.jpg");
  EXPECT_EQ(crop.size(), QSize(100, 50));
  // The box starts at 1190, 590 and the prepared image ends at 1200, 600, which leaves 10 x 10.
  QImage clamped(dir + "/甲_md_p001_img_in_chart_box_1190_590_5000_9000.png");
  EXPECT_EQ(clamped.size(), QSize(10, 10)) << "a box past the prepared image is clamped to it";
  // Index 999 is page 1000: the number is padded to at least three digits but not cut to three.
  // The extension is put in lower case.
  EXPECT_EQ(markdown_sidecar_image_name("x", 999, "img_in_image_box", "1", "2", "3", "4", "JPG"),
            "x_p1000_img_in_image_box_1_2_3_4.jpg");
  EXPECT_EQ(_materialize_layout_box_images(0, "no links", page, dir, "x"), "no links");
}

TEST(SaveAsLayouts, TextLayerKeepsItsWordsLinesAndParagraphs) {
  // The rows fix these rules: CRLF and a lone CR both count as a line break, several blank lines
  // become one, and blank lines at either end go. Blanks between Chinese characters are dropped,
  // so "中 文  排 版" becomes 中文排版, while a run between Latin and Chinese text shrinks to one blank.
  // Dollars, angle brackets, backslashes and entities pass through unescaped, since escaping is a
  // separate step.
  struct Row {
    const char* layer;
    const char* expected;
  } rows[] = {
      {"$ umask 002\r\n$ ls -li foo\r\necho $PATH", "$ umask 002\n$ ls -li foo\necho $PATH"},
      {"mount --bind <dir> <to>\r\nln -s a b", "mount --bind <dir> <to>\nln -s a b"},
      {"1.5.2 “$LANG”变量\r\n\r\n\r\n第二段", "1.5.2 “$LANG”变量\n\n第二段"},
      {"  中 文  排 版  \t\r\nmixed  中文 text ", "中文排版\nmixed 中文 text"},
      {"\r\n\r\nfirst\r\nsecond\r\rthird\n\n", "first\nsecond\n\nthird"},
      {"$x^2$ and \\frac{a}{b} &amp; &lt;", "$x^2$ and \\frac{a}{b} &amp; &lt;"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(save_as_text_layer_text(QString::fromUtf8(r.layer)), QString::fromUtf8(r.expected)) << r.layer;
}

// Each entry looks like markup but has to come out as the same characters. The HTML test compares
// against trimmed output and rejects the word "math" anywhere in the result, so an entry must not
// contain that word or begin or end with blanks.
const char* const PLAIN_TEXTS[] = {
    "$ umask 002",
    "echo $PATH and $HOME",
    "<img src=x onerror=alert(1)>",
    "# not a heading",
    "- not a list\n+ nor this\n1. nor this\n2) nor this",
    "*a* _b_ `c` [d](e) ![f](g) ~~h~~ x^2^ a|b \\(x\\) \\[y\\]",
    "AT&T &amp; \\ backslash",
    "%title\n: definition\n=====\n---",
    "mount --bind a b ... \"quoted\" 'single' don't",
    // A unit file and C declarations: brackets on several lines, no formula anywhere.
    "[Unit]\nDescription=SSH Socket for Per-Connection Servers\n[Socket]\nListenStream=22",
    "int a[10]; char *argv[];\nb[i] = a[j] + $x$;\ncost $5 and $$6$$ \\[",
    // Two lines holding a bar: no table inside the paragraph.
    "ls | grep x\nfoo | bar\n-|-",
    "<p>x</p> <table><tr><td>1</td></tr></table> <br> <div>y</div> <img src=\"imgs/a.png\">",
};

// The escaped text as pandoc reads it, straight and after the Word preparation the export
// runs before pandoc (its formula pass took the escapes "\\[ ... \\]" for display math).
TEST(SaveAsLayouts, EscapedTextReadsAsItselfInPandocsMarkdownAlsoAfterTheWordPreparation) {
  if (QStandardPaths::findExecutable("pandoc").isEmpty()) SKIP_FOR_MISSING() << "pandoc is not installed";
  for (const char* raw : PLAIN_TEXTS) {
    const QString text = QString::fromUtf8(raw);
    const QString escaped = save_as_markdown_escape_text(text, true);
    for (const QString& md : {escaped, _prepare_markdown_for_word_pandoc(escaped)}) {
      QProcess pandoc;
      // Pipe tables and dollar math are switched on, so an unescaped bar or dollar can be taken
      // for markup. Pandoc's Markdown also has smart punctuation, which would turn "..." into an
      // ellipsis and straight quotes into curly ones if they were not escaped.
      pandoc.start("pandoc", {"--from=markdown+pipe_tables+tex_math_dollars", "--to=plain", "--wrap=none"});
      ASSERT_TRUE(pandoc.waitForStarted(10000));
      pandoc.write(md.toUtf8());
      // Pandoc reads its input to the end, so without this it would keep waiting and the wait
      // below would run out.
      pandoc.closeWriteChannel();
      ASSERT_TRUE(pandoc.waitForFinished(60000));
      // Lines of one paragraph come out joined by blanks.
      QString expected = text;
      expected.replace('\n', ' ');
      // Runs of blanks are reduced on both sides, so this proves the characters and their order,
      // not the exact spacing.
      EXPECT_EQ(QString::fromUtf8(pandoc.readAllStandardOutput()).replace('\n', ' ').simplified(), expected.simplified())
          << raw << "\n" << md.toStdString();
    }
  }
}

TEST(SaveAsLayouts, TextBlockReadsAsItselfInTheHtmlExport) {
  for (const char* raw : PLAIN_TEXTS) {
    const QString text = QString::fromUtf8(raw);
    const MarkdownHtmlResult html = build_markdown_html_for_browser("## 第 1 页\n\n" + save_as_html_text_block(text) + "\n");
    ASSERT_TRUE(html.ok) << raw;
    const QString safe = sanitize_export_html(html.html);
    // The page heading comes before the block, so the comparison starts at the block's own
    // element.
    const int start = safe.indexOf("<div class=\"tex2jax_ignore\">");
    ASSERT_GE(start, 0) << safe.toStdString();
    QString shown = safe.mid(start);
    // Tags are stripped before entities are decoded. The other way round, an escaped `&lt;br&gt;`
    // from the text would become a tag and vanish from the comparison.
    shown.replace("<br />\n", "\n").replace(QRegularExpression("<[^>]*>"), "");
    shown.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&#36;", "$").replace("&#92;", "\\").replace("&#124;", "|");
    // The ampersand is decoded last, so that `&amp;lt;` ends as the literal text `&lt;` and not as
    // `<`.
    shown.replace("&amp;", "&");
    EXPECT_EQ(shown.trimmed(), text) << raw << "\n" << html.html.toStdString();
    // Markup in the source text survives only in escaped form, so a real `<img` here would mean
    // that the text had become an element.
    EXPECT_FALSE(safe.contains("<img")) << raw;
    EXPECT_FALSE(safe.contains("math")) << raw;
    EXPECT_FALSE(safe.contains("<table")) << raw;
    EXPECT_EQ(safe.count("<p>"), safe.count("</p>")) << raw << "\n" << safe.toStdString();
  }
}

// What xmllint says of the exported document, not only its exit status: a table read inside a
// text block nested a second paragraph in the first ("Unexpected end tag : p").
TEST(SaveAsLayouts, HtmlOfTextWithBarsOnTwoLinesHasNoNestedParagraphs) {
  if (QStandardPaths::findExecutable("xmllint").isEmpty()) SKIP_FOR_MISSING() << "xmllint is not installed";
  const QString dir = make_test_dir(QStringLiteral("html_bars"));
  const QString path = dir + "/bars.html";
  // In both paragraphs two neighbouring lines hold a bar, the shape that can be read as table
  // rows.
  const QString text = QStringLiteral("ls | grep x\nfoo | bar\n\n第二段 a|b\nc|d");
  const HtmlWriteOutcome w = write_markdown_html_document_by_pages(
      path, {QStringLiteral("## 第 1 页\n\n") + save_as_html_text_block(text) + "\n"}, "t", QString(), {}, {}, QString());
  ASSERT_TRUE(w.ok) << w.error.toStdString();
  QProcess lint;
  lint.start("xmllint", {"--html", "--noout", path});
  ASSERT_TRUE(lint.waitForFinished(60000));
  // With `--noout` the tool prints no document, so whatever appears on either stream is a
  // complaint.
  EXPECT_EQ(QString::fromUtf8(lint.readAllStandardError() + lint.readAllStandardOutput()), QString());
  EXPECT_FALSE(read_all(path).contains("<br />\n<br />")) << "no line break is doubled";
}

TEST(SaveAsLayouts, ControlCharactersOfMathGlyphsNeverReachATextExport) {
  SaveAsLayoutInput in;
  in.pages = {0};
  QString raw = QStringLiteral("a");
  // The characters are added by number because a hex escape in a literal takes in the hex digits
  // after it: 0x10 followed by "b" would be read as one character.
  for (ushort u : std::vector<ushort>{0x10, 'b', 0x11, ' ', 'c', 0x1C, '\t', 'd', '\r', '\n', 'e', 0x7F, 0x85, 'f', 0x0B, 0x0C, 0x00, 'g'})
    raw += QChar(u);
  in.texts = {{0, raw}};
  for (const QString& out : {save_as_txt_layout(in), save_as_markdown_layout(in), save_as_markdown_layout(in, true),
                             save_as_page_parts(in, SaveAsTextFormat::Markdown).join(QString())}) {
    for (QChar c : out) {
      const ushort u = c.unicode();
      // Control characters below 0x20 are refused except tab, line feed and carriage return, as is
      // the whole range from 0x7F to 0x9F.
      EXPECT_FALSE((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || (u >= 0x7F && u <= 0x9F))
          << "U+" << std::hex << u << " in " << out.toStdString();
    }
    // Guards against removing too much. The unwanted characters vanish without a blank in their
    // place, so "a", 0x10, "b" gives "ab", while the tab and the CRLF stay.
    EXPECT_TRUE(out.contains("ab c\td\r\nefg")) << out.toStdString();
  }
}

// There are two ways to drop an element. Script, iframe, svg, style and object go together with
// their content, while an unknown element such as `blink` loses only its tags. An image goes
// entirely unless its source is a plain path under `imgs/`, and a link keeps its text but loses an
// address that does not start with `#`.
TEST(SaveAsLayouts, AllowListKeepsRecognitionMarkupAndDropsWhatRunsOrLoads) {
  struct Row {
    const char* why;
    // The noncharacter row splits its literal in two because the "D" of "DOS" is a hex digit and
    // would otherwise join the escape before it.
    const char* html;
    const char* expected;
  } rows[] = {
      {"event attribute, outside image", "<p><img src=x onerror=alert(1)></p>", "<p></p>"},
      {"script with content", "<p>a</p><script>alert(1)</script><p>b</p>", "<p>a</p><p>b</p>"},
      {"unclosed script", "a<script>alert(1)", "a"},
      {"own crop kept", "<img src=\"imgs/p001_x.png\" alt=\"图\" onload=\"x()\">", "<img src=\"imgs/p001_x.png\" alt=\"图\">"},
      {"crop outside imgs", "<img src=\"/etc/passwd\"><img src=\"http://127.0.0.1/x.png\"><img src=\"imgs/../x.png\">", ""},
      {"table and spans", "<table border=\"1\"><tr><td colspan=\"2\" style=\"x\">1</td></tr></table>",
       "<table><tr><td colspan=\"2\">1</td></tr></table>"},
      {"links only inside", "<a href=\"javascript:alert(1)\">x</a><a href=\"#fn1\">1</a><a href=\"https://e.x\">y</a>",
       "<a>x</a><a href=\"#fn1\">1</a><a>y</a>"},
      {"formula MathML", "<math display=\"block\"><mi>x</mi><msup><mn>2</mn></msup></math>",
       "<math display=\"block\"><mi>x</mi><msup><mn>2</mn></msup></math>"},
      {"iframe, svg, style, object", "<iframe src=x></iframe><svg onload=x><script>1</script></svg><style>p{}</style><object data=x></object>t", "t"},
      {"unknown element, text kept", "<blink>text</blink><form action=x>f</form>", "textf"},
      {"stray signs escaped", "a < b > c & d &amp; &#60;", "a &lt; b &gt; c &amp; d &amp; &#60;"},
      {"comments go", "a<!-- <script>x</script> -->b", "ab"},
      {"task list", "<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> x</li><input type=\"image\" src=x>",
       "<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> x</li>"},
      {"noncharacter", "MS\xEF\xBF\xBE" "DOS", "MSDOS"},
      {"hidden scheme", "<a href=\"&#x23;x\" title=\"t\">x</a><img src=\"imgs&#x2f;a.png\">", "<a href=\"#x\" title=\"t\">x</a><img src=\"imgs/a.png\">"},
  };
  // Addresses are judged after their entities are decoded, so `&#x23;x` counts as `#x` and is
  // written that way. In running text an existing entity such as `&#60;` stays as it is, and only
  // a bare sign is escaped.
  for (const Row& r : rows) EXPECT_EQ(sanitize_export_html(QString::fromUtf8(r.html)), QString::fromUtf8(r.expected)) << r.why;
}
