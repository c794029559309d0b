// The progress window's time estimate, its buttons and its dock in the thin line.
#include <gtest/gtest.h>

#include <QLabel>

#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include "export/export_fakes.h"
#include "export/save_as_line_dock.h"
#include "export/save_as_progress_dialog.h"

namespace {

// A worker that never runs: the dialog only drives its pause.
class IdleWorker : public SaveAsWorker {
 protected:
  void run() override {}
};

}  // namespace

TEST(SaveAsEta, DurationFormat) {
  struct Row {
    double seconds;
    const char* expected;
  } rows[] = {{-3, "0:00"}, {0, "0:00"}, {59.4, "0:59"}, {59.5, "1:00"}, {3599.4, "59:59"}, {3600, "1:00:00"},
              {86400, "24:00:00"}, {3725, "1:02:05"}};
  for (const Row& r : rows) EXPECT_EQ(_format_save_as_duration(r.seconds), r.expected) << r.seconds;
}

TEST(SaveAsEta, StateTextRules) {
  const QString calc = QStringLiteral("预计剩余：计算中…");
  {
    SaveAsEtaHistory h;
    EXPECT_EQ(h.line(5.0, 100, 0, false), QStringLiteral("已用：0:00") + SAVE_AS_ETA_SEPARATOR + calc);
    EXPECT_EQ(h.state_text(6.0, 0, 0, false), QStringLiteral("预计剩余：--"));
    EXPECT_EQ(h.state_text(7.0, 10, 10, false), QStringLiteral("预计剩余：即将完成"));
    EXPECT_EQ(h.line(65.0, 10, 5, true), QStringLiteral("已用：1:00") + SAVE_AS_ETA_SEPARATOR + "已暂停（倒计时暂停）");
  }
  struct Row {
    const char* why;
    double oldest_time;
    int oldest_value;
    const char* expected;
  } rows[] = {
      {"recent speed twice the average: the window rate alone", 15.0, 5, "预计剩余：1:30"},
      {"within 22 %: 0.55 window + 0.45 overall", 10.0, 4, "预计剩余：2:42"},
  };
  for (const Row& r : rows) {
    SaveAsEtaHistory h;
    h.start_at(0.0);
    h.state_text(r.oldest_time, 100, r.oldest_value, false);  // the window's oldest sample
    h.note_value(10);
    EXPECT_EQ(h.state_text(20.0, 100, 10, false), r.expected) << r.why;
  }
  SaveAsEtaHistory slow;
  slow.start_at(0.0);
  EXPECT_EQ(slow.state_text(1e7, 1000000, 1, false), QStringLiteral("预计剩余：24:00:00"));
}

TEST(SaveAsProgressDialogTest, PauseButtonDrivesTheWorkerAndCancelIsSentOnce) {
  auto worker = make_save_as_worker<IdleWorker>();
  SaveAsProgressDialog d(nullptr, "t", "first", 10, worker);
  double now = 100.0;
  d.clock = [&] { return now; };
  d.show();
  d.pause_button()->click();
  EXPECT_TRUE(worker->is_save_as_paused());
  EXPECT_EQ(d.pause_button()->text(), "继续");
  EXPECT_TRUE(d.eta_text().endsWith("已暂停（倒计时暂停）"));
  // The paused line was cut at its last character by the buttons beside it.
  now += 3 * 3600.0;
  d.refresh_eta_line();
  QCoreApplication::processEvents();
  EXPECT_GE(d.eta_label()->width(), d.eta_label()->fontMetrics().horizontalAdvance(d.eta_text()))
      << d.eta_text().toStdString();
  d.pause_button()->click();
  EXPECT_FALSE(worker->is_save_as_paused());
  EXPECT_EQ(d.pause_button()->text(), "暂停");

  QSignalSpy spy(&d, &SaveAsProgressDialog::canceled);
  d.cancel_button()->click();
  EXPECT_FALSE(d.isVisible());
  d.close();
  EXPECT_EQ(spy.count(), 1);

  SaveAsProgressDialog finished(nullptr, "t", "first", 10, worker);
  QSignalSpy none(&finished, &SaveAsProgressDialog::canceled);
  finished.show();
  finished.finish_without_cancel_signal();
  finished.close();
  EXPECT_EQ(none.count(), 0);
}

TEST(SaveAsLineDockTest, MinimiseDocksIntoTheLineAndALeftClickBringsTheWindowBack) {
  FakeExportLine line;
  SaveAsLineDock dock([&] { return &line; });
  auto worker = make_save_as_worker<IdleWorker>();
  SaveAsProgressDialog d(nullptr, "t", "正在提取文本…", 4, worker);
  d.set_save_as_line_dock(&dock);
  d.show();
  d.move(123, 77);
  const QPoint place = d.pos();
  d.setValue(9);  // beyond the maximum: the bar ignores it, the line shows the maximum at most
  d.setValue(3);
  d.minimize_button()->click();
  EXPECT_FALSE(d.isVisible());
  EXPECT_TRUE(d.is_docked_to_main_bar());
  EXPECT_TRUE(line.held);
  EXPECT_TRUE(line.shown);
  EXPECT_EQ(line.maximum, 4);
  EXPECT_EQ(line.value, 3);
  EXPECT_EQ(line.tooltip, QStringLiteral("正在提取文本…\n\n点击细线恢复进度窗口"));
  EXPECT_TRUE(line.on_click) << "the line takes clicks";
  EXPECT_GT(line.shows, 0);
  d.setLabelText("第二步");
  EXPECT_EQ(line.tooltip, QStringLiteral("第二步\n\n点击细线恢复进度窗口"));
  d.enter_save_as_bar_dock();  // a second request changes nothing
  EXPECT_EQ(dock.docked_dialog(), &d);

  ASSERT_TRUE(line.click());
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.pos(), place) << "the window comes back where it was";
  EXPECT_FALSE(line.held);
  EXPECT_FALSE(line.shown);
  EXPECT_TRUE(line.tooltip.isEmpty());
  EXPECT_FALSE(line.on_click) << "clicks pass through the line again";

  // Finishing while docked clears the line and leaves the window hidden.
  d.enter_save_as_bar_dock();
  d.finish_without_cancel_signal();
  EXPECT_FALSE(d.isVisible());
  EXPECT_FALSE(line.shown);
  EXPECT_EQ(dock.docked_dialog(), nullptr);

  // A busy line for a maximum of 0 and the busy text for an empty message.
  dock.show_progress(5, 0, QString());
  EXPECT_EQ(line.maximum, 0);
  EXPECT_EQ(line.tooltip, QStringLiteral("另存为进行中…\n\n点击细线恢复进度窗口"));
}

TEST(SaveAsLineDockTest, MinimisingTheWindowDocksItOnTheNextTurn) {
  FakeExportLine line;
  SaveAsLineDock dock([&] { return &line; });
  auto worker = make_save_as_worker<IdleWorker>();
  SaveAsProgressDialog d(nullptr, "t", "m", 4, worker);
  d.set_save_as_line_dock(&dock);
  d.show();
  d.setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(spin_until([&] { return d.is_docked_to_main_bar(); }, 2000));
  EXPECT_FALSE(d.isVisible());
  EXPECT_FALSE(d.windowState() & Qt::WindowMinimized) << "not left minimised for its return";
  // A stale undock request of another window leaves the line to the docked one.
  SaveAsProgressDialog other(nullptr, "t", "m", 4, worker);
  dock.undock(&other);
  EXPECT_TRUE(line.held);
}
