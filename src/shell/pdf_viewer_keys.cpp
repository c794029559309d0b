// The main window's keyboard: the hotkeys it holds while active, their delivery, and its key table.
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QTimer>

#include "core/console.h"
#include "aipanel/ai_panel_controller.h"
#include "aipanel/ai_web_panel.h"
#include "core/pdf_document.h"
#include "platform/global_hotkeys.h"
#include "shell/pdf_viewer.h"
#include "shell/window_keys.h"
#include "view/pdf_page_widget.h"

namespace {

// Starts at the focused widget and climbs through its parents, since typing goes to a child such
// as the line edit inside a spin box. A null focus gives false.
bool focus_in_spin_or_combo(QWidget* focus) {
  for (QWidget* w = focus; w; w = w->parentWidget()) {
    if (qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w)) return true;
    // A dialog can have a parent widget too. The climb ends at the first window, which is itself
    // tested before the break, so a box around the dialog's parent does not count.
    if (w->isWindow()) break;
  }
  return false;
}

// The AI panel's browser, or a widget inside it (the engine's own input widget), has the focus.
bool focus_in_web_view(const QWidget* focus, const AIWebPanel* panel) {
  // A null panel and a panel whose browser view is null both answer false.
  const QWidget* view = panel ? panel->web_view : nullptr;
  if (!view) return false;
  for (const QWidget* w = focus; w; w = w->parentWidget()) {
    if (w == view) return true;
    if (w->isWindow()) break;
  }
  return false;
}

// One attempt as asked, and for a no-repeat key a second one without the flag.
bool register_with_fallback(GlobalHotkeys* layer, int hid, const ViewerHotkey& hk) {
  if (layer->register_hotkey(hid, hk.qt_key, hk.qt_modifiers, hk.no_repeat())) return true;
  // A key that never carried the flag is not tried again, as the second request would be the same
  // as the first.
  return hk.no_repeat() && layer->register_hotkey(hid, hk.qt_key, hk.qt_modifiers, false);
}

// Finds the box by its object name, not through a member. If there is no such box, or the focus is
// elsewhere, nothing changes.
void zoom_box_gives_up_focus(PDFViewer* viewer) {
  if (auto* box = viewer->findChild<QComboBox*>(QStringLiteral("zoom_combo")); box && box->hasFocus()) {
    box->clearFocus();
  }
}

}  // namespace

// Turns the operation name in the hotkey table into a member function. The map is built on the
// first call and shared afterwards. Names need not match their functions: "prev_page" gives
// _hotkey_prev_page. An unknown name gives null, and _register_viewer_hotkeys then leaves that key
// out.
PDFViewer::ViewerHotkeyOperation PDFViewer::_viewer_hotkey_operation(const char* name) {
  static const QHash<QString, ViewerHotkeyOperation> operations = {
      {QStringLiteral("toggle_ai_panel"), &PDFViewer::toggle_ai_panel},
      {QStringLiteral("toggle_tts_playback"), &PDFViewer::toggle_tts_playback},
      {QStringLiteral("_hotkey_f3_dual"), &PDFViewer::_hotkey_f3_dual},
      {QStringLiteral("_hotkey_f4_fit_height"), &PDFViewer::_hotkey_f4_fit_height},
      {QStringLiteral("_hotkey_f5_fit_width"), &PDFViewer::_hotkey_f5_fit_width},
      {QStringLiteral("_hotkey_f11_fs"), &PDFViewer::_hotkey_f11_fs},
      {QStringLiteral("search_current_document"), &PDFViewer::search_current_document},
      {QStringLiteral("goto_next_search_result"), &PDFViewer::goto_next_search_result},
      {QStringLiteral("goto_prev_search_result"), &PDFViewer::goto_prev_search_result},
      {QStringLiteral("print_with_dialog"), &PDFViewer::print_with_dialog},
      {QStringLiteral("prev_page"), &PDFViewer::_hotkey_prev_page},
      {QStringLiteral("next_page"), &PDFViewer::_hotkey_next_page},
      {QStringLiteral("_hotkey_escape"), &PDFViewer::_hotkey_escape},
  };
  return operations.value(QString::fromLatin1(name), nullptr);
}

// ---- hotkey life cycle ----

GlobalHotkeys* PDFViewer::_ensure_viewer_hotkey_layer() {
  if (!_viewer_hotkey_layer) {
    // The layer hands over the id from inside its key filter; the work runs on the next turn
    // of the event loop, as a system hotkey's would after the native message returns.
    _viewer_hotkey_layer = new GlobalHotkeys(
        this,
        [this](int hid) {
          // The id is looked up at the moment of the press, so an id already taken out of the map
          // does nothing.
          const ViewerHotkeyOperation operation = _hotkey_id_dispatch.value(hid, nullptr);
          if (!operation) return;
          // The operation travels with the timer: a press taken just before its key is
          // unregistered is still delivered. With the window as context object, the call is
          // dropped if the window is destroyed first.
          QTimer::singleShot(0, this, [this, hid, operation] { _deliver_viewer_hotkey(hid, operation); });
        },
        this);
  }
  return _viewer_hotkey_layer;
}

// May be called repeatedly: ids already held are skipped, so a later activation only tries the
// keys that could not be had before.
void PDFViewer::_register_viewer_hotkeys() {
  GlobalHotkeys* layer = _ensure_viewer_hotkey_layer();
  for (const ViewerHotkey& hk : viewer_hotkeys()) {
    if (_viewer_hotkeys_registered.contains(hk.id())) continue;
    const ViewerHotkeyOperation operation = _viewer_hotkey_operation(hk.operation);
    if (!operation) continue;
    // A key that cannot be had is skipped silently; it still reaches the key table.
    if (!register_with_fallback(layer, hk.id(), hk)) continue;
    // The set and the dispatch map change together, and only after the layer has accepted the key.
    // Every id in the set therefore has an operation to run.
    _viewer_hotkeys_registered.insert(hk.id());
    _hotkey_id_dispatch.insert(hk.id(), operation);
  }
}

// This key is held apart from the table, under its own id, and is asked for on entering fullscreen
// and on reactivation while fullscreen. A failed attempt records nothing, so the next reactivation
// tries again.
void PDFViewer::_register_esc_exit_fullscreen_hotkey() {
  const int hid = _esc_exit_fullscreen_hotkey_id;
  if (_viewer_hotkeys_registered.contains(hid)) return;
  if (!register_with_fallback(_ensure_viewer_hotkey_layer(), hid, esc_exit_fullscreen_hotkey())) return;
  _viewer_hotkeys_registered.insert(hid);
  _hotkey_id_dispatch.insert(hid, &PDFViewer::_hotkey_escape);
}

// Gives back this one key and leaves the others held. exit_fullscreen calls it before it processes
// events.
void PDFViewer::_unregister_esc_exit_fullscreen_hotkey() {
  const int hid = _esc_exit_fullscreen_hotkey_id;
  if (!_viewer_hotkeys_registered.contains(hid)) return;
  if (_viewer_hotkey_layer) _viewer_hotkey_layer->unregister_hotkey(hid);
  _viewer_hotkeys_registered.remove(hid);
  _hotkey_id_dispatch.remove(hid);
}

// Drops the fullscreen exit key along with the table's keys, although the window may still be
// fullscreen; _resume_viewer_hotkeys_if_needed takes it back.
void PDFViewer::unregister_viewer_hotkeys() {
  if (_viewer_hotkeys_registered.isEmpty()) return;
  // Unregistering every id at once also removes the layer's application-wide filter.
  if (_viewer_hotkey_layer) _viewer_hotkey_layer->unregister_all();
  _viewer_hotkeys_registered.clear();
  _hotkey_id_dispatch.clear();
}

void PDFViewer::_resume_viewer_hotkeys_if_needed() {
  // This runs one event loop turn after the activation, and the window may have lost the focus or
  // been hidden by then. Without the check it would take keys while another window is in use.
  if (!isActiveWindow() || !isVisible()) return;
  _register_viewer_hotkeys();
  if (_is_fullscreen) _register_esc_exit_fullscreen_hotkey();
}

void PDFViewer::_deliver_viewer_hotkey(int hid, ViewerHotkeyOperation operation) {
  if (!operation) return;
  // The clock reading and the record kept per id decide whether this delivery counts; a refused
  // one runs nothing.
  if (!accept_hotkey_delivery(hid, _monotonic_clock(), _hk_last_by_id)) return;
  try {
    (this->*operation)();
  } catch (...) {
    // A hotkey's failure must not reach the event loop.
  }
}

// ---- hotkey operations ----

void PDFViewer::_hotkey_f3_dual() {
  // There is no page widget when the current tab is not a document, for example the start page.
  PDFPageWidget* page = get_current_pdf_widget();
  if (!page || !page->document()) return;
  if (page->view().is_dual_page_mode) {
    page->set_single_page_mode();
  } else {
    page->set_dual_page_mode();
  }
}

void PDFViewer::_hotkey_f4_fit_height() {
  // The focus is given up before the page is checked, so the box loses it even when there is
  // nothing to fit.
  zoom_box_gives_up_focus(this);
  PDFPageWidget* page = get_current_pdf_widget();
  if (!page || !page->document()) return;
  page->apply_fit_mode(FitMode::Height);
}

void PDFViewer::_hotkey_f5_fit_width() {
  zoom_box_gives_up_focus(this);
  PDFPageWidget* page = get_current_pdf_widget();
  if (!page || !page->document()) return;
  page->apply_fit_mode(FitMode::Width);
  console_print(QStringLiteral("F5键：适应宽度"));
}

void PDFViewer::_hotkey_f11_fs() {
  // Entering needs a document tab, but leaving does not: fullscreen can still be ended after its
  // page has gone.
  if (get_current_pdf_widget() || _is_fullscreen) toggle_fullscreen();
}

void PDFViewer::_hotkey_escape() {
  if (_is_fullscreen) exit_fullscreen();
}

void PDFViewer::_hotkey_prev_page() {
  if (PDFPageWidget* page = get_current_pdf_widget()) page->prev_page();
}

void PDFViewer::_hotkey_next_page() {
  if (PDFPageWidget* page = get_current_pdf_widget()) page->next_page();
}

// ---- window events ----

void PDFViewer::changeEvent(QEvent* event) {
  // Gaining and losing activation arrive as the same event type, so isActiveWindow tells them
  // apart. Keys are released at once but taken back on the next turn, after a second look at the
  // window's state.
  if (event->type() == QEvent::ActivationChange) {
    if (isActiveWindow()) {
      QTimer::singleShot(0, this, &PDFViewer::_resume_viewer_hotkeys_if_needed);
    } else {
      // Another program's window is active: its keys are not ours to take.
      unregister_viewer_hotkeys();
    }
  }
  QMainWindow::changeEvent(event);
}

void PDFViewer::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  _refresh_tts_toolbar_compact_visibility();
}

// Only collects facts and carries out the answer: which key means what, and when, is decided in
// decide_window_key. A new shortcut needs a case there and one in the switch below.
void PDFViewer::keyPressEvent(QKeyEvent* event) {
  PDFPageWidget* page = get_current_pdf_widget();
  WindowKeyInput input;
  input.key = event->key();
  input.modifiers = event->modifiers();
  input.is_find_sequence = event->matches(QKeySequence::Find);
  input.is_print_sequence = event->matches(QKeySequence::Print);
  WindowKeyContext context;
  // Three steps, each implying the one before: a document tab, a page with a document object, and
  // a document that is loaded. A page whose document object reports nothing loaded gives true,
  // true, false.
  context.document_tab = page != nullptr;
  context.page_widget_with_document = page && page->document();
  context.loaded_document = context.page_widget_with_document && page->has_document();
  context.fullscreen = _is_fullscreen;
  // focusWidget may be null; both helpers then answer false.
  context.focus_in_spin_or_combo = focus_in_spin_or_combo(focusWidget());
  context.focus_in_web_view = focus_in_web_view(focusWidget(), _ai_panel_controller->ai_panel());

  switch (decide_window_key(input, context)) {
    case WindowKeyAction::PassOn:
      // The base class decides whether the event is accepted, so this case returns before the
      // accept at the end.
      QMainWindow::keyPressEvent(event);
      return;
    // Nothing is done, yet the event is accepted below, so the key stops here.
    case WindowKeyAction::Consume:
      break;
    case WindowKeyAction::Search:
      search_current_document();
      break;
    case WindowKeyAction::Print:
      print_with_dialog();
      break;
    case WindowKeyAction::NextSearchResult:
      goto_next_search_result();
      break;
    case WindowKeyAction::PrevSearchResult:
      goto_prev_search_result();
      break;
    case WindowKeyAction::PrevPage:
      page->prev_page();
      break;
    case WindowKeyAction::NextPage:
      page->next_page();
      break;
    case WindowKeyAction::ToggleAiPanel:
      toggle_ai_panel();
      break;
    case WindowKeyAction::ToggleFullscreen:
      toggle_fullscreen();
      break;
    case WindowKeyAction::ExitFullscreen:
      exit_fullscreen();
      break;
    case WindowKeyAction::ToggleTts:
      toggle_tts_playback();
      break;
    case WindowKeyAction::ToggleDual:
      _hotkey_f3_dual();
      break;
    // Zooms by a step, while the registered hotkey for the key named in the log line fits the page
    // height. The next case differs from its hotkey in the same way.
    case WindowKeyAction::ZoomOutStep:
      zoom_box_gives_up_focus(this);
      if (page) page->zoom_out_clicked();
      console_print(QStringLiteral("F4键：缩小"));
      break;
    case WindowKeyAction::ZoomInStep:
      zoom_box_gives_up_focus(this);
      if (page) page->zoom_in_clicked();
      console_print(QStringLiteral("F5键：放大"));
      break;
  }
  // Reached by every action except PassOn, even one that had no effect, such as a zoom step
  // without a page.
  event->accept();
}
