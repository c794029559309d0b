// The AI panel's browser as the rest of the program sees it. The browser itself lives in the
// web module, a library opened at run time when the engine first starts: a start of the reader
// never loads Qt WebEngine, whose relocation and the GL context its library makes on loading
// would otherwise come before every window.
#pragma once

#include <QString>

#include <functional>

class QObject;

class QMenu;
class QUrl;
class QWidget;

class AIBrowser {
 public:
  virtual ~AIBrowser() = default;
  // The browser widget (a child of the panel, deleted with it).
  virtual QWidget* widget() = 0;
  virtual void load(const QUrl& url) = 0;
  virtual QString page_title() const = 0;
  // The browser's own context menu while it is open.
  virtual QMenu* open_context_menu() const = 0;
  virtual void track_context_menu(QMenu* menu) = 0;
  // Closes the open context menu directly; nothing is sent to the page.
  virtual bool close_context_menu() = 0;
  // Before the window goes: a browser in another process is let go and asked to end (bounded).
  virtual void shut_down() {}
};

// The module's entry points (C linkage, looked up by name).
extern "C" {
typedef bool (*OlvenAiWebStartFn)();
typedef AIBrowser* (*OlvenAiWebCreateFn)(QWidget* parent);
}
constexpr const char* AI_WEB_MODULE_FILE = "libolven_aiweb.so";
// The named profile keeps the AI site's cookies and storage across restarts.
constexpr const char* AI_WEB_PROFILE_NAME = "OLVEN_ai_panel";
constexpr const char* AI_WEB_START_SYMBOL = "olven_ai_web_start";
constexpr const char* AI_WEB_CREATE_SYMBOL = "olven_ai_web_create";

// The module's entry points as one opening found them; `error` says why when they are missing.
struct AIWebModuleEntries {
  OlvenAiWebStartFn start = nullptr;
  OlvenAiWebCreateFn create = nullptr;
  QString error;
};
// Maps the module file and looks its entry points up. Any thread (the dynamic loader is).
AIWebModuleEntries open_ai_web_module_file(const QString& path);

// Opens the module (once), after giving the engine its shared GL context. False with *error.
// On the GUI thread: this maps Qt WebEngine here unless the background load has done it.
bool load_ai_web_module(QString* error = nullptr);
// Opens the module on a worker (GUI thread call; `done` runs on it with whether the module
// is there, at once when it was opened already). Nothing reaches a gone `receiver`.
void load_ai_web_module_in_background(QObject* receiver, std::function<void(bool loaded)> done);
// Whether the module has been opened (or found missing).
bool ai_web_module_loaded();
// Opens the module and starts the engine with the panel's persistent profile (once; later
// calls answer at once). False with *error when the module or the engine cannot be had.
bool start_ai_web_engine(QString* error = nullptr);
// A browser with the panel's profile as a child of `parent` (starting the engine first);
// nullptr with *error.
AIBrowser* create_ai_browser(QWidget* parent, QString* error = nullptr);
