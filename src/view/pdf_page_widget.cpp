// The page view of one open document.
#include "view/pdf_page_widget.h"

#include "core/pdf_document.h"

PDFPageWidget::PDFPageWidget(std::shared_ptr<PDFDocument> doc, PDFViewer* viewer, QWidget* parent)
    : QWidget(parent), pdf_doc(std::move(doc)), parent_viewer(viewer) {}

PDFPageWidget::~PDFPageWidget() = default;

void PDFPageWidget::render_page(const QString&) {}
