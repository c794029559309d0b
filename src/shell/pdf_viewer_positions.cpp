// Reading positions of the main window.
#include "shell/pdf_viewer.h"

// Reads OLVEN_reading_positions.json; filled in with the reading positions.
void PDFViewer::_load_reading_positions() {}

// Records a tab's reading position in memory; filled in with the reading positions.
void PDFViewer::_remember_pdf_widget_position(PDFPageWidget*) {}

// Writes OLVEN_reading_positions.json; filled in with the reading positions.
void PDFViewer::_save_reading_positions() {}
