// The screen tools with a grabber of their own: the inner rectangle, the crop under a scaled
// display, the capture to the clipboard and the selection through the screenshot file.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QFile>
#include <QTest>

#include "core/temp_dir.h"
#include "ocr/ocr_controller.h"
#include "ocr/page_tools_fakes.h"
#include "ocr/region_ocr_rules.h"
#include "ocr/screenshot_widgets.h"
#include "platform/capabilities.h"
#include "platform/screen_capture.h"
#include "support/test_support.h"

TEST(ScreenTools, InnerRectangleTakesTheFrameOffEachSide) {
  struct Row {
    QPoint a, b;
    std::optional<QRect> expected;
    const char* why;
  } rows[] = {
      {{10, 10}, {15, 15}, QRect(12, 12, 1, 1), "5 x 5 keeps one pixel"},
      {{10, 10}, {14, 30}, std::nullopt, "4 x 20: nothing"},
      {{10, 10}, {10, 10}, std::nullopt, "a click"},
      {{50, 40}, {10, 20}, QRect(12, 22, 36, 16), "dragged up and left"},
  };
  for (const Row& r : rows) EXPECT_EQ(screenshot_inner_rect(r.a, r.b), r.expected) << r.why;
}

namespace {

// A desktop of 400 x 300 logical pixels whose picture is twice as large (a 200 % display),
// each device pixel's red and green saying where it is.
ScreenCapture scaled_desktop() {
  ScreenCapture c;
  c.geometry = QRect(-400, 0, 400, 300);  // a monitor left of the primary
  c.image = QImage(800, 600, QImage::Format_RGB32);
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 800; ++x) c.image.setPixel(x, y, qRgb(x % 256, y % 256, x / 256 * 64 + y / 256));
  return c;
}

struct Tools {
  PageToolsWindow window;
  OcrController controller{window};
  RecordingDesktop desktop;
  int grabs = 0;
  int local_runs = 0;
  Tools() {
    OCR_AVAILABLE = true;
    WINDOWS_OCR_AVAILABLE = true;
    SCREENSHOT_AVAILABLE = true;
    controller.set_config_file(make_test_dir("screen_tools") + "/ocr_config.json");
    controller.set_desktop(desktop.io());
    controller.set_screenshot_settle_ms(0);
    controller.set_screen_grabber([this]() -> std::optional<ScreenCapture> {
      ++grabs;
      return scaled_desktop();
    });
    controller.set_local_ocr_engine([this](const QImage& img, bool) {
      ++local_runs;
      WindowsOcrOutput out;
      out.text = QStringLiteral("screen %1x%2").arg(img.width()).arg(img.height());
      return out;
    });
  }
};

template <typename T>
bool wait_until_gone(const QPointer<T>& p, int ms = 2000) {
  QElapsedTimer t;
  t.start();
  while (p && t.elapsed() < ms) QTest::qWait(5);
  return p.isNull();
}

// The tools open a turn of the event loop (and the settle time) after they are asked for.
ScreenshotCaptureWidget* opened_capture(OcrController& c) {
  pump_until([&] { return c.screenshot_capture() != nullptr; }, 5000);
  return c.screenshot_capture();
}

ScreenshotSelectionWidget* opened_selection(OcrController& c) {
  pump_until([&] { return c.screenshot_selection() != nullptr; }, 5000);
  return c.screenshot_selection();
}

void drag(QWidget* w, QPoint a, QPoint b) {
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, a);
  QTest::mouseMove(w, b);
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, b);
}

}  // namespace

// Before, widget pixels were taken as screen pixels: under a scaled display the crop was
// half the size and in the wrong place.
TEST(ScreenTools, CaptureUnderAScaledDisplayCopiesTheDevicePixelsOfTheSelection) {
  Tools t;
  t.controller.start_screenshot_capture();
  QPointer<ScreenshotCaptureWidget> tool = opened_capture(t.controller);
  ASSERT_TRUE(tool);
  EXPECT_EQ(t.grabs, 1) << "the screen is read once before the tool shows, for its veil";
  // A drag of 4 x 20 does nothing and the tool stays open.
  drag(tool, QPoint(100, 100), QPoint(104, 120));
  EXPECT_TRUE(tool && tool->isVisible());
  EXPECT_EQ(t.grabs, 1);
  drag(tool, QPoint(100, 50), QPoint(140, 70));
  EXPECT_EQ(t.grabs, 2) << "and again at the release, the area cut from that picture";
  ASSERT_EQ(t.desktop.clipboard_images.size(), 1u);
  const QImage copied = t.desktop.clipboard_images.front();
  EXPECT_EQ(copied.format(), QImage::Format_RGBA8888);
  // Inner rectangle (102, 52) 36 x 16 logical: 72 x 32 device pixels from (204, 104).
  EXPECT_EQ(copied.size(), QSize(72, 32));
  EXPECT_EQ(QColor(copied.pixel(0, 0)), QColor(qRgb(204, 104, 0)));
  EXPECT_EQ(QColor(copied.pixel(71, 31)), QColor(qRgb(275 % 256, 135, 64)));
  EXPECT_TRUE(wait_until_gone(tool)) << "the tool closes after the copy";
}

TEST(ScreenTools, SelectionSavesTheAreaAndHasItRecognisedIntoTheResultFile) {
  Tools t;
  const QString shot = olven_temp_path(QString::fromLatin1(SCREENSHOT_FILE_NAME));
  const QString result = olven_temp_path(QString::fromLatin1(OCR_RESULT_FILE_NAME));
  QFile::remove(shot);
  QFile::remove(result);
  t.controller.start_screenshot_selection();
  QPointer<ScreenshotSelectionWidget> tool = opened_selection(t.controller);
  ASSERT_TRUE(tool);
  drag(tool, QPoint(10, 10), QPoint(15, 15));
  EXPECT_EQ(QImage(shot).size(), QSize(2, 2)) << "5 x 5 keeps one logical pixel, two device pixels a side";
  EXPECT_EQ(t.local_runs, 1);
  QFile f(result);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(f.readAll()), QStringLiteral("screen 2x2"));
  EXPECT_EQ(t.desktop.opened, QStringList{result});
  EXPECT_TRUE(wait_until_gone(tool));
}

TEST(ScreenTools, RightClickHidesAndEscapeClosesWithoutCapture) {
  Tools t;
  t.controller.start_screenshot_capture();
  QPointer<ScreenshotCaptureWidget> first = opened_capture(t.controller);
  ASSERT_TRUE(first);
  QTest::mousePress(first, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_FALSE(first->isVisible());
  t.controller.start_screenshot_capture();
  ASSERT_TRUE(pump_until([&] { return t.controller.screenshot_capture() != first.data(); }, 5000));
  QPointer<ScreenshotCaptureWidget> second = t.controller.screenshot_capture();
  EXPECT_TRUE(wait_until_gone(first)) << "a new start disposes of the hidden tool";
  QTest::keyClick(second, Qt::Key_Escape);
  EXPECT_TRUE(wait_until_gone(second));
  EXPECT_EQ(t.grabs, 2) << "one picture per opening, none without a release";
  EXPECT_TRUE(t.desktop.clipboard_images.empty());

  SCREENSHOT_AVAILABLE = false;
  t.controller.start_screenshot_capture();
  ASSERT_EQ(t.window.messages.size(), 1u);
  EXPECT_EQ(t.window.messages[0].title, QString::fromUtf8("功能不可用"));
  SCREENSHOT_AVAILABLE = true;
}

// Before, the tools were translucent windows: without a compositor nothing was under them and
// the reader selected on a black screen.
TEST(ScreenTools, TheToolsShowTheDimmedScreenUnderThemNotBlack) {
  Tools t;
  t.controller.set_screen_grabber([]() -> std::optional<ScreenCapture> {
    ScreenCapture c;
    c.geometry = QRect(0, 0, 400, 300);
    c.image = QImage(400, 300, QImage::Format_RGB32);
    c.image.fill(qRgb(200, 220, 240));
    return c;
  });
  t.controller.start_screenshot_capture();
  QPointer<ScreenshotCaptureWidget> tool = opened_capture(t.controller);
  ASSERT_TRUE(tool);
  tool->setGeometry(0, 0, 400, 300);
  const QImage idle = tool->grab().toImage();
  const QColor dimmed(idle.pixel(200, 150));
  EXPECT_NEAR(dimmed.red(), 100, 6);
  EXPECT_NEAR(dimmed.green(), 110, 6);
  EXPECT_NEAR(dimmed.blue(), 120, 6);
  EXPECT_EQ(qAlpha(idle.pixel(200, 150)), 255) << "opaque: nothing depends on a compositor";
  // While dragging the screen shows undimmed with the red frame.
  QTest::mousePress(tool, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
  QMouseEvent move(QEvent::MouseMove, QPointF(150, 120), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(tool, &move);
  const QImage dragging = tool->grab().toImage();
  EXPECT_EQ(QColor(dragging.pixel(100, 80)), QColor(qRgb(200, 220, 240)));
  bool frame = false;
  for (int x = 45; x <= 55; ++x) {
    const QColor c(dragging.pixel(x, 80));
    frame = frame || (c.red() > 240 && c.green() < 60 && c.blue() < 60);
  }
  EXPECT_TRUE(frame) << "the red frame along the selection's left side";
  QTest::keyClick(tool, Qt::Key_Escape);
}

// Before, the tools read the screen inside the page menu's entry, while the menu was still
// drawn: the dimmed background and the copied picture showed its entries.
TEST(ScreenTools, TheScreenIsReadAfterTheMenuThatOpenedTheToolHasClosed) {
  for (const bool capture : {true, false}) {
    Tools t;
    t.controller.set_screenshot_settle_ms(80);
    QMenu menu;
    QAction* entry = menu.addAction(capture ? QStringLiteral("框选截图") : QStringLiteral("框选识文"));
    QObject::connect(entry, &QAction::triggered, &t.controller, [&] {
      capture ? t.controller.start_screenshot_capture() : t.controller.start_screenshot_selection();
    });
    bool menu_on_screen_at_grab = true;
    qint64 grabbed_after_ms = -1;
    QElapsedTimer since_entry;
    t.controller.set_screen_grabber([&]() -> std::optional<ScreenCapture> {
      ++t.grabs;
      menu_on_screen_at_grab = menu.isVisible() || QApplication::activePopupWidget() != nullptr;
      grabbed_after_ms = since_entry.elapsed();
      return scaled_desktop();
    });
    menu.popup(QPoint(20, 20));
    ASSERT_TRUE(pump_until([&] { return menu.isVisible(); }, 5000));
    since_entry.start();
    entry->trigger();
    EXPECT_EQ(t.grabs, 0) << "not while the menu's entry runs";
    QWidget* tool = capture ? static_cast<QWidget*>(opened_capture(t.controller)) : opened_selection(t.controller);
    ASSERT_TRUE(tool) << capture;
    EXPECT_EQ(t.grabs, 1) << capture;
    EXPECT_FALSE(menu_on_screen_at_grab) << capture;
    EXPECT_GE(grabbed_after_ms, 80) << "the window under the menu had its settle time to repaint";
    tool->close();
  }
}

// Before, the area was cut from the picture read when the tool opened: what changed on the
// screen while the reader dragged (a page drawn, a video) was not in it.
TEST(ScreenTools, TheAreaIsCutFromTheScreenAsItIsAtTheRelease) {
  for (const bool capture : {true, false}) {
    Tools t;
    QRgb shown = qRgb(10, 20, 30);
    bool tool_on_screen_at_grab = false;
    QPointer<QWidget> tool;
    t.controller.set_screen_grabber([&]() -> std::optional<ScreenCapture> {
      ++t.grabs;
      tool_on_screen_at_grab = tool && tool->isVisible();
      ScreenCapture c;
      c.geometry = QRect(0, 0, 400, 300);
      c.image = QImage(400, 300, QImage::Format_RGB32);
      c.image.fill(shown);
      return c;
    });
    QImage got;
    t.controller.set_local_ocr_engine([&](const QImage& img, bool) {
      got = img;
      return WindowsOcrOutput{};
    });
    capture ? t.controller.start_screenshot_capture() : t.controller.start_screenshot_selection();
    tool = capture ? static_cast<QWidget*>(opened_capture(t.controller)) : opened_selection(t.controller);
    ASSERT_TRUE(tool) << capture;
    shown = qRgb(200, 100, 50);  // the screen changes under the veil
    drag(tool, QPoint(20, 20), QPoint(60, 50));
    EXPECT_EQ(t.grabs, 2) << capture;
    EXPECT_FALSE(tool_on_screen_at_grab) << "the veil is off the screen when it is read";
    if (capture) {
      ASSERT_EQ(t.desktop.clipboard_images.size(), 1u);
      got = t.desktop.clipboard_images.front();
    }
    pump_until([&] { return !got.isNull(); }, 5000);
    ASSERT_FALSE(got.isNull()) << capture;
    EXPECT_EQ(got.size(), QSize(36, 26)) << capture;
    EXPECT_EQ(QColor(got.pixel(5, 5)), QColor(qRgb(200, 100, 50))) << capture;
    EXPECT_TRUE(wait_until_gone(tool)) << capture;
  }
}
