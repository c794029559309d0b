// The continuous strip offscreen: rows, scrolling to pages, fill limits, the memory back-off,
// the render and canvas limits, and zoom-only relayout.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QComboBox>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "support/test_support.h"
#include "view/continuous_layout.h"
#include "view/continuous_row_label.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/page_view_math.h"
#include "view/pdf_page_widget.h"

#include "wait_for.h"
#include "support/view_edit.h"
namespace {

const QColor GREY(0x40, 0x40, 0x40);

std::vector<TestPdfPage> pages_of(int count, double w, double h) {
  TestPdfPage p;
  p.width = w;
  p.height = h;
  return std::vector<TestPdfPage>(static_cast<size_t>(count), p);
}

// Tests call open() first and then enter_continuous(). Rows are drawn by jobs, so a test has to
// wait with rows_landed() before it reads an image or a render count. Errors the widget reports
// collect in errors, which tests expect to stay empty even when a zoom is capped or a row is
// dropped.
class ContinuousStripTest : public ::testing::Test {
 protected:
  void open(const std::vector<TestPdfPage>& pages, QSize size = QSize(500, 400)) {
    // The counter gives each call its own directory, so a test that opens two documents in turn,
    // as the non-uniform page test does, never writes over the PDF of the first.
    static int n = 0;
    const QString path = write_test_pdf(make_test_dir(QStringLiteral("strip%1").arg(++n)) + "/doc.pdf", pages);
    doc = std::make_shared<PDFDocument>(path);
    ASSERT_TRUE(doc->load_pdf());
    widget = std::make_unique<PDFPageWidget>(doc, nullptr);
    widget->set_render_error_handler([this](const QString&, const QString& text) { errors.push_back(text); });
    widget->resize(size);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
  }

  // Continuous view at a fixed zoom, built but with no row rendered yet.
  void enter_continuous(double zoom, bool dual = false) {
    edit_view(*widget, [&](ViewState& v) {
      v.user_has_changed_zoom = true;
      // Both fit flags are cleared along with setting the zoom, so the rows are laid out at
      // exactly the zoom passed in and the expected pixel sizes can be worked out by hand.
      v.is_fit_to_height = v.is_fit_to_width = false;
      v.zoom_level = zoom;
      v.is_dual_page_mode = dual;
      v.is_continuous_page_mode = true;
    });
    widget->build_continuous_view();
  }

  QScrollBar* vbar() const { return widget->scroll_area()->verticalScrollBar(); }
  // Expected scroll positions and centre pages are computed from the real viewport height, because
  // frame and scroll bars can make it smaller than the height the widget was resized to.
  int viewport_h() const { return widget->scroll_area()->viewport()->height(); }
  int rows_with_image() const {
    int n = 0;
    // This counts images that are really on the labels. It can differ from rendered_rows(), which
    // already includes rows that were asked for but have not landed, and rows that were given up.
    for (auto* label : widget->continuous_strip().labels()) n += label->hasImage() ? 1 : 0;
    return n;
  }
  QImage row_image(int row) const { return widget->continuous_strip().labels()[row]->pixmap().toImage(); }
  // Rows render as jobs: waits until every row asked for has landed.
  bool rows_landed() const {
    // Returns false if rows are still pending after 60 s, so callers assert on it instead of
    // reading images that may not be there.
    return wait_for([this] { return !widget->continuous_rows_pending(); }, 60000);
  }
  // Stops the strip's own timers, so only what a test asks for is drawn.
  void stop_strip_timers() {
    widget->continuous_strip().cancel_scheduled_fill();
    widget->continuous_strip().cancel_scheduled_upgrade();
  }

  std::shared_ptr<PDFDocument> doc;
  std::unique_ptr<PDFPageWidget> widget;
  std::vector<QString> errors;
};

}  // namespace

TEST_F(ContinuousStripTest, FivePagesInDualViewRowsCanvasAndLonePage) {
  open(pages_of(5, 200, 300));
  enter_continuous(1.0, true);
  EXPECT_EQ(widget->scroll_area()->widget(), widget->continuous_strip().canvas());
  EXPECT_FALSE(widget->page_label()->isVisible());
  ASSERT_EQ(widget->continuous_strip().labels().size(), 3);
  // Pages 0-1, 2-3 and 4 make three rows. Each is 300 px high with a 2 px gap below, so the tops
  // are 0, 302 and 604, and the canvas ends at 604 + 300 = 904. A row is 200 + 2 + 200 = 402 px
  // wide, also for the lone page.
  EXPECT_EQ(widget->continuous_strip().row_tops(), (QVector<int>{0, 302, 604}));
  EXPECT_EQ(widget->continuous_strip().row_widths(), (QVector<int>{402, 402, 402}));
  EXPECT_EQ(widget->continuous_strip().canvas()->size(), QSize(402, 904));
  EXPECT_EQ(widget->continuous_strip().labels()[1]->geometry(), QRect(0, 302, 402, 300));
  EXPECT_EQ(rows_with_image(), 0) << "building renders nothing";
  // On screen: white placeholders over their whole cell, the viewport's grey in the gaps.
  QWidget* port = widget->scroll_area()->viewport();
  const QImage shown = port->grab().toImage();
  // The 402 px canvas is narrower than the window, so the row's place in the grabbed image is
  // mapped from the label instead of being assumed to start at x = 0.
  const QPoint row0 = widget->continuous_strip().labels()[0]->mapTo(port, QPoint(0, 0));
  EXPECT_EQ(shown.pixelColor(row0 + QPoint(5, 150)), QColor(Qt::white));
  EXPECT_EQ(shown.pixelColor(row0 + QPoint(395, 299)), QColor(Qt::white));
  // Row 0 covers y 0 to 299 and row 1 starts at 302, so y = 301 lies in the gap between them.
  EXPECT_EQ(shown.pixelColor(row0 + QPoint(200, 301)), GREY);

  widget->continuous_strip().render_row(2);
  EXPECT_FALSE(widget->continuous_strip().labels()[2]->hasImage()) << "the placeholder stays until the row lands";
  ASSERT_TRUE(rows_landed());
  const QImage lone = row_image(2);
  // The lone page's image is as wide as a pair. The 200 px page starts at (402 - 200) / 2 = 101
  // and ends before 301, so x = 50 and x = 350 fall on grey and x = 201 on the page.
  ASSERT_EQ(lone.size(), QSize(402, 300));
  EXPECT_EQ(lone.pixelColor(50, 150), GREY);               // left of the centred page
  EXPECT_EQ(lone.pixelColor(201, 150), QColor(Qt::white));  // the page
  EXPECT_EQ(lone.pixelColor(350, 150), GREY);
  widget->continuous_strip().render_row(0);
  ASSERT_TRUE(rows_landed());
  EXPECT_EQ(row_image(0).pixelColor(200, 150), GREY) << "the 2 px gap between the pair";
  EXPECT_EQ(row_image(0).pixelColor(100, 150), QColor(Qt::white));
}

TEST_F(ContinuousStripTest, ScrollToPageInDualViewKeepsTheRightPageUntilTheNextScroll) {
  open(pages_of(9, 200, 300));
  enter_continuous(1.0, true);
  // Already at the top: the value does not change, so only the scheduled fill renders.
  widget->scroll_continuous_to_page(PageIndex(0));
  // The scroll call only schedules the fill. Nothing is asked for until the event loop runs, and
  // the images land later still.
  EXPECT_EQ(rows_with_image(), 0);
  QApplication::processEvents();
  EXPECT_TRUE(widget->continuous_rows_pending());
  ASSERT_TRUE(rows_landed());
  EXPECT_GT(rows_with_image(), 0);

  widget->scroll_continuous_to_page(PageIndex(5));
  // Page index 5 is in row 5 / 2 = 2, whose top is 604. The view stops a fiftieth of the viewport
  // height above it, which would be 8 px for a 400 px viewport.
  EXPECT_EQ(vbar()->value(), 604 - viewport_h() / 50);
  EXPECT_EQ(widget->view().current_page, 5) << "the right page of the pair, not 4";
  // One pixel is enough to fire the scroll hook, which replaces the page chosen by navigation with
  // the left page of the centre row. Left pages have even indexes.
  vbar()->setValue(vbar()->value() + 1);
  EXPECT_EQ(widget->view().current_page % 2, 0) << "a scroll change takes the left page of the centre row";

  // Page navigation goes through the strip.
  widget->goto_page(PageNumber(4));
  // PageNumber counts from one, so 4 is index 3, the right page of row 1 with its top at 302. The
  // next step moves by a pair, from index 3 to 5.
  EXPECT_EQ(vbar()->value(), 302 - viewport_h() / 50);
  EXPECT_EQ(widget->view().current_page, 3);
  widget->next_page();
  EXPECT_EQ(widget->view().current_page, 5);
  // An index past the end is clamped to the last page, index 8 of nine pages.
  widget->scroll_continuous_to_page(PageIndex(99));
  EXPECT_EQ(widget->view().current_page, 8);
}

TEST_F(ContinuousStripTest, NonUniformPagesAreSizedAndFittedIntoTheirCells) {
  std::vector<TestPdfPage> pages = pages_of(5, 200, 300);
  pages[2].width = 100;  // sampled (page count // 2): every row gets its own size
  open(pages);
  enter_continuous(1.0);
  EXPECT_EQ(widget->continuous_strip().row_widths(), (QVector<int>{200, 200, 100, 200, 200}));

  pages = pages_of(5, 200, 300);
  pages[1].width = 100;  // not sampled: its row has page 0's size and its image is fitted
  // The page is 100 × 150 in a 200 × 300 cell. Both have the same aspect ratio, so doubling the
  // image fills the cell exactly and the size check below can be exact.
  pages[1].height = 150;
  open(pages);
  enter_continuous(1.0);
  EXPECT_EQ(widget->continuous_strip().row_widths()[1], 200);
  widget->continuous_strip().render_row(1);
  ASSERT_TRUE(rows_landed());
  EXPECT_EQ(row_image(1).size(), QSize(200, 300)) << "scaled into the cell, aspect kept";
}

// Renders are counted around each step, and each count is read only after the rows have landed.
// The rows are 100 px high with a 2 px gap, so row r starts at 102 × r.
TEST_F(ContinuousStripTest, FillLimitsCountRowRenders) {
  open(pages_of(60, 200, 100));
  enter_continuous(1.0);
  const auto keep = widget->continuous_strip().keep_rows();
  // keep_rows() gives the first and last row inclusive, hence the + 1. The range must hold more
  // than 3 rows, or the boosted fill could not be told apart from a later fill limited to 3.
  const int keep_rows = keep.second - keep.first + 1;
  ASSERT_GT(keep_rows, 3);

  int before = widget->pdfium_render_count();
  // The limit of 1 is passed on purpose: the first fill after a build overrides it and asks for
  // the whole keep range. The rows count as rendered as soon as they are asked for, so the set is
  // checked before they land.
  widget->continuous_strip().fill(1);
  EXPECT_EQ(static_cast<int>(widget->continuous_strip().rendered_rows().size()), keep_rows);
  ASSERT_TRUE(rows_landed());
  EXPECT_EQ(widget->pdfium_render_count() - before, keep_rows) << "the first fill after a build is boosted";

  before = widget->pdfium_render_count();
  vbar()->setValue(3000);  // the scroll hook: one new row at most
  // The scroll also restarts the debounced fill. Without stopping it, rows from the timer could be
  // added to the single row the hook asked for.
  stop_strip_timers();
  ASSERT_TRUE(rows_landed());
  EXPECT_EQ(widget->pdfium_render_count() - before, 1);
  // The current page is the row at the viewport's centre. With a 400 px viewport that is (3000 +
  // 200) / 102 = 31.
  EXPECT_EQ(widget->view().current_page, (3000 + viewport_h() / 2) / 102);
  before = widget->pdfium_render_count();
  widget->continuous_strip().fill();
  ASSERT_TRUE(rows_landed());
  EXPECT_EQ(widget->pdfium_render_count() - before, 3) << "a later fill renders at most 3";
  // Rows that left the keep range gave their images back.
  EXPECT_LE(rows_with_image(), keep_rows);
  EXPECT_FALSE(widget->continuous_strip().labels()[0]->hasImage());

  // The upgrade queue fills the rest of the keep range, one row per step.
  widget->continuous_strip().prepare_upgrade_queue();
  EXPECT_TRUE(widget->continuous_strip().upgrade_scheduled());
  // The steps are taken here one by one: while a busy machine keeps a row from landing, the
  // timer would add steps of its own to the count.
  widget->continuous_strip().cancel_scheduled_upgrade();
  // The bound of 20 steps makes a queue that never empties fail the check after the loop instead
  // of hanging the test.
  for (int i = 0; i < 20 && !widget->continuous_strip().upgrade_queue().isEmpty(); ++i) {
    before = widget->pdfium_render_count();
    widget->continuous_strip().upgrade_step();
    ASSERT_TRUE(rows_landed());
    EXPECT_LE(widget->pdfium_render_count() - before, 1);
  }
  EXPECT_TRUE(widget->continuous_strip().upgrade_queue().isEmpty());
  EXPECT_FALSE(widget->continuous_strip().upgrade_scheduled());
  const auto now = widget->continuous_strip().keep_rows();
  for (int r = now.first; r <= now.second; ++r) EXPECT_TRUE(widget->continuous_strip().labels()[r]->hasImage()) << r;
}

// The hook stands in for memory failures: returning true makes the try at that scale fail, and
// returning false lets it go ahead. It sees the row and the scale of each try.
TEST_F(ContinuousStripTest, MemoryBackoffHalvesTheScaleThenShowsThePlaceholder) {
  open(pages_of(3, 200, 100));
  enter_continuous(1.0);
  std::vector<double> tried;
  widget->continuous_strip().set_render_try_hook([&tried](int, double s) {
    tried.push_back(s);
    return true;
  });
  const int before = widget->pdfium_render_count();
  widget->continuous_strip().fill();
  widget->continuous_strip().set_render_try_hook(nullptr);  // the rows asked for keep the hook they were asked with
  ASSERT_TRUE(rows_landed());
  ASSERT_GE(tried.size(), 7u);
  // The scale is halved six times, from 1.0 to 1/64 = 0.015625, so a row makes seven tries before
  // it gives up. Only the first seven entries are compared, because the other rows add their own
  // tries to the same list.
  const std::vector<double> first_row(tried.begin(), tried.begin() + 7);
  EXPECT_EQ(first_row, (std::vector<double>{1.0, 0.5, 0.25, 0.125, 0.0625, 0.03125, 0.015625}));
  // A refused try never reaches the PDFium render that the counter counts.
  EXPECT_EQ(widget->pdfium_render_count(), before);
  EXPECT_EQ(rows_with_image(), 0);
  EXPECT_EQ(widget->continuous_strip().rendered_rows().size(), 3u) << "given up rows still count as rendered";

  // A row that succeeds at half scale is fitted to its cell, then upgraded at full scale.
  widget->continuous_strip().set_render_try_hook([](int row, double s) { return row == 0 && s > 0.75; });
  widget->continuous_strip().render_row(0);
  ASSERT_TRUE(rows_landed());
  EXPECT_EQ(row_image(0).size(), QSize(200, 100));
  EXPECT_EQ(widget->continuous_strip().reduced_rows().count(0), 1u);
  widget->continuous_strip().set_render_try_hook(nullptr);
  widget->continuous_strip().prepare_upgrade_queue();
  EXPECT_TRUE(widget->continuous_strip().upgrade_queue().contains(0));
  for (int i = 0; i < 5 && widget->continuous_strip().upgrade_scheduled(); ++i) {
    widget->continuous_strip().upgrade_step();
    ASSERT_TRUE(rows_landed());
  }
  EXPECT_TRUE(widget->continuous_strip().reduced_rows().empty());
  // The upgrade also brings in the two rows that were given up earlier, although they already
  // counted as rendered.
  EXPECT_EQ(rows_with_image(), 3);
}

TEST_F(ContinuousStripTest, RowBeyondPagedCapsStartsAtThePagedCapScaleInsteadOfHalvingTheAskedScale) {
  open(pages_of(2, 612, 792));
  enter_continuous(64.0);  // 39168 × 50688 px a row
  std::vector<double> tried;
  widget->continuous_strip().set_render_try_hook([&tried](int row, double s) {
    if (row == 0) tried.push_back(s);
    // Nothing is refused here; the hook just records the scales tried for row 0, so a second entry
    // would mean that a try had failed.
    return false;
  });
  const int before = widget->pdfium_render_count();
  widget->continuous_strip().render_row(0);
  ASSERT_TRUE(rows_landed());
  const double cap_scale = safe_single_render_zoom(QSizeF(612, 792), 64.0, 0);
  ASSERT_EQ(tried.size(), 1u) << "one try, at the paged cap's scale";
  EXPECT_DOUBLE_EQ(tried[0], cap_scale);
  EXPECT_EQ(widget->pdfium_render_count() - before, 1);
  auto* label = widget->continuous_strip().labels()[0];
  EXPECT_LE(label->pixmap().height(), SAFE_RENDER_MAX_EDGE_PX);
  // The factor 1.001 leaves room for rounding the width and height to whole pixels.
  EXPECT_LE(static_cast<double>(label->pixmap().width()) * label->pixmap().height(), SAFE_RENDER_MAX_AREA_PX * 1.001);
  EXPECT_TRUE(label->hasScaledContents()) << "the cell is drawn stretched, never allocated";
  EXPECT_EQ(widget->continuous_strip().reduced_rows().count(0), 0u) << "nothing better to upgrade to";
  EXPECT_TRUE(errors.empty());
}

TEST_F(ContinuousStripTest, StripRowAt900PercentWasHalfAsSharpAsThePagedView) {
  // An A4 page at 900 % is just beyond the paged caps: the paged view draws it at the cap's
  // scale; a row used to be halved to 450 %.
  open(pages_of(2, 595.28, 841.89));
  edit_view(*widget, [&](ViewState& v) {
    v.user_has_changed_zoom = true;
    v.is_fit_to_height = v.is_fit_to_width = false;
    v.zoom_level = 9.0;
  });
  widget->render_page();
  const QSize paged = widget->shown_pixmap().size();
  ASSERT_TRUE(errors.empty());
  // This pins the premise: if the caps allowed 900 % for this page, the comparison with the strip
  // would no longer test the capped case.
  ASSERT_LT(widget->single_render_cache_key()->percent, 900) << "the paged view is capped";
  enter_continuous(9.0);
  widget->continuous_strip().render_row(0);
  ASSERT_TRUE(rows_landed());
  const QSize row = widget->continuous_strip().labels()[0]->pixmap().size();
  EXPECT_EQ(row, paged);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ContinuousStripTest, CanvasTallerThanQtAllowsLimitsTheZoomAndShowsIt) {
  // 30 rows of 14400 × 64 = 921600 px come to about 27.6 million px, more than a widget's side may
  // measure. The strip has to lower the zoom itself, and the view state, the zoom box and the
  // layout key must then agree on the lowered value.
  open(pages_of(30, 200, 14400));  // 30 × 921600 px at 6400 %
  QComboBox box;
  box.setEditable(true);
  widget->set_zoom_box(&box);
  edit_view(*widget, [&](ViewState& v) {
    v.user_has_changed_zoom = true;
    v.is_fit_to_height = v.is_fit_to_width = false;
    v.zoom_level = 64.0;
  });
  widget->set_continuous_mode();
  EXPECT_LT(widget->view().zoom_level, 64.0);
  EXPECT_LE(widget->continuous_strip().canvas()->height(), QT_WIDGET_MAX_SIDE_PX);
  // The sum is made in 64 bits so that an oversized layout shows up as a failed check and not as
  // an int overflow.
  const long long bottom =
      static_cast<long long>(widget->continuous_strip().row_tops().last()) + widget->continuous_strip().row_heights().last();
  EXPECT_LE(bottom, QT_WIDGET_MAX_SIDE_PX);
  EXPECT_EQ(bottom, widget->continuous_strip().canvas()->height());
  EXPECT_EQ(box.currentText(), zoom_display_text(widget->view().zoom_level, false, false, true));
  EXPECT_TRUE(widget->view().user_has_changed_zoom);
  EXPECT_EQ(widget->continuous_strip().layout_key()->zoom, make_continuous_layout_key(widget->view().zoom_level, 0, 30, false).zoom);
}

TEST_F(ContinuousStripTest, ZoomOnlyRelayoutKeepsTheRowLabels) {
  open(pages_of(20, 200, 100));
  enter_continuous(1.0);
  widget->render_page();
  QApplication::processEvents();
  // The pointers are kept to compare identity: a relayout for zoom alone must resize these same
  // labels and canvas, not create new ones of the right size.
  const QVector<ContinuousRowLabel*> labels = widget->continuous_strip().labels();
  QWidget* canvas = widget->continuous_strip().canvas();

  edit_view(*widget, [&](ViewState& v) { v.zoom_level = 1.5; });
  widget->render_page();
  EXPECT_EQ(widget->continuous_strip().labels(), labels);
  EXPECT_EQ(widget->continuous_strip().canvas(), canvas);
  EXPECT_EQ(widget->continuous_strip().row_heights()[0], 150);
  // Only the pages scale, not the gap: row 1 starts at 150 + 2 = 152, and the canvas is 20 × 150 +
  // 19 × 2 = 3038 px high.
  EXPECT_EQ(widget->continuous_strip().row_tops()[1], 152);
  EXPECT_EQ(widget->continuous_strip().canvas()->size(), QSize(300, 20 * 150 + 19 * 2));
  QApplication::processEvents();
  ASSERT_TRUE(rows_landed());
  EXPECT_EQ(row_image(widget->continuous_strip().keep_rows().first).size(), QSize(300, 150));

  // A rotation rebuilds the strip.
  edit_view(*widget, [&](ViewState& v) { v.rotation = 90; });
  widget->render_page();
  EXPECT_NE(widget->continuous_strip().canvas(), canvas);
  // After a quarter turn the page's 100 pt height becomes its width, so a row is 100 × 1.5 = 150
  // px wide.
  EXPECT_EQ(widget->continuous_strip().row_widths()[0], 150);

  // Leaving the view puts the page label back.
  widget->set_page_by_page_mode();
  EXPECT_EQ(widget->scroll_area()->widget(), widget->page_label());
  EXPECT_TRUE(widget->continuous_strip().labels().isEmpty());
  EXPECT_FALSE(widget->continuous_strip().layout_key().has_value());
  EXPECT_TRUE(errors.empty());
}

TEST_F(ContinuousStripTest, ScrollHookSkipsTheFillWhileWheelZoomSuspendsItThenFillsOneRowPerChange) {
  open(pages_of(60, 200, 100));
  enter_continuous(1.0);
  // This uses up the boost, so the scroll changes further down are measured against the normal
  // limits.
  widget->continuous_strip().fill();  // the boosted first fill
  QApplication::processEvents();
  const std::set<int> filled = widget->continuous_strip().rendered_rows();
  ASSERT_FALSE(filled.empty());
  const int page = widget->view().current_page;

  // Suspended (a wheel gesture anchoring the view): a scroll change does nothing at all.
  widget->set_continuous_scroll_suspended(true);
  vbar()->setValue(3000);
  EXPECT_EQ(widget->continuous_strip().rendered_rows(), filled) << "no row evicted or asked for";
  EXPECT_EQ(widget->view().current_page, page) << "the page is not synced";
  EXPECT_FALSE(widget->continuous_strip().fill_scheduled());
  EXPECT_FALSE(widget->continuous_strip().upgrade_scheduled());
  EXPECT_TRUE(widget->continuous_strip().upgrade_queue().isEmpty());

  // Lifted: each scroll change asks for one new row and restarts the debounced fill.
  widget->set_continuous_scroll_suspended(false);
  // Each value moves the view by about three rows, so several new rows enter the keep range at
  // once while the hook may ask for just one of them.
  for (const int value : {3100, 3400, 3700}) {
    const std::set<int> before = widget->continuous_strip().rendered_rows();
    vbar()->setValue(value);
    const auto keep = widget->continuous_strip().keep_rows();
    int added = 0;
    for (int r : widget->continuous_strip().rendered_rows()) {
      EXPECT_TRUE(r >= keep.first && r <= keep.second) << "rows outside the keep range are evicted";
      added += before.count(r) ? 0 : 1;
    }
    EXPECT_EQ(added, 1) << value;
    EXPECT_EQ(widget->view().current_page, (value + viewport_h() / 2) / 102);
    EXPECT_TRUE(widget->continuous_strip().fill_scheduled());
    EXPECT_EQ(widget->continuous_strip().fill_delay_ms(), CONTINUOUS_RENDER_DEBOUNCE_MS);
  }
  // The debounced fill, once scrolling pauses, asks for at most three more.
  const size_t before = widget->continuous_strip().rendered_rows().size();
  // Upgrade steps also add rendered rows, so they are stopped to leave the debounced fill as the
  // thing being measured.
  widget->continuous_strip().cancel_scheduled_upgrade();
  ASSERT_TRUE(wait_for([&] { return !widget->continuous_strip().fill_scheduled(); }, 1000));
  EXPECT_LE(widget->continuous_strip().rendered_rows().size(), before + CONTINUOUS_MAX_NEW_RENDERS_PER_UPDATE);
  EXPECT_GT(widget->continuous_strip().rendered_rows().size(), before);
}

TEST_F(ContinuousStripTest, RowsThatLandAfterARelayoutOrAnEvictionAreDropped) {
  open(pages_of(60, 200, 100));
  enter_continuous(1.0);
  widget->continuous_strip().fill();
  stop_strip_timers();
  // The test means something only if rows are still on their way when the layout changes, so this
  // is asserted first.
  ASSERT_TRUE(widget->continuous_rows_pending());
  // A zoom change lays the rows out anew before the rows asked for at 100 % land.
  edit_view(*widget, [&](ViewState& v) { v.zoom_level = 1.5; });
  ASSERT_TRUE(widget->continuous_strip().relayout_zoom_only());
  ASSERT_TRUE(rows_landed());
  for (auto* label : widget->continuous_strip().labels()) EXPECT_FALSE(label->hasImage()) << "no 100 % image in a 150 % cell";

  // Rows asked for, then scrolled away from before they land.
  widget->continuous_strip().fill();
  stop_strip_timers();
  const auto asked = widget->continuous_strip().keep_rows();
  // Suspending the hook keeps the jump to the bottom from evicting or asking for rows itself. The
  // fill(1) below then does both, and as the build's boosted fill is already spent, its limit of 1
  // holds.
  widget->set_continuous_scroll_suspended(true);
  vbar()->setValue(vbar()->maximum());
  widget->set_continuous_scroll_suspended(false);
  widget->continuous_strip().fill(1);
  stop_strip_timers();
  ASSERT_TRUE(rows_landed());
  for (int r = asked.first; r <= asked.second; ++r) EXPECT_FALSE(widget->continuous_strip().labels()[r]->hasImage()) << r;
  const auto keep = widget->continuous_strip().keep_rows();
  int shown = 0;
  for (int r = keep.first; r <= keep.second; ++r) shown += widget->continuous_strip().labels()[r]->hasImage() ? 1 : 0;
  EXPECT_EQ(shown, 1) << "the one row the fill asked for";
  EXPECT_TRUE(errors.empty());
}

// The GUI thread scrolls, fills and upgrades while another thread holds the PDFium lock. The mutex
// is recursive only for the thread that owns it, so any wait for it on the GUI thread would show
// up in the measured time.
TEST_F(ContinuousStripTest, ScrollingTheStripWaitedForAWorkerHoldingThePdfiumLock) {
  open(pages_of(60, 200, 100));
  enter_continuous(1.0);
  widget->continuous_strip().fill();
  ASSERT_TRUE(rows_landed());
  stop_strip_timers();

  // A worker holds the PDFium lock as a long page load does, for longer than any frame.
  std::atomic<bool> held{false}, release{false};
  std::thread worker([&] {
    std::lock_guard<std::recursive_mutex> lock(_PDFIUM_GLOBAL_LOCK);
    held = true;
    // The worker lets go after 2 s at the latest. If the GUI thread did block on the lock, the
    // test would go on and fail the 1000 ms check instead of deadlocking.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  QElapsedTimer clock;
  clock.start();
  for (int value = 500; value <= 3000; value += 500) {
    vbar()->setValue(value);  // the scroll hook asks for a row
    widget->continuous_strip().fill();
    widget->continuous_strip().upgrade_step();
    QApplication::processEvents();
  }
  const qint64 gui_ms = clock.elapsed();
  // This is an EXPECT because an ASSERT would return before the join, and destroying a thread that
  // is still joinable ends the whole process.
  EXPECT_TRUE(widget->continuous_rows_pending()) << "the rows wait for the worker, the GUI does not";
  release = true;
  worker.join();
  EXPECT_LT(gui_ms, 1000) << "the GUI thread waited for the PDFium lock";
  ASSERT_TRUE(rows_landed());
  const auto keep = widget->continuous_strip().keep_rows();
  EXPECT_TRUE(widget->continuous_strip().labels()[(keep.first + keep.second) / 2]->hasImage());
  EXPECT_TRUE(errors.empty());
}
