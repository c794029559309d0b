// MuPDF for every thread: one base context (with locks, quiet, system CJK fonts) cloned per
// thread, and the Story layout of HTML onto PDF pages that the converters share.
#pragma once

#include <map>
#include <string>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <vector>

#include "convert/conversion_error.h"
#include "convert/pdf_text_mends.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

// The process-wide base context; nullptr when MuPDF cannot start. Thread-safe.
fz_context* mupdf_base_context();

// For a process that runs MuPDF on one thread at a time (the conversion helper), called
// before the base context exists: MuPDF's locks become no-ops, and a context made on a second
// thread while one lives aborts the process.
void mupdf_use_from_one_thread();

// A context for the calling thread, cloned from the base; dropped with this object.
// Never share one between threads.
class MupdfThreadContext {
 public:
  MupdfThreadContext();
  ~MupdfThreadContext();
  MupdfThreadContext(const MupdfThreadContext&) = delete;
  MupdfThreadContext& operator=(const MupdfThreadContext&) = delete;
  fz_context* get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  fz_context* ctx_ = nullptr;
};

// The path of the installed CJK font file (Noto Sans/Serif CJK), empty when none is found.
QString mupdf_cjk_font_path(bool serif = false, bool bold = false);
// The 16-byte digest given to a face of a CJK font file: an MD5 of the file's identity (path,
// size, modification time) and the face's index.
QByteArray mupdf_cjk_face_digest(const QByteArray& file_identity, int face_index);
// Index of the simplified-Chinese face inside the Noto CJK collection.
constexpr int MUPDF_NOTO_CJK_SC_INDEX = 2;

// The text of the error MuPDF caught last on this context.
QString mupdf_caught_message(fz_context* ctx);

// Appends `page` (made by pdf_add_page) as the last page of a document made by
// pdf_create_document. MuPDF's own insertion finds the last page by walking the page tree,
// which makes a document built page after page cost the square of its pages.
void mupdf_append_page(fz_context* ctx, pdf_document* doc, pdf_obj* page);

// Text drawn in this colour (0xRRGGBB) is struck through: MuPDF's layout draws no
// text-decoration line, so the page writer draws it. The Markdown layout gives it to del and s.
constexpr unsigned STORY_STRUCK_TEXT_RGB = 0x565555;


struct StoryPageLayout {
  float page_width = 595.0f;   // points (A4 by default)
  float page_height = 842.0f;
  float margin_left = 50.0f;
  float margin_top = 50.0f;
  float margin_right = 50.0f;
  float margin_bottom = 50.0f;
  float em = 12.0f;            // the story's base font size
  // Recorded in the document information as the layout that made the file (empty: nothing).
  QByteArray layout_record;
};

// The key of the document information under which a converted file records the layout that
// made it.
constexpr const char* CONVERSION_LAYOUT_INFO_KEY = "OlvenLayout";
// Records `layout_record` under CONVERSION_LAYOUT_INFO_KEY in the document information of `pdf`
// (created when it has none).
void mupdf_record_layout(fz_context* ctx, pdf_document* pdf, const QByteArray& layout_record);

// Called before each page is laid out with its number (from 1), so the last call names the
// last page; return false to cancel.
using StoryProgress = std::function<bool(int page_number)>;

struct StoryResult {
  bool ok = false;
  int pages = 0;
  QString error;
  ConversionErrorKind kind = ConversionErrorKind::None;
};

// Lays UTF-8 HTML out with a stylesheet onto pages and writes the PDF to `out_path`
// atomically (a temporary name in the same folder, flushed and renamed at the end: a failure
// or cancel leaves nothing under `out_path`). `resource_dir` (may be empty) resolves relative
// image paths of the HTML. Three pages in a row that show no text or image end the layout as
// a failure: what remains cannot be placed.
StoryResult layout_html_story_to_pdf(const QByteArray& html_utf8, const QByteArray& css_utf8,
                                     const StoryPageLayout& layout, const QString& resource_dir,
                                     const QString& out_path, const StoryProgress& progress = {});

// The same for a document in parts (each a whole HTML document), each part continuing on the
// page where the one before it ended. A story's layout cost grows with its size on every
// page, so a long text in parts of bounded size costs time linear in its length.
// `save_options` (nullptr: MuPDF's defaults, as its PDF writer saves) are the options of the
// one save at the end. `on_part` (may be empty) hears the index of each part as its layout
// begins.
StoryResult layout_html_stories_to_pdf(const std::vector<QByteArray>& parts, const QByteArray& css_utf8,
                                       const StoryPageLayout& layout, const QString& resource_dir,
                                       const QString& out_path, const StoryProgress& progress = {},
                                       const pdf_write_options* save_options = nullptr,
                                       const std::function<void(size_t part)>& on_part = {});
