// OCR state that the main window holds from its construction on.
#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QThread>

#include <memory>

#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_config.h"

class ClientOCRService;

struct OcrWindowState {
  bool ocr_enabled = false;            // the switch of the document in the current tab
  QHash<QString, bool> _doc_ocr_enabled;  // filepath -> remembered switch
  QPointer<QThread> _extract_text_thread;
  bool _extract_text_pending = false;
  QPointer<QThread> _copy_page_text_thread;
  bool _copy_page_text_pending = false;
  std::shared_ptr<ClientOCRService> _client_ocr_service;  // made on first use
  // The OCR settings (read from ocr_config.json once the settings come) and the per-document
  // OCR caches that read-aloud, copying, extraction and export share.
  OcrConfig ocr_config;
  OcrCacheState ocr_cache;
};
