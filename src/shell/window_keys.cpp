// The main window's keyboard rules.
#include "shell/window_keys.h"

// Holds the hotkey tables, thins out hotkey deliveries that follow too closely, and maps a key
// with the window's state to an action. The two key paths are separate: accept_hotkey_delivery()
// works on hotkey ids and a map the caller keeps between calls, while decide_window_key() keeps no
// state. Offsets in the table matter beyond it, because the debounce recognises the arrow keys by
// offsets 11 and 12.
const std::vector<ViewerHotkey>& viewer_hotkeys() {
  static const std::vector<ViewerHotkey> table = {
      {0, 0x70, HOTKEY_MOD_NOREPEAT, "toggle_ai_panel", Qt::Key_F1, Qt::NoModifier},
      {1, 0x71, HOTKEY_MOD_NOREPEAT, "toggle_tts_playback", Qt::Key_F2, Qt::NoModifier},
      {2, 0x72, HOTKEY_MOD_NOREPEAT, "_hotkey_f3_dual", Qt::Key_F3, Qt::NoModifier},
      {3, 0x73, HOTKEY_MOD_NOREPEAT, "_hotkey_f4_fit_height", Qt::Key_F4, Qt::NoModifier},
      {4, 0x74, HOTKEY_MOD_NOREPEAT, "_hotkey_f5_fit_width", Qt::Key_F5, Qt::NoModifier},
      {5, 0x7A, HOTKEY_MOD_NOREPEAT, "_hotkey_f11_fs", Qt::Key_F11, Qt::NoModifier},
      {6, 0x46, HOTKEY_MOD_NOREPEAT | HOTKEY_MOD_CONTROL, "search_current_document", Qt::Key_F, Qt::ControlModifier},
      {7, 0x47, HOTKEY_MOD_NOREPEAT | HOTKEY_MOD_CONTROL, "goto_next_search_result", Qt::Key_G, Qt::ControlModifier},
      {8, 0x47, HOTKEY_MOD_NOREPEAT | HOTKEY_MOD_CONTROL | HOTKEY_MOD_SHIFT, "goto_prev_search_result", Qt::Key_G,
       Qt::ControlModifier | Qt::ShiftModifier},
      {9, 0x50, HOTKEY_MOD_NOREPEAT | HOTKEY_MOD_CONTROL, "print_with_dialog", Qt::Key_P, Qt::ControlModifier},
      {11, 0x26, 0, "prev_page", Qt::Key_Up, Qt::NoModifier},
      {12, 0x28, 0, "next_page", Qt::Key_Down, Qt::NoModifier},
  };
  return table;
}

const ViewerHotkey& esc_exit_fullscreen_hotkey() {
  // The Esc offset lies outside the table's 0 to 12, so its id cannot clash with another hotkey's.
  static const ViewerHotkey esc{VIEWER_HOTKEY_ESC_OFFSET, 0x1B, HOTKEY_MOD_NOREPEAT, "_hotkey_escape",
                                Qt::Key_Escape, Qt::NoModifier};
  return esc;
}

bool accept_hotkey_delivery(int hotkey_id, double now, QHash<int, double>& last_by_id) {
  // The arrow rows lack HOTKEY_MOD_NOREPEAT, and their short interval lets a held key page up to
  // about 50 times a second. Renumbering those rows means changing this test.
  const bool arrow = hotkey_id == VIEWER_HOTKEY_BASE + 11 || hotkey_id == VIEWER_HOTKEY_BASE + 12;
  const double min_interval = arrow ? HOTKEY_ARROW_MIN_INTERVAL_SEC : HOTKEY_MIN_INTERVAL_SEC;
  // An id not seen before counts as last delivered at time 0.
  const double last = last_by_id.value(hotkey_id, 0.0);
  if (now - last < min_interval) return false;
  // Only accepted deliveries move the mark, so a burst cannot block itself: at 1.00, 1.08 and 1.13
  // s an ordinary key is accepted, refused (0.08 < 0.12), then accepted (0.13).
  last_by_id[hotkey_id] = now;
  return true;
}

WindowKeyAction decide_window_key(const WindowKeyInput& in, const WindowKeyContext& ctx) {
  const bool ctrl = in.modifiers.testFlag(Qt::ControlModifier);
  const bool shift = in.modifiers.testFlag(Qt::ShiftModifier);
  // Keys typed into the web page go nowhere else (Space would start read-aloud), except Esc
  // leaving fullscreen.
  if (ctx.focus_in_web_view) {
    return in.key == Qt::Key_Escape && ctx.fullscreen ? WindowKeyAction::ExitFullscreen : WindowKeyAction::PassOn;
  }
  if (in.is_find_sequence) return WindowKeyAction::Search;
  if (in.is_print_sequence) return WindowKeyAction::Print;
  // Without Ctrl, G falls through to the default and is passed on.
  if (in.key == Qt::Key_G && ctrl) return shift ? WindowKeyAction::PrevSearchResult : WindowKeyAction::NextSearchResult;
  // With no loaded document, Up and Down reach the default below and get base handling.
  if (in.key == Qt::Key_Up && ctx.loaded_document) return WindowKeyAction::PrevPage;
  if (in.key == Qt::Key_Down && ctx.loaded_document) return WindowKeyAction::NextPage;
  switch (in.key) {
    case Qt::Key_F1:
      return WindowKeyAction::ToggleAiPanel;
    case Qt::Key_F11:
      // Fullscreen is enough by itself, so F11 can still leave it after the document tab is no
      // longer current.
      return (ctx.document_tab || ctx.fullscreen) ? WindowKeyAction::ToggleFullscreen : WindowKeyAction::Consume;
    case Qt::Key_Escape:
      return ctx.fullscreen ? WindowKeyAction::ExitFullscreen : WindowKeyAction::PassOn;
    case Qt::Key_F2:
      return WindowKeyAction::ToggleTts;
    case Qt::Key_Space:
      // Spin boxes and combo boxes keep Space for themselves; F2 toggles read-aloud even there.
      return ctx.focus_in_spin_or_combo ? WindowKeyAction::PassOn : WindowKeyAction::ToggleTts;
    case Qt::Key_F3:
      // Consumed, not passed on, so F3 has no other effect without a document.
      return ctx.page_widget_with_document ? WindowKeyAction::ToggleDual : WindowKeyAction::Consume;
    case Qt::Key_F4:
      return WindowKeyAction::ZoomOutStep;
    case Qt::Key_F5:
      return WindowKeyAction::ZoomInStep;
    default:
      return WindowKeyAction::PassOn;
  }
}
