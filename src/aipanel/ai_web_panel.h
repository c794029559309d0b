// The AI panel's embedded browser: Qt WebEngine with a persistent profile, or a notice without it.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWebEngineView>
#include <QWidget>

class QLabel;
class QMenu;
class QWebEngineProfile;

// The named profile keeps the AI site's cookies and storage across restarts.
constexpr const char* AI_WEB_PROFILE_NAME = "OLVEN_ai_panel";
// The default context menus are tried again this long after the panel is built.
constexpr int AI_CONTEXT_MENU_RETRY_MS = 300;
constexpr int AI_LOAD_LOG_URL_CHARS = 180;
constexpr int AI_SET_URL_LOG_CHARS = 120;
constexpr int AI_RELAYOUT_LOG_MS = 30;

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

// Call before the application object exists: the web engine shares the widgets' GL contexts.
void prepare_web_engine_before_application();

// The one persistent profile of the process (made on first use, owned by the application).
QWebEngineProfile* ai_web_profile();

// The browser widget; its context menu is a Qt menu that the pointer handling can close.
class AIWebView : public QWebEngineView {
  Q_OBJECT
 public:
  explicit AIWebView(QWidget* parent = nullptr);
  // The browser's own context menu while it is open.
  QMenu* open_context_menu() const;
  void _track_context_menu(QMenu* menu);
  // Closes the open context menu directly; nothing is sent to the page.
  bool _close_context_menu();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QPointer<QMenu> _context_menu;
};

class AIWebPanel : public QWidget {
  Q_OBJECT
 public:
  AIWebPanel(QWidget* parent, const QString& initial_url, QWidget* viewer = nullptr);

  void set_url(const QString& url);
  bool has_url() const { return !_current_url.isEmpty(); }
  // Makes the browser follow its widget again after the panel changed sides.
  void force_relayout();

  QWidget* parent_viewer = nullptr;
  QString _current_url;
  bool _native_context_menu_enabled = false;
  AIWebView* web_view = nullptr;
  QLabel* placeholder_label = nullptr;
  QLabel* _unavailable_notice = nullptr;
  WebEngineStartProblem _start_problem = WebEngineStartProblem::None;

  // Whether this panel may hold a browser (the engine can start here).
  bool can_show_browser() const;
  // Makes the browser widget (once); false when the engine cannot start or building failed.
  bool _create_web_view();
  void _enable_native_context_menus();
  void _load_current_url();
};

// The notice shown instead of the browser.
QString ai_web_unavailable_notice(WebEngineStartProblem problem);
