// Image helpers shared by OCR and export: Lanczos resampling and the contrast step.
#pragma once

#include <QImage>

// Resizes with a Lanczos (a = 3) filter, widened when shrinking so that no detail aliases.
// The result is Format_RGB32 (or ARGB32 when the source has alpha). A null image for an
// empty target or source.
QImage lanczos_resize(const QImage& src, int width, int height);

// The mean grey level (ITU-R 601 luma: 0.299 R + 0.587 G + 0.114 B) rounded to the nearest
// whole number.
int mean_grey_level(const QImage& image);

// Each channel v becomes m + factor × (v − m), limited to 0..255, m the mean grey level.
QImage enhance_contrast(const QImage& image, double factor);

// An image with alpha composed onto white; any other image converted to RGB32.
QImage flatten_to_rgb(const QImage& image);
