// The window's read-aloud controls offscreen: they draw what read-aloud reports, and the
// user's actions on them reach read-aloud.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include "platform/capabilities.h"
#include "readaloud/readaloud_controller.h"
#include "readaloud/tts_rules.h"
#include "shell/pdf_viewer.h"
#include "shell/toolbar_widgets.h"
#include "support/fake_user_prompts.h"
#include "support/test_support.h"
#include "support/viewer_support.h"

// The test plays the part of read-aloud and calls the toolbar sink directly, then looks at the
// widgets. Changing a combo box or slider from code emits the same Qt change signals as a user's
// action, so the controller's voice and drag state are checked to make sure a report does not come
// back as a choice.
TEST(ReadAloudToolbar, TheWindowDrawsWhatReadAloudReportsWithoutTakingItForTheUsersChoice) {
  FakeUserPrompts prompts;
  PDFViewer w;
  prompts.parent_widget = &w;
  w.use_prompts(prompts);
  ReadAloudToolbarSink& bar = w.readaloud_toolbar();
  const struct {
    ReadAloudPlayState state;
    const char* face;
  } faces[] = {{ReadAloudPlayState::Stopped, "朗读"}, {ReadAloudPlayState::Playing, "暂停"}, {ReadAloudPlayState::Paused, "朗读"}};
  // The tooltip names what a click will do, so Stopped and Paused share one text and only Playing
  // shows the pause text.
  for (const auto& f : faces) {
    bar.show_play_state(f.state);
    EXPECT_EQ(w.toolbar().play_btn->toolTip(), QString::fromUtf8(f.face)) << int(f.state);
  }

  // Taken before the first report, as the value both later checks compare with.
  const QString voice_before = w.readaloud_controller().current_voice();
  bar.show_voices(tts_voice_table(), QStringLiteral("zh-CN-YunxiNeural"));
  EXPECT_EQ(w.toolbar().voice_combo->count(), 21);
  // The popup is sized to the number of voices, so the whole list shows without scrolling.
  EXPECT_EQ(w.toolbar().voice_combo->maxVisibleItems(), 21);
  EXPECT_EQ(w.toolbar().voice_combo->currentData().toString(), QStringLiteral("zh-CN-YunxiNeural"));
  // The combo keeps the table's order: an index in it is also an index into tts_voice_table. The
  // voice id is held as item data and the label as text.
  EXPECT_EQ(w.toolbar().voice_combo->currentText(), tts_voice_table()[w.toolbar().voice_combo->currentIndex()].label);
  bar.show_selected_voice(QStringLiteral("en-US-AriaNeural"));
  EXPECT_EQ(w.toolbar().voice_combo->currentData().toString(), QStringLiteral("en-US-AriaNeural"));
  // A voice that is not in the list leaves the selection where it was.
  bar.show_selected_voice(QStringLiteral("xx-unknown"));
  EXPECT_EQ(w.toolbar().voice_combo->currentData().toString(), QStringLiteral("en-US-AriaNeural"));
  EXPECT_EQ(w.readaloud_controller().current_voice(), voice_before) << "shown, not chosen";
  // A new list replaces the old one, taking the count from 21 to 1, and even then the controller
  // keeps its voice.
  bar.show_voices({TTSVoice{QString(), QStringLiteral("TTS不可用")}}, QString());
  ASSERT_EQ(w.toolbar().voice_combo->count(), 1);
  EXPECT_EQ(w.toolbar().voice_combo->currentText(), QStringLiteral("TTS不可用"));
  EXPECT_EQ(w.readaloud_controller().current_voice(), voice_before);

  bar.show_rate_enabled(false, QString::fromUtf8(TTS_RATE_LOCKED_TOOLTIP));
  EXPECT_FALSE(w.toolbar().rate_slider->isEnabled());
  EXPECT_EQ(w.toolbar().rate_slider->toolTip(), QString::fromUtf8(TTS_RATE_LOCKED_TOOLTIP));
  bar.show_rate_enabled(true, QString());
  EXPECT_TRUE(w.toolbar().rate_slider->isEnabled());
  EXPECT_TRUE(w.toolbar().rate_slider->toolTip().isEmpty());
  bar.show_rate(QStringLiteral("1.3x"));
  EXPECT_EQ(w.toolbar().rate_label->text(), QStringLiteral("1.3x"));
  bar.show_progress(40);
  bar.show_time(QStringLiteral("00:04 / 00:10"));
  EXPECT_EQ(w.toolbar().progress_slider->value(), 40);
  EXPECT_EQ(w.toolbar().progress_time_label->text(), QStringLiteral("00:04 / 00:10"));
  EXPECT_FALSE(w.readaloud_controller().is_user_dragging());
}

// The opposite direction: widgets are changed as a user would change them, and the controller has
// to follow.
TEST(ReadAloudToolbar, TheUsersVoiceRateAndDragReachReadAloudAndComeBackOnTheToolbar) {
  const bool saved_tts = TTS_AVAILABLE;
  // Set before the window and its tab exist, because the tab asks for the voices when it is added.
  TTS_AVAILABLE = true;
  FakeUserPrompts prompts;
  PDFViewer w;
  prompts.parent_widget = &w;
  w.use_prompts(prompts);
  w.resize(1400, 800);
  w.show();
  add_document_tab(w, write_test_pdf(make_test_dir("readaloud_toolbar") + "/doc.pdf", {TestPdfPage{}}));
  QApplication::processEvents();
  ReadAloudController& readaloud = w.readaloud_controller();
  // The document's tab asked read-aloud for its voices.
  ASSERT_EQ(w.toolbar().voice_combo->count(), 21);
  EXPECT_EQ(w.toolbar().voice_combo->currentData().toString(), readaloud.current_voice());
  EXPECT_TRUE(w.toolbar().rate_slider->isEnabled());

  w.toolbar().voice_combo->setCurrentIndex(w.toolbar().voice_combo->findData(QStringLiteral("zh-CN-YunxiNeural")));
  EXPECT_EQ(readaloud.current_voice(), QStringLiteral("zh-CN-YunxiNeural"));
  // A slider value of 35 becomes the rate "+35%", while the label shows the factor 1.35 as 1.3x,
  // not rounded up to 1.4x.
  w.toolbar().rate_slider->setValue(35);
  EXPECT_EQ(readaloud.current_rate(), QStringLiteral("+35%"));
  EXPECT_EQ(w.toolbar().rate_label->text(), QStringLiteral("1.3x"));
  // setSliderDown emits sliderPressed and sliderReleased, so a drag is started and ended without
  // mouse events.
  w.toolbar().progress_slider->setSliderDown(true);
  EXPECT_TRUE(readaloud.is_user_dragging());
  w.toolbar().progress_slider->setSliderDown(false);
  EXPECT_FALSE(readaloud.is_user_dragging());
  EXPECT_TRUE(prompts.messages.empty());
  // Closed while the flag still has the value the window was built with.
  w.close();
  TTS_AVAILABLE = saved_tts;
}
