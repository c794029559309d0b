// The find dialog with a fake window: status texts, stepping and wrapping, keyword edits,
// other tabs, no hits, closing during a search, and the hits drawn on the page.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QThread>

#include "platform/capabilities.h"
#include "search/document_search_worker.h"
#include "search/search_fakes.h"
#include "support/test_support.h"
#include "view/custom_scroll_area.h"
#include "view/highlight_overlay.h"

namespace {

// Five pages; "key" is on pages 1 and 3 (0-based).
QString five_pages(const QString& dir, const QString& name = QStringLiteral("five.pdf")) {
  std::vector<TestPdfPage> pages;
  for (const char* t : {"alpha", "beta key", "gamma", "key and key", "delta"}) {
    TestPdfPage p;
    p.texts.push_back(TestPdfText{72, 700, 24, QString::fromLatin1(t)});
    pages.push_back(p);
  }
  return write_test_pdf(dir + "/" + name, pages);
}

QString status(FakeViewer& v) { return v.search.search_status_label()->text(); }

void type_and_return(FakeViewer& v, const QString& keyword, int direction = 1) {
  v.search.search_input()->setText(keyword);
  v.search.search_from_dialog(direction);
  ASSERT_TRUE(v.wait_for_search());
}

QVector<QRect> hits_drawn(PDFPageWidget* w) {
  return w->highlight_overlay()->isVisible() ? w->highlight_overlay()->layer_rects(HighlightLayer::SearchHits)
                                           : QVector<QRect>();
}

}  // namespace

TEST(SearchController, FindDialogOpensOnlyWithADocument) {
  FakeViewer v;
  v.search.search_current_document();
  EXPECT_EQ(v.message_lines(), QStringList({"0|提示|请先打开文档再搜索"}));
  EXPECT_EQ(v.search.search_dialog(), nullptr);

  ASSERT_TRUE(v.open(five_pages(make_test_dir("find_open"))));
  v.search.search_current_document();
  ASSERT_NE(v.search.search_dialog(), nullptr);
  EXPECT_TRUE(v.search.search_dialog()->isVisible());
  EXPECT_EQ(v.search.search_dialog()->windowTitle(), "查找");
  EXPECT_EQ(v.search.search_input()->placeholderText(), "输入关键词，回车跳到下一个");
  EXPECT_EQ(status(v), "0/0");
  EXPECT_FALSE(v.search.search_btn_next()->autoDefault());
  v.search.search_from_dialog(1);
  EXPECT_EQ(v.message_lines().last(), "0|提示|关键词不能为空");
}

TEST(SearchController, StepsThroughMatchedPagesAndWraps) {
  FakeViewer v;
  PDFPageWidget* w = v.open(five_pages(make_test_dir("find_steps")));
  ASSERT_TRUE(w);
  v.search.search_current_document();
  type_and_return(v, "key");
  EXPECT_EQ(v.search.search_matches(), std::vector<int>({1, 3}));
  EXPECT_EQ(status(v), "1/2");
  EXPECT_EQ(w->view().current_page, 1);
  EXPECT_FALSE(hits_drawn(w).isEmpty());

  // Return with the same keyword steps without a new search, and wraps after the last.
  v.search.search_from_dialog(1);
  EXPECT_FALSE(v.search.search_running());
  EXPECT_EQ(status(v), "2/2");
  EXPECT_EQ(w->view().current_page, 3);
  EXPECT_EQ(hits_drawn(w).size(), 6);  // two hits of three characters
  v.search.search_from_dialog(1);
  EXPECT_EQ(status(v), "1/2");
  EXPECT_EQ(w->view().current_page, 1);
  v.search.goto_prev_search_result();
  EXPECT_EQ(status(v), "2/2");
  EXPECT_TRUE(v.message_lines().isEmpty());
}

TEST(SearchController, PreviousFirstGoesToTheLastMatchedPage) {
  FakeViewer v;
  PDFPageWidget* w = v.open(five_pages(make_test_dir("find_prev")));
  v.search.search_current_document();
  type_and_return(v, "key", -1);
  EXPECT_EQ(status(v), "2/2");
  EXPECT_EQ(w->view().current_page, 3);
}

TEST(SearchController, EditingTheKeywordDropsTheResults) {
  FakeViewer v;
  v.open(five_pages(make_test_dir("find_edit")));
  v.search.search_current_document();
  type_and_return(v, "key");
  v.search.search_input()->setText("ke");
  EXPECT_EQ(status(v), "0/0");
  EXPECT_TRUE(v.search.search_matches().empty());
  EXPECT_EQ(v.search.search_keyword(), "key");
  v.search.goto_next_search_result();
  EXPECT_EQ(v.message_lines().last(), "0|提示|暂无搜索结果，请先按 Ctrl+F 搜索");
}

TEST(SearchController, AnotherTabIsNotSteppedWithTheResultsOfThisOne) {
  FakeViewer v;
  const QString dir = make_test_dir("find_tabs");
  PDFPageWidget* first = v.open(five_pages(dir));
  v.search.search_current_document();
  type_and_return(v, "key");
  PDFPageWidget* second = v.open(five_pages(dir, "other.pdf"));
  v.search.goto_next_search_result();
  EXPECT_EQ(v.message_lines().last(), "0|提示|当前文档未搜索，请先在当前文档执行搜索");
  EXPECT_EQ(status(v), "0/2");
  EXPECT_TRUE(hits_drawn(second).isEmpty());
  // Return in the dialog searches the document now shown.
  v.search.search_from_dialog(1);
  ASSERT_TRUE(v.wait_for_search());
  EXPECT_EQ(v.search.search_pdf_path(), second->document()->filepath);
  EXPECT_EQ(status(v), "1/2");
  (void)first;
}

TEST(SearchController, NoHitsSaySoAndEveryReturnSearchesAgain) {
  FakeViewer v;
  v.open(five_pages(make_test_dir("find_none")));
  v.search.search_current_document();
  type_and_return(v, "zzz");
  EXPECT_EQ(v.message_lines(), QStringList({"0|搜索结果|未找到“zzz”。\n"}));
  EXPECT_EQ(status(v), "0/0");
  v.search.search_from_dialog(1);
  EXPECT_TRUE(v.search.search_running());
  ASSERT_TRUE(v.wait_for_search());
  EXPECT_EQ(v.message_lines().size(), 2);
}

TEST(SearchController, ClosingTheDialogDuringASearchCancelsItAndKeepsTheResults) {
  OCR_AVAILABLE = true;
  WINDOWS_OCR_AVAILABLE = true;
  FakeViewer v;
  const QString dir = make_test_dir("find_close");
  PDFPageWidget* searched = v.open(five_pages(dir));
  v.search.search_current_document();
  type_and_return(v, "key");
  EXPECT_EQ(status(v), "1/2");

  // Another document whose pages have no text takes a while to recognise.
  std::vector<TestPdfPage> pages(6);
  for (auto& p : pages) p.rects.push_back(TestPdfRect{10, 10, 100, 100, Qt::black});
  v.open(write_test_pdf(dir + "/slow.pdf", pages));
  v.search.set_worker_preparer([](DocumentSearchWorker& worker) {
    worker.recognize_page = [](const QImage&, bool) {
      QThread::msleep(150);
      return SearchRecognition{true, {}, {}};
    };
  });
  v.search.search_from_dialog(1);
  ASSERT_TRUE(v.search.search_running());
  EXPECT_TRUE(v.search.search_progress_container()->isVisibleTo(v.search.search_dialog()));
  EXPECT_FALSE(v.search.search_input()->isEnabled());
  EXPECT_FALSE(v.search.search_btn_next()->isEnabled());
  DocumentSearchWorker* running = v.search.search_worker();
  v.search.search_from_dialog(1);  // a step while it runs does nothing
  EXPECT_EQ(v.search.search_worker(), running);
  v.search.search_dialog()->close();
  EXPECT_EQ(v.search.search_worker(), nullptr);
  EXPECT_FALSE(v.search.search_progress_container()->isVisibleTo(v.search.search_dialog()));
  EXPECT_TRUE(v.search.search_input()->isEnabled());

  // The first document's results stay and are stepped through, without highlight.
  v.current = searched;
  v.search.goto_next_search_result();
  EXPECT_EQ(status(v), "2/2");
  EXPECT_EQ(searched->view().current_page, 3);
  EXPECT_TRUE(hits_drawn(searched).isEmpty());
  EXPECT_TRUE(v.message_lines().isEmpty());
  OCR_AVAILABLE = false;
  WINDOWS_OCR_AVAILABLE = false;
}

TEST(SearchController, ResultsSurviveClosingAndStepWithoutHighlight) {
  FakeViewer v;
  PDFPageWidget* w = v.open(five_pages(make_test_dir("find_closed")));
  v.search.search_current_document();
  type_and_return(v, "key");
  v.search.search_dialog()->close();
  EXPECT_TRUE(hits_drawn(w).isEmpty());
  v.search.goto_next_search_result();
  EXPECT_EQ(status(v), "2/2");
  EXPECT_EQ(w->view().current_page, 3);
  EXPECT_TRUE(hits_drawn(w).isEmpty());
}

TEST(SearchController, HitsFollowTheirPageInDualAndContinuousViews) {
  FakeViewer v;
  PDFPageWidget* w = v.open(five_pages(make_test_dir("find_views")));
  v.search.search_current_document();
  type_and_return(v, "key");
  // Two-page view showing pages 0 and 1: the right page's hits are drawn right of the left page.
  w->set_dual_page_mode();
  w->goto_page(PageNumber(1));
  QApplication::processEvents();
  const QVector<QRect> dual = hits_drawn(w);
  ASSERT_FALSE(dual.isEmpty());
  ASSERT_TRUE(w->render_metrics().count(1));
  EXPECT_GE(dual.front().left(), w->render_metrics().at(1).x);

  // Continuous view: the overlay covers the canvas and the hit lies on page 3's row.
  w->set_single_page_mode();
  w->set_continuous_mode();
  v.search.goto_next_search_result();
  QApplication::processEvents();
  const QVector<QRect> rows = hits_drawn(w);
  ASSERT_FALSE(rows.isEmpty());
  const int row_top = w->continuous_strip().row_tops().value(3);
  EXPECT_GE(rows.front().top(), row_top);
  EXPECT_LT(rows.front().top(), row_top + w->continuous_strip().row_heights().value(3));
  EXPECT_EQ(w->highlight_overlay()->size(), w->continuous_strip().canvas()->size());
}

// The hits are drawn again when the page view redraws, never on a continuous scroll that
// only moves the current page: the strip keeps them on their row.
TEST(SearchController, HitsAreDrawnAgainAfterARenderButNotOnAContinuousScroll) {
  FakeViewer v;
  PDFPageWidget* w = v.open(five_pages(make_test_dir("find_redrawn")));
  v.search.search_current_document();
  type_and_return(v, "key");
  w->set_continuous_mode();
  v.search.goto_next_search_result();
  QApplication::processEvents();
  ASSERT_EQ(w->view().current_page, 3);
  ASSERT_EQ(w->highlight_layer_page(HighlightLayer::SearchHits), PageIndex(3));

  // Scrolled up to page 1, which has hits of its own: page 3's stay where they are.
  w->scroll_area()->verticalScrollBar()->setValue(w->continuous_strip().row_tops().value(1));
  ASSERT_EQ(w->view().current_page, 1);
  EXPECT_EQ(w->highlight_layer_page(HighlightLayer::SearchHits), PageIndex(3));

  // A render draws the hits of the page now current.
  w->render_page();
  EXPECT_EQ(w->highlight_layer_page(HighlightLayer::SearchHits), PageIndex(1));
  EXPECT_FALSE(hits_drawn(w).isEmpty());
}

// Before: a step turned the view to the page but left it scrolled where it was, so at fit
// width a hit low on a tall page (or high on it, after a step from the bottom) was out of sight.
TEST(SearchController, StepScrollsTheFirstHitIntoViewAtFitWidthAndInContinuousView) {
  FakeViewer v;
  std::vector<TestPdfPage> pages(4);
  pages[0].texts.push_back(TestPdfText{72, 720, 24, "alpha"});
  pages[1].texts.push_back(TestPdfText{72, 40, 24, "key at the foot"});
  pages[2].texts.push_back(TestPdfText{72, 720, 24, "gamma"});
  pages[3].texts.push_back(TestPdfText{72, 740, 24, "key at the head"});
  PDFPageWidget* w = v.open(write_test_pdf(make_test_dir("find_scroll") + "/tall.pdf", pages));
  ASSERT_TRUE(w);
  w->apply_fit_mode(FitMode::Width);
  QApplication::processEvents();
  QWidget* port = w->scroll_area()->viewport();
  ASSERT_GT(w->scroll_area()->widget()->height(), port->height());  // the page is taller than the view

  // The first hit drawn, in viewport pixels, lies inside the viewport.
  auto expect_first_hit_shown = [&](const char* view, int page) {
    QApplication::processEvents();
    ASSERT_EQ(v.search.search_matches()[static_cast<size_t>(v.search.search_match_cursor())], page);
    const QVector<QRect> drawn = hits_drawn(w);
    ASSERT_FALSE(drawn.isEmpty()) << view << " page " << page;
    const QRect hit = drawn.front().translated(w->highlight_overlay()->mapTo(port, QPoint(0, 0)));
    EXPECT_TRUE(port->rect().contains(hit)) << view << " page " << page << ": hit at " << hit.y() << ".."
                                             << hit.bottom() << ", view 0.." << port->height() - 1;
  };
  v.search.search_current_document();
  type_and_return(v, "key");
  expect_first_hit_shown("paged", 1);
  v.search.goto_next_search_result();  // from the foot of a page to the head of the next
  expect_first_hit_shown("paged", 3);

  w->set_continuous_mode();
  QApplication::processEvents();
  v.search.goto_next_search_result();
  expect_first_hit_shown("continuous", 1);
  v.search.goto_next_search_result();
  expect_first_hit_shown("continuous", 3);
}
