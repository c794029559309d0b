/*
 * Hooks the fill_image callback of a MuPDF page device so that suitable PNG pictures reach the PDF
 * writer as deflate data. pass_png_pictures_through keeps the device's own callback in a
 * process-wide atomic and installs passing_fill_image, which asks flate_picture_of for a
 * replacement image. That in turn has png_rows_for_pdf walk the chunks and collect size, palette
 * and IDAT bytes without inflating them. A picture that fails a check goes unchanged to the saved
 * callback, so the hook must be in place before the page's pictures are drawn.
 */
#include "convert/png_passthrough.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool depth_allowed(int color_type, int depth) {
  switch (color_type) {
    case 0:
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
      return depth == 8;
    default:
      return false;  // 4 and 6 carry alpha beside each pixel, which a PDF keeps apart
  }
}

using FillImage = void (*)(fz_context*, fz_device*, fz_image*, fz_matrix, float, fz_color_params);
// pdf_page_write's devices all share one fill_image.
std::atomic<FillImage> g_pdf_fill_image{nullptr};

// A FlateDecode picture of the same size and place as `image`, or null to leave it as it is.
fz_image* flate_picture_of(fz_context* ctx, fz_image* image) {
  fz_compressed_buffer* source = fz_compressed_image_buffer(ctx, image);
  // The new image is built below without mask, colour key or decode array, so a picture that has
  // one of them is left alone.
  if (!source || source->params.type != FZ_IMAGE_PNG || !source->buffer || image->mask || image->imagemask ||
      image->use_colorkey || image->use_decode || !image->colorspace)
    return nullptr;
  unsigned char* data = nullptr;
  const size_t size = fz_buffer_storage(ctx, source->buffer, &data);
  const std::optional<PngRows> rows = png_rows_for_pdf(data, size);
  // The header must agree with what MuPDF read: the same size, and one component for grey or three
  // for RGB. A palette picture needs three as well, since its colour space becomes the base of the
  // indexed one.
  if (!rows || rows->width != image->w || rows->height != image->h ||
      fz_colorspace_n(ctx, image->colorspace) != (rows->color_type == 0 ? 1 : 3))
    return nullptr;
  // fz_try is built on setjmp, so locals set inside it and read in fz_always must be volatile to
  // keep their values after a throw.
  fz_colorspace* volatile indexed = nullptr;
  fz_compressed_buffer* volatile packed = nullptr;
  fz_image* volatile made = nullptr;
  fz_try(ctx) {
    if (rows->color_type == 3) {
      auto* lookup = static_cast<unsigned char*>(fz_malloc(ctx, rows->palette.size()));
      std::memcpy(lookup, rows->palette.data(), rows->palette.size());
      indexed = fz_new_indexed_colorspace(ctx, image->colorspace, static_cast<int>(rows->palette.size() / 3) - 1, lookup);
    }
    packed = fz_malloc_struct(ctx, fz_compressed_buffer);
    packed->buffer = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(rows->zlib_rows.data()),
                                                    rows->zlib_rows.size());
    packed->params.type = FZ_IMAGE_FLATE;
    packed->params.u.flate.columns = rows->width;
    packed->params.u.flate.colors = rows->colors;
    // Predictor 15 tells the reader that a filter-type byte leads each row, which is how PNG
    // stores rows, so the zlib stream fits as it is.
    packed->params.u.flate.predictor = 15;
    packed->params.u.flate.bpc = rows->bit_depth;
    fz_compressed_buffer* handed = packed;
    packed = nullptr;  // the image owns it now, or dropped it when it failed
    made = fz_new_image_from_compressed_buffer(ctx, rows->width, rows->height, rows->bit_depth,
                                               indexed ? indexed : image->colorspace, image->xres, image->yres,
                                               image->interpolate, 0, nullptr, nullptr, handed, nullptr);
  }
  fz_always(ctx) {
    fz_drop_colorspace(ctx, indexed);
    fz_drop_compressed_buffer(ctx, packed);
  }
  fz_catch(ctx) { return nullptr; }  // MuPDF's own way then
  return made;
}

void passing_fill_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
                        fz_color_params params) {
  const FillImage write = g_pdf_fill_image.load();
  fz_image* flate = flate_picture_of(ctx, image);
  if (!flate) {
    write(ctx, dev, image, ctm, alpha, params);
    return;
  }
  fz_try(ctx) { write(ctx, dev, flate, ctm, alpha, params); }
  fz_always(ctx) { fz_drop_image(ctx, flate); }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

}  // namespace

std::optional<PngRows> png_rows_for_pdf(const unsigned char* data, size_t size) {
  static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (!data || size < 8 || std::memcmp(data, signature, 8) != 0) return std::nullopt;
  PngRows rows;
  bool header = false, palette = false, end = false;
  size_t at = 8;
  while (!end) {
    // Twelve bytes are a chunk's length, type and CRC, the least one can take. The check on length
    // below keeps at within size, so this subtraction cannot wrap.
    if (size - at < 12) return std::nullopt;  // cut short
    const uint32_t length = be32(data + at);
    const unsigned char* type = data + at + 4;
    if (length > size - at - 12) return std::nullopt;
    const unsigned char* body = data + at + 8;
    const auto is = [&](const char* name) { return std::memcmp(type, name, 4) == 0; };
    if (!header) {
      if (!is("IHDR") || length != 13) return std::nullopt;
      // Clamped before the cast so that a value above the int range cannot turn negative; zero is
      // refused below.
      rows.width = static_cast<int>(std::min<uint32_t>(be32(body), 1u << 30));
      rows.height = static_cast<int>(std::min<uint32_t>(be32(body + 4), 1u << 30));
      rows.bit_depth = body[8];
      rows.color_type = body[9];
      // compression and filter method 0 are the only ones; interlaced rows are in passes
      if (body[10] != 0 || body[11] != 0 || body[12] != 0) return std::nullopt;
      if (rows.width <= 0 || rows.height <= 0 || !depth_allowed(rows.color_type, rows.bit_depth)) return std::nullopt;
      rows.colors = rows.color_type == 2 ? 3 : 1;
      header = true;
    } else if (is("PLTE")) {
      if (length == 0 || length % 3 != 0 || length > 3 * 256 || palette) return std::nullopt;
      rows.palette.assign(reinterpret_cast<const char*>(body), length);
      palette = true;
    } else if (is("IDAT")) {
      rows.zlib_rows.append(reinterpret_cast<const char*>(body), length);
    } else if (is("IEND")) {
      end = true;
    } else if (is("tRNS") || is("IHDR") || !(type[0] & 0x20)) {
      // a transparent colour, a second header, or another critical chunk this does not know
      return std::nullopt;
    }
    at += 12 + size_t(length);
  }
  // The low four bits of a zlib stream's first byte name the method, and 8 is deflate; 0x78
  // passes, for example.
  if (rows.zlib_rows.size() < 2 || (rows.zlib_rows[0] & 0x0F) != 8) return std::nullopt;
  if (rows.color_type == 3) {
    if (!palette) return std::nullopt;
  } else {
    rows.palette.clear();  // a suggested palette of a true-colour picture
  }
  return rows;
}

void pass_png_pictures_through(fz_device* dev) {
  if (!dev || !dev->fill_image || dev->fill_image == passing_fill_image) return;
  FillImage expected = nullptr;
  // The first device sets the shared callback. On failure the exchange loads the stored one into
  // expected, so a device with the same callback is hooked too and one with another is left as it
  // was.
  if (!g_pdf_fill_image.compare_exchange_strong(expected, dev->fill_image) && expected != dev->fill_image) return;
  dev->fill_image = passing_fill_image;
}
