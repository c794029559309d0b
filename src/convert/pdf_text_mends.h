// Characters beyond U+FFFF through MuPDF 1.21's page writer: what the writer gets wrong, noted
// while a page is drawn and mended before the document is saved.
#pragma once

#include <QByteArray>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

// The text of a ToUnicode CMap that maps each glyph id (Identity-H) to its characters, UTF-16
// with surrogate pairs: MuPDF 1.21 writes characters beyond U+FFFF into it as other ones.
QByteArray story_to_unicode_cmap(const std::map<int, std::u32string>& glyphs);

// A page's content with every hex string shown in one of `ucs_fonts` (resource names without
// the slash: fonts whose codes are UTF-16 characters) written anew from `chars`, the characters
// those strings carry in order. MuPDF writes each character there as "%04x", five digits for
// one beyond U+FFFF, which shifts every code after it; here such a character becomes its
// surrogate pair. *ok is false, and the content comes back unchanged, when the strings do not
// spell `chars` exactly.
QByteArray mend_ucs_coded_strings(const QByteArray& content, const std::set<QByteArray>& ucs_fonts,
                                  const std::vector<char32_t>& chars, bool* ok = nullptr);

// The widths of a CIDFont's glyphs (`W`) as runs of consecutive glyph ids: each run's first id
// and the widths from it on. `widths` maps glyph id to width in thousandths of an em.
std::vector<std::pair<int, std::vector<int>>> cid_width_runs(const std::map<int, int>& widths);

// Notes the text of the pages one document's writer draws and mends what MuPDF wrote for it:
// the strings of the CJK fonts it does not embed, page by page, and at the end the Unicode
// maps of the fonts it embeds. The CJK faces it may subset (see cjk_font_embed.h) get font
// objects of its own, written for the glyphs drawn when the pages are done. One per document,
// on the thread that writes it.
class PdfTextMender {
 public:
  PdfTextMender();
  // The document the pages are written into; without it MuPDF writes every font object.
  void set_document(pdf_document* doc);
  ~PdfTextMender();
  PdfTextMender(const PdfTextMender&) = delete;
  PdfTextMender& operator=(const PdfTextMender&) = delete;

  // Notes one text object as drawn on the page being written.
  void note_text(fz_context* ctx, const fz_text* text);
  // Makes the text callbacks of `pdf_page_device` (from pdf_page_write) note each text before
  // it is written; the device stays as it was otherwise. Undone by `stop_noting`, which must be
  // called before the device is dropped and before this mender goes.
  void start_noting(fz_device* pdf_page_device);
  void stop_noting(fz_device* pdf_page_device);
  // Mends the content written for the page since the last call; `resources` is the page's
  // resource dictionary. *contents may be replaced by a new buffer (the old one dropped).
  void mend_page(fz_context* ctx, pdf_obj* resources, fz_buffer** contents);
  // Writes the font objects of our own (widths, Unicode map and the face subset to the glyphs
  // drawn), and anew the Unicode map of every other embedded font that drew a character
  // beyond U+FFFF, from the glyphs it drew.
  void mend_fonts(fz_context* ctx, pdf_document* pdf);

  struct Notes;  // what was noted, and the callbacks a noting device called before

 private:
  std::unique_ptr<Notes> notes_;
};
