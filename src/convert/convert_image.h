// Image files opened as documents: each open converts the image afresh into a one-page (or,
// for multi-frame TIFF, multi-page) PDF under a random name in olven_image_cache.
#pragma once

#include <QImage>
#include <QString>

#include <optional>
#include <vector>

#include "convert/conversion_cache.h"

// A new PDF in olven_image_cache; the document that loads it deletes it when it closes.
// WebP, which MuPDF cannot decode, is decoded by Qt and handed to MuPDF as PNG. Any thread.
ConversionResult convert_image_to_pdf(const QString& image_path);

// How the pictures of an image-only PDF are stored.
enum class PdfImageFilter {
  Jpeg,       // DCTDecode of the RGB picture at `jpeg_quality`
  FlateGrey,  // FlateDecode of the 8-bit grey picture: no loss, as a lossless scanner writes
};

struct ImagePdfOptions {
  double dpi = 264;  // each page is the picture's size at this resolution
  PdfImageFilter filter = PdfImageFilter::Jpeg;
  int jpeg_quality = 85;
  // The second header line of high bytes that tells transfer tools the file is binary.
  bool binary_marker = true;
};

// The bytes of a PDF whose pages are the given images and nothing else (a scan: no text
// layer); nullopt with *error when a picture cannot be encoded as JPEG. Any thread.
std::optional<QByteArray> image_only_pdf_bytes(const std::vector<QImage>& pages, const ImagePdfOptions& options,
                                               QString* error = nullptr);

// A PDF whose pages are the given images and nothing else (a scan: no text layer), each page
// sized for `dpi`, the pictures stored as JPEG. Written atomically; false with *error on failure.
bool write_images_as_pdf(const std::vector<QImage>& pages, const QString& pdf_path, double dpi = 264,
                         QString* error = nullptr, int jpeg_quality = 85);
