// The hotkey table, the hotkey debounce and the window's key table.
#include <gtest/gtest.h>

#include <set>

#include "shell/window_keys.h"

// Pins down the viewer's keyboard rules without opening a window. The first test fixes the hotkey
// table's ids, order and repeat flags. The second feeds deliveries with made-up times to the
// debounce, whose only memory between calls is the map the test passes in. The last two fill a key
// input and a context struct and compare the action decide_window_key returns, first with ordinary
// focus and then with focus in the web page.
TEST(WindowKeys, HotkeyIdTable) {
  const auto& table = viewer_hotkeys();
  ASSERT_EQ(table.size(), 12u);
  std::set<int> offsets;
  for (const auto& hk : table) offsets.insert(hk.offset);
  // Twelve entries and twelve distinct offsets together mean that no offset is used twice. Offset
  // 10 is left out on purpose of the expected set, so an entry added there fails here.
  EXPECT_EQ(offsets, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}));
  EXPECT_EQ(table.front().id(), 0x3C6E5200);
  EXPECT_STREQ(table.front().operation, "toggle_ai_panel");
  EXPECT_EQ(table.back().id(), 0x3C6E5200 + 12);
  EXPECT_FALSE(table.back().no_repeat()) << "Down repeats while held";
  EXPECT_TRUE(table[3].no_repeat());
  EXPECT_EQ(table[3].qt_key, Qt::Key_F4);
  EXPECT_STREQ(table[3].operation, "_hotkey_f4_fit_height");
  EXPECT_STREQ(table[4].operation, "_hotkey_f5_fit_width");
  EXPECT_EQ(table[8].qt_modifiers, Qt::ControlModifier | Qt::ShiftModifier);
  // Offset 27 is not among the table's offsets: this hotkey comes from its own function and does
  // not count towards the twelve.
  EXPECT_EQ(esc_exit_fullscreen_hotkey().id(), 0x3C6E5200 + 27);
}

TEST(WindowKeys, DebounceByIdOnTheMonotonicClock) {
  const int f3 = VIEWER_HOTKEY_BASE + 2;
  const int up = VIEWER_HOTKEY_BASE + 11;
  // Each row delivers one id twice, `gap` apart. F3 is refused at 0.10 and accepted at 0.13, while
  // Up is refused at 0.01 and accepted at 0.03, so the limit depends on the id.
  const struct {
    int id;
    double gap;
    int accepted;
  } cases[] = {{f3, 0.10, 1}, {f3, 0.13, 2}, {up, 0.01, 1}, {up, 0.03, 2}};
  for (const auto& c : cases) {
    // A fresh map for each row, or the time left by the row before would affect this row's first
    // delivery.
    QHash<int, double> last;
    int accepted = 0;
    accepted += accept_hotkey_delivery(c.id, 100.0, last);
    accepted += accept_hotkey_delivery(c.id, 100.0 + c.gap, last);
    EXPECT_EQ(accepted, c.accepted) << c.id << " " << c.gap;
  }
  // Ids are independent.
  QHash<int, double> last;
  EXPECT_TRUE(accept_hotkey_delivery(f3, 5.0, last));
  // Up comes 0.01 after F3, a gap that is refused when both deliveries carry the same id.
  EXPECT_TRUE(accept_hotkey_delivery(up, 5.01, last));
}

TEST(WindowKeys, KeyTableDecisions) {
  using A = WindowKeyAction;
  WindowKeyContext doc;
  doc.loaded_document = doc.document_tab = doc.page_widget_with_document = true;
  WindowKeyContext start;  // start page only
  WindowKeyContext fs = doc;
  fs.fullscreen = true;
  WindowKeyContext in_box = doc;
  in_box.focus_in_spin_or_combo = true;
  // Consume and PassOn are different outcomes: on the start page F3 and F11 are swallowed, while
  // Down is handed on. F4 still zooms there, with no document loaded.
  const struct {
    int key;
    Qt::KeyboardModifiers mods;
    bool find;
    WindowKeyContext ctx;
    A action;
  } cases[] = {
      {Qt::Key_F, Qt::ControlModifier, true, start, A::Search},
      {Qt::Key_G, Qt::ControlModifier, false, doc, A::NextSearchResult},
      {Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier, false, doc, A::PrevSearchResult},
      {Qt::Key_Up, Qt::NoModifier, false, doc, A::PrevPage},
      {Qt::Key_Down, Qt::NoModifier, false, start, A::PassOn},
      {Qt::Key_F11, Qt::NoModifier, false, start, A::Consume},
      {Qt::Key_F11, Qt::NoModifier, false, doc, A::ToggleFullscreen},
      {Qt::Key_Escape, Qt::NoModifier, false, doc, A::PassOn},
      {Qt::Key_Escape, Qt::NoModifier, false, fs, A::ExitFullscreen},
      {Qt::Key_Space, Qt::NoModifier, false, doc, A::ToggleTts},
      {Qt::Key_Space, Qt::NoModifier, false, in_box, A::PassOn},
      {Qt::Key_F3, Qt::NoModifier, false, start, A::Consume},
      {Qt::Key_F3, Qt::NoModifier, false, doc, A::ToggleDual},
      {Qt::Key_F4, Qt::NoModifier, false, start, A::ZoomOutStep},
      {Qt::Key_F5, Qt::NoModifier, false, doc, A::ZoomInStep},
      {Qt::Key_A, Qt::NoModifier, false, doc, A::PassOn},
  };
  for (const auto& c : cases) {
    WindowKeyInput in;
    in.key = c.key;
    in.modifiers = c.mods;
    in.is_find_sequence = c.find;
    EXPECT_EQ(decide_window_key(in, c.ctx), c.action) << c.key;
  }
}

// Before: a key the web page did not use went on to the window's table, so Space typed in
// the AI page started read-aloud. Only Esc leaving fullscreen still acts.
TEST(WindowKeys, KeysTypedInTheWebPageStartedWindowActions) {
  using A = WindowKeyAction;
  WindowKeyContext web;
  web.loaded_document = web.document_tab = web.page_widget_with_document = true;
  web.focus_in_web_view = true;
  WindowKeyContext web_fs = web;
  web_fs.fullscreen = true;
  // Space appears with and without fullscreen to show that fullscreen alone does not let other
  // keys through.
  const struct {
    int key;
    Qt::KeyboardModifiers mods;
    bool find;
    WindowKeyContext ctx;
    A action;
  } cases[] = {
      {Qt::Key_Space, Qt::NoModifier, false, web, A::PassOn},
      {Qt::Key_Space, Qt::NoModifier, false, web_fs, A::PassOn},
      {Qt::Key_Down, Qt::NoModifier, false, web, A::PassOn},
      {Qt::Key_F, Qt::ControlModifier, true, web, A::PassOn},
      {Qt::Key_F11, Qt::NoModifier, false, web, A::PassOn},
      {Qt::Key_Escape, Qt::NoModifier, false, web, A::PassOn},
      {Qt::Key_Escape, Qt::NoModifier, false, web_fs, A::ExitFullscreen},
  };
  for (const auto& c : cases) {
    WindowKeyInput in;
    in.key = c.key;
    in.modifiers = c.mods;
    in.is_find_sequence = c.find;
    EXPECT_EQ(decide_window_key(in, c.ctx), c.action) << c.key;
  }
}
