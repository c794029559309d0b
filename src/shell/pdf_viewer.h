// The main window: the hub that every feature calls back into, holding every feature's state.
#pragma once

#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

#include "aipanel/aipanel_window_state.h"
#include "core/json_file.h"
#include "export/export_window_state.h"
#include "ocr/ocr_window_state.h"
#include "readaloud/readaloud_window_state.h"
#include "shell/recent_files.h"
#include "shell/ui_watchdog.h"

class QDialog;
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

constexpr int FULLSCREEN_ESC_HOTKEY_ID = 1013862939;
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

  bool _is_fullscreen = false;
  bool _hotkeys_registered = false;
  QHash<int, QString> _hotkey_ids;
  QHash<int, double> _hotkey_last_press;
  int _fullscreen_esc_hotkey_id = FULLSCREEN_ESC_HOTKEY_ID;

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
  QWidget* create_toolbar_container();
  void load_recent_files();
  // (end of opening and toolbar)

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
  void _unregister_viewer_hotkeys();
  // (end of keyboard)

  // --- Wheel zoom and background high-quality renders ---
  // (end of wheel zoom)

  // Drops a worker: its signals to us are cut and it is kept until its thread has ended.
  void _retire_worker(QThread* worker);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

  // Overrides of the opening road (drag and drop).
  // (end of opening overrides)

  // Overrides of the keyboard and fullscreen handling.
  // (end of keyboard overrides)

 private:
  void init_ui();
  void _publish_heartbeat_state();
  void _shutdown_workers_for_exit();

  bool _shutdown_done = false;
  QSet<QThread*> _retired_workers;
};
