// Search and cache-clearing methods of the main window.
#include "shell/pdf_viewer.h"

// Asks for confirmation and deletes the document's OCR, speech and search caches.
void PDFViewer::clear_disk_cache_for_tab_pdf_doc(const std::shared_ptr<PDFDocument>&) {}

// The find dialog of the current document; comes with search.
void PDFViewer::search_current_document() {}
