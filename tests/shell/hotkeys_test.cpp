// The main window's hotkeys and key table, wired in a real window offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>

#include "core/pdf_document.h"
#include "shell/custom_tab_widget.h"
#include "readaloud/readaloud_controller.h"
#include "shell/pdf_viewer.h"
#include "shell/toolbar_widgets.h"
#include "shell/window_keys.h"
#include "support/fake_user_prompts.h"
#include "support/test_support.h"
#include "support/viewer_support.h"
#include "view/pdf_page_widget.h"

namespace {

PDFPageWidget* open_tab(PDFViewer& w, const QString& name, int pages = 1) {
  const QString path = write_test_pdf(make_test_dir(name) + "/a.pdf", std::vector<TestPdfPage>(pages));
  return add_document_tab(w, path);
}

void activate(QWidget& window) {
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QApplication::processEvents();  // the 0 ms resume of the hotkeys
}

// Sends a key straight to the window's own handler; true when it was consumed.
bool press_on_window(PDFViewer& w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent ev(QEvent::KeyPress, key, mods);
  QApplication::sendEvent(&w, &ev);
  return ev.isAccepted();
}

void send_key(QWidget* target, int key, bool auto_repeat) {
  QKeyEvent ev(QEvent::KeyPress, key, Qt::NoModifier, QString(), auto_repeat);
  QApplication::sendEvent(target, &ev);
}

// A shown, active window with a document and a line edit (a stand-in for the web view)
// holding the focus; the hotkey debounce reads `now`.
struct ActiveViewer {
  PDFViewer w;
  PDFPageWidget* page = nullptr;
  QLineEdit* edit = nullptr;
  double now = 100.0;

  explicit ActiveViewer(const QString& name, int pages = 1) {
    w.set_monotonic_clock([this] { return now; });
    page = open_tab(w, name, pages);
    edit = new QLineEdit(w.centralWidget());
    w.show();
    activate(w);
    edit->setFocus();
  }
  ~ActiveViewer() { w.close(); }
};

}  // namespace

TEST(Hotkeys, KeyTableAsWiredInTheWindow) {
  FakeUserPrompts prompts;
  PDFViewer w;
  w.show();
  QTest::qWait(20);  // shown, active, hotkeys resumed
  // As when other programs hold every key: all of them reach the window's own handler.
  w.unregister_viewer_hotkeys();
  EXPECT_TRUE(press_on_window(w, Qt::Key_F11)) << "F11 on the start page is consumed";
  EXPECT_FALSE(w.is_fullscreen());
  EXPECT_FALSE(w.isFullScreen());
  EXPECT_FALSE(press_on_window(w, Qt::Key_Escape)) << "Esc outside fullscreen goes on";
  EXPECT_FALSE(press_on_window(w, Qt::Key_A));

  PDFPageWidget* page = open_tab(w, "keys_table", 3);
  ASSERT_NE(w.toolbar().page_spinbox, nullptr);
  ASSERT_TRUE(w.toolbar().page_spinbox->isEnabled());
  w.toolbar().page_spinbox->setFocus();
  ASSERT_TRUE(w.toolbar().page_spinbox->hasFocus());
  EXPECT_FALSE(press_on_window(w, Qt::Key_Space)) << "Space in the page box is the box's";
  w.toolbar().zoom_combo->setFocus();
  EXPECT_FALSE(press_on_window(w, Qt::Key_Space)) << "and in a combo box";
  w.setFocus();
  // Space reaches read-aloud's play: here it answers with its message box (recorded).
  QStringList boxes;
  prompts.parent_widget = &w;
  prompts.on_message = [&](MessageKind, const QString&, const QString& text) { boxes << text; };
  w.use_prompts(prompts);
  const bool playing_before = w.readaloud_controller().is_playing();
  EXPECT_TRUE(press_on_window(w, Qt::Key_Space));
  EXPECT_TRUE(!boxes.isEmpty() || w.readaloud_controller().is_playing() != playing_before);
  w.readaloud_controller().stop_tts_playback();

  ASSERT_TRUE(w.registered_hotkey_ids().isEmpty());
  EXPECT_TRUE(press_on_window(w, Qt::Key_Down));
  EXPECT_EQ(page->view().current_page, 1);
  EXPECT_TRUE(press_on_window(w, Qt::Key_F3));
  EXPECT_TRUE(page->view().is_dual_page_mode);
  // Without a hotkey F4 is a zoom step out, not fit to height.
  ASSERT_TRUE(page->view().is_fit_to_height);
  const double fitted = page->view().zoom_level;
  EXPECT_TRUE(press_on_window(w, Qt::Key_F4));
  EXPECT_LT(page->view().zoom_level, fitted);
  EXPECT_TRUE(page->view().user_has_changed_zoom);
  EXPECT_FALSE(page->view().is_fit_to_height);
  w.close();
}

TEST(Hotkeys, F5WithAnotherChildFocusedFitsWidthOnce) {
  ActiveViewer v("keys_f5");
  ASSERT_TRUE(v.edit->hasFocus());
  ASSERT_EQ(v.w.registered_hotkey_ids().size(), 12);
  v.page->set_zoom(0.5);

  QTest::keyClick(v.edit, Qt::Key_F5);
  // Nothing yet: the hotkey runs from a 0 ms timer, and the key table's zoom step never runs.
  EXPECT_DOUBLE_EQ(v.page->view().zoom_level, 0.5);
  EXPECT_FALSE(v.page->view().is_fit_to_width);
  QApplication::processEvents();
  EXPECT_TRUE(v.page->view().is_fit_to_width);
  EXPECT_FALSE(v.page->view().is_fit_to_height);
  EXPECT_FALSE(v.page->view().user_has_changed_zoom);
  ASSERT_TRUE(v.page->calculate_fit_width_zoom().has_value());
  EXPECT_DOUBLE_EQ(v.page->view().zoom_level, *v.page->calculate_fit_width_zoom());
  EXPECT_TRUE(v.edit->text().isEmpty());
  EXPECT_TRUE(v.edit->hasFocus());

  // In the zoom box too F4 is the hotkey: fit to height, and the box gives up the focus.
  v.now += 1;
  v.w.toolbar().zoom_combo->setFocus();
  ASSERT_TRUE(v.w.toolbar().zoom_combo->hasFocus());
  QTest::keyClick(v.w.toolbar().zoom_combo, Qt::Key_F4);
  QApplication::processEvents();
  EXPECT_TRUE(v.page->view().is_fit_to_height);
  EXPECT_FALSE(v.page->view().is_fit_to_width);
  EXPECT_FALSE(v.page->view().user_has_changed_zoom);
  EXPECT_FALSE(v.w.toolbar().zoom_combo->hasFocus());
}

TEST(Hotkeys, DeliveriesAreDebouncedPerId) {
  ActiveViewer v("keys_debounce", 4);
  // F3 pressed again inside the minimum interval toggles facing pages once; past it, again.
  const struct {
    double at;
    bool dual_after;
  } f3[] = {{100.0, true},
            {100.0 + HOTKEY_MIN_INTERVAL_SEC - 0.02, true},
            {100.0 + HOTKEY_MIN_INTERVAL_SEC + 0.01, false}};
  for (const auto& step : f3) {
    v.now = step.at;
    QTest::keyClick(v.edit, Qt::Key_F3);
    QApplication::processEvents();
    EXPECT_EQ(v.page->view().is_dual_page_mode, step.dual_after) << step.at;
  }
  // Holding Down turns pages: repeats are delivered, those closer than the arrows' interval dropped.
  const struct {
    double at;
    bool repeat;
    int page_after;
  } down[] = {{200.0, false, 1},
              {200.0 + HOTKEY_ARROW_MIN_INTERVAL_SEC / 2, true, 1},
              {200.0 + HOTKEY_ARROW_MIN_INTERVAL_SEC * 1.5, true, 2}};
  for (const auto& step : down) {
    v.now = step.at;
    send_key(v.edit, Qt::Key_Down, step.repeat);
    QApplication::processEvents();
    EXPECT_EQ(v.page->view().current_page, step.page_after) << step.at;
  }
  // Held F2 (no-repeat) arrives once: repeats are eaten by the layer.
  v.now = 300.0;
  send_key(v.edit, Qt::Key_F2, true);
  QApplication::processEvents();
  EXPECT_FALSE(v.w.has_delivered_hotkey(VIEWER_HOTKEY_BASE + 1));
}

TEST(Hotkeys, HeldOnlyWhileActiveAndEscOnlyInFullscreen) {
  ActiveViewer v("keys_life");
  const int esc = VIEWER_HOTKEY_BASE + VIEWER_HOTKEY_ESC_OFFSET;
  EXPECT_EQ(v.w.esc_exit_fullscreen_hotkey_id(), esc);
  EXPECT_EQ(v.w.registered_hotkey_ids().size(), 12);
  EXPECT_FALSE(v.w.registered_hotkey_ids().contains(esc));
  EXPECT_FALSE(v.w.registered_hotkey_ids().contains(VIEWER_HOTKEY_BASE + 10));

  v.w.enter_fullscreen();
  EXPECT_TRUE(v.w.registered_hotkey_ids().contains(esc));
  EXPECT_EQ(v.w.dispatched_hotkey_ids().size(), 13);

  // Another window becomes active: every key is released.
  QWidget other;
  other.show();
  activate(other);
  EXPECT_TRUE(v.w.registered_hotkey_ids().isEmpty());
  EXPECT_TRUE(v.w.dispatched_hotkey_ids().isEmpty());
  EXPECT_TRUE(v.w.is_fullscreen());

  // Back again: registered on the next turn, Esc too while fullscreen lasts.
  activate(v.w);
  EXPECT_EQ(v.w.registered_hotkey_ids().size(), 13);
  v.edit->setFocus();
  QTest::keyClick(v.edit, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_FALSE(v.w.is_fullscreen()) << "Esc leaves fullscreen whatever child has the focus";
  EXPECT_FALSE(v.w.registered_hotkey_ids().contains(esc));
  EXPECT_EQ(v.w.registered_hotkey_ids().size(), 12);

  v.w.hide();
  EXPECT_TRUE(v.w.registered_hotkey_ids().isEmpty());
}
