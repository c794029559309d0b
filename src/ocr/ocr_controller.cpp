// The OCR controller: settings, switch, caches, cloud client and jobs of the main window.
#include "ocr/ocr_controller.h"

#include "convert/text_normalize.h"
#include "core/console.h"
#include "core/pdf_document.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_types.h"
#include "ocr/ocr_context.h"
#include "platform/capabilities.h"

OcrController::OcrController(OcrContext& context, QObject* parent) : QObject(parent), _context(context) {
  // Page results travel between threads in queued deliveries.
  register_ocr_page_result_metatypes();
}

OcrController::~OcrController() = default;

void OcrController::_load_ocr_config_from_file() {}

void OcrController::toggle_ocr_mode() {}

void OcrController::_init_doc_ocr_on_open(PDFDocument*, const QString&, const QString&) {}

void OcrController::_restore_doc_ocr_on_tab(PDFDocument*) {}

bool OcrController::_is_ocr_cache_in_memory(const QString& filepath) const {
  return _ocr_cache.has_document_map(filepath);
}

void OcrController::_load_ocr_cache_from_file(const QString& filepath) {
  if (!_ocr_cache.text_formatter) {
    _ocr_cache.text_formatter = [](const QString& t) { return normalize_text_spacing(t); };
  }
  std::optional<OcrSourceFingerprint> fingerprint;
  if (PDFDocument* doc = _context.document_for_path(filepath)) {
    fingerprint = ocr_cache_source_fingerprint(filepath, doc->get_page_count());
  }
  _ocr_cache._load_ocr_cache_from_file(filepath, _ocr_config.cache_dir, fingerprint);
}

ClientOCRService* OcrController::client_ocr_service() {
  if (!_client_ocr_service && OCR_AVAILABLE) {
    console_print(QStringLiteral(" 初始化OCR服务..."));
    _client_ocr_service = _create_client_ocr_service();
  }
  return _client_ocr_service.get();
}

// None is made yet: the credentials come with the cloud OCR settings.
std::shared_ptr<ClientOCRService> OcrController::_create_client_ocr_service() { return nullptr; }

void OcrController::_retire_page_text_jobs() {
  _extract_text_job.clear();
  _extract_text_pending = false;
  _copy_page_text_job.clear();
  _copy_page_text_pending = false;
}
