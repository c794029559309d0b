// Printing methods of the main window.
#include "shell/pdf_viewer.h"

// The print dialog with its preview; comes with printing.
void PDFViewer::print_with_dialog() {}
