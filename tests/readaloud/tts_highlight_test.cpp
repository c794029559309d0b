// The display of the plan on a real page widget: the follow index, the page turned away and
// back, and the plan steps on a document's text layer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include <memory>

#include "core/pdf_document.h"
#include "readaloud/tts_highlight.h"
#include "support/test_support.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"
#include "support/view_edit.h"

namespace {

class TtsHighlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<TestPdfPage> pages(3);
    for (auto& p : pages) {
      p.height = 2000;
      p.texts.push_back({72, 1900, 20, QStringLiteral("first words")});
      p.texts.push_back({72, 100, 20, QStringLiteral("last words")});
    }
    doc = std::make_shared<PDFDocument>(write_test_pdf(make_test_dir("ttshl") + "/doc.pdf", pages));
    ASSERT_TRUE(doc->load_pdf());
    widget = std::make_unique<PDFPageWidget>(doc, nullptr);
    widget->resize(700, 500);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    edit_view(*widget, [&](ViewState& v) {
      v.user_has_changed_zoom = true;
      v.zoom_level = 1.0;
    });
    widget->render_page();
  }
  std::shared_ptr<PDFDocument> doc;
  std::unique_ptr<PDFPageWidget> widget;
};

}  // namespace

TEST_F(TtsHighlightTest, FollowsNewCuesOnlyAndComesBackWithoutAScroll) {
  TTSHighlight h;
  h.set_text(QStringLiteral("first words last words"));
  const TTSWordBoundaryList b = {{0, 2000000, "first"}, {2000000, 2000000, "words"}, {4000000, 2000000, "last"}};
  TTSPlanContext c;
  c.boundaries = &b;
  c.widget = widget.get();
  c.playing_page = 0;
  h.plan_before_play(c);
  ASSERT_TRUE(h.has_plan());
  EXPECT_TRUE(h.word_level());
  EXPECT_EQ(widget->highlight_fallback().page_height_pdf, 2000);  // the fallbacks were recorded

  QScrollBar* bar = widget->scroll_area()->verticalScrollBar();
  h.update_highlight(0, 0);
  EXPECT_TRUE(widget->highlight_layer_shown(HighlightLayer::ReadAloud));
  EXPECT_EQ(h.followed_cue(), 0);
  // The last word sits at the bottom: the new cue scrolls there.
  h.update_highlight(450, 0);
  EXPECT_EQ(h.followed_cue(), 2);
  const int followed = bar->value();
  EXPECT_GT(followed, 0);
  // The same cue again leaves the user's scrolling alone.
  bar->setValue(0);
  h.update_highlight(460, 0);
  EXPECT_EQ(bar->value(), 0);

  // Turned away: hidden, the follow index untouched; back: shown again without a scroll.
  edit_view(*widget, [&](ViewState& v) { v.current_page = 1; });
  widget->render_page();
  h.update_highlight(470, 0);
  EXPECT_FALSE(widget->highlight_layer_shown(HighlightLayer::ReadAloud));
  EXPECT_EQ(h.followed_cue(), 2);
  edit_view(*widget, [&](ViewState& v) { v.current_page = 0; });
  widget->render_page();
  bar->setValue(0);
  h.update_highlight(480, 0);
  EXPECT_TRUE(widget->highlight_layer_shown(HighlightLayer::ReadAloud));
  EXPECT_EQ(bar->value(), 0);
  // A refresh always brings it into view.
  h.refresh_tts_highlight(true, 480, 0);
  EXPECT_EQ(bar->value(), followed);

  h.reset();
  EXPECT_FALSE(h.has_plan());
  EXPECT_FALSE(widget->highlight_layer_shown(HighlightLayer::ReadAloud));
}

TEST_F(TtsHighlightTest, StepTwoWithoutBoundariesLightsCharactersEvenly) {
  TTSHighlight h;
  h.set_text(QStringLiteral("first"));
  TTSPlanContext c;
  c.widget = widget.get();
  c.playing_page = 0;
  c.duration_ms = 500;
  h.plan_before_play(c);
  EXPECT_FALSE(h.has_plan());
  h.plan_after_play(c);
  ASSERT_TRUE(h.has_plan());
  EXPECT_FALSE(h.word_level());
  EXPECT_EQ(h.cues().size(), 5u);
  EXPECT_EQ(h.cues()[1], (TTSCue{1, 2, 100, 200}));
}
