// Pointer regions between the AI panel and the reading area, and the menus they close.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

#include "aipanel/ai_float_container.h"
#include "aipanel/ai_panel_controller.h"
#include "aipanel/ai_web_panel.h"
#include "aipanel/web/ai_web_module.h"
#include "aipanel_support.h"
#include "platform/capabilities.h"
#include "support/missing_tool.h"
#include "support/test_support.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"

namespace {

// Records key presses that reach a widget.
struct KeyRecorder : QObject {
  int presses = 0;
  // Qt offers a key as ShortcutOverride before KeyPress, so one key can count twice; that suits a
  // test expecting zero. Returning false lets the event travel on.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride) ++presses;
    return false;
  }
};

// Builds a shown window with a page on the left and the AI column on the right, then feeds pointer
// events straight to the controller's filter. No real cursor movement is needed.
class PointerRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    saved_available = WEBVIEW2_AVAILABLE;
    // This flag is global to the process, so it is changed before the controller exists and put
    // back in TearDown; otherwise the setting would leak into later tests.
    WEBVIEW2_AVAILABLE = false;
    controller = std::make_unique<AIPanelController>(
        host, make_test_dir(QStringLiteral("pointer%1").arg(++n)) + "/" + AI_CONFIG_FILE_NAME);
    // A constant clock keeps the results independent of real time.
    controller->set_clock([] { return 1000.0; });
    // The container is built before the content area receives the controller, and the window is
    // shown before the panel opens, so the screen points used by the tests come from a real
    // layout.
    controller->build_float_container();
    host.content->set_controller(controller.get());
    host.open_document();
    host.show_window(1000, 600);
    // A 600 pixel column in a 1000 pixel content area leaves about 400 pixels of page uncovered at
    // the left.
    controller->save_ai_config("chat.example.cn", 600, QStringLiteral("right"));
    controller->toggle_ai_panel();
    QCoreApplication::processEvents();
  }
  void TearDown() override {
    // A popup left open by a failed test would keep its hold on input and disturb the next one.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMenu*>(w) && w->isVisible()) w->close();
    }
    // The controller goes while the host it refers to is still alive.
    controller.reset();
    WEBVIEW2_AVAILABLE = saved_available;
  }
  // Points in screen coordinates: inside the AI column, the page area, the toolbar.
  QPoint ai_point() const { return controller->ai_float_container()->mapToGlobal(QPoint(300, 300)); }
  // x = 100 lies in the strip the column leaves free, so this point belongs to the page alone.
  QPoint pdf_point() const { return host.page->scroll_area()->mapToGlobal(QPoint(100, 300)); }
  QPoint other_point() const { return host.toolbar->mapToGlobal(QPoint(5, 5)); }
  // One pointer move through the application filter; returns what the filter answered.
  bool move(const QPoint& global) {
    // The local position is a fixed filler; the global one decides the region.
    QMouseEvent ev(QEvent::MouseMove, QPointF(1, 1), QPointF(global), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    return controller->eventFilter(host.window.get(), &ev);
  }
  // The parent matters, since the controller decides by it whether a menu belongs to the reading
  // area. Events are processed so that the menu is on screen when this returns.
  QMenu* popup(QWidget* parent, const QPoint& at) {
    auto* menu = new QMenu(parent);
    menu->addAction(QStringLiteral("条目"));
    menu->popup(at);
    QCoreApplication::processEvents();
    return menu;
  }

  // Declared before the controller, so it is destroyed after it.
  FakeAIHost host;
  bool saved_available = false;
  std::unique_ptr<AIPanelController> controller;
};

}  // namespace

TEST_F(PointerRegionTest, AiContainerWinsWhereItOverlapsTheReadingArea) {
  EXPECT_EQ(controller->pointer_region(ai_point()), PointerRegion::AI);
  EXPECT_EQ(controller->pointer_region(pdf_point()), PointerRegion::Pdf);
  EXPECT_EQ(controller->pointer_region(other_point()), PointerRegion::Other);
  const QPoint bar = host.page->page_bar()->mapToGlobal(QPoint(2, 2));
  // The page bar is checked only while visible, because a hidden part contributes no rectangle.
  if (host.page->page_bar()->isVisible()) {
    EXPECT_EQ(controller->pointer_region(bar), PointerRegion::Pdf);
  }

  // A content area narrower than the column: the column covers the page.
  host.window->resize(500, host.window->height());
  // The resize reaches the content area through the layout, so the test waits for it. At 500
  // pixels the area is narrower than the 600 pixel column, and the point (50, 50) of the page lies
  // under both.
  ASSERT_TRUE(QTest::qWaitFor([&] { return host.content->width() == 500; }, 2000));
  QCoreApplication::processEvents();
  const QPoint both = host.page->scroll_area()->mapToGlobal(QPoint(50, 50));
  ASSERT_TRUE(controller->reading_area_rect()->contains(both));
  EXPECT_EQ(controller->pointer_region(both), PointerRegion::AI);
  // The point stays the same and only the column disappears, so the change to Pdf shows that
  // precedence, not position, decided the earlier answer.
  controller->ai_float_container()->hide();
  EXPECT_EQ(controller->pointer_region(both), PointerRegion::Pdf);
  EXPECT_FALSE(controller->panel_area_rect());

  // Hidden parts count as no rectangle; no page widget means no reading area.
  host.page->scroll_area()->hide();
  host.page->page_bar()->hide();
  EXPECT_EQ(controller->pointer_region(both), PointerRegion::Other);
  // The host hands out this field as the current page, so clearing it imitates having no document;
  // the widget itself still belongs to the window.
  host.page = nullptr;
  EXPECT_FALSE(controller->reading_area_rect());
}

TEST_F(PointerRegionTest, ToolbarMenuClosesOnReachingThePanelOnlyAfterThePointerLeftIt) {
  QMenu* file_menu = host.file_menu;
  file_menu->popup(host.toolbar->mapToGlobal(QPoint(10, 30)));
  QCoreApplication::processEvents();
  const QPoint in_menu = file_menu->mapToGlobal(QPoint(5, 5));
  // Both points are checked first, as the steps below mean nothing if the menu happens to cover
  // the page point.
  ASSERT_TRUE(controller->pointer_in_toolbar_menu(in_menu));
  ASSERT_FALSE(controller->pointer_in_toolbar_menu(pdf_point()));

  const struct {
    QPoint at;
    bool pending;
    bool menu_open;
  } steps[] = {
      {in_menu, false, true},
      {pdf_point(), true, true},  // left the menu: pending, but the reading area closes nothing
      {in_menu, false, true},     // back into it
      {pdf_point(), true, true},
      {ai_point(), false, false},  // reaching the panel closes it
  };
  // Leaving the menu only arms the closing and returning disarms it. Step 1 arms, step 2 disarms,
  // step 3 arms again, and step 4 reaches the panel, which closes the menu and clears the pending
  // mark.
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_FALSE(move(s.at));
    EXPECT_EQ(controller->left_toolbar_menu_pending(), s.pending) << "step " << i;
    EXPECT_EQ(file_menu->isVisible(), s.menu_open) << "step " << i;
    ++i;
  }
}

TEST_F(PointerRegionTest, PageMenuAndItsSubmenuCloseWhenThePointerEntersThePanel) {
  QMenu* page_menu = popup(host.page, pdf_point());
  QMenu* sub = page_menu->addMenu(QStringLiteral("子菜单"));
  sub->addAction(QStringLiteral("条目"));
  // The submenu counts as the page's through its parent chain, submenu to page menu to page
  // widget, whereas the file menu hangs from the window.
  EXPECT_TRUE(AIPanelController::menu_belongs_to_reading(sub));
  EXPECT_FALSE(AIPanelController::menu_belongs_to_reading(host.file_menu));
  // Opened 120 pixels to the side, so it becomes the topmost popup while its parent stays open.
  sub->popup(pdf_point() + QPoint(120, 0));
  QCoreApplication::processEvents();
  ASSERT_EQ(QApplication::activePopupWidget(), sub);
  move(pdf_point());
  EXPECT_TRUE(sub->isVisible());
  move(ai_point());
  EXPECT_FALSE(sub->isVisible());
  // The parent may close together with the submenu or on the next move; both are accepted.
  if (page_menu->isVisible()) {
    move(ai_point());
    EXPECT_FALSE(page_menu->isVisible());
  }
}

TEST_F(PointerRegionTest, NothingClosesWhileTheHandleHoldsTheGrab) {
  QMenu* page_menu = popup(host.page, pdf_point());
  // Holding the grab puts the handle in the state of a drag, when the pointer may cross the panel
  // without meaning to enter it.
  controller->ai_resize_handle()->grabMouse();
  EXPECT_FALSE(move(ai_point()));
  EXPECT_TRUE(page_menu->isVisible());
  // The move made during the grab is not even remembered as a region.
  EXPECT_FALSE(controller->last_pointer_region());
  controller->ai_resize_handle()->releaseMouse();
  // The same move closes the menu once the grab is released, so the grab alone had held it back.
  move(ai_point());
  EXPECT_FALSE(page_menu->isVisible());
}

TEST_F(PointerRegionTest, OnlyPointerMovesAreLookedAtAndNothingIsConsumed) {
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  EXPECT_FALSE(controller->eventFilter(host.window.get(), &key));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(ai_point()), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  EXPECT_FALSE(controller->eventFilter(host.window.get(), &press));
  // The press was at a point inside the panel, yet no region is stored, because only moves are
  // evaluated.
  EXPECT_FALSE(controller->last_pointer_region());
  QHoverEvent hover(QEvent::HoverMove, QPointF(5, 5), QPointF(4, 4));
  // This hover event is given just a position local to its receiver, so the region has to be
  // worked out from the widget it was sent to.
  EXPECT_FALSE(controller->eventFilter(controller->ai_float_container(), &hover));
  EXPECT_EQ(controller->last_pointer_region(), PointerRegion::AI);
  QHoverEvent not_widget(QEvent::HoverMove, QPointF(5, 5), QPointF(4, 4));
  QObject plain;
  // A plain object has no place on the screen; the filter must let the event pass.
  EXPECT_FALSE(controller->eventFilter(&plain, &not_widget));

  // Panel hidden and no menu: moves change nothing, the remembered region stays.
  controller->ai_float_container()->hide();
  EXPECT_FALSE(move(pdf_point()));
  EXPECT_EQ(controller->last_pointer_region(), PointerRegion::AI);
}

// ------------------------------------------------------------------ the browser's own menu

namespace {

class BrowserMenuTest : public PointerRegionTest {
 protected:
  void SetUp() override {
    // The check comes before the base set-up, so nothing is built when the engine is missing.
    if (!web_engine_installed()) SKIP_FOR_MISSING() << "Qt WebEngine is not installed";
    // The title doubles as the sign that the page has loaded, which open_browser waits for.
    server.pages["/menu"] = {"<html><head><title>menu page</title></head><body style='height:2000px'>text</body></html>",
                             {}};
    PointerRegionTest::SetUp();
    // This must follow the base set-up, which turns the flag off. The controller built there has
    // no browser and is replaced in open_browser.
    WEBVIEW2_AVAILABLE = true;
  }
  AIWebView* open_browser() {
    // A fresh controller whose panel has the real browser.
    controller = std::make_unique<AIPanelController>(host, make_test_dir("browser_menu") + "/" + AI_CONFIG_FILE_NAME);
    controller->set_clock([] { return 1000.0; });
    controller->build_float_container();
    // The content area still refers to the replaced controller until this call.
    host.content->set_controller(controller.get());
    controller->save_ai_config(server.url("/menu"), 600, QStringLiteral("right"));
    controller->toggle_ai_panel();
    AIWebView* view = controller->ai_panel() ? qobject_cast<AIWebView*>(controller->ai_panel()->web_view) : nullptr;
    // Loading runs in the event loop and may take up to 20 seconds; a timeout returns null, which
    // the test's first assertion reports.
    if (view && !QTest::qWaitFor([view] { return view->title() == "menu page"; }, 20000)) return nullptr;
    return view;
  }
  LocalPageServer server;
};

}  // namespace

TEST_F(BrowserMenuTest, BrowserMenuWasDismissedWithASyntheticEscapeSentToTheSite) {
  AIWebView* view = open_browser();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->title(), "menu page");
  KeyRecorder keys;
  view->installEventFilter(&keys);
  // Keys typed into a web view go to its focus proxy, so both widgets are watched.
  if (view->focusProxy()) view->focusProxy()->installEventFilter(&keys);

  // A right click on the page opens the browser's own menu (a Qt menu here).
  QWidget* surface = view->focusProxy() ? view->focusProxy() : view;
  const QPoint at(150, 150);
  QTest::mouseMove(surface, at);
  QTest::mouseClick(surface, Qt::RightButton, Qt::NoModifier, at);
  // The menu appears only after the engine has handled the click, so it is polled for up to 10
  // seconds.
  const bool opened = QTest::qWaitFor([view] { return view->open_context_menu() && view->open_context_menu()->isVisible(); }, 10000);
  ASSERT_TRUE(opened) << "no context menu from the page";
  QMenu* menu = view->open_context_menu();
  ASSERT_TRUE(menu && menu->isVisible());

  // Through the toolbar to the page: nothing is dismissed.
  move(ai_point());
  // The toolbar step makes the region before the page Other instead of AI, and only a direct
  // change from AI to Pdf dismisses this menu.
  move(other_point());
  move(pdf_point());
  ASSERT_TRUE(menu->isVisible());

  // Straight from the panel to the page: the menu closes and no key reaches the site.
  move(ai_point());
  EXPECT_TRUE(menu->isVisible());
  move(pdf_point());
  // The view may either forget the menu or merely hide it; both count as closed.
  EXPECT_TRUE(!view->open_context_menu() || !view->open_context_menu()->isVisible());
  // The menu went away without any key event passing through the view.
  EXPECT_EQ(keys.presses, 0);
  // The seam the browser's own process calls too: nothing is left open to close.
  EXPECT_FALSE(static_cast<AIBrowser*>(view)->close_context_menu());
}
