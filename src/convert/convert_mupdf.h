// Conversion of EPUB, XPS, CBZ, MOBI, FB2, SVG and TXT sources to cached PDFs with MuPDF,
// the raster conversion of XPS, and the page copying and saving that every converter shares.
#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "convert/conversion_cache.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

// The cached PDF of an EPUB reflowed to 600 x 800 points with an 18-point base font: a valid
// cache file at once, else a new conversion. `progress` may be null. Any thread.
ConversionResult convert_epub_to_pdf(const QString& epub_path, ConversionProgress* progress = nullptr);
// The conversion without the cache: writes the PDF to `out_path` (temporary name, then renamed).
ConversionResult _convert_epub_file(const QString& epub_path, const QString& out_path,
                                    ConversionProgress* progress = nullptr);

// The same for the sources of MUPDF_EXTENSIONS; .xps is rasterised, .txt laid out from text.
ConversionResult convert_mupdf_format_to_pdf(const QString& file_path, ConversionProgress* progress = nullptr);

// Rasterises every XPS page into a new PDF at `temp_pdf_path` (overwritten).
ConversionResult _convert_xps_to_pdf_hq(const QString& file_path, const QString& temp_pdf_path,
                                        ConversionProgress* progress = nullptr);

// 300, or 300 x ratio for a screen ratio above 1.0, at most 400; 300 for anything not finite.
double xps_dpi_for_device_pixel_ratio(double ratio);
// The XPS raster resolution for the application's primary screen (300 without one); GUI thread.
double xps_target_convert_dpi();
// dpi / 72, lowered so that the longer side of a w x h point page stays within max_edge_px.
double xps_render_zoom(double width_pt, double height_pt, double dpi, double max_edge_px = XPS_CONVERT_MAX_EDGE_PX);
// The uniform scale for rasterising one page; the identity when the page cannot be measured.
fz_matrix xps_render_matrix_for_page(fz_context* ctx, fz_page* page, std::optional<double> dpi = std::nullopt,
                                     double max_edge_px = XPS_CONVERT_MAX_EDGE_PX);

// Save options of the converted PDFs: unreferenced objects removed, no new identifier, streams
// deflated when `deflate` (image streams always are).
pdf_write_options conversion_pdf_write_options(bool deflate);
// Every stream that carries no filter (pages' contents, images' pixels, embedded fonts, text
// maps; XML metadata excepted, as the save leaves it), deflated on `threads` threads before a
// deflating save, which would deflate them one after another on MuPDF's thread: a quarter of a
// book with pictures' conversion. zlib's fastest level: a book's pictures and pages come out
// within 0.1 % of the save's own level in a third of the time. Only zlib runs on the
// other threads. Throws as MuPDF does.
void deflate_unfiltered_streams(fz_context* ctx, pdf_document* doc, int threads);
// The same while the document is still being written: each take_new (on the document's thread,
// after a page) hands the streams added since to `helpers` threads, and finish (before the
// save) puts them back deflated, leaving to the save a stream MuPDF wrote again after it was
// taken. Only zlib runs on the helpers. finish throws as MuPDF does; take_new never does (what
// it cannot take is deflated by the save).
class PdfStreamDeflater {
 public:
  explicit PdfStreamDeflater(int helpers);
  ~PdfStreamDeflater();
  PdfStreamDeflater(const PdfStreamDeflater&) = delete;
  PdfStreamDeflater& operator=(const PdfStreamDeflater&) = delete;
  void take_new(fz_context* ctx, pdf_document* doc);
  void finish(fz_context* ctx, pdf_document* doc);

 private:
  struct Item {
    pdf_obj* stream = nullptr;
    fz_buffer* raw = nullptr;
    const unsigned char* data = nullptr;  // the raw buffer's bytes, read by the helper threads
    size_t len = 0;
    std::vector<unsigned char> packed;
    bool ok = false;
  };
  void _take(fz_context* ctx, pdf_document* doc, bool last);
  void _work(bool wait);
  void _stop_helpers();
  int _helpers_wanted = 0;
  int _scanned = 1;  // objects below this number were looked at
  std::vector<int> _fonts_later;  // font programs left for finish
  fz_context* _ctx = nullptr;
  std::deque<Item> _items;  // stable addresses while helpers read them
  size_t _queued = 0;
  size_t _next = 0;
  bool _closed = false;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::vector<std::thread> _threads;
};
// The threads for it: the processors less one, at most CONVERSION_DEFLATE_MAX_THREADS.
constexpr int CONVERSION_DEFLATE_MAX_THREADS = 4;
int conversion_deflate_threads();

// Runs every page of an open MuPDF document into a new PDF document (as MuPDF's PDF writer
// does); a page that fails becomes a stand-in page saying UNREADABLE_PAGE_TEXT (with a console
// line). nullptr and *error when no page converts or the PDF cannot be made. Drop the answer
// with pdf_drop_document.
pdf_document* mupdf_pages_to_new_pdf(fz_context* ctx, fz_document* doc, int page_count, QString* error,
                                     PdfStreamDeflater* deflater = nullptr);
// Saves a converted PDF with conversion_pdf_write_options(deflate).
bool mupdf_save_conversion_pdf(fz_context* ctx, pdf_document* pdf, const QString& out_path, bool deflate,
                               QString* error);

// Opens a PDF and saves it again with the conversion options (deflated) to `out_path`.
bool mupdf_resave_pdf(const QString& pdf_path, const QString& out_path, QString* error);

// What a stand-in page says where a damaged page or entry of a document was.
constexpr const char* UNREADABLE_PAGE_TEXT = "此页无法显示";
// Its size in points on a page wide enough, and the raster's pixels per point.
constexpr float UNREADABLE_PAGE_TEXT_PT = 28.0f;
constexpr float UNREADABLE_PAGE_TEXT_PX_PER_PT = 4.0f;
// Appends a stand-in page of the given size to `out`.
bool mupdf_add_unreadable_page(fz_context* ctx, pdf_document* out, float width_pt, float height_pt, QString* error);

// A PDF that PDFium refuses, opened by MuPDF (which rebuilds a broken cross-reference table)
// and saved into olven_mupdf_cache as "mupdf_repaired_<md5>_<mtime>.pdf".
QString repaired_pdf_cache_name(const QString& md5, qint64 mtime);
std::optional<QString> _check_repaired_pdf_cache(const QString& pdf_path);
ConversionResult repair_pdf_into_cache(const QString& pdf_path);

// The XPS resolution a conversion process uses: its parent's screen decides it.
void xps_set_convert_dpi(double dpi);

// The message of a converter called without MuPDF.
QString mupdf_missing_message(const QString& what);
