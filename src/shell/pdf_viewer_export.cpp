// The main window's side of export: its controller.
#include "export/export_controller.h"
#include "shell/pdf_viewer.h"

ExportController& PDFViewer::export_controller() { return *_export_controller; }
