// The AI panel's embedded browser: Qt WebEngine with a persistent profile, or a notice without it.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "aipanel/ai_browser.h"

class QLabel;
class QMenu;

// The default context menus are tried again this long after the panel is built.
constexpr int AI_CONTEXT_MENU_RETRY_MS = 300;
constexpr int AI_LOAD_LOG_URL_CHARS = 180;
constexpr int AI_SET_URL_LOG_CHARS = 120;
constexpr int AI_RELAYOUT_LOG_MS = 30;
inline const QString AI_PLACEHOLDER_TEXT = QStringLiteral("请配置 AI 网页地址。\n右键点击工具栏「AI」按钮 → 选择「配置」。");
inline const QString AI_WEB_MODULE_LOADING_TEXT = QStringLiteral("正在加载网页组件…");

enum class WebEngineStartProblem {
  None,
  Missing,          // the engine's helper process is not installed
  RootWithSandbox,  // as root the engine refuses to start with its sandbox on, and ends the process
};

struct WebEngineStartFacts {
  bool engine_available = false;     // WEBVIEW2_AVAILABLE
  unsigned effective_uid = 0;
  bool sandbox_disabled_by_env = false;  // QTWEBENGINE_DISABLE_SANDBOX set
  QString chromium_flags;                // QTWEBENGINE_CHROMIUM_FLAGS
  QStringList app_arguments;
};

// Whether the browser may be created. The program never switches the sandbox off itself; only
// whoever starts it may (as the test environment does when it runs as root).
WebEngineStartProblem web_engine_start_problem(const WebEngineStartFacts& facts);
WebEngineStartFacts current_web_engine_start_facts();

class AIWebPanel : public QWidget {
  Q_OBJECT
 public:
  AIWebPanel(QWidget* parent, const QString& initial_url, QWidget* viewer = nullptr);

  void set_url(const QString& url);
  // As set_url, but while the web module is not mapped yet it is mapped on a worker first
  // (the placeholder says so) and the browser comes on a later turn; the address is held at
  // once, so has_url answers for it.
  void set_url_in_background(const QString& url);
  bool has_url() const { return !_current_url.isEmpty(); }
  const QString& current_url() const { return _current_url; }
  // Makes the browser follow its widget again after the panel changed sides.
  void force_relayout();

  QWidget* parent_viewer = nullptr;
  AIBrowser* browser = nullptr;     // the browser, once made (see ai_browser.h)
  QWidget* web_view = nullptr;      // its widget
  QLabel* placeholder_label = nullptr;

  // Whether this panel may hold a browser (the engine can start here).
  bool can_show_browser() const;
  // Whether the browser shows its own right-click menu.
  bool native_context_menu_enabled() const { return _native_context_menu_enabled; }
  // The notice shown instead of the browser; nullptr while there is none.
  QLabel* unavailable_notice() const { return _unavailable_notice; }
  // Why the engine may not start here (None when it may).
  WebEngineStartProblem start_problem() const { return _start_problem; }

 private:
  // Makes the browser widget (once); false when the engine cannot start or building failed.
  bool _create_web_view();
  void _enable_native_context_menus();
  void _load_current_url();

  QString _current_url;
  bool _native_context_menu_enabled = false;
  QLabel* _unavailable_notice = nullptr;
  WebEngineStartProblem _start_problem = WebEngineStartProblem::None;
};

// The notice shown instead of the browser.
QString ai_web_unavailable_notice(WebEngineStartProblem problem);
