// The print command and the job: one dialog at a time, the confirmation, the printer set up
// from the settings, and what the user is told when nothing was printed.
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QPrinter>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QImage>
#include <QRadioButton>
#include <QSpinBox>
#include <QProgressDialog>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "print/print_controller.h"
#include "print/print_dialog.h"
#include "print_fakes.h"

namespace {

// A printer that writes a PDF file into a fresh folder.
void make_pdf_printer(QPrinter& printer, const QString& path) {
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(path);
}

// A document of `pages` pages printed by a controller onto a PDF file of its own.
struct PdfPrintRig {
  PdfPrintRig(const QString& name, int pages) {
    host.document = make_print_test_document(name, pages);
    // The printed file gets a folder of its own, apart from the name the source document is made
    // under, so a test that opens it reads what was printed and not its input.
    out = make_test_dir(name + QStringLiteral("_out")) + QStringLiteral("/out.pdf");
    // The printer is made on a job: the preparer holds nothing of the rig.
    controller.set_printer_preparer([path = out](QPrinter& p) { make_pdf_printer(p, path); });
  }
  FakePrintHost host;
  FakePrinterCatalog catalog;
  // Declared after the host and the catalog because it is built from both and keeps working with
  // them. Members are destroyed in reverse order, so the controller goes first, while the two it
  // was given still exist.
  PrintController controller{host, &catalog};
  QString out;
};

}  // namespace

TEST(PrintController, WithoutADocumentWarnsAndOpensNoDialog) {
  FakePrintHost host;
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  int runs = 0;
  // The comma expression counts the call and still answers Rejected. A dialog opened by mistake
  // would be counted and closed again instead of going on to print.
  host.on_modal = [&](QDialog&) { return ++runs, QDialog::Rejected; };
  controller.print_with_dialog();
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].title, QStringLiteral("提示"));
  EXPECT_EQ(host.messages[0].text, QStringLiteral("请先打开PDF文件"));
}

TEST(PrintController, OnlyOneDialogAtATime) {
  FakePrintHost host;
  host.document = make_print_test_document(QStringLiteral("onedialog"), 2);
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  int runs = 0;
  PrintDialog* seen = nullptr;
  // The hook stands in for the dialog's modal loop, so the code inside it runs while
  // print_with_dialog() is still on the stack. That is the moment a second command can arrive.
  host.on_modal = [&](QDialog& modal) {
    auto& dialog = static_cast<PrintDialog&>(modal);
    ++runs;
    seen = &dialog;
    EXPECT_TRUE(controller.print_dialog_open());
    EXPECT_EQ(controller.active_print_dialog(), &dialog);
    // If this nested call opened another dialog, the hook would be entered again and runs would
    // pass 1. It has to return without reaching the host's modal call.
    controller.print_with_dialog();  // Ctrl+P again while the dialog is open
    return static_cast<int>(QDialog::Rejected);
  };
  controller.print_with_dialog();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(seen, nullptr);
  EXPECT_FALSE(controller.print_dialog_open());
  EXPECT_EQ(controller.active_print_dialog(), nullptr);
  EXPECT_TRUE(host.questions.isEmpty()) << "a rejected dialog prints nothing";
}

TEST(PrintController, EmptyPageListWasToldAsSentToThePrinter) {
  // Both ranges leave no page to print: a one-page document has no even page, and 2 to 1 runs
  // backwards. The message is read straight after execute_print() with no wait, because the
  // command must find this out before it starts a job.
  FakePrintHost host;
  host.document = make_print_test_document(QStringLiteral("emptylist"), 1);
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  const QString out = make_test_dir(QStringLiteral("emptylist_out")) + QStringLiteral("/out.pdf");
  controller.set_printer_preparer([out](QPrinter& p) { make_pdf_printer(p, out); });

  struct Row {
    const char* why;
    PageRange range;
  };
  for (const Row& r : {Row{"even pages of a one-page document", PageRange::even()},
                       Row{"a range whose start is after its end", PageRange::from_to(2, 1)}}) {
    // The host is shared by the rows. Without the clear, the second row would count the first
    // row's message too.
    host.messages.clear();
    PrintSettings s;
    s.page_range = r.range;
    controller.execute_print(s);
    ASSERT_EQ(host.messages.size(), 1u) << r.why;
    EXPECT_NE(host.messages[0].text, PRINT_SENT_MESSAGE) << r.why;
    EXPECT_EQ(host.messages[0].text, print_nothing_printed_text(PrintJobOutcome::NothingToPrint, s.printer_name))
        << r.why;
    EXPECT_FALSE(QFile::exists(out)) << r.why << ": no job was started";
  }
}

// Before: the job printed the document of the tab current when the confirmation was answered,
// which read-aloud's page turns may have changed since the dialog opened.
TEST(PrintController, TheJobPrintsTheDocumentTheCommandWasOpenedFor) {
  FakePrintHost host;
  // The two documents differ in length, 2 pages against 5, so the page count of the printed file
  // tells which one was used. This pointer also keeps the first document alive once the host
  // points elsewhere.
  const std::shared_ptr<PDFDocument> opened_for = make_print_test_document(QStringLiteral("opened_for"), 2);
  host.document = opened_for;
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  const QString out = make_test_dir(QStringLiteral("held_out")) + QStringLiteral("/out.pdf");
  controller.set_printer_preparer([out](QPrinter& p) { make_pdf_printer(p, out); });
  const std::shared_ptr<PDFDocument> other = make_print_test_document(QStringLiteral("other"), 5);
  // The question is asked in the middle of execute_print(), after the command has started and
  // before its pages are drawn. Changing the host's document here is therefore the same as a tab
  // switch while the user is thinking.
  host.on_question = [&](const QString&, const QString&) {
    host.document = other;  // another tab came to the front meanwhile
    return true;
  };
  PrintSettings s;
  controller.execute_print(s);
  ASSERT_TRUE(wait_for_print_job(controller));
  ASSERT_EQ(host.message_texts(), QStringList{PRINT_SENT_MESSAGE});
  auto printed = PdfiumDocument::open(out);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->page_count(), 2) << "the command's document, not the tab current at the answer";
}

TEST(PrintController, VanishedDocumentOrUnopenablePrinterWasToldAsSent) {
  FakePrintHost host;
  host.document = make_print_test_document(QStringLiteral("vanish"), 2);
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  PrintSettings s;

  // The tab closes while the confirmation is up: its document is closed, and another tab (or
  // none) is current.
  const QString vanish_out = make_test_dir(QStringLiteral("vanish_out")) + QStringLiteral("/out.pdf");
  controller.set_printer_preparer([vanish_out](QPrinter& p) { make_pdf_printer(p, vanish_out); });
  host.on_question = [&](const QString&, const QString&) {
    // Closing matters as well as dropping the pointer. The job prints the document its command was
    // opened for, so a change of the host's pointer alone would not count as a vanished document;
    // a closed one has nothing left to print.
    host.document->close();
    host.document.reset();
    return true;
  };
  controller.execute_print(s);
  // No wait here: the closed document is noticed right after the answer, so the message is already
  // present when execute_print() returns. The unopenable printer further down is different, being
  // found out by the job, and needs wait_for_print_job().
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, print_nothing_printed_text(PrintJobOutcome::NoDocument, s.printer_name));
  EXPECT_FALSE(controller.print_job_running());
  EXPECT_FALSE(QFile::exists(vanish_out));

  // A PDF printer without a file cannot be opened for painting.
  host.on_question = nullptr;
  host.messages.clear();
  host.document = make_print_test_document(QStringLiteral("unopenable"), 2);
  controller.set_printer_preparer([](QPrinter& p) { make_pdf_printer(p, QString()); });
  controller.execute_print(s);
  ASSERT_TRUE(wait_for_print_job(controller));
  ASSERT_EQ(host.messages.size(), 1u);
  // A printer that cannot be opened is told as an error with the failure heading in front of the
  // reason. The other checks of this test and of the empty page list compare the bare reason text.
  EXPECT_EQ(host.messages[0].kind, MessageKind::Critical);
  EXPECT_EQ(host.messages[0].text,
            QStringLiteral("打印执行失败:\n") + print_nothing_printed_text(PrintJobOutcome::PrinterNotOpened,
                                                                           s.printer_name));
}

TEST(PrintController, ConfirmationNamesThePrinterAndNoPrintsNothing) {
  FakePrintHost host;
  host.document = make_print_test_document(QStringLiteral("confirm"), 1);
  host.answer_yes = false;
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  const QString out = make_test_dir(QStringLiteral("confirm_out")) + QStringLiteral("/out.pdf");
  controller.set_printer_preparer([out](QPrinter& p) { make_pdf_printer(p, out); });
  PrintSettings s;
  s.copies = 3;
  controller.execute_print(s);
  // The fake records a question as its title and its text joined by a bar. With no printer chosen
  // in the settings the text names the default printer, and the 3 is the copies value set above.
  EXPECT_EQ(host.questions, QStringList{QStringLiteral("确认打印|即将打印到：默认打印机\n份数：3\n是否确认打印？")});
  EXPECT_TRUE(host.messages.empty());
  EXPECT_FALSE(QFile::exists(out));

  // The same controller and settings are used again, so this half also shows that a refused print
  // leaves nothing behind that would block the next one.
  host.answer_yes = true;
  controller.execute_print(s);
  ASSERT_TRUE(wait_for_print_job(controller));
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, PRINT_SENT_MESSAGE);
  EXPECT_TRUE(QFile::exists(out));
}

TEST(PrintController, SettingsOntoThePrinter) {
  FakePrintHost host;
  FakePrinterCatalog catalog;
  // The names are chosen to be confusable: Tray1 is the beginning of Tray10, and the label in the
  // settings below ends in 1 while the chosen source is Tray10. Picking by label or by the start
  // of a name would give Tray1 and fail the test.
  catalog.sources[QStringLiteral("Office")] = {{QStringLiteral("Tray1"), QPrinter::Upper},
                                               {QStringLiteral("Tray10"), QPrinter::Middle}};
  PrintController controller(host, &catalog);

  struct Row {
    const char* why;
    bool duplex;
    QPrinter::DuplexMode mode;
    int duplex_sets;
  };
  // What is counted is how often the duplex property is written, not only its final value. With
  // duplex off, a short-side mode is still present in the settings and must not reach the printer,
  // which keeps its own default.
  for (const Row& r : {Row{"duplex off leaves the printer alone", false, QPrinter::DuplexShortSide, 0},
                       Row{"duplex on sets the chosen flip", true, QPrinter::DuplexShortSide, 1}}) {
    // A new recording printer for each row starts the write count at zero; one shared by both rows
    // would carry the first row's writes into the second.
    RecordingPrinter printer(make_test_dir(QStringLiteral("apply")) + QStringLiteral("/out.pdf"));
    PrintSettings s;
    s.printer_name = QStringLiteral("Office");
    s.copies = 4;
    s.paper_size = QPageSize(QPageSize::A5);
    s.orientation = PrintOrientation::Landscape;
    s.duplex = r.duplex;
    s.duplex_mode = r.mode;
    s.paper_source = QStringLiteral("纸盒1");
    s.paper_source_choice = PaperSourceInfo{QStringLiteral("Tray10"), QPrinter::Middle};
    // The catalog lives across the rows, so its record of set sources is emptied to leave just
    // this row's call.
    catalog.sources_set.clear();
    controller.apply_print_settings(printer, s);
    EXPECT_EQ(printer.times_set(QPrintEngine::PPK_Duplex), r.duplex_sets) << r.why;
    if (r.duplex) {
      EXPECT_EQ(printer.duplex(), r.mode) << r.why;
    }
    EXPECT_EQ(printer.copyCount(), 4);
    EXPECT_EQ(printer.resolution(), PRINT_RESOLUTION_DPI);
    EXPECT_EQ(printer.pageLayout().pageSize().id(), QPageSize::A5);
    EXPECT_EQ(printer.pageLayout().orientation(), QPageLayout::Landscape);
    EXPECT_EQ(catalog.sources_set, QStringList{QStringLiteral("Tray10")}) << "the chosen source itself";
  }

  // Without named sources from the print support no source is set.
  QPrinter printer;
  make_pdf_printer(printer, make_test_dir(QStringLiteral("apply_nosource")) + QStringLiteral("/out.pdf"));
  PrintSettings s;
  // The catalog holds sources for Office alone, and these settings carry a label with no source
  // choice behind it. A label by itself must not be turned into a source.
  s.printer_name = QStringLiteral("Unlisted");
  s.paper_source = QStringLiteral("纸盒2");
  catalog.sources_set.clear();
  controller.apply_print_settings(printer, s);
  EXPECT_TRUE(catalog.sources_set.isEmpty());
}

TEST(PrintController, AcceptedDialogPrintsWithItsSettings) {
  FakePrintHost host;
  host.document = make_print_test_document(QStringLiteral("accepted"), 3);
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  const QString out = make_test_dir(QStringLiteral("accepted_out")) + QStringLiteral("/out.pdf");
  controller.set_printer_preparer([out](QPrinter& p) { make_pdf_printer(p, out); });
  host.on_modal = [](QDialog& modal) {
    auto& dialog = static_cast<PrintDialog&>(modal);
    // The printer lists arrive some time after the dialog is made. The hook waits for them before
    // it edits the fields, so that it works on a filled dialog, as a user would.
    EXPECT_TRUE(wait_for_printer_lists(dialog));
    dialog.custom_range_radio->setChecked(true);
    // The range includes both ends: 2 to 3 of a three-page document gives the two pages counted in
    // the printed file.
    dialog.from_page_spin->setValue(2);
    dialog.to_page_spin->setValue(3);
    return static_cast<int>(QDialog::Accepted);
  };
  controller.print_with_dialog();
  EXPECT_TRUE(controller.print_dialog_open()) << "busy until the job has ended";
  ASSERT_TRUE(wait_for_print_job(controller));
  EXPECT_EQ(host.message_texts(), QStringList{PRINT_SENT_MESSAGE});
  auto doc = PdfiumDocument::open(out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->page_count(), 2);
  EXPECT_FALSE(controller.print_dialog_open());
}

TEST(PrintController, APageThatCannotBeRenderedLeavesItsSheetBlankAndTheNextStillPrints) {
  FakePrintHost host;
  // The largest page PDF allows renders past the bitmap limit at the minimum render scale.
  host.document = make_print_test_document(
      QStringLiteral("blank"), {TestPdfPage{14400, 14400, {}, {TestPdfRect{0, 0, 14400, 14400, Qt::red}}},
                                TestPdfPage{200, 200, {}, {TestPdfRect{0, 0, 200, 200, Qt::red}}}});
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  const QString out = make_test_dir(QStringLiteral("blank_out")) + QStringLiteral("/out.pdf");
  // This test calls print_now() directly, without the controller's question, job or messages,
  // because the sheet and failure counts are in the result it returns.
  QPrinter printer;
  make_pdf_printer(printer, out);
  PrintSettings s;
  controller.apply_print_settings(printer, s);
  const PrintJobResult result = print_now(printer, host.document, s);
  // A page that fails to render does not fail the job. It still takes a sheet, so it is counted
  // twice: once among the 2 sheets and once as the 1 failed page. This keeps the later pages on
  // their own sheets.
  EXPECT_EQ(result.outcome, PrintJobOutcome::Printed);
  EXPECT_EQ(result.sheets, 2);
  EXPECT_EQ(result.failed_pages, 1);

  auto doc = PdfiumDocument::open(out);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->page_count(), 2);
  // Looks for one clearly red pixel. White paper has high red too, so the low green is what tells
  // red from blank; the loose limits of 200 and 80 leave room for small colour shifts. A coarse
  // picture is enough, since the source page is filled with red.
  auto has_red = [&](int index) {
    PdfRenderOptions options;
    options.scale = 0.25;
    const QImage image = render_pdf_page(*doc, index, options);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (QColor(image.pixel(x, y)).red() > 200 && QColor(image.pixel(x, y)).green() < 80) return true;
    return false;
  };
  EXPECT_FALSE(has_red(0)) << "the failed page's sheet stays blank";
  EXPECT_TRUE(has_red(1)) << "the next page prints on its own sheet";
}

// The job ran on the GUI thread: nothing was redrawn until every page had been sent.
TEST(PrintController, TheJobBlockedTheWindowUntilEveryPageWasSent) {
  PdfPrintRig rig(QStringLiteral("async"), 6);
  FakePrintHost& host = rig.host;
  PrintController& controller = rig.controller;

  // The checks that follow directly rely on no event loop turning in between: the end of the job
  // cannot have been handled yet, so the running state, the open progress window and the missing
  // message are seen together.
  controller.execute_print(PrintSettings{});
  ASSERT_TRUE(controller.print_job_running()) << "the job goes on after the command returned";
  EXPECT_TRUE(host.messages.empty()) << "told when it ends, not before";
  ASSERT_NE(controller.print_progress_dialog(), nullptr);
  EXPECT_TRUE(controller.print_progress_dialog()->isVisible());
  EXPECT_EQ(controller.print_progress_dialog()->maximum(), 6);
  EXPECT_TRUE(controller.print_dialog_open()) << "a second print command only raises the progress";

  // A timer on this thread fires only while its event loop turns, so any tick counted during the
  // wait shows that the job left the thread free.
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(1);
  int highest_progress = 0;
  ASSERT_TRUE(pump_until([&] {
    // The progress window is fetched anew on each turn because it is gone once the job ends. The
    // highest value is kept for the same reason: afterwards there is no window left to read it
    // from.
    if (QProgressDialog* p = controller.print_progress_dialog()) highest_progress = std::max(highest_progress, p->value());
    return !controller.print_job_running();
  }, 60000));
  EXPECT_GT(ticks, 0) << "the event loop ran while the pages printed";
  EXPECT_GT(highest_progress, 0) << "the progress window followed the sheets";
  EXPECT_EQ(controller.print_progress_dialog(), nullptr) << "closed at the end";
  EXPECT_EQ(host.message_texts(), QStringList{PRINT_SENT_MESSAGE});
  EXPECT_FALSE(controller.print_dialog_open());
  auto doc = PdfiumDocument::open(rig.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->page_count(), 6);
}

TEST(PrintController, CancelStopsTheJobBetweenPages) {
  // With 40 pages there is plenty left to print after the first sheet, so a cancel that works is
  // clearly told apart from a job that simply finished.
  PdfPrintRig rig(QStringLiteral("cancel"), 40);
  FakePrintHost& host = rig.host;
  PrintController& controller = rig.controller;
  controller.execute_print(PrintSettings{});
  ASSERT_TRUE(controller.print_job_running());
  // The progress window's own cancel button, once the first sheet is under way.
  ASSERT_TRUE(pump_until([&] {
    // A missing window also ends the wait. If the job finished early, the check below then fails
    // at once and says why, instead of the wait running into its time limit.
    QProgressDialog* p = controller.print_progress_dialog();
    return !p || p->value() >= 1;
  }));
  ASSERT_NE(controller.print_progress_dialog(), nullptr);
  auto* cancel = controller.print_progress_dialog()->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text(), QStringLiteral("取消"));
  cancel->click();
  ASSERT_TRUE(wait_for_print_job(controller));
  ASSERT_TRUE(controller.last_print_result());
  const PrintJobResult& r = *controller.last_print_result();
  EXPECT_EQ(r.outcome, PrintJobOutcome::Cancelled);
  // The click came after the progress had reached 1, so at least that sheet counts. The sheet
  // being drawn at the click may still be completed, which is why the test asks for a range and
  // not for an exact number.
  EXPECT_GE(r.sheets, 1);
  EXPECT_LT(r.sheets, 40) << "no page after the cancel";
  EXPECT_FALSE(host.message_texts().contains(PRINT_SENT_MESSAGE));
  EXPECT_FALSE(controller.print_dialog_open());
}

// Before: Cancel was the progress window's default button, so an Enter there (the one that
// confirmed the print, held or pressed again) cancelled the print. Enter does nothing there.
TEST(PrintController, EnterInTheProgressWindowDoesNotCancelThePrint) {
  PdfPrintRig rig(QStringLiteral("enter"), 12);
  PrintController& controller = rig.controller;
  controller.execute_print(PrintSettings{});
  ASSERT_TRUE(controller.print_job_running());
  // The job runs on while the keys are sent and its window is destroyed when it ends. These
  // guarded pointers turn null then, and the test before each key press relies on that.
  const QPointer<QProgressDialog> progress = controller.print_progress_dialog();
  ASSERT_NE(progress, nullptr);
  const QPointer<QPushButton> cancel = progress->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  // Both flags matter. In Qt an auto-default button becomes the dialog's default as soon as it has
  // the focus, so clearing the default flag alone would still let Enter press Cancel.
  EXPECT_FALSE(cancel->isDefault());
  EXPECT_FALSE(cancel->autoDefault());
  progress->activateWindow();
  // The focus is put on the Cancel button on purpose: if Enter does nothing even there, it does
  // nothing from elsewhere in the window.
  cancel->setFocus();
  // To the button the window's focus is on, as the key would go; unused, it goes on to the window.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter})
    if (cancel) QTest::keyClick(cancel.data(), key);
  ASSERT_TRUE(wait_for_print_job(controller));
  ASSERT_TRUE(controller.last_print_result());
  EXPECT_EQ(controller.last_print_result()->outcome, PrintJobOutcome::Printed);
  auto doc = PdfiumDocument::open(rig.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->page_count(), 12);
}

// A close while pages printed cancelled the job without a word and sent the sheets drawn so far.
TEST(PrintController, ACloseDuringAPrintAsksFirstAndAYesCancelsTellsWhatWentOutThenCloses) {
  struct Case {
    const char* why;
    bool answer;
  };
  // Sheets are drawn at 300 dpi: a long job, of which the test sees only the first sheets.
  constexpr int PAGES = 40;
  for (const Case c : {Case{"no: the job prints on and the window stays", false},
                       Case{"yes: the job stops, the user hears what went out, then the window closes", true}}) {
    SCOPED_TRACE(c.why);
    // The answer is formatted into the name as 0 or 1, which gives each row its own document and
    // output folder.
    PdfPrintRig rig(QStringLiteral("close_%1").arg(c.answer), PAGES);
    FakePrintHost& host = rig.host;
    PrintController& controller = rig.controller;
    int closes = 0;
    // With nothing printing, the answer is a plain true and the callback is not run, since the
    // caller closes the window itself. The final counts of 0 and 1 depend on this: a call here
    // would raise both by one.
    EXPECT_TRUE(controller.may_close_window([&] { ++closes; })) << "nothing printing: closes at once";
    EXPECT_TRUE(host.questions.isEmpty());

    controller.execute_print(PrintSettings{});
    ASSERT_TRUE(controller.print_job_running());
    // Once the progress window is gone this reports the full page count. The waits that use it
    // then end when the job does, and do not hang on a value that can no longer rise.
    const auto sheets_done = [&] {
      QProgressDialog* p = controller.print_progress_dialog();
      return p ? p->value() : PAGES;
    };
    ASSERT_TRUE(pump_until([&] { return sheets_done() >= 1; }, 120000));
    // Starting the print has already asked its own confirmation. Clearing it leaves the question
    // about closing as the single one counted below.
    host.questions.clear();
    host.on_question = [&](const QString&, const QString&) { return c.answer; };
    // False is returned for both answers. After a no, nothing more happens; after a yes, the job
    // is cancelled first and the callback closes the window later, so the caller must not close it
    // on its own.
    EXPECT_FALSE(controller.may_close_window([&] { ++closes; })) << "the window waits";
    ASSERT_EQ(host.questions.size(), 1);
    EXPECT_TRUE(host.questions[0].endsWith(QStringLiteral("|正在打印，确定要取消打印并退出吗？")))
        << host.questions[0].toStdString();
    if (!c.answer) {
      const int asked_at = sheets_done();
      EXPECT_TRUE(pump_until([&] { return sheets_done() > asked_at; }, 120000)) << "the job prints on";
      EXPECT_TRUE(controller.print_job_running());
      // The user's own cancel later ends it; the window was never asked to close.
      controller.cancel_print_job();
      ASSERT_TRUE(wait_for_print_job(controller, 300000));
      // Gives a callback that is wrongly queued half a second to arrive. Checking at once could
      // pass just because the event loop had not turned yet.
      pump_until([&] { return closes > 0; }, 500);
      EXPECT_EQ(closes, 0);
      continue;
    }
    ASSERT_TRUE(wait_for_print_job(controller, 300000));
    // The job's end and the close are separate steps, and the close may come a few turns of the
    // event loop later, so it gets a wait of its own.
    pump_until([&] { return closes > 0; }, 2000);
    ASSERT_TRUE(controller.last_print_result());
    const PrintJobResult& r = *controller.last_print_result();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(r.outcome, PrintJobOutcome::Cancelled);
    EXPECT_LT(r.sheets, PAGES);
    // Qt's PDF and CUPS engines cannot take sheets back: they went out, and the box says how many.
    EXPECT_FALSE(r.withdrawn);
    auto printed = PdfiumDocument::open(rig.out);
    ASSERT_TRUE(printed);
    // The count in the result is checked against the file itself: the number the user is told has
    // to be the number of sheets that really went out.
    EXPECT_EQ(printed->page_count(), r.sheets);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_TRUE(host.messages[0].text.contains(QString::number(r.sheets))) << host.messages[0].text.toStdString();
  }
}

// A printer that failed in the middle was told as "打印执行失败" with no word of the sheets already sent.
TEST(PrintController, APrinterFailingMidwaySaysHowManySheetsWentOut) {
  FakePrintHost host;
  host.document = make_print_test_document(QStringLiteral("midway"), 6);
  const QString out = make_test_dir(QStringLiteral("midway_out")) + QStringLiteral("/out.pdf");
  RecordingPrinter printer(out);
  // Sheets are numbered from 1. Starting the fourth fails, so sheets 1 to 3 are complete: the
  // result counts 3, and its message names page 4 as the one that failed and 3 as already sent.
  printer.fail_new_page_at(4);  // sheet 4 cannot begin
  const PrintJobResult r = print_now(printer, host.document, PrintSettings{});
  EXPECT_EQ(r.outcome, PrintJobOutcome::PrinterFailed);
  EXPECT_EQ(r.sheets, 3);
  EXPECT_TRUE(r.message.contains(QStringLiteral("第 4 页"))) << r.message.toStdString();
  EXPECT_TRUE(r.message.contains(QStringLiteral("此前的 3 页已送到打印机"))) << r.message.toStdString();
  auto printed = PdfiumDocument::open(out);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->page_count(), 3) << "the sheets before the failure went out";
}

// Each command built a new dialog window, whose first drawing into fresh memory cost the GUI
// thread tens of milliseconds: the one dialog is kept, and each command starts it over as
// if it were new.
TEST(PrintController, TheKeptDialogStartsEachCommandFromItsDefaultsForTheNewDocument) {
  FakePrintHost host;
  host.document = make_print_test_document(QStringLiteral("kept_a"), 5);
  FakePrinterCatalog catalog;
  catalog.printers = QStringList{QStringLiteral("Office"), QStringLiteral("Photo")};
  catalog.default_printer = QStringLiteral("Office");
  // The two printers share no paper size, so choosing Photo replaces the whole paper list. The
  // second command must bring back Office's list with A4 in front, not just the printer's name.
  catalog.sizes[QStringLiteral("Office")] = {QPageSize(QPageSize::A4), QPageSize(QPageSize::A3)};
  catalog.sizes[QStringLiteral("Photo")] = {QPageSize(QPageSize::A5)};
  PrintController controller(host, &catalog);
  // A guarded pointer turns null if the dialog is deleted, so it can prove after the command that
  // the dialog was kept, and it is then compared with the one the second command shows.
  QPointer<PrintDialog> first;
  host.on_modal = [&](QDialog& modal) {
    auto& dialog = static_cast<PrintDialog&>(modal);
    first = &dialog;
    EXPECT_TRUE(wait_for_printer_lists(dialog));
    // From here each field is moved away from its default, so that anything the second command
    // fails to start over is seen there. The second wait is needed because another printer means
    // another set of lists to fetch.
    dialog.printer_combo->setCurrentText(QStringLiteral("Photo"));
    EXPECT_TRUE(wait_for_printer_lists(dialog));
    dialog.copies_spin->setValue(3);
    dialog.custom_range_radio->setChecked(true);
    dialog.from_page_spin->setValue(2);
    dialog.to_page_spin->setValue(4);
    dialog.reverse_print_cb->setChecked(true);
    dialog.landscape_radio->setChecked(true);
    dialog.auto_center_cb->setChecked(false);
    dialog.duplex_cb->setChecked(true);
    dialog.short_edge_radio->setChecked(true);
    dialog.resize(600, 500);
    return static_cast<int>(QDialog::Rejected);
  };
  controller.print_with_dialog();
  ASSERT_TRUE(first) << "kept for the next command";
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(first->pdf_doc, nullptr) << "a closed tab's document is not held between commands";

  host.document = make_print_test_document(QStringLiteral("kept_b"), 9);
  // A weak pointer lets the test compare documents without itself keeping this one alive.
  std::weak_ptr<PDFDocument> second_doc = host.document;
  host.on_modal = [&](QDialog& modal) {
    auto& dialog = static_cast<PrintDialog&>(modal);
    EXPECT_EQ(&dialog, first.data()) << "the same dialog, started over";
    EXPECT_EQ(dialog.pdf_doc, second_doc.lock());
    EXPECT_TRUE(wait_for_printer_lists(dialog));
    // The table below reads the fields at the moment it is built. The lists and the preview both
    // have to be finished by then, or the paper size and the preview's border could be read
    // half-way.
    EXPECT_TRUE(pump_until([&] { return !dialog.preview_rendering(); }));
    struct Row {
      const char* what;
      bool ok;
    };
    // The new document has 9 pages where the old one had 5, and the old range was 2 to 4. A range
    // of 1 to 9 with a maximum of 9 therefore shows that the limits were taken from the new
    // document and the old values dropped.
    const Row rows[] = {
        {"the default printer", dialog.printer_combo->currentText() == QStringLiteral("Office")},
        {"its paper, A4 first", dialog.paper_size_combo->currentText() == QStringLiteral("A4")},
        {"one copy", dialog.copies_spin->value() == 1},
        {"all pages", dialog.all_pages_radio->isChecked()},
        {"the range spins off", !dialog.from_page_spin->isEnabled() && !dialog.to_page_spin->isEnabled()},
        {"the range of the new document", dialog.from_page_spin->value() == 1 && dialog.to_page_spin->value() == 9 &&
                                              dialog.to_page_spin->maximum() == 9},
        {"in order", !dialog.reverse_print_cb->isChecked()},
        {"portrait", dialog.portrait_radio->isChecked()},
        {"centred", dialog.auto_center_cb->isChecked()},
        {"no duplex, long edge, its radios off",
         !dialog.duplex_cb->isChecked() && dialog.long_edge_radio->isChecked() && !dialog.long_edge_radio->isEnabled()},
        {"the summary of the new document", dialog.preview_info_label->text().contains(QStringLiteral("全部 9 页"))},
        {"a plain border", dialog.preview_label->styleSheet().contains(QStringLiteral("1px solid #ddd"))},
        {"its built size until the best size at its show",
         dialog.size() == QSize(PRINT_DIALOG_INITIAL_WIDTH, PRINT_DIALOG_INITIAL_HEIGHT)},
    };
    for (const Row& r : rows) EXPECT_TRUE(r.ok) << r.what;
    return static_cast<int>(QDialog::Rejected);
  };
  controller.print_with_dialog();
  EXPECT_FALSE(controller.print_dialog_open());
  EXPECT_EQ(controller.active_print_dialog(), nullptr);
}

// The warm-up after the first page makes the dialog the first command then only starts over.
TEST(PrintController, TheFirstCommandAfterTheWarmUpOpensTheDialogItMade) {
  FakePrintHost host;
  host.document = make_print_test_document(QStringLiteral("warmed"), 3);
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  bool warmed = false;
  controller.warm_up([&] { warmed = true; });
  ASSERT_TRUE(pump_until([&] { return warmed; }, 60000));
  QPointer<PrintDialog> made;
  // The controller names a dialog only while a command has it open, so the hidden one is looked
  // for among the application's top-level windows.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<PrintDialog*>(w)) made = d;
  ASSERT_TRUE(made) << "the dialog to keep was made";
  EXPECT_FALSE(made->isVisible());
  host.on_modal = [&](QDialog& modal) {
    auto& dialog = static_cast<PrintDialog&>(modal);
    EXPECT_EQ(&dialog, made.data());
    EXPECT_TRUE(wait_for_printer_lists(dialog));
    EXPECT_EQ(dialog.to_page_spin->value(), 3);
    return static_cast<int>(QDialog::Rejected);
  };
  controller.print_with_dialog();
  // No event loop turns between the call and the check, so the callback of a second warm-up has to
  // run inside warm_up() itself. The first one was allowed to finish later and was waited for.
  bool again = false;
  controller.warm_up([&] { again = true; });
  EXPECT_TRUE(again) << "once: a second warm-up has nothing to do";
}

// The print command made its printer on the GUI thread before the question: pointing it at
// the chosen queue and applying the settings asked the print support, and a slow print
// server froze the window for as long as it took to answer.
TEST(PrintController, ThePrinterIsMadeOnAJobWhileTheWindowKeepsTurning) {
  struct Case {
    const char* why;
    bool answer;
    bool cancel_while_made;
    bool cannot_be_made;
  };
  for (const Case c : {Case{"yes: the job starts once its printer is ready", true, false, false},
                       Case{"no: nothing is printed and the command is over at once", false, false, false},
                       Case{"a cancel while the printer is made: nothing printed, no box", true, true, false},
                       Case{"a printer that cannot be made is told after the yes", true, false, true}}) {
    SCOPED_TRACE(c.why);
    // Set on one thread and read on the other: the print support is asked on a job, while the test
    // watches and releases it from the GUI thread. Declared ahead of the rig, they are also
    // destroyed after it.
    std::atomic<bool> asking{false}, release{false};
    PdfPrintRig rig(QStringLiteral("slow_printer_%1%2%3").arg(c.answer).arg(c.cancel_while_made).arg(c.cannot_be_made), 3);
    PrintController& controller = rig.controller;
    FakePrintHost& host = rig.host;
    if (c.cannot_be_made) controller.set_printer_preparer([](QPrinter&) { throw std::runtime_error("打印机不可用"); });
    // The print support answers for the queue only when the test lets it.
    rig.catalog.on_ask = [&](const QString& printer) {
      // Questions about other printers pass straight through; just the chosen queue is held up.
      if (printer != QStringLiteral("Office")) return;
      asking = true;
      // The hold ends by itself after 10 seconds. A failed assertion leaves the test before
      // release is set, and the job would otherwise wait for ever.
      QElapsedTimer held;
      held.start();
      while (!release && held.elapsed() < 10000) QThread::msleep(2);
    };
    QElapsedTimer since_tick;
    since_tick.start();
    qint64 longest_gap = 0;
    QTimer tick;
    // restart() gives the time since the previous tick, so the largest value is the longest
    // stretch in which the event loop did not turn. If the window waited for the print support it
    // could not set release either, and the gap would grow to the full 10 seconds of the hold, far
    // above the 1500 ms allowed.
    QObject::connect(&tick, &QTimer::timeout, [&] { longest_gap = std::max(longest_gap, since_tick.restart()); });
    tick.start(1);
    // The answer is held back until the print support has been asked. This proves that making the
    // printer starts while the question is still open, and that each row's answer falls while the
    // printer is unfinished.
    host.on_question = [&](const QString&, const QString&) {
      // The question's own loop turns while the print support is asked.
      EXPECT_TRUE(pump_until([&] { return asking.load(); }, 10000));
      return c.answer;
    };
    PrintSettings s;
    s.printer_name = QStringLiteral("Office");
    controller.execute_print(s);
    EXPECT_EQ(host.questions,
              QStringList{QStringLiteral("确认打印|即将打印到：Office\n份数：1\n是否确认打印？")});

    if (!c.answer) {
      EXPECT_FALSE(controller.print_job_running());
      EXPECT_FALSE(controller.printer_being_made()) << "the printer is dropped with the command";
    } else {
      // The print support is still held here, so the job counts as running before a printer
      // exists. This holds for the printer that will fail as well: its error is not known yet.
      ASSERT_TRUE(controller.print_job_running()) << "the job waits for its printer";
      EXPECT_TRUE(controller.printer_being_made());
      ASSERT_NE(controller.print_progress_dialog(), nullptr);
      EXPECT_TRUE(controller.print_progress_dialog()->isVisible()) << "the job's window stands for it meanwhile";
      // A condition that is never true simply turns the event loop for 100 ms, time in which a job
      // that started or ended too early would show.
      pump_until([] { return false; }, 100);
      EXPECT_TRUE(controller.print_job_running());
      EXPECT_TRUE(host.messages.empty());
      if (c.cancel_while_made) {
        auto* cancel = controller.print_progress_dialog()->findChild<QPushButton*>();
        ASSERT_NE(cancel, nullptr);
        cancel->click();
        // Checked right after the click with no turn of the event loop: the cancel does not wait
        // for the printer, which is still held. No page was drawn, hence 0 sheets.
        EXPECT_FALSE(controller.print_job_running()) << "over at once, the printer still being made";
        EXPECT_EQ(controller.print_progress_dialog(), nullptr);
        ASSERT_TRUE(controller.last_print_result());
        EXPECT_EQ(controller.last_print_result()->outcome, PrintJobOutcome::Cancelled);
        EXPECT_EQ(controller.last_print_result()->sheets, 0);
      }
    }
    release = true;
    ASSERT_TRUE(wait_for_print_job(controller));
    // The printer that came late (after a "No" or a cancel) starts nothing.
    ASSERT_TRUE(pump_until([] { return JobRunner::instance().running_count() == 0; }, 30000));
    // The job's thread may be done while its result is still queued for this one. A few more turns
    // let a late printer be delivered, so that starting a print from it would be caught.
    pump_until([] { return false; }, 50);
    EXPECT_FALSE(controller.print_job_running());
    tick.stop();

    if (c.cannot_be_made) {
      ASSERT_EQ(host.messages.size(), 1u);
      EXPECT_EQ(host.messages[0].kind, MessageKind::Critical);
      EXPECT_EQ(host.messages[0].text, QStringLiteral("打印执行失败:\n打印机不可用"));
    } else if (c.answer && !c.cancel_while_made) {
      EXPECT_EQ(host.message_texts(), QStringList{PRINT_SENT_MESSAGE});
      auto printed = PdfiumDocument::open(rig.out);
      ASSERT_TRUE(printed);
      EXPECT_EQ(printed->page_count(), 3);
    } else {
      EXPECT_TRUE(host.messages.empty());
      EXPECT_FALSE(QFile::exists(rig.out));
    }
    // One entry in all four rows: the queue is selected once, even when the answer is no, because
    // the printer is begun before the answer is known, and the yes does not begin a second one.
    EXPECT_EQ(rig.catalog.selected, QStringList{QStringLiteral("Office")});
    EXPECT_FALSE(rig.catalog.asked_on_gui_thread());
    EXPECT_LT(longest_gap, 1500) << "the window waited for the print support";
  }
}
