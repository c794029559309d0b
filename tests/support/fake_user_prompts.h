// The one fake of the user prompts: records every message, question and file choice, and
// answers at once as the test says, so nothing waits for a person.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include "core/user_prompts.h"

struct RecordedMessage {
  MessageKind kind;
  QString title;
  QString text;
};

// A file or folder question: its title, the default path (a folder's start), the filter.
struct RecordedFileChoice {
  QString title;
  QString default_path;
  QString filter;
};

class FakeUserPrompts : public UserPrompts {
 public:
  QWidget* dialog_parent() override { return parent_widget; }
  void show_message(MessageKind kind, const QString& title, const QString& text) override {
    messages.push_back({kind, title, text});
    if (on_message) on_message(kind, title, text);
  }
  bool ask_yes_no(const QString& title, const QString& text, DefaultAnswer) override {
    questions << title + QLatin1Char('|') + text;
    return on_question ? on_question(title, text) : answer_yes;
  }
  // A dialog nobody answers is turned down, unless the test answers it.
  int run_modal(QDialog& dialog) override {
    ++modal_runs;
    return on_modal ? on_modal(dialog) : int(QDialog::Rejected);
  }
  QString choose_save_file(const QString& title, const QString& default_path, const QString& filter) override {
    file_choices.push_back({title, default_path, filter});
    return save_file_answer;
  }
  QString choose_folder(const QString& title, const QString& start_dir) override {
    file_choices.push_back({title, start_dir, QString()});
    return folder_answer;
  }
  QStringList choose_open_files(const QString& title, const QString& start_dir, const QString& filter) override {
    file_choices.push_back({title, start_dir, filter});
    return open_files_answer;
  }

  QStringList message_texts() const {
    QStringList out;
    for (const auto& m : messages) out << m.text;
    return out;
  }

  QWidget* parent_widget = nullptr;
  std::vector<RecordedMessage> messages;
  std::function<void(MessageKind, const QString&, const QString&)> on_message;
  QStringList questions;  // "title|text"
  bool answer_yes = true;
  std::function<bool(const QString& title, const QString& text)> on_question;
  int modal_runs = 0;
  std::function<int(QDialog&)> on_modal;
  std::vector<RecordedFileChoice> file_choices;
  QString save_file_answer;
  QString folder_answer;
  QStringList open_files_answer;
};
