// Local page recognition: image preparation, column split, size limits, text rebuilt from words, render scales.
#pragma once

#include "ocr/ocr_pixel_rect.h"

#include <QImage>
#include <QSizeF>
#include <QString>
#include <QVector>

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/local_ocr_engine.h"

class PdfiumDocument;
class PdfiumPage;

// One recognised word in pixels of the image given to run_windows_ocr, origin top left.

struct WindowsOcrOutput {
  QString text;
  QVector<OcrPixelRect> rects;
  int upright_turn = 0;  // the clockwise turn the page was read at (0: as given)
};

constexpr int WINDOWS_OCR_MIN_EDGE_PX = 200;
constexpr int WINDOWS_OCR_COLUMN_MIN_WIDTH_PX = 900;
constexpr int WINDOWS_OCR_COLUMN_MIN_HEIGHT_PX = 500;
constexpr int WINDOWS_OCR_DARK_THRESHOLD = 200;
constexpr int WINDOWS_OCR_MAX_COLUMNS = 4;
constexpr int WINDOWS_OCR_SKIP_COLUMN_BELOW_PX = 40;
constexpr double WINDOWS_OCR_RENDER_CAP = 0.98;
constexpr double WINDOWS_OCR_CONTRAST_FACTOR = 1.12;
constexpr double WINDOWS_OCR_MIN_ROW_TOLERANCE_PX = 8;
constexpr int WINDOWS_OCR_CONTINUATION_MAX_CHARS = 20;
constexpr int WINDOWS_OCR_DEFAULT_DPI = 200;
constexpr double WINDOWS_OCR_SCAN_MIN_DPI = 150;

// A recognition that stopped because its job was cancelled or the program ends: not a failure
// of the engine.
struct WindowsOcrCancelled : std::runtime_error {
  WindowsOcrCancelled() : std::runtime_error("recognition cancelled") {}
};

// Recognises an image of any format on the calling thread (blocking). Empty text and no
// boxes when local OCR is unavailable, the image is null, or anything fails (with a
// console line). Never throws.
WindowsOcrOutput run_windows_ocr(const QImage& image, bool preserve_text_format = false);

// The engine's image size limit, 4096 when it cannot be read.
int _get_windows_ocr_max_dimension();

// Composes alpha onto white, converts to RGB and raises the contrast; the input itself
// when that fails.
QImage _prepare_image_for_windows_ocr(const QImage& image);

// Column boundaries [0, ..., width] of a page with several columns, or nothing.
std::optional<std::vector<int>> _detect_column_boundaries_for_windows_ocr(const QImage& image);

// Recognises one image, enlarged when a side is below 200 px and shrunk to the engine's
// limit, with the boxes mapped back to the image's own pixels.
WindowsOcrOutput _run_windows_ocr_with_resize(const QImage& image, bool merge_continuation_lines);
// run_windows_ocr's steps without its availability test and its catch: a failure throws (a
// cancelled job's stop as WindowsOcrCancelled), so a caller can tell "no text" from
// "recognition failed". `report_columns` prints the column line.
WindowsOcrOutput _recognize_page_image(const QImage& image, bool preserve_text_format, bool report_columns);

// The size an image is resized to before recognition, or nothing when it goes unchanged.
std::optional<QSize> _windows_ocr_resize_target(int width, int height, int max_dimension);

// The engine's lines rebuilt into text in reading order with repaired spacing.
QString _build_windows_ocr_text_from_lines(const std::vector<LocalOcrLine>& lines, bool merge_continuation_lines);

// Rebuilding's character rules, exposed for tests.
// Whether two neighbouring words of a row are joined with a space: between ASCII letters or
// digits, and in Latin text after sentence punctuation and around dashes; never beside CJK.
bool _windows_ocr_words_need_space(const QString& before, const QString& after);
bool _windows_ocr_is_punct_or_symbol(uint code_point);
bool _windows_ocr_is_list_item(const QString& row);

// PDFium render scale for OCR of a page. `ocr_dpi` not a number or 0 means 200.
// The caller holds the PDFium lock.
double pdfium_scale_for_page_ocr(const PdfiumPage& page, double ocr_dpi, int rotation_degrees = 0,
                                 bool use_windows_media_ocr = false);
// The scale that keeps the page render within 0.98 of the engine's limit.
double optimal_pdfium_ocr_scale_for_windows(const PdfiumPage& page, double ocr_dpi, int rotation_degrees = 0);
// The resolution a render of `page` actually has, or nothing when it cannot be told.
std::optional<double> compute_effective_ocr_dpi_from_page_render(const PdfiumPage& page, const QImage& image,
                                                                 int rotation_degrees = 0);

// A page that is one picture (`picture_ppp` pixels per point; nothing for other pages) below a
// scanner's resolution (a photo or a screenshot: 72, 96 or 100 dpi, a screen's or a camera's
// default rather than a measure) is never drawn larger than its own pixels: enlarged to the
// engine's limit, a photo's large letters grow past the size it reads. It is then read as the
// command line reads the file. A scan's small print gains from the OCR resolution.
double _ocr_scale_within_picture(double scale, std::optional<double> picture_ppp);
// The OCR render scale of a page of `doc` (any thread but the GUI's: it loads the page).
double ocr_render_scale_for_page(const PdfiumDocument& doc, int index, double ocr_dpi, int rotation_degrees,
                                 bool use_windows_media_ocr);

// The same rules on a page size in points (nothing: the size cannot be read).
double _pdfium_scale_for_page_size_ocr(std::optional<QSizeF> page_size, double ocr_dpi, int rotation_degrees,
                                       bool use_windows_media_ocr, int max_dimension);
double _optimal_ocr_scale_for_page_size(std::optional<QSizeF> page_size, double ocr_dpi, int rotation_degrees,
                                        int max_dimension);
std::optional<double> _effective_ocr_dpi_for_page_size(std::optional<QSizeF> page_size, QSize image_size,
                                                       int rotation_degrees);
