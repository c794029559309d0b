// OCR LaTeX repairs and Markdown math normalisation.
#include "convert/latex_cleanup.h"

#include <QRegularExpression>

#include <functional>

#include "convert/latex_mathml.h"
#include "core/regex_util.h"

namespace {

using MatchFn = std::function<QString(const QRegularExpressionMatch&)>;

// Unicode classes for \s, \d, \w and \b, as the text rules are stated.
constexpr QRegularExpression::PatternOptions kUnicode = QRegularExpression::UseUnicodePropertiesOption;
// Lets "." cross line ends, for formulas and environments that span several lines. Patterns with
// plain kUnicode stop "." at the end of the line.
constexpr QRegularExpression::PatternOptions kUnicodeDotAll =
    QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::DotMatchesEverythingOption;

// Replaces every match left to right with what `fn` answers.
QString replace_each(const QString& text, const QRegularExpression& re, const MatchFn& fn) {
  // Matches are found in the original text, so what `fn` answers is not searched again in the same
  // pass; a rule that must act on its own result runs under until_stable.
  QString out;
  int last = 0;
  auto it = re.globalMatch(text);
  if (!it.hasNext()) return text;
  out.reserve(text.size() + 16);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += text.midRef(last, m.capturedStart() - last);
    out += fn(m);
    last = m.capturedEnd();
  }
  out += text.midRef(last);
  return out;
}

// The same as replace_each for a pattern that starts with `open` and needs a later `close`,
// without the quadratic rescans of a long text full of openers that have no closer.
QString replace_delimited(const QString& text, const QRegularExpression& re, const QString& open, const QString& close,
                          const MatchFn& fn) {
  QString out;
  int pos = 0;
  int closer = -1;  // the first `close` at or after the current opener's body
  // Checking the subject for valid UTF-16 would read the whole text again at every opener. It is
  // done once here and skipped in the matches only when the text is well formed, as PCRE requires.
  const QRegularExpression::MatchOptions options =
      QRegularExpression::AnchoredMatchOption | (utf16_is_well_formed(text)
                                                     ? QRegularExpression::DontCheckSubjectStringMatchOption
                                                     : QRegularExpression::NoMatchOption);
  while (true) {
    const int p = text.indexOf(open, pos);
    if (p < 0) break;
    const int body = p + open.size();
    // The closer is searched for again only once the body has moved past it, so the searches
    // together cross the text about once.
    if (closer < body) closer = text.indexOf(close, body);
    if (closer < 0) break;  // no later opener can be closed either
    const QRegularExpressionMatch m = re.match(text, p, QRegularExpression::NormalMatch, options);
    if (!m.hasMatch()) {
      // Only one character is passed over, since the next opener may overlap this one. In "$$$$"
      // the opener at 0 has a closer at 2 but an empty body, so the match fails; the opener at 1
      // then finds no closer and the loop ends.
      out += text.midRef(pos, p + 1 - pos);
      pos = p + 1;
      continue;
    }
    out += text.midRef(pos, p - pos);
    out += fn(m);
    pos = m.capturedEnd();
  }
  if (pos == 0) return text;
  out += text.midRef(pos);
  return out;
}

// Repeats a substitution until the text stops changing; the bound only guards odd input.
QString until_stable(QString text, const std::function<QString(const QString&)>& step) {
  for (int i = 0; i < 1000; ++i) {
    QString next = step(text);
    if (next == text) break;
    text = std::move(next);
  }
  return text;
}

// "{ab}" gives "ab" and "{}" gives an empty string; a lone "{" stays. The first and last brace
// must belong together, which holds for the script patterns here because their groups contain no
// inner braces.
QString strip_outer_braces(const QString& script) {
  if (script.size() >= 2 && script.startsWith(QLatin1Char('{')) && script.endsWith(QLatin1Char('}')))
    return script.mid(1, script.size() - 2);
  return script;
}

// Puts each environment that stands outside math delimiters into a display block of its own:
// $$...$$ for Word, \[...\] otherwise. The back-reference \1 makes the \end carry the same name as
// the \begin. An environment already inside math is returned unchanged, because nested delimiters
// would break the formula.
QString wrap_bare_blocks(const QString& md_text, bool for_word) {
  OLVEN_RE(re,
           "\\\\begin\\{(aligned|align|alignat|equation|gather|multline|array|matrix|pmatrix|bmatrix|Bmatrix|vmatrix|"
           "Vmatrix|cases)\\}.*?\\\\end\\{\\1\\}",
           kUnicodeDotAll);
  if (md_text.isEmpty()) return md_text;
  // Positions of "$$" pairs counted from the left without overlap, for the parity test.
  std::vector<int> dd;
  // Stepping by 2 counts "$$$$" as two marks, at 0 and 2, so an empty formula leaves the parity
  // even.
  for (int i = md_text.indexOf(QLatin1String("$$")); i >= 0; i = md_text.indexOf(QLatin1String("$$"), i + 2))
    dd.push_back(i);
  return replace_each(md_text, re, [&](const QRegularExpressionMatch& m) {
    const int start = m.capturedStart();
    const int end = m.capturedEnd();
    // The "$$" that lie wholly before the environment; an odd count means it is inside one.
    int before = 0;
    for (int p : dd) {
      if (p + 2 <= start) ++before;
      else break;
    }
    // In "$$ \begin{cases}" one mark comes before the environment, so it is inside a formula;
    // after a closed "$$a$$" the count is 2 and it is outside.
    if (before % 2 == 1) return m.captured(0);
    // The parity test does not see \[ and \], so the four characters on either side are searched
    // as well; that covers a delimiter on the line directly above or below.
    const QString pre = md_text.mid(std::max(0, start - 4), start - std::max(0, start - 4));
    const QString post = md_text.mid(end, 4);
    if (pre.contains(QLatin1String("\\[")) || pre.contains(QLatin1String("$$")) ||
        post.contains(QLatin1String("\\]")) || post.contains(QLatin1String("$$")))
      return m.captured(0);
    const QString env = m.captured(0).trimmed();
    if (for_word) return QStringLiteral("\n\n$$") + env + QStringLiteral("$$\n\n");
    return QStringLiteral("\n\n\\[\n") + env + QStringLiteral("\n\\]\n\n");
  });
}

}  // namespace

// Works character by character, so the "&" of an entity just written is not escaped again. Both
// kinds of quote are escaped, which lets the result stand in an attribute too.
QString _md_html_escape(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '&': out += QLatin1String("&amp;"); break;
      case '<': out += QLatin1String("&lt;"); break;
      case '>': out += QLatin1String("&gt;"); break;
      case '"': out += QLatin1String("&quot;"); break;
      case '\'': out += QLatin1String("&#x27;"); break;
      default: out += c;
    }
  }
  return out;
}

// After \left or \right a bare brace is read as grouping, not as a delimiter, so "\left{" becomes
// "\left\{". Forms already escaped do not match and stay. In the replacement strings Qt treats a
// backslash as special only before a digit, so these go in literally.
QString _fix_ocr_latex_delimiter_braces(const QString& tex) {
  OLVEN_RE(left_re, "\\\\left\\{", kUnicode);
  OLVEN_RE(right_re, "\\\\right\\}(?!\\.)", kUnicode);
  QString s = tex;
  s.replace(left_re, QStringLiteral("\\left\\{"));
  s.replace(right_re, QStringLiteral("\\right\\}"));
  return s;
}

QString _fix_ocr_latex_aligned_row_breaks(const QString& tex) {
  OLVEN_RE(env_re,
           "\\\\begin\\{(aligned|align|alignat|array|cases|matrix|pmatrix|bmatrix|Bmatrix|vmatrix|Vmatrix)\\}(.*?)"
           "\\\\end\\{\\1\\}",
           kUnicodeDotAll);
  // a: a group holding a fraction and a row break before "&" lost its closing brace.
  OLVEN_RE(frac_group_re, "(\\{[^{}]*\\\\frac\\{[^{}]+\\}\\{[^{}]+\\})\\\\\\\\[ \\t]*(?=&)", kUnicode);
  // b: a fraction followed by a single backslash and blanks before "&".
  OLVEN_RE(frac_single_re, "(\\\\frac\\{[^{}]*\\}\\{[^{}]*\\})\\\\[ \\t]+(?=&)", kUnicode);
  // c: a single backslash and blanks before "&".
  OLVEN_RE(single_re, "(?<!\\\\)\\\\[ \\t]+(?=&)", kUnicode);
  return until_stable(tex, [&](const QString& s) {
    return replace_each(s, env_re, [&](const QRegularExpressionMatch& m) {
      QString body = m.captured(2);
      const QString row_break = QStringLiteral("\\\\ ");
      const auto close_and_break = [&](const QRegularExpressionMatch& f) { return f.captured(1) + QLatin1Char('}') + row_break; };
      body = replace_each(body, frac_group_re, close_and_break);
      // Has to run before c, which would otherwise take the same single backslash first.
      body = replace_each(body, frac_single_re, close_and_break);
      body = replace_each(body, single_re, [&](const QRegularExpressionMatch&) { return row_break; });
      const QString name = m.captured(1);
      return QStringLiteral("\\begin{") + name + QStringLiteral("}") + body + QStringLiteral("\\end{") + name +
             QStringLiteral("}");
    });
  });
}

// TeX refuses two subscripts or two superscripts on one atom, so the second is moved into the
// first: "x_a_b" becomes "x_{a_b}". Longer chains need the repetition: "x_a_b_c" goes to
// "x_{a_b}_c", then "x_{a_b_c}", and ends as "x_{a_{b_c}}".
QString _latex_fix_repeated_scripts_for_mathjax(const QString& tex) {
#define OLVEN_ATOM "(\\\\[A-Za-z]+|[A-Za-z0-9]|[\\x{0370}-\\x{9FFF}]|\\)|\\])"
#define OLVEN_SCRIPT "(\\{[^{}]*\\}|\\\\[A-Za-z]+|[A-Za-z0-9]+|[\\x{0370}-\\x{9FFF}])"
  OLVEN_RE(sub_re, OLVEN_ATOM "_" OLVEN_SCRIPT "_" OLVEN_SCRIPT, kUnicode);
  OLVEN_RE(sup_re, OLVEN_ATOM "\\^" OLVEN_SCRIPT "\\^" OLVEN_SCRIPT, kUnicode);
#undef OLVEN_ATOM
#undef OLVEN_SCRIPT
  QString s = tex;
  for (const auto* pair : {&sub_re, &sup_re}) {
    const QRegularExpression& re = *pair;
    const QString mark = (&re == &sub_re) ? QStringLiteral("_") : QStringLiteral("^");
    s = until_stable(s, [&](const QString& t) {
      return replace_each(t, re, [&](const QRegularExpressionMatch& m) {
        return m.captured(1) + mark + QLatin1Char('{') + strip_outer_braces(m.captured(2)) + mark +
               strip_outer_braces(m.captured(3)) + QLatin1Char('}');
      });
    });
  }
  return s;
}

// Callers may pass text that was cleaned before, so each repair has to leave its own result alone.
// Blank input gives an empty string, which the two converters below test for.
QString _clean_ocr_inline_latex(const QString& tex) {
  OLVEN_RE(unit_re, "(\\d(?:\\.\\d+)?)\\s*,\\s*([A-Za-z]{1,8})\\b", kUnicode);
  OLVEN_RE(begin_end_re, "\\\\(begin|end)\\s+\\{", kUnicode);
  QString s = tex.trimmed();
  if (s.isEmpty()) return s;
  // "3.5, kg" becomes "3.5\,\mathrm{kg}". A comma already written as "\," does not match, because
  // the backslash stands between it and the number.
  s = replace_each(s, unit_re, [](const QRegularExpressionMatch& m) {
    return m.captured(1) + QStringLiteral("\\,\\mathrm{") + m.captured(2) + QLatin1Char('}');
  });
  // Must come before the row-break repair, whose pattern does not recognise "\begin {aligned}"
  // with a blank before the brace.
  s = replace_each(s, begin_end_re,
                   [](const QRegularExpressionMatch& m) { return QLatin1Char('\\') + m.captured(1) + QLatin1Char('{'); });
  s = _fix_ocr_latex_delimiter_braces(s);
  s = _fix_ocr_latex_aligned_row_breaks(s);
  return _latex_fix_repeated_scripts_for_mathjax(s);
}

QString _latex_to_mathml_for_story(const QString& tex, bool display) {
  const QString cleaned = _clean_ocr_inline_latex(tex);
  if (cleaned.isEmpty()) return QString();
  const LatexMathmlResult r = latex_to_mathml(cleaned);
  // A formula that cannot be converted is shown as its cleaned source, escaped, so the reader
  // loses the typesetting but not the content. This form is an inline span even when `display` is
  // set.
  if (!r.ok) return QStringLiteral("<span class=\"math-fallback\">") + _md_html_escape(cleaned) + QStringLiteral("</span>");
  if (display) {
    QString mathml = r.mathml;
    // 16 is the length of display="inline". Only the first one is changed, and MathML without the
    // attribute stays as it is.
    const int at = mathml.indexOf(QLatin1String("display=\"inline\""));
    if (at >= 0) mathml.replace(at, 16, QStringLiteral("display=\"block\""));
    return QStringLiteral("<div class=\"math-display\">") + mathml + QStringLiteral("</div>");
  }
  return QStringLiteral("<span class=\"math-inline\">") + r.mathml + QStringLiteral("</span>");
}

QString _latex_to_mathjax_for_html(const QString& tex, bool display) {
  const QString cleaned = _latex_fix_repeated_scripts_for_mathjax(_clean_ocr_inline_latex(tex));
  if (cleaned.isEmpty()) return QString();
  // TeX uses "&" and "<" itself, so they must be escaped to survive HTML parsing; the browser
  // turns them back into characters before MathJax reads the text.
  const QString escaped = _md_html_escape(cleaned);
  if (display) return QStringLiteral("<div class=\"math-display\">\\[") + escaped + QStringLiteral("\\]</div>");
  return QStringLiteral("<span class=\"math-inline\">\\(") + escaped + QStringLiteral("\\)</span>");
}

// Brings the ways of writing math down to $...$ and $$...$$, cleaning each formula on the way. The
// full-width dollar sign is replaced first, so that the patterns after it see those formulas too.
QString _normalize_markdown_math_for_export(const QString& md_text) {
  OLVEN_RE(bracket_re, "\\\\\\[\\s*(.+?)\\s*\\\\\\]", kUnicodeDotAll);
  OLVEN_RE(paren_re, "\\\\\\((.+?)\\\\\\)", kUnicode);
  OLVEN_RE(single_re, "(?<!\\$)\\$(?!\\$)\\s*([^$\\n]+?)\\s*\\$(?!\\$)", kUnicode);
  OLVEN_RE(double_re, "\\$\\$\\s*(.+?)\\s*\\$\\$", kUnicodeDotAll);
  if (md_text.isEmpty()) return md_text;
  QString s = md_text;
  s.replace(QChar(0xFF04), QLatin1Char('$'));
  // These become "$$" formulas and are therefore cleaned a second time by the last step, which is
  // why the cleaning must be stable.
  s = replace_delimited(s, bracket_re, QStringLiteral("\\["), QStringLiteral("\\]"), [](const QRegularExpressionMatch& m) {
    return QStringLiteral("$$") + _clean_ocr_inline_latex(m.captured(1)) + QStringLiteral("$$");
  });
  // The dot of paren_re stops at the line end, so an opener without a closer costs one line at
  // most and the plain replace_each will do.
  s = replace_each(s, paren_re, [](const QRegularExpressionMatch& m) {
    return QStringLiteral("$") + _clean_ocr_inline_latex(m.captured(1)) + QStringLiteral("$");
  });
  // The lookarounds pass over every "$" that touches another, so $$...$$ is left for the next
  // step.
  s = replace_each(s, single_re, [](const QRegularExpressionMatch& m) {
    return QStringLiteral("$") + _clean_ocr_inline_latex(m.captured(1)) + QStringLiteral("$");
  });
  s = replace_delimited(s, double_re, QStringLiteral("$$"), QStringLiteral("$$"), [](const QRegularExpressionMatch& m) {
    return QStringLiteral("$$") + _clean_ocr_inline_latex(m.captured(1)) + QStringLiteral("$$");
  });
  return s;
}

// Wrapped text can go through again unchanged: the "$$" now directly before the environment is
// found by the tests for existing math.
QString _md_wrap_bare_latex_blocks_for_word(const QString& md_text) { return wrap_bare_blocks(md_text, true); }

// This form is stable too: "\[" and the line break are three characters, within the four that are
// searched before an environment.
QString _md_wrap_bare_latex_blocks(const QString& md_text) { return wrap_bare_blocks(md_text, false); }
