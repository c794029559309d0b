// The user prompts of the benchmarks: nobody clicks, so a message is printed, a question is
// answered Yes, a dialog is turned down and a file question is cancelled.
#pragma once

#include <QDialog>

#include <cstdio>

#include "core/user_prompts.h"

class PrintedPrompts : public UserPrompts {
 public:
  QWidget* dialog_parent() override { return nullptr; }
  void show_message(MessageKind, const QString& title, const QString& text) override {
    std::printf("message: %s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
  }
  bool ask_yes_no(const QString&, const QString&, DefaultAnswer) override { return true; }
  int run_modal(QDialog&) override { return QDialog::Rejected; }
  QString choose_save_file(const QString&, const QString&, const QString&) override { return {}; }
  QString choose_folder(const QString&, const QString&) override { return {}; }
  QStringList choose_open_files(const QString&, const QString&, const QString&) override { return {}; }
};
