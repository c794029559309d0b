// The program's start-up in its fixed order.
#include "shell/app_entry.h"

#include <QApplication>
#include <QEvent>
#include <QWindow>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/capabilities.h"
#include "core/console.h"
#include "core/startup_report.h"
#include "shell/crash_report.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"
#include "shell/single_instance.h"

namespace {

void _safe_flush_stdio_at_exit() { _safe_flush_stdio(); }

// Reports the first time the window is exposed on screen (start-up benchmark).
class FirstExposeReporter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose) {
      auto* w = qobject_cast<QWindow*>(watched);
      if (w && w->isExposed()) {
        startup_report("window_shown");
        watched->removeEventFilter(this);
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

// Opens documents one after the other, `DOCUMENT_OPEN_STAGGER_MS` apart.
void _schedule_openings(PDFViewer* window, const QStringList& paths) {
  for (int i = 0; i < paths.size(); ++i) {
    const QString path = paths.at(i);
    QTimer::singleShot(i * DOCUMENT_OPEN_STAGGER_MS, window, [window, path] { window->open_pdf_file(path); });
  }
}

// For whole-program tests: OLVEN_TEST_CLOSE_AFTER_MS closes the window after that many ms,
// as the user's close would.
void _install_test_close_hook(PDFViewer* window) {
  const char* v = std::getenv("OLVEN_TEST_CLOSE_AFTER_MS");
  if (!v) return;
  bool ok = false;
  const int ms = QString::fromLatin1(v).toInt(&ok);
  if (!ok || ms < 0) return;
  QTimer::singleShot(ms, window, [window] {
    // Whole-program tests look at what the window showed just before it closes.
    if (const char* shot = std::getenv("OLVEN_TEST_SCREENSHOT")) {
      window->grab().save(QString::fromLocal8Bit(shot), "PNG");
      QStringList titles;
      for (int i = 0; i < window->tab_widget->count(); ++i) titles << window->tab_widget->tabText(i);
      console_print(QStringLiteral("🧪 标签页: %1").arg(titles.join(QStringLiteral(" | "))));
    }
    window->close();
  });
}

}  // namespace

int olven_main(int argc, char** argv) {
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  const QStringList documents = collect_command_line_documents(args);

  if (is_another_instance_running()) {
    console_print(QStringLiteral("🔍 检测到OLVEN已在运行，将文档发送给现有实例..."));
    int success_count = 0;
    for (const QString& doc : documents)
      if (send_pdf_to_existing_instance(doc)) ++success_count;
    if (success_count > 0) {
      console_print(QStringLiteral("✅ 成功发送 %1 个文档给现有实例").arg(success_count));
      activate_existing_window();
    } else {
      console_print(QStringLiteral("❌ 发送文档失败"));
    }
    _safe_flush_stdio();
    return 0;
  }

  if (has_error_stream()) {
    install_crash_hook();
    enable_fatal_fault_dump();
  }
  if (std::atexit(&_safe_flush_stdio_at_exit) != 0)
    console_print(QStringLiteral("⚠️ 注册 atexit 失败: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
  install_termination_signal_handlers();

  QApplication app(argc, argv);
  detect_capabilities();
  int rc = 0;
  {
    PDFViewer window;
    window.winId();  // makes the native window, so its first exposure can be seen
    FirstExposeReporter expose_reporter;
    if (QWindow* handle = window.windowHandle()) handle->installEventFilter(&expose_reporter);
    window.show();

    QTimer lock_timer;
    lock_timer.setInterval(LOCK_REFRESH_INTERVAL_MS);
    QObject::connect(&lock_timer, &QTimer::timeout, [] { update_lock_file(); });
    lock_timer.start();

    QTimer poll_timer;
    poll_timer.setInterval(HANDOVER_POLL_INTERVAL_MS);
    auto poll = [&window] { _schedule_openings(&window, check_for_new_pdfs()); };
    QObject::connect(&poll_timer, &QTimer::timeout, &window, poll);
    poll_timer.start();
    QTimer::singleShot(HANDOVER_EXTRA_POLL_MS, &window, poll);

    if (!documents.isEmpty()) {
      console_print(QStringLiteral("🎯 检测到 %1 个PDF文件参数").arg(documents.size()));
      // The delay counts from the start of the process: a window that took longer to appear
      // opens its documents at once.
      const int delay = static_cast<int>(std::max<qint64>(0, COMMAND_LINE_OPEN_DELAY_MS - process_uptime_ms()));
      QTimer::singleShot(delay, &window,
                         [&window, documents] { _schedule_openings(&window, documents); });
    }

    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
      cleanup_on_exit();
      _safe_flush_stdio();
    });
    _install_test_close_hook(&window);
    rc = app.exec();
    lock_timer.stop();
    poll_timer.stop();
  }  // the window, and with it every worker it holds, ends before the application object
  return rc;
}
