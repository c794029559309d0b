// Qt's file dialogs over a window: each use starts from what it is given, and none writes Qt's
// own settings file (with its flush to disk) when its window goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <map>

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
