// OCR state that the main window holds from its construction on.
#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QThread>

#include <memory>

class ClientOCRService;

struct OcrWindowState {
  bool ocr_enabled = false;            // the switch of the document in the current tab
  QHash<QString, bool> _doc_ocr_enabled;  // filepath -> remembered switch
  QPointer<QThread> _extract_text_thread;
  bool _extract_text_pending = false;
  QPointer<QThread> _copy_page_text_thread;
  bool _copy_page_text_pending = false;
  std::shared_ptr<ClientOCRService> _client_ocr_service;  // made on first use
};
