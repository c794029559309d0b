// Screen grabs through QScreen.
#include "platform/screen_capture.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <cmath>

QRect virtual_screen_geometry() {
  // QScreen can be asked only while an application object exists; the functions below make the
  // same check.
  if (!QGuiApplication::instance()) return QRect();
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return QRect();
  const QRect virtual_rect = primary->virtualGeometry();
  return virtual_rect.isEmpty() ? primary->geometry() : virtual_rect;
}

std::optional<ScreenCapture> grab_virtual_screen() {
  if (!QGuiApplication::instance()) return std::nullopt;
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return std::nullopt;
  const QRect geometry = virtual_screen_geometry();
  if (geometry.isEmpty()) return std::nullopt;
  // Window 0 is the root window, which spans every monitor of the desktop.
  const QPixmap shot = primary->grabWindow(0, geometry.x(), geometry.y(), geometry.width(), geometry.height());
  if (shot.isNull()) return std::nullopt;
  ScreenCapture capture;
  capture.image = shot.toImage();
  // Makes the picture's size count as plain device pixels. The scale is worked out again in
  // crop_screen_capture from the stored geometry.
  capture.image.setDevicePixelRatio(1.0);
  capture.geometry = geometry;
  if (capture.image.isNull()) return std::nullopt;
  return capture;
}

bool screen_capture_possible() {
  if (!QGuiApplication::instance() || !QGuiApplication::primaryScreen()) return false;
  const QString platform = QGuiApplication::platformName();
  // The platform name settles X11 and Wayland without a grab; others are tested with one pixel.
  if (platform == QLatin1String("xcb")) return true;
  if (platform.startsWith(QLatin1String("wayland"))) return false;
  const QRect g = virtual_screen_geometry();
  return !QGuiApplication::primaryScreen()->grabWindow(0, g.x(), g.y(), 1, 1).isNull();
}

QImage crop_screen_capture(const ScreenCapture& capture, const QRect& logical_rect) {
  if (capture.image.isNull() || logical_rect.isEmpty()) return QImage();
  // Without a known geometry the scale becomes 1, and the rectangle is taken as picture pixels.
  const QSize logical = capture.geometry.isEmpty() ? capture.image.size() : capture.geometry.size();
  const double sx = static_cast<double>(capture.image.width()) / std::max(1, logical.width());
  const double sy = static_cast<double>(capture.image.height()) / std::max(1, logical.height());
  // Rounds outward so that partly covered pixels are kept. At scale 1.5, x = 1 and width 2 run
  // from 1.5 to 4.5, which gives left 1 and right 5: four pixels.
  const int left = static_cast<int>(std::floor(logical_rect.x() * sx));
  const int top = static_cast<int>(std::floor(logical_rect.y() * sy));
  const int right = static_cast<int>(std::ceil((logical_rect.x() + logical_rect.width()) * sx));
  const int bottom = static_cast<int>(std::ceil((logical_rect.y() + logical_rect.height()) * sy));
  // The corner form of QRect includes its last pixel, hence the minus one. Clipping matters
  // because QImage::copy would fill any area outside the picture with blank pixels.
  const QRect device = QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)).intersected(capture.image.rect());
  if (device.isEmpty()) return QImage();
  return capture.image.copy(device);
}
