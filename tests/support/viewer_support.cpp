// Helpers for tests of the main window.
#include "support/viewer_support.h"

#include <QTabBar>

#include <gtest/gtest.h>

#include "core/pdf_document.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"
#include "view/pdf_page_widget.h"

PDFPageWidget* add_document_tab(PDFViewer& w, const QString& path) {
  auto doc = std::make_shared<PDFDocument>(path);
  EXPECT_TRUE(doc->load_pdf());
  auto* page = new PDFPageWidget(doc, &w);
  const int index = w.tab_widget->addTab(page, doc->filename);
  w.open_files.insert(doc->filepath);
  w.tab_widget->tabBar()->show();
  w.tab_widget->setCurrentIndex(index);
  return page;
}
