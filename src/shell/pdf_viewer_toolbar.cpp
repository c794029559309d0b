// The toolbar row of the main window.
#include <QHBoxLayout>
#include <QWidget>

#include "shell/pdf_viewer.h"

// The row that the toolbar's controls fill; it is empty until they exist.
QWidget* PDFViewer::create_toolbar_container() {
  auto* row = new QWidget(this);
  row->setObjectName(QStringLiteral("toolbarContainer"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return row;
}

// Re-syncs the toolbar's controls with the current tab; there are none to sync yet.
void PDFViewer::update_toolbar_for_current_tab() {}
