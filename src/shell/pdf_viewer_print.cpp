// The main window's side of printing: what the print controller sees of the window.
#include "core/pdf_document.h"
#include "print/print_controller.h"
#include "shell/pdf_viewer.h"
#include "view/pdf_page_widget.h"

std::shared_ptr<PDFDocument> PDFViewer::current_print_document() {
  PDFPageWidget* w = get_current_pdf_widget();
  return (w && w->document() && w->document()->is_open()) ? w->document() : nullptr;
}

int PDFViewer::current_print_page() const {
  const PDFPageWidget* w = get_current_pdf_widget();
  return w ? w->view().current_page : 0;
}

void PDFViewer::print_with_dialog() { _print_controller->print_with_dialog(); }

void PDFViewer::close_for_termination() {
  _closing_for_termination = true;
  _print_controller->cancel_print_job();
  close();
}
