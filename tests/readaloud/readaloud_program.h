// The real program under Xvfb for the read-aloud checks: its console as it comes, the play and
// stop buttons where it reports them, and the titles of its windows.
#pragma once

#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

#include "support/whole_program_support.h"

class ReadAloudProgram {
 public:
  // A session in `root` with silent audio and the read-aloud trace; closes itself after
  // `close_after_ms` should anything hang.
  ReadAloudProgram(const QString& root, int close_after_ms) : session(root) {
    session.env.insert("SDL_AUDIODRIVER", "dummy");
    session.env.insert("OLVEN_TEST_TRACE_READALOUD", "1");
    session.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", QString::number(close_after_ms));
  }

  OlvenSession session;
  QString out;  // the console so far, as of the last drain

  void drain() { out = session.output(); }
  bool wait(const std::function<bool()>& pred, int ms) {
    return session.wait([&] { return drain(), pred(); }, ms);
  }
  bool wait_for_line(const QString& text, int ms, int from = 0) {
    return wait([&] { return out.indexOf(text, from) >= 0; }, ms);
  }
  // xdotool on the program's display; its output, trimmed.
  QString xdotool(const QStringList& args, int* rc = nullptr) const {
    const XdotoolRun run = session.xdotool(args);
    if (rc) *rc = run.exit_code;
    return run.out.trimmed();
  }
  bool window_titled(const QString& title) const {
    int rc = 1;
    xdotool({"search", "--name", title}, &rc);
    return rc == 0;
  }
  // The main window's rectangle on the screen; empty when it is not found.
  QRect main_window_rect() const { return find_visible_window(session.display(), "^OLVEN").rect; }
  // Clicks the centre of the play or stop button where the program last said it was.
  bool click(const QString& button) {
    const QRegularExpression re(QStringLiteral("🧪 朗读按钮: play=(\\d+),(\\d+) stop=(\\d+),(\\d+)"));
    QRegularExpressionMatch last;
    for (auto it = re.globalMatch(out); it.hasNext();) last = it.next();
    if (!last.hasMatch()) return false;
    const int i = button == QLatin1String("play") ? 1 : 3;
    // No --sync: a pointer already in place sends no motion, and --sync would wait for one.
    xdotool({"mousemove", last.captured(i), last.captured(i + 1)});
    QThread::msleep(100);
    xdotool({"click", "1"});
    return true;
  }
  // The time label's texts the program reported, from `from` on, except the idle one.
  QStringList progress_texts(int from = 0) const {
    QStringList texts;
    const QRegularExpression re(QStringLiteral("🧪 进度: (\\d\\d:\\d\\d / \\d\\d:\\d\\d)"));
    for (auto it = re.globalMatch(out.mid(from)); it.hasNext();) {
      const QString t = it.next().captured(1);
      if (t != QLatin1String("00:00 / 00:00") && !texts.contains(t)) texts << t;
    }
    return texts;
  }
  // Waits for the document's window with its toolbar placed.
  bool wait_until_shown(int ms) {
    return wait([&] { return out.contains("🧪 朗读按钮:") && window_titled("^OLVEN$"); }, ms);
  }
};
