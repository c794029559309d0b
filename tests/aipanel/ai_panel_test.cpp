// The AI panel's placement, handle drag, toggle, creation failures and the embedded browser.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "core/queued_write.h"
#include "aipanel/ai_config_dialogs.h"
#include "aipanel/ai_float_container.h"
#include "aipanel/ai_panel_controller.h"
#include "aipanel/ai_web_panel.h"
#include "aipanel/web/ai_web_module.h"
#include "aipanel_support.h"
#include "platform/capabilities.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

namespace {

// Runs an AIPanelController against a fake host window and checks where the column lands, how a
// handle drag changes and stores the width, when a toggle counts, and what appears if no browser
// can be made. Placement tests keep the browser switched off and step a fake clock past the toggle
// debounce. The browser tests build on the same fixture, switch it on and load pages from a local
// server. Beside a document, the expected column is the panel width plus this handle width. The
// cookie test starts itself again as child processes, told apart by an environment variable.
constexpr int T = AIPanelController::RESIZE_HANDLE_WIDTH;

class AIPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    path = make_test_dir(QStringLiteral("aipanel%1").arg(++n)) + "/" + AI_CONFIG_FILE_NAME;
    // The flag is global to the process, so it is saved here and put back in TearDown; otherwise
    // one test would decide what the next one sees.
    saved_available = WEBVIEW2_AVAILABLE;
    WEBVIEW2_AVAILABLE = false;  // placement needs no browser; the browser tests switch it on
    controller = std::make_unique<AIPanelController>(host, path);
    // The clock reads the fixture's `now` at each call, so a test moves time on by adding to it
    // and needs no real waiting.
    controller->set_clock([this] { return now; });
    controller->build_float_container();
    host.content->set_controller(controller.get());
  }
  void TearDown() override {
    // The controller goes while the host it works on still exists and before the browser flag
    // changes back.
    controller.reset();
    WEBVIEW2_AVAILABLE = saved_available;
  }
  // Shows the panel (an address makes the first toggle skip the settings dialog).
  void show_panel(const QString& side = QStringLiteral("right"), int width = DEFAULT_AI_PANEL_WIDTH) {
    // ASSERT in this helper ends the helper alone; the calling test goes on after a failure here.
    controller->save_ai_config("chat.example.cn", width, side);
    ASSERT_TRUE(finish_queued_atomic_writes(10000));
    // Saving the settings has written the file. It is removed once the queue is empty, so that a
    // file found later must come from what the test itself did.
    QFile::remove(path);
    // One second is more than the debounce, so the toggle counts even after an earlier one.
    now += 1;
    controller->toggle_ai_panel();
    ASSERT_TRUE(controller->ai_panel_visible());
  }
  QRect container() const { return controller->ai_float_container()->geometry(); }
  QMargins content_margins() const { return host.content->layout()->contentsMargins(); }

  FakeAIHost host;
  QString path;
  bool saved_available = false;
  double now = 100;
  std::unique_ptr<AIPanelController> controller;
};

}  // namespace

TEST_F(AIPanelTest, RightSideColumnBesideTheDocument) {
  host.open_document();
  host.show_window(1000, 600);
  show_panel();
  // 1000 - 720 - 6 = 274: the default panel width plus the handle is taken from the right, and the
  // rest is the document's limit.
  EXPECT_EQ(container(), QRect(274, 0, 720 + T, 600));
  EXPECT_EQ(host.main->maximumWidth(), 274);
  // On the right, the room is made by limiting the document's width; the layout margins are used
  // for the left side only.
  EXPECT_EQ(content_margins(), QMargins(0, 0, 0, 0));
  // Applies the pending layout now. Without it the document's geometry could still be the one from
  // before the panel was shown.
  host.content->layout()->activate();
  EXPECT_EQ(host.main->geometry().right(), 273);  // the document ends where the column starts
  // The handle sits on the panel's inner edge.
  EXPECT_EQ(controller->ai_float_container()->layout()->itemAt(0)->widget(), controller->ai_resize_handle());
  EXPECT_GT(host.compact_refreshes, 0);
}

TEST_F(AIPanelTest, LeftSideColumnPushesTheDocumentRight) {
  host.open_document();
  host.show_window(1000, 600);
  show_panel(QStringLiteral("left"), 500);
  EXPECT_EQ(container(), QRect(0, 0, 500 + T, 600));
  // The left column lies over the content area, so a margin of its full width, 506, moves the
  // document clear of it and the width limit is lifted.
  EXPECT_EQ(content_margins(), QMargins(500 + T, 0, 0, 0));
  EXPECT_EQ(host.main->maximumWidth(), AI_MAIN_CONTENT_UNLIMITED_WIDTH);
  QLayout* float_layout = controller->ai_float_container()->layout();
  // The order is mirrored compared with the right side, which keeps the handle on the edge that
  // faces the document.
  EXPECT_EQ(float_layout->itemAt(0)->widget(), controller->ai_panel());
  EXPECT_EQ(float_layout->itemAt(1)->widget(), controller->ai_resize_handle());
}

TEST_F(AIPanelTest, StartPageIsCoveredAndANarrowAreaCutsTheColumnOff) {
  host.show_window(1000, 600);
  show_panel();
  // With no document open there is nothing to keep visible: the column takes the whole area and
  // the document part is held at width 0.
  EXPECT_EQ(container(), QRect(0, 0, 1000, 600));
  EXPECT_EQ(host.main->maximumWidth(), 0);
  EXPECT_EQ(controller->ai_panel()->maximumWidth(), AI_PANEL_MAX_WIDTH);
  host.content->resize(1900, 600);
  // The limit becomes 1900 - 6 = 1894, so that panel and handle together can fill the wider start
  // page.
  EXPECT_EQ(controller->ai_panel()->maximumWidth(), 1900 - T);

  host.open_document();  // a tab added: the window re-places the panel
  host.content->resize(1000, 600);
  EXPECT_EQ(container(), QRect(274, 0, 720 + T, 600));
  host.content->resize(500, 600);
  // 500 - 726 = -226: the column stays against the right edge and its left part lies outside the
  // area, while the document's limit does not go below its minimum.
  EXPECT_EQ(container().x(), 500 - 720 - T);
  EXPECT_EQ(host.main->maximumWidth(), AI_MAIN_CONTENT_MIN_WIDTH);

  // The clock has not moved since show_panel toggled, so this call falls within the debounce.
  controller->toggle_ai_panel();  // the debounce holds it back
  EXPECT_TRUE(controller->ai_panel_visible());
  now += 1;
  controller->toggle_ai_panel();
  EXPECT_FALSE(controller->ai_panel_visible());
  EXPECT_TRUE(controller->ai_float_container()->isHidden());
  EXPECT_EQ(host.main->maximumWidth(), AI_MAIN_CONTENT_UNLIMITED_WIDTH);
  EXPECT_FALSE(host.ai_btn->isChecked());
}

// The width is worked out from the distance to the press position, not from one move to the next.
// Overshooting a limit therefore leaves no offset behind: after -2000 and 3000, a move to 950
// gives 720 + 50 = 770.
TEST_F(AIPanelTest, HandleDragFollowsTheSideStopsAtTheLimitsAndWritesOnceOnRelease) {
  host.open_document();
  host.show_window(1900, 600);
  show_panel();
  AIResizeHandle* handle = controller->ai_resize_handle();
  // The local position stays at (2, 10) throughout and the global x alone varies, because the
  // handle moves along with the column during a drag.
  const auto send = [&](QEvent::Type type, int global_x, Qt::MouseButtons buttons) {
    // Qt reports no changed button for a move; the buttons still held are passed separately.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent ev(type, QPointF(2, 10), QPointF(global_x, 300), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(handle, &ev);
  };
  send(QEvent::MouseButtonPress, 1000, Qt::LeftButton);
  EXPECT_EQ(QWidget::mouseGrabber(), handle);
  send(QEvent::MouseMove, 900, Qt::LeftButton);  // towards the document: wider
  EXPECT_EQ(controller->ai_panel_width(), 820);
  EXPECT_EQ(container().width(), 820 + T);
  send(QEvent::MouseMove, -2000, Qt::LeftButton);
  EXPECT_EQ(controller->ai_panel_width(), AI_PANEL_MAX_WIDTH);
  send(QEvent::MouseMove, 3000, Qt::LeftButton);
  EXPECT_EQ(controller->ai_panel_width(), AI_PANEL_MIN_WIDTH);
  // If this move counted, the width would become 720 + 150 = 870 rather than stay at the minimum.
  send(QEvent::MouseMove, 850, Qt::NoButton);  // no button held: not a drag
  EXPECT_EQ(controller->ai_panel_width(), AI_PANEL_MIN_WIDTH);
  send(QEvent::MouseMove, 950, Qt::LeftButton);
  // Emptying the queue first makes the missing file meaningful: a write requested during the drag
  // would be on the disk by now.
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  EXPECT_FALSE(QFile::exists(path));  // nothing written while dragging
  send(QEvent::MouseButtonRelease, 950, Qt::NoButton);
  EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  ASSERT_TRUE(QFile::exists(path));
  EXPECT_EQ(load_ai_config_file(path).config.ai_panel_width, 770);

  // A drag that ends where it began writes nothing.
  QFile::remove(path);
  send(QEvent::MouseButtonPress, 500, Qt::LeftButton);
  send(QEvent::MouseMove, 300, Qt::LeftButton);
  send(QEvent::MouseMove, 500, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, 500, Qt::NoButton);
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  // The width changed on the way but ended where it was at the press, so the release has nothing
  // new to store.
  EXPECT_FALSE(QFile::exists(path));

  // On the left side, dragging right widens it.
  controller->save_ai_config("chat.example.cn", 700, QStringLiteral("left"));
  // The direction is reversed on the left: 700 + (600 - 500) = 800.
  send(QEvent::MouseButtonPress, 500, Qt::LeftButton);
  send(QEvent::MouseMove, 600, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, 600, Qt::NoButton);
  EXPECT_EQ(controller->ai_panel_width(), 800);
}

TEST_F(AIPanelTest, RestartRestoresTheDraggedWidthAndTheSide) {
  host.open_document();
  host.show_window(1900, 600);
  show_panel(QStringLiteral("left"), 700);
  AIResizeHandle* handle = controller->ai_resize_handle();
  // Press at 500, move to 640, release: on the left side that widens 700 by 140 to 840, the value
  // the second controller has to find.
  for (const auto& [type, x] : {std::pair{QEvent::MouseButtonPress, 500}, {QEvent::MouseMove, 640}, {QEvent::MouseButtonRelease, 640}}) {
    QMouseEvent ev(type, QPointF(2, 10), QPointF(x, 300), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                   type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &ev);
  }
  // The queue is not emptied by the test here, so the dragged width must be readable from the file
  // once the first controller is gone.
  controller.reset();

  FakeAIHost second_host;
  AIPanelController second(second_host, path);
  second.load_config();
  second.build_float_container();
  second_host.content->set_controller(&second);
  second_host.open_document();
  second_host.show_window(1900, 600);
  // Width and side are restored, but whether the panel was open is not.
  EXPECT_FALSE(second.ai_panel_visible());  // hidden at start
  second.set_clock([] { return 50.0; });
  second.toggle_ai_panel();
  // 840 + 6 = 846 from the left edge, with the same value as the document's left margin.
  EXPECT_EQ(second.ai_float_container()->geometry(), QRect(0, 0, 840 + T, 600));
  EXPECT_EQ(second_host.content->layout()->contentsMargins().left(), 840 + T);
}

TEST_F(AIPanelTest, SecondToggleWithinTheDebounceIsIgnoredAndTheButtonFollowsThePanel) {
  host.show_window();
  show_panel();
  EXPECT_TRUE(host.ai_btn->isChecked());
  // A checkable button changes its state before the click handler runs. Even an ignored toggle
  // must therefore set it back to match the panel.
  host.ai_btn->setChecked(false);  // a click flips the button before the toggle runs
  now += AI_TOGGLE_DEBOUNCE_SEC / 2;
  controller->toggle_ai_panel();
  EXPECT_TRUE(controller->ai_panel_visible());
  EXPECT_TRUE(host.ai_btn->isChecked());
  // This is a full interval after the ignored toggle and one and a half after the accepted one, so
  // it counts from either.
  now += AI_TOGGLE_DEBOUNCE_SEC;
  controller->toggle_ai_panel();
  EXPECT_FALSE(controller->ai_panel_visible());
  EXPECT_FALSE(host.ai_btn->isChecked());
}

TEST_F(AIPanelTest, WithoutAnAddressTheSettingsComeFirst) {
  host.show_window();
  // The settings dialog is modal and holds up toggle_ai_panel until it closes. The answer must be
  // queued before the toggle; the zero timer then fires inside the dialog's own event loop.
  const auto answer_dialog = [](const QString& address, bool confirm) {
    QTimer::singleShot(0, [=] {
      auto* d = qobject_cast<AIConfigDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->windowTitle(), QStringLiteral("配置 AI"));
      d->url_combo->setEditText(address);
      (confirm ? d->ok_button : d->cancel_button)->click();
    });
  };
  answer_dialog("typed.cn", false);
  // Cancelling throws the typed address away. The second round proves it, since the dialog must
  // appear again for its answer to find a window.
  controller->toggle_ai_panel();
  EXPECT_FALSE(controller->ai_panel_visible());
  EXPECT_FALSE(host.ai_btn->isChecked());

  now += 1;
  answer_dialog("chat.example.cn", true);
  controller->toggle_ai_panel();
  EXPECT_TRUE(controller->ai_panel_visible());
  EXPECT_TRUE(host.ai_btn->isChecked());
  // The address went through the same normalising as a saved one, hence the added scheme.
  EXPECT_EQ(controller->current_url(), QStringLiteral("https://chat.example.cn"));
  EXPECT_TRUE(controller->ai_float_container()->isVisible());
}

TEST_F(AIPanelTest, MissingWebEngineShowsTheNoticeAndStillOpens) {
  host.show_window();
  show_panel();
  AIWebPanel* panel = controller->ai_panel();
  ASSERT_NE(panel, nullptr);
  // With the browser switched off the panel is still built and shown; a notice takes the place of
  // both the web view and the placeholder, and no message box is raised.
  EXPECT_EQ(panel->web_view, nullptr);
  EXPECT_EQ(panel->placeholder_label, nullptr);
  ASSERT_NE(panel->unavailable_notice(), nullptr);
  EXPECT_TRUE(panel->unavailable_notice()->text().startsWith(QStringLiteral("AI 内嵌网页组件不可用。\n请安装：")));
  EXPECT_TRUE(panel->has_url());
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(AIPanelTest, PanelThatCannotBeBuiltGivesTheBoxEachTimeAndStaysHidden) {
  int tries = 0;
  // The factory stands in for a panel whose construction throws; it counts its calls to show
  // whether a failure is remembered.
  controller->set_panel_factory([&](QWidget*, const QString&, QWidget*) -> AIWebPanel* {
    ++tries;
    throw std::runtime_error("no engine");
  });
  host.show_window();
  controller->save_ai_config("chat.example.cn", {}, {});
  host.ai_btn->setChecked(true);
  controller->toggle_ai_panel();
  EXPECT_FALSE(controller->ai_panel_visible());
  EXPECT_FALSE(host.ai_btn->isChecked());
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].kind, MessageKind::Critical);
  EXPECT_EQ(host.messages[0].title, QStringLiteral("AI 面板初始化失败"));
  EXPECT_EQ(host.messages[0].text,
            QStringLiteral("网页组件初始化失败，AI 面板暂不可用。\n请确认已安装网页组件，并使用最新打包版本。"));
  // Asking again calls the factory a second time: the failure is not cached, so a later attempt
  // could still succeed.
  EXPECT_EQ(controller->ensure_ai_panel(), nullptr);
  EXPECT_EQ(tries, 2);
}

// Root is uid 0. It is refused unless the sandbox is switched off by the environment variable, the
// Chromium flags or a program argument, one of the three being enough. "--no-sandboxes" shows that
// the switch must match as a whole word and not as a prefix.
TEST(WebEngineStart, RootNeedsTheSandboxSwitchedOffByWhoeverStartsTheProgram) {
  const struct {
    bool available;
    unsigned uid;
    bool env;
    const char* flags;
    QStringList args;
    WebEngineStartProblem expected;
  } cases[] = {
      {false, 1000, false, "", {}, WebEngineStartProblem::Missing},
      {true, 1000, false, "", {}, WebEngineStartProblem::None},
      {true, 0, false, "", {}, WebEngineStartProblem::RootWithSandbox},
      {true, 0, false, "--disable-gpu", {"olven", "--no-sandboxes"}, WebEngineStartProblem::RootWithSandbox},
      {true, 0, true, "", {}, WebEngineStartProblem::None},
      {true, 0, false, "--disable-gpu --no-sandbox", {}, WebEngineStartProblem::None},
      {true, 0, false, "", {"olven", "--no-sandbox"}, WebEngineStartProblem::None},
  };
  for (const auto& c : cases) {
    WebEngineStartFacts f;
    f.engine_available = c.available;
    f.effective_uid = c.uid;
    f.sandbox_disabled_by_env = c.env;
    f.chromium_flags = QString::fromLatin1(c.flags);
    f.app_arguments = c.args;
    EXPECT_EQ(web_engine_start_problem(f), c.expected) << c.uid << " " << c.flags;
  }
}

TEST(WebEngineStart, AsRootTheSandboxWasSwitchedOffByTheProgramItself) {
  // An ordinary user would not meet the root check, and the panel would go on to start a browser.
  if (::geteuid() != 0) GTEST_SKIP() << "only meaningful as root";
  const bool saved_available = WEBVIEW2_AVAILABLE;
  // Must be on, or the reported problem would be the missing component rather than the root user.
  WEBVIEW2_AVAILABLE = true;
  const QByteArray saved = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
  qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
  // Building the panel must neither start the engine (it would end this process) nor open the sandbox.
  AIWebPanel panel(nullptr, QStringLiteral("https://chat.example.cn"));
  EXPECT_EQ(panel.web_view, nullptr);
  EXPECT_EQ(panel.start_problem(), WebEngineStartProblem::RootWithSandbox);
  ASSERT_NE(panel.unavailable_notice(), nullptr);
  EXPECT_TRUE(panel.unavailable_notice()->text().startsWith(QStringLiteral("AI 内嵌网页组件不可用。")));
  // Neither variable may have been touched: the program reports the problem and leaves the
  // decision to whoever starts it.
  EXPECT_FALSE(qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"));
  EXPECT_FALSE(qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains("--no-sandbox"));
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", saved);
  WEBVIEW2_AVAILABLE = saved_available;
}

// ------------------------------------------------------------------ the real browser

namespace {

class AIBrowserTest : public AIPanelTest {
 protected:
  void SetUp() override {
    if (!web_engine_installed()) SKIP_FOR_MISSING() << "Qt WebEngine is not installed";
    // The base set-up switches the browser off, so it has to run before the flag is set to true.
    AIPanelTest::SetUp();
    WEBVIEW2_AVAILABLE = true;
    server.pages["/panel"] = {"<html><head><title>panel page</title></head>"
                              "<body style='margin:0;background:#00c000'>AI site</body></html>",
                              {}};
    // Max-Age makes this a persistent cookie. A session cookie would not be kept across a restart,
    // and the restart test would have nothing to find.
    server.pages["/login"] = {"<html><head><title>login</title></head><body>logged in</body></html>",
                              {"Set-Cookie: olven_login=yes; Max-Age=86400; Path=/"}};
  }
  // The page title serves as the sign that loading is done. The browser may not exist yet when
  // waiting starts, hence the null check in the condition.
  static bool wait_loaded(AIWebPanel* panel, const QString& title) {
    return QTest::qWaitFor([&] { return panel->browser && panel->browser->page_title() == title; }, 20000);
  }
  LocalPageServer server;
};

}  // namespace

TEST_F(AIBrowserTest, PanelShowsTheConfiguredPageBesideTheDocument) {
  host.open_document();
  host.show_window(1200, 700);
  controller->save_ai_config(server.url("/panel"), 600, QStringLiteral("right"));
  controller->toggle_ai_panel();
  AIWebPanel* panel = controller->ai_panel();
  ASSERT_NE(panel, nullptr);
  ASSERT_NE(panel->web_view, nullptr);
  ASSERT_TRUE(wait_loaded(panel, "panel page"));
  // 1200 - 600 - 6 = 594 is the column's left edge; the panel itself begins after the handle, at
  // 600.
  EXPECT_EQ(container(), QRect(1200 - 600 - T, 0, 600 + T, 700));
  EXPECT_TRUE(panel->native_context_menu_enabled());
  EXPECT_TRUE(panel->placeholder_label->isHidden());
  // The page's colour reaches the screen inside the column.
  const bool green = QTest::qWaitFor(
      [&] {
        const QImage shot = host.window->grab().toImage();
        // 300 pixels from the right edge is the middle of the 600-wide panel, beside the page's
        // short text at the top left. The picture is taken again until the colour shows, since
        // painting can come later than the title.
        const QColor c = shot.pixelColor(host.content->mapTo(host.window.get(), QPoint(1200 - 300, 350)));
        return c.green() > 150 && c.red() < 60 && c.blue() < 60;
      },
      10000);
  EXPECT_TRUE(green);

  panel->set_url(QString());
  // Taking the address away hides the browser but keeps it, and the placeholder comes back.
  EXPECT_TRUE(panel->web_view->isHidden());
  EXPECT_FALSE(panel->placeholder_label->isHidden());
  EXPECT_FALSE(panel->has_url());
}

namespace {

// The restart test runs its two program lives as processes of their own (this test again).
constexpr const char* RESTART_PHASE_ENV = "OLVEN_TEST_AI_RESTART_PHASE";
// The child's fixture has a page server of its own, so the parent's address is handed over;
// otherwise the requests would not reach the server whose log is checked.
constexpr const char* RESTART_SITE_ENV = "OLVEN_TEST_AI_RESTART_SITE";

// Runs the current test in a new process of this binary, in `phase`, with the profile's folders
// under `dir`; its exit code (-1 when it did not end by itself).
int run_restart_phase(const QString& phase, const QString& dir, const QString& site) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(RESTART_PHASE_ENV), phase);
  env.insert(QString::fromLatin1(RESTART_SITE_ENV), site);
  // Moves the profile's data and cache into the test directory. Both lives get the same folders,
  // which is how the second can find the first one's cookies, and the user's own profile stays
  // untouched.
  env.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/data"));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), dir + QStringLiteral("/cache"));
  p.setProcessEnvironment(env);
  // Failures in the child are printed in the parent's output, where the exit code alone would say
  // little.
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  // The filter is built from the running test's own name, so the child runs this one test and no
  // other.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  p.start(QCoreApplication::applicationFilePath(),
          {QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromLatin1(test->test_suite_name()),
                                                      QString::fromLatin1(test->name()))});
  // This process's page server answers the other one meanwhile.
  if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 180000)) {
    p.kill();
    p.waitForFinished(5000);
    return -1;
  }
  // A crash gives -1, so a leftover exit code cannot pass for success.
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

// A restart is a new process: the profile of the process is made once and kept until its end
// (two profiles over one store in one process lose the cookies to the store's lock).
TEST_F(AIBrowserTest, SiteLoginCookieOutlivesTheProfileInstance) {
  // No phase set means this is the parent, which skips both branches below and directs the two
  // lives.
  const QByteArray phase = qgetenv(RESTART_PHASE_ENV);
  const QString site = qEnvironmentVariable(RESTART_SITE_ENV);
  if (phase == "login") {
    host.show_window();
    // Declared outside the block so that it can be compared after the first panel is destroyed.
    QWebEngineProfile* profile = nullptr;
    {
      AIWebPanel first(host.content, site + QStringLiteral("/login"));
      ASSERT_TRUE(wait_loaded(&first, "login"));
      profile = ai_web_profile();
    }
    // The panel closed and made again at once, as a reader toggles it.
    AIWebPanel again(host.content, site + QStringLiteral("/panel"));
    ASSERT_TRUE(wait_loaded(&again, "panel page"));
    EXPECT_EQ(ai_web_profile(), profile) << "a panel made again keeps the profile of the process";
    // The child must stop here; going on would make it act as the parent and start further
    // processes.
    return;
  }
  if (phase == "restart") {
    host.show_window();
    AIWebPanel second(host.content, site + QStringLiteral("/panel"));
    ASSERT_TRUE(wait_loaded(&second, "panel page"));
    // An off-the-record profile stores nothing on disk, so the cookie could not outlast the
    // process.
    EXPECT_FALSE(ai_web_profile()->isOffTheRecord());
    EXPECT_EQ(ai_web_profile()->storageName(), QString::fromLatin1(AI_WEB_PROFILE_NAME));
    EXPECT_EQ(ai_web_profile()->persistentStoragePath(), ai_web_profile_storage_path());
    return;
  }
  const QString dir = make_test_dir(QStringLiteral("ai_restart"));
  const QString origin = server.url(QString());
  ASSERT_EQ(run_restart_phase(QStringLiteral("login"), dir, origin), 0) << "the first life of the program";
  // Finds the first request for the panel page, or null if none came; the assertions before its
  // use guard the dereference.
  const auto panel_request = [&]() -> const LocalPageServer::Request* {
    for (const auto& r : server.requests)
      if (r.path == "/panel") return &r;
    return nullptr;
  };
  ASSERT_NE(panel_request(), nullptr);
  // The child visited the login page before this one, so the request already has to carry the
  // cookie it was given there.
  EXPECT_EQ(panel_request()->cookie, QByteArray("olven_login=yes")) << "the panel made again";
  // The program's end wrote the store out.
  QFile store(dir + QStringLiteral("/data/OLVEN/QtWebEngine/") + QString::fromLatin1(AI_WEB_PROFILE_NAME) +
              QStringLiteral("/Cookies"));
  ASSERT_TRUE(store.open(QIODevice::ReadOnly));
  // Looks for the cookie's name in the raw bytes of the store. This separates a store that was not
  // written from one that was not read back in the second life.
  EXPECT_TRUE(store.readAll().contains("olven_login")) << "the cookie store was not written by the end";
  store.close();

  // Forgets the first life's requests; otherwise the search would return its panel request and
  // prove nothing about the restart.
  server.requests.clear();
  ASSERT_EQ(run_restart_phase(QStringLiteral("restart"), dir, origin), 0) << "the second life of the program";
  ASSERT_NE(panel_request(), nullptr);
  // The second life does not open the login page, so the cookie can only have come from the store
  // on disk.
  EXPECT_EQ(panel_request()->cookie, QByteArray("olven_login=yes")) << "after the restart";
}

// Every ordinary user's start built the browser, and with it the whole web engine, before
// the first page, even when no AI address was set.
TEST_F(AIBrowserTest, APanelWithoutAnAddressStartedTheWebEngine) {
  host.show_window();
  // No address has been saved, so the warm-up makes the panel and has no page to load.
  controller->warm_up_ai_panel();
  AIWebPanel* panel = controller->ai_panel();
  ASSERT_NE(panel, nullptr);
  // Lets later turns of the event loop run, where a postponed browser would be made; checking at
  // once would miss it.
  QTest::qWait(100);
  EXPECT_EQ(panel->web_view, nullptr) << "no browser for a panel without an address";
  ASSERT_NE(panel->placeholder_label, nullptr);
  EXPECT_FALSE(panel->placeholder_label->isHidden());
  // An address given later brings the browser.
  panel->set_url(server.url("/panel"));
  // No waiting in between: giving the panel an address makes the browser within the call.
  ASSERT_NE(panel->web_view, nullptr);
  EXPECT_TRUE(panel->placeholder_label->isHidden());
  EXPECT_TRUE(wait_loaded(panel, "panel page"));
}

TEST_F(AIBrowserTest, WarmUpMakesThePanelFirstAndItsBrowserOnLaterTurns) {
  host.show_window();
  controller->save_ai_config(server.url("/panel"), {}, {});
  controller->warm_up_ai_panel();
  AIWebPanel* panel = controller->ai_panel();
  ASSERT_NE(panel, nullptr);
  // Creating the browser is the costly part, so the warm-up leaves it to a later turn and the
  // window stays responsive meanwhile.
  EXPECT_EQ(panel->web_view, nullptr) << "the browser is not made in the same turn";
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->web_view != nullptr; }, 20000));
  EXPECT_TRUE(wait_loaded(panel, "panel page"));
  EXPECT_EQ(controller->current_url(), server.url("/panel"));
}

TEST_F(AIBrowserTest, ShowingThePanelDuringItsWarmUpNeedsNoAddressDialog) {
  host.show_window();
  controller->save_ai_config(server.url("/panel"), {}, {});
  controller->warm_up_ai_panel();
  int dialogs = 0;
  // If the toggle opened a modal dialog, this would count and close it from inside the dialog's
  // loop, so the test would fail instead of hanging.
  QTimer::singleShot(0, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      ++dialogs;
      modal->close();
    }
  });
  // Comes in the same turn as the warm-up, before its postponed step could run, so the panel
  // exists but its browser does not yet.
  controller->toggle_ai_panel();
  EXPECT_EQ(dialogs, 0);
  EXPECT_TRUE(controller->ai_panel_visible());
  ASSERT_NE(controller->ai_panel()->web_view, nullptr) << "made at once when needed";
  EXPECT_TRUE(wait_loaded(controller->ai_panel(), "panel page"));
}
