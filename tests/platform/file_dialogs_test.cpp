// Qt's file dialogs over a window: each use starts from what it is given, and none writes Qt's
// own settings file (with its flush to disk) when its window goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/widget_prompts.h"
#include "support/test_support.h"

namespace {

// Answers the file dialogs shown while it lives: `act` sees each shown dialog and ends it (again
// if the dialog is not ready the first time). A message box instead (Qt refusing the answer)
// is noted and closed.
class DialogAnswerer {
 public:
  DialogAnswerer(std::function<void(QFileDialog*)> act, QPointer<QFileDialog>* seen) {
    QObject::connect(&_poll, &QTimer::timeout, [this, act = std::move(act), seen] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        refused << box->text();
        box->reject();
        return;
      }
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog || !dialog->isVisible()) return;
      *seen = dialog;
      act(dialog);
    });
    _poll.start(20);
  }
  QStringList refused;

 private:
  QTimer _poll;
};

QString name_field(QFileDialog* dialog) {
  auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  return edit ? edit->text() : QStringLiteral("<no field>");
}

}  // namespace

TEST(FileDialogs, EachUseStartsFromItsOwnPathAndNoneWritesQtsSettingsFile) {
  const QString root = make_test_dir(QStringLiteral("file_dialogs"));
  const QString config = root + "/config";
  QDir().mkpath(config);
  qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
  const QString first = root + "/first", second = root + "/second";
  QDir().mkpath(first);
  QDir().mkpath(second);
  write_test_file(first + "/x.pdf", "x");

  struct Case {
    const char* what;
    QString default_path;
    QString typed;  // typed over the proposed name; empty: the proposal is taken
    QString shown_name;
    QString expected;
  } cases[] = {
      {"a proposed name in a folder", first + "/a.txt", QString(), "a.txt", first + "/a.txt"},
      {"another folder and name", second + "/b.md", QString(), "b.md", second + "/b.md"},
      {"a typed name", first + "/c.txt", "typed.txt", "c.txt", first + "/typed.txt"},
      // A folder alone proposes no name: the last use's name is not carried over.
      {"only a folder", second, "d.txt", "", second + "/d.txt"},
  };
  QPointer<QFileDialog> previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* window = new QWidget();
    window->show();
    QPointer<QFileDialog> seen;
    QString shown_name, shown_folder;
    DialogAnswerer answer(
        [&](QFileDialog* dialog) {
          if (shown_folder.isEmpty()) {
            shown_name = name_field(dialog);
            shown_folder = dialog->directory().absolutePath();
          }
          if (!c.typed.isEmpty()) dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(c.typed);
          QMetaObject::invokeMethod(dialog, "accept");
        },
        &seen);
    const QString chosen = show_save_file_dialog(window, QStringLiteral("另存为"), c.default_path, QStringLiteral("文本 (*.txt *.md)"));
    EXPECT_EQ(chosen, c.expected);
    EXPECT_EQ(shown_name, c.shown_name);
    EXPECT_EQ(shown_folder, QFileInfo(c.expected).absolutePath());
    ASSERT_TRUE(seen);
    if (previous) EXPECT_EQ(seen.data(), previous.data()) << "each use made a dialog of its own";
    previous = seen;
    // The window goes; the dialog it showed stays for the next use.
    delete window;
    EXPECT_TRUE(seen);
  }

  // A folder and a set of files, each with its own dialog.
  QPointer<QFileDialog> seen;
  {
    DialogAnswerer answer([](QFileDialog* dialog) { QMetaObject::invokeMethod(dialog, "accept"); }, &seen);
    EXPECT_EQ(show_folder_dialog(nullptr, QStringLiteral("选择输出目录"), second), second);
    EXPECT_EQ(answer.refused, QStringList());
  }
  {
    DialogAnswerer answer([](QFileDialog* dialog) {
      dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("x.pdf"));
      QMetaObject::invokeMethod(dialog, "accept");
    }, &seen);
    EXPECT_EQ(show_open_files_dialog(nullptr, QStringLiteral("选择 PDF 文件"), first, QStringLiteral("PDF文件 (*.pdf)")),
              QStringList{first + "/x.pdf"});
    EXPECT_EQ(answer.refused, QStringList());
  }
  EXPECT_NE(seen.data(), previous.data());

  QCoreApplication::processEvents();
  EXPECT_FALSE(QFileInfo::exists(config + "/QtProject.conf")) << "a dialog wrote Qt's settings file";
}

// One dialog serves every save of the run, and one every open: each use shows its own filter,
// and no later use makes a dialog (whose file model would start a thread on the GUI thread).
TEST(FileDialogs, OneDialogOfEachKindServesEveryFilter) {
  const QString root = make_test_dir(QStringLiteral("file_dialogs_filters"));
  const auto dialogs = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<QFileDialog*>(w) != nullptr;
    return n;
  };
  struct Case {
    const char* what;
    QString filter;
    bool save;
  } cases[] = {
      {"an MP3 save", QStringLiteral("MP3 音频 (*.mp3)"), true},
      {"a PNG save", QStringLiteral("PNG 图片 (*.png);;JPEG 图片 (*.jpg *.jpeg)"), true},
      {"an open of PDFs", QStringLiteral("PDF文件 (*.pdf)"), false},
      {"an open of images", QStringLiteral("图片 (*.png *.jpg)"), false},
      {"a text save", QStringLiteral("文本 (*.txt)"), true},
  };
  std::map<bool, QPointer<QFileDialog>> first;
  int made = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QPointer<QFileDialog> seen;
    QStringList shown_filters;
    DialogAnswerer answer(
        [&](QFileDialog* dialog) {
          shown_filters = dialog->nameFilters();
          QMetaObject::invokeMethod(dialog, "reject");
        },
        &seen);
    if (c.save) {
      show_save_file_dialog(nullptr, QStringLiteral("保存"), root + "/a", c.filter);
    } else {
      show_open_files_dialog(nullptr, QStringLiteral("打开"), root, c.filter);
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(shown_filters, c.filter.split(QStringLiteral(";;")));
    if (first[c.save]) {
      EXPECT_EQ(seen.data(), first[c.save].data()) << "a use made a dialog of its own";
      EXPECT_EQ(dialogs(), made);
    } else {
      first[c.save] = seen;
      made = dialogs();
    }
  }
}

namespace {

// A busy disk as the GUI thread meets it, for the paths of one folder: the first look-up of
// each path waits (nothing of it is at hand yet), later ones are answered from what the system
// then has. Qt's file code calls stat and access through the C library, so this program's own
// definitions are the ones it gets.
struct ColdDisk {
  std::mutex mutex;
  std::string folder;
  std::set<std::string> seen;
  pthread_t gui{};
  std::vector<std::string> gui_waits;  // the paths the GUI thread waited for
};
ColdDisk& cold_disk() {
  static ColdDisk disk;
  return disk;
}

void look_up_on_cold_disk(const char* path) {
  if (!path) return;
  ColdDisk& disk = cold_disk();
  bool cold = false;
  {
    std::lock_guard<std::mutex> lock(disk.mutex);
    if (disk.folder.empty() || std::strncmp(path, disk.folder.c_str(), disk.folder.size()) != 0) return;
    cold = disk.seen.insert(path).second;
    if (cold && pthread_equal(pthread_self(), disk.gui)) disk.gui_waits.push_back(path);
  }
  if (cold) ::usleep(50000);
}

}  // namespace

extern "C" int access(const char* path, int mode) {
  static const auto real = reinterpret_cast<int (*)(const char*, int)>(::dlsym(RTLD_NEXT, "access"));
  look_up_on_cold_disk(path);
  return real(path, mode);
}

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) {
  static const auto real =
      reinterpret_cast<int (*)(int, const char*, int, unsigned int, struct statx*)>(::dlsym(RTLD_NEXT, "statx"));
  if (dirfd == AT_FDCWD) look_up_on_cold_disk(path);
  return real(dirfd, path, flags, mask, out);
}

extern "C" int stat(const char* path, struct stat* out) {
  static const auto real = reinterpret_cast<int (*)(const char*, struct stat*)>(::dlsym(RTLD_NEXT, "stat"));
  look_up_on_cold_disk(path);
  return real(path, out);
}

extern "C" int lstat(const char* path, struct stat* out) {
  static const auto real = reinterpret_cast<int (*)(const char*, struct stat*)>(::dlsym(RTLD_NEXT, "lstat"));
  look_up_on_cold_disk(path);
  return real(path, out);
}

// A save dialog opened on a folder of a busy disk, a name typed into a subfolder letter by
// letter and saved: the GUI thread never waits for a path the disk has not given yet. Before,
// the opening and each letter looked the typed path up on the GUI thread (Qt's completion of
// the name and its Save button), and a busy disk froze the window for seconds.
TEST(FileDialogs, TypingANameOnABusyDiskLooksItsPathsUpOffTheGuiThread) {
  const QString root = make_test_dir(QStringLiteral("file_dialogs_cold"));
  const QString folder = root + "/cold";
  QDir().mkpath(folder + "/sub");
  write_test_file(folder + "/sub/old.txt", "x");
  {
    std::lock_guard<std::mutex> lock(cold_disk().mutex);
    cold_disk().folder = QFile::encodeName(folder).toStdString();
    cold_disk().gui = pthread_self();
  }
  struct Warm {
    ~Warm() {
      std::lock_guard<std::mutex> lock(cold_disk().mutex);
      cold_disk().folder.clear();
    }
  } warm_again;
  const QString typed = QStringLiteral("sub/new_name.txt");
  QPointer<QFileDialog> seen;
  int step = 0;
  QElapsedTimer since_typed;
  DialogAnswerer answer(
      [&](QFileDialog* dialog) {
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        if (!edit || !buttons) return;
        if (step == 0) {
          step = 1;
          edit->clear();
          for (const QChar c : typed) edit->insert(QString(c));
          since_typed.start();
          return;
        }
        // Saved once the dialog's own checks have passed the name; given up after a bound.
        QPushButton* save = buttons->button(QDialogButtonBox::Save);
        if (save && save->isEnabled() && since_typed.elapsed() > 500) QMetaObject::invokeMethod(dialog, "accept");
        if (since_typed.elapsed() > 20000) QMetaObject::invokeMethod(dialog, "reject");
      },
      &seen);
  const QString chosen = show_save_file_dialog(nullptr, QStringLiteral("另存为"), folder + "/a.txt", QStringLiteral("文本 (*.txt)"));
  EXPECT_EQ(chosen, folder + "/" + typed);
  EXPECT_EQ(answer.refused, QStringList());
  std::lock_guard<std::mutex> lock(cold_disk().mutex);
  std::string waits;
  for (const std::string& path : cold_disk().gui_waits) waits += path + "\n";
  EXPECT_TRUE(cold_disk().gui_waits.empty()) << "the GUI thread waited for:\n" << waits;
}

// What the dialog looks up for a typed text, by the folder it shows.
TEST(FileDialogs, TheLookedUpPathsOfATypedName) {
  const QString home = QDir::homePath();
  const struct {
    const char* dir;
    QString text;
    QStringList expected;
  } cases[] = {
      {"/d/e", "n.txt", {"/d", "/d/e", "n.txt", "/d/e/n.txt"}},
      {"/d/e", "sub/n", {"/d", "/d/e", "sub/n", "/d/e/sub", "/d/e/sub/n"}},
      {"/d/e", "/x/y.txt", {"/d", "/d/e", "/x", "/x/y.txt"}},
      {"/d/e", "../f", {"/d", "/d/e", "../f", "/d/f"}},
      {"/d", "\"a\" \"b\"", {"/d", "a", "/d/a", "b", "/d/b"}},
      {"/d", "", {"/d"}},
      {"", "/x/y", {"/x", "/x/y"}},
      {"", "rel", {"rel"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_dialog_lookup_paths(QString::fromLatin1(c.dir), c.text), c.expected) << c.dir << " " << c.text.toStdString();
  }
  const QStringList tilde = file_dialog_lookup_paths("/d", "~/t");
  EXPECT_TRUE(tilde.contains(home + "/t")) << tilde.join(' ').toStdString();
}
