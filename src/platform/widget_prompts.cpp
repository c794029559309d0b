// The real user prompts (see widget_prompts.h).
#include "platform/widget_prompts.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QAbstractItemView>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>

#include <map>
#include <tuple>

#include "platform/library_loading.h"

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

// How long a first file dialog waits for the engines' libraries to finish loading.
constexpr int FILE_DIALOG_LOAD_WAIT_MS = 3000;

// The kept dialogs, by their modes and whether they filter; the options and the filter are set
// for each use, so that one dialog serves every save (and every open) of the run.
using FileDialogKey = std::tuple<int, int, bool>;

QStringList run_kept_file_dialog(QWidget* parent, QFileDialog::FileMode mode, QFileDialog::AcceptMode accept,
                                 QFileDialog::Options options, const QString& filter, const QString& title,
                                 const QString& start) {
  static std::map<FileDialogKey, QPointer<QFileDialog>> kept;
  QPointer<QFileDialog>& slot = kept[FileDialogKey(static_cast<int>(mode), static_cast<int>(accept), !filter.isEmpty())];
  if (!slot) {
    // Its file model starts a thread of its own. The wait runs the event loop: the window the
    // dialog was asked for may close meanwhile, and another caller may make this dialog.
    const QPointer<QWidget> asked_by(parent);
    wait_out_library_loads(FILE_DIALOG_LOAD_WAIT_MS);
    if (parent && !asked_by) return {};
    if (!slot) {
      slot = new QFileDialog(nullptr, title, QString(), filter);
      slot->setFileMode(mode);
      slot->setAcceptMode(accept);
    }
  }
  QFileDialog* dialog = slot;
  dialog->setParent(parent, dialog->windowFlags());
  dialog->setWindowTitle(title);
  dialog->setOptions(options);
  if (!filter.isEmpty()) dialog->setNameFilter(filter);
  // The start as QFileDialog's own functions read it: a folder, or a file in one.
  QString folder, name;
  if (!start.isEmpty()) {
    const QFileInfo info(start);
    if (info.isDir()) {
      folder = info.absoluteFilePath();
    } else {
      folder = info.absolutePath();
      name = info.fileName();
      if (!QFileInfo(folder).isDir()) folder.clear(), name.clear();
    }
  }
  // Nothing of the last use is carried over: no chosen name, no selected entries.
  for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>())
    if (view->selectionModel()) view->selectionModel()->clearSelection();
  if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) edit->clear();
  if (!folder.isEmpty()) dialog->setDirectory(folder);
  if (!name.isEmpty()) dialog->selectFile(name);
  QStringList chosen;
  if (dialog->exec() == QDialog::Accepted) chosen = dialog->selectedFiles();
  if (slot) {
    // Off the window, which would destroy it with itself.
    dialog->hide();
    dialog->setParent(nullptr, dialog->windowFlags());
  }
  return chosen;
}

}  // namespace

QString show_save_file_dialog(QWidget* parent, const QString& title, const QString& default_path,
                              const QString& filter) {
  return run_kept_file_dialog(parent, QFileDialog::AnyFile, QFileDialog::AcceptSave, QFileDialog::Options(), filter,
                              title, default_path)
      .value(0);
}

QString show_folder_dialog(QWidget* parent, const QString& title, const QString& start_dir,
                           bool dont_resolve_symlinks) {
  QFileDialog::Options options = QFileDialog::ShowDirsOnly;
  if (dont_resolve_symlinks) options |= QFileDialog::DontResolveSymlinks;
  return run_kept_file_dialog(parent, QFileDialog::Directory, QFileDialog::AcceptOpen, options, QString(), title,
                              start_dir)
      .value(0);
}

QStringList show_open_files_dialog(QWidget* parent, const QString& title, const QString& start_dir,
                                   const QString& filter) {
  return run_kept_file_dialog(parent, QFileDialog::ExistingFiles, QFileDialog::AcceptOpen, QFileDialog::Options(),
                              filter, title, start_dir);
}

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
  return show_save_file_dialog(_parent, title, default_path, filter);
}

QString WidgetPrompts::choose_folder(const QString& title, const QString& start_dir) {
  return show_folder_dialog(_parent, title, start_dir);
}

QStringList WidgetPrompts::choose_open_files(const QString& title, const QString& start_dir, const QString& filter) {
  return show_open_files_dialog(_parent, title, start_dir, filter);
}
