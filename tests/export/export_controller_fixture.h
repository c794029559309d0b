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
    controller = std::make_unique<ExportController>(viewer);
    viewer.controller = controller.get();
    controller->page_scope_runner = [this](SaveAsPageScopeDialog& d) {
      ++scopes_asked;
      if (choose) choose(d);
      return int(QDialog::Accepted);
    };
    controller->save_file_dialog = [this](const QString& title, const QString& def, const QString& filter) {
      asked.push_back({title, def, filter});
      return target;
    };
  }
  void TearDown() override {
    controller->_shutdown_save_as_on_main_close();
    spin_until([&] { return controller->_page_audio_export_workers.empty(); }, 5000);
    viewer.controller = nullptr;
    controller.reset();
  }

  struct Asked {
    QString title, default_path, filter;
  };
  FakeViewer viewer;
  std::unique_ptr<ExportController> controller;
  std::function<void(SaveAsPageScopeDialog&)> choose;
  int scopes_asked = 0;
  std::vector<Asked> asked;  // every file or folder question: title, default path or start, filter
  QString target;            // the save dialog's answer
  QString dir, pdf;

 private:
  QString _dir_name;
  int _page_count;
};
