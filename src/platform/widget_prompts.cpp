// The real user prompts (see widget_prompts.h).
#include "platform/widget_prompts.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>

#include <map>

namespace {

// A held key repeats as a release and a press with one and the same server time (Qt marks
// only some of them as repeats); a press of one's own comes later than the release before it.
class HeldKeyFilter : public QObject {
 public:
  explicit HeldKeyFilter(QWidget* box) : QObject(box), _box(box) {
    if (qApp) qApp->installEventFilter(this);
  }
  ~HeldKeyFilter() override {
    if (qApp) qApp->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!_box || !widget || (widget != _box && !_box->isAncestorOf(widget))) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (type == QEvent::KeyRelease) {
      _released[key->key()] = key->timestamp();
      return key->isAutoRepeat();
    }
    if (key->isAutoRepeat()) return true;
    const auto released = _released.find(key->key());
    return released != _released.end() && key->timestamp() - released->second <= HELD_KEY_REPEAT_GAP_MS;
  }

 private:
  static constexpr ulong HELD_KEY_REPEAT_GAP_MS = 2;
  QPointer<QWidget> _box;
  std::map<int, ulong> _released;
};

QMessageBox::Icon icon_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::Information: return QMessageBox::Information;
    case MessageKind::Warning: return QMessageBox::Warning;
    case MessageKind::Critical: return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

void ignore_held_keys(QWidget* box) {
  if (box) new HeldKeyFilter(box);
}

void show_message_box(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
  QMessageBox box(icon_of(kind), title, text, QMessageBox::Ok, parent);
  ignore_held_keys(&box);
  box.exec();
}

void WidgetPrompts::show_message(MessageKind kind, const QString& title, const QString& text) {
  show_message_box(_parent, kind, title, text);
}

bool WidgetPrompts::ask_yes_no(const QString& title, const QString& text, DefaultAnswer default_answer) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, _parent);
  box.setDefaultButton(default_answer == DefaultAnswer::Yes ? QMessageBox::Yes : QMessageBox::No);
  ignore_held_keys(&box);
  return box.exec() == QMessageBox::Yes;
}

int WidgetPrompts::run_modal(QDialog& dialog) { return dialog.exec(); }

QString WidgetPrompts::choose_save_file(const QString& title, const QString& default_path, const QString& filter) {
  return QFileDialog::getSaveFileName(_parent, title, default_path, filter);
}

QString WidgetPrompts::choose_folder(const QString& title, const QString& start_dir) {
  return QFileDialog::getExistingDirectory(_parent, title, start_dir);
}

QStringList WidgetPrompts::choose_open_files(const QString& title, const QString& start_dir, const QString& filter) {
  return QFileDialog::getOpenFileNames(_parent, title, start_dir, filter);
}
