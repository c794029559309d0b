// Rules of recognising a dragged region and of the page-text scratch files: the resolution
// and render scale of a crop, the crop in page points, the stacking of crops, and the names
// of the files written to the temporary folder. No widgets.
#pragma once

#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>
#include <vector>

struct OcrConfig;

// A crop works at ocr_dpi, this when it is 0, clamped into the range below.
constexpr int REGION_OCR_DEFAULT_DPI = 220;
constexpr int REGION_OCR_MIN_DPI = 96;
constexpr int REGION_OCR_MAX_DPI = 600;
// A crop's scale is never below this (pixels per point).
constexpr double REGION_OCR_MIN_SCALE = 1.5;
// A small selection is enlarged until its longer side reaches this many pixels.
constexpr int REGION_OCR_SMALL_FRAGMENT_PX = 220;
// With the local engine present, the whole page at the crop's scale fits this share of the
// engine's largest image side.
constexpr double REGION_OCR_LOCAL_LIMIT_SHARE = 0.96;
// White pixels between stacked crops.
constexpr int REGION_OCR_STACK_GAP_PX = 4;
// The largest crop drawn (the page renderer's own memory caps): a tiny selection's enlarged
// scale never asks for more.
constexpr int REGION_OCR_CROP_MAX_EDGE_PX = 8192;
constexpr double REGION_OCR_CROP_MAX_AREA_PX = 40000000.0;

// The scratch files of the temporary folder.
inline const char* const OCR_RESULT_FILE_NAME = "pdf_viewer_ocr_result.txt";
inline const char* const SCREENSHOT_FILE_NAME = "pdf_viewer_screenshot.png";

// ocr_dpi (REGION_OCR_DEFAULT_DPI when 0 or below) clamped into 96..600.
int _ocr_dpi_for_crop(const OcrConfig& config);

// The render scale (pixels per point) of a crop of a page: at least the crop's resolution, the
// view's zoom and 1.5; raised so a small fragment's longer side reaches 220 pixels; within
// PDFium's bitmap limit; and, when the local engine is present (`local_max_dimension`), low
// enough that the whole page fits 0.96 of its largest image side. `page_pt` unrotated;
// `displayed_page_width` and the fragment in pixels of the pixmap that shows the page.
double _ocr_render_scale_for_page(std::optional<QSizeF> page_pt, int rotation, double zoom_level, int dpi,
                                  double displayed_page_width, double fragment_w, double fragment_h,
                                  std::optional<int> local_max_dimension);

// The scale lowered, when needed, so that a crop of `crop_pt` points stays within the
// largest crop drawn.
double _ocr_crop_scale_within_caps(QSizeF crop_pt, double scale);

// The part of the rotated page (`rotated_page_pt`, points from its top-left) that a fragment
// of the page's box shows, both in pixmap pixels; none when they do not meet.
std::optional<QRectF> _fragment_crop_points(const QRect& page_box, const QRect& fragment, QSizeF rotated_page_pt);

// Crops stacked top to bottom on white, each centred, 4 pixels apart; one crop as it is
// (converted to RGB); null for none.
QImage _concat_images_vertical(const std::vector<QImage>& crops);

// "{clean name}_第{page_num + 1}页.txt": the document's file name without its last extension,
// with < > : " / \ | ? * each replaced by "_".
QString _extracted_page_text_file_name(const QString& pdf_filepath, int page_num);
