// The page context menu offscreen: its entries in each state, the page handed to the chosen
// entry, the menu's parents, the page picture copy, and region recognition over the view.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QTest>

#include "core/pdf_document.h"
#include "core/temp_dir.h"
#include "ocr/ocr_controller.h"
#include "ocr/region_ocr_rules.h"
#include "ocr/screenshot_widgets.h"
#include "platform/capabilities.h"
#include "shell/custom_tab_widget.h"
#include "shell/page_menu.h"
#include "shell/pdf_viewer.h"
#include "support/fake_user_prompts.h"
#include "support/test_support.h"
#include "support/viewer_support.h"
#include "view/custom_scroll_area.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"
#include "support/view_edit.h"

namespace {

// The window as the menu sees it: the state it asks for, the calls it makes.
struct Recorded : PageMenuHost {
  // The test sets this between menu builds; the menu reads it back through is_playing, which
  // decides whether the playback head offers play or stop and go back.
  bool playing = false;
  bool ai_shown = false;
  // Calls are logged in order as a verb, plus the page for those that take one, so a single list
  // comparison checks the operation, its page and that nothing else was called.
  QStringList calls;
  FakeUserPrompts fake_prompts;
  // Prints the index as the menu passed it, with no shift to a one-based number: PageIndex(7) logs
  // "play 7". A call without a page logs "none", which keeps it apart from page 0.
  static QString page_of(std::optional<PageIndex> p) { return p ? QString::number(p->value) : QStringLiteral("none"); }
  UserPrompts& prompts() override { return fake_prompts; }
  PDFPageWidget* get_current_pdf_widget() const override { return nullptr; }
  bool is_playing() const override { return playing; }
  void play_page(PDFPageWidget*, std::optional<PageIndex> p) override { calls << QStringLiteral("play %1").arg(page_of(p)); }
  void goto_playing_page() override { calls << "goto"; }
  void stop_current_playback() override { calls << "stop"; }
  void generate_page_audio(PDFPageWidget*, std::optional<PageIndex> p) override {
    calls << QStringLiteral("audio %1").arg(page_of(p));
  }
  void extract_text_to_file(PDFPageWidget*, std::optional<PageIndex> p) override {
    calls << QStringLiteral("extract %1").arg(page_of(p));
  }
  void copy_page_text(PDFPageWidget*, std::optional<PageIndex> p) override {
    calls << QStringLiteral("copy %1").arg(page_of(p));
  }
  void start_screenshot_capture() override { calls << "capture"; }
  void start_screenshot_selection() override { calls << "selection"; }
  void process_ocr_image(const QImage&, const QString&) override { calls << "recognise"; }
  QImage render_page_crop(const std::shared_ptr<PDFDocument>&, PageIndex, const QRect&, const QRect&) override {
    return QImage();
  }
  bool ai_panel_visible() const override { return ai_shown; }
  void toggle_ai_panel() override { calls << "ai"; }
};

// Searches depth first and returns the first entry whose text matches exactly, so entries inside
// the rotation submenu are found as well. With no match it returns null, which the menu runner
// then reports as nothing chosen.
QAction* find_action(QMenu& menu, const QString& text) {
  for (QAction* a : menu.actions()) {
    if (a->text() == text) return a;
    if (a->menu())
      if (QAction* inner = find_action(*a->menu(), text)) return inner;
  }
  return nullptr;
}

// A shown window with one open document and its prompts recorded. The prompts are declared before
// the window, so they are destroyed after it and the window never holds a dead reference to them.
struct MenuWindow {
  FakeUserPrompts prompts;
  PDFViewer w;
  PDFPageWidget* page = nullptr;
  std::vector<std::pair<QString, QString>> messages;
  // The name becomes the test directory that holds doc.pdf, so each test passes its own. Without a
  // page list the document has three default pages.
  explicit MenuWindow(const QString& name, std::vector<TestPdfPage> pages = {TestPdfPage{}, TestPdfPage{}, TestPdfPage{}}) {
    prompts.parent_widget = &w;
    // The handler captures this, so a MenuWindow must stay where it was built. It keeps title and
    // text in order of arrival and drops the message kind.
    prompts.on_message = [this](MessageKind, const QString& title, const QString& text) {
      messages.push_back({title, text});
    };
    w.use_prompts(prompts);
    w.resize(1200, 900);
    w.show();
    page = add_document_tab(w, write_test_pdf(make_test_dir(name) + "/doc.pdf", pages));
    QApplication::processEvents();
  }
};

}  // namespace

// Compares the whole entry list, separators included, for four combinations of playback and view
// state. Adding, moving or renaming an entry therefore means changing the expected lists here.
TEST(PageMenu, EntriesInEachStateAndTheirParents) {
  MenuWindow t("page_menu_states");
  Recorded rec;
  PageMenu menu(rec);
  // The middle of the menu, the same in the four states below. A "-" is how menu_entry_texts
  // reports a separator.
  const QStringList common{QString::fromUtf8("提取文字"), QString::fromUtf8("复制文字"), QString::fromUtf8("复制图片"),
                           QString::fromUtf8("框选截图"), QString::fromUtf8("框选识文"), QString::fromUtf8("截图识文"), "-",
                           QString::fromUtf8("页面旋转"), "-"};
  // The head depends on playback and page layout, the tail on full screen and the AI panel. Toggle
  // entries name what a click will bring, not the present state: with dual on the entry reads
  // "单页显示", and with the AI panel shown it reads "关闭AI".
  struct State {
    bool playing, dual, continuous, fullscreen, ai;
    QStringList head, tail;
  } states[] = {
      {false, false, false, false, false,
       {QString::fromUtf8("播放本页"), QString::fromUtf8("生成音频"), "-", QString::fromUtf8("双页显示"),
        QString::fromUtf8("连页显示"), "-"},
       {QString::fromUtf8("进入全屏"), QString::fromUtf8("打开AI")}},
      {true, false, false, false, false,
       {QString::fromUtf8("停止播放"), QString::fromUtf8("回播放页"), QString::fromUtf8("生成音频"), "-",
        QString::fromUtf8("双页显示"), QString::fromUtf8("连页显示"), "-"},
       {QString::fromUtf8("进入全屏"), QString::fromUtf8("打开AI")}},
      {false, true, true, false, true,
       {QString::fromUtf8("播放本页"), QString::fromUtf8("生成音频"), "-", QString::fromUtf8("单页显示"),
        QString::fromUtf8("翻页显示"), "-"},
       {QString::fromUtf8("进入全屏"), QString::fromUtf8("关闭AI")}},
      {true, true, false, true, true,
       {QString::fromUtf8("停止播放"), QString::fromUtf8("回播放页"), QString::fromUtf8("生成音频"), "-",
        QString::fromUtf8("单页显示"), QString::fromUtf8("连页显示"), "-"},
       {QString::fromUtf8("退出全屏"), QString::fromUtf8("关闭AI")}},
  };
  for (const State& s : states) {
    rec.playing = s.playing;
    rec.ai_shown = s.ai;
    // Only the flags in the view state are changed. The window itself is not asked to go full
    // screen, so the label has to come from the flag.
    edit_view(*t.page, [&](ViewState& v) {
      v.is_dual_page_mode = s.dual;
      v.is_continuous_page_mode = s.continuous;
      v.is_fullscreen = s.fullscreen;
    });
    // The caller owns the menu that is built. It is also a child of the page, but deleting a
    // QObject first takes it out of its parent's children, so the unique_ptr and the page do not
    // both delete it.
    std::unique_ptr<QMenu> built(menu.build_context_menu(t.page, PageIndex(1)));
    ASSERT_TRUE(built);
    EXPECT_EQ(menu_entry_texts(built.get()), s.head + common + s.tail);
    EXPECT_EQ(built->parent(), t.page) << "the page widget is in the menu's parent chain";
    // Rotation is found by being the entry with a submenu. If the menu gained a second submenu
    // after it, this loop would pick that one instead.
    QAction* rotation = nullptr;
    for (QAction* a : built->actions())
      if (a->menu()) rotation = a;
    ASSERT_TRUE(rotation);
    EXPECT_EQ(menu_entry_texts(rotation->menu()),
              (QStringList{QString::fromUtf8("向左旋转90°"), QString::fromUtf8("向右旋转90°"), "-",
                           QString::fromUtf8("重置旋转")}));
    // Walks up from the submenu through its parents. The submenu may belong to the menu rather
    // than directly to the page, so the page is accepted anywhere along the chain.
    bool under_page = false;
    for (QObject* o = rotation->menu(); o; o = o->parent()) under_page = under_page || o == t.page;
    EXPECT_TRUE(under_page) << "the rotation submenu too";
  }
}

// The runner replaces showing the menu and waiting for a click: it gets the built menu and returns
// the action to treat as chosen, after which show_context_menu carries that action out.
TEST(PageMenu, ChosenEntryGetsThePageUnderThePointerAfterTheMenuCloses) {
  // Eight pages make index 7, used below, the last valid page.
  MenuWindow t("page_menu_choose", std::vector<TestPdfPage>(8, TestPdfPage{}));
  Recorded rec;
  PageMenu menu(rec);
  QString chosen_text;
  // chosen_text is captured by reference, so this one runner serves the whole test: setting the
  // string before a call picks the entry.
  menu.set_menu_runner([&](QMenu& m, const QPoint&) { return find_action(m, chosen_text); });
  for (const char* text : {"播放本页", "生成音频", "打开AI"}) {
    chosen_text = QString::fromUtf8(text);
    menu.show_context_menu(t.page, QPoint(10, 10), PageIndex(7));
  }
  menu.show_context_menu(t.page, QPoint(10, 10), std::nullopt);  // chosen stays "打开AI"
  chosen_text = QString::fromUtf8("播放本页");
  menu.show_context_menu(t.page, QPoint(10, 10), std::nullopt);
  // The loop gives the first three calls and the two calls without a page give the rest. The AI
  // entry carries no page, so it logs the same "ai" both times, while play passes the missing page
  // on as "none".
  EXPECT_EQ(rec.calls, (QStringList{"play 7", "audio 7", "ai", "ai", "play none"}));
  // The view entries act on the page widget: facing pages on, then single pages at page 5.
  chosen_text = QString::fromUtf8("双页显示");
  menu.show_context_menu(t.page, QPoint(10, 10), PageIndex(2));
  EXPECT_TRUE(t.page->view().is_dual_page_mode);
  chosen_text = QString::fromUtf8("单页显示");
  // This entry exists only because the step before turned facing pages on, so the order of the two
  // steps matters. Choosing it at index 5 also moves the current page there.
  menu.show_context_menu(t.page, QPoint(10, 10), PageIndex(5));
  EXPECT_FALSE(t.page->view().is_dual_page_mode);
  EXPECT_EQ(t.page->view().current_page, 5);
  // The entry sits in the submenu, so this also covers a choice below the top level. The rotation
  // starts at 0 and one right turn makes it 90.
  chosen_text = QString::fromUtf8("向右旋转90°");
  menu.show_context_menu(t.page, QPoint(10, 10), PageIndex(5));
  EXPECT_EQ(t.page->view().rotation, 90);
  // No menu is left behind.
  EXPECT_TRUE(t.page->findChildren<QMenu*>().isEmpty());
}

TEST(PageMenu, EachEntryOfAnotherSubsystemCallsItsOperationWithTheClickedPage) {
  MenuWindow t("page_menu_host", std::vector<TestPdfPage>(4, TestPdfPage{}));
  Recorded rec;
  PageMenu menu(rec);
  QString chosen_text;
  menu.set_menu_runner([&](QMenu& m, const QPoint&) { return find_action(m, chosen_text); });
  // The playing flag is set per row because the stop and go-back entries are in the menu only
  // during playback. Extract and copy pass on the clicked page 3; the other operations take no
  // page.
  const struct {
    bool playing;
    const char* entry;
    const char* call;
  } rows[] = {
      {true, "停止播放", "stop"},        {true, "回播放页", "goto"},     {false, "提取文字", "extract 3"},
      {false, "复制文字", "copy 3"},     {false, "框选截图", "capture"}, {false, "截图识文", "selection"},
  };
  // The flag is shared by the whole process, so its value is kept and put back for later tests.
  // The loop uses EXPECT, which does not leave the function on failure, so the line that restores
  // it is still reached.
  const bool screenshot_available = SCREENSHOT_AVAILABLE;
  SCREENSHOT_AVAILABLE = true;
  for (const auto& row : rows) {
    rec.playing = row.playing;
    // Cleared for each row, so the comparison with a one-element list shows that the entry made
    // exactly one call.
    rec.calls.clear();
    chosen_text = QString::fromUtf8(row.entry);
    menu.show_context_menu(t.page, QPoint(10, 10), PageIndex(3));
    EXPECT_EQ(rec.calls, QStringList{QString::fromUtf8(row.call)}) << row.entry;
  }
  SCREENSHOT_AVAILABLE = screenshot_available;
}

// Uses the window's own menu instead of the recording host, and starts from the page widget's
// handler, which is given a position and not a page. The path runs from the point to the page, the
// menu, the copy and finally the prompt.
TEST(PageMenu, TheWindowsMenuReachesTheOcrControllerAndTheRightClickFindsThePage) {
  MenuWindow t("page_menu_window");
  QStringList seen;
  t.w.page_menu().set_menu_runner([&](QMenu& m, const QPoint&) {
    seen = menu_entry_texts(&m);
    return find_action(m, QString::fromUtf8("复制文字"));
  });
  // The page is looked up from a position in the widget, so it is drawn and laid out before the
  // click.
  t.page->render_page();
  QApplication::processEvents();
  t.page->show_context_menu(QPoint(20, 20));
  EXPECT_EQ(seen.value(0), QString::fromUtf8("播放本页"));
  EXPECT_EQ(seen.last(), QString::fromUtf8("打开AI"));
  // The blank test page has no text: the copy says so.
  ASSERT_EQ(t.messages.size(), 1u);
  // The message counts pages from one: the click landed on index 0 and the text names page 1.
  EXPECT_EQ(t.messages[0].second, QString::fromUtf8("第1页没有可复制的文本内容，请开启OCR"));
}

// The picture is drawn at scale 2, one point becoming two pixels: 300 by 400 points give 600 by
// 800, and a rotation of 90 swaps the sides to 800 by 600.
TEST(PageMenu, CopiedPictureIsTwiceThePageInPointsAndTurnsWithTheDocument) {
  MenuWindow t("page_menu_copy", {TestPdfPage{300, 400, {}, {}}});
  std::vector<QImage> copied;
  // The current desktop functions are copied, one is replaced and the set is handed back, so the
  // others keep working as before.
  DesktopIo desktop = t.w.page_menu().desktop();
  std::vector<QByteArray> pngs;
  desktop.set_clipboard_png_image = [&](const QImage& i, const QByteArray& png) {
    copied.push_back(i);
    pngs.push_back(png);
  };
  t.w.page_menu().set_desktop(desktop);
  t.w.page_menu().copy_page_image(t.page);
  // The first copy must arrive before the second starts, because a newer copy supersedes one still
  // being drawn and the unrotated picture would be lost.
  ASSERT_TRUE(pump_until([&] { return copied.size() == 1; }));
  // A paste takes the PNG made on the job: the same picture, nothing left to encode.
  EXPECT_EQ(QImage::fromData(pngs[0], "PNG").convertToFormat(QImage::Format_RGBA8888), copied[0]);
  edit_view(*t.page, [&](ViewState& v) { v.rotation = 90; });
  t.w.page_menu().copy_page_image(t.page, PageIndex(0));
  ASSERT_TRUE(pump_until([&] { return copied.size() == 2; }));
  EXPECT_EQ(copied[0].size(), QSize(600, 800));
  EXPECT_EQ(copied[0].format(), QImage::Format_RGBA8888);
  EXPECT_EQ(copied[1].size(), QSize(800, 600));
  EXPECT_TRUE(t.messages.empty());
  // A null page widget gives a message instead of a copy. It is expected as soon as the call
  // returns, without running events, so this case is settled before any job starts.
  t.w.page_menu().copy_page_image(nullptr);
  ASSERT_EQ(t.messages.size(), 1u);
  EXPECT_EQ(t.messages[0].second, QString::fromUtf8("没有打开的PDF文件"));
}

// Before, a page too large to draw at scale 2 crashed the copy.
TEST(PageMenu, CopyImageOfAPageTooLargeToRenderSaysSoInsteadOfCrashing) {
  // At scale 2 a side of 14400 points becomes 28800 pixels, about 3.3 GB for the picture at four
  // bytes a pixel.
  MenuWindow t("page_menu_huge", {TestPdfPage{14400, 14400, {}, {}}});
  int copies = 0;
  DesktopIo desktop = t.w.page_menu().desktop();
  desktop.set_clipboard_png_image = [&](const QImage&, const QByteArray&) { ++copies; };
  t.w.page_menu().set_desktop(desktop);
  t.w.page_menu().copy_page_image(t.page, PageIndex(0));
  // Waits for the message, not for a picture: the failure too is reported after the call has
  // returned. The copy count is checked afterwards, when the outcome is known.
  ASSERT_TRUE(pump_until([&] { return !t.messages.empty(); }));
  EXPECT_EQ(copies, 0);
  ASSERT_EQ(t.messages.size(), 1u);
  EXPECT_EQ(t.messages[0].first, QString::fromUtf8("警告"));
  EXPECT_EQ(t.messages[0].second, QString::fromUtf8("无法生成页面图片"));
}

// The picture is drawn on a job: the menu's entry returns at once, a later copy supersedes an
// earlier one still drawing, and a copy whose page widget has gone puts nothing anywhere.
TEST(PageMenu, CopiedPictureLandsOffTheGuiThreadAndOnlyTheLatestCopyCounts) {
  // The pages differ in size, so the size of the picture tells which copy landed: 600 by 800 for
  // the first page, 400 by 200 for the second.
  MenuWindow t("page_menu_copy_job", {TestPdfPage{300, 400, {}, {}}, TestPdfPage{200, 100, {}, {}}});
  std::vector<QImage> copied;
  DesktopIo desktop = t.w.page_menu().desktop();
  desktop.set_clipboard_png_image = [&](const QImage& i, const QByteArray&) { copied.push_back(i); };
  t.w.page_menu().set_desktop(desktop);

  // No events are processed between these two calls, so the second request arrives while the first
  // is still outstanding.
  t.w.page_menu().copy_page_image(t.page, PageIndex(0));
  t.w.page_menu().copy_page_image(t.page, PageIndex(1));
  // This has to stand before the first pump: a picture present already would have been made inside
  // the calls.
  EXPECT_TRUE(copied.empty()) << "the copy drew on the GUI thread";
  ASSERT_TRUE(pump_until([&] { return !copied.empty(); }));
  // Time for a stale result to land too, were it not dropped.
  pump_until([] { return false; }, 300);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].size(), QSize(400, 200));

  // The tab closes before its picture lands: nothing is copied and nothing is said.
  auto* other = add_document_tab(t.w, write_test_pdf(make_test_dir("page_menu_copy_gone") + "/doc.pdf",
                                                      {TestPdfPage{300, 400, {}, {}}}));
  ASSERT_NE(other, nullptr);
  t.w.page_menu().copy_page_image(other, PageIndex(0));
  // Closed straight after the copy was asked for, with no events in between, so the result has no
  // page widget to come back to. The pointer is not used again after this.
  t.w.tabs()->close_tab(t.w.tabs()->indexOf(other));
  // The condition never holds, so this runs events for the full 500 ms and gives a late result the
  // chance to show up in the checks below.
  pump_until([] { return false; }, 500);
  EXPECT_EQ(copied.size(), 1u);
  EXPECT_TRUE(t.messages.empty());
}

TEST(PageMenu, RegionOverlayRecognisesWhatItCoversAndSaysWhenItCoversNothing) {
  OCR_AVAILABLE = true;
  WINDOWS_OCR_AVAILABLE = true;
  MenuWindow t("page_menu_region", {TestPdfPage{200, 300, {}, {}}, TestPdfPage{200, 300, {}, {}}});
  std::vector<QSize> recognised;
  // Stands in for the recognition engine: it notes the size of the picture it is given and returns
  // fixed text, so the steps after recognition, such as writing and opening the result file, still
  // run.
  t.w.ocr_controller().set_local_ocr_engine([&](const QImage& img, bool) {
    recognised.push_back(img.size());
    WindowsOcrOutput out;
    out.text = QStringLiteral("region text");
    return out;
  });
  QStringList opened;
  DesktopIo desktop = t.w.ocr_controller().desktop();
  // Reports success without starting a program; the path is kept to check which file would have
  // been opened.
  desktop.open_file = [&](const QString& p) {
    opened << p;
    return true;
  };
  t.w.ocr_controller().set_desktop(desktop);
  // Zoom 1.0 with both fit modes off keeps the window size from choosing the zoom, so the offsets
  // used in the drags below correspond to the page sizes.
  edit_view(*t.page, [&](ViewState& v) {
    v.user_has_changed_zoom = true;
    v.is_fit_to_height = v.is_fit_to_width = false;
    v.zoom_level = 1.0;
    v.is_dual_page_mode = true;
  });
  t.page->render_page();
  QApplication::processEvents();
  QWidget* port = t.page->scroll_area()->viewport();
  // The label's rectangle is mapped into the viewport because the overlay is a child of the
  // viewport, and the mouse positions below are built from this rectangle.
  const QRect label(t.page->page_label()->mapTo(port, QPoint(0, 0)), t.page->page_label()->size());

  t.w.page_menu().start_selection_ocr();
  // A QPointer turns null when its widget is deleted, so it does not dangle after the overlay
  // finishes its selection.
  QPointer<PdfViewportOcrSelectionOverlay> overlay = t.w.page_menu().selection_overlay();
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->parentWidget(), port);
  // Across both pages of the pair: two crops stacked.
  QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, label.topLeft() + QPoint(100, 100));
  QTest::mouseMove(overlay, label.topLeft() + QPoint(300, 140));
  QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, label.topLeft() + QPoint(300, 140));
  ASSERT_EQ(recognised.size(), 1u);
  // At screen size one crop of the 40-pixel drag stays below the limit of 72 plus the gap, while
  // two stacked crops make 80 plus the gap and pass it.
  EXPECT_GT(recognised[0].height(), 2 * 36 + REGION_OCR_STACK_GAP_PX) << "two crops 4 pixels apart";
  EXPECT_EQ(opened, QStringList{olven_temp_path(QString::fromLatin1(OCR_RESULT_FILE_NAME))});
  EXPECT_TRUE(t.messages.empty());
  QApplication::processEvents();
  EXPECT_FALSE(t.w.page_menu().selection_overlay());

  // Over the grey beside the pages: nothing to recognise.
  t.w.page_menu().start_selection_ocr();
  overlay = t.w.page_menu().selection_overlay();
  ASSERT_TRUE(overlay);
  QTest::mousePress(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
  // Ends 5 pixels left of the pages, or at x = 12 if the margin is narrow, so the drag is always
  // at least 10 pixels wide. With label.left() at 300 it would end at 295.
  QTest::mouseRelease(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(std::max(12, label.left() - 5), 60));
  EXPECT_EQ(recognised.size(), 1u);
  ASSERT_EQ(t.messages.size(), 1u);
  EXPECT_EQ(t.messages[0].first, QString::fromUtf8("框选识文"));
  EXPECT_EQ(t.messages[0].second, QString::fromUtf8("无法从当前显示提取所选区域（请先显示页面内容），或稍后再试。"));
}

// With no tab open there is no page to put an overlay on, so the same call goes to screen
// selection, and the availability flag decides between that and a message.
TEST(PageMenu, SelectionWithoutAPageFallsBackToTheScreenOrSaysItIsUnavailable) {
  FakeUserPrompts prompts;
  PDFViewer w;
  std::vector<std::pair<QString, QString>> messages;
  prompts.parent_widget = &w;
  prompts.on_message = [&](MessageKind, const QString& title, const QString& text) { messages.push_back({title, text}); };
  w.use_prompts(prompts);
  SCREENSHOT_AVAILABLE = false;
  w.page_menu().start_selection_ocr();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, QString::fromUtf8("功能不可用"));
  SCREENSHOT_AVAILABLE = true;
  w.page_menu().start_selection_ocr();
  // The selection widget does not appear within the call, so events are run for up to 5 seconds
  // until the controller has one.
  ASSERT_TRUE(pump_until([&] { return w.ocr_controller().screenshot_selection() != nullptr; }, 5000));
  EXPECT_TRUE(w.ocr_controller().screenshot_selection()->isVisible());
  // Closed here so that the selection does not stay open over the screen.
  w.ocr_controller().screenshot_selection()->close();
}
