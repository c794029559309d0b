// The fixture of the controller flow tests: a fake window on a numbered document, with the
// page-scope and file dialogs answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "export/export_fakes.h"
#include "platform/capabilities.h"

struct ExportControllerFixture : ::testing::Test {
  ExportControllerFixture(QString dir_name, int page_count) : _dir_name(std::move(dir_name)), _page_count(page_count) {}

  void SetUp() override {
    OCR_AVAILABLE = true;
    WINDOWS_OCR_AVAILABLE = false;
    dir = make_test_dir(_dir_name);
    pdf = write_numbered_pdf(dir + "/报告.pdf", _page_count);
    viewer.open(pdf);
    controller = std::make_unique<ExportController>(viewer, viewer.ocr);
    viewer.on_modal = [this](QDialog& d) {
      auto* scope = qobject_cast<SaveAsPageScopeDialog*>(&d);
      if (!scope) return int(QDialog::Rejected);
      ++scopes_asked;
      if (choose) choose(*scope);
      return int(QDialog::Accepted);
    };
  }
  void TearDown() override {
    controller->shutdown_on_close();
    spin_until([&] { return controller->page_audio_exports_running() == 0; }, 5000);
    controller.reset();
  }

  FakeViewer viewer;
  std::unique_ptr<ExportController> controller;
  std::function<void(SaveAsPageScopeDialog&)> choose;
  int scopes_asked = 0;
  std::vector<RecordedFileChoice>& asked = viewer.file_choices;  // every file or folder question
  QString& target = viewer.save_file_answer;                     // the save dialog's answer
  QString dir, pdf;

 private:
  QString _dir_name;
  int _page_count;
};
