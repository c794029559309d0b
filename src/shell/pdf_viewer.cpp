// The main window: construction order, layout, tabs, title and the ordered shutdown.
#include "shell/pdf_viewer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPointer>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "aipanel/ai_float_container.h"
#include "aipanel/remote_ai_browser.h"
#include "convert/conversion_child.h"
#include "platform/capabilities.h"
#include "core/console.h"
#include "core/debug_log.h"
#include "core/queued_write.h"
#include "core/pdf_document.h"
#include "core/startup_report.h"
#include "ocr/cloud_ocr_types.h"
#include "ocr/ocr_controller.h"
#include "readaloud/readaloud_controller.h"
#include "readaloud/tts_system.h"
#include "search/search_controller.h"
#include "shell/crash_report.h"
#include "shell/custom_tab_widget.h"
#include "print/print_controller.h"
#include "shell/page_menu.h"
#include "export/export_controller.h"
#include "shell/single_instance.h"
#include "shell/start_page.h"
#include "shell/update_check.h"
#include "shell/window_close_request.h"
#include "shell/window_keys.h"
#include "shell/window_title.h"
#include "view/pdf_page_widget.h"

PDFViewer::PDFViewer(QWidget* parent) : PDFViewer(QStringList(), parent) {}

PDFViewer::PDFViewer(const QStringList& start_documents, QWidget* parent)
    : QMainWindow(parent),
      update_check_timeout_ms(UPDATE_CHECK_TIMEOUT_MS),
      _monotonic_clock(&monotonic_seconds) {
  // The first document loads (PDFium starting with it) while the window is built.
  if (!start_documents.isEmpty()) {
    _start_opens_documents = true;
    _open_ahead(start_documents.first());
  }
  // Heartbeat and watchdog first, so a stall anywhere in the start-up is seen.
  _last_ui_tick_monotonic = _monotonic_clock();
  _last_ui_tick_sched_ok = read_own_schedstat(&_last_ui_tick_sched);
  _heartbeat_state = std::make_shared<UiHeartbeatState>();
  _heartbeat_state->last_tick.store(_last_ui_tick_monotonic);
  _ui_tick_timer = new QTimer(this);
  _ui_tick_timer->setInterval(UI_TICK_INTERVAL_MS);
  connect(_ui_tick_timer, &QTimer::timeout, this, &PDFViewer::_mark_ui_tick);
  _ui_tick_timer->start();
  _watchdog_thread = std::make_unique<UiWatchdog>(_heartbeat_state, _monotonic_clock, &write_watchdog_report);
  _watchdog_thread->start();
  debug_log(QStringLiteral("UI watchdog started (debug_log=%1, log_file=%2)")
                .arg(DEBUG_LOG_ENABLED ? QStringLiteral("True") : QStringLiteral("False"), debug_log_file_path()));

  // Feature state: the member initialisers give the defaults.
  _ocr = std::make_unique<OcrController>(*this);
  _readaloud = std::make_unique<ReadAloudController>(*this, *_ocr);
  _page_menu = new PageMenu(_page_menu_host, this);
  _search = std::make_unique<SearchController>(*this, *_ocr);

  max_recent_files = MAX_RECENT_FILES;
  load_recent_files();

  _print_controller = std::make_unique<PrintController>(*this);
  _export_controller = std::make_unique<ExportController>(*this, *_ocr);
  _export_controller->set_speech_voice_source([this] {
    return ExportController::SpeechVoiceChoice{_readaloud->current_voice(), _readaloud->current_rate(),
                                               _readaloud->current_volume()};
  });
  _export_controller->set_page_speech_text_source(
      [this](PDFPageWidget* w, std::optional<int> page, std::function<void(const SpeechText&)> done) {
        if (!w || !w->document()) return done(SpeechText());
        if (page) return _readaloud->speech_text_when_read(w, *page, 1, std::move(done));
        _readaloud->speech_text_when_read(w, w->view().current_page, 2, std::move(done));
      });
  _ai_panel_controller =
      new AIPanelController(*this, QDir::home().filePath(QString::fromLatin1(AI_CONFIG_FILE_NAME)), this);
  reading_positions_file = QDir::home().filePath(QString::fromLatin1(READING_POSITIONS_FILE_NAME));

  _ocr->load_config_file();
  // After the OCR settings: loading may create the speech engine, which needs the audio folder.
  load_reading_positions();

  _current_version = QString::fromLatin1(CURRENT_VERSION);
  version_service_url = version_service_base_url();
  _update_check_timer = new QTimer(this);
  _update_check_timer->setInterval(UPDATE_CHECK_INTERVAL_MS);
  connect(_update_check_timer, &QTimer::timeout, this, &PDFViewer::check_for_updates);
  _update_check_timer->start();
  // The program's window is closing for good: its exit may end every job of the process.
  if (qApp) connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { _application_quitting = true; });

  init_ui();
}

PDFViewer::~PDFViewer() { _shutdown_workers_for_exit(); }

OcrController& PDFViewer::ocr_controller() { return *_ocr; }
void PDFViewer::release_tts_system() { _tts_system.reset(); }

ReadAloudController& PDFViewer::readaloud_controller() { return *_readaloud; }

void PDFViewer::rerender_current_page() {
  if (PDFPageWidget* page = get_current_pdf_widget()) page->render_page();
}

SearchController& PDFViewer::search_controller() { return *_search; }

bool PDFViewer::is_playing() const { return _readaloud->is_playing(); }

std::optional<QString> PDFViewer::playing_filepath() const { return _readaloud->playing_filepath(); }

void PDFViewer::init_ui() {
  setWindowTitle(QStringLiteral("OLVEN"));
  // The icon is the application's, read on a job at start (load_image_plugins_off_the_gui_thread).

  setGeometry(100, 100, 1480, 600);
  setMinimumSize(700, 700);
  setFocusPolicy(Qt::StrongFocus);
  setAcceptDrops(true);

  auto* central = new QWidget(this);
  auto* central_layout = new QVBoxLayout(central);
  central_layout->setContentsMargins(0, 0, 0, 0);
  central_layout->setSpacing(0);
  toolbar_container = create_toolbar_container();
  if (toolbar_container) central_layout->addWidget(toolbar_container);

  content_container = new ContentWithFloatingAIContainer(_ai_panel_controller, central);
  auto* content_layout = new QVBoxLayout(content_container);
  content_layout->setContentsMargins(0, 0, 0, 0);
  content_layout->setSpacing(0);
  main_content_widget = new QWidget(content_container);
  auto* main_layout = new QVBoxLayout(main_content_widget);
  main_layout->setContentsMargins(0, 0, 0, 0);
  main_layout->setSpacing(0);
  tab_widget = new CustomTabWidget(main_content_widget);
  main_layout->addWidget(tab_widget);
  content_layout->addWidget(main_content_widget);
  central_layout->addWidget(content_container, 1);
  setCentralWidget(central);
  connect(tab_widget, &QTabWidget::currentChanged, this, &PDFViewer::on_tab_changed);

  _load_ai_config();
  _ai_panel_controller->build_float_container();

  _viewer_hotkeys_registered.clear();
  _hotkey_id_dispatch.clear();
  _hk_last_by_id.clear();
  _esc_exit_fullscreen_hotkey_id = esc_exit_fullscreen_hotkey().id();
  {
    // The AI page's own process hands these back instead of typing them into the page.
    std::vector<WebForwardedKey> keys;
    for (const ViewerHotkey& hk : viewer_hotkeys()) keys.push_back({hk.qt_key, static_cast<int>(hk.qt_modifiers)});
    set_ai_browser_window_keys(keys);
  }

  show_default_view();
  QTimer::singleShot(FIRST_UPDATE_CHECK_DELAY_MS, this, &PDFViewer::check_for_updates);
  setFocus();
  // The side panel and its web engine wait for the start: neither delays the first page.
  after_start([this] { _ai_panel_controller->warm_up_ai_panel(); });
  // Partial files of conversions whose reader or helper was killed go at each start.
  after_start([this] {
    JobHandlers<int> handlers;
    handlers.done = [](JobId, int removed) {
      if (removed > 0) console_print(QStringLiteral("已清理中断的转换留下的临时文件: %1 个").arg(removed));
    };
    JobRunner::instance().start<int>(
        JobKind::Other, this, [](JobContext&) { return conversion_remove_orphaned_partial_files(); },
        std::move(handlers));
  });
  // A close asked for while a conversion's progress window blocks the window is taken.
  _blocked_close_filter = std::make_unique<BlockedCloseFilter>(this, [this] {
    if (_openings.empty()) return false;
    QTimer::singleShot(0, this, [this] { close(); });
    return true;
  });
  if (qApp) qApp->installEventFilter(this);
}

void PDFViewer::set_start_opens_documents() { _start_opens_documents = true; }

void PDFViewer::after_start(std::function<void()> fn) {
  // Whether the start opens documents is known by the time the window is shown.
  after_startup_milestone("window_shown", this, [this, fn = std::move(fn)] {
    if (!_start_opens_documents || startup_milestone_reached("first_page")) {
      fn();
      return;
    }
    auto once = std::make_shared<bool>(false);
    auto run = [once, fn] {
      if (*once) return;
      *once = true;
      fn();
    };
    after_startup_milestone("first_page", this, run);
    QTimer::singleShot(START_FIRST_PAGE_WAIT_MS, this, run);
  });
}

void PDFViewer::show_default_view() {
  // A start that opens documents shows the first of them where the guide would be: the guide
  // comes only if the page is still shown once the start is over or an opening has failed.
  const bool guide_later = _start_opens_documents && !_start_guide_deferred;
  QWidget* page = guide_later ? build_start_page_frame() : build_start_page();
  if (guide_later) {
    _start_guide_deferred = true;
    after_start([page = QPointer<QWidget>(page)] { fill_start_page(page); });
  }
  tab_widget->addTab(page, QString());
  tab_widget->tabBar()->hide();
  if (_ai_panel_controller->ai_panel_visible() && _ai_panel_controller->ai_float_container())
    _ai_panel_controller->ai_float_container()->raise();
  _update_ai_panel_geometry();
}

void PDFViewer::_fill_shown_start_page() {
  if (tab_widget && tab_widget->count() == 1 && !qobject_cast<PDFPageWidget*>(tab_widget->widget(0)))
    fill_start_page(tab_widget->widget(0));
}

PDFPageWidget* PDFViewer::get_current_pdf_widget() const {
  if (!tab_widget) return nullptr;
  return qobject_cast<PDFPageWidget*>(tab_widget->currentWidget());
}

PDFPageWidget* PDFViewer::find_pdf_widget_by_filepath(const QString& filepath) const {
  if (!tab_widget || filepath.isEmpty()) return nullptr;
  for (int i = 0; i < tab_widget->count(); ++i) {
    auto* page = qobject_cast<PDFPageWidget*>(tab_widget->widget(i));
    if (page && page->document() && page->document()->filepath == filepath) return page;
  }
  return nullptr;
}

QList<PDFPageWidget*> PDFViewer::open_pdf_widgets() const {
  QList<PDFPageWidget*> out;
  for (int i = 0; tab_widget && i < tab_widget->count(); ++i) {
    if (auto* page = qobject_cast<PDFPageWidget*>(tab_widget->widget(i))) out << page;
  }
  return out;
}

PDFDocument* PDFViewer::current_document() const {
  PDFPageWidget* page = get_current_pdf_widget();
  return page ? page->document().get() : nullptr;
}

PDFDocument* PDFViewer::document_for_path(const QString& filepath) const {
  PDFPageWidget* page = find_pdf_widget_by_filepath(filepath);
  return page ? page->document().get() : nullptr;
}

ViewState PDFViewer::view_of(const PDFDocument& doc) const {
  for (PDFPageWidget* page : open_pdf_widgets()) {
    if (page->document().get() == &doc) return page->view();
  }
  return {};
}

QList<PDFDocument*> PDFViewer::open_documents() const {
  QList<PDFDocument*> out;
  for (PDFPageWidget* page : open_pdf_widgets()) {
    if (page->document()) out << page->document().get();
  }
  return out;
}

bool PDFViewer::is_cloud_logged_in() const { return !cloud_ocr_environment().auth_token.isEmpty(); }

TTSSystem* PDFViewer::tts_system() {
  if (!_tts_system) {
    console_print(QStringLiteral(" 初始化TTS系统..."));
    // A failure propagates and leaves the field empty, so the next use tries again.
    _tts_system = _create_tts_system(_ocr->speech_settings().cache_dir.trimmed());
  }
  return _tts_system.get();
}

void PDFViewer::update_window_title() {
  const ReadAloudController& readaloud = *_readaloud;
  std::optional<QString> filename;
  int page_count = 0;
  if (readaloud.is_playing() && readaloud.playing_filepath()) {
    if (PDFPageWidget* page = find_pdf_widget_by_filepath(*readaloud.playing_filepath())) {
      filename = page->document()->filename;
      page_count = page->document()->get_page_count();
    }
  }
  setWindowTitle(compose_window_title(readaloud.is_playing(), readaloud.playing_filepath(), readaloud.playing_page(),
                                      readaloud.playing_is_dual_page(), filename, page_count));
}

void PDFViewer::on_tab_changed(int) {
  try {
    PDFDocument* doc = current_document();
    if (doc) _ocr->document_shown(doc);
    update_toolbar_for_current_tab();
    if (doc) _restore_doc_voice_on_tab(doc);
  } catch (const std::exception& e) {
    console_print(QStringLiteral("切换标签页失败: %1").arg(QString::fromUtf8(e.what())));
  }
}

void PDFViewer::_mark_ui_tick() {
  const double now = _monotonic_clock();
  const double gap = now - _last_ui_tick_monotonic;
  const HeartbeatDecision d = heartbeat_decision(gap, _ui_last_tick_gap_warned);
  ThreadSchedStat sched;
  const bool sched_ok = read_own_schedstat(&sched);
  if (d.report) {
    // Whether the gap was ours (running, or blocked on a lock) or only a busy machine's.
    const StallShare share = stall_share(gap, UI_TICK_INTERVAL_MS / 1000.0, _last_ui_tick_sched_ok ? &_last_ui_tick_sched : nullptr,
                                         sched_ok ? &sched : nullptr);
    debug_log(heartbeat_gap_message(gap, _ai_panel_controller->ai_panel_visible()) + QStringLiteral(", ") +
              stall_share_text(share));
  }
  _ui_last_tick_gap_warned = d.warned;
  _last_ui_tick_sched = sched;
  _last_ui_tick_sched_ok = sched_ok;
  _last_ui_tick_monotonic = _monotonic_clock();
  _publish_heartbeat_state();
}

void PDFViewer::_publish_heartbeat_state() {
  if (!_heartbeat_state) return;
  _heartbeat_state->last_tick.store(_last_ui_tick_monotonic);
  _heartbeat_state->window_visible.store(isVisible());
  _heartbeat_state->ai_panel_visible.store(_ai_panel_controller->ai_panel_visible());
  _heartbeat_state->set_ai_url(_ai_panel_current_url());
}

bool PDFViewer::is_ui_ticking() const { return _ui_tick_timer && _ui_tick_timer->isActive(); }

bool PDFViewer::is_watchdog_running() const { return _watchdog_thread && _watchdog_thread->running(); }

void PDFViewer::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  _publish_heartbeat_state();
  if (isActiveWindow()) QTimer::singleShot(0, this, &PDFViewer::_resume_viewer_hotkeys_if_needed);
}

void PDFViewer::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  _publish_heartbeat_state();
  unregister_viewer_hotkeys();
}

bool PDFViewer::eventFilter(QObject* watched, QEvent* event) {
  // Pointer moves between the AI panel and the reading area close menus; never consumed.
  if (_ai_panel_controller) _ai_panel_controller->eventFilter(watched, event);
  return QMainWindow::eventFilter(watched, event);
}

void PDFViewer::closeEvent(QCloseEvent* event) {
  if (_shutdown_done) {
    event->accept();
    return;
  }
  // A print under way asks first; after a yes the close comes back once the job has ended.
  if (!_closing_for_termination && !_print_controller->may_close_window([this] { close(); })) {
    event->ignore();
    return;
  }
  // So does an export under way (a close by the system, as on SIGTERM, never asks).
  if (!_closing_for_termination && !_export_controller->confirm_close_during_export([this] { close(); })) {
    event->ignore();
    return;
  }
  _shutdown_done = true;
  // The window goes first: what the close still waits for (a worker's document lock, the
  // export workers' bounded end) never shows as a window that does not answer.
  hide();
  auto step = [](const char* what, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      console_print(QStringLiteral("关闭步骤失败 (%1): %2").arg(QLatin1String(what), QString::fromUtf8(e.what())));
    } catch (...) {
      console_print(QStringLiteral("关闭步骤失败 (%1)").arg(QLatin1String(what)));
    }
  };
  step("hotkeys", [this] { unregister_viewer_hotkeys(); });
  step("ai browser", [this] { _ai_panel_controller->shut_down_browser(); });
  step("event filter", [this] {
    if (qApp) qApp->removeEventFilter(this);
  });
  step("audio", [this] {
    if (_tts_system) _stop_engine_audio();  // never creates an engine
  });
  step("audio poll", [this] { _readaloud->stop_audio_end_poll(); });
  step("watchdog", [this] {
    // Joined once the window has gone (its destruction), never while it still shows.
    if (_watchdog_thread) _watchdog_thread->request_stop();
    if (_ui_tick_timer) _ui_tick_timer->stop();
  });
  step("openings", [this] { _cancel_all_openings(); });
  step("text extraction and page copy OCR", [this] { _ocr->retire_page_text_jobs(); });
  step("save as", [this] { _shutdown_save_as_on_main_close(); });
  step("last voice", [this] { _readaloud->make_current_voice_last(); });
  step("reading positions", [this] {
    if (_position_save_timer) _position_save_timer->stop();
    for (PDFPageWidget* page : open_pdf_widgets()) {
      if (!page->document()) continue;
      remember_reading_position(page);
      page->document()->close();
    }
  });
  step("save reading positions", [this] { save_reading_positions(); });
  step("lock file", [] { cleanup_on_exit_in_background(); });
  event->accept();
}

void PDFViewer::_shutdown_workers_for_exit() {
  if (_watchdog_thread) _watchdog_thread->stop();
  if (_ui_tick_timer) _ui_tick_timer->stop();
  if (_update_check_timer) _update_check_timer->stop();
  // The window's own job first, so a window that closes while the program goes on (tests)
  // still leaves no check running behind it.
  const JobId update_check = _update_check_job.current();
  _update_check_job.cancel();
  if (update_check != 0) JobRunner::instance().wait(update_check, EXIT_JOB_WAIT_BOUND_MS);
  // The program ends with its window: every job of the process is cancelled and awaited
  // (bounded) before the window's parts go. One that does not stop may still use them: the
  // process ends here, its state files already written by the close.
  if (_application_quitting) finish_queued_atomic_writes(EXIT_QUEUED_WRITES_BOUND_MS);
  if (_application_quitting &&
      JobRunner::instance().shutdown_for_exit(EXIT_JOB_WAIT_BOUND_MS) == JobRunner::ExitJoin::JobsLeft)
    end_process_now(0);
}
