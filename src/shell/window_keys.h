// The main window's keyboard rules: the hotkey table, the hotkey debounce and the decision
// of the window's own key table. Pure: no widgets, the clock passed in.
#pragma once

#include <QHash>
#include <QString>
#include <Qt>

#include <vector>

constexpr int VIEWER_HOTKEY_BASE = 0x3C6E5200;
constexpr int VIEWER_HOTKEY_ESC_OFFSET = 27;
// Shortest intervals between two accepted deliveries of one hotkey id, in seconds.
constexpr double HOTKEY_MIN_INTERVAL_SEC = 0.12;
constexpr double HOTKEY_ARROW_MIN_INTERVAL_SEC = 0.02;

// Windows modifier values, kept so the table reads as the platform's registrations.
constexpr int HOTKEY_MOD_CONTROL = 0x0002;
constexpr int HOTKEY_MOD_SHIFT = 0x0004;
constexpr int HOTKEY_MOD_NOREPEAT = 0x4000;

struct ViewerHotkey {
  int offset;
  int virtual_key;  // Windows key code
  int modifiers;    // HOTKEY_MOD_* flags
  const char* operation;
  Qt::Key qt_key;
  Qt::KeyboardModifiers qt_modifiers;
  int id() const { return VIEWER_HOTKEY_BASE + offset; }
  bool no_repeat() const { return (modifiers & HOTKEY_MOD_NOREPEAT) != 0; }
};

// The registered hotkeys in registration order (offsets 0 to 9, 11, 12), without Esc.
const std::vector<ViewerHotkey>& viewer_hotkeys();
// The Esc hotkey, registered only in fullscreen.
const ViewerHotkey& esc_exit_fullscreen_hotkey();

// Whether a delivery of `hotkey_id` at monotonic time `now` (seconds) is accepted; when it
// is, `last_by_id` records it.
bool accept_hotkey_delivery(int hotkey_id, double now, QHash<int, double>& last_by_id);

// What the window's key handler does with a key.
enum class WindowKeyAction {
  PassOn,          // base handling
  Consume,         // eaten, nothing happens
  Search,
  Print,
  NextSearchResult,
  PrevSearchResult,
  PrevPage,
  NextPage,
  ToggleAiPanel,
  ToggleFullscreen,
  ExitFullscreen,
  ToggleTts,
  ToggleDual,
  ZoomOutStep,
  ZoomInStep,
};

struct WindowKeyContext {
  bool loaded_document = false;     // the current tab shows a loaded document
  bool document_tab = false;        // a document tab is current
  bool fullscreen = false;
  bool focus_in_spin_or_combo = false;
  bool page_widget_with_document = false;
  // The AI panel's web page has the keyboard: what it did not use is its own, not the window's.
  bool focus_in_web_view = false;
};

struct WindowKeyInput {
  int key = 0;                       // Qt::Key
  Qt::KeyboardModifiers modifiers;
  bool is_find_sequence = false;     // matches QKeySequence::Find
  bool is_print_sequence = false;    // matches QKeySequence::Print
};

// The key table: the first row that matches decides.
WindowKeyAction decide_window_key(const WindowKeyInput& input, const WindowKeyContext& context);
