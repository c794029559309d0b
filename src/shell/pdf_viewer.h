// The main window: the tabs, the toolbar, the shell's own services and one controller per
// subsystem, each of which reaches the window through its own context.
#pragma once

#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/job_runner.h"
#include "core/json_file.h"
#include "core/view_state.h"
#include "readaloud/readaloud_context.h"
#include "shell/gui_stall_monitor.h"
#include "shell/open_plan.h"
#include "shell/recent_files.h"
#include "shell/ui_watchdog.h"
#include "shell/window_export_line.h"
#include "shell/window_ocr_status.h"
#include "shell/window_page_menu.h"
#include "shell/window_readaloud_toolbar.h"
#include "view/page_view_host.h"
#include "view/pdf_page_widget.h"
#include "core/program_icon.h"
#include "platform/widget_prompts.h"
#include "aipanel/ai_panel_host.h"
#include "export/export_context.h"
#include "ocr/ocr_context.h"
#include "print/print_host.h"
#include "search/search_context.h"

class AIPanelController;
class ExportController;
class OcrController;
class PrintController;
class PageMenu;
class AutoCloseComboBox;
class BlockedCloseFilter;
class ContentWithFloatingAIContainer;
class CustomTabWidget;
class GlobalHotkeys;
class PageNavSpinBox;
class QDialog;
class QDragEnterEvent;
class QDropEvent;
class QHBoxLayout;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;
class QWheelEvent;
class ReadAloudController;
class SearchController;
class TTSSystem;
class ZoomComboBox;
class ZoomWheelController;
class DocumentOpenQueue;
struct UpdateCheckOutcome;

constexpr const char* READING_POSITIONS_FILE_NAME = "OLVEN_reading_positions.json";
constexpr int READING_POSITION_SAVE_DELAY_MS = 3000;
// How long the window's exit waits, in all, for background jobs to see their cancel.
constexpr int EXIT_JOB_WAIT_BOUND_MS = 1500;
// What waits for a start's first page waits this long at most (a document that shows none).
constexpr int START_FIRST_PAGE_WAIT_MS = 5000;
// How long a document loaded ahead at start-up waits for its opening.
constexpr int OPEN_AHEAD_CLAIM_WAIT_MS = 15000;
// What a newly opened document does after its page is drawn waits this long at most.
constexpr int FIRST_DRAW_WAIT_MS = 2000;

// One context per controller: an operation several of them ask for has one name and one
// implementation here.
class PDFViewer : public QMainWindow, public OcrContext, public ReadAloudContext, public SearchContext,
                  public ExportContext, public PageViewHost, public AIPanelHost, public PrintHost {
  Q_OBJECT
 public:
  explicit PDFViewer(QWidget* parent = nullptr);
  // A window whose start opens `start_documents` (the command line's): the first of them, a
  // PDF, loads on a job while the window is built; its opening, when its time comes, shows
  // what that load gave.
  explicit PDFViewer(const QStringList& start_documents, QWidget* parent = nullptr);
  ~PDFViewer() override;

  // The controllers, for the shell's own parts and its tests.
  OcrController& ocr_controller();
  ReadAloudController& readaloud_controller();
  SearchController& search_controller();
  ExportController& export_controller();

  // --- What the controllers see of the window ---
  PDFDocument* current_document() const override;
  ViewState view_of(const PDFDocument& doc) const override;
  PDFDocument* document_for_path(const QString& filepath) const override;
  QList<PDFDocument*> open_documents() const override;
  // The window's message boxes and dialogs; tests put a fake in their place with use_prompts.
  UserPrompts& prompts() override { return *_prompts; }
  void use_prompts(UserPrompts& prompts) { _prompts = &prompts; }
  bool is_cloud_logged_in() const override;
  CloudOcrCredentials cloud_credentials() const override { return cloud_ocr_environment(); }
  PDFPageWidget* get_current_pdf_widget() const override;
  PDFPageWidget* find_pdf_widget_by_filepath(const QString& filepath) const override;
  QList<PDFPageWidget*> open_pdf_widgets() const override;
  TTSSystem* tts_system() override;
  bool has_tts_system() const { return _tts_system != nullptr; }
  // Re-syncs the toolbar with the current tab.
  void update_toolbar_for_current_tab() override;
  void update_window_title() override;

  // --- OCR: the redraw after the switch, the button and the progress line ---
  void rerender_current_page() override;
  OcrStatusSink* ocr_status() override { return &_ocr_status; }
  void release_tts_system() override;

  // --- Read-aloud: the toolbar, tabs and reading positions ---
  WindowReadAloudToolbar& readaloud_toolbar() override { return _readaloud_toolbar; }
  // Brings the tab of the document being read to the front, unless a dialog or menu the
  // user has open (modal, a popup menu, the find dialog) belongs to the current tab: then the
  // tab follows once it has closed (the page view still moves meanwhile).
  void make_tab_current(PDFPageWidget* widget) override;
  // The tab the reading waits to bring to the front (nullptr when none waits).
  PDFPageWidget* tab_waiting_for_reading() const { return _tab_wanted_by_reading.data(); }
  // The document key of a path (absolute, normalised, lower-cased).
  QString reading_position_key_of(const QString& filepath) const override;
  std::optional<QString> reading_position_voice(const QString& filepath) const override;
  void set_reading_position_voice(const QString& filepath, const QString& voice) override;
  // Records a tab's position in memory (no file write); never fails.
  void remember_reading_position(PDFPageWidget* widget) override;
  // Writes the whole file atomically; never fails.
  void save_reading_positions() override;

  // --- Search and cache clearing: read-aloud's playback ---
  bool is_playing() const override;
  std::optional<QString> playing_filepath() const override;
  void stop_tts_playback() override;
  void cancel_speech_syntheses(const std::function<bool(const QString& cache_file_name)>& names) override;

  // --- Exports: the line a minimised export docks into ---
  ExportLineSink* export_line() override { return &_export_line; }

  // --- Tabs and start page ---
  CustomTabWidget* tabs() const { return tab_widget; }
  bool has_open_file(const QString& filepath) const { return open_files.contains(filepath); }
  // Adds a loaded document's tab and makes it current: the opening road's last step, and the
  // first of tests that skip the road.
  void add_document_tab(PDFPageWidget* page);
  void on_tab_changed(int index);
  void show_default_view();
  // The start opens documents: what waits for the start waits for their first page too.
  void set_start_opens_documents();
  // Runs `fn` once the start is over: the window is on screen and, when the start opens
  // documents, their first page is painted (or START_FIRST_PAGE_WAIT_MS have passed).
  void after_start(std::function<void()> fn);

  // --- Update check ---
  const QString& current_version() const { return _current_version; }
  // The timer of the periodic check.
  const QTimer* update_check_timer() const { return _update_check_timer; }
  // The version service's base address (OLVEN_VERSION_SERVICE_URL by default) and the
  // request's limit.
  void set_version_service_url(const QString& url) { version_service_url = url; }
  void set_update_check_timeout_ms(int ms) { update_check_timeout_ms = ms; }
  // Starts a check on the job runner unless one is running.
  void check_for_updates();
  bool is_update_check_running() const;
  void show_update_dialog(const QString& new_version, const QString& release_notes, const QString& download_url,
                          bool force_update);
  // The dialog, built but not shown (show_update_dialog runs it modally).
  QDialog* build_update_dialog(const QString& new_version, const QString& release_notes,
                               const QString& download_url, bool force_update);
  void download_update(const QString& download_url, QDialog* dialog);

  // --- Heartbeat and watchdog ---
  bool is_ui_ticking() const;
  bool is_watchdog_running() const;
  // The clock of the heartbeat and the hotkey debounce; tests put a fake in its place.
  void set_monotonic_clock(MonotonicClock clock) { _monotonic_clock = std::move(clock); }

  // --- Opening documents and recent files ---
  const QStringList& recent_file_list() const { return recent_files; }
  // Opens a document into a new tab, or makes its tab current: every way of opening ends here.
  // The conversion and the loading run on a job; `finished` is called once the opening is over
  // (shown, refused, cancelled). A second opening of a document still opening brings its
  // progress window to the front and finishes with the first.
  void open_pdf_file(const QString& path, std::function<void()> finished = {});
  // Whether an opening is under way (converting or loading).
  bool is_opening() const { return !_openings.empty(); }
  // Whether the document loaded ahead for `path` has its answer, not shown yet.
  bool is_loaded_ahead(const QString& path) const;
  // Whether that document's first page is drawn, waiting for its opening.
  bool is_first_page_drawn_ahead(const QString& path) const;
  void open_pdf();
  // Opens several documents one after the other, in the order given: each starts when the
  // one before has finished, and at least 300 ms after that one started.
  void open_pdf_files_staggered(const QStringList& paths);
  // Tells in one warning box about documents asked for (command line, hand-over) that do not
  // exist; nothing for an empty list.
  void show_missing_documents(const QStringList& paths);
  void on_file_btn_click();
  void show_file_menu();
  void load_recent_files();
  void save_recent_files();
  void add_to_recent_files(const QString& filepath);
  void update_recent_files_list();
  void open_recent_file(const QString& filepath);

  // --- Toolbar: the strip and its 25 controls ---
  // The controls the toolbar helpers set and tests press.
  struct ToolbarControls {
    QWidget* container;
    QPushButton* open_btn;
    QPushButton* search_doc_btn;
    PageNavSpinBox* page_spinbox;
    QLabel* total_pages_label;
    ZoomComboBox* zoom_combo;
    QPushButton* play_btn;
    QPushButton* stop_btn;
    QSlider* rate_slider;
    QLabel* rate_label;
    QSlider* progress_slider;
    QLabel* progress_time_label;
    AutoCloseComboBox* voice_combo;
    QPushButton* ocr_btn;
    QPushButton* search_books_btn;
  };
  ToolbarControls toolbar() const;
  QWidget* create_toolbar_container();
  void add_toolbar_controls();
  void set_button_styles();
  // The toolbar's routes to the current page widget.
  void goto_page(int page_num);
  void zoom_out_clicked();
  void zoom_in_clicked();
  void zoom_changed(const QString& text);
  void on_continuous_btn_clicked();
  void on_single_dual_btn_clicked();
  void on_rotate_left_clicked();
  void on_rotate_right_clicked();

  // --- Reading positions ---
  const QString& reading_positions_path() const { return reading_positions_file; }
  void set_reading_positions_file(const QString& path) { reading_positions_file = path; }
  // The entries in memory, by document key.
  const OrderedJson& reading_position_entries() const { return reading_positions; }
  // Fills the entries (and the last voice) from the file; never fails.
  void load_reading_positions();
  // Applies the document's saved entry to a newly opened, fitted tab; false when there is
  // none (the opening road then renders the first page itself).
  bool restore_reading_position(PDFPageWidget* widget);

  // --- Keyboard, hotkeys and fullscreen ---
  bool is_fullscreen() const { return _is_fullscreen; }
  // The window state saved when fullscreen started; none outside fullscreen.
  const std::optional<Qt::WindowStates>& state_before_fullscreen() const { return _fullscreen_prev_state; }
  const QSet<int>& registered_hotkey_ids() const { return _viewer_hotkeys_registered; }
  // The ids a delivery is dispatched for.
  QList<int> dispatched_hotkey_ids() const { return _hotkey_id_dispatch.keys(); }
  // Whether a delivery of the id has passed the debounce.
  bool has_delivered_hotkey(int id) const { return _hk_last_by_id.contains(id); }
  int esc_exit_fullscreen_hotkey_id() const { return _esc_exit_fullscreen_hotkey_id; }
  // Gives up every held hotkey until the window is active again.
  void unregister_viewer_hotkeys();
  void toggle_fullscreen();
  void enter_fullscreen() override;
  void exit_fullscreen() override;
  void hide_toolbar();
  void show_toolbar();
  void hide_tab_bar();
  void show_tab_bar();

  // --- Wheel zoom and background high-quality renders ---
  // The gesture's state, its three timers and the background renders; made on first use.
  ZoomWheelController* zoom_wheel_controller() override;
  QSpinBox* page_box() override;
  QComboBox* zoom_box() override;
  // A Ctrl+wheel event over the current tab's page view.
  void handle_zoom_wheel(QWheelEvent* event);

  // --- Calls of the tab widget into the subsystems ---
  // A tab is closing: the document is no longer open, its reading position is written and
  // its playback stops.
  void on_pdf_file_closed(const QString& filepath);
  // Asks for confirmation and deletes the document's OCR, speech and search caches.
  void clear_disk_cache_for_tab_pdf_doc(const std::shared_ptr<PDFDocument>& pdf_doc);

  // --- Printing (pdf_viewer_print.cpp) ---
  PrintController& print_controller() { return *_print_controller; }
  std::shared_ptr<PDFDocument> current_print_document() override;
  int current_print_page() const override;
  // A termination signal's close: nothing is asked, a running print is cancelled.
  void close_for_termination();

  // --- The page context menu (pdf_viewer_pagemenu.cpp) ---
  PageMenu& page_menu() { return *_page_menu; }
  void show_page_context_menu(PDFPageWidget* widget, const QPoint& position, std::optional<PageIndex> clicked_page) override;

  // --- The AI side panel (pdf_viewer_aipanel.cpp) ---
  AIPanelController& ai_panel_controller() { return *_ai_panel_controller; }
  QWidget* content_area() override;
  QWidget* main_content() override { return main_content_widget; }
  QAbstractButton* ai_toolbar_button() override;
  QAbstractButton* search_books_toolbar_button() override;
  QMenu* open_file_menu() override { return _file_menu; }
  void refresh_compact_toolbar() override { _refresh_tts_toolbar_compact_visibility(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // The window's own widgets and state, seen only by its own files.
  CustomTabWidget* tab_widget = nullptr;
  QSet<QString> open_files;
  QWidget* toolbar_container = nullptr;
  QString _current_version;
  QTimer* _update_check_timer = nullptr;
  QString version_service_url;
  int update_check_timeout_ms;
  QTimer* _ui_tick_timer = nullptr;
  std::unique_ptr<UiWatchdog> _watchdog_thread;
  MonotonicClock _monotonic_clock;
  QStringList recent_files;
  QString reading_positions_file;
  OrderedJson reading_positions = OrderedJson::object();
  bool _is_fullscreen = false;
  std::optional<Qt::WindowStates> _fullscreen_prev_state;
  using ViewerHotkeyOperation = void (PDFViewer::*)();
  QSet<int> _viewer_hotkeys_registered;
  QHash<int, ViewerHotkeyOperation> _hotkey_id_dispatch;
  // Monotonic time (seconds) of the last accepted delivery of each hotkey id.
  QHash<int, double> _hk_last_by_id;
  int _esc_exit_fullscreen_hotkey_id = 0;  // base + 27, set by init_ui
  ContentWithFloatingAIContainer* content_container = nullptr;
  QWidget* main_content_widget = nullptr;
  double _last_ui_tick_monotonic = 0;
  bool _ui_last_tick_gap_warned = false;
  ThreadSchedStat _last_ui_tick_sched;  // the GUI thread's scheduler statistics at that tick
  bool _last_ui_tick_sched_ok = false;
  std::shared_ptr<UiHeartbeatState> _heartbeat_state;
  int max_recent_files = MAX_RECENT_FILES;
  QMenu* _file_menu = nullptr;
  DocumentOpenQueue* _open_queue = nullptr;
  QHBoxLayout* toolbar_layout = nullptr;
  QPushButton* open_btn = nullptr;
  QPushButton* search_doc_btn = nullptr;
  PageNavSpinBox* page_spinbox = nullptr;
  QLabel* total_pages_label = nullptr;
  ZoomComboBox* zoom_combo = nullptr;
  QPushButton* play_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QSlider* rate_slider = nullptr;
  QLabel* rate_label = nullptr;
  QLabel* progress_label = nullptr;
  QSlider* progress_slider = nullptr;
  QLabel* progress_time_label = nullptr;
  AutoCloseComboBox* voice_combo = nullptr;
  QPushButton* ocr_btn = nullptr;
  QPushButton* ai_btn = nullptr;
  QPushButton* print_btn = nullptr;
  QPushButton* zoom_out_btn = nullptr;
  QPushButton* zoom_in_btn = nullptr;
  QPushButton* fullscreen_btn = nullptr;
  QPushButton* continuous_btn = nullptr;
  QPushButton* single_dual_btn = nullptr;
  QPushButton* rotate_left_btn = nullptr;
  QPushButton* rotate_right_btn = nullptr;
  QLabel* rate_caption_label = nullptr;
  QPushButton* search_books_btn = nullptr;
  QString _icon_continuous_path, _icon_paged_path, _icon_single_path, _icon_double_path;
  QString _icon_play_path, _icon_pause_path, _icon_stop_path;
  QTimer* _position_save_timer = nullptr;
  QString _position_seen;  // the document, page and mode last scheduled for
  // The key filter that stands in for system hotkeys; made on first registration.
  GlobalHotkeys* _viewer_hotkey_layer = nullptr;

  void init_ui();
  void _mark_ui_tick();
  void _publish_heartbeat_state();
  void _on_update_found(const QString& latest_version, const QString& release_notes, const QString& download_url,
                        bool force_update);
  // The toolbar follows a page view's state (the current tab's only).
  void _follow_page_view(PDFPageWidget* widget, ViewChanges changes);
  void _refresh_tts_toolbar_compact_visibility();
  // The strip's width with every control shown at its size.
  int _toolbar_full_width() const;
  // The page box wide enough for every page number of the document.
  void _fit_page_box_to_page_count(int page_count);
  // After the current tab's page (or view mode) changed: the positions are recorded and
  // written once it has stayed READING_POSITION_SAVE_DELAY_MS, so a crash loses at most that.
  void _schedule_reading_position_save();
  void _refit_current_pdf_after_fullscreen();
  void _ensure_maximized_after_fullscreen_exit();
  void _register_viewer_hotkeys();
  void _register_esc_exit_fullscreen_hotkey();
  void _unregister_esc_exit_fullscreen_hotkey();
  void _resume_viewer_hotkeys_if_needed();
  GlobalHotkeys* _ensure_viewer_hotkey_layer();
  // Runs the operation of one delivered hotkey unless the debounce drops it.
  void _deliver_viewer_hotkey(int hid, ViewerHotkeyOperation operation);
  // The method a hotkey table row names; nullptr for an unknown name.
  static ViewerHotkeyOperation _viewer_hotkey_operation(const char* name);
  void _hotkey_f3_dual();
  void _hotkey_f4_fit_height();
  void _hotkey_f5_fit_width();
  void _hotkey_f11_fs();
  void _hotkey_escape();
  void _hotkey_prev_page();
  void _hotkey_next_page();
  void _on_update_check_done(JobId id, const UpdateCheckOutcome& outcome);
  void _shutdown_workers_for_exit();

  // Routes of the toolbar, the keys and the file menu to the subsystems' controllers
  // (pdf_viewer_routes.cpp and the files of each subsystem's window side).
  void print_with_dialog();
  void search_current_document();
  void goto_next_search_result();
  void goto_prev_search_result();
  void toggle_tts_playback();
  void on_rate_changed(int value);
  void on_progress_slider_pressed();
  void on_progress_slider_released();
  void on_progress_slider_changed(int value);
  void on_voice_changed(int index);
  void _refresh_rate_slider_enabled_state();
  void _restore_doc_voice_on_tab(PDFDocument* pdf_doc);
  void _stop_engine_audio();
  // Whether a dialog or menu of the current tab is open, which the reading must not take away.
  bool _tab_held_from_reading() const;
  // Polled while a tab waits for the reading: brings it to the front once nothing holds it.
  void _follow_reading_after_hold();
  QPointer<PDFPageWidget> _tab_wanted_by_reading;
  QTimer* _tab_hold_poll = nullptr;
  std::shared_ptr<TTSSystem> _create_tts_system(const QString& cache_dir);
  void open_search_books_site();
  void _on_search_books_btn_context_menu(const QPoint& pos);
  void toggle_ai_panel();
  void _on_ai_btn_context_menu(const QPoint& pos);
  void _load_ai_config();
  QWidget* _get_ai_panel();
  void _update_ai_panel_geometry();
  // Runs `fn` once the window has painted the page widget's first page (or after
  // FIRST_DRAW_WAIT_MS).
  void _after_first_draw(PDFPageWidget* page_widget, std::function<void()> fn);
  // Openings under way, by absolute path.
  struct Opening;
  // Starts the opening of a PDF ahead of its time: nothing of it is shown (nor its progress
  // window) until open_pdf_file asks for it; one never asked for goes after
  // OPEN_AHEAD_CLAIM_WAIT_MS.
  void _open_ahead(const QString& path);
  // The plan's job, its answers going to the opening of its path.
  JobId _start_opening_job(const OpenPlan& plan);
  std::map<QString, std::shared_ptr<Opening>> _openings;
  std::unique_ptr<BlockedCloseFilter> _blocked_close_filter;
  void _on_opening_progress(const QString& path, JobId id, const JobProgress& progress);
  void _on_opening_done(const QString& path, JobId id, OpenOutcome outcome);
  void _on_opening_failed(const QString& path, JobId id, const JobFailure& failure);
  // Cancels the opening's job and forgets it: what the job answers later is dropped.
  void _cancel_opening(const QString& path, JobId id);
  // Forgets the opening (its progress window goes) and tells those waiting for it.
  void _end_opening(const QString& path);
  // The window closes: every opening's job stops (a conversion child is ended) and what they
  // answer later is dropped; nobody waiting is told.
  void _cancel_all_openings();
  // The first page drawn while the document waited for its opening: drawn, or still drawing.
  struct FirstPageAhead {
    std::optional<PagedRenderOutcome> drawn;
    JobId job = 0;
    std::shared_ptr<PagedRenderMailbox> mailbox;
    PagedRenderAsk ask;
  };
  void _show_opened_document(const std::shared_ptr<PDFDocument>& doc, FirstPageAhead ahead);
  // The page widget that took a first page still drawing as its own request, and that job.
  JobId _first_page_drawing_job = 0;
  QPointer<PDFPageWidget> _first_page_drawing_view;
  // A document loaded ahead of its opening has its first page drawn on a job meanwhile, at
  // the size its tab will have, unless it has a reading position to go back to.
  void _draw_first_page_ahead(Opening& opening);
  QString _ai_panel_current_url() const;
  void save_as_word();
  void save_as_txt();
  void save_as_markdown();
  void save_as_html();
  void save_as_mp3();
  void save_as_image();
  void batch_save_as();
  void _shutdown_save_as_on_main_close();

  WidgetPrompts _window_prompts{this};
  UserPrompts* _prompts = &_window_prompts;
  WindowOcrStatus _ocr_status{*this};
  WindowExportLine _export_line{*this};
  WindowPageMenuHost _page_menu_host{*this};
  WindowReadAloudToolbar _readaloud_toolbar{*this};
  AIPanelController* _ai_panel_controller = nullptr;  // child of this window
  std::unique_ptr<PrintController> _print_controller;
  std::unique_ptr<OcrController> _ocr;
  std::unique_ptr<ReadAloudController> _readaloud;
  std::shared_ptr<TTSSystem> _tts_system;  // made on first use by tts_system()
  PageMenu* _page_menu = nullptr;  // child of this window
  std::unique_ptr<SearchController> _search;
  std::unique_ptr<ExportController> _export_controller;
  ZoomWheelController* _zoom_wheel = nullptr;  // child of this window
  JobSlot _update_check_job;
  bool _application_quitting = false;
  bool _shutdown_done = false;
  bool _closing_for_termination = false;
  bool _start_opens_documents = false;
  bool _start_guide_deferred = false;
  // The start page, when it is the only tab, gets its guide (a start that opened nothing).
  void _fill_shown_start_page();
};
