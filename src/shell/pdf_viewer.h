// The main window: the hub that every feature calls back into.
#pragma once

#include <QMainWindow>

class PDFPageWidget;

class PDFViewer : public QMainWindow {
  Q_OBJECT
 public:
  explicit PDFViewer(QWidget* parent = nullptr);
  ~PDFViewer() override;

  // The page widget of the current tab; nullptr while the start page is shown.
  PDFPageWidget* get_current_pdf_widget() const;
  // Re-syncs the toolbar with the current tab.
  void update_toolbar_for_current_tab();
};
