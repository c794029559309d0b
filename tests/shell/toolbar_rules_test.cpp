// Toolbar rules, recent files and the opening road's pure rules.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QSet>
#include <QTest>

#include "core/json_file.h"
#include "core/queued_write.h"
#include "shell/open_rules.h"
#include "shell/recent_files.h"
#include "shell/toolbar_widgets.h"
#include "support/test_support.h"

// Files are added from the weakest match to the strongest, so each check shows that the newest
// file outranks all those already there: .svg, then .ico, then .png, then the exact name. Starting
// with the strongest would hide a wrong order.
TEST(ToolbarRules, IconLookupOrder) {
  const QString dir = make_test_dir("icons");
  EXPECT_EQ(toolbar_icon_path_in(dir, "zoom_in"), QString());
  EXPECT_EQ(toolbar_icon_path_in(dir, ""), QString());
  write_test_file(dir + "/zoom_in.svg", "<svg/>");
  EXPECT_EQ(toolbar_icon_path_in(dir, "zoom_in"), dir + "/zoom_in.svg");
  write_test_file(dir + "/zoom_in.ico", "x");
  EXPECT_EQ(toolbar_icon_path_in(dir, "zoom_in"), dir + "/zoom_in.ico");
  write_test_file(dir + "/zoom_in.png", "x");
  EXPECT_EQ(toolbar_icon_path_in(dir, "zoom_in"), dir + "/zoom_in.png");
  write_test_file(dir + "/zoom_in", "x");
  EXPECT_EQ(toolbar_icon_path_in(dir, "zoom_in"), dir + "/zoom_in");
  // A name that ends in ".png" is not given a second ".png".
  write_test_file(dir + "/play.png.png", "x");
  // The exact name play.png does not exist here, only play.png.png, so the lookup must come back
  // empty.
  EXPECT_EQ(toolbar_icon_path_in(dir, "play.png"), QString());
  write_test_file(dir + "/stop.PNG", "x");
  EXPECT_EQ(toolbar_icon_path_in(dir, "stop.PNG"), dir + "/stop.PNG");
}

TEST(ToolbarRules, NarrowWindowAndFaces) {
  // The compact limit itself still counts as narrow, and one pixel more does not. A width of 0
  // hides nothing, although it is below the limit.
  EXPECT_TRUE(should_hide_tts_controls_for_width(TTS_TOOLBAR_COMPACT_MAX_WIDTH));
  EXPECT_FALSE(should_hide_tts_controls_for_width(TTS_TOOLBAR_COMPACT_MAX_WIDTH + 1));
  EXPECT_FALSE(should_hide_tts_controls_for_width(0));
  // A strip wider than the window hides them too, before its controls would overlap.
  const struct {
    // A full_width of 0 leaves just the compact limit in force. At 1300 against 1300 the strip
    // still fits, so equality does not hide it, and a width of 0 hides nothing even when the strip
    // needs 1300.
    int width, full_width;
    bool hide;
  } widths[] = {{TTS_TOOLBAR_COMPACT_MAX_WIDTH, 0, true},          {TTS_TOOLBAR_COMPACT_MAX_WIDTH + 1, 0, false},
                {TTS_TOOLBAR_COMPACT_MAX_WIDTH + 1, 1300, true},   {1300, 1300, false},
                {1400, 1300, false},                               {0, 1300, false}};
  for (const auto& c : widths)
    EXPECT_EQ(should_hide_tts_controls(c.width, c.full_width), c.hide) << c.width << " " << c.full_width;
  // Three controls have two gaps: 170 + 2 * 6 + 12 = 194. The last argument is added once,
  // whatever the number of controls.
  EXPECT_EQ(toolbar_strip_width({40, 50, 80}, 6, 12), 40 + 50 + 80 + 2 * 6 + 12);
  // With no controls the gap count must stop at 0; counting "size minus one" gaps would give 6
  // instead of 12.
  EXPECT_EQ(toolbar_strip_width({}, 6, 12), 12);
  EXPECT_EQ(zoom_combo_items().size(), 20);
  EXPECT_EQ(zoom_combo_items().first(), QString::fromUtf8("适应高度"));
  EXPECT_EQ(zoom_combo_items().last(), "6400%");

  // A false first argument overrides the second: both this call and the next pass true there, yet
  // the tooltip is 连页显示 here and 翻页显示 below.
  auto none = mode_button_faces(false, true, true);
  EXPECT_EQ(none.continuous.tooltip, QString::fromUtf8("连页显示"));
  EXPECT_EQ(none.single_dual.text, QString::fromUtf8("单页"));
  auto cont = mode_button_faces(true, true, false);
  // The tooltips name the mode a click leads to, not the present one, so the last argument false
  // offers the change to two pages and true the change to one.
  EXPECT_EQ(cont.continuous.tooltip, QString::fromUtf8("翻页显示"));
  EXPECT_EQ(cont.continuous.icon, "paged");
  EXPECT_EQ(cont.single_dual.tooltip, QString::fromUtf8("切换到双页"));
  EXPECT_EQ(mode_button_faces(true, false, true).single_dual.tooltip, QString::fromUtf8("切换到单页"));
}

TEST(ToolbarWidgets, PageBoxStepsAreReversed) {
  PageNavSpinBox box;
  box.setRange(1, 10);
  box.setValue(5);
  // Up means towards the start of the document: 5 goes to 4, and two steps down then give 6.
  box.stepUp();
  EXPECT_EQ(box.value(), 4);
  box.stepDown();
  box.stepDown();
  EXPECT_EQ(box.value(), 6);
  box.setValue(1);
  // This goes through the key handling instead of calling stepUp directly. At the lower bound the
  // value must neither wrap to 10 nor, through the reversal, move on to 2.
  QTest::keyClick(&box, Qt::Key_Up);
  EXPECT_EQ(box.value(), 1) << "no previous page before the first";
}

// Before: the list closed on any Leave event of its view, and X11 sends one when the click
// that opened it is released over the box: the list showed only while the button was held.
TEST(ToolbarWidgets, ListClosedOnTheLeaveOfTheClickThatOpenedIt) {
  QWidget window;
  window.resize(300, 300);
  auto* box = new AutoCloseComboBox(&window);
  box->addItems({"a", "b", "c"});
  box->setGeometry(20, 20, 80, 25);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The pointer rests on the box before the list opens, as it does right after a click on it.
  QCursor::setPos(box->mapToGlobal(box->rect().center()));
  box->showPopup();
  ASSERT_TRUE(box->view()->isVisible());
  // Leave events go to single widgets, so the view and its viewport each get one; neither may
  // close the list.
  for (QWidget* target : {static_cast<QWidget*>(box->view()), box->view()->viewport()}) {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(target, &leave);
  }
  // Waiting four poll periods lets the timer look at the pointer several times. A check made at
  // once would miss a list that closes on the next poll.
  QTest::qWait(4 * AUTO_CLOSE_POPUP_POLL_MS);
  EXPECT_TRUE(box->view()->isVisible()) << "the pointer is still on the box";
  // The pointer on the list keeps it open too; off both, it closes within a few polls.
  QWidget* list = box->view()->window();
  QCursor::setPos(list->mapToGlobal(list->rect().center()));
  QTest::qWait(4 * AUTO_CLOSE_POPUP_POLL_MS);
  EXPECT_TRUE(box->view()->isVisible());
  // The box covers x 20 to 99 and y 20 to 44 of the window, so (290, 290) is well away from it.
  QCursor::setPos(window.mapToGlobal(QPoint(290, 290)));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !box->view()->isVisible(); }, 20 * AUTO_CLOSE_POPUP_POLL_MS));
}

TEST(ToolbarWidgets, ZoomBoxF4F5StepInsteadOfPopup) {
  ZoomComboBox box;
  box.setEditable(true);
  int out = 0, in = 0;
  box.on_zoom_out = [&] { ++out; };
  box.on_zoom_in = [&] { ++in; };
  // A plain QComboBox opens its list on F4, so the box has to take this key before the base class
  // sees it.
  QKeyEvent f4(QEvent::KeyPress, Qt::Key_F4, Qt::NoModifier);
  QApplication::sendEvent(&box, &f4);
  QKeyEvent f5(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
  QApplication::sendEvent(&box, &f5);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(in, 1);
  EXPECT_FALSE(box.view()->isVisible());
}

// The toolbar's SVG icon draws what Qt's own SVG icon draws, in each mode and at sizes of
// another aspect; one file gives one icon, whose pictures are kept.
TEST(ToolbarWidgets, SvgIconDrawsAsQtsOwnAndIsMadeOncePerFile) {
  const QString dir = make_test_dir("svg_icon");
  const QString svg = write_test_file(
      dir + "/tri.svg",
      "<svg xmlns='http://www.w3.org/2000/svg' width='24' height='16' viewBox='0 0 24 16'>"
      "<path d='M0 16 L12 0 L24 16 Z' fill='#4a90e2'/><circle cx='12' cy='10' r='3' fill='#333333'/></svg>");
  const QIcon ours = toolbar_icon(svg);
  const QIcon qts(svg);
  ASSERT_FALSE(ours.isNull());
  for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) {
    // The drawing is 3:2 and none of these sizes is, so scaling and centring are compared as well
    // as the colours.
    for (const QSize size : {QSize(20, 20), QSize(24, 24), QSize(13, 30)}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " size " << size.width() << "x" << size.height());
      const QImage a = ours.pixmap(size, mode).toImage();
      const QImage b = qts.pixmap(size, mode).toImage();
      // Two null images compare equal, so without this stop a file that Qt failed to draw would
      // pass.
      ASSERT_FALSE(b.isNull());
      EXPECT_EQ(a.size(), b.size());
      EXPECT_TRUE(a == b);
    }
  }
  // An equal cache key means that both calls gave the same shared icon data, not a second icon
  // loaded from the file.
  EXPECT_EQ(toolbar_icon(svg).cacheKey(), ours.cacheKey());
  EXPECT_TRUE(toolbar_icon(QString()).isNull());
}

TEST(RecentFiles, NewestFirstAtMostTenAndMissingDropped) {
  QStringList list;
  // The loop runs eleven times for a limit of ten, so f0 falls off the end and f10, added last,
  // comes first.
  for (int i = 0; i <= MAX_RECENT_FILES; ++i) list = with_recent_file(list, QString("/docs/f%1.pdf").arg(i));
  ASSERT_EQ(list.size(), MAX_RECENT_FILES);
  EXPECT_EQ(list.first(), "/docs/f10.pdf");
  EXPECT_EQ(list.last(), "/docs/f1.pdf");
  list = with_recent_file(list, "/docs/f5.pdf");
  EXPECT_EQ(list.first(), "/docs/f5.pdf");
  EXPECT_EQ(list.count("/docs/f5.pdf"), 1);
  // F5 enters a full list as a new path and pushes out f1; f5 and f9, which the checks below need,
  // stay.
  list = with_recent_file(list, "/docs/F5.pdf");
  EXPECT_EQ(list.count("/docs/f5.pdf"), 1) << "case differs: separate entries";

  const QString path = make_test_dir("recent") + "/pdf_viewer_recent_files.json";
  ASSERT_TRUE(write_recent_files(path, list));
  auto json = read_json_file(path);
  ASSERT_TRUE(json);
  // All ten entries are in the file although none of them need exist: missing files are dropped on
  // reading, not on writing.
  EXPECT_EQ((*json)["recent_files"].size(), 10u);
  const QSet<QString> existing = {"/docs/f5.pdf", "/docs/f9.pdf"};
  // Existence is passed in as a function, so the test needs no real files under /docs.
  auto exists = [&](const QString& f) { return existing.contains(f); };
  EXPECT_EQ(read_recent_files(path, exists), (QStringList{"/docs/f5.pdf", "/docs/f9.pdf"}));
  bool dropped = false;
  EXPECT_EQ(without_missing_files(list, exists, &dropped).size(), 2);
  EXPECT_TRUE(dropped);

  QString error;
  write_test_file(path, "[1, 2]");
  // Valid JSON with an array at the top is still a bad list: the result is empty and the callback
  // is given a path.
  EXPECT_TRUE(read_recent_files(path, exists, [&](const QString& p) { error = p; }).isEmpty());
  // Writes still queued must land before the test puts new content at the same path, or a late one
  // could replace it.
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  EXPECT_FALSE(error.isEmpty());
  write_test_file(path, "{\"recent_files\": [3, \"/docs/f9.pdf\"]}");
  // The number 3 is skipped by itself; one bad entry does not cost the user the rest of the list.
  EXPECT_EQ(read_recent_files(path, exists), QStringList{"/docs/f9.pdf"});
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  EXPECT_TRUE(read_recent_files(path + ".none", exists).isEmpty());
}

TEST(OpenRules, SourceFormatFilterAndDrops) {
  const struct {
    const char* path;
    const char* format;
  } cases[] = {{"a.EPUB", "epub"}, {"b.md", "md"},     {"c.Markdown", "md"}, {"d.xps", "mupdf"}, {"e.TXT", "mupdf"},
               {"f.webp", "image"}, {"g.pdf", "pdf"}, {"h.docx", "pdf"},    {"i.svg", "mupdf"}};
  // Extensions match in any case. A .docx counts as "pdf", and .svg goes to "mupdf" while .webp is
  // an "image".
  for (const auto& c : cases) EXPECT_EQ(source_format_for_path(c.path), c.format) << c.path;
  // Qt separates the entries of a file dialog filter with two semicolons.
  const QStringList entries = open_dialog_filter().split(";;");
  ASSERT_EQ(entries.size(), 9);
  EXPECT_TRUE(entries.first().startsWith(QString::fromUtf8("支持的文件 (*.pdf *.epub")));
  EXPECT_EQ(entries.last(), QString::fromUtf8("所有文件 (*.*)"));
  const QList<QUrl> urls = {QUrl::fromLocalFile("/x/a.pdf"), QUrl("https://example.com/b.pdf"),
                            QUrl::fromLocalFile("/x/tool.exe"), QUrl::fromLocalFile("/x/c.epub")};
  // The web address is dropped although it ends in .pdf, and the .exe for its extension; the
  // others keep their order.
  EXPECT_EQ(supported_local_files(urls), (QStringList{"/x/a.pdf", "/x/c.epub"}));
}
