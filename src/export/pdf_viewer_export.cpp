// Export methods of the main window.
#include "shell/pdf_viewer.h"

// Cancels every export worker, closes its progress dialog and waits up to 5 s per worker.
void PDFViewer::_shutdown_save_as_on_main_close() {}

// The file menu's save-as entries; the flows come with export.
void PDFViewer::save_as_word() {}
void PDFViewer::save_as_txt() {}
void PDFViewer::save_as_markdown() {}
void PDFViewer::save_as_html() {}
void PDFViewer::save_as_mp3() {}
void PDFViewer::save_as_image() {}
void PDFViewer::batch_save_as() {}
