// The real program given hostile and damaged documents on its command line: it says what it
// refused, repairs what MuPDF can repair, and goes on with the next document.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>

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

namespace {

// The campaign's damaged sources, each one that the reader refuses with a box of its own.
QStringList write_refused_sources(const QString& dir) {
  QString deep_use = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                     "width=\"100\" height=\"100\"><defs><g id=\"l0\"><rect width=\"1\" height=\"1\"/></g>";
  for (int level = 1; level <= 10; ++level) {
    deep_use += QString("<g id=\"l%1\">").arg(level);
    for (int i = 0; i < 10; ++i) deep_use += QString("<use xlink:href=\"#l%1\"/>").arg(level - 1);
    deep_use += "</g>";
  }
  deep_use += "</defs><use xlink:href=\"#l10\"/></svg>";
  const QString fifo = dir + "/x.txt";
  ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
  return {
      write_test_file(dir + "/deep_use.svg", deep_use.toUtf8()),
      write_test_file(dir + "/nested.md", QByteArray(1000, '>') + " x\n"),
      fifo,
      write_test_file(dir + "/cut.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\">"
                                        "<rect x=\"1\" y=\"1\" width=\"50\" height=\"50\" fill=\"red\"/><circle cx=\"50\" cy=\"5"),
      write_test_file(dir + "/cycle.svg",
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"100\" "
                      "height=\"100\"><defs><g id=\"a\"><use xlink:href=\"#b\"/></g><g id=\"b\"><use xlink:href=\"#a\"/></g>"
                      "</defs><use xlink:href=\"#a\"/></svg>"),
      write_test_file(dir + "/divs.md", QByteArray("<div>").repeated(100000) + "x\n"),
  };
}

struct ShownBox {
  XWindowOnScreen window;
  QString title;
};

// The refusal box shown now, if any.
ShownBox refusal_box(const QString& display) {
  for (const char* title : {"转换失败", "Markdown 渲染失败", "错误"}) {
    const XWindowOnScreen box = find_visible_window(display, QString::fromUtf8(title));
    if (box.id) return {box, QString::fromUtf8(title)};
  }
  return {};
}

}  // namespace

TEST(WholeProgramHostile, EveryRefusedDocumentOfOneCommandLineGetsItsOwnBox) {
  // Before, a Return still held down from one refusal box answered each box after it within
  // some 40 ms, so most refusals of a command line were never seen.
  for (const char* debug : {"0", "1"}) {
    SCOPED_TRACE(std::string("OLVEN_DEBUG=") + debug);
    OlvenSession session(make_test_dir(QString("wp_refusals_%1").arg(debug)));
    if (session.display().isEmpty()) GTEST_SKIP() << "Xvfb did not start";
    const QString docs = make_test_dir(QString("wp_refusals_docs_%1").arg(debug));
    const QStringList sources = write_refused_sources(docs);
    // Behind the refusals, a book that opens: its tab comes all the same.
    const QString good = write_test_epub(docs + "/good.epub", {"<p>Chapter one.</p>"});
    const QString done_file = session.tmp() + "/done";
    session.env.insert("OLVEN_DEBUG", debug);
    session.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "240000");  // a safety net only
    session.env.insert("OLVEN_TEST_CLOSE_WHEN_FILE", done_file);
    session.env.insert("OLVEN_TEST_SCREENSHOT", session.tmp() + "/shot.png");
    ASSERT_TRUE(session.start(sources + QStringList{good}));
    int boxes = 0;
    unsigned long last = 0;
    for (int i = 0; i < sources.size(); ++i) {
      ShownBox box;
      ASSERT_TRUE(session.wait([&] { return (box = refusal_box(session.display())).window.id != 0 && box.window.id != last; }, 60000))
          << "box " << i + 1 << " of " << sources.size() << " never came\n" << session.output().toStdString();
      ++boxes;
      last = box.window.id;
      const QString id = QString::number(box.window.id);
      if (i == 0) {
        // The first is answered with Return, and the key stays down while the next come.
        session.xdotool({"keydown", "--window", id, "Return"});
        if (find_visible_window(session.display(), box.title).id == box.window.id)
          ask_x_window_to_close(session.display(), box.window.id);
        continue;
      }
      // The box stays for the reader to read, whatever the held key does.
      QThread::msleep(1500);
      EXPECT_EQ(find_visible_window(session.display(), box.title).id, box.window.id)
          << "box " << i + 1 << " (" << box.title.toStdString() << ") went by itself";
      if (i == 1) session.xdotool({"keyup", "Return"});
      ASSERT_TRUE(ask_x_window_to_close(session.display(), box.window.id));
    }
    EXPECT_EQ(boxes, sources.size());
    // The tab is in the recent files once it is added.
    const auto recent_holds_good = [&] {
      QFile recent(session.home() + "/pdf_viewer_recent_files.json");
      return recent.open(QIODevice::ReadOnly) && recent.readAll().contains("good.epub");
    };
    ASSERT_TRUE(session.wait(recent_holds_good, 60000)) << session.output().toStdString();
    EXPECT_EQ(session.program().state(), QProcess::Running);
    write_test_file(done_file, "1");
    EXPECT_TRUE(session.saw("🧪 标签页: good.epub", 30000)) << session.output().toStdString();
    EXPECT_TRUE(session.program().waitForFinished(30000)) << session.output().toStdString();
    EXPECT_EQ(session.program().exitStatus(), QProcess::NormalExit);
    session.finish();
  }
}
