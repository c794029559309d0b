// Reading the screen: one picture of the whole virtual desktop (every monitor) through Qt,
// and the crop of a rectangle given in the desktop's logical pixels.
#pragma once

#include <QImage>
#include <QRect>

#include <functional>
#include <optional>

// One grab: the picture in device pixels and the logical rectangle of the desktop it shows.
struct ScreenCapture {
  QImage image;
  QRect geometry;  // logical pixels; its top-left may be negative (a monitor left of the primary)
};

// Grabs the screen once; nullopt when the session cannot be read. Tests give their own.
using ScreenGrabber = std::function<std::optional<ScreenCapture>()>;

// The virtual desktop's logical rectangle (the primary screen's when the others are unknown);
// empty without a screen.
QRect virtual_screen_geometry();

// QScreen::grabWindow(0) over the virtual desktop. GUI thread.
std::optional<ScreenCapture> grab_virtual_screen();

// Whether the session lets a program read the screen: always on X11, never on Wayland,
// elsewhere when a one-pixel grab gives a picture. GUI thread.
bool screen_capture_possible();

// The device pixels under a logical rectangle whose coordinates are relative to the desktop's
// top-left corner (a full-desktop window's own pixels). The scale is read from the picture
// against the logical size, so a scaled display crops the right pixels. Null when the
// rectangle lies outside the picture.
QImage crop_screen_capture(const ScreenCapture& capture, const QRect& logical_rect);
