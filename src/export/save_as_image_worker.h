// The image export worker: pages rendered at 2 pixels a point, turned as the view shows them,
// saved as PNG or JPEG.
#pragma once

#include <QImage>
#include <QString>

#include <memory>

#include "export/export_file_write.h"
#include "export/save_as_page_files.h"
#include "export/save_as_worker.h"

class PdfiumDocument;

// The image form of a request: pdf_path, file_path and page_indices of the common fields,
// plus these.
struct SaveAsImageRequest : SaveAsExportRequest {
  int rotation = 0;  // degrees
  QString base_name;
  QString save_format = QStringLiteral("png");  // "png" or "jpeg"
  QString save_dir;
  double scale = SAVE_AS_IMAGE_SCALE;
};

// The encoder of a save format: "JPEG" for "jpeg" in any case, else the format upper-cased.
QString save_as_image_encoder(const QString& save_format);
// A rendered page as the encoder takes it: for JPEG an opaque RGB image (transparency composed
// onto white), else unchanged.
QImage save_as_image_for_encoder(const QImage& image, const QString& encoder);
// Writes the image under `path` through a temporary name; false with *error on failure.
bool save_as_write_image(const QImage& image, const QString& path, const QString& encoder, QString* error,
                         WriteError* write_error = nullptr);

class SaveAsImageWorker : public SaveAsWorker {
  Q_OBJECT
 public:
  explicit SaveAsImageWorker(SaveAsImageRequest request);
  ~SaveAsImageWorker() override;

  const SaveAsImageRequest& request() const { return _request; }

 signals:
  // The run ended, whole or cancelled; replaces the text workers' form of the signal.
  void export_done(const SaveAsImageResult& result);

 protected:
  void run() override;

 private:
  // Renders one page and writes it; throws with the failure's text.
  void _render_and_save(const std::shared_ptr<PdfiumDocument>& handle, int page, const QString& path,
                        const QString& encoder);

  SaveAsImageRequest _request;
};
