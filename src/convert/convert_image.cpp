// Image to PDF through MuPDF's image documents.
#include "convert/convert_image.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include "convert/convert_mupdf.h"
#include "core/atomic_file.h"
#include "convert/mupdf_context.h"
#include "platform/capabilities.h"

namespace {

// Opens `data` (kept alive by the caller) as an image document of type `magic`.
fz_document* open_image_bytes(fz_context* ctx, const QByteArray& data, const char* magic, QString* error) {
  // These are volatile because fz_try rests on setjmp: a plain local changed inside the try may
  // hold a stale value once an error has jumped to fz_always or fz_catch.
  fz_buffer* volatile buf = nullptr;
  fz_stream* volatile stm = nullptr;
  fz_document* volatile doc = nullptr;
  fz_try(ctx) {
    // The buffer points at the bytes of `data` without copying them, so `data` must neither change
    // nor go away until the document is dropped.
    buf = fz_new_buffer_from_shared_data(ctx, reinterpret_cast<const unsigned char*>(data.constData()),
                                         static_cast<size_t>(data.size()));
    stm = fz_open_buffer(ctx, buf);
    doc = fz_open_document_with_stream(ctx, magic, stm);
  }
  fz_always(ctx) {
    // The document keeps its own reference to the stream, and the stream to the buffer, so these
    // drops give up only the local ones. Null is ignored.
    fz_drop_stream(ctx, stm);
    fz_drop_buffer(ctx, buf);
  }
  fz_catch(ctx) {
    *error = mupdf_caught_message(ctx);
    return nullptr;
  }
  return doc;
}

}  // namespace

// Brings the picture into `data`, opens that as a MuPDF document, copies its pages into a new PDF
// and saves it under a temp name before it becomes `target`. Each early return sets both `error`
// and `kind`.
ConversionResult convert_image_to_pdf(const QString& image_path) {
  ConversionResult result;
  if (!EPUB_SUPPORT) {
    result.error = mupdf_missing_message(QStringLiteral("图片文件"));
    result.kind = ConversionErrorKind::MupdfMissing;
    return result;
  }
  const QString abs = QFileInfo(image_path).absoluteFilePath();
  const QString folder = conversion_cache_dir(IMAGE_CACHE_DIR_NAME);
  const QString target = folder + QLatin1Char('/') + random_cache_pdf_name();

  QByteArray data;
  // The extension alone decides, in any case: PHOTO.WEBP goes through Qt, while WebP data named
  // a.png goes to MuPDF as it is.
  const bool webp = QFileInfo(abs).suffix().compare(QLatin1String("webp"), Qt::CaseInsensitive) == 0;
  if (webp) {
    QImageReader reader(abs);
    const QImage image = reader.read();
    if (image.isNull()) {
      result.error = QStringLiteral("无法读取图片: %1").arg(reader.errorString());
      result.kind = ConversionErrorKind::ReadFailed;
      return result;
    }
    QBuffer out(&data);
    out.open(QIODevice::WriteOnly);
    if (!image.save(&out, "PNG")) {
      result.error = QStringLiteral("无法读取图片: PNG 编码失败");
      result.kind = ConversionErrorKind::ReadFailed;
      return result;
    }
  } else {
    QFile file(abs);
    if (!file.open(QIODevice::ReadOnly)) {
      result.error = QStringLiteral("无法打开图片 %1: %2").arg(abs, file.errorString());
      result.kind = ConversionErrorKind::ReadFailed;
      return result;
    }
    data = file.readAll();
  }
  // Covers both branches, so no MuPDF context is made for a source without bytes.
  if (data.isEmpty()) {
    result.error = QStringLiteral("转换失败: 图片文件为空");
    result.kind = ConversionErrorKind::EmptySource;
    return result;
  }

  MupdfThreadContext tctx;
  fz_context* ctx = tctx.get();
  if (!ctx) {
    result.error = QStringLiteral("MuPDF 无法初始化");
    result.kind = ConversionErrorKind::MupdfInitFailed;
    return result;
  }
  // The type must match what `data` holds now: PNG after the WebP detour, otherwise the
  // lower-cased suffix, so scan.TIFF is opened as "tiff".
  const QByteArray magic = webp ? QByteArray("png") : QFileInfo(abs).suffix().toLower().toLatin1();
  fz_document* doc = open_image_bytes(ctx, data, magic.constData(), &result.error);
  if (!doc) {
    if (result.error.isEmpty()) result.error = QStringLiteral("转换失败");
    result.kind = ConversionErrorKind::OpenFailed;
    return result;
  }
  // Three outcomes matter below: -1 when counting threw, 0 for no pages, above 0 for pages to
  // copy.
  volatile int count = 0;
  fz_try(ctx) { count = fz_count_pages(ctx, doc); }
  fz_catch(ctx) {
    count = -1;
    result.error = mupdf_caught_message(ctx);
  }
  pdf_document* pdf = nullptr;
  if (count == 0) result.error = QStringLiteral("转换失败: 图片中没有可转换的页面");
  if (count > 0) pdf = mupdf_pages_to_new_pdf(ctx, doc, count, &result.error);
  fz_drop_document(ctx, doc);
  if (!pdf) result.kind = count < 0 ? ConversionErrorKind::OpenFailed
                          : count == 0 ? ConversionErrorKind::NoPages : ConversionErrorKind::LayoutFailed;
  if (pdf) {
    const QString temp = conversion_reserve_temp_path(folder, &result.error);
    if (!temp.isEmpty()) {
      // `target` is reached only through the commit, which the && runs only after a complete save.
      result.ok = mupdf_save_conversion_pdf(ctx, pdf, temp, true, &result.error) &&
                  conversion_commit_temp(temp, target, &result.error);
      if (!result.ok) QFile::remove(temp);
    }
    if (!result.ok) result.kind = ConversionErrorKind::WriteFailed;
    pdf_drop_document(ctx, pdf);
  }
  if (!result.ok) {
    if (result.error.isEmpty()) result.error = QStringLiteral("转换失败");
    return result;
  }
  result.pdf_path = target;
  return result;
}

// Writes the PDF by hand: header, numbered objects, cross-reference table, trailer. `options.dpi`
// must be above zero because page sizes are divided by it; write_images_as_pdf checks that before
// calling.
std::optional<QByteArray> image_only_pdf_bytes(const std::vector<QImage>& pages, const ImagePdfOptions& options,
                                               QString* error) {
  const double dpi = options.dpi;
  QByteArray out = options.binary_marker ? QByteArray("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n") : QByteArray("%PDF-1.4\n");
  std::vector<qint64> offsets;
  // An object's number is its position in `offsets`, so the order of the add calls fixes the
  // numbers that the references below take for granted.
  auto add = [&](const QByteArray& body) {
    offsets.push_back(out.size());
    out += QByteArray::number(static_cast<int>(offsets.size())) + " 0 obj\n" + body + "\nendobj\n";
  };
  // 1: catalog, 2: pages, then (page, content, image) triples.
  QByteArray kids;
  // Page i is object 3 + 3i, giving 3, 6, 9 for the first three, named here before they are
  // written.
  for (size_t i = 0; i < pages.size(); ++i) kids += QByteArray::number(static_cast<int>(3 + 3 * i)) + " 0 R ";
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(static_cast<int>(pages.size())) + " >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    QImage image;
    QByteArray data;
    QByteArray colour_and_filter;
    if (options.filter == PdfImageFilter::Jpeg) {
      image = pages[i].convertToFormat(QImage::Format_RGB888);
      QBuffer buffer(&data);
      buffer.open(QIODevice::WriteOnly);
      if (image.isNull() || !image.save(&buffer, "JPEG", options.jpeg_quality)) {
        if (error) *error = QStringLiteral("第 %1 页图片无法编码").arg(i + 1);
        return std::nullopt;
      }
      colour_and_filter = "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode";
    } else {
      image = pages[i].convertToFormat(QImage::Format_Grayscale8);
      QByteArray raw;
      raw.reserve(image.width() * image.height());
      // QImage pads scan lines to a multiple of four bytes, so only `width` bytes are taken: a
      // 5-pixel row occupies 8, and copying the 3 spare ones would skew the picture.
      for (int y = 0; y < image.height(); ++y)
        raw.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width());
      data = qCompress(raw, 6).mid(4);  // qCompress puts a length before the zlib stream
      colour_and_filter = "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode";
    }
    // Pixels to points: 2640 pixels at 264 dpi are 10 inches, or 720 pt.
    const double w = image.width() * 72.0 / dpi, h = image.height() * 72.0 / dpi;
    const QByteArray wn = QByteArray::number(w, 'f', 2), hn = QByteArray::number(h, 'f', 2);
    const int page_obj = static_cast<int>(3 + 3 * i);
    // An image is drawn in a unit square, which this matrix stretches over the whole page.
    const QByteArray content = "q " + wn + " 0 0 " + hn + " 0 0 cm /Im0 Do Q\n";
    add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + wn + " " + hn + "] /Resources << /XObject << /Im0 " +
        QByteArray::number(page_obj + 2) + " 0 R >> >> /Contents " + QByteArray::number(page_obj + 1) + " 0 R >>");
    add("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream");
    add("<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(image.width()) + " /Height " +
        QByteArray::number(image.height()) + " " + colour_and_filter + " /Length " + QByteArray::number(data.size()) +
        " >>\nstream\n" + data + "\nendstream");
  }
  const qint64 xref = out.size();
  // The count includes the free entry 0: one page makes five objects and "0 6".
  out += "xref\n0 " + QByteArray::number(static_cast<int>(offsets.size()) + 1) + "\n0000000000 65535 f \n";
  // A table entry must be exactly 20 bytes, hence the zero padding and the space before the
  // newline.
  for (qint64 off : offsets) out += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
  out += "trailer\n<< /Size " + QByteArray::number(static_cast<int>(offsets.size()) + 1) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(xref) + "\n%%EOF\n";
  return out;
}

bool write_images_as_pdf(const std::vector<QImage>& pages, const QString& pdf_path, double dpi, QString* error,
                         int jpeg_quality) {
  if (pages.empty() || dpi <= 0) {
    if (error) *error = QStringLiteral("没有页面");
    return false;
  }
  ImagePdfOptions options;
  options.dpi = dpi;
  options.jpeg_quality = jpeg_quality;
  const std::optional<QByteArray> bytes = image_only_pdf_bytes(pages, options, error);
  return bytes && atomic_write_file(pdf_path, *bytes, error);
}
