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
#include "export/export_session.h"
#include "export/save_as_layouts.h"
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

}  // namespace

TEST(WholeProgramExport, RealManualSavedAsTxtMarkdownAndHtmlWithDockRestoreAndCancel) {
  const QString manual = real_document(QStringLiteral("debian-reference.zh-cn.pdf"));
  if (manual.isEmpty()) GTEST_SKIP() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable()) {
    GTEST_SKIP() << "Xvfb or xdotool is not installed";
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
  ASSERT_TRUE(s.wait_console("🧪 另存为: 完成 全部 " + txt, 60000)) << s.console().toStdString();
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
  ASSERT_TRUE(s.wait_console("🧪 另存为: 完成 全部 " + md, 60000)) << s.console().toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "Return"});
  EXPECT_EQ(marker_pages(read_all(md), QStringLiteral("## 第 (\\d+) 页\n")), one_to(n));

  const QString html = out + "/manual.html";
  ASSERT_TRUE(s.start_flow(3, "另存为 HTML", {"Down"}, "另存为 HTML 文件", html)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_console("🧪 另存为: 进度 " + QString::number(2 * n) + "/" + QString::number(2 * n), 60000));
  ASSERT_TRUE(s.wait_console("🧪 另存为: 完成 全部 " + html, 60000)) << s.console().toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "Return"});
  const QString page_html = read_all(html);
  EXPECT_TRUE(page_html.startsWith("<!DOCTYPE html>"));
  EXPECT_TRUE(page_html.endsWith("</body>\n</html>"));
  EXPECT_EQ(marker_pages(page_html, QStringLiteral(">第 (\\d+) 页</h2>")), one_to(n));
  EXPECT_EQ(page_html.count("<hr />"), n - 1);
  const ToolRun lint = run_tool("/usr/bin/xmllint", {"--html", "--noout", html});
  EXPECT_EQ(lint.exit_code, 0) << lint.err.left(2000).toStdString();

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
