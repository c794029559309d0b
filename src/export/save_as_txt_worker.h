// The text export worker: pages of one document to TXT, Markdown or HTML, each page from the
// OCR seed, from OCR (local or cloud, on a page pool) or from its text layer, in page order.
#pragma once

#include <QImage>
#include <QMap>
#include <QSet>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "export/save_as_layouts.h"
#include "export/save_as_worker.h"

class PdfiumDocument;

// Pages with local OCR under way at once.
constexpr int SAVE_AS_LOCAL_OCR_PARALLEL = 6;

class SaveAsTxtWorker : public SaveAsWorker {
  Q_OBJECT
 public:
  explicit SaveAsTxtWorker(SaveAsExportRequest request);
  ~SaveAsTxtWorker() override;

  // Threads of the page pool for n pages: 1 without OCR; with OCR up to 4 (cloud) or 6 (local).
  int parallel_workers_for_run(int n) const;
  // "cloud" with a PaddleOCR token, else "local".
  QString ocr_cache_source() const;
  SaveAsTextFormat format() const;

  // Per-thread resources of a page thread: its private PDFium handle and cloud client.
  struct PageThread {
    std::shared_ptr<PdfiumDocument> handle;
    std::unique_ptr<ClientOCRService> client;
    QString cloud_failure;  // why the last cloud recognition failed; empty when it did not
  };

 protected:
  void run() override;

 private:
  struct PagePool;
  bool _cloud_export_elastic_enabled() const;
  std::optional<QString> _cached_ocr_text_for_page(int page);
  QString _apply_ocr_formatting(const QString& text) const;
  bool _ocr_usable() const;
  bool _has_cloud_token() const;
  bool _writes_markdown() const { return _request.as_markdown || _request.as_html || _request.for_word_export; }
  int _count_page();
  void _emit_progress(int value, const QString& label);
  std::pair<int, std::optional<QString>> _process_one_page_parallel(int page, int n, PageThread& thread);
  // Opens the thread's handle when it has none, renders the page (when wanted) and reads its
  // text layer; false with *error when PDFium fails.
  bool _read_page(PageThread& thread, int page, bool render, QImage* image, QString* text_layer, QString* error);
  QImage _render_page_for_ocr(PageThread& thread, int page, QString* error);
  std::pair<QString, bool> _ocr_from_page_image(const QImage& image, int page, bool defer_retry, PageThread& thread);
  ClientOCRService& _get_thread_ocr_client(PageThread& thread);
  QString _crops(int page, const QString& text, const QImage& image);
  // Recognises the deferred pages once more, without deferral; the text of a page that fails.
  std::optional<QString> _retry_deferred_ocr_pages(const std::vector<int>& pages, int n, QMap<int, QString>& results);
  void _emit_merge_cloud_ocr_cache(int page, const QString& raw_text, int image_height, int ocr_dpi,
                                   const std::vector<OcrPixelRect>& boxes, double coord_dpi);
  void _flush_deferred_ocr_cache_merges();
  // A text-layer page as the format writes it.
  QString _text_layer_form(const QString& text) const;
  QString _plain_text_form(const QString& text) const;

  SaveAsExportRequest _request;
  std::mutex _progress_lock;
  int _completed_pages = 0;
  int _ocr_inflight = 0;
  int _export_work_total = 0;
  QSet<int> _pending_defer_pages;
  bool _use_export_cloud_elastic = false;
  std::optional<QString> _md_imgs_dir;
  QString _sidecar_prefix;
  OcrPageResultItems _deferred_ocr_cache_merges;
  OcrCacheMap _ocr_cache_seed;
};
