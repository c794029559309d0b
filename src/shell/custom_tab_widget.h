// The document tabs with the 3 px progress line under the tab bar and the tab menu.
#pragma once

#include <QRect>
#include <QSize>
#include <QTabWidget>

class QProgressBar;
class PDFViewer;
class PDFDocument;

constexpr int CLOUD_OCR_LINE_HEIGHT = 3;

// Where the thin line goes: along the lower edge of a shown tab bar, else the top edge.
QRect cloud_ocr_line_geometry(int tab_widget_width, bool tab_bar_visible, int tab_bar_height);

class CustomTabWidget : public QTabWidget {
  Q_OBJECT
 public:
  explicit CustomTabWidget(QWidget* parent = nullptr);

  // Shared by cloud OCR progress and a docked export dialog (property "olven_save_as_dock").
  QProgressBar* cloud_ocr_line_progress = nullptr;

  void layout_cloud_ocr_line();
  void show_tab_context_menu(const QPoint& pos);
  void open_file_location(const QString& path);
  void close_tab(int index);

  // The size a tab's page gets once the tab bar shows (it is hidden while the start page is
  // alone), laid out as QTabWidget lays it out: a page can be prepared before it is added.
  QSize page_size_with_tab_bar() const;

  // The document of a tab, or nullptr for the start page.
  PDFDocument* document_at(int index) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PDFViewer* _find_viewer() const;
};
