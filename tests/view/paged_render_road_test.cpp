// The paged view's pictures come from the job runner: a slow page leaves the GUI thread at
// once and lands when ready, a result for a view left meanwhile is dropped, a cached picture
// takes no lock, a page past the time bound is given up, workers give the PDFium lock back in
// slices of wall time, and closing a document never waits for a render's locks.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/job_runner.h"
#include "core/page_renderer.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "core/render_bounds.h"
#include "support/hostile_pdfs.h"
#include "support/test_support.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"

namespace {

// Enough stroked lines that a fitted A4 page takes a good part of a second or more.
constexpr int HEAVY_LINES = 20000;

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
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    RenderLockGuard doc_lock(doc->pdf_access_lock);
    RenderLockGuard pdfium_lock(_PDFIUM_GLOBAL_LOCK);
    held = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  QElapsedTimer timer;
  timer.start();
  widget->render_page(QStringLiteral("again"));
  widget->resize(801, 900);  // a refit that keeps the render percent
  widget->handle_delayed_resize();
  const qint64 elapsed = timer.elapsed();
  release = true;
  holder.join();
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
  double longest_wait_ms = 0;
  int takes = 0;
  QElapsedTimer rendering;
  rendering.start();
  while (!done) {
    const auto asked = std::chrono::steady_clock::now();
    {
      RenderLockGuard lock(_PDFIUM_GLOBAL_LOCK);
      longest_wait_ms = std::max(
          longest_wait_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
      ++takes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  const qint64 render_ms = rendering.elapsed();
  worker.join();
  ASSERT_TRUE(result.ok()) << result.message.toStdString();
  EXPECT_GT(result.lock_holds, 5);
  // A slice is 12 ms of wall time: this thread gets the lock many times over the render. The
  // bounds leave room for a loaded machine, which preempts this thread as well.
  EXPECT_GT(takes, std::max<qint64>(5, render_ms / 100)) << "over " << render_ms << " ms";
  EXPECT_LT(longest_wait_ms, 1500) << "the lock was held in one stretch";
  // The picture is the one PDFium draws in one call.
  PageRenderRequest whole;
  whole.document = doc;
  whole.zoom = 2.0;
  whole.caps = RenderCaps{};
  EXPECT_EQ(render_pages(whole).image, result.image);
}

// Closing a tab took the document's lock and the PDFium lock on the GUI thread, so a render
// that never ended froze the window for good when its tab was closed.
TEST_F(PagedRenderRoad, ClosingADocumentNeverWaitsForARenderHoldingItsLocks) {
  const QString path = write_test_file(make_test_dir(QStringLiteral("paged_road_close")) + "/doc.pdf",
                                       make_heavy_lines_pdf({false}, 1));
  doc = std::make_shared<PDFDocument>(path);
  ASSERT_TRUE(doc->load_pdf());
  std::weak_ptr<PdfiumDocument> handle = doc->handle();
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    RenderLockGuard doc_lock(doc->pdf_access_lock);
    RenderLockGuard pdfium_lock(_PDFIUM_GLOBAL_LOCK);
    held = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  QElapsedTimer timer;
  timer.start();
  doc->close();
  const qint64 elapsed = timer.elapsed();
  EXPECT_EQ(doc->get_page_count(), 0);
  EXPECT_LT(elapsed, 2000) << "the close waited for the render's locks";
  release = true;
  holder.join();
  // Closed once PDFium is free again.
  EXPECT_TRUE(pump_until([&] { return handle.expired(); }, 10000));
}

}  // namespace
