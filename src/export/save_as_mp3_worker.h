// The MP3 export worker: one MP3 per page, spoken from the page's OCR or text-layer text.
#pragma once

#include <QImage>
#include <QString>

#include <memory>

#include "export/save_as_page_files.h"
#include "export/save_as_worker.h"
#include "platform/speech_client.h"

class PdfiumDocument;

// The MP3 form of a request: the common fields plus where the files go and how they sound.
struct SaveAsMp3Request : SaveAsExportRequest {
  QString save_dir;   // the per-page files' folder (a one-page export: the chosen file's folder)
  QString base_name;  // the document's name without extension
  QString voice;
  QString rate = QStringLiteral("+0%");
  QString volume = QStringLiteral("+0%");
  std::shared_ptr<SpeechClient> speech_client;  // empty: the local speech engine
};

class SaveAsMp3Worker : public SaveAsWorker {
  Q_OBJECT
 public:
  explicit SaveAsMp3Worker(SaveAsMp3Request request);
  ~SaveAsMp3Worker() override;

  const SaveAsMp3Request& request() const { return _request; }
  // "cloud" with a PaddleOCR token, else "local".
  QString _save_as_ocr_cache_source() const;

 signals:
  // The run ended, whole or cancelled; replaces the text workers' form of the signal.
  void export_done(const SaveAsAudioResult& result);

 protected:
  void run() override;

 private:
  bool _has_cloud_token() const { return !_request.paddleocr_token.trimmed().isEmpty(); }
  // The page's text: the OCR seed, OCR, else the text layer; empty when none.
  QString _page_text(const std::shared_ptr<PdfiumDocument>& handle, int page);
  QString _ocr_page_text(const std::shared_ptr<PdfiumDocument>& handle, int page);
  // The page's text in the OCR seed under the current source and settings; empty when none.
  QString _cached_ocr_page_text(int page) const;
  QString _apply_ocr_formatting(const QString& text) const;
  ClientOCRService& _ocr_client();
  void _merge_cloud_result(int page, const QString& raw_text, const QImage& image, const std::vector<OcrPixelRect>& boxes);
  // Synthesises `text` into `target`: the audio when a non-empty file was written. A failed or
  // empty synthesis leaves no file of its own behind.
  SpeechAnswer _synthesize(const QString& text, const QString& target, int page);

  SaveAsMp3Request _request;
  OcrCacheMap _ocr_cache_seed;
  std::unique_ptr<ClientOCRService> _client;
  QString _page_cloud_failure;  // why the cloud failed on the page at hand; empty when it did not
  std::shared_ptr<SpeechClient> _speech;
};
