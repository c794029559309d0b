// A flow opened on one document while read-aloud turns the pages of another: the MP3 files and
// the printed sheets are those of the document the dialogs were opened on, and the tab stays
// under the dialogs until they close.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <cstdlib>
#include <string>

#include "core/pdfium.h"
#include "export/export_session.h"
#include "print/private_cupsd.h"
#include "readaloud/readaloud_program.h"
#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

constexpr int PAGES_OF_A = 24;
// Every fifth page of A reads for about half a minute, long enough to bring B to the front and
// open a dialog on it; the pages between are short, so several turns come while it is open.
bool long_page_of_a(int index) { return index % 5 == 0; }

std::vector<TestPdfPage> reading_pages() {
  const QString line = QStringLiteral("今天天气很好我们一起去公园散步看看湖边的花");
  std::vector<TestPdfPage> pages(PAGES_OF_A);
  for (int i = 0; i < PAGES_OF_A; ++i) {
    TestPdfPage& page = pages[size_t(i)];
    if (long_page_of_a(i)) {
      for (int l = 0; l < 8; ++l) page.texts.push_back({72, 720.0 - 30 * l, 18, line + QString::number(l + 1)});
    } else {
      page.texts.push_back({72, 720, 18, QStringLiteral("这是第%1页，内容很短。").arg(i + 1)});
    }
  }
  return pages;
}

// B's pages carry a red square (A's none) and a sentence each.
std::vector<TestPdfPage> flow_pages() {
  std::vector<TestPdfPage> pages(3);
  for (int i = 0; i < 3; ++i) {
    pages[size_t(i)].texts.push_back({72, 720, 18, QStringLiteral("文档乙的第%1页，讲的是另一件事。").arg(i + 1)});
    pages[size_t(i)].rects.push_back({200, 200, 200, 200, Qt::red});
  }
  return pages;
}

bool has_red_square(const PdfiumDocument& doc, int index) {
  PdfRenderOptions options;
  options.scale = 0.5;
  const QImage image = render_pdf_page(doc, index, options);
  int red = 0;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 80 && c.blue() < 80) ++red;
    }
  }
  return red > 200;
}

// A CUPS server folder of this check's own (short: a socket path is limited), named to the
// program and its tools by CUPS_SERVER; removed at the end.
struct OwnCupsFolder {
  QString dir;
  OwnCupsFolder() {
    std::string tmpl = "/tmp/olvcups-XXXXXX";
    if (char* made = ::mkdtemp(tmpl.data())) dir = QString::fromLocal8Bit(made);
    // cupsd's filters (user lp) pass through it.
    QFile(dir).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                              QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    qputenv("CUPS_SERVER", socket().toLocal8Bit());
  }
  ~OwnCupsFolder() {
    if (dir.startsWith(QLatin1String("/tmp/olvcups-")) && !std::getenv("OLVEN_KEEP_TEST_DIR")) QDir(dir).removeRecursively();
  }
  QString socket() const { return dir + QStringLiteral("/cups.sock"); }
};

}  // namespace

TEST(WholeProgramFlowDocument, Mp3ExportAndPrintOfBConfirmedAcrossPageTurnsOfAReadingOfAAreBs) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable())
    SKIP_FOR_MISSING() << "Xvfb and xdotool are needed";
  const QString queue = QStringLiteral("olven_wp_flow_doc");
  OwnCupsFolder cups;
  ASSERT_FALSE(cups.dir.isEmpty());
  PrivateCupsd cupsd(cups.socket());
  START_PRIVATE_CUPSD_OR_SKIP(cupsd, cups.dir + QStringLiteral("/flow_doc"), queue);
  QProcess lpadmin;
  lpadmin.start(QStringLiteral("/usr/sbin/lpadmin"), {QStringLiteral("-d"), queue});
  ASSERT_TRUE(lpadmin.waitForFinished(30000) && lpadmin.exitCode() == 0) << "the queue is the default printer";

  const QString root = make_test_dir(QStringLiteral("wp_flow_document"));
  const QString a = write_test_pdf(root + QStringLiteral("/朗读甲.pdf"), reading_pages());
  const QString b = write_test_pdf(root + QStringLiteral("/文档乙.pdf"), flow_pages());
  const QString mp3_dir = root + QStringLiteral("/mp3");
  QDir().mkpath(mp3_dir);

  ReadAloudProgram olven(root + QStringLiteral("/session"), 400000);
  ASSERT_FALSE(olven.session.display().isEmpty()) << "Xvfb did not start";
  olven.session.env.insert(QStringLiteral("CUPS_SERVER"), cups.socket());
  olven.session.env.insert(QStringLiteral("OLVEN_TEST_EXPORT_TRACE"), QStringLiteral("1"));
  olven.session.env.insert(QStringLiteral("OLVEN_TEST_TRACE_TABS"), QStringLiteral("1"));
  ASSERT_TRUE(olven.session.start({a}));
  ASSERT_TRUE(olven.wait_until_shown(60000)) << olven.out.toStdString();
  QThread::msleep(500);
  olven.drain();
  ExportSession s(olven.session);

  const QString turn = QStringLiteral("自动播放下一页: ");
  const QString tab_a = QStringLiteral("🧪 当前标签页: 朗读甲.pdf");
  const QString tab_b = QStringLiteral("🧪 当前标签页: 文档乙.pdf");
  // B from outside while A is read, as from a file manager: the running window opens it (or
  // brings its tab to the front) in the middle of one of A's long pages.
  const auto bring_b_during_a_long_page = [&](int from) {
    const QRegularExpression long_start(QStringLiteral("自动播放下一页: (\\d+)"));
    if (from > 0) {
      const bool waited = olven.wait(
          [&] {
            for (auto it = long_start.globalMatch(olven.out.mid(from)); it.hasNext();) {
              if (long_page_of_a(it.next().captured(1).toInt() - 1)) return true;
            }
            return false;
          },
          120000);
      if (!waited) return false;
    }
    // The page's audio has started (and brought A to the front): nothing turns for a while.
    const int turned = from > 0 ? olven.out.lastIndexOf(turn) : 0;
    if (!olven.wait_for_line(QStringLiteral("音频播放开始"), 60000, turned)) return false;
    const int before = olven.out.size();
    QProcess second;
    second.setProcessEnvironment(olven.session.env);
    second.start(olven_program(), {b});
    if (!second.waitForFinished(30000)) return false;
    return olven.wait([&] { return olven.out.indexOf(tab_b, before) >= 0; }, 30000) &&
           (QThread::msleep(800), true);
  };
  // Waits for the reading to turn a page from `from` on; the console position after it.
  const auto wait_turn = [&](int from) {
    int at = -1;
    olven.wait([&] { return (at = olven.out.indexOf(turn, from)) >= 0; }, 60000);
    return at < 0 ? -1 : at + turn.size();
  };

  ASSERT_TRUE(olven.click("play"));
  ASSERT_TRUE(olven.wait_for_line(QStringLiteral("音频播放开始"), 30000)) << olven.out.toStdString();
  ASSERT_TRUE(bring_b_during_a_long_page(0)) << olven.out.toStdString();

  // Save as > audio on B, pages 2 to 3; the page-scope and folder dialogs are each confirmed
  // after a page turn of A.
  s.open_save_as_entry(4);
  ASSERT_TRUE(s.wait_window(QStringLiteral("另存为音频"))) << s.console().toStdString();
  QThread::msleep(400);
  s.keys({"Down", "Down", "Tab", "ctrl+a", "2", "Tab", "ctrl+a", "3"});
  olven.drain();
  const int mp3_dialogs = olven.out.size();
  int at = wait_turn(mp3_dialogs);
  ASSERT_GE(at, 0) << olven.out.mid(mp3_dialogs).toStdString();
  s.xdotool({"key", "Return"});
  ASSERT_TRUE(s.wait_window(QStringLiteral("选择保存目录"))) << s.console().toStdString();
  QThread::msleep(600);
  s.xdotool({"key", "ctrl+a"});
  s.xdotool({"type", "--delay", "5", mp3_dir});
  at = wait_turn(at);
  ASSERT_GE(at, 0) << olven.out.mid(mp3_dialogs).toStdString();
  olven.drain();
  // The turns came while the dialogs were open, and the tab stayed on B under them.
  EXPECT_LT(olven.out.indexOf(tab_a, mp3_dialogs), 0) << olven.out.mid(mp3_dialogs).toStdString();
  EXPECT_GE(olven.out.indexOf(QStringLiteral("对话框打开中，朗读页的标签页稍后切换"), mp3_dialogs), 0);
  const int mp3_started = olven.out.size();
  s.xdotool({"key", "Return"});
  ASSERT_TRUE(s.wait_flow_console(QStringLiteral("🧪 另存为: 开始 ") + mp3_dir, 15000)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_flow_console(QStringLiteral("🧪 另存为: 完成 MP3 "), 120000)) << s.flow_console().toStdString();
  EXPECT_TRUE(s.flow_console().contains(QStringLiteral("🧪 另存为: 完成 MP3 2 个 失败 无 跳过 0 ") + mp3_dir))
      << s.flow_console().toStdString();
  const QString base_b = QFileInfo(b).completeBaseName();
  // The per-page files' names: "{base}_第{n}页.mp3".
  const QStringList expected = {base_b + QStringLiteral("_第2页.mp3"), base_b + QStringLiteral("_第3页.mp3")};
  EXPECT_EQ(QDir(mp3_dir).entryList(QDir::Files, QDir::Name).join(QLatin1Char('|')).toStdString(),
            expected.join(QLatin1Char('|')).toStdString())
      << "B's pages 2 and 3, nothing of A";
  ASSERT_TRUE(s.close_box(QStringLiteral("完成"))) << s.console().toStdString();
  // Once the dialogs have closed, the tab follows the reading again.
  EXPECT_TRUE(olven.wait([&] { return olven.out.indexOf(tab_a, mp3_started) >= 0; }, 30000))
      << olven.out.mid(mp3_started).toStdString();

  // Ctrl+P on B in another long page of A: the dialog and the confirmation are each answered
  // after a page turn.
  ASSERT_TRUE(bring_b_during_a_long_page(olven.out.size())) << olven.out.mid(mp3_started).toStdString();
  const unsigned long main_window = find_visible_window(olven.session.display(), QStringLiteral("OLVEN")).id;
  ASSERT_NE(main_window, 0ul);
  olven.xdotool({"windowfocus", "--sync", QString::number(main_window)});
  olven.drain();
  const int print_dialogs = olven.out.size();
  olven.xdotool({"key", "ctrl+p"});
  ASSERT_TRUE(s.wait_window(QStringLiteral("PDF打印设置"), 30000)) << olven.out.mid(print_dialogs).toStdString();
  at = wait_turn(print_dialogs);
  ASSERT_GE(at, 0) << olven.out.mid(print_dialogs).toStdString();
  // "开始打印" answers once the printer list has come: Return until the confirmation shows.
  bool asked = false;
  for (int attempt = 0; attempt < 30 && !asked; ++attempt) {
    s.xdotool({"key", "Return"});
    asked = s.wait_window(QStringLiteral("确认打印"), 2000);
  }
  ASSERT_TRUE(asked) << olven.out.mid(print_dialogs).toStdString();
  at = wait_turn(at);
  ASSERT_GE(at, 0) << olven.out.mid(print_dialogs).toStdString();
  QThread::msleep(300);
  olven.drain();
  EXPECT_LT(olven.out.indexOf(tab_a, print_dialogs), 0) << "the tab stayed on B under the print dialogs";
  s.xdotool({"key", "Return"});  // Yes
  ASSERT_TRUE(s.wait_window(QStringLiteral("提示"), 120000)) << olven.out.mid(print_dialogs).toStdString();

  const QString out = cupsd.wait_for_output(queue, 300000);
  ASSERT_FALSE(out.isEmpty()) << olven.out.mid(print_dialogs).toStdString() << cupsd.error_log().toStdString();
  auto printed = PdfiumDocument::open(out);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->page_count(), 3) << "B's three pages, not A's " << PAGES_OF_A;
  EXPECT_TRUE(has_red_square(*printed, 0)) << "the first sheet is B's first page";
  olven.session.finish();
}
