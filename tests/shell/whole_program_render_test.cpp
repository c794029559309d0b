// The real program under Xvfb on pages PDFium takes long over: a page of many stroked lines
// that takes seconds, and a page whose forms draw each other and never ends. While they
// render, pages are turned, the window is resized and zoomed, and the window must answer every
// key at once; the page that never ends becomes a failed page, and the program still ends
// promptly when its window closes.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include "core/render_bounds.h"
#include "support/hostile_pdfs.h"
#include "support/test_support.h"
#include "support/traced_session.h"
#include "support/whole_program_support.h"

namespace {

constexpr int START_WAIT_MS = 120000;
// How soon the window must answer a key while a page renders. Its own work for a key is a few
// ms; the rest is room for X, the 50 ms trace poll and a loaded machine. Drawing the page on
// the GUI thread takes many seconds.
constexpr int ANSWER_MS = 4000;
// A page is given up after the program's own limit (20 s, as many times longer as a sanitizer
// build is slower); the rest is room for a loaded machine.
int give_up_wait_ms() { return paged_render_time_limit_ms() + 40000; }
// Lines of the slow page: seconds of PDFium's drawing on a fitted page.
constexpr int SLOW_PAGE_LINES = 150000;

class WholeProgramRender : public TracedSessionTest {
 protected:

  bool start_on(const QString& document) {
    if (!session->start({document})) return false;
    if (!session->wait([&] { return trace_field(view_line(), "page") == "1"; }, START_WAIT_MS)) return false;
    XWindowOnScreen window;
    if (!wait_until([&] { return (window = find_visible_window(session->display(), "^OLVEN$")).id != 0; },
                    START_WAIT_MS))
      return false;
    main_window = window.id;
    main_rect = window.rect;
    focus_main_window();
    return true;
  }

  // Sends a key and waits for the view to show `name`=`value`; how long that took, -1 when it
  // did not come within ANSWER_MS.
  qint64 key_until(const QString& key, const QString& name, const QString& value) {
    QElapsedTimer timer;
    timer.start();
    session->xdotool({"key", key});
    if (!session->wait([&] { return trace_field(view_line(), name) == value; }, ANSWER_MS)) return -1;
    return timer.elapsed();
  }

  // The gaps the GUI thread made itself, and the watchdog's stalls.
  QStringList stalls() { return own_stall_lines(out()); }

  QRect main_rect;
};

}  // namespace

TEST_F(WholeProgramRender, APageThatTakesSecondsLeavesTheWindowAnsweringWhileItIsTurnedResizedAndZoomed) {
  const QString pdf = write_test_file(root + "/slow.pdf", make_heavy_lines_pdf({false, true, false, true}, SLOW_PAGE_LINES));
  ASSERT_TRUE(start_on(pdf)) << out().toStdString();

  EXPECT_GE(key_until("Down", "page", "2"), 0) << "the turn to the slow page\n" << out().toStdString();
  // While it renders: a resize (the refit renders the page again), the fit keys, turns.
  session->xdotool({"windowsize", QString::number(main_window), QString::number(std::max(640, main_rect.width() - 120)),
                    QString::number(std::max(480, main_rect.height() - 80))});
  EXPECT_GE(key_until("F5", "zoom", QString::fromUtf8("适应宽度")), 0) << out().toStdString();
  EXPECT_GE(key_until("F4", "zoom", QString::fromUtf8("适应高度")), 0) << out().toStdString();
  EXPECT_GE(key_until("Down", "page", "3"), 0) << out().toStdString();
  EXPECT_GE(key_until("Down", "page", "4"), 0) << "onto the second slow page\n" << out().toStdString();
  EXPECT_GE(key_until("Up", "page", "3"), 0) << out().toStdString();
  EXPECT_GE(key_until("Up", "page", "2"), 0) << out().toStdString();
  // A zoom step of the wheel over the page, Ctrl held.
  session->xdotool({"mousemove", "--sync", QString::number(main_rect.center().x()),
                    QString::number(main_rect.center().y())});
  const QString zoom_before = trace_field(view_line(), "zoom");
  session->xdotool({"keydown", "ctrl", "click", "4", "keyup", "ctrl"});
  EXPECT_TRUE(session->wait([&] { return trace_field(view_line(), "zoom") != zoom_before; }, ANSWER_MS))
      << out().toStdString();
  EXPECT_GE(key_until("F4", "zoom", QString::fromUtf8("适应高度")), 0) << out().toStdString();
  EXPECT_GE(key_until("Up", "page", "1"), 0) << out().toStdString();
  EXPECT_TRUE(stalls().isEmpty()) << stalls().join('\n').toStdString();
  EXPECT_FALSE(out().contains(QString::fromUtf8("渲染页面失败"))) << out().toStdString();
}

TEST_F(WholeProgramRender, APageThatNeverEndsIsAFailedPageTheWindowStaysUsableAndTheProgramEnds) {
  const QString pdf = write_test_file(root + "/endless.pdf", make_endless_page_pdf({false, true, false}));
  ASSERT_TRUE(start_on(pdf)) << out().toStdString();

  EXPECT_GE(key_until("Down", "page", "2"), 0) << out().toStdString();
  // While PDFium is stuck in that page: the fit keys and a resize still answer.
  EXPECT_GE(key_until("F5", "zoom", QString::fromUtf8("适应宽度")), 0) << out().toStdString();
  session->xdotool({"windowsize", QString::number(main_window), QString::number(std::max(640, main_rect.width() - 100)),
                    QString::number(std::max(480, main_rect.height() - 60))});
  EXPECT_GE(key_until("F4", "zoom", QString::fromUtf8("适应高度")), 0) << out().toStdString();

  // The page is given up, and the reader is told.
  ASSERT_TRUE(session->saw(QString::fromUtf8("第 2 页渲染超过"), give_up_wait_ms())) << out().toStdString();
  XWindowOnScreen notice;
  EXPECT_TRUE(wait_until([&] { return (notice = find_visible_window(session->display(), "^错误$")).id != 0; }, ANSWER_MS))
      << out().toStdString();
  focus_main_window();
  EXPECT_GE(key_until("Down", "page", "3"), 0) << "after the failure\n" << out().toStdString();
  EXPECT_GE(key_until("Up", "page", "2"), 0) << out().toStdString();
  EXPECT_GE(key_until("Up", "page", "1"), 0) << out().toStdString();
  EXPECT_TRUE(stalls().isEmpty()) << stalls().join('\n').toStdString();

  // The window's close ends the program without waiting for the thread stuck in PDFium.
  QElapsedTimer closing;
  closing.start();
  ASSERT_TRUE(ask_x_window_to_close(session->display(), main_window));
  ASSERT_TRUE(session->program().waitForFinished(30000)) << out().toStdString();
  EXPECT_LT(closing.elapsed(), 15000) << out().toStdString();
  EXPECT_EQ(session->program().exitStatus(), QProcess::NormalExit) << out().toStdString();
  EXPECT_EQ(session->program().exitCode(), 0) << out().toStdString();
}
