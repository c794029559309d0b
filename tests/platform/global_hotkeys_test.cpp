// The hotkey layer: keys caught before any child widget while the window is active.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/global_hotkeys.h"

namespace {
// Sends synthetic key events to child line edits and checks which ids the hotkey layer hands to
// its callback. Keys count only while the window is active, so each test first builds this one,
// which shows itself, waits for activation and then focuses its edit. The layer is attached to the
// top widget, combinations are registered under ids, and the events follow.
struct Window {
  QWidget top;
  QLineEdit* edit;
  Window() {
    // The layout and the edit belong to the top widget, which deletes them, so the raw pointer
    // needs no cleanup.
    auto* layout = new QVBoxLayout(&top);
    edit = new QLineEdit(&top);
    layout->addWidget(edit);
    top.show();
    top.activateWindow();
    (void)QTest::qWaitForWindowActive(&top);
    edit->setFocus();
  }
};
}  // namespace

TEST(GlobalHotkeys, KeyReachesHandlerOnceWhateverChildHasFocus) {
  Window w;
  ASSERT_TRUE(w.top.isActiveWindow());
  std::vector<int> got;
  // Declared after the window and the list, the layer is destroyed before both.
  GlobalHotkeys hk(&w.top, [&](int id) { got.push_back(id); });
  ASSERT_TRUE(hk.register_hotkey(7, Qt::Key_F5, Qt::NoModifier, true));
  EXPECT_FALSE(hk.register_hotkey(8, Qt::Key_F5, Qt::NoModifier, true)) << "one combination, one id";
  ASSERT_TRUE(hk.register_hotkey(9, Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier, true));
  ASSERT_TRUE(hk.register_hotkey(10, Qt::Key_Down, Qt::NoModifier, false));

  QTest::keyClick(w.edit, Qt::Key_F5);
  EXPECT_EQ(got, std::vector<int>{7});
  QTest::keyClick(w.edit, Qt::Key_G, Qt::ControlModifier);
  EXPECT_EQ(got.size(), 1u) << "Ctrl+G is not Ctrl+Shift+G";
  QTest::keyClick(w.edit, Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(got.back(), 9);
  // Typing still reaches the line edit.
  QTest::keyClicks(w.edit, "ab");
  EXPECT_EQ(w.edit->text(), "ab");

  // Auto-repeat: delivered only for keys registered without no-repeat.
  QTest::keyPress(w.edit, Qt::Key_F5, Qt::NoModifier);
  // Counted after the first press, so only the repeat that follows is measured.
  const size_t before = got.size();
  QKeyEvent rep_f5(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier, QString(), true);
  QApplication::sendEvent(w.edit, &rep_f5);
  EXPECT_EQ(got.size(), before);
  // Down was registered with false as its last argument, so even a lone repeat event is delivered
  // as id 10.
  QKeyEvent rep_down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), true);
  QApplication::sendEvent(w.edit, &rep_down);
  EXPECT_EQ(got.back(), 10);

  hk.unregister_all();
  got.clear();
  QTest::keyClick(w.edit, Qt::Key_F5);
  EXPECT_TRUE(got.empty());
}

TEST(GlobalHotkeys, OtherWindowsKeysAreNotTaken) {
  Window w;
  std::vector<int> got;
  GlobalHotkeys hk(&w.top, [&](int id) { got.push_back(id); });
  ASSERT_TRUE(hk.register_hotkey(1, Qt::Key_F1, Qt::NoModifier, true));
  QWidget other;
  QLineEdit* edit = new QLineEdit(&other);
  other.show();
  // The key goes straight to an edit in a second top-level window; although F1 is registered, the
  // list must stay empty.
  QTest::keyClick(edit, Qt::Key_F1);
  EXPECT_TRUE(got.empty());
}
