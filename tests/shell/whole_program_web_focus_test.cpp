// The real program under Xvfb with the AI panel's page in its own process: the keyboard goes
// where the focus is, as in one window, wherever the pointer rests. A click in the page's field
// gives it the keys, a click on the page box takes them back, and the window's keys still work
// from inside the page.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QRect>
#include <QThread>
#include <QUrl>

#include <memory>
#include <unistd.h>

#include "aipanel/ai_config.h"
#include "support/fake_http_server.h"
#include "support/test_support.h"
#include "support/traced_session.h"
#include "support/whole_program_support.h"

namespace {

constexpr int START_WAIT_MS = 120000;
constexpr int PAGE_SHOWN_WAIT_MS = 90000;
constexpr int STEP_WAIT_MS = 20000;
// A key that should have gone nowhere has had this long to show.
constexpr int SETTLE_MS = 1500;
constexpr int COLOUR_TOLERANCE = 10;

// The page's background says what its field holds: nothing yet, the text typed, or anything else.
const QColor EMPTY_COLOUR(20, 160, 90);
const QColor TYPED_COLOUR(200, 40, 160);
const QColor WRONG_COLOUR(230, 150, 20);
const char* const TYPED_TEXT = "ab c";

bool near_colour(QRgb px, const QColor& c) {
  return std::abs(qRed(px) - c.red()) <= COLOUR_TOLERANCE && std::abs(qGreen(px) - c.green()) <= COLOUR_TOLERANCE &&
         std::abs(qBlue(px) - c.blue()) <= COLOUR_TOLERANCE;
}

QRect parse_rect(const QString& text) {
  const QStringList v = text.split(',');
  if (v.size() != 4) return QRect();
  return QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
}

class WholeProgramWebFocus : public TracedSessionTest {
 protected:
  void SetUp() override {
    TracedSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const QString html =
        QStringLiteral(
            "<!DOCTYPE html><html><head><title>panel</title></head>"
            "<body style=\"margin:0;height:100vh;background:%1\">"
            "<input id=\"f\" style=\"position:absolute;left:20px;top:40px;width:260px;height:40px;font-size:20px\">"
            "<script>var f=document.getElementById('f');"
            "f.addEventListener('input',function(){document.body.style.background="
            "f.value==='%2'?'%3':(f.value.length?'%4':'%1');"
            "fetch('/value?v='+encodeURIComponent(f.value));});</script></body></html>")
            .arg(EMPTY_COLOUR.name(), QString::fromLatin1(TYPED_TEXT), TYPED_COLOUR.name(), WRONG_COLOUR.name());
    server = std::make_unique<FakeHttpServer>([html](const FakeHttpRequest& r) {
      if (r.path.startsWith("/value")) return FakeHttpResponse::text(204, "", "text/plain");
      if (!r.path.startsWith("/panel")) return FakeHttpResponse::text(404, "", "text/plain");
      return FakeHttpResponse::text(200, html.toUtf8(), "text/html; charset=utf-8");
    });
    write_test_file(session->home() + "/" + AI_CONFIG_FILE_NAME,
                    QByteArray("{\n  \"ai_web_url\": \"") + server->url("/panel").toUtf8() + "\"\n}\n");
    session->env.insert("OLVEN_DEBUG", "1");  // the panel's toggle reports itself
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) session->env.remove(name);
    if (::geteuid() == 0) session->env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }

  // What the page's field held at its last change, as the page reported it.
  QString field_value() const {
    QString value = QStringLiteral("<none>");
    for (const FakeHttpRequest& r : server->requests())
      if (r.path.startsWith("/value?v="))
        value = QUrl::fromPercentEncoding(r.path.mid(int(qstrlen("/value?v="))));
    return value;
  }
  QString places_line() { return last_trace_line(out(), QString::fromUtf8("🧪 控件: ")); }
  QRect place_of(const QString& name) { return parse_rect(trace_field(places_line(), name)); }
  QImage picture() { return grab_x_screen(session->display(), main_rect); }
  // A point of the panel's page away from its field, in screen coordinates.
  QPoint page_point() const { return QPoint(main_rect.right() - 40, main_rect.top() + main_rect.height() * 2 / 3); }
  // Over the document, far from the panel.
  QPoint document_point() const { return QPoint(main_rect.left() + main_rect.width() / 6, main_rect.top() + main_rect.height() / 2); }
  QPoint field_point() const { return QPoint(panel_left + 60, main_rect.top() + page_top + 60); }
  bool page_colour_is(const QColor& colour, int ms = STEP_WAIT_MS) {
    return wait_until(
        [&] {
          const QImage p = picture();
          const QPoint at = page_point() - main_rect.topLeft();
          return !p.isNull() && near_colour(p.pixel(at), colour);
        },
        ms);
  }
  void move_to(const QPoint& p) { session->xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())}); }
  void click_at(const QPoint& p) {
    move_to(p);
    session->xdotool({"click", "1"});
  }

  // Starts on a three-page document, shows the panel with F1 and finds the page on screen.
  bool start_with_panel() {
    TestPdfPage page;
    page.texts.push_back(TestPdfText{72, 700, 24, QStringLiteral("Document page with words to read")});
    if (!session->start({write_test_pdf(root + "/focus.pdf", {page, page, page})})) return false;
    if (!session->wait([&] { return trace_field(view_line(), "page") == "1" && place_of("page_box").isValid(); },
                       START_WAIT_MS))
      return false;
    XWindowOnScreen window;
    if (!wait_until([&] { return (window = find_visible_window(session->display(), "^OLVEN")).id != 0; }, START_WAIT_MS))
      return false;
    main_window = window.id;
    main_rect = window.rect;
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
      focus_main_window();
      session->xdotool({"key", "F1"});
      shown = session->saw(QString::fromUtf8("toggle_ai_panel 完成: visible=True"), 15000);
    }
    if (!shown || !page_colour_is(EMPTY_COLOUR, PAGE_SHOWN_WAIT_MS)) return false;
    // The page's column: its left edge on the middle row, its top below the toolbar.
    const QImage p = picture();
    const int row = main_rect.height() * 2 / 3;
    panel_left = p.width() - 1;
    while (panel_left > 0 && near_colour(p.pixel(panel_left - 1, row), EMPTY_COLOUR)) --panel_left;
    const int column = p.width() - 40;
    page_top = row;
    while (page_top > 0 && near_colour(p.pixel(column, page_top - 1), EMPTY_COLOUR)) --page_top;
    panel_left += main_rect.left();
    return true;
  }

  std::unique_ptr<FakeHttpServer> server;
  QRect main_rect;
  int panel_left = 0;  // screen x
  int page_top = 0;    // window y
};

}  // namespace

// Before: a key reached the page only while the pointer was over it. Typed into the page's
// field with the pointer resting on the document, the letters were lost and each Space started
// read-aloud; typed into the page box with the pointer over the panel, "2" went to the page.
TEST_F(WholeProgramWebFocus, KeysGoWhereTheFocusIsWhereverThePointerRests) {
  ASSERT_TRUE(start_with_panel()) << out().toStdString();
  ASSERT_LT(panel_left, main_rect.right() - 200) << "no panel column";

  // A click in the page's field, then the pointer away over the document.
  click_at(field_point());
  QThread::msleep(500);
  move_to(document_point());
  session->xdotool({"type", "--delay", "120", QString::fromLatin1(TYPED_TEXT)});
  EXPECT_TRUE(page_colour_is(TYPED_COLOUR)) << "the field holds \"" << field_value().toStdString() << "\"\n"
                                            << out().toStdString();
  QThread::msleep(SETTLE_MS);
  EXPECT_EQ(trace_field(view_line(), "playing"), "0") << "the Space went to read-aloud";

  // A window key typed while the page has the keys: F3 shows facing pages (a second F3 closer
  // than the hotkeys' 0.12 s would be dropped).
  session->xdotool({"key", "F3"});
  EXPECT_TRUE(session->wait([&] { return trace_field(view_line(), "dual") == "1"; }, STEP_WAIT_MS)) << out().toStdString();
  QThread::msleep(400);
  session->xdotool({"key", "F3"});
  EXPECT_TRUE(session->wait([&] { return trace_field(view_line(), "dual") == "0"; }, STEP_WAIT_MS)) << out().toStdString();

  // A click on the page box takes the keys back; the pointer then rests over the page.
  const QRect box = place_of("page_box");
  ASSERT_TRUE(box.isValid()) << places_line().toStdString();
  click_at(QPoint(box.left() + box.width() / 3, box.center().y()));
  QThread::msleep(300);
  move_to(page_point());
  session->xdotool({"key", "ctrl+a"});
  session->xdotool({"type", "--delay", "120", "3"});
  session->xdotool({"key", "Return"});
  EXPECT_TRUE(session->wait([&] { return trace_field(view_line(), "page") == "3"; }, STEP_WAIT_MS))
      << "the page box did not get the number\n" << out().toStdString();
  QThread::msleep(SETTLE_MS);
  EXPECT_EQ(field_value(), QString::fromLatin1(TYPED_TEXT)) << "the page's field got keys typed into the page box";

  // A click in the page again, the pointer on the document: a Space is the field's.
  click_at(field_point());
  QThread::msleep(500);
  move_to(document_point());
  session->xdotool({"key", "End"});        // the click put the caret inside the text
  session->xdotool({"key", "BackSpace"});  // "ab " is no longer the text: the wrong colour
  EXPECT_TRUE(page_colour_is(WRONG_COLOUR)) << field_value().toStdString();
  EXPECT_TRUE(wait_until([&] { return field_value() == "ab "; }, STEP_WAIT_MS)) << field_value().toStdString();
  session->xdotool({"key", "c"});
  EXPECT_TRUE(page_colour_is(TYPED_COLOUR)) << field_value().toStdString();
  EXPECT_EQ(trace_field(view_line(), "playing"), "0");
}
