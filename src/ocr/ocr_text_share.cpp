// Recognised text against the page's own text: multiset and longest-common-subsequence shares.
#include "ocr/ocr_text_share.h"

#include <QHash>

#include <algorithm>
#include <vector>

namespace {

// Splits two texts into units, sorts these into CJK and Latin, and scores each kind by how many
// source units were recognised at all and how many in the same order.
bool is_cjk(uint c) { return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF); }

bool is_latin(uint c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first character decides, because a unit is either one CJK character or a run of ASCII
// letters and digits.
bool is_cjk_unit(const QString& unit) { return !unit.isEmpty() && !is_latin(unit.front().unicode()); }

OcrTextShare share_of(const QStringList& source, const QStringList& recognised) {
  OcrTextShare out;
  out.source = source.size();
  // Counts the unmatched copies of each unit: three in the source against two recognised give kept
  // = 2.
  QHash<QString, int> left;
  for (const QString& u : recognised) ++left[u];
  for (const QString& u : source) {
    auto it = left.find(u);
    if (it != left.end() && *it > 0) {
      --*it;
      ++out.kept;
    }
  }
  // Two rows of the longest common subsequence; a page has a few thousand units at most.
  std::vector<int> prev(static_cast<size_t>(recognised.size()) + 1, 0), cur(prev.size(), 0);
  for (const QString& s : source) {
    // Source "a b c" against "a c b" gives kept = 3 but in_order = 2. cur[0] stays 0 as the empty
    // prefix.
    for (int j = 0; j < recognised.size(); ++j)
      cur[size_t(j) + 1] = s == recognised[j] ? prev[size_t(j)] + 1 : std::max(prev[size_t(j) + 1], cur[size_t(j)]);
    std::swap(prev, cur);
  }
  // The last swap left the final row in prev.
  out.in_order = prev.back();
  return out;
}

}  // namespace

QStringList ocr_text_units(const QString& text) {
  QStringList units;
  QString word;
  for (uint c : text.toUcs4()) {
    if (is_latin(c)) {
      word += QChar(c).toLower();
      continue;
    }
    // Any other character ends a word: "PDF文件2" gives pdf, 文, 件, 2.
    if (!word.isEmpty()) units << word, word.clear();
    if (is_cjk(c)) units << QString::fromUcs4(&c, 1);
  }
  if (!word.isEmpty()) units << word;
  return units;
}

OcrPageShare ocr_text_share(const QString& source, const QString& recognised) {
  QStringList src_cjk, src_latin, got_cjk, got_latin;
  for (const QString& u : ocr_text_units(source)) (is_cjk_unit(u) ? src_cjk : src_latin) << u;
  for (const QString& u : ocr_text_units(recognised)) (is_cjk_unit(u) ? got_cjk : got_latin) << u;
  return OcrPageShare{share_of(src_cjk, got_cjk), share_of(src_latin, got_latin)};
}
