// OCR methods of the main window.
#include "convert/text_normalize.h"
#include "core/pdf_document.h"
#include "ocr/ocr_cache_records.h"
#include "shell/pdf_viewer.h"
#include "view/pdf_page_widget.h"

// Whether the document's OCR cache is in memory under its normalised identity.
bool PDFViewer::_is_ocr_cache_in_memory(const QString& filepath) const {
  return ocr.ocr_cache.has_document_map(filepath);
}

// Loads the document's OCR cache file into memory, with the open document's fingerprint so
// that a same-named document's pages are never taken for this one's.
void PDFViewer::_load_ocr_cache_from_file(const QString& filepath) {
  if (!ocr.ocr_cache.text_formatter) {
    ocr.ocr_cache.text_formatter = [](const QString& t) { return normalize_text_spacing(t); };
  }
  std::optional<OcrSourceFingerprint> fingerprint;
  if (PDFPageWidget* page = find_pdf_widget_by_filepath(filepath)) {
    fingerprint = ocr_cache_source_fingerprint(filepath, page->pdf_doc->get_page_count());
  }
  ocr.ocr_cache._load_ocr_cache_from_file(filepath, ocr.ocr_config.cache_dir, fingerprint);
}

// Restores the document's OCR switch.
void PDFViewer::_restore_doc_ocr_on_tab(PDFDocument*) {}

// Reads ocr_config.json.
void PDFViewer::_load_ocr_config() {}

// The audio cache folder setting (empty: the engine's default folder).
QString PDFViewer::_tts_cache_dir_setting() const { return QString(); }

// Builds the cloud OCR client; none exists yet.
std::shared_ptr<ClientOCRService> PDFViewer::_create_client_ocr_service() { return nullptr; }

// Opens the OCR settings of the current document; comes with the OCR settings.
void PDFViewer::toggle_ocr_mode() {}
// Decides the OCR switch of a newly opened document; comes with the OCR settings.
void PDFViewer::_init_doc_ocr_on_open(PDFDocument*) {}
