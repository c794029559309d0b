// Opening documents into tabs, the recent files, drops and the toolbar sync, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>
#include <QTextCodec>
#include <QTimer>

#include <optional>

#include "convert/conversion_child.h"
#include "core/job_runner.h"
#include "core/json_file.h"
#include "core/pdf_document.h"
#include "core/render_bounds.h"
#include "core/temp_dir.h"
#include "platform/capabilities.h"
#include "ocr/ocr_cache_keys.h"
#include "ocr/ocr_cache_records.h"
#include "ocr/ocr_cache_store.h"
#include "ocr/ocr_controller.h"
#include "shell/after_next_repaint.h"
#include "shell/custom_tab_widget.h"
#include "shell/document_open_queue.h"
#include "shell/open_rules.h"
#include "shell/pdf_viewer.h"
#include "shell/reading_positions.h"
#include "shell/recent_files.h"
#include "shell/toolbar_widgets.h"
#include "support/convert_fixtures.h"
#include "support/fake_user_prompts.h"
#include "support/test_support.h"
#include "view/fast_pixmap_view.h"
#include "view/pdf_page_widget.h"
#include "view/wait_for.h"

namespace {

// Exposes the drop handlers: a synthetic drop without a drag in progress is not routed to them.
struct DropViewer : PDFViewer {
  using PDFViewer::dragEnterEvent;
  using PDFViewer::dropEvent;
};

struct Viewer {
  FakeUserPrompts prompts;
  DropViewer w;
  std::vector<RecordedMessage>& messages = prompts.messages;
  Viewer() {
    prompts.parent_widget = &w;
    w.use_prompts(prompts);
    EPUB_SUPPORT = true;  // MuPDF is linked in; the start-up probe does not run in tests
    w.resize(1400, 900);
    w.show();
  }
  // Opens through the window's road and waits until the opening is over (it runs on a job).
  void open(const QString& path) {
    w.open_pdf_file(path);
    EXPECT_TRUE(pump_until([&] { return !w.is_opening(); }, 120000)) << path.toStdString();
  }
  int document_tabs() const {
    int n = 0;
    for (int i = 0; i < w.tabs()->count(); ++i) n += qobject_cast<PDFPageWidget*>(w.tabs()->widget(i)) != nullptr;
    return n;
  }
};

QString pdf_with_pages(const QString& name, int pages) {
  std::vector<TestPdfPage> list(static_cast<size_t>(pages));
  for (auto& p : list) p.rects.push_back({100, 100, 300, 400, QColor(200, 30, 30)});
  return write_test_pdf(make_test_dir("open") + "/" + name, list);
}

}  // namespace

TEST(OpenDocuments, PdfOpensIntoItsTabAndSyncsTheToolbar) {
  Viewer v;
  // Start page: document controls off, AI and open on, "/ 0".
  EXPECT_FALSE(v.w.toolbar().play_btn->isEnabled());
  EXPECT_FALSE(v.w.toolbar().page_spinbox->isEnabled());
  EXPECT_TRUE(v.w.ai_toolbar_button()->isEnabled());
  EXPECT_TRUE(v.w.toolbar().open_btn->isEnabled());
  EXPECT_EQ(v.w.toolbar().total_pages_label->text(), "/ 0");
  EXPECT_EQ(v.w.toolbar().zoom_combo->count(), 20);
  EXPECT_EQ(v.w.toolbar().zoom_combo->currentText(), QString::fromUtf8("适应高度"));

  const QString path = pdf_with_pages("three.pdf", 3);
  v.open(path);
  ASSERT_TRUE(v.messages.empty()) << v.messages.front().text.toStdString();
  ASSERT_EQ(v.w.tabs()->count(), 1) << "the start page is gone";
  EXPECT_EQ(v.w.tabs()->tabText(0), "three.pdf");
  EXPECT_TRUE(v.w.tabs()->tabBar()->isVisible());
  PDFPageWidget* page = v.w.get_current_pdf_widget();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(v.w.toolbar().total_pages_label->text(), "/ 3");
  EXPECT_EQ(v.w.toolbar().page_spinbox->maximum(), 3);
  EXPECT_EQ(v.w.toolbar().page_spinbox->value(), 1);
  EXPECT_TRUE(v.w.toolbar().play_btn->isEnabled());
  EXPECT_TRUE(v.w.toolbar().zoom_combo->isEnabled());
  EXPECT_TRUE(v.w.has_open_file(QFileInfo(path).absoluteFilePath()));
  EXPECT_EQ(v.w.recent_file_list().value(0), QFileInfo(path).absoluteFilePath());
  EXPECT_EQ(page->page_bar()->maximum(), 2);
  // The page shows: the label holds a rendered image with the red square in it, rendered off
  // the GUI thread.
  ASSERT_TRUE(pump_until([&] { return !page->shown_pixmap().isNull(); }, 30000));
  const QImage shown = page->shown_pixmap().toImage();
  ASSERT_FALSE(shown.isNull());
  EXPECT_EQ(QColor(shown.pixel(shown.width() / 3, shown.height() / 2)).red(), 200);

  // The page box navigates; the sync itself does not.
  v.w.toolbar().page_spinbox->setValue(2);
  EXPECT_EQ(page->view().current_page, 1);

  // Opening it again makes its tab current; no second tab.
  v.open(path);
  EXPECT_EQ(v.document_tabs(), 1);

  // Closing the last tab brings the start page and the disabled controls back.
  v.w.tabs()->close_tab(0);
  EXPECT_EQ(v.w.get_current_pdf_widget(), nullptr);
  EXPECT_FALSE(v.w.toolbar().play_btn->isEnabled());
  EXPECT_EQ(v.w.toolbar().total_pages_label->text(), "/ 0");
}

TEST(OpenDocuments, BadRequestsGiveTheirMessagesAndNoTab) {
  Viewer v;
  const QString dir = make_test_dir("bad_open");
  const struct {
    QString path;
    const char* title;
    MessageKind kind;
  } cases[] = {
      {QString(), "无效文件", MessageKind::Warning},
      {write_test_file(dir + "/letter.docx", "PK not really"), "不支持的类型", MessageKind::Warning},
      {write_test_file(dir + "/broken.pdf", "%PDF-1.7 garbage"), "错误", MessageKind::Critical},
      {write_test_file(dir + "/broken.epub", "not a zip"), "转换失败", MessageKind::Critical},
  };
  for (const auto& c : cases) {
    v.messages.clear();
    v.open(c.path);
    ASSERT_EQ(v.messages.size(), 1u) << c.title;
    EXPECT_EQ(v.messages[0].title, QString::fromUtf8(c.title));
    EXPECT_EQ(v.messages[0].kind, c.kind) << c.title;
    EXPECT_EQ(v.document_tabs(), 0);
    EXPECT_TRUE(!v.w.is_opening());
  }
  EXPECT_EQ(v.messages.back().text.left(15), QString::fromUtf8("无法将EPUB转换为PDF：\n").left(15));
}

TEST(OpenDocuments, ConvertedFormatsKeepTheirOwnIdentity) {
  Viewer v;
  const QString dir = make_test_dir("convert_open");
  const QString epub = write_test_epub(dir + "/book.epub", {QString::fromUtf8("<p>第一章 Chapter one</p>")});
  QTextCodec* gb = QTextCodec::codecForName("GB18030");
  const QString txt = write_test_file(dir + "/notes.txt", gb->fromUnicode(QString::fromUtf8("简体中文文本\n第二行\n")));
  v.open(epub);
  v.open(txt);
  ASSERT_TRUE(v.messages.empty()) << v.messages.front().text.toStdString();
  ASSERT_EQ(v.document_tabs(), 2);
  PDFPageWidget* page = v.w.get_current_pdf_widget();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->document()->filepath, QFileInfo(txt).absoluteFilePath());
  EXPECT_EQ(page->document()->source_format, "mupdf");
  EXPECT_NE(page->document()->loaded_path, page->document()->filepath);
  EXPECT_EQ(v.w.tabs()->tabText(1), "notes.txt");
  EXPECT_EQ(v.w.recent_file_list().first(), QFileInfo(txt).absoluteFilePath());

  // An image: converted on open, its copy deleted when the tab closes, and a second open of
  // the same image makes no new copy.
  QImage img(80, 60, QImage::Format_RGB32);
  img.fill(Qt::blue);
  const QString png = dir + "/pic.png";
  img.save(png);
  v.open(png);
  PDFPageWidget* pic = v.w.get_current_pdf_widget();
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->document()->source_format, "image");
  const QString copy = pic->document()->loaded_path;
  const QString copy_dir = QFileInfo(copy).absolutePath();
  const int copies_before = QDir(copy_dir).entryList(QDir::Files).size();
  v.open(png);
  EXPECT_EQ(QDir(copy_dir).entryList(QDir::Files).size(), copies_before);
  v.w.tabs()->close_tab(v.w.tabs()->currentIndex());
  EXPECT_FALSE(QFileInfo::exists(copy));
}

TEST(OpenDocuments, ElevenOpensLeaveTenRecentFilesOnDisk) {
  Viewer v;
  QStringList paths;
  for (int i = 0; i <= MAX_RECENT_FILES; ++i) paths << pdf_with_pages(QString("doc%1.pdf").arg(i), 1);
  for (const QString& p : paths) v.open(p);
  ASSERT_EQ(v.w.recent_file_list().size(), MAX_RECENT_FILES);
  EXPECT_EQ(v.w.recent_file_list().first(), QFileInfo(paths.last()).absoluteFilePath());
  auto json = read_json_file(recent_files_path());
  ASSERT_TRUE(json);
  ASSERT_EQ((*json)["recent_files"].size(), static_cast<size_t>(MAX_RECENT_FILES));
  EXPECT_EQ(QString::fromStdString((*json)["recent_files"][0].get<std::string>()), QFileInfo(paths.last()).absoluteFilePath());
  // A recent file that has gone shows "文件不存在" and leaves the list.
  QFile::remove(paths[5]);
  v.w.open_recent_file(QFileInfo(paths[5]).absoluteFilePath());
  ASSERT_FALSE(v.messages.empty());
  EXPECT_EQ(v.messages.back().title, QString::fromUtf8("文件不存在"));
  EXPECT_FALSE(v.w.recent_file_list().contains(QFileInfo(paths[5]).absoluteFilePath()));
}

TEST(OpenDocuments, DroppedSupportedFilesOpenAndOthersAreSkipped) {
  Viewer v;
  const QString a = pdf_with_pages("drop_a.pdf", 1);
  const QString b = pdf_with_pages("drop_b.pdf", 2);
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile("/x/tool.exe"), QUrl::fromLocalFile(b)});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  v.w.dragEnterEvent(&enter);
  EXPECT_TRUE(enter.isAccepted());
  QMimeData none;
  none.setUrls({QUrl::fromLocalFile("/x/tool.exe")});
  QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &none, Qt::LeftButton, Qt::NoModifier);
  v.w.dragEnterEvent(&refused);
  EXPECT_FALSE(refused.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  v.w.dropEvent(&drop);
  EXPECT_TRUE(drop.isAccepted());
  // Opened one after the other, 300 ms apart.
  ASSERT_TRUE(wait_for([&] { return v.document_tabs() == 2; }, 5000)) << v.document_tabs();
  EXPECT_TRUE(v.messages.empty());
}

TEST(OpenDocuments, NarrowWindowHidesTheReadAloudControls) {
  Viewer v;
  v.w.resize(1220, 800);
  QApplication::processEvents();
  v.w.refresh_compact_toolbar();
  EXPECT_FALSE(v.w.toolbar().rate_slider->isVisible());
  EXPECT_FALSE(v.w.toolbar().voice_combo->isVisible());
  // One pixel wider, the strip's fixed controls alone still need more room than the window
  // has: they stay hidden rather than being drawn over each other.
  v.w.resize(1221, 800);
  QApplication::processEvents();
  v.w.refresh_compact_toolbar();
  EXPECT_FALSE(v.w.toolbar().rate_slider->isVisible());
  EXPECT_FALSE(v.w.toolbar().progress_time_label->isVisible());
  // Where the whole strip fits, all seven show.
  v.w.resize(1600, 800);
  QApplication::processEvents();
  v.w.refresh_compact_toolbar();
  EXPECT_TRUE(v.w.toolbar().rate_slider->isVisible());
  EXPECT_TRUE(v.w.toolbar().progress_time_label->isVisible());
  EXPECT_TRUE(v.w.toolbar().voice_combo->isVisible());
}

TEST(OpenDocuments, WindowClosedDuringAConversionStopsTheOpenCleanly) {
  Viewer v;
  const QString epub = write_test_epub(make_test_dir("close_during") + "/book.epub", {"<p>one</p>", "<p>two</p>"});
  // The conversion runs on a job while the window goes on; the close lands then.
  QTimer::singleShot(0, &v.w, [&] { v.w.close(); });
  v.open(epub);
  EXPECT_EQ(v.document_tabs(), 0);
  EXPECT_TRUE(!v.w.is_opening());
  // The job ends (its child is stopped) and what it answers is dropped.
  EXPECT_TRUE(pump_until([] { return JobRunner::instance().running_count() == 0; }, 30000));
  QTest::qWait(50);
  EXPECT_EQ(v.document_tabs(), 0);
  EXPECT_TRUE(v.messages.empty());
}

TEST(OpenDocuments, SecondOpeningOfADocumentStillConvertingWaitsForTheFirstAndConvertsNothing) {
  Viewer v;
  const QString dir = make_test_dir("open_twice");
  const QString xps = write_test_xps(dir + "/twice.xps", std::vector<std::pair<double, double>>(4, {595.0, 842.0}));
  const QString abs = QFileInfo(xps).absoluteFilePath();
  QDir(olven_temp_path(QString::fromLatin1(MUPDF_CACHE_DIR_NAME))).removeRecursively();  // so it converts
  // Every conversion child started leaves a line in the log.
  const QString log = dir + "/children.log";
  const QString child = write_test_file(dir + "/child.sh", "#!/bin/sh\necho started >> '" + log.toUtf8() + "'\nexec '" +
                                                               QFile::encodeName(conversion_child_program()) + "' \"$@\"\n");
  QFile::setPermissions(child, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("OLVEN_CONVERT_CHILD", QFile::encodeName(child));
  int first_done = 0, second_done = 0;
  v.w.open_pdf_file(xps, [&] { ++first_done; });
  ASSERT_TRUE(v.w.is_opening());
  // While it converts the window goes on: the second request finishes with the first.
  v.w.open_pdf_file(xps, [&] { ++second_done; });
  EXPECT_EQ(second_done, 0);
  const bool ended = pump_until([&] { return !v.w.is_opening(); }, 120000);
  qunsetenv("OLVEN_CONVERT_CHILD");
  ASSERT_TRUE(ended);
  QFile started(log);
  ASSERT_TRUE(started.open(QIODevice::ReadOnly));
  EXPECT_EQ(started.readAll().count("started"), 1);
  EXPECT_EQ(first_done, 1);
  EXPECT_EQ(second_done, 1);
  EXPECT_EQ(v.document_tabs(), 1);
  ASSERT_NE(v.w.find_pdf_widget_by_filepath(abs), nullptr);
  EXPECT_TRUE(v.messages.empty());
}

TEST(OpenDocuments, OpeningAndSwitchingTabsLoadTheOcrCache) {
  Viewer v;
  const QString a = pdf_with_pages("ocr_a.pdf", 1);
  const QString b = pdf_with_pages("ocr_b.pdf", 1);
  const QString a_abs = QFileInfo(a).absoluteFilePath();
  {
    OcrCacheState earlier;  // an earlier run left this document's cache file
    const QString key = build_ocr_cache_key(a_abs, 0, "local", 264, false, false);
    earlier.store_record(a_abs, key, build_ocr_cache_record(QString::fromUtf8("早前识别的文字")));
    ASSERT_TRUE(earlier.save_cache_file(a_abs, QString()));
  }
  EXPECT_FALSE(v.w.ocr_controller().is_cache_in_memory(a));
  v.open(a);
  EXPECT_TRUE(v.w.ocr_controller().is_cache_in_memory(QFileInfo(a).absoluteFilePath()));
  EXPECT_TRUE(v.w.ocr_controller().ocr_cache().fingerprint_for(a_abs).has_value());
  v.open(b);
  EXPECT_TRUE(v.w.ocr_controller().is_cache_in_memory(QFileInfo(b).absoluteFilePath())) << "an empty map: no file yet";

  // Back on A's tab its cache is in memory already: the file is not read again.
  const QString later_key = build_ocr_cache_key(a_abs, 0, "cloud", 264, false, false);
  {
    OcrCacheState elsewhere;
    elsewhere.load_cache_file(a_abs, QString());
    elsewhere.store_record(a_abs, later_key, build_ocr_cache_record(QString::fromUtf8("后来写入的文字")));
    ASSERT_TRUE(elsewhere.save_cache_file(a_abs, QString()));
  }
  v.w.tabs()->setCurrentWidget(v.w.find_pdf_widget_by_filepath(a_abs));
  ASSERT_EQ(v.w.current_document()->filepath, a_abs);
  EXPECT_FALSE(v.w.ocr_controller().ocr_cache().lookup_entry(a_abs, later_key));
}

// Before, the opening decided the OCR switch on the GUI thread before the page widget existed,
// reading up to 40 pages' text layers first: the first page waited for all of them.
// A start's first document loads while the window is built; nothing of it shows until its
// opening comes, which then shows that load, its failure told only then. The start page waits
// with its guide until then: the document takes its place, or the guide comes with the refusal.
TEST(OpenDocuments, StartDocumentLoadedAheadShowsOnlyAtItsOpening) {
  const QString dir = make_test_dir("open_ahead");
  std::vector<TestPdfPage> three(3);
  for (auto& p : three) p.rects.push_back({100, 100, 300, 400, QColor(200, 30, 30)});
  const QString good = write_test_pdf(dir + "/ahead.pdf", three);
  const QString broken = write_test_file(dir + "/broken.pdf", "%PDF-1.7 garbage");
  struct {
    QString path;
    int pages;  // 0: refused
  } cases[] = {{good, 3}, {broken, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    FakeUserPrompts prompts;
    PDFViewer w(QStringList{c.path});
    prompts.parent_widget = &w;
    w.use_prompts(prompts);
    w.resize(1400, 900);
    w.show();
    ASSERT_TRUE(pump_until([&] { return w.is_loaded_ahead(c.path); }, 120000));
    QTest::qWait(100);
    EXPECT_TRUE(prompts.messages.empty());
    EXPECT_EQ(w.get_current_pdf_widget(), nullptr);
    EXPECT_EQ(w.tabs()->count(), 1) << "the start page alone";
    EXPECT_EQ(w.tabs()->widget(0)->findChild<QLabel*>(QStringLiteral("startPageTitle")), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no progress window";
    // What the opening shows is what was loaded: the file changed since is not read again.
    if (c.pages) write_test_pdf(c.path, std::vector<TestPdfPage>(5));
    bool finished = false;
    w.open_pdf_file(c.path, [&] { finished = true; });
    ASSERT_TRUE(pump_until([&] { return finished && !w.is_opening(); }, 30000));
    if (c.pages) {
      ASSERT_NE(w.get_current_pdf_widget(), nullptr);
      EXPECT_EQ(w.get_current_pdf_widget()->document()->get_page_count(), c.pages);
      EXPECT_TRUE(prompts.messages.empty());
    } else {
      EXPECT_EQ(w.get_current_pdf_widget(), nullptr);
      ASSERT_EQ(prompts.messages.size(), 1u);
      EXPECT_EQ(prompts.messages[0].title, QString::fromUtf8("错误"));
      ASSERT_EQ(w.tabs()->count(), 1);
      EXPECT_NE(w.tabs()->widget(0)->findChild<QLabel*>(QStringLiteral("startPageTitle")), nullptr);
    }
  }
}

// A start's first document, loaded ahead, has its first page drawn on a job while it waits for
// its opening, at the size its tab will get; the opening shows that picture through the view's
// own cache, without a render of its own. A window resized meanwhile draws its page afresh.
TEST(OpenDocuments, StartDocumentsFirstPageDrawnAheadIsShownAtItsOpening) {
  const QString dir = make_test_dir("drawn_ahead");
  std::vector<TestPdfPage> pages(3);
  for (auto& p : pages) p.rects.push_back({100, 100, 300, 400, QColor(30, 30, 200)});
  pages[0].rects.push_back({50, 600, 200, 80, QColor(20, 160, 20)});
  const QString path = write_test_pdf(dir + "/drawn.pdf", pages);
  struct {
    const char* name;
    QSize window;
    std::optional<QSize> resized_before_opening;
  } cases[] = {
      {"the usual window", QSize(1480, 700), std::nullopt},
      {"a tall narrow window", QSize(720, 1100), std::nullopt},
      {"resized before the opening", QSize(1400, 900), QSize(1100, 760)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserPrompts prompts;
    PDFViewer w(QStringList{path});
    prompts.parent_widget = &w;
    w.use_prompts(prompts);
    w.resize(c.window);
    w.show();
    ASSERT_TRUE(pump_until([&] { return w.is_first_page_drawn_ahead(path); }, 120000));
    if (c.resized_before_opening) {
      w.resize(*c.resized_before_opening);
      ASSERT_TRUE(pump_until([&] { return w.size() == *c.resized_before_opening; }, 5000));
    }
    const QSize expected_page_size = w.tabs()->page_size_with_tab_bar();
    bool finished = false;
    w.open_pdf_file(path, [&] { finished = true; });
    PDFPageWidget* page = w.get_current_pdf_widget();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->size(), expected_page_size) << "the tab's page as foreseen";
    if (c.resized_before_opening) {
      ASSERT_TRUE(pump_until([&] { return !page->paged_render_pending() && !page->shown_pixmap().isNull(); }, 30000));
      EXPECT_EQ(page->pdfium_render_count(), 1) << "a picture of the old size is not shown";
    } else {
      EXPECT_FALSE(page->paged_render_pending());
      EXPECT_FALSE(page->shown_pixmap().isNull()) << "shown in the opening's own turn";
      EXPECT_EQ(page->pdfium_render_count(), 0) << "the view drew nothing itself";
    }
    ASSERT_TRUE(pump_until([&] { return finished && !w.is_opening(); }, 30000));
    // The very picture the view draws for itself.
    const QImage shown = page->shown_pixmap().toImage();
    page->drop_render_caches();
    page->render_page();
    ASSERT_TRUE(pump_until([&] { return !page->paged_render_pending(); }, 30000));
    EXPECT_EQ(page->shown_pixmap().toImage(), shown);
    EXPECT_TRUE(prompts.messages.empty());
  }
}

// An opening that comes while the first page is still being drawn ahead takes that drawing
// over as the view's own request: the page lands once, as the view would draw it.
TEST(OpenDocuments, AnOpeningWhileItsFirstPageIsStillDrawnTakesTheDrawingOver) {
  const QString dir = make_test_dir("drawing_ahead");
  TestPdfPage heavy;
  // Enough small fills that the drawing takes a while.
  for (int i = 0; i < 60000; ++i)
    heavy.rects.push_back({double(i % 300) * 2, double(i / 300 % 390) * 2, 1.5, 1.5, QColor(i % 200, 40, 90)});
  const QString path = write_test_pdf(dir + "/heavy.pdf", {heavy, TestPdfPage{}});
  FakeUserPrompts prompts;
  PDFViewer w(QStringList{path});
  prompts.parent_widget = &w;
  w.use_prompts(prompts);
  w.resize(1480, 700);
  w.show();
  ASSERT_TRUE(pump_until([&] { return w.is_loaded_ahead(path); }, 120000));
  ASSERT_FALSE(w.is_first_page_drawn_ahead(path)) << "still drawing when the opening comes";
  const int same_turn = paged_render_same_turn_ms();
  // Any job started from here on has a later id than the drawing started ahead.
  const JobId marker = JobRunner::instance().start<int>(
      JobKind::Other, &w, [](JobContext&) { return 0; }, JobHandlers<int>{});
  set_paged_render_same_turn_ms(0);  // the view does not wait in the opening's turn
  bool finished = false;
  w.open_pdf_file(path, [&] { finished = true; });
  set_paged_render_same_turn_ms(same_turn);
  PDFPageWidget* page = w.get_current_pdf_widget();
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->paged_render_pending()) << "waiting for the drawing it took over";
  EXPECT_NE(page->paged_render_job(), 0u);
  EXPECT_LT(page->paged_render_job(), marker) << "the drawing started ahead, not one of its own";
  ASSERT_TRUE(pump_until([&] { return !page->paged_render_pending() && !page->shown_pixmap().isNull(); }, 60000));
  EXPECT_EQ(page->pdfium_render_count(), 1) << "drawn once";
  ASSERT_TRUE(pump_until([&] { return finished && !w.is_opening(); }, 30000));
  const QImage shown = page->shown_pixmap().toImage();
  page->drop_render_caches();
  page->render_page();
  ASSERT_TRUE(pump_until([&] { return !page->paged_render_pending(); }, 60000));
  EXPECT_EQ(page->shown_pixmap().toImage(), shown);
  EXPECT_TRUE(prompts.messages.empty());
}

TEST(OpenDocuments, FirstPageWaitedForTheOcrSwitchDecision) {
  Viewer v;
  const QString scan = pdf_with_pages("ocr_decided_later.pdf", 60);  // no text layer: OCR turns on
  const QString abs = QFileInfo(scan).absoluteFilePath();
  OcrController& ocr = v.w.ocr_controller();
  std::optional<bool> decided_when_shown, decided_when_drawn, ocr_on_when_shown;
  // The page widget comes when the opening's job has loaded the document: watched from then.
  QObject::connect(v.w.tabs(), &QTabWidget::currentChanged, v.w.tabs(), [&] {
    PDFPageWidget* shown = v.w.find_pdf_widget_by_filepath(abs);
    if (!shown || decided_when_shown) return;
    decided_when_shown = ocr.remembered_document_switch(abs).has_value();
    ocr_on_when_shown = ocr.ocr_enabled();
    QObject::connect(shown, &PDFPageWidget::view_changed, shown, [&](ViewChanges changes) {
      if ((changes & ViewChangeRedrawn) && !decided_when_drawn)
        decided_when_drawn = ocr.remembered_document_switch(abs).has_value();
    });
  });
  v.open(scan);
  EXPECT_EQ(decided_when_shown, std::optional<bool>(false)) << "nothing is decided when the tab comes";
  EXPECT_EQ(ocr_on_when_shown, std::optional<bool>(false));
  PDFPageWidget* page = v.w.find_pdf_widget_by_filepath(abs);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(pump_until([&] { return ocr.remembered_document_switch(abs).has_value(); }, 30000));
  EXPECT_EQ(decided_when_drawn, std::optional<bool>(false)) << "the page is drawn before the switch is decided";
  EXPECT_TRUE(ocr.ocr_enabled());
}

// Before, the opening read the document's cache file twice: once on the change of tab and
// once more after it.
TEST(OpenDocuments, OpeningReadsTheOcrCacheFileOnce) {
  Viewer v;
  const QString a = pdf_with_pages("ocr_once.pdf", 2);
  const QString a_abs = QFileInfo(a).absoluteFilePath();
  {
    OcrCacheState earlier;
    earlier.store_record(a_abs, build_ocr_cache_key(a_abs, 0, "local", 264, false, false),
                         build_ocr_cache_record(QString::fromUtf8("早前识别的文字")));
    ASSERT_TRUE(earlier.save_cache_file(a_abs, QString()));
  }
  const int before = v.w.ocr_controller().ocr_cache().cache_file_reads();
  v.open(a);
  EXPECT_EQ(v.w.ocr_controller().ocr_cache().cache_file_reads() - before, 1);
  EXPECT_TRUE(v.w.ocr_controller().ocr_cache().lookup_entry(a_abs, build_ocr_cache_key(a_abs, 0, "local", 264, false, false)));
  // Closing the tab keeps the map; opening the document again merges the file once more.
  v.w.tabs()->close_tab(v.w.tabs()->currentIndex());
  v.open(a);
  EXPECT_EQ(v.w.ocr_controller().ocr_cache().cache_file_reads() - before, 2);
}

TEST(OpenDocuments, ReopenedDocumentComesBackWhereItWasLeft) {
  const QString path = pdf_with_pages("positions.pdf", 6);
  {
    Viewer v;
    v.open(path);
    PDFPageWidget* page = v.w.get_current_pdf_widget();
    ASSERT_NE(page, nullptr);
    page->goto_page(PageNumber(4));
    ASSERT_EQ(page->view().current_page, 3);
    v.w.tabs()->close_tab(v.w.tabs()->currentIndex());
    auto json = read_json_file(v.w.reading_positions_path());
    ASSERT_TRUE(json) << "closing the tab writes the positions";
    EXPECT_EQ((*json)["version"], READING_POSITIONS_VERSION);
  }
  Viewer again;  // a new window reads the file at start-up
  again.open(path);
  PDFPageWidget* page = again.w.get_current_pdf_widget();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->view().current_page, 3);
  EXPECT_EQ(again.w.toolbar().page_spinbox->value(), 4);
  // Later windows of this test program start without it.
  QFile::remove(again.w.reading_positions_path());
}

TEST(OpenDocuments, QueuedOpeningsRunInTurnEvenWhenOneRunsANestedEventLoop) {
  // Before, each document had its own timer, and a later one fired inside the nested event
  // loop of an earlier document's conversion.
  QStringList started, finished;
  std::vector<qint64> start_ms;
  QElapsedTimer clock;
  clock.start();
  DocumentOpenQueue queue(
      [&](const QString& path) {
        started << path;
        start_ms.push_back(clock.elapsed());
        if (path == "slow") {  // a conversion that lets the event loop run for a while
          QEventLoop loop;
          QTimer::singleShot(3 * MULTI_OPEN_INTERVAL_MS, &loop, &QEventLoop::quit);
          loop.exec();
        }
        finished << path;
      },
      MULTI_OPEN_INTERVAL_MS);
  queue.enqueue({"slow", "a", "b"});
  // More requests while the first is still converting go behind it.
  QTimer::singleShot(MULTI_OPEN_INTERVAL_MS, [&] { queue.enqueue({"late"}); });
  ASSERT_TRUE(wait_for([&] { return !queue.busy(); }, 10000));
  EXPECT_EQ(started, QStringList({"slow", "a", "b", "late"}));
  EXPECT_EQ(finished, started);
  ASSERT_EQ(start_ms.size(), 4u);
  EXPECT_GE(start_ms[1] - start_ms[0], 3 * MULTI_OPEN_INTERVAL_MS - 20);  // after the slow one finished
  for (size_t i = 2; i < start_ms.size(); ++i) EXPECT_GE(start_ms[i] - start_ms[i - 1], MULTI_OPEN_INTERVAL_MS - 20);
}

TEST(OpenDocuments, SeveralDocumentsThatConvertOpenIntoTabsInTheOrderGiven) {
  Viewer v;
  const QString dir = make_test_dir("open_in_order");
  // Rasterising A4 pages lets the event loop run between pages for longer than the 300 ms
  // between openings.
  const QString xps = write_test_xps(dir + "/e_pages.xps", std::vector<std::pair<double, double>>(8, {595.0, 842.0}));
  const QString epub = write_test_epub(dir + "/c_book.epub", {"<p>A short book.</p>"});
  const QString pdf = pdf_with_pages("a_first.pdf", 1);
  const QString md = write_test_file(dir + "/d_notes.md", "# Notes\n\nSome text.\n");
  const QString cbz = write_test_cbz(dir + "/b_comic.cbz", {Qt::red, Qt::green});
  v.w.open_pdf_files_staggered({xps, pdf, epub, md, cbz});
  ASSERT_TRUE(wait_for([&] { return v.document_tabs() == 5; }, 60000)) << v.document_tabs();
  ASSERT_TRUE(v.messages.empty()) << v.messages.front().text.toStdString();
  QStringList titles;
  for (int i = 0; i < v.w.tabs()->count(); ++i) titles << v.w.tabs()->tabText(i);
  EXPECT_EQ(titles.join(" | ").toStdString(), "e_pages.xps | a_first.pdf | c_book.epub | d_notes.md | b_comic.cbz");
  EXPECT_EQ(v.w.tabs()->tabText(v.w.tabs()->currentIndex()), "b_comic.cbz");
}

// What waits for a tab's first painted picture: it runs once the view shows a picture, and a
// view closed before it ever painted takes the waiter along instead of leaving it on the window.
TEST(AfterNextRepaint, RunsOnceThePictureIsPaintedAndGoesWithAViewThatNeverPainted) {
  for (const bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "closed before painting" : "painted");
    QWidget window;
    window.resize(200, 200);
    auto* view = new FastPixmapView(QString(), &window);
    view->resize(100, 100);
    window.show();
    int runs = 0;
    QPointer<QObject> waiter = new AfterNextRepaint(&window, [&runs] { ++runs; }, view);
    view->repaint();  // no picture yet: not what it waits for
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0);
    ASSERT_FALSE(waiter.isNull());
    if (close_first) {
      delete view;
      EXPECT_TRUE(waiter.isNull());
      QCoreApplication::processEvents();
      EXPECT_EQ(runs, 0);
      continue;
    }
    QPixmap picture(50, 50);
    picture.fill(Qt::white);
    view->setPixmap(picture);
    view->repaint();
    EXPECT_TRUE(pump_until([&] { return runs == 1 && waiter.isNull(); }, 5000));
    view->repaint();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
  }
}
