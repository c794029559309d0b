// The page view's answers to what OCR asks of the window.
#include "view/viewer_context.h"

#include "view/pdf_page_widget.h"

void ViewerContext::rerender_current_page() {
  if (PDFPageWidget* page = get_current_pdf_widget()) page->render_page();
}

QWidget* ViewerContext::current_page_view() const { return get_current_pdf_widget(); }
