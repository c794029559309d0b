// Nesting, image-size and inflated-size checks of conversion sources.
#include "convert/conversion_precheck.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <zip.h>

namespace {

// Decides from a source's bytes, before any conversion, whether it would cost too much to convert.
// The file name's suffix picks the route: zip containers are walked entry by entry, SVG and FB2
// are scanned whole, and images are judged by their header. Each check answers nullopt to let the
// source go on, or the Chinese text of the refusal, and the first refusal ends the work. Content
// that cannot be opened or recognised is not refused here. The markup checks share one lenient tag
// scanner and differ in the callback they give it; no state outlives a call.
quint32 be32(const uchar* p) { return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3]; }
// Bytes are joined one by one, so host byte order and alignment do not matter; callers check the
// length first. The cast comes before the shift because a uchar promotes to signed int, where 0x80
// << 24 does not fit.
quint32 le32(const uchar* p) { return (quint32(p[3]) << 24) | (quint32(p[2]) << 16) | (quint32(p[1]) << 8) | p[0]; }
quint32 le24(const uchar* p) { return (quint32(p[2]) << 16) | (quint32(p[1]) << 8) | p[0]; }
quint16 be16(const uchar* p) { return static_cast<quint16>((p[0] << 8) | p[1]); }
quint16 le16(const uchar* p) { return static_cast<quint16>((p[1] << 8) | p[0]); }

// Walks the segments after the two-byte start marker: 0xFF, a marker, then a big-endian length
// that counts itself. An APP0 segment at 2 with length 16 puts the next one at 2 + 2 + 16 = 20.
std::optional<ImageDimensions> jpeg_dimensions(const uchar* d, qint64 n) {
  qint64 i = 2;
  while (i + 9 < n) {
    if (d[i] != 0xFF) return std::nullopt;
    const uchar marker = d[i + 1];
    // Extra 0xFF bytes may pad the space before a marker; step over one at a time.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone: no length follows, so reading one would misplace the walk.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const qint64 len = be16(d + i + 2);
    // C4, C8 and CC lie within the frame-header range but are not frame headers (C4 holds Huffman
    // tables).
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // After the length come one byte of precision, then height, then width: height sits at i + 5
    // and width at i + 7.
    if (sof) return ImageDimensions{be16(d + i + 7), be16(d + i + 5)};
    if (len < 2) return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

// Elements without an end tag. Left on a stack of open elements, a hundred <br> in a row would
// look like a hundred levels.
bool is_void_element(const std::string& name) {
  static const char* const kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
                                      "meta", "param", "source", "track", "wbr", "basefont", "frame"};
  for (const char* v : kVoid)
    if (name == v) return true;
  return false;
}

// Elements an HTML parser closes when the same kind opens again.
bool closes_itself(const std::string& name) {
  return name == "p" || name == "li" || name == "dt" || name == "dd" || name == "tr" || name == "td" ||
         name == "th" || name == "option";
}

// Rounded to whole MiB, which the messages label MB: 3 * 1024 * 1024 bytes reads "3".
QString mib_text(qint64 bytes) { return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 0); }

// Just the name is lowered, so the suffixes passed in must be lower case already.
bool has_suffix(const QString& name, std::initializer_list<const char*> suffixes) {
  const QString lower = name.toLower();
  for (const char* s : suffixes)
    if (lower.endsWith(QLatin1String(s))) return true;
  return false;
}

bool is_markup_name(const QString& name) {
  return has_suffix(name, {".xhtml", ".html", ".htm", ".xml", ".opf", ".ncx", ".svg", ".fpage", ".fdoc", ".fdseq",
                           ".fb2", ".rels"});
}

// The suffix decides only whether to look; the format comes from the leading bytes, so a JPEG
// named .png is still measured as a JPEG.
bool is_image_name(const QString& name) {
  return has_suffix(name, {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".jfif"});
}

// Reads at most `limit` bytes of entry `index`; false when it holds more than that.
bool read_zip_entry(zip_t* za, zip_uint64_t index, qint64 limit, QByteArray* out, bool allow_more) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (!f) return true;  // unreadable entries are MuPDF's to report
  out->clear();
  char chunk[65536];
  bool within = true;
  for (;;) {
    // 0 is the end of the entry and a negative value a read error; both end the loop and keep what
    // was read.
    const zip_int64_t n = zip_fread(f, chunk, sizeof chunk);
    if (n <= 0) break;
    const qint64 room = limit - out->size();
    // An entry of exactly `limit` bytes passes, as the next read gives 0. `allow_more` turns an
    // overrun from a failure into a cut: an image needs its beginning, markup must be whole.
    if (n > room) {
      out->append(chunk, static_cast<int>(std::max<qint64>(0, room)));
      within = allow_more;
      break;
    }
    out->append(chunk, static_cast<int>(n));
  }
  zip_fclose(f);
  return within;
}

// Declared sizes are tested before an entry is inflated, so an archive that admits to being too
// large costs little. Breaks and normal ends meet at the single close below.
std::optional<QString> precheck_zip(const QString& path) {
  int err = 0;
  zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &err);
  if (!za) return std::nullopt;  // not a zip MuPDF can read either: its own message follows
  std::optional<QString> refusal;
  qint64 total = 0;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  QByteArray data;
  for (zip_int64_t i = 0; i < count && !refusal; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    const QString name = QString::fromUtf8(st.name ? st.name : "");
    // The clamp to 2^62 keeps a huge unsigned size from turning negative as qint64 and slipping
    // under the limit. An entry without a known size counts as 0.
    const qint64 size = (st.valid & ZIP_STAT_SIZE) ? static_cast<qint64>(std::min<zip_uint64_t>(st.size, 1ULL << 62)) : 0;
    if (size > CONVERSION_MAX_ZIP_ENTRY_BYTES) {
      refusal = QStringLiteral("文件中的 %1 解压后有 %2 MB，超过 %3 MB 的上限，已拒绝转换")
                    .arg(name, mib_text(size), mib_text(CONVERSION_MAX_ZIP_ENTRY_BYTES));
      break;
    }
    // Entries of every kind count, not just markup and images. The sum cannot overflow: each size
    // has passed the entry limit, and the loop ends once the total is exceeded.
    total += size;
    if (total > CONVERSION_MAX_ZIP_TOTAL_BYTES) {
      refusal = QStringLiteral("文件解压后超过 %1 MB 的上限，已拒绝转换").arg(mib_text(CONVERSION_MAX_ZIP_TOTAL_BYTES));
      break;
    }
    if (is_markup_name(name)) {
      // An entry that inflates past its declared size is held to the same limit.
      if (!read_zip_entry(za, static_cast<zip_uint64_t>(i), CONVERSION_MAX_ZIP_ENTRY_BYTES, &data, false)) {
        refusal = QStringLiteral("文件中的 %1 解压后超过 %2 MB 的上限，已拒绝转换")
                      .arg(name, mib_text(CONVERSION_MAX_ZIP_ENTRY_BYTES));
        break;
      }
      refusal = precheck_markup(data, name);
      // SVG files of a book and SVG written inline in its chapters are drawn the same way.
      if (!refusal) refusal = precheck_svg_uses(data, name);
    } else if (is_image_name(name)) {
      // With `allow_more` set the answer is always true, so it is not looked at. 256 KiB leaves
      // room for JPEG metadata ahead of the frame header.
      read_zip_entry(za, static_cast<zip_uint64_t>(i), 256 * 1024, &data, true);
      refusal = precheck_image_header(data, name);
    }
  }
  // Closes the archive without writing anything back and frees it.
  zip_discard(za);
  return refusal;
}

// FB2 carries its images as base64 in <binary> elements: the first bytes give the header.
std::optional<QString> precheck_fb2_images(const QByteArray& xml) {
  int at = 0;
  while ((at = xml.indexOf("<binary", at)) >= 0) {
    const int open_end = xml.indexOf('>', at);
    if (open_end < 0) break;
    const int close = xml.indexOf('<', open_end + 1);
    const int stop = close < 0 ? xml.size() : close;
    // 360000 base64 characters decode to at most 270000 bytes, a little over the 256 KiB read of
    // other images, so a long picture is not decoded whole.
    QByteArray b64 = xml.mid(open_end + 1, std::min(stop - open_end - 1, 360000));
    // Base64 is usually wrapped in lines: simplified() turns each run of white space into one
    // space, which replace() then removes.
    b64 = b64.simplified().replace(' ', "");
    // The cut may fall inside a group of four characters; 10 characters become 8, which decode to
    // 6 bytes.
    b64.truncate(b64.size() - b64.size() % 4);
    if (auto refusal = precheck_image_header(QByteArray::fromBase64(b64), QStringLiteral("FB2 中的图片"))) return refusal;
    // `stop` lies past the opening tag, so the search moves forward on each round.
    at = stop;
  }
  return std::nullopt;
}

// One tag of markup as the lenient scanner sees it; `attrs` is the text after its name.
struct MarkupTag {
  std::string name;  // lower case
  bool closing = false;
  bool self_closed = false;
  const char* attrs = nullptr;
  int attrs_size = 0;
};

// Calls fn for every start and end tag (comments, CDATA, declarations and processing
// instructions skipped, quoted attribute values kept whole) until fn answers false. Lenient,
// so HTML and XML that an XML parser refuses (undeclared entities, unclosed tags) still count.
template <typename Fn>
void scan_markup_tags(const QByteArray& markup, Fn&& fn) {
  const char* d = markup.constData();
  const int n = markup.size();
  int i = 0;
  // Without its terminator a construct swallows the rest of the markup. The search starts at the
  // construct's own '<', so "<!-->" counts as a complete comment.
  const auto skip_past = [&](const char* end) {
    const int at = markup.indexOf(end, i);
    i = at < 0 ? n : at + static_cast<int>(std::strlen(end));
  };
  // One object serves every call and `attrs` points into `markup`, so fn must copy what it keeps.
  MarkupTag tag;
  while (i < n) {
    if (d[i] != '<') {
      const char* next = static_cast<const char*>(std::memchr(d + i, '<', static_cast<size_t>(n - i)));
      i = next ? static_cast<int>(next - d) : n;
      continue;
    }
    // Comments and CDATA are tested before the general "<!" case because they may contain '>':
    // "<!-- a > b -->" would otherwise end too early.
    if (i + 3 < n && std::memcmp(d + i, "<!--", 4) == 0) {
      skip_past("-->");
      continue;
    }
    if (i + 8 < n && std::memcmp(d + i, "<![CDATA[", 9) == 0) {
      skip_past("]]>");
      continue;
    }
    if (i + 1 < n && (d[i + 1] == '!' || d[i + 1] == '?')) {
      skip_past(">");
      continue;
    }
    tag.closing = i + 1 < n && d[i + 1] == '/';
    int j = i + (tag.closing ? 2 : 1);
    tag.name.clear();
    while (j < n && (std::isalnum(static_cast<unsigned char>(d[j])) || d[j] == ':' || d[j] == '-' || d[j] == '_' ||
                     d[j] == '.')) {
      tag.name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(d[j]))));
      ++j;
    }
    // A '<' with no name after it, as in "a < b", is text. `j` is already past it, so the scan
    // advances.
    if (tag.name.empty()) {
      i = j;
      continue;
    }
    // To the end of the tag, quoted attribute values included.
    const int attrs_begin = j;
    // Holds the open quote character, so the '>' in title="x > y" does not end the tag.
    char quote = 0;
    tag.self_closed = false;
    while (j < n) {
      const char c = d[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        tag.self_closed = j > i && d[j - 1] == '/';
        break;
      }
      ++j;
    }
    tag.attrs = d + attrs_begin;
    // A tag cut off by the end of the markup is still reported, with the attributes read so far.
    tag.attrs_size = std::max(0, j - attrs_begin);
    i = j + 1;
    if (!fn(static_cast<const MarkupTag&>(tag))) return;
  }
}

// A cheap filter ahead of the full count. It compares the first three letters, so <user> answers
// true as well and merely leads to that count.
bool has_use_tag(const QByteArray& markup) {
  const char* d = markup.constData();
  const char* end = d + markup.size();
  for (const char* p = d; (p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p))));) {
    ++p;
    if (end - p >= 3 && std::tolower(static_cast<unsigned char>(p[0])) == 'u' &&
        std::tolower(static_cast<unsigned char>(p[1])) == 's' && std::tolower(static_cast<unsigned char>(p[2])) == 'e')
      return true;
  }
  return false;
}

// The name without its namespace prefix.
std::string local_name(const std::string& name) {
  const size_t colon = name.rfind(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// The value of the tag's attribute whose local name is `name` (any prefix), empty when absent.
QString tag_attribute(const MarkupTag& tag, const char* name) {
  const char* a = tag.attrs;
  const int n = tag.attrs_size;
  int i = 0;
  while (i < n) {
    while (i < n && (std::isspace(static_cast<unsigned char>(a[i])) || a[i] == '/')) ++i;
    // Keys are lowered, so callers must pass `name` in lower case.
    std::string key;
    while (i < n && a[i] != '=' && a[i] != '>' && a[i] != '/' && !std::isspace(static_cast<unsigned char>(a[i])))
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(a[i++]))));
    while (i < n && std::isspace(static_cast<unsigned char>(a[i]))) ++i;
    // A stray '=' or '>' gives an empty key; stepping over it keeps the loop moving.
    if (key.empty()) {
      ++i;
      continue;
    }
    QByteArray value;
    if (i < n && a[i] == '=') {
      ++i;
      while (i < n && std::isspace(static_cast<unsigned char>(a[i]))) ++i;
      if (i < n && (a[i] == '"' || a[i] == '\'')) {
        const char q = a[i++];
        const int from = i;
        while (i < n && a[i] != q) ++i;
        value = QByteArray(a + from, i - from);
        ++i;
      } else {
        // An unquoted value keeps its slashes: href=a/b gives "a/b".
        const int from = i;
        while (i < n && !std::isspace(static_cast<unsigned char>(a[i])) && a[i] != '>') ++i;
        value = QByteArray(a + from, i - from);
      }
    }
    // Values are consumed even when the key differs, so "id=x" inside a quoted title is never
    // taken for an attribute. The first match wins, and entities in the value are not decoded.
    if (local_name(key) == name) return QString::fromUtf8(value).trimmed();
  }
  return QString();
}

// An element's own count and the references inside it (<use> targets, and the elements with
// an id inside it, counted through their own part), gathered as its end is read.
struct SvgPart {
  QString id;
  qint64 elements = 0;
  // Repeated ids stay in the list, since each reference draws its target again.
  QStringList uses;
};

// Adds a part's own elements to the expanded counts of the ids it refers to. With a one-element
// part a, a <g> holding ten <use> of a has 11 elements of its own and counts 11 + 10 = 21. The
// memo expands each id once, however often it is referenced.
qint64 expanded_count(const QString& id, const QHash<QString, SvgPart>& parts, QHash<QString, qint64>& memo,
                      QSet<QString>& visiting, qint64 cap) {
  const auto known = memo.constFind(id);
  if (known != memo.constEnd()) return *known;
  const auto part = parts.constFind(id);
  if (part == parts.constEnd()) return 0;  // a missing target draws nothing
  // The part is still being counted further up, so it refers to itself and its expansion has no
  // end: report it as over the cap.
  if (visiting.contains(id)) return cap + 1;
  visiting.insert(id);
  qint64 total = part->elements;
  for (const QString& use : part->uses) {
    total += expanded_count(use, parts, memo, visiting, cap);
    // Stopping here also bounds the sum: it is at most `cap` before an addition of at most cap +
    // 1.
    if (total > cap) break;
  }
  visiting.remove(id);
  total = std::min(total, cap + 1);
  memo.insert(id, total);
  return total;
}

}  // namespace

// One scan folds closed elements into parts, then references are expanded. <svg><g
// id="a"><path/></g><use href="#a"/></svg> leaves svg and use as 2 own elements with two
// references to a, which has 2: 2 + 2 + 2 = 6. A result above `stop_above` means just "more than
// that".
qint64 svg_expanded_element_count(const QByteArray& svg, qint64 stop_above) {
  std::vector<std::pair<std::string, SvgPart>> open(1);  // the document itself at the bottom
  QHash<QString, SvgPart> parts;
  const auto close_top = [&] {
    // Moved out before the pop destroys it; the parent is looked up after the pop, when it is on
    // top.
    SvgPart done = std::move(open.back().second);
    open.pop_back();
    SvgPart& parent = open.back().second;
    // Nothing can refer to an element without an id, so its count and references merge into its
    // parent.
    if (done.id.isEmpty()) {
      parent.elements += done.elements;
      parent.uses += done.uses;
    } else {
      // Counted where it stands through a reference to it, like every <use> of it.
      parent.uses << done.id;
      parts.insert(done.id, std::move(done));
    }
  };
  scan_markup_tags(svg, [&](const MarkupTag& tag) {
    if (tag.closing) {
      // Closes the nearest open element of that name and whatever was left open inside it. An end
      // tag without a match is ignored, and index 0, the document, is never closed.
      for (size_t k = open.size(); k-- > 1;) {
        if (open[k].first == tag.name) {
          while (open.size() > k) close_top();
          break;
        }
      }
      return true;
    }
    SvgPart part;
    part.id = tag_attribute(tag, "id");
    part.elements = 1;
    if (local_name(tag.name) == "use") {
      const QString href = tag_attribute(tag, "href");
      // References inside the document ("#id") are followed; others add nothing beyond the <use>
      // itself.
      if (href.startsWith(QLatin1Char('#'))) part.uses << href.mid(1);
    }
    // Childless elements are pushed too, so that they take the same folding path as the rest.
    open.emplace_back(tag.name, std::move(part));
    if (tag.self_closed || is_void_element(tag.name)) close_top();
    return true;
  });
  while (open.size() > 1) close_top();
  QHash<QString, qint64> memo;
  QSet<QString> visiting;
  qint64 total = open.front().second.elements;
  for (const QString& use : open.front().second.uses) {
    total += expanded_count(use, parts, memo, visiting, stop_above);
    if (total > stop_above) return stop_above + 1;
  }
  return total;
}

// Recognises the format by its leading bytes and checks the length before each fixed offset is
// read.
std::optional<ImageDimensions> image_dimensions_from_header(const QByteArray& head) {
  const auto* d = reinterpret_cast<const uchar*>(head.constData());
  const qint64 n = head.size();
  if (n >= 24 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(d + 12, "IHDR", 4) == 0)
    return ImageDimensions{be32(d + 16), be32(d + 20)};
  if (n >= 4 && d[0] == 0xFF && d[1] == 0xD8) return jpeg_dimensions(d, n);
  // GIF keeps its logical screen size here, in little-endian order.
  if (n >= 10 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0))
    return ImageDimensions{le16(d + 6), le16(d + 8)};
  if (n >= 26 && d[0] == 'B' && d[1] == 'M') {
    // A negative height marks rows stored top-down: -600 means 600. Widening to 64 bits before the
    // negation keeps the smallest 32-bit value from overflowing.
    const qint64 h = static_cast<qint32>(le32(d + 22));
    return ImageDimensions{static_cast<qint32>(le32(d + 18)) < 0 ? -static_cast<qint64>(static_cast<qint32>(le32(d + 18)))
                                                                : static_cast<qint64>(le32(d + 18)),
                           h < 0 ? -h : h};
  }
  if (n >= 30 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) {
    // VP8X stores each edge minus one in 24 bits: the bytes 7F 07 00 are 1919, so the width is
    // 1920.
    if (std::memcmp(d + 12, "VP8X", 4) == 0) return ImageDimensions{le24(d + 24) + 1, le24(d + 27) + 1};
    if (std::memcmp(d + 12, "VP8L", 4) == 0) {
      // Width and height, each minus one, are packed into 14 bits apiece, width in the lowest.
      const quint32 bits = le32(d + 21);
      return ImageDimensions{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    // The upper two bits of each field are a scaling hint, not part of the size.
    if (std::memcmp(d + 12, "VP8 ", 4) == 0) return ImageDimensions{le16(d + 26) & 0x3FFF, le16(d + 28) & 0x3FFF};
  }
  return std::nullopt;
}

// Keeps a stack of open element names and answers its greatest height. The scan ends at the first
// level past `stop_above`, so the depth of a refused document is not measured to the end.
int markup_nesting_depth(const QByteArray& markup, int stop_above) {
  std::vector<std::string> open;
  int deepest = 0;
  scan_markup_tags(markup, [&](const MarkupTag& tag) {
    if (tag.closing) {
      for (size_t k = open.size(); k-- > 0;) {
        if (open[k] == tag.name) {
          // Drops the match and everything above it: after <div><b><i></div> the stack is empty
          // again.
          open.resize(k);
          break;
        }
      }
      return true;
    }
    if (tag.self_closed || is_void_element(tag.name)) return true;
    // Makes "<li>a<li>b" siblings, so a long list without end tags stays at one level. Only the
    // top is compared, so an <li> within a nested <ul> still goes deeper.
    if (closes_itself(tag.name) && !open.empty() && open.back() == tag.name) open.pop_back();
    open.push_back(tag.name);
    deepest = std::max(deepest, static_cast<int>(open.size()));
    return deepest <= stop_above;
  });
  return deepest;
}

// Values come in tag order, with duplicates kept and nothing decoded or resolved. A prefixed
// xlink:href matches "href" too.
QStringList markup_link_values(const QByteArray& markup) {
  QStringList values;
  scan_markup_tags(markup, [&](const MarkupTag& tag) {
    if (tag.closing) return true;
    for (const char* name : {"href", "src", "full-path"}) {
      const QString v = tag_attribute(tag, name);
      if (!v.isEmpty()) values << v;
    }
    return true;
  });
  return values;
}

std::optional<QString> precheck_markup(const QByteArray& markup, const QString& what) {
  // Passing the limit as the stopping point is enough: the comparison needs to know only whether
  // it was exceeded.
  const int depth = markup_nesting_depth(markup, CONVERSION_MAX_NESTING_DEPTH);
  if (depth <= CONVERSION_MAX_NESTING_DEPTH) return std::nullopt;
  return QStringLiteral("%1 的元素嵌套超过 %2 层，文件过于复杂，已拒绝转换").arg(what).arg(CONVERSION_MAX_NESTING_DEPTH);
}

std::optional<QString> precheck_svg_uses(const QByteArray& markup, const QString& what) {
  // Only markup with a <use> can grow when drawn; the others are not scanned again.
  if (!has_use_tag(markup)) return std::nullopt;
  if (svg_expanded_element_count(markup) <= CONVERSION_MAX_SVG_EXPANDED_ELEMENTS) return std::nullopt;
  return QStringLiteral("%1 展开引用 (<use>) 后超过 %2 个元素，文件过于复杂，已拒绝转换")
      .arg(what)
      .arg(CONVERSION_MAX_SVG_EXPANDED_ELEMENTS);
}

std::optional<QString> precheck_image_header(const QByteArray& head, const QString& what) {
  const auto dims = image_dimensions_from_header(head);
  if (!dims) return std::nullopt;
  // The edges are tested first, so the product is formed only from bounded values. The product
  // test still matters, as two edges within their limit can exceed the pixel limit.
  if (dims->width <= CONVERSION_MAX_IMAGE_EDGE_PX && dims->height <= CONVERSION_MAX_IMAGE_EDGE_PX &&
      dims->width * dims->height <= CONVERSION_MAX_IMAGE_PIXELS)
    return std::nullopt;
  return QStringLiteral("%1 的尺寸为 %2×%3 像素，超过上限，已拒绝转换").arg(what).arg(dims->width).arg(dims->height);
}

std::optional<QString> precheck_conversion_source(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  if (has_suffix(name, {".epub", ".xps", ".oxps", ".cbz"})) return precheck_zip(path);
  QFile file(path);
  if (has_suffix(name, {".svg", ".fb2"})) {
    // Tested before readAll() brings the whole file into memory.
    if (QFileInfo(path).size() > CONVERSION_MAX_ZIP_ENTRY_BYTES)
      return QStringLiteral("文件超过 %1 MB 的上限，已拒绝转换").arg(mib_text(CONVERSION_MAX_ZIP_ENTRY_BYTES));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray xml = file.readAll();
    if (auto refusal = precheck_markup(xml, name)) return refusal;
    // Nesting has been checked for both kinds by now; what remains is the embedded images for FB2
    // and the expansion of references for SVG.
    if (has_suffix(name, {".fb2"})) return precheck_fb2_images(xml);
    return precheck_svg_uses(xml, name);
  }
  if (is_image_name(name)) {
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return precheck_image_header(file.read(256 * 1024), name);
  }
  // Other suffixes, such as .txt or .mobi, have no check here.
  return std::nullopt;
}
