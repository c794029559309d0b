// Fullscreen of the main window offscreen: flags, bars, the saved state and the refit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTabBar>
#include <QTest>

#include "core/pdf_document.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"
#include "support/test_support.h"
#include "support/viewer_support.h"
#include "view/pdf_page_widget.h"

namespace {

PDFPageWidget* open_tab(PDFViewer& w, const QString& name) {
  const QString path = write_test_pdf(make_test_dir(name) + "/a.pdf", {TestPdfPage{}, TestPdfPage{}});
  return add_document_tab(w, path);
}

// Tests each widget's own hidden flag, so the answer does not depend on whether the window itself
// is on screen. False means at least one bar is hidden, not both.
bool bars_shown(const PDFViewer& w) {
  return !w.toolbar().container->isHidden() && !w.tabs()->tabBar()->isHidden();
}

}  // namespace

TEST(Fullscreen, StartPageOnlyTogglesNothing) {
  PDFViewer w;
  w.show();
  QApplication::processEvents();
  w.toggle_fullscreen();
  w.enter_fullscreen();
  // Without a document tab both calls must do nothing. The viewer's own flag and Qt's window state
  // are checked separately, since one could change without the other.
  EXPECT_FALSE(w.is_fullscreen());
  EXPECT_FALSE(w.isFullScreen());
  EXPECT_FALSE(w.state_before_fullscreen().has_value());
  EXPECT_FALSE(w.toolbar().container->isHidden());
  w.close();
}

TEST(Fullscreen, EnterAndLeaveFromANormalWindowEachChangeOnce) {
  PDFViewer w;
  w.show();
  PDFPageWidget* page = open_tab(w, "fs_normal");
  QApplication::processEvents();
  // State and geometry are read only after the pending show events have run, as they are the
  // reference for the checks after leaving.
  const Qt::WindowStates before = w.windowState();
  const QRect normal_geometry = w.geometry();
  ASSERT_FALSE(before.testFlag(Qt::WindowMaximized));
  ASSERT_TRUE(bars_shown(w));

  w.toggle_fullscreen();
  EXPECT_TRUE(w.is_fullscreen());
  EXPECT_TRUE(w.isFullScreen());
  EXPECT_TRUE(w.toolbar().container->isHidden());
  EXPECT_TRUE(w.tabs()->tabBar()->isHidden());
  EXPECT_TRUE(page->view().is_fullscreen);
  ASSERT_TRUE(w.state_before_fullscreen().has_value());
  EXPECT_EQ(*w.state_before_fullscreen(), before);
  // A second enter keeps the state saved by the first.
  w.enter_fullscreen();
  // Had the second enter saved again, this would hold the fullscreen state, and leaving would have
  // no normal state to return to.
  EXPECT_EQ(*w.state_before_fullscreen(), before);

  w.toggle_fullscreen();
  EXPECT_FALSE(w.is_fullscreen());
  EXPECT_FALSE(w.isFullScreen());
  EXPECT_FALSE(w.isMaximized());
  EXPECT_TRUE(bars_shown(w));
  EXPECT_FALSE(page->view().is_fullscreen);
  EXPECT_FALSE(w.state_before_fullscreen().has_value());
  QApplication::processEvents();
  EXPECT_EQ(w.geometry(), normal_geometry);
  // Leaving when not in fullscreen must change nothing: the window stays normal and the bars stay
  // shown.
  w.exit_fullscreen();
  EXPECT_FALSE(w.isFullScreen());
  EXPECT_TRUE(bars_shown(w));
  w.close();
}

TEST(Fullscreen, MaximizedWindowComesBackMaximized) {
  PDFViewer w;
  w.showMaximized();
  open_tab(w, "fs_max");
  QApplication::processEvents();
  ASSERT_TRUE(w.isMaximized());
  w.enter_fullscreen();
  ASSERT_TRUE(w.isFullScreen());
  w.exit_fullscreen();
  EXPECT_TRUE(w.isMaximized());
  QTest::qWait(80);  // past the 50 ms check
  EXPECT_TRUE(w.isMaximized());
  EXPECT_FALSE(w.isFullScreen());
  w.close();
}

TEST(Fullscreen, FitModesAreRefittedForTheLargerViewportUserZoomIsKept) {
  PDFViewer w;
  w.resize(700, 700);  // narrower than the offscreen screen
  w.show();
  PDFPageWidget* page = open_tab(w, "fs_refit");
  page->apply_fit_mode(FitMode::Width);
  QApplication::processEvents();
  const double windowed = page->view().zoom_level;

  w.enter_fullscreen();
  QTest::qWait(150);  // past the late refit
  // The expected zoom is recomputed from the present viewport, so no screen size is fixed here.
  // That equality would also hold if the viewport had never grown, hence the comparison with the
  // windowed zoom.
  ASSERT_TRUE(page->calculate_fit_width_zoom().has_value());
  EXPECT_DOUBLE_EQ(page->view().zoom_level, *page->calculate_fit_width_zoom());
  EXPECT_GT(page->view().zoom_level, windowed) << "the fullscreen viewport is wider";
  w.exit_fullscreen();
  QTest::qWait(50);

  // A zoom set by the user replaces fit width, so the same wait that let the refit happen above
  // must now leave exactly 0.5.
  page->set_zoom(0.5);
  w.enter_fullscreen();
  QTest::qWait(150);
  EXPECT_DOUBLE_EQ(page->view().zoom_level, 0.5);
  EXPECT_TRUE(page->view().user_has_changed_zoom);
  w.exit_fullscreen();
  w.close();
}
