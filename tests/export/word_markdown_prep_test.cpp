// The Markdown preparation before pandoc: tables, HTML, images, formulas and rule lines.
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "export/pandoc_command.h"
#include "export/save_as_layouts.h"
#include "export/word_markdown_prep.h"
#include "support/missing_tool.h"

namespace {

struct Case {
  const char* input;
  const char* expected;
};

// The cases contain Chinese text as UTF-8 bytes, so they are decoded explicitly here.
QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace

TEST(WordMarkdownPrep, HtmlTablesBecomePipeTablesWithTheSeparatorAfterTheFirstRow) {
  // In the third case the widest row has two cells, so the separator gets two columns although the
  // header row keeps its single cell. The row without cells adds neither a line nor a column.
  const Case cases[] = {
      // header row and two data rows
      {"<table border=\"1\"><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr><tr><td>3</td><td>4</td></tr></table>",
       "\n\n| A | B |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n\n"},
      // one row: the separator follows it
      {"<TABLE class=x><tr><td>x</td></tr></ table >", "\n\n| x |\n| --- |\n\n"},
      // a th closed by a td tag, rows without cells dropped, widest row counts
      {"<table><tr></tr><tr><th>A</td></tr><tr><td>1</td><td>2</td></tr></table>",
       "\n\n| A |\n| --- | --- |\n| 1 | 2 |\n\n"},
      // no rows: unchanged
      {"<table>nothing</table>", "<table>nothing</table>"},
      {"text without tables", "text without tables"},
  };
  for (const Case& c : cases) EXPECT_EQ(_convert_html_tables_to_gfm_markdown(q(c.input)), q(c.expected)) << c.input;
}

TEST(WordMarkdownPrep, CellTextKeepsBreaksEscapesPipesAndDecodesReferences) {
  // References are decoded after the tags are removed, or the decoded <x> would vanish as a tag.
  // Pipes are escaped after decoding, so &#124; also ends up as an escaped pipe. A cell left
  // without text becomes one space, and adjoining breaks with just a line end between them merge
  // into one.
  const Case cases[] = {
      {"a<br/>b", "a\nb"},
      {"a < br >b<br>\n<br>c", "a \nb\nc"},
      {"a|b", "a\\|b"},
      {"&amp; &lt;x&gt; &#124;", "& <x> \\|"},
      {"", " "},
      {"   ", " "},
      {"<b>x</b>\t\t<span class=\"s\">y</span>", "x y"},
      {"<img src=\"imgs/a.png\">", " "},
      {"$x$ and \\(y\\)", "$x$ and \\(y\\)"},
  };
  for (const Case& c : cases) EXPECT_EQ(_html_table_cell_text(q(c.input)), q(c.expected)) << c.input;
}

TEST(WordMarkdownPrep, HtmlBlocksBecomeParagraphsAndBreaks) {
  // A paragraph or caption gets two line breaks on either side, a div gets one. The last two cases
  // start with the same four line breaks: they shrink to two where a tag had to be converted, and
  // stay as they are where the text holds no tag.
  const Case cases[] = {
      {"<p class=\"c\">para</p>", "\n\npara\n\n"},
      {"<figcaption>Cap\nline</figcaption>", "\n\nCap\nline\n\n"},
      {"a<br>b<br />c", "a\nb\nc"},
      {"<div id=\"d\">x</div>", "\nx\n"},
      {"a\n\n\n\n<span>b</span>", "a\n\nb\n"},
      {"a\n\n\n\nb", "a\n\n\n\nb"},  // no tag: untouched
  };
  for (const Case& c : cases) EXPECT_EQ(_convert_html_blocks_to_markdown(q(c.input)), q(c.expected)) << c.input;
}

TEST(WordMarkdownPrep, ImgTagsBecomeImagesWithoutAltAndGenericAltTextsGo) {
  // Backslashes in the source become slashes and spaces around it are trimmed. The image gets
  // blank lines around it even in the middle of a line, and a tag without a source is left alone
  // because there is nothing to point to.
  const Case tags[] = {
      {"x<img alt=\"Image\" src='imgs\\p001_img_in_image_box_1_2_3_4.png'>y",
       "x\n\n![](imgs/p001_img_in_image_box_1_2_3_4.png)\n\ny"},
      {"<IMG SRC=\" imgs/a.png \"/>", "\n\n![](imgs/a.png)\n\n"},
      {"<img alt=\"no source\">", "<img alt=\"no source\">"},
  };
  for (const Case& c : tags) EXPECT_EQ(_convert_html_img_tags_to_markdown(q(c.input)), q(c.expected)) << c.input;
  // The whole alternative text has to be a generic word, in any letter case. "image 1" and "Figure
  // 3" say more than that and are kept.
  const Case alts[] = {
      {"![Image](imgs/a.png)", "![](imgs/a.png)"},
      {"![图片](imgs/a.png) ![插图](imgs/b.png)", "![](imgs/a.png) ![](imgs/b.png)"},
      {"![PHOTO](imgs/a.png)", "![](imgs/a.png)"},
      {"![Figure 3](imgs/a.png)", "![Figure 3](imgs/a.png)"},
      {"![image 1](imgs/a.png)", "![image 1](imgs/a.png)"},
  };
  for (const Case& c : alts) EXPECT_EQ(_strip_generic_markdown_image_alt_for_word(q(c.input)), q(c.expected)) << c.input;
}

TEST(WordMarkdownPrep, OnlyRunsOfTwoOrMoreTableLinesAreProtected) {
  // One line with a pipe may be ordinary prose, so it is not taken for a table.
  const WordProtectedTables single = _word_protect_gfm_pipe_tables("a | b\n\ntext\n");
  EXPECT_TRUE(single.fragments.isEmpty());
  EXPECT_EQ(single.text, "a | b\n\ntext\n");

  const WordProtectedTables two = _word_protect_gfm_pipe_tables("x\n| a | b |\n|---|---|\n| 1 | 2 |\n\n| c |\n| d |");
  // The number in a marker is the index of its fragment. Each marker brings two line breaks before
  // and two after it, which with the one left from the blank line makes the five between the
  // markers.
  EXPECT_EQ(two.text, "x\n\n\n<!--OLVEN_WORD_TBL_0-->\n\n\n\n\n<!--OLVEN_WORD_TBL_1-->\n\n");
  ASSERT_EQ(two.fragments.size(), 2);
  EXPECT_EQ(two.fragments[0], "| a | b |\n|---|---|\n| 1 | 2 |");
  EXPECT_EQ(two.fragments[1], "| c |\n| d |");
  // Formula delimiters inside a fragment are converted while it is put back, since a protected
  // table takes no part in the conversion of the surrounding text.
  EXPECT_EQ(_word_restore_gfm_pipe_tables("<!--OLVEN_WORD_TBL_0-->", {"| \\(x\\) |\n| y |"}), "\n\n| $x$ |\n| y |\n\n");
}

TEST(WordMarkdownPrep, DollarInsideTableIsNotPairedWithOneOutside) {
  // The table holds a lone $$. If tables and text went through the formula step together, it would
  // pair with the first $$ of the last line and take everything between them for a formula.
  const QString md = "| a | $$ |\n|---|---|\n| 1 | 2 |\n\nText $$y$$ end\n";
  const QString out = _prepare_markdown_for_word_pandoc(md);
  EXPECT_TRUE(out.contains("| a | $$ |\n|---|---|\n| 1 | 2 |")) << out.toStdString();
  EXPECT_TRUE(out.contains("Text $$y$$ end")) << out.toStdString();
}

TEST(WordMarkdownPrep, SeparatorRowAndTextAfterHyphensKeepTheirHyphens) {
  // Just the hyphens and the blanks beside them go, while the line end stays: "a\n---\nb" becomes
  // "a\n\nb". Left in place, such a line directly under text would make that text a heading in
  // Markdown. Anything else on the line, even a single pipe, keeps it.
  const Case cases[] = {
      {"a\n---\nb", "a\n\nb"},
      {"a\n  ---\t\nb", "a\n\nb"},
      {"----\nb", "\nb"},
      {"--- text\n", "--- text\n"},
      {"---|---\n", "---|---\n"},
      {"| --- | --- |\n", "| --- | --- |\n"},
      {"a---\n", "a---\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(_strip_markdown_horizontal_rules(q(c.input)), q(c.expected)) << c.input;
  // This separator row starts with hyphens and has no outer pipes, which makes it the table line
  // closest to a rule.
  const QString out = _prepare_markdown_for_word_pandoc("| a | b |\n---|---\n| 1 | 2 |\n");
  EXPECT_TRUE(out.contains("| a | b |\n---|---\n| 1 | 2 |")) << out.toStdString();
}

TEST(WordMarkdownPrep, ImageOutsideTheExportsImgsFolderNeverReachesPandoc) {
  // A target is kept if it is a plain file name directly below imgs, with an optional quoted title
  // and attributes. Subfolders, dot segments, percent-encoded dots, absolute paths and addresses
  // are dropped with the whole image. A reference image gets its exclamation mark escaped instead,
  // so it no longer counts as an image. In the nested case the inner image goes and the outer one
  // stays.
  const Case cases[] = {
      {"![](imgs/p001_img_in_image_box_1_2_3_4.png)", "![](imgs/p001_img_in_image_box_1_2_3_4.png)"},
      {"![a](imgs/a.png \"t\"){width=50%}", "![a](imgs/a.png \"t\"){width=50%}"},
      {"a ![](/etc/passwd) b", "a  b"},
      {"![](</etc/passwd>)", ""},
      {"![](http://127.0.0.1:9/x.png)", ""},
      {"![](file:///etc/hostname)", ""},
      {"![](imgs/../secret.png)", ""},
      {"![](imgs/%2e%2e/x.png)", ""},
      {"![](imgs/sub/x.png)", ""},
      {"![](../imgs/x.png)", ""},
      {"![](imgs/a.png extra)", ""},
      {"![x][ref]\n\n[ref]: /etc/passwd", "\\![x][ref]\n\n[ref]: /etc/passwd"},
      {"![![](/etc/passwd)](imgs/a.png)", "![](imgs/a.png)"},
      {"\\![](/etc/passwd)", "\\![](/etc/passwd)"},
  };
  for (const Case& c : cases) EXPECT_EQ(_drop_foreign_markdown_images_for_word(q(c.input)), q(c.expected)) << c.input;
  // HTML images have to pass the same rule, so they must be turned into Markdown images before the
  // foreign ones are dropped.
  const QString out = _prepare_markdown_for_word_pandoc("<img src=\"/etc/passwd\">\n<img src='C:\\x.png'>\n");
  EXPECT_FALSE(out.contains("passwd")) << out.toStdString();
  EXPECT_FALSE(out.contains("x.png")) << out.toStdString();
}

TEST(WordMarkdownPrep, WholePreparationOfAnOcrPage) {
  EXPECT_EQ(_prepare_markdown_for_word_pandoc(QString()), QString());
  const QString md = q(
      "<table><tr><th>名称</th><th>值</th></tr><tr><td>a &amp; b</td><td>\\(x^2\\)</td></tr></table>\n"
      "<p>段落 \\(y\\)</p>\n"
      "<img src='imgs\\p001_img_in_chart_box_1_2_3_4.png'>\n"
      "![图片](imgs/p001_img_in_image_box_5_6_7_8.png)\n"
      "---\n"
      "结尾\n");
  const QString out = _prepare_markdown_for_word_pandoc(md);
  EXPECT_TRUE(out.contains(q("| 名称 | 值 |\n| --- | --- |\n| a & b | $x^2$ |"))) << out.toStdString();
  EXPECT_TRUE(out.contains(q("段落 $y$"))) << out.toStdString();
  EXPECT_TRUE(out.contains("\n![](imgs/p001_img_in_chart_box_1_2_3_4.png)\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("![](imgs/p001_img_in_image_box_5_6_7_8.png)")) << out.toStdString();
  // With the multiline option the pattern is tried on each line by itself. The separator row of
  // the table does not match, because it begins with a pipe.
  EXPECT_FALSE(out.contains(QRegularExpression("^---$", QRegularExpression::MultilineOption))) << out.toStdString();
  // Covers several steps at once: no HTML tag is left, and no table marker either, since those are
  // written as HTML comments.
  EXPECT_FALSE(out.contains("<")) << out.toStdString();
}

TEST(WordMarkdownPrep, CropsOfATargetWithAChineseNameWereDroppedAsForeignImages) {
  for (const char* target : {"/d/报告_第1页.docx", "/d/手册_第3-9页.docx", "/d/Ünïcode naïve.docx"}) {
    // The name is built with the functions that make the sidecar image names, so the filter is
    // checked against real names and not against a copy of their pattern.
    const QString name = markdown_sidecar_image_name(save_as_sidecar_prefix(q(target)), 0,
                                                     "img_in_image_box", "1", "2", "3", "4", "png");
    const QString md = "x ![](imgs/" + name + ") y";
    EXPECT_TRUE(_is_word_export_image_target("imgs/" + name)) << name.toStdString();
    EXPECT_EQ(_drop_foreign_markdown_images_for_word(md), md) << name.toStdString();
  }
  // Still only plain names in the export's own folder.
  EXPECT_FALSE(_is_word_export_image_target(q("imgs/报告/../x.png")));
  EXPECT_FALSE(_is_word_export_image_target(q("imgs/报告/x.png")));
  // A space right after the folder is refused, although the same letters without it are accepted.
  EXPECT_FALSE(_is_word_export_image_target(q("imgs/ 报告.png")));
}

TEST(WordMarkdownPrep, LineBreakInATableCellStartedANewRow) {
  const QString md = _prepare_markdown_for_word_pandoc(
      q("<table><tr><th>A</th><th>B</th></tr><tr><td>x<br>y</td><td>z</td></tr><tr><td>3</td><td>4</td></tr></table>"));
  // A bare line end would finish the table row. The backslash before it makes it a line break
  // inside the cell, so y still belongs to the first column.
  EXPECT_TRUE(md.contains(q("| A | B |\n| --- | --- |\n| x\\\ny | z |\n| 3 | 4 |"))) << md.toStdString();
  // What pandoc makes of it: two body rows, the break inside the first cell.
  if (QStandardPaths::findExecutable("pandoc").isEmpty()) SKIP_FOR_MISSING() << "pandoc is not installed";
  QProcess pandoc;
  pandoc.start("pandoc", {QString::fromLatin1(PANDOC_DOCX_FROM_FORMAT), "--to=plain"});
  ASSERT_TRUE(pandoc.waitForStarted(10000));
  pandoc.write(md.toUtf8());
  // Pandoc reads its input to the end before it converts, so without closing the channel it would
  // wait until the timeout.
  pandoc.closeWriteChannel();
  ASSERT_TRUE(pandoc.waitForFinished(60000));
  const QStringList lines = QString::fromUtf8(pandoc.readAllStandardOutput()).split('\n');
  // Blank lines and the hyphen lines drawn around the table are left out, and runs of padding
  // spaces shrink to one. The two-line cell then reads "x z" followed by "y" on its own, as the
  // second column is empty there.
  QStringList cells;
  for (const QString& l : lines)
    if (!l.trimmed().isEmpty() && !l.trimmed().startsWith('-')) cells << l.simplified();
  EXPECT_EQ(cells, (QStringList{"A B", "x z", "y", "3 4"})) << lines.join('\n').toStdString();
}
