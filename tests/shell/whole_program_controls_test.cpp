// The real program under Xvfb, driven at its toolbar as a reader drives it: numbers typed into
// the zoom box, a page that takes seconds to draw turned to, and the book-site button with a
// desktop whose opener cannot start a browser.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRect>
#include <QThread>

#include "aipanel/ai_config.h"
#include "support/hostile_pdfs.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"
#include "support/traced_session.h"
#include "support/whole_program_support.h"

namespace {

// Generous bounds for a loaded machine.
constexpr int START_WAIT_MS = 120000;
constexpr int STEP_WAIT_MS = 30000;
// Lines of the slow page: seconds of PDFium's drawing on a fitted page (about 7 s on a loaded
// machine), well inside the 20 s after which a page is given up.
constexpr int SLOW_PAGE_LINES = 100000;
// Longer than the busy mark's delay and a loaded X server's repaint.
constexpr int OLD_PAGE_GONE_MS = 1500;

QRect parse_rect(const QString& text) {
  const QStringList v = text.split(',');
  if (v.size() != 4) return QRect();
  return QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
}

bool near(QRgb px, int r, int g, int b, int tolerance) {
  return std::abs(qRed(px) - r) <= tolerance && std::abs(qGreen(px) - g) <= tolerance &&
         std::abs(qBlue(px) - b) <= tolerance;
}

int count_pixels(const QImage& image, const std::function<bool(QRgb)>& match) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (match(image.pixel(x, y))) ++n;
  return n;
}

class WholeProgramControls : public TracedSessionTest {
 protected:
  QString places_line() { return last_trace_line(out(), QString::fromUtf8("🧪 控件: ")); }
  QRect place_of(const QString& name) { return parse_rect(trace_field(places_line(), name)); }

  bool start_on(const QString& document) {
    if (!session->start({document})) return false;
    if (!session->wait([&] { return trace_field(view_line(), "page") == "1" && place_of("page_box").isValid(); },
                       START_WAIT_MS))
      return false;
    XWindowOnScreen window;
    if (!wait_until([&] { return (window = find_visible_window(session->display(), "^OLVEN")).id != 0; },
                    START_WAIT_MS))
      return false;
    main_window = window.id;
    main_rect = window.rect;
    focus_main_window();
    return true;
  }
  void click_at(const QPoint& p) {
    session->xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())});
    session->xdotool({"click", "1"});
  }
  QImage window_picture() { return grab_x_screen(session->display(), main_rect); }

  QRect main_rect;
};

}  // namespace

// Before: the editable box completed what was typed to the first list entry that began with
// it: 80 gave 800 %, 15 gave 150 %, 3 gave 300 % and 1 gave 10 %.
TEST_F(WholeProgramControls, ANumberTypedIntoTheZoomBoxIsThatZoom) {
  TestPdfPage page;
  page.texts.push_back(TestPdfText{72, 700, 24, QStringLiteral("A page to zoom")});
  const QString pdf = write_test_pdf(root + "/zoom.pdf", {page, page});
  ASSERT_TRUE(start_on(pdf)) << out().toStdString();

  const struct {
    const char* typed;
    const char* shown;  // the box afterwards, the zoom applied
  } cases[] = {{"80", "80%"}, {"40", "40%"}, {"120", "120%"}, {"15", "15%"}, {"3", "5%"}, {"1", "5%"}, {"250%", "250%"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const QRect box = place_of("zoom_box");
    ASSERT_TRUE(box.isValid()) << places_line().toStdString();
    focus_main_window();
    // The text field, left of the list's arrow.
    click_at(QPoint(box.left() + box.width() / 3, box.center().y()));
    session->xdotool({"key", "ctrl+a"});
    session->xdotool({"type", "--delay", "120", QString::fromLatin1(c.typed)});
    session->xdotool({"key", "Return"});
    EXPECT_TRUE(session->wait([&] { return trace_field(view_line(), "zoom") == QLatin1String(c.shown); }, STEP_WAIT_MS))
        << view_line().toStdString();
  }
}

// Before: while a page took seconds the window kept showing the page before it, stretched to
// the new page's place, with the page box already saying the new number.
TEST_F(WholeProgramControls, APageOnItsWayIsShownAsBeingDrawnNotAsThePageBefore) {
  // Page 1 holds one red box; page 2 takes seconds and has no red.
  const QString pdf = write_test_file(root + "/slow.pdf", make_heavy_lines_pdf({false, true}, SLOW_PAGE_LINES));
  ASSERT_TRUE(start_on(pdf)) << out().toStdString();
  const auto red_pixels = [](const QImage& image) {
    return count_pixels(image, [](QRgb px) { return near(px, 230, 77, 51, 30); });
  };
  QImage first;
  ASSERT_TRUE(wait_until(
      [&] {
        first = window_picture();
        return !first.isNull() && red_pixels(first) > 500;
      },
      STEP_WAIT_MS))
      << "page 1's box never showed";

  // The middle of the view: while the page is on its way, a blank sheet with the grey words
  // that say so; once drawn, page 2's blue lines.
  const QRect middle(main_rect.width() / 2 - 150, main_rect.height() / 2 - 60, 300, 120);
  const int area = middle.width() * middle.height();
  const auto sheet_pixels = [](const QImage& image) {
    return count_pixels(image, [](QRgb px) { return qRed(px) > 225 && qGreen(px) > 225 && qBlue(px) > 225; });
  };
  const auto word_pixels = [](const QImage& image) {
    return count_pixels(image, [](QRgb px) {
      return qRed(px) < 170 && std::abs(qRed(px) - qGreen(px)) < 12 && std::abs(qRed(px) - qBlue(px)) < 12;
    });
  };
  const auto line_pixels = [](const QImage& image) {
    return count_pixels(image, [](QRgb px) { return qBlue(px) > qRed(px) + 60; });
  };
  QElapsedTimer since_turn;
  session->xdotool({"key", "Down"});
  since_turn.start();
  ASSERT_TRUE(session->wait([&] { return trace_field(view_line(), "page") == "2"; }, STEP_WAIT_MS)) << out().toStdString();
  bool saw_busy = false, drawn = false;
  int old_page_late = 0;
  // The page takes about 6 s of one processor; beside the suite's other checks and a loaded
  // machine it has taken over 60 s, so its end is waited for much longer than it needs.
  while (!drawn && since_turn.elapsed() < 240000 * SANITIZER_SLOWDOWN) {
    const QImage now = window_picture();
    if (now.isNull()) continue;
    const QImage centre = now.copy(middle);
    if (since_turn.elapsed() > OLD_PAGE_GONE_MS && red_pixels(now) > 50) ++old_page_late;
    if (sheet_pixels(centre) > area / 2 && word_pixels(centre) > 30 && line_pixels(centre) == 0) saw_busy = true;
    drawn = line_pixels(centre) > area / 50 && red_pixels(now) < 50;
    QThread::msleep(100);
  }
  EXPECT_EQ(old_page_late, 0) << "page 1 still stood for page 2 after " << OLD_PAGE_GONE_MS << " ms";
  EXPECT_TRUE(saw_busy) << "nothing said that page 2 was being drawn";
  EXPECT_TRUE(drawn) << "page 2 never showed";
  EXPECT_FALSE(out().contains(QString::fromUtf8("渲染页面失败"))) << out().toStdString();
}

// Before: the book site went to the desktop's opener, and its start counted as the browser's:
// an xdg-open that found no browser ended with an error and the reader said nothing.
TEST_F(WholeProgramControls, BookSiteThatCannotBeOpenedIsToldAndOneThatCanIsHandedOver) {
  const QString bin = root + "/bin";
  QDir().mkpath(bin);
  const QString opener = bin + "/xdg-open";
  const QString handed = root + "/handed_over.txt";
  const auto write_opener = [&](const QByteArray& body) {
    write_test_file(opener, "#!/bin/sh\n" + body);
    QFile::setPermissions(opener, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  };
  // What xdg-open says on a desktop without a browser.
  write_opener("echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  session->env.insert("PATH", bin + ":" + session->env.value("PATH"));
  write_test_file(session->home() + "/" + AI_CONFIG_FILE_NAME,
                  "{\n  \"search_books_url\": \"https://books.example.org/find\"\n}\n");
  TestPdfPage page;
  page.texts.push_back(TestPdfText{72, 700, 24, QStringLiteral("A page")});
  ASSERT_TRUE(start_on(write_test_pdf(root + "/books.pdf", {page})));

  const QRect books = place_of("books");
  ASSERT_TRUE(books.isValid()) << places_line().toStdString();
  click_at(books.center());
  XWindowOnScreen box;
  ASSERT_TRUE(wait_until([&] { return (box = find_visible_window(session->display(), "^打开失败$")).id != 0; }, STEP_WAIT_MS))
      << out().toStdString();
  EXPECT_TRUE(out().contains("no method available")) << out().toStdString();
  session->xdotool({"windowfocus", "--sync", QString::number(box.id)});
  session->xdotool({"key", "Return"});
  ASSERT_TRUE(wait_until([&] { return find_visible_window(session->display(), "^打开失败$").id == 0; }, STEP_WAIT_MS));

  // An opener that takes the address: it gets it as one argument, and nothing is told.
  write_opener("printf '%s\\n' \"$@\" > '" + handed.toUtf8() + "'\nexit 0\n");
  focus_main_window();
  click_at(books.center());
  ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(handed) && QFileInfo(handed).size() > 0; }, STEP_WAIT_MS));
  QFile f(handed);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("https://books.example.org/find\n"));
  QThread::msleep(1500);
  EXPECT_EQ(find_visible_window(session->display(), "^打开失败$").id, 0u) << out().toStdString();
}
