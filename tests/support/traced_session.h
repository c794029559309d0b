// A whole-program check's session with the program's trace lines on: the toolbar's state
// ("🧪 视图: page=… zoom=…") and the debug log, read back field by field.
#pragma once

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <memory>

#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

// The last trace line that begins with `prefix`, from the program's output.
inline QString last_trace_line(const QString& out, const QString& prefix) {
  const int at = out.lastIndexOf(prefix);
  return at < 0 ? QString() : out.mid(at).section('\n', 0, 0);
}

// One field of a trace line ("name=value").
inline QString trace_field(const QString& line, const QString& name) {
  const QRegularExpressionMatch m = QRegularExpression("\\b" + name + "=(\\S+)").match(line);
  return m.hasMatch() ? m.captured(1) : QString();
}

// The heartbeat's gap lines in which the GUI thread's own share (running or blocked, not
// waiting for a CPU) reached `min_own_sec` or could not be told, and the watchdog's stalls. A
// gap spent only waiting for a CPU is the machine's, not the program's.
inline QStringList own_stall_lines(const QString& out, double min_own_sec = 0.5) {
  static const QRegularExpression own(QStringLiteral("\\bown=([0-9.]+)s"));
  QStringList found;
  for (const QString& line : out.split('\n')) {
    if (line.contains(QString::fromUtf8("主线程疑似卡死"))) {
      found << line;
    } else if (line.contains(QLatin1String("UI tick recovered after gap="))) {
      const QRegularExpressionMatch m = own.match(line);
      if (!m.hasMatch() || m.captured(1).toDouble() >= min_own_sec) found << line;
    }
  }
  return found;
}

// Xvfb, a fresh folder named after the check, the debug log and the toolbar trace; skipped
// where Xvfb or xdotool is missing.
class TracedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
      if (!QFileInfo(QString::fromLatin1(tool)).isExecutable()) SKIP_FOR_MISSING() << tool << " is not installed";
    root = make_test_dir(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    session = std::make_unique<OlvenSession>(root);
    ASSERT_FALSE(session->display().isEmpty()) << "Xvfb did not start";
    session->env.insert("OLVEN_DEBUG", "1");
    session->env.insert("OLVEN_TEST_TRACE_TOOLBAR", "1");
    session->env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "400000");  // a safety net only
  }
  void TearDown() override {
    if (session) session->finish();
  }

  const QString& out() { return session->output(); }
  QString view_line() { return last_trace_line(out(), QString::fromUtf8("🧪 视图: ")); }
  void focus_main_window() { session->xdotool({"windowfocus", "--sync", QString::number(main_window)}); }

  QString root;
  std::unique_ptr<OlvenSession> session;
  unsigned long main_window = 0;
};
