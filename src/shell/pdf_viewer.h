// The main window: the hub that every feature calls back into, holding every feature's state.
#pragma once

#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "aipanel/aipanel_window_state.h"
#include "core/json_file.h"
#include "export/export_window_state.h"
#include "ocr/ocr_window_state.h"
#include "readaloud/readaloud_window_state.h"
#include "shell/recent_files.h"
#include "shell/ui_watchdog.h"

class AutoCloseComboBox;
class PageNavSpinBox;
class QDialog;
class QDragEnterEvent;
class QDropEvent;
class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class ZoomComboBox;
class QThread;
class QTimer;
class QVBoxLayout;
class ClientOCRService;
class ContentWithFloatingAIContainer;
class CustomTabWidget;
class PDFDocument;
class PDFPageWidget;
class TTSSystem;
class UpdateCheckWorker;
class DocumentOpenQueue;

constexpr const char* READING_POSITIONS_FILE_NAME = "OLVEN_reading_positions.json";

// The window icon beside the program: images/logo.ico, else images/favicon.ico, else empty.
QString program_icon_path(const QString& program_dir);

class PDFViewer : public QMainWindow {
  Q_OBJECT
 public:
  explicit PDFViewer(QWidget* parent = nullptr);
  ~PDFViewer() override;

  // --- Shell ---
  CustomTabWidget* tab_widget = nullptr;
  QSet<QString> open_files;
  QSet<QString> _opening_paths;
  QWidget* toolbar_container = nullptr;
  ContentWithFloatingAIContainer* content_container = nullptr;
  QWidget* main_content_widget = nullptr;
  QString current_version;
  QTimer* update_check_timer = nullptr;
  QPointer<UpdateCheckWorker> _update_worker;
  // The version service's base address (OLVEN_VERSION_SERVICE_URL) and the request's limit.
  QString version_service_url;
  int update_check_timeout_ms;

  QStringList recent_files;
  int max_recent_files = MAX_RECENT_FILES;
  QString reading_positions_file;
  OrderedJson reading_positions = OrderedJson::object();

  // Heartbeat and watchdog.
  double _last_ui_tick_monotonic = 0;
  bool _ui_last_tick_gap_warned = false;
  QTimer* _ui_tick_timer = nullptr;
  std::shared_ptr<UiHeartbeatState> _heartbeat_state;
  std::unique_ptr<UiWatchdog> _watchdog_thread;
  MonotonicClock _monotonic_clock;

  // --- Other features' state ---
  ReadAloudWindowState readaloud;
  OcrWindowState ocr;
  ExportWindowState save_as;
  AIPanelWindowState ai;

  // --- Offered to every subsystem ---
  // The page widget of the current tab; nullptr while the start page is shown.
  PDFPageWidget* get_current_pdf_widget() const;
  // The first tab (in tab order) whose document has this filepath.
  PDFPageWidget* find_pdf_widget_by_filepath(const QString& filepath) const;
  // The one speech engine, made on first use; a failure to make it reaches the caller and
  // the next call tries again.
  TTSSystem* tts_system();
  // The cloud OCR client, made on first use when OCR_AVAILABLE holds.
  ClientOCRService* client_ocr_service();
  void update_window_title();
  void on_tab_changed(int index);
  void show_default_view();
  // Re-syncs the toolbar with the current tab.
  void update_toolbar_for_current_tab();
  // Opens a document into a new tab, or makes its tab current.
  void open_pdf_file(const QString& path);

  // --- Update check ---
  void check_for_updates();
  void _on_update_found(const QString& latest_version, const QString& release_notes, const QString& download_url,
                        bool force_update);
  void show_update_dialog(const QString& new_version, const QString& release_notes, const QString& download_url,
                          bool force_update);
  // The dialog, built but not shown (show_update_dialog runs it modally).
  QDialog* build_update_dialog(const QString& new_version, const QString& release_notes,
                               const QString& download_url, bool force_update);
  void download_update(const QString& download_url, QDialog* dialog);

  // --- Heartbeat ---
  void _mark_ui_tick();

  // --- Entry points of other subsystems called by the shell ---
  void on_pdf_file_closed(const QString& filepath);
  void _restore_doc_voice_on_tab(PDFDocument* pdf_doc);
  void _stop_engine_audio();
  void update_progress();
  std::shared_ptr<TTSSystem> _create_tts_system(const QString& cache_dir);
  bool _is_ocr_cache_in_memory(const QString& filepath) const;
  void _load_ocr_cache_from_file(const QString& filepath);
  void _restore_doc_ocr_on_tab(PDFDocument* pdf_doc);
  void _load_ocr_config();
  QString _tts_cache_dir_setting() const;
  std::shared_ptr<ClientOCRService> _create_client_ocr_service();
  void clear_disk_cache_for_tab_pdf_doc(const std::shared_ptr<PDFDocument>& pdf_doc);
  void _shutdown_save_as_on_main_close();
  void _load_ai_config();
  QWidget* _get_ai_panel();
  void _update_ai_panel_geometry();
  QString _ai_panel_current_url() const;

  // --- Opening documents, the toolbar and recent files ---
  QMenu* _file_menu = nullptr;
  // Opening: every way of opening a document ends here.
  void open_pdf();
  // Opens several documents one after the other, in the order given: each starts when the
  // one before has finished, and at least 300 ms after that one started.
  void open_pdf_files_staggered(const QStringList& paths);
  DocumentOpenQueue* _open_queue = nullptr;
  void on_file_btn_click();
  void show_file_menu();
  void load_recent_files();
  void save_recent_files();
  void add_to_recent_files(const QString& filepath);
  void update_recent_files_list();
  void open_recent_file(const QString& filepath);
  // Shows a message box (tests replace it to record instead of blocking).
  std::function<void(const QString& kind, const QString& title, const QString& text)> _message_box_hook;
  void _show_message(const QString& kind, const QString& title, const QString& text);

  // The toolbar strip and its 25 controls (GUI thread only).
  QHBoxLayout* toolbar_layout = nullptr;
  QPushButton* open_btn = nullptr;
  QPushButton* print_btn = nullptr;
  QPushButton* search_doc_btn = nullptr;
  PageNavSpinBox* page_spinbox = nullptr;
  QLabel* total_pages_label = nullptr;
  QPushButton* zoom_out_btn = nullptr;
  ZoomComboBox* zoom_combo = nullptr;
  QPushButton* zoom_in_btn = nullptr;
  QPushButton* fullscreen_btn = nullptr;
  QPushButton* continuous_btn = nullptr;
  QPushButton* single_dual_btn = nullptr;
  QPushButton* rotate_left_btn = nullptr;
  QPushButton* rotate_right_btn = nullptr;
  QPushButton* play_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QLabel* rate_caption_label = nullptr;
  QSlider* rate_slider = nullptr;
  QLabel* rate_label = nullptr;
  QLabel* progress_label = nullptr;
  QSlider* progress_slider = nullptr;
  QLabel* progress_time_label = nullptr;
  AutoCloseComboBox* voice_combo = nullptr;
  QPushButton* ocr_btn = nullptr;
  QPushButton* search_books_btn = nullptr;
  QPushButton* ai_btn = nullptr;
  QString _icon_continuous_path, _icon_paged_path, _icon_single_path, _icon_double_path;
  QString _icon_play_path, _icon_pause_path, _icon_stop_path;
  QWidget* create_toolbar_container();
  void add_toolbar_controls();
  void set_button_styles();
  void _update_play_btn_ui(bool is_playing);
  void _refresh_tts_toolbar_compact_visibility();
  // The toolbar's routes to the current page widget.
  void goto_page(int page_num);
  void zoom_out_clicked();
  void zoom_in_clicked();
  void zoom_changed(const QString& text);
  void on_continuous_btn_clicked();
  void on_single_dual_btn_clicked();
  void on_rotate_left_clicked();
  void on_rotate_right_clicked();
  // (end of opening and toolbar)

  // --- Entry points of later subsystems that the toolbar and file menu route to ---
  void print_with_dialog();
  void search_current_document();
  void toggle_tts_playback();
  void stop_tts_playback();
  void on_rate_changed(int value);
  void on_progress_slider_pressed();
  void on_progress_slider_released();
  void on_progress_slider_changed(int value);
  void on_voice_changed(int index);
  void init_voice_combo();
  void _refresh_rate_slider_enabled_state();
  void toggle_ocr_mode();
  void _init_doc_ocr_on_open(PDFDocument* pdf_doc);
  void open_search_books_site();
  void _on_search_books_btn_context_menu(const QPoint& pos);
  void toggle_ai_panel();
  void _on_ai_btn_context_menu(const QPoint& pos);
  void toggle_fullscreen();
  void save_as_word();
  void save_as_txt();
  void save_as_markdown();
  void save_as_html();
  void save_as_mp3();
  void save_as_image();
  void batch_save_as();
  // (end of later entry points)

  // --- Reading positions ---
  // The document key of a path (absolute, normalised, lower-cased).
  static QString _reading_position_key(const QString& filepath);
  // Fills reading_positions (and the last voice) from the file; never fails.
  void _load_reading_positions();
  // Records a tab's position in memory (no file write); never fails.
  void _remember_pdf_widget_position(PDFPageWidget* widget);
  // Writes the whole file atomically; never fails.
  void _save_reading_positions();
  // Applies the document's saved entry to a newly opened, fitted tab; false when there is
  // none (the opening road then renders the first page itself).
  bool _restore_reading_position(PDFPageWidget* widget);
  // (end of reading positions)

  // --- Keyboard, hotkeys and fullscreen ---
  using ViewerHotkeyOperation = void (PDFViewer::*)();

  bool _is_fullscreen = false;
  // The window state saved when fullscreen starts.
  std::optional<Qt::WindowStates> _fullscreen_prev_state;
  QSet<int> _viewer_hotkeys_registered;
  QHash<int, ViewerHotkeyOperation> _hotkey_id_dispatch;
  // Monotonic time (seconds) of the last accepted delivery of each hotkey id.
  QHash<int, double> _hk_last_by_id;
  int _esc_exit_fullscreen_hotkey_id = 0;  // base + 27, set by init_ui
  // The key filter that stands in for system hotkeys; made on first registration.
  class GlobalHotkeys* _viewer_hotkey_layer = nullptr;

  void enter_fullscreen();
  void exit_fullscreen();
  void hide_toolbar();
  void show_toolbar();
  void hide_tab_bar();
  void show_tab_bar();
  void _refit_current_pdf_after_fullscreen();
  void _ensure_maximized_after_fullscreen_exit();

  void _register_viewer_hotkeys();
  void _unregister_viewer_hotkeys();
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

  // Entry points of search that it fills in its own folder.
  void goto_next_search_result();  // steps to the next search hit
  void goto_prev_search_result();  // steps to the previous search hit
  // (end of keyboard)

  // --- Wheel zoom and background high-quality renders ---
  // The gesture's state, its three timers and the background renders; made on first use.
  class ZoomWheelController* _zoom_wheel_controller();
  // A Ctrl+wheel event over the current tab's page view.
  void handle_zoom_wheel(class QWheelEvent* event);
  void _flush_zoom_wheel_hq_render();
  void _invalidate_single_hq_request(PDFPageWidget* widget);
  void _invalidate_dual_hq_request(PDFPageWidget* widget);
  ZoomWheelController* _zoom_wheel = nullptr;  // child of this window
  // (end of wheel zoom)

  // Drops a worker: its signals to us are cut and it is kept until its thread has ended.
  void _retire_worker(QThread* worker);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

  // Overrides of the opening road (drag and drop).
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // (end of opening overrides)

  // Overrides of the keyboard and fullscreen handling.
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // (end of keyboard overrides)

 private:
  void init_ui();
  void _publish_heartbeat_state();
  void _shutdown_workers_for_exit();

  bool _shutdown_done = false;
  QSet<QThread*> _retired_workers;
};
