// The save-as flows of the controller: page scope, default targets, outcomes, busy rule, shutdown.
#include <gtest/gtest.h>

#include <functional>

#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "export/export_controller_fixture.h"
#include "export/export_fakes.h"
#include "export/save_as_progress_dialog.h"
#include "platform/capabilities.h"

namespace {

// A batch file's worker that runs until it is cancelled.
class UntilCancelledWorker : public SaveAsWorker {
 protected:
  // Ends only through cancellation, so a batch holding this worker stays active for as long as a
  // test needs it.
  void run() override {
    while (!is_cancelled()) QThread::msleep(2);
    emit canceled();
  }
};

// Six pages: the progress maxima and the "Page 6 text" checks below depend on this number.
struct ControllerFixture : ExportControllerFixture {
  ControllerFixture() : ExportControllerFixture(QStringLiteral("export_controller"), 6) {}
};

}  // namespace

TEST(SaveAsPageScopeTest, ChoicesGiveTheirPagesAndAReversedRangeIsRefused) {
  struct Row {
    const char* why;
    // Also the index into the array b below, so the order of the two must agree.
    int button;  // 0 current, 1 all, 2 range
    int from, to;
    std::optional<std::vector<int>> expected;
  } rows[] = {
      {"current page", 0, 1, 1, std::vector<int>{4}},
      {"all pages", 1, 1, 1, std::nullopt},
      {"range 3..7", 2, 3, 7, std::vector<int>{2, 3, 4, 5, 6}},
      {"equal ends: one page", 2, 6, 6, std::vector<int>{5}},
  };
  for (const Row& r : rows) {
    // The current page goes in 0-based as 4, while the spin boxes count from 1 and therefore start
    // at 5.
    SaveAsPageScopeDialog d(nullptr, "t", 4, 10, false);
    EXPECT_TRUE(d.current_button->isChecked());
    EXPECT_FALSE(d.from_spin->isEnabled());
    EXPECT_EQ(d.from_spin->value(), 5);
    QRadioButton* b[] = {d.current_button, d.all_button, d.range_button};
    b[r.button]->setChecked(true);
    EXPECT_EQ(d.from_spin->isEnabled(), r.button == 2) << r.why;
    // The values are set in every row, even with the boxes disabled. The first row sets 1 and 1
    // and still expects index 4, which shows that the range is ignored unless its button is
    // checked.
    d.from_spin->setValue(r.from);
    d.to_spin->setValue(r.to);
    const SaveAsPageScope s = d.scope();
    // The range is inclusive and 1-based, so 3..7 becomes indices 2 to 6. All pages is nullopt
    // rather than a full list.
    EXPECT_EQ(s.page_indices, r.expected) << r.why;
    EXPECT_EQ(s.page_count, 10);
    EXPECT_FALSE(s.save_format);
  }
  SaveAsPageScopeDialog d(nullptr, "t", 0, 10, true);
  QStringList warnings;
  // Collects the warning in a list, so that the test can compare its text and accept() does not
  // wait for an answer.
  d.warn = [&](const QString&, const QString& text) { warnings << text; };
  d.show();
  d.range_button->setChecked(true);
  d.from_spin->setValue(5);
  d.to_spin->setValue(3);
  d.accept();
  EXPECT_EQ(warnings, QStringList{"起始页不能大于结束页"});
  EXPECT_TRUE(d.isVisible()) << "the dialog stays open with its values";
  EXPECT_EQ(d.from_spin->value(), 5);
  d.jpeg_button->setChecked(true);
  EXPECT_EQ(d.scope().save_format, QStringLiteral("jpeg"));
}

TEST(SaveAsPageScopeTest, DefaultNamesCarryTheScope) {
  EXPECT_EQ(save_as_page_name_suffix(std::nullopt), "");
  // Indices become 1-based page numbers in names: index 4 is page 5, and 2 to 6 read as 3-7.
  EXPECT_EQ(save_as_page_name_suffix(std::vector<int>{4}), "_第5页");
  EXPECT_EQ(save_as_page_name_suffix(std::vector<int>{2, 3, 4, 5, 6}), "_第3-7页");
  // The suffix goes between the base name and the new extension, which replaces the document's
  // own.
  EXPECT_EQ(save_as_default_target("/d/报告.epub", std::vector<int>{2, 3, 4, 5, 6}, "txt"), "/d/报告_第3-7页.txt");
  EXPECT_EQ(save_as_default_target("/d/报告.pdf", std::nullopt, "md"), "/d/报告.md");
  // With nullopt the document's 9 pages are counted, otherwise the length of the list.
  EXPECT_EQ(save_as_progress_page_count(std::nullopt, 9), 9);
  EXPECT_EQ(save_as_progress_page_count(std::vector<int>{1, 2}, 9), 2);
}

TEST_F(ControllerFixture, TxtFlowAsksForATargetBesideTheDocumentAndReportsSuccess) {
  choose = [](SaveAsPageScopeDialog& d) { d.all_button->setChecked(true); };
  target = dir + "/out";  // typed without extension: used unchanged
  // The call returns once the questions are answered while the export goes on, which lets the
  // progress window be examined before the event loop is run.
  controller->save_as_txt();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "另存为文本文件");
  EXPECT_EQ(asked[0].default_path, dir + "/报告.txt");
  EXPECT_EQ(asked[0].filter, "文本文件 (*.txt);;所有文件 (*)");
  SaveAsProgressDialog* dialog = controller->active_progress_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "保存为文本文件");
  // Text export counts one unit a page, hence 6 for six pages.
  EXPECT_EQ(dialog->bar()->maximum(), 6);
  ASSERT_TRUE(spin_until([&] { return !viewer.messages.empty(); }));
  EXPECT_EQ(viewer.messages[0].title, "成功");
  EXPECT_EQ(viewer.messages[0].text, "文本已保存到:\n" + target);
  EXPECT_TRUE(read_text_file(target).contains("Page 6 text"));
  EXPECT_FALSE(controller->is_busy());
  EXPECT_EQ(controller->active_progress_dialog(), nullptr);
}

// Before: a flow read the current tab again after its dialogs, so a tab brought to the front by
// read-aloud's page turn meanwhile was the one exported.
TEST_F(ControllerFixture, AFlowWritesTheDocumentItWasOpenedForOrNothingWhenItWasClosed) {
  // Keeps the first tab's widget, and with it the document, alive after the viewer has moved on to
  // the other one.
  std::unique_ptr<PDFPageWidget> opened_for;
  const QString other_pdf = write_test_pdf(dir + "/其他.pdf", {TestPdfPage{300, 400, {{40, 300, 18, "Other text"}}, {}}});
  struct Row {
    const char* why;
    std::function<void()> while_asked;
    bool written;
  } rows[] = {
      {"another tab came to the front",
       [&] {
         // Moved out before open() replaces viewer.widget; otherwise the old widget would be
         // destroyed and this row would test a closed tab instead.
         opened_for = std::move(viewer.widget);
         viewer.open(other_pdf);
       },
       true},
      {"the document was closed", [&] { viewer.widget->document()->close(); }, false},
  };
  for (const Row& r : rows) {
    // Each row needs the numbered document in front again, since the first leaves the other one
    // there and the second closes its own.
    viewer.open(pdf);
    viewer.messages.clear();
    asked.clear();
    target = dir + "/held.txt";
    // A file left by the previous row would make the existence check below meaningless.
    QFile::remove(target);
    choose = [&](SaveAsPageScopeDialog& d) {
      d.all_button->setChecked(true);
      // Runs while the page-scope dialog is being answered, after the flow has begun and before it
      // asks for a target.
      r.while_asked();
    };
    controller->save_as_txt();
    if (r.written) {
      ASSERT_TRUE(spin_until([&] { return !viewer.messages.empty(); })) << r.why;
      EXPECT_EQ(viewer.messages[0].text, "文本已保存到:\n" + target) << r.why;
      EXPECT_EQ(asked.at(0).default_path, dir + "/报告.txt") << r.why;
      const QString text = read_text_file(target);
      EXPECT_TRUE(text.contains("Page 6 text")) << r.why;
      EXPECT_FALSE(text.contains("Other text")) << r.why;
    } else {
      EXPECT_TRUE(asked.empty()) << r.why << ": no target is asked for";
      // The closed document is reported before save_as_txt returns, so this branch does not spin
      // the event loop.
      EXPECT_EQ(viewer.message_texts(), QStringList{save_as_document_closed_text("报告.pdf")}) << r.why;
      EXPECT_FALSE(QFileInfo::exists(target)) << r.why;
      EXPECT_FALSE(controller->is_busy()) << r.why;
    }
  }
}

TEST_F(ControllerFixture, HtmlFlowCountsTwoUnitsAPage) {
  choose = [](SaveAsPageScopeDialog& d) {
    d.range_button->setChecked(true);
    d.from_spin->setValue(2);
    d.to_spin->setValue(4);
  };
  target = dir + "/out.html";
  controller->save_as_html();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].default_path, dir + "/报告_第2-4页.html");
  ASSERT_TRUE(controller->active_progress_dialog());
  // Pages 2 to 4 are three pages at two units each, which makes 6. The document also has six
  // pages, so the number alone does not tell the two counts apart.
  EXPECT_EQ(controller->active_progress_dialog()->bar()->maximum(), 6);
  EXPECT_EQ(controller->active_progress_dialog()->label_text(), "正在提取并排版…");
  ASSERT_TRUE(spin_until([&] { return !viewer.messages.empty(); }));
  EXPECT_EQ(viewer.messages[0].text, "HTML 已保存到:\n" + target);
}

TEST_F(ControllerFixture, ASecondExportIsRefusedWhileOneRuns) {
  choose = [](SaveAsPageScopeDialog& d) { d.all_button->setChecked(true); };
  target = dir + "/first.md";
  controller->set_request_preparer([](SaveAsExportRequest& r) {
    r.text_layer_form = [](const QString& t) {
      // Holds up each page's text so that the first export is still running when the other flows
      // are tried and when cancel is clicked.
      QThread::msleep(150);
      return t;
    };
  });
  controller->save_as_markdown();
  ASSERT_TRUE(controller->is_busy());
  controller->save_as_txt();
  controller->save_as_html();
  // Both refusals are reported within the calls themselves, so no waiting is needed.
  ASSERT_EQ(viewer.messages.size(), 2u);
  EXPECT_EQ(viewer.messages[0].title, SAVE_AS_BUSY_TITLE);
  EXPECT_EQ(viewer.messages[1].text, SAVE_AS_BUSY_TEXT);
  EXPECT_EQ(asked.size(), 1u) << "a refused flow asks nothing";

  // Cancel from the progress window keeps the pages done so far.
  ASSERT_TRUE(spin_until([&] {
    // The dialog is fetched anew on every turn because it is null once the export has ended. One
    // finished unit is awaited so that the cancel has a page to keep.
    auto* d = controller->active_progress_dialog();
    return d && d->bar()->value() >= 1;
  }));
  controller->active_progress_dialog()->cancel_button()->click();
  // Two refusals are already recorded, so the outcome of the cancelled export is the third
  // message.
  ASSERT_TRUE(spin_until([&] { return viewer.messages.size() == 3; }));
  EXPECT_EQ(viewer.messages[2].title, "已保存（部分）");
  EXPECT_EQ(viewer.messages[2].text, "您已取消导出；已完成页已保存到：\n" + target);
  EXPECT_TRUE(read_text_file(target).startsWith(SAVE_AS_PARTIAL_NOTE));

  // A batch with active workers counts as running too.
  controller->set_batch_worker_factory([](const BatchSaveAsWorkerSpec&) {
    BatchSaveAsBuiltWorker built;
    built.worker = make_save_as_worker<UntilCancelledWorker>();
    return built;
  });
  controller->start_batch_save_as({"txt", false, std::nullopt}, {pdf}, dir + "/batch");
  // Being busy depends on active workers, so the test waits for one before trying another flow.
  ASSERT_TRUE(spin_until([&] {
    const BatchSaveAsState* batch = controller->batch_state();
    return batch && !batch->active_workers.empty();
  }));
  controller->save_as_txt();
  EXPECT_EQ(viewer.messages.back().title, SAVE_AS_BUSY_TITLE);
}

TEST_F(ControllerFixture, ShutdownCancelsWaitsAndShowsNothing) {
  choose = [](SaveAsPageScopeDialog& d) { d.all_button->setChecked(true); };
  target = dir + "/slow.txt";
  controller->set_request_preparer([](SaveAsExportRequest& r) {
    r.text_layer_form = [](const QString& t) {
      QThread::msleep(200);
      return t;
    };
  });
  controller->save_as_txt();
  // Shutdown may delete the dialog, and a QPointer then turns null instead of dangling.
  QPointer<SaveAsProgressDialog> dialog = controller->active_progress_dialog();
  // A weak pointer does not prolong the worker's life, so the check below accepts both a released
  // worker and one that has stopped.
  std::weak_ptr<SaveAsWorker> worker = controller->active_worker()->shared_from_this();
  QElapsedTimer t;
  t.start();
  // TearDown calls this again, so a second shutdown has to be harmless.
  controller->shutdown_on_close();
  EXPECT_LT(t.elapsed(), SAVE_AS_SHUTDOWN_WAIT_MS);
  EXPECT_FALSE(controller->is_busy());
  EXPECT_FALSE(worker.lock() && worker.lock()->is_running()) << "the worker ended within the wait";
  // The condition is never true, so this runs the event loop for the full 300 ms and gives any
  // late message the chance to appear.
  spin_until([] { return false; }, 300);
  EXPECT_TRUE(viewer.messages.empty());
  EXPECT_TRUE(!dialog || !dialog->isVisible());
}

TEST_F(ControllerFixture, NoDocumentWarnsAndAsksNothing) {
  // Without a widget the viewer reports no current document.
  viewer.widget.reset();
  controller->save_as_txt();
  ASSERT_EQ(viewer.messages.size(), 1u);
  EXPECT_EQ(viewer.messages[0].text, "没有打开的PDF文件");
  EXPECT_TRUE(asked.empty());
}

TEST_F(ControllerFixture, FlushedCloudResultsReachTheWindowsOcrCacheFile) {
  choose = [](SaveAsPageScopeDialog& d) { d.current_button->setChecked(true); };
  target = dir + "/one.txt";
  viewer.ocr.ocr_cache().set_text_formatter([](const QString& t) { return t.trimmed(); });
  controller->set_request_preparer([](SaveAsExportRequest& r) {
    r.ocr_enabled = true;
    r.paddleocr_token = "tok";
    // Stands in for the cloud service and returns a fixed text, so the test needs neither a
    // network nor a real token.
    r.cloud_recognizer = [](ClientOCRService&, const QImage&, const QStringList&) {
      return CloudOcrResult::success(QStringLiteral("云端文字"));
    };
  });
  controller->save_as_txt();
  ASSERT_TRUE(spin_until([&] { return !viewer.messages.empty(); }));
  // The flush may arrive after the success message and is awaited separately. The map is looked up
  // only once has_document_map holds, so the pointer is not followed too early.
  ASSERT_TRUE(spin_until([&] { return viewer.ocr.ocr_cache().has_document_map(pdf) &&
                                      !viewer.ocr.ocr_cache().find_document_map(pdf)->empty(); }));
  const OcrCacheMap* map = viewer.ocr.ocr_cache().find_document_map(pdf);
  ASSERT_EQ(map->size(), 1u);
  // The key carries the document's base name and the 0-based page index, p0 for the first page.
  EXPECT_TRUE(QString::fromStdString(map->begin().key()).startsWith("ocr_cloud_报告_p0_"));
}
