// The real program given hostile and damaged documents on its command line: it says what it
// refused, repairs what MuPDF can repair, and goes on with the next document.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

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
