// The page widget's read-aloud highlight: placement in paged, facing and continuous views,
// hiding while its page is not shown, and scrolling into view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include <cmath>
#include <memory>

#include "core/pdf_document.h"
#include "support/test_support.h"
#include "view/continuous_row_label.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/highlight_overlay.h"
#include "view/page_view_host.h"
#include "view/pdf_page_widget.h"
#include "support/view_edit.h"

namespace {

class BareHost : public PageViewHost {
 public:
  ZoomWheelController* zoom_wheel_controller() override { return nullptr; }
  QSpinBox* page_box() override { return nullptr; }
  QComboBox* zoom_box() override { return nullptr; }
};

class TtsHighlightViewTest : public ::testing::Test {
 protected:
  void open(int pages, double w = 300, double h = 400, QSize size = QSize(800, 600)) {
    static int n = 0;
    std::vector<TestPdfPage> list(static_cast<size_t>(pages));
    for (auto& p : list) {
      p.width = w;
      p.height = h;
    }
    const QString path = write_test_pdf(make_test_dir(QStringLiteral("ttsview%1").arg(++n)) + "/doc.pdf", list);
    doc = std::make_shared<PDFDocument>(path);
    ASSERT_TRUE(doc->load_pdf());
    widget = std::make_unique<PDFPageWidget>(doc, &host);
    QObject::connect(widget.get(), &PDFPageWidget::view_changed, [this](ViewChanges changes) {
      if (changes & ViewChangeLayout) ++layout_changes;
    });
    widget->resize(size);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    edit_view(*widget, [&](ViewState& v) {
      v.user_has_changed_zoom = true;
      v.is_fit_to_height = v.is_fit_to_width = false;
      v.zoom_level = 1.0;
    });
  }
  QRect drawn_in_viewport() const { return widget->highlight_layer_rect_in_viewport(HighlightLayer::ReadAloud).value_or(QRect()); }
  QRect label_in_viewport() const {
    return QRect(widget->page_label()->mapTo(widget->scroll_area()->viewport(), QPoint(0, 0)), widget->page_label()->size());
  }

  BareHost host;
  // The view_changed signals that said the layout changed.
  int layout_changes = 0;
  std::shared_ptr<PDFDocument> doc;
  std::unique_ptr<PDFPageWidget> widget;
};

const PdfRect WORD{10, 380, 60, 390};  // near the page's top-left corner

}  // namespace

TEST_F(TtsHighlightViewTest, PagedViewDrawsOnTheLabelAndHidesForAnEmptyList) {
  open(3);
  widget->render_page();
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(0), {WORD});
  EXPECT_TRUE(widget->highlight_layer_shown(HighlightLayer::ReadAloud));
  const QRect label = label_in_viewport();
  EXPECT_EQ(drawn_in_viewport(), QRect(label.x() + 10, label.y() + 10, 50, 10));
  widget->clear_highlight_layer(HighlightLayer::ReadAloud);
  EXPECT_FALSE(widget->highlight_layer_shown(HighlightLayer::ReadAloud));
  EXPECT_TRUE(widget->highlight_overlay()->isHidden());
  // Without a document nothing is drawn, whatever is given.
  PDFPageWidget empty(nullptr, nullptr);
  empty.set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(0), {WORD});
  EXPECT_FALSE(empty.highlight_layer_shown(HighlightLayer::ReadAloud));
}

TEST_F(TtsHighlightViewTest, RightPageOfAPairIsShiftedByTheLeftPageAndTheGap) {
  open(4, 300.5, 400);
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = true; });
  widget->render_page();
  const QRect label = label_in_viewport();
  // Placed by the render metrics: the right page's cell starts after the left cell and gap.
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(1), {WORD});
  const PageRenderMetric& right = widget->render_metrics().at(1);
  EXPECT_EQ(drawn_in_viewport().x(), label.x() + right.x + 10);
  // Without metrics for the page (the pair asked for, the single page still drawn):
  // trunc(left width × zoom) + 2.
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = false; });
  widget->render_page();
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = true; });
  ASSERT_FALSE(widget->render_metrics().count(1));
  const QRect single = label_in_viewport();
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(1), {WORD});
  EXPECT_EQ(drawn_in_viewport().x(), single.x() + static_cast<int>(std::trunc(300.5 * 1.0)) + 2 + 10);
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(0), {WORD});
  EXPECT_EQ(drawn_in_viewport().x(), single.x() + 10);
}

TEST_F(TtsHighlightViewTest, HighlightHidesWhileItsPageIsNotShownAndTheViewSaysWhenItsLayoutChanges) {
  open(3);
  widget->render_page();
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(0), {WORD});
  edit_view(*widget, [&](ViewState& v) { v.current_page = 1; });
  widget->render_page();
  EXPECT_FALSE(widget->highlight_layer_shown(HighlightLayer::ReadAloud));
  // Two-page view shows pages 0 and 1: a highlight on page 1 stays.
  edit_view(*widget, [&](ViewState& v) {
    v.current_page = 0;
    v.is_dual_page_mode = true;
  });
  widget->render_page();
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(1), {WORD});
  widget->render_page();
  EXPECT_TRUE(widget->highlight_layer_shown(HighlightLayer::ReadAloud));

  const int before = layout_changes;
  widget->set_single_page_mode();
  widget->rotate_right();
  widget->set_zoom(1.5);
  EXPECT_EQ(layout_changes, before + 3);
}

TEST_F(TtsHighlightViewTest, ContinuousViewKeepsTheHighlightOnItsRowWhileScrolling) {
  open(6, 300, 400, QSize(600, 500));
  edit_view(*widget, [&](ViewState& v) { v.is_continuous_page_mode = true; });
  widget->set_continuous_mode();
  QApplication::processEvents();
  widget->scroll_continuous_to_page(PageIndex(2));
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(2), {WORD});
  ContinuousRowLabel* row = widget->continuous_strip().labels()[2];
  QWidget* port = widget->scroll_area()->viewport();
  auto row_origin = [&] { return row->mapTo(port, QPoint(0, 0)); };
  EXPECT_EQ(drawn_in_viewport().topLeft(), row_origin() + QPoint(10, 10));
  // The row moves with the scroll bar, and the highlight with it.
  QScrollBar* bar = widget->scroll_area()->verticalScrollBar();
  bar->setValue(bar->value() + 37);
  QApplication::processEvents();
  EXPECT_EQ(drawn_in_viewport().topLeft(), row_origin() + QPoint(10, 10));
}

TEST_F(TtsHighlightViewTest, ScrollsTheHighlightIntoViewWithItsMargin) {
  open(2, 300, 2000, QSize(600, 500));
  widget->render_page();
  QScrollBar* bar = widget->scroll_area()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(0);
  // A word far down the page: the view scrolls until its widened bottom meets the bottom.
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(0), {PdfRect{10, 400, 60, 420}});
  widget->scroll_highlight_layer_into_view(HighlightLayer::ReadAloud);
  const QRect port = widget->scroll_area()->viewport()->rect();
  EXPECT_EQ(drawn_in_viewport().bottom() + 1 + PDFPageWidget::HIGHLIGHT_SCROLL_MARGIN_PX, port.height());
  // Back near the top: the widened top meets the top.
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(0), {PdfRect{10, 1900, 60, 1920}});
  widget->scroll_highlight_layer_into_view(HighlightLayer::ReadAloud);
  EXPECT_EQ(drawn_in_viewport().top() - PDFPageWidget::HIGHLIGHT_SCROLL_MARGIN_PX, port.top());
  // Inside the view already: nothing moves.
  const int value = bar->value();
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(0), {PdfRect{10, 1800, 60, 1820}});
  widget->scroll_highlight_layer_into_view(HighlightLayer::ReadAloud);
  EXPECT_EQ(bar->value(), value);
}

TEST_F(TtsHighlightViewTest, ReadAloudAndSearchLayersFoughtOverTheOverlayInContinuousView) {
  // Before: the read-aloud side put the shared overlay over the viewport and the search side
  // over the strip, so while reading aloud the search hits were drawn off their row (or not
  // at all), and after a strip render the read-aloud word was off until the next tick.
  open(6, 300, 400, QSize(600, 500));
  edit_view(*widget, [&](ViewState& v) { v.is_continuous_page_mode = true; });
  widget->set_continuous_mode();
  QApplication::processEvents();
  widget->scroll_continuous_to_page(PageIndex(2));
  QApplication::processEvents();
  const PdfRect hit{100, 300, 150, 320};  // (100, 80) from the page's top-left corner
  widget->set_highlight_layer(HighlightLayer::SearchHits, PageIndex(2), {hit});
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(2), {WORD});
  QWidget* port = widget->scroll_area()->viewport();
  ContinuousRowLabel* row = widget->continuous_strip().labels()[2];
  const auto row_origin = [&] { return row->mapTo(port, QPoint(0, 0)); };
  const auto drawn = [&](HighlightLayer layer) {
    const QVector<QRect> rects = widget->highlight_overlay()->layer_rects(layer);
    return rects.isEmpty() ? QRect() : rects[0].translated(widget->highlight_overlay()->mapTo(port, QPoint(0, 0)));
  };
  const auto both_in_place = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(widget->highlight_overlay()->isVisible());
    EXPECT_EQ(drawn(HighlightLayer::ReadAloud).topLeft(), row_origin() + QPoint(10, 10));
    EXPECT_EQ(drawn(HighlightLayer::SearchHits).topLeft(), row_origin() + QPoint(100, 80));
  };
  both_in_place("both set");
  // The strip scrolls, then renders again; the next tick sets the same word.
  QScrollBar* bar = widget->scroll_area()->verticalScrollBar();
  bar->setValue(bar->value() + 37);
  QApplication::processEvents();
  both_in_place("after a scroll");
  widget->render_page(QStringLiteral("test"));
  QApplication::processEvents();
  both_in_place("after a strip render");
  widget->set_highlight_layer(HighlightLayer::ReadAloud, PageIndex(2), {WORD});
  both_in_place("after the next tick");
  // Clearing one layer leaves the other.
  widget->clear_highlight_layer(HighlightLayer::ReadAloud);
  EXPECT_TRUE(widget->highlight_overlay()->isVisible());
  EXPECT_EQ(drawn(HighlightLayer::SearchHits).topLeft(), row_origin() + QPoint(100, 80));
}

TEST_F(TtsHighlightViewTest, EveryLayerIsPlacedClearedWithItsPageAndDrawnInTheStyleItIsGiven) {
  open(3);
  widget->render_page();
  const QColor green(0, 200, 0, 255);
  for (const HighlightLayer layer : {HighlightLayer::ReadAloud, HighlightLayer::SearchHits}) {
    SCOPED_TRACE(static_cast<int>(layer));
    edit_view(*widget, [&](ViewState& v) { v.current_page = 0; });
    widget->render_page();
    widget->set_highlight_layer(layer, PageIndex(0), {WORD}, HighlightStyle{green});
    ASSERT_TRUE(widget->highlight_layer_shown(layer));
    const QRect label = label_in_viewport();
    const QRect drawn = widget->highlight_layer_rect_in_viewport(layer).value_or(QRect());
    EXPECT_EQ(drawn, QRect(label.x() + 10, label.y() + 10, 50, 10));
    const QImage shown = widget->scroll_area()->viewport()->grab().toImage();
    EXPECT_EQ(shown.pixelColor(drawn.center()), green);
    EXPECT_EQ(widget->highlight_layer_page(layer), PageIndex(0));
    // The next page is drawn: the layer of the page no longer shown is cleared.
    edit_view(*widget, [&](ViewState& v) { v.current_page = 1; });
    widget->render_page();
    EXPECT_FALSE(widget->highlight_layer_shown(layer));
    EXPECT_FALSE(widget->highlight_layer_page(layer));
    EXPECT_TRUE(widget->highlight_layer_rects(layer).isEmpty());
  }
}
