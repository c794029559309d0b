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
#include <set>
#include <vector>

#include "export/save_as_page_scope.h"
#include "export/save_as_worker.h"

class ExportPageAudioWorker;
class PDFPageWidget;
class QProgressDialog;
class QWidget;
class SaveAsLineDock;
class SpeechClient;
struct SaveAsAudioResult;
struct SaveAsImageResult;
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

  // --- MP3 and images ---
  void save_as_mp3();
  void save_as_image();
  // The page menu's "生成音频": a 0-based page, or none for the current page and the pair shown.
  void generate_page_audio(PDFPageWidget* widget, std::optional<int> page_num);
  // Slot of the MP3 worker's fresh cloud results.
  void _on_save_as_merge_ocr_page_cache(const QString& filepath, int page, const OcrPageResult& result);
  // What the window gives these exports (read-aloud sits beside export, out of its reach):
  // the current voice, rate and volume, and a page's read-aloud text (no page: the pair).
  struct SpeechVoiceChoice {
    QString voice;
    QString rate = QStringLiteral("+0%");
    QString volume = QStringLiteral("+0%");
  };
  std::function<SpeechVoiceChoice()> current_speech_voice;
  std::function<QString(PDFPageWidget*, std::optional<int>)> page_speech_text;
  std::shared_ptr<SpeechClient> speech_client;  // empty: the local speech engine
  // Replaces the folder dialog: (title, start folder) -> chosen folder or empty.
  std::function<QString(const QString&, const QString&)> choose_directory_dialog;
  // Sees the page-audio progress window once it is shown (tests).
  std::function<void(QProgressDialog&)> on_page_audio_progress_shown;
  // Running page-audio exports, each until its outcome has come and its thread has ended.
  std::set<std::shared_ptr<ExportPageAudioWorker>> _page_audio_export_workers;
  QString _choose_save_file(const QString& title, const QString& default_path, const QString& filter);
  QString _choose_directory(const QString& title, const QString& start_dir);
  // The end handlers' messages.
  void _on_mp3_export_done(const SaveAsAudioResult& result);
  void _on_image_export_done(const SaveAsImageResult& result);
  // --- end of MP3 and images ---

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
