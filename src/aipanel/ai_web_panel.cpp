// The AI panel's browser widget, its profile, and the notice shown when the engine cannot run.
#include "aipanel/ai_web_panel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <unistd.h>

#include "core/debug_log.h"
#include "platform/capabilities.h"

namespace {

QString _log_url(const QString& url, int max_chars) {
  if (url.isEmpty()) return QStringLiteral("<empty>");
  return url.size() > max_chars ? url.left(max_chars) + QStringLiteral("...") : url;
}

}  // namespace

WebEngineStartProblem web_engine_start_problem(const WebEngineStartFacts& f) {
  if (!f.engine_available) return WebEngineStartProblem::Missing;
  if (f.effective_uid != 0) return WebEngineStartProblem::None;
  const bool no_sandbox = f.sandbox_disabled_by_env ||
                          f.chromium_flags.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(QLatin1String("--no-sandbox")) ||
                          f.app_arguments.contains(QLatin1String("--no-sandbox"));
  return no_sandbox ? WebEngineStartProblem::None : WebEngineStartProblem::RootWithSandbox;
}

WebEngineStartFacts current_web_engine_start_facts() {
  WebEngineStartFacts f;
  f.engine_available = WEBVIEW2_AVAILABLE;
  f.effective_uid = static_cast<unsigned>(::geteuid());
  f.sandbox_disabled_by_env = qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX");
  f.chromium_flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS");
  if (QCoreApplication::instance()) f.app_arguments = QCoreApplication::arguments();
  return f;
}

void prepare_web_engine_before_application() { QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts); }

QWebEngineProfile* ai_web_profile() {
  static QPointer<QWebEngineProfile> profile;
  if (!profile) {
    profile = new QWebEngineProfile(QString::fromLatin1(AI_WEB_PROFILE_NAME), QCoreApplication::instance());
    // Fixed folders, so the login survives whatever name the program was started under.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    const QString tail = QStringLiteral("/OLVEN/QtWebEngine/") + QString::fromLatin1(AI_WEB_PROFILE_NAME);
    profile->setPersistentStoragePath(QDir::cleanPath(data + tail));
    profile->setCachePath(QDir::cleanPath(cache + tail));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
  }
  return profile;
}

AIWebView::AIWebView(QWidget* parent) : QWebEngineView(parent) {
  setPage(new QWebEnginePage(ai_web_profile(), this));
}

QMenu* AIWebView::open_context_menu() const { return _context_menu; }

void AIWebView::_track_context_menu(QMenu* menu) { _context_menu = menu; }

bool AIWebView::_close_context_menu() {
  if (!_context_menu || !_context_menu->isVisible()) return false;
  _context_menu->close();
  return true;
}

void AIWebView::contextMenuEvent(QContextMenuEvent* event) {
  if (contextMenuPolicy() != Qt::DefaultContextMenu) return;
  QMenu* menu = page() ? page()->createStandardContextMenu() : nullptr;
  if (!menu) return;
  menu->setAttribute(Qt::WA_DeleteOnClose, true);
  _track_context_menu(menu);
  menu->popup(event->globalPos());
}

QString ai_web_unavailable_notice(WebEngineStartProblem problem) {
  QString text = QStringLiteral("AI 内嵌网页组件不可用。\n");
  if (problem == WebEngineStartProblem::RootWithSandbox) {
    text += QStringLiteral("网页组件不能以 root 身份在沙箱中运行，请以普通用户身份启动 OLVEN。");
  } else {
    text += QStringLiteral("请安装：Qt WebEngine 网页组件（Debian：sudo apt install libqt5webenginewidgets5）");
  }
  return text;
}

AIWebPanel::AIWebPanel(QWidget* parent, const QString& initial_url, QWidget* viewer)
    : QWidget(parent), parent_viewer(viewer ? viewer : parent), _current_url(initial_url.trimmed()) {
  QElapsedTimer timer;
  timer.start();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  _start_problem = web_engine_start_problem(current_web_engine_start_facts());
  if (_start_problem == WebEngineStartProblem::None) {
    placeholder_label = new QLabel(
        QStringLiteral("请配置 AI 网页地址。\n右键点击工具栏「AI」按钮 → 选择「配置」。"), this);
    placeholder_label->setAlignment(Qt::AlignCenter);
    placeholder_label->setWordWrap(true);
    placeholder_label->setStyleSheet(QStringLiteral("color: #666; font-size: 13px;"));
    layout->addWidget(placeholder_label);
    // The browser is made only for an address: without one the placeholder is all there is
    // to see, and the engine's start (a few hundred ms on this thread) is not paid for it.
    if (!_current_url.isEmpty()) {
      if (_create_web_view()) {
        placeholder_label->hide();
        _load_current_url();
      }
    }
  } else {
    _unavailable_notice = new QLabel(ai_web_unavailable_notice(_start_problem), this);
    _unavailable_notice->setAlignment(Qt::AlignCenter);
    _unavailable_notice->setWordWrap(true);
    layout->addWidget(_unavailable_notice);
  }
  debug_log(QStringLiteral("AIWebPanel 创建完成: webview_ready=%1, has_url=%2, %3ms")
                .arg(web_view ? QStringLiteral("True") : QStringLiteral("False"),
                     has_url() ? QStringLiteral("True") : QStringLiteral("False"))
                .arg(timer.elapsed()));
}

bool AIWebPanel::can_show_browser() const { return _start_problem == WebEngineStartProblem::None; }

bool AIWebPanel::_create_web_view() {
  if (web_view) return true;
  if (!can_show_browser()) return false;
  try {
    web_view = new AIWebView(this);
  } catch (const std::exception& e) {
    debug_log(QStringLiteral("创建网页组件失败: %1").arg(QString::fromUtf8(e.what())));
    web_view = nullptr;
    return false;
  }
  // Above the placeholder, as the panel lays them out.
  if (auto* box = qobject_cast<QVBoxLayout*>(layout())) box->insertWidget(0, web_view);
  _enable_native_context_menus();
  QTimer::singleShot(AI_CONTEXT_MENU_RETRY_MS, this, &AIWebPanel::_enable_native_context_menus);
  return true;
}

void AIWebPanel::_enable_native_context_menus() {
  if (_native_context_menu_enabled || !web_view) return;
  // The browser's own menu is the view's default context menu.
  web_view->setContextMenuPolicy(Qt::DefaultContextMenu);
  _native_context_menu_enabled = web_view->contextMenuPolicy() == Qt::DefaultContextMenu;
}

void AIWebPanel::_load_current_url() {
  if (!web_view || _current_url.isEmpty()) return;
  QElapsedTimer timer;
  timer.start();
  _enable_native_context_menus();
  web_view->load(QUrl(_current_url));
  debug_log(QStringLiteral("AIWebPanel 加载: %1, %2ms").arg(_log_url(_current_url, AI_LOAD_LOG_URL_CHARS)).arg(timer.elapsed()));
}

void AIWebPanel::set_url(const QString& url) {
  const QString old = _current_url;
  _current_url = url.trimmed();
  debug_log(QStringLiteral("AIWebPanel.set_url: %1 -> %2")
                .arg(_log_url(old, AI_SET_URL_LOG_CHARS), _log_url(_current_url, AI_SET_URL_LOG_CHARS)));
  if (!can_show_browser()) return;
  if (!_current_url.isEmpty()) {
    if (!_create_web_view()) return;
    if (placeholder_label) placeholder_label->hide();
    web_view->show();
    _load_current_url();
  } else {
    if (web_view) web_view->hide();
    if (placeholder_label) placeholder_label->show();
  }
}

void AIWebPanel::force_relayout() {
  if (!web_view) return;
  QElapsedTimer timer;
  timer.start();
  web_view->updateGeometry();
  web_view->update();
  const QRect r = web_view->geometry();
  if (web_view->isVisible() && r.width() > 2 && r.height() > 2) {
    web_view->setGeometry(r.adjusted(0, 0, -1, 0));
    web_view->setGeometry(r);
  }
  update();
  if (timer.elapsed() >= AI_RELAYOUT_LOG_MS) debug_log(QStringLiteral("AIWebPanel.force_relayout: %1ms").arg(timer.elapsed()));
}
