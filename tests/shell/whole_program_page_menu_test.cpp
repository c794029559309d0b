// The real program on an X server with a real Chinese document: a right click on the page
// opens the page menu; copying the picture and the text reaches the X clipboard; region
// recognition of a dragged band writes that band's text (local engine) to the result file and
// hands it to the opener; the screen capture puts the dragged area on the clipboard; the
// read-aloud entries start, find and stop the real playback.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <unistd.h>

#include "core/json_file.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "shell/reading_positions.h"
#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

QByteArray run_tool(const QString& display, const QString& program, const QStringList& args, int* code = nullptr) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  p.setProcessEnvironment(env);
  p.start(program, args);
  p.waitForFinished(5000);
  if (code) *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return p.readAllStandardOutput();
}

QSet<QString> cjk_bigrams(const QString& text) {
  QString cjk;
  for (QChar c : text)
    if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) cjk += c;
  QSet<QString> out;
  for (int i = 0; i + 1 < cjk.size(); ++i) out.insert(cjk.mid(i, 2));
  return out;
}

QString without_space(QString s) {
  s.remove(QRegularExpression(QStringLiteral("\\s")));
  return s;
}

// The reading position that opens `document` at `page`, single and paged.
void open_at_page(const QString& home, const QString& document, int page) {
  ReadingPositionRecord record;
  record.filepath = QFileInfo(document).absoluteFilePath();
  record.page = page;
  record.saved_at = reading_position_timestamp(std::chrono::system_clock::now());
  OrderedJson positions = OrderedJson::object();
  positions[reading_position_key(record.filepath).toStdString()] = make_reading_position_entry(record);
  write_test_file(home + "/OLVEN_reading_positions.json",
                  QByteArray::fromStdString(make_reading_positions_file(std::nullopt, positions).dump(2)));
}

QRect window_geometry(const QString& display, const QString& window) {
  int x = 0, y = 0, w = 0, h = 0;
  for (const QString& line :
       QString::fromUtf8(run_tool(display, "/usr/bin/xdotool", {"getwindowgeometry", "--shell", window})).split('\n')) {
    if (line.startsWith("X=")) x = line.mid(2).toInt();
    if (line.startsWith("Y=")) y = line.mid(2).toInt();
    if (line.startsWith("WIDTH=")) w = line.mid(6).toInt();
    if (line.startsWith("HEIGHT=")) h = line.mid(7).toInt();
  }
  return QRect(x, y, w, h);
}

// Waits for the main window and the OCR switch's start line, then for the first page to be
// drawn; the window's screen rectangle, empty when it did not come up.
QRect shown_main_window(OlvenSession& session) {
  const QString display = session.display();
  QString window;
  const bool up = session.wait(
      [&] {
        const QStringList ids =
            QString::fromUtf8(run_tool(display, "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "OLVEN"}))
                .split('\n', Qt::SkipEmptyParts);
        if (ids.isEmpty()) return false;
        window = ids.first();
        return session.output().contains(QString::fromUtf8("OCR默认关闭"));
      },
      60000);
  if (!up) return QRect();
  QThread::msleep(2000);  // the first page renders
  return window_geometry(display, window);
}

}  // namespace

TEST(WholeProgramPageMenu, RightClickMenuCopiesPictureAndTextAndRecognisesDraggedAreas) {
  const QString reference = real_document("debian-reference.zh-cn.pdf");
  if (reference.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xclip"})
    if (!QFileInfo(QString::fromLatin1(tool)).isExecutable()) SKIP_FOR_MISSING() << tool << " is not installed";
  constexpr int PAGE = 30;  // dense Chinese prose
  QString page_text;
  QSizeF page_pt;
  {
    PDFDocument doc(reference);
    ASSERT_TRUE(doc.load_pdf());
    auto page = doc.handle()->load_page(PAGE);
    ASSERT_TRUE(page);
    page_pt = QSizeF(page->width(), page->height());
    page_text = page->text_page()->text().trimmed();
  }
  ASSERT_GT(cjk_bigrams(page_text).size(), 200);

  const QString root = make_test_dir("whole_program_page_menu");
  OlvenSession session(root);
  const QString display = session.display();
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
  const QString home = session.home(), bin = root + "/bin";
  QDir().mkpath(bin);
  // The opener records what it is asked to open (one argument each) instead of opening it.
  const QString opened_log = root + "/opened.log";
  write_test_file(bin + "/xdg-open", QStringLiteral("#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '%1'\n")
                                         .arg(opened_log)
                                         .toUtf8());
  QFile::setPermissions(bin + "/xdg-open", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  open_at_page(home, reference, PAGE);

  session.env.insert("PATH", bin + ":" + session.env.value("PATH"));
  session.env.insert("OLVEN_TEST_MENU_ENTRIES", "1");
  session.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "150000");
  ASSERT_TRUE(session.start({reference}));
  const auto out = [&]() -> const QString& { return session.output(); };
  const auto xdotool = [&](const QStringList& args) { return run_tool(display, "/usr/bin/xdotool", args); };
  const auto clipboard = [&](const QString& target) {
    return run_tool(display, "/usr/bin/xclip", {"-selection", "clipboard", "-o", "-t", target});
  };
  const auto saw = [&](const QString& line, int ms) { return session.saw(line, ms); };

  // The main window, and the middle of the page view (the page is centred in it).
  const QRect frame = shown_main_window(session);
  ASSERT_FALSE(frame.isEmpty()) << out().toStdString();
  const int wx = frame.x(), wy = frame.y(), ww = frame.width(), wh = frame.height();
  ASSERT_GT(ww, 600);
  const int cx = wx + ww / 2 - 6, cy = wy + wh / 2 + 30;

  // Opens the menu at the middle of the page and picks the n-th entry by keys.
  int menus = 0;
  const auto choose = [&](int n) {
    const int before = out().count(QString::fromUtf8("🧪 页面菜单: "));
    xdotool({"mousemove", QString::number(cx), QString::number(cy)});
    xdotool({"click", "3"});
    const bool shown = session.wait([&] { return out().count(QString::fromUtf8("🧪 页面菜单: ")) > before; }, 10000);
    QThread::msleep(300);
    QStringList keys{"key", "--delay", "60"};
    for (int i = 0; i < n; ++i) keys << "Down";
    keys << "Return";
    xdotool(keys);
    ++menus;
    return shown;
  };

  // "复制图片": the page at scale 2.
  ASSERT_TRUE(choose(7)) << out().toStdString();
  const QString entries = out().mid(out().indexOf(QString::fromUtf8("🧪 页面菜单: "))).section('\n', 0, 0);
  EXPECT_EQ(entries, QString::fromUtf8("🧪 页面菜单: 播放本页 | 生成音频 | - | 双页显示 | 连页显示 | - | 提取文字 | 复制文字 | "
                                       "复制图片 | 框选截图 | 框选识文 | 截图识文 | - | 页面旋转 | - | 进入全屏 | 打开AI"));
  EXPECT_TRUE(saw(QString::fromUtf8("第%1页图片已复制到剪贴板").arg(PAGE + 1), 15000)) << out().toStdString();
  QImage picture;
  session.wait([&] { return picture.loadFromData(clipboard("image/png"), "PNG"); }, 10000);
  EXPECT_NEAR(picture.width(), 2 * page_pt.width(), 1.0);
  EXPECT_NEAR(picture.height(), 2 * page_pt.height(), 1.0);

  // "复制文字": the page's text layer.
  ASSERT_TRUE(choose(6)) << out().toStdString();
  EXPECT_TRUE(saw(QString::fromUtf8("第%1页文字已复制到剪贴板").arg(PAGE + 1), 15000)) << out().toStdString();
  QString copied;
  session.wait([&] { return !(copied = QString::fromUtf8(clipboard("UTF8_STRING"))).isEmpty(); }, 10000);
  EXPECT_EQ(without_space(copied), without_space(page_text));

  // "框选识文": a band across the middle of the page, recognised from the document.
  const QString result_file = session.private_tmp() + "/pdf_viewer_ocr_result.txt";
  ASSERT_TRUE(choose(9)) << out().toStdString();
  ASSERT_TRUE(saw(QString::fromUtf8("框选识文：在阅读区拖拽"), 10000)) << out().toStdString();
  QThread::msleep(300);
  xdotool({"mousemove", QString::number(cx - 160), QString::number(cy - 12)});
  xdotool({"mousedown", "1"});
  xdotool({"mousemove", QString::number(cx), QString::number(cy)});
  xdotool({"mousemove", QString::number(cx + 160), QString::number(cy + 12)});
  xdotool({"mouseup", "1"});
  const bool recognised = session.wait([&] { return QFile::exists(result_file); }, 60000);
  EXPECT_TRUE(recognised) << out().toStdString();
  QFile result(result_file);
  QString line_text;
  if (result.open(QIODevice::ReadOnly)) line_text = QString::fromUtf8(result.readAll());
  const QSet<QString> got = cjk_bigrams(line_text), page_bigrams = cjk_bigrams(page_text);
  int found = 0;
  for (const QString& b : got) found += page_bigrams.contains(b);
  EXPECT_GE(got.size(), 6) << line_text.toStdString();
  EXPECT_GE(found, 0.8 * got.size()) << line_text.toStdString();
  EXPECT_LT(got.size(), page_bigrams.size() / 3) << "only the band, not the page";
  EXPECT_TRUE(session.wait([&] { return QFile(opened_log).size() > 0; }, 10000));
  QFile log(opened_log);
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(log.readAll()).trimmed(), "1|" + QUrl::fromLocalFile(result_file).toString())
      << "the path as one argument";

  // "框选截图": the dragged screen area on the clipboard.
  ASSERT_TRUE(choose(8)) << out().toStdString();
  ASSERT_TRUE(saw(QString::fromUtf8("框选截图功能已启动"), 10000)) << out().toStdString();
  QThread::msleep(500);
  xdotool({"mousemove", QString::number(cx - 100), QString::number(cy - 50)});
  xdotool({"mousedown", "1"});
  xdotool({"mousemove", QString::number(cx), QString::number(cy)});
  xdotool({"mousemove", QString::number(cx + 100), QString::number(cy + 50)});
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(saw(QString::fromUtf8("框选截图已复制到剪贴板（196x96）"), 15000)) << out().toStdString();
  QImage area;
  session.wait([&] { return area.loadFromData(clipboard("image/png"), "PNG"); }, 10000);
  EXPECT_EQ(area.size(), QSize(196, 96));
  // The page shows through: no veil of the tool in the picture.
  int light = 0;
  for (int y = 0; y < area.height(); y += 4)
    for (int x = 0; x < area.width(); x += 4) light += qGray(area.pixel(x, y)) > 200;
  EXPECT_GT(light, (area.width() / 4) * (area.height() / 4) / 2);

  // "截图识文": the dragged screen area over the page, read from the screen and recognised; the
  // reader zooms in first (F5), as the page's letters at the fitted size are too small to read.
  ASSERT_TRUE(QFile::remove(result_file));
  xdotool({"mousemove", QString::number(cx), QString::number(cy)});
  xdotool({"key", "--delay", "300", "F5", "F5", "F5"});
  QThread::msleep(3000);
  ASSERT_TRUE(choose(10)) << out().toStdString();
  ASSERT_TRUE(saw(QString::fromUtf8("框选识文功能已启动"), 10000)) << out().toStdString();
  QThread::msleep(500);
  xdotool({"mousemove", QString::number(cx - 200), QString::number(cy - 40)});
  xdotool({"mousedown", "1"});
  xdotool({"mousemove", QString::number(cx), QString::number(cy)});
  xdotool({"mousemove", QString::number(cx + 200), QString::number(cy + 40)});
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(saw(QString::fromUtf8("截图已保存到："), 15000)) << out().toStdString();
  EXPECT_TRUE(saw(QString::fromUtf8("处理截图文件：396 x 76"), 15000)) << out().toStdString();
  EXPECT_TRUE(session.wait([&] { return QFile::exists(result_file); }, 60000)) << out().toStdString();
  QFile screen_result(result_file);
  QString screen_text;
  if (screen_result.open(QIODevice::ReadOnly)) screen_text = QString::fromUtf8(screen_result.readAll());
  const auto on_page = [&](const QString& text) {
    int n = 0;
    for (const QString& b : cjk_bigrams(text)) n += page_bigrams.contains(b);
    return n;
  };
  // The peer reads the saved screen area.
  const QString shot = session.private_tmp() + "/pdf_viewer_screenshot.png";
  QProcess peer;
  QProcessEnvironment peer_env = QProcessEnvironment::systemEnvironment();
  peer_env.insert("OMP_THREAD_LIMIT", "1");  // as our engine runs: one thread, no spinning on a busy machine
  peer.setProcessEnvironment(peer_env);
  peer.start("/usr/bin/tesseract", {shot, "-", "-l", "chi_sim+eng"});
  ASSERT_TRUE(peer.waitForFinished(300000)) << "the command line did not finish";
  const QString peer_text = QString::fromUtf8(peer.readAllStandardOutput());
  EXPECT_GE(on_page(screen_text), 0.9 * on_page(peer_text)) << screen_text.toStdString() << "\n--\n"
                                                               << peer_text.toStdString();
  EXPECT_GE(on_page(screen_text), 8) << screen_text.toStdString();
  EXPECT_LT(cjk_bigrams(screen_text).size(), page_bigrams.size() / 2) << "only the dragged area";
  session.finish();
  EXPECT_EQ(menus, 5);
}

// Without a program that opens text files (no xdg-open on the PATH), 提取文字 wrote its file and
// nothing appeared: the text now shows in the reader's own window.
TEST(WholeProgramPageMenu, ExtractedTextWithoutAnOpenerWentNowhereAndNowShowsInItsOwnWindow) {
  const QString reference = real_document("debian-reference.zh-cn.pdf");
  if (reference.isEmpty()) SKIP_FOR_MISSING() << "third_party/docs/debian-reference.zh-cn.pdf is missing (run set-up)";
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
    if (!QFileInfo(QString::fromLatin1(tool)).isExecutable()) SKIP_FOR_MISSING() << tool << " is not installed";
  constexpr int PAGE = 30;
  const QString root = make_test_dir("whole_program_no_opener");
  OlvenSession session(root);
  const QString display = session.display();
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
  const QString home = session.home(), bin = root + "/bin";
  QDir().mkpath(bin);  // the only folder on the PATH: no xdg-open anywhere
  open_at_page(home, reference, PAGE);
  session.env.insert("PATH", bin);
  session.env.insert("OLVEN_TEST_MENU_ENTRIES", "1");
  session.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "120000");
  ASSERT_TRUE(session.start({reference}));
  const auto out = [&]() -> const QString& { return session.output(); };
  const auto xdotool = [&](const QStringList& args) { return run_tool(display, "/usr/bin/xdotool", args); };
  const QRect frame = shown_main_window(session);
  ASSERT_FALSE(frame.isEmpty()) << out().toStdString();
  const int wx = frame.x(), wy = frame.y(), ww = frame.width(), wh = frame.height();
  ASSERT_GT(ww, 600);
  xdotool({"mousemove", QString::number(wx + ww / 2 - 6), QString::number(wy + wh / 2 + 30)});
  xdotool({"click", "3"});
  ASSERT_TRUE(session.saw(QString::fromUtf8("🧪 页面菜单: "), 10000)) << out().toStdString();
  QThread::msleep(300);
  xdotool({"key", "--delay", "60", "Down", "Down", "Down", "Down", "Down", "Return"});  // 提取文字
  EXPECT_TRUE(session.saw(QString::fromUtf8("无法用默认程序打开文件，改在窗口中显示"), 30000)) << out().toStdString();
  const QString title = QString::fromUtf8("第%1页文字").arg(PAGE + 1);
  EXPECT_TRUE(session.wait(
      [&] { return !QString::fromUtf8(xdotool({"search", "--onlyvisible", "--name", title})).trimmed().isEmpty(); },
      15000))
      << "no window titled " << title.toStdString() << "\n"
      << out().toStdString();
  session.finish();
}

// The page menu's read-aloud entries on the real program: 播放本页 reads the page under the
// pointer, 回播放页 brings a reader who has paged on back to it, 停止播放 ends the playback.
TEST(WholeProgramPageMenu, ReadAloudEntriesReachTheReadAloudController) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
    if (!QFileInfo(QString::fromLatin1(tool)).isExecutable()) SKIP_FOR_MISSING() << tool << " is not installed";
  const QString root = make_test_dir("whole_program_page_menu_readaloud");
  // A first page long enough to be still playing while the menu is used three times.
  TestPdfPage long_page, two, three;
  const QString sentence = QStringLiteral("今天天气很好，我们一起去公园散步，看看湖边的花和树。");
  for (int line = 0; line < 8; ++line) long_page.texts.push_back(TestPdfText{72, 720.0 - 30 * line, 16, sentence});
  two.texts.push_back(TestPdfText{72, 700, 18, QStringLiteral("第二页。晚上回家以后，我们读了一会儿书。")});
  three.texts.push_back(TestPdfText{72, 700, 18, QStringLiteral("第三页。早早地睡觉了。")});
  const QString pdf = write_test_pdf(root + "/菜单朗读.pdf", {long_page, two, three});

  OlvenSession session(root);
  const QString display = session.display();
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
  session.env.insert("SDL_AUDIODRIVER", "dummy");
  session.env.insert("OLVEN_TEST_MENU_ENTRIES", "1");
  session.env.insert("OLVEN_TEST_CLOSE_AFTER_MS", "120000");
  ASSERT_TRUE(session.start({pdf}));
  const auto out = [&]() -> const QString& { return session.output(); };
  const auto xdotool = [&](const QStringList& args) { return run_tool(display, "/usr/bin/xdotool", args); };
  const auto titled = [&](const QString& title) {
    return !QString::fromUtf8(xdotool({"search", "--onlyvisible", "--name", title})).trimmed().isEmpty();
  };
  const QRect frame = shown_main_window(session);
  ASSERT_FALSE(frame.isEmpty()) << out().toStdString();
  ASSERT_GT(frame.width(), 600);
  const QString x = QString::number(frame.center().x()), y = QString::number(frame.center().y() + 40);
  xdotool({"mousemove", x, y});
  xdotool({"click", "1"});  // the page view takes the keys

  // The page the reading-positions file says the view shows, once it has been written.
  const QString positions_file = session.home() + "/OLVEN_reading_positions.json";
  const QString key = reading_position_key(QFileInfo(pdf).absoluteFilePath());
  const auto saved_page = [&]() -> int {
    const std::optional<OrderedJson> data = read_json_file(positions_file);
    if (!data) return -1;
    const LoadedReadingPositions loaded = parse_reading_positions_file(*data);
    if (!loaded.positions.contains(key.toStdString())) return -1;
    return reading_position_restore_plan(loaded.positions[key.toStdString()], 3).page;
  };
  // Opens the menu over the page, checks its first entries and picks entry `n` (from 1).
  const auto choose = [&](const QString& first_entries, int n) {
    const int before = out().count(QString::fromUtf8("🧪 页面菜单: "));
    xdotool({"mousemove", x, y});
    xdotool({"click", "3"});
    if (!session.wait([&] { return out().count(QString::fromUtf8("🧪 页面菜单: ")) > before; }, 10000)) return false;
    const QString line = out().mid(out().lastIndexOf(QString::fromUtf8("🧪 页面菜单: "))).section('\n', 0, 0);
    EXPECT_TRUE(line.startsWith(QString::fromUtf8("🧪 页面菜单: ") + first_entries)) << line.toStdString();
    QThread::msleep(300);
    QStringList keys{"key", "--delay", "80"};
    for (int i = 0; i < n; ++i) keys << "Down";
    keys << "Return";
    xdotool(keys);
    return true;
  };

  ASSERT_TRUE(choose(QString::fromUtf8("播放本页 | 生成音频"), 1)) << out().toStdString();
  ASSERT_TRUE(session.saw(QString::fromUtf8("开始朗读第1页"), 20000)) << out().toStdString();
  ASSERT_TRUE(session.saw(QString::fromUtf8("音频播放开始"), 30000)) << out().toStdString();
  EXPECT_TRUE(session.wait([&] { return titled(QString::fromUtf8("菜单朗读.pdf - 正在播放第1页")); }, 10000));

  // The reader pages on to the third page while the first is read.
  // One key at a time: a busy machine can deliver two presses together, and the page keys
  // drop a repeat that close to the one before.
  xdotool({"key", "Down"});
  EXPECT_TRUE(session.wait([&] { return saved_page() == 1; }, 15000)) << "saved page " << saved_page();
  xdotool({"key", "Down"});
  EXPECT_TRUE(session.wait([&] { return saved_page() == 2; }, 15000)) << "saved page " << saved_page();
  const int before_back = out().size();
  ASSERT_TRUE(choose(QString::fromUtf8("停止播放 | 回播放页 | 生成音频"), 2)) << out().toStdString();
  ASSERT_TRUE(session.wait([&] { return out().indexOf(QString::fromUtf8("回到播放页: 第1页"), before_back) >= 0; }, 10000))
      << out().mid(before_back).toStdString();
  EXPECT_TRUE(session.wait([&] { return saved_page() == 0; }, 15000)) << "saved page " << saved_page();
  EXPECT_TRUE(titled(QString::fromUtf8("正在播放第1页"))) << "still playing after going back";

  const int before_stop = out().size();
  ASSERT_TRUE(choose(QString::fromUtf8("停止播放 | 回播放页"), 1)) << out().toStdString();
  EXPECT_TRUE(session.wait([&] { return out().indexOf(QString::fromUtf8("通过右键菜单停止TTS播放"), before_stop) >= 0; }, 10000))
      << out().mid(before_stop).toStdString();
  EXPECT_TRUE(session.wait([&] { return titled("^OLVEN$"); }, 10000));
  EXPECT_LT(out().indexOf(QString::fromUtf8("自动播放下一页"), before_stop), 0) << "the stop held";
  session.finish();
}
