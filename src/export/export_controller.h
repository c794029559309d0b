// The export side of the main window: the save-as flows, the one-export-at-a-time rule, the
// progress window and its dock in the thin line, and the ending of exports at shutdown.
// GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "export/pandoc_command.h"
#include "export/save_as_page_scope.h"
#include "export/save_as_worker.h"

class QWidget;
class SaveAsLineDock;
class SaveAsProgressDialog;
class ViewerContext;

inline const QString SAVE_AS_BUSY_TITLE = QStringLiteral("另存为进行中");
inline const QString SAVE_AS_BUSY_TEXT =
    QStringLiteral("已有另存为任务在后台执行，请等待完成或先在进度窗口点「取消」后再试。");

// What a running batch export holds (the batch flow fills it).
struct BatchSaveAsState {
  std::vector<std::shared_ptr<SaveAsWorker>> active_workers;
};

// One text flow's texts and options (TXT, Markdown, HTML).
struct SaveAsTextFlow {
  QString scope_title;
  QString dialog_title;
  QString extension;
  QString filter;
  QString progress_title;
  QString first_label;
  int units_per_page = 1;
  bool as_markdown = false;
  bool as_html = false;
  QString success_text;    // "{...}已保存到:\n" before the path
  QString console_text;    // "... 已保存: " before the path
  QString failure_text;    // set-up failure: "保存TXT文件失败"
};

const SaveAsTextFlow& save_as_txt_flow();
const SaveAsTextFlow& save_as_markdown_flow();
const SaveAsTextFlow& save_as_html_flow();

class ExportController : public QObject {
  Q_OBJECT
 public:
  explicit ExportController(ViewerContext& context, QObject* parent = nullptr);
  ~ExportController() override;

  // --- The file menu's save-as entries ---
  void save_as_txt();
  void save_as_markdown();
  void save_as_html();

  // --- Word ---
  void save_as_word();
  // The pandoc of Word exports; empty fields mean the usual search and time-out (tests hand
  // in a fake).
  PandocConversionOptions word_pandoc_options;

  // --- The single-export rule ---
  bool _save_as_worker_busy() const;
  // Shows the busy notice and gives true while an export runs.
  bool _warn_if_save_as_busy();

  std::optional<SaveAsPageScope> _prompt_save_as_page_scope(const QString& title, bool include_image_format = false);

  // The window is closing: every export worker is disconnected and cancelled, the progress
  // window closed without a cancel, and each worker awaited up to 5 s. A worker still running
  // then is left to end on its own; it is never destroyed while its run goes on.
  void _shutdown_save_as_on_main_close();

  // Slot of the text workers' flush: every result into the window's OCR cache, one save.
  void _on_save_as_flush_ocr_page_caches(const QString& filepath, const OcrPageResultItems& items);

  // --- What tests look at and replace ---
  SaveAsWorker* active_worker() const { return _save_as_worker.get(); }
  SaveAsProgressDialog* active_progress_dialog() const;
  SaveAsLineDock& line_dock() { return *_line_dock; }
  BatchSaveAsState* batch_state() const { return _batch_save_as_state.get(); }
  void _set_batch_save_as_state(std::shared_ptr<BatchSaveAsState> state) { _batch_save_as_state = std::move(state); }
  // Runs the built page-scope dialog instead of its modal exec (returns a QDialog code).
  std::function<int(SaveAsPageScopeDialog&)> page_scope_runner;
  // Replaces the save-file dialog: (title, default path, filter) -> chosen path or empty.
  std::function<QString(const QString&, const QString&, const QString&)> save_file_dialog;
  // Sees every request before its worker is built (a fake cloud recognizer, say).
  std::function<void(SaveAsExportRequest&)> request_preparer;

 private:
  void _run_text_flow(const SaveAsTextFlow& flow);
  // Clears the export state, then finishes and closes the progress window without a cancel.
  void _close_sequence();
  void _trace(const QString& line) const;

  ViewerContext& _context;
  std::shared_ptr<SaveAsWorker> _save_as_worker;
  QPointer<SaveAsProgressDialog> _save_as_progress_dialog;
  std::shared_ptr<BatchSaveAsState> _batch_save_as_state;
  SaveAsLineDock* _line_dock = nullptr;  // child
  bool _trace_enabled = false;
};
