// The real program under Xvfb opens a filled-in form and a page of notes: the window shows the
// field values, the tick, the chosen radio button and list entry, the button and the notes as
// pdftoppm draws them at the same size, on the first page and after a page turn; a search for a
// field's value turns back to the form and highlights the value inside its field.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QThread>

#include "support/form_pdfs.h"
#include "support/test_support.h"
#include "support/traced_session.h"
#include "support/whole_program_support.h"
#include "view/highlight_overlay.h"

namespace {

constexpr int START_WAIT_MS = 120000;

bool white(const QImage& picture, int x, int y) {
  if (!picture.rect().contains(x, y)) return false;
  const QRgb c = picture.pixel(x, y);
  return qRed(c) > 250 && qGreen(c) > 250 && qBlue(c) > 250;
}

// The page's place in a picture of the window. The largest block of rows that are white over
// the same span is the page's empty lower part (the toolbar's white rows are far fewer); the
// page goes up from there as long as its left margin is white and the viewport beside it is not.
QRect page_in(const QImage& picture) {
  struct Run {
    int start = 0, length = 0;
  };
  std::vector<Run> rows(static_cast<size_t>(picture.height()));
  for (int y = 0; y < picture.height(); ++y) {
    int run = 0;
    for (int x = 0; x < picture.width(); ++x) {
      run = white(picture, x, y) ? run + 1 : 0;
      if (run > rows[y].length) rows[y] = Run{x - run + 1, run};
    }
  }
  QRect block;
  for (int y = 0; y < picture.height();) {
    int end = y + 1;
    while (end < picture.height() && rows[end].start == rows[y].start && rows[end].length == rows[y].length) ++end;
    const QRect here(rows[y].start, y, rows[y].length, end - y);
    if (rows[y].length > 100 && here.width() * here.height() > block.width() * block.height()) block = here;
    y = end;
  }
  if (block.isEmpty()) return QRect();
  int top = block.top();
  while (top > 0 && white(picture, block.left() + 1, top - 1) && !white(picture, block.left() - 2, top - 1)) --top;
  return QRect(block.left(), top, block.width(), block.bottom() - top + 1);
}

class WholeProgramFormLayer : public TracedSessionTest {};

}  // namespace

TEST_F(WholeProgramFormLayer, AFilledFormAndItsNotesShowAsPopplerDrawsThemAndASearchHighlightsAFieldsValue) {
  if (!peer_tool_present("/usr/bin/pdftoppm")) {
    if (peer_tools_required()) FAIL() << "pdftoppm is missing";
    GTEST_SKIP() << "pdftoppm is not installed";
  }
  const QString pdf = write_test_file(root + "/form.pdf", make_form_and_notes_pdf());
  session->env.insert("OLVEN_TEST_SCREENSHOT", root + "/shot.png");
  session->env.insert("OLVEN_TEST_CLOSE_WHEN_FILE", root + "/close-now");
  ASSERT_TRUE(session->start({pdf}));
  ASSERT_TRUE(session->wait([&] { return trace_field(view_line(), "page") == "1"; }, START_WAIT_MS)) << out().toStdString();
  XWindowOnScreen window;
  ASSERT_TRUE(wait_until([&] { return (window = find_visible_window(session->display(), "^OLVEN")).id != 0; },
                         START_WAIT_MS));
  main_window = window.id;
  focus_main_window();

  for (const int page : {1, 2}) {
    if (page == 2) {
      session->xdotool({"key", "Down"});
      ASSERT_TRUE(session->wait([&] { return trace_field(view_line(), "page") == "2"; }, 30000)) << view_line().toStdString();
    }
    // The shown picture settles (the sharp render lands); then it is compared.
    double share = 1.0;
    QRect where;
    const bool alike = session->wait(
        [&] {
          const QImage picture = grab_x_screen(session->display(), window.rect);
          where = page_in(picture);
          // A letter page: 11 by 8.5.
          if (where.width() < 200 || std::abs(where.height() * 612 - where.width() * 792) > 4 * 792) {
            QThread::msleep(300);
            return false;
          }
          const QImage shown = picture.copy(where);
          const QImage theirs = poppler_page_picture(pdf, page - 1, shown.size());
          share = differing_block_share(shown, theirs);
          if (share >= 0.02) QThread::msleep(300);
          return share < 0.02;
        },
        20000);
    EXPECT_TRUE(alike) << "page " << page << ": " << share * 100 << " % of blocks differ; page at " << where.x() << ","
                       << where.y() << " " << where.width() << "x" << where.height();
  }

  // The search finds the value of the field whose appearance the reader made, on page 1.
  session->xdotool({"key", "ctrl+f"});
  ASSERT_TRUE(wait_until([&] { return find_visible_window(session->display(), "查找").id != 0; }, 60000));
  QThread::msleep(300);
  session->xdotool({"type", "--delay", "20", "Springfield"});
  session->xdotool({"key", "Return"});
  ASSERT_TRUE(session->saw(QString::fromUtf8("🔍 搜索跳转: 第 1 页 (1/1)"), 60000)) << out().toStdString();
  EXPECT_FALSE(out().contains(QString::fromUtf8("第 1 页 (1/1), 高亮 0 处"))) << out().toStdString();
  QThread::msleep(1000);  // the turn and its repaint settle
  QFile(root + "/close-now").open(QIODevice::WriteOnly);
  ASSERT_TRUE(session->wait([&] { return session->program().state() == QProcess::NotRunning; }, 60000));
  const QImage shot(root + "/shot.png");
  ASSERT_FALSE(shot.isNull()) << out().toStdString();
  const QRect page = page_in(shot);
  ASSERT_GT(page.width(), 200);
  // The search fill over white paper, and where the field is on screen. (The field's own text
  // is drawn by PDFium's form layer with coloured edges, so only the fill's own colour counts.)
  const QColor fill = HighlightOverlay::layer_fill_color(HighlightLayer::SearchHits);
  const double a = fill.alphaF();
  const int want[3] = {qRound(fill.red() * a + 255 * (1 - a)), qRound(fill.green() * a + 255 * (1 - a)),
                       qRound(fill.blue() * a + 255 * (1 - a))};
  const double px = page.width() / 612.0;
  const QRect field(page.left() + qRound(150 * px), page.top() + qRound((792 - 630) * px), qRound(330 * px),
                    qRound(28 * px));
  int inside = 0, outside = 0;
  QRect off;
  for (int y = page.top(); y <= page.bottom(); ++y)
    for (int x = page.left(); x <= page.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.red() - want[0]) > 6 || std::abs(c.green() - want[1]) > 6 || std::abs(c.blue() - want[2]) > 6)
        continue;
      if (field.adjusted(-2, -2, 2, 2).contains(x, y)) {
        ++inside;
      } else {
        ++outside;
        off |= QRect(x, y, 1, 1);
      }
    }
  EXPECT_GT(inside, 40) << "no highlight on the field's value";
  // A stray edge pixel of the form's text may match the fill's colour; a hit elsewhere would
  // cover hundreds.
  EXPECT_LT(outside, 20) << inside << " inside, highlight off the field at " << off.x() << "," << off.y() << " " << off.width() << "x"
                        << off.height() << "; the field at " << field.x() << "," << field.y() << " " << field.width()
                        << "x" << field.height();
  EXPECT_TRUE(own_stall_lines(out()).isEmpty()) << own_stall_lines(out()).join('\n').toStdString();
}
