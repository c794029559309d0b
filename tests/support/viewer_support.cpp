// Helpers for tests of the main window.
#include "support/viewer_support.h"

#include <gtest/gtest.h>

#include "core/pdf_document.h"
#include "shell/pdf_viewer.h"
#include "view/pdf_page_widget.h"

// Loads the PDF, wraps it in a page widget and hands that to the window; a failed load fails the
// test but still adds the tab.
PDFPageWidget* add_document_tab(PDFViewer& w, const QString& path) {
  auto doc = std::make_shared<PDFDocument>(path);
  EXPECT_TRUE(doc->load_pdf());
  auto* page = new PDFPageWidget(doc, &w);
  w.add_document_tab(page);
  return page;
}
