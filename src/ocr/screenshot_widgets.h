// The two screen tools: full-desktop, frameless, translucent windows on top of everything in
// which the user drags a rectangle. The selection tool saves the area as a PNG file and has it
// recognised; the capture tool copies it to the clipboard. GUI thread.
#pragma once

#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <optional>

#include "platform/screen_capture.h"

class OcrController;

// The part of a screen drag the tools keep: the spanned rectangle less the 2-pixel frame on
// each side, from (x + 2, y + 2) to (x + width − 2, y + height − 2); none when that is empty
// (a side of 4 pixels or less).
std::optional<QRect> screenshot_inner_rect(QPoint a, QPoint b);

class ScreenshotSelectionWidget : public QWidget {
  Q_OBJECT
 public:
  // `parent_app` is the OCR side of the window (not a toolkit parent: the tool is a window of
  // its own); `grabber` reads the screen (grab_virtual_screen when empty).
  ScreenshotSelectionWidget(OcrController* parent_app, ScreenGrabber grabber = {});

  QPointer<OcrController> parent_app;
  std::optional<int> start_x, start_y, end_x, end_y;  // the widget's pixels
  bool is_drawing = false;
  QImage screenshot;  // the last cut-out area
  static constexpr int border_width = 2;
  static constexpr int DIM_ALPHA = 128;

  // The whole virtual desktop as it is now, read with the tool's window taken off the screen,
  // or none when the screen cannot be read.
  std::optional<ScreenCapture> get_screen_shot();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

  // A left release after a left press: the inner rectangle, or none (the release is ignored
  // and the tool stays open for another drag).
  std::optional<QRect> _released_inner_rect(QMouseEvent* event);
  // The inner rectangle cut out of a fresh picture of the screen; null when it cannot be read.
  QImage _capture_inner(const QRect& inner);

 private:
  ScreenGrabber _grabber;
  // Read before the window shows and drawn as its background, dimmed: without a compositor a
  // translucent window has nothing under it and shows black. The area is cut from a picture
  // read at the release.
  std::optional<ScreenCapture> _background;
  bool _pressed = false;
};

class ScreenshotCaptureWidget : public ScreenshotSelectionWidget {
  Q_OBJECT
 public:
  using ScreenshotSelectionWidget::ScreenshotSelectionWidget;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};
