// OCR LaTeX repairs, delimiter normalisation, bare-environment wrapping and LaTeX to MathML.
#include <gtest/gtest.h>

#include <QXmlStreamReader>

#include "convert/latex_cleanup.h"
#include "convert/latex_mathml.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"

namespace {

// One table row: the raw input and the exact text expected back. Both are UTF-8 literals, so they
// go through u() before use, and the input doubles as the failure message that identifies the row.
struct Case {
  const char* in;
  const char* out;
};

// The tables hold Chinese text and full-width signs, so the bytes are decoded explicitly as UTF-8.
QString u(const char* s) { return QString::fromUtf8(s); }

// Element names of a MathML string in document order; empty when it is not well-formed XML.
QStringList element_names(const QString& xml) {
  // The result is a flat pre-order list. Closing tags leave no trace, so it shows which elements
  // occur and in what order, but not how they nest.
  QXmlStreamReader r(xml);
  QStringList names;
  // atEnd() also turns true after a parse error, so malformed input ends the loop instead of
  // spinning.
  while (!r.atEnd()) {
    if (r.readNext() == QXmlStreamReader::StartElement) names << r.name().toString();
  }
  // Names gathered before an error are thrown away. Callers can therefore treat an empty list as
  // "not well-formed"; empty input ends up there too, since a document without a root element is
  // an error.
  return r.hasError() ? QStringList() : names;
}

}  // namespace

TEST(LatexCleanup, CleanOcrInlineLatexRepairsTypicalOcrFaults) {
  // Rows that come back unchanged matter as much as the repaired ones, because they pin where a
  // repair must not fire. For example, x_a_b nests its second subscript and becomes x_{a_b}, while
  // the brace in \right} is escaped in the row where \left{ opens the pair and left alone where
  // \left( does.
  const Case cases[] = {
      {"  5, kg ", "5\\,\\mathrm{kg}"},
      {"3.5 , cm", "3.5\\,\\mathrm{cm}"},
      {"3.5,cm千克", "3.5,cm千克"},  // no word boundary before a CJK character
      {"\\begin {cases} a \\end  {cases}", "\\begin{cases} a \\end{cases}"},
      {"\\left{ x \\right}", "\\left\\{ x \\right\\}"},
      {"\\left( x \\right}.", "\\left( x \\right}."},
      {"\\begin{cases}a \\  & b\\end{cases}", "\\begin{cases}a \\\\ & b\\end{cases}"},
      {"\\begin{aligned}{\\frac{a}{b}\\\\ & c\\end{aligned}", "\\begin{aligned}{\\frac{a}{b}}\\\\ & c\\end{aligned}"},
      {"\\begin{cases}\\frac{1}{2}\\  & x\\end{cases}", "\\begin{cases}\\frac{1}{2}}\\\\ & x\\end{cases}"},
      {"a \\  & b", "a \\  & b"},  // outside an environment nothing changes
      {"x_a_b", "x_{a_b}"},
      {"x_{a}_{b}", "x_{a_b}"},
      {"x^2^3", "x^{2^3}"},
      {"\\alpha_1_2 + y", "\\alpha_{1_2} + y"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_clean_ocr_inline_latex(u(c.in)), u(c.out)) << c.in;
}

TEST(LatexCleanup, FormulaHtmlForBothFlavours) {
  // Blank input gives an empty string rather than an empty wrapper element. QString comparison
  // treats null and empty as equal, so either one passes.
  EXPECT_EQ(_latex_to_mathml_for_story(" \t", false), QString());
  EXPECT_EQ(_latex_to_mathjax_for_html("", true), QString());
  // The second argument picks the form: false gives a span with \( \), true a div with \[ \]. This
  // row also shows that the OCR repair runs on this path, as b_c_d arrives as b_{c_d}, along with
  // the HTML escaping of the less-than sign.
  EXPECT_EQ(_latex_to_mathjax_for_html("a<b_c_d", false),
            QStringLiteral("<span class=\"math-inline\">\\(a&lt;b_{c_d}\\)</span>"));
  EXPECT_EQ(_latex_to_mathjax_for_html("x'", true), QStringLiteral("<div class=\"math-display\">\\[x&#x27;\\]</div>"));

  const QString inline_ml = _latex_to_mathml_for_story("x^2", false);
  // Only the start of the tag is compared, so the order of the attributes on the math element
  // stays free; the display attribute is checked on its own.
  EXPECT_TRUE(inline_ml.startsWith("<span class=\"math-inline\"><math ")) << inline_ml.toStdString();
  EXPECT_TRUE(inline_ml.contains("display=\"inline\""));
  const QString display_ml = _latex_to_mathml_for_story("x^2", true);
  EXPECT_TRUE(display_ml.startsWith("<div class=\"math-display\"><math ")) << display_ml.toStdString();
  EXPECT_TRUE(display_ml.contains("display=\"block\""));
  EXPECT_FALSE(display_ml.contains("display=\"inline\""));
  // A formula the converter rejects is shown as escaped TeX.
  EXPECT_EQ(_latex_to_mathml_for_story("\\nosuchcommand{<x}", false),
            QStringLiteral("<span class=\"math-fallback\">\\nosuchcommand{&lt;x}</span>"));
}

TEST(LatexCleanup, NormalizeMarkdownMathForExport) {
  // Each row combines a delimiter change with the cleanup of the formula inside. \[ x^2^3 \]
  // spread over three lines becomes $$x^{2^3}$$: new delimiters, trimmed whitespace and a nested
  // exponent. Full-width dollar signs count as delimiters and come out as ASCII ones.
  const Case cases[] = {
      {"", ""},
      {"价格 ＄x_a_b＄ 元", "价格 $x_{a_b}$ 元"},
      {"a \\( 5,kg \\) b", "a $5\\,\\mathrm{kg}$ b"},
      {"\\[\n  x^2^3\n\\]", "$$x^{2^3}$$"},
      {"$$ \n y \n $$ and $ z $", "$$y$$ and $z$"},
      {"costs $5 and $6", "costs $5 and$6"},  // two prices read as one formula, trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(_normalize_markdown_math_for_export(u(c.in)), u(c.out)) << c.in;
  // A text with an unpaired surrogate takes the checked match path and gives the same formulas.
  const QString lone(QChar(0xD800));
  // The surrogate is joined on as a QChar because valid UTF-8 cannot encode one. The backslash or
  // dollar after it is no low surrogate, so it stays unpaired, and it must survive in the output.
  EXPECT_EQ(_normalize_markdown_math_for_export(lone + u("\\[ x \\] $$ y $$")), lone + u("$$x$$ $$y$$"));
}

TEST(LatexCleanup, ManyDisplayFormulasInALongTextCostLinearWork) {
  // Each anchored match used to check the whole subject's UTF-16 again: 10,000 formulas in a
  // 100 KB text took seconds. Thread CPU time, so a busy machine does not change the figure.
  QString md;
  for (int i = 0; i < 10000; ++i) md += QStringLiteral("$$ b $$ ");
  // The clock starts after the input is built, so only the normalisation is measured.
  const double start = thread_cpu_ms();
  const QString out = _normalize_markdown_math_for_export(md);
  const double cpu_ms = thread_cpu_ms() - start;
  // The input has spaces inside the dollars, so untouched text would count zero here. This keeps a
  // fast early return from passing the time limit.
  EXPECT_EQ(out.count(QStringLiteral("$$b$$")), 10000);
  EXPECT_LT(cpu_ms, 500.0 * SANITIZER_SLOWDOWN);
}

TEST(LatexCleanup, BareEnvironmentsAreWrappedOnlyWhenUndelimited) {
  const QString env = QStringLiteral("\\begin{cases} a & b \\\\ c & d \\end{cases}");
  const QString text = QStringLiteral("para one\n") + env + QStringLiteral("\npara two");
  // Two newlines are added on each side, next to the one already in the text, so blank lines
  // separate the formula from both paragraphs.
  EXPECT_EQ(_md_wrap_bare_latex_blocks(text),
            QStringLiteral("para one\n\n\n\\[\n") + env + QStringLiteral("\n\\]\n\n\npara two"));
  // The Word variant adds the same blank lines but sets $$ directly against the environment, with
  // no line break between them.
  EXPECT_EQ(_md_wrap_bare_latex_blocks_for_word(text),
            QStringLiteral("para one\n\n\n$$") + env + QStringLiteral("$$\n\n\npara two"));
  // Text that is already delimited must come back identical, since a second pair would nest
  // delimiters. In the last entry the opening $$ is separated from the environment by other text
  // and a blank line, so looking only at the neighbouring characters would not be enough.
  const QStringList unchanged = {
      QStringLiteral("$$") + env + QStringLiteral("$$"),
      QStringLiteral("\\[ ") + env + QStringLiteral(" \\]"),
      QStringLiteral("$$\nx = \n\n") + env + QStringLiteral("\n\ny\n$$"),  // inside an open display formula
  };
  for (const QString& t : unchanged) EXPECT_EQ(_md_wrap_bare_latex_blocks(t), t) << t.toStdString();
  // Inside single dollars it is still wrapped.
  EXPECT_TRUE(_md_wrap_bare_latex_blocks(QStringLiteral("x $") + env + QStringLiteral("$ y")).contains("\\[\n\\begin{cases}"));
}

TEST(LatexMathml, StructureOfCommonFormulas) {
  struct Expect {
    const char* tex;
    QStringList names;  // element names in document order
  };
  // Some orders differ from the TeX source: \sqrt[3]{x} lists mi before mn because mroot takes the
  // base first and the index second. An mrow appears only around several items, so {n} stays a
  // bare mi, and the empty delimiter in \right. produces no mo. \frac12 takes one digit for each
  // argument.
  const Expect cases[] = {
      {"\\frac{a}{b}", {"math", "mfrac", "mi", "mi"}},
      {"\\sqrt[3]{x}", {"math", "mroot", "mi", "mn"}},
      {"\\sqrt{2}", {"math", "msqrt", "mn"}},
      {"x_i^2", {"math", "msubsup", "mi", "mi", "mn"}},
      {"\\sum_{i=1}^{n}", {"math", "munderover", "mo", "mrow", "mi", "mo", "mn", "mi"}},
      {"\\int_0^1", {"math", "msubsup", "mo", "mn", "mn"}},
      {"\\left(\\frac12\\right.", {"math", "mrow", "mo", "mfrac", "mn", "mn"}},
      {"\\hat{x}", {"math", "mover", "mi", "mo"}},
      {"\\mathbf{v}\\,\\text{km}", {"math", "mrow", "mi", "mspace", "mtext"}},
      {"\\operatorname{rank} A", {"math", "mrow", "mi", "mi"}},
      {"3.14\\alpha", {"math", "mrow", "mn", "mi"}},
  };
  for (const Expect& c : cases) {
    const LatexMathmlResult r = latex_to_mathml(u(c.tex));
    // ASSERT leaves the test at the first failed conversion, because the markup of a rejected
    // formula is not worth comparing.
    ASSERT_TRUE(r.ok) << c.tex << ": " << r.error.toStdString();
    EXPECT_EQ(element_names(r.mathml), c.names) << c.tex << " -> " << r.mathml.toStdString();
  }
  EXPECT_TRUE(latex_to_mathml("\\mathrm{kg}").mathml.contains("<mi mathvariant=\"normal\">kg</mi>"));
  // The ASCII hyphen is replaced by the real minus sign, a different character.
  EXPECT_TRUE(latex_to_mathml("a-b").mathml.contains(QString::fromUtf8("<mo>−</mo>")));
}

TEST(LatexMathml, EnvironmentsBecomeTables) {
  const LatexMathmlResult m = latex_to_mathml("\\begin{bmatrix}1 & 2 \\\\ 3 & 4 \\\\ \\end{bmatrix}");
  ASSERT_TRUE(m.ok) << m.error.toStdString();
  const QStringList names = element_names(m.mathml);
  EXPECT_EQ(names.count("mtable"), 1);
  EXPECT_EQ(names.count("mtr"), 2);  // the trailing row break adds no row
  EXPECT_EQ(names.count("mtd"), 4);
  EXPECT_TRUE(m.mathml.contains("<mo fence=\"true\" stretchy=\"true\" symmetric=\"true\">[</mo>"));

  const LatexMathmlResult cases = latex_to_mathml("f(x)=\\begin{cases} 1 & x>0 \\\\ 0 & \\text{否则} \\end{cases}");
  ASSERT_TRUE(cases.ok) << cases.error.toStdString();
  EXPECT_TRUE(cases.mathml.contains("columnalign=\"left left\""));
  EXPECT_TRUE(cases.mathml.contains(QString::fromUtf8("<mtext>否则</mtext>")));

  const LatexMathmlResult array = latex_to_mathml("\\begin{array}{c|l} a & b \\\\ c & d \\end{array}");
  ASSERT_TRUE(array.ok) << array.error.toStdString();
  // {c|l} has two columns and one gap between them, so columnlines carries a single entry.
  EXPECT_TRUE(array.mathml.contains("columnalign=\"center left\" columnlines=\"solid\"")) << array.mathml.toStdString();

  const LatexMathmlResult aligned = latex_to_mathml("\\begin{aligned} a &= b \\\\ &= c \\end{aligned}");
  ASSERT_TRUE(aligned.ok);
  // The second row starts with &, so its right-aligned cell is empty and the equals signs still
  // line up.
  EXPECT_TRUE(aligned.mathml.contains("columnalign=\"right left\""));
  // Rows without an environment are laid out as a table too.
  EXPECT_EQ(element_names(latex_to_mathml("a &= b \\\\ c &= d").mathml).count("mtr"), 2);
}

TEST(LatexMathml, CommonOcrFormulasGiveWellFormedMathml) {
  const char* formulas[] = {
      "\\lim_{x \\to 0} \\frac{\\sin x}{x} = 1",
      "\\sum\\limits_{i=1}^{n} x_i",
      "\\left.\\frac{dy}{dx}\\right|_{x=0}",
      "\\int_{-\\infty}^{+\\infty} e^{-x^2} \\, dx = \\sqrt{\\pi}",
      "\\Delta H = -285.8 \\mathrm{kJ \\cdot mol^{-1}}",
      "\\text{速度} v = 3\\,\\mathrm{m/s}, 30^\\circ",
      "\\vec{a} \\times \\vec{b}, \\overline{AB} \\parallel CD, \\triangle ABC \\cong \\triangle DEF",
      "\\begin{array}{*{3}{c}} 1 & 2 & 3 \\\\ \\hline 4 & 5 & 6 \\end{array}",
      "\\begin{vmatrix} a & b \\\\ c & d \\end{vmatrix} = ad - bc",
      "\\binom{n}{k} = \\dfrac{n!}{k!(n-k)!}",
      "\\overbrace{a+b}^{n} + \\underbrace{c}_{m}",
      "\\operatorname*{argmax}_x f(x), \\max\\limits_{x} g",
      "{\\rm d}x, \\mathbb{R}^n, \\mathcal{L}, \\boldsymbol{\\alpha}",
      "x \\not\\in A, a \\ne b, 50\\%, f'(x), x''",
      "\\sum_{\\substack{i<n \\\\ j<m}} a_{ij}",
      "\\color{red} x + \\textcolor{blue}{y} + \\boxed{z}",
  };
  // These formulas are checked only for being accepted and giving well-formed XML; their structure
  // is not pinned here.
  for (const char* f : formulas) {
    const LatexMathmlResult r = latex_to_mathml(u(f));
    ASSERT_TRUE(r.ok) << f << ": " << r.error.toStdString();
    EXPECT_FALSE(element_names(r.mathml).isEmpty()) << f << " -> " << r.mathml.toStdString();
  }
  // Limits go under and over after \limits.
  EXPECT_TRUE(latex_to_mathml("\\max\\limits_{x} g").mathml.contains("<munder>"));
}

TEST(LatexMathml, RejectsWhatItCannotParse) {
  // x_1_2 is an error for the converter itself, while the OCR cleanup rewrites such double
  // subscripts into nested ones. Raw OCR text therefore has to be cleaned before it is converted.
  const char* bad[] = {"{a",          "a}",         "\\frac{a}{b",          "\\frac{a}",
                       "\\left( x",   "x \\right)", "\\begin{pmatrix} 1",   "\\begin{matrix}1\\end{pmatrix}",
                       "\\unknownxyz", "x_1_2",      "\\begin{tabularx}x\\end{tabularx}", "\\sqrt[3{x}",
                       "a & b \\end{cases}"};
  for (const char* t : bad) EXPECT_FALSE(latex_to_mathml(u(t)).ok) << t;
}

TEST(LatexMathml, OutsideInputStaysBoundedAndWellFormed) {
  // Deep nesting is rejected instead of running the stack out.
  EXPECT_FALSE(latex_to_mathml(QString(5000, '{') + "x" + QString(5000, '}')).ok);
  // With the check above, this places the depth limit somewhere between 40 and 5000 nested groups,
  // so ordinary nesting keeps working.
  EXPECT_TRUE(latex_to_mathml(QString(40, '{') + "x" + QString(40, '}')).ok);
  QString powers = "x";
  // Each pass wraps the previous result, x^{x}, then x^{x^{x}}, so nesting through superscripts is
  // exercised as well as plain braces.
  for (int i = 0; i < 30; ++i) powers = "x^{" + powers + "}";
  EXPECT_TRUE(latex_to_mathml(powers).ok);
  // Column repeats cannot blow the array column list up.
  EXPECT_FALSE(latex_to_mathml("\\begin{array}{*{50}{cccccccccccccccccccccc}} a \\end{array}").ok);
  // A modest repeat must still be accepted: *{3}{c}|l expands to three centred columns and one
  // left-aligned, matching the four cells.
  EXPECT_TRUE(latex_to_mathml("\\begin{array}{*{3}{c}|l} a & b & c & d \\end{array}").ok);
  // A long flat formula converts in linear time.
  QString longf;
  for (int i = 0; i < 3000; ++i) longf += QStringLiteral("x_{%1}+").arg(i);
  // The sum ends in a plus sign after the loop, and the fraction gives it a last operand.
  longf += "\\frac{1}{2}";
  const double cpu = thread_cpu_ms();
  const LatexMathmlResult r = latex_to_mathml(longf);
  EXPECT_TRUE(r.ok);
  EXPECT_LT(thread_cpu_ms() - cpu, 1000);
  // Markup characters in the input never escape the MathML.
  const LatexMathmlResult esc = latex_to_mathml("a<b \\text{<script>&}");
  ASSERT_TRUE(esc.ok) << esc.error.toStdString();
  EXPECT_FALSE(esc.mathml.contains("<script>"));
  // A bare ampersand would make the XML reader fail, so a non-empty list shows that the one inside
  // \text was escaped too.
  EXPECT_FALSE(element_names(esc.mathml).isEmpty());
}
