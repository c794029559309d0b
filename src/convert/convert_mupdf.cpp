// EPUB and MuPDF-format conversions into the conversion caches, and the XPS raster path.
#include "convert/convert_mupdf.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <deque>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <thread>
#include <zlib.h>
#include <cmath>
#include <functional>
#include <vector>

#include <zlib.h>

#include "convert/convert_text.h"
#include "convert/epub_unpack.h"
#include "convert/mupdf_context.h"
#include "convert/png_passthrough.h"
#include "convert/zip_repair.h"
#include "platform/capabilities.h"
#include "core/console.h"
#include "core/temp_dir.h"

namespace {

// _convert_epub_file takes a non-empty error as the sign that a page failed, so a failure must not
// leave a blank message behind.
QString failure_text(const QString& msg) { return msg.isEmpty() ? QStringLiteral("转换失败") : msg; }

QString no_pages_text() { return QStringLiteral("转换失败: 文档中没有可转换的页面"); }

// An empty source is no document (an empty text file is an empty page, laid out as such).
bool is_empty_source(const QString& path) {
  // Only an existing regular file of zero bytes counts. A missing path answers false and is left
  // for the later steps to report.
  const QFileInfo info(path);
  return info.isFile() && info.size() == 0;
}
QString empty_source_text() { return QStringLiteral("转换失败: 文件为空"); }

// Why no PDF came out of an opened document with `count` pages (-1: counting failed).
ConversionErrorKind no_pdf_kind(int count) {
  // Called only when no PDF was made, so a positive count means the pages were there but could not
  // be turned into one.
  if (count < 0) return ConversionErrorKind::OpenFailed;
  return count == 0 ? ConversionErrorKind::NoPages : ConversionErrorKind::LayoutFailed;
}

// Opens the file named by the encoded `path`. The caller owns the returned document and must drop
// it; on null, *error holds a message.
fz_document* open_document(fz_context* ctx, const QByteArray& path, bool reflow, QString* error) {
  fz_document* volatile doc = nullptr;
  fz_try(ctx) {
    doc = fz_open_document(ctx, path.constData());
    // The page size and font size decide how many pages a reflowable book has, so the layout comes
    // before anything counts or loads pages.
    if (reflow)
      fz_layout_document(ctx, doc, static_cast<float>(EPUB_REFLOW_WIDTH_PT), static_cast<float>(EPUB_REFLOW_HEIGHT_PT),
                         static_cast<float>(EPUB_REFLOW_FONTSIZE_PT));
  }
  fz_catch(ctx) {
    // Layout can throw after the open succeeded, and then the document is released here. When the
    // open itself failed this is null, which the drop ignores.
    fz_drop_document(ctx, doc);
    *error = failure_text(mupdf_caught_message(ctx));
    return nullptr;
  }
  return doc;
}

// The page count, or -1 and *error when counting fails.
int count_pages(fz_context* ctx, fz_document* doc, QString* error) {
  volatile int n = -1;
  fz_try(ctx) { n = fz_count_pages(ctx, doc); }
  fz_catch(ctx) {
    *error = failure_text(mupdf_caught_message(ctx));
    return -1;
  }
  return n;
}

pdf_document* new_pdf(fz_context* ctx, QString* error) {
  pdf_document* volatile out = nullptr;
  fz_try(ctx) { out = pdf_create_document(ctx); }
  fz_catch(ctx) {
    *error = failure_text(mupdf_caught_message(ctx));
    return nullptr;
  }
  return out;
}

// Appends a page of `box` to `out` whose content `draw` writes through the page's device; the
// text drawn is noted and mended by `mender` (may be null: no text). Called inside the caller's
// fz_try: a MuPDF error is passed on after the clean-up.
void append_drawn_page(fz_context* ctx, pdf_document* out, fz_rect box, void (*draw)(fz_context*, fz_device*, void*),
                       void* arg, PdfTextMender* mender = nullptr) {
  // Each of these is released in fz_always, whatever step threw. They are volatile so that the
  // clean-up sees the values they had at the moment of the jump.
  fz_device* volatile dev = nullptr;
  pdf_obj* volatile resources = nullptr;
  fz_buffer* volatile contents = nullptr;
  pdf_obj* volatile page_obj = nullptr;
  fz_try(ctx) {
    pdf_obj* res = nullptr;
    fz_buffer* buf = nullptr;
    // The call fills plain pointers, so it gets the locals `res` and `buf`, and the volatile
    // owners take them over right afterwards.
    dev = pdf_page_write(ctx, out, box, &res, &buf);
    pass_png_pictures_through(dev);
    resources = res;
    contents = buf;
    if (mender) mender->start_noting(dev);
    draw(ctx, dev, arg);
    // Closing the device flushes what is still pending into the content buffer. It has to happen
    // before the text is mended and the page object is built from that buffer.
    fz_close_device(ctx, dev);
    if (mender) {
      mender->stop_noting(dev);
      fz_buffer* page_contents = contents;
      // mend_page gets the buffer by address and may exchange it. `contents` is null meanwhile, so
      // if mend_page throws, the clean-up does not drop a pointer that may be out of date.
      contents = nullptr;
      mender->mend_page(ctx, resources, &page_contents);
      contents = page_contents;
    }
    page_obj = pdf_add_page(ctx, out, box, 0, resources, contents);
    mupdf_append_page(ctx, out, page_obj);
  }
  fz_always(ctx) {
    // Repeated here for the case where `draw` threw, so that the mender is not left noting on a
    // device that is dropped on the next line.
    if (mender) mender->stop_noting(dev);
    fz_drop_device(ctx, dev);
    pdf_drop_obj(ctx, page_obj);
    pdf_drop_obj(ctx, resources);
    fz_drop_buffer(ctx, contents);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

// The identity matrix is enough, because the device from pdf_page_write already maps the page box
// to PDF coordinates.
void draw_page(fz_context* ctx, fz_device* dev, void* page) {
  fz_run_page(ctx, static_cast<fz_page*>(page), dev, fz_identity, nullptr);
}

// Carries the arguments of draw_image through the untyped `arg` of append_drawn_page. It holds no
// reference to the image, whose owner must keep it until that call returns.
struct PlacedImage {
  fz_image* image;
  fz_matrix where;
};

void draw_image(fz_context* ctx, fz_device* dev, void* arg) {
  const auto* placed = static_cast<const PlacedImage*>(arg);
  fz_fill_image(ctx, dev, placed->image, placed->where, 1.0f, fz_default_color_params);
}

// Runs the page at `loc` into a new page of `out`, as MuPDF's own PDF writer does; *box_out
// gets its size. Pages are addressed by chapter: a page number would be looked up through
// every chapter before it, which makes a book of many chapters cost their square.
bool copy_page(fz_context* ctx, fz_document* doc, pdf_document* out, fz_location loc, QString* error,
               fz_rect* box_out, PdfTextMender* mender) {
  fz_page* volatile page = nullptr;
  fz_try(ctx) {
    page = fz_load_chapter_page(ctx, doc, loc.chapter, loc.page);
    // The box is handed out before the page is drawn, so it may be set even when false is
    // returned. mupdf_pages_to_new_pdf takes it over only after a success.
    const fz_rect box = fz_bound_page(ctx, page);
    *box_out = box;
    append_drawn_page(ctx, out, box, draw_page, page, mender);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) {
    *error = failure_text(mupdf_caught_message(ctx));
    return false;
  }
  return true;
}

// The location of page `number`; the first chapter's when the chapters cannot be counted.
fz_location location_of(fz_context* ctx, fz_document* doc, int number) {
  // The fallback treats the document as a single chapter: if page 12 cannot be looked up, the
  // answer is chapter 0, page 12.
  volatile int chapter = 0, page = number;
  fz_try(ctx) {
    const fz_location loc = fz_location_from_page_number(ctx, doc, number);
    chapter = loc.chapter;
    page = loc.page;
  }
  fz_catch(ctx) {
    chapter = 0;
    page = number;
  }
  return fz_make_location(chapter, page);
}

// The page after `loc`, which is page `number`; found by its number when stepping fails.
fz_location next_location(fz_context* ctx, fz_document* doc, fz_location loc, int number) {
  volatile int chapter = 0, page = 0;
  // The flag tells a failed step from a real answer, since the zeros that chapter and page start
  // with are themselves a valid location.
  volatile bool stepped = false;
  fz_try(ctx) {
    const fz_location next = fz_next_page(ctx, doc, loc);
    chapter = next.chapter;
    page = next.page;
    stepped = true;
  }
  fz_catch(ctx) { stepped = false; }
  return stepped ? fz_make_location(chapter, page) : location_of(ctx, doc, number);
}

// The size of the page at `loc` for a stand-in page: its own box when it loads, else `fallback`.
fz_rect page_box_or(fz_context* ctx, fz_document* doc, fz_location loc, fz_rect fallback) {
  fz_page* volatile page = nullptr;
  fz_rect box = fallback;
  fz_try(ctx) {
    page = fz_load_chapter_page(ctx, doc, loc.chapter, loc.page);
    box = fz_bound_page(ctx, page);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) { box = fallback; }
  // Boxes that are empty, infinite or longer than 14400 pt (200 inches) on a side cannot serve as
  // a page size. They are refused even when the page loaded without an error.
  if (fz_is_empty_rect(box) || fz_is_infinite_rect(box) || box.x1 - box.x0 > 14400 || box.y1 - box.y0 > 14400)
    return fallback;
  return box;
}

// A page of `box`'s size saying UNREADABLE_PAGE_TEXT in its middle, at a reading size
// (UNREADABLE_PAGE_TEXT_PT, smaller only where the page is too narrow) in the CJK font. The
// text is a raster of UNREADABLE_PAGE_TEXT_PX_PER_PT, so the PDF carries no CJK font for it.
bool add_unreadable_page(fz_context* ctx, pdf_document* out, fz_rect box, QString* error) {
  const float bw = box.x1 - box.x0, bh = box.y1 - box.y0;
  fz_font* volatile font = nullptr;
  fz_text* volatile text = nullptr;
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  fz_image* volatile image = nullptr;
  fz_try(ctx) {
    font = fz_new_cjk_font(ctx, FZ_ADOBE_GB);
    // The advance of the text at 1 pt gives the size that fits 90 % of the page's width.
    const fz_matrix unit = fz_measure_string(ctx, font, fz_scale(1, -1), UNREADABLE_PAGE_TEXT, 0, 0, FZ_BIDI_LTR,
                                             FZ_LANG_zh_Hans);
    // The floor keeps the division below away from zero when the string measures as having no
    // width.
    const float advance_em = std::max(unit.e, 0.5f);
    // With an advance of 10 em on a page 200 pt wide, 200 * 0.9 / 10 allows 18 pt. The smaller of
    // that and UNREADABLE_PAGE_TEXT_PT is used, but no less than 1 pt.
    const float size = std::max(1.0f, std::min(UNREADABLE_PAGE_TEXT_PT, bw * 0.9f / advance_em));
    const float text_w = advance_em * size, text_h = size * 1.4f;
    const float px = UNREADABLE_PAGE_TEXT_PX_PER_PT;
    // In raster pixels: the baseline at 1.1 em from the top, glyphs upright.
    text = fz_new_text(ctx);
    fz_show_string(ctx, text, font, fz_make_matrix(size * px, 0, 0, -size * px, 0, size * 1.1f * px),
                   UNREADABLE_PAGE_TEXT, 0, 0, FZ_BIDI_LTR, FZ_LANG_zh_Hans);
    // Rounded up, so a width of 100.2 pixels gets 101 and the last glyph is not cut off.
    const fz_irect area = fz_make_irect(0, 0, static_cast<int>(std::ceil(text_w * px)), static_cast<int>(std::ceil(text_h * px)));
    pix = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), area, nullptr, 0);
    // A new pixmap has undefined samples, so it is made white before the grey text goes on.
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    const float grey[3] = {0.4f, 0.4f, 0.4f};
    fz_fill_text(ctx, dev, text, fz_identity, fz_device_rgb(ctx), grey, 1.0f, fz_default_color_params);
    // The drawing has to be finished in `pix` before an image is made from it.
    fz_close_device(ctx, dev);
    image = fz_new_image_from_pixmap(ctx, pix, nullptr);
    // The matrix scales the unit square of the image to the text's size and centres it: text 200
    // pt wide on a 595 pt page starts 197.5 pt from the left edge.
    PlacedImage placed{image, fz_make_matrix(text_w, 0, 0, text_h, box.x0 + (bw - text_w) / 2, box.y0 + (bh - text_h) / 2)};
    // The error that append_drawn_page rethrows lands in this function's own fz_catch, after the
    // clean-up. No mender is passed, as the page holds a picture and no text.
    append_drawn_page(ctx, out, box, draw_image, &placed);
  }
  fz_always(ctx) {
    fz_drop_image(ctx, image);
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
    fz_drop_text(ctx, text);
    fz_drop_font(ctx, font);
  }
  fz_catch(ctx) {
    *error = failure_text(mupdf_caught_message(ctx));
    return false;
  }
  return true;
}

// RGB rows as a Flate stream with the PNG "Up" predictor, compressed row by row, so a page
// costs only its compressed size once placed and the raw raster can go at once. Plain C++:
// no MuPDF exception may cross the vectors.
bool deflate_rgb_rows(const unsigned char* samples, int w, int h, int stride, std::vector<unsigned char>* out) {
  const size_t row_bytes = static_cast<size_t>(w) * 3;
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  // One byte more than the pixels need, for the filter tag that opens each PNG-predicted row.
  std::vector<unsigned char> row(row_bytes + 1);
  std::vector<unsigned char> chunk(1 << 16);
  bool ok = true;
  for (int y = 0; y < h && ok; ++y) {
    const unsigned char* cur = samples + static_cast<size_t>(y) * static_cast<size_t>(stride);
    const unsigned char* up = y > 0 ? cur - stride : nullptr;
    row[0] = 2;  // Up
    // Each byte becomes its difference from the byte above, modulo 256: 10 under 250 is stored as
    // 16. The first row has nothing above it and keeps its values. Rows that resemble their
    // neighbours turn into runs of small numbers, which deflate well.
    for (size_t i = 0; i < row_bytes; ++i) row[i + 1] = static_cast<unsigned char>(cur[i] - (up ? up[i] : 0));
    zs.next_in = row.data();
    zs.avail_in = static_cast<uInt>(row.size());
    // Only the last row ends the stream. The earlier ones leave zlib free to hold data back for
    // better matches.
    const int flush = y + 1 == h ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A completely filled chunk may mean that more output is waiting, so the loop goes round
    // again. On the last row it also continues until zlib reports the end of the stream; stopping
    // sooner would truncate the picture.
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      out->insert(out->end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  return ok;
}

// Rasterises one XPS page and places the raster, compressed, over a page of the source's size.
bool raster_page(fz_context* ctx, fz_document* doc, pdf_document* out, int index, double dpi, QString* error) {
  // Works in two fz_try blocks with plain C++ between them: the first renders the page, the second
  // builds the PDF objects. The compression uses vectors, whose destructors a MuPDF error jumping
  // past them would skip.
  fz_page* volatile page = nullptr;
  fz_pixmap* volatile pix = nullptr;
  volatile float w = 0, h = 0;
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    const fz_rect box = fz_bound_page(ctx, page);
    w = box.x1 - box.x0;
    h = box.y1 - box.y0;
    const fz_matrix m = xps_render_matrix_for_page(ctx, page, dpi);
    // The last argument asks for no alpha channel, which gives the three bytes per pixel that
    // deflate_rgb_rows steps through.
    pix = fz_new_pixmap_from_page(ctx, page, m, fz_device_rgb(ctx), 0);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) {
    fz_drop_pixmap(ctx, pix);
    *error = failure_text(mupdf_caught_message(ctx));
    return false;
  }
  const int px_w = fz_pixmap_width(ctx, pix);
  const int px_h = fz_pixmap_height(ctx, pix);
  std::vector<unsigned char> packed;
  // The component count is checked first because deflate_rgb_rows takes width * 3 bytes from each
  // row without looking at the pixmap's format.
  const bool packed_ok = fz_pixmap_components(ctx, pix) == 3 &&
                         deflate_rgb_rows(fz_pixmap_samples(ctx, pix), px_w, px_h, fz_pixmap_stride(ctx, pix), &packed);
  fz_drop_pixmap(ctx, pix);  // the raster is freed before the next page
  if (!packed_ok) {
    *error = failure_text(QStringLiteral("无法压缩页面图像"));
    return false;
  }

  fz_buffer* volatile data = nullptr;
  pdf_obj* volatile dict = nullptr;
  pdf_obj* volatile image_ref = nullptr;
  pdf_obj* volatile resources = nullptr;
  fz_buffer* volatile contents = nullptr;
  pdf_obj* volatile page_obj = nullptr;
  fz_try(ctx) {
    // MuPDF gets its own copy, so the buffer's lifetime does not depend on the `packed` vector.
    data = fz_new_buffer_from_copied_data(ctx, packed.data(), packed.size());
    dict = pdf_new_dict(ctx, out, 8);
    pdf_dict_put(ctx, dict, PDF_NAME(Type), PDF_NAME(XObject));
    pdf_dict_put(ctx, dict, PDF_NAME(Subtype), PDF_NAME(Image));
    pdf_dict_put_int(ctx, dict, PDF_NAME(Width), px_w);
    pdf_dict_put_int(ctx, dict, PDF_NAME(Height), px_h);
    pdf_dict_put(ctx, dict, PDF_NAME(ColorSpace), PDF_NAME(DeviceRGB));
    pdf_dict_put_int(ctx, dict, PDF_NAME(BitsPerComponent), 8);
    pdf_dict_put(ctx, dict, PDF_NAME(Filter), PDF_NAME(FlateDecode));
    pdf_obj* parms = pdf_dict_put_dict(ctx, dict, PDF_NAME(DecodeParms), 4);
    // A predictor of 10 or above means PNG rows that begin with their own filter tag, here the 2
    // written by deflate_rgb_rows. Colors, BitsPerComponent and Columns must agree with the
    // encoder, as a reader works out the row length from them: 100 pixels make 1 + 300 bytes.
    pdf_dict_put_int(ctx, parms, PDF_NAME(Predictor), 15);
    pdf_dict_put_int(ctx, parms, PDF_NAME(Colors), 3);
    pdf_dict_put_int(ctx, parms, PDF_NAME(BitsPerComponent), 8);
    pdf_dict_put_int(ctx, parms, PDF_NAME(Columns), px_w);
    // The final 1 declares the data already encoded, so it is stored as it is and the Filter entry
    // above describes it.
    image_ref = pdf_add_stream(ctx, out, data, dict, 1);
    resources = pdf_new_dict(ctx, out, 1);
    pdf_obj* xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
    pdf_dict_puts(ctx, xobjects, "Im0", image_ref);
    contents = fz_new_buffer(ctx, 64);
    // Width and height are the source page's in points, so the dpi changes only the sharpness of
    // the raster and not the size of the page.
    fz_append_printf(ctx, contents, "q %g 0 0 %g 0 0 cm /Im0 Do Q\n", w, h);
    page_obj = pdf_add_page(ctx, out, fz_make_rect(0, 0, w, h), 0, resources, contents);
    mupdf_append_page(ctx, out, page_obj);
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, page_obj);
    fz_drop_buffer(ctx, contents);
    pdf_drop_obj(ctx, resources);
    pdf_drop_obj(ctx, image_ref);
    pdf_drop_obj(ctx, dict);
    fz_drop_buffer(ctx, data);
  }
  fz_catch(ctx) {
    *error = failure_text(mupdf_caught_message(ctx));
    return false;
  }
  return true;
}

// Saves `doc`, which records `layout_record` as the layout that made it (empty: nothing).
bool save_pdf(fz_context* ctx, pdf_document* doc, const QString& path, bool deflate, QString* error,
              const QByteArray& layout_record = QByteArray(), PdfStreamDeflater* deflater = nullptr) {
  const QByteArray p = QFile::encodeName(path);
  const pdf_write_options opts = conversion_pdf_write_options(deflate);
  fz_try(ctx) {
    // The record becomes part of the document, so it has to be added before the save writes it.
    if (!layout_record.isEmpty()) mupdf_record_layout(ctx, doc, layout_record);
    // A deflater that ran alongside the pages only has to finish here. Without one, all streams
    // are deflated now on several threads. With `deflate` off neither happens, and the write
    // options decide alone.
    if (deflate && deflater) {
      deflater->finish(ctx, doc);
    } else if (deflate) {
      deflate_unfiltered_streams(ctx, doc, conversion_deflate_threads());
    }
    pdf_save_document(ctx, doc, p.constData(), &opts);
  }
  fz_catch(ctx) {
    *error = failure_text(mupdf_caught_message(ctx));
    return false;
  }
  return true;
}

// The cache target in `folder`, or a random name when the source cannot be hashed.
QString cache_target(const QString& folder, const QString& source, const std::function<QString(const QString&, qint64)>& name) {
  QString err;
  const auto md5 = conversion_file_md5(source, &err);
  // The time is asked for only when the hash worked, so `err` still tells of the first failure.
  const auto mtime = md5 ? conversion_file_mtime(source, &err) : std::nullopt;
  if (!md5 || !mtime) {
    console_print(QStringLiteral("计算文件哈希失败，使用随机缓存名: %1").arg(err));
    // The conversion goes ahead all the same, but a lookup by hash and time will not find this
    // file again.
    return folder + QLatin1Char('/') + random_cache_pdf_name();
  }
  return folder + QLatin1Char('/') + name(*md5, *mtime);
}

void finish_progress(ConversionProgress* progress) {
  if (!progress) return;
  // A maximum of 0 is what the converters set when the pages could not be counted. It has no last
  // value to jump to, so 100 is used.
  progress->set_value(progress->maximum() ? progress->maximum() : 100);
  progress->set_label_text(QStringLiteral("转换完成！"));
}

// MuPDF's own conversion of CBZ, MOBI, FB2, SVG into `temp_pdf_path`.
ConversionResult convert_plain_mupdf(fz_context* ctx, const QString& abs, const QString& temp_pdf_path,
                                     ConversionProgress* progress) {
  ConversionResult result;
  const QString format = QFileInfo(abs).suffix().toUpper();
  if (progress) progress->set_label_text(QStringLiteral("正在打开 %1 文件...").arg(format));
  // No reflow: the pages keep the sizes that MuPDF gives them for this format.
  fz_document* doc = open_document(ctx, QFile::encodeName(abs), false, &result.error);
  if (!doc) {
    result.kind = ConversionErrorKind::OpenFailed;
    return result;
  }
  const int count = count_pages(ctx, doc, &result.error);
  if (progress) {
    // A count of 0 leaves the bar as it is, because the function returns an error shortly after. A
    // failed count sets the maximum to 0, which finish_progress also has to deal with.
    if (count > 0) {
      progress->set_maximum(count);
      progress->set_value(0);
    } else if (count < 0) {
      progress->set_maximum(0);
    }
    progress->set_label_text(count > 0 ? QStringLiteral("正在转换 %1 到 PDF (共 %2 页)...").arg(format).arg(count)
                                       : QStringLiteral("正在转换 %1 到 PDF...").arg(format));
  }
  if (count == 0) result.error = no_pages_text();
  pdf_document* out = count > 0 ? mupdf_pages_to_new_pdf(ctx, doc, count, &result.error) : nullptr;
  fz_drop_document(ctx, doc);
  if (!out) {
    result.kind = no_pdf_kind(count);
    return result;
  }
  if (progress) {
    progress->set_value(count);
    progress->set_label_text(QStringLiteral("正在保存 PDF 文件..."));
  }
  // `error` may already hold the message of a page that was replaced, so `ok` comes from the save
  // alone.
  result.ok = save_pdf(ctx, out, temp_pdf_path, true, &result.error, conversion_layout_record(mupdf_format_layout(abs)));
  pdf_drop_document(ctx, out);
  if (!result.ok) {
    result.kind = ConversionErrorKind::WriteFailed;
    return result;
  }
  result.pdf_path = temp_pdf_path;
  return result;
}

}  // namespace

int conversion_deflate_threads() {
  // One core is left to the thread that writes the pages: 8 cores give 7, subject to the cap.
  // hardware_concurrency may answer 0 when it does not know, and the clamp turns the resulting -1
  // into 1.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1, CONVERSION_DEFLATE_MAX_THREADS);
}

// Starts no thread. _take does that once there are streams to work on, so a document without any
// costs nothing here.
PdfStreamDeflater::PdfStreamDeflater(int helpers) : _helpers_wanted(std::max(0, helpers)) {}

// The helpers read bytes that belong to `item.raw`, so they are joined before the buffers are
// dropped. `_ctx` is set by the first take, and that context must outlive this object.
PdfStreamDeflater::~PdfStreamDeflater() {
  _stop_helpers();
  if (_ctx) {
    for (Item& item : _items) {
      fz_drop_buffer(_ctx, item.raw);
      pdf_drop_obj(_ctx, item.stream);
    }
  }
}

// Claims one queued stream after another under the lock and compresses it outside. Helpers pass
// `wait` as true and sleep when the queue is empty; finish passes false and returns at that point.
void PdfStreamDeflater::_work(bool wait) {
  while (true) {
    Item* item = nullptr;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      if (wait) _wake.wait(lock, [&] { return _next < _queued || _closed; });
      // Closing does not discard work: a woken helper still takes what is queued and leaves only
      // when nothing remains.
      if (_next >= _queued) return;
      // The pointer is used after the lock is released, while _take may append. `_items` must
      // therefore be a container whose elements stay in place when it grows at the end, as a
      // std::deque does.
      item = &_items[_next++];
    }
    // zlib alone here: no MuPDF call.
    uLongf out_len = compressBound(static_cast<uLong>(item->len));
    // compressBound gives the worst case, so the output fits at the first try. The vector is then
    // cut to the real length, or emptied when compression failed.
    std::vector<unsigned char> packed(out_len);
    const bool ok = ::compress2(packed.data(), &out_len, item->data, static_cast<uLong>(item->len),
                                Z_BEST_SPEED) == Z_OK;
    packed.resize(ok ? out_len : 0);
    std::lock_guard<std::mutex> lock(_mutex);
    item->packed = std::move(packed);
    item->ok = ok;
  }
}

void PdfStreamDeflater::_stop_helpers() {
  {
    // Set under the mutex so that a helper which has just tested the condition, but does not sleep
    // yet, cannot miss the notification and wait for ever.
    std::lock_guard<std::mutex> lock(_mutex);
    _closed = true;
  }
  _wake.notify_all();
  for (std::thread& t : _threads) t.join();
  // The destructor calls this again after finish has done so, and then finds no thread left to
  // join.
  _threads.clear();
}

namespace {

// A font program (FontFile, FontFile2, FontFile3): written whole when a face is first used and
// often subset before the save.
bool is_font_program(fz_context* ctx, pdf_obj* stream) {
  // Judged from the stream's own dictionary, because _take walks the objects by number and does
  // not see the font descriptor that refers to the stream.
  if (pdf_dict_get(ctx, stream, PDF_NAME(Length1)) || pdf_dict_get(ctx, stream, PDF_NAME(Length2))) return true;
  pdf_obj* subtype = pdf_dict_get(ctx, stream, PDF_NAME(Subtype));
  return pdf_name_eq(ctx, subtype, PDF_NAME(OpenType)) || pdf_name_eq(ctx, subtype, PDF_NAME(Type1C)) ||
         pdf_name_eq(ctx, subtype, PDF_NAME(CIDFontType0C));
}

}  // namespace

// Meant to be called between pages, on the thread that uses `ctx`. Font programs are only noted
// here and stay untouched until finish.
void PdfStreamDeflater::take_new(fz_context* ctx, pdf_document* doc) { _take(ctx, doc, false); }

// Looks through the objects added since the last call, records each raw stream as an Item and then
// releases the whole batch to the helpers. All MuPDF calls stay on the calling thread, which is
// why the raw bytes are fetched here and not in _work.
void PdfStreamDeflater::_take(fz_context* ctx, pdf_document* doc, bool last) {
  _ctx = ctx;
  pdf_obj* volatile ref = nullptr;
  volatile size_t added = 0;
  fz_try(ctx) {
    const int objects = pdf_xref_len(ctx, doc);
    std::vector<int> nums;
    // The last take begins with the font programs that earlier takes put off. The swap also
    // empties the list, so none is taken twice.
    if (last) nums.swap(_fonts_later);
    // Object 0 heads the free list and is skipped. With 12 objects already scanned and a table of
    // 15, this adds 12, 13 and 14.
    for (int num = std::max(1, _scanned); num < objects; ++num) nums.push_back(num);
    for (const int num : nums) {
      ref = pdf_new_indirect(ctx, doc, num, 0);
      // XML metadata stays readable by tools that know no PDF, as the save leaves it. A font
      // program waits for the last take: a whole CJK face deflated during the pages, then
      // replaced by its subset, was seconds of the helpers' time for nothing.
      const bool stream = pdf_is_stream(ctx, ref) && !pdf_dict_get(ctx, ref, PDF_NAME(Filter)) &&
                          !pdf_name_eq(ctx, pdf_dict_get(ctx, ref, PDF_NAME(Type)), PDF_NAME(Metadata));
      if (stream && !last && is_font_program(ctx, ref)) {
        _fonts_later.push_back(num);
      } else if (stream) {
        fz_buffer* raw = pdf_load_raw_stream(ctx, ref);
        unsigned char* data = nullptr;
        // `data` points into `raw`. The Item keeps its reference to that buffer, so a helper can
        // read the bytes without calling MuPDF.
        const size_t len = fz_buffer_storage(ctx, raw, &data);
        // No MuPDF call may be added within this lock: an error jumping out of it would skip the
        // unlock and leave the helpers stuck.
        std::lock_guard<std::mutex> lock(_mutex);
        _items.emplace_back();
        _items.back().stream = ref;
        _items.back().raw = raw;
        _items.back().data = data;
        _items.back().len = len;
        // The Item owns the reference now. Null turns the drop below into a no-op.
        ref = nullptr;
        added = added + 1;
      }
      pdf_drop_obj(ctx, ref);
      ref = nullptr;
      // Advanced object by object, so a take cut short by an error leaves the next one to go on
      // from where it stopped. The max keeps a postponed font, which has a lower number, from
      // moving the mark back.
      _scanned = std::max(_scanned, num + 1);
    }
  }
  fz_catch(ctx) {
    // What is not taken here is deflated by the save.
    pdf_drop_obj(ctx, ref);
  }
  if (!added) return;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The helpers look only at `_queued`, so the new items become visible to them here, after all
    // their fields are filled.
    _queued = _items.size();
  }
  // No more threads than streams: 3 items with 7 helpers wanted start 3 threads, and later takes
  // can add the others.
  while (static_cast<int>(_threads.size()) < _helpers_wanted && _threads.size() < _items.size()) {
    try {
      _threads.emplace_back([this] { _work(true); });
    } catch (const std::system_error&) {
      _helpers_wanted = static_cast<int>(_threads.size());  // fewer helpers: finish does the rest
    }
  }
  _wake.notify_all();
}

// Takes the remaining streams, helps to compress them, joins the helpers and only then puts the
// results into the document. Call it after the last page and before the save. Once the threads are
// joined, `_items` is read without the lock.
void PdfStreamDeflater::finish(fz_context* ctx, pdf_document* doc) {
  _take(ctx, doc, true);
  _work(false);  // this thread helps with what is left
  _stop_helpers();
  fz_buffer* volatile packed = nullptr;
  fz_buffer* volatile now = nullptr;
  fz_try(ctx) {
    for (Item& item : _items) {
      if (!item.ok) continue;  // the save deflates it
      // A stream MuPDF wrote again after it was taken keeps its new bytes for the save.
      now = pdf_load_raw_stream(ctx, item.stream);
      // Comparing addresses is sound because the Item still holds its reference: the taken buffer
      // has not been freed, so a newer one cannot have the same address.
      const bool same = now == item.raw && !pdf_dict_get(ctx, item.stream, PDF_NAME(Filter));
      fz_drop_buffer(ctx, now);
      now = nullptr;
      if (!same) continue;
      packed = fz_new_buffer_from_copied_data(ctx, item.packed.data(), item.packed.size());
      // The Filter entry and the packed bytes belong together. Either one alone would leave a
      // stream that readers cannot decode.
      pdf_dict_put(ctx, item.stream, PDF_NAME(Filter), PDF_NAME(FlateDecode));
      pdf_update_stream(ctx, doc, item.stream, packed, 1);
      fz_drop_buffer(ctx, packed);
      packed = nullptr;
      // Swapping with an empty vector gives the memory back at once, where clear would keep the
      // capacity. Memory use thus does not grow by a second copy of all streams.
      std::vector<unsigned char>().swap(item.packed);
    }
  }
  fz_always(ctx) {
    fz_drop_buffer(ctx, packed);
    fz_drop_buffer(ctx, now);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

void deflate_unfiltered_streams(fz_context* ctx, pdf_document* doc, int threads) {
  // `threads` counts the calling thread, which works along in finish: 4 means three helpers, and 1
  // or less means none.
  PdfStreamDeflater deflater(std::max(1, threads) - 1);
  deflater.finish(ctx, doc);
}

pdf_write_options conversion_pdf_write_options(bool deflate) {
  pdf_write_options opts = pdf_default_write_options;
  // Level 1 leaves out objects that nothing refers to. The next option keeps the file's ID as it
  // is.
  opts.do_garbage = 1;
  opts.dont_regenerate_id = 1;
  opts.do_compress = deflate ? 1 : 0;
  // Rasters placed by MuPDF are raw pixels: they are deflated once even when the rest is not.
  opts.do_compress_images = 1;
  opts.do_compress_fonts = deflate ? 1 : 0;
  return opts;
}

pdf_document* mupdf_pages_to_new_pdf(fz_context* ctx, fz_document* doc, int page_count, QString* error,
                                     PdfStreamDeflater* deflater) {
  pdf_document* out = new_pdf(ctx, error);
  if (!out) return nullptr;
  int good = 0;
  fz_rect last_box = fz_make_rect(0, 0, 595, 842);
  fz_location loc = fz_make_location(0, 0);
  PdfTextMender mender;
  // One mender serves all pages, because fonts are shared between them: it notes text page by page
  // and mends the fonts once at the end.
  mender.set_document(out);
  for (int i = 0; i < page_count; ++i) {
    // Steps on from the previous location whether or not that page could be copied, so one damaged
    // page does not shift those after it.
    if (i > 0) loc = next_location(ctx, doc, loc, i);
    QString page_error;
    fz_rect box = last_box;
    if (copy_page(ctx, doc, out, loc, &page_error, &box, &mender)) {
      ++good;
      last_box = box;
      // Hands over this page's new streams at once, so that they are compressed while the next
      // page is drawn.
      if (deflater) deflater->take_new(ctx, out);
      continue;
    }
    // One damaged page or entry keeps the others: a stand-in page takes its place.
    console_print(QStringLiteral("第 %1 页无法转换，以空白页代替: %2").arg(i + 1).arg(page_error));
    *error = page_error;
    if (!add_unreadable_page(ctx, out, page_box_or(ctx, doc, loc, last_box), &page_error)) {
      pdf_drop_document(ctx, out);
      return nullptr;
    }
  }
  if (good == 0) {
    pdf_drop_document(ctx, out);
    return nullptr;
  }
  // Waits until all pages are drawn, since a later page may still use more of the same font, and
  // has to come before the fonts are compressed and saved.
  fz_try(ctx) { mender.mend_fonts(ctx, out); }
  fz_catch(ctx) {
    *error = failure_text(mupdf_caught_message(ctx));
    pdf_drop_document(ctx, out);
    return nullptr;
  }
  return out;
}

bool mupdf_add_unreadable_page(fz_context* ctx, pdf_document* out, float width_pt, float height_pt, QString* error) {
  return add_unreadable_page(ctx, out, fz_make_rect(0, 0, width_pt, height_pt), error);
}

bool mupdf_save_conversion_pdf(fz_context* ctx, pdf_document* pdf, const QString& out_path, bool deflate,
                               QString* error) {
  // Records no layout and passes no deflater, so with `deflate` on the streams are compressed in
  // one go at this point.
  return save_pdf(ctx, pdf, out_path, deflate, error);
}

bool mupdf_resave_pdf(const QString& pdf_path, const QString& out_path, QString* error) {
  MupdfThreadContext tctx;
  fz_context* ctx = tctx.get();
  if (!ctx) {
    *error = QStringLiteral("MuPDF 无法初始化");
    return false;
  }
  const QByteArray p = QFile::encodeName(pdf_path);
  pdf_document* volatile doc = nullptr;
  fz_try(ctx) { doc = pdf_open_document(ctx, p.constData()); }
  fz_catch(ctx) {
    *error = failure_text(mupdf_caught_message(ctx));
    return false;
  }
  // Written out anew from the opened document, with the same options as a conversion.
  const bool ok = save_pdf(ctx, doc, out_path, true, error);
  pdf_drop_document(ctx, doc);
  return ok;
}

QString mupdf_missing_message(const QString& what) {
  return QStringLiteral("未安装 MuPDF，无法转换%1。请安装 MuPDF 后重试。").arg(what);
}

double xps_dpi_for_device_pixel_ratio(double ratio) {
  // A ratio that is not finite, or not above 1, gives the base resolution. A ratio of 2 doubles
  // it, up to XPS_CONVERT_DPI_MAX.
  if (!std::isfinite(ratio) || ratio <= 1.0) return XPS_CONVERT_DPI;
  return std::min(XPS_CONVERT_DPI * ratio, XPS_CONVERT_DPI_MAX);
}

namespace {
double g_xps_dpi_override = 0;
}

// 0 stands for no override, so zero, a negative or a non-finite value brings back the choice by
// screen.
void xps_set_convert_dpi(double dpi) { g_xps_dpi_override = std::isfinite(dpi) && dpi > 0 ? dpi : 0; }

double xps_target_convert_dpi() {
  if (g_xps_dpi_override > 0) return g_xps_dpi_override;
  // Asking for the primary screen needs a QGuiApplication. In a console program, or before the
  // application object exists, the base value is used.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return XPS_CONVERT_DPI;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return XPS_CONVERT_DPI;
  return xps_dpi_for_device_pixel_ratio(screen->devicePixelRatio());
}

double xps_render_zoom(double width_pt, double height_pt, double dpi, double max_edge_px) {
  // A zero, negative or non-finite side becomes a tiny positive number, so the division below has
  // a usable divisor.
  const double w = std::max(std::isfinite(width_pt) ? width_pt : 0.0, 1e-9);
  const double h = std::max(std::isfinite(height_pt) ? height_pt : 0.0, 1e-9);
  double zoom = dpi / 72.0;
  // The longest side sets the limit. A page of 595 x 842 pt at 300 dpi would be about 3508 pixels
  // high; with a limit of 3000 the zoom drops from 4.17 to 3.56, for both sides alike.
  if (std::max(w, h) * zoom > max_edge_px) zoom = max_edge_px / std::max(w, h);
  return zoom;
}

fz_matrix xps_render_matrix_for_page(fz_context* ctx, fz_page* page, std::optional<double> dpi, double max_edge_px) {
  const double d = dpi ? *dpi : xps_target_convert_dpi();
  volatile float w = 0, h = 0;
  fz_try(ctx) {
    const fz_rect box = fz_bound_page(ctx, page);
    w = box.x1 - box.x0;
    h = box.y1 - box.y0;
  }
  // A page whose box cannot be read is rendered at one pixel per point instead of passing the
  // error on.
  fz_catch(ctx) { return fz_identity; }
  const float zoom = static_cast<float>(xps_render_zoom(w, h, d, max_edge_px));
  return fz_scale(zoom, zoom);
}

ConversionResult _convert_xps_to_pdf_hq(const QString& file_path, const QString& temp_pdf_path,
                                        ConversionProgress* progress) {
  ConversionResult result;
  // Read once, so all pages share one resolution even if the override or the screen changes during
  // the conversion.
  const double dpi = xps_target_convert_dpi();
  MupdfThreadContext tctx;
  fz_context* ctx = tctx.get();
  if (!ctx) {
    result.error = QStringLiteral("MuPDF 无法初始化");
    result.kind = ConversionErrorKind::MupdfInitFailed;
    return result;
  }
  fz_set_aa_level(ctx, 8);
  if (progress) progress->set_label_text(QStringLiteral("正在打开 XPS 文件..."));
  fz_document* doc = open_document(ctx, QFile::encodeName(QFileInfo(file_path).absoluteFilePath()), false, &result.error);
  if (!doc) {
    result.kind = ConversionErrorKind::OpenFailed;
    return result;
  }
  QString count_error;
  const int counted = count_pages(ctx, doc, &count_error);
  // A failed count (-1) is treated as no pages, so the loop does not run. `counted` keeps the
  // difference, which no_pdf_kind needs to tell a failed open from an empty document.
  const int count = std::max(0, counted);
  if (progress && count > 0) {
    progress->set_maximum(count);
    progress->set_value(0);
  }
  pdf_document* out = count > 0 ? new_pdf(ctx, &result.error) : nullptr;
  if (count == 0) result.error = count_error.isEmpty() ? no_pages_text() : count_error;
  bool ok = out != nullptr;
  if (!ok) result.kind = no_pdf_kind(counted);
  int good = 0;
  fz_rect last_box = fz_make_rect(0, 0, 595, 842);
  for (int i = 0; i < count && ok; ++i) {
    if (progress) {
      progress->set_value(i);
      progress->set_label_text(QStringLiteral("正在高清转换 XPS (%1/%2, %3 DPI)...")
                                   .arg(i + 1)
                                   .arg(count)
                                   .arg(static_cast<qint64>(dpi)));
    }
    QString page_error;
    if (raster_page(ctx, doc, out, i, dpi, &page_error)) {
      ++good;
      last_box = page_box_or(ctx, doc, location_of(ctx, doc, i), last_box);
      continue;
    }
    console_print(QStringLiteral("第 %1 页无法转换，以空白页代替: %2").arg(i + 1).arg(page_error));
    result.error = page_error;
    ok = add_unreadable_page(ctx, out, page_box_or(ctx, doc, location_of(ctx, doc, i), last_box),
                             &result.error);
    if (!ok) result.kind = ConversionErrorKind::LayoutFailed;
  }
  if (ok && good == 0) {
    ok = false;
    result.kind = ConversionErrorKind::LayoutFailed;
  }
  fz_drop_document(ctx, doc);
  if (ok) {
    if (progress) {
      progress->set_value(count);
      progress->set_label_text(QStringLiteral("正在保存 PDF 文件..."));
    }
    // Deflating is off because raster_page has already compressed the pictures, which make up
    // nearly all of the file.
    ok = save_pdf(ctx, out, temp_pdf_path, false, &result.error, conversion_layout_record(ConversionLayout::Xps));
    if (!ok) result.kind = ConversionErrorKind::WriteFailed;
  }
  if (out) pdf_drop_document(ctx, out);
  // A temp file that was begun is not removed here; convert_mupdf_format_to_pdf, which reserved
  // the name, does that.
  if (!ok) return result;
  result.ok = true;
  result.pdf_path = temp_pdf_path;
  return result;
}

ConversionResult _convert_epub_file(const QString& epub_path, const QString& out_path, ConversionProgress* progress) {
  ConversionResult result;
  const QString abs = QFileInfo(epub_path).absoluteFilePath();
  // The temp name is reserved in the folder of the final file. Each later failure has to remove
  // it, as the returns below do.
  const QString temp = conversion_reserve_temp_path(QFileInfo(out_path).absolutePath(), &result.error);
  if (temp.isEmpty()) {
    result.kind = ConversionErrorKind::WriteFailed;
    return result;
  }
  MupdfThreadContext tctx;
  fz_context* ctx = tctx.get();
  if (!ctx) {
    QFile::remove(temp);
    result.error = QStringLiteral("MuPDF 无法初始化");
    result.kind = ConversionErrorKind::MupdfInitFailed;
    return result;
  }
  // Chapters whose data cannot be read are replaced by stand-in pages in a copy of the book,
  // so the rest of it still opens.
  const std::unique_ptr<RepairedZip> repaired = repair_damaged_zip(abs, QFileInfo(out_path).absolutePath());
  const QString book = repaired ? repaired->path : abs;
  if (repaired)
    for (const QString& name : repaired->replaced)
      console_print(QStringLiteral("EPUB 中的 %1 已损坏，无法读取，以“%2”页代替").arg(name, QString::fromUtf8(UNREADABLE_PAGE_TEXT)));
  // A book of many entries is read unpacked; should a page fail there, it is read once more
  // from its zip, as it always was.
  std::unique_ptr<QTemporaryDir> unpacked = unpack_epub_for_reading(book, QFileInfo(out_path).absolutePath());
  // Attempt 0 reads the unpacked copy and attempt 1 the zip. Without an unpacked copy the loop
  // starts at 1 and so runs once.
  for (int attempt = unpacked ? 0 : 1; attempt < 2 && !result.ok; ++attempt) {
    const QString source = attempt == 0 ? unpacked_epub_container_path(*unpacked) : book;
    // Cleared so that a message from the unpacked attempt is not taken for one from the zip.
    result.error.clear();
    result.kind = ConversionErrorKind::None;
    if (progress) progress->set_label_text(QStringLiteral("正在打开EPUB文件..."));
    fz_document* doc = open_document(ctx, QFile::encodeName(source), true, &result.error);
    int count = -1;
    if (!doc) result.kind = ConversionErrorKind::OpenFailed;
    if (doc) {
      count = count_pages(ctx, doc, &result.error);
      if (progress) {
        // The bar's maximum is the page count when there is one, 100 for a book without pages and
        // 0 when counting failed.
        progress->set_maximum(count >= 0 ? (count > 0 ? count : 100) : 0);
        if (count >= 0) progress->set_value(0);
        progress->set_label_text(count > 0 ? QStringLiteral("正在转换EPUB到PDF (共 %1 页)...").arg(count)
                                           : QStringLiteral("正在转换EPUB到PDF..."));
      }
      if (count == 0) result.error = no_pages_text();
      // The streams are deflated on helper threads while the pages are still being written.
      PdfStreamDeflater deflater(conversion_deflate_threads());
      pdf_document* out = count > 0 ? mupdf_pages_to_new_pdf(ctx, doc, count, &result.error, &deflater) : nullptr;
      fz_drop_document(ctx, doc);
      if (!out) result.kind = no_pdf_kind(count);
      if (out && attempt == 0 && !result.error.isEmpty()) {
        pdf_drop_document(ctx, out);  // a page failed unpacked: the zip decides
        continue;
      }
      if (out) {
        if (progress) {
          progress->set_value(count);
          progress->set_label_text(QStringLiteral("正在保存PDF文件..."));
        }
        // The commit runs only after a complete save, so a failed one leaves `out_path` as it was.
        result.ok = save_pdf(ctx, out, temp, true, &result.error, conversion_layout_record(ConversionLayout::Epub),
                             &deflater) &&
                    conversion_commit_temp(temp, out_path, &result.error);
        if (!result.ok) result.kind = ConversionErrorKind::WriteFailed;
        pdf_drop_document(ctx, out);
        if (!result.ok) break;  // a failed save is not the reading's
      }
    }
  }
  // The document that read from the unpacked folder has been dropped by now, so the folder can go.
  unpacked.reset();
  if (!result.ok) {
    QFile::remove(temp);
    return result;
  }
  finish_progress(progress);
  result.pdf_path = out_path;
  return result;
}

ConversionResult convert_epub_to_pdf(const QString& epub_path, ConversionProgress* progress) {
  ConversionResult result;
  if (!EPUB_SUPPORT) {
    result.error = mupdf_missing_message(QStringLiteral(" EPUB 文件"));
    result.kind = ConversionErrorKind::MupdfMissing;
    return result;
  }
  const QString abs = QFileInfo(epub_path).absoluteFilePath();
  const QString folder = conversion_cache_dir(EPUB_CACHE_DIR_NAME);
  // Looked up before anything else is done with the book: a hit returns the cached PDF without
  // opening MuPDF.
  if (auto hit = _check_epub_cache(abs)) {
    console_print(QStringLiteral("使用EPUB转换缓存: %1 (节省转换时间)").arg(QFileInfo(*hit).fileName()));
    result.ok = true;
    result.pdf_path = *hit;
    return result;
  }
  if (is_empty_source(abs)) {
    result.error = empty_source_text();
    result.kind = ConversionErrorKind::EmptySource;
    return result;
  }
  const QString target = cache_target(folder, abs, epub_cache_name);
  result = _convert_epub_file(abs, target, progress);
  if (result.ok) console_print(QStringLiteral("EPUB转换完成并缓存: %1").arg(QFileInfo(target).fileName()));
  return result;
}

ConversionResult convert_mupdf_format_to_pdf(const QString& file_path, ConversionProgress* progress) {
  ConversionResult result;
  if (!EPUB_SUPPORT) {
    result.error = mupdf_missing_message(QStringLiteral("此格式的文件"));
    result.kind = ConversionErrorKind::MupdfMissing;
    return result;
  }
  const QString abs = QFileInfo(file_path).absoluteFilePath();
  const QString folder = conversion_cache_dir(MUPDF_CACHE_DIR_NAME);
  if (auto hit = _check_mupdf_cache(abs)) {
    console_print(QStringLiteral("使用MuPDF转换缓存: %1 (节省转换时间)").arg(QFileInfo(*hit).fileName()));
    result.ok = true;
    result.pdf_path = *hit;
    return result;
  }
  const QString ext = QFileInfo(abs).suffix().toLower();
  if (ext != QLatin1String("txt") && is_empty_source(abs)) {
    result.error = empty_source_text();
    result.kind = ConversionErrorKind::EmptySource;
    return result;
  }
  const QString tag = mupdf_cache_ext_tag(abs);
  // The tag goes into the file name next to hash and time. Capturing it by reference is fine, as
  // cache_target calls the function before it returns.
  const QString target =
      cache_target(folder, abs, [&tag](const QString& md5, qint64 mtime) { return mupdf_cache_name(tag, md5, mtime); });
  const QString temp = conversion_reserve_temp_path(folder, &result.error);
  if (temp.isEmpty()) {
    result.kind = ConversionErrorKind::WriteFailed;
    return result;
  }

  if (ext == QLatin1String("xps")) {
    // The converters write to `temp`, and the commit below is shared by all of them. Only the last
    // branch makes a context here, since the XPS path creates its own.
    result = _convert_xps_to_pdf_hq(abs, temp, progress);
  } else if (ext == QLatin1String("txt")) {
    result = _convert_txt_to_pdf(abs, temp, progress);
  } else {
    MupdfThreadContext tctx;
    if (!tctx) {
      result.error = QStringLiteral("MuPDF 无法初始化");
      result.kind = ConversionErrorKind::MupdfInitFailed;
    } else {
      result = convert_plain_mupdf(tctx.get(), abs, temp, progress);
    }
  }
  if (result.ok) {
    result.ok = conversion_commit_temp(temp, target, &result.error);
    if (!result.ok) result.kind = ConversionErrorKind::WriteFailed;
  }
  if (!result.ok) {
    QFile::remove(temp);
    // Until the commit, pdf_path names the temp file, which has just been removed, so it must not
    // reach the caller.
    result.pdf_path.clear();
    result.error = failure_text(result.error);
    return result;
  }
  result.pdf_path = target;
  if (ext == QLatin1String("xps"))
    console_print(QStringLiteral("XPS 高清转换完成 (%1 DPI): %2")
                      .arg(static_cast<qint64>(xps_target_convert_dpi()))
                      .arg(QFileInfo(target).fileName()));
  finish_progress(progress);
  return result;
}

QString repaired_pdf_cache_name(const QString& md5, qint64 mtime) {
  // The time is part of the name, so the same bytes with a new modification time get a new entry:
  // hash ab12 and time 1700 give mupdf_repaired_ab12_1700.pdf.
  return QStringLiteral("mupdf_repaired_%1_%2.pdf").arg(md5).arg(mtime);
}

std::optional<QString> _check_repaired_pdf_cache(const QString& pdf_path) {
  const auto md5 = conversion_file_md5(pdf_path);
  const auto mtime = md5 ? conversion_file_mtime(pdf_path) : std::nullopt;
  // Without both parts no name can be formed, and the answer is the same as for a file not in the
  // cache.
  if (!md5 || !mtime) return std::nullopt;
  const QString path = olven_temp_path(QLatin1String(MUPDF_CACHE_DIR_NAME)) + QLatin1Char('/') +
                       repaired_pdf_cache_name(*md5, *mtime);
  if (!is_valid_cache_file(path)) return std::nullopt;
  return path;
}

ConversionResult repair_pdf_into_cache(const QString& pdf_path) {
  ConversionResult result;
  if (!EPUB_SUPPORT) {
    result.error = mupdf_missing_message(QStringLiteral(" PDF 文件"));
    result.kind = ConversionErrorKind::MupdfMissing;
    return result;
  }
  const QString abs = QFileInfo(pdf_path).absoluteFilePath();
  const QString folder = conversion_cache_dir(MUPDF_CACHE_DIR_NAME);
  // The name is built from the same hash and time as in _check_repaired_pdf_cache, which is how
  // that lookup finds the result. This function does not look there itself and repairs afresh on
  // each call.
  const QString target = cache_target(folder, abs, repaired_pdf_cache_name);
  const QString temp = conversion_reserve_temp_path(folder, &result.error);
  if (temp.isEmpty()) {
    result.kind = ConversionErrorKind::WriteFailed;
    return result;
  }
  // MuPDF rebuilds a broken cross-reference table while it opens the file.
  if (!mupdf_resave_pdf(abs, temp, &result.error)) {
    QFile::remove(temp);
    result.kind = ConversionErrorKind::OpenFailed;
    return result;
  }
  if (!conversion_commit_temp(temp, target, &result.error)) {
    result.kind = ConversionErrorKind::WriteFailed;
    return result;
  }
  result.ok = true;
  result.pdf_path = target;
  return result;
}
