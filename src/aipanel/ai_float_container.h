// The content area that hosts the floating AI container, and the panel's resize handle.
#pragma once

#include <QWidget>

class PDFViewer;

// The area below the toolbar; re-places the AI panel after each of its resizes.
class ContentWithFloatingAIContainer : public QWidget {
  Q_OBJECT
 public:
  explicit ContentWithFloatingAIContainer(PDFViewer* viewer, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  PDFViewer* viewer_;
};

// The 6 px handle at the panel's inner edge.
class AIResizeHandle : public QWidget {
  Q_OBJECT
 public:
  AIResizeHandle(PDFViewer* viewer, QWidget* parent = nullptr);

 private:
  PDFViewer* viewer_;
};
