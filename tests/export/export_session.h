// Drives the real program's export windows with xdotool and follows its console: what the
// whole-program export checks share.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "support/whole_program_support.h"

class ExportSession {
 public:
  // Follows the standard output of `olven`, shown on `display`.
  ExportSession(QString display, QProcess& olven)
      : _display(std::move(display)), _read([this, &olven] {
          olven.waitForReadyRead(20);
          _out += olven.readAllStandardOutput();
          return QString::fromUtf8(_out);
        }) {}
  // Follows a session's program.
  explicit ExportSession(OlvenSession& session)
      : _display(session.display()), _read([&session] { return session.output(); }) {}
  ExportSession(const ExportSession&) = delete;
  ExportSession& operator=(const ExportSession&) = delete;

  QString xdotool(const QStringList& args) { return run_xdotool(_display, args).out.trimmed(); }
  // Each key on its own, a short pause after each; "type:TEXT" types TEXT.
  void keys(const QStringList& names) {
    for (const QString& k : names) {
      if (k.startsWith("type:")) {
        xdotool({"type", "--delay", "20", k.mid(5)});
      } else {
        xdotool({"key", k});
      }
      QThread::msleep(120);
    }
  }
  // A left click at "x,y" of the screen.
  void click(const QString& xy) {
    const QStringList p = xy.split(',');
    xdotool({"mousemove", p.value(0), p.value(1), "click", "1"});
    QThread::msleep(250);
  }

  QString console() { return _read(); }
  // The console since the current flow began.
  void mark_flow_start() { flow_start_ = console().size(); }
  QString flow_console() { return console().mid(flow_start_); }
  bool wait_console(const QString& text, int ms) {
    return wait_until([&] { return console().contains(text); }, ms);
  }
  bool wait_flow_console(const QString& text, int ms) {
    return wait_until([&] { return flow_console().contains(text); }, ms);
  }

  bool window_shown(const QString& title) {
    return !xdotool({"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"}).isEmpty();
  }
  // The document named on the command line is open (its OCR cache was looked for) and its
  // first page has had a moment to render: keys sent before that go nowhere.
  bool wait_document_open(int ms = 60000) {
    if (!wait_console(QStringLiteral("OCR缓存"), ms)) return false;
    QThread::msleep(1000);
    return true;
  }
  bool wait_window(const QString& title, int ms = 15000) {
    return wait_until(
        [&] {
          console();  // keeps the program's pipe drained while waiting
          return window_shown(title);
        },
        ms);
  }
  // Closes the message box titled `title` with its default button.
  bool close_box(const QString& title) {
    if (!wait_window(title)) return false;
    QThread::msleep(400);
    xdotool({"key", "Return"});
    return true;
  }

  // Closes the message box titled `title` with its default button and waits until it is gone.
  // On a loaded machine a key sent while the box is still being mapped goes nowhere, and the
  // next clicks would land in a window the box still blocks: the key is sent again.
  bool dismiss_box(const QString& title, int ms = 15000) {
    if (!wait_window(title, ms)) return false;
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < ms) {
      QThread::msleep(400);
      xdotool({"key", "Return"});
      if (wait_until([&] { console(); return !window_shown(title); }, 4000)) return true;
    }
    return false;
  }

  // A new flow: File menu (the toolbar's first button) > 另存为 > the entry'th item below the first.
  void open_save_as_entry(int entry) {
    mark_flow_start();
    xdotool({"mousemove", "130", "122", "click", "1"});
    QThread::msleep(600);
    xdotool({"key", "Down", "Down", "Right"});
    QThread::msleep(400);
    for (int i = 0; i < entry; ++i) xdotool({"key", "Down"});
    xdotool({"key", "Return"});
  }
  // Answers the page-scope dialog with `scope_keys` (and a click at a point of it) and accepts.
  bool answer_scope(const QString& scope_title, const QStringList& scope_keys,
                    std::optional<QPoint> click_in_scope = std::nullopt) {
    if (!wait_window(scope_title)) return false;
    QThread::msleep(400);
    keys(scope_keys);
    if (click_in_scope) {
      const XWindowOnScreen scope = find_visible_window(_display, scope_title);
      if (scope.id == 0) return false;
      const QPoint at = scope.rect.topLeft() + *click_in_scope;
      xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
      QThread::msleep(300);
    }
    // The file dialog that follows may carry the same title: the path is typed only once the
    // scope's own window is gone, or its first keys go to the closing scope.
    const QStringList scope_windows = visible_windows(scope_title);
    xdotool({"key", "Return"});
    return wait_until(
        [&] {
          console();
          const QStringList now = visible_windows(scope_title);
          return std::none_of(scope_windows.begin(), scope_windows.end(),
                              [&](const QString& id) { return now.contains(id); });
        },
        15000);
  }
  // The ids of the visible windows titled `title`.
  QStringList visible_windows(const QString& title) {
    return xdotool({"search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(title) + "$"})
        .split('\n', Qt::SkipEmptyParts);
  }
  // Types a path into the file or folder dialog titled `title`; true once the export started there.
  bool answer_dialog(const QString& title, const QString& path) {
    if (!wait_window(title)) return false;
    QThread::msleep(600);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "5", path});
    QThread::msleep(200);
    xdotool({"key", "Return"});
    return wait_flow_console(QStringLiteral("🧪 另存为: 开始 ") + path, 15000);
  }
  // The entry and its page scope.
  bool open_flow(int entry, const QString& scope_title, const QStringList& scope_keys,
                 std::optional<QPoint> click_in_scope = std::nullopt) {
    open_save_as_entry(entry);
    return answer_scope(scope_title, scope_keys, click_in_scope);
  }
  // A whole single-document flow: the entry, the page scope, the target.
  bool start_flow(int entry, const QString& scope_title, const QStringList& scope_keys, const QString& dialog_title,
                  const QString& path) {
    return open_flow(entry, scope_title, scope_keys) && answer_dialog(dialog_title, path);
  }
  // The highest progress value of the current flow's trace.
  int last_progress() {
    static const QRegularExpression re(QStringLiteral("🧪 另存为: 进度 (\\d+)/"));
    int v = -1;
    auto it = re.globalMatch(flow_console());
    while (it.hasNext()) v = it.next().captured(1).toInt();
    return v;
  }

  int flow_start_ = 0;

 private:
  QString _display;
  QByteArray _out;
  std::function<QString()> _read;
};
