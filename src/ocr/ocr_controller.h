// The OCR side of the main window: the OCR settings, the per-document OCR switch and caches,
// the cloud client, the page-OCR workers and interactive page OCR. GUI thread only.
#pragma once

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "core/job_runner.h"
#include "ocr/cloud_ocr_types.h"
#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_config.h"
#include "ocr/ocr_config_file.h"
#include "ocr/ocr_page_job.h"
#include "platform/desktop_io.h"
#include "platform/screen_capture.h"

class ClientOCRService;
class OcrContext;
class OcrSettingsDialog;
class OcrTextResultDialog;
class PDFDocument;
class QDialog;
class ScreenshotCaptureWidget;
class ScreenshotSelectionWidget;

// Shown after this long, a modal wait covers a recognition the GUI thread asked for; the
// window takes no input from the start.
constexpr int OCR_MODAL_WAIT_SHOW_AFTER_MS = 400;
// Told when a recognition is asked for while another one waits.
inline const char* const OCR_BUSY_TEXT = "上一次OCR识别尚未结束，请等它完成后再试。";

// How a modal wait ended.
enum class ModalWaitOutcome {
  Done,       // the work ran to its end
  Failed,     // the work failed, could not start, or the application is closing
  Cancelled,  // the reader pressed 取消 (the work's result is dropped)
  Busy,       // another wait was running: nothing was started
};
// The OCR button's text when it has no icon.
inline const char* const OCR_BUTTON_TEXT = "OCR";
inline const char* const OCR_UNAVAILABLE_TEXT = "OCR功能不可用，请安装相关依赖库";
inline const char* const OCR_ERROR_BOX_TITLE = "OCR识别提示";
inline const char* const OCR_ERROR_FALLBACK_TEXT = "OCR识别失败";

// The copy toast stays this long.
constexpr int COPY_TEXT_TOAST_MS = 1200;
// The screen tools hide their window and let the desktop repaint this long before they read
// the screen, so their own veil is not in the picture.
constexpr int SCREENSHOT_HIDE_SETTLE_MS = 150;

// What a started page-text job is for: the page view it came from, the 0-based page and the
// document's filepath.
struct OcrPageTextRequest {
  QPointer<QWidget> widget;
  int page_num = 0;
  QString filepath;
};

// The text of the OCR error box: the message ("OCR识别失败" without one) and, for a quota
// message ("额度"), the day's usage and the remaining count when the answer carried them.
QString _ocr_error_dialog_text(const CloudOcrError& error_info);

// What a failed cloud recognition of a page tells the reader: "第{page_num + 1}页云端识别失败"
// with the kind of failure in Chinese and the service's message.
QString _page_cloud_ocr_failure_text(int page_num, const CloudOcrError& error);

// The OCR button's style sheet for the switch.
QString ocr_button_style(bool ocr_enabled);

class OcrController : public QObject {
  Q_OBJECT
 public:
  explicit OcrController(OcrContext& context, QObject* parent = nullptr);
  ~OcrController() override;

  OcrContext& context() { return _context; }

  // --- Settings ---
  // The one OcrConfig of the program; its defaults stand until the settings file is read.
  const OcrConfig& ocr_config() const { return _ocr_config; }
  // Read-aloud's and export's settings, read from the same file.
  const SpeechSettings& speech_settings() const { return _speech_settings; }
  const ExportSettings& export_settings() const { return _export_settings; }
  // Everything the settings file holds; set_settings changes memory only (the OCR switch
  // stays as it is), save_config_file writes it.
  OcrSettingsFile settings() const { return {_ocr_config, _speech_settings, _export_settings}; }
  void set_settings(const OcrSettingsFile& values);
  // Where the settings live (~/Documents/OLVEN/ocr_config.json unless a test moves it).
  void set_config_file(const QString& path) { _ocr_config_file = path; }
  // Reads the settings file over the defaults; never fails, never shows a dialog.
  void load_config_file();
  // Writes the settings file; a failure is only a console line.
  void save_config_file();
  // The OCR button: the settings dialog, or the warning when OCR is unavailable.
  void toggle_ocr_mode();
  // The OCR button's look from the switch.
  void update_ocr_button_label();
  // The modal "OCR设置" dialog (built, run, deleted).
  void show_ocr_settings_dialog();
  // The dialog of show_ocr_settings_dialog, built with its initial state and handlers.
  std::unique_ptr<OcrSettingsDialog> build_ocr_settings_dialog();
  // "关闭OCR": off for the current document, saved, accepted, re-rendered.
  void disable_ocr(QDialog* dialog);
  // "开启OCR": the controls' values stored, on for the current document, its cache loaded,
  // saved, accepted, re-rendered.
  void confirm_ocr_settings(QDialog* dialog, int dpi, bool column_detection, bool preserve_format,
                            const QString& cache_dir, const QString& tts_cache_dir, bool load_markdown_images,
                            bool tts_highlight_tracking, bool export_txt_page_markers);
  // The OCR folder changed in the dialog: the current document's map is dropped and loaded
  // again from the new folder.
  void reload_current_cache();

  // --- The per-document switch ---
  bool ocr_enabled() const { return _ocr_enabled; }
  // The switch of `doc`: the live one for the current tab's document, else the one remembered
  // for it (off when none was decided).
  bool ocr_enabled_for(const PDFDocument& doc) const;
  // The switch and the OCR button's look.
  void set_ocr_enabled(bool enabled);
  // A newly loaded document (before its page widget exists): decides, remembers and applies
  // its switch, and loads its OCR cache (once: the tab change that follows finds it loaded).
  void document_opened(PDFDocument* pdf_doc, const QString& source_format, const QString& filepath);
  // The same in two steps for the opening road, where the first page comes first: the cache
  // is loaded before the page widget; the decision (up to 40 pages' text layers) runs on a
  // job later and its switch is applied when it answers, unless a switch was set for the
  // document meanwhile; a document closed meanwhile gets nothing.
  void load_cache_on_open(const PDFDocument* pdf_doc, const QString& filepath);
  void decide_default_switch_in_background(const std::shared_ptr<PDFDocument>& pdf_doc, const QString& source_format,
                                           const QString& filepath);
  // The document's tab became current: its cache is loaded unless memory holds it, and its
  // remembered switch applied (none remembered: the switch stays).
  void document_shown(PDFDocument* pdf_doc);
  // The switch remembered for a document's filepath (none: not decided yet).
  void remember_document_switch(const QString& filepath, bool enabled);
  std::optional<bool> remembered_document_switch(const QString& filepath) const;

  // --- Caches: the window's operations; a path not given is the current tab's document ---
  OcrCacheState& ocr_cache() { return _ocr_cache; }
  const OcrCacheState& ocr_cache() const { return _ocr_cache; }
  // Whether memory holds the document's OCR cache under its normalised identity.
  bool is_cache_in_memory(const QString& filepath) const;
  // Under the current settings; source not given: "cloud" while the cloud session is active.
  QString cache_key(int page_num, const std::optional<QString>& filepath = std::nullopt,
                    const std::optional<QString>& ocr_source = std::nullopt) const;
  // Loads with the open document's fingerprint, so a same-named document's pages are never
  // taken for this one's. Nothing without a path.
  void load_cache_file(const std::optional<QString>& filepath = std::nullopt);
  bool save_cache_file(const std::optional<QString>& filepath = std::nullopt);
  OcrCacheMap cache_seed_for_export(const QString& filepath);
  void merge_page_result(const QString& filepath, int page_num, const OcrPageResult* one,
                         bool persist = true);
  // An export's fresh cloud result of one page, and an export's flush of every page result
  // it made (one save).
  void merge_export_page_result(const QString& filepath, int page_num, const OcrPageResult& one);
  void flush_export_page_results(const QString& filepath, const OcrPageResultItems& items);

  // --- Cloud client ---
  // The cloud OCR client, made once on first use while OCR_AVAILABLE holds; nullptr otherwise.
  ClientOCRService* client_ocr_service();

  // --- Page-OCR workers (read-aloud, extraction and copying start them) ---
  // Recognises one page of `pdf_doc` on a page-OCR worker, as extraction does, and stores it
  // in the OCR cache; then `done` gets the number of characters recognised, or `failed` the
  // message. Throws JobError for a document without a handle.
  void recognise_page_into_cache(PDFDocument* pdf_doc, int page_num, std::function<void(int chars)> done,
                                 std::function<void(const QString& message)> failed);
  // A "single" job for one page of `pdf_doc`, its OCR cache loaded first; require not given:
  // read-aloud's highlight tracking setting. No toolbar_progress: each caller sets it. Throws
  // JobError for a document without a handle.
  OcrPageJobSpec page_job_spec(PDFDocument* pdf_doc, int page_num,
                               std::optional<bool> require_highlight_rects = std::nullopt);
  // What a worker needs besides its spec: the page renderer and the cloud client factory.
  OcrPageJobServices page_job_services() const;
  // A worker for the spec, child of the controller, not started.
  OcrPlaybackExtractThread* new_page_worker(const OcrPageJobSpec& spec);
  // Deleted once its job has ended (at the next turn of the loop when it has).
  static void retire_page_worker(OcrPlaybackExtractThread* th);
  // Every receiver of extract_done, failed and toolbar_progress removed.
  static void disconnect_page_worker_signals(OcrPlaybackExtractThread* th);
  // The worker's toolbar progress shows on the thin line.
  void connect_progress_line(OcrPlaybackExtractThread* th);
  // The thin line under the tab bar.
  void show_progress_line(int value, int maximum, const QString& message);
  void hide_progress_line();
  // The text-extraction and page-copy jobs are dropped with their pending requests (the
  // window closes, or read-aloud starts its own OCR). A running one ends on the job runner
  // and its result goes nowhere.
  void retire_page_text_jobs();

  // --- Page text: "提取文字" and "复制文字" (ocr_page_text.cpp) ---
  // A page not given is the current page of the current tab's document.
  // `doc` is the document the request was made on (the page menu's), its view `anchor`; none:
  // the current tab's.
  void extract_text_to_file(std::optional<int> page_num = std::nullopt, PDFDocument* doc = nullptr,
                            QWidget* anchor = nullptr);
  // While the cloud session is active the page is recognised on a worker and its text goes
  // onto the clipboard when it answers.
  void copy_page_text(std::optional<int> page_num = std::nullopt, PDFDocument* doc = nullptr,
                      QWidget* anchor = nullptr);
  // The workers of a running extraction and copy (nullptr without one).
  OcrPlaybackExtractThread* extract_text_worker() const { return _extract_text_thread; }
  OcrPlaybackExtractThread* copy_text_worker() const { return _copy_page_text_thread; }
  // The window of a text result no program opened (nullptr without one).
  OcrTextResultDialog* text_result_dialog() const;
  // The "✓" over the anchor (else the current page view, else the window) for COPY_TEXT_TOAST_MS.
  void show_copy_text_toast(QWidget* anchor_widget = nullptr);
  QWidget* copy_text_toast() const { return _copy_text_success_toast; }

  // --- Region recognition and the screen tools (ocr_region.cpp) ---
  // Recognises an image (cloud proxy while the access token is set, else the local engine),
  // writes the text to pdf_viewer_ocr_result.txt and opens it, or says why not.
  void process_ocr_image(const QImage& img, const QString& log_prefix = QStringLiteral("OCR图像"));
  // One page's fragment rendered at the crop's scale: `page_rect` is the page's box and
  // `fragment_rect` the part wanted, both in pixels of the pixmap that shows the page. Only
  // the fragment is drawn. Null when nothing can be drawn.
  QImage render_page_crop(const std::shared_ptr<PDFDocument>& doc, int page_index, const QRect& page_rect,
                          const QRect& fragment_rect);
  // The screen tools: recognition of a dragged screen area, and a copy of it to the clipboard.
  void start_screenshot_selection();
  void start_screenshot_capture();
  // Runs `open_tool` once the menus are closed and the window under them has repainted.
  void _after_menus_have_closed(std::function<void()> open_tool);
  void process_screenshot_file(const QString& file_path);
  // The screen tools' windows while they are up (nullptr otherwise).
  ScreenshotSelectionWidget* screenshot_selection() const;
  ScreenshotCaptureWidget* screenshot_capture() const;

  // --- Interactive page OCR (GUI thread; recognition runs on the job runner under a modal wait) ---
  // The text of a page of the current tab's document, OCR cache first; empty on any failure.
  // A cached page answers at once, with no render and no wait; only `want_highlight_boxes`
  // (read-aloud) recognises a cached local page again for the boxes that the record lacks.
  // Of `doc`, the current tab's document when none is given.
  QString extract_text_with_ocr(int page_num, bool want_highlight_boxes = true, PDFDocument* doc = nullptr);
  QString extract_text_with_paddleocr(const QImage& img, const QString& language = QStringLiteral("CHN_ENG"));
  // The last cloud failure of the calls above (none after a success), for callers that must
  // tell "no text" from "the service failed".
  const std::optional<CloudOcrError>& last_cloud_error() const { return _last_cloud_error; }

  // --- Test seams ---
  // Makes the cloud clients (the window's and each worker page's).
  void set_cloud_client_factory(std::function<std::unique_ptr<ClientOCRService>()> factory) {
    _cloud_client_factory = std::move(factory);
  }
  // Local recognition (run_windows_ocr when empty).
  void set_local_ocr_engine(std::function<WindowsOcrOutput(const QImage&, bool preserve_text_format)> engine) {
    _local_ocr_engine = std::move(engine);
  }
  // The page renderer (render_pages when empty).
  void set_page_renderer(OcrPageRenderer renderer) { _page_renderer = std::move(renderer); }
  // The screen (grab_virtual_screen when empty), the desktop's opener and clipboard, and the
  // screen tools' settle time.
  void set_screen_grabber(ScreenGrabber grabber) { _screen_grabber = std::move(grabber); }
  const DesktopIo& desktop() const { return _desktop; }
  void set_desktop(DesktopIo desktop) { _desktop = std::move(desktop); }
  int screenshot_settle_ms() const { return _screenshot_settle_ms; }
  void set_screenshot_settle_ms(int ms) { _screenshot_settle_ms = ms; }

 private:
  std::shared_ptr<ClientOCRService> _create_client_ocr_service();
  std::optional<OcrSourceFingerprint> _fingerprint_for(const QString& filepath, const PDFDocument* doc = nullptr) const;
  void _hand_client_credentials(ClientOCRService& client) const;
  // The key of a document's switch: its filepath; none without a document or path.
  std::optional<QString> _doc_ocr_filepath(const PDFDocument* pdf_doc) const;
  bool _doc_default_enable_ocr(const PDFDocument* pdf_doc, const QString& source_format) const;
  // Remembers a newly opened document's default switch, applies it when `apply` and says so.
  void _set_doc_ocr_default(const PDFDocument* pdf_doc, const QString& filepath, bool on, bool apply);
  // Whether the cloud session is active (access token set and logged in).
  bool _cloud_session_active() const;
  // The current tab's document path; empty without one.
  QString _current_document_path() const;
  void _apply_ocr_result_highlight_rects(const QString& filepath, int page_num, const OcrPageResult* one);

  // Page text.
  // Writes the page's text into the temporary folder under _extracted_page_text_file_name and
  // opens it; false without text or path. A failed write throws; a failed open is a console line.
  bool _write_extracted_page_text_file(const QString& pdf_filepath, int page_num, const QString& text);
  void _extract_text_to_file_ocr_async(PDFDocument* doc, QWidget* current_widget, int page_num);
  void _copy_page_text_in_background(PDFDocument* doc, QWidget* current_widget, int page_num);
  // The workers' outcomes; anything from a worker but the one held for the action is ignored.
  void _on_extract_text_to_file_ocr_finished(OcrPlaybackExtractThread* sender, const OcrJobResult& result);
  void _on_extract_text_to_file_ocr_failed(OcrPlaybackExtractThread* sender, const QString& msg);
  void _on_copy_page_text_ocr_finished(OcrPlaybackExtractThread* sender, const OcrJobResult& result);
  void _on_copy_page_text_ocr_failed(OcrPlaybackExtractThread* sender, const QString& msg);
  // Opens a written text file with the default program; when none opens it, the text and the
  // file's path are shown in a window of our own, so the result always reaches the reader.
  void _open_text_result(const QString& title, const QString& path, const QString& text);
  void _dismiss_copy_text_success_toast();
  // The page's text layer, trimmed; empty when it has none or cannot be read.
  static QString _page_text_layer(const PDFDocument& doc, int page_num);
  void _start_page_text_job(bool copying, PDFDocument* doc, QWidget* current_widget, int page_num);
  void _drop_page_text_job(bool copying);
  // The wait window of a background copy or extraction, with its 取消; it shows a moment
  // after the start (the thin line shows at once) and goes with the job.
  void _show_page_text_wait(bool copying, int page_num);
  void _close_page_text_wait();
  // The user's 取消: the job stops and nothing it found is stored.
  void cancel_page_text_job();
  void _on_page_text_failed(bool copying, OcrPlaybackExtractThread* sender, const QString& msg);
  void _on_page_text_finished(bool copying, OcrPlaybackExtractThread* sender, const OcrJobResult& result);
  void _put_text_on_clipboard(const QString& text, QWidget* anchor, int page_num);

  // Region recognition.
  int _ocr_dpi_for_crop() const;

  // Interactive page OCR.
  QString _extract_text_with_paddleocr_standard(const QImage& img, const QString& language = QStringLiteral("CHN_ENG"),
                                                const QString& ocr_route = QStringLiteral("page"));
  QString _extract_text_with_proxy_ocr_standard(const QImage& img, const QString& language = QStringLiteral("CHN_ENG"));
  QString _apply_ocr_text_formatting(const QString& text) const;
  void _show_ocr_error_dialog(const CloudOcrError& error_info);
  // Runs `work` on the job runner in a nested event loop: the window takes no input from the
  // start and the wait dialog shows after OCR_MODAL_WAIT_SHOW_AFTER_MS. Not re-entered: a
  // second call while one waits returns Busy at once. A caller holds no raw widget or
  // document pointer across it: anything may close meanwhile.
  ModalWaitOutcome _run_with_modal_wait(const QString& label, const std::function<void(const CancelToken&)>& work);
  // How the last wait of the calls above ended (Done when none ran).
  ModalWaitOutcome _last_modal_wait_outcome() const { return _last_modal_wait; }
  // A cloud answer's text; a failure is remembered, printed and shown, an empty answer printed
  // as `nothing_found`.
  QString _take_cloud_result(const CloudOcrResult& result, const QString& nothing_found);
  // The current document and the asked page (else its current one); false, with the warning
  // shown, when there is no document or the page is out of range.
  // `*doc` given: that document (it must still be open), else the current tab's.
  bool _asked_page_of_current_document(std::optional<int> page_num, PDFDocument** doc, int* page);

  OcrContext& _context;
  QString _ocr_config_file;
  OcrConfig _ocr_config;
  SpeechSettings _speech_settings;
  ExportSettings _export_settings;
  OcrCacheState _ocr_cache;
  bool _ocr_enabled = false;
  QHash<QString, bool> _doc_ocr_enabled;  // filepath -> remembered switch
  // The document the open settings dialog was opened on (its filepath); none while closed.
  std::optional<QString> _settings_document;
  // That document, else (a dialog driven without show_ocr_settings_dialog) the current tab's.
  QString _settings_dialog_document() const;
  std::function<std::unique_ptr<ClientOCRService>()> _cloud_client_factory;
  std::function<WindowsOcrOutput(const QImage&, bool preserve_text_format)> _local_ocr_engine;
  OcrPageRenderer _page_renderer;
  QPointer<OcrPlaybackExtractThread> _extract_text_thread;
  std::optional<OcrPageTextRequest> _extract_text_pending;
  QPointer<OcrPlaybackExtractThread> _copy_page_text_thread;
  QPointer<QDialog> _page_text_wait;
  std::optional<OcrPageTextRequest> _copy_page_text_pending;
  QPointer<QWidget> _copy_text_success_toast;
  QPointer<OcrTextResultDialog> _text_result_dialog;
  QPointer<ScreenshotSelectionWidget> _screenshot_widget;
  QPointer<ScreenshotCaptureWidget> _screenshot_capture_widget;
  quint64 _screen_tool_request = 0;  // the last tool asked for; an earlier pending one is dropped
  ScreenGrabber _screen_grabber;
  DesktopIo _desktop;
  int _screenshot_settle_ms = SCREENSHOT_HIDE_SETTLE_MS;
  std::shared_ptr<ClientOCRService> _client_ocr_service;  // made on first use
  bool _client_ocr_service_made = false;
  bool _in_modal_wait = false;
  ModalWaitOutcome _last_modal_wait = ModalWaitOutcome::Done;
  std::optional<CloudOcrError> _last_cloud_error;
};
