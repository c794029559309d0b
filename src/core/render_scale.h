// The overflow guard applied to every PDFium render scale in the program (view, OCR, search,
// export, print). No widget dependency.
#pragma once

#include <QSizeF>

#include <optional>

class PdfiumPage;

// Largest bitmap side PDFium accepts (a signed 32-bit integer).
constexpr double PDFIUM_MAX_BITMAP_SIDE = 2147483647.0;
// Smallest scale handed to PDFium.
constexpr double PDFIUM_MIN_RENDER_SCALE = 1e-9;

// The scale limited so that each side of the page in points times it (sides swapped when
// rotation_degrees is exactly 90 or 270) stays within PDFIUM_MAX_BITMAP_SIDE, and never below
// PDFIUM_MIN_RENDER_SCALE. With an unreadable size, the scale with that floor. Never fails.
double clamp_pdfium_render_scale(const PdfiumPage* page, double scale, int rotation_degrees = 0);
double clamp_pdfium_render_scale(const PdfiumPage& page, double scale, int rotation_degrees = 0);
// The same from a page size in points (nullopt: unreadable).
double clamp_render_scale_for_size(std::optional<QSizeF> page_pt, double scale, int rotation_degrees = 0);
