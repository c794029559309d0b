// A docked export's side of the thin line under the tab bar: its progress, its tooltip and the
// click that brings the export's window back. OCR's progress leaves the line alone meanwhile.
#pragma once

#include <QObject>

#include <functional>

#include "export/save_as_line_dock.h"

class PDFViewer;
class QEvent;
class QProgressBar;

// The line's dynamic property: true while a docked export holds it.
inline const char* const SAVE_AS_DOCK_PROPERTY = "olven_save_as_dock";

class WindowExportLine : public QObject, public ExportLineSink {
  Q_OBJECT
 public:
  explicit WindowExportLine(PDFViewer& window) : _window(window) {}
  void show_export_progress(int value, int maximum, const QString& tooltip) override;
  void clear_export_progress() override;
  void set_export_line_click(std::function<void()> on_click) override;
  std::optional<QRect> export_line_screen_rect() const override;

  // The click filter: a left button release on the line while a handler is set.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QProgressBar* _line() const;
  void _relayout();

  PDFViewer& _window;
  std::function<void()> _on_click;
  QProgressBar* _filtered = nullptr;  // the line the click filter is installed on
};
