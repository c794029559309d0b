// The OCR side of the main window: the OCR settings, the per-document OCR switch and caches,
// the cloud client and the OCR jobs the window holds. GUI thread only.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

#include "core/job_runner.h"
#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_config.h"

class ClientOCRService;
class OcrContext;
class PDFDocument;

class OcrController : public QObject {
  Q_OBJECT
 public:
  explicit OcrController(OcrContext& context, QObject* parent = nullptr);
  ~OcrController() override;

  // --- Settings ---
  // The one OcrConfig of the program; its defaults stand until the settings file is read.
  const OcrConfig& ocr_config() const { return _ocr_config; }
  // Reads ocr_config.json; comes with the OCR settings.
  void _load_ocr_config_from_file();
  // The OCR button: opens the OCR settings of the current document; comes with the settings.
  void toggle_ocr_mode();

  // --- The per-document switch ---
  // The switch of the document in the current tab.
  bool ocr_enabled() const { return _ocr_enabled; }
  // Decides the switch of a newly loaded document; comes with the OCR settings.
  void _init_doc_ocr_on_open(PDFDocument* pdf_doc, const QString& source_format, const QString& filepath);
  // Re-applies the document's remembered switch; comes with the OCR settings.
  void _restore_doc_ocr_on_tab(PDFDocument* pdf_doc);

  // --- Caches ---
  // The in-memory OCR caches that read-aloud, copying, extraction and export share.
  OcrCacheState& ocr_cache() { return _ocr_cache; }
  const OcrCacheState& ocr_cache() const { return _ocr_cache; }
  // Whether memory holds the document's OCR cache under its normalised identity.
  bool _is_ocr_cache_in_memory(const QString& filepath) const;
  // Loads the document's OCR cache file into memory, with the open document's fingerprint so
  // that a same-named document's pages are never taken for this one's.
  void _load_ocr_cache_from_file(const QString& filepath);

  // --- Cloud client ---
  // The cloud OCR client, made on first use while OCR_AVAILABLE holds; nullptr otherwise.
  ClientOCRService* client_ocr_service();

  // --- Jobs ---
  // The window is closing: the text-extraction and page-copy jobs are dropped with their
  // pending requests. A running one ends on the job runner and its result goes nowhere.
  void _retire_page_text_jobs();

 private:
  std::shared_ptr<ClientOCRService> _create_client_ocr_service();

  OcrContext& _context;
  OcrConfig _ocr_config;
  OcrCacheState _ocr_cache;
  bool _ocr_enabled = false;
  QHash<QString, bool> _doc_ocr_enabled;  // filepath -> remembered switch
  JobSlot _extract_text_job;
  bool _extract_text_pending = false;
  JobSlot _copy_page_text_job;
  bool _copy_page_text_pending = false;
  std::shared_ptr<ClientOCRService> _client_ocr_service;  // made on first use
};
