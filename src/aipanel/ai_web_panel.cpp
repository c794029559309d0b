// The AI panel's browser widget, its profile, and the notice shown when the engine cannot run.
#include "aipanel/ai_web_panel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLibrary>
#include <QOpenGLContext>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <unistd.h>

#include "aipanel/remote_ai_browser.h"
#include "core/debug_log.h"
#include "core/job_runner.h"
#include "platform/capabilities.h"

// Qt's own setter of the global share context (exported by Qt GUI; its header is private).
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
QT_END_NAMESPACE

namespace {

QString _log_url(const QString& url, int max_chars) {
  if (url.isEmpty()) return QStringLiteral("<empty>");
  return url.size() > max_chars ? url.left(max_chars) + QStringLiteral("...") : url;
}

}  // namespace

// Chromium refuses to run as root with its sandbox on, so root passes only when one of the three
// switches turns the sandbox off. For other users the switches are not looked at.
WebEngineStartProblem web_engine_start_problem(const WebEngineStartFacts& f) {
  if (!f.engine_available) return WebEngineStartProblem::Missing;
  if (f.effective_uid != 0) return WebEngineStartProblem::None;
  // Flags are compared as whole tokens: "--foo --no-sandbox" matches, "--no-sandbox-x" does not.
  const bool no_sandbox = f.sandbox_disabled_by_env ||
                          f.chromium_flags.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(QLatin1String("--no-sandbox")) ||
                          f.app_arguments.contains(QLatin1String("--no-sandbox"));
  return no_sandbox ? WebEngineStartProblem::None : WebEngineStartProblem::RootWithSandbox;
}

WebEngineStartFacts current_web_engine_start_facts() {
  WebEngineStartFacts f;
  f.engine_available = WEBVIEW2_AVAILABLE;
  f.effective_uid = static_cast<unsigned>(::geteuid());
  // Being set is enough: a value of 0 or an empty one counts as disabled too.
  f.sandbox_disabled_by_env = qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX");
  f.chromium_flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS");
  if (QCoreApplication::instance()) f.app_arguments = QCoreApplication::arguments();
  return f;
}

namespace {

// State of the engine's library for the whole process. tried is set after the first attempt,
// successful or not, and is not reset here, so a failed load is final. start and create are both
// set or both null; error is also filled when the library loaded but its start failed.
struct WebModule {
  bool tried = false;
  bool started = false;
  QString error;
  OlvenAiWebStartFn start = nullptr;
  OlvenAiWebCreateFn create = nullptr;
};

WebModule& web_module() {
  static WebModule m;
  return m;
}

// The engine needs one GL context shared with the widgets; Qt makes it only when
// Qt::AA_ShareOpenGLContexts is set before the application, which costs every start, so it
// is made here, before the engine's library is loaded (which then finds it).
void share_gl_context_for_web_engine() {
  if (QOpenGLContext::globalShareContext() || !QCoreApplication::instance()) return;
  auto* context = new QOpenGLContext(QCoreApplication::instance());
  if (!context->create()) {
    debug_log(QStringLiteral("网页引擎的共享 GL 上下文创建失败"));
    delete context;
    return;
  }
  qt_gl_set_global_share_context(context);
}

}  // namespace

AIWebModuleEntries open_ai_web_module_file(const QString& path) {
  AIWebModuleEntries entries;
  // Destroying a QLibrary does not unload the library, so the entry points stay valid after this
  // function. It touches no shared state, which lets a worker run it; take_ai_web_module() stores
  // the result.
  QLibrary library(path);
  entries.start = reinterpret_cast<OlvenAiWebStartFn>(library.resolve(AI_WEB_START_SYMBOL));
  entries.create = reinterpret_cast<OlvenAiWebCreateFn>(library.resolve(AI_WEB_CREATE_SYMBOL));
  if (!entries.start || !entries.create) {
    entries.error = QStringLiteral("网页模块无法加载: %1").arg(library.errorString());
    entries.start = nullptr;
    entries.create = nullptr;
  }
  return entries;
}

namespace {

QString ai_web_module_path() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(AI_WEB_MODULE_FILE));
}

// GUI thread: what was opened becomes the module (once).
void take_ai_web_module(const AIWebModuleEntries& entries) {
  WebModule& m = web_module();
  // A background load and a direct one may overlap; the first result to arrive is kept and the
  // later one dropped.
  if (m.tried) return;
  m.tried = true;
  m.start = entries.start;
  m.create = entries.create;
  m.error = entries.error;
  if (!m.create) debug_log(m.error);
}

}  // namespace

// Blocks the caller for the first load. Later calls answer from the stored result, so a failure is
// repeated with the same text and the file is not opened again.
bool load_ai_web_module(QString* error) {
  WebModule& m = web_module();
  if (!m.tried) {
    share_gl_context_for_web_engine();
    take_ai_web_module(open_ai_web_module_file(ai_web_module_path()));
  }
  if (!m.create && error) *error = m.error;
  return m.create != nullptr;
}

// True after a failed attempt too: it says that no load is left to wait for, not that the entry
// points exist.
bool ai_web_module_loaded() { return web_module().tried; }

void load_ai_web_module_in_background(QObject* receiver, std::function<void(bool loaded)> done) {
  if (web_module().tried) {
    if (done) done(web_module().create != nullptr);
    return;
  }
  // The share context is made on this thread, before the engine's library is mapped; the
  // mapping and relocation of Qt WebEngine (about a second) happen on a worker.
  share_gl_context_for_web_engine();
  const QString path = ai_web_module_path();
  JobHandlers<AIWebModuleEntries> handlers;
  handlers.done = [done](JobId, AIWebModuleEntries entries) {
    take_ai_web_module(entries);
    // Reads the stored module rather than entries, since a direct load may have finished first and
    // its result is the one kept.
    if (done) done(web_module().create != nullptr);
  };
  handlers.failed = [done](JobId, const JobFailure& failure) {
    AIWebModuleEntries entries;
    entries.error = QStringLiteral("网页模块无法加载: %1").arg(failure.message);
    // An empty result with an error text is stored as well, so a failed job counts as tried and is
    // not repeated.
    take_ai_web_module(entries);
    if (done) done(web_module().create != nullptr);
  };
  JobRunner::instance().start<AIWebModuleEntries>(
      JobKind::Other, receiver, [path](JobContext&) { return open_ai_web_module_file(path); }, std::move(handlers));
}

bool start_ai_web_engine(QString* error) {
  WebModule& m = web_module();
  if (!load_ai_web_module(error)) return false;
  // A failed start leaves its text in error, and the isEmpty() test then keeps start() from being
  // called a second time.
  if (!m.started && m.error.isEmpty()) {
    m.started = m.start();
    if (!m.started) {
      m.error = QStringLiteral("网页引擎无法启动");
      debug_log(m.error);
    }
  }
  if (!m.started && error) *error = m.error;
  return m.started;
}

AIBrowser* create_ai_browser(QWidget* parent, QString* error) {
  // On X11 the browser runs in a process of its own: nothing of the engine runs here.
  if (use_remote_ai_browser()) return new RemoteAIBrowser(parent);
  // The engine has to be started before create() is called; if that fails, the reason is in error
  // when the caller passed one.
  if (!start_ai_web_engine(error)) return nullptr;
  return web_module().create(parent);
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

  // Decided once, while the panel is built: can_show_browser() answers from this value from now
  // on.
  _start_problem = web_engine_start_problem(current_web_engine_start_facts());
  if (_start_problem == WebEngineStartProblem::None) {
    placeholder_label = new QLabel(AI_PLACEHOLDER_TEXT, this);
    placeholder_label->setAlignment(Qt::AlignCenter);
    placeholder_label->setWordWrap(true);
    placeholder_label->setStyleSheet(QStringLiteral("color: #666; font-size: 13px;"));
    layout->addWidget(placeholder_label);
    // The browser is made only for an address: without one the placeholder is all there is
    // to see, and the engine's start (a few hundred ms on this thread) is not paid for it.
    if (!_current_url.isEmpty()) {
      // If the browser cannot be made, the placeholder stays visible and the address is kept; a
      // later set_url() with an address tries again.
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
  QString error;
  try {
    browser = create_ai_browser(this, &error);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    browser = nullptr;
  }
  if (!browser) {
    debug_log(QStringLiteral("创建网页组件失败: %1").arg(error));
    return false;
  }
  web_view = browser->widget();
  // Above the placeholder, as the panel lays them out.
  if (auto* box = qobject_cast<QVBoxLayout*>(layout())) box->insertWidget(0, web_view);
  _enable_native_context_menus();
  // The second try does nothing if the policy held on the first. With the panel as context object,
  // the timer's call is dropped when the panel is destroyed first.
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
  browser->load(QUrl(_current_url));
  debug_log(QStringLiteral("AIWebPanel 加载: %1, %2ms").arg(_log_url(_current_url, AI_LOAD_LOG_URL_CHARS)).arg(timer.elapsed()));
}

void AIWebPanel::set_url(const QString& url) {
  const QString old = _current_url;
  _current_url = url.trimmed();
  debug_log(QStringLiteral("AIWebPanel.set_url: %1 -> %2")
                .arg(_log_url(old, AI_SET_URL_LOG_CHARS), _log_url(_current_url, AI_SET_URL_LOG_CHARS)));
  // The address is stored even where no browser can run; the panel then keeps showing its notice.
  if (!can_show_browser()) return;
  if (!_current_url.isEmpty()) {
    if (!_create_web_view()) return;
    if (placeholder_label) placeholder_label->hide();
    web_view->show();
    _load_current_url();
  } else {
    // Hidden, not destroyed, so the next address reuses the same browser.
    if (web_view) web_view->hide();
    if (placeholder_label) {
      // The label may still show the loading text from set_url_in_background().
      placeholder_label->setText(AI_PLACEHOLDER_TEXT);
      placeholder_label->show();
    }
  }
}

void AIWebPanel::set_url_in_background(const QString& url) {
  const QString address = url.trimmed();
  // Waiting pays off only while the engine's library has yet to be loaded into this process for a
  // first view. In each of these cases there is nothing to wait for, so set_url() does the work at
  // once.
  if (address.isEmpty() || !can_show_browser() || web_view || ai_web_module_loaded() || use_remote_ai_browser()) {
    set_url(address);
    return;
  }
  debug_log(QStringLiteral("AIWebPanel.set_url: %1 -> %2（网页模块加载后显示）")
                .arg(_log_url(_current_url, AI_SET_URL_LOG_CHARS), _log_url(address, AI_SET_URL_LOG_CHARS)));
  // Stored before the load so the callback uses the latest address. If A is followed by B while
  // loading, both calls start a load; the first callback opens B, and the second finds web_view
  // set and does nothing.
  _current_url = address;
  if (placeholder_label) {
    placeholder_label->setText(AI_WEB_MODULE_LOADING_TEXT);
    placeholder_label->show();
  }
  // The result is not needed: after a failed load set_url() cannot make the browser, and the
  // placeholder, back to its normal text, stays.
  load_ai_web_module_in_background(this, [this](bool) {
    // The browser on a turn of its own; an address cleared meanwhile brings none.
    QTimer::singleShot(0, this, [this] {
      if (placeholder_label) placeholder_label->setText(AI_PLACEHOLDER_TEXT);
      if (!_current_url.isEmpty() && !web_view) set_url(_current_url);
    });
  });
}

void AIWebPanel::force_relayout() {
  if (!web_view) return;
  QElapsedTimer timer;
  timer.start();
  web_view->updateGeometry();
  web_view->update();
  const QRect r = web_view->geometry();
  if (web_view->isVisible() && r.width() > 2 && r.height() > 2) {
    // Setting an unchanged geometry sends no resize event, so the width is taken down by one pixel
    // and put back: 400, 399, 400. The test above keeps the reduced width at 2 or more.
    web_view->setGeometry(r.adjusted(0, 0, -1, 0));
    web_view->setGeometry(r);
  }
  update();
  if (timer.elapsed() >= AI_RELAYOUT_LOG_MS) debug_log(QStringLiteral("AIWebPanel.force_relayout: %1ms").arg(timer.elapsed()));
}
