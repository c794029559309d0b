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

#include <cstdio>
#include <cstdlib>
#include <functional>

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
    GTEST_SKIP() << "Xvfb and xdotool are needed";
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
    GTEST_SKIP() << "Xvfb and xdotool are needed";
  const QString root = make_test_dir("whole_program_readaloud_scanned");
  ReadAloudProgram olven(root, 90000);
  ASSERT_FALSE(olven.session.display().isEmpty()) << "Xvfb did not start";
  const QString pdf = write_scanned_pdf(root + "/扫描.pdf", QStringLiteral("今天天气很好，我们去公园散步。"));
  ASSERT_TRUE(olven.session.start({pdf}));
  ASSERT_TRUE(olven.wait_until_shown(40000)) << olven.out.toStdString();
  ASSERT_TRUE(olven.out.contains("OCR默认开启")) << olven.out.toStdString();
  QThread::msleep(500);
  olven.drain();
  ASSERT_TRUE(olven.click("play"));
  ASSERT_TRUE(olven.wait([&] { return olven.window_titled("扫描.pdf - 正在播放第1页"); }, 60000)) << olven.out.toStdString();
  ASSERT_TRUE(olven.wait_for_line("音频播放开始", 20000)) << olven.out.toStdString();
  EXPECT_TRUE(olven.out.contains("_ocr_local.mp3")) << olven.out.toStdString();
  EXPECT_TRUE(olven.out.contains("公园")) << olven.out.toStdString();
  // Its only page ends the playback with the end message.
  EXPECT_TRUE(olven.wait([&] { return olven.window_titled("^提示$"); }, 30000)) << olven.out.toStdString();

  olven.session.finish();
}
