// The Markdown-to-HTML pipeline: protect code and tables, extract formulas, render with
// cmark-gfm, put the fragments back.
#include "convert/markdown_html.h"

#include <QRegularExpression>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <mutex>

extern "C" {
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
}

#include "convert/latex_cleanup.h"
#include "core/regex_util.h"

// Turns Markdown into an HTML body in two flavours that share one sequence of steps in build().
// Parts the renderer must not touch are converted early, stored in a Fragments list and replaced
// in the text by numbered markers; the remaining text goes through cmark-gfm, and restore_markers
// swaps the finished HTML back in. Later fragments may contain markers of earlier ones, so the
// steps have to append inner pieces first. The stylesheet below is also edited by literal text
// replacement in markdown_story_layout_css, so rewording a declaration it searches for makes that
// replacement a no-op.
const char* const OLVEN_MARKDOWN_STORY_CSS = R"CSS(
body { font-family: "Segoe UI", "Microsoft YaHei", "PingFang SC", sans-serif; font-size: 11pt; line-height: 1.55; color: #222; }
h1 { font-size: 1.65em; border-bottom: 1px solid #ccc; padding-bottom: 0.2em; margin-top: 0.6em; }
h2 { font-size: 1.35em; border-bottom: 1px solid #e8e8e8; padding-bottom: 0.15em; margin-top: 0.85em; }
h3 { font-size: 1.15em; margin-top: 0.75em; }
p { margin: 0.55em 0; }
ul, ol { margin: 0.5em 0 0.5em 1.2em; padding-left: 0.9em; }
li { margin: 0.25em 0; }
table { border-collapse: collapse; border-spacing: 0; width: auto; max-width: 100%; margin: 0.85em auto; font-size: 8pt; line-height: 1.28; table-layout: auto; }
th, td { border: 0.75pt solid #444; padding: 3px 5px; vertical-align: middle; text-align: inherit; word-wrap: break-word; overflow-wrap: anywhere; word-break: break-word; }
th { background: #f2f2f2; font-weight: 600; }
tr:nth-child(even) td { background: #fafafa; }
td .math-inline, th .math-inline { display: inline-block; max-width: 100%; vertical-align: middle; }
td .math-inline math, th .math-inline math { font-size: 1em; }
.olven-v { writing-mode: vertical-rl; text-orientation: mixed; max-height: 100%; margin: 0 auto; }
pre { background: #f6f8fa; border: 1px solid #e1e4e8; border-radius: 4px; padding: 10px 12px; overflow-wrap: anywhere; white-space: pre-wrap; font-size: 0.92em; }
code { font-family: Consolas, "Cascadia Mono", monospace; font-size: 0.92em; }
blockquote { border-left: 4px solid #ddd; margin: 0.6em 0; padding: 0.15em 0 0.15em 1em; color: #444; }
hr { border: none; border-top: 1px solid #ddd; margin: 1.2em 0; }
.math-display { margin: 0.85em 0; text-align: center; }
.math-inline { }
img { max-width: 100%; height: auto; }
.math-fallback { font-family: Consolas, monospace; background: #f9f9f9; padding: 2px 4px; }
del, s { text-decoration: line-through; color: #555; }
ul.contains-task-list, ol.contains-task-list { list-style: none; padding-left: 0.4em; }
li.task-list-item { list-style: none; margin: 0.3em 0; }
.task-list-item input[type="checkbox"] { margin: 0 0.35em 0 0; vertical-align: middle; }
dl { margin: 0.6em 0; }
dt { font-weight: 600; margin-top: 0.5em; }
dd { margin: 0.2em 0 0.5em 1.2em; }
.footnotes { font-size: 0.92em; border-top: 1px solid #ddd; margin-top: 1.5em; padding-top: 0.6em; }
.footnotes ol { padding-left: 1.4em; }
sup.footnote-ref a { text-decoration: none; color: #06c; }
a { color: #0969da; text-decoration: none; }
a:hover { text-decoration: underline; }
)CSS";

QString markdown_renderer_missing_message() {
  return QStringLiteral("缺少 Markdown 渲染器（cmark-gfm）或其扩展，无法转换 Markdown");
}

namespace {

// Makes \s, \d, \b and case folding in the patterns below follow Unicode properties instead of
// ASCII.
constexpr QRegularExpression::PatternOptions kUnicode = QRegularExpression::UseUnicodePropertiesOption;

// ---------------------------------------------------------------------------------------------
// The renderer: cmark-gfm with tables, strikethrough, task lists and footnotes. No autolink
// extension (no linkify). The extension set is looked up once; a parser is made per call, so
// any thread may render.

struct MdRenderer {
  // The four pointers refer to entries in cmark's own registry. They are looked up, not created,
  // so nothing here frees them.
  cmark_syntax_extension* table = nullptr;
  cmark_syntax_extension* strikethrough = nullptr;
  cmark_syntax_extension* tasklist = nullptr;
  // Attached for browser output alone, yet md_renderer demands it for both flavours, so a renderer
  // that exists can serve either.
  cmark_syntax_extension* tagfilter = nullptr;
};

// Double-checked creation: the usual call costs one atomic load, and the mutex is taken only until
// a lookup has succeeded. Returns null when an extension is absent; nothing is stored then, so the
// next call repeats the lookup.
const MdRenderer* md_renderer() {
  static std::atomic<const MdRenderer*> instance{nullptr};
  static std::mutex creating;
  if (const MdRenderer* r = instance.load(std::memory_order_acquire)) return r;
  std::lock_guard<std::mutex> guard(creating);
  // Another thread may have finished the lookup while this one waited for the mutex.
  if (const MdRenderer* r = instance.load(std::memory_order_acquire)) return r;
  cmark_gfm_core_extensions_ensure_registered();
  MdRenderer made;
  made.table = cmark_find_syntax_extension("table");
  made.strikethrough = cmark_find_syntax_extension("strikethrough");
  made.tasklist = cmark_find_syntax_extension("tasklist");
  made.tagfilter = cmark_find_syntax_extension("tagfilter");
  // Without tables the layout would be wrong; without the filter the browser flavour unsafe.
  // Either missing counts as a failed creation, tried again on the next use.
  if (!made.table || !made.strikethrough || !made.tasklist || !made.tagfilter) return nullptr;
  // Reached once, under the mutex and after the check above, so an incomplete set is never kept.
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the filled fields.
  static const MdRenderer kept = made;
  instance.store(&kept, std::memory_order_release);
  return &kept;
}

// Raw <object> and <embed> of the text are shown as text, as the tag filter does for
// <script>, <iframe>, <style> and the rest of its list.
void filter_object_embed(cmark_node* root) {
  // The lookahead demands a space, a slash, ">" or the end after the name, so <objects> is left
  // alone. The end counts because a literal can stop right after the tag name.
  OLVEN_RE(tag_re, "<(/?)(object|embed)(?=[\\s/>]|$)", kUnicode | QRegularExpression::CaseInsensitiveOption);
  cmark_iter* iter = cmark_iter_new(root);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    // Raw HTML lives in these two node types. The same characters in code or plain text are
    // escaped by the renderer anyway.
    if (type != CMARK_NODE_HTML_BLOCK && type != CMARK_NODE_HTML_INLINE) continue;
    const char* lit = cmark_node_get_literal(node);
    if (!lit) continue;
    const QString text = QString::fromUtf8(lit);
    if (!text.contains(tag_re)) continue;
    QString fixed = text;
    // Escaping the opening bracket is enough to turn the tag into text: "<object data=x>" becomes
    // "&lt;object data=x>", and "</embed>" becomes "&lt;/embed>".
    fixed.replace(tag_re, QStringLiteral("&lt;\\1\\2"));
    cmark_node_set_literal(node, fixed.toUtf8().constData());
  }
  cmark_iter_free(iter);
}

// Renders Markdown to HTML. `hard_breaks`: single line breaks become <br />; `filter`: raw
// HTML is passed through the tag filter (browser output).
bool md_render(const QString& md, bool hard_breaks, bool filter, QString* html) {
  // On failure the function returns false and leaves *html as it was; the output is written only
  // after cmark has delivered a string.
  const MdRenderer* r = md_renderer();
  if (!r) return false;
  // CMARK_OPT_UNSAFE keeps raw HTML. Without it cmark would drop the comment markers that stand
  // for the fragments, and the code blocks, tables and display formulas behind them would vanish.
  // The double-tilde option leaves a single "~" as a plain character.
  int options = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE;
  if (hard_breaks) options |= CMARK_OPT_HARDBREAKS;
  cmark_parser* parser = cmark_parser_new(options);
  if (!parser) return false;
  cmark_parser_attach_syntax_extension(parser, r->table);
  cmark_parser_attach_syntax_extension(parser, r->strikethrough);
  cmark_parser_attach_syntax_extension(parser, r->tasklist);
  if (filter) cmark_parser_attach_syntax_extension(parser, r->tagfilter);
  // Kept in a named variable because the pointer passed to the parser must stay valid during the
  // feed.
  const QByteArray utf8 = md.toUtf8();
  cmark_parser_feed(parser, utf8.constData(), static_cast<size_t>(utf8.size()));
  cmark_node* doc = cmark_parser_finish(parser);
  bool ok = false;
  if (doc) {
    if (filter) filter_object_embed(doc);
    // The extension list belongs to the parser and the tag filter is applied while rendering, so
    // the parser has to stay alive until this call is done.
    char* out = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
    if (out) {
      *html = QString::fromUtf8(out);
      // cmark allocates the string with its default C allocator, so it is released with free and
      // not delete.
      free(out);
      ok = true;
    }
    cmark_node_free(doc);
  }
  cmark_parser_free(parser);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Fragments and markers.

struct Fragments {
  // The position in this list is the number written into the marker. Entries are only appended, so
  // a number handed out earlier stays valid.
  QVector<QString> items;

  // The item is appended first, so size() - 1 is its own index: the first fragment gets
  // "<!--olvenp0-->". The blank lines on both sides make cmark see the comment as a separate HTML
  // block and end the paragraph before it.
  QString block(const QString& html) {
    items.append(html);
    return QStringLiteral("\n\n") + QLatin1String(_MD_PLACEHOLDER_PREFIX) + QString::number(items.size() - 1) +
           QStringLiteral("-->\n\n");
  }
  // Adds no line breaks, so the token can sit in the middle of a sentence or a table cell. It
  // shares the numbering with the block markers.
  QString inline_marker(const QString& html) {
    items.append(html);
    return QChar(_MD_INLINE_PLACEHOLDER_OPEN) + QStringLiteral("olvenp") + QString::number(items.size() - 1) +
           QChar(_MD_INLINE_PLACEHOLDER_CLOSE);
  }
};

// Puts fragment k where its marker stands, in one pass per text. A fragment holds only
// markers of lower indices, so expanding them in ascending order resolves nested ones.
QString restore_markers(const QString& html, const QVector<QString>& fragments) {
  // Three spellings of a marker: the plain comment, the same comment after the renderer escaped it
  // (for instance inside indented code), and the inline token between private-use characters.
  OLVEN_RE(marker_re,
           "<!--olvenp(\\d+)-->|&lt;!--olvenp(\\d+)--&gt;|\\x{E000}olvenp(\\d+)\\x{E001}", kUnicode);
  QVector<QString> expanded;
  expanded.reserve(fragments.size());
  // limit is the number of fragments already expanded. With fragment 0 a formula and fragment 1 a
  // table holding token 0, fragment 0 is built with limit 0, fragment 1 with limit 1 and the page
  // with limit 2. A fragment can therefore not insert itself or a later one, which rules out
  // endless expansion.
  const auto substitute = [&](const QString& text, int limit) {
    if (!text.contains(QLatin1String("olvenp"))) return text;
    QString out;
    out.reserve(text.size());
    int last = 0;
    auto it = marker_re.globalMatch(text);
    while (it.hasNext()) {
      const QRegularExpressionMatch m = it.next();
      QString digits = m.captured(1);
      if (digits.isEmpty()) digits = m.captured(2);
      if (digits.isEmpty()) digits = m.captured(3);
      bool ok = false;
      // Up to nine digits fit an int; a longer number is turned into -1 without being parsed.
      const int k = digits.size() <= 9 ? digits.toInt(&ok) : -1;
      // last is not moved here, so a marker with an unusable number is copied as ordinary text
      // together with the next stretch.
      if (!ok || k < 0 || k >= limit) continue;
      out += text.midRef(last, m.capturedStart() - last);
      out += expanded[k];
      last = m.capturedEnd();
    }
    out += text.midRef(last);
    return out;
  };
  for (int k = 0; k < fragments.size(); ++k) expanded.append(substitute(fragments[k], k));
  return substitute(html, fragments.size());
}

// ---------------------------------------------------------------------------------------------
// Pipeline steps.

enum class Flavour { Story, Browser };

// Both converters return HTML that goes straight into a fragment and is not seen by the Markdown
// renderer again.
QString convert_formula(const QString& tex, bool display, Flavour flavour) {
  return flavour == Flavour::Story ? _latex_to_mathml_for_story(tex, display) : _latex_to_mathjax_for_html(tex, display);
}

QString protect_fenced_code(const QString& text, Fragments& frags) {
  // Opening and closing fences must start a line, and the lazy body stops at the first closing
  // one. A fence that is never closed does not match and is left to cmark.
  OLVEN_RE(fence_re, "^```([^\\n]*)\\n(.*?)^```",
           kUnicode | QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
  QString out;
  int last = 0;
  auto it = fence_re.globalMatch(text);
  if (!it.hasNext()) return text;
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += text.midRef(last, m.capturedStart() - last);
    // The body runs up to the closing fence and so ends in a line break. "```cpp", "int a;", an
    // empty line and "```" give the body "int a;" and the class language-cpp.
    QString body = m.captured(2);
    while (body.endsWith(QLatin1Char('\n'))) body.chop(1);
    const QString info = m.captured(1).trimmed();
    // The info string comes from the document and lands inside a quoted attribute, so it is
    // escaped like the body.
    const QString cls = info.isEmpty() ? QString() : QStringLiteral(" class=\"language-") + _md_html_escape(info) + QLatin1Char('"');
    out += frags.block(QStringLiteral("<pre><code") + cls + QLatin1Char('>') + _md_html_escape(body) +
                       QStringLiteral("</code></pre>"));
    last = m.capturedEnd();
  }
  out += text.midRef(last);
  return out;
}

// \( .. \) within one line, then single-dollar formulas: inline markers.
QString extract_inline_formulas(const QString& text, Flavour flavour, Fragments& frags) {
  // The dot does not match a line break here, which keeps a \( .. \) formula within its line.
  OLVEN_RE(paren_re, "\\\\\\((.*?)\\\\\\)", kUnicode);
  // The look-arounds refuse a dollar sign that touches another one. In "$a$ and $$b$$" the first
  // pair is a formula, while the double ones stay as they are.
  OLVEN_RE(dollar_re, "(?<!\\$)\\$(?!\\$)([^$\\n]+?)\\$(?!\\$)", kUnicode);
  QString s = text;
  // The passes run in this order so that a dollar sign inside \( .. \) is already hidden behind a
  // token when the second pass pairs dollars.
  for (const QRegularExpression* re : {&paren_re, &dollar_re}) {
    if (!s.contains(re == &paren_re ? QStringLiteral("\\(") : QStringLiteral("$"))) continue;
    QString out;
    int last = 0;
    auto it = re->globalMatch(s);
    while (it.hasNext()) {
      const QRegularExpressionMatch m = it.next();
      out += s.midRef(last, m.capturedStart() - last);
      out += frags.inline_marker(convert_formula(m.captured(1), false, flavour));
      last = m.capturedEnd();
    }
    out += s.midRef(last);
    s = out;
  }
  return s;
}

// Skips the second half of each surrogate pair, so a character outside the basic plane counts as
// one although it takes two UTF-16 units.
int code_points(const QStringRef& s) {
  int n = 0;
  for (int i = 0; i < s.size(); ++i)
    if (!s.at(i).isLowSurrogate()) ++n;
  return n;
}

// Moves each formula between open and close into a block fragment. In "a $$x$$ b" the opener is at
// 2, the body at 4 and the closer at 5, so one character is converted and the scan resumes at 7.
// The positions of the next closer and next marker are cached, which avoids searching the same
// stretch again for each opener.
QString extract_display_formulas(const QString& text, const QString& open, const QString& close, Flavour flavour,
                                 Fragments& frags) {
  if (!text.contains(open)) return text;
  const QString prefix = QLatin1String(_MD_PLACEHOLDER_PREFIX);
  QString out;
  out.reserve(text.size());
  int pos = 0;
  int closer = -1;  // cached: the first closer at or after the current body
  int marker = -1;  // cached: the first placeholder at or after the current body (-1: none)
  bool marker_known = false;
  while (true) {
    const int start = text.indexOf(open, pos);
    if (start < 0) break;
    const int body = start + open.size();
    // Searched again only once the body has passed the cached closer; until then the cached one is
    // still the first.
    if (closer < body) closer = text.indexOf(close, body);
    if (closer < 0) break;  // no opener from here on has a closer
    if (!marker_known || (marker >= 0 && marker < body)) {
      marker = text.indexOf(prefix, body);
      marker_known = true;
    }
    const int span = closer - body;
    // A placeholder between the delimiters means they enclose a code block or table. Converting
    // that stretch would hand the marker to the formula converter, so the opener is treated as
    // plain text.
    bool keep = (marker >= 0 && marker < closer);
    // UTF-16 units bound the code points from above and at most double them.
    if (!keep && span > _MD_DISPLAY_MATH_MAX_CHARS)
      keep = span > 2 * _MD_DISPLAY_MATH_MAX_CHARS || code_points(text.midRef(body, span)) > _MD_DISPLAY_MATH_MAX_CHARS;
    // Only the opener is copied and the scan goes on right behind it, so a formula that begins
    // inside the skipped stretch is still found. With "$$" the former closer can become the next
    // opener.
    if (keep) {
      out += text.midRef(pos, body - pos);
      pos = body;
      continue;
    }
    out += text.midRef(pos, start - pos);
    out += frags.block(convert_formula(text.mid(body, span), true, flavour));
    pos = closer + close.size();
  }
  out += text.midRef(pos);
  return out;
}

// Joining the returned lines gives back the exact text. "a\nb" yields "a\n" and "b"; a final line
// break does not add an empty line.
QStringList split_keep_ends(const QString& text) {
  QStringList lines;
  int start = 0;
  while (start < text.size()) {
    const int nl = text.indexOf(QLatin1Char('\n'), start);
    if (nl < 0) {
      lines.append(text.mid(start));
      break;
    }
    lines.append(text.mid(start, nl + 1 - start));
    start = nl + 1;
  }
  return lines;
}

bool is_blank(const QString& line) { return line.trimmed().isEmpty(); }

// Collects runs of neighbouring table lines, renders each run by itself and stores it as a block
// fragment. A delimiter row is not required; cmark decides whether the run is a table or a
// paragraph.
QString protect_tables(const QString& text, Flavour flavour, Fragments& frags) {
  if (!text.contains(QLatin1Char('|'))) return text;
  const QStringList lines = split_keep_ends(text);
  QString out;
  out.reserve(text.size());
  int i = 0;
  while (i < lines.size()) {
    if (!_md_story_is_table_row_line(lines[i])) {
      out += lines[i++];
      continue;
    }
    int j = i;
    while (j < lines.size() && !is_blank(lines[j]) &&
           (_md_story_is_table_row_line(lines[j]) || _md_story_is_table_separator_line(lines[j])))
      ++j;
    // A lone line with a "|" cannot be a table, which needs a header and a delimiter row, so it
    // stays in the running text.
    if (j - i == 1) {
      out += lines[i++];
      continue;
    }
    QString run;
    for (int k = i; k < j; ++k) run += lines[k];
    while (run.endsWith(QLatin1Char('\n')) || run.endsWith(QLatin1Char('\r'))) run.chop(1);
    // Cell formulas are MathML in both flavours; the browser output is still tag-filtered.
    run = extract_inline_formulas(run, Flavour::Story, frags);
    // The formulas of the run are tokens by now, so a "|" inside one, as in $|x|$, does not split
    // the cell. Their fragments also precede the table's own, as restore_markers requires.
    QString html;
    md_render(run, false, flavour == Flavour::Browser, &html);
    out += frags.block(html.trimmed());
    i = j;
  }
  return out;
}

QString protect_digit_ranges(const QString& text) {
  // "10~20" gets a full-width tilde, U+FF5E. In "5~~6" neither tilde has a digit on its left and a
  // digit or sign on its right, so strikethrough marks are unaffected.
  OLVEN_RE(range_re, "(?<=[0-9])~(?=[0-9+\\-])", kUnicode);
  if (!text.contains(QLatin1Char('~'))) return text;
  QString s = text;
  s.replace(range_re, QString(QChar(0xFF5E)));
  return s;
}

// ---------------------------------------------------------------------------------------------
// Definition lists ("Term" then ": definition" lines), which cmark-gfm lacks: each list becomes
// a block fragment whose terms and definitions are rendered inline.

bool is_definition_line(const QString& line) {
  // Up to three leading spaces are accepted; a fourth is not skipped, so the colon test fails. The
  // colon needs a space or tab behind it, so ":smile:" is not a definition.
  int i = 0;
  while (i < line.size() && i < 3 && line[i] == QLatin1Char(' ')) ++i;
  return i + 1 < line.size() && line[i] == QLatin1Char(':') &&
         (line[i + 1] == QLatin1Char(' ') || line[i + 1] == QLatin1Char('\t'));
}

bool is_term_line(const QString& line) {
  // Four spaces or a tab start indented code in Markdown, so such a line is not a term.
  if (is_blank(line) || line.startsWith(QLatin1String("    ")) || line.startsWith(QLatin1Char('\t'))) return false;
  const QString t = line.trimmed();
  // Markers, headings and quotes are blocks of their own and must not be swallowed into a <dt>.
  return !t.startsWith(QLatin1String(_MD_PLACEHOLDER_PREFIX)) && !t.startsWith(QLatin1Char('#')) &&
         !t.startsWith(QLatin1Char('>')) && !is_definition_line(line);
}

// Renders a short piece and removes the paragraph around it, so "a" comes back as "a" and not
// "<p>a</p>". With a second paragraph the tags stay, since cutting the outer pair would leave
// unbalanced ones.
QString render_inline(const QString& md, bool hard_breaks, bool filter) {
  QString html;
  md_render(md, hard_breaks, filter, &html);
  html = html.trimmed();
  // 7 is the length of "<p>" plus "</p>": for "<p>a</p>" the size is 8, so one character is taken
  // from position 3.
  if (html.startsWith(QLatin1String("<p>")) && html.endsWith(QLatin1String("</p>")) &&
      html.indexOf(QLatin1String("<p>"), 3) < 0)
    html = html.mid(3, html.size() - 7);
  return html;
}

QString protect_definition_lists(const QString& text, Flavour flavour, Fragments& frags) {
  if (!text.contains(QLatin1Char(':'))) return text;
  const QStringList lines = split_keep_ends(text);
  const bool browser = flavour == Flavour::Browser;
  QString out;
  int i = 0;
  while (i < lines.size()) {
    // A list must open the text or follow a blank line; otherwise the last line of a paragraph
    // could be taken for a term.
    const bool starts = i + 1 < lines.size() && (i == 0 || is_blank(lines[i - 1])) && is_term_line(lines[i]) &&
                        is_definition_line(lines[i + 1]);
    if (!starts) {
      out += lines[i++];
      continue;
    }
    QString html = QStringLiteral("<dl>\n");
    // Goes on while another term with a definition follows directly. A blank line is not a term,
    // so it ends this <dl>.
    while (i + 1 < lines.size() && is_term_line(lines[i]) && is_definition_line(lines[i + 1])) {
      html += QStringLiteral("<dt>") + render_inline(lines[i].trimmed(), browser, browser) + QStringLiteral("</dt>\n");
      ++i;
      while (i < lines.size() && is_definition_line(lines[i])) {
        QString def = lines[i].trimmed().mid(1).trimmed();
        ++i;
        // Indented lines continue the definition.
        while (i < lines.size() && !is_blank(lines[i]) && !is_definition_line(lines[i]) &&
               (lines[i].startsWith(QLatin1String("  ")) || lines[i].startsWith(QLatin1Char('\t')))) {
          // The line break is kept, so the browser flavour renders it as <br /> and the Story
          // flavour as a soft break.
          def += QLatin1Char('\n') + lines[i].trimmed();
          ++i;
        }
        html += QStringLiteral("<dd>") + render_inline(def, browser, browser) + QStringLiteral("</dd>\n");
      }
    }
    html += QStringLiteral("</dl>");
    out += frags.block(html);
  }
  return out;
}

// Runs the steps in a fixed order, each one hiding its result from those after it. ok becomes true
// only at the end; both error exits return the same message.
MarkdownHtmlResult build(const QString& md_text, Flavour flavour) {
  MarkdownHtmlResult result;
  // Checked before the work starts, because the table and definition steps render through
  // md_render as well.
  if (!md_renderer()) {
    result.error = markdown_renderer_missing_message();
    return result;
  }
  Fragments frags;
  // First, so that dollars, pipes and colons inside code are not read as formulas, tables or
  // definitions.
  QString text = protect_fenced_code(md_text, frags);
  text = _md_wrap_bare_latex_blocks(text);
  text = _normalize_markdown_math_for_export(text);
  text = protect_tables(text, flavour, frags);
  // Display formulas go before the inline ones, and tables before both, since cells need their
  // formulas as inline tokens within the row.
  text = extract_display_formulas(text, QStringLiteral("$$"), QStringLiteral("$$"), flavour, frags);
  text = extract_display_formulas(text, QStringLiteral("\\["), QStringLiteral("\\]"), flavour, frags);
  text = extract_inline_formulas(text, flavour, frags);
  // Runs once tables and formulas are markers, so a tilde inside them keeps its ASCII form.
  text = protect_digit_ranges(text);
  // Last of the protecting steps: its fragments may hold inline tokens, which must already have
  // lower numbers.
  text = protect_definition_lists(text, flavour, frags);
  QString html;
  const bool browser = flavour == Flavour::Browser;
  if (!md_render(text, browser, browser, &html)) {
    result.error = markdown_renderer_missing_message();
    return result;
  }
  // Works on the rendered page before the fragments return, so markup inside fragments is not
  // scanned.
  html = _md_add_task_list_classes(html);
  result.html = restore_markers(html, frags.items);
  result.ok = true;
  return result;
}

}  // namespace

bool _md_story_is_table_row_line(const QString& line) {
  // Block markers begin with "<!--", so one standing next to table lines ends the run and is not
  // drawn into it.
  const QString t = line.trimmed();
  return !t.isEmpty() && t.contains(QLatin1Char('|')) && !t.startsWith(QLatin1String("<!--"));
}

bool _md_story_is_table_separator_line(const QString& line) {
  // The repeated group asks for a further column: "| --- | ---: |" matches, "|---|" does not.
  OLVEN_RE(sep_re, "^\\|?\\s*:?-{3,}:?\\s*(?:\\|\\s*:?-{3,}:?\\s*)+\\|?\\s*$", kUnicode);
  const QString t = line.trimmed();
  return t.contains(QLatin1Char('|')) && sep_re.match(t).hasMatch();
}

QString _md_add_task_list_classes(const QString& html) {
  // cmark-gfm writes a task item as <li><input type="checkbox" ...>; the list that holds one is
  // the innermost open <ul>/<ol> before it.
  if (!html.contains(QLatin1String("type=\"checkbox\""))) return html;
  // The lookahead keeps <link> from being read as <li>.
  OLVEN_RE(tag_re, "<(/?)(ul|ol|li)(?=[\\s>])[^>]*>", kUnicode);
  OLVEN_RE(task_re, "^\\s*(?:<p>)?\\s*<input type=\"checkbox\"", kUnicode);
  struct Open {
    // Just behind the three characters "<ul" or "<ol".
    int insert_at;  // where a class attribute goes in the list's start tag
    bool has_task;
    bool has_class;
  };
  QVector<Open> lists;
  QVector<QPair<int, QString>> inserts;  // position, text
  auto it = tag_re.globalMatch(html);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    const bool closing = !m.captured(1).isEmpty();
    const QString tag = m.captured(2);
    if (tag == QLatin1String("li")) {
      if (closing) continue;
      const int after = m.capturedEnd();
      // The check box must come first in the item, after an optional <p>, so a short window behind
      // the tag is enough to look at.
      if (!task_re.match(html.mid(after, 80)).hasMatch()) continue;
      // An <li> that already has attributes gets no second class, but its list is marked all the
      // same.
      if (m.captured(0) == QLatin1String("<li>")) inserts.append({m.capturedStart() + 3, QStringLiteral(" class=\"task-list-item\"")});
      if (!lists.isEmpty()) lists.last().has_task = true;
      continue;
    }
    if (!closing) {
      lists.append({m.capturedStart() + 3, false, m.captured(0).contains(QLatin1String("class="))});
    } else if (!lists.isEmpty()) {
      // The class is decided when the list closes, because only then have its items been seen. An
      // inner list is popped before the outer one goes on, so the mark stays with the innermost
      // list.
      const Open o = lists.takeLast();
      if (o.has_task && !o.has_class) inserts.append({o.insert_at, QStringLiteral(" class=\"contains-task-list\"")});
    }
  }
  // Inserting from the back keeps the earlier positions valid. For "<ul>\n<li><input" the inserts
  // are at 8 and 3; doing 3 first would shift 8.
  std::sort(inserts.begin(), inserts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  QString out = html;
  for (const auto& ins : inserts) out.insert(ins.first, ins.second);
  return out;
}

MarkdownHtmlResult build_markdown_html_for_story(const QString& md_text) { return build(md_text, Flavour::Story); }

MarkdownHtmlResult build_markdown_html_for_browser(const QString& md_text) { return build(md_text, Flavour::Browser); }
