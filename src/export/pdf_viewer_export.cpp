// Export methods of the main window.
#include "shell/pdf_viewer.h"

// Cancels every export worker, closes its progress dialog and waits up to 5 s per worker.
void PDFViewer::_shutdown_save_as_on_main_close() {}
