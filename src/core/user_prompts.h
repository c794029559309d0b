// How a controller asks the user: message boxes, Yes/No questions, modal dialogs, file and
// folder choosers. The window gives the real one; tests give a fake that answers at once.
#pragma once

#include <QString>
#include <QStringList>

class QDialog;
class QWidget;

// The look of a message box.
enum class MessageKind {
  Information,
  Warning,
  Critical,
};

// The button a Yes/No question has as its default.
enum class DefaultAnswer {
  Yes,
  No,
};

// GUI thread only.
class UserPrompts {
 public:
  virtual ~UserPrompts() = default;

  // The window that dialogs, progress windows and menus belong to; nullptr for none.
  virtual QWidget* dialog_parent() = 0;
  virtual void show_message(MessageKind kind, const QString& title, const QString& text) = 0;
  // True for Yes.
  virtual bool ask_yes_no(const QString& title, const QString& text, DefaultAnswer default_answer) = 0;
  // Runs a built dialog modally and answers its result code (QDialog::Accepted or Rejected).
  virtual int run_modal(QDialog& dialog) = 0;
  // The file to save to; empty when the user cancels.
  virtual QString choose_save_file(const QString& title, const QString& default_path, const QString& filter) = 0;
  // An existing folder; empty when the user cancels.
  virtual QString choose_folder(const QString& title, const QString& start_dir) = 0;
  // Existing files to open; empty when the user cancels.
  virtual QStringList choose_open_files(const QString& title, const QString& start_dir, const QString& filter) = 0;
};
