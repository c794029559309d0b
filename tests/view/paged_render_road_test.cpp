// The paged view's pictures come from the job runner: a slow page leaves the GUI thread at
// once and lands when ready, a result for a view left meanwhile is dropped, a cached picture
// takes no lock, a page past the time bound is given up, workers give the PDFium lock back in
// slices of wall time, closing a document never waits for a render's locks, no command of the
// paged view waits for the locks a worker holds, and a page known to miss the frame is not
// waited for.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>

#include <atomic>
#include <functional>
#include <iostream>
#include <chrono>
#include <memory>
#include <thread>

#include "core/job_runner.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/render_bounds.h"
#include "support/hostile_pdfs.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"

namespace {

// Enough stroked lines that a fitted A4 page takes a good part of a second or more.
constexpr int HEAVY_LINES = 20000;

// A worker that holds a document's lock and the PDFium lock until released (at most 20 s),
// as a render preempted in the middle of a slice does.
class LockHolder {
 public:
  explicit LockHolder(PDFDocument& doc) {
    thread_ = std::thread([this, &doc] {
      RenderLockGuard doc_lock(doc.pdf_access_lock);
      RenderLockGuard pdfium_lock(_PDFIUM_GLOBAL_LOCK);
      held_ = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!release_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

class PagedRenderRoad : public ::testing::Test {
 protected:
  void SetUp() override { set_paged_render_same_turn_ms(20); }
  void TearDown() override {
    widget.reset();
    // Jobs this test left are cancelled with the widget; let them end before the next test.
    pump_until([] { return JobRunner::instance().running_count() == 0; }, 60000);
    set_paged_render_same_turn_ms(PAGED_RENDER_TEST_SAME_TURN_MS);
    set_paged_render_time_limit_ms(-1);
  }

  void open(const std::vector<bool>& heavy) {
    static int n = 0;
    const QString path = write_test_file(make_test_dir(QStringLiteral("paged_road%1").arg(++n)) + "/doc.pdf",
                                         make_heavy_lines_pdf(heavy, HEAVY_LINES));
    doc = std::make_shared<PDFDocument>(path);
    ASSERT_TRUE(doc->load_pdf());
    widget = std::make_unique<PDFPageWidget>(doc, nullptr);
    widget->set_render_error_handler([](const QString&, const QString& text) { ADD_FAILURE() << text.toStdString(); });
    widget->resize(800, 900);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    widget->auto_fit_to_window();
  }

  // Draws the current page and waits until it has landed.
  void show_and_wait(int page) {
    widget->go_to_page(PageIndex(page));
    ASSERT_TRUE(pump_until([&] { return !widget->paged_render_pending(); }, 120000));
    ASSERT_TRUE(widget->single_render_cache_key().has_value());
    ASSERT_EQ(widget->single_render_cache_key()->page, page);
  }

  std::shared_ptr<PDFDocument> doc;
  std::unique_ptr<PDFPageWidget> widget;
};

TEST_F(PagedRenderRoad, ASlowPageLeavesTheGuiThreadAtOnceShowsTheLastPictureAndLandsWhenReady) {
  open({false, true});
  show_and_wait(0);
  const QPixmap first = widget->shown_pixmap();
  const int renders = widget->pdfium_render_count();

  const double cpu = thread_cpu_ms();
  widget->next_page();
  EXPECT_LT(thread_cpu_ms() - cpu, 150) << "the GUI thread drew the page itself";
  ASSERT_TRUE(widget->paged_render_pending());
  EXPECT_EQ(widget->view().current_page, 1);
  EXPECT_EQ(widget->page_bar()->value(), 1) << "the side bar follows at once";
  EXPECT_EQ(widget->shown_pixmap().cacheKey(), first.cacheKey()) << "the last picture stays up meanwhile";
  EXPECT_EQ(widget->single_render_cache_key()->page, 0);

  ASSERT_TRUE(pump_until([&] { return !widget->paged_render_pending(); }, 120000));
  ASSERT_EQ(widget->single_render_cache_key()->page, 1);
  EXPECT_NE(widget->shown_pixmap().cacheKey(), first.cacheKey());
  EXPECT_EQ(widget->pdfium_render_count(), renders + 1);
  ASSERT_EQ(widget->render_metrics().count(1), 1u);
  EXPECT_EQ(widget->render_metrics().at(1).w, widget->page_label()->width());
}

TEST_F(PagedRenderRoad, APictureForAViewLeftMeanwhileNeverReplacesTheNewOne) {
  open({false, true, false});
  show_and_wait(0);
  widget->next_page();  // the slow page
  ASSERT_TRUE(widget->paged_render_pending());
  const JobId slow = widget->paged_render_job();
  widget->next_page();  // a light one, before the slow one is done
  ASSERT_TRUE(pump_until([&] { return !widget->paged_render_pending(); }, 120000));
  ASSERT_EQ(widget->single_render_cache_key()->page, 2);
  const qint64 shown = widget->shown_pixmap().cacheKey();
  ASSERT_TRUE(pump_until([&] { return !JobRunner::instance().is_running(slow); }, 120000));
  QTest::qWait(50);  // any delivery of the slow job has arrived by now
  EXPECT_EQ(widget->single_render_cache_key()->page, 2);
  EXPECT_EQ(widget->shown_pixmap().cacheKey(), shown);
  EXPECT_EQ(widget->view().current_page, 2);
}

// A cache hit went through the renderer, which took the document's lock and the PDFium lock
// and loaded the page before the cache could answer: a redraw waited behind any render.
TEST_F(PagedRenderRoad, ACachedPictureIsShownWithoutALockOrAPdfiumCall) {
  open({false, false});
  show_and_wait(0);
  const int renders = widget->pdfium_render_count();
  LockHolder holder(*doc);
  QElapsedTimer timer;
  timer.start();
  widget->render_page(QStringLiteral("again"));
  widget->resize(801, 900);  // a refit that keeps the render percent
  widget->handle_delayed_resize();
  const qint64 elapsed = timer.elapsed();
  holder.release();
  EXPECT_LT(elapsed, 2000) << "the redraw waited for the locks";
  EXPECT_FALSE(widget->paged_render_pending());
  EXPECT_EQ(widget->pdfium_render_count(), renders);
  EXPECT_FALSE(widget->shown_pixmap().isNull());
}

TEST_F(PagedRenderRoad, APagePastTheTimeBoundShowsTheFailureAndItsThreadIsAbandoned) {
  open({false, true});
  show_and_wait(0);
  set_paged_render_time_limit_ms(150);
  QStringList told;
  JobId stuck = 0;
  bool abandoned_when_told = false;
  widget->set_render_timeout_handler([&](const QString& text) {
    told << text;
    // Looked at now: a cancelled job that ends soon after leaves the runner's records.
    abandoned_when_told = JobRunner::instance().is_abandoned(stuck);
  });
  widget->next_page();
  ASSERT_TRUE(widget->paged_render_pending());
  stuck = widget->paged_render_job();
  ASSERT_TRUE(pump_until([&] { return !told.isEmpty(); }, 30000));
  EXPECT_TRUE(told.first().startsWith(QStringLiteral("此页渲染时间过长"))) << told.first().toStdString();
  EXPECT_TRUE(told.first().contains(QStringLiteral("可以关闭此标签页"))) << told.first().toStdString();
  EXPECT_TRUE(told.first().contains(QStringLiteral("其他标签页"))) << told.first().toStdString();
  EXPECT_TRUE(widget->page_label()->pixmap().isNull());
  EXPECT_TRUE(widget->page_label()->text().startsWith(QStringLiteral("渲染页面失败:\n此页渲染时间过长")));
  EXPECT_TRUE(abandoned_when_told);
  EXPECT_FALSE(widget->paged_render_pending());

  // Asked again, the page fails at once instead of waiting another bound.
  widget->render_page(QStringLiteral("again"));
  EXPECT_FALSE(widget->paged_render_pending());
  EXPECT_EQ(told.size(), 1) << "told once";
  EXPECT_TRUE(widget->page_label()->text().startsWith(QStringLiteral("渲染页面失败:\n")));
  // The other pages still draw.
  widget->prev_page();
  ASSERT_TRUE(pump_until([&] { return !widget->paged_render_pending(); }, 60000));
  EXPECT_FALSE(widget->shown_pixmap().isNull());
  EXPECT_EQ(widget->single_render_cache_key()->page, 0);
  // This page does end (its token was cancelled); the program's end would not wait for it.
  EXPECT_TRUE(pump_until([&] { return !JobRunner::instance().is_running(stuck); }, 120000));
}

// A worker held the locks for slices measured in its own CPU time, each re-walking the whole
// page for a few rows: a page of many paths kept the lock for a long stretch at once.
TEST_F(PagedRenderRoad, AWorkerGivesThePdfiumLockBackAfterSlicesOfWallTime) {
  const QString path = write_test_file(make_test_dir(QStringLiteral("paged_road_slices")) + "/doc.pdf",
                                       make_heavy_lines_pdf({true}, HEAVY_LINES));
  doc = std::make_shared<PDFDocument>(path);
  ASSERT_TRUE(doc->load_pdf());
  std::atomic<bool> done{false};
  PageRenderResult result;
  std::thread worker([&] {
    PageRenderRequest r;
    r.document = doc;
    r.zoom = 2.0;
    r.caps = RenderCaps{};
    r.lock_slice_ms = WORKER_RENDER_LOCK_SLICE_MS;
    result = render_pages(r);
    done = true;
  });
  int takes = 0;
  while (!done) {
    {
      RenderLockGuard lock(_PDFIUM_GLOBAL_LOCK);
      ++takes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  worker.join();
  ASSERT_TRUE(result.ok()) << result.message.toStdString();
  EXPECT_GT(result.lock_holds, 5);
  // A worker steps aside between slices: the waiter gets in again and again, however rarely a
  // loaded machine lets this thread run.
  EXPECT_GE(takes, std::min(result.lock_holds / 4, 20)) << "over " << result.lock_holds << " slices";
  // The picture is the one PDFium draws in one call.
  PageRenderRequest whole;
  whole.document = doc;
  whole.zoom = 2.0;
  whole.caps = RenderCaps{};
  QElapsedTimer one_call;
  one_call.start();
  EXPECT_EQ(render_pages(whole).image, result.image);
  // Each slice ends at its wall time at the next page object. Both times grow alike on a loaded
  // machine; a slice that walks the whole page takes as long as the one call.
  const double one_call_ms = one_call.elapsed();
  EXPECT_LT(result.longest_lock_hold_ms, std::max(one_call_ms / 2, 250.0 * SANITIZER_SLOWDOWN))
      << "the lock was held in one stretch; the one call took " << one_call_ms << " ms";
  std::cout << "[ INFO     ] longest slice " << result.longest_lock_hold_ms << " ms of " << result.lock_holds
            << ", one call " << one_call_ms << " ms, the waiter got in " << takes << " times\n";
}

// Closing a tab took the document's lock and the PDFium lock on the GUI thread, so a render
// that never ended froze the window for good when its tab was closed.
TEST_F(PagedRenderRoad, ClosingADocumentNeverWaitsForARenderHoldingItsLocks) {
  const QString path = write_test_file(make_test_dir(QStringLiteral("paged_road_close")) + "/doc.pdf",
                                       make_heavy_lines_pdf({false}, 1));
  doc = std::make_shared<PDFDocument>(path);
  ASSERT_TRUE(doc->load_pdf());
  std::weak_ptr<PdfiumDocument> handle = doc->handle();
  LockHolder holder(*doc);
  QElapsedTimer timer;
  timer.start();
  doc->close();
  const qint64 elapsed = timer.elapsed();
  EXPECT_EQ(doc->get_page_count(), 0);
  EXPECT_LT(elapsed, 2000) << "the close waited for the render's locks";
  holder.release();
  // Closed once PDFium is free again.
  EXPECT_TRUE(pump_until([&] { return handle.expired(); }, 10000));
}

// The wheel preview drew a page on the GUI thread when it had no picture to stretch, and asked
// PDFium for a page's box it had not drawn: both waited for whatever worker held the locks.
TEST_F(PagedRenderRoad, NoCommandOfThePagedViewWaitsForTheLocksAWorkerHolds) {
  open({false, false, false, false});
  show_and_wait(0);
  struct Case {
    const char* what;
    std::function<void(PDFPageWidget&)> act;
  };
  const std::vector<Case> cases = {
      {"a turn to a page not drawn yet", [](PDFPageWidget& w) { w.next_page(); }},
      {"the refit after a resize",
       [](PDFPageWidget& w) {
         w.resize(760, 860);
         w.handle_delayed_resize();
       }},
      {"a zoom step", [](PDFPageWidget& w) { w.zoom_in_clicked(); }},
      {"a fit key", [](PDFPageWidget& w) { w.apply_fit_mode(FitMode::Width); }},
      {"a rotation", [](PDFPageWidget& w) { w.rotate_right(); }},
      {"facing pages", [](PDFPageWidget& w) { w.set_dual_page_mode(); }},
      {"the wheel preview of a pair whose right page was never drawn",
       [](PDFPageWidget& w) {
         ViewState view = w.view();
         view.current_page = 2;
         w.restore_view(view);
         w.render_paged_zoom_preview(1.25);
       }},
      {"the wheel preview with no picture to stretch",
       [](PDFPageWidget& w) {
         w.drop_render_caches();
         w.page_label()->setPixmap(QPixmap());
         w.render_paged_zoom_preview(1.5);
       }},
  };
  LockHolder holder(*doc);
  for (const Case& c : cases) {
    QElapsedTimer timer;
    timer.start();
    c.act(*widget);
    EXPECT_LT(timer.elapsed(), 2000) << c.what << ": waited for the locks";
  }
  holder.release();
  // What was asked meanwhile lands once the locks are free.
  ASSERT_TRUE(pump_until([&] { return !widget->paged_render_pending(); }, 120000));
  ASSERT_TRUE(widget->dual_render_cache_key().has_value());
  EXPECT_EQ(widget->dual_render_cache_key()->page, 2);
  EXPECT_FALSE(widget->shown_pixmap().isNull());
}

// A page whose last picture took longer than the frame the GUI thread would wait is not waited
// for; a page never drawn, judged by a quick one, still is, so an ordinary turn lands at once.
TEST_F(PagedRenderRoad, APageKnownToMissTheFrameIsNotWaitedFor) {
  open({false, false});
  show_and_wait(0);
  constexpr int FRAME_MS = 1000;
  set_paged_render_same_turn_ms(FRAME_MS);
  {
    // The locks are held for 2.6 frames: the last picture asked takes longer than a frame.
    LockHolder holder(*doc);
    QElapsedTimer timer;
    timer.start();
    widget->next_page();
    EXPECT_GE(timer.elapsed(), FRAME_MS - 50) << "a page never drawn is waited for";
    ASSERT_TRUE(widget->paged_render_pending());
    QElapsedTimer again;
    again.start();
    widget->set_zoom(widget->view().zoom_level * 1.05);
    EXPECT_LT(again.elapsed(), FRAME_MS / 2) << "waited again for a page whose picture is past the frame already";
    while (timer.elapsed() < FRAME_MS * 26 / 10) QTest::qWait(10);
  }
  ASSERT_TRUE(pump_until([&] { return !widget->paged_render_pending(); }, 120000));
  ASSERT_EQ(widget->single_render_cache_key()->page, 1);

  LockHolder holder(*doc);
  QElapsedTimer timer;
  timer.start();
  widget->set_zoom(widget->view().zoom_level * 1.1);
  EXPECT_LT(timer.elapsed(), FRAME_MS / 2) << "waited for a page known to miss the frame";
  EXPECT_TRUE(widget->paged_render_pending());
  holder.release();
  ASSERT_TRUE(pump_until([&] { return !widget->paged_render_pending(); }, 120000));
  EXPECT_EQ(widget->single_render_cache_key()->page, 1);
}

TEST(PagedRenderCostsTest, TheWaitFollowsWhatThePageCostLastTime) {
  struct Case {
    const char* what;
    // page, pair, pixels, ms, and whether only a lower bound (a picture still on its way)
    std::vector<std::tuple<int, bool, QSize, double, bool>> drawn;
    int page;
    bool pair;
    QSize asked;
    int budget_ms;
    int wait_ms;
  };
  const QSize mpx1(1000, 1000), mpx4(2000, 2000), tiny(100, 100);
  const std::vector<Case> cases = {
      {"nothing drawn yet: waited for", {}, 0, false, mpx1, 20, 20},
      {"a quick page", {{0, false, mpx1, 5, false}}, 0, false, mpx1, 20, 20},
      {"the same page at four times the pixels", {{0, false, mpx1, 8, false}}, 0, false, mpx4, 20, 0},
      {"a slow page", {{0, false, mpx1, 900, false}}, 0, false, mpx1, 20, 0},
      {"a page never drawn, after a quick one", {{0, false, mpx1, 5, false}}, 3, false, mpx1, 20, 20},
      {"a page never drawn, after a slow one", {{0, false, mpx1, 900, false}}, 3, false, mpx1, 20, 0},
      {"its own cost, not the last page's",
       {{1, false, mpx1, 900, false}, {0, false, mpx1, 5, false}}, 1, false, mpx1, 20, 0},
      {"a pair apart from its left page",
       {{0, false, mpx1, 900, false}, {0, true, mpx1, 5, false}}, 0, true, mpx1, 20, 20},
      {"a tiny picture still costs the page's load", {{0, false, tiny, 30, false}}, 0, false, tiny, 20, 0},
      {"the test programs' long frame", {{0, false, mpx1, 900, false}}, 0, false, mpx1, 60000, 60000},
      {"no frame at all", {}, 0, false, mpx1, 0, 0},
      {"a quick page whose new picture is past the frame already",
       {{0, false, mpx1, 5, false}, {0, false, mpx1, 300, true}}, 0, false, mpx1, 20, 0},
      {"a picture on its way never makes a slow page look quick",
       {{0, false, mpx1, 900, false}, {0, false, mpx1, 5, true}}, 0, false, mpx1, 20, 0},
      {"a picture on its way for a page never drawn", {{2, false, mpx1, 10, true}}, 2, false, mpx1, 20, 20},
  };
  for (const Case& c : cases) {
    PagedRenderCosts costs;
    for (const auto& [page, pair, px, ms, at_least] : c.drawn) {
      if (at_least) {
        costs.note_at_least(page, pair, px, ms);
      } else {
        costs.note(page, pair, px, ms);
      }
    }
    EXPECT_EQ(same_turn_wait_ms(c.budget_ms, costs.expected_ms(c.page, c.pair, c.asked)), c.wait_ms) << c.what;
  }
}

}  // namespace
