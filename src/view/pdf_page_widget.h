// The page view of one open document (one per tab).
#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class PDFDocument;
class PDFViewer;

class PDFPageWidget : public QWidget {
  Q_OBJECT
 public:
  PDFPageWidget(std::shared_ptr<PDFDocument> pdf_doc, PDFViewer* parent_viewer, QWidget* parent = nullptr);
  ~PDFPageWidget() override;

  // The document shown; the tab's widget owns it (workers may hold a reference too).
  std::shared_ptr<PDFDocument> pdf_doc;
  PDFViewer* parent_viewer = nullptr;

  // Redraws the document's current view state.
  void render_page(const QString& reason = QString());
};
