// The real program under Xvfb saves pages of the real Chinese manual as MP3 files (one per page,
// each decodable and as long as its text) and its first page as PNG and as JPEG through the
// file menu, and the shown page's audio through the page menu.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QPoint>
#include <QRegularExpression>
#include <QThread>

#include <cmath>
#include <future>
#include <optional>

#include "core/pdfium.h"
#include "export/export_session.h"
#include "export/save_as_page_files.h"
#include "platform/mp3_reader.h"
#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"
#include "text/text_normalize.h"

namespace {

// The check reads the files on a thread of its own: libmpg123 loaded on this program's main
// thread made its loader warning look like the reader's own in the logs.
std::optional<double> mp3_seconds_off_main(const QString& path) {
  return std::async(std::launch::async, [path] { return mp3_duration_seconds(path); }).get();
}

}  // namespace

namespace {

// The speech text the MP3 export takes from a page without OCR.
QString speech_text_of_page(PdfiumDocument& doc, int page) {
  const QString layer = doc.load_page(page)->text_page()->text().trimmed();
  return normalize_text_for_edge_tts(normalize_text_for_edge_tts(layer));
}

int mpg123_test(const QString& path) {
  QProcess p;
  p.start("mpg123", {"-q", "-t", path});
  if (!p.waitForFinished(60000)) return -1;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

TEST(WholeProgramMediaExport, RealManualPagesSavedAsMp3PngAndJpeg) {
  const QString manual = real_document(QStringLiteral("debian-reference.zh-cn.pdf"));
  if (manual.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable()) {
    SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
  }
  if (!QFileInfo("/usr/bin/mpg123").isExecutable()) SKIP_FOR_MISSING() << "mpg123 is not installed";
  auto source = PdfiumDocument::open(manual);
  ASSERT_TRUE(source);

  const QString root = make_test_dir("whole_program_media");
  const QString out = root + "/out";
  QDir().mkpath(out + "/mp3");

  OlvenSession olven(root);
  ASSERT_FALSE(olven.display().isEmpty()) << "Xvfb did not start";
  olven.env.insert("OLVEN_TEST_EXPORT_TRACE", "1");
  olven.env.insert("OLVEN_TEST_MENU_ENTRIES", "1");
  olven.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "240000");  // a safety net only
  ASSERT_TRUE(olven.start({manual}));
  ExportSession s(olven);
  auto finish = [&] { olven.finish(); };

  ASSERT_TRUE(s.wait_window("OLVEN", 30000)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_document_open()) << s.console().toStdString();

  // MP3 of pages 1 to 4: "页码范围：" from 1 to 4, then the folder. The cover (page 1) has
  // fewer than 5 speakable characters and gives no file; pages 2 to 4 give three.
  ASSERT_TRUE(s.open_flow(4, "另存为音频", {"Down", "Down", "Tab", "Tab", "ctrl+a", "4"})) << s.console().toStdString();
  const QString mp3_dir = out + "/mp3";
  ASSERT_TRUE(s.answer_dialog("选择保存目录", mp3_dir)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_flow_console("🧪 另存为: 完成 MP3 ", 120000)) << s.console().toStdString();
  std::vector<int> expected_files, expected_failed;
  for (int page = 0; page < 4; ++page) {
    const bool speakable = speech_text_of_page(*source, page).trimmed().toUcs4().size() >= SAVE_AS_MP3_MIN_TEXT_CHARS;
    (speakable ? expected_files : expected_failed).push_back(page);
  }
  ASSERT_EQ(expected_files.size(), 3u) << "pages 2 to 4 of the manual carry text";
  // The cover has no text to speak: a skip with its reason, not a failure.
  EXPECT_TRUE(s.wait_flow_console(QStringLiteral("🧪 另存为: 完成 MP3 3 个 失败 无 跳过 1 ") + mp3_dir, 1000))
      << s.flow_console().toStdString();
  EXPECT_TRUE(s.flow_console().contains(QStringLiteral("第1页")) && s.flow_console().contains(QStringLiteral("，已跳过")))
      << s.flow_console().toStdString();
  ASSERT_TRUE(s.dismiss_box(QStringLiteral("完成"))) << s.console().toStdString();
  const QString base = QFileInfo(manual).completeBaseName();
  EXPECT_EQ(QDir(mp3_dir).entryList(QDir::Files).size(), 3) << "one file per page with text, nothing else";
  for (int page : expected_files) {
    const QString mp3 = mp3_dir + "/" + save_as_page_file_name(base, page, "mp3");
    ASSERT_TRUE(QFileInfo::exists(mp3)) << mp3.toStdString();
    EXPECT_EQ(mpg123_test(mp3), 0) << "mpg123 -t decodes " << mp3.toStdString();
    const std::optional<double> seconds = mp3_seconds_off_main(mp3);
    ASSERT_TRUE(seconds) << mp3.toStdString();
    // Mandarin from the local engine runs at a few syllables a second: the audio's length
    // follows the page's text.
    const int chars = speech_text_of_page(*source, page).toUcs4().size();
    const double per_char = *seconds / chars;
    EXPECT_GT(per_char, 0.05) << "page " << page + 1 << ": " << *seconds << " s for " << chars << " characters";
    EXPECT_LT(per_char, 0.6) << "page " << page + 1 << ": " << *seconds << " s for " << chars << " characters";
  }

  // Page 1 as PNG (the first choices of the page-scope dialog), then as JPEG.
  const QSizeF page_pt = *source->page_size(0);
  const QSize expected(int(std::lround(page_pt.width() * 2)), int(std::lround(page_pt.height() * 2)));
  struct Row {
    QString path;
    std::optional<QPoint> click;
    QByteArray reader_format;
  } rows[] = {{out + "/page1.png", std::nullopt, "png"},
              // The "JPEG（文件更小）" button: the dialog's layout is fixed under Xvfb's fonts.
              {out + "/page1.jpeg", QPoint(24, 219), "jpeg"}};
  for (const Row& row : rows) {
    ASSERT_TRUE(s.open_flow(5, "另存为图片", {}, row.click)) << s.console().toStdString();
    ASSERT_TRUE(s.answer_dialog("另存为图片", row.path)) << s.console().toStdString();
    ASSERT_TRUE(s.wait_flow_console("🧪 另存为: 完成 图片 single " + row.path, 60000)) << s.console().toStdString();
    ASSERT_TRUE(s.dismiss_box(QStringLiteral("成功"))) << s.console().toStdString();
    // The box gone, the export's last word is printed; until then the box holds the window.
    ASSERT_TRUE(s.wait_console("图片已保存: " + row.path, 15000)) << s.console().toStdString();
    QImageReader reader(row.path);
    EXPECT_EQ(reader.format(), row.reader_format) << row.path.toStdString();
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << row.path.toStdString();
    EXPECT_LE(std::abs(image.width() - expected.width()), 1) << row.path.toStdString();
    EXPECT_LE(std::abs(image.height() - expected.height()), 1) << row.path.toStdString();
    EXPECT_FALSE(image.hasAlphaChannel() && row.reader_format == "jpeg");
  }

  // The page menu's "生成音频" on page 2 (the cover has no text): one MP3 under the chosen name.
  const QString page_audio = out + "/page_audio.mp3";
  s.mark_flow_start();
  s.xdotool({"mousemove", "830", "500", "click", "1"});
  QThread::msleep(300);
  s.xdotool({"key", "Down"});  // the next page
  QThread::msleep(1500);
  // The keys go to the menu only once it is up: on a loaded machine it may take longer than
  // any fixed sleep.
  const int menus = s.console().count(QString::fromUtf8("🧪 页面菜单: "));
  s.xdotool({"click", "3"});
  ASSERT_TRUE(wait_until([&] { return s.console().count(QString::fromUtf8("🧪 页面菜单: ")) > menus; }, 15000))
      << s.console().toStdString();
  QThread::msleep(300);
  s.keys({"Down", "Down", "Return"});
  ASSERT_TRUE(s.wait_window("保存音频文件")) << s.console().toStdString();
  QThread::msleep(600);
  s.xdotool({"key", "ctrl+a"});
  s.xdotool({"type", "--delay", "5", page_audio});
  s.xdotool({"key", "Return"});
  ASSERT_TRUE(s.wait_flow_console(QStringLiteral("第2页音频生成完成: ") + page_audio, 60000)) << s.console().toStdString();
  ASSERT_TRUE(s.dismiss_box(QStringLiteral("成功"))) << s.console().toStdString();
  EXPECT_EQ(mpg123_test(page_audio), 0);
  EXPECT_GT(mp3_seconds_off_main(page_audio).value_or(0), 1.0);
  finish();
}

// An MP3 export onto a full disk said "完成" and listed every page as failed, without the
// cause: each page was synthesised and failed again. A small file system of the test's own
// stands for the full disk.
TEST(WholeProgramMediaExport, Mp3ExportOntoAFullDiskStopsAndTellsTheCause) {
  const QString manual = real_document(QStringLiteral("debian-reference.zh-cn.pdf"));
  if (manual.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable() || !QFileInfo("/usr/bin/xdotool").isExecutable()) {
    SKIP_FOR_MISSING() << "Xvfb or xdotool is not installed";
  }
  const QString root = make_test_dir("whole_program_media_full");
  const QString disk = root + "/disk";
  QDir().mkpath(disk);
  if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", disk}) != 0)
    GTEST_SKIP() << "mount refused: no right to mount a small file system for the full disk";
  struct Unmount {
    QString path;
    ~Unmount() { QProcess::execute("umount", {"-l", path}); }
  } unmount{disk};
  {
    // Full up to 40 KiB: less than one page of speech.
    QFile filler(disk + "/filler");
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray chunk(4096, 'x');
    while (filler.write(chunk) == chunk.size() && filler.flush()) {
    }
    filler.close();
    filler.resize(filler.size() - 40 * 1024);
  }
  const QString mp3_dir = disk + "/mp3";
  QDir().mkpath(mp3_dir);

  OlvenSession olven(root);
  ASSERT_FALSE(olven.display().isEmpty()) << "Xvfb did not start";
  olven.env.insert("OLVEN_TEST_EXPORT_TRACE", "1");
  olven.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "240000");  // a safety net only
  ASSERT_TRUE(olven.start({manual}));
  ExportSession s(olven);
  ASSERT_TRUE(s.wait_window("OLVEN", 30000)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_document_open()) << s.console().toStdString();

  // Pages 1 to 6 into the full disk.
  ASSERT_TRUE(s.open_flow(4, "另存为音频", {"Down", "Down", "Tab", "Tab", "ctrl+a", "6"})) << s.console().toStdString();
  ASSERT_TRUE(s.answer_dialog("选择保存目录", mp3_dir)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_flow_console("🧪 另存为: 完成 MP3 ", 180000)) << s.console().toStdString();
  ASSERT_TRUE(s.wait_flow_console("🧪 另存为: 结束框 ", 5000)) << s.flow_console().toStdString();
  const QString flow = s.flow_console();
  EXPECT_TRUE(flow.contains(QStringLiteral("失败原因：磁盘空间不足"))) << flow.toStdString();
  EXPECT_TRUE(flow.contains(QStringLiteral("保存目录: ") + mp3_dir)) << flow.toStdString();
  // Stopped at the first page that did not fit: one synthesis reached the disk and failed.
  EXPECT_EQ(flow.count(QStringLiteral("MP3生成失败")), 1) << flow.toStdString();
  QThread::msleep(500);
  s.xdotool({"key", "Return"});
  // A page short enough for the space left may be saved whole; nothing half written stays.
  for (const QString& name : QDir(mp3_dir).entryList(QDir::Files | QDir::Hidden)) {
    EXPECT_FALSE(name.startsWith('.')) << "temporary file left behind: " << name.toStdString();
    EXPECT_GT(QFileInfo(mp3_dir + "/" + name).size(), 0) << name.toStdString();
  }
  olven.finish();
}
