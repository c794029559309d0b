// OCR methods of the main window.
#include "shell/pdf_viewer.h"

// Whether the document's OCR cache is in memory under its normalised identity.
bool PDFViewer::_is_ocr_cache_in_memory(const QString&) const { return false; }

// Loads the document's OCR cache file into memory.
void PDFViewer::_load_ocr_cache_from_file(const QString&) {}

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
