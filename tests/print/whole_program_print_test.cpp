// The print job end to end: onto a PDF file through QPrinter, and through a real CUPS queue
// (a private cupsd with a cups-pdf printer) whose PDF must carry the printed pages' text.
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QMap>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

#include "core/pdfium.h"
#include "platform/local_ocr_engine.h"
#include "print/print_controller.h"
#include "print/print_rules.h"
#include "print/printer_catalog.h"
#include "print_fakes.h"
#include <QProgressDialog>
#include "private_cups.h"
#include "private_cupsd.h"
#include "slow_print_server.h"
#include "support/missing_tool.h"
#include "support/whole_program_support.h"

namespace {

// A real Chinese PDF: one line of large Noto CJK text per A4 page, embedded by Qt's PDF writer.
QString write_chinese_pdf(const QString& path, const QStringList& page_texts) {
  QPdfWriter writer(path);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  writer.setResolution(72);  // one pixel a point
  QPainter painter(&writer);
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPixelSize(48);
  painter.setFont(font);
  for (int i = 0; i < page_texts.size(); ++i) {
    if (i > 0) writer.newPage();
    painter.drawText(QRect(48, 120, 500, 80), Qt::AlignLeft | Qt::AlignVCenter, page_texts[i]);
  }
  painter.end();
  return path;
}

// Spaces dropped and compatibility forms folded: Qt's writer may name a glyph by the Kangxi
// radical that shares it (U+2F06 for 二), which NFKC folds back.
QString comparable(QString s) {
  s = s.normalized(QString::NormalizationForm_KC);
  s.remove(QRegularExpression(QStringLiteral("\\s")));
  return s;
}

QString pdf_page_text(const PdfiumDocument& doc, int index) {
  auto page = doc.load_page(index);
  if (!page) return QString();
  auto text = page->text_page();
  return text ? text->text() : QString();
}

// The bounding box of the strongly red pixels of an image.
QRect red_box(const QImage& image) {
  QRect box;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 80 && c.blue() < 80) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

QImage render_at(const PdfiumDocument& doc, int index, double scale) {
  PdfRenderOptions options;
  options.scale = scale;
  return render_pdf_page(doc, index, options);
}

}  // namespace

TEST(PrintJobToPdfFile, SmallPageIsEnlargedAndCentredOnTheSheet) {
  FakePrintHost host;
  // A 200 × 100 pt page entirely red, then a regular page.
  host.document = make_print_test_document(
      QStringLiteral("small"), {TestPdfPage{200, 100, {}, {TestPdfRect{0, 0, 200, 100, Qt::red}}}, TestPdfPage{}});
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  const QString out = make_test_dir(QStringLiteral("small_out")) + QStringLiteral("/out.pdf");
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(out);
  PrintSettings s;
  s.page_range = PageRange::all();
  controller.apply_print_settings(printer, s);
  const QRectF printable_pt = printer.pageLayout().paintRect(QPageLayout::Point);
  const PrintJobResult result = print_now(printer, host.document, s);
  ASSERT_EQ(result.outcome, PrintJobOutcome::Printed);
  EXPECT_EQ(result.sheets, 2);

  auto doc = PdfiumDocument::open(out);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->page_count(), 2);
  const QSizeF sheet = *doc->page_size(0);
  EXPECT_NEAR(sheet.width(), 595.3, 1.0);
  EXPECT_NEAR(sheet.height(), 841.9, 1.0);

  // At one pixel a point the page fills the printable width and sits in its middle.
  const QRect box = red_box(render_at(*doc, 0, 1.0));
  ASSERT_FALSE(box.isEmpty());
  EXPECT_NEAR(box.width(), printable_pt.width(), 3.0) << "the small page was enlarged to the printable width";
  EXPECT_NEAR(box.height(), printable_pt.width() / 2, 3.0);
  EXPECT_NEAR(box.center().x(), printable_pt.center().x(), 3.0);
  EXPECT_NEAR(box.center().y(), printable_pt.center().y(), 3.0) << "centred vertically";
}

TEST(PrintJobToPdfFile, ReverseWithAutoPrintsEverySheetInTheShapeOfTheRangesLastPage) {
  FakePrintHost host;
  host.document = make_print_test_document(
      QStringLiteral("mixed"), {TestPdfPage{612, 792, {}, {}}, TestPdfPage{612, 792, {}, {}},
                                TestPdfPage{792, 612, {}, {TestPdfRect{0, 0, 792, 612, Qt::red}}}});
  FakePrinterCatalog catalog;
  PrintController controller(host, &catalog);
  const QString out = make_test_dir(QStringLiteral("mixed_out")) + QStringLiteral("/out.pdf");
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(out);
  PrintSettings s;
  s.page_range = PageRange::from_to(2, 3);
  s.reverse = true;
  s.orientation = PrintOrientation::Auto;
  controller.apply_print_settings(printer, s);
  ASSERT_EQ(print_now(printer, host.document, s).outcome, PrintJobOutcome::Printed);

  auto doc = PdfiumDocument::open(out);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->page_count(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_GT(doc->page_size(i)->width(), doc->page_size(i)->height()) << "sheet " << i;
  EXPECT_FALSE(red_box(render_at(*doc, 0, 0.5)).isEmpty()) << "page 3 comes first";
  EXPECT_TRUE(red_box(render_at(*doc, 1, 0.5)).isEmpty()) << "then page 2";
}

namespace {

// A server folder of a test's own inside the private one, so its output folder holds that
// test's PDFs alone; cupsd's filters (user lp) must pass through the private folder.
QString own_cups_dir(const QString& name) {
  QFile(private_cups_dir())
      .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                      QFile::ReadOther | QFile::ExeOther);
  return private_cups_dir() + QLatin1Char('/') + name;
}

}  // namespace

TEST(WholeProgramPrint, PagesTwoAndThreeOfAChinesePdfReachACupsPdfQueueWithTheirText) {
  const QString queue = QStringLiteral("olven_test_pdf");
  PrivateCupsd cupsd(private_cups_socket());
  START_PRIVATE_CUPSD_OR_SKIP(cupsd, private_cups_dir(), queue);
  ASSERT_TRUE(system_printer_catalog().printer_names().contains(queue)) << "Qt sees the private queue";

  // No simplified radical forms (页, 门, ...): NFKC cannot fold those back.
  const QStringList texts = {QStringLiteral("第一张春天来了"), QStringLiteral("第二张打印测试"),
                             QStringLiteral("第三张中文文档"), QStringLiteral("第四张最后一张")};
  FakePrintHost host;
  host.document = std::make_shared<PDFDocument>(
      write_chinese_pdf(make_test_dir(QStringLiteral("chinese")) + QStringLiteral("/中文.pdf"), texts));
  ASSERT_TRUE(host.document->load_pdf());
  const auto source = host.document->handle();
  ASSERT_EQ(source->page_count(), 4);
  const QString page2 = comparable(pdf_page_text(*source, 1));
  const QString page3 = comparable(pdf_page_text(*source, 2));
  ASSERT_EQ(page2, texts[1]) << "the source PDF carries its text";
  ASSERT_EQ(page3, texts[2]);

  PrintController controller(host);  // the system's print support, on the private server
  PrintSettings s;
  s.printer_name = queue;
  s.page_range = PageRange::from_to(2, 3);
  controller.execute_print(s);
  ASSERT_TRUE(wait_for_print_job(controller, 120000));
  ASSERT_EQ(host.message_texts(), QStringList{PRINT_SENT_MESSAGE});

  const QString out = cupsd.wait_for_output(queue, 300000);
  ASSERT_FALSE(out.isEmpty()) << "the queue wrote no PDF:\n" << cupsd.error_log().toStdString();
  auto printed = PdfiumDocument::open(out);
  ASSERT_TRUE(printed);
  ASSERT_EQ(printed->page_count(), 2);

  // Sheets are pictures of the pages: their text is read back by recognition.
  auto ocr = local_ocr_create_engine(QStringLiteral("chi_sim"));
  ASSERT_TRUE(ocr) << "tesseract's chi_sim is part of the set-up";
  const QString expected[] = {page2, page3};
  for (int i = 0; i < 2; ++i) {
    const QString read = comparable(ocr->recognize(LocalOcrBitmap::from_image(render_at(*printed, i, 2.0))).text);
    EXPECT_TRUE(read.contains(expected[i])) << "sheet " << i + 1 << " reads " << read.toStdString();
  }
}

TEST(WholeProgramPrint, ACupsPdfQueueOffersLetterLegalAndB5ByTheirPageSizeIds) {
  const QString queue = QStringLiteral("olven_test_sizes");
  PrivateCupsd cupsd(private_cups_socket());
  START_PRIVATE_CUPSD_OR_SKIP(cupsd, private_cups_dir(), queue);
  const auto reported = system_printer_catalog().supported_page_sizes(queue);
  ASSERT_TRUE(reported && !reported->isEmpty()) << "the queue reports its PPD's sizes";
  // Counted by entry, not keyed by text: a size the queue lists under several names must show once.
  QMap<QString, QPageSize::PageSizeId> offered;
  QStringList texts;
  for (const PaperSizeEntry& e : paper_size_entries(reported)) {
    offered.insert(e.text, e.size.id());
    texts << e.text;
  }
  EXPECT_EQ(texts.size(), offered.size()) << "repeated entries: " << texts.join(QLatin1Char(' ')).toStdString();
  const std::pair<const char*, QPageSize::PageSizeId> expected[] = {
      {"A4", QPageSize::A4},       {"A3", QPageSize::A3},           {"A5", QPageSize::A5},
      {"Letter", QPageSize::Letter}, {"Legal", QPageSize::Legal},   {"Tabloid", QPageSize::Tabloid},
      {"B5", QPageSize::B5},       {"Executive", QPageSize::ExecutiveStandard}};
  for (const auto& [name, id] : expected) {
    ASSERT_TRUE(offered.contains(QString::fromLatin1(name))) << name << " missing; offered: "
                                                             << QStringList(offered.keys()).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(offered.value(QString::fromLatin1(name)), id) << name;
  }
  EXPECT_EQ(offered.size(), 8) << "nothing but the kept sizes";

  // The size chosen from that list passes the paper check against the same queue.
  PrintSettings s;
  s.printer_name = queue;
  s.paper_size = QPageSize(QPageSize::Letter);
  EXPECT_TRUE(check_paper_settings(s, reported, system_printer_catalog().paper_sources(queue)).accepted());
}

TEST(WholeProgramPrint, ACancelOnACupsQueueStopsBetweenPagesAndSaysWhatWasSent) {
  const QString queue = QStringLiteral("olven_test_cancel");
  PrivateCupsd cupsd(private_cups_socket());
  START_PRIVATE_CUPSD_OR_SKIP(cupsd, own_cups_dir(QStringLiteral("cancel")), queue);
  FakePrintHost host;
  host.document = make_print_test_document(QStringLiteral("cancel_cups"), 30);
  PrintController controller(host);
  PrintSettings s;
  s.printer_name = queue;
  controller.execute_print(s);
  ASSERT_TRUE(pump_until([&] {
    QProgressDialog* p = controller.print_progress_dialog();
    return !p || p->value() >= 2;
  }, 60000));
  controller.cancel_print_job();
  ASSERT_TRUE(wait_for_print_job(controller, 120000));
  ASSERT_TRUE(controller.last_print_result());
  const PrintJobResult r = *controller.last_print_result();
  EXPECT_EQ(r.outcome, PrintJobOutcome::Cancelled);
  EXPECT_GE(r.sheets, 2);
  EXPECT_LT(r.sheets, 30) << "no page after the cancel";

  // Qt's CUPS engine cannot withdraw a job: the sheets drawn before the cancel go out, whole,
  // and the user is told so.
  const QString out = cupsd.wait_for_output(queue, 300000);
  ASSERT_FALSE(out.isEmpty()) << cupsd.error_log().toStdString();
  auto printed = PdfiumDocument::open(out);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->page_count(), r.sheets) << "no half-drawn sheet";
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, r.message);
  EXPECT_TRUE(r.message.contains(QString::number(r.sheets))) << r.message.toStdString();
}

namespace {

// "开始打印" answers once the printer list has come (it is read off the GUI thread): Return
// is pressed until the confirmation shows.
bool press_start_printing(OlvenSession& session, const std::function<bool(const QString&, int)>& wait_window) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    session.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    if (wait_window(QStringLiteral("确认打印"), 2000)) return true;
  }
  return false;
}

// The program's window with exactly this title, empty when none is shown.
QString window_titled(OlvenSession& session, const QString& title) {
  return session.xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                          QLatin1Char('^') + title + QLatin1Char('$')})
      .out.trimmed()
      .section(QLatin1Char('\n'), 0, 0);
}

bool wait_for_window_titled(OlvenSession& session, const QString& title, int ms) {
  return session.wait([&] { return !window_titled(session, title).isEmpty(); }, ms);
}

// Ctrl+P in the main window, 开始打印 in the dialog and Yes to 确认打印: the main window's id, 0
// when a step did not come.
unsigned long print_from_ctrl_p(OlvenSession& session) {
  const auto wait_window = [&](const QString& title, int ms) { return wait_for_window_titled(session, title, ms); };
  const unsigned long main_window = find_visible_window(session.display(), QStringLiteral("OLVEN")).id;
  if (main_window == 0) return 0;
  session.xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(main_window)});
  session.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+p")});
  if (!wait_window(QStringLiteral("PDF打印设置"), 30000) || !press_start_printing(session, wait_window)) return 0;
  QThread::msleep(400);
  session.xdotool({QStringLiteral("key"), QStringLiteral("Return")});  // Yes
  return main_window;
}

}  // namespace

TEST(WholeProgramPrint, CtrlPInTheProgramPrintsAsAJobBesideAnAnsweringWindow) {
  const QString queue = QStringLiteral("olven_wp_print");
  PrivateCupsd cupsd(private_cups_socket());
  START_PRIVATE_CUPSD_OR_SKIP(cupsd, own_cups_dir(QStringLiteral("wp")), queue);
  QProcess lpadmin;
  lpadmin.start(QStringLiteral("/usr/sbin/lpadmin"), {QStringLiteral("-d"), queue});
  ASSERT_TRUE(lpadmin.waitForFinished(30000) && lpadmin.exitCode() == 0) << "the queue is the default printer";

  const QString root = make_test_dir(QStringLiteral("wp_print"));
  std::vector<TestPdfPage> pages(12);
  for (size_t i = 0; i < pages.size(); ++i) pages[i].texts.push_back({72, 720, 24, QStringLiteral("Page %1").arg(i + 1)});
  const QString doc = write_test_pdf(root + QStringLiteral("/doc.pdf"), pages);

  OlvenSession session(root + QStringLiteral("/session"));
  if (session.display().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
  session.env.insert(QStringLiteral("CUPS_SERVER"), private_cups_socket());
  session.env.insert(QStringLiteral("OLVEN_STARTUP_REPORT"), QStringLiteral("1"));
  ASSERT_TRUE(session.start({doc}));
  ASSERT_TRUE(session.saw(QStringLiteral("OLVEN_STARTUP first_page"), 60000)) << session.output().toStdString();

  auto window_id = [&](const QString& title) { return window_titled(session, title); };
  auto wait_window = [&](const QString& title, int ms) { return wait_for_window_titled(session, title, ms); };
  ASSERT_NE(print_from_ctrl_p(session), 0ul) << session.output().toStdString();

  // The job's own window comes up and goes while the pages print: the GUI thread is free.
  ASSERT_TRUE(wait_window(QStringLiteral("打印"), 30000)) << "the progress window of the job";
  ASSERT_TRUE(wait_window(QStringLiteral("提示"), 120000)) << session.output().toStdString();
  EXPECT_TRUE(window_id(QStringLiteral("打印")).isEmpty()) << "the progress window closed with the job";

  const QString out = cupsd.wait_for_output(queue, 300000);
  ASSERT_FALSE(out.isEmpty()) << session.output().toStdString() << cupsd.error_log().toStdString();
  auto printed = PdfiumDocument::open(out);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->page_count(), 12);
  session.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
  session.finish();
}

// A close while pages printed cancelled the job without a word: the window was gone and the
// sheets drawn so far went to the printer.
TEST(WholeProgramPrint, ACloseDuringAPrintAsksFirstAndAYesSaysHowManySheetsWentOutThenCloses) {
  const QString queue = QStringLiteral("olven_wp_close");
  PrivateCupsd cupsd(private_cups_socket());
  START_PRIVATE_CUPSD_OR_SKIP(cupsd, own_cups_dir(QStringLiteral("wp_close")), queue);
  QProcess lpadmin;
  lpadmin.start(QStringLiteral("/usr/sbin/lpadmin"), {QStringLiteral("-d"), queue});
  ASSERT_TRUE(lpadmin.waitForFinished(30000) && lpadmin.exitCode() == 0) << "the queue is the default printer";

  const QString root = make_test_dir(QStringLiteral("wp_print_close"));
  constexpr int PAGES = 150;
  std::vector<TestPdfPage> pages(PAGES);
  for (int i = 0; i < PAGES; ++i) pages[static_cast<size_t>(i)].texts.push_back({72, 720, 24, QStringLiteral("Page %1").arg(i + 1)});
  const QString doc = write_test_pdf(root + QStringLiteral("/long.pdf"), pages);

  OlvenSession session(root + QStringLiteral("/session"));
  if (session.display().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
  session.env.insert(QStringLiteral("CUPS_SERVER"), private_cups_socket());
  session.env.insert(QStringLiteral("OLVEN_STARTUP_REPORT"), QStringLiteral("1"));
  ASSERT_TRUE(session.start({doc}));
  ASSERT_TRUE(session.saw(QStringLiteral("OLVEN_STARTUP first_page"), 60000)) << session.output().toStdString();

  auto window_id = [&](const QString& title) { return window_titled(session, title); };
  auto wait_window = [&](const QString& title, int ms) { return wait_for_window_titled(session, title, ms); };
  const unsigned long main_window = print_from_ctrl_p(session);
  ASSERT_NE(main_window, 0ul) << session.output().toStdString();
  ASSERT_TRUE(wait_window(QStringLiteral("打印"), 30000)) << "the progress window of the job";

  // A close asks; "No" (the default) keeps the window and the job.
  ASSERT_TRUE(ask_x_window_to_close(session.display(), main_window));
  ASSERT_TRUE(wait_window(QStringLiteral("退出"), 30000)) << session.output().toStdString();
  session.xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window_id(QStringLiteral("退出"))});
  session.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
  ASSERT_TRUE(session.wait([&] { return window_id(QStringLiteral("退出")).isEmpty(); }, 30000));
  EXPECT_TRUE(session.saw(QStringLiteral("继续打印，窗口保持打开"), 10000));
  EXPECT_FALSE(window_id(QStringLiteral("打印")).isEmpty()) << "the job prints on";
  EXPECT_EQ(session.program().state(), QProcess::Running);
  EXPECT_FALSE(session.output().contains(QStringLiteral("打印已取消")));

  // Asked again, "Yes" (the other button) cancels; the box tells what went out; then the window closes.
  ASSERT_TRUE(ask_x_window_to_close(session.display(), main_window));
  ASSERT_TRUE(wait_window(QStringLiteral("退出"), 30000)) << session.output().toStdString();
  session.xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window_id(QStringLiteral("退出"))});
  session.xdotool({QStringLiteral("key"), QStringLiteral("Tab")});
  session.xdotool({QStringLiteral("key"), QStringLiteral("space")});
  const QRegularExpression told(QStringLiteral("打印已取消：取消前已绘制的 (\\d+) 页仍会送到打印机"));
  QRegularExpressionMatch match;
  ASSERT_TRUE(session.wait([&] { return (match = told.match(session.output())).hasMatch(); }, 120000))
      << session.output().toStdString();
  const int sent = match.captured(1).toInt();
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, PAGES);
  ASSERT_TRUE(wait_window(QStringLiteral("提示"), 30000)) << "the box that says so";
  EXPECT_EQ(session.program().state(), QProcess::Running) << "the window waits for the box";
  session.xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window_id(QStringLiteral("提示"))});
  session.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
  ASSERT_TRUE(session.program().waitForFinished(60000)) << "the window closed after the box\n" << session.output().toStdString();
  EXPECT_EQ(session.program().exitCode(), 0);

  const QString out = cupsd.wait_for_output(queue, 300000);
  ASSERT_FALSE(out.isEmpty()) << cupsd.error_log().toStdString();
  auto printed = PdfiumDocument::open(out);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->page_count(), sent) << "what the box said went out";
  session.finish();
}

// With a print server that never answers, the print command made its printer on the GUI
// thread before the confirmation: every question to CUPS froze the window until it timed out.
// The harness fails the check on any own stall of the program's GUI thread over its bound.
TEST(WholeProgramPrint, APrintServerThatNeverAnswersLeavesTheWindowLiveFromCtrlPToTheOutcome) {
  SlowPrintServer server(1500);
  ASSERT_NE(server.port(), 0);
  const QString root = make_test_dir(QStringLiteral("wp_print_slow"));
  std::vector<TestPdfPage> pages(3);
  for (size_t i = 0; i < pages.size(); ++i) pages[i].texts.push_back({72, 720, 24, QStringLiteral("Page %1").arg(i + 1)});
  const QString doc = write_test_pdf(root + QStringLiteral("/doc.pdf"), pages);

  OlvenSession session(root + QStringLiteral("/session"));
  if (session.display().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
  session.env.insert(QStringLiteral("CUPS_SERVER"), server.address());
  session.env.insert(QStringLiteral("OLVEN_STARTUP_REPORT"), QStringLiteral("1"));
  ASSERT_TRUE(session.start({doc}));
  ASSERT_TRUE(session.saw(QStringLiteral("OLVEN_STARTUP first_page"), 60000)) << session.output().toStdString();

  auto window_id = [&](const QString& title) { return window_titled(session, title); };
  auto wait_window = [&](const QString& title, int ms) { return wait_for_window_titled(session, title, ms); };
  // No printer listed: the default printer is the one entry, and the confirmation names it.
  ASSERT_NE(print_from_ctrl_p(session), 0ul) << session.output().toStdString();
  // The printer is still being made, or could not be opened: the window tells so in its time.
  ASSERT_TRUE(wait_window(QStringLiteral("错误"), 120000)) << session.output().toStdString();
  EXPECT_TRUE(session.output().contains(QStringLiteral("无法打开打印机 '默认打印机'"))) << session.output().toStdString();
  EXPECT_TRUE(window_id(QStringLiteral("打印")).isEmpty()) << "the progress window closed with the outcome";
  session.xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window_id(QStringLiteral("错误"))});
  session.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
  ASSERT_TRUE(session.wait([&] { return window_id(QStringLiteral("错误")).isEmpty(); }, 30000));
  session.finish();
}
