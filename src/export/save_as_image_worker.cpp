// The image export worker's run: one chosen file or one file per page, rendered through the
// one page renderer.
#include "export/save_as_image_worker.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QPainter>

#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "export/export_file_write.h"
#include "export/export_scratch.h"

QString save_as_image_encoder(const QString& save_format) {
  // The code below compares with exactly "JPEG"; this spelling is what switches on the opaque RGB
  // conversion and the quality setting.
  if (save_format.compare(QLatin1String("jpeg"), Qt::CaseInsensitive) == 0) return QStringLiteral("JPEG");
  return save_format.toUpper();
}

QImage save_as_image_for_encoder(const QImage& image, const QString& encoder) {
  // A null image passes through untouched, and the caller tests for it after the call.
  if (encoder != QLatin1String("JPEG") || image.isNull()) return image;
  if (image.format() == QImage::Format_RGB888) return image;
  if (!image.hasAlphaChannel()) return image.convertToFormat(QImage::Format_RGB888);
  // Transparency goes onto white, through its alpha.
  QImage canvas(image.size(), QImage::Format_RGB888);
  // Null here means the pixel memory could not be had. It is returned before a painter opens on
  // it, and _render_and_save reports it as out of memory.
  if (canvas.isNull()) return canvas;
  // A new QImage holds undefined pixels, so without the fill transparent areas would show garbage.
  canvas.fill(Qt::white);
  // The canvas starts with Qt's default resolution; the one set on the rendered page has to be
  // carried over or the JPEG would state the wrong density.
  canvas.setDotsPerMeterX(image.dotsPerMeterX());
  canvas.setDotsPerMeterY(image.dotsPerMeterY());
  QPainter painter(&canvas);
  // An indexed image keeps its alpha in the colour table; as ARGB32 each pixel has its own alpha
  // to blend with the white.
  painter.drawImage(0, 0, image.format() == QImage::Format_Indexed8 ? image.convertToFormat(QImage::Format_ARGB32) : image);
  painter.end();
  return canvas;
}

bool save_as_write_image(const QImage& image, const QString& path, const QString& encoder, QString* error,
                         WriteError* write_error) {
  // Encoded whole first: only a complete image goes to the disk, under its name at the end.
  QByteArray encoded;
  // The buffer writes into `encoded` itself, so that array must outlive both the buffer and the
  // writer.
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, encoder.toLatin1());
  if (encoder == QLatin1String("JPEG")) writer.setQuality(SAVE_AS_JPEG_QUALITY);
  // An encoder failure sets only the text and leaves *write_error as it was. A disk failure sets
  // both, and _render_and_save tells the two apart by that.
  if (!writer.write(image)) {
    if (error) *error = writer.errorString();
    return false;
  }
  WriteError e;
  if (!atomic_write_file(path, encoded, &e)) {
    if (error) *error = write_error_message(e);
    if (write_error) *write_error = e;
    return false;
  }
  return true;
}

SaveAsImageWorker::SaveAsImageWorker(SaveAsImageRequest request) : _request(std::move(request)) {
  // Registered before run() can emit, since an argument of a signal queued to another thread must
  // be a known metatype.
  register_save_as_result_metatypes();
}

SaveAsImageWorker::~SaveAsImageWorker() = default;

void SaveAsImageWorker::_render_and_save(const std::shared_ptr<PdfiumDocument>& handle, int page, const QString& path,
                                         const QString& encoder) {
  PageRenderRequest req;
  req.handle = handle;
  req.first_page = page;
  req.rotation = _request.rotation;
  req.zoom = _request.scale;  // clamped inside so that no side overflows PDFium's sizes
  // A page once begun is finished: the cancel flag is looked at between pages.
  PageRenderResult rendered = render_pages(req);
  // A result that claims success but has no picture counts as a failure too, with the general text
  // when the renderer gave none.
  if (!rendered.ok() || rendered.image.isNull()) {
    throw std::runtime_error((rendered.message.isEmpty() ? QStringLiteral("渲染失败") : rendered.message).toStdString());
  }
  // The file says the resolution it was drawn at (PNG's pHYs, JPEG's density), not Qt's default.
  const int dots_per_meter = save_as_image_dots_per_meter(req.zoom);
  rendered.image.setDotsPerMeterX(dots_per_meter);
  rendered.image.setDotsPerMeterY(dots_per_meter);
  const QImage image = save_as_image_for_encoder(rendered.image, encoder);
  if (image.isNull()) throw std::runtime_error("内存不足");
  QString error;
  WriteError write_error;
  if (!save_as_write_image(image, path, encoder, &error, &write_error)) {
    // The typed exception carries the kind of write failure up to run(), which stops trying pages
    // on a full disk. A kind of None means that the encoder failed, and then there is only text to
    // pass on.
    if (write_error.kind != WriteFailure::None) throw ExportWriteException(write_error);
    throw std::runtime_error(error.toStdString());
  }
}

void SaveAsImageWorker::run() {
  if (_request.pdf_path.isEmpty()) {
    emit error(QStringLiteral("PDF路径无效"));
    return;
  }
  // Declared outside the try block so that the catch can also drop the document before it emits.
  std::shared_ptr<PdfiumDocument> handle;
  try {
    handle = _open_export_document(_request.pdf_path);
    const int count = handle->page_count();
    const QString encoder = save_as_image_encoder(_request.save_format);

    // Single mode needs both a chosen file name and exactly one page; any other request becomes
    // one file per page in save_dir. A failure in single mode goes to the outer catch and ends as
    // error(), while the per-page mode collects its failures in the result.
    if (!_request.file_path.isEmpty() && _request.page_indices && _request.page_indices->size() == 1) {
      const int page = _request.page_indices->front();
      SaveAsImageResult result;
      result.mode = QStringLiteral("single");
      result.file_path = _request.file_path;
      // Waiting comes before the cancel test, so a cancel given during the pause is seen before
      // any rendering starts.
      _wait_if_paused();
      if (is_cancelled()) {
        result.canceled = true;
        // Each way out gives up the document before its signal, so a receiver never runs while
        // this worker still holds the PDF.
        handle.reset();
        emit export_done(result);
        return;
      }
      emit progress(0, QStringLiteral("正在渲染第 %1 页...").arg(page + 1));
      _render_and_save(handle, page, _request.file_path, encoder);
      handle.reset();
      emit export_done(result);
      return;
    }

    const std::vector<int> pages = save_as_export_pages(_request.page_indices, count);
    if (pages.empty()) {
      handle.reset();
      emit error(QStringLiteral("没有可导出的页面"));
      return;
    }
    const int n = int(pages.size());
    if (!_request.save_dir.isEmpty()) {
      // The result is not checked: a folder that cannot be made shows up as the write failure of
      // the pages.
      QDir().mkpath(_request.save_dir);
      remove_own_scratch_beside(_request.save_dir, save_as_page_file_name_pattern(_request.base_name, _request.save_format));
    }
    SaveAsImageResult result;
    result.mode = QStringLiteral("all");
    result.save_dir = _request.save_dir;
    // Both numbers are zero-based and shown from one: page index 4 as the first of three reads "第
    // 5 页（1/3）".
    auto label = [n](int i, int page) {
      return QStringLiteral("正在处理第 %1 页（%2/%3）...").arg(page + 1).arg(i + 1).arg(n);
    };
    bool disk_full = false;
    _run_page_turns(pages, label, [&](int page) {
      // After a full disk no later page can be saved: they are not tried.
      if (disk_full) {
        // Pages that were not tried are listed as failed too, so the list shows everything the
        // full disk cost.
        result.failed_pages.push_back(page + 1);
        return;
      }
      try {
        const QString path =
            QDir(_request.save_dir).filePath(save_as_page_file_name(_request.base_name, page, _request.save_format));
        _render_and_save(handle, page, path, encoder);
        ++result.success_count;
      } catch (const ExportWriteException& e) {
        result.failed_pages.push_back(page + 1);
        // Only the first failure's text is kept, whichever of the two handlers meets it; later
        // pages add just their numbers.
        if (result.failure.isEmpty()) result.failure = QString::fromUtf8(e.what());
        // Reached only while the flag is still false, so a plain assignment can never clear it
        // again.
        disk_full = e.error.kind == WriteFailure::DiskFull;
      } catch (const std::exception& e) {
        result.failed_pages.push_back(page + 1);
        if (result.failure.isEmpty()) result.failure = QString::fromUtf8(e.what());
      }
    });
    emit progress(n, QStringLiteral("正在完成..."));
    // A cancelled run still ends with export_done: the pages saved before the cancel stay on disk
    // and in success_count.
    result.canceled = is_cancelled();
    handle.reset();
    emit export_done(result);
  } catch (const std::exception& e) {
    handle.reset();
    emit error(QStringLiteral("保存图片失败：%1").arg(QString::fromUtf8(e.what())));
  }
}
