// Background high-quality renders: the jobs' images, bands and pairs, the landings' currency
// rules (stale request, view switched, tab closed mid-render) and the fallback when no worker
// can start.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <vector>

#include "core/job_runner.h"
#include "core/pdf_document.h"
#include "support/test_support.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/hq_render_workers.h"
#include "view/pdf_page_widget.h"
#include "view/zoom_wheel_state.h"

#include "page_widget_fixture.h"
#include "wait_for.h"
#include "support/view_edit.h"
namespace {

TestPdfPage page_of(double w, double h) {
  TestPdfPage p;
  p.width = w;
  p.height = h;
  p.rects.push_back({0, 0, w, h / 2, QColor(255, 0, 0)});  // lower half red
  return p;
}

class HQRenderTest : public PageWidgetFixture {
 protected:
  HQRenderRequest request(int page, double zoom, int id, std::optional<VisibleBand> band = std::nullopt) const {
    HQRenderRequest r;
    r.pdf_doc = doc;
    r.page_index = page;
    r.rotation = widget->view().rotation;
    r.target_zoom = zoom;
    r.request_id = id;
    r.visible_band = band;
    return r;
  }

  // Runs a job to its end on this thread and returns its result (nullopt when it rendered
  // nothing).
  static std::optional<HQRenderResult> run(const HQRenderRequest& r, bool dual = false) {
    HQRenderResult result = dual ? DualPageHQRenderWorker::run(r) : SinglePageHQRenderWorker::run(r);
    if (result.image.isNull()) return std::nullopt;
    return result;
  }
};

}  // namespace

TEST_F(HQRenderTest, WorkersRenderWholePageBandAndLonePair) {
  open({page_of(400, 300), page_of(400, 300), page_of(400, 300)});
  auto whole = run((request(0, 2.0, 7)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->request_id, 7);
  EXPECT_EQ(whole->image.size(), QSize(800, 600));
  EXPECT_FALSE(whole->strip_mode);
  EXPECT_DOUBLE_EQ(whole->render_zoom, 2.0);

  // Rows 100..300 of a 600 px label: a band from the top half (white), then red below 300.
  auto band = run((request(0, 2.0, 8, VisibleBand{100, 400, 600})));
  ASSERT_TRUE(band);
  EXPECT_TRUE(band->strip_mode);
  EXPECT_EQ(band->strip_v0, 100);
  EXPECT_EQ(band->image.size(), QSize(800, 300));
  EXPECT_EQ(band->image.pixelColor(400, 50), QColor(Qt::white));
  EXPECT_EQ(band->image.pixelColor(400, 250), QColor(255, 0, 0));

  // At a quarter turn the band is ignored.
  edit_view(*widget, [&](ViewState& v) { v.rotation = 90; });
  auto turned = run((request(0, 2.0, 9, VisibleBand{100, 400, 600})));
  ASSERT_TRUE(turned);
  EXPECT_FALSE(turned->strip_mode);
  EXPECT_EQ(turned->image.size(), QSize(600, 800));
  edit_view(*widget, [&](ViewState& v) { v.rotation = 0; });

  // The lone last page of an odd document sits centred on a canvas two pages wide.
  auto lone = run(request(2, 1.0, 10), true);
  ASSERT_TRUE(lone);
  EXPECT_FALSE(lone->has_right_page);
  EXPECT_EQ(lone->image.size(), QSize(802, 300));
  EXPECT_EQ(lone->left_cell, QRect(201, 0, 400, 300));
  EXPECT_EQ(lone->image.pixelColor(100, 250), QColor(0x40, 0x40, 0x40));

  // A page outside the document renders nothing.
  EXPECT_FALSE(run((request(5, 1.0, 11))));
}

TEST_F(HQRenderTest, SettledGestureEndsWithTheSharpImageBandFirst) {
  open({page_of(400, 300)});
  set_zoom(4.0);
  widget->render_page();
  widget->render_paged_zoom_preview(5.0);  // 2000 × 1500 stretched from the 400 % image
  ASSERT_TRUE(widget->page_label()->hasScaledContents());
  const auto visible = widget->visible_rect_in_label();
  ASSERT_TRUE(visible);
  ASSERT_LT(visible->height(), widget->page_label()->height() * 9 / 10) << "only a band of the page is in view";

  // What the label showed at each landing.
  struct Landing {
    bool band;
    QRect area;
    int64_t cached_percent;
    bool stretched;
    QSize image;
  };
  std::vector<Landing> landings;
  QObject::connect(widget.get(), &PDFPageWidget::sharp_render_landed, [&](bool band, QRect area) {
    landings.push_back({band, area, widget->single_render_cache_key()->percent, widget->page_label()->hasScaledContents(),
                        widget->shown_pixmap().size()});
  });
  ctl->request_sharp_render_now(widget.get());
  ASSERT_TRUE(widget->sharp_render_running());
  const int req = widget->sharp_renders().request_id(false);
  ASSERT_TRUE(wait_for([&] { return !widget->sharp_render_running(); }, 5000));

  // The band lands first, over the preview at the label's size, while the cache still holds
  // the 400 % image; the whole page follows under the same request number.
  ASSERT_EQ(landings.size(), 2u);
  EXPECT_TRUE(landings[0].band);
  EXPECT_LE(landings[0].area.top(), visible->top());
  EXPECT_GE(landings[0].area.bottom(), visible->bottom());
  EXPECT_LT(landings[0].area.height(), 1500) << "a band, not the page";
  EXPECT_EQ(landings[0].cached_percent, 400) << "the whole page has not landed yet";
  EXPECT_FALSE(landings[0].stretched);
  EXPECT_EQ(landings[0].image, QSize(2000, 1500));
  EXPECT_FALSE(landings[1].band);
  EXPECT_EQ(landings[1].area, QRect(0, 0, 2000, 1500));
  EXPECT_EQ(landings[1].cached_percent, 500);

  EXPECT_EQ(widget->sharp_renders().request_id(false), req);
  EXPECT_FALSE(widget->page_label()->hasScaledContents());
  EXPECT_EQ(widget->shown_pixmap().size(), QSize(2000, 1500));
  EXPECT_EQ(widget->page_label()->size(), QSize(2000, 1500));
  EXPECT_EQ(widget->render_metrics().at(0).w, 2000);
}

TEST_F(HQRenderTest, StaleRequestAndSwitchedViewResultsAreDropped) {
  open({page_of(400, 300), page_of(400, 300)});
  set_zoom(1.0);
  widget->render_page();
  widget->render_paged_zoom_preview(1.25);
  auto result = run((request(0, 1.25, widget->sharp_renders().request_id(false))));
  ASSERT_TRUE(result);
  const qint64 shown = widget->shown_pixmap().cacheKey();
  const RenderCacheKey cached = *widget->single_render_cache_key();

  // A stale request number.
  HQRenderResult stale = *result;
  stale.request_id = widget->sharp_renders().request_id(false) - 1;
  widget->sharp_renders().deliver(false, stale);
  EXPECT_EQ(widget->shown_pixmap().cacheKey(), shown);

  // The facing-pair view at the same page and zoom: a single-page image must not land there.
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = true; });
  widget->sharp_renders().deliver(false, *result);
  EXPECT_EQ(widget->shown_pixmap().cacheKey(), shown);
  EXPECT_EQ(*widget->single_render_cache_key(), cached);
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = false; });

  // The strip: nothing lands and nothing scrolls.
  edit_view(*widget, [&](ViewState& v) { v.is_continuous_page_mode = true; });
  QScrollBar* v = widget->scroll_area()->verticalScrollBar();
  const int before = v->value();
  widget->sharp_renders().deliver(false, *result);
  EXPECT_EQ(widget->shown_pixmap().cacheKey(), shown);
  EXPECT_EQ(v->value(), before);
  edit_view(*widget, [&](ViewState& v) { v.is_continuous_page_mode = false; });

  // Switching the view makes both requests stale.
  const int single = widget->sharp_renders().request_id(false);
  const int dual = widget->sharp_renders().request_id(true);
  widget->set_dual_page_mode();
  EXPECT_GT(widget->sharp_renders().request_id(false), single);
  EXPECT_GT(widget->sharp_renders().request_id(true), dual);
  widget->set_single_page_mode();

  // The current one lands.
  set_zoom(1.25);
  widget->render_paged_zoom_preview(1.25);
  result->request_id = widget->sharp_renders().request_id(false);
  widget->sharp_renders().deliver(false, *result);
  EXPECT_EQ(widget->single_render_cache_key()->percent, 125);
}

TEST_F(HQRenderTest, SupersededErrorLeavesTheNewRequestInPlace) {
  open({page_of(400, 300)});
  set_zoom(1.0);
  widget->render_page();
  const int old_id = widget->sharp_renders().request_id(false);
  widget->invalidate_sharp_render(false);
  ASSERT_TRUE(widget->start_sharp_render(false, widget->sharp_renders().request_id(false), ZoomAnchor{}, 42));
  const JobId job = widget->sharp_renders().job(false);
  widget->sharp_renders().deliver_failure(false, old_id, JobFailure{JobFailureKind::Error, QStringLiteral("单页HQ后台渲染失败: x")});
  EXPECT_EQ(widget->sharp_renders().job(false), job);
  EXPECT_EQ(widget->sharp_renders().event_id(false), 42);
  widget->sharp_renders().deliver_failure(false, widget->sharp_renders().request_id(false),
                                  JobFailure{JobFailureKind::Error, QStringLiteral("单页HQ后台渲染失败: y")});
  EXPECT_FALSE(widget->sharp_render_running());
  EXPECT_FALSE(widget->sharp_renders().event_id(false));
  JobRunner::instance().wait(job, 10000);
}

TEST_F(HQRenderTest, ClosingTheTabMidRenderFreesNothingTheJobUses) {
  for (const int run_no : {0, 1, 2, 3}) {
    const bool dual = run_no % 2 == 1;
    const bool close_first = run_no >= 2;  // the tab bar's order: close the document, then drop the widget
    open({page_of(400, 300), page_of(400, 300)});
    set_zoom(8.0);
    edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = dual; });
    const int id = dual ? widget->sharp_renders().request_id(true) : widget->sharp_renders().request_id(false);
    ASSERT_TRUE(widget->start_sharp_render(dual, id, std::nullopt, 1));
    const JobId job = widget->sharp_renders().job(dual);
    if (close_first) doc->close();
    widget.reset();  // the tab goes while the job renders
    doc->close();
    doc.reset();
    // The runner keeps the job until its thread ends; its result reaches nobody.
    EXPECT_TRUE(JobRunner::instance().wait(job, 10000));
    QApplication::processEvents();
  }
}

TEST_F(HQRenderTest, WorkerThatCannotStartFallsBackToTheSynchronousRender) {
  open({page_of(400, 300)});
  set_zoom(1.0);
  widget->render_page();
  set_zoom(2.0);
  widget->render_paged_zoom_preview(2.0);
  ASSERT_NE(widget->single_render_cache_key()->percent, 200);
  JobRunner::instance().set_refuse_start_hook([](JobKind kind) { return kind == JobKind::SharpRender; });
  ctl->request_sharp_render_now(widget.get());
  JobRunner::instance().set_refuse_start_hook(nullptr);
  ASSERT_TRUE(wait_for([&] { return widget->single_render_cache_key()->percent == 200; }, 5000));
  EXPECT_FALSE(widget->sharp_render_running());
  EXPECT_FALSE(widget->page_label()->hasScaledContents());
  EXPECT_EQ(widget->page_label()->size(), QSize(800, 600));
}

TEST(HQBandCrop, CropIsInPixelsOfTheFullRenderAndOnlyUnrotated) {
  // A 400 × 300 pt page at scale 2; the label shows it at 600 px high.
  EXPECT_EQ(*hq_band_crop_px(VisibleBand{100, 400, 600}, QSizeF(400, 300), 2.0, 0), QRect(0, 100, 800, 300));
  EXPECT_FALSE(hq_band_crop_px(VisibleBand{100, 400, 600}, QSizeF(400, 300), 2.0, 90));
  EXPECT_FALSE(hq_band_crop_px(std::nullopt, QSizeF(400, 300), 2.0, 0));
  EXPECT_FALSE(hq_band_crop_px(VisibleBand{0, 600, 600}, QSizeF(400, 300), 2.0, 0)) << "nothing to crop";
  // A capped render at half the label's zoom: the crop covers the same rows of the page.
  EXPECT_EQ(*hq_band_crop_px(VisibleBand{100, 400, 600}, QSizeF(400, 300), 1.0, 0), QRect(0, 50, 400, 150));
}

TEST_F(HQRenderTest, SharpPairOfUnequalPagesFillsThePairCacheWithBothCells) {
  open({page_of(400, 300), page_of(200, 100)});
  set_zoom(1.0);
  edit_view(*widget, [&](ViewState& v) { v.is_dual_page_mode = true; });
  widget->render_page();
  widget->render_paged_zoom_preview(1.25);
  ctl->request_sharp_render_now(widget.get());
  ASSERT_NE(widget->sharp_renders().job(true), 0u);
  EXPECT_EQ(widget->sharp_renders().job(false), 0u);
  ASSERT_TRUE(wait_for([&] { return widget->dual_render_cache_key() && widget->dual_render_cache_key()->percent == 125; }, 5000));
  const DualRenderCacheMeta meta = *widget->dual_render_cache_meta();
  EXPECT_EQ(QSize(meta.page_width, meta.page_height), QSize(500, 375));
  EXPECT_EQ(QSize(meta.right_width, meta.right_height), QSize(250, 125));
  EXPECT_TRUE(meta.has_right_page);
  EXPECT_EQ(widget->page_label()->size(), QSize(752, 375));
  EXPECT_FALSE(widget->page_label()->hasScaledContents());
  // The next notch previews from this sharp pair without PDFium.
  const int renders = widget->pdfium_render_count();
  widget->render_paged_zoom_preview(1.5);
  EXPECT_EQ(widget->pdfium_render_count(), renders);
  EXPECT_EQ(widget->render_metrics().at(1).y, 150);
}
