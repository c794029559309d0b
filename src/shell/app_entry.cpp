// The program's start-up in its fixed order.
#include "shell/app_entry.h"

#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QDialog>
#include <QEvent>
#include <QLibraryInfo>
#include <QTranslator>
#include <QWindow>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "platform/desktop_io.h"
#include "platform/library_loading.h"
#include "platform/qt_media_player.h"
#include "platform/capabilities.h"
#include "print/print_controller.h"
#include "core/console.h"
#include "core/gui_handoff.h"
#include "core/job_runner.h"
#include "core/queued_write.h"
#include "core/pdf_document.h"
#include "core/program_icon.h"
#include "core/startup_report.h"
#include "shell/crash_report.h"
#include "shell/gui_stall_monitor.h"
#include "shell/pdf_viewer.h"
#include "shell/single_instance.h"
#include "shell/test_hooks.h"

// LeakSanitizer's switch, there only when it is loaded.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

void _safe_flush_stdio_at_exit() { _safe_flush_stdio(); }

QtMessageHandler g_previous_message_handler = nullptr;

// When the connection to the X server breaks, Qt's X11 platform calls exit() from inside the
// event loop: static destructors would then run under live workers (a double free, "terminate
// called"). The program ends at once instead, its lock file removed; the state files are
// whole, every write of them being atomic.
void _end_at_once_when_display_is_lost(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_previous_message_handler) g_previous_message_handler(type, context, message);
  if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))) {
    console_print(QStringLiteral("❌ 与显示服务器的连接已断开，程序退出"));
    cleanup_on_exit();
    _safe_flush_stdio();
    ::_exit(1);
  }
}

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

bool g_terminated_by_signal = false;

// A termination signal, on the GUI thread. Open modal dialogs (a message box, a progress
// wait) are dismissed first, each as its Escape would, and the close comes back once their
// own event loops have returned, so nothing that opened them runs on into a closed window.
void _close_on_termination_signal(PDFViewer* window, int round = 0) {
  if (round == 0) console_print(QStringLiteral("收到终止信号，正在关闭窗口..."));
  g_terminated_by_signal = true;
  // About 3 s for dialogs and nested waits to unwind; then the window closes regardless.
  constexpr int MAX_ROUNDS = 300;
  QWidget* modal = QApplication::activeModalWidget();
  if ((modal || QThread::currentThread()->loopLevel() > 1) && round < MAX_ROUNDS) {
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    } else if (modal) {
      modal->close();
    }
    QTimer::singleShot(10, window, [window, round] { _close_on_termination_signal(window, round + 1); });
    return;
  }
  window->close_for_termination();
  QCoreApplication::exit(0);
}

}  // namespace

// Qt tells an icon's format by asking every image plugin, each loaded for it (the first paint
// of a tab's close button does): on a busy machine that library loading froze the window for
// over half a second. A job loads them while the window is being built. Qt's image reader holds
// its plugin loader's lock all that time, so the window's icon is read on the job too: made
// on the GUI thread it waited for the whole load.
JobId load_image_plugins_off_the_gui_thread() {
  const QString icon_path = program_icon_path(QCoreApplication::applicationDirPath());
  return JobRunner::instance().start<QList<QImage>>(
      JobKind::Other, QCoreApplication::instance(),
      [icon_path](JobContext&) {
        const LibraryLoadScope loading;
        QByteArray nothing("\0", 1);
        QBuffer buffer(&nothing);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        (void)reader.format();
        return read_program_icon_images(icon_path);
      },
      JobHandlers<QList<QImage>>{[](JobId, const QList<QImage>& images) {
                                   if (!images.isEmpty()) QApplication::setWindowIcon(program_icon_from_images(images));
                                 },
                                 {},
                                 {}});
}

QList<QTranslator*> install_qt_chinese_translation() {
  QList<QTranslator*> installed;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return installed;
  const QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
  // qt_zh_CN is the umbrella catalogue (it pulls in qtbase and the other modules); qtbase
  // alone covers the standard dialogs where the umbrella is missing.
  for (const char* name : {"qt_zh_CN", "qtbase_zh_CN"}) {
    auto* translator = new QTranslator(app);
    if (translator->load(QString::fromLatin1(name), dir) && QCoreApplication::installTranslator(translator)) {
      installed << translator;
      break;
    }
    delete translator;
  }
  if (installed.isEmpty()) console_print(QStringLiteral("⚠️ 未找到 Qt 中文翻译 (%1)，标准对话框将显示英文").arg(dir));
  return installed;
}

int olven_main(int argc, char** argv) {
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  QStringList missing;
  const QStringList documents = collect_command_line_documents(args, &missing);

  if (is_another_instance_running()) {
    console_print(QStringLiteral("🔍 检测到OLVEN已在运行，将文档发送给现有实例..."));
    int success_count = 0;
    for (const QString& doc : documents)
      if (send_pdf_to_existing_instance(doc)) ++success_count;
    // Missing files go over too: the running window tells the reader about them.
    bool told = false;
    for (const QString& path : missing) {
      console_print(QStringLiteral("❌ 文件不存在：%1").arg(path));
      if (send_pdf_to_existing_instance(path)) told = true;
    }
    if (success_count > 0) {
      console_print(QStringLiteral("✅ 成功发送 %1 个文档给现有实例").arg(success_count));
    } else {
      console_print(QStringLiteral("❌ 发送文档失败"));
    }
    if (success_count > 0 || told) activate_existing_window();
    _safe_flush_stdio();
    // A start without documents asked for nothing: it is no failure.
    return success_count > 0 || (documents.isEmpty() && missing.isEmpty()) ? 0 : 1;
  }

  if (has_error_stream()) {
    install_crash_hook();
    enable_fatal_fault_dump();
  }
  if (std::atexit(&_safe_flush_stdio_at_exit) != 0)
    console_print(QStringLiteral("⚠️ 注册 atexit 失败: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
  install_termination_signal_handlers();
  g_previous_message_handler = qInstallMessageHandler(&_end_at_once_when_display_is_lost);

  keep_session_bus_from_autolaunching();
  keep_media_registry_scan_in_process();
  // Qt's offscreen platform (the checks' headless runs) never frees the screen it adds as the
  // application starts: what the platform's start allocates is left out of a leak count.
  if (__lsan_disable) __lsan_disable();
  QApplication app(argc, argv);
  if (__lsan_enable) __lsan_enable();
  install_qt_chinese_translation();
  load_image_plugins_off_the_gui_thread();
  // The probes that take a job start once the start is over: their library loading would
  // otherwise stand in the way of the window's and the first page's.
  detect_capabilities(ProbeStart::Held);
  int rc = 0;
  {
    PDFViewer window(documents);
    window.after_start([&window] {
      start_held_capability_probes();
      window.print_controller().warm_up();
    });
    // Checks ask for a record of the GUI thread's own stalls once the window is up.
    if (GuiStallMonitor* monitor = GuiStallMonitor::from_environment(&window))
      after_startup_milestone("window_shown", monitor, [monitor] { monitor->start(); });
    window.winId();  // makes the native window, so its first exposure can be seen
    FirstExposeReporter expose_reporter;
    if (QWindow* handle = window.windowHandle()) handle->installEventFilter(&expose_reporter);
    window.show();

    QTimer lock_timer;
    lock_timer.setInterval(LOCK_REFRESH_INTERVAL_MS);
    QObject::connect(&lock_timer, &QTimer::timeout, [] { update_lock_file_in_background(); });
    lock_timer.start();

    QTimer poll_timer;
    poll_timer.setInterval(HANDOVER_POLL_INTERVAL_MS);
    HandoverPoll handover(
        &window,
        [] {
          HandoverPollResult r;
          r.to_open = check_for_new_pdfs(&r.missing);
          return r;
        },
        [&window](const HandoverPollResult& r) {
          window.open_pdf_files_staggered(r.to_open);
          window.show_missing_documents(r.missing);
        });
    auto poll = [&handover] { handover.poll(); };
    QObject::connect(&poll_timer, &QTimer::timeout, &window, poll);
    poll_timer.start();
    QTimer::singleShot(HANDOVER_EXTRA_POLL_MS, &window, poll);

    if (!documents.isEmpty() || !missing.isEmpty()) {
      if (!documents.isEmpty()) console_print(QStringLiteral("🎯 检测到 %1 个PDF文件参数").arg(documents.size()));
      // The delay counts from the start of the process: a window that took longer to appear
      // opens its documents at once.
      const int delay = static_cast<int>(std::max<qint64>(0, COMMAND_LINE_OPEN_DELAY_MS - process_uptime_ms()));
      QTimer::singleShot(delay, &window, [&window, documents, missing] {
        window.open_pdf_files_staggered(documents);
        window.show_missing_documents(missing);
      });
    }

    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
      cleanup_on_exit_in_background();
      _safe_flush_stdio();
    });
    install_test_hooks(window);
    // SIGINT/SIGTERM (after their stack dump): the window closes as a user's close would
    // (positions saved, workers stopped), on the GUI thread, and the program ends.
    set_termination_request([&window] {
      post_to_gui(&window, [&window] { _close_on_termination_signal(&window); });
    });
    rc = app.exec();
    set_termination_request({});  // no queued close may reach the window after this
    if (g_terminated_by_signal) rc = 0;
    lock_timer.stop();
    poll_timer.stop();
  }  // the window, and with it every worker it holds, ends before the application object
  // No job may run into the application's or the program's teardown: a probe that cannot be
  // stopped is not waited for, and the process ends at once instead.
  finish_queued_atomic_writes(EXIT_QUEUED_WRITES_BOUND_MS);
  const bool all_ended = JobRunner::instance().shutdown_for_exit(EXIT_JOB_WAIT_BOUND_MS) == JobRunner::ExitJoin::AllEnded;
  end_termination_signal_handling();
  if (!all_ended) end_process_now(rc);
  return rc;
}
