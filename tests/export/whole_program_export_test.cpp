// The real program under Xvfb saves the real 251-page manual as TXT, Markdown and HTML through
// the file menu, docks its progress window into the thin line and back, and cancels one export.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <utility>

#include "core/pdfium.h"
#include "convert/convert_image.h"
#include "core/atomic_file.h"
#include "core/page_renderer.h"
#include "export/export_session.h"
#include "export/save_as_layouts.h"
#include "support/missing_tool.h"
#include "support/scanned_pdf.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

// The page numbers of the markers, in file order.
std::vector<int> marker_pages(const QString& text, const QString& pattern) {
  std::vector<int> pages;
  auto it = QRegularExpression(pattern).globalMatch(text);
  while (it.hasNext()) pages.push_back(it.next().captured(1).toInt());
  return pages;
}

std::vector<int> one_to(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

QString read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

struct ToolRun {
  int exit_code = -1;
  QString out;
  QString err;
};

ToolRun run_tool(const QString& program, const QStringList& args) {
  ToolRun r;
  if (!QFileInfo(program).isExecutable()) return r;
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(120000)) return r;
  r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

// (matches of `pattern` in the reference, how many of them the text has too), each counted
// as often as the reference has it.
std::pair<long long, long long> kept_counts(const QString& text, const QString& reference, const char* pattern) {
  const QRegularExpression re(QString::fromUtf8(pattern), QRegularExpression::UseUnicodePropertiesOption);
  auto count = [&re](const QString& t) {
    QHash<QString, long long> n;
    auto it = re.globalMatch(t);
    while (it.hasNext()) ++n[it.next().captured(0)];
    return n;
  };
  const QHash<QString, long long> ours = count(text), theirs = count(reference);
  long long total = 0, kept = 0;
  for (auto it = theirs.begin(); it != theirs.end(); ++it) {
    total += it.value();
    kept += std::min(it.value(), ours.value(it.key()));
  }
  return {total, kept};
}

QByteArray read_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(WholeProgramExport, RealManualSavedAsTxtMarkdownAndHtmlWithDockRestoreAndCancel) {
  const QString manual = real_document(QStringLiteral("debian-reference.zh-cn.pdf"));
  if (manual.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable()) {
    SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
  }
  auto source = PdfiumDocument::open(manual);
  ASSERT_TRUE(source);
  const int n = source->page_count();
  ASSERT_EQ(n, 251);

  const QString root = make_test_dir("whole_program_export");
  const QString out = root + "/out";
  QDir().mkpath(out);

  OlvenSession olven(root);
  ASSERT_FALSE(olven.display().isEmpty()) << "Xvfb did not start";
  olven.env.insert("OLVEN_TEST_EXPORT_TRACE", "1");
  olven.env.insert("OLVEN_TEST_EXPORT_PAGE_DELAY_MS", "15");  // about 4 s a document: time to dock
  olven.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "240000");     // a safety net only
  ASSERT_TRUE(olven.start({manual}));
  ExportSession s(olven);
  auto finish = [&] { olven.finish(); };

  ASSERT_TRUE(s.wait_window("OLVEN", 30000)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_document_open()) << s.console().toStdString();

  // TXT, all pages: the window counts, docks into the line on 最小化 and comes back on a click.
  const QString txt = out + "/manual.txt";
  ASSERT_TRUE(s.start_flow(1, "另存为文本", {"Down"}, "另存为文本文件", txt)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_window("保存为文本文件"));
  ASSERT_TRUE(wait_until([&] { return s.last_progress() >= 5; }, 15000));
  EXPECT_FALSE(QFileInfo::exists(txt)) << "nothing under the target's name while pages are read";
  s.xdotool({"key", "Return"});  // the focused first button: 最小化
  ASSERT_TRUE(s.wait_console("🧪 另存为: 停靠 ", 5000)) << s.console().toStdString();
  EXPECT_TRUE(wait_until([&] { return !s.window_shown("保存为文本文件"); }, 3000)) << "the docked window hides";
  const QRegularExpressionMatch dock =
      QRegularExpression("停靠 (-?\\d+),(-?\\d+),(\\d+),(\\d+)").match(s.console().mid(s.flow_start_));
  ASSERT_TRUE(dock.hasMatch());
  EXPECT_EQ(dock.captured(4).toInt(), 3) << "the 3 px line";
  const int before_click = s.last_progress();
  QThread::msleep(500);
  EXPECT_GT(s.last_progress(), before_click) << "the export goes on while docked";
  const int cx = dock.captured(1).toInt() + dock.captured(3).toInt() / 2;
  const int cy = dock.captured(2).toInt() + 1;
  s.xdotool({"mousemove", QString::number(cx), QString::number(cy), "click", "1"});
  ASSERT_TRUE(s.wait_console("🧪 另存为: 恢复", 5000)) << s.console().toStdString();
  EXPECT_TRUE(s.wait_window("保存为文本文件", 5000)) << "a click on the line brings the window back";
  ASSERT_TRUE(s.wait_console("🧪 另存为: 完成 全部 " + txt, 60000 * SANITIZER_SLOWDOWN)) << s.console().toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "Return"});  // the success box
  const QString text = read_all(txt);
  EXPECT_EQ(marker_pages(text, QStringLiteral("\n第 (\\d+) 页\n")), one_to(n));
  // The document's own words, as pdftotext reads them: every Chinese character and Latin word
  // as often as pdftotext has it (the speech cleaning lost 5 % and 10 %), commands and all.
  const ToolRun reference = run_tool("/usr/bin/pdftotext", {manual, "-"});
  if (reference.exit_code == 0) {
    const auto [chinese_total, chinese_kept] = kept_counts(text, reference.out, "[\\x{3400}-\\x{4dbf}\\x{4e00}-\\x{9fff}]");
    const auto [latin_total, latin_kept] = kept_counts(text, reference.out, "[A-Za-z]+");
    EXPECT_GE(chinese_kept, 0.99 * chinese_total) << chinese_kept << " of " << chinese_total;
    EXPECT_GE(latin_kept, 0.98 * latin_total) << latin_kept << " of " << latin_total;
  }
  for (const char* command : {"$ umask 002", "$ ls -li foo", "$PATH", "mount --bind", "ln -s"})
    EXPECT_TRUE(text.contains(QString::fromUtf8(command))) << command;
  EXPECT_TRUE(text.contains(QString::fromUtf8("1.5.2 “$LANG”变量")));
  EXPECT_FALSE(text.contains(QChar(0xFFFE)));

  // Markdown and HTML of all pages.
  const QString md = out + "/manual.md";
  ASSERT_TRUE(s.start_flow(2, "另存为 Markdown", {"Down"}, "另存为 Markdown 文件", md)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_console("🧪 另存为: 完成 全部 " + md, 60000 * SANITIZER_SLOWDOWN)) << s.console().toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "Return"});
  EXPECT_EQ(marker_pages(read_all(md), QStringLiteral("## 第 (\\d+) 页\n")), one_to(n));

  const QString html = out + "/manual.html";
  ASSERT_TRUE(s.start_flow(3, "另存为 HTML", {"Down"}, "另存为 HTML 文件", html)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_console("🧪 另存为: 进度 " + QString::number(2 * n) + "/" + QString::number(2 * n), 60000 * SANITIZER_SLOWDOWN));
  ASSERT_TRUE(s.wait_console("🧪 另存为: 完成 全部 " + html, 60000 * SANITIZER_SLOWDOWN)) << s.console().toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "Return"});
  const QString page_html = read_all(html);
  EXPECT_TRUE(page_html.startsWith("<!DOCTYPE html>"));
  EXPECT_TRUE(page_html.endsWith("</body>\n</html>"));
  EXPECT_EQ(marker_pages(page_html, QStringLiteral(">第 (\\d+) 页</h2>")), one_to(n));
  EXPECT_EQ(page_html.count("<hr />"), n - 1);
  const ToolRun lint = run_tool("/usr/bin/xmllint", {"--html", "--noout", html});
  EXPECT_EQ(lint.exit_code, 0) << lint.err.left(2000).toStdString();
  // What xmllint prints, not only its status: nested paragraphs left it exiting 0 all the same.
  if (lint.exit_code >= 0) {
    EXPECT_EQ(lint.err + lint.out, QString()) << lint.err.left(2000).toStdString();
  }

  // Cancel in the middle: no file while it runs, then a whole partial file and no leftovers.
  const QString cancelled = out + "/cancelled.txt";
  ASSERT_TRUE(s.start_flow(1, "另存为文本", {"Down"}, "另存为文本文件", cancelled)) << s.console().toStdString();
  ASSERT_TRUE(wait_until([&] { return s.last_progress() >= 30; }, 15000));
  EXPECT_FALSE(QFileInfo::exists(cancelled));
  s.xdotool({"key", "Escape"});
  ASSERT_TRUE(s.wait_console("🧪 另存为: 完成 部分 " + cancelled, 30000)) << s.console().toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "Return"});
  const QString partial = read_all(cancelled);
  EXPECT_TRUE(partial.startsWith(SAVE_AS_PARTIAL_NOTE));
  EXPECT_TRUE(partial.contains(SAVE_AS_CANCEL_PLACEHOLDER));
  EXPECT_EQ(marker_pages(partial, QStringLiteral("\n第 (\\d+) 页\n")), one_to(n)) << "every page is marked";
  const QStringList files = QDir(out).entryList(QDir::Files);
  EXPECT_EQ(files, (QStringList{"cancelled.txt", "manual.html", "manual.md", "manual.txt"}))
      << "no temporary file is left beside the targets";

  finish();
}

// A scanned document exported to TXT over an existing file, cancelled while its first pages are
// still being recognised: the file was replaced by the partial note and placeholders, and the
// box said "已保存（部分）".
TEST(WholeProgramExport, CancelWhileTheFirstScannedPagesAreReadReplacedTheExistingFile) {
  const QString manual = real_document(QStringLiteral("debian-reference.zh-cn.pdf"));
  if (manual.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable()) {
    SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
  }
  const QString root = make_test_dir("whole_program_export_scan_cancel");
  const QString scan = make_scanned_pdf(manual, {30, 31, 32, 33, 34, 35, 36, 37, 38, 39}, root + "/scan.pdf");
  ASSERT_FALSE(scan.isEmpty());
  const QString target = root + "/existing.txt";
  const QByteArray old_bytes = "the reader's earlier export\n";
  ASSERT_TRUE(atomic_write_file(target, old_bytes));

  OlvenSession olven(root);
  ASSERT_FALSE(olven.display().isEmpty()) << "Xvfb did not start";
  olven.env.insert("OLVEN_TEST_EXPORT_TRACE", "1");
  olven.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "600000");  // a safety net only
  ASSERT_TRUE(olven.start({scan}));
  ExportSession s(olven);
  ASSERT_TRUE(s.wait_window("OLVEN", 30000)) << s.console().toStdString();
  // No text layer: OCR is on for the document, so the export recognises its pages.
  ASSERT_TRUE(s.wait_console(QString::fromUtf8("OCR默认开启: "), 60000)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_document_open()) << s.console().toStdString();

  ASSERT_TRUE(s.open_flow(1, "另存为文本", {"Down"})) << s.console().toStdString();
  ASSERT_TRUE(s.wait_window("另存为文本文件")) << s.console().toStdString();
  QThread::msleep(600);
  s.xdotool({"key", "ctrl+a"});
  s.xdotool({"type", "--delay", "5", target});
  s.xdotool({"key", "Return"});
  // The file dialog asks whether to replace the existing file: 是.
  bool started = false;
  for (int i = 0; i < 20 && !started; ++i) {
    QThread::msleep(500);
    started = s.flow_console().contains(QStringLiteral("🧪 另存为: 开始 ") + target);
    if (!started) s.xdotool({"key", "alt+y"});
  }
  ASSERT_TRUE(s.wait_flow_console(QStringLiteral("🧪 另存为: 开始 ") + target, 15000)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_window("保存为文本文件")) << s.console().toStdString();
  // A page costs the local engine seconds of CPU: the cancel comes while the first are read.
  QThread::msleep(1500);
  EXPECT_LE(s.last_progress(), 0) << "no page may be finished yet: " << s.flow_console().toStdString();
  s.xdotool({"key", "Escape"});
  // The recognitions under way run to their end (seconds of CPU each on a loaded machine).
  ASSERT_TRUE(s.wait_flow_console(QStringLiteral("🧪 另存为: 已取消"), 480000)) << s.console().toStdString();
  EXPECT_FALSE(s.flow_console().contains(QStringLiteral("🧪 另存为: 完成 "))) << s.flow_console().toStdString();
  EXPECT_TRUE(s.wait_window("已取消", 15000)) << "the box says no file was made";
  QThread::msleep(500);
  s.xdotool({"key", "Return"});
  EXPECT_EQ(read_bytes(target), old_bytes) << "the existing file stays byte for byte";
  EXPECT_EQ(QDir(root).entryList({".*existing*"}, QDir::Files | QDir::Hidden), QStringList()) << "no scratch beside it";
  olven.finish();
}

// Closing the window during an export stopped it without a word; now the close asks first
// (否 keeps the export going) and then says what was kept.
TEST(WholeProgramExport, CloseDuringAnExportAsksFirstAndTellsWhatWasKept) {
  const QString manual = real_document(QStringLiteral("debian-reference.zh-cn.pdf"));
  if (manual.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable()) {
    SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
  }
  const QString root = make_test_dir("whole_program_export_close");
  OlvenSession olven(root);
  ASSERT_FALSE(olven.display().isEmpty()) << "Xvfb did not start";
  olven.env.insert("OLVEN_TEST_EXPORT_TRACE", "1");
  olven.env.insert("OLVEN_TEST_EXPORT_PAGE_DELAY_MS", "120");  // about 30 s for the manual
  olven.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "240000");     // a safety net only
  ASSERT_TRUE(olven.start({manual}));
  ExportSession s(olven);
  ASSERT_TRUE(s.wait_window("OLVEN", 30000)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_document_open()) << s.console().toStdString();

  const QString target = root + "/closing.txt";
  ASSERT_TRUE(s.start_flow(1, "另存为文本", {"Down"}, "另存为文本文件", target)) << s.console().toStdString();
  ASSERT_TRUE(wait_until([&] { return s.last_progress() >= 5; }, 30000)) << s.console().toStdString();
  const XWindowOnScreen main_window = find_visible_window(olven.display(), "OLVEN");
  ASSERT_NE(main_window.id, 0u);

  // The window manager's close: the question, answered 否 (its default).
  ASSERT_TRUE(ask_x_window_to_close(olven.display(), main_window.id));
  ASSERT_TRUE(s.wait_flow_console(QStringLiteral("🧪 另存为: 关闭时询问"), 15000)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_window("另存为进行中")) << s.console().toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "Return"});
  const int before = s.last_progress();
  ASSERT_TRUE(wait_until([&] { return s.last_progress() > before + 2; }, 30000)) << "the export goes on";
  EXPECT_TRUE(s.window_shown("OLVEN"));
  EXPECT_EQ(olven.program().state(), QProcess::Running);

  // Again, answered 是: the export ends with the window and says what it kept.
  ASSERT_TRUE(ask_x_window_to_close(olven.display(), main_window.id));
  ASSERT_TRUE(s.wait_window("另存为进行中")) << s.console().toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "alt+y"});
  ASSERT_TRUE(s.wait_console(QStringLiteral("关闭窗口：另存为已取消。"), 30000)) << s.console().toStdString();
  EXPECT_TRUE(s.console().contains(QStringLiteral("已完成的页已保存（部分）：") + target)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_window("另存为已取消")) << s.console().toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "Return"});
  EXPECT_TRUE(olven.program().waitForFinished(30000)) << "the program ends after the box";
  const QString partial = read_all(target);
  EXPECT_TRUE(partial.startsWith(SAVE_AS_PARTIAL_NOTE)) << partial.left(200).toStdString();
  olven.finish();
}
