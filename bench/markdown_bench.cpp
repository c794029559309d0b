// Times a 1 MB Markdown file with a few hundred formulas from file to laid-out PDF.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

#include "convert/markdown_html.h"
#include "convert/markdown_story.h"
#include "convert/mupdf_context.h"
#include "platform/capabilities.h"

namespace {

// One section of OCR-like Markdown; every third one carries formulas, so 1 MB holds a few hundred.
QByteArray section(int i) {
  QByteArray s;
  s += "## 第 " + QByteArray::number(i) + " 节 Section " + QByteArray::number(i) + "\n\n";
  s += "在本节中我们讨论测量结果与误差分析。The measurements were repeated 0~5 times under the same "
       "conditions, and the results are summarised below. 实验温度保持在 20~25 摄氏度之间，"
       "样品质量约为 5, kg，长度为 3.5, cm。**重要**：所有数据都经过 *校准*。\n\n";
  s += "- 第一项：数据采集与整理\n- 第二项：误差来源分析，包括系统误差和随机误差\n- [x] 已完成校验\n\n";
  // Each such section holds six formulas: three inline, one display sum, one bare cases block and
  // one in the table below. The formula count in main relies on this number.
  if (i % 3 == 0) {
    s += "能量满足 $E = mc^2$，而速度 $v = \\frac{dx}{dt}$ 随时间变化，且 $\\alpha_i^2 + \\beta_i^2 \\leq 1$。\n\n";
    s += "$$\n\\sum_{k=1}^{n} \\frac{1}{k^2} = \\frac{\\pi^2}{6} - \\int_0^1 \\frac{\\ln x}{1-x} \\, dx\n$$\n\n";
    s += "\\begin{cases} f(x) = x^2 & x \\geq 0 \\\\ f(x) = -x & x < 0 \\end{cases}\n\n";
  }
  s += "| 编号 | 名称 | 数值 | 说明 |\n|---|---|---|---|\n";
  for (int r = 0; r < 4; ++r)
    s += "| " + QByteArray::number(r) + " | 样品 " + QByteArray::number(r) + " | " + QByteArray::number(r * 1.5) +
         (i % 3 == 0 && r == 1 ? " | $x_1 + y_1$ |\n" : " | 常规测量 |\n");
  // Dollar signs inside a code fence must stay plain text, so this line isn't counted as a
  // formula.
  s += "\n```python\nfor k in range(10):\n    print(k, k ** 2)  # $not a formula$\n```\n\n";
  s += "> 注：以上结果仅供参考。Results are indicative only and depend on the calibration of the "
       "instruments used during the experiment.\n\n";
  for (int p = 0; p < 3; ++p)
    s += "这是一个较长的段落，用于模拟真实文档中的正文内容。It simulates the running text of a real "
         "document, with mixed Chinese and English words, numbers such as 1200 and 3.14, and "
         "punctuation，标点符号；以及更多的内容。\n\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!mupdf_base_context()) {
    std::fprintf(stderr, "MuPDF is not available\n");
    return 1;
  }
  EPUB_SUPPORT = true;
  // The directory and what is left in it are deleted when this object goes out of scope, so it
  // must outlive every conversion below.
  QTemporaryDir dir;
  // Size is measured in UTF-8 bytes, where a Chinese character takes three. Whole sections are
  // added until the limit is reached, so the text ends slightly above 1 MB and never in the middle
  // of a section.
  QByteArray md;
  int sections = 0;
  while (md.size() < 1024 * 1024) md += section(sections++);
  const QString path = dir.path() + QStringLiteral("/bench.md");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(md) != md.size()) return 1;
  // Closing flushes the buffered data, which has to be on disk before the converter opens the file
  // by its path.
  f.close();
  // Sections count from 0 and every third has formulas, so the division rounds up: 7 sections mean
  // numbers 0, 3 and 6, thus 3 * 6 = 18 formulas.
  const int formulas = ((sections + 2) / 3) * 6;

  QElapsedTimer t;
  t.start();
  QString error;
  // The conversion from UTF-8 to QString happens inside the timed span, here and for the browser
  // HTML.
  const QByteArray html = markdown_story_document(QString::fromUtf8(md), &error);
  const qint64 html_ms = t.elapsed();
  t.restart();
  StoryPageLayout layout{595, 842, 36, 36, 36, 36, 11};
  const StoryResult story =
      layout_html_story_to_pdf(html, markdown_story_layout_css(), layout, dir.path(), dir.path() + "/layout.pdf");
  const qint64 layout_ms = t.elapsed();
  t.restart();
  // Starts again from the file on disk and reuses nothing from the two steps above, so its time is
  // a separate total and not a third part to add to them.
  const MarkdownStoryResult full = convert_markdown_to_pdf_with_story(path, nullptr);
  const qint64 full_ms = t.elapsed();
  t.restart();
  const MarkdownHtmlResult browser = build_markdown_html_for_browser(QString::fromUtf8(md));
  const qint64 browser_ms = t.elapsed();

  std::printf("markdown: %.2f MB, %d sections, %d formulas\n", md.size() / 1048576.0, sections, formulas);
  std::printf("story HTML building: %lld ms (%.2f MB of HTML)\n", static_cast<long long>(html_ms),
              html.size() / 1048576.0);
  std::printf("story layout to PDF: %lld ms, %d pages, ok=%d %s\n", static_cast<long long>(layout_ms), story.pages,
              story.ok ? 1 : 0, qPrintable(story.error));
  std::printf("file to PDF (convert_markdown_to_pdf_with_story): %lld ms, ok=%d\n", static_cast<long long>(full_ms),
              full.ok ? 1 : 0);
  std::printf("browser HTML building: %lld ms\n", static_cast<long long>(browser_ms));
  // The result names its own output path, and the file exists to be removed only after a success.
  if (full.ok) QFile::remove(full.pdf_path);
  // The exit code is 0 only if the layout, the full conversion and the browser HTML all succeeded,
  // so a script can notice a failed run without reading the figures.
  return story.ok && full.ok && browser.ok ? 0 : 1;
}
