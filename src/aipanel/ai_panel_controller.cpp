// The AI side panel's controller: settings, creation, placement, toggling, dialogs and menus.
#include "aipanel/ai_panel_controller.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <chrono>
#include <functional>
#include <exception>
#include <memory>

#include "aipanel/ai_config_dialogs.h"
#include "aipanel/ai_float_container.h"
#include "aipanel/ai_panel_host.h"
#include "aipanel/ai_web_panel.h"
#include "aipanel/remote_ai_browser.h"
#include "platform/desktop_io.h"
#include "core/console.h"
#include "core/debug_log.h"
#include "core/pdf_document.h"
#include "view/pdf_page_widget.h"

namespace {

double _steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString _py_bool(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

}  // namespace

AIPanelController::AIPanelController(AIPanelHost& host, const QString& config_path, QObject* parent)
    : QObject(parent), _host(host), _ai_config_file(config_path) {
  _monotonic_clock = &_steady_seconds;
  _open_url_hook = [this](const QUrl& url, std::function<void(const QString&)> done) {
    open_url_in_browser(url, this, std::move(done));
  };
  _ai_panel_factory = [](QWidget* parent, const QString& url, QWidget* viewer) {
    return new AIWebPanel(parent, url, viewer);
  };
}

AIPanelController::~AIPanelController() = default;

QMenu* AIPanelController::_ai_btn_context_menu() const { return _ai_btn_menu; }
QMenu* AIPanelController::_search_books_btn_context_menu() const { return _search_books_btn_menu; }
QWidget* AIPanelController::ai_float_container() const { return _ai_float_container; }
AIResizeHandle* AIPanelController::ai_resize_handle() const { return _ai_resize_handle; }
AIWebPanel* AIPanelController::ai_panel() const { return _ai_panel; }

// ---------------------------------------------------------------- settings

void AIPanelController::load_config() {
  const AIConfigLoadResult r = load_ai_config_file(_ai_config_file);
  _config = r.config;
  if (r.error_kind) console_print(QStringLiteral("加载 AI 配置失败: %1").arg(r.error));
}

void AIPanelController::write_config(const QString& failure_line) {
  // Saved on the GUI thread (the settings dialog, the end of a drag): the disk is the ordered
  // writer's. `failure_line` holds %1 for the cause.
  QueuedWriteOptions how;
  how.done = [failure_line](bool ok, const QString& error) {
    if (!ok && !failure_line.isEmpty()) console_print(failure_line.arg(error));
  };
  queue_json_file_write(_ai_config_file, ai_config_to_json(_config), std::move(how));
}

void AIPanelController::save_ai_config(const QString& address, std::optional<int> width, std::optional<QString> side) {
  _config.ai_web_url = _normalize_ai_web_url(address);
  if (width) _config.ai_panel_width = clamp_ai_panel_width(*width);
  if (side && is_ai_panel_side(*side)) _config.ai_panel_side = *side;
  if (_config.ai_web_url) _config.ai_web_url_history = history_with_url_first(*_config.ai_web_url, _config.ai_web_url_history);
  write_config(QStringLiteral("保存 AI 配置失败: %1"));
}

void AIPanelController::save_search_books_config(const QString& address) {
  const auto url = _normalize_ai_web_url(address);
  _config.search_books_url = url.value_or(QString());
  if (url) _config.search_books_url_history = history_with_url_first(*url, _config.search_books_url_history);
  write_config(QStringLiteral("保存书站配置失败: %1"));
}

bool AIPanelController::remove_ai_url_from_history(const QString& text) {
  const auto kept = history_without_url(_config.ai_web_url_history, text);
  if (!kept) return false;
  _config.ai_web_url_history = *kept;
  write_config(QStringLiteral("保存 AI 历史记录失败: %1"));
  return true;
}

bool AIPanelController::remove_search_books_url_from_history(const QString& text) {
  const auto kept = history_without_url(_config.search_books_url_history, text);
  if (!kept) return false;
  _config.search_books_url_history = *kept;
  write_config(QStringLiteral("保存书站历史记录失败: %1"));
  return true;
}

// ---------------------------------------------------------------- dialogs and menus

AIConfigDialog* AIPanelController::build_ai_config_dialog() {
  auto* dialog = new AIConfigDialog(this, _host.prompts().dialog_parent());
  connect(dialog->ok_button, &QPushButton::clicked, this, [this, dialog] { _accept_ai_config_dialog(dialog); });
  return dialog;
}

SearchBooksConfigDialog* AIPanelController::build_search_books_config_dialog() {
  auto* dialog = new SearchBooksConfigDialog(this, _host.prompts().dialog_parent());
  connect(dialog->ok_button, &QPushButton::clicked, this, [this, dialog] { _accept_search_books_config_dialog(dialog); });
  return dialog;
}

void AIPanelController::show_ai_config_dialog() {
  QPointer<AIConfigDialog> dialog = build_ai_config_dialog();
  dialog->exec();
  delete dialog.data();
}

void AIPanelController::show_search_books_config_dialog() {
  QPointer<SearchBooksConfigDialog> dialog = build_search_books_config_dialog();
  dialog->exec();
  delete dialog.data();
}

void AIPanelController::_accept_ai_config_dialog(AIConfigDialog* dialog) {
  const QString old_side = _config.ai_panel_side;
  const QString address = _normalize_ai_web_url(dialog->url_combo->currentText().trimmed()).value_or(QString());
  const int width = dialog->width_spin->value();
  const QString side = dialog->side_combo->currentData().toString();
  save_ai_config(address, width, side);
  _pending_ai_address.reset();
  if (AIWebPanel* panel = ensure_ai_panel()) {
    panel->set_url_in_background(address);
    panel->setMinimumWidth(AI_PANEL_MIN_WIDTH);
    panel->setMaximumWidth(AI_PANEL_MAX_WIDTH);
    update_panel_geometry();
    if (_ai_panel_visible && _config.ai_panel_side != old_side) {
      QPointer<AIWebPanel> p = panel;
      QTimer::singleShot(0, this, [p] {
        if (p) p->force_relayout();
      });
      QTimer::singleShot(AI_SIDE_CHANGE_RELAYOUT_MS, this, [p] {
        if (p) p->force_relayout();
      });
    }
  }
  dialog->accept();
}

void AIPanelController::_accept_search_books_config_dialog(SearchBooksConfigDialog* dialog) {
  save_search_books_config(_normalize_ai_web_url(dialog->url_combo->currentText().trimmed()).value_or(QString()));
  dialog->accept();
}

void AIPanelController::open_search_books_site() {
  auto url = _normalize_ai_web_url(_config.search_books_url);
  if (!url) {
    show_search_books_config_dialog();
    url = _normalize_ai_web_url(_config.search_books_url);
    if (!url) return;
  }
  const auto tell_failure = [this](const QString& failure) {
    _host.prompts().show_message(MessageKind::Warning, QStringLiteral("打开失败"),
                                 QStringLiteral("无法打开网站：%1").arg(failure));
  };
  if (!_open_url_hook) {
    tell_failure(QStringLiteral("没有可用的系统浏览器"));
    return;
  }
  // The desktop's browser decides between a new tab and a new window. An opener that cannot
  // start a browser says so when it ends: told then, not taken for success at its start.
  const QString address = *url;
  _open_url_hook(QUrl(address), [this, tell_failure, address](const QString& failure) {
    if (failure.isEmpty()) return;
    console_print(QStringLiteral("打开书站失败: %1: %2").arg(address, failure));
    // The box's own loop runs on a turn of its own, not inside the opener's end notice.
    QTimer::singleShot(0, this, [tell_failure, failure] { tell_failure(failure); });
  });
}

void AIPanelController::show_ai_button_menu(const QPoint& pos) {
  QAbstractButton* button = _host.ai_toolbar_button();
  auto* menu = new QMenu(button ? static_cast<QWidget*>(button) : _host.prompts().dialog_parent());
  QAction* configure = menu->addAction(QStringLiteral("配置"));
  // Queued: the dialog's own event loop must not run inside the menu's handling.
  connect(configure, &QAction::triggered, this, &AIPanelController::show_ai_config_dialog, Qt::QueuedConnection);
  connect(menu, &QMenu::aboutToHide, this, [this, menu] {
    if (_ai_btn_menu == menu) _ai_btn_menu = nullptr;
    menu->deleteLater();
  });
  _ai_btn_menu = menu;
  menu->popup(button ? button->mapToGlobal(pos) : pos);
}

void AIPanelController::show_search_books_button_menu(const QPoint&) {
  try {
    if (_search_books_btn_menu && _search_books_btn_menu->isVisible()) {
      _search_books_btn_menu->close();
      return;
    }
    QAbstractButton* button = _host.search_books_toolbar_button();
    auto* menu = new QMenu(button ? static_cast<QWidget*>(button) : _host.prompts().dialog_parent());
    QAction* configure = menu->addAction(QStringLiteral("配置"));
    connect(configure, &QAction::triggered, this, &AIPanelController::show_search_books_config_dialog,
            Qt::QueuedConnection);
    connect(menu, &QMenu::aboutToHide, this, [this, menu] {
      if (_search_books_btn_menu == menu) _search_books_btn_menu = nullptr;
      menu->deleteLater();
    });
    _search_books_btn_menu = menu;
    menu->popup(button ? button->mapToGlobal(button->rect().bottomLeft()) : QPoint());
  } catch (const std::exception& e) {
    console_print(QStringLiteral("显示书站配置菜单失败: %1").arg(QString::fromUtf8(e.what())));
  }
}

// ---------------------------------------------------------------- the panel

void AIPanelController::build_float_container() {
  if (_ai_float_container) return;
  QWidget* content = _host.content_area();
  auto* container = new QWidget(content);
  auto* layout = new QHBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _ai_resize_handle = new AIResizeHandle(this, container);
  layout->addWidget(_ai_resize_handle);
  container->hide();
  _ai_float_container = container;
  _ai_panel = nullptr;
  _ai_panel_visible = false;
}

void AIPanelController::_put_handle_and_panel_in_side_order() {
  auto* layout = _ai_float_container ? qobject_cast<QBoxLayout*>(_ai_float_container->layout()) : nullptr;
  if (!layout || !_ai_resize_handle || !_ai_panel) return;
  layout->removeWidget(_ai_resize_handle);
  layout->removeWidget(_ai_panel);
  if (_config.ai_panel_side == QLatin1String(AI_PANEL_SIDE_LEFT)) {
    layout->addWidget(_ai_panel, 1);
    layout->addWidget(_ai_resize_handle);
  } else {
    layout->addWidget(_ai_resize_handle);
    layout->addWidget(_ai_panel, 1);
  }
}

AIWebPanel* AIPanelController::ensure_ai_panel() {
  if (_ai_panel) {
    _take_pending_ai_address();
    return _ai_panel;
  }
  if (!_ai_float_container) return nullptr;
  QElapsedTimer timer;
  timer.start();
  debug_log(QStringLiteral("开始创建 AIWebPanel"));
  AIWebPanel* panel = nullptr;
  QString failure;
  try {
    panel = _ai_panel_factory(_ai_float_container, _config.ai_web_url.value_or(QString()), _host.prompts().dialog_parent());
    if (!panel) failure = QStringLiteral("no panel");
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  if (!panel) {
    console_print(QStringLiteral("创建 AIWebPanel 失败: %1").arg(failure));
    debug_log(QStringLiteral("创建 AIWebPanel 失败: %1").arg(failure));
    _host.prompts().show_message(MessageKind::Critical, QStringLiteral("AI 面板初始化失败"),
                           QStringLiteral("网页组件初始化失败，AI 面板暂不可用。\n请确认已安装网页组件，并使用最新打包版本。"));
    return nullptr;
  }
  _ai_panel = panel;
  panel->setMinimumWidth(AI_PANEL_MIN_WIDTH);
  panel->setMaximumWidth(AI_PANEL_MAX_WIDTH);
  _put_handle_and_panel_in_side_order();
  debug_log(QStringLiteral("AIWebPanel 创建耗时 %1ms").arg(timer.elapsed()));
  return panel;
}

void AIPanelController::warm_up_ai_panel() {
  if (_ai_panel || !_ai_float_container) return;
  const QString address = _config.ai_web_url.value_or(QString()).trimmed();
  // Built without its address: the browser comes in the later steps, or at once when the
  // panel is needed before them.
  const auto saved = _config.ai_web_url;
  _config.ai_web_url.reset();
  AIWebPanel* panel = ensure_ai_panel();
  _config.ai_web_url = saved;
  if (!panel || address.isEmpty() || !panel->can_show_browser()) return;
  _pending_ai_address = address;
  // One step a turn: the module (Qt WebEngine's libraries), the engine, the browser.
  auto timed = [](const char* what, const std::function<void()>& step) {
    QElapsedTimer timer;
    timer.start();
    step();
    debug_log(QStringLiteral("%1耗时 %2ms").arg(QString::fromUtf8(what)).arg(timer.elapsed()));
  };
  if (use_remote_ai_browser()) {
    // The browser's process starts the engine; here only the process is started.
    QTimer::singleShot(0, this, [this] { _take_pending_ai_address(); });
    return;
  }
  QTimer::singleShot(0, this, [this, timed] {
    if (!_pending_ai_address || !_ai_panel) return;
    // The module is mapped on a worker; the window draws meanwhile.
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    load_ai_web_module_in_background(this, [this, timed, since](bool loaded) {
      debug_log(QStringLiteral("AI 网页模块加载耗时 %1ms（后台）").arg(since->elapsed()));
      if (!loaded || !_pending_ai_address || !_ai_panel) return;
      QTimer::singleShot(0, this, [this, timed] {
        if (!_pending_ai_address || !_ai_panel) return;
        timed("AI 网页引擎启动", [] { start_ai_web_engine(); });
        QTimer::singleShot(0, this, [this] { _take_pending_ai_address(); });
      });
    });
  });
}

void AIPanelController::_take_pending_ai_address() {
  if (!_pending_ai_address) return;
  const QString address = *_pending_ai_address;
  _pending_ai_address.reset();
  if (_ai_panel && !_ai_panel->has_url()) _ai_panel->set_url(address);
}

void AIPanelController::_apply_ai_panel_layout_order() {
  QLayout* layout = _ai_float_container ? _ai_float_container->layout() : nullptr;
  if (!layout || layout->count() < 2) return;
  const bool handle_first = layout->itemAt(0)->widget() == _ai_resize_handle;
  const bool left = _config.ai_panel_side == QLatin1String(AI_PANEL_SIDE_LEFT);
  if ((handle_first && left) || (!handle_first && !left)) _put_handle_and_panel_in_side_order();
}

bool AIPanelController::_document_shown() {
  PDFPageWidget* page = _host.get_current_pdf_widget();
  return page && page->document() && page->document()->handle() != nullptr;
}

void AIPanelController::update_panel_geometry() {
  QWidget* content = _host.content_area();
  QWidget* main = _host.main_content();
  if (!content || !_ai_float_container) return;
  QElapsedTimer timer;
  timer.start();
  QLayout* content_layout = content->layout();
  if (!_ai_panel_visible) {
    if (main) main->setMaximumWidth(AI_MAIN_CONTENT_UNLIMITED_WIDTH);
    if (_ai_panel) _ai_panel->setMaximumWidth(AI_PANEL_MAX_WIDTH);
    if (content_layout) content_layout->setContentsMargins(0, 0, 0, 0);
    _host.refresh_compact_toolbar();
    return;
  }
  AIWebPanel* panel = ensure_ai_panel();
  if (!panel) {
    _ai_panel_visible = false;
    _ai_float_container->hide();
    _host.refresh_compact_toolbar();
    return;
  }
  _apply_ai_panel_layout_order();
  if (_ai_resize_handle) _ai_resize_handle->setFixedWidth(RESIZE_HANDLE_WIDTH);
  const int w = content->width();
  const int h = content->height();
  const bool has_doc = _document_shown();
  if (has_doc) {
    const int t = clamp_ai_panel_width(_config.ai_panel_width) + RESIZE_HANDLE_WIDTH;
    if (_config.ai_panel_side == QLatin1String(AI_PANEL_SIDE_LEFT)) {
      _ai_float_container->setGeometry(0, 0, t, h);
      if (content_layout) content_layout->setContentsMargins(t, 0, 0, 0);
      if (main) main->setMaximumWidth(AI_MAIN_CONTENT_UNLIMITED_WIDTH);
    } else {
      _ai_float_container->setGeometry(w - t, 0, t, h);
      if (content_layout) content_layout->setContentsMargins(0, 0, 0, 0);
      if (main) main->setMaximumWidth(std::max(AI_MAIN_CONTENT_MIN_WIDTH, w - t));
    }
    panel->setMinimumWidth(AI_PANEL_MIN_WIDTH);
    panel->setMaximumWidth(AI_PANEL_MAX_WIDTH);
  } else {
    // The start page: the panel and its handle cover the whole content area.
    _ai_float_container->setGeometry(0, 0, w, h);
    if (content_layout) content_layout->setContentsMargins(0, 0, 0, 0);
    panel->setMinimumWidth(AI_PANEL_MIN_WIDTH);
    panel->setMaximumWidth(std::max(AI_PANEL_MAX_WIDTH, w - RESIZE_HANDLE_WIDTH));
    if (main) main->setMaximumWidth(0);
  }
  _ai_float_container->raise();
  _host.refresh_compact_toolbar();
  if (timer.elapsed() >= AI_PLACEMENT_LOG_MS) {
    debug_log(QStringLiteral("AI 面板布局耗时 %1ms: visible=%2, side=%3, size=%4x%5, has_doc=%6")
                  .arg(timer.elapsed())
                  .arg(_py_bool(_ai_panel_visible), _config.ai_panel_side)
                  .arg(w)
                  .arg(h)
                  .arg(_py_bool(has_doc)));
  }
}

void AIPanelController::_set_ai_button_checked(bool checked) {
  if (QAbstractButton* b = _host.ai_toolbar_button()) b->setChecked(checked);
}

void AIPanelController::toggle_ai_panel() {
  QElapsedTimer timer;
  timer.start();
  debug_log(QStringLiteral("toggle_ai_panel: visible=%1").arg(_py_bool(_ai_panel_visible)));
  const double now = _monotonic_clock();
  if (now - _toggle_ai_debounce_mono < AI_TOGGLE_DEBOUNCE_SEC) {
    _set_ai_button_checked(_ai_panel_visible);
    return;
  }
  _toggle_ai_debounce_mono = now;

  AIWebPanel* panel = ensure_ai_panel();
  if (!panel) {
    _set_ai_button_checked(false);
    return;
  }
  if (!_ai_panel_visible && !panel->has_url()) {
    show_ai_config_dialog();
    if (!_ai_panel || !_ai_panel->has_url()) {
      _set_ai_button_checked(false);
      return;
    }
  }
  if (_ai_panel_visible) {
    _ai_float_container->hide();
    _ai_panel_visible = false;
    update_panel_geometry();
    _set_ai_button_checked(false);
  } else {
    _ai_panel_visible = true;
    update_panel_geometry();
    if (_ai_panel_visible) {
      _ai_float_container->show();
      _ai_float_container->raise();
      if (QWidget* window = _host.prompts().dialog_parent()) window->activateWindow();
    }
    _set_ai_button_checked(_ai_panel_visible);
  }
  debug_log(QStringLiteral("toggle_ai_panel 完成: visible=%1, %2ms").arg(_py_bool(_ai_panel_visible)).arg(timer.elapsed()));
}

QString AIPanelController::current_url() const { return _ai_panel ? _ai_panel->current_url() : QString(); }

void AIPanelController::shut_down_browser() {
  if (_ai_panel && _ai_panel->browser) _ai_panel->browser->shut_down();
}
