// Reading positions: the document key, the file's form, the restore rules, reading odd files,
// and a record-save-load-restore round trip through the main window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>

#include <QElapsedTimer>

#include <algorithm>
#include <memory>
#include <thread>

#include "core/pdf_document.h"
#include "core/queued_write.h"
#include "readaloud/readaloud_controller.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"
#include "shell/reading_positions.h"
#include "support/fsync_threads.h"
#include "support/test_support.h"
#include "view/custom_scroll_area.h"
#include "view/pdf_page_widget.h"
#include "support/view_edit.h"

namespace {

OrderedJson parse(const char* text) { return OrderedJson::parse(text); }

// Reads the disk directly, past any queued write. A file that cannot be opened and an empty one
// both give an empty array, so callers check for content before comparing.
QByteArray read_all(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// Builds the tab by hand, so that a test decides itself when a position is restored. The load is
// checked with EXPECT because the fatal ASSERT form cannot be used in a function that returns a
// value. The tab widget takes over the page, so callers must not delete it.
PDFPageWidget* add_tab(PDFViewer& w, const QString& path) {
  auto doc = std::make_shared<PDFDocument>(path);
  EXPECT_TRUE(doc->load_pdf());
  auto* page = new PDFPageWidget(doc, &w);
  const int index = w.tabs()->addTab(page, doc->filename);
  w.tabs()->tabBar()->show();
  w.tabs()->setCurrentIndex(index);
  return page;
}

std::vector<TestPdfPage> pages(int n) {
  TestPdfPage p;
  p.width = 300;
  p.height = 400;
  return std::vector<TestPdfPage>(static_cast<size_t>(n), p);
}

}  // namespace

// Different spellings of one path have to share one entry, so case, ".", ".." and doubled slashes
// disappear from the key. An empty path stays empty and is not resolved to the current folder.
TEST(ReadingPositions, KeyIsTheAbsoluteNormalisedPathLowerCased) {
  const struct {
    QString path, key;
  } cases[] = {
      {"/Books/Novel.PDF", "/books/novel.pdf"},
      {"/books/./sub/../Novel.pdf", "/books/novel.pdf"},
      {"//books//novel.pdf", "/books/novel.pdf"},
      {"/书架/第一册.PDF", "/书架/第一册.pdf"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_position_key(c.path), c.key) << c.path.toStdString();
  // A relative path is resolved against the working directory, and that part is lower-cased along
  // with the rest.
  EXPECT_EQ(reading_position_key("Rel/Doc.pdf"), (QDir::currentPath() + "/rel/doc.pdf").toLower());
  PDFViewer w;
  EXPECT_EQ(w.reading_position_key_of("/A/b.pdf"), w.reading_position_key_of("/a/B.pdf"));
}

// The text is compared in full, so key order, indentation and the written null belong to the
// format. The map key is lower-cased while filepath keeps the spelling it was opened with.
TEST(ReadingPositions, FileFormKeysInOrderWithTimestamp) {
  ReadingPositionRecord r;
  r.filepath = "/Books/Novel.pdf";
  r.page = 7;
  r.vbar = 600;
  r.vbar_max = 1200;
  r.dual = true;
  r.continuous = true;
  r.voice = QStringLiteral("zh-CN-YunxiNeural");
  r.saved_at = "2025-03-01T21:04:05.123456";
  OrderedJson positions = OrderedJson::object();
  positions["/books/novel.pdf"] = make_reading_position_entry(r);
  // With no last voice the key is still written, as null.
  const std::string text = json_dump(make_reading_positions_file(std::nullopt, positions));
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"last_voice\": null,\n"
            "  \"positions\": {\n"
            "    \"/books/novel.pdf\": {\n"
            "      \"filepath\": \"/Books/Novel.pdf\",\n"
            "      \"page\": 7,\n"
            "      \"vbar\": 600,\n"
            "      \"vbar_max\": 1200,\n"
            "      \"mode\": \"continuous\",\n"
            "      \"is_dual_page_mode\": true,\n"
            "      \"is_continuous_page_mode\": true,\n"
            "      \"voice\": \"zh-CN-YunxiNeural\",\n"
            "      \"saved_at\": \"2025-03-01T21:04:05.123456\"\n"
            "    }\n"
            "  }\n"
            "}");
  // Continuous takes precedence over dual: both flags set give "continuous", as in the text above.
  // The mode alone therefore loses the facing pages, which the separate is_dual_page_mode flag
  // preserves.
  EXPECT_EQ(reading_position_mode(true, false), "dual");
  EXPECT_EQ(reading_position_mode(false, false), "single");

  using namespace std::chrono;
  // A time on a whole second is written without a fraction; 42 microseconds are padded to six
  // digits as ".000042". Only the shape of the date is matched, not its value.
  const auto whole = system_clock::from_time_t(1740000000);
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$")
                  .match(reading_position_timestamp(whole))
                  .hasMatch());
  EXPECT_TRUE(reading_position_timestamp(whole + microseconds(42)).endsWith(".000042"));
}

// The page is clamped to 0 up to page_count - 1. Facing pages outside continuous mode start at an
// even index, so 5 becomes 4, while continuous mode keeps 5. The explicit flags override the mode
// text, which is read without regard to case, and values of the wrong type count as absent.
TEST(ReadingPositions, RestoreRules) {
  const struct {
    const char* entry;
    int page_count;
    int page;
    bool dual, continuous;
  } cases[] = {
      {R"({"page": 40})", 30, 29, false, false},                                    // past the end
      {R"({"page": -3})", 30, 0, false, false},
      {R"({"page": 5, "mode": "dual"})", 30, 4, true, false},                       // the pair 4 and 5
      {R"({"page": 5, "is_dual_page_mode": true, "is_continuous_page_mode": true})", 30, 5, true, true},
      {R"({"page": 5, "mode": "dual", "is_dual_page_mode": false})", 30, 5, false, false},  // flags win
      {R"({"page": 3, "mode": "Continuous"})", 30, 3, false, true},
      {R"({"filepath": "/a.pdf", "voice": "v"})", 30, 0, false, false},             // voice-only entry
      {R"({"page": "12", "mode": 7})", 30, 0, false, false},                        // wrong types
      {R"({"page": 1e300})", 30, 29, false, false},
  };
  for (const auto& c : cases) {
    const ReadingPositionRestore plan = reading_position_restore_plan(parse(c.entry), c.page_count);
    EXPECT_EQ(plan.page, c.page) << c.entry;
    EXPECT_EQ(plan.dual, c.dual) << c.entry;
    EXPECT_EQ(plan.continuous, c.continuous) << c.entry;
  }
  EXPECT_EQ(reading_position_restore_plan(parse(R"({"voice": "v"})"), 3).voice, QString("v"));
  // An empty voice is treated as no voice, not as a voice with an empty name.
  EXPECT_FALSE(reading_position_restore_plan(parse(R"({"voice": ""})"), 3).voice.has_value());

  // The saved position is scaled to the present range: 600 of 1200 in a range of 1800 gives 600 /
  // 1200 * 1800 = 900. If either maximum is 0 there is no ratio and the saved value is used
  // unchanged. A saved 0 gives no value at all, which differs from a result of 0.
  const struct {
    int vbar, vbar_max, current_max;
    std::optional<int> value;
  } scroll[] = {
      {600, 1200, 1800, 900},
      {600, 0, 1800, 600},           // no saved maximum: the value as saved
      {600, 1200, 0, 600},
      {0, 1200, 1800, std::nullopt}, // the scroll position is left alone
      {1, 4, 2, 0},                  // 0.5 rounds to even
      {3, 4, 2, 2},                  // 1.5 rounds to even
      {5, 4, 2, 2},
  };
  for (const auto& s : scroll) {
    EXPECT_EQ(restored_scroll_value(s.vbar, s.vbar_max, s.current_max), s.value) << s.vbar << "/" << s.vbar_max;
  }
}

// Content that is valid JSON but has the wrong shape is handled like text that is not JSON: the
// entries end up as an empty object and neither voice changes.
TEST(ReadingPositions, OddFilesGiveTheDefaults) {
  const QString dir = make_test_dir("positions_odd");
  const struct {
    const char* name;
    QByteArray bytes;
  } files[] = {
      {"array", "[1, 2, 3]"},
      {"not_json", "{ this is not json"},
      {"positions_list", R"({"version": 1, "last_voice": "", "positions": [1]})"},
  };
  for (const auto& f : files) {
    PDFViewer w;
    // Both voices are read from this window before loading, because a new window may already have
    // a last voice of its own.
    const QString voice = w.readaloud_controller().current_voice();
    const auto last_voice = w.readaloud_controller().last_voice();
    // The file is redirected before the load, so the test's file is read and not the one in the
    // home folder.
    w.set_reading_positions_file(write_test_file(dir + "/" + f.name + ".json", f.bytes));
    w.load_reading_positions();
    EXPECT_TRUE(w.reading_position_entries().is_object()) << f.name;
    EXPECT_TRUE(w.reading_position_entries().empty()) << f.name;
    EXPECT_EQ(w.readaloud_controller().current_voice(), voice) << f.name;
    EXPECT_EQ(w.readaloud_controller().last_voice(), last_voice) << f.name;
  }
  // The counterpart to the loop: a well-formed file does change the state, and its last voice also
  // becomes the current one.
  PDFViewer w;
  w.set_reading_positions_file(write_test_file(
      dir + "/good.json", R"({"version": 1, "last_voice": "en-US-AriaNeural", "positions": {"/x.pdf": {"page": 2}}})"));
  w.load_reading_positions();
  EXPECT_EQ(w.reading_position_entries().size(), 1u);
  EXPECT_EQ(w.readaloud_controller().current_voice(), "en-US-AriaNeural");
  EXPECT_EQ(w.readaloud_controller().last_voice(), QString("en-US-AriaNeural"));
}

// The first window records and saves a position and is destroyed at the end of its block; a second
// window then knows it only from the file. Facing pages and continuous mode are both on, the
// combination that needs the separate flags.
TEST(ReadingPositions, RecordSaveLoadRestoreRoundTrip) {
  const QString dir = make_test_dir("positions_trip");
  const QString pdf = write_test_pdf(dir + "/Novel.pdf", pages(12));
  const QString file = dir + "/OLVEN_reading_positions.json";
  // Earlier tests of this process leave a last voice in the home folder's file, which a new
  // window takes as its own: this round trip starts from none.
  QFile::remove(QDir::homePath() + "/OLVEN_reading_positions.json");
  {
    PDFViewer w;
    w.set_reading_positions_file(file);
    w.resize(900, 800);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    PDFPageWidget* page = add_tab(w, pdf);
    QApplication::processEvents();
    edit_view(*page, [&](ViewState& v) {
      v.is_dual_page_mode = true;
      v.current_page = 5;
    });
    page->set_continuous_mode();
    // Scrolling to index 5 makes the saved vbar greater than 0. A saved 0 would leave the scroll
    // position alone on restore and prove nothing.
    page->scroll_continuous_to_page(PageIndex(5));
    // The document's own voice (as stored in its entry), not the last voice.
    w.set_reading_position_voice(pdf, "zh-CN-YunxiNeural");
    w.readaloud_controller().restore_document_voice(page->document().get());
    // The voice must not be the last voice yet, otherwise the check after saving would pass
    // without the save having done anything.
    EXPECT_NE(w.readaloud_controller().last_voice(), std::optional<QString>("zh-CN-YunxiNeural"));
    // Remembering updates the entry in the window and saving writes the entries out, so the order
    // matters, and both happen while the page is still open.
    w.remember_reading_position(page);
    w.save_reading_positions();
    // Recorded before the document closes; the voice became the last voice.
    EXPECT_EQ(w.readaloud_controller().last_voice(), QString("zh-CN-YunxiNeural"));
    w.close();
  }
  const auto saved = read_json_file(file);
  ASSERT_TRUE(saved.has_value());
  // A reference into saved, which has to live until the expected scroll value is worked out near
  // the end.
  const OrderedJson& entry = (*saved)["positions"][to_std(reading_position_key(pdf))];
  EXPECT_EQ(entry["filepath"], to_std(pdf));
  EXPECT_EQ(entry["page"], 5);
  EXPECT_EQ(entry["mode"], "continuous");
  EXPECT_GT(entry["vbar"].get<int>(), 0);
  EXPECT_EQ((*saved)["last_voice"], "zh-CN-YunxiNeural");

  PDFViewer w;
  // File, load, tab, restore: the entries must be loaded before a restore can find one for the
  // page.
  w.set_reading_positions_file(file);
  w.load_reading_positions();
  w.resize(900, 800);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  PDFPageWidget* page = add_tab(w, pdf);
  QTest::qWait(50);  // the tab's layout settles, as it has when the opening road restores
  ASSERT_TRUE(w.restore_reading_position(page));
  EXPECT_TRUE(page->view().is_continuous_page_mode);
  EXPECT_TRUE(page->view().is_dual_page_mode);
  EXPECT_EQ(page->view().current_page, 5);
  // In continuous mode the scroll area shows the strip's canvas in place of the single page, and
  // the page bar is hidden.
  EXPECT_EQ(page->scroll_area()->widget(), page->continuous_strip().canvas());
  EXPECT_FALSE(page->page_bar()->isVisible());
  EXPECT_EQ(w.readaloud_controller().current_voice(), "zh-CN-YunxiNeural");
  QApplication::processEvents();
  // The maximum is read after events have run, because it depends on the finished layout. The
  // expected value uses the same ratio as the restore, and nearbyint rounds halves to even in the
  // default rounding mode.
  const int max = page->scroll_area()->verticalScrollBar()->maximum();
  const int expected = static_cast<int>(std::nearbyint(static_cast<double>(entry["vbar"].get<int>()) /
                                                       entry["vbar_max"].get<int>() * max));
  EXPECT_EQ(page->scroll_area()->verticalScrollBar()->value(), expected);

  // A document without an entry is not restored.
  PDFPageWidget* other = add_tab(w, write_test_pdf(dir + "/Other.pdf", pages(2)));
  EXPECT_FALSE(w.restore_reading_position(other));
}

TEST(ReadingPositions, FileIsReplacedByRenameNeverRewrittenInPlace) {
  const QString dir = make_test_dir("positions_atomic");
  PDFViewer w;
  w.set_reading_positions_file(dir + "/OLVEN_reading_positions.json");
  w.save_reading_positions();
  // Saving only queues the write. The test reads the disk itself, so the queue is emptied first.
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  const QByteArray first = read_all(w.reading_positions_path());
  ASSERT_FALSE(first.isEmpty());
  // A reader holding the old file keeps seeing it whole while the new one is written.
  QFile old(w.reading_positions_path());
  // Opened before the second save but read only after it. A rename gives the name to a new file
  // and leaves the open one intact; a rewrite in place would show the new content here.
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  w.set_reading_position_voice("/x.pdf", "v");
  w.save_reading_positions();
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  EXPECT_EQ(old.readAll(), first);
  EXPECT_NE(read_all(w.reading_positions_path()), first);
  // Hidden files are listed too, so a temporary file with a leading dot would be counted.
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary file left behind";
}

// Saving waits until page changes have paused for READING_POSITION_SAVE_DELAY_MS. The window
// learns of each change through update_toolbar_for_current_tab, which the loop calls after
// drawing.
TEST(ReadingPositions, PositionIsSavedSoonAfterThePageStopsChangingNotOnlyAtClose) {
  const QString dir = make_test_dir("positions_soon");
  const QString pdf = write_test_pdf(dir + "/Long.pdf", pages(20));
  PDFViewer w;
  w.set_reading_positions_file(dir + "/OLVEN_reading_positions.json");
  w.resize(900, 800);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  PDFPageWidget* page = add_tab(w, pdf);
  w.update_toolbar_for_current_tab();
  for (int p : {3, 4, 7}) {  // paging on: each change restarts the wait
    edit_view(*page, [&](ViewState& v) { v.current_page = p; });
    page->render_page(QStringLiteral("test"));
    w.update_toolbar_for_current_tab();
    // A quarter of the delay passes after each change, so the check after the loop comes one
    // quarter after the last change and three quarters after the first, before a save is due.
    QTest::qWait(READING_POSITION_SAVE_DELAY_MS / 4);
  }
  EXPECT_FALSE(QFile::exists(w.reading_positions_path())) << "not while the pages still change";
  // No close: a crash from here on keeps the page. Before, only closing the window wrote it.
  ASSERT_TRUE(pump_until([&] { return QFile::exists(w.reading_positions_path()); }, READING_POSITION_SAVE_DELAY_MS * 2));
  const auto saved = read_json_file(w.reading_positions_path());
  ASSERT_TRUE(saved.has_value());
  // The page where the paging stopped is the one kept, not the first one that started the wait.
  EXPECT_EQ((*saved)["positions"][to_std(reading_position_key(pdf))]["page"], 7);
}

// Disk calls are slowed to 300 ms and the threads that rename and sync are recorded. The GUI
// thread has to stay quick and appear in neither record, while reads still return the newest save.
TEST(ReadingPositions, TheWindowsStateSavesLeaveTheDiskToTheWriterAndAReadSeesThemAtOnce) {
  // Beside a saturated disk a rename or a sync took over 500 ms, on the GUI thread.
  const QString dir = make_test_dir("positions_slow_disk");
  PDFViewer w;
  w.set_reading_positions_file(dir + "/OLVEN_reading_positions.json");
  QStringList books;
  // Prepending leaves the list as 4, 3, 2, 1, 0, newest first. The loop below adds books[4 - i],
  // which is 0 up to 4, so the recent files should come back in exactly this order.
  for (int i = 0; i < 5; ++i) books.prepend(write_test_pdf(dir + QStringLiteral("/%1.pdf").arg(i), pages(1)));
  // Earlier writes are finished before the records are cleared and the disk is slowed, so they
  // count neither in the timing nor in the renames.
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  clear_fsync_threads();
  clear_rename_threads();
  set_slow_disk_ms(300);
  QElapsedTimer gui;
  gui.start();
  for (int i = 0; i < 5; ++i) {
    w.set_reading_position_voice(books[4 - i], "zh-CN-YunxiNeural");
    w.save_reading_positions();
    w.add_to_recent_files(books[4 - i]);
  }
  // Measured before any read or wait. Even one slow disk call on this thread would take 300 ms and
  // exceed the 250 ms limit.
  const qint64 gui_ms = gui.elapsed();
  // What the window reads back is the newest save, before the disk has it.
  const auto positions = read_json_file(w.reading_positions_path());
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ((*positions)["positions"].size(), 5u);
  w.load_recent_files();
  EXPECT_EQ(w.recent_file_list(), books);
  // The thread records and the file are complete only once the queue is empty, so the remaining
  // checks come after this. The disk stays slow until then.
  ASSERT_TRUE(finish_queued_atomic_writes(20000));
  set_slow_disk_ms(0);
  EXPECT_LT(gui_ms, 250) << "ten saves against a disk taking 300 ms a call";
  const std::vector<std::thread::id> renames = rename_threads();
  // Without this, the count of 0 below would also hold if no file had been renamed at all.
  EXPECT_FALSE(renames.empty());
  EXPECT_EQ(std::count(renames.begin(), renames.end(), std::this_thread::get_id()), 0)
      << "the GUI thread renamed a file";
  const std::vector<std::thread::id> syncs = fsync_threads();
  EXPECT_EQ(std::count(syncs.begin(), syncs.end(), std::this_thread::get_id()), 0) << "the GUI thread synced a file";
  // A save not yet begun gave way to the newer one: far fewer writes than saves.
  EXPECT_LT(renames.size(), 10u);
  const auto saved = read_json_file(w.reading_positions_path());
  ASSERT_TRUE(saved.has_value());
  // read_all goes to the disk past the queue, so this compares the bytes really written with the
  // newest content.
  EXPECT_EQ(read_all(w.reading_positions_path()), json_file_bytes(*saved)) << "the newest save is on disk";
  EXPECT_EQ((*saved)["positions"].size(), 5u);
}
