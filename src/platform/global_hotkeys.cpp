// Hotkeys through an application-wide key filter.
#include "platform/global_hotkeys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace {
// Other modifier bits are masked off on both sides of the comparison, so Ctrl+5 also matches when
// typed on the keypad, which adds a flag of its own.
constexpr Qt::KeyboardModifiers kRelevant = Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier;
}

GlobalHotkeys::GlobalHotkeys(QWidget* window, std::function<void(int)> on_hotkey, QObject* parent)
    : QObject(parent), window_(window), on_hotkey_(std::move(on_hotkey)) {}

GlobalHotkeys::~GlobalHotkeys() { unregister_all(); }

// Returns -1 for no match and callers treat any negative result so; registered ids must therefore
// be 0 or above.
int GlobalHotkeys::_match(int key, Qt::KeyboardModifiers modifiers) const {
  const Qt::KeyboardModifiers mods = modifiers & kRelevant;
  for (const auto& [id, combo] : keys_) {
    if (combo.key == key && combo.modifiers == mods) return id;
  }
  return -1;
}

bool GlobalHotkeys::register_hotkey(int id, Qt::Key key, Qt::KeyboardModifiers modifiers, bool no_repeat) {
  // no_repeat takes no part in the comparison: the same keys cannot be registered twice with
  // different repeat settings.
  if (keys_.count(id) || _match(key, modifiers) >= 0) return false;
  keys_[id] = Combo{key, modifiers & kRelevant, no_repeat};
  _update_filter();
  return true;
}

bool GlobalHotkeys::unregister_hotkey(int id) {
  const bool had = keys_.erase(id) != 0;
  _update_filter();
  return had;
}

void GlobalHotkeys::unregister_all() {
  keys_.clear();
  _update_filter();
}

void GlobalHotkeys::_update_filter() {
  const bool want = !keys_.empty();
  // Acts only when the table turns empty or stops being empty. Without an application object, as
  // in a late destruction, there is nothing to install on or remove from.
  if (want == filter_installed_ || !qApp) return;
  if (want) {
    qApp->installEventFilter(this);
  } else {
    qApp->removeEventFilter(this);
  }
  filter_installed_ = want;
}

bool GlobalHotkeys::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) return QObject::eventFilter(watched, event);
  // Only keys typed into our own active window are ours, like a system hotkey of that window.
  if (!window_ || !window_->isActiveWindow() || !window_->isVisible()) return QObject::eventFilter(watched, event);
  QWidget* target = qobject_cast<QWidget*>(watched);
  // Keys typed into another window of the program, such as a dialog, pass through untouched.
  if (!target || target->window() != window_->window()) return QObject::eventFilter(watched, event);
  auto* key_event = static_cast<QKeyEvent*>(event);
  const int id = _match(key_event->key(), key_event->modifiers());
  if (id < 0) return QObject::eventFilter(watched, event);
  // Qt sends this event ahead of the press. The callback is left to the press, or one keystroke
  // would call it twice.
  if (type == QEvent::ShortcutOverride) {
    // Claim the key so no shortcut of a child takes it; the press itself follows.
    event->accept();
    return true;
  }
  // The repeat is swallowed and not passed on, so holding the key down does not type into the
  // focused widget.
  if (key_event->isAutoRepeat() && keys_.at(id).no_repeat) return true;
  if (on_hotkey_) on_hotkey_(id);
  return true;
}
