// The screen tools' windows.
#include "ocr/screenshot_widgets.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QThread>

#include <algorithm>
#include <stdexcept>

#include "core/console.h"
#include "core/temp_dir.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_controller.h"
#include "ocr/region_ocr_rules.h"

// Lets the user drag a rectangle over a picture of the desktop and hands the area inside the frame
// on, to recognition through a PNG file or to the clipboard. A left press starts the drag, moves
// update its end, and the release ends it and yields the inner rectangle. Only then is the screen
// read again, with the tool hidden, and cut to that rectangle. Both tools share the drag state and
// the capture steps and differ in what their release handler does with the picture; once a capture
// has been tried, either one closes itself.
std::optional<QRect> screenshot_inner_rect(QPoint a, QPoint b) {
  const int x = std::min(a.x(), b.x()), y = std::min(a.y(), b.y());
  const int w = std::abs(a.x() - b.x()), h = std::abs(a.y() - b.y());
  const int iw = w - 2 * ScreenshotSelectionWidget::border_width, ih = h - 2 * ScreenshotSelectionWidget::border_width;
  if (iw <= 0 || ih <= 0) return std::nullopt;
  return QRect(x + ScreenshotSelectionWidget::border_width, y + ScreenshotSelectionWidget::border_width, iw, ih);
}

ScreenshotSelectionWidget::ScreenshotSelectionWidget(OcrController* app, ScreenGrabber grabber)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool),
      parent_app(app),
      _grabber(std::move(grabber)) {
  // Must come before the window is shown, or the tool would appear in its own background.
  _background = _grabber ? _grabber() : grab_virtual_screen();
  // Only when the screen could not be read does the tool rely on a compositor.
  if (!_background) setAttribute(Qt::WA_TranslucentBackground);
  // Closing also deletes the widget, so nothing may rely on it once control is back in the event
  // loop after close().
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setCursor(Qt::CrossCursor);
  // The window covers the whole virtual desktop, so the widget's pixels count from the desktop's
  // top-left corner, which need not be (0, 0) on the screen.
  const QRect desktop = virtual_screen_geometry();
  if (!desktop.isEmpty()) setGeometry(desktop);
}

std::optional<ScreenCapture> ScreenshotSelectionWidget::get_screen_shot() {
  // The screen as it is at the release, not the picture the veil shows: on X11 the root window's
  // picture holds every mapped window, so the veil is taken away before it is read.
  const bool was_visible = isVisible();
  if (was_visible) {
    hide();
    // The windows below repaint what the veil covered before the screen is read.
    const int settle = parent_app ? parent_app->screenshot_settle_ms() : SCREENSHOT_HIDE_SETTLE_MS;
    QElapsedTimer t;
    t.start();
    // Runs at least once, so the hide is processed even with a settle time of 0. User input is
    // held back so that no click or key reaches a handler while a release is still being handled.
    // The window stays hidden afterwards; the callers close it.
    do {
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
      if (t.elapsed() < settle) QThread::msleep(10);
    } while (t.elapsed() < settle);
  }
  return _grabber ? _grabber() : grab_virtual_screen();
}

QImage ScreenshotSelectionWidget::_capture_inner(const QRect& inner) {
  const std::optional<ScreenCapture> shot = get_screen_shot();
  if (!shot) return QImage();
  return crop_screen_capture(*shot, inner);
}

void ScreenshotSelectionWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The veil lies over the picture only while no drag is under way; during a drag the picture
  // shows at full brightness with just the red frame.
  const bool dragging = is_drawing && start_x && start_y && end_x && end_y;
  if (_background) {
    painter.drawImage(rect(), _background->image);
    if (!dragging) painter.fillRect(rect(), QColor(0, 0, 0, DIM_ALPHA));
  }
  if (dragging) {
    if (!_background) {
      // Source mode overwrites the pixels with transparency; with normal blending, painting a
      // transparent colour would change nothing.
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.fillRect(rect(), Qt::transparent);
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    const QRect r(QPoint(std::min(*start_x, *end_x), std::min(*start_y, *end_y)),
                  QPoint(std::max(*start_x, *end_x), std::max(*start_y, *end_y)));
    painter.setPen(QPen(QColor(255, 0, 0), border_width));
    painter.drawRect(r);
    return;
  }
  if (!_background) painter.fillRect(rect(), QColor(0, 0, 0, DIM_ALPHA));
}

void ScreenshotSelectionWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    start_x = event->pos().x();
    start_y = event->pos().y();
    // The end starts at the press point, so a click without a move spans nothing and gives no
    // inner rectangle.
    end_x = start_x;
    end_y = start_y;
    is_drawing = true;
    _pressed = true;
    update();
  } else if (event->button() == Qt::RightButton) {
    hide();
  }
}

void ScreenshotSelectionWidget::mouseMoveEvent(QMouseEvent* event) {
  if (!is_drawing) return;
  end_x = event->pos().x();
  end_y = event->pos().y();
  update();
}

void ScreenshotSelectionWidget::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    console_print(QStringLiteral("ESC键退出截图模式"));
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

std::optional<QRect> ScreenshotSelectionWidget::_released_inner_rect(QMouseEvent* event) {
  // `_pressed` is set together with the start point, so past this check the start values hold a
  // position and can be read.
  if (event->button() != Qt::LeftButton || !_pressed) return std::nullopt;
  _pressed = false;
  is_drawing = false;
  end_x = event->pos().x();
  end_y = event->pos().y();
  // A drag from (10, 10) to (110, 60) gives x = 12, y = 12, width 96 and height 46; the direction
  // of the drag does not matter.
  const std::optional<QRect> inner = screenshot_inner_rect(QPoint(*start_x, *start_y), QPoint(*end_x, *end_y));
  if (!inner) update();  // back to the veil, waiting for another drag
  return inner;
}

void ScreenshotSelectionWidget::mouseReleaseEvent(QMouseEvent* event) {
  const std::optional<QRect> inner = _released_inner_rect(event);
  if (!inner) return;
  screenshot = _capture_inner(*inner);
  if (screenshot.isNull()) {
    console_print(QStringLiteral("截图失败：无法读取屏幕"));
    close();
    return;
  }
  const QString temp_file = olven_temp_path(QString::fromLatin1(SCREENSHOT_FILE_NAME));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // Encoded in memory first, so the file is written in one call and encoding and writing failures
  // share one exit.
  const bool encoded = screenshot.save(&buffer, "PNG");
  QString error;
  if (!encoded || !write_private_temp_file(temp_file, png, &error)) {
    console_print(QStringLiteral("保存截图失败: %1").arg(error));
    if (parent_app)
      parent_app->context().prompts().show_message(MessageKind::Critical, QStringLiteral("处理失败"),
                                         QStringLiteral("处理截图文件时发生错误：%1").arg(error));
    close();
    return;
  }
  console_print(QStringLiteral("截图已保存到：%1").arg(temp_file));
  // Copied out before close(), which starts the widget's deletion; the QPointer turns null if the
  // controller goes away meanwhile. Recognition starts only after the tool has closed.
  QPointer<OcrController> app = parent_app;
  close();
  if (app) app->process_screenshot_file(temp_file);
}

void ScreenshotCaptureWidget::mouseReleaseEvent(QMouseEvent* event) {
  const std::optional<QRect> inner = _released_inner_rect(event);
  if (!inner) return;
  const QImage area = _capture_inner(*inner);
  // Failures are thrown so that an unreadable screen and a missing clipboard end in the same log
  // line and message box; the close() after the handler runs either way.
  try {
    if (area.isNull()) throw std::runtime_error("无法读取屏幕");
    const QImage rgba = area.convertToFormat(QImage::Format_RGBA8888);
    if (!rgba.isNull()) {
      if (!parent_app || !parent_app->desktop().set_clipboard_image) throw std::runtime_error("剪贴板不可用");
      parent_app->desktop().set_clipboard_image(rgba);
      console_print(QStringLiteral("框选截图已复制到剪贴板（%1x%2）").arg(rgba.width()).arg(rgba.height()));
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("复制截图到剪贴板失败: %1").arg(QString::fromUtf8(e.what())));
    if (parent_app)
      parent_app->context().prompts().show_message(MessageKind::Warning, QStringLiteral("截图失败"),
                                         QStringLiteral("复制到剪贴板失败：%1").arg(QString::fromUtf8(e.what())));
  }
  close();
}
