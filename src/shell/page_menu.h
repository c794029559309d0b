// The page's context menu and the page actions that need the page view: the menu with its
// entries, order and state rules, the copy of a page's picture, and region recognition over
// the page view (the overlay and the capture of what it covers). The text and OCR actions are
// the OCR controller's; read-aloud, export and the AI panel are reached through the window.
#pragma once

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QStringList>

#include <functional>
#include <optional>

#include "platform/desktop_io.h"
#include "view/viewport_selection_overlay.h"

class PDFPageWidget;
class PageMenu;
class QMenu;
class QAction;
class PDFViewer;

// Scale of the copied page picture (144 pixels per inch).
constexpr double COPY_PAGE_IMAGE_SCALE = 2.0;
// The console hint of region recognition.
inline const char* const SELECTION_OCR_HINT = "框选识文：在阅读区拖拽（按 PDF 区域重渲染，非屏幕截图）；右键/Esc 取消";

// What the menu asks of the window for the subsystems it does not own.
struct PageMenuActions {
  std::function<bool()> is_playing;
  std::function<bool()> ai_panel_visible;
  std::function<void(PDFPageWidget*)> stop_current_playback;
  std::function<void(PDFPageWidget*)> goto_playing_page;
  std::function<void(PDFPageWidget*, std::optional<int>)> play_current_page;
  std::function<void(PDFPageWidget*, std::optional<int>)> generate_page_audio;
  std::function<void()> toggle_ai_panel;
};

// The region overlay of the page view: what it selects is re-rendered from the document and
// recognised before it closes.
class PdfViewportOcrSelectionOverlay : public PdfViewportSelectionOverlay {
  Q_OBJECT
 public:
  PdfViewportOcrSelectionOverlay(PDFPageWidget* page_widget, PageMenu* parent_viewer);
  QPointer<PDFPageWidget> _pdf_page_widget;
  QPointer<PageMenu> _parent_viewer;

 protected:
  void _on_selection(const std::optional<QRect>& rect) override;
};

// The texts of a menu's entries in order, "-" for a separator, a submenu as its title.
QStringList menu_entry_texts(const QMenu* menu);

class PageMenu : public QObject {
  Q_OBJECT
 public:
  PageMenu(PDFViewer& context, PageMenuActions actions, QObject* parent = nullptr);

  // The menu for `widget` with `clicked_page` (nothing when none was found), a child of the
  // page widget; the caller deletes it. Choosing an entry runs it after the menu has closed.
  QMenu* build_context_menu(PDFPageWidget* widget, std::optional<int> clicked_page);
  // Builds the menu and runs it at the click's screen position.
  void show_context_menu(PDFPageWidget* widget, const QPoint& position, std::optional<int> clicked_page);
  // Runs a chosen entry of a built menu (what show_context_menu does after the menu closed).
  void run_menu_action(QAction* action);

  // "复制图片": the page (the current one when not given) at COPY_PAGE_IMAGE_SCALE in the
  // document's rotation onto the clipboard.
  void copy_page_image(PDFPageWidget* widget, std::optional<int> page_num = std::nullopt);

  // "框选识文": the overlay over the current page view, or the screen selection without one.
  void start_selection_ocr();
  // The dragged viewport rectangle re-rendered at OCR resolution, page crops stacked; null
  // when nothing usable is under it.
  QImage extract_viewport_region_for_ocr(PDFPageWidget& widget, const QRect& vp_rect);
  QPointer<PdfViewportOcrSelectionOverlay> _pdf_ocr_selection_overlay;

  PDFViewer& context() { return _context; }
  DesktopIo _desktop;
  // Runs the menu and returns the chosen entry (tests choose without a screen).
  std::function<QAction*(QMenu&, const QPoint& global_pos)> _menu_exec_hook;
  // Sees the texts of every menu's entries just before the menu runs.
  std::function<void(const QStringList& entries)> on_menu_shown;

 private:
  PDFViewer& _context;
  PageMenuActions _actions;
};
