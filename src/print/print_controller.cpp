// The print command and the print job (see print_controller.h). GUI thread only.
#include "print/print_controller.h"

#include <QDialog>
#include <QObject>
#include <QPrinter>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <exception>
#include <stdexcept>

#include "core/console.h"
#include "core/pdf_document.h"
#include "print/print_dialog.h"
#include "print/print_rules.h"
#include "print/printer_catalog.h"

namespace {

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

PrintController::PrintController(PrintHost& host, const PrinterCatalog* catalog)
    : host_(host), catalog_(catalog ? catalog : &system_printer_catalog()), _job_receiver(std::make_unique<QObject>()) {}

PrintController::~PrintController() {
  // The job keeps its printer and ends on its own; nothing of it reaches a gone controller.
  _print_job.cancel();
  _printer_job.cancel();
  delete _progress.data();
  delete _kept_dialog.data();
}

QProgressDialog* PrintController::print_progress_dialog() const { return _progress.data(); }

PrintDialog* PrintController::active_print_dialog() const { return _active_print_dialog.data(); }

void PrintController::warm_up(std::function<void()> done) {
  if (_warmed_up) {
    if (done) done();
    return;
  }
  _warmed_up = true;
  const QPointer<QObject> alive(_job_receiver.get());
  auto keep = [this, alive, done](PrintDialog* made) {
    // A command that came first made its own.
    if (!alive || _kept_dialog) {
      delete made;
    } else {
      _kept_dialog = made;
    }
    if (done) done();
  };
  auto make = [this, alive, keep] {
    if (!alive) return;
    if (_kept_dialog) return keep(nullptr);
    PrintDialog::make_kept(host_.prompts().dialog_parent(), catalog_, &host_.prompts(), keep);
  };
  // Mapped already (by another controller): the dialog at once.
  if (warm_up_print_support(make) == 0) make();
}

void PrintController::print_with_dialog() {
  std::shared_ptr<PDFDocument> document = host_.current_print_document();
  if (!document) {
    host_.prompts().show_message(MessageKind::Warning, QStringLiteral("提示"), QStringLiteral("请先打开PDF文件"));
    return;
  }
  if (_print_dialog_open) {
    // One print dialog at a time; during a job its progress window stands for it.
    QWidget* shown = _active_print_dialog ? static_cast<QWidget*>(_active_print_dialog.data()) : _progress.data();
    if (shown) {
      shown->raise();
      shown->activateWindow();
    }
    return;
  }
  _print_dialog_open = true;
  _command_document = CommandDocument{document, host_.current_print_page()};
  try {
    QWidget* parent = host_.prompts().dialog_parent();
    if (_kept_dialog && _kept_dialog->parentWidget() != parent) delete _kept_dialog.data();
    if (_kept_dialog) {
      _kept_dialog->start_over(document, _command_document->page);
    } else {
      _kept_dialog = new PrintDialog(parent, document, catalog_, &host_.prompts(), _command_document->page);
    }
    PrintDialog& dialog = *_kept_dialog;
    _active_print_dialog = &dialog;
    const int code = host_.prompts().run_modal(dialog);
    if (code == QDialog::Accepted && _active_print_dialog) {
      const std::optional<PrintSettings> settings = dialog.get_print_settings();
      _active_print_dialog = nullptr;
      dialog.put_away();
      if (settings) {
        execute_print(*settings);
      } else {
        console_print(QStringLiteral("打印设置验证失败，取消打印"));
      }
    }
  } catch (const std::exception& e) {
    host_.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                             QStringLiteral("打印失败:\n%1").arg(error_text(e)));
  }
  if (_kept_dialog) {
    _kept_dialog->hide();
    _kept_dialog->put_away();
  }
  _active_print_dialog = nullptr;
  _command_document.reset();
  _end_print_command();
}

void PrintController::_end_print_command() {
  // Busy from the dialog until the job has ended.
  if (!_active_print_dialog && !print_job_running()) _print_dialog_open = false;
}

void PrintController::execute_print(const PrintSettings& settings) {
  // Without the dialog (a caller's own settings) the command is for the current tab.
  if (!_command_document) _command_document = CommandDocument{host_.current_print_document(), host_.current_print_page()};
  try {
    // Made while the question is up: the answer needs nothing of it.
    _make_printer(settings);
    const QString question = QStringLiteral("即将打印到：%1\n份数：%2\n是否确认打印？")
                                 .arg(settings.printer_name)
                                 .arg(settings.copies);
    if (!host_.prompts().ask_yes_no(QStringLiteral("确认打印"), question, DefaultAnswer::Yes)) {
      console_print(QStringLiteral("用户取消了打印"));
      _drop_printer();
      _command_document.reset();
      return;
    }
    perform_print(settings);
  } catch (const std::exception& e) {
    _drop_printer();
    host_.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                             QStringLiteral("打印执行失败:\n%1").arg(error_text(e)));
  }
  _command_document.reset();
}

void PrintController::apply_print_settings(QPrinter& printer, const PrintSettings& settings) {
  apply_print_settings_to(printer, settings, *catalog_);
}

void PrintController::_make_printer(const PrintSettings& settings) {
  _drop_printer();
  const PrinterCatalog* catalog = catalog_;
  const std::function<void(QPrinter&)> prepare = _printer_preparer;
  JobHandlers<std::shared_ptr<QPrinter>> handlers;
  handlers.done = [this](JobId id, std::shared_ptr<QPrinter> printer) {
    if (!_printer_job.is_current(id)) return;
    _printer_job.clear();
    _printer = std::move(printer);
    if (!_printer) _printer_failure = QStringLiteral("无法创建打印机");
    if (_waiting_job) _start_waiting_job();
  };
  handlers.failed = [this](JobId id, const JobFailure& failure) {
    if (!_printer_job.is_current(id)) return;
    _printer_job.clear();
    _printer_failure = failure.message.isEmpty() ? QStringLiteral("无法创建打印机") : failure.message;
    if (_waiting_job) _start_waiting_job();
  };
  JobRunner& runner = JobRunner::instance();
  const JobId id = runner.start<std::shared_ptr<QPrinter>>(
      JobKind::Print, _job_receiver.get(),
      [catalog, settings, prepare](JobContext& ctx) {
        return make_print_printer(*catalog, settings, prepare, ctx.token());
      },
      std::move(handlers));
  // A print server that never answers must not hold the program's end.
  if (id) runner.abandon_at_exit(id);
  _printer_job.set(id);
}

void PrintController::_drop_printer() {
  // A printer still being made is left to its job, which drops it.
  _printer_job.cancel();
  _printer.reset();
  _printer_failure.clear();
}

bool PrintController::perform_print(const PrintSettings& settings) {
  PrintJobOutcome why = PrintJobOutcome::Printed;
  // A document closed since its dialog has no handle: nothing is printed, and the box says so.
  const CommandDocument command =
      _command_document.value_or(CommandDocument{host_.current_print_document(), host_.current_print_page()});
  const std::optional<PrintJobPlan> plan = plan_print_job(command.doc, command.page, settings, &why);
  if (!plan) {
    _drop_printer();
    PrintJobResult result;
    result.outcome = why;
    result.message = print_nothing_printed_text(result.outcome, settings.printer_name);
    console_print(result.outcome == PrintJobOutcome::NothingToPrint ? QStringLiteral("页面范围内没有页面，未开始打印任务")
                                                                     : QStringLiteral("没有可打印的文档"));
    _finish_print_job(result, settings.printer_name);
    return false;
  }
  const int total = static_cast<int>(plan->pages.size());
  auto* progress = new QProgressDialog(QStringLiteral("正在准备打印…"), QString(), 0, total,
                                       host_.prompts().dialog_parent());
  // Its only button cancels: never the default one, so the Enter that confirmed the print (or
  // the next one) does not cancel it. Esc and a click still do.
  auto* cancel = new QPushButton(QStringLiteral("取消"), progress);
  cancel->setAutoDefault(false);
  cancel->setDefault(false);
  progress->setCancelButton(cancel);
  progress->setWindowTitle(QStringLiteral("打印"));
  // The reader stays usable while its pages print.
  progress->setWindowModality(Qt::NonModal);
  progress->setAutoClose(false);
  progress->setAutoReset(false);
  progress->setMinimumDuration(0);
  progress->setValue(0);
  QObject::connect(progress, &QProgressDialog::canceled, _job_receiver.get(), [this] { cancel_print_job(); });
  _progress = progress;
  progress->show();

  _print_dialog_open = true;
  _waiting_job = WaitingJob{*plan, settings.printer_name};
  // Otherwise it starts when its printer is ready.
  if (!printer_being_made()) _start_waiting_job();
  return true;
}

void PrintController::_start_waiting_job() {
  if (!_waiting_job) return;
  const PrintJobPlan job_plan = std::move(_waiting_job->plan);
  const QString printer_name = _waiting_job->printer_name;
  _waiting_job.reset();
  std::shared_ptr<QPrinter> printer = std::move(_printer);
  const QString failure = _printer_failure;
  _drop_printer();
  if (!printer) {
    PrintJobResult result;
    result.outcome = PrintJobOutcome::PrinterNotOpened;
    result.message = failure;
    console_print(QStringLiteral("执行打印失败: %1").arg(failure));
    _finish_print_job(result, printer_name);
    return;
  }

  JobHandlers<PrintJobResult> handlers;
  handlers.done = [this, printer_name](JobId id, PrintJobResult result) {
    if (_print_job.is_current(id)) _finish_print_job(result, printer_name);
  };
  handlers.failed = [this, printer_name](JobId id, const JobFailure& failure) {
    if (!_print_job.is_current(id)) return;
    PrintJobResult result;
    result.outcome = failure.kind == JobFailureKind::Cancelled ? PrintJobOutcome::Cancelled
                                                               : PrintJobOutcome::PrinterNotOpened;
    result.message = failure.message;
    _finish_print_job(result, printer_name);
  };
  handlers.progress = [this](JobId id, const JobProgress& p) {
    if (!_print_job.is_current(id) || !_progress) return;
    _progress->setMaximum(p.maximum);
    _progress->setValue(p.value);
    if (!p.label.isEmpty() && !_progress->wasCanceled()) _progress->setLabelText(p.label);
  };
  const JobId id = JobRunner::instance().start<PrintJobResult>(
      JobKind::Print, _job_receiver.get(),
      [printer, job_plan](JobContext& ctx) {
        return run_print_job(*printer, job_plan, ctx.token(),
                             [&ctx](int done, int all, const QString& label) { ctx.report_progress(done, all, label); });
      },
      std::move(handlers));
  _print_job.set(id);
}

void PrintController::cancel_print_job() {
  if (_waiting_job) {
    // Nothing was drawn yet: the printer still being made is dropped with the job.
    console_print(QStringLiteral("正在取消打印任务…"));
    const QString printer_name = _waiting_job->printer_name;
    _waiting_job.reset();
    _drop_printer();
    PrintJobResult result;
    result.outcome = PrintJobOutcome::Cancelled;
    result.withdrawn = true;
    result.message = print_cancelled_text(0, true);
    console_print(result.message);
    _finish_print_job(result, printer_name);
    return;
  }
  const JobId id = _print_job.current();
  if (id == 0) return;
  console_print(QStringLiteral("正在取消打印任务…"));
  // The slot keeps the job, so its outcome is still taken.
  JobRunner::instance().cancel(id);
  if (_progress) _progress->setLabelText(QStringLiteral("正在取消…"));
}

void PrintController::_finish_print_job(const PrintJobResult& result, const QString& printer_name) {
  _print_job.clear();
  if (_progress) {
    _progress->hide();
    _progress->deleteLater();
    _progress = nullptr;
  }
  _last_result = result;
  switch (result.outcome) {
    case PrintJobOutcome::Printed:
      host_.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), PRINT_SENT_MESSAGE);
      break;
    case PrintJobOutcome::PrinterFailed:
    case PrintJobOutcome::PrinterNotOpened:
      host_.prompts().show_message(MessageKind::Critical, QStringLiteral("错误"),
                               QStringLiteral("打印执行失败:\n%1")
                                   .arg(result.message.isEmpty() ? print_nothing_printed_text(result.outcome, printer_name)
                                                                 : result.message));
      break;
    case PrintJobOutcome::Cancelled:
      // The user asked for it; a box only when sheets went out all the same.
      if (!result.withdrawn && result.sheets > 0)
        host_.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), result.message);
      break;
    case PrintJobOutcome::NothingToPrint:
    case PrintJobOutcome::NoDocument:
      host_.prompts().show_message(MessageKind::Information, QStringLiteral("提示"), result.message);
      break;
  }
  _end_print_command();
  if (_close_after_job) {
    // The window's close waited for this outcome; it comes back once this turn has ended.
    std::function<void()> close_window = std::move(_close_after_job);
    _close_after_job = nullptr;
    QTimer::singleShot(0, _job_receiver.get(), close_window);
  }
}

bool PrintController::may_close_window(std::function<void()> close_again) {
  if (!print_job_running()) return true;
  // Already cancelled for a close: the close comes back when the job has ended.
  if (_close_after_job) return false;
  if (!host_.prompts().ask_yes_no(QStringLiteral("退出"), PRINT_CLOSE_QUESTION, DefaultAnswer::No)) {
    console_print(QStringLiteral("继续打印，窗口保持打开"));
    return false;
  }
  // The job may have ended while the question was open.
  if (!print_job_running()) return true;
  _close_after_job = std::move(close_again);
  cancel_print_job();
  return false;
}
