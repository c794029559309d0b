// Mends of what MuPDF 1.21's page writer writes for characters beyond U+FFFF.
#include "convert/pdf_text_mends.h"

#include "convert/cjk_font_embed.h"

#include <QCryptographicHash>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_FONT_FORMATS_H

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

std::vector<std::pair<int, std::vector<int>>> cid_width_runs(const std::map<int, int>& widths) {
  std::vector<std::pair<int, std::vector<int>>> runs;
  int next = INT_MIN;
  for (const auto& [gid, width] : widths) {
    if (gid < 0) continue;
    if (runs.empty() || gid != next) runs.push_back({gid, {}});
    runs.back().second.push_back(width);
    next = gid + 1;
  }
  return runs;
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
    // A face whose font object is ours: its Type0 font's object number (0: MuPDF wrote it),
    // its file, and each glyph drawn (by id) with its width in thousandths of an em.
    int own = 0;
    SubsettableFace face;
    std::vector<int> widths;
    static constexpr int kNotDrawn = INT_MIN;
    std::map<int, std::u32string> drawn() const {
      std::map<int, std::u32string> out;
      for (size_t gid = 0; gid < glyphs.size(); ++gid)
        if (!glyphs[gid].empty()) out.emplace(int(gid), glyphs[gid]);
      return out;
    }
  };
  pdf_document* doc = nullptr;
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

// What the font objects of a face need from FreeType: its PostScript name and whether its
// outlines are TrueType (else CFF).
struct FaceNames {
  char ps_name[64] = {0};
  bool truetype = false;
};

FaceNames face_names(fz_context* ctx, fz_font* font) {
  FaceNames out;
  auto* face = static_cast<FT_Face>(fz_font_ft_face(ctx, font));
  if (!face) return out;
  fz_lock(ctx, FZ_LOCK_FREETYPE);
  const char* ps = FT_Get_Postscript_Name(face);
  const char* format = FT_Get_Font_Format(face);
  fz_unlock(ctx, FZ_LOCK_FREETYPE);
  const char* name = ps && *ps ? ps : fz_font_name(ctx, font);
  std::snprintf(out.ps_name, sizeof out.ps_name, "%s", name ? name : "Font");
  out.truetype = format && std::strcmp(format, "TrueType") == 0;
  return out;
}

// Adds the font objects of `font` as MuPDF's pdf_add_cid_font would, but without the widths,
// Unicode map and font file, and enters them where MuPDF looks a font up before it adds one.
// MuPDF 1.21 builds those over every glyph of the face (65,535 in a CJK one) and takes the
// whole face as the file; ours get them for the glyphs drawn once the pages are written. The
// Type0 font's object number; 0 when MuPDF already has one for the font or an error stopped it.
int add_own_cid_font(fz_context* ctx, pdf_document* doc, fz_font* font, const FaceNames& names) {
  pdf_obj* volatile descriptor = nullptr;
  pdf_obj* volatile cid_font = nullptr;
  pdf_obj* volatile type0 = nullptr;
  volatile int num = 0;
  fz_try(ctx) {
    pdf_font_resource_key key;
    pdf_obj* existing = pdf_find_font_resource(ctx, doc, PDF_CID_FONT_RESOURCE, 0, font, &key);
    if (existing) {
      pdf_drop_obj(ctx, existing);
    } else {
      descriptor = pdf_add_new_dict(ctx, doc, 10);
      pdf_dict_put(ctx, descriptor, PDF_NAME(Type), PDF_NAME(FontDescriptor));
      pdf_dict_put_name(ctx, descriptor, PDF_NAME(FontName), names.ps_name);
      const fz_rect bbox = fz_font_bbox(ctx, font);
      pdf_dict_put_rect(ctx, descriptor, PDF_NAME(FontBBox),
                        fz_make_rect(bbox.x0 * 1000, bbox.y0 * 1000, bbox.x1 * 1000, bbox.y1 * 1000));
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(ItalicAngle), 0);
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(Ascent), int64_t(fz_font_ascender(ctx, font) * 1000));
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(Descent), int64_t(fz_font_descender(ctx, font) * 1000));
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(StemV), 80);
      pdf_dict_put_int(ctx, descriptor, PDF_NAME(Flags), PDF_FD_NONSYMBOLIC);

      cid_font = pdf_add_new_dict(ctx, doc, 8);
      pdf_dict_put(ctx, cid_font, PDF_NAME(Type), PDF_NAME(Font));
      pdf_dict_put(ctx, cid_font, PDF_NAME(Subtype), names.truetype ? PDF_NAME(CIDFontType2) : PDF_NAME(CIDFontType0));
      pdf_obj* info = pdf_dict_put_dict(ctx, cid_font, PDF_NAME(CIDSystemInfo), 3);
      pdf_dict_put_string(ctx, info, PDF_NAME(Registry), "Adobe", 5);
      pdf_dict_put_string(ctx, info, PDF_NAME(Ordering), "Identity", 8);
      pdf_dict_put_int(ctx, info, PDF_NAME(Supplement), 0);
      pdf_dict_put_name(ctx, cid_font, PDF_NAME(BaseFont), names.ps_name);
      if (names.truetype) pdf_dict_put(ctx, cid_font, PDF_NAME(CIDToGIDMap), PDF_NAME(Identity));
      pdf_dict_put(ctx, cid_font, PDF_NAME(FontDescriptor), descriptor);

      type0 = pdf_add_new_dict(ctx, doc, 6);
      pdf_dict_put(ctx, type0, PDF_NAME(Type), PDF_NAME(Font));
      pdf_dict_put(ctx, type0, PDF_NAME(Subtype), PDF_NAME(Type0));
      pdf_dict_put_name(ctx, type0, PDF_NAME(BaseFont), names.ps_name);
      pdf_dict_put(ctx, type0, PDF_NAME(Encoding), PDF_NAME(Identity_H));
      pdf_array_push(ctx, pdf_dict_put_array(ctx, type0, PDF_NAME(DescendantFonts), 1), cid_font);

      // The table takes a reference of its own and hands back one more; ours is still ours.
      pdf_obj* entered = pdf_insert_font_resource(ctx, doc, &key, type0);
      if (entered == type0) num = pdf_to_num(ctx, type0);
      pdf_drop_obj(ctx, entered);
    }
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, type0);
    pdf_drop_obj(ctx, cid_font);
    pdf_drop_obj(ctx, descriptor);
  }
  fz_catch(ctx) { return 0; }
  return num;
}

// A subset's tag before its name: six capitals from the glyphs it holds.
QByteArray subset_tag(const std::map<int, int>& widths) {
  QCryptographicHash hash(QCryptographicHash::Md5);
  for (const auto& entry : widths) hash.addData(reinterpret_cast<const char*>(&entry.first), sizeof entry.first);
  const QByteArray digest = hash.result();
  QByteArray tag;
  for (int i = 0; i < 6; ++i) tag += char('A' + static_cast<unsigned char>(digest[i]) % 26);
  return tag + '+';
}

// The width most glyphs have; 1000 (the default of a CIDFont) when none is commoner.
int commonest_width(const std::map<int, int>& widths) {
  std::map<int, int> counts;
  for (const auto& entry : widths) ++counts[entry.second];
  int commonest = 1000, most = counts.count(1000) ? counts[1000] : 0;
  for (const auto& [width, count] : counts)
    if (count > most) commonest = width, most = count;
  return commonest;
}

// What an own font object gets once the pages are written.
struct OwnFontParts {
  QByteArray file;  // the subset; empty: the whole face
  QByteArray tag;   // the subset's tag; empty for the whole face
  int default_width = 1000;
  std::vector<std::pair<int, std::vector<int>>> widths;  // the others, as runs
  QByteArray to_unicode;
};

void put_own_font(fz_context* ctx, pdf_document* doc, int own, const SubsettableFace& face, const OwnFontParts& parts) {
  pdf_obj* volatile type0 = nullptr;
  pdf_obj* volatile file = nullptr;
  fz_buffer* volatile bytes = nullptr;
  fz_buffer* volatile map = nullptr;
  fz_try(ctx) {
    type0 = pdf_new_indirect(ctx, doc, own, 0);
    pdf_obj* cid_font = pdf_array_get(ctx, pdf_dict_get(ctx, type0, PDF_NAME(DescendantFonts)), 0);
    pdf_obj* descriptor = pdf_dict_get(ctx, cid_font, PDF_NAME(FontDescriptor));
    const bool truetype = pdf_name_eq(ctx, pdf_dict_get(ctx, cid_font, PDF_NAME(Subtype)), PDF_NAME(CIDFontType2));
    if (!parts.tag.isEmpty()) {
      const QByteArray name = parts.tag + pdf_to_name(ctx, pdf_dict_get(ctx, descriptor, PDF_NAME(FontName)));
      pdf_dict_put_name(ctx, type0, PDF_NAME(BaseFont), name.constData());
      pdf_dict_put_name(ctx, cid_font, PDF_NAME(BaseFont), name.constData());
      pdf_dict_put_name(ctx, descriptor, PDF_NAME(FontName), name.constData());
    }
    if (parts.file.isEmpty())
      bytes = fz_new_buffer_from_shared_data(ctx, face.data, face.len);
    else
      bytes = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(parts.file.constData()),
                                             static_cast<size_t>(parts.file.size()));
    file = pdf_new_dict(ctx, doc, 2);
    if (truetype) pdf_dict_put_int(ctx, file, PDF_NAME(Length1), int64_t(fz_buffer_storage(ctx, bytes, nullptr)));
    else pdf_dict_put(ctx, file, PDF_NAME(Subtype), PDF_NAME(OpenType));
    pdf_dict_put_drop(ctx, descriptor, truetype ? PDF_NAME(FontFile2) : PDF_NAME(FontFile3),
                      pdf_add_stream(ctx, doc, bytes, file, 0));

    if (parts.default_width != 1000) pdf_dict_put_int(ctx, cid_font, PDF_NAME(DW), parts.default_width);
    pdf_obj* w = pdf_dict_put_array(ctx, cid_font, PDF_NAME(W), int(parts.widths.size() * 2));
    for (const auto& [first, run] : parts.widths) {
      pdf_array_push_int(ctx, w, first);
      pdf_obj* each = pdf_array_push_array(ctx, w, int(run.size()));
      for (const int width : run) pdf_array_push_int(ctx, each, width);
    }

    map = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(parts.to_unicode.constData()),
                                         static_cast<size_t>(parts.to_unicode.size()));
    pdf_dict_put_drop(ctx, type0, PDF_NAME(ToUnicode), pdf_add_stream(ctx, doc, map, nullptr, 0));
  }
  fz_always(ctx) {
    fz_drop_buffer(ctx, map);
    fz_drop_buffer(ctx, bytes);
    pdf_drop_obj(ctx, file);
    pdf_drop_obj(ctx, type0);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

// Writes what an own font object left for the end: the face subset to the glyphs drawn (the
// whole face when HarfBuzz cannot subset it), their widths, their Unicode map.
void write_own_font(fz_context* ctx, pdf_document* doc, const PdfTextMender::Notes::Font& font) {
  std::map<int, int> widths;
  for (size_t gid = 0; gid < font.widths.size(); ++gid)
    if (font.widths[gid] != PdfTextMender::Notes::Font::kNotDrawn) widths.emplace(int(gid), font.widths[gid]);
  std::set<int> gids;
  for (const auto& entry : widths) gids.insert(entry.first);
  OwnFontParts parts;
  parts.file = subset_face_keeping_glyph_ids(font.face.data, font.face.len, gids);
  if (!parts.file.isEmpty()) parts.tag = subset_tag(widths);
  // The commonest width (a CJK face's full width) is the default, and only the others are listed.
  parts.default_width = commonest_width(widths);
  std::map<int, int> listed;
  for (const auto& entry : widths)
    if (entry.second != parts.default_width) listed.insert(entry);
  parts.widths = cid_width_runs(listed);
  parts.to_unicode = story_to_unicode_cmap(font.drawn());
  put_own_font(ctx, doc, font.own, font.face, parts);
}

}  // namespace

PdfTextMender::PdfTextMender() : notes_(std::make_unique<Notes>()) { notes_->owner = this; }

PdfTextMender::~PdfTextMender() {
  if (notes_->device) stop_noting(notes_->device);
}

void PdfTextMender::set_document(pdf_document* doc) { notes_->doc = doc; }

void PdfTextMender::note_text(fz_context* ctx, const fz_text* text) {
  if (!text) return;
  Notes& notes = *notes_;
  for (const fz_text_span* span = text->head; span; span = span->next) {
    if (!span->font) continue;
    const char* name = fz_font_name(ctx, span->font);
    auto found = notes.fonts.find(std::string_view(name ? name : ""));
    if (found == notes.fonts.end()) {
      found = notes.fonts.emplace(name ? name : "", Notes::Font{}).first;
      // A CJK face that may be subset gets a font object of ours before MuPDF writes one.
      unsigned char* data = nullptr;
      const size_t len = span->font->buffer ? fz_buffer_storage(ctx, span->font->buffer, &data) : 0;
      const SubsettableFace face = notes.doc && name ? subsettable_face(name, len) : SubsettableFace{};
      if (face.data && face.data == data) {
        found->second.own = add_own_cid_font(ctx, notes.doc, span->font, face_names(ctx, span->font));
        found->second.face = face;
      }
    }
    Notes::Font& font = found->second;
    const bool ucs_coded = fz_font_flags(span->font)->cjk;
    int last_gid = -1;
    for (int i = 0; i < span->len; ++i) {
      const fz_text_item& it = span->items[i];
      if (it.ucs > 0xFFFF) font.beyond_bmp = true;
      if (it.gid >= 0) {
        last_gid = it.gid;
        if (font.own) {
          if (size_t(it.gid) >= font.widths.size()) font.widths.resize(size_t(it.gid) + 1, Notes::Font::kNotDrawn);
          int& width = font.widths[size_t(it.gid)];
          // As MuPDF's own widths: the advance in thousandths, cut to a whole number.
          if (width == Notes::Font::kNotDrawn) width = int(fz_advance_glyph(ctx, span->font, it.gid, 0) * 1000);
        }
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
  for (const auto& entry : notes.fonts)
    if (entry.second.own && notes.doc == pdf) write_own_font(ctx, pdf, entry.second);
  const bool any = std::any_of(notes.fonts.begin(), notes.fonts.end(),
                               [](const auto& f) { return f.second.beyond_bmp && !f.second.own; });
  if (!any) return;
  const int n = pdf_xref_len(ctx, pdf);
  for (int num = 1; num < n; ++num) {
    pdf_obj* volatile ref = nullptr;
    fz_buffer* volatile cmap = nullptr;
    fz_try(ctx) {
      ref = pdf_new_indirect(ctx, pdf, num, 0);
      if (pdf_is_dict(ctx, ref) && pdf_name_eq(ctx, pdf_dict_get(ctx, ref, PDF_NAME(Subtype)), PDF_NAME(Type0))) {
        const char* name = pdf_to_name(ctx, pdf_dict_get(ctx, ref, PDF_NAME(BaseFont)));
        pdf_obj* to_unicode = pdf_dict_get(ctx, ref, PDF_NAME(ToUnicode));
        const auto font = notes.fonts.find(std::string_view(name));
        if (to_unicode && pdf_is_indirect(ctx, to_unicode) && font != notes.fonts.end() && font->second.beyond_bmp &&
            !font->second.own) {
          const QByteArray text = story_to_unicode_cmap(font->second.drawn());
          cmap = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(text.constData()),
                                                static_cast<size_t>(text.size()));
          pdf_update_stream(ctx, pdf, to_unicode, cmap, 0);
        }
      }
    }
    fz_always(ctx) {
      fz_drop_buffer(ctx, cmap);
      pdf_drop_obj(ctx, ref);
    }
    fz_catch(ctx) {}  // an object that does not load is no font of ours
  }
}
