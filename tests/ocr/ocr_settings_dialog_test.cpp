// The "OCR设置" dialog offscreen: its controls, that opening writes nothing, every change
// saved at once, and its two buttons.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include "core/json_file.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_config_file.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_settings_dialog.h"
#include "ocr/ocr_window_fakes.h"
#include "platform/capabilities.h"
#include "support/test_support.h"

namespace {

// The controller keeps working with the fake window, so the window is declared first and outlives
// it. The constructor only names the settings file; it exists once a test or the controller writes
// it.
struct DialogFixture {
  FakeOcrWindow window;
  OcrController controller{window};
  QString config_file;
  int writes = 0;
  explicit DialogFixture(const QString& name) {
    config_file = make_test_dir(name) + "/Documents/OLVEN/ocr_config.json";
    controller.set_config_file(config_file);
  }
  // Reads the disk anew on each call, so the tests see what was really saved and not the
  // controller's memory. An absent or unreadable file gives a null value.
  OrderedJson stored() const { return read_json_file(config_file).value_or(OrderedJson()); }
};

}  // namespace

TEST(OcrSettingsDialog, ShowsItsControlsAndOpeningAndClosingWriteNothing) {
  DialogFixture f("ocr_dialog_open");
  std::unique_ptr<OcrSettingsDialog> d = f.controller.build_ocr_settings_dialog();
  EXPECT_EQ(d->windowTitle(), QString::fromUtf8("OCR设置"));
  EXPECT_EQ(d->size(), QSize(OCR_SETTINGS_DIALOG_WIDTH, OCR_SETTINGS_DIALOG_HEIGHT));
  // Equal minimum and maximum sizes are how Qt holds a window at one size.
  EXPECT_EQ(d->minimumSize(), d->maximumSize()) << "fixed size";
  EXPECT_TRUE(d->isModal());
  EXPECT_EQ(d->dpi_slider->minimum(), OCR_DPI_SLIDER_MIN);
  EXPECT_EQ(d->dpi_slider->maximum(), OCR_DPI_SLIDER_MAX);
  EXPECT_EQ(d->dpi_slider->tickInterval(), OCR_DPI_SLIDER_TICK);
  EXPECT_EQ(d->dpi_slider->value(), 264);
  EXPECT_EQ(d->current_dpi_label->text(), QString::fromUtf8("当前DPI: 264"));
  // Stops the test here on a wrong count, since the next check indexes the last button.
  ASSERT_EQ(d->preset_buttons.size(), 4);
  EXPECT_EQ(d->preset_buttons[3]->text(), QString::fromUtf8("高精度 (800)"));
  // The status tells the default from a chosen folder, which the path in the field can't do: the
  // field shows the resolved folder even when no folder is set.
  EXPECT_TRUE(d->cache_status_label->text().contains(QString::fromUtf8("（系统默认）")));
  EXPECT_EQ(d->cache_dir_edit->text(), ocr_cache_folder(QString())) << "the default folder is shown";
  EXPECT_EQ(d->cache_dir_edit->placeholderText(), QString::fromUtf8("留空使用系统默认目录"));
  EXPECT_TRUE(d->highlight_check->isChecked());
  EXPECT_EQ(d->disable_btn->text(), QString::fromUtf8("关闭OCR"));
  EXPECT_EQ(d->confirm_btn->text(), QString::fromUtf8("开启OCR"));
  d->show();
  d->reject();  // Escape or the window button
  // No file was there at the start, so its absence now shows that building, showing and rejecting
  // the dialog all left the settings unsaved.
  EXPECT_FALSE(QFileInfo::exists(f.config_file));
  EXPECT_FALSE(f.controller.ocr_enabled());
}

TEST(OcrSettingsDialog, EveryChangeIsSavedAtOnce) {
  DialogFixture f("ocr_dialog_changes");
  std::unique_ptr<OcrSettingsDialog> d = f.controller.build_ocr_settings_dialog();
  // Dragging from 264 to 300 writes the file at every value on the way.
  for (int v = 265; v <= 300; ++v) d->dpi_slider->setValue(v);
  // Only the last of the 36 values can be seen in the file.
  EXPECT_EQ(f.stored()["ocr_dpi"], 300);
  EXPECT_EQ(d->dpi_value_label->text(), "300");
  d->preset_buttons[1]->click();
  EXPECT_EQ(f.stored()["ocr_dpi"], 400);
  d->column_check->setChecked(true);
  EXPECT_EQ(f.stored()["column_detection"], true);
  d->highlight_check->setChecked(false);
  EXPECT_EQ(f.stored()["tts_highlight_tracking"], false);
  const QString folder = make_test_dir("ocr_dialog_changes_cache");
  // The spaces must be gone from the stored path. Setting the text from code doesn't emit
  // editingFinished, which Qt sends on Enter or loss of focus, so the test emits it.
  d->cache_dir_edit->setText("  " + folder + "  ");
  emit d->cache_dir_edit->editingFinished();
  EXPECT_EQ(f.stored()["cache_dir"], folder.toStdString());
  EXPECT_TRUE(d->cache_status_label->text().contains(QString::fromUtf8("（自定义）")));
  // The hook answers in place of the folder dialog, which would wait for a user, and so must be
  // set before the click.
  d->set_folder_picker_hook([](const QString& title, const QString&) {
    EXPECT_EQ(title, QString::fromUtf8("选择TTS音频缓存目录"));
    return QString("/picked/audio");
  });
  d->tts_browse_btn->click();
  EXPECT_EQ(f.stored()["tts_cache_dir"], "/picked/audio");
  EXPECT_EQ(f.window.tts_releases, 1) << "the speech engine is made again with the new folder";
  // Clearing stores an empty string, which means the default folder, and releases the speech
  // engine a second time because its folder changed again.
  d->tts_clear_btn->click();
  EXPECT_EQ(f.stored()["tts_cache_dir"], "");
  EXPECT_EQ(f.window.tts_releases, 2);
  // The settings are saved without the OCR switch: none of the changes above turns OCR on or off.
  EXPECT_FALSE(f.stored().contains("enabled"));
}

// A stored 100 is below the slider's range, so the dialog holds two values: the labels keep 100
// while the slider is clamped to its minimum. Confirming takes the slider's value and writes it
// over the 100.
TEST(OcrSettingsDialog, ConfirmWithAStoredDpiOutsideTheRangeStoresTheSliderValue) {
  DialogFixture f("ocr_dialog_confirm");
  write_test_file(f.config_file, R"({"ocr_dpi": 100})");
  f.controller.load_config_file();
  const QString pdf = write_test_pdf(make_test_dir("ocr_dialog_confirm_doc") + "/book.pdf", {TestPdfPage{}});
  // Confirming acts on the current document: it is drawn again and its path is the key of the
  // cache in memory, so one must be open first.
  f.window.open(pdf);
  std::unique_ptr<OcrSettingsDialog> d = f.controller.build_ocr_settings_dialog();
  EXPECT_EQ(d->current_dpi_label->text(), QString::fromUtf8("当前DPI: 100"));
  EXPECT_EQ(d->dpi_value_label->text(), "100");
  EXPECT_EQ(d->dpi_slider->value(), OCR_DPI_SLIDER_MIN);
  d->confirm_btn->click();
  EXPECT_EQ(d->result(), QDialog::Accepted);
  const OrderedJson stored = f.stored();
  EXPECT_EQ(stored["ocr_dpi"], OCR_DPI_SLIDER_MIN);
  // The fields showed the default folders: they stay the default, never a fixed path in /tmp.
  EXPECT_EQ(stored["cache_dir"], "");
  EXPECT_EQ(stored["tts_cache_dir"], "");
  EXPECT_TRUE(f.controller.ocr_enabled());
  EXPECT_TRUE(f.controller.ocr_config().enabled);
  EXPECT_EQ(f.window.rerenders, 1);
  EXPECT_TRUE(f.controller.is_cache_in_memory(f.window.current_document()->filepath));

  // Off again for this document.
  std::unique_ptr<OcrSettingsDialog> again = f.controller.build_ocr_settings_dialog();
  again->disable_btn->click();
  EXPECT_FALSE(f.controller.ocr_enabled());
  // The choice is kept under the document's path, so closing OCR for it is recorded as off.
  EXPECT_EQ(f.controller.remembered_document_switch(f.window.current_document()->filepath), false);
  EXPECT_EQ(f.window.rerenders, 2);
}

TEST(OcrSettingsDialog, OcrButtonWarnsWithoutTheOcrCapability) {
  DialogFixture f("ocr_dialog_unavailable");
  OCR_AVAILABLE = false;
  int dialogs = 0;
  // Counts the dialog and returns 0, the value of QDialog::Rejected, so no dialog really opens and
  // nothing is confirmed.
  f.window.on_modal = [&](QDialog&) { return ++dialogs, 0; };
  f.controller.toggle_ocr_mode();
  // The flag is shared by the whole process, so it is put back before the assertion below can
  // leave the test.
  OCR_AVAILABLE = true;
  ASSERT_EQ(f.window.messages.size(), 1u);
  EXPECT_EQ(f.window.messages[0].title, QString::fromUtf8("警告"));
  EXPECT_EQ(f.window.messages[0].text, QString::fromUtf8("OCR功能不可用，请安装相关依赖库"));
  EXPECT_EQ(dialogs, 0);
  // The same call now reaches the dialog, which shows that the flag alone had stopped it.
  f.controller.toggle_ocr_mode();
  EXPECT_EQ(dialogs, 1);
}

// The looks are compared by fragments of the style sheet, so other rules can be added freely; the
// bold weight must appear only in the switched-on look.
TEST(OcrSettingsDialog, ButtonLookFollowsTheSwitch) {
  EXPECT_TRUE(ocr_button_style(true).contains("#4CAF50"));
  EXPECT_TRUE(ocr_button_style(true).contains("bold"));
  EXPECT_TRUE(ocr_button_style(false).contains("#333333"));
  EXPECT_FALSE(ocr_button_style(false).contains("bold"));
  EXPECT_TRUE(ocr_button_style(false).contains("border-radius: 3px"));
}
