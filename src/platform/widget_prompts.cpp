// The real user prompts (see widget_prompts.h).
#include "platform/widget_prompts.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

void show_message_box(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
  switch (kind) {
    case MessageKind::Information:
      QMessageBox::information(parent, title, text);
      break;
    case MessageKind::Warning:
      QMessageBox::warning(parent, title, text);
      break;
    case MessageKind::Critical:
      QMessageBox::critical(parent, title, text);
      break;
  }
}

void WidgetPrompts::show_message(MessageKind kind, const QString& title, const QString& text) {
  show_message_box(_parent, kind, title, text);
}

bool WidgetPrompts::ask_yes_no(const QString& title, const QString& text, DefaultAnswer default_answer) {
  const auto default_button = default_answer == DefaultAnswer::Yes ? QMessageBox::Yes : QMessageBox::No;
  return QMessageBox::question(_parent, title, text, QMessageBox::Yes | QMessageBox::No, default_button) ==
         QMessageBox::Yes;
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
