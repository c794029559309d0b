// The program's one wrapper over PDFium: RAII handles that take the process-wide lock
// inside every call, and the shared page render helper.
#pragma once

#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVector>

#include <memory>
#include <mutex>
#include <optional>

#include "core/pdfium_api.h"

// The one process-wide re-entrant PDFium lock; a thread that also needs a document's
// pdf_access_lock takes that one first.
extern std::recursive_mutex _PDFIUM_GLOBAL_LOCK;

// Holds a render lock (the PDFium lock or a document's lock). A thread that finds it taken
// counts as a waiter while it waits, so a worker that slices a long render can let it in.
class RenderLockGuard {
 public:
  explicit RenderLockGuard(std::recursive_mutex& mutex);
  ~RenderLockGuard();
  RenderLockGuard(const RenderLockGuard&) = delete;
  RenderLockGuard& operator=(const RenderLockGuard&) = delete;
  void lock();
  void unlock();

 private:
  std::recursive_mutex& mutex_;
  bool owns_ = false;
};
// Threads now waiting for a render lock.
int render_lock_waiters();
// Called by a worker between two slices with its locks released: lets waiting threads take
// the locks first, waiting at most max_ms.
void yield_to_render_lock_waiters(int max_ms = 20);

// A rectangle in PDF points (bottom-left origin, y upwards), in the page's unrotated space.
struct PdfRect {
  double l = 0, b = 0, r = 0, t = 0;
  bool operator==(const PdfRect& o) const { return l == o.l && b == o.b && r == o.r && t == o.t; }
  double width() const { return r - l; }
  double height() const { return t - b; }
};

// The reason text for a PDFium error code ("data format error", ...).
QString pdfium_error_reason(unsigned long code);

// Why a document did not open. File to Unknown are PDFium's own load errors
// (FPDF_GetLastError); the others happen before or outside PDFium.
enum class PdfOpenErrorKind {
  None,
  LibraryMissing,  // libpdfium or one of its functions could not be loaded
  File,            // file not found or could not be opened
  Format,          // not a PDF, or damaged beyond repair
  Password,        // encrypted, and no or a wrong password
  Security,        // an unsupported security handler
  Page,            // page not found or content error
  Unknown,         // PDFium failed without a known reason
  InvalidPath,     // no path was given
  System,          // a failure outside PDFium (bad path for the system, out of memory)
};

// The kind of a PDFium load error code; codes PDFium may add later count as Unknown.
PdfOpenErrorKind pdf_open_error_kind_for(unsigned long fpdf_error);

class PdfiumTextPage;

// One loaded page. Keeps its document alive.
class PdfiumPage {
 public:
  ~PdfiumPage();
  PdfiumPage(const PdfiumPage&) = delete;
  PdfiumPage& operator=(const PdfiumPage&) = delete;

  double width() const;   // points
  double height() const;  // points
  // The bounding box of the page's content, or the page box when PDFium gives none.
  PdfRect bounding_box() const;
  std::unique_ptr<PdfiumTextPage> text_page() const;
  FPDF_PAGE raw() const { return page_; }
  int index() const { return index_; }
  // The document's form layer, nullptr for a document without forms.
  FPDF_FORMHANDLE form() const;

 private:
  friend class PdfiumDocument;
  PdfiumPage(std::shared_ptr<const class PdfiumDocument> doc, FPDF_PAGE page, int index);
  std::shared_ptr<const PdfiumDocument> doc_;
  FPDF_PAGE page_;
  int index_;
};

// A text layer's text as readers get it: PDFium marks a word broken at a line end with
// U+FFFE; there the two halves are joined (mark and line break dropped), and no Unicode
// noncharacter is left anywhere.
QString join_text_layer_line_end_breaks(const QString& raw);

// A page's text layer.
class PdfiumTextPage {
 public:
  ~PdfiumTextPage();
  PdfiumTextPage(const PdfiumTextPage&) = delete;
  PdfiumTextPage& operator=(const PdfiumTextPage&) = delete;

  int char_count() const;
  QString text() const;  // whole page, through join_text_layer_line_end_breaks
  QString text_range(int start, int count) const;  // raw, one unit per character index
  uint unicode(int index) const;
  std::optional<PdfRect> char_box(int index) const;
  // Text inside a rectangle in points.
  QString bounded_text(const PdfRect& rect) const;
  int char_index_at(double x, double y, double tol_x, double tol_y) const;
  // Rectangles covering a run of characters.
  QVector<PdfRect> text_rects(int start, int count) const;
  struct Match {
    int start;
    int count;
  };
  // Every occurrence of `needle` (case-insensitive unless match_case).
  QVector<Match> find_all(const QString& needle, bool match_case = false, bool whole_word = false) const;
  // The first occurrence of `needle` at or after character `start` (case-insensitive, not
  // whole word); nullopt when there is none.
  std::optional<Match> find_first(const QString& needle, int start) const;

 private:
  friend class PdfiumPage;
  PdfiumTextPage(std::shared_ptr<const PdfiumDocument> doc, FPDF_TEXTPAGE text);
  std::shared_ptr<const PdfiumDocument> doc_;
  FPDF_TEXTPAGE text_;
};

// An open document. Always held by shared_ptr so pages and workers can keep it alive.
// When a handle sets up PDFium's form layer (form fields are drawn only through it).
enum class PdfFormLayer {
  WhenForms,  // only for a document with an interactive form: none costs nothing
  Always,     // also without one (it makes the appearances annotations lack)
};

class PdfiumDocument : public std::enable_shared_from_this<PdfiumDocument> {
 public:
  // Opens a file under the PDFium lock. On failure returns nullptr and sets *error to
  // "failed to load document (PDFium: <reason>)" or a library-loading message, and *kind.
  // The form layer is read-only: no JavaScript, no callback that opens or changes anything.
  static std::shared_ptr<PdfiumDocument> open(const QString& path, QString* error = nullptr,
                                              PdfOpenErrorKind* kind = nullptr,
                                              PdfFormLayer form_layer = PdfFormLayer::WhenForms);
  ~PdfiumDocument();
  PdfiumDocument(const PdfiumDocument&) = delete;
  PdfiumDocument& operator=(const PdfiumDocument&) = delete;

  int page_count() const;
  // Page size in points without loading the page; nullopt for a bad index.
  std::optional<QSizeF> page_size(int index) const;
  std::unique_ptr<PdfiumPage> load_page(int index, QString* error = nullptr) const;
  FPDF_DOCUMENT raw() const { return doc_; }
  const QString& path() const { return path_; }
  // The form layer (nullptr when none was set up); used under the PDFium lock.
  FPDF_FORMHANDLE form() const { return form_; }
  // A second handle on the same file, opened on first use and kept with this one, whose pages
  // may be changed in memory (annotations flattened to read the text they show) without
  // touching what this handle draws; nullptr when it cannot be opened or no longer matches.
  // Call under the PDFium lock.
  std::shared_ptr<PdfiumDocument> text_twin() const;

 private:
  PdfiumDocument(FPDF_DOCUMENT doc, QString path) : doc_(doc), path_(std::move(path)) {}
  FPDF_DOCUMENT doc_;
  QString path_;
  std::unique_ptr<FPDF_FORMFILLINFO_> form_info_;  // lives as long as the form layer
  FPDF_FORMHANDLE form_ = nullptr;
  mutable std::shared_ptr<PdfiumDocument> text_twin_;
  mutable bool text_twin_tried_ = false;
};

// Options of the shared render helper, the same for the view, OCR, search, export, print.
struct PdfRenderOptions {
  double scale = 1.0;        // pixels per point
  int rotation = 0;          // degrees: 0, 90, 180, 270 (others are reduced to these)
  std::optional<QRect> crop; // pixels of the full rotated render to keep
  std::optional<QSize> size; // full rotated render size in pixels; default from the scale
  bool annotations = true;   // draw annotations (form fields, notes)
  bool lcd_text = false;
  bool grayscale = false;
  bool printing = false;
};

// Largest bitmap side and area the helper will allocate; beyond them a render fails.
constexpr int PDF_RENDER_MAX_SIDE_PX = 32767;
constexpr qint64 PDF_RENDER_MAX_AREA_PX = 268435456;  // 256 Mpx, 1 GiB of pixels

// Why a render failed.
enum class PdfRenderFailure {
  None,
  InvalidSize,   // the size cannot be represented
  CropOutside,   // the crop lies outside the page
  TooLarge,      // beyond PDF_RENDER_MAX_SIDE_PX / PDF_RENDER_MAX_AREA_PX
  OutOfMemory,   // the image could not be allocated
  BitmapFailed,  // PDFium could not wrap the image
};

// Where a render goes: the full rotated size and the part of it kept, in pixels.
struct PdfRenderPlan {
  QSize full;
  QRect target;
  int quarter_turns = 0;
  int flags = 0;
};

// Size in pixels of a full render (sides swapped for 90/270), rounded up; nullopt when it
// cannot be represented (non-finite, non-positive, beyond int).
std::optional<QSize> pdf_render_full_size(double width_pt, double height_pt, double scale, int rotation);

// The plan of a render of a page of w_pt × h_pt points; nullopt with *error and *failure
// when it cannot be made (no PDFium call).
std::optional<PdfRenderPlan> plan_pdf_render(double w_pt, double h_pt, const PdfRenderOptions& options,
                                             QString* error = nullptr, PdfRenderFailure* failure = nullptr);
// An image for a plan (Format_RGB32, white, not yet drawn); null with *error when out of memory.
QImage allocate_pdf_render_image(const PdfRenderPlan& plan, QString* error = nullptr,
                                 PdfRenderFailure* failure = nullptr);
// Draws rows [row0, row1) of the plan's target over what `image` holds there (white from
// allocate_pdf_render_image), under the PDFium lock.
bool render_pdf_rows(const PdfiumPage& page, const PdfRenderPlan& plan, QImage& image, int row0, int row1,
                     QString* error = nullptr, PdfRenderFailure* failure = nullptr);

// Draws the form layer (form fields) of a page over a bitmap that holds the plan's target
// from row `row0`, after the page itself; nothing for a document without forms or a plan
// without annotations.
void draw_pdf_form_layer(const PdfiumPage& page, const PdfRenderPlan& plan, FPDF_BITMAP bitmap, int row0);

// A render of one plan in steps, each under the PDFium lock for a slice of wall time, so a
// worker can let others use PDFium between them. The page and `image` must outlive it.
class PdfProgressiveRender {
 public:
  PdfProgressiveRender(const PdfiumPage& page, const PdfRenderPlan& plan, QImage& image);
  ~PdfProgressiveRender();  // ends PDFium's render state under the PDFium lock
  PdfProgressiveRender(const PdfProgressiveRender&) = delete;
  PdfProgressiveRender& operator=(const PdfProgressiveRender&) = delete;
  enum class Step { More, Done, Failed };
  // Draws until about slice_ms of wall time have passed (taking the PDFium lock inside).
  Step step(double slice_ms, QString* error = nullptr, PdfRenderFailure* failure = nullptr);
  // Steps taken so far.
  int steps() const { return steps_; }

 private:
  const PdfiumPage& page_;
  PdfRenderPlan plan_;
  QImage& image_;
  FPDF_BITMAP bitmap_ = nullptr;
  bool started_ = false;
  bool finished_ = false;
  int steps_ = 0;
};

// A page whose only content is one upright, opaque image (a scanned page), decoded once at
// the image's own size, and where the plan puts it. `image` reads the decoded bitmap, which
// lives as long as this value (freed under the PDFium lock).
struct PdfPageImage {
  std::shared_ptr<void> bitmap;
  QImage image;        // Grayscale8, BGR888 or RGB32, the image's own rows
  QRectF target_rect;  // where it lands in the plan's target, in pixels
};
// nullopt for every other page (more objects, annotations, a clip, transparency, a turn or a
// flip) and for plans PDFium draws otherwise (grayscale); the caller then renders the page.
std::optional<PdfPageImage> decode_single_image_page(const PdfiumPage& page, const PdfRenderPlan& plan);

// Renders a page to an opaque white-backed image (Format_RGB32, red shows red).
// A null image with *error (and *failure) on failure.
QImage render_pdf_page(const PdfiumPage& page, const PdfRenderOptions& options, QString* error = nullptr,
                       PdfRenderFailure* failure = nullptr);
QImage render_pdf_page(const PdfiumDocument& doc, int page_index, const PdfRenderOptions& options,
                       QString* error = nullptr, PdfRenderFailure* failure = nullptr);
