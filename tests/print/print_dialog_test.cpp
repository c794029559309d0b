// The print dialog: printers and paper lists from the print support, the live preview and
// its borders, the summary, and the settings it hands to the job.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QCheckBox>
#include <QScreen>
#include <QElapsedTimer>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QPrintDialog>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/job_runner.h"
#include "core/pdfium.h"
#include "print/print_dialog.h"
#include "print_fakes.h"

namespace {

// Copies the entries in list order, duplicates included, so a single comparison checks their
// count, order and text. An empty combo gives an empty list.
QStringList combo_texts(const QComboBox* combo) {
  QStringList out;
  for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
  return out;
}

}  // namespace

TEST(PrintDialog, WithoutPrintersOffersTheDefaultPrinterAndAcceptsWithoutACheck) {
  auto doc = make_print_test_document(QStringLiteral("noprinters"), 3);
  FakePrinterCatalog catalog;
  FakeUserPrompts prompts;
  // A reference rather than a copy, so messages the dialog records later show up through it.
  std::vector<RecordedMessage>& boxes = prompts.messages;
  PrintDialog dialog(nullptr, doc, &catalog, &prompts);
  // The lists arrive after the constructor has returned. An ASSERT, because the combo checks below
  // would otherwise read placeholder entries.
  ASSERT_TRUE(wait_for_printer_lists(dialog));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("PDF打印设置"));
  EXPECT_EQ(combo_texts(dialog.printer_combo), QStringList{DEFAULT_PRINTER_NAME});
  EXPECT_EQ(dialog.paper_size_combo->currentText(), QStringLiteral("A4"));
  EXPECT_EQ(combo_texts(dialog.paper_source_combo).first(), PAPER_SOURCE_AUTO);
  EXPECT_EQ(dialog.paper_source_combo->currentText(), PAPER_SOURCE_AUTO);

  // The default entry names no particular printer, so asking for its properties ends in one
  // message instead of a properties dialog.
  dialog.show_printer_properties();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, QStringLiteral("请先选择一个具体的打印机"));

  const auto settings = dialog.get_print_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->printer_name, DEFAULT_PRINTER_NAME);
  EXPECT_EQ(settings->page_range, PageRange::all());
  EXPECT_EQ(settings->paper_size.id(), QPageSize::A4);
  EXPECT_EQ(boxes.size(), 1u) << "no warning for the default printer";
}

// Paper names are filtered against a kept set, but a printer with none of them shows its whole
// list. Office reports A3, Card, A4 and shows A3, A4; Photo reports only Card and L and shows
// both.
TEST(PrintDialog, ThePrintersOwnListsAndAPrinterChangeResetsPaperAndSource) {
  auto doc = make_print_test_document(QStringLiteral("printers"), 2);
  FakePrinterCatalog catalog;
  catalog.printers = QStringList{QStringLiteral("Office"), QStringLiteral("Photo")};
  catalog.default_printer = QStringLiteral("Photo");
  const QPageSize a4(QPageSize::A4), a3(QPageSize::A3), weird(QSizeF(100, 150), QPageSize::Millimeter, QStringLiteral("Card"));
  catalog.sizes[QStringLiteral("Office")] = {a3, weird, a4};
  catalog.sizes[QStringLiteral("Photo")] = {weird, QPageSize(QSizeF(89, 127), QPageSize::Millimeter, QStringLiteral("L"))};
  // Both trays end up under the same label, so the label alone cannot tell which one was chosen.
  // That is what the settings check below depends on.
  catalog.sources[QStringLiteral("Office")] = {{QStringLiteral("Tray1"), QPrinter::Upper},
                                               {QStringLiteral("Tray10"), QPrinter::Middle}};
  FakeUserPrompts prompts;
  PrintDialog dialog(nullptr, doc, &catalog, &prompts);
  ASSERT_TRUE(wait_for_printer_lists(dialog));

  EXPECT_EQ(dialog.printer_combo->currentText(), QStringLiteral("Photo")) << "the system's default printer";
  EXPECT_EQ(combo_texts(dialog.paper_size_combo), (QStringList{QStringLiteral("Card"), QStringLiteral("L")}))
      << "none of the kept names: all of the printer's sizes";
  // Photo has no entry in catalog.sources, which is what brings up the six fallback entries.
  EXPECT_EQ(combo_texts(dialog.paper_source_combo).size(), 6) << "no sources reported: the fallback list";

  dialog.printer_combo->setCurrentText(QStringLiteral("Office"));
  ASSERT_TRUE(wait_for_printer_lists(dialog));
  EXPECT_EQ(combo_texts(dialog.paper_size_combo), (QStringList{QStringLiteral("A3"), QStringLiteral("A4")}));
  EXPECT_EQ(dialog.paper_size_combo->currentText(), QStringLiteral("A4"));
  EXPECT_EQ(combo_texts(dialog.paper_source_combo),
            (QStringList{PAPER_SOURCE_AUTO, QStringLiteral("纸盒1"), QStringLiteral("纸盒1")}));

  // The second "纸盒1" is Tray10, and the settings carry Tray10 itself.
  dialog.paper_size_combo->setCurrentIndex(0);
  // Chosen by index: the automatic entry is 0, Tray1 is 1 and Tray10 is 2. Choosing by text would
  // stop at the first of the two equal labels.
  dialog.paper_source_combo->setCurrentIndex(2);
  const auto settings = dialog.get_print_settings();
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->paper_source_choice);
  EXPECT_EQ(settings->paper_source_choice->name, QStringLiteral("Tray10"));
  // The shared label is still carried next to the choice; only the choice's name separates Tray10
  // from Tray1.
  EXPECT_EQ(settings->paper_source, QStringLiteral("纸盒1"));
  EXPECT_EQ(settings->paper_size.id(), QPageSize::A3);

  // Both printers' lists were fetched above, so there is no wait before the checks. A3 and Tray10
  // were selected on Office; finding A4 and the automatic source after going away and back shows
  // that the old selection is not restored.
  dialog.printer_combo->setCurrentText(QStringLiteral("Photo"));
  dialog.printer_combo->setCurrentText(QStringLiteral("Office"));
  EXPECT_EQ(dialog.paper_size_combo->currentText(), QStringLiteral("A4")) << "reset by the change";
  EXPECT_EQ(dialog.paper_source_combo->currentText(), PAPER_SOURCE_AUTO) << "reset by the change";
}

// The print support was asked on the GUI thread while the dialog was built: a CUPS plugin
// loading or a slow queue froze the window for 0.45 s to a minute before the dialog showed.
TEST(PrintDialog, PrinterListAndPaperWereReadOnTheGuiThreadBeforeTheDialogShowed) {
  auto doc = make_print_test_document(QStringLiteral("slow_support"), 2);
  FakePrinterCatalog catalog;
  catalog.printers = QStringList{QStringLiteral("Office"), QStringLiteral("Photo")};
  catalog.default_printer = QStringLiteral("Photo");
  catalog.sizes[QStringLiteral("Office")] = {QPageSize(QPageSize::A3), QPageSize(QPageSize::A4)};
  catalog.sizes[QStringLiteral("Photo")] = {QPageSize(QPageSize::A5)};
  // Each printer's answers are held back until the test lets them through.
  // A std::mutex: ThreadSanitizer sees its hand-overs, not those of QMutex's slow path in Qt.
  std::mutex gate_mutex;
  // Names whose answers may pass. It is written on the test's thread and read on the thread that
  // asks, so both sides take gate_mutex.
  QSet<QString> open_gates;
  const auto open_gate = [&](const QString& printer) {
    std::lock_guard<std::mutex> lock(gate_mutex);
    open_gates << printer;
  };
  // Runs on the thread that asks the catalog and holds it there by polling. The lock covers only
  // the lookup and is dropped before the sleep, so open_gate can get in between two polls.
  catalog.on_ask = [&](const QString& printer) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(gate_mutex);
        if (open_gates.contains(printer)) return;
      }
      // Lets the question through after 30 s even if its gate never opens, so a failing test ends
      // instead of leaving a job stuck.
      if (waited.elapsed() > 30000) return;
      QThread::msleep(2);
    }
  };
  FakeUserPrompts prompts;
  auto dialog = std::make_unique<PrintDialog>(nullptr, doc, &catalog, &prompts);
  // Built while nothing has answered: the dialog is up, waiting for its lists.
  EXPECT_TRUE(dialog->catalog_loading());
  // Until the printers are known the combo holds just the loading text, and both buttons stay off
  // so that this text cannot be used as a printer name.
  EXPECT_EQ(combo_texts(dialog->printer_combo), QStringList{PRINTERS_LOADING_TEXT});
  EXPECT_FALSE(dialog->print_btn->isEnabled()) << "nothing to print to yet";
  EXPECT_FALSE(dialog->printer_properties_btn->isEnabled());

  // Two questions come before the first usable state: one asked without a printer name, and one
  // for Photo, the default. Office's gate stays shut, so the wait below succeeds only if the
  // dialog does not need Office's answer.
  open_gate(QString());
  open_gate(QStringLiteral("Photo"));
  ASSERT_TRUE(wait_for_printer_lists(*dialog));
  EXPECT_EQ(combo_texts(dialog->printer_combo), catalog.printers);
  EXPECT_EQ(dialog->printer_combo->currentText(), QStringLiteral("Photo")) << "the system's default printer";
  EXPECT_EQ(combo_texts(dialog->paper_size_combo), QStringList{QStringLiteral("A5")});
  EXPECT_TRUE(dialog->print_btn->isEnabled());

  // Another printer's lists come the same way; a change back before they arrive keeps the first one's.
  dialog->printer_combo->setCurrentText(QStringLiteral("Office"));
  // Office's gate is still shut, so this state cannot pass before it is checked. With printing
  // left on, a job could pair Office with Photo's A5.
  EXPECT_TRUE(dialog->paper_loading());
  EXPECT_FALSE(dialog->print_btn->isEnabled()) << "the paper lists are not Office's yet";
  EXPECT_TRUE(dialog->printer_combo->isEnabled()) << "the choice can still change";
  dialog->printer_combo->setCurrentText(QStringLiteral("Photo"));
  // Checked with no wait: going back to a printer whose lists are already held ends the loading
  // state at once, though Office's question is still being held.
  EXPECT_FALSE(dialog->paper_loading()) << "Photo's lists are known";
  EXPECT_TRUE(dialog->print_btn->isEnabled());
  open_gate(QStringLiteral("Office"));
  // The late answer has to exist before its being dropped means anything, so the held job must
  // finish first.
  ASSERT_TRUE(pump_until([] { return JobRunner::instance().running_count() == 0; }, 30000));
  // A finished job's result may still be queued for the GUI thread, so the events run once more
  // before the combo is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(combo_texts(dialog->paper_size_combo), QStringList{QStringLiteral("A5")}) << "Office's late answer was dropped";
  // Office's answer was dropped while Photo was selected; choosing Office again must still bring
  // its own lists.
  dialog->printer_combo->setCurrentText(QStringLiteral("Office"));
  ASSERT_TRUE(wait_for_printer_lists(*dialog));
  EXPECT_EQ(combo_texts(dialog->paper_size_combo), (QStringList{QStringLiteral("A3"), QStringLiteral("A4")}));
  // Checked last, so it covers the construction and each printer change above.
  EXPECT_FALSE(catalog.asked_on_gui_thread());
  dialog.reset();
}

TEST(PrintDialog, PaperCheckTurnsDownASizeThePrinterLacks) {
  auto doc = make_print_test_document(QStringLiteral("check"), 1);
  FakePrinterCatalog catalog;
  catalog.printers = QStringList{QStringLiteral("Office")};
  catalog.sizes[QStringLiteral("Office")] = {QPageSize(QPageSize::A4)};
  FakeUserPrompts prompts;
  std::vector<RecordedMessage>& boxes = prompts.messages;
  PrintDialog dialog(nullptr, doc, &catalog, &prompts);
  ASSERT_TRUE(wait_for_printer_lists(dialog));
  // Filled in by hand and passed straight to the check, because Office reports only A4 and Letter
  // could not be picked from the combo.
  PrintSettings s;
  s.printer_name = QStringLiteral("Office");
  s.paper_size = QPageSize(QPageSize::Letter);
  EXPECT_FALSE(dialog.validate_paper_settings(s));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageKind::Warning);
  EXPECT_EQ(boxes[0].title, QStringLiteral("纸张设置警告"));
}

TEST(PrintDialog, PreviewFollowsRangeOrderAndOrientation) {
  // Page 1 and 3 portrait, page 2 landscape.
  auto doc = make_print_test_document(QStringLiteral("preview"),
                                      {TestPdfPage{612, 792, {}, {}}, TestPdfPage{792, 612, {}, {}},
                                       TestPdfPage{612, 792, {}, {}}});
  FakePrinterCatalog catalog;
  FakeUserPrompts prompts;
  PrintDialog dialog(nullptr, doc, &catalog, &prompts);
  ASSERT_TRUE(wait_for_printer_lists(dialog));
  auto pixmap_size = [&] { return dialog.preview_label->pixmap(Qt::ReturnByValue).size(); };
  // A changed control only starts a render. Picture size and border are read after this wait, or
  // they could still belong to the previous refresh.
  auto settled = [&] { return pump_until([&] { return !dialog.preview_rendering(); }); };

  ASSERT_TRUE(settled());
  ASSERT_FALSE(pixmap_size().isEmpty()) << "the first refresh rendered page 1";
  EXPECT_GT(pixmap_size().height(), pixmap_size().width());
  EXPECT_EQ(dialog.preview_info_label->text(),
            QStringLiteral("全部 3 页\n1 份 | 纵向 | A4\n纸张来源: 自动选择 | 正序打印\n共 3 页"));

  dialog.reverse_print_cb->setChecked(true);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(dialog.preview_label->styleSheet().contains(QStringLiteral("3px solid #ff6b6b")));

  // Reverse order is switched off before landscape is switched on, so each border colour is seen
  // with just one of the two settings active.
  dialog.reverse_print_cb->setChecked(false);
  dialog.landscape_radio->setChecked(true);
  ASSERT_TRUE(settled());
  // Page 1 is 612 x 792, taller than wide, so a wide picture can only come from turning it.
  EXPECT_GT(pixmap_size().width(), pixmap_size().height()) << "a portrait page turned for landscape";
  EXPECT_TRUE(dialog.preview_label->styleSheet().contains(QStringLiteral("3px solid #4a90e2")));

  dialog.portrait_radio->setChecked(true);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(dialog.preview_label->styleSheet().contains(QStringLiteral("1px solid #ddd")));

  // The even pages of three are page 2 alone, so the preview moves from page 1 to page 2. That
  // page is 792 x 612 and stays wide although portrait is selected.
  dialog.even_pages_radio->setChecked(true);
  dialog.copies_spin->setValue(2);
  ASSERT_TRUE(settled());
  EXPECT_GT(pixmap_size().width(), pixmap_size().height()) << "page 2 is landscape and shown as it stands";
  // The count in brackets is the pages in the range, 1, and is not multiplied by the 2 copies.
  EXPECT_TRUE(dialog.preview_info_label->text().startsWith(QStringLiteral("偶数页 (1 页)\n2 份")));
}

// The preview was rendered on the GUI thread inside every refresh.
TEST(PrintDialog, PreviewRenderedOnTheGuiThreadInsideTheRefresh) {
  auto doc = make_print_test_document(QStringLiteral("preview_job"), 3);
  FakePrinterCatalog catalog;
  FakeUserPrompts prompts;
  PrintDialog dialog(nullptr, doc, &catalog, &prompts);
  // The first preview may already have landed while the lists were awaited; the refreshes
  // below show the hand-off to the job runner.
  ASSERT_TRUE(wait_for_printer_lists(dialog));
  ASSERT_TRUE(pump_until([&] { return !dialog.preview_rendering(); }));
  // The cache key identifies the pixmap's content, so an equal key later means the same picture. A
  // null pixmap has key 0, which would make that comparison meaningless.
  const qint64 first = dialog.preview_label->pixmap(Qt::ReturnByValue).cacheKey();
  ASSERT_NE(first, 0);

  // No events are pumped between this switch and the two checks below, so they see the dialog just
  // as the refresh left it.
  dialog.landscape_radio->setChecked(true);
  EXPECT_TRUE(dialog.preview_rendering());
  EXPECT_EQ(dialog.preview_label->pixmap(Qt::ReturnByValue).cacheKey(), first) << "the old picture stays meanwhile";
  // A newer refresh supersedes the pending one: only its picture lands.
  dialog.portrait_radio->setChecked(true);
  ASSERT_TRUE(pump_until([&] { return !dialog.preview_rendering(); }));
  // The wait covers both renders. Had the landscape picture landed last, it would be wider than
  // tall.
  const QSize shown = dialog.preview_label->pixmap(Qt::ReturnByValue).size();
  EXPECT_GT(shown.height(), shown.width());
  EXPECT_TRUE(dialog.preview_label->styleSheet().contains(QStringLiteral("1px solid #ddd")));
}

TEST(PrintDialog, EvenPagesOfAOnePageDocumentHaveNoPreview) {
  auto doc = make_print_test_document(QStringLiteral("onepage"), 1);
  FakePrinterCatalog catalog;
  FakeUserPrompts prompts;
  PrintDialog dialog(nullptr, doc, &catalog, &prompts);
  ASSERT_TRUE(wait_for_printer_lists(dialog));
  // Page 1 is odd, so the range is empty. The label shows text in place of a picture and the
  // summary reports an invalid range; neither needs a wait.
  dialog.even_pages_radio->setChecked(true);
  EXPECT_EQ(dialog.preview_label->text(), QStringLiteral("无预览页面"));
  EXPECT_EQ(dialog.preview_info_label->text(), QStringLiteral("页面范围无效"));
}

TEST(PrintDialog, CustomRangeAndDuplexEnableTheirControls) {
  auto doc = make_print_test_document(QStringLiteral("controls"), 5);
  FakePrinterCatalog catalog;
  FakeUserPrompts prompts;
  PrintDialog dialog(nullptr, doc, &catalog, &prompts);
  ASSERT_TRUE(wait_for_printer_lists(dialog));
  // Both the limit and the starting value of the last page follow the document's 5 pages, so an
  // untouched custom range reaches the end.
  EXPECT_EQ(dialog.to_page_spin->maximum(), 5);
  EXPECT_EQ(dialog.to_page_spin->value(), 5);
  EXPECT_FALSE(dialog.from_page_spin->isEnabled());
  dialog.custom_range_radio->setChecked(true);
  EXPECT_TRUE(dialog.from_page_spin->isEnabled());
  dialog.from_page_spin->setValue(2);
  dialog.to_page_spin->setValue(3);
  // Page numbers are passed on as the user sees them, from 1 and with both ends included.
  EXPECT_EQ(dialog.get_page_range(), PageRange::from_to(2, 3));

  // The edge choice has a meaning only with duplex on, and the resulting mode combines both
  // controls.
  EXPECT_FALSE(dialog.short_edge_radio->isEnabled());
  dialog.duplex_cb->setChecked(true);
  dialog.short_edge_radio->setChecked(true);
  EXPECT_EQ(dialog.get_duplex_mode(), QPrinter::DuplexShortSide);
}

TEST(PrintDialog, TakesTheBestSizeOnFirstShow) {
  auto doc = make_print_test_document(QStringLiteral("show"), 1);
  FakePrinterCatalog catalog;
  FakeUserPrompts prompts;
  PrintDialog dialog(nullptr, doc, &catalog, &prompts);
  ASSERT_TRUE(wait_for_printer_lists(dialog));
  dialog.show();
  const QRect best = best_print_dialog_geometry(QGuiApplication::primaryScreen()->availableGeometry());
  // Only the size is compared; the position is left open.
  EXPECT_EQ(dialog.size(), best.size());
  dialog.hide();
}

// The dialog asked PDFium for the page count at every refresh, waiting for the PDFium lock
// while a render (its own preview among them) held it.
TEST(PrintDialog, ARenderHoldingThePdfiumLockHoldsNeitherTheOpeningNorTheRefreshes) {
  auto doc = make_print_test_document(QStringLiteral("held_lock"), 7);
  FakePrinterCatalog catalog;
  FakeUserPrompts prompts;
  // holding tells the test that the lock is taken, and release tells the thread to let go. They
  // are atomic because two threads use them without a mutex.
  std::atomic<bool> holding{false}, release{false};
  // The lock must be held by another thread: the mutex is recursive, so holding it here would
  // never make the dialog wait.
  std::thread render([&] {
    const std::lock_guard<std::recursive_mutex> lock(_PDFIUM_GLOBAL_LOCK);
    holding = true;
    QElapsedTimer held;
    // If the dialog did wait for the lock, the 20 s limit would free it and the 2 s check would
    // fail, rather than the test hanging.
    held.start();
    while (!release && held.elapsed() < 20000) QThread::msleep(2);
  });
  while (!holding) QThread::yieldCurrentThread();
  // Started once the lock is known to be held, so the thread's start-up is not counted.
  QElapsedTimer took;
  took.start();
  {
    PrintDialog dialog(nullptr, doc, &catalog, &prompts);
    dialog.odd_pages_radio->setChecked(true);
    dialog.reverse_print_cb->setChecked(true);
    dialog.custom_range_radio->setChecked(true);
    dialog.from_page_spin->setValue(2);
    EXPECT_EQ(dialog.to_page_spin->maximum(), 7);
    EXPECT_LT(took.elapsed(), 2000) << "the GUI thread waited for the PDFium lock";
    // Only the first page was set; the last stays at 7, so pages 2 to 7 make 6.
    EXPECT_TRUE(dialog.preview_info_label->text().contains(QStringLiteral("第 2-7 页 (6 页)")))
        << dialog.preview_info_label->text().toStdString();
    // Everything above ran with the lock held. From here to the join the checks are EXPECTs: an
    // early return would destroy a joinable std::thread and end the whole process.
    release = true;
    // The printer lists are read on a job from this test's catalog: the catalog and the
    // dialog stay until that read has ended.
    EXPECT_TRUE(wait_for_printer_lists(dialog));
  }
  render.join();
  // The dialog's printer job reads `catalog`, which must outlive it.
  EXPECT_TRUE(pump_until([] { return JobRunner::instance().running_count() == 0; }));
}

// The first opening built its window and drew into fresh memory, fonts and style pictures
// for the first time: the dialog to keep is made beforehand, asking no printer and starting
// no job, its window made but not shown, and a start-over makes it a whole dialog.
TEST(PrintDialog, TheDialogToKeepIsMadeWithoutAJobAndAStartOverMakesItWhole) {
  int jobs_started = 0;
  // Asked at each job start. Returning false refuses nothing, so the hook counts without changing
  // what happens.
  JobRunner::instance().set_refuse_start_hook([&](JobKind) {
    ++jobs_started;
    return false;
  });
  FakePrinterCatalog catalog;
  catalog.printers = QStringList{QStringLiteral("Office")};
  catalog.default_printer = QStringLiteral("Office");
  catalog.sizes[QStringLiteral("Office")] = {QPageSize(QPageSize::A3), QPageSize(QPageSize::A4)};
  FakeUserPrompts prompts;
  bool done = false;
  // A QPointer turns null if the dialog is deleted, so the check below shows that it was made and
  // still exists.
  QPointer<PrintDialog> kept;
  PrintDialog::make_kept(nullptr, &catalog, &prompts, [&](PrintDialog* made) {
    kept = made;
    done = true;
  });
  EXPECT_FALSE(done) << "made on later turns";
  ASSERT_TRUE(pump_until([&] { return done; }, 10000));
  // The runner is shared and the hook refers to a local variable, so it is taken out before
  // start_over begins its own jobs.
  JobRunner::instance().set_refuse_start_hook({});
  // This and the next check go together: no job was started that could ask a printer, and the GUI
  // thread did not ask one either.
  EXPECT_EQ(jobs_started, 0);
  EXPECT_FALSE(catalog.asked_on_gui_thread());
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->isVisible());
  EXPECT_TRUE(kept->testAttribute(Qt::WA_WState_Created)) << "its window is made";

  auto doc = make_print_test_document(QStringLiteral("kept_made"), 4);
  // The current page is counted from 0: 2 here appears as page 3 in the summary below.
  kept->start_over(doc, 2);
  ASSERT_TRUE(wait_for_printer_lists(*kept));
  ASSERT_TRUE(pump_until([&] { return !kept->preview_rendering(); }));
  EXPECT_EQ(combo_texts(kept->printer_combo), catalog.printers);
  EXPECT_EQ(kept->paper_size_combo->currentText(), QStringLiteral("A4"));
  EXPECT_EQ(kept->to_page_spin->value(), 4);
  EXPECT_FALSE(kept->preview_label->pixmap(Qt::ReturnByValue).isNull()) << "the preview came";
  kept->current_page_radio->setChecked(true);
  EXPECT_TRUE(kept->preview_info_label->text().contains(QStringLiteral("当前页 (第 3 页)")));
  // Made without a parent, so the test deletes it, while the catalog and prompts it was given
  // still exist.
  delete kept.data();
}

// "属性" pointed a printer at the queue and built Qt's print dialog on the GUI thread: the
// print support was asked while the window waited.
TEST(PrintDialog, PrinterPropertiesOpenOnceTheirPrinterIsMadeOnAJob) {
  auto doc = make_print_test_document(QStringLiteral("properties"), 2);
  // Atomic because on_ask reads and sets them on a job's thread while the test changes them on the
  // GUI thread.
  std::atomic<bool> armed{false}, asking{false}, release{false};
  FakePrinterCatalog catalog;
  catalog.printers = QStringList{QStringLiteral("Office"), QStringLiteral("Gone")};
  catalog.default_printer = QStringLiteral("Office");
  catalog.unselectable = QStringList{QStringLiteral("Gone")};
  // Once armed, the print support answers a question only when the test lets it.
  catalog.on_ask = [&](const QString& printer) {
    // Passes everything until armed, so the lists load normally at opening. Questions without a
    // printer name are not held even then.
    if (!armed || printer.isEmpty()) return;
    asking = true;
    QElapsedTimer held;
    held.start();
    while (!release && held.elapsed() < 10000) QThread::msleep(2);
  };
  FakeUserPrompts prompts;
  int qt_dialogs = 0;
  bool all_options = false;
  // Answers each modal dialog with Rejected but counts only Qt's print dialog, so other dialogs do
  // not disturb the count.
  prompts.on_modal = [&](QDialog& modal) {
    if (auto* qt = qobject_cast<QPrintDialog*>(&modal)) {
      ++qt_dialogs;
      all_options = qt->testOption(QAbstractPrintDialog::PrintToFile) &&
                    qt->testOption(QAbstractPrintDialog::PrintSelection) &&
                    qt->testOption(QAbstractPrintDialog::PrintPageRange);
    }
    return static_cast<int>(QDialog::Rejected);
  };
  // Qt's dialog run on the GUI thread by itself is closed, so that the test fails rather than hangs.
  QTimer guard;
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (auto* qt = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget())) qt->reject();
  });
  // Fires every 2 s, also inside the nested event loop of a modal dialog, which is what lets it
  // close one that would block the test.
  guard.start(2000);
  auto dialog = std::make_unique<PrintDialog>(nullptr, doc, &catalog, &prompts);
  dialog->show();
  ASSERT_TRUE(wait_for_printer_lists(*dialog));
  // Ends a case: lets held questions go, waits for the jobs to end, and only then resets the
  // flags. Resetting sooner could catch a job still in its question and hold it again.
  const auto settle = [&] {
    release = true;
    EXPECT_TRUE(pump_until([] { return JobRunner::instance().running_count() == 0; }, 30000));
    // The condition never holds, so this pumps events for the full 50 ms and lets results already
    // queued reach the dialog.
    pump_until([] { return false; }, 50);
    release = false;
    asking = false;
  };

  struct Case {
    const char* why;
    int second_press_or_close;  // 0: none, 1: a second press, 2: the print dialog closes, 3: another printer
    // How many times Qt's print dialog must open in this case.
    int opened;
  };
  for (const Case c : {Case{"ready: Qt's dialog opens on it, once", 0, 1},
                       Case{"a second press withdraws it", 1, 0},
                       Case{"closing the print dialog withdraws it", 2, 0},
                       Case{"choosing another printer withdraws it", 3, 0}}) {
    SCOPED_TRACE(c.why);
    // The case that closes the dialog leaves it hidden, and the next one needs it on screen again.
    if (!dialog->isVisible()) dialog->show();
    qt_dialogs = 0;
    armed = true;
    QElapsedTimer took;
    took.start();
    dialog->printer_properties_btn->click();
    EXPECT_LT(took.elapsed(), 1500) << "the press waited for the print support";
    EXPECT_TRUE(dialog->printer_properties_pending());
    ASSERT_TRUE(pump_until([&] { return asking.load(); }, 10000)) << "the printer is made on a job";
    // The question is still held here. The extra 100 ms gives a dialog that opens too early time
    // to be counted.
    pump_until([] { return false; }, 100);
    EXPECT_EQ(qt_dialogs, 0) << "not before the printer is ready";
    if (c.second_press_or_close == 1) dialog->printer_properties_btn->click();
    if (c.second_press_or_close == 2) dialog->reject();
    if (c.second_press_or_close == 3) dialog->printer_combo->setCurrentText(QStringLiteral("Gone"));
    if (c.second_press_or_close != 0) {
      // Checked before release is set, so the request must be withdrawn at once and not when its
      // job ends.
      EXPECT_FALSE(dialog->printer_properties_pending());
    }
    release = true;
    // When an opening is expected this returns as soon as it is counted. Otherwise it runs the
    // full 300 ms to catch a dialog that should not come.
    pump_until([&] { return qt_dialogs > 0; }, c.opened ? 10000 : 300);
    settle();
    // Compared after settle, so a second or late opening would be counted too.
    EXPECT_EQ(qt_dialogs, c.opened);
    if (c.opened) {
      EXPECT_TRUE(all_options);
    }
    EXPECT_FALSE(dialog->printer_properties_pending());
    armed = false;
  }

  // A queue that cannot be selected is told, and no dialog opens on another printer.
  if (!dialog->isVisible()) dialog->show();
  dialog->printer_combo->setCurrentText(QStringLiteral("Gone"));
  ASSERT_TRUE(wait_for_printer_lists(*dialog));
  qt_dialogs = 0;
  dialog->printer_properties_btn->click();
  // Waits for any message at all, which works because the cases above are expected to leave none.
  // The hold is disarmed by now, so the answer comes without a release.
  ASSERT_TRUE(pump_until([&] { return !prompts.messages.empty(); }, 10000));
  EXPECT_EQ(prompts.messages.back().kind, MessageKind::Critical);
  EXPECT_EQ(prompts.messages.back().text, QStringLiteral("无法打开打印机属性:\n找不到打印机 'Gone'"));
  // Lets remaining jobs and queued results finish before the count is checked, so a dialog opening
  // after the message would still be noticed.
  settle();
  EXPECT_EQ(qt_dialogs, 0);
  EXPECT_FALSE(catalog.asked_on_gui_thread());
  dialog.reset();
}
