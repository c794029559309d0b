// The controller's Word flow against a fake pandoc: its questions, progress window and messages.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QThread>

#include "export/export_controller_fixture.h"
#include "export/export_fakes.h"
#include "export/save_as_progress_dialog.h"
#include "export/save_as_word_worker.h"
#include "fake_pandoc.h"
#include "platform/capabilities.h"
#include "support/missing_tool.h"

namespace {

struct WordFlowFixture : ExportControllerFixture {
  WordFlowFixture() : ExportControllerFixture(QStringLiteral("export_controller_word"), 6) {}
  // Call it from the test body, because dir and controller exist only after SetUp. It must precede
  // save_as_word, and calling it again switches the fake's behaviour for the next export.
  void use_fake_pandoc(Pandoc mode) {
    PandocConversionOptions options;
    options.pandoc = write_fake_pandoc(dir, mode);
    controller->set_word_pandoc_options(options);
  }
};

}  // namespace

TEST_F(WordFlowFixture, AsksForADocxBesideTheDocumentCountsTwoUnitsAPageAndReportsSuccess) {
  use_fake_pandoc(Pandoc::Write);
  choose = [](SaveAsPageScopeDialog& d) {
    // Checked inside the callback, since the dialog can be seen only while it is being answered.
    EXPECT_EQ(d.windowTitle(), "另存为 Word");
    d.range_button->setChecked(true);
    d.from_spin->setValue(2);
    d.to_spin->setValue(4);
  };
  target = dir + "/out.docx";
  controller->save_as_word();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "另存为 Word 文件");
  EXPECT_EQ(asked[0].default_path, dir + "/报告_第2-4页.docx");
  EXPECT_EQ(asked[0].filter, "Word 文档 (*.docx);;所有文件 (*)");
  SaveAsProgressDialog* dialog = controller->active_progress_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "保存为 Word 文件");
  EXPECT_EQ(dialog->label_text(), "正在提取文本…");
  // Two units a page: pages 2 to 4 give 3 × 2 = 6.
  EXPECT_EQ(dialog->bar()->maximum(), 6);
  // This call also records a busy message, which is why the success message is awaited as the
  // second one.
  EXPECT_TRUE(controller->warn_if_busy()) << "one export at a time";
  ASSERT_TRUE(spin_until([&] { return viewer.messages.size() >= 2; }));
  EXPECT_EQ(viewer.messages[0].title, SAVE_AS_BUSY_TITLE);
  EXPECT_EQ(viewer.messages[1].title, "成功");
  EXPECT_EQ(viewer.messages[1].text, "Word 已保存到:\n" + target);
  // The Markdown handed to the fake pandoc holds "Page N text" once for each exported page, so
  // three matches mean that just the chosen range was sent.
  EXPECT_EQ(read_text_file(dir + "/pandoc_input.md").count("text"), 3);
  EXPECT_FALSE(controller->is_busy());
  EXPECT_EQ(controller->active_progress_dialog(), nullptr);
}

TEST_F(WordFlowFixture, PandocFailureShowsTheWorkersMessageAndACancelShowsThePartialNotice) {
  use_fake_pandoc(Pandoc::Fail);
  choose = [](SaveAsPageScopeDialog& d) { d.all_button->setChecked(true); };
  target = dir + "/fail.docx";
  controller->save_as_word();
  ASSERT_TRUE(spin_until([&] { return !viewer.messages.empty(); }));
  EXPECT_EQ(viewer.messages[0].kind, MessageKind::Critical);
  EXPECT_EQ(viewer.messages[0].title, "错误");
  // The error detail is cut to PANDOC_ERROR_DETAIL_MAX_CHARS characters, so the expected text
  // holds exactly that many.
  EXPECT_EQ(viewer.messages[0].text, QStringLiteral("Pandoc 转换失败：") + QString(PANDOC_ERROR_DETAIL_MAX_CHARS, 'E'));
  EXPECT_FALSE(controller->is_busy());

  // Slow pages, cancelled from the progress window after the first: a partial document.
  use_fake_pandoc(Pandoc::Write);
  controller->set_request_preparer([](SaveAsExportRequest& r) {
    r.text_layer_form = [](const QString& t) {
      // Slows each page so that the click on cancel lands while later pages are still to come.
      QThread::msleep(80);
      return t;
    };
  });
  target = dir + "/partial.docx";
  controller->save_as_word();
  SaveAsProgressDialog* dialog = controller->active_progress_dialog();
  ASSERT_TRUE(dialog);
  // Waits for one finished unit, since a partial document needs some content to save.
  ASSERT_TRUE(spin_until([&] { return dialog->bar()->value() >= 1; }));
  dialog->cancel_button()->click();
  // The failure message of the first export is still in the list, so the partial notice is the
  // second.
  ASSERT_TRUE(spin_until([&] { return viewer.messages.size() >= 2; }));
  EXPECT_EQ(viewer.messages[1].title, "已保存（部分）");
  EXPECT_EQ(viewer.messages[1].text, "您已取消导出；已完成页已保存到：\n" + target);
  EXPECT_TRUE(QFileInfo::exists(target));
  // The intermediate Markdown must be gone after a cancelled export too, leaving only the
  // document.
  EXPECT_FALSE(QFileInfo::exists(word_export_hidden_markdown_path(target)));
}

TEST_F(WordFlowFixture, TargetWithoutDocxWasSavedAsHtmlAndReportedAsWord) {
  // This test runs the real pandoc, because a fake could not show which format it picks for the
  // target's name.
  if (QStandardPaths::findExecutable("pandoc").isEmpty()) SKIP_FOR_MISSING() << "pandoc is not installed";
  choose = [](SaveAsPageScopeDialog& d) { d.all_button->setChecked(true); };
  target = dir + "/report";  // typed without an extension
  controller->save_as_word();
  // Starting and running the real program can be slow, so the limit is 60 seconds instead of the
  // default 20.
  ASSERT_TRUE(spin_until([&] { return !viewer.messages.empty(); }, 60000));
  EXPECT_EQ(viewer.messages[0].title, "成功") << viewer.messages[0].text.toStdString();
  // The target typed as "report" gains the .docx extension, and the message names the file really
  // written.
  EXPECT_EQ(viewer.messages[0].text, "Word 已保存到:\n" + dir + "/report.docx");
  QFile saved(dir + "/report.docx");
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  // A .docx is a zip archive, whose first two bytes are "PK"; an HTML file would not begin like
  // that.
  EXPECT_EQ(saved.read(2), QByteArray("PK")) << "a Word package, not HTML";
  // Nothing may be left under the name as it was typed.
  EXPECT_FALSE(QFileInfo::exists(dir + "/report"));
}
