// The AI side panel's controller: its settings, the panel's creation and placement, the toggle,
// the two sites' dialogs and button menus, and the pointer handling between panel and page.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

#include "aipanel/ai_config.h"

class AIConfigDialog;
class AIPanelHost;
class AIResizeHandle;
class AIWebPanel;
class QEvent;
class QMenu;
class QWidget;
class SearchBooksConfigDialog;

// A second toggle request sooner than this after the last accepted one is ignored.
constexpr double AI_TOGGLE_DEBOUNCE_SEC = 0.22;
// After a side change the browser is re-laid out at once and again this much later.
constexpr int AI_SIDE_CHANGE_RELAYOUT_MS = 120;
constexpr int AI_PLACEMENT_LOG_MS = 20;
// How far up a menu's parent chain the owner is looked for (the menu itself counts first).
constexpr int AI_MENU_OWNER_CHAIN_DEPTH = 16;
constexpr int AI_MAIN_CONTENT_UNLIMITED_WIDTH = 16777215;
// On the right side the document keeps at least this much width.
constexpr int AI_MAIN_CONTENT_MIN_WIDTH = 200;

enum class PointerRegion { AI, Pdf, Other };

class AIPanelController : public QObject {
  Q_OBJECT
 public:
  static constexpr int RESIZE_HANDLE_WIDTH = 6;

  // `config_path` is the settings file (OLVEN_ai_config.json in the home folder).
  AIPanelController(AIPanelHost& host, const QString& config_path, QObject* parent = nullptr);
  ~AIPanelController() override;

  // --- Settings ---
  const AIConfig& config() const { return _config; }
  const QString& ai_config_file() const { return _ai_config_file; }
  int ai_panel_width() const { return _config.ai_panel_width; }
  const QString& ai_panel_side() const { return _config.ai_panel_side; }
  void set_panel_width(int width) { _config.ai_panel_width = width; }
  // Never fails outward: a bad file gives the defaults and a console line.
  void load_config();
  void write_config(const QString& failure_line = QString());
  void save_ai_config(const QString& address, std::optional<int> width, std::optional<QString> side);
  void save_search_books_config(const QString& address);
  bool remove_ai_url_from_history(const QString& text);
  bool remove_search_books_url_from_history(const QString& text);

  // --- Dialogs, the book site and the buttons' menus ---
  // Built but not run; the show_ methods run them modally.
  AIConfigDialog* build_ai_config_dialog();
  SearchBooksConfigDialog* build_search_books_config_dialog();
  void show_ai_config_dialog();
  void show_search_books_config_dialog();
  void open_search_books_site();
  void show_ai_button_menu(const QPoint& pos);
  void show_search_books_button_menu(const QPoint& pos);

  // --- The panel ---
  // Makes the floating container and its handle inside the host's content area (once, after
  // the content area's layout holds the main content).
  void build_float_container();
  QWidget* ai_float_container() const;
  AIResizeHandle* ai_resize_handle() const;
  // The panel if it was made; never creates it.
  AIWebPanel* ai_panel() const;
  bool ai_panel_visible() const { return _ai_panel_visible; }
  // The panel, created on first need; nullptr (after an error box) when it cannot be made.
  AIWebPanel* ensure_ai_panel();
  // Makes the panel ahead of need, one step per turn of the event loop so no turn holds the
  // GUI thread for long: the panel without a browser, then (with an address, where the engine
  // can start) the engine's profile, then the browser loading the address. Nothing when the
  // panel exists already.
  void warm_up_ai_panel();
  void update_panel_geometry();
  void toggle_ai_panel();
  // At the window's close, before its widgets go: ends the browser's own process in order.
  void shut_down_browser();
  // The panel's address (empty without a panel).
  QString current_url() const;

  // --- Pointer regions and menu dismissal (see eventFilter) ---
  // Looks only at pointer moves; never consumes an event. The host installs it on the application.
  bool eventFilter(QObject* watched, QEvent* event) override;
  PointerRegion pointer_region(const QPoint& global_pos) const;
  // The panel's and the document's areas in global coordinates; none while not shown.
  std::optional<QRect> panel_area_rect() const;
  std::optional<QRect> reading_area_rect() const;
  bool pointer_in_toolbar_menu(const QPoint& global_pos) const;
  static bool menu_belongs_to_reading(const QMenu* menu);
  // The region of the last pointer move that crossed between panel and page (none yet).
  std::optional<PointerRegion> last_pointer_region() const { return _last_cross_region_pointer; }
  // The pointer left an open toolbar menu; the menu closes when it reaches the panel.
  bool left_toolbar_menu_pending() const { return _left_toolbar_menu_pending; }

  // --- Replaceable for tests ---
  using Clock = std::function<double()>;
  // The desktop's browser: `done` gets an empty text once the address was taken, else why not.
  using UrlOpener = std::function<void(const QUrl&, std::function<void(const QString& failure)> done)>;
  using PanelFactory = std::function<AIWebPanel*(QWidget* parent, const QString& url, QWidget* viewer)>;
  void set_clock(Clock clock) { _monotonic_clock = std::move(clock); }
  void set_url_opener(UrlOpener opener) { _open_url_hook = std::move(opener); }
  void set_panel_factory(PanelFactory factory) { _ai_panel_factory = std::move(factory); }

 private:
  void _accept_ai_config_dialog(AIConfigDialog* dialog);
  void _accept_search_books_config_dialog(SearchBooksConfigDialog* dialog);
  QMenu* _ai_btn_context_menu() const;
  QMenu* _search_books_btn_context_menu() const;
  void _apply_ai_panel_layout_order();
  static std::optional<QRect> _global_widget_rect(const QWidget* widget);
  std::vector<QMenu*> _collect_toolbar_popup_menus() const;
  void _close_active_pdf_reading_qmenu();
  void _close_toolbar_popup_menus();
  void _try_dismiss_webview2_native_context_menu();
  bool _window_owns(const QObject* object) const;
  void _set_ai_button_checked(bool checked);
  void _put_handle_and_panel_in_side_order();
  // Gives the panel the address its warm-up has not given it yet.
  void _take_pending_ai_address();
  bool _document_shown();

  AIPanelHost& _host;
  QString _ai_config_file;
  AIConfig _config;

  QPointer<QWidget> _ai_float_container;
  QPointer<AIResizeHandle> _ai_resize_handle;
  QPointer<AIWebPanel> _ai_panel;
  bool _ai_panel_visible = false;
  std::optional<QString> _pending_ai_address;
  double _toggle_ai_debounce_mono = 0;

  QPointer<QMenu> _ai_btn_menu;
  QPointer<QMenu> _search_books_btn_menu;

  std::optional<PointerRegion> _last_cross_region_pointer;
  bool _last_pointer_in_toolbar_menu = false;
  bool _left_toolbar_menu_pending = false;

  Clock _monotonic_clock;
  UrlOpener _open_url_hook;
  PanelFactory _ai_panel_factory;
};
