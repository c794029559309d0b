// The print command of the main window: one print dialog at a time, the printer set up from
// the settings, the confirmation, and the job that draws each chosen page onto the sheets.
#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "core/job_runner.h"
#include "print/print_host.h"
#include "print/print_job.h"
#include "print/print_settings.h"

class PDFDocument;
class PrintDialog;
class PrinterCatalog;
class QObject;
class QPrinter;
class QProgressDialog;

// The closing box of an orderly job.
inline const QString PRINT_SENT_MESSAGE = QStringLiteral("打印任务已发送到打印机");
// Asked when the window closes while a job prints.
inline const QString PRINT_CLOSE_QUESTION = QStringLiteral("正在打印，确定要取消打印并退出吗？");

class PrintController {
 public:
  // `catalog` is the system's print support unless a test gives another. GUI thread only.
  explicit PrintController(PrintHost& host, const PrinterCatalog* catalog = nullptr);
  ~PrintController();
  PrintController(const PrintController&) = delete;
  PrintController& operator=(const PrintController&) = delete;

  // After the first page: maps the print support on a job, then makes the dialog to keep
  // (PrintDialog::make_kept), so that the first print command opens as fast as the later
  // ones. `done` runs when both are over. Once.
  void warm_up(std::function<void()> done = {});
  // The print command: the toolbar's print button, Ctrl+P and the print hotkey.
  void print_with_dialog();
  // Confirms and starts the job. The printer is made and configured on a job meanwhile (the
  // print support may take seconds to answer), so the question comes at once; after a "Yes"
  // the progress window stands for the job until its printer is ready.
  void execute_print(const PrintSettings& settings);
  // Writes the settings onto a printer.
  void apply_print_settings(QPrinter& printer, const PrintSettings& settings);
  // Asks the running job to stop before its next page.
  void cancel_print_job();
  // The window's close: true when it may close now. While a job prints the user is asked
  // first; "No" keeps printing (false), "Yes" cancels the job, tells what reached the printer
  // and then calls `close_again` (false now: the window waits for the job's outcome).
  bool may_close_window(std::function<void()> close_again);
  // From the "Yes" until the outcome was told, the wait for the printer included.
  bool print_job_running() const { return _print_job.current() != 0 || _waiting_job.has_value(); }
  // The printer of the current command is being made on a job.
  bool printer_being_made() const { return _printer_job.current() != 0; }
  // The progress window of the running job (nullptr without one).
  QProgressDialog* print_progress_dialog() const;
  // How the last job ended (tests and the closing message).
  const std::optional<PrintJobResult>& last_print_result() const { return _last_result; }

  bool print_dialog_open() const { return _print_dialog_open; }
  PrintDialog* active_print_dialog() const;

  // Test seam: prepares every printer the job creates (a PDF file instead of the system's
  // printer). Runs on the job that makes the printer.
  void set_printer_preparer(std::function<void(QPrinter&)> preparer) { _printer_preparer = std::move(preparer); }

 private:
  // Starts the job for the page list on the job runner, with a progress window whose cancel
  // stops it between pages; the printer belongs to the job from here on. The outcome is told
  // when the job ends. False when nothing was started (that outcome is told at once).
  bool perform_print(const PrintSettings& settings);
  // Starts making the printer for `settings` on a job, dropping one made before.
  void _make_printer(const PrintSettings& settings);
  void _drop_printer();
  // The waiting job's printer is ready (or failed to be made): the job starts, or its
  // failure is told.
  void _start_waiting_job();
  void _finish_print_job(const PrintJobResult& result, const QString& printer_name);
  void _end_print_command();

  PrintHost& host_;
  const PrinterCatalog* catalog_;
  bool _print_dialog_open = false;
  QPointer<PrintDialog> _active_print_dialog;
  // The one dialog, kept hidden between commands and started over at each.
  QPointer<PrintDialog> _kept_dialog;
  bool _warmed_up = false;
  // Receives the job's outcome on the GUI thread; gone with the controller.
  std::unique_ptr<QObject> _job_receiver;
  JobSlot _print_job;
  // The printer of the current command: being made, made, or why it could not be.
  JobSlot _printer_job;
  std::shared_ptr<QPrinter> _printer;
  QString _printer_failure;
  // A confirmed job whose printer is still being made.
  struct WaitingJob {
    PrintJobPlan plan;
    QString printer_name;
  };
  std::optional<WaitingJob> _waiting_job;
  // The document and page the running command was opened for, held from its dialog to its
  // job's plan: read-aloud may bring another tab to the front meanwhile.
  struct CommandDocument {
    std::shared_ptr<PDFDocument> doc;
    int page = 0;
  };
  std::optional<CommandDocument> _command_document;
  QPointer<QProgressDialog> _progress;
  std::optional<PrintJobResult> _last_result;
  std::function<void(QPrinter&)> _printer_preparer;
  std::function<void()> _close_after_job;
};
