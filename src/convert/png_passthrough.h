// A PNG picture written into a converted PDF as its own deflated rows (FlateDecode with the
// PNG predictors), not decoded by MuPDF and deflated again: for a book of pictures that was a
// large part of the conversion's time, and the file comes out smaller.
#pragma once

#include <mupdf/fitz.h>

#include <cstddef>
#include <optional>
#include <string>

// What a PDF stream needs of a PNG that it can carry as it stands.
struct PngRows {
  int width = 0;
  int height = 0;
  int bit_depth = 0;   // bits of a sample: 1, 2, 4 or 8
  int color_type = 0;  // 0 grey, 2 RGB, 3 palette
  int colors = 0;      // samples a pixel: 1 or 3
  std::string palette; // RGB triples (palette pictures)
  std::string zlib_rows;  // the IDAT chunks' data in order: one zlib stream of filtered rows
};

// The rows of a PNG that a PDF can carry as FlateDecode with /Predictor 15; nullopt for the
// kinds it cannot (interlaced, with alpha or a transparent colour, 16 bits a sample, a
// palette without PLTE) and for a damaged or cut file, which MuPDF then decodes as it does.
std::optional<PngRows> png_rows_for_pdf(const unsigned char* data, size_t size);

// Makes the fill_image of `pdf_page_device` (from pdf_page_write) pass such PNG pictures
// through; every other picture goes the way MuPDF writes it (JPEG stays DCTDecode).
void pass_png_pictures_through(fz_device* pdf_page_device);
