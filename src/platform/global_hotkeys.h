// Hotkeys held while the main window is active: an application-wide key filter that catches
// the registered combinations before any child widget (the web view included) sees them.
#pragma once

#include <QObject>
#include <QPointer>
#include <Qt>

#include <functional>
#include <map>

class QWidget;

class GlobalHotkeys : public QObject {
  Q_OBJECT
 public:
  // `window` is the window whose activity the keys follow; `on_hotkey` receives the id, on
  // the GUI thread, from inside the event filter (callers defer the work, e.g. a 0 ms timer).
  GlobalHotkeys(QWidget* window, std::function<void(int id)> on_hotkey, QObject* parent = nullptr);
  ~GlobalHotkeys() override;

  // Registers a key combination under an id. Fails when the id or the combination is taken.
  // With no_repeat, auto-repeated key presses are not delivered.
  bool register_hotkey(int id, Qt::Key key, Qt::KeyboardModifiers modifiers, bool no_repeat);
  // Removes one id; false when it was not registered.
  bool unregister_hotkey(int id);
  void unregister_all();
  bool is_registered(int id) const { return keys_.count(id) != 0; }
  int registered_count() const { return static_cast<int>(keys_.size()); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Combo {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool no_repeat;
  };
  int _match(int key, Qt::KeyboardModifiers modifiers) const;
  void _update_filter();

  QPointer<QWidget> window_;
  std::function<void(int)> on_hotkey_;
  std::map<int, Combo> keys_;
  bool filter_installed_ = false;
};
