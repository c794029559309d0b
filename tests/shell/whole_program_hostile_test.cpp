// The real program given hostile and damaged documents on its command line: it says what it
// refused, repairs what MuPDF can repair, and goes on with the next document.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include "support/convert_fixtures.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

TEST(WholeProgramHostile, DeepAndCutDocumentsOnTheCommandLineLeaveTheReaderRunning) {
  OlvenSession session(make_test_dir("wp_hostile"));
  if (session.display().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
  const QString dir = make_test_dir("wp_hostile_docs");
  const QString deep = write_test_epub(dir + "/deep.epub", {QString("<div>").repeated(8000) + "x" + QString("</div>").repeated(8000)});
  const QByteArray pdf = make_test_pdf({TestPdfPage{}, TestPdfPage{}});
  const QString cut = write_test_file(dir + "/cut.pdf", pdf.left(pdf.size() - 180));
  const QString good = write_test_epub(dir + "/good.epub", {"<p>Chapter one.</p>"});
  session.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "25000");
  session.env.insert("OLVEN_TEST_SCREENSHOT", dir + "/shot.png");
  ASSERT_TRUE(session.start({deep, cut, good}));
  // The refusal comes as a message box; the reader waits for it to be read.
  XWindowOnScreen box;
  ASSERT_TRUE(session.wait([&] { return (box = find_visible_window(session.display(), "转换失败")).id != 0; }, 30000))
      << session.output().toStdString();
  session.xdotool({"key", "--window", QString::number(box.id), "Return"});
  EXPECT_TRUE(session.saw("已用 MuPDF 修复", 30000)) << session.output().toStdString();
  EXPECT_TRUE(session.saw("EPUB文件已转换为临时PDF", 30000)) << session.output().toStdString();
  EXPECT_TRUE(session.saw("🧪 标签页: cut.pdf | good.epub", 40000)) << session.output().toStdString();
  session.program().waitForFinished(20000);
  EXPECT_EQ(session.program().exitStatus(), QProcess::NormalExit);
  session.finish();
}


namespace {

// A text whose layout takes seconds: a manual's lines, several MB of them.
QString write_long_text(const QString& path, int bytes) {
  const QByteArray line = QString::fromUtf8("第 12 节 安装与配置：运行 ./configure --prefix=/usr 然后 make install，完成后重启服务。\n").toUtf8();
  QByteArray text;
  text.reserve(bytes + line.size());
  while (text.size() < bytes) text += line;
  return write_test_file(path, text);
}

// The ids of live processes whose command line holds `needle`.
QList<qint64> processes_with_argument(const QString& needle) {
  QList<qint64> found;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric) continue;
    QFile cmdline("/proc/" + entry + "/cmdline");
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    const QByteArray args = cmdline.readAll();
    if (args.contains(needle.toUtf8()) && args.contains("olven-convert")) found << pid;
  }
  return found;
}

QStringList partial_files(const QString& private_tmp) {
  return QDir(private_tmp + "/olven_mupdf_cache")
      .entryList({".convert-*.part", ".story-*.part"}, QDir::Files | QDir::Hidden | QDir::System);
}

}  // namespace

TEST(WholeProgramHostile, ClosingTheWindowDuringAConversionEndsTheConversionAndTheProgram) {
  // Before, the close was swallowed while the progress window was up, and the document
  // opened once the conversion was done.
  OlvenSession session(make_test_dir("wp_close_converting"));
  if (session.display().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
  const QString dir = make_test_dir("wp_close_converting_docs");
  const QString text = write_long_text(dir + "/manual.txt", 6 << 20);
  ASSERT_TRUE(session.start({text}));
  ASSERT_TRUE(session.wait([&] { return find_visible_window(session.display(), "文档转换").id != 0; }, 60000))
      << session.output().toStdString();
  const XWindowOnScreen main = find_visible_window(session.display(), "OLVEN");
  ASSERT_NE(main.id, 0u);
  ASSERT_TRUE(ask_x_window_to_close(session.display(), main.id));
  EXPECT_TRUE(session.program().waitForFinished(30000)) << session.output().toStdString();
  EXPECT_EQ(session.program().exitStatus(), QProcess::NormalExit);
  EXPECT_FALSE(session.output().contains("文件已转换为临时 PDF")) << session.output().toStdString();
  EXPECT_TRUE(processes_with_argument(text).isEmpty());
  EXPECT_TRUE(partial_files(session.private_tmp()).isEmpty()) << partial_files(session.private_tmp()).join(", ").toStdString();
  session.finish();
}

TEST(WholeProgramHostile, AConversionEndsWithItsKilledReaderAndTheNextStartRemovesWhatItLeft) {
  // Before, the helper ran on for its whole conversion after a kill -9 of the reader, and its
  // partial file stayed for an hour.
  OlvenSession session(make_test_dir("wp_killed_reader"));
  if (session.display().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
  const QString dir = make_test_dir("wp_killed_reader_docs");
  const QString text = write_long_text(dir + "/manual.txt", 6 << 20);
  ASSERT_TRUE(session.start({text}));
  QList<qint64> helpers;
  ASSERT_TRUE(session.wait([&] { return !(helpers = processes_with_argument(text)).isEmpty(); }, 60000))
      << session.output().toStdString();
  // The helper has begun writing its layout.
  ASSERT_TRUE(session.wait([&] { return !partial_files(session.private_tmp()).isEmpty(); }, 60000));
  ::kill(static_cast<pid_t>(session.program().processId()), SIGKILL);
  session.program().waitForFinished(10000);
  EXPECT_TRUE(session.wait([&] { return processes_with_argument(text).isEmpty(); }, 10000))
      << "helper still running after its reader was killed";
  ASSERT_FALSE(partial_files(session.private_tmp()).isEmpty());
  session.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "60000");
  ASSERT_TRUE(session.start({}));
  EXPECT_TRUE(session.wait([&] { return partial_files(session.private_tmp()).isEmpty(); }, 30000))
      << session.output().toStdString();
  session.finish();
}
