// Message boxes over the window: a key held down from the box before answers no new box; a
// press of the user's own does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include "platform/widget_prompts.h"

namespace {

void send_key(QWidget* to, QEvent::Type type, ulong timestamp, bool autorepeat = false) {
  QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, QString("\r"), autorepeat);
  event.setTimestamp(timestamp);
  QApplication::sendEvent(to, &event);
}

}  // namespace

TEST(HeldKeys, AReturnHeldFromTheBoxBeforeDoesNotAnswerTheNextBox) {
  struct Case {
    const char* why;
    bool guarded;
    std::vector<std::pair<QEvent::Type, ulong>> keys;  // (type, server time in ms)
    bool repeat_flag;
    bool answered;
  };
  const Case cases[] = {
      // A held key repeats as a release and a press at one server time.
      {"repeat pair of a held key", true, {{QEvent::KeyRelease, 1000}, {QEvent::KeyPress, 1000}}, false, false},
      {"press that Qt marks as a repeat", true, {{QEvent::KeyPress, 1000}}, true, false},
      {"the user's own press after letting go", true, {{QEvent::KeyRelease, 1000}, {QEvent::KeyPress, 1180}}, false, true},
      {"a fresh press", true, {{QEvent::KeyPress, 1000}}, false, true},
      // Without the guard the held key answers the box (what happened before).
      {"unguarded repeat pair", false, {{QEvent::KeyRelease, 1000}, {QEvent::KeyPress, 1000}}, false, true},
  };
  for (const Case& c : cases) {
    QMessageBox box(QMessageBox::Critical, "转换失败", "无法将文件转换为 PDF：", QMessageBox::Ok);
    if (c.guarded) ignore_held_keys(&box);
    box.show();
    QPushButton* ok = qobject_cast<QPushButton*>(box.button(QMessageBox::Ok));
    ASSERT_NE(ok, nullptr);
    for (const auto& key : c.keys) send_key(ok, key.first, key.second, c.repeat_flag);
    EXPECT_EQ(!box.isVisible(), c.answered) << c.why;
    box.hide();
  }
}
