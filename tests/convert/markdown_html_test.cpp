// The Markdown-to-HTML pipeline in both flavours.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "convert/markdown_html.h"
#include "support/test_support.h"

namespace {

// Feeds small Markdown texts to the two HTML builders and looks for telling pieces of the output
// rather than comparing whole pages. The two wrappers here run one builder each and report a
// failed conversion without stopping, so a test still sees the HTML that came back. The story
// flavour turns formulas into MathML, while the browser flavour leaves TeX between \( \) or \[ \];
// inside table cells both give MathML. Most rules are therefore checked by looping over both
// results for the same text.
QString story(const QString& md) {
  const MarkdownHtmlResult r = build_markdown_html_for_story(md);
  EXPECT_TRUE(r.ok) << r.error.toStdString();
  return r.html;
}

QString browser(const QString& md) {
  const MarkdownHtmlResult r = build_markdown_html_for_browser(md);
  EXPECT_TRUE(r.ok) << r.error.toStdString();
  return r.html;
}

}  // namespace

TEST(MarkdownHtml, TableLineTests) {
  struct Case {
    const char* line;
    bool row;
    bool separator;
  };
  // A row needs a "|", but the placeholder line shows that a pipe alone is not enough. A separator
  // is also a row and needs two or more columns of at least three dashes, with optional colons:
  // "---|---" passes, "| -- | -- |" does not.
  const Case cases[] = {
      {"| a | b |\n", true, false},
      {"a | b", true, false},
      {"   ", false, false},
      {"no pipe", false, false},
      {"<!--olvenp3-->|", false, false},
      {"|---|---|", true, true},
      {"  :---: | ---: ", true, true},
      {"---|---", true, true},
      {"|---|", true, false},  // one column is no separator
      {"| -- | -- |", true, false},
      {"| --- | x |", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_md_story_is_table_row_line(c.line), c.row) << c.line;
    EXPECT_EQ(_md_story_is_table_separator_line(c.line), c.separator) << c.line;
  }
}

TEST(MarkdownHtml, FencedCodeStaysLiteralButInlineCodeDoesNot) {
  // The block ends at "```tail" although text follows the backticks, and that text must survive
  // outside the block. The space after "py" and the blank lines before the closing fence are
  // dropped.
  const QString md = QStringLiteral("```py \n$x$ <b> & 'q'\n\n\n```tail\n\nuse `$y$` here\n");
  for (const QString& html : {story(md), browser(md)}) {
    EXPECT_TRUE(html.contains("<pre><code class=\"language-py\">$x$ &lt;b&gt; &amp; &#x27;q&#x27;</code></pre>"))
        << html.toStdString();
    EXPECT_TRUE(html.contains("tail"));
    // Holds for both flavours, because the formula is converted inside the code span too: to
    // MathML for the story, to \(y\) for the browser.
    EXPECT_FALSE(html.contains("$y$"));  // inline code is not protected
  }
  EXPECT_TRUE(story(md).contains("<code><span class=\"math-inline\"><math"));
}

TEST(MarkdownHtml, FormulasInBothFlavours) {
  const QString md = QStringLiteral("Inline $a^2$ and \\(b\\).\n\n$$\n\\frac{1}{2}\n$$\n\n\\[ c \\]\n");
  const QString s = story(md);
  // One inline formula comes from the dollar form and one from the \( \) form; the two display
  // formulas below are counted the same way, from $$ and \[ \].
  EXPECT_EQ(s.count("<span class=\"math-inline\"><math"), 2) << s.toStdString();
  EXPECT_EQ(s.count("<div class=\"math-display\"><math xmlns=\"http://www.w3.org/1998/Math/MathML\" display=\"block\">"), 2);
  EXPECT_TRUE(s.contains("<mfrac><mn>1</mn><mn>2</mn></mfrac>"));
  const QString b = browser(md);
  EXPECT_TRUE(b.contains("<span class=\"math-inline\">\\(a^2\\)</span>")) << b.toStdString();
  EXPECT_TRUE(b.contains("<span class=\"math-inline\">\\(b\\)</span>"));
  // The line breaks next to the $$ markers are trimmed, and $$ is rewritten to \[ \], so the
  // page's formula script meets one pair of delimiters per kind.
  EXPECT_TRUE(b.contains("<div class=\"math-display\">\\[\\frac{1}{2}\\]</div>"));
  EXPECT_TRUE(b.contains("<div class=\"math-display\">\\[c\\]</div>"));
  EXPECT_FALSE(b.contains("<math"));
  // A display opener without closer stays text, and scanning goes on behind it.
  const QString open = browser(QStringLiteral("cost $$ many and $x$"));
  EXPECT_TRUE(open.contains("cost $$ many and <span class=\"math-inline\">\\(x\\)</span>")) << open.toStdString();
}

TEST(MarkdownHtml, DisplayFormulaLengthLimit) {
  // The limit counts the characters between the markers, not the four dollars, and is inclusive.
  // One character more and the whole text, dollars included, comes out as written.
  const QString at_limit = QString(_MD_DISPLAY_MATH_MAX_CHARS, 'x');
  const QString over = QString(_MD_DISPLAY_MATH_MAX_CHARS + 1, 'x');
  EXPECT_TRUE(browser("$$" + at_limit + "$$").contains("<div class=\"math-display\">\\["));
  const QString kept = browser("$$" + over + "$$");
  EXPECT_FALSE(kept.contains("math-display"));
  EXPECT_TRUE(kept.contains("$$" + over + "$$"));
}

TEST(MarkdownHtml, TablesHoldMathmlInBothFlavours) {
  // No blank line separates the table from "Intro" or "after", so the builder itself has to end
  // the paragraph before the header row.
  const QString md = QStringLiteral("Intro\n| x | $y_1$ |\n|---|---|\n| 1 | $$z$$ |\nafter\n");
  for (const QString& html : {story(md), browser(md)}) {
    EXPECT_TRUE(html.contains("<p>Intro</p>")) << html.toStdString();
    EXPECT_TRUE(html.contains("<th><span class=\"math-inline\"><math")) << html.toStdString();
    EXPECT_TRUE(html.contains("<msub><mi>y</mi><mn>1</mn></msub>"));
    EXPECT_TRUE(html.contains("<td>$$z$$</td>"));  // display formulas in cells stay as written
  }
  // Two lines with "|" and no separator are cut out of the paragraph around them.
  const QString p = story(QStringLiteral("before\na | b\nc | d\n"));
  EXPECT_TRUE(p.contains("<p>before</p>")) << p.toStdString();
  EXPECT_TRUE(p.contains("<p>a | b\nc | d</p>"));
}

TEST(MarkdownHtml, DigitRangesAreNotStrikethrough) {
  const QString html = story(QStringLiteral("0~5 and -200~1200 and ~~gone~~"));
  // A single tilde between digits becomes the full-width one, so the two ranges cannot pair up as
  // strikethrough marks around "5 and -200". The count below shows that only the doubled tildes
  // strike.
  EXPECT_TRUE(html.contains(QString::fromUtf8("0～5 and -200～1200"))) << html.toStdString();
  EXPECT_TRUE(html.contains("<del>gone</del>"));
  EXPECT_EQ(html.count("<del>"), 1);
}

TEST(MarkdownHtml, TaskListsFootnotesAndDefinitionLists) {
  const QString md = QStringLiteral(
      "- [ ] open\n- [x] done\n\n1. plain\n\nNote[^a].\n\n[^a]: The note.\n\nTerm $t$\n: First *def*\n: Second\n");
  const QString html = story(md);
  EXPECT_TRUE(html.contains("<ul class=\"contains-task-list\">\n<li class=\"task-list-item\"><input type=\"checkbox\""))
      << html.toStdString();
  EXPECT_EQ(html.count("class=\"task-list-item\""), 2);
  EXPECT_TRUE(html.contains("<ol>\n<li>plain</li>"));  // a plain list keeps no class
  EXPECT_TRUE(html.contains("<sup class=\"footnote-ref\">"));
  EXPECT_TRUE(html.contains("<section class=\"footnotes\""));
  EXPECT_TRUE(html.contains("<dl>\n<dt>Term <span class=\"math-inline\"><math")) << html.toStdString();
  // Each ": " line gives its own dd, with inline Markdown still applied inside it.
  EXPECT_TRUE(html.contains("<dd>First <em>def</em></dd>\n<dd>Second</dd>\n</dl>"));
}

TEST(MarkdownHtml, LineStartingWithFormulaNoLongerBreaksOutOfItsParagraph) {
  // As an HTML comment at a line start the inline marker opened an HTML block, and the rest of
  // the line came out raw, outside the paragraph.
  const QString md = QStringLiteral("First line\n$x$ and **bold**\n\n- $y$ *item*\n");
  for (const QString& html : {story(md), browser(md)}) {
    // The list is tight, so its item adds no <p>; the single one counted must hold both lines of
    // the first paragraph.
    EXPECT_EQ(html.count("<p>"), 1) << html.toStdString();
    EXPECT_TRUE(html.contains("and <strong>bold</strong></p>")) << html.toStdString();
    EXPECT_TRUE(html.contains("<em>item</em></li>"));
  }
}

TEST(MarkdownHtml, BrowserFlavourNoLongerPassesScriptIframeObjectEmbedStyle) {
  const QString md = QStringLiteral(
      "<script>alert(1)</script>\n\ntext <iframe src=x></iframe> <object data=y></object> <EMBED src=z>\n\n"
      "<style>p{}</style>\n\n| a | <script>b</script> |\n|---|---|\n");
  const QString html = browser(md);
  // The upper-case tag shows that names are matched without regard to case, and the table cell
  // that tables get the same treatment as running text.
  for (const char* tag : {"<script", "<iframe", "<object", "<EMBED", "<style"}) EXPECT_FALSE(html.contains(tag)) << tag;
  // Escaping the "<" alone is enough to turn a tag into visible text, so ">" stays as it is.
  EXPECT_TRUE(html.contains("&lt;script>alert(1)&lt;/script>")) << html.toStdString();
  EXPECT_TRUE(html.contains("&lt;object data=y>"));
  // Other raw HTML stays.
  EXPECT_TRUE(browser("<b>x</b>").contains("<b>x</b>"));
}

TEST(MarkdownHtml, ThreadsBuildTheSameHtml) {
  const QString md = QStringLiteral("# T\n\n| a | $x_1$ |\n|---|---|\n\n$$\\frac{1}{2}$$\n\n- [x] t $y$\n");
  const QString expected = story(md) + browser(md);
  // Sized before the threads start, so each writes only its own element and no lock is needed; the
  // join comes before any element is read.
  std::vector<QString> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k)
        got[i] = build_markdown_html_for_story(md).html + build_markdown_html_for_browser(md).html;
    });
  for (auto& t : threads) t.join();
  for (const QString& g : got) EXPECT_EQ(g, expected);
}

TEST(MarkdownHtml, OpenersWithoutClosersStayLinear) {
  // Outside input full of "\\[" or "$" openers that never close must not rescan the text.
  QString md;
  // No \] occurs anywhere, so searching to the end from each opener would cost about 20000 times
  // 150000 characters, some 3 billion steps. The one closed formula comes after this run, which
  // shows that scanning gets past it.
  for (int i = 0; i < 20000; ++i) md += QStringLiteral("\\[ a ");
  md += QStringLiteral("\n\n$$ x $$\n");
  for (int i = 0; i < 20000; ++i) md += QStringLiteral("$$ b ");
  const double cpu = thread_cpu_ms();
  const QString html = browser(md);
  // Only the build lies between the two readings; putting the long text together is not counted.
  EXPECT_LT(thread_cpu_ms() - cpu, 3000);
  EXPECT_TRUE(html.contains("<div class=\"math-display\">\\[x\\]</div>")) << html.left(300).toStdString();
}
