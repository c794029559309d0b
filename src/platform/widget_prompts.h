// The real user prompts: Qt's message boxes, modal dialogs and file dialogs over a window.
#pragma once

#include <QStringList>

#include "core/user_prompts.h"

class QWidget;

// Keeps auto-repeated key presses (a key held down since before the box came) from reaching
// `box` and its children, for as long as the box lives: a Return held on one box must not
// answer the next one, shown a moment later, before anybody has read it.
void ignore_held_keys(QWidget* box);

// A plain modal message box over `parent`.
void show_message_box(QWidget* parent, MessageKind kind, const QString& title, const QString& text);

// Qt's file dialogs, as QFileDialog's static functions show them. Destroying a file dialog makes
// Qt write its own settings file with a flush to disk, on the GUI thread: one dialog of each
// kind is kept for the whole run (never destroyed) and shown again. An empty start keeps the
// folder the dialog showed last.
QString show_save_file_dialog(QWidget* parent, const QString& title, const QString& default_path,
                              const QString& filter);
QString show_folder_dialog(QWidget* parent, const QString& title, const QString& start_dir,
                           bool dont_resolve_symlinks = false);
QStringList show_open_files_dialog(QWidget* parent, const QString& title, const QString& start_dir,
                                   const QString& filter);

// What Qt's file dialog looks up on the GUI thread for `text` typed in its file name field
// while it shows the folder `dir` (absolute, or empty for none): every folder on the way to
// each typed file and the file, as typed and against `dir`. Also for a dialog's start path.
QStringList file_dialog_lookup_paths(const QString& dir, const QString& text);

class WidgetPrompts : public UserPrompts {
 public:
  explicit WidgetPrompts(QWidget* parent) : _parent(parent) {}

  QWidget* dialog_parent() override { return _parent; }
  void show_message(MessageKind kind, const QString& title, const QString& text) override;
  bool ask_yes_no(const QString& title, const QString& text, DefaultAnswer default_answer) override;
  int run_modal(QDialog& dialog) override;
  QString choose_save_file(const QString& title, const QString& default_path, const QString& filter) override;
  QString choose_folder(const QString& title, const QString& start_dir) override;
  QStringList choose_open_files(const QString& title, const QString& start_dir, const QString& filter) override;

 private:
  QWidget* _parent;
};
