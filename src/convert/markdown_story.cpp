// Markdown to PDF through the Story layout, with the olven_md_story_cache naming.
#include "convert/markdown_story.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QRegularExpression>
#include <QUrl>
#include <QTextCodec>
#include <QXmlStreamReader>

#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "convert/conversion_cache.h"
#include "convert/conversion_precheck.h"
#include "convert/convert_text.h"
#include "convert/markdown_html.h"
#include "convert/mupdf_context.h"
#include "platform/capabilities.h"
#include "core/regex_util.h"
#include "core/temp_dir.h"

namespace markdown_story_cache {

// Condenses the state of the imgs folder beside the Markdown file into a short string for the
// cache name, so that a changed picture leads to a new PDF. The file contents are not read: name,
// size and modification time stand for them. The words noimg, err and empty cover a missing
// folder, one that cannot be read and one without usable files.
QString _markdown_sidecar_imgs_fingerprint(const QString& md_path) {
  try {
    const QString folder = QFileInfo(QFileInfo(md_path).absoluteFilePath()).absolutePath() + QStringLiteral("/imgs");
    const QByteArray folder_bytes = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(folder_bytes.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return QStringLiteral("noimg");
    DIR* dir = ::opendir(folder_bytes.constData());
    if (!dir) return QStringLiteral("err");
    // Raw name bytes: UTF-8 byte order is code-point order, and undecodable names pass unchanged.
    std::vector<QByteArray> names;
    // Skipping names with a leading dot also drops the "." and ".." entries.
    while (dirent* entry = ::readdir(dir)) {
      const QByteArray name(entry->d_name);
      if (name.isEmpty() || name.startsWith('.')) continue;
      names.push_back(name);
    }
    ::closedir(dir);
    // readdir returns entries in no particular order; without sorting, the same folder could give
    // different fingerprints.
    std::sort(names.begin(), names.end());
    QList<QByteArray> rows;
    for (const QByteArray& name : names) {
      struct stat est {};
      // An entry that cannot be examined, such as a dangling link, is passed over and does not
      // fail the whole fingerprint. Subfolders are dropped by the next test and are not searched.
      if (::stat((folder_bytes + '/' + name).constData(), &est) != 0) continue;
      if (!S_ISREG(est.st_mode)) continue;
      // Whole nanoseconds: 2 s and 5 ns become 2000000005, so two writes within one second can
      // still be told apart.
      const long long ns = static_cast<long long>(est.st_mtim.tv_sec) * 1000000000LL + est.st_mtim.tv_nsec;
      rows.append(name + '\t' + QByteArray::number(static_cast<long long>(est.st_size)) + '\t' + QByteArray::number(ns));
    }
    if (rows.isEmpty()) return QStringLiteral("empty");
    const QByteArray digest = QCryptographicHash::hash(rows.join('\n'), QCryptographicHash::Md5).toHex();
    // 16 hex digits are the first 8 bytes of the digest, which keeps the file name short.
    return QString::fromLatin1(digest.left(16));
  } catch (...) {
    return QStringLiteral("err");
  }
}

// Builds the name from the cache version, the content digest, the modification time and the image
// fingerprint, so a change in one of them points to another file. It computes the path and does
// not check that a PDF exists there. An empty result means the source could not be examined.
QString markdown_story_cache_path(const QString& md_path, QString* error) {
  const QString abs = QFileInfo(md_path).absoluteFilePath();
  const std::optional<qint64> mtime = conversion_file_mtime(abs, error);
  // Tests whether a value is present, not whether it is zero, so a modification time of 0 is
  // accepted.
  if (!mtime) return QString();
  const std::optional<QString> md5 = conversion_file_md5(abs, error);
  if (!md5) return QString();
  // All four values go into one arg() call, which replaces the placeholders in a single pass.
  const QString name = QStringLiteral("md_%1_%2_%3_%4.pdf")
                           .arg(QLatin1String(MARKDOWN_STORY_CACHE_VER), *md5, QString::number(*mtime),
                                _markdown_sidecar_imgs_fingerprint(abs));
  return olven_temp_dir() + QLatin1Char('/') + QLatin1String(MARKDOWN_STORY_CACHE_DIR) + QLatin1Char('/') + name;
}

// Returns the path of a usable PDF, or an empty string when there is no MuPDF support, the source
// cannot be examined or the file is not current. The caller cannot tell these cases apart and
// converts anew in each.
QString _check_markdown_story_cache(const QString& md_path) {
  if (!EPUB_SUPPORT) return QString();
  const QString path = markdown_story_cache_path(md_path);
  if (path.isEmpty()) return QString();
  return is_current_cache_file(path, ConversionLayout::Markdown) ? path : QString();
}

}  // namespace markdown_story_cache

// The first member is the decoded text and the second the name of the encoding.
QPair<QString, QString> _md_decode_text_content(const QByteArray& raw) {
  const DecodedText decoded = _decode_txt_content(raw);
  return {decoded.text, decoded.encoding};
}

// ---------------------------------------------------------------------------------------------
// MathML as plain HTML for the page layout.

namespace {

// One element of a formula, as a tree the linearizer can walk back and forth in; a stream reader
// alone could not look at the last child before writing the first.
struct MathNode {
  QString tag;
  // The element's own characters joined together; text of child elements is stored in the
  // children.
  QString text;
  QXmlStreamAttributes attrs;
  std::vector<MathNode> kids;
  QString attr(const char* name) const { return attrs.value(QLatin1String(name)).toString(); }
};

// Bounds the recursion of read_math_node and with it that of the linearizer, which walks the same
// tree. A deeper formula is rejected and stays as MathML.
constexpr int kMaxMathNodeDepth = 400;

// Expects the reader to stand on the element's start tag and leaves it on the matching end tag
// when it returns true. False means too deep, cut off or malformed XML, and the partly filled tree
// must not be used.
bool read_math_node(QXmlStreamReader& r, MathNode& node, int depth) {
  node.tag = r.name().toString();
  node.attrs = r.attributes();
  while (!r.atEnd()) {
    const QXmlStreamReader::TokenType t = r.readNext();
    if (t == QXmlStreamReader::StartElement) {
      if (depth >= kMaxMathNodeDepth) return false;
      // The reference to the new child stays valid during the recursion, because that call appends
      // to the child's own list and not to this one.
      node.kids.emplace_back();
      if (!read_math_node(r, node.kids.back(), depth + 1)) return false;
    } else if (t == QXmlStreamReader::Characters) {
      node.text += r.text();
    } else if (t == QXmlStreamReader::EndElement) {
      return true;
    }
  }
  return false;
}

class MathLinearizer {
 public:
  // Writes one element as text with simple tags, recursing into the children. An element with an
  // unexpected number of children skips its special case and ends in the general one, so its
  // content is still shown. block only reaches mtable, where it selects the row separator.
  QString node(const MathNode& n, bool block) const {
    const QString& t = n.tag;
    if (t == QLatin1String("mi")) return ident(n);
    if (t == QLatin1String("mn") || t == QLatin1String("mtext") || t == QLatin1String("ms")) return esc(n.text);
    if (t == QLatin1String("mo")) return op(n);
    if (t == QLatin1String("mspace")) {
      // "1em" gives two no-break spaces and "0.1667em" one. A missing, negative or unreadable
      // width gives none.
      const double w = n.attr("width").remove(QLatin1String("em")).toDouble();
      return w >= 0.5 ? QStringLiteral("\u00A0\u00A0") : (w > 0.0 ? QStringLiteral("\u00A0") : QString());
    }
    // A phantom reserves room for something invisible, which has no counterpart in running text.
    if (t == QLatin1String("mphantom")) return QString();
    if (t == QLatin1String("mfrac") && n.kids.size() == 2) {
      // A fraction without a bar, as in a binomial, would be misread as a division if it got a
      // slash.
      if (n.attr("linethickness") == QLatin1String("0")) return node(n.kids[0], false) + QStringLiteral(", ") + node(n.kids[1], false);
      // The bar also groups its operands, which a slash does not: a+b over 2 becomes (a+b)/2.
      return wrapped(n.kids[0]) + QLatin1Char('/') + wrapped(n.kids[1]);
    }
    if (t == QLatin1String("msqrt")) return QStringLiteral("√") + wrapped_row(n);
    if (t == QLatin1String("mroot") && n.kids.size() == 2)
      return QStringLiteral("<sup>") + node(n.kids[1], false) + QStringLiteral("</sup>√") + wrapped(n.kids[0]);
    if ((t == QLatin1String("msub") || t == QLatin1String("munder")) && n.kids.size() == 2) {
      // An underline drawn as an accent becomes <u>; as a subscript it would be a stray line
      // character.
      if (n.attr("accentunder") == QLatin1String("true")) return QStringLiteral("<u>") + node(n.kids[0], false) + QStringLiteral("</u>");
      return wrapped(n.kids[0]) + QStringLiteral("<sub>") + node(n.kids[1], false) + QStringLiteral("</sub>");
    }
    if ((t == QLatin1String("msup") || t == QLatin1String("mover")) && n.kids.size() == 2)
      return wrapped(n.kids[0]) + QStringLiteral("<sup>") + node(n.kids[1], false) + QStringLiteral("</sup>");
    if ((t == QLatin1String("msubsup") || t == QLatin1String("munderover")) && n.kids.size() == 3)
      return wrapped(n.kids[0]) + QStringLiteral("<sub>") + node(n.kids[1], false) + QStringLiteral("</sub><sup>") +
             node(n.kids[2], false) + QStringLiteral("</sup>");
    if (t == QLatin1String("mtable")) return table(n, block);
    // The first child is the formula to display. The annotations beside it repeat the formula in
    // another notation and would otherwise be shown a second time.
    if (t == QLatin1String("semantics") && !n.kids.empty()) return node(n.kids[0], block);
    if (t == QLatin1String("annotation") || t == QLatin1String("annotation-xml")) return QString();
    // mrow, mstyle, menclose, math and anything else: the children in order.
    QString out = esc(n.text.trimmed());
    // Line breaks inside brackets would tear them from their content, so a fenced table is written
    // on one line: a 2 by 2 matrix becomes [1  2; 3  4].
    const bool fenced = is_fenced(n);
    for (const MathNode& k : n.kids) out += node(k, block && !fenced);
    return out;
  }

 private:
  // The XML reader has already resolved the entities, so the characters must be escaped again
  // before they go into HTML.
  static QString esc(const QString& s) {
    QString out;
    for (const QChar c : s) {
      if (c == QLatin1Char('&')) out += QLatin1String("&amp;");
      else if (c == QLatin1Char('<')) out += QLatin1String("&lt;");
      else if (c == QLatin1Char('>')) out += QLatin1String("&gt;");
      else out += c;
    }
    return out;
  }

  // Identifiers stay upright: PDFium's text extraction (read-aloud, search) breaks a line at
  // every italic run on some pages, which would split formulas into fragments.
  static QString ident(const MathNode& n) {
    // Bold is made with a tag; the other variants are mapped to separate characters by
    // _md_math_alphanumeric.
    const QString v = n.attr("mathvariant");
    if (v == QLatin1String("bold") || v == QLatin1String("bold-italic")) return QStringLiteral("<b>") + esc(n.text) + QStringLiteral("</b>");
    return esc(_md_math_alphanumeric(n.text, v));
  }

  static QString op(const MathNode& n) {
    // Relations get a space on both sides. Signs outside this list, such as + and -, are written
    // tight.
    static const QString kSpaced = QStringLiteral("=<>≤≥≠≈≡→←⇒⇐⇔↔∈∉⊂⊃⊆⊇∼≃≅∝↦⟹⟸⟺⩽⩾≪≫");
    const QString text = n.text.trimmed();
    if (text.size() == 1 && kSpaced.contains(text)) return QStringLiteral(" ") + esc(text) + QStringLiteral(" ");
    // The trailing space keeps a word operator apart from its argument, as in "lim x".
    if (text.size() > 1 && text[0].isLetter()) return esc(text) + QStringLiteral(" ");  // lim, max, mod
    return esc(text);
  }

  static bool is_fence(const MathNode& n) { return n.tag == QLatin1String("mo") && n.attr("fence") == QLatin1String("true"); }

  // One fence at either end is enough here, which covers a case distinction with just a left
  // brace. is_atom asks for both ends instead.
  static bool is_fenced(const MathNode& n) {
    return n.kids.size() >= 2 && (is_fence(n.kids.front()) || is_fence(n.kids.back()));
  }

  // One token reads without parentheses; anything bigger gets them unless it is fenced already.
  static bool is_atom(const MathNode& n) {
    if (n.tag == QLatin1String("mi") || n.tag == QLatin1String("mn") || n.tag == QLatin1String("mo") ||
        n.tag == QLatin1String("mtext"))
      return true;
    // Scripts and roots place their own parentheses around a compound base, so x² over y reads
    // x²/y without further ones.
    if (n.tag == QLatin1String("msup") || n.tag == QLatin1String("msub") || n.tag == QLatin1String("msubsup") ||
        n.tag == QLatin1String("msqrt") || n.tag == QLatin1String("mover") || n.tag == QLatin1String("munder") ||
        n.tag == QLatin1String("munderover"))
      return true;
    // A row around a single element adds nothing, so the element inside decides.
    if ((n.tag == QLatin1String("mrow") || n.tag == QLatin1String("mstyle")) && n.kids.size() == 1) return is_atom(n.kids[0]);
    return n.tag == QLatin1String("mrow") && n.kids.size() >= 2 && is_fence(n.kids.front()) && is_fence(n.kids.back());
  }

  QString wrapped(const MathNode& n) const {
    const QString inner = node(n, false);
    return is_atom(n) ? inner : QStringLiteral("(") + inner + QStringLiteral(")");
  }

  // msqrt may hold several children without an mrow around them. They are treated as one group: √x
  // for a single token, √(x+1) for three.
  QString wrapped_row(const MathNode& n) const {
    if (n.kids.size() == 1) return wrapped(n.kids[0]);
    QString inner;
    for (const MathNode& k : n.kids) inner += node(k, false);
    return QStringLiteral("(") + inner + QStringLiteral(")");
  }

  // Cells are separated by two no-break spaces and rows by <br/> or "; ". Cells are written with
  // block false, so a nested table stays on one line.
  QString table(const MathNode& n, bool block) const {
    QStringList rows;
    for (const MathNode& tr : n.kids) {
      QStringList cells;
      for (const MathNode& td : tr.kids) cells << node(td, false);
      rows << cells.join(QStringLiteral("\u00A0\u00A0"));
    }
    return rows.join(block ? QStringLiteral("<br/>") : QStringLiteral("; "));
  }
};

}  // namespace

// Replaces the MathML in a page by the text of MathLinearizer and copies the rest unchanged. A
// formula that cannot be parsed stays in its original form.
QString _md_story_linearize_mathml(const QString& html) {
  if (!html.contains(QLatin1String("<math"))) return html;
  QString out;
  out.reserve(html.size());
  int pos = 0;
  const MathLinearizer lin;
  while (true) {
    const int start = html.indexOf(QLatin1String("<math"), pos);
    if (start < 0) break;
    // The next character shows whether the tag name really ends here, so a longer name starting
    // with "math" is not taken for a formula.
    const QChar after = start + 5 < html.size() ? html[start + 5] : QChar();
    const int end = html.indexOf(QLatin1String("</math>"), start);
    // Without a closing tag the remaining text is copied as it is after the loop.
    if (end < 0) break;
    if (after != QLatin1Char(' ') && after != QLatin1Char('>')) {
      out += html.midRef(pos, start + 5 - pos);
      pos = start + 5;
      continue;
    }
    // 7 is the length of "</math>", so the slice is a complete XML document of its own.
    const int stop = end + 7;
    const QString xml = html.mid(start, stop - start);
    QXmlStreamReader reader(xml);
    MathNode root;
    bool ok = false;
    while (!reader.atEnd()) {
      if (reader.readNext() == QXmlStreamReader::StartElement) {
        ok = read_math_node(reader, root, 0);
        break;
      }
    }
    out += html.midRef(pos, start - pos);
    // The root's display attribute decides whether the rows of an unfenced table get their own
    // lines.
    if (ok && !reader.hasError()) out += lin.node(root, root.attr("display") == QLatin1String("block"));
    else out += xml;
    pos = stop;
  }
  out += html.midRef(pos);
  return out;
}

namespace {

// An attribute's value in one tag (quoted or bare), HTML character references decoded.
QString tag_attribute(const QString& tag, const QString& name) {
  // The pattern takes whole attribute names that follow white space, so data-src is read as
  // data-src and not mistaken for src. Values are consumed along with their quotes, which keeps an
  // equals sign inside one from looking like a new attribute.
  static const QRegularExpression re(
      QStringLiteral("\\s([A-Za-z_:][-A-Za-z0-9_:.]*)\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s\"'=<>`]+))"));
  auto it = re.globalMatch(tag);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    if (m.captured(1).compare(name, Qt::CaseInsensitive) != 0) continue;
    // Only one of the three groups can have matched, the others are empty, so joining them gives
    // the value whatever the quoting.
    QString v = m.captured(3) + m.captured(4) + m.captured(5);
    v.replace(QLatin1String("&quot;"), QLatin1String("\""));
    v.replace(QLatin1String("&#39;"), QLatin1String("'"));
    v.replace(QLatin1String("&lt;"), QLatin1String("<"));
    v.replace(QLatin1String("&gt;"), QLatin1String(">"));
    // The ampersand comes last. "&amp;lt;" has to become "&lt;"; decoding it first would turn the
    // text into "<".
    v.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return v;
  }
  return QString();
}

QString html_escape(const QString& s) {
  QString out = s;
  // The ampersand comes first, or the & of the entities written next would be escaped again.
  out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
  out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
  out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
  return out;
}

}  // namespace

// Decides whether an image may be loaded by the layout: embedded data, or a relative path that
// stays below folder both as written and after links are followed.
bool _md_image_source_allowed(const QString& src, const QString& folder) {
  if (src.isEmpty()) return false;
  if (src.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) return true;  // reads no file
  // Matches http: and file: as well as a drive letter such as C:, so these are refused along with
  // absolute paths.
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
  if (scheme.match(src).hasMatch() || src.startsWith(QLatin1Char('/')) || src.startsWith(QLatin1Char('\\')))
    return false;
  // The renderer percent-encodes link targets; the archive reads the decoded name.
  const QString decoded = QUrl::fromPercentEncoding(src.toUtf8());
  const QString base = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  // cleanPath resolves the dots before the comparison: with folder /d, "imgs/../../e.png" becomes
  // /e.png and fails the test below.
  const QString joined = QDir::cleanPath(base + QLatin1Char('/') + decoded);
  // The slash at the end matters: without it "../d2/x.png" would become /d2/x.png and pass as
  // lying in /d.
  if (!joined.startsWith(base + QLatin1Char('/'))) return false;
  // A link inside the folder may still lead out of it.
  const QString real_base = QFileInfo(base).canonicalFilePath();
  const QString real = QFileInfo(joined).canonicalFilePath();
  if (real.isEmpty()) return true;  // nothing there to read
  return !real_base.isEmpty() && real.startsWith(real_base + QLatin1Char('/'));
}

// Replaces a refused image by its alternative text and copies an accepted tag unchanged. folder
// must be the directory from which the layout later loads pictures, or the decision is made about
// other files.
QByteArray _md_story_confine_images(const QByteArray& html, const QString& folder) {
  if (!html.contains("<img") && !html.contains("<IMG")) return html;
  static const QRegularExpression img(QStringLiteral("<img\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
  const QString text = QString::fromUtf8(html);
  QString out;
  out.reserve(text.size());
  int pos = 0;
  auto it = img.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += text.midRef(pos, m.capturedStart() - pos);
    const QString tag = m.captured(0);
    if (_md_image_source_allowed(tag_attribute(tag, QStringLiteral("src")), folder)) {
      out += tag;
    } else {
      // tag_attribute returned the alt text decoded, so it is escaped again here. An image without
      // one leaves an empty span.
      out += QStringLiteral("<span class=\"olven-img-alt\">") + html_escape(tag_attribute(tag, QStringLiteral("alt"))) +
             QStringLiteral("</span>");
    }
    pos = m.capturedEnd();
  }
  out += text.midRef(pos);
  return out.toUtf8();
}

namespace {

// One row per mathvariant value. The letters of an alphabet are consecutive, so the first code
// point is enough to calculate the rest.
struct MathAlphabet {
  const char* variant;
  char32_t capital, small, digit;  // first code point of A, a and 0; 0 when there is none
};

// The Mathematical Alphanumeric Symbols block, by MathML's mathvariant. Upright bold and the
// italics stay the text font's own letters.
constexpr MathAlphabet MATH_ALPHABETS[] = {
    {"double-struck", 0x1D538, 0x1D552, 0x1D7D8}, {"script", 0x1D49C, 0x1D4B6, 0},
    {"bold-script", 0x1D4D0, 0x1D4EA, 0},          {"fraktur", 0x1D504, 0x1D51E, 0},
    {"bold-fraktur", 0x1D56C, 0x1D586, 0},         {"sans-serif", 0x1D5A0, 0x1D5BA, 0x1D7E2},
    {"bold-sans-serif", 0x1D5D4, 0x1D5EE, 0x1D7EC}, {"monospace", 0x1D670, 0x1D68A, 0x1D7F6},
};

// Letters the block leaves out because the Letterlike Symbols block had them first.
char32_t letterlike(const char* variant, char32_t c) {
  struct Hole {
    const char* variant;
    char letter;
    char32_t cp;
  };
  // The calculated positions of these letters are reserved in Unicode: double-struck C would be
  // 0x1D53A, where no character exists, so it is looked up here.
  static constexpr Hole kHoles[] = {
      {"double-struck", 'C', 0x2102}, {"double-struck", 'H', 0x210D}, {"double-struck", 'N', 0x2115},
      {"double-struck", 'P', 0x2119}, {"double-struck", 'Q', 0x211A}, {"double-struck", 'R', 0x211D},
      {"double-struck", 'Z', 0x2124}, {"script", 'B', 0x212C},        {"script", 'E', 0x2130},
      {"script", 'F', 0x2131},        {"script", 'H', 0x210B},        {"script", 'I', 0x2110},
      {"script", 'L', 0x2112},        {"script", 'M', 0x2133},        {"script", 'R', 0x211B},
      {"script", 'e', 0x212F},        {"script", 'g', 0x210A},        {"script", 'o', 0x2134},
      {"fraktur", 'C', 0x212D},       {"fraktur", 'H', 0x210C},       {"fraktur", 'I', 0x2111},
      {"fraktur", 'R', 0x211C},       {"fraktur", 'Z', 0x2128},
  };
  for (const Hole& h : kHoles)
    if (c == char32_t(h.letter) && std::strcmp(h.variant, variant) == 0) return h.cp;
  // Zero means no exception, and the caller goes on to calculate the code point.
  return 0;
}

}  // namespace

// Maps ASCII letters and digits to the alphabet named by variant. Other characters pass through,
// and with an unlisted or empty variant so does the whole text.
QString _md_math_alphanumeric(const QString& text, const QString& variant) {
  const MathAlphabet* alphabet = nullptr;
  for (const MathAlphabet& a : MATH_ALPHABETS)
    if (variant == QLatin1String(a.variant)) alphabet = &a;
  if (!alphabet) return text;
  QString out;
  // Goes by UTF-16 units. The halves of a surrogate pair fall outside the tested ranges and are
  // copied one after the other, so the pair stays intact.
  for (const QChar ch : text) {
    const char32_t c = ch.unicode();
    char32_t mapped = letterlike(alphabet->variant, c);
    // Double-struck B is 0x1D538 + 1 = 0x1D539. The exception table was asked first, so R becomes
    // 0x211D and does not reach this sum.
    if (!mapped && c >= 'A' && c <= 'Z') mapped = alphabet->capital + (c - 'A');
    else if (!mapped && c >= 'a' && c <= 'z') mapped = alphabet->small + (c - 'a');
    else if (!mapped && c >= '0' && c <= '9' && alphabet->digit) mapped = alphabet->digit + (c - '0');
    // fromUcs4 is needed because these code points lie above 0xFFFF and take two QChars.
    if (mapped) out += QString::fromUcs4(&mapped, 1);
    else out += ch;
  }
  return out;
}

QString _md_story_task_boxes(const QString& html) {
  if (!html.contains(QLatin1String("type=\"checkbox\""))) return html;
  // MuPDF's layout draws no form controls: a task's box is a character of the fonts it has.
  OLVEN_RE(box_re, "<input type=\"checkbox\"([^>]*)/?>\\s*", QRegularExpression::UseUnicodePropertiesOption);
  QString out;
  int pos = 0;
  for (auto it = box_re.globalMatch(html); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    out += html.midRef(pos, m.capturedStart() - pos);
    // The white space behind the tag was part of the match, so exactly one space follows the box
    // whatever the renderer wrote.
    out += m.captured(1).contains(QLatin1String("checked")) ? QStringLiteral("\u2611 ") : QStringLiteral("\u2610 ");
    pos = m.capturedEnd();
  }
  out += html.midRef(pos);
  return out;
}

// Adapts the shared stylesheet to the page layout by exact text replacement. replace() does
// nothing when the text is not found, so these strings and OLVEN_MARKDOWN_STORY_CSS have to be
// changed together.
QByteArray markdown_story_layout_css() {
  QByteArray css(OLVEN_MARKDOWN_STORY_CSS);
  css.replace("font-size: 8pt; line-height: 1.28; table-layout", "font-size: 0.9em; table-layout");

  css.replace("td .math-inline, th .math-inline { display: inline-block; max-width", "td .math-inline, th .math-inline { max-width");
  // The space at the cell's left edge now comes from the indent instead of the padding.
  css.replace("padding: 3px 5px; vertical-align: middle;", "padding: 0; text-indent: 0.35em; vertical-align: middle;");
  // Struck text in the colour the page writer draws a line through (the same grey to the eye).
  css.replace("del, s { text-decoration: line-through; color: #555; }",
              "del, s { text-decoration: line-through; color: #" + QByteArray::number(STORY_STRUCK_TEXT_RGB, 16) + "; }");
  // The hex number inserted above is not padded, so STORY_STRUCK_TEXT_RGB needs a non-zero first
  // digit to give a six-digit colour.
  return css;
}

// An empty result means failure, with the reason in *error if error is given. An empty Markdown
// text still yields the surrounding tags, so the caller can test isEmpty().
QByteArray markdown_story_document(const QString& md_text, QString* error) {
  const MarkdownHtmlResult body = build_markdown_html_for_story(md_text);
  if (!body.ok) {
    if (error) *error = body.error;
    return QByteArray();
  }
  // Formulas and check boxes become plain characters while the page is still a QString; the
  // conversion to UTF-8, which the meta tag declares, comes last.
  return QByteArrayLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>") +
         story_break_long_runs_in_pre(_md_story_task_boxes(_md_story_linearize_mathml(body.html))).toUtf8() +
         QByteArrayLiteral("</body></html>");
}

// Converts one file and leaves the PDF under its cache path. Each early return keeps ok false and
// sets kind to the stage that failed. It does not look for an existing PDF;
// _check_markdown_story_cache does that.
MarkdownStoryResult convert_markdown_to_pdf_with_story(const QString& md_path, ConversionProgress* progress) {
  MarkdownStoryResult result;
  if (!EPUB_SUPPORT) {
    result.error = QStringLiteral("未安装 MuPDF，无法排版 Markdown 文件");
    result.kind = ConversionErrorKind::MupdfMissing;
    return result;
  }
  const QString abs = QFileInfo(md_path).absoluteFilePath();
  conversion_cache_dir(MARKDOWN_STORY_CACHE_DIR);  // created, and cleared of stale partial files
  QString error;
  // Calculated before the slow steps, so a source that cannot be examined ends the conversion
  // here.
  const QString cache_path = markdown_story_cache::markdown_story_cache_path(abs, &error);
  if (cache_path.isEmpty()) {
    result.error = error;
    result.kind = ConversionErrorKind::ReadFailed;
    return result;
  }
  QFile file(abs);
  if (!file.open(QIODevice::ReadOnly)) {
    result.error = file.errorString();
    result.kind = ConversionErrorKind::ReadFailed;
    return result;
  }
  const QByteArray raw = file.readAll();
  file.close();
  const QString text = _md_decode_text_content(raw).first;

  // The progress lets pending events run after each label, so a dialog behind it repaints.
  const auto label = [&](const QString& s) {
    if (progress) progress->set_label_text(s);
  };
  label(QStringLiteral("正在将 Markdown 转为 pdf排版…"));

  QByteArray html = markdown_story_document(text, &error);
  if (html.isEmpty()) {
    result.error = error;
    result.kind = ConversionErrorKind::RendererMissing;
    return result;
  }
  // Judges the finished markup, after formulas and tables have been expanded, and before time is
  // spent on the layout.
  if (auto refusal = precheck_markup(html, QFileInfo(abs).fileName())) {
    result.error = *refusal;
    result.kind = ConversionErrorKind::Refused;
    return result;
  }
  // Must come before the layout, which gets the same directory as the base for its pictures.
  html = _md_story_confine_images(html, QFileInfo(abs).absolutePath());
  StoryPageLayout layout;
  layout.page_width = MARKDOWN_STORY_PAGE_WIDTH_PT;
  layout.page_height = MARKDOWN_STORY_PAGE_HEIGHT_PT;
  layout.margin_left = layout.margin_top = layout.margin_right = layout.margin_bottom = MARKDOWN_STORY_MARGIN_PT;
  layout.em = MARKDOWN_STORY_EM_PT;
  // Uses the same ConversionLayout::Markdown that _check_markdown_story_cache passes when it asks
  // whether a file is current; the two have to stay in step.
  layout.layout_record = conversion_layout_record(ConversionLayout::Markdown);
  const auto page_label = [](int page) { return QStringLiteral("正在写入 PDF（第 %1 页）…").arg(page); };
  // Writes directly to the cache path and calls back with page numbers, which become the label
  // text.
  const StoryResult story = layout_html_story_to_pdf(
      html, markdown_story_layout_css(), layout, QFileInfo(abs).absolutePath(), cache_path, [&](int page) {
        label(page_label(page));
        return true;  // a layout cannot be cancelled
      });
  if (!story.ok) {
    QFile::remove(cache_path);  // a stale empty file under the name is not left behind
    result.error = story.error;
    result.kind = story.kind;
    return result;
  }
  result.ok = true;
  result.pdf_path = cache_path;
  return result;
}
