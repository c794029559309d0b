// The allow-list filter of exported HTML fragments.
#include "export/export_html_allow_list.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include "core/regex_util.h"

namespace {

// Elements dropped together with everything inside them.
const QSet<QString>& _dropped_with_content() {
  // The names are lower case because _parse_tag lowers a tag's name before it is looked up. This
  // set is asked before the allow-list and for start tags only; a stray end tag such as
  // "</script>" goes because _allowed() lacks the name.
  static const QSet<QString> s = {"script", "style",  "iframe",  "object",  "embed", "template", "noscript",
                                  "textarea", "title", "xmp",    "noembed", "noframes", "frameset", "frame",
                                  "applet", "svg",    "select",  "button",  "head",  "plaintext"};
  return s;
}

// These have no content and no end tag, so sanitize_export_html drops an end tag such as "</br>"
// and _allowed_start_tag keeps their closing slash.
const QSet<QString>& _void_elements() {
  static const QSet<QString> s = {"br", "hr", "img", "col", "input", "wbr"};
  return s;
}

// Allowed elements and their attributes (besides the common ones).
const QHash<QString, QSet<QString>>& _allowed() {
  // Built once, at the first call. An element with an empty set still takes the common attributes;
  // an element missing here loses its tags but keeps its text, so "<font>x</font>" becomes "x".
  static const QHash<QString, QSet<QString>> m = [] {
    QHash<QString, QSet<QString>> a;
    for (const char* e : {"p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "li", "blockquote", "pre",
                          "code", "em", "strong", "b", "i", "u", "s", "del", "ins", "sub", "sup", "mark", "small",
                          "span", "div", "section", "figure", "figcaption", "table", "thead", "tbody", "tfoot",
                          "tr", "caption", "colgroup", "dl", "dt", "dd", "wbr", "center"})
      a.insert(QString::fromLatin1(e), {});
    a.insert("ol", {"start", "type"});
    a.insert("th", {"colspan", "rowspan", "align", "scope"});
    a.insert("td", {"colspan", "rowspan", "align"});
    a.insert("col", {"span"});
    a.insert("img", {"src", "alt", "width", "height"});
    a.insert("a", {"href"});
    a.insert("input", {"type", "checked", "disabled"});
    // One set serves all the formula elements. It holds no linking or event attribute, and xmlns
    // is also checked by value in _allowed_start_tag.
    const QSet<QString> math_attrs = {"display", "xmlns", "mathvariant", "stretchy", "fence", "separator", "lspace",
                                      "rspace", "accent", "accentunder", "columnalign", "rowalign", "linethickness",
                                      "notation", "encoding", "open", "close", "separators", "width", "height",
                                      "depth", "scriptlevel", "displaystyle", "minsize", "maxsize",
                                      "movablelimits", "symmetric", "largeop", "form", "columnspan", "rowspan"};
    for (const char* e : {"math", "mrow", "mi", "mn", "mo", "ms", "mtext", "mspace", "msup", "msub", "msubsup",
                          "mfrac", "msqrt", "mroot", "munder", "mover", "munderover", "mtable", "mtr", "mtd",
                          "mlabeledtr", "mstyle", "mpadded", "mphantom", "menclose", "mfenced", "semantics",
                          "annotation", "merror", "mmultiscripts", "mprescripts", "none"})
      a.insert(QString::fromLatin1(e), math_attrs);
    return a;
  }();
  return m;
}

const QSet<QString>& _common_attributes() {
  static const QSet<QString> s = {"class", "id", "title", "lang", "dir"};
  return s;
}

// Escapes the double quote as well as "<", ">" and "&", which the caller needs because it writes
// each value between double quotes.
QString _escape_attribute(const QString& v) { return v.toHtmlEscaped(); }

// True for code points the output must not carry. The last test catches the final two code points
// of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, and so is 0x1FFFE & 0xFFFE.
bool _noncharacter_or_control(uint c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// An entity reference at `i` ("&name;", "&#digits;", "&#xhex;"): its length, else 0.
int _entity_length(const QString& s, int i) {
  OLVEN_RE(entity_re, "&(?:[A-Za-z][A-Za-z0-9]{1,31}|#[0-9]{1,7}|#[xX][0-9A-Fa-f]{1,6});",
           QRegularExpression::NoPatternOption);
  // Anchored at `i`, so a reference further on does not count for this "&". The semicolon is
  // required: "&copy" gives 0 and its "&" is escaped by the caller.
  const QRegularExpressionMatch m = entity_re.match(s, i, QRegularExpression::NormalMatch,
                                                    QRegularExpression::AnchoredMatchOption);
  return m.hasMatch() ? m.capturedLength(0) : 0;
}

// Hyphen and colon belong to the name, so "annotation-xml" is looked up whole and does not pass as
// "annotation".
bool _name_char(QChar c) {
  return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
         (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char(':') ||
         c == QLatin1Char('_');
}

// The name is in lower case, the value is still as written in the source, references included.
// has_value tells a bare "checked" from "checked=\"\"".
struct Attribute {
  QString name;
  QString value;
  bool has_value = false;
};

// Parses a tag from `i` (at "<"); false when it is no tag. `end` is past ">".
bool _parse_tag(const QString& s, int i, bool* closing, QString* name, QList<Attribute>* attrs, bool* self_closing,
                int* end) {
  const int n = s.size();
  int k = i + 1;
  *closing = k < n && s[k] == QLatin1Char('/');
  if (*closing) ++k;
  // An ASCII letter must follow "<" or "</" directly; in "a < b" the space makes this no tag.
  if (k >= n || !s[k].isLetter() || s[k].unicode() > 0x7F) return false;
  const int name_start = k;
  while (k < n && _name_char(s[k])) ++k;
  *name = s.mid(name_start, k - name_start).toLower();
  *self_closing = false;
  attrs->clear();
  for (;;) {
    while (k < n && (s[k].isSpace() || s[k] == QLatin1Char('/'))) {
      // A slash counts as self-closing only when nothing but spaces or slashes follow it before
      // ">"; an attribute after it resets the flag.
      if (s[k] == QLatin1Char('/')) *self_closing = true;
      ++k;
    }
    if (k >= n) return false;
    if (s[k] == QLatin1Char('>')) {
      *end = k + 1;
      return true;
    }
    *self_closing = false;
    Attribute a;
    const int a_start = k;
    while (k < n && !s[k].isSpace() && s[k] != QLatin1Char('=') && s[k] != QLatin1Char('>') &&
           s[k] != QLatin1Char('/'))
      ++k;
    // Only a "=" without a name gets here, as the other stops were handled above. Without the step
    // forward the loop would never end.
    if (k == a_start) {
      ++k;  // a stray character: skip it
      continue;
    }
    a.name = s.mid(a_start, k - a_start).toLower();
    while (k < n && s[k].isSpace()) ++k;
    if (k < n && s[k] == QLatin1Char('=')) {
      ++k;
      while (k < n && s[k].isSpace()) ++k;
      if (k >= n) return false;
      a.has_value = true;
      // A quoted value may contain ">" without ending the tag. With no closing quote the whole is
      // no tag, and the caller escapes its "<".
      if (s[k] == QLatin1Char('"') || s[k] == QLatin1Char('\'')) {
        const QChar q = s[k];
        const int close = s.indexOf(q, k + 1);
        if (close < 0) return false;
        a.value = s.mid(k + 1, close - k - 1);
        k = close + 1;
      } else {
        // An unquoted value ends only at a space or ">", so in "<a href=#x/>" the value is "#x/"
        // and the tag is not self-closing.
        const int v_start = k;
        while (k < n && !s[k].isSpace() && s[k] != QLatin1Char('>')) ++k;
        a.value = s.mid(v_start, k - v_start);
      }
    }
    attrs->push_back(a);
  }
}

QString _decoded_attribute(const QString& v) {
  // The references an address may hide behind ("jav&#x61;script:"); the value is checked and
  // written decoded.
  QString out = v;
  // The semicolon is optional in both numeric patterns, as browsers also accept references without
  // it.
  OLVEN_RE(num_re, "&#([0-9]{1,7});?", QRegularExpression::NoPatternOption);
  OLVEN_RE(hex_re, "&#[xX]([0-9A-Fa-f]{1,6});?", QRegularExpression::NoPatternOption);
  out = replace_each_match(out, num_re, [](const QRegularExpressionMatch& m) {
    return QString::fromUcs4(std::u32string(1, char32_t(m.captured(1).toUInt())).c_str());
  });
  out = replace_each_match(out, hex_re, [](const QRegularExpressionMatch& m) {
    return QString::fromUcs4(std::u32string(1, char32_t(m.captured(1).toUInt(nullptr, 16))).c_str());
  });
  out.replace(QLatin1String("&colon;"), QLatin1String(":"));
  out.replace(QLatin1String("&quot;"), QLatin1String("\""));
  out.replace(QLatin1String("&apos;"), QLatin1String("'"));
  out.replace(QLatin1String("&lt;"), QLatin1String("<"));
  out.replace(QLatin1String("&gt;"), QLatin1String(">"));
  // Replaced last, so that "&amp;lt;" becomes the text "&lt;" and is not decoded a second time to
  // "<".
  out.replace(QLatin1String("&amp;"), QLatin1String("&"));
  return out;
}

// The start tag as the allow-list keeps it; empty when the element goes.
QString _allowed_start_tag(const QString& name, const QList<Attribute>& attrs, bool self_closing) {
  const auto it = _allowed().constFind(name);
  if (it == _allowed().constEnd()) return QString();
  QString out = QLatin1Char('<') + name;
  bool has_src = false;
  for (const Attribute& a : attrs) {
    if (!_common_attributes().contains(a.name) && !it->contains(a.name)) continue;
    const QString value = _decoded_attribute(a.value).trimmed();
    if (a.name == QLatin1String("src")) {
      // A refused address only skips the attribute here; has_src then stays false and the image is
      // dropped after the loop.
      if (!is_export_own_image_src(value)) continue;
      has_src = true;
    }
    // The element stays without its link: "<a href=\"page.html\">x</a>" becomes "<a>x</a>".
    if (a.name == QLatin1String("href") && !value.startsWith(QLatin1Char('#'))) continue;
    if (a.name == QLatin1String("xmlns") && value != QLatin1String("http://www.w3.org/1998/Math/MathML")) continue;
    if (name == QLatin1String("input") && a.name == QLatin1String("type") &&
        value.compare(QLatin1String("checkbox"), Qt::CaseInsensitive) != 0)
      return QString();
    // Written as it was checked.
    out += QLatin1Char(' ') + a.name;
    if (a.has_value) out += QStringLiteral("=\"") + _escape_attribute(_decoded_attribute(a.value)) + QLatin1Char('"');
  }
  if (name == QLatin1String("img") && !has_src) return QString();
  if (name == QLatin1String("input")) {
    // An input without a type is a text field by default, so the type must be present, not merely
    // unobjectionable.
    const bool checkbox = std::any_of(attrs.begin(), attrs.end(), [](const Attribute& a) {
      return a.name == QLatin1String("type") && a.value.compare(QLatin1String("checkbox"), Qt::CaseInsensitive) == 0;
    });
    if (!checkbox) return QString();
  }
  // On other elements HTML ignores the slash, so "<div/>" is written as the open tag it is, while
  // "<br/>" becomes "<br />" and "<mspace/>" keeps its slash.
  if (self_closing && _void_elements().contains(name)) out += QStringLiteral(" /");
  else if (self_closing && name.startsWith(QLatin1Char('m'))) out += QStringLiteral("/");
  out += QLatin1Char('>');
  return out;
}

}  // namespace

// Exactly one path segment may follow "imgs/". Excluding "%" keeps out encoded separators such as
// "%2F", and ".." is refused anywhere, so "imgs/a..b.png" fails too.
bool is_export_own_image_src(const QString& src) {
  OLVEN_RE(own_re, "^imgs/[^/\\\\:?#%\\s\"'<>]+$", QRegularExpression::UseUnicodePropertiesOption);
  return own_re.match(src).hasMatch() && !src.contains(QLatin1String(".."));
}

// One pass from left to right, where each branch moves `i` forward. Tags are never copied from the
// input but rebuilt from the parsed name and attributes. End tags are not matched with start tags,
// so unbalanced input stays unbalanced.
QString sanitize_export_html(const QString& html) {
  QString out;
  out.reserve(html.size());
  const int n = html.size();
  QString name;
  QList<Attribute> attrs;
  for (int i = 0; i < n;) {
    const QChar c = html[i];
    if (c == QLatin1Char('<')) {
      if (html.midRef(i, 4) == QLatin1String("<!--")) {
        // A comment that never closes takes the rest of the input with it, as does an open
        // declaration below.
        const int close = html.indexOf(QLatin1String("-->"), i + 4);
        i = close < 0 ? n : close + 3;
        continue;
      }
      // Declarations and processing instructions end at the first ">", so "<![CDATA[a>b]]>" leaves
      // "b]]&gt;" as text.
      if (i + 1 < n && (html[i + 1] == QLatin1Char('!') || html[i + 1] == QLatin1Char('?'))) {
        const int close = html.indexOf(QLatin1Char('>'), i + 2);
        i = close < 0 ? n : close + 1;
        continue;
      }
      bool closing = false, self_closing = false;
      int end = 0;
      if (!_parse_tag(html, i, &closing, &name, &attrs, &self_closing, &end)) {
        // Only the "<" is used up; what follows it is read again as ordinary text.
        out += QStringLiteral("&lt;");
        ++i;
        continue;
      }
      if (!closing && _dropped_with_content().contains(name)) {
        // Up to the matching end tag, or to the end when there is none.
        const QRegularExpression close_re(QStringLiteral("</\\s*") + name + QStringLiteral("\\b[^>]*>"),
                                          QRegularExpression::CaseInsensitiveOption);
        // The first end tag ends the removal, nested elements of the same name are not counted.
        // What comes after it goes through the filter like any other input.
        const QRegularExpressionMatch m = close_re.match(html, end);
        i = (self_closing || !m.hasMatch()) ? (self_closing ? end : n) : m.capturedEnd(0);
        continue;
      }
      if (closing) {
        if (_allowed().contains(name) && !_void_elements().contains(name)) out += QStringLiteral("</") + name + '>';
      } else {
        out += _allowed_start_tag(name, attrs, self_closing);
      }
      i = end;
      continue;
    }
    if (c == QLatin1Char('>')) {
      out += QStringLiteral("&gt;");
      ++i;
      continue;
    }
    if (c == QLatin1Char('&')) {
      const int len = _entity_length(html, i);
      if (len > 0) {
        // A complete reference is copied as it is, so "&amp;" does not turn into "&amp;amp;",
        // while the bare "&" in "A&B" is escaped.
        out += html.midRef(i, len);
        i += len;
      } else {
        out += QStringLiteral("&amp;");
        ++i;
      }
      continue;
    }
    // The pair is joined before the test, since neither half shows that D83F DFFF is the
    // noncharacter U+1FFFF.
    if (c.isHighSurrogate() && i + 1 < n && html[i + 1].isLowSurrogate()) {
      if (!_noncharacter_or_control(QChar::surrogateToUcs4(c, html[i + 1]))) out += html.midRef(i, 2);
      i += 2;
      continue;
    }
    // Half a surrogate pair is dropped, as it has no valid UTF-8 form.
    if (!c.isSurrogate() && !_noncharacter_or_control(c.unicode())) out += c;
    ++i;
  }
  return out;
}
