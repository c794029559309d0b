// The real program under Xvfb batch-saves a folder of three real Chinese PDFs (one in a
// subfolder), a damaged PDF and a text file to TXT, runs the batch again over complete outputs,
// then stops a batch half-way and resumes it.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>

#include "convert/convert_text.h"
#include "core/pdfium.h"
#include "export/export_controller.h"
#include "export/export_session.h"
#include "export/save_as_layouts.h"
#include "support/missing_tool.h"
#include "support/scanned_pdf.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

const QString TRACE = QStringLiteral("🧪 另存为: ");

class BatchSession : public ExportSession {
 public:
  using ExportSession::ExportSession;

  // File menu > 另存为 > 批量另存为..., then in the setup window: subfolders, TXT, OCR off, start.
  bool start_batch() {
    open_save_as_entry(6);
    static const QRegularExpression re(
        QStringLiteral("批量设置 子文件夹 (\\S+) 文本 (\\S+) OCR (\\S+) 开始 (\\S+)"));
    if (!wait_until([&] { return re.match(flow_console()).hasMatch(); }, 15000)) return false;
    const QRegularExpressionMatch m = re.match(flow_console());
    click(m.captured(1));
    click(m.captured(2));
    click(m.captured(3));
    click(m.captured(4));
    return wait_flow_console(TRACE + "批量请求 ", 15000);
  }
};

QString read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A page's text layer as the TXT export writes it.
QString page_text(PdfiumDocument& doc, int page) {
  return save_as_text_layer_text(doc.load_page(page)->text_page()->text().trimmed());
}

}  // namespace

TEST(WholeProgramBatch, FolderOfRealPdfsToTxtResumedAfterAStop) {
  const QString reference = real_document(QStringLiteral("debian-reference.zh-cn.pdf"));
  const QString guide = real_document(QStringLiteral("maint-guide.zh-cn.pdf"));
  if (reference.isEmpty() || guide.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/ lacks the real manuals (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable()) {
    SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
  }

  const QString root = make_test_dir("whole_program_batch");
  const QString in = root + "/in";
  QDir().mkpath(in + "/sub");
  const QString ref_pdf = in + "/debian-reference.zh-cn.pdf";
  const QString guide_pdf = in + "/sub/maint-guide.zh-cn.pdf";
  ASSERT_TRUE(QFile::copy(reference, ref_pdf));
  ASSERT_TRUE(QFile::copy(guide, guide_pdf));
  // The third: a Chinese text laid out into a PDF by the reader's own TXT conversion.
  QString third_text;
  for (int i = 1; i <= 120; ++i) {
    third_text += QStringLiteral("第%1段：批量另存为把一个文件夹里的 PDF 一次导出为文本，已完成的文件不再重复处理。\n").arg(i);
  }
  const QString third_txt = write_test_file(root + "/第三份.txt", third_text.toUtf8());
  const QString third_pdf = in + "/第三份.pdf";
  const ConversionResult converted = _convert_txt_to_pdf(third_txt, third_pdf, nullptr);
  ASSERT_TRUE(converted.ok) << converted.error.toStdString();
  write_test_file(in + "/损坏.pdf", "%PDF-1.7\n这不是一个真正的 PDF 文件\n");
  write_test_file(in + "/说明.txt", "这个文件夹用于批量另存为的检查。\n");

  auto ref_doc = PdfiumDocument::open(ref_pdf);
  auto guide_doc = PdfiumDocument::open(guide_pdf);
  auto third_doc = PdfiumDocument::open(third_pdf);
  ASSERT_TRUE(ref_doc && guide_doc && third_doc);
  ASSERT_EQ(ref_doc->page_count(), 251);
  ASSERT_GE(third_doc->page_count(), 2);

  OlvenSession olven(root);
  ASSERT_FALSE(olven.display().isEmpty()) << "Xvfb did not start";
  olven.env.insert("OLVEN_TEST_EXPORT_TRACE", "1");
  olven.env.insert("OLVEN_TEST_EXPORT_PAGE_DELAY_MS", "20");  // the 251 pages take about 5 s
  olven.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "300000");    // a safety net only
  ASSERT_TRUE(olven.start({ref_pdf}));
  BatchSession s(olven);
  auto finish = [&] { olven.finish(); };

  auto fail_with = [&](const char* what) {
    const std::string c = s.console().toStdString();
    finish();
    return std::string(what) + "\n" + c;
  };
  ASSERT_TRUE(wait_until([&] { return find_visible_window(olven.display(), "OLVEN").id != 0; }, 30000)) << fail_with("no window");
  ASSERT_TRUE(s.wait_document_open()) << fail_with("the document did not open");

  // First run: the list holds the three PDFs and the damaged one, in lower-cased path order.
  ASSERT_TRUE(s.start_batch()) << fail_with("the batch did not start");
  EXPECT_TRUE(s.flow_console().contains(
      TRACE + "批量请求 4: debian-reference.zh-cn.pdf|maint-guide.zh-cn.pdf|损坏.pdf|第三份.pdf"))
      << s.flow_console().toStdString();
  ASSERT_TRUE(s.wait_flow_console(TRACE + "批量提示 已跳过 1 个无法读取的文件。\n损坏.pdf", 20000)) << fail_with("no notice");
  ASSERT_TRUE(s.close_box("提示"));
  ASSERT_TRUE(s.wait_flow_console(TRACE + "批量行   3. ", 15000)) << fail_with("no progress rows");
  const QString rows = s.flow_console();
  EXPECT_TRUE(rows.contains(TRACE + "批量行   1. debian-reference.zh-cn.pdf    等待"));
  EXPECT_TRUE(rows.contains(TRACE + "批量行   2. maint-guide.zh-cn.pdf    等待"));
  EXPECT_TRUE(rows.contains(TRACE + "批量行   3. 第三份.pdf    等待"));
  EXPECT_FALSE(rows.contains(TRACE + "批量行   4. "));
  ASSERT_TRUE(s.wait_flow_console("批量另存为结束：批量另存为完成\n共选择 3 个文件，成功 3 个。", 120000))
      << fail_with("the batch did not end well");
  ASSERT_TRUE(s.close_box("批量另存为完成"));

  const QString ref_txt = in + "/debian-reference.zh-cn.txt";
  const QString guide_txt = in + "/maint-guide.zh-cn.txt";
  const QString third_out = in + "/第三份.txt";
  const QString ref_text = read_all(ref_txt);
  for (int page : {0, 120, 250}) EXPECT_TRUE(ref_text.contains(page_text(*ref_doc, page))) << "reference page " << page + 1;
  const QString guide_text = read_all(guide_txt);
  for (int page : {1, 30, guide_doc->page_count() - 1}) {
    EXPECT_TRUE(guide_text.contains(page_text(*guide_doc, page))) << "guide page " << page + 1;
  }
  const QString third_read = read_all(third_out);
  for (int page = 0; page < third_doc->page_count(); ++page) {
    EXPECT_TRUE(third_read.contains(page_text(*third_doc, page))) << "third page " << page + 1;
  }
  EXPECT_TRUE(third_read.contains(QStringLiteral("第120段")));
  EXPECT_FALSE(ref_text.contains(SAVE_AS_PARTIAL_NOTE));

  // Second run: everything is complete already.
  ASSERT_TRUE(s.start_batch()) << fail_with("the second batch did not start");
  ASSERT_TRUE(s.wait_flow_console(TRACE + "批量提示 所选 3 个文件在输出目录中均已成功导出，无需重复处理。", 20000))
      << fail_with("no all-done notice on the second run");
  ASSERT_TRUE(s.close_box("提示"));
  EXPECT_FALSE(s.flow_console().contains("批量另存为：开始"));

  // Third run over fresh outputs, stopped once the two smaller files are done.
  for (const QString& p : {ref_txt, guide_txt, third_out}) ASSERT_TRUE(QFile::remove(p));
  ASSERT_TRUE(s.start_batch()) << fail_with("the third batch did not start");
  ASSERT_TRUE(s.close_box("提示"));
  static const QRegularExpression cancel_re(QStringLiteral("批量进度 取消 (\\S+)"));
  ASSERT_TRUE(wait_until([&] { return cancel_re.match(s.flow_console()).hasMatch(); }, 15000)) << fail_with("no dialog");
  ASSERT_TRUE(s.wait_flow_console(TRACE + "批量结束行 2 完成", 60000)) << fail_with("the guide did not end");
  ASSERT_TRUE(s.wait_flow_console(TRACE + "批量结束行 3 完成", 60000)) << fail_with("the third did not end");
  EXPECT_FALSE(s.flow_console().contains(TRACE + "批量结束行 1 ")) << "the reference still runs";
  s.click(cancel_re.match(s.flow_console()).captured(1));
  ASSERT_TRUE(s.wait_flow_console("批量另存为结束：批量另存为已取消", 30000)) << fail_with("the stop was not reported");
  EXPECT_TRUE(s.flow_console().contains(TRACE + "批量结束行 1 部分完成"));
  EXPECT_TRUE(s.flow_console().contains("任务已取消，剩余文件未处理。"));
  ASSERT_TRUE(s.close_box("批量另存为已取消"));
  EXPECT_TRUE(read_all(ref_txt).startsWith(SAVE_AS_PARTIAL_NOTE)) << "the partial file stays";
  const QString guide_before = read_all(guide_txt);

  // Fourth run: only the unfinished file is redone.
  ASSERT_TRUE(s.start_batch()) << fail_with("the fourth batch did not start");
  ASSERT_TRUE(s.wait_flow_console(
      TRACE + "批量提示 已跳过 1 个无法读取的文件。\n损坏.pdf\n已跳过 2 个此前已成功导出的文件，将继续处理其余 1 个。", 20000))
      << fail_with("no resume notice");
  ASSERT_TRUE(s.close_box("提示"));
  ASSERT_TRUE(s.wait_flow_console("批量另存为结束：批量另存为完成", 120000)) << fail_with("the resumed batch did not end");
  ASSERT_TRUE(s.close_box("批量另存为完成"));
  const QString resumed = s.flow_console();
  EXPECT_TRUE(resumed.contains("批量另存为：开始 (1/1) debian-reference.zh-cn.pdf"));
  EXPECT_FALSE(resumed.contains("批量另存为：开始 (1/1) maint-guide.zh-cn.pdf"));
  EXPECT_FALSE(resumed.contains("第三份.pdf → "));
  const QString ref_again = read_all(ref_txt);
  EXPECT_FALSE(ref_again.contains(SAVE_AS_PARTIAL_NOTE));
  EXPECT_FALSE(ref_again.contains(SAVE_AS_CANCEL_PLACEHOLDER));
  EXPECT_TRUE(ref_again.contains(page_text(*ref_doc, 250)));
  EXPECT_EQ(read_all(guide_txt), guide_before) << "a complete output is left alone";

  finish();
}

namespace {

// Seconds of a "预计剩余：m:ss" (or h:mm:ss) in a line; -1 without one.
int remaining_seconds(const QString& line) {
  static const QRegularExpression re(QStringLiteral("预计剩余：(?:(\\d+):)?(\\d+):(\\d\\d)"));
  const QRegularExpressionMatch m = re.match(line);
  if (!m.hasMatch()) return -1;
  return m.captured(1).toInt() * 3600 + m.captured(2).toInt() * 60 + m.captured(3).toInt();
}

}  // namespace

// A text PDF before two scans, with OCR: the estimate when the text file ended counted the scans'
// pages like text pages, "0:00" left for many seconds of recognition.
TEST(WholeProgramBatch, TheEstimateAsATextFileEndsCountsTheRecognitionOfTheScansAhead) {
  const QString reference = real_document(QStringLiteral("debian-reference.zh-cn.pdf"));
  if (reference.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/ lacks the real manual (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable()) {
    SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
  }
  const QString root = make_test_dir("whole_program_batch_kinds");
  const QString in = root + "/in";
  QDir().mkpath(in);
  // The real manual with its text layer, then two scans of two of its pages each.
  const QString text_pdf = in + "/1_text.pdf";
  ASSERT_TRUE(QFile::copy(reference, text_pdf));
  ASSERT_FALSE(make_scanned_pdf(reference, {20, 21}, in + "/2_scan.pdf").isEmpty());
  ASSERT_FALSE(make_scanned_pdf(reference, {30, 31}, in + "/3_scan.pdf").isEmpty());

  OlvenSession olven(root);
  ASSERT_FALSE(olven.display().isEmpty()) << "Xvfb did not start";
  olven.env.insert("OLVEN_TEST_EXPORT_TRACE", "1");
  olven.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "400000");  // a safety net only
  ASSERT_TRUE(olven.start({text_pdf}));
  BatchSession s(olven);
  ASSERT_TRUE(wait_until([&] { return find_visible_window(olven.display(), "OLVEN").id != 0; }, 30000));
  ASSERT_TRUE(s.wait_document_open()) << s.console().toStdString();

  // TXT with OCR on (its default).
  s.open_save_as_entry(6);
  static const QRegularExpression re(QStringLiteral("批量设置 子文件夹 (\\S+) 文本 (\\S+) OCR (\\S+) 开始 (\\S+)"));
  ASSERT_TRUE(wait_until([&] { return re.match(s.flow_console()).hasMatch(); }, 15000)) << s.console().toStdString();
  const QRegularExpressionMatch m = re.match(s.flow_console());
  s.click(m.captured(2));
  s.click(m.captured(4));
  ASSERT_TRUE(s.wait_flow_console(TRACE + "批量请求 ", 15000)) << s.flow_console().toStdString();

  ASSERT_TRUE(s.wait_flow_console(TRACE + "批量预计 1 ", 120000)) << s.flow_console().toStdString();
  QElapsedTimer after_text;
  after_text.start();
  const QString flow = s.flow_console();
  const int at = flow.indexOf(TRACE + "批量预计 1 ");
  const QString estimate_line = flow.mid(at, flow.indexOf('\n', at) - at);
  EXPECT_TRUE(flow.contains(TRACE + "批量结束行 1 完成")) << flow.toStdString();
  ASSERT_TRUE(s.wait_flow_console("批量另存为结束：批量另存为完成", 300000)) << s.flow_console().toStdString();
  const double actual = after_text.elapsed() / 1000.0;
  const int estimated = remaining_seconds(estimate_line);
  ASSERT_GE(estimated, 0) << estimate_line.toStdString();
  std::printf("estimate when the text file ended: %d s; the scans took %.1f s more\n", estimated, actual);
  // Pages alike said "0:00"; recognition of four pages, two files at once, takes seconds each.
  // Nothing is timed yet when the text file ends, so the estimate cannot follow a busy machine's
  // pace; it stays within four pages at the slowest per-page guess, not the pages of all three.
  EXPECT_GE(estimated, 4) << estimate_line.toStdString() << "; the scans took " << actual << " s";
  EXPECT_LE(estimated, 60) << estimate_line.toStdString() << "; the scans took " << actual << " s";
  ASSERT_TRUE(s.close_box("批量另存为完成"));
  olven.finish();
}

// A close of the window after a batch had saved a file whole said no file was made.
TEST(WholeProgramBatch, ACloseMidwayNamesTheFileAlreadySaved) {
  const QString reference = real_document(QStringLiteral("debian-reference.zh-cn.pdf"));
  if (reference.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/ lacks the real manual (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable()) {
    SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
  }
  const QString root = make_test_dir("whole_program_batch_close");
  const QString in = root + "/in";
  QDir().mkpath(in);
  std::vector<TestPdfPage> small(3);
  for (int i = 0; i < 3; ++i) small[size_t(i)].texts.push_back({72, 700, 18, QStringLiteral("短文件第%1页").arg(i + 1)});
  const QString small_pdf = write_test_pdf(in + "/1_small.pdf", small);
  ASSERT_TRUE(QFile::copy(reference, in + "/2_manual.pdf"));

  OlvenSession olven(root);
  ASSERT_FALSE(olven.display().isEmpty()) << "Xvfb did not start";
  olven.env.insert("OLVEN_TEST_EXPORT_TRACE", "1");
  olven.env.insert("OLVEN_TEST_EXPORT_PAGE_DELAY_MS", "60");  // the manual's pages take a while
  olven.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "300000");    // a safety net only
  ASSERT_TRUE(olven.start({small_pdf}));
  BatchSession s(olven);
  ASSERT_TRUE(wait_until([&] { return find_visible_window(olven.display(), "OLVEN").id != 0; }, 30000));
  ASSERT_TRUE(s.wait_document_open()) << s.console().toStdString();

  ASSERT_TRUE(s.start_batch()) << s.console().toStdString();
  ASSERT_TRUE(s.wait_flow_console(TRACE + "批量结束行 1 完成", 120000)) << s.flow_console().toStdString();
  ASSERT_FALSE(s.flow_console().contains("批量另存为结束")) << "the manual still runs";
  const unsigned long main_window = find_visible_window(olven.display(), "OLVEN").id;
  ASSERT_TRUE(ask_x_window_to_close(olven.display(), main_window));
  ASSERT_TRUE(s.wait_window(SAVE_AS_BUSY_TITLE, 30000)) << s.flow_console().toStdString();
  QThread::msleep(400);
  s.xdotool({"key", "Tab"});
  s.xdotool({"key", "space"});  // Yes: cancel and close
  ASSERT_TRUE(s.wait_flow_console(TRACE + "关闭 ", 60000)) << s.flow_console().toStdString();
  const QString closed = s.flow_console();
  const QString kept_file = in + "/1_small.txt";
  EXPECT_TRUE(closed.contains(QStringLiteral("已保存：") + kept_file)) << closed.toStdString();
  EXPECT_TRUE(closed.contains(QStringLiteral("已完成的页已保存（部分）：") + in + "/2_manual.txt")) << closed.toStdString();
  EXPECT_FALSE(closed.contains(QStringLiteral("尚未完成任何页，未生成文件"))) << closed.toStdString();
  EXPECT_TRUE(QFileInfo(kept_file).size() > 0);
  ASSERT_TRUE(s.close_box(SAVE_AS_CLOSE_KEPT_TITLE));
  EXPECT_TRUE(olven.program().waitForFinished(60000));
  olven.finish();
}
