// Image files opened as documents: each open converts the image afresh into a one-page (or,
// for multi-frame TIFF, multi-page) PDF under a random name in olven_image_cache.
#pragma once

#include <QImage>
#include <QString>

#include <vector>

#include "convert/conversion_cache.h"

// A new PDF in olven_image_cache; the document that loads it deletes it when it closes.
// WebP, which MuPDF cannot decode, is decoded by Qt and handed to MuPDF as PNG. Any thread.
ConversionResult convert_image_to_pdf(const QString& image_path);

// A PDF whose pages are the given images and nothing else (a scan: no text layer), each page
// sized for `dpi`, the pictures stored as JPEG. Written atomically; false with *error on failure.
bool write_images_as_pdf(const std::vector<QImage>& pages, const QString& pdf_path, double dpi = 264,
                         QString* error = nullptr, int jpeg_quality = 85);
