// The real program under Xvfb: Ctrl+F on the 251-page Chinese manual finds a word on several
// pages, shows the first with its hits, steps on and wraps; at fit width a hit at the foot of
// its page is brought into view; a scanned page is found by OCR and searched again from the
// cache.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <cstdlib>
#include <unistd.h>
#include <functional>

#include "core/page_renderer.h"
#include "core/pdfium.h"
#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

// One running program with its output collected.
class Olven {
 public:
  Olven(const QString& display, const QString& root, const QString& document, int close_after_ms) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", root + "/home");
    env.insert("TMPDIR", root + "/tmp");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display);
    env.insert("OLVEN_DEBUG", "1");
    env.insert("OLVEN_TEST_CLOSE_AFTER_MS", QString::number(close_after_ms));
    env.insert("OLVEN_TEST_SCREENSHOT", root + "/shot.png");
    env.insert("OLVEN_TEST_CLOSE_WHEN_FILE", root + "/close-now");
    env.insert("OLVEN_STARTUP_REPORT", "1");
    env.remove("WAYLAND_DISPLAY");
    env.remove("OLVEN_VERSION_SERVICE_URL");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(olven_program(), {document});
    display_ = display;
    root_ = root;
  }
  ~Olven() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
  bool wait_for(const QString& text, int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      drain();
      if (out.contains(text)) return true;
      if (process.state() == QProcess::NotRunning) break;
    }
    drain();
    return out.contains(text);
  }
  // Waits for `text` while the program works on it (see wait_while_working).
  bool saw_while_working(const QString& text, int cpu_ms, int wall_cap_ms) {
    return wait_while_working(process.processId(), [&] { return drain(), out.contains(text); }, cpu_ms, wall_cap_ms);
  }
  void drain() {
    process.waitForReadyRead(50);
    out += QString::fromUtf8(process.readAllStandardOutput());
  }
  // xdotool on our display.
  void xdo(const QStringList& args) {
    QProcess x;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    x.setProcessEnvironment(env);
    x.start("/usr/bin/xdotool", args);
    x.waitForFinished(10000);
  }
  // Keys sent before the window shows its first page are lost, and a busy machine shows it late.
  void focus_main_window() {
    wait_for("OLVEN_STARTUP first_page", 120000);
    XWindowOnScreen window;
    wait_until([&] { return (window = find_visible_window(display_, "^OLVEN")).id != 0; }, 60000);
    if (window.id != 0) xdo({"windowfocus", "--sync", QString::number(window.id)});
  }
  // Ctrl+F, then waits until the find dialog is on screen: keys typed before it is mapped go
  // to the main window (a busy window can take seconds to handle the key).
  bool open_find_dialog() {
    xdo({"key", "ctrl+f"});
    if (!wait_until([&] { return find_visible_window(display_, "查找").id != 0; }, 60000)) return false;
    QThread::msleep(300);
    return true;
  }
  // Waits for the document, then types `keyword` into the find dialog and presses Return.
  bool search_for(const QString& keyword) {
    if (!wait_for("OCR缓存", 120000)) return false;
    QThread::msleep(500);
    focus_main_window();
    if (!open_find_dialog()) return false;
    xdo({"type", "--delay", "20", keyword});
    xdo({"key", "Return"});
    return true;
  }
  // Asks the program for its window picture and its close; null when it did not end.
  QImage picture_at_close(const QString& root) {
    QThread::msleep(1000);  // the step's scroll and repaint settle first
    QFile asked(root_ + "/close-now");
    asked.open(QIODevice::WriteOnly);
    asked.close();
    if (!process.waitForFinished(120000)) return QImage();
    drain();
    return QImage(root + "/shot.png");
  }
  QProcess process;
  QString out;

 private:
  QString display_;
  QString root_;
};

// Pixels of the search fill (orange at half opacity) over the page.
int orange_pixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Orange over white paper or over the glyphs: red high, blue well below green.
      if (c.red() > 200 && c.green() > 120 && c.blue() + 50 < c.green()) ++n;
    }
  return n;
}

// The real manual, a folder with home and temporary folder, and an X server of its own.
class WholeProgramSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    manual = real_document("debian-reference.zh-cn.pdf");
    if (manual.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
    if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
      SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
    root = make_test_dir(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    QDir().mkpath(root + "/home");
    QDir().mkpath(root + "/tmp");
    display = start_xvfb(xvfb);
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
  }
  void TearDown() override {
    xvfb.terminate();
    xvfb.waitForFinished(5000);
  }
  QString manual, root, display;
  QProcess xvfb;
};

}  // namespace

TEST_F(WholeProgramSearch, FindsStepsWrapsAndHighlightsOnTheRealManual) {
  {
    // The check asks for the picture itself; the timer only ends a run that hangs.
    Olven olven(display, root, manual, 600000);
    ASSERT_TRUE(olven.search_for("reportbug")) << olven.out.toStdString();
    // "reportbug" is on pages 27, 48, 71 and 130 of the manual.
    ASSERT_TRUE(olven.saw_while_working("🔍 搜索完成: “reportbug” 匹配 4 页", 30000, 300000))
        << olven.out.toStdString();
    ASSERT_TRUE(olven.wait_for("🔍 搜索跳转: 第 27 页 (1/4)", 30000)) << olven.out.toStdString();
    EXPECT_FALSE(olven.out.contains("第 27 页 (1/4), 高亮 0 处"));
    for (const char* step : {"第 48 页 (2/4)", "第 71 页 (3/4)", "第 130 页 (4/4)"}) {
      olven.xdo({"key", "Return"});
      EXPECT_TRUE(olven.wait_for(QString::fromUtf8(step), 30000)) << step << "\n" << olven.out.toStdString();
    }
    // After the last matched page the next step wraps to the first.
    const int before = olven.out.count("第 27 页 (1/4)");
    olven.xdo({"key", "Return"});
    QElapsedTimer t;
    t.start();
    while (olven.out.count("第 27 页 (1/4)") == before && t.elapsed() < 30000) olven.drain();
    EXPECT_EQ(olven.out.count("第 27 页 (1/4)"), before + 1) << olven.out.toStdString();
    // One search only: the steps never searched again.
    EXPECT_EQ(olven.out.count("🔍 搜索完成"), 1);
    const QImage shot = olven.picture_at_close(root);
    ASSERT_FALSE(shot.isNull()) << olven.out.toStdString();
    // The nine character boxes of the one hit on page 27, at the window's fit-height zoom.
    EXPECT_GT(orange_pixels(shot), 40) << "no search highlight in the window picture";
  }
}

// Before: at fit width a step turned to the page and showed its top, while the one hit of
// "Huffman" sits at the foot of page 51; the window picture held no highlight at all.
TEST_F(WholeProgramSearch, SteppedToHitLowOnThePageIsScrolledIntoViewAtFitWidth) {
  Olven olven(display, root, manual, 600000);
  ASSERT_TRUE(olven.wait_for("OCR缓存", 120000)) << olven.out.toStdString();
  // One zoom step in from fit height stops at fit width: the page is much taller than the window.
  // On a busy machine the first key can reach the window before it takes keys; it is sent again
  // only when no step was seen (a further step zooms past fit width, which this check tolerates).
  bool stepped = false;
  for (int attempt = 0; attempt < 6 && !stepped; ++attempt) {
    olven.focus_main_window();
    olven.xdo({"key", "F5"});
    stepped = olven.wait_for("F5键", 10000);
  }
  ASSERT_TRUE(stepped) << olven.out.toStdString();
  ASSERT_TRUE(olven.search_for("Huffman")) << olven.out.toStdString();
  ASSERT_TRUE(olven.saw_while_working("🔍 搜索跳转: 第 51 页 (1/1)", 30000, 300000)) << olven.out.toStdString();
  const QImage shot = olven.picture_at_close(root);
  ASSERT_FALSE(shot.isNull()) << olven.out.toStdString();
  EXPECT_GT(orange_pixels(shot), 40) << "the hit is not in the window picture";
}

TEST_F(WholeProgramSearch, ScannedPageIsFoundByOcrAndTheNextSearchComesFromTheCache) {
  // Page 27 of the manual as a picture: a document without any text layer.
  const QString scan = root + "/scanned_page.png";
  {
    auto doc = PdfiumDocument::open(manual);
    ASSERT_TRUE(doc);
    PageRenderRequest request;
    request.handle = doc;
    request.first_page = 26;
    request.zoom = 150.0 / 72.0;
    const PageRenderResult page = render_pages(request);
    ASSERT_TRUE(page.ok()) << page.message.toStdString();
    ASSERT_TRUE(page.image.save(scan, "PNG"));
  }
  {
    // The check ends the program itself: no close while the page is being recognised.
    Olven olven(display, root, scan, 600000);
    ASSERT_TRUE(olven.search_for("reportbug")) << olven.out.toStdString();
    // The recognition costs about 12 s of CPU time; a busy machine stretches its wall time,
    // so the wait is counted in the program's own CPU time.
    ASSERT_TRUE(olven.saw_while_working("🔍 搜索完成: “reportbug” 匹配 1 页, OCR 页 1, 本次识别 1 页", 60000, 450000))
        << "program CPU time " << process_cpu_ms(olven.process.processId()) << " ms\n"
        << olven.out.toStdString();
    // Another keyword is a new search of the same page: its text comes from the cache.
    olven.xdo({"key", "ctrl+a"});
    olven.xdo({"type", "--delay", "20", "Debian"});
    olven.xdo({"key", "Return"});
    ASSERT_TRUE(olven.wait_for("🔍 搜索完成: “Debian” 匹配 1 页, OCR 页 1, 本次识别 0 页", 30000))
        << olven.out.toStdString();
    olven.process.kill();
  }
  EXPECT_EQ(QDir(root + "/tmp/olven-" + QString::number(::getuid()) + "/pdf_viewer_ocr_cache")
                .entryList({"ocr_search_cache_scanned_page_*.json"}, QDir::Files)
                .size(),
            1);
}
