// The real program under Xvfb, driven as a reader drives it where two features meet: the
// caches of an open EPUB are cleared from its tab's menu and the book is searched after;
// a page number is typed into the page box in facing view; the voice and zoom lists are
// opened with a click and an entry is picked with the mouse.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRect>
#include <QRegularExpression>
#include <QThread>

#include "support/convert_fixtures.h"
#include "support/test_support.h"
#include "support/traced_session.h"
#include "support/whole_program_support.h"

namespace {

// Generous bounds for a loaded machine.
constexpr int START_WAIT_MS = 120000;
constexpr int STEP_WAIT_MS = 30000;
// A list that stays open is still open this long after the click.
constexpr int STAYS_OPEN_MS = 1500;

QRect parse_rect(const QString& text) {
  const QStringList v = text.split(',');
  if (v.size() != 4) return QRect();
  return QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
}

class WholeProgramSeams : public TracedSessionTest {
 protected:
  QString places_line() { return last_trace_line(out(), QString::fromUtf8("🧪 控件: ")); }
  QRect place_of(const QString& name) { return parse_rect(trace_field(places_line(), name)); }

  // Starts the program on `document` and waits for its window, its first page and the
  // toolbar's places; then gives the window the keyboard.
  bool start_on(const QString& document) {
    if (!session->start({document})) return false;
    if (!session->wait([&] { return !view_line().isEmpty() && place_of("page_box").isValid(); }, START_WAIT_MS))
      return false;
    XWindowOnScreen window;
    if (!wait_until([&] { return (window = find_visible_window(session->display(), "^OLVEN")).id != 0; },
                    START_WAIT_MS))
      return false;
    main_window = window.id;
    focus_main_window();
    return true;
  }
  void click_at(const QPoint& p, const char* button = "1") {
    session->xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())});
    session->xdotool({"click", QString::fromLatin1(button)});
  }
  // Waits for a visible window titled `title` other than `not_id`; its id, 0 when none came.
  unsigned long wait_window(const QString& title, unsigned long not_id = 0) {
    XWindowOnScreen w;
    wait_until(
        [&] {
          w = find_visible_window(session->display(), title);
          return w.id != 0 && w.id != not_id;
        },
        STEP_WAIT_MS);
    return w.id != not_id ? w.id : 0;
  }
};

}  // namespace

// Before: the clearing deleted the EPUB's converted copy, the PDF the tab shows, and the next
// search said "搜索失败：failed to load document".
TEST_F(WholeProgramSeams, CachesOfAnOpenEpubAreClearedAndTheBookIsSearchedAfter) {
  const QString epub = write_test_epub(root + "/book.epub", {"<p>The first chapter.</p>",
                                                              "<p>A needle in the second chapter.</p>",
                                                              "<p>The third chapter.</p>"});
  ASSERT_TRUE(start_on(epub)) << out().toStdString();
  const QString copies = session->private_tmp() + "/olven_epub_cache";
  const QStringList converted = QDir(copies).entryList({"*.pdf"}, QDir::Files);
  ASSERT_EQ(converted.size(), 1) << out().toStdString();

  // The tab's menu: "打开文件路径", "清空文件缓存".
  const QRect tab = place_of("tab");
  ASSERT_TRUE(tab.isValid()) << places_line().toStdString();
  click_at(tab.center(), "3");
  QThread::msleep(500);
  session->xdotool({"key", "--delay", "80", "Down", "Down", "Return"});
  const unsigned long question = wait_window("清空文件缓存");
  ASSERT_NE(question, 0u) << out().toStdString();
  session->xdotool({"windowfocus", "--sync", QString::number(question)});
  session->xdotool({"key", "y"});  // 是(Y); No is the default button
  const unsigned long report = wait_window("清空文件缓存", question);
  ASSERT_NE(report, 0u) << "no report after the question\n" << out().toStdString();
  session->xdotool({"windowfocus", "--sync", QString::number(report)});
  session->xdotool({"key", "Return"});
  ASSERT_TRUE(wait_until([&] { return find_visible_window(session->display(), "清空文件缓存").id == 0; }, STEP_WAIT_MS));
  EXPECT_TRUE(QFileInfo::exists(copies + "/" + converted.first())) << "the copy the tab shows stays";

  focus_main_window();
  session->xdotool({"key", "ctrl+f"});
  const unsigned long find = wait_window("查找");
  ASSERT_NE(find, 0u) << out().toStdString();
  QThread::msleep(300);
  session->xdotool({"type", "--delay", "40", "needle"});
  session->xdotool({"key", "Return"});
  EXPECT_TRUE(session->saw(QString::fromUtf8("🔍 搜索完成: “needle” 匹配 1 页"), STEP_WAIT_MS)) << out().toStdString();
  EXPECT_FALSE(out().contains(QString::fromUtf8("搜索失败"))) << out().toStdString();
  EXPECT_EQ(find_visible_window(session->display(), "搜索失败").id, 0u);
}

// Before: each keystroke went to a page and the facing view's rounding rewrote the box under
// the fingers: 251 showed pages 151-152, 100 showed 89-90.
TEST_F(WholeProgramSeams, PageNumberTypedInFacingViewShowsThatPage) {
  std::vector<TestPdfPage> pages(300);
  for (size_t i = 0; i < pages.size(); ++i)
    pages[i].texts.push_back(TestPdfText{72, 700, 24, QStringLiteral("Page %1").arg(i + 1)});
  const QString pdf = write_test_pdf(root + "/three_hundred.pdf", pages);
  ASSERT_TRUE(start_on(pdf)) << out().toStdString();

  // F3: facing pages.
  bool dual = false;
  for (int attempt = 0; attempt < 3 && !dual; ++attempt) {
    focus_main_window();
    session->xdotool({"key", "F3"});
    dual = session->wait([&] { return trace_field(view_line(), "dual") == "1"; }, 10000);
  }
  ASSERT_TRUE(dual) << out().toStdString();

  const struct {
    const char* typed;
    const char* shown;  // the box afterwards: the left page of the pair
  } cases[] = {{"251", "251"}, {"100", "99"}};
  for (const auto& c : cases) {
    const int from = out().size();
    click_at(place_of("page_box").center());
    session->xdotool({"key", "ctrl+a"});
    session->xdotool({"type", "--delay", "150", QString::fromLatin1(c.typed)});
    QThread::msleep(500);
    EXPECT_FALSE(out().mid(from).contains(QString::fromUtf8("🧪 视图: "))) << c.typed << ": the view moved while typing\n"
                                                                          << out().mid(from).toStdString();
    session->xdotool({"key", "Return"});
    EXPECT_TRUE(session->wait([&] { return trace_field(view_line(), "page") == QLatin1String(c.shown); }, STEP_WAIT_MS))
        << c.typed << "\n" << out().mid(from).toStdString();
    // One move, straight to the page.
    EXPECT_EQ(out().mid(from).count(QString::fromUtf8("🧪 视图: ")), 1) << out().mid(from).toStdString();
  }
}

// Before: the list closed on the Leave that X11 sends when the opening click is released,
// so a click showed it only while the button was held.
TEST_F(WholeProgramSeams, VoiceAndZoomListsOpenOnAClickAndAnEntryIsPickedWithTheMouse) {
  TestPdfPage page;
  page.texts.push_back(TestPdfText{72, 700, 24, QStringLiteral("A page to look at")});
  const QString pdf = write_test_pdf(root + "/one.pdf", {page, page});
  ASSERT_TRUE(start_on(pdf)) << out().toStdString();
  ASSERT_TRUE(session->wait([&] { return place_of("voice_box").isValid() && !trace_field(view_line(), "voice").isEmpty(); },
                            STEP_WAIT_MS))
      << out().toStdString();

  const struct {
    const char* list;
    const char* box;
    bool arrow_only;    // an editable box opens its list from its arrow
    const char* entry;  // the entry picked
  } cases[] = {{"voice", "voice_box", false, "中文男声"}, {"zoom", "zoom_box", true, "100%"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const QRect box = place_of(c.box);
    ASSERT_TRUE(box.isValid()) << places_line().toStdString();
    const QPoint on_box = c.arrow_only ? QPoint(box.right() - 6, box.center().y()) : box.center();
    bool opened = false;
    int opened_at = 0;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
      focus_main_window();
      opened_at = out().size();
      click_at(on_box);
      opened = session->wait([&] { return trace_field(view_line(), "list") == QLatin1String(c.list); }, 10000);
    }
    ASSERT_TRUE(opened) << "a click did not open the list\n" << out().toStdString();
    QThread::msleep(STAYS_OPEN_MS);
    ASSERT_EQ(trace_field(view_line(), "list"), QLatin1String(c.list))
        << "the list closed by itself after the click\n" << out().mid(opened_at).toStdString();

    // A click on the entry's row picks it.
    const QString row_line = last_trace_line(out().mid(opened_at), QString::fromUtf8("🧪 列表行: %1 %2 ").arg(c.list, QString::fromUtf8(c.entry)));
    const QRect row = parse_rect(row_line.section(' ', -1));
    ASSERT_TRUE(row.isValid()) << out().mid(opened_at).toStdString();
    click_at(row.center());
    EXPECT_TRUE(session->wait([&] { return trace_field(view_line(), "list") == "none"; }, STEP_WAIT_MS)) << out().toStdString();
    const char* shown_field = QLatin1String(c.list) == QLatin1String("voice") ? "voice" : "zoom";
    EXPECT_TRUE(session->wait([&] { return trace_field(view_line(), shown_field) == QString::fromUtf8(c.entry); }, STEP_WAIT_MS))
        << out().mid(opened_at).toStdString();
  }
}
