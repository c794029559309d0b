// Pointer regions and menu dismissal: menus on either side of the AI panel's border close when
// the pointer crosses it, since neither Qt menus nor the browser's menu notice that by themselves.
#include <QApplication>
#include <QHoverEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>

#include "aipanel/ai_float_container.h"
#include "aipanel/ai_panel_controller.h"
#include "aipanel/ai_panel_host.h"
#include "aipanel/ai_web_panel.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"

namespace {

// True when one of the first AI_MENU_OWNER_CHAIN_DEPTH objects of the chain (the object first) passes.
template <typename Pred>
bool _chain_has(const QObject* object, Pred pred) {
  int depth = 0;
  for (const QObject* o = object; o && depth < AI_MENU_OWNER_CHAIN_DEPTH; o = o->parent(), ++depth) {
    if (pred(o)) return true;
  }
  return false;
}

// Adds the menu, then its submenus, depth first. An action without a submenu passes null and ends
// there. The search for duplicates keeps each menu listed once and also stops the recursion when
// menus lead back to one another.
void _add_menu_tree(QMenu* menu, std::vector<QMenu*>& out) {
  if (!menu || std::find(out.begin(), out.end(), menu) != out.end()) return;
  out.push_back(menu);
  for (QAction* a : menu->actions()) _add_menu_tree(a->menu(), out);
}

}  // namespace

std::optional<QRect> AIPanelController::_global_widget_rect(const QWidget* widget) {
  if (!widget || !widget->isVisible()) return std::nullopt;
  const QPoint tl = widget->mapToGlobal(QPoint(0, 0));
  // QRect counts both corners as inside, hence the -1: a widget 100 wide at global x 50 spans 50
  // to 149, and the rectangle's width is again 100.
  const QPoint br = widget->mapToGlobal(QPoint(widget->width() - 1, widget->height() - 1));
  return QRect(tl, br).normalized();
}

std::optional<QRect> AIPanelController::panel_area_rect() const {
  return _global_widget_rect(_ai_float_container);
}

std::optional<QRect> AIPanelController::reading_area_rect() const {
  PDFPageWidget* page = _host.get_current_pdf_widget();
  if (!page) return std::nullopt;
  std::optional<QRect> area = _global_widget_rect(page->scroll_area());
  // The union is the smallest rectangle around both, so a gap between them counts as reading area
  // too. With one of the two hidden, the other alone is the area; with both hidden there is none.
  if (auto bar = _global_widget_rect(page->page_bar())) area = area ? area->united(*bar) : *bar;
  return area;
}

PointerRegion AIPanelController::pointer_region(const QPoint& global_pos) const {
  // The panel is tested first, so a point where its container overlaps the document counts as AI.
  if (auto ai = panel_area_rect(); ai && ai->contains(global_pos)) return PointerRegion::AI;
  if (auto pdf = reading_area_rect(); pdf && pdf->contains(global_pos)) return PointerRegion::Pdf;
  return PointerRegion::Other;
}

bool AIPanelController::_window_owns(const QObject* object) const {
  const QWidget* window = _host.prompts().dialog_parent();
  return window && _chain_has(object, [window](const QObject* o) { return o == window; });
}

std::vector<QMenu*> AIPanelController::_collect_toolbar_popup_menus() const {
  std::vector<QMenu*> menus;
  _add_menu_tree(_host.open_file_menu(), menus);
  _add_menu_tree(_ai_btn_menu, menus);
  _add_menu_tree(_search_books_btn_menu, menus);
  // Any open menu of the window counts while it is the active popup, the page's included.
  if (auto* active = qobject_cast<QMenu*>(QApplication::activePopupWidget()); active && _window_owns(active))
    _add_menu_tree(active, menus);
  return menus;
}

bool AIPanelController::pointer_in_toolbar_menu(const QPoint& global_pos) const {
  for (QMenu* m : _collect_toolbar_popup_menus()) {
    // A menu is a top-level window, so pos() is already in global coordinates and needs no
    // mapping.
    if (m->isVisible() && QRect(m->pos(), m->size()).contains(global_pos)) return true;
  }
  return false;
}

bool AIPanelController::menu_belongs_to_reading(const QMenu* menu) {
  return menu && _chain_has(menu, [](const QObject* o) { return qobject_cast<const PDFPageWidget*>(o) != nullptr; });
}

void AIPanelController::_close_active_pdf_reading_qmenu() {
  auto* active = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  if (menu_belongs_to_reading(active)) active->close();
}

void AIPanelController::_close_toolbar_popup_menus() {
  for (QMenu* m : {_host.open_file_menu(), _ai_btn_menu.data(), _search_books_btn_menu.data()}) {
    if (m && m->isVisible()) m->close();
  }
  // Asked after the loop, because closing the menus above can change which popup is active.
  if (auto* active = qobject_cast<QMenu*>(QApplication::activePopupWidget()); active && _window_owns(active))
    active->close();
}

void AIPanelController::_try_dismiss_webview2_native_context_menu() {
  // The browser's menu is a Qt menu here: closed directly, in fullscreen too. No key is sent,
  // so the site never sees an Escape it did not get from the user.
  if (_ai_panel && _ai_panel->browser) _ai_panel->browser->close_context_menu();
}

bool AIPanelController::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseMove && type != QEvent::HoverMove) return false;
  // Qt does not support exceptions thrown through its event delivery, so whatever fails below ends
  // here and the event still goes on to its receiver.
  try {
    QPoint global_pos;
    if (type == QEvent::MouseMove) {
      global_pos = static_cast<QMouseEvent*>(event)->globalPos();
    } else {
      // A hover event carries a position local to its receiver, so it can be mapped only when the
      // receiver is a widget.
      auto* widget = qobject_cast<QWidget*>(watched);
      if (!widget) return false;
      global_pos = widget->mapToGlobal(static_cast<QHoverEvent*>(event)->pos());
    }
    // While the handle is dragged the pointer may run over either side; returning here keeps the
    // state remembered from before the drag.
    if (_ai_resize_handle && QWidget::mouseGrabber() == _ai_resize_handle) return false;
    const bool container_shown = _ai_float_container && _ai_float_container->isVisible();
    if (!QApplication::activePopupWidget() && !container_shown) return false;

    const PointerRegion region = pointer_region(global_pos);
    const std::optional<PointerRegion> previous = _last_cross_region_pointer;
    const bool in_menu = pointer_in_toolbar_menu(global_pos);
    const bool was_in_menu = _last_pointer_in_toolbar_menu;
    // Pending outlives the move that set it. Menu, then toolbar, then panel: the first move
    // outside the menu sets it, later moves leave it set, and the first one in the AI region
    // closes the menus. Going back into a menu clears it.
    if (was_in_menu && !in_menu) _left_toolbar_menu_pending = true;
    if (in_menu) _left_toolbar_menu_pending = false;

    if (region == PointerRegion::AI) {
      _close_active_pdf_reading_qmenu();
      // A toolbar menu hanging over the panel stays open while the pointer is in it, even though
      // the region there is AI.
      if (_left_toolbar_menu_pending && !in_menu) {
        _close_toolbar_popup_menus();
        _left_toolbar_menu_pending = false;
      }
    }
    _last_pointer_in_toolbar_menu = in_menu;
    if (previous == PointerRegion::AI && region == PointerRegion::Pdf) _try_dismiss_webview2_native_context_menu();
    _last_cross_region_pointer = region;
  } catch (...) {
  }
  return false;
}
