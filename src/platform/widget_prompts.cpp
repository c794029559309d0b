// The real user prompts (see widget_prompts.h).
#include "platform/widget_prompts.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QAbstractItemView>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

#include "core/job_runner.h"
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

// Looks each path up as the file dialog's checks will (so the system has the entries and
// their absence at hand): on a job, never on the GUI thread.
void look_up_paths(const QStringList& paths) {
  for (const QString& path : paths) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    const bool there = ::stat(native.constData(), &st) == 0;
    (void)!::access(native.constData(), F_OK);
    if (there && S_ISDIR(st.st_mode)) {
      char real[PATH_MAX];
      (void)!::realpath(native.constData(), real);
      (void)::pathconf(native.constData(), _PC_NAME_MAX);
    }
  }
}

// How long a dialog's opening waits for its folder to be looked up; past it the dialog opens
// anyway (its own look-ups then wait).
constexpr int FILE_DIALOG_LOOKUP_WAIT_MS = 3000;

// Looks `paths` up on a job while the event loop runs, at most `bound_ms`.
void look_up_paths_waiting(const QStringList& paths, int bound_ms) {
  if (paths.isEmpty()) return;
  QEventLoop loop;
  bool done = false;
  auto finish = [&](JobId) {
    done = true;
    loop.quit();
  };
  JobHandlers<int> handlers;
  handlers.done = [finish](JobId id, int) { finish(id); };
  handlers.failed = [finish](JobId id, const JobFailure&) { finish(id); };
  QObject receiver;
  const JobId job = JobRunner::instance().start<int>(
      JobKind::Other, &receiver,
      [paths](JobContext&) {
        look_up_paths(paths);
        return 0;
      },
      std::move(handlers));
  if (!done && job) {
    QTimer::singleShot(bound_ms, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

// Keeps QFileDialog's own checks of the typed name (whether each typed file and the folders
// on its way exist, whether Save means Open here, the name's length) from waiting on a busy
// disk on the GUI thread: the paths of each text are looked up on a job first, and the
// dialog's checks run when that is done, on entries the system then has at hand. A Return
// typed meanwhile runs them at once, so it answers what was typed.
class TypedNameLookAhead : public QObject {
 public:
  static void attach(QFileDialog* dialog) {
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!edit) return;
    // The dialog's checks as it wires them (their names are Qt's); only when both come off
    // does the look-ahead take their place.
    const bool completes = QObject::disconnect(edit, SIGNAL(textChanged(QString)), dialog,
                                               SLOT(_q_autoCompleteFileName(QString)));
    const bool updates = QObject::disconnect(edit, SIGNAL(textChanged(QString)), dialog, SLOT(_q_updateOkButton()));
    if (!completes || !updates) {
      if (completes) QObject::connect(edit, SIGNAL(textChanged(QString)), dialog, SLOT(_q_autoCompleteFileName(QString)));
      if (updates) QObject::connect(edit, SIGNAL(textChanged(QString)), dialog, SLOT(_q_updateOkButton()));
      return;
    }
    new TypedNameLookAhead(dialog, edit);
  }

 private:
  TypedNameLookAhead(QFileDialog* dialog, QLineEdit* edit) : QObject(dialog), _dialog(dialog), _edit(edit) {
    connect(edit, &QLineEdit::textChanged, this, &TypedNameLookAhead::_look_ahead);
    edit->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _edit && event->type() == QEvent::KeyPress && _pending) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) _run_checks();
    }
    return false;
  }

  void _look_ahead(const QString& text) {
    _pending = true;
    const QStringList paths = file_dialog_lookup_paths(_dialog->directory().absolutePath(), text);
    JobHandlers<int> handlers;
    handlers.done = [this, text](JobId id, int) {
      if (id == _job && _pending && _edit && _edit->text() == text) _run_checks();
    };
    _job = JobRunner::instance().start<int>(
        JobKind::Other, this,
        [paths](JobContext&) {
          look_up_paths(paths);
          return 0;
        },
        std::move(handlers));
  }

  void _run_checks() {
    _pending = false;
    if (!_dialog || !_edit) return;
    QMetaObject::invokeMethod(_dialog, "_q_autoCompleteFileName", Qt::DirectConnection, Q_ARG(QString, _edit->text()));
    QMetaObject::invokeMethod(_dialog, "_q_updateOkButton", Qt::DirectConnection);
  }

  QPointer<QFileDialog> _dialog;
  QPointer<QLineEdit> _edit;
  JobId _job = 0;
  bool _pending = false;
};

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
  // The start as the dialog and its model will look it up, on a job first: a busy disk
  // holds the opening here, with the window live, not on the GUI thread.
  {
    const QPointer<QWidget> asked_by(parent);
    look_up_paths_waiting(file_dialog_lookup_paths(QString(), start), FILE_DIALOG_LOOKUP_WAIT_MS);
    if (parent && !asked_by) return {};
  }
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
      TypedNameLookAhead::attach(slot);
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

QStringList file_dialog_lookup_paths(const QString& dir, const QString& text) {
  QStringList typed;
  if (!text.contains(QLatin1Char('"'))) {
    typed << text;
  } else {
    // "a" "b": the names between the quotes.
    const QStringList parts = text.split(QLatin1Char('"'));
    for (int i = 1; i < parts.size(); i += 2) typed << parts.at(i);
  }
  QStringList out;
  auto add_with_folders = [&out](const QString& absolute) {
    const QString clean = QDir::cleanPath(absolute);
    int at = 0;
    while ((at = clean.indexOf(QLatin1Char('/'), at + 1)) > 0) out << clean.left(at);
    out << clean;
  };
  if (QDir::isAbsolutePath(dir)) add_with_folders(dir);
  for (QString name : typed) {
    if (name.isEmpty()) continue;
    if (name == QLatin1String("~") || name.startsWith(QLatin1String("~/"))) name = QDir::homePath() + name.mid(1);
    if (QDir::isAbsolutePath(name)) {
      add_with_folders(name);
      continue;
    }
    // One check reads a relative name against the process's folder, the others against the
    // dialog's.
    out << name;
    if (QDir::isAbsolutePath(dir)) add_with_folders(dir + QLatin1Char('/') + name);
  }
  out.removeDuplicates();
  return out;
}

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
