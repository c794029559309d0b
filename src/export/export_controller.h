// The export side of the main window: the save-as flows, the one-export-at-a-time rule, the
// progress window and its dock in the thin line, and the ending of exports at shutdown.
// GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/user_prompts.h"
#include "text/speech_text.h"
#include "export/batch_save_as_progress_dialog.h"
#include "export/batch_save_as_rules.h"
#include "export/batch_save_as_workers.h"
#include "export/pandoc_command.h"
#include "export/save_as_page_scope.h"
#include "export/save_as_worker.h"

class BatchSaveAsProgressDialog;
class BatchSaveAsSetupDialog;
class ExportPageAudioWorker;
class PDFDocument;
class PDFPageWidget;
class QProgressDialog;
class QWidget;
class SaveAsLineDock;
class SpeechClient;
struct SaveAsAudioResult;
struct SaveAsImageResult;
class SaveAsProgressDialog;
class ExportContext;
class OcrController;

inline const QString SAVE_AS_BUSY_TITLE = QStringLiteral("另存为进行中");
inline const QString SAVE_AS_CLOSE_QUESTION =
    QStringLiteral("正在另存为，确定要取消另存为并退出吗？\n\n已完成的页会保存为部分文件。");
inline const QString SAVE_AS_CLOSE_KEPT_TITLE = QStringLiteral("另存为已取消");
// How often a close waiting for cancelled exports looks whether they have ended.
constexpr int SAVE_AS_CLOSE_POLL_MS = 50;
inline const QString SAVE_AS_BUSY_TEXT =
    QStringLiteral("已有另存为任务在后台执行，请等待完成或先在进度窗口点「取消」后再试。");
// A flow whose document was closed before its export began: the document's name.
QString save_as_document_closed_text(const QString& name);

// What the close of the window tells of the exports it cancelled: the lines of what each kept.
QString save_as_close_kept_text(const QStringList& kept, bool all_ended);

// What a running batch export holds, from its scheduling to its summary.
struct BatchSaveAsState {
  std::vector<BatchSaveAsTask> tasks;  // pending files; an index is also the file's row
  int next_task_idx = 0;
  std::map<int, std::shared_ptr<SaveAsWorker>> active_workers;  // task index -> running worker
  std::map<int, int> task_live_progress;                         // task index -> last value
  QString format;
  QString image_format = QStringLiteral("png");
  bool ocr_enabled = false;
  bool batch_cloud_ocr = false;
  QString save_dir;
  int total_pages = 1;
  int completed_pages = 0;
  // The time estimate by kind of page: the batch's clock, each running file's start on it, and
  // the seconds and pages of the files mostly recognised that have ended.
  QElapsedTimer clock;
  std::map<int, double> task_started_at;
  double recognised_seconds = 0;
  int recognised_pages_timed = 0;
  bool canceled = false;
  QPointer<BatchSaveAsProgressDialog> progress_dialog;
  BatchSaveAsResults results;
  // One line per file finished whole or in part, for the window's close to tell.
  QStringList kept;
  // Per running file: the receiver of every worker connection but the OCR flush (deleting it
  // drops them at once), and the flush's own connection, kept until the thread has ended.
  std::map<int, QPointer<QObject>> task_receivers;
  std::map<int, QMetaObject::Connection> flush_connections;
};

// One text flow's texts and options (TXT, Markdown, HTML, Word).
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
  // A target chosen without an extension gets the flow's (a file only its format can be).
  bool adds_extension = false;
};

const SaveAsTextFlow& save_as_txt_flow();
const SaveAsTextFlow& save_as_markdown_flow();
const SaveAsTextFlow& save_as_html_flow();

// The end box of an export: its kind, title and text.
struct ExportEndMessage {
  MessageKind kind = MessageKind::Information;
  QString title;
  QString text;
};
// The end box of an MP3 export: the file or files made (and the failed pages), else a cancel
// or nothing made.
ExportEndMessage mp3_export_end_message(const SaveAsAudioResult& result);
// The same for an image export (one chosen file, or per-page files).
ExportEndMessage image_export_end_message(const SaveAsImageResult& result);

class ExportController : public QObject {
  Q_OBJECT
 public:
  ExportController(ExportContext& context, OcrController& ocr, QObject* parent = nullptr);
  ~ExportController() override;

  // --- The file menu's save-as entries ---
  void save_as_txt();
  void save_as_markdown();
  void save_as_html();
  void save_as_word();
  void save_as_mp3();
  void save_as_image();
  // The page menu's "生成音频": a 0-based page, or none for the current page and the pair shown.
  void generate_page_audio(PDFPageWidget* widget, std::optional<int> page_num);
  // The file menu's "批量另存为...".
  void batch_save_as();
  // Scans the inputs on the job runner, then starts the batch on the GUI thread (what the
  // batch set-up dialog's start does).
  void start_batch_save_as(const BatchSaveAsOptions& options, const QStringList& pdf_paths, const QString& save_dir);

  // --- The single-export rule ---
  // An export (single, batch or a batch's scan) is running.
  bool is_busy() const;
  // Shows the busy notice and gives true while an export runs.
  bool warn_if_busy();

  // The window is closing: every export worker is disconnected and cancelled, the progress
  // window closed without a cancel, and each worker awaited up to 5 s. A worker still running
  // then is left to end on its own; it is never destroyed while its run goes on.
  void shutdown_on_close();
  // A close the user asked for while an export runs: asks first (SAVE_AS_CLOSE_QUESTION);
  // true when the window may close. With `close_again`, a "Yes" cancels every export and the
  // window waits for them without holding the GUI thread: false now, and `close_again` runs
  // once all have ended (or SAVE_AS_SHUTDOWN_WAIT_MS have passed). After it,
  // shutdown_on_close tells what was kept.
  bool confirm_close_during_export(std::function<void()> close_again = {});

  // --- What the window gives these exports (read-aloud sits beside export, out of its reach) ---
  // The current voice, rate and volume, and a page's read-aloud text (no page: the pair),
  // given to the callback on the GUI thread once read (a page's text may be read on a job).
  struct SpeechVoiceChoice {
    QString voice;
    QString rate = QStringLiteral("+0%");
    QString volume = QStringLiteral("+0%");
  };
  using SpeechVoiceSource = std::function<SpeechVoiceChoice()>;
  using PageSpeechTextSource =
      std::function<void(PDFPageWidget*, std::optional<int>, std::function<void(const SpeechText&)>)>;
  void set_speech_voice_source(SpeechVoiceSource source) { _speech_voice_source = std::move(source); }
  void set_page_speech_text_source(PageSpeechTextSource source) { _page_speech_text_source = std::move(source); }
  // The voice the window's source names now (the defaults without one).
  SpeechVoiceChoice speech_voice() const;
  // The speech engine of MP3 and page-audio exports; empty: the local speech engine.
  void set_speech_client(std::shared_ptr<SpeechClient> client) { _speech_client = std::move(client); }
  const std::shared_ptr<SpeechClient>& speech_client() const { return _speech_client; }

  // --- What tests look at ---
  SaveAsWorker* active_worker() const { return _save_as_worker.get(); }
  SaveAsProgressDialog* active_progress_dialog() const;
  BatchSaveAsProgressDialog* active_batch_progress_dialog() const;
  // The running batch (nullptr without one).
  const BatchSaveAsState* batch_state() const { return _batch_save_as_state.get(); }
  // The inputs of a batch are being scanned (a batch counts as running meanwhile).
  bool batch_scanning() const { return _batch_scanning; }
  // Page-audio exports whose outcome or thread end is still to come.
  int page_audio_exports_running() const { return int(_page_audio_export_workers.size()); }
  // Console lines of the flows, the batch and the progress line's docking, which
  // whole-program checks follow.
  void set_trace(bool on);

  // --- Test seams ---
  // The pandoc of Word exports; empty fields mean the usual search and time-out.
  void set_word_pandoc_options(PandocConversionOptions options) { _word_pandoc_options = std::move(options); }
  // Sees every request before its worker is built (a fake cloud recognizer, say).
  void set_request_preparer(std::function<void(SaveAsExportRequest&)> preparer) {
    _request_preparer = std::move(preparer);
  }
  // Builds every batch file's worker instead of the real ones.
  void set_batch_worker_factory(std::function<BatchSaveAsBuiltWorker(const BatchSaveAsWorkerSpec&)> factory) {
    _batch_worker_factory = std::move(factory);
  }
  // Sees the page-audio progress window once it is shown.
  void set_page_audio_progress_observer(std::function<void(QProgressDialog&)> observer) {
    _page_audio_progress_observer = std::move(observer);
  }

 private:
  // The text and Word flows differ only in their texts and their worker.
  using TextFlowWorkerFactory = std::function<std::shared_ptr<SaveAsWorker>(SaveAsExportRequest)>;
  void _run_text_flow(const SaveAsTextFlow& flow, const TextFlowWorkerFactory& make_worker);
  static std::shared_ptr<SaveAsWorker> _make_text_worker(SaveAsExportRequest req);
  // The document a flow was opened for, held from its first dialog until its worker starts:
  // read-aloud may bring another tab to the front meanwhile.
  struct FlowDocument {
    QPointer<PDFPageWidget> widget;
    std::shared_ptr<PDFDocument> doc;
  };
  // The current tab's document; none (after the warning) without one.
  std::optional<FlowDocument> _flow_document();
  // False, after telling so, when the flow's document was closed meanwhile: nothing is written.
  bool _flow_document_still_open(const FlowDocument& flow);
  std::optional<SaveAsPageScope> _prompt_save_as_page_scope(const FlowDocument& flow, const QString& title,
                                                            bool include_image_format = false);
  // Which of the window's OCR state a request built from the current document carries.
  enum class ExportRequestOcr {
    None,             // no recognition (images)
    WindowClient,     // settings, tokens, cache identity and seed; the window's cloud client as template
    CloudClientOnly,  // the same, the client copied only when OCR is on with a cloud token (MP3)
  };
  // Fills the request's document fields (source path, target, pages) and, as asked, its OCR
  // fields; the request preparer is left to the caller, once the flow's own fields are set.
  void _fill_document_export_request(SaveAsExportRequest& req, const PDFDocument& doc, const QString& file_path,
                                     const SaveAsPageScope& scope, ExportRequestOcr ocr);
  // Shows a single export's progress window and starts its worker. Progress, error, the OCR
  // cache signals and the window's cancel are wired here; `connect_outcome` wires the flow's
  // own end signals (each begins with _end_single_export).
  void _start_single_export(const std::shared_ptr<SaveAsWorker>& worker, const QString& progress_title,
                            const QString& first_label, int maximum, const QString& target,
                            const std::function<void()>& connect_outcome);
  // An end signal of `raw` came: false when it is no longer the running export (drop it),
  // else the export state is cleared and its window closed.
  bool _end_single_export(const SaveAsWorker* raw);
  // A flow failed before its worker ran: "{failure_text}: …" on the console and in a message.
  void _report_export_setup_failure(const QString& failure_text, const std::exception& e);
  // Clears the export state, then finishes and closes the progress window without a cancel.
  void _close_sequence();
  void _trace(const QString& line) const;
  void _show_end_message(const ExportEndMessage& message);
  // Slot of the text workers' flush: every result into the window's OCR cache, one save.
  void _on_save_as_flush_ocr_page_caches(const QString& filepath, const OcrPageResultItems& items);
  // Slot of the MP3 worker's fresh cloud results.
  void _on_save_as_merge_ocr_page_cache(const QString& filepath, int page, const OcrPageResult& result);

  // --- Batch (export_controller_batch.cpp) ---
  void _start_scanned_batch_save_as(const BatchSaveAsOptions& options, const QStringList& pdf_paths,
                                    const QString& save_dir, BatchSaveAsScan scan);
  int _batch_save_as_file_concurrency(const BatchSaveAsState& state) const;
  int _batch_save_as_overall_progress(const BatchSaveAsState& state) const;
  BatchSaveAsProgressDialog::KindEstimate _batch_save_as_kind_estimate(const BatchSaveAsState& state) const;
  // The window's bar and estimate from the state.
  void _show_batch_save_as_progress(BatchSaveAsState& state);
  BatchSaveAsBuiltWorker _build_batch_save_as_worker(const BatchSaveAsTask& task, const QString& format,
                                                     const QString& save_dir, const QString& image_format,
                                                     bool ocr_enabled, bool cloud_ocr);
  void _pump_batch_save_as_workers();
  void _start_batch_save_as_task(BatchSaveAsState& state, int task_idx);
  void _advance_batch_save_as(int task_idx, BatchSaveAsOutcomeKind outcome, const QString& detail = QString());
  void _sync_batch_save_as_progress_workers(BatchSaveAsState& state);
  void _finish_batch_save_as();
  // A file's worker has ended; its connections but the OCR flush go, and its thread is
  // awaited (bounded). Then its OCR cache is written once the flush has been delivered.
  void _retire_batch_save_as_worker(BatchSaveAsState& state, int task_idx);
  void _cancel_batch_save_as();
  void _close_batch_save_as_dialog_on_shutdown();
  void _trace_batch_setup(BatchSaveAsSetupDialog& dialog);

  ExportContext& _context;
  OcrController& _ocr;
  std::shared_ptr<SaveAsWorker> _save_as_worker;
  QPointer<SaveAsProgressDialog> _save_as_progress_dialog;
  std::shared_ptr<BatchSaveAsState> _batch_save_as_state;
  bool _batch_scanning = false;
  QPointer<BatchSaveAsProgressDialog> _batch_save_as_progress_dialog;
  // Running page-audio exports, each until its outcome has come and its thread has ended.
  std::set<std::shared_ptr<ExportPageAudioWorker>> _page_audio_export_workers;
  SaveAsLineDock* _line_dock = nullptr;  // child
  bool _trace_enabled = false;
  PandocConversionOptions _word_pandoc_options;
  SpeechVoiceSource _speech_voice_source;
  PageSpeechTextSource _page_speech_text_source;
  // The page-audio export whose page text is being read; an older one's text is dropped.
  quint64 _page_audio_text_request = 0;
  void _generate_page_audio_from(PDFPageWidget* widget, const std::shared_ptr<PDFDocument>& doc, int n,
                                 const SpeechText& text);
  std::shared_ptr<SpeechClient> _speech_client;
  bool _close_confirmed = false;  // the user chose to end a running export with the window
  struct CloseOutcome;
  struct CloseCancel;
  // The exports a close has cancelled, and whether the close still waits for them.
  std::unique_ptr<CloseCancel> _close_cancel;
  bool _close_waiting = false;
  // Disconnects and cancels every export, noting what each keeps, and closes their windows.
  void _cancel_exports_for_close();
  std::function<void(SaveAsExportRequest&)> _request_preparer;
  std::function<BatchSaveAsBuiltWorker(const BatchSaveAsWorkerSpec&)> _batch_worker_factory;
  std::function<void(QProgressDialog&)> _page_audio_progress_observer;
};
