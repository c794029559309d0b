// Mends of what MuPDF 1.21's page writer writes for characters beyond U+FFFF.
#include "convert/pdf_text_mends.h"

#include "convert/cjk_font_embed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

QByteArray hex4(unsigned v) { return QByteArray::number(v, 16).rightJustified(4, '0'); }

// The character as UTF-16 code units in hex, a surrogate pair beyond U+FFFF.
QByteArray utf16_hex(char32_t c) {
  if (c <= 0xFFFF) return hex4(c);
  const unsigned v = unsigned(c) - 0x10000;
  return hex4(0xD800 + (v >> 10)) + hex4(0xDC00 + (v & 0x3FF));
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool is_delimiter(char c) {
  return is_space(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}

}  // namespace

QByteArray story_to_unicode_cmap(const std::map<int, std::u32string>& glyphs) {
  QByteArray out =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  std::vector<QByteArray> lines;
  for (const auto& [gid, chars] : glyphs) {
    if (gid < 0 || gid > 0xFFFF || chars.empty()) continue;
    QByteArray units;
    for (const char32_t c : chars) units += utf16_hex(c);
    lines.push_back("<" + hex4(unsigned(gid)).toUpper() + "> <" + units.toUpper() + ">\n");
  }
  // At most 100 entries a block.
  for (size_t i = 0; i < lines.size(); i += 100) {
    const size_t count = std::min<size_t>(100, lines.size() - i);
    out += QByteArray::number(qulonglong(count)) + " beginbfchar\n";
    for (size_t k = i; k < i + count; ++k) out += lines[k];
    out += "endbfchar\n";
  }
  out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return out;
}

QByteArray mend_ucs_coded_strings(const QByteArray& content, const std::set<QByteArray>& ucs_fonts,
                                  const std::vector<char32_t>& chars, bool* ok) {
  const auto fail = [&] {
    if (ok) *ok = false;
    return content;
  };
  QByteArray out;
  out.reserve(content.size() + 64);
  const char* s = content.constData();
  const int n = content.size();
  QByteArray last_name, font;
  size_t next_char = 0;
  int i = 0;
  while (i < n) {
    const char c = s[i];
    if (is_space(c) || c == '[' || c == ']' || c == '{' || c == '}') {
      out += c;
      ++i;
    } else if (c == '%') {  // a comment runs to the end of its line
      const int end = i;
      while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
      out.append(s + end, i - end);
    } else if (c == '(') {  // a literal string, with its nesting and escapes
      const int start = i++;
      int depth = 1;
      while (i < n && depth > 0) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '(') ++depth;
        else if (s[i] == ')') --depth;
        ++i;
      }
      out.append(s + start, i - start);
    } else if (c == '<' && i + 1 < n && s[i + 1] == '<') {
      out += "<<";
      i += 2;
    } else if (c == '>' && i + 1 < n && s[i + 1] == '>') {
      out += ">>";
      i += 2;
    } else if (c == '<') {
      const int start = ++i;
      while (i < n && s[i] != '>') ++i;
      if (i >= n) return fail();
      QByteArray hex;
      for (int k = start; k < i; ++k)
        if (!is_space(s[k])) hex += char(std::tolower(static_cast<unsigned char>(s[k])));
      ++i;  // past '>'
      if (!ucs_fonts.count(font)) {
        out += '<' + hex + '>';
        continue;
      }
      // Each character as MuPDF wrote it, in the order drawn.
      QByteArray mended;
      int at = 0;
      while (at < hex.size()) {
        if (next_char >= chars.size()) return fail();
        const QByteArray written = QByteArray::number(uint(chars[next_char]), 16).rightJustified(4, '0');
        if (hex.mid(at, written.size()) != written) return fail();
        mended += utf16_hex(chars[next_char]);
        at += written.size();
        ++next_char;
      }
      out += '<' + mended + '>';
    } else if (c == '/') {
      const int start = i++;
      while (i < n && !is_delimiter(s[i])) ++i;
      last_name = QByteArray(s + start + 1, i - start - 1);
      out.append(s + start, i - start);
    } else {  // a number or an operator
      const int start = i;
      while (i < n && !is_delimiter(s[i])) ++i;
      if (i == start) return fail();  // a stray ')' or '>'
      const QByteArray token(s + start, i - start);
      if (token == "Tf") font = last_name;
      out += token;
    }
  }
  if (next_char != chars.size()) return fail();
  if (ok) *ok = true;
  return out;
}

struct PdfTextMender::Notes {
  PdfTextMender* owner = nullptr;
  struct Font {
    // Each glyph drawn (by id) and its characters; empty for a glyph not drawn. A vector: every
    // glyph of a page is looked up here.
    std::vector<std::u32string> glyphs;
    bool beyond_bmp = false;
    std::map<int, std::u32string> drawn() const {
      std::map<int, std::u32string> out;
      for (size_t gid = 0; gid < glyphs.size(); ++gid)
        if (!glyphs[gid].empty()) out.emplace(int(gid), glyphs[gid]);
      return out;
    }
  };
  std::map<std::string, Font, std::less<>> fonts;
  // The characters of this page written as UTF-16 codes (the CJK fonts MuPDF does not embed).
  std::vector<char32_t> page_chars;
  bool page_beyond_bmp = false;

  // The page device whose text callbacks note, and what they called before.
  fz_device* device = nullptr;
  decltype(fz_device::fill_text) fill_text = nullptr;
  decltype(fz_device::stroke_text) stroke_text = nullptr;
  decltype(fz_device::clip_text) clip_text = nullptr;
  decltype(fz_device::clip_stroke_text) clip_stroke_text = nullptr;
  decltype(fz_device::ignore_text) ignore_text = nullptr;
};

namespace {

// The menders whose devices note on this thread (a page at a time, so one as a rule).
thread_local std::vector<PdfTextMender::Notes*> t_notes;

struct Noting {
  PdfTextMender* mender = nullptr;
  PdfTextMender::Notes* notes = nullptr;
};

// The device's mender; its callbacks are ours only while one is noting through it.
Noting noting_for(fz_device* dev) {
  for (PdfTextMender::Notes* notes : t_notes)
    if (notes->device == dev) return {notes->owner, notes};
  std::abort();
}

void noted_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs,
                     const float* color, float alpha, fz_color_params params) {
  const Noting n = noting_for(dev);
  n.mender->note_text(ctx, text);
  n.notes->fill_text(ctx, dev, text, ctm, cs, color, alpha, params);
}
void noted_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                       fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  const Noting n = noting_for(dev);
  n.mender->note_text(ctx, text);
  n.notes->stroke_text(ctx, dev, text, stroke, ctm, cs, color, alpha, params);
}
void noted_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
  const Noting n = noting_for(dev);
  n.mender->note_text(ctx, text);
  n.notes->clip_text(ctx, dev, text, ctm, scissor);
}
void noted_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                            fz_matrix ctm, fz_rect scissor) {
  const Noting n = noting_for(dev);
  n.mender->note_text(ctx, text);
  n.notes->clip_stroke_text(ctx, dev, text, stroke, ctm, scissor);
}
void noted_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  const Noting n = noting_for(dev);
  n.mender->note_text(ctx, text);
  n.notes->ignore_text(ctx, dev, text, ctm);
}

}  // namespace

PdfTextMender::PdfTextMender() : notes_(std::make_unique<Notes>()) { notes_->owner = this; }

PdfTextMender::~PdfTextMender() {
  if (notes_->device) stop_noting(notes_->device);
}

void PdfTextMender::note_text(fz_context* ctx, const fz_text* text) {
  if (!text) return;
  Notes& notes = *notes_;
  for (const fz_text_span* span = text->head; span; span = span->next) {
    if (!span->font) continue;
    const char* name = fz_font_name(ctx, span->font);
    auto found = notes.fonts.find(std::string_view(name ? name : ""));
    if (found == notes.fonts.end()) found = notes.fonts.emplace(name ? name : "", Notes::Font{}).first;
    Notes::Font& font = found->second;
    const bool ucs_coded = fz_font_flags(span->font)->cjk;
    int last_gid = -1;
    for (int i = 0; i < span->len; ++i) {
      const fz_text_item& it = span->items[i];
      if (it.ucs > 0xFFFF) font.beyond_bmp = true;
      if (it.gid >= 0) {
        last_gid = it.gid;
        if (it.ucs >= 0) {
          if (size_t(it.gid) >= font.glyphs.size()) font.glyphs.resize(size_t(it.gid) + 1);
          std::u32string& chars = font.glyphs[size_t(it.gid)];
          if (chars.empty()) chars.assign(1, char32_t(it.ucs));
        }
      } else if (last_gid >= 0 && it.ucs >= 0 && size_t(last_gid) < font.glyphs.size()) {
        std::u32string& chars = font.glyphs[size_t(last_gid)];
        if (chars.size() < 8) chars += char32_t(it.ucs);  // one glyph for several characters (a ligature)
      }
      // MuPDF writes the characters of a CJK font it does not embed as codes, each "%04x".
      if (ucs_coded && it.gid >= 0 && it.ucs >= 0) {
        notes.page_chars.push_back(char32_t(it.ucs));
        if (it.ucs > 0xFFFF) notes.page_beyond_bmp = true;
      }
    }
  }
}

void PdfTextMender::start_noting(fz_device* dev) {
  Notes& notes = *notes_;
  if (notes.device) stop_noting(notes.device);
  notes.page_chars.clear();
  notes.page_beyond_bmp = false;
  notes.device = dev;
  notes.fill_text = dev->fill_text;
  notes.stroke_text = dev->stroke_text;
  notes.clip_text = dev->clip_text;
  notes.clip_stroke_text = dev->clip_stroke_text;
  notes.ignore_text = dev->ignore_text;
  if (dev->fill_text) dev->fill_text = noted_fill_text;
  if (dev->stroke_text) dev->stroke_text = noted_stroke_text;
  if (dev->clip_text) dev->clip_text = noted_clip_text;
  if (dev->clip_stroke_text) dev->clip_stroke_text = noted_clip_stroke_text;
  if (dev->ignore_text) dev->ignore_text = noted_ignore_text;
  t_notes.push_back(&notes);
}

void PdfTextMender::stop_noting(fz_device* dev) {
  Notes& notes = *notes_;
  if (!dev || notes.device != dev) return;
  dev->fill_text = notes.fill_text;
  dev->stroke_text = notes.stroke_text;
  dev->clip_text = notes.clip_text;
  dev->clip_stroke_text = notes.clip_stroke_text;
  dev->ignore_text = notes.ignore_text;
  notes.device = nullptr;
  t_notes.erase(std::remove(t_notes.begin(), t_notes.end(), &notes), t_notes.end());
}

void PdfTextMender::mend_page(fz_context* ctx, pdf_obj* resources, fz_buffer** contents) {
  Notes& notes = *notes_;
  const bool beyond = notes.page_beyond_bmp;
  std::vector<char32_t> chars;
  chars.swap(notes.page_chars);
  notes.page_beyond_bmp = false;
  if (!beyond || !contents || !*contents) return;
  // The page's fonts whose codes are UTF-16 characters: a predefined UTF-16 CMap, no
  // Identity-H.
  std::set<QByteArray> ucs_fonts;
  pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
  for (int i = 0; i < pdf_dict_len(ctx, fonts); ++i) {
    pdf_obj* encoding = pdf_dict_get(ctx, pdf_dict_get_val(ctx, fonts, i), PDF_NAME(Encoding));
    if (!pdf_is_name(ctx, encoding) || !std::strstr(pdf_to_name(ctx, encoding), "UTF16")) continue;
    ucs_fonts.insert(QByteArray(pdf_to_name(ctx, pdf_dict_get_key(ctx, fonts, i))));
  }
  unsigned char* data = nullptr;
  const size_t len = fz_buffer_storage(ctx, *contents, &data);
  bool ok = false;
  const QByteArray mended =
      mend_ucs_coded_strings(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(len)), ucs_fonts, chars, &ok);
  if (!ok) return;
  fz_buffer* fixed = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(mended.constData()),
                                                    static_cast<size_t>(mended.size()));
  fz_drop_buffer(ctx, *contents);
  *contents = fixed;
}

void PdfTextMender::mend_fonts(fz_context* ctx, pdf_document* pdf) {
  const Notes& notes = *notes_;
  const bool any = std::any_of(notes.fonts.begin(), notes.fonts.end(), [](const auto& f) {
    return f.second.beyond_bmp || has_subsettable_face(f.first);
  });
  if (!any) return;
  const int n = pdf_xref_len(ctx, pdf);
  for (int num = 1; num < n; ++num) {
    pdf_obj* volatile ref = nullptr;
    fz_buffer* volatile cmap = nullptr;
    fz_buffer* volatile file = nullptr;
    fz_try(ctx) {
      ref = pdf_new_indirect(ctx, pdf, num, 0);
      if (pdf_is_dict(ctx, ref) && pdf_name_eq(ctx, pdf_dict_get(ctx, ref, PDF_NAME(Subtype)), PDF_NAME(Type0))) {
        const char* name = pdf_to_name(ctx, pdf_dict_get(ctx, ref, PDF_NAME(BaseFont)));
        pdf_obj* to_unicode = pdf_dict_get(ctx, ref, PDF_NAME(ToUnicode));
        const auto font = notes.fonts.find(std::string_view(name));
        pdf_obj* descriptor = pdf_dict_get(ctx, pdf_array_get(ctx, pdf_dict_get(ctx, ref, PDF_NAME(DescendantFonts)), 0),
                                           PDF_NAME(FontDescriptor));
        pdf_obj* font_file = pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile3));
        if (!font_file) font_file = pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile2));
        const int file_len = pdf_dict_get_int(ctx, font_file, PDF_NAME(Length1));
        const SubsettableFace face = file_len > 0 ? subsettable_face(name, size_t(file_len)) : SubsettableFace{};
        bool remap = font != notes.fonts.end() && font->second.beyond_bmp;
        if (face.data && font != notes.fonts.end()) {
          // A CJK face goes in with only the glyphs drawn; its map then names only those.
          std::set<int> gids;
          for (size_t gid = 0; gid < font->second.glyphs.size(); ++gid)
            if (!font->second.glyphs[gid].empty()) gids.insert(int(gid));
          const QByteArray subset = subset_face_keeping_glyph_ids(face.data, face.len, gids);
          if (!subset.isEmpty()) {
            file = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(subset.constData()),
                                                  static_cast<size_t>(subset.size()));
            pdf_dict_put_int(ctx, font_file, PDF_NAME(Length1), subset.size());
            pdf_update_stream(ctx, pdf, font_file, file, 0);
            remap = true;
          }
        }
        if (to_unicode && pdf_is_indirect(ctx, to_unicode) && remap) {
          const QByteArray text = story_to_unicode_cmap(font->second.drawn());
          cmap = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(text.constData()),
                                                static_cast<size_t>(text.size()));
          pdf_update_stream(ctx, pdf, to_unicode, cmap, 0);
        }
      }
    }
    fz_always(ctx) {
      fz_drop_buffer(ctx, file);
      fz_drop_buffer(ctx, cmap);
      pdf_drop_obj(ctx, ref);
    }
    fz_catch(ctx) {}  // an object that does not load is no font of ours
  }
}
