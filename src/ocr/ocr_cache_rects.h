// OCR boxes between image spaces and from image pixels to PDF points.
#pragma once

#include <QImage>
#include <QSize>

#include <optional>
#include <vector>

#include "ocr/ocr_cache_types.h"

// Longest side of the image the cloud client uploads (its preparation shrinks larger ones);
// the same 1200 px as the cloud client's limit.
constexpr int OCR_CACHE_CLOUD_UPLOAD_EDGE_PX = 1200;

// Pixel boxes to PDF points: s = 72 / max(coord_dpi, 1) (coord_dpi 200 when missing or 0),
// y flipped by img_h. Boxes stay in the frame of the rendered (possibly rotated) image.
std::vector<OcrPdfRect> word_rects_pixels_to_pdf_rects(const std::vector<OcrPixelRect>& word_rects_pixels,
                                                       int img_h, std::optional<double> coord_dpi);

// Left and width times sx, top and height times sy; bare boxes stay bare; boxes with
// numbers that are not finite are dropped.
std::vector<OcrPixelRect> _scale_ocr_rects_pixels(const std::vector<OcrPixelRect>& rects, double sx, double sy);

// The size the cloud upload preparation gives an image of `size`: both sides times
// 1200 / the longer side, truncated, when the longer side exceeds 1200.
QSize _cloud_ocr_upload_size(const QSize& size);

// Cloud boxes (pixels of the upload image) in the pixels of the page image `orig_img`.
std::vector<OcrPixelRect> cloud_ocr_rects_to_page_image_space(const std::vector<OcrPixelRect>& word_rects_pixels,
                                                              const QSize& orig_size);
std::vector<OcrPixelRect> cloud_ocr_rects_to_page_image_space(const std::vector<OcrPixelRect>& word_rects_pixels,
                                                              const QImage& orig_img);
