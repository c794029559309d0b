// The real program under Xvfb reads a Chinese page aloud: the yellow highlight is on the page and
// moves on with the speech, and the next page plays from the audio the look-ahead made.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"
#include "view/highlight_overlay.h"

#include "readaloud_program.h"

namespace {

// Where the read-aloud highlight shows in a picture: its pixels over the white page.
struct HighlightSeen {
  int pixels = 0;
  QRect bounds;
};

// One character at the program's starting zoom is about 15 px square, part of it covered by ink.
constexpr int MIN_HIGHLIGHT_PIXELS = 30;

// Whether `b` comes after `a` on a page of left-to-right rows.
bool _later_in_reading_order(const QRect& b, const QRect& a) {
  if (b.top() > a.bottom()) return true;
  return b.top() <= a.bottom() && b.bottom() >= a.top() && b.left() > a.left();
}

HighlightSeen _highlight_in(const QImage& picture) {
  // The layer's fill laid over white paper.
  const QColor fill = HighlightOverlay::layer_fill_color(HighlightLayer::ReadAloud);
  const double a = fill.alphaF();
  const int want[3] = {qRound(fill.red() * a + 255 * (1 - a)), qRound(fill.green() * a + 255 * (1 - a)),
                       qRound(fill.blue() * a + 255 * (1 - a))};
  HighlightSeen seen;
  for (int y = 0; y < picture.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
    for (int x = 0; x < picture.width(); ++x) {
      if (std::abs(qRed(row[x]) - want[0]) <= 6 && std::abs(qGreen(row[x]) - want[1]) <= 6 &&
          std::abs(qBlue(row[x]) - want[2]) <= 6) {
        ++seen.pixels;
        seen.bounds |= QRect(x, y, 1, 1);
      }
    }
  }
  return seen;
}

QStringList _mp3s_under(const QString& folder) {
  QStringList names;
  for (QDirIterator it(folder, {"*.mp3"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
    names << QFileInfo(it.next()).fileName();
  return names;
}

// Several lines a page, so the spoken place crosses the page visibly.
const QStringList PAGE_ONE_LINES = {
    QStringLiteral("第一页。今天天气很好，我们一起去公园散步。"),
    QStringLiteral("湖边的花开得正好，树上的鸟儿唱着歌。"),
    QStringLiteral("我们在长椅上坐了一会儿，看孩子们放风筝。"),
    QStringLiteral("太阳慢慢落山了，天边的云变成了红色。"),
};
const QStringList PAGE_TWO_LINES = {
    QStringLiteral("第二页。晚上回家以后，我们读了一会儿书。"),
    QStringLiteral("然后早早地睡觉了，明天还要上班。"),
};

TestPdfPage _page_of(const QStringList& lines) {
  TestPdfPage page;
  double y = 700;
  for (const QString& line : lines) {
    page.texts.push_back(TestPdfText{72, y, 20, line});
    y -= 40;
  }
  return page;
}

}  // namespace

TEST(WholeProgramHighlight, YellowHighlightFollowsSpeechAndNextPagePlaysFromLookAheadCache) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    SKIP_FOR_MISSING() << "Xvfb and xdotool are needed";
  const QString root = make_test_dir("whole_program_highlight");
  ReadAloudProgram olven(root, 120000);
  const QString display = olven.session.display();
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
  const QString pdf = write_test_pdf(root + "/高亮.pdf", {_page_of(PAGE_ONE_LINES), _page_of(PAGE_TWO_LINES)});
  ASSERT_TRUE(olven.session.start({pdf}));
  ASSERT_TRUE(olven.wait_until_shown(40000)) << olven.out.toStdString();
  QThread::msleep(1000);  // the window settles and the page renders
  olven.drain();
  const QRect window = olven.main_window_rect();
  ASSERT_FALSE(window.isEmpty());
  EXPECT_EQ(_highlight_in(grab_x_screen(display, window)).pixels, 0) << "no highlight before play";

  ASSERT_TRUE(olven.click("play"));
  ASSERT_TRUE(olven.wait([&] { return olven.out.contains("音频播放开始"); }, 30000)) << olven.out.toStdString();

  // First picture: the highlight is on the page.
  HighlightSeen first;
  ASSERT_TRUE(olven.wait(
      [&] {
        first = _highlight_in(grab_x_screen(display, window));
        return first.pixels > MIN_HIGHLIGHT_PIXELS;
      },
      10000))
      << "no yellow highlight on the page\n"
      << olven.out.toStdString();
  // Second picture, a second or so on: the highlight has moved along the text.
  QThread::msleep(1000);
  HighlightSeen second;
  EXPECT_TRUE(olven.wait(
      [&] {
        second = _highlight_in(grab_x_screen(display, window));
        return second.pixels > MIN_HIGHLIGHT_PIXELS && _later_in_reading_order(second.bounds, first.bounds);
      },
      5000))
      << "the highlight stayed at " << first.bounds.x() << "," << first.bounds.y() << " " << first.bounds.width()
      << "x" << first.bounds.height();

  // While page 1 is still heard, the look-ahead has made page 2's audio.
  EXPECT_TRUE(olven.wait([&] { return olven.out.contains("预缓存完成："); }, 30000)) << olven.out.toStdString();
  const int next_page = olven.out.indexOf("自动播放下一页: 2");
  const int precached = olven.out.indexOf("预缓存完成：");
  if (next_page >= 0) {
    EXPECT_LT(precached, next_page) << "the look-ahead finished only after page 1";
  }
  EXPECT_GE(_mp3s_under(root + "/tmp").size(), 2) << _mp3s_under(root + "/tmp").join(' ').toStdString();

  // Page 2 starts from that audio: found in the cache, no new synthesis saved.
  ASSERT_TRUE(olven.wait([&] { return olven.out.contains("自动播放下一页: 2"); }, 40000)) << olven.out.toStdString();
  const int from = olven.out.indexOf("自动播放下一页: 2");
  ASSERT_TRUE(olven.wait([&] { return olven.out.indexOf("音频播放开始", from) >= 0; }, 20000))
      << olven.out.mid(from).toStdString();
  EXPECT_GE(olven.out.indexOf("检测缓存音频", from), 0) << olven.out.mid(from).toStdString();
  EXPECT_LT(olven.out.indexOf("音频已保存为缓存", from), 0) << olven.out.mid(from).toStdString();

  if (std::getenv("OLVEN_TEST_SHOW_OUTPUT")) {
    std::fprintf(stderr, "%s\nhighlight: %d px at %d,%d %dx%d, then %d px at %d,%d %dx%d\n", olven.out.toUtf8().constData(),
                 first.pixels, first.bounds.x(), first.bounds.y(), first.bounds.width(), first.bounds.height(),
                 second.pixels, second.bounds.x(), second.bounds.y(), second.bounds.width(), second.bounds.height());
  }
  olven.session.finish();
}
