// The save-as-audio and save-as-image flows and the page menu's audio: targets, end messages,
// the order of the first checks, and the page-audio progress window.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>

#include "export/export_controller_fixture.h"
#include "export/media_fakes.h"
#include "export/save_as_progress_dialog.h"
#include "platform/capabilities.h"
#include "text/text_normalize.h"
#include "support/view_edit.h"

namespace {

// Runs the save-as flows of ExportController on a four-page document with the fake speech client
// in place of a real engine. SetUp switches speech on for each test, so a test that turns
// TTS_AVAILABLE off does not make the next one of this fixture refuse at its first check.
struct MediaFlowFixture : ExportControllerFixture {
  MediaFlowFixture() : ExportControllerFixture(QStringLiteral("media_flows"), 4) {}
  void SetUp() override {
    TTS_AVAILABLE = true;
    ExportControllerFixture::SetUp();
    speech = std::make_shared<FakeSpeechClient>();
    controller->set_speech_client(speech);
    controller->set_speech_voice_source([] {
      return ExportController::SpeechVoiceChoice{"zh-CN-YunxiNeural", "+20%", "-10%"};
    });
  }
  // Spins the event loop until `count` messages are there and no worker is active, so that a
  // following flow starts with none running. Earlier messages count too: a test that runs a second
  // flow clears viewer.messages first, or the old message already meets the count.
  bool wait_message(size_t count = 1) {
    return spin_until([&] { return viewer.messages.size() >= count && !controller->active_worker(); }, 20000);
  }
  std::shared_ptr<FakeSpeechClient> speech;
  // A reference, not a copy: assigning to it sets what the viewer's folder dialog answers. It can
  // be bound here because the base fixture, which owns viewer, is built first.
  QString& folder = viewer.folder_answer;  // the folder dialog's answer
};

}  // namespace

// No flow runs here: each row hands a finished result straight to the message function. The
// results are filled by position (count, failed pages, folder, cancelled, chosen file, cause,
// pages without text, pages with too little), so a field added in the middle shifts the rows.
// Cancelling alone does not decide the title: with 3 files made it stays 完成, with none it is 已取消,
// even though page 1 failed.
TEST_F(MediaFlowFixture, Mp3EndMessages) {
  struct Row {
    const char* why;
    SaveAsAudioResult result;
    MessageKind kind;
    QString title, text;
  } rows[] = {
      {"one chosen file", {1, {}, "/d", false, QString("/d/第一章.mp3")}, MessageKind::Information, "完成",
       "MP3 已保存到:\n/d/第一章.mp3"},
      {"files, failed pages, cancelled", {3, {2, 5}, "/d", true, std::nullopt}, MessageKind::Information, "完成",
       "成功生成 3 个MP3文件\n保存目录: /d\n\n失败页面: 2, 5\n\n已取消剩余任务"},
      {"nothing, cancelled", {0, {1}, "/d", true, std::nullopt}, MessageKind::Information, "已取消", "保存MP3已取消"},
      {"nothing", {0, {1, 2}, "/d", false, std::nullopt}, MessageKind::Warning, "警告", "未能生成任何MP3文件"},
      {"pages without text are skips with their reason, not failures",
       {2, {}, "/d", false, std::nullopt, QString(), {22}, {3, 7}}, MessageKind::Information, "完成",
       "成功生成 2 个MP3文件\n保存目录: /d\n\n第22页没有文字，已跳过\n第3、7页文字过少，已跳过"},
      {"a full disk tells its cause and folder",
       {1, {2, 3}, "/d", false, std::nullopt, "磁盘空间不足（No space left on device）\n保存目录: /d"},
       MessageKind::Information, "完成",
       "成功生成 1 个MP3文件\n保存目录: /d\n\n失败页面: 2, 3\n\n失败原因：磁盘空间不足（No space left on device）\n保存目录: /d"},
  };
  for (const Row& row : rows) {
    const ExportEndMessage message = mp3_export_end_message(row.result);
    EXPECT_EQ(message.kind, row.kind) << row.why;
    EXPECT_EQ(message.title, row.title) << row.why;
    EXPECT_EQ(message.text, row.text) << row.why;
  }
}

TEST_F(MediaFlowFixture, ImageEndMessages) {
  // A one-page result leaves success_count alone; in this mode the message follows from `canceled`
  // and the path.
  auto single = [](bool canceled) {
    SaveAsImageResult r;
    r.mode = "single";
    r.file_path = "/d/p.png";
    r.canceled = canceled;
    return r;
  };
  // With several pages the count decides first: 2 saved and then cancelled is still 完成 with a
  // note, while 0 saved is 已取消 or 警告, depending on `canceled`.
  auto all = [](int count, std::vector<int> failed, bool canceled) {
    SaveAsImageResult r;
    r.mode = "all";
    r.save_dir = "/d";
    r.success_count = count;
    r.failed_pages = std::move(failed);
    r.canceled = canceled;
    return r;
  };
  struct Row {
    SaveAsImageResult result;
    QString title, text;
  } rows[] = {
      {single(false), "成功", "图片已保存到:\n/d/p.png"},
      {single(true), "已取消", "保存图片已取消"},
      {all(2, {3}, true), "完成", "成功保存 2 张图片\n保存目录: /d\n\n失败页面: 3\n\n已取消剩余任务"},
      {all(0, {}, true), "已取消", "保存图片已取消"},
      {all(0, {1}, false), "警告", "未能保存任何图片"},
  };
  for (const Row& row : rows) {
    const ExportEndMessage message = image_export_end_message(row.result);
    EXPECT_EQ(message.title, row.title);
    EXPECT_EQ(message.text, row.text);
  }
}

TEST_F(MediaFlowFixture, OnePageMp3TargetGetsItsExtensionAndIsSpokenWithTheCurrentVoice) {
  // An extension is added only where none fits: 第一章 becomes 第一章.mp3, while 第二章.MP3 keeps its
  // capitals and gets no second ending.
  struct Row {
    QString typed, used;
  } rows[] = {{dir + "/第一章", dir + "/第一章.mp3"}, {dir + "/第二章.MP3", dir + "/第二章.MP3"}};
  for (const Row& row : rows) {
    viewer.messages.clear();
    asked.clear();
    target = row.typed;
    controller->save_as_mp3();
    ASSERT_TRUE(wait_message()) << row.typed.toStdString();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "另存为音频");
    EXPECT_EQ(asked[0].default_path, QFileInfo(dir + "/报告_第1页.mp3").absoluteFilePath());
    EXPECT_EQ(asked[0].filter, "MP3音频 (*.mp3);;所有文件 (*)");
    EXPECT_EQ(viewer.messages.back().text, "MP3 已保存到:\n" + row.used);
    // The message alone would also appear for an empty file, so the size is checked as well.
    EXPECT_GT(QFileInfo(row.used).size(), 0);
  }
  // The fake joins voice, rate and volume with spaces, so one string shows that all three came
  // from the voice source set in SetUp.
  EXPECT_EQ(speech->voices.front(), "zh-CN-YunxiNeural +20% -10%");
}

TEST_F(MediaFlowFixture, AllPagesMp3AskForAFolderBesideTheDocument) {
  folder = dir + "/mp3";
  choose = [](SaveAsPageScopeDialog& d) { d.all_button->setChecked(true); };
  controller->save_as_mp3();
  // Checked before wait_message, while the worker is still active: once the wait is over the
  // export has ended.
  ASSERT_TRUE(controller->active_progress_dialog());
  EXPECT_EQ(controller->active_progress_dialog()->windowTitle(), "保存为MP3音频");
  ASSERT_TRUE(wait_message());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "选择保存目录");
  EXPECT_EQ(asked[0].default_path, QFileInfo(pdf).absolutePath());
  EXPECT_EQ(viewer.messages.back().text, "成功生成 4 个MP3文件\n保存目录: " + folder);
  // Page 4 is the last of the document, which shows that the names count from one.
  EXPECT_TRUE(QFileInfo::exists(folder + "/报告_第4页.mp3"));
}

TEST_F(MediaFlowFixture, FirstChecksComeInTheirOrder) {
  TTS_AVAILABLE = false;
  controller->save_as_mp3();
  ASSERT_EQ(viewer.messages.size(), 1u);
  EXPECT_EQ(viewer.messages[0].text, "TTS功能不可用，无法生成MP3文件");
  // The refusal comes before the page-scope dialog, and within the call itself, so no wait is
  // needed.
  EXPECT_EQ(scopes_asked, 0);

  viewer.messages.clear();
  OCR_AVAILABLE = false;
  controller->save_as_image();
  ASSERT_EQ(viewer.messages.size(), 1u);
  EXPECT_EQ(viewer.messages[0].title, "缺少依赖");
  EXPECT_EQ(scopes_asked, 0);

  // Without a document the image flow says so before anything else.
  viewer.messages.clear();
  // OCR_AVAILABLE is still false here, so both refusals apply; getting the missing-document text
  // proves that this check comes before the one for dependencies.
  viewer.widget.reset();
  controller->save_as_image();
  ASSERT_EQ(viewer.messages.size(), 1u);
  EXPECT_EQ(viewer.messages[0].text, "没有打开的PDF文件");
}

TEST_F(MediaFlowFixture, ImageFlowsWriteTheChosenFileOrOneFilePerPage) {
  target = dir + "/page.jpeg";
  edit_view(*viewer.widget, [&](ViewState& v) { v.rotation = 90; });
  choose = [](SaveAsPageScopeDialog& d) { d.jpeg_button->setChecked(true); };
  controller->save_as_image();
  ASSERT_TRUE(wait_message());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "另存为图片");
  EXPECT_EQ(asked[0].filter, "JPEG图片 (*.jpeg);;所有文件 (*)");
  EXPECT_TRUE(asked[0].default_path.endsWith("报告_第1页.jpeg"));
  EXPECT_EQ(viewer.messages.back().text, "图片已保存到:\n" + target);
  // A quarter turn swaps the sides, so the 300 by 400 page must come out 400 wide and 300 high,
  // times the scale.
  EXPECT_EQ(QImage(target).size(), QSize(400, 300) * SAVE_AS_IMAGE_SCALE) << "turned as the view shows it";

  viewer.messages.clear();
  folder = dir + "/imgs";
  // No format is picked this time, and the pages are expected as .png: the JPEG choice of the
  // first flow does not carry over.
  choose = [](SaveAsPageScopeDialog& d) { d.all_button->setChecked(true); };
  controller->save_as_image();
  ASSERT_TRUE(wait_message());
  EXPECT_EQ(viewer.messages.back().text, "成功保存 4 张图片\n保存目录: " + folder);
  EXPECT_TRUE(QFileInfo::exists(folder + "/报告_第3页.png"));
}

// Before: a one-page image typed without its extension was saved as "onepage", a file that no
// viewer takes for a picture. Pages carry their resolution too (144 dpi), as pdftoppm's do.
TEST_F(MediaFlowFixture, OnePageImageTargetGetsItsFormatsExtensionAndItsResolution) {
  // Either spelling, .jpg or .jpeg, is kept for JPEG, and case does not matter. An ending of the
  // other format is not replaced but followed by the right one: named.jpeg saved as PNG becomes
  // named.jpeg.png.
  struct Row {
    bool jpeg;
    QString typed, used;
  } rows[] = {{false, dir + "/onepage", dir + "/onepage.png"},
              {false, dir + "/kept.PNG", dir + "/kept.PNG"},
              {true, dir + "/photo", dir + "/photo.jpeg"},
              {true, dir + "/short.jpg", dir + "/short.jpg"},
              {false, dir + "/named.jpeg", dir + "/named.jpeg.png"}};
  // PDF units are 1/72 inch and QImage keeps its resolution per metre: 144 dpi / 0.0254 = 5669.3,
  // rounded to 5669.
  const int dots_per_meter = qRound(SAVE_AS_IMAGE_SCALE * 72 / 0.0254);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed.toStdString());
    viewer.messages.clear();
    asked.clear();
    target = row.typed;
    const bool jpeg = row.jpeg;
    choose = [jpeg](SaveAsPageScopeDialog& d) { (jpeg ? d.jpeg_button : d.png_button)->setChecked(true); };
    controller->save_as_image();
    ASSERT_TRUE(wait_message());
    EXPECT_EQ(viewer.messages.back().text, "图片已保存到:\n" + row.used);
    // Rows whose typed name is already right are let through, since there the file must exist
    // under it.
    EXPECT_FALSE(QFileInfo::exists(row.typed) && row.typed != row.used) << "saved under the bare name";
    const QImage saved(row.used);
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.dotsPerMeterX(), dots_per_meter);
    EXPECT_EQ(saved.dotsPerMeterY(), dots_per_meter);
  }
}

TEST_F(MediaFlowFixture, PageAudioFlow) {
  // No speakable text: nothing is asked.
  controller->set_page_speech_text_source(
      [](PDFPageWidget*, std::optional<int>, std::function<void(const SpeechText&)> done) { done(SpeechText()); });
  // The page argument counts from zero, the message from one: 2 is reported as 第3页. The source
  // answers at once, so the message is there when the call returns.
  controller->generate_page_audio(viewer.widget.get(), 2);
  ASSERT_EQ(viewer.messages.size(), 1u);
  EXPECT_EQ(viewer.messages[0].text, "第3页没有可用的文本内容");
  EXPECT_TRUE(asked.empty());

  // A page with text: its audio under the chosen name, behind the busy window.
  viewer.messages.clear();
  // Starts at -1 rather than empty, so that the later comparison with nullopt fails if the source
  // was never called.
  std::optional<int> asked_page = -1;
  controller->set_page_speech_text_source(
      [&](PDFPageWidget*, std::optional<int> page, std::function<void(const SpeechText&)> done) {
        asked_page = page;
        done(speech_text_of(QStringLiteral("第二页的文字内容")));
      });
  target = dir + "/page.mp3";
  QString window_title, window_label;
  int window_max = -1;
  // The window's texts are copied while it is open, as it may be gone by the time they are
  // compared.
  controller->set_page_audio_progress_observer([&](QProgressDialog& d) {
    window_title = d.windowTitle();
    window_label = d.labelText();
    window_max = d.maximum();
  });
  controller->generate_page_audio(viewer.widget.get(), std::nullopt);
  ASSERT_TRUE(spin_until([&] { return !viewer.messages.empty(); }));
  EXPECT_EQ(asked_page, std::nullopt) << "no page: the pair's text";
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "保存音频文件");
  EXPECT_EQ(asked[0].default_path, "page_1_audio.mp3");
  EXPECT_EQ(asked[0].filter, "音频文件 (*.mp3);;所有文件 (*)");
  EXPECT_EQ(window_title, "生成音频");
  EXPECT_EQ(window_label, "正在生成第1页音频文件...");
  // A maximum of 0 makes QProgressDialog show a busy bar instead of a percentage.
  EXPECT_EQ(window_max, 0);
  EXPECT_EQ(viewer.messages[0].title, "成功");
  EXPECT_EQ(viewer.messages[0].text, "音频文件已保存到:\n" + target);
  // The message can come before the export has wound up. The next part changes the fake's plain
  // fields, which a running export would read from its own thread.
  EXPECT_TRUE(spin_until([&] { return controller->page_audio_exports_running() == 0; }, 5000));

  // The window's cancel during streaming: no file, and the user hears of it.
  viewer.messages.clear();
  target = dir + "/cancelled.mp3";
  // 50 chunks with 20 ms before each take at least a second, which leaves time to click cancel
  // before the audio is complete.
  speech->chunks = 50;
  speech->chunk_ms = 20;
  // A QPointer turns null when the dialog is destroyed, so the checks below fail cleanly instead
  // of touching a deleted window.
  QPointer<QProgressDialog> window;
  controller->set_page_audio_progress_observer([&](QProgressDialog& d) { window = &d; });
  controller->generate_page_audio(viewer.widget.get(), 0);
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin_until([&] { return speech->streamed_chunks.load() > 0; }));
  QPushButton* cancel = window->findChild<QPushButton*>();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->text(), "取消");
  cancel->click();
  ASSERT_TRUE(spin_until([&] { return !viewer.messages.empty(); }));
  EXPECT_EQ(viewer.messages[0].title, "已取消");
  EXPECT_EQ(viewer.messages[0].text, "生成音频已取消");
  EXPECT_FALSE(QFileInfo::exists(target));
}
