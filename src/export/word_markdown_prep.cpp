// Rewriting the intermediate Markdown of a Word export so that pandoc makes tables, figures
// and formulas of it.
#include "export/word_markdown_prep.h"

#include <QRegularExpression>

#include <algorithm>

#include "convert/latex_cleanup.h"
#include "convert/markdown_html.h"
#include "core/regex_util.h"
#include "text/text_normalize.h"

namespace {

// Turns Markdown mixed with HTML into Markdown that pandoc can parse, through a chain of
// text-to-text passes that share no state. The HTML passes come first and leave plain Markdown
// behind. Pipe tables then step aside as numbered placeholders while the formulas around them are
// normalised, and come back by the same numbers. The image filter runs last and so judges images
// from every earlier pass. The small helpers in the unnamed namespace handle the placeholders,
// backslash escapes and bracket matching.
constexpr auto kCi = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
// Rows, cells and paragraphs may span several lines, so the dot has to match newlines as well.
constexpr auto kCiDotAll = kCi | QRegularExpression::DotMatchesEverythingOption;
constexpr auto kMulti = QRegularExpression::MultilineOption;

// Protecting and restoring both build the marker here, so the two spellings cannot drift apart.
// The "-->" straight after the number keeps marker 1 from matching inside marker 12.
QString _table_placeholder(int i) {
  return QString::fromLatin1(OLVEN_WORD_TABLE_PLACEHOLDER_PREFIX) + QString::number(i) + QStringLiteral("-->");
}

// A character preceded by an odd number of backslashes is escaped.
bool _is_escaped(const QString& text, int at) {
  // One backslash before the character gives n = 1, escaped; two give n = 2, a literal backslash
  // followed by an unescaped character.
  int n = 0;
  for (int k = at - 1; k >= 0 && text[k] == QLatin1Char('\\'); --k) ++n;
  return n % 2 == 1;
}

// The index of the bracket closing the one at `open`, or -1.
int _matching_close(const QString& text, int open, QChar open_ch, QChar close_ch) {
  // The bracket at `open` raises the depth to 1, so nested pairs are stepped over and the function
  // returns where the depth falls back to 0.
  int depth = 0;
  for (int k = open; k < text.size(); ++k) {
    const QChar c = text[k];
    // The character after a backslash is skipped, so an escaped bracket neither opens nor closes
    // anything.
    if (c == QLatin1Char('\\')) {
      ++k;
      continue;
    }
    if (c == open_ch) ++depth;
    else if (c == close_ch && --depth == 0) return k;
  }
  return -1;
}

// The inside of "(...)" of an inline image: a target, optionally in angle brackets, and an
// optional quoted title.
bool _is_allowed_image_destination(const QString& inside) {
  OLVEN_RE(dest_re, "^\\s*(?:<([^<>\\s]*)>|([^\\s<>]+))(?:\\s+(?:\"[^\"\\n]*\"|'[^'\\n]*'))?\\s*$",
           QRegularExpression::UseUnicodePropertiesOption);
  const QRegularExpressionMatch m = dest_re.match(inside);
  if (!m.hasMatch()) return false;
  // The start position, not the text, tells which alternative matched: "<>" matches group 1 with
  // an empty target, which the target check then refuses.
  const QString target = m.capturedStart(1) >= 0 ? m.captured(1) : m.captured(2);
  return _is_word_export_image_target(target);
}

}  // namespace

// Reduces a cell to text that fits a pipe table. The result is never empty: a cell without content
// becomes one space.
QString _html_table_cell_text(const QString& cell_html) {
  OLVEN_RE(br_re, "<\\s*br\\s*/?\\s*>", kCi);
  OLVEN_RE(inline_re, "</?\\s*(?:p|div|span|center|b|i|strong|em|sup|sub|u|font)\\b[^>]*>", kCi);
  OLVEN_RE(tag_re, "<[^>]*>", kCi);
  OLVEN_RE(blanks_re, "[ \\t\\r\\f\\x0B]+", kCi);  // PCRE's \v would take newlines too
  OLVEN_RE(newlines_re, "\\n{2,}", kCi);
  if (cell_html.trimmed().isEmpty()) return QStringLiteral(" ");
  QString s = cell_html;
  s.replace(br_re, QStringLiteral("\n"));
  // These tags leave a space so that the words on either side stay apart; the remaining tags
  // vanish without one.
  s.replace(inline_re, QStringLiteral(" "));
  s.replace(tag_re, QString());
  // Entities are decoded only after the tags are gone, so an encoded "<" stays text, and before
  // pipes are escaped, so a pipe that decoding brings out is escaped too.
  s = _unescape_html(s);
  s.replace(QLatin1String("|"), QLatin1String("\\|"));
  s.replace(blanks_re, QStringLiteral(" "));
  s.replace(newlines_re, QStringLiteral("\n"));
  s = s.trimmed();
  return s.isEmpty() ? QStringLiteral(" ") : s;
}

// Collects the cells of each row, joins them with pipes and inserts a separator row. Without a
// single usable row the HTML comes back unchanged.
QString _html_table_to_gfm_pipe_table(const QString& table_html) {
  OLVEN_RE(row_re, "<\\s*tr\\b[^>]*>(.*?)<\\s*/\\s*tr\\s*>", kCiDotAll);
  OLVEN_RE(cell_re, "<\\s*t[hd]\\b[^>]*>(.*?)<\\s*/\\s*t[hd]\\s*>", kCiDotAll);
  QStringList rows;
  int max_cells = 0;
  auto row_it = row_re.globalMatch(table_html);
  while (row_it.hasNext()) {
    const QString row_html = row_it.next().captured(1);
    QStringList cells;
    auto cell_it = cell_re.globalMatch(row_html);
    // A break inside a cell stays in its cell: pandoc reads backslash-newline there as a line
    // break, where a bare newline would end the row.
    while (cell_it.hasNext())
      cells << _html_table_cell_text(cell_it.next().captured(1)).replace(QLatin1Char('\n'), QStringLiteral("\\\n"));
    if (cells.isEmpty()) continue;
    max_cells = std::max(max_cells, static_cast<int>(cells.size()));
    rows << QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |");
  }
  if (rows.isEmpty()) return table_html;
  // Makes the separator at least as wide as the widest row. A first row "| a | b |" has three
  // pipes and gives 2; a later row of three cells raises k to 3.
  const int k = std::max({1, static_cast<int>(rows.first().count(QLatin1Char('|'))) - 1, max_cells});
  QStringList dashes;
  for (int c = 0; c < k; ++c) dashes << QStringLiteral("---");
  // A pipe table needs its separator as the second line, so the first row becomes the header even
  // when its cells were td.
  rows.insert(1, QStringLiteral("| ") + dashes.join(QStringLiteral(" | ")) + QStringLiteral(" |"));
  return QStringLiteral("\n\n") + rows.join(QLatin1Char('\n')) + QStringLiteral("\n\n");
}

QString _convert_html_tables_to_gfm_markdown(const QString& text) {
  OLVEN_RE(table_re, "<\\s*table\\b[^>]*>.*?<\\s*/\\s*table\\s*>", kCiDotAll);
  if (!text.contains(QLatin1String("<table"), Qt::CaseInsensitive)) return text;
  return replace_each_match(text, table_re,
                       [](const QRegularExpressionMatch& m) { return _html_table_to_gfm_pipe_table(m.captured(0)); });
}

// Turns block tags into line breaks and keeps their contents. Text without any "<" returns early,
// with its runs of newlines untouched.
QString _convert_html_blocks_to_markdown(const QString& text) {
  OLVEN_RE(figcaption_re, "<figcaption\\b[^>]*>(.*?)</figcaption\\s*>", kCiDotAll);
  // Also takes longer names beginning with "p" (such as "pre"), as OCR output has them.
  OLVEN_RE(p_re, "<p[^>]*>(.*?)</p>", kCiDotAll);
  OLVEN_RE(br_re, "<br\\s*/?>", kCi);
  OLVEN_RE(block_re, "</?(?:div|section|article|figure|center|span)\\b[^>]*>", kCi);
  OLVEN_RE(many_newlines_re, "\\n{3,}", kCi);
  if (!text.contains(QLatin1Char('<'))) return text;
  QString s = text;
  s.replace(figcaption_re, QStringLiteral("\n\n\\1\n\n"));
  s.replace(p_re, QStringLiteral("\n\n\\1\n\n"));
  s.replace(br_re, QStringLiteral("\n"));
  s.replace(block_re, QStringLiteral("\n"));
  // Neighbouring paragraphs each bring their own blank lines: "<p>a</p><p>b</p>" has four newlines
  // between a and b, reduced here to two.
  s.replace(many_newlines_re, QStringLiteral("\n\n"));
  return s;
}

// Replaces each img tag by an inline image in a paragraph of its own, with empty alternative text.
// A tag without a quoted src stays as it is.
QString _convert_html_img_tags_to_markdown(const QString& text) {
  OLVEN_RE(img_re, "<img\\b[^>]*>", kCi);
  OLVEN_RE(src_re, "\\bsrc\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')", kCi);
  if (!text.contains(QLatin1String("<img"), Qt::CaseInsensitive)) return text;
  return replace_each_match(text, img_re, [](const QRegularExpressionMatch& m) {
    const QRegularExpressionMatch src = src_re.match(m.captured(0));
    if (!src.hasMatch()) return m.captured(0);
    QString value = src.capturedStart(1) >= 0 ? src.captured(1) : src.captured(2);
    // Forward slashes let a path such as imgs\a.png pass the later target check, which accepts
    // only "imgs/".
    value = value.trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QStringLiteral("\n\n![](") + value + QStringLiteral(")\n\n");
  });
}

// Empties the alternative text only when it consists of one of these words alone; a longer
// description that contains one is kept.
QString _strip_generic_markdown_image_alt_for_word(const QString& text) {
  // _OLVEN_GENERIC_IMAGE_ALT_RE: alternative texts OCR writes for every figure.
  OLVEN_RE(generic_alt_re, "!\\[(?:image|picture|photo|img|图片|插图|图表)\\]\\(", kCi);
  QString s = text;
  s.replace(generic_alt_re, QStringLiteral("![]("));
  return s;
}

// Cuts each table out into `fragments` and leaves its numbered marker in `text`; the marker's
// number is the fragment's index.
WordProtectedTables _word_protect_gfm_pipe_tables(const QString& text) {
  WordProtectedTables r;
  QStringList lines;
  for (int start = 0; start < text.size();) {
    int nl = text.indexOf(QLatin1Char('\n'), start);
    const int end = nl < 0 ? text.size() : nl + 1;
    // Lines keep their newline, so text outside tables is put together again unchanged.
    lines << text.mid(start, end - start);
    start = end;
  }
  const int n = lines.size();
  for (int i = 0; i < n;) {
    if (!_md_story_is_table_row_line(lines[i])) {
      r.text += lines[i++];
      continue;
    }
    int j = i + 1;
    while (j < n && !lines[j].trimmed().isEmpty() &&
           (_md_story_is_table_row_line(lines[j]) || _md_story_is_table_separator_line(lines[j])))
      ++j;
    // A table needs at least two adjacent lines; a single line that merely looks like a row goes
    // through as ordinary text.
    if (j - i < 2) {
      r.text += lines[i++];
      continue;
    }
    QString fragment;
    for (int k = i; k < j; ++k) fragment += lines[k];
    if (fragment.endsWith(QLatin1Char('\n'))) fragment.chop(1);
    // The number is taken before the fragment is appended, so the first table gets 0. Appending
    // first would shift every marker by one.
    r.text += QStringLiteral("\n\n") + _table_placeholder(r.fragments.size()) + QStringLiteral("\n\n");
    r.fragments << fragment;
    i = j;
  }
  return r;
}

// Needs the fragments in the order in which they were cut out, since a marker finds its table by
// index.
QString _word_restore_gfm_pipe_tables(const QString& text, const QStringList& fragments) {
  QString s = text;
  for (int i = 0; i < fragments.size(); ++i) {
    s.replace(_table_placeholder(i),
              QStringLiteral("\n\n") + _normalize_markdown_math_for_export(fragments[i]) + QStringLiteral("\n\n"));
  }
  return s;
}

QString _strip_markdown_horizontal_rules(const QString& text) {
  // Whole lines only: a pipe-table separator row and "--- text" keep their hyphens. The line
  // stays as an empty line, so the paragraphs around a rule do not run together.
  OLVEN_RE(rule_re, "^[ \\t]*-{3,}[ \\t]*$", kMulti);
  QString s = text;
  s.replace(rule_re, QString());
  return s;
}

bool _is_word_export_image_target(const QString& target) {
  // Crop names carry the target's name, whatever its script.
  OLVEN_RE(target_re, "^imgs/[\\p{L}\\p{N}_][\\p{L}\\p{N}\\p{M}_.\\-]*$",
           QRegularExpression::UseUnicodePropertiesOption);
  // Dots are allowed in names, so ".." needs its own test. The pattern admits no second slash:
  // imgs/fig_1.png passes, imgs/a/b.png does not.
  return target_re.match(target).hasMatch() && !target.contains(QLatin1String(".."));
}

// Copies the text character by character and treats each unescaped "![" as a possible image,
// looking for its closing bracket and then its closing parenthesis.
QString _drop_foreign_markdown_images_for_word(const QString& text) {
  if (!text.contains(QLatin1String("!["))) return text;
  QString out;
  const int n = text.size();
  for (int i = 0; i < n; ++i) {
    const bool image_start = text[i] == QLatin1Char('!') && i + 1 < n && text[i + 1] == QLatin1Char('[') &&
                             !_is_escaped(text, i);
    if (!image_start) {
      out += text[i];
      continue;
    }
    const int close = _matching_close(text, i + 1, QLatin1Char('['), QLatin1Char(']'));
    const int end = (close >= 0 && close + 1 < n && text[close + 1] == QLatin1Char('('))
                        ? _matching_close(text, close + 1, QLatin1Char('('), QLatin1Char(')'))
                        : -1;
    if (end < 0) {
      // A reference image or an unfinished one: keep the text, lose the image.
      out += QStringLiteral("\\!");
      continue;
    }
    // For "![a](imgs/x.png)" i is 0, close 3 and end 15, so this takes 10 characters from position
    // 5, and the alternative text is the one character at 2.
    const QString inside = text.mid(close + 2, end - close - 2);
    if (_is_allowed_image_destination(inside)) {
      const QString alt = text.mid(i + 2, close - i - 2);
      // Alternative text may itself contain images, so it goes through the same filter.
      out += QStringLiteral("![") + _drop_foreign_markdown_images_for_word(alt) + QStringLiteral("](") + inside +
             QLatin1Char(')');
    }
    // Continues after the closing parenthesis. A refused image has written nothing by then, so its
    // alternative text goes with it.
    i = end;
  }
  return out;
}

QString _prepare_markdown_for_word_pandoc(const QString& md_text) {
  if (md_text.isEmpty()) return md_text;
  // Tables go before the block pass, which would turn breaks and paragraphs inside cells into bare
  // newlines and tear the rows apart.
  QString s = _convert_html_tables_to_gfm_markdown(md_text);
  s = _convert_html_blocks_to_markdown(s);
  s = _convert_html_img_tags_to_markdown(s);
  s = _strip_generic_markdown_image_alt_for_word(s);
  s = _md_wrap_bare_latex_blocks_for_word(s);
  // The markers are HTML comments, so they are set only after the HTML passes are done.
  const WordProtectedTables protected_tables = _word_protect_gfm_pipe_tables(s);
  s = _normalize_markdown_math_for_export(protected_tables.text);
  s = _word_restore_gfm_pipe_tables(s, protected_tables.fragments);
  s = _strip_markdown_horizontal_rules(s);
  // Runs after the tables are back, so images inside cells are checked as well.
  return _drop_foreign_markdown_images_for_word(s);
}
