// Opening documents into tabs and the recent-files list of the main window.
#include "shell/pdf_viewer.h"

// Opening a document into its tab comes with the opening road; until then a request is only received.
void PDFViewer::open_pdf_file(const QString&) {}

// The recent-files list is read here once the opening road exists.
void PDFViewer::load_recent_files() {}
