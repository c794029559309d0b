// The real program under Xvfb reads a two-page Chinese PDF aloud: play, the page advance, the
// end message, and a stop in the middle.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

#include "readaloud_program.h"

namespace {

// About five seconds of speech a page, so the time label visibly moves.
const QString PAGE_ONE = QStringLiteral("第一页。今天天气很好，我们一起去公园散步，看看湖边的花和树。");
const QString PAGE_TWO = QStringLiteral("第二页。晚上回家以后，我们读了一会儿书，然后早早地睡觉了。");

// An image-only PDF: the text drawn into a picture, the picture as the page.
QString write_scanned_pdf(const QString& path, const QString& text) {
  QPdfWriter writer(path);
  writer.setResolution(150);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  QPainter painter(&writer);
  QImage image(1240, 1754, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPixelSize(56);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(QRect(100, 200, 1040, 1200), Qt::TextWordWrap, text);
  p.end();
  painter.drawImage(QRect(0, 0, writer.width(), writer.height()), image);
  painter.end();
  return path;
}

}  // namespace

TEST(WholeProgramReadAloud, PlaysBothPagesAdvancesEndsAndStopResets) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    SKIP_FOR_MISSING() << "Xvfb and xdotool are needed";
  const QString root = make_test_dir("whole_program_readaloud");
  ReadAloudProgram olven(root, 90000);
  ASSERT_FALSE(olven.session.display().isEmpty()) << "Xvfb did not start";
  TestPdfPage one, two;
  one.texts.push_back(TestPdfText{72, 700, 18, PAGE_ONE});
  two.texts.push_back(TestPdfText{72, 700, 18, PAGE_TWO});
  const QString pdf = write_test_pdf(root + "/朗读.pdf", {one, two});
  ASSERT_TRUE(olven.session.start({pdf}));

  // The document is shown and the toolbar's buttons are placed.
  ASSERT_TRUE(olven.wait_until_shown(40000)) << olven.out.toStdString();
  QThread::msleep(500);  // the window settles where it was put
  olven.drain();

  ASSERT_TRUE(olven.click("play"));
  ASSERT_TRUE(olven.wait([&] { return olven.window_titled("正在播放第1页"); }, 20000)) << olven.out.toStdString();
  EXPECT_TRUE(olven.window_titled("朗读.pdf - 正在播放第1页"));
  ASSERT_TRUE(olven.wait_for_line("音频播放开始", 20000)) << olven.out.toStdString();
  const int first_start = olven.out.indexOf("音频播放开始");
  // The cold page is heard from its first synthesised audio, before its file is in the cache.
  const int live_start = olven.out.indexOf("开始播放（边生成边播放）");
  EXPECT_GE(live_start, 0) << olven.out.toStdString();
  EXPECT_TRUE(olven.wait_for_line("音频已保存为缓存", 20000));
  EXPECT_LT(live_start, olven.out.indexOf("音频已保存为缓存"));
  // The time label moves while page 1 is heard.
  EXPECT_TRUE(olven.wait([&] { return olven.progress_texts(first_start).size() >= 2; }, 10000))
      << olven.out.toStdString();

  // At the end of page 1's audio the playback moves on to page 2.
  ASSERT_TRUE(olven.wait_for_line("自动播放下一页: 2", 30000)) << olven.out.toStdString();
  EXPECT_TRUE(olven.wait([&] { return olven.window_titled("正在播放第2页"); }, 10000));
  const int second_request = olven.out.indexOf("自动播放下一页: 2");
  EXPECT_TRUE(olven.wait([&] { return olven.out.indexOf("音频播放开始", second_request) >= 0; }, 20000));

  // After the last page: the end message, and the title without a page.
  ASSERT_TRUE(olven.wait_for_line("已播放到最后一页，停止自动播放", 30000)) << olven.out.toStdString();
  EXPECT_TRUE(olven.wait([&] { return olven.window_titled("^提示$"); }, 10000));
  EXPECT_TRUE(olven.window_titled("^OLVEN$"));
  // The box goes with Return.
  const QString box = olven.xdotool({"search", "--name", "^提示$"}).section('\n', 0, 0);
  olven.xdotool({"windowfocus", box});
  olven.xdotool({"key", "--window", box, "Return"});
  EXPECT_TRUE(olven.wait([&] { return !olven.window_titled("^提示$"); }, 10000));

  // Play again and stop in the middle of the page: everything goes back.
  const int before_second_run = olven.out.size();
  QThread::msleep(300);
  ASSERT_TRUE(olven.click("play"));
  ASSERT_TRUE(olven.wait([&] { return olven.out.indexOf("音频播放开始", before_second_run) >= 0; }, 20000))
      << olven.out.mid(before_second_run).toStdString();
  EXPECT_TRUE(olven.wait([&] { return olven.progress_texts(before_second_run).size() >= 2; }, 10000));
  EXPECT_TRUE(olven.window_titled("正在播放第"));
  const int before_stop = olven.out.size();
  ASSERT_TRUE(olven.click("stop"));
  ASSERT_TRUE(olven.wait([&] { return olven.out.indexOf("TTS播放已停止", before_stop) >= 0; }, 10000))
      << olven.out.mid(before_stop).toStdString();
  EXPECT_TRUE(olven.wait([&] { return olven.window_titled("^OLVEN$"); }, 5000));
  EXPECT_TRUE(olven.out.indexOf("🧪 进度: 00:00 / 00:00", before_stop) >= 0);
  // Nothing plays on: no page end, no next page after the stop.
  QThread::msleep(2500);
  olven.drain();
  EXPECT_LT(olven.out.indexOf("当前页面音频播放完成", before_stop), 0) << olven.out.mid(before_stop).toStdString();
  EXPECT_LT(olven.out.indexOf("自动播放下一页", before_stop), 0);

  if (std::getenv("OLVEN_TEST_SHOW_OUTPUT")) std::fprintf(stderr, "%s\n", olven.out.toUtf8().constData());
  olven.session.finish();
}

// A scanned page: OCR turns on by itself for a document without a text layer, and the page is
// recognised by the local engine and read.
TEST(WholeProgramReadAloud, ScannedPageIsReadWithLocalOcr) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    SKIP_FOR_MISSING() << "Xvfb and xdotool are needed";
  const QString root = make_test_dir("whole_program_readaloud_scanned");
  ReadAloudProgram olven(root, 540000);
  ASSERT_FALSE(olven.session.display().isEmpty()) << "Xvfb did not start";
  const QString pdf = write_scanned_pdf(root + "/扫描.pdf", QStringLiteral("今天天气很好，我们去公园散步。"));
  ASSERT_TRUE(olven.session.start({pdf}));
  ASSERT_TRUE(olven.wait_until_shown(40000)) << olven.out.toStdString();
  // The switch is decided on a job once the page is drawn.
  ASSERT_TRUE(olven.wait_for_line("OCR默认开启", 20000)) << olven.out.toStdString();
  QThread::msleep(500);
  olven.drain();
  ASSERT_TRUE(olven.click("play"));
  // The recognition and the synthesis cost seconds of CPU time and minutes of wall time on a
  // busy machine: the wait is counted in the program's CPU time.
  ASSERT_TRUE(wait_while_working(
      olven.session.program().processId(), [&] { return olven.drain(), olven.window_titled("扫描.pdf - 正在播放第1页"); },
      60000, 400000))
      << olven.out.toStdString();
  ASSERT_TRUE(olven.wait_for_line("音频播放开始", 20000)) << olven.out.toStdString();
  EXPECT_TRUE(olven.out.contains("_ocr_local.mp3")) << olven.out.toStdString();
  EXPECT_TRUE(olven.out.contains("公园")) << olven.out.toStdString();
  // Its only page ends the playback with the end message.
  EXPECT_TRUE(olven.wait([&] { return olven.window_titled("^提示$"); }, 30000)) << olven.out.toStdString();

  olven.session.finish();
}

namespace {

// RMS of the 16-bit samples of `raw` between two byte offsets (kept on whole samples).
double rms_between(const QByteArray& raw, qint64 from, qint64 to) {
  from &= ~qint64(1);
  to = std::min<qint64>(to, raw.size()) & ~qint64(1);
  if (to <= from) return 0;
  const auto* s = reinterpret_cast<const int16_t*>(raw.constData() + from);
  const qint64 n = (to - from) / 2;
  double sum = 0;
  for (qint64 i = 0; i < n; ++i) sum += double(s[i]) * double(s[i]);
  return std::sqrt(sum / double(n));
}

QString two_page_pdf(const QString& root, const QString& name) {
  TestPdfPage one, two;
  one.texts.push_back(TestPdfText{72, 700, 18, PAGE_ONE});
  two.texts.push_back(TestPdfText{72, 700, 18, PAGE_TWO});
  return write_test_pdf(root + "/" + name, {one, two});
}

}  // namespace

// The page menu's "播放本页" reads the page under the pointer; "停止播放" ends it.
TEST(WholeProgramReadAloud, PageMenuPlaysThePageUnderThePointer) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    SKIP_FOR_MISSING() << "Xvfb and xdotool are needed";
  const QString root = make_test_dir("whole_program_readaloud_menu");
  ReadAloudProgram olven(root, 90000);
  ASSERT_FALSE(olven.session.display().isEmpty()) << "Xvfb did not start";
  olven.session.env.insert("OLVEN_TEST_MENU_ENTRIES", "1");
  ASSERT_TRUE(olven.session.start({two_page_pdf(root, "菜单.pdf")}));
  ASSERT_TRUE(olven.wait_until_shown(40000)) << olven.out.toStdString();
  QThread::msleep(500);
  const QRect window = olven.main_window_rect();
  ASSERT_FALSE(window.isEmpty());
  const QString x = QString::number(window.center().x()), y = QString::number(window.center().y() + 40);
  olven.xdotool({"mousemove", x, y});
  olven.xdotool({"click", "1"});
  olven.xdotool({"key", "Down"});  // the second page
  QThread::msleep(800);

  const auto choose_first = [&](const QString& expected_entries) {
    olven.drain();
    const int before = olven.out.count("🧪 页面菜单: ");
    olven.xdotool({"mousemove", x, y});
    olven.xdotool({"click", "3"});
    if (!olven.wait([&] { return olven.out.count("🧪 页面菜单: ") > before; }, 10000)) return false;
    const int at = olven.out.lastIndexOf("🧪 页面菜单: ");
    EXPECT_TRUE(olven.out.mid(at).section('\n', 0, 0).startsWith("🧪 页面菜单: " + expected_entries))
        << olven.out.mid(at).section('\n', 0, 0).toStdString();
    QThread::msleep(300);
    olven.xdotool({"key", "--delay", "80", "Down", "Return"});
    return true;
  };
  ASSERT_TRUE(choose_first("播放本页 | 生成音频")) << olven.out.toStdString();
  ASSERT_TRUE(olven.wait([&] { return olven.window_titled("菜单.pdf - 正在播放第2页"); }, 20000))
      << olven.out.toStdString();
  EXPECT_TRUE(olven.wait_for_line("开始朗读第2页", 1000));
  ASSERT_TRUE(olven.wait_for_line("音频播放开始", 20000)) << olven.out.toStdString();

  ASSERT_TRUE(choose_first("停止播放 | 回播放页")) << olven.out.toStdString();
  EXPECT_TRUE(olven.wait_for_line("通过右键菜单停止TTS播放", 10000)) << olven.out.toStdString();
  EXPECT_TRUE(olven.wait([&] { return olven.window_titled("^OLVEN$"); }, 10000));
  olven.session.finish();
}

// On SDL's disk driver (no sound server): both pages are heard, the second from the cache.
TEST(WholeProgramReadAloud, EveryPageReachesTheOpenedAudioDevice) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    SKIP_FOR_MISSING() << "Xvfb and xdotool are needed";
  const QString root = make_test_dir("whole_program_readaloud_disk");
  ReadAloudProgram olven(root, 120000);
  ASSERT_FALSE(olven.session.display().isEmpty()) << "Xvfb did not start";
  const QString raw_path = root + "/device.raw";
  olven.session.env.insert("SDL_AUDIODRIVER", "disk");
  olven.session.env.insert("SDL_DISKAUDIOFILE", raw_path);
  ASSERT_TRUE(olven.session.start({two_page_pdf(root, "声音.pdf")}));
  ASSERT_TRUE(olven.wait_until_shown(40000)) << olven.out.toStdString();
  QThread::msleep(500);
  olven.drain();
  const auto written = [&] { return QFileInfo(raw_path).size(); };

  ASSERT_TRUE(olven.click("play"));
  ASSERT_TRUE(olven.wait_for_line("音频播放开始", 30000)) << olven.out.toStdString();
  const qint64 first = written();
  ASSERT_TRUE(olven.wait_for_line("自动播放下一页: 2", 40000)) << olven.out.toStdString();
  const int second_request = olven.out.indexOf("自动播放下一页: 2");
  ASSERT_TRUE(olven.wait([&] { return olven.out.indexOf("音频播放开始", second_request) >= 0; }, 20000));
  const qint64 second = written();
  ASSERT_TRUE(olven.wait_for_line("已播放到最后一页，停止自动播放", 40000)) << olven.out.toStdString();
  const qint64 end = written();
  // Page 2 came from the audio cache (the look-ahead made it), played as a file.
  const QString after = olven.out.mid(second_request);
  EXPECT_TRUE(after.contains("检测缓存音频")) << after.toStdString();
  EXPECT_FALSE(after.contains("开始播放（边生成边播放）")) << after.toStdString();
  olven.session.finish();

  QFile f(raw_path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray raw = f.readAll();
  const double page1 = rms_between(raw, first, second);
  const double page2 = rms_between(raw, second, end);
  std::fprintf(stderr, "RMS page 1 %.0f, page 2 %.0f (bytes %lld..%lld..%lld)\n", page1, page2, (long long)first,
               (long long)second, (long long)end);
  EXPECT_GT(page1, 300.0);
  EXPECT_GT(page2, 300.0);
}

// Play pressed while the start-up probes have not answered: the press waits for the job that
// opens the device, no library and no device is opened on the GUI thread, and the page plays.
TEST(WholeProgramReadAloud, PlayPressedBeforeTheProbesAnswerOpensNothingOnTheGuiThread) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    SKIP_FOR_MISSING() << "Xvfb and xdotool are needed";
  const QString root = make_test_dir("whole_program_readaloud_early");
  ReadAloudProgram olven(root, 90000);
  ASSERT_FALSE(olven.session.display().isEmpty()) << "Xvfb did not start";
  olven.session.env.insert("OLVEN_DEBUG", "1");
  olven.session.env.insert("OLVEN_TEST_PROBE_DELAY_MS", "4000");
  ASSERT_TRUE(olven.session.start({two_page_pdf(root, "抢先.pdf")}));
  ASSERT_TRUE(olven.wait_until_shown(40000)) << olven.out.toStdString();
  QThread::msleep(300);
  olven.drain();
  ASSERT_FALSE(olven.out.contains("使用SDL2_mixer播放音频")) << "the device was open before the press";
  const int before = olven.out.size();
  ASSERT_TRUE(olven.click("play"));
  ASSERT_TRUE(olven.wait_for_line("朗读正在启动，等待音频输出设备", 10000, before)) << olven.out.mid(before).toStdString();
  ASSERT_TRUE(olven.wait_for_line("音频播放开始", 40000, before)) << olven.out.mid(before).toStdString();
  const QString after = olven.out.mid(before);
  EXPECT_LT(after.indexOf("朗读正在启动"), after.indexOf("使用SDL2_mixer播放音频"));
  EXPECT_LT(after.indexOf("使用SDL2_mixer播放音频"), after.indexOf("音频播放开始"));
  EXPECT_TRUE(olven.wait([&] { return olven.window_titled("正在播放第1页"); }, 10000));
  olven.drain();
  EXPECT_FALSE(olven.out.contains("在界面线程上")) << olven.out.toStdString();
  olven.session.finish();
}

// No output device at all: read-aloud says so once and does not claim to play.
TEST(WholeProgramReadAloud, WithoutAnAudioDeviceReadAloudSaysSo) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    SKIP_FOR_MISSING() << "Xvfb and xdotool are needed";
  const QString root = make_test_dir("whole_program_readaloud_nodevice");
  ReadAloudProgram olven(root, 60000);
  ASSERT_FALSE(olven.session.display().isEmpty()) << "Xvfb did not start";
  olven.session.env.insert("SDL_AUDIODRIVER", "no_such_driver");
  ASSERT_TRUE(olven.session.start({two_page_pdf(root, "静音.pdf")}));
  ASSERT_TRUE(olven.wait_until_shown(40000)) << olven.out.toStdString();
  QThread::msleep(500);
  olven.drain();
  ASSERT_TRUE(olven.click("play"));
  ASSERT_TRUE(olven.wait([&] { return olven.window_titled("^提示$"); }, 20000)) << olven.out.toStdString();
  // The box reaches the X server and the line the console pipe, in either order.
  EXPECT_TRUE(olven.wait_for_line("没有可用的音频输出设备", 10000)) << olven.out.toStdString();
  EXPECT_FALSE(olven.window_titled("正在播放"));
  EXPECT_FALSE(olven.out.contains("音频播放开始"));
  olven.session.finish();
}
