// The main window.
#include "shell/pdf_viewer.h"

#include "view/pdf_page_widget.h"

PDFViewer::PDFViewer(QWidget* parent) : QMainWindow(parent) {}

PDFViewer::~PDFViewer() = default;

PDFPageWidget* PDFViewer::get_current_pdf_widget() const { return nullptr; }

void PDFViewer::update_toolbar_for_current_tab() {}
