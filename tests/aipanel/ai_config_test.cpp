// The AI settings: address normalising, loading with its fallbacks, saving, history removal,
// and the history list's entries with their "×".
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QMouseEvent>
#include <QTest>

#include "core/queued_write.h"
#include "aipanel/ai_config.h"
#include "aipanel/ai_config_dialogs.h"
#include "aipanel/ai_panel_controller.h"
#include "aipanel_support.h"
#include "support/test_support.h"

namespace {

// Checks the AI settings from the pure functions outwards: address normalising and JSON loading
// first, then a controller that saves to a settings file in a test directory, then the history
// popup of its dialog. Saves are queued, so a test that looks at the disk first calls
// finish_queued_atomic_writes; without it, a check for a present or absent file would race the
// writer. The popup tests send mouse releases to the list and read the outcome back from the
// controller's history.
OrderedJson parse(const char* text) { return *json_parse(text); }

// The counter gives each call its own directory. The file itself is not created, which the
// missing-file test and the check that a failed removal writes nothing both rely on.
QString fresh_config_path() {
  static int n = 0;
  return make_test_dir(QStringLiteral("aiconfig%1").arg(++n)) + "/" + AI_CONFIG_FILE_NAME;
}

// A file that cannot be opened reads as empty bytes, so the caller cannot tell it from an empty
// one.
QByteArray read_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(AIConfigNormalize, AddressesGetHttpsOnlyWhenTheyHaveNoWebScheme) {
  const struct {
    const char* in;
    std::optional<QString> out;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" chat.example.cn ", QStringLiteral("https://chat.example.cn")},
      {"http://a.cn/x", QStringLiteral("http://a.cn/x")},
      {"https://a.cn", QStringLiteral("https://a.cn")},
      {"ftp://a.cn", QStringLiteral("https://ftp://a.cn")},  // only http(s) is recognised
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize_ai_web_url(QString::fromUtf8(c.in)), c.out) << c.in;
}

TEST(AIConfigNormalize, UpperCaseSchemeWasPrefixedWithHttpsAgain) {
  EXPECT_EQ(_normalize_ai_web_url("HTTP://x.cn"), QStringLiteral("HTTP://x.cn"));
  EXPECT_EQ(_normalize_ai_web_url("Https://x.cn/Path"), QStringLiteral("Https://x.cn/Path"));
}

// A row sets one key, so the other expected column shows that key's default. Numbers outside the
// range go to the nearer limit (2000 to the maximum, 100 to the minimum), while unusable ones give
// the default width. The side is compared after trimming and lower-casing.
TEST(AIConfigLoad, FieldsFallBackOneByOne) {
  const struct {
    const char* json;
    int width;
    const char* side;
  } cases[] = {
      {R"({"ai_panel_width": 2000})", AI_PANEL_MAX_WIDTH, "right"},
      {R"({"ai_panel_width": 100})", AI_PANEL_MIN_WIDTH, "right"},
      {R"({"ai_panel_width": "abc"})", DEFAULT_AI_PANEL_WIDTH, "right"},
      {R"({"ai_panel_width": "800"})", 800, "right"},  // a number written as a string counts
      {R"({"ai_panel_width": 812.9})", 812, "right"},
      {R"({"ai_panel_width": null})", DEFAULT_AI_PANEL_WIDTH, "right"},
      {R"({"ai_panel_side": "LEFT"})", DEFAULT_AI_PANEL_WIDTH, "left"},
      {R"({"ai_panel_side": " Left "})", DEFAULT_AI_PANEL_WIDTH, "left"},
      {R"({"ai_panel_side": "up"})", DEFAULT_AI_PANEL_WIDTH, "right"},
      {R"({"ai_panel_side": ""})", DEFAULT_AI_PANEL_WIDTH, "right"},
  };
  for (const auto& c : cases) {
    const AIConfigLoadResult r = ai_config_from_json(parse(c.json));
    // A bad width or side is replaced silently. A wrong type in an address or a history is treated
    // more strictly, as BadFilesGiveEveryDefaultWithAKind shows.
    EXPECT_FALSE(r.error_kind) << c.json;
    EXPECT_EQ(r.config.ai_panel_width, c.width) << c.json;
    EXPECT_EQ(r.config.ai_panel_side, QString::fromLatin1(c.side)) << c.json;
  }
}

// The two addresses load differently: the AI address is only trimmed, while the book search
// address also gets its scheme. The histories follow the same split.
TEST(AIConfigLoad, AddressesAndHistories) {
  AIConfigLoadResult r = ai_config_from_json(parse(R"({"ai_web_url": "  chat.cn  ", "search_books_url": "books.cn"})"));
  EXPECT_EQ(r.config.ai_web_url, QStringLiteral("chat.cn"));  // trimmed, not normalised
  EXPECT_EQ(r.config.ai_web_url_history, QStringList{"chat.cn"});  // no history key: the address alone
  EXPECT_EQ(r.config.search_books_url, QStringLiteral("https://books.cn"));
  EXPECT_EQ(r.config.search_books_url_history, QStringList{"https://books.cn"});

  OrderedJson many = OrderedJson::object();
  many["ai_web_url"] = "";
  many["ai_web_url_history"] = OrderedJson::array({" a.cn ", "", "a.cn", "b.cn"});
  OrderedJson books = OrderedJson::array();
  // The index wraps at the limit plus 3, so the list holds that many different addresses and then
  // b0 and b1 again. Loading has to drop the repeats and also cut three entries from the tail.
  for (int i = 0; i < MAX_AI_URL_HISTORY + 5; ++i) books.push_back("b" + std::to_string(i % (MAX_AI_URL_HISTORY + 3)) + ".cn");
  many["search_books_url_history"] = books;
  r = ai_config_from_json(many);
  // An empty address loads as none; the history is not used to fill it in.
  EXPECT_FALSE(r.config.ai_web_url);
  EXPECT_EQ(r.config.ai_web_url_history, (QStringList{"a.cn", "b.cn"}));
  ASSERT_EQ(r.config.search_books_url_history.size(), MAX_AI_URL_HISTORY);
  EXPECT_EQ(r.config.search_books_url_history.front(), QStringLiteral("https://b0.cn"));
  // Unlike the AI address, a missing book search address falls back to a built-in one, which is
  // not put at the front of the loaded history.
  EXPECT_EQ(r.config.search_books_url, QString::fromLatin1(DEFAULT_SEARCH_BOOKS_URL));
}

// One entry of the wrong type rejects the whole file: the width of 900 is valid in the last two
// rows, yet the default comes back. "[1, 2]" is valid JSON but not an object, hence a kind of its
// own.
TEST(AIConfigLoad, BadFilesGiveEveryDefaultWithAKind) {
  const struct {
    QByteArray text;
    std::optional<AIConfigErrorKind> kind;
  } cases[] = {
      {"{not json", AIConfigErrorKind::BadJson},
      {"[1, 2]", AIConfigErrorKind::WrongShape},
      {R"({"ai_panel_width": 900, "ai_web_url_history": ["a.cn", 7]})", AIConfigErrorKind::WrongShape},
      {R"({"ai_panel_width": 900, "ai_web_url": 5})", AIConfigErrorKind::WrongShape},
  };
  for (const auto& c : cases) {
    const QString path = write_test_file(fresh_config_path(), c.text);
    const AIConfigLoadResult r = load_ai_config_file(path);
    EXPECT_EQ(r.error_kind, c.kind) << c.text.constData();
    EXPECT_FALSE(r.error.isEmpty());
    EXPECT_EQ(r.config.ai_panel_width, DEFAULT_AI_PANEL_WIDTH);
    EXPECT_TRUE(r.config.ai_web_url_history.isEmpty());
  }
  // Nothing was written at this path. A missing file is the normal first start, so it gives the
  // defaults without an error kind.
  const AIConfigLoadResult missing = load_ai_config_file(fresh_config_path());
  EXPECT_FALSE(missing.error_kind);
  EXPECT_EQ(missing.config.ai_panel_side, QStringLiteral("right"));
}

class AIConfigSaveTest : public ::testing::Test {
 protected:
  FakeAIHost host;
  QString path = fresh_config_path();
  // Members are built in the order written and destroyed in reverse, so the host and the path must
  // stay above the controller that is constructed from them.
  AIPanelController controller{host, path};
};

TEST_F(AIConfigSaveTest, RepeatedAddressMovesToTheFrontAndTheOldestFallsOut) {
  controller.save_ai_config("a.cn", std::nullopt, std::nullopt);
  controller.save_ai_config("b.cn", std::nullopt, std::nullopt);
  // Trimmed and prefixed, this equals the first address, so the entry moves to the front and no
  // third one appears.
  controller.save_ai_config(" a.cn ", std::nullopt, std::nullopt);
  EXPECT_EQ(controller.config().ai_web_url_history, (QStringList{"https://a.cn", "https://b.cn"}));

  // One address more than the list can hold, so a.cn, b.cn and also s1.cn are pushed out, and the
  // last one saved stands in front.
  for (int i = 1; i <= MAX_AI_URL_HISTORY + 1; ++i) controller.save_ai_config(QStringLiteral("s%1.cn").arg(i), {}, {});
  const QStringList& h = controller.config().ai_web_url_history;
  ASSERT_EQ(h.size(), MAX_AI_URL_HISTORY);
  EXPECT_EQ(h.front(), QStringLiteral("https://s%1.cn").arg(MAX_AI_URL_HISTORY + 1));
  EXPECT_FALSE(h.contains("https://a.cn"));

  controller.save_ai_config("   ", {}, {});
  EXPECT_FALSE(controller.config().ai_web_url);
  EXPECT_EQ(controller.config().ai_web_url_history.size(), MAX_AI_URL_HISTORY);  // clearing keeps the history
}

// The book search address is saved first, yet its keys come last in the file: the key order
// belongs to the writer and does not depend on which setting was saved first.
TEST_F(AIConfigSaveTest, FileHoldsTheKeysInOrderWithNonAsciiKept) {
  controller.save_search_books_config("书.example.cn");
  controller.save_ai_config("https://例子.cn/路径", 5000, QStringLiteral("up"));
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  const QByteArray bytes = read_bytes(path);
  EXPECT_TRUE(bytes.contains(QStringLiteral("例子.cn/路径").toUtf8()));
  // Looks for a backslash followed by u, the start of a JSON escape. Non-ASCII characters must be
  // in the file as plain UTF-8.
  EXPECT_FALSE(bytes.contains("\\u"));
  const OrderedJson o = *json_parse(bytes.toStdString());
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ai_web_url", "ai_panel_width", "ai_panel_side", "ai_web_url_history",
                                            "search_books_url", "search_books_url_history"}));
  EXPECT_EQ(o["ai_panel_width"], AI_PANEL_MAX_WIDTH);
  EXPECT_EQ(o["ai_panel_side"], "right");  // "up" is not a side
  EXPECT_EQ(o["search_books_url"], "https://书.example.cn");

  // A second controller on the same path shows that the values survive the trip through the file,
  // not just in the first one's memory.
  AIPanelController reread(host, path);
  reread.load_config();
  EXPECT_EQ(reread.config().ai_web_url, QStringLiteral("https://例子.cn/路径"));
  EXPECT_EQ(reread.config().search_books_url_history, QStringList{"https://书.example.cn"});
}

TEST_F(AIConfigSaveTest, RemovalMatchesAfterNormalisingAndWritesOnlyWhenSomethingWent) {
  EXPECT_FALSE(controller.remove_ai_url_from_history("a.cn"));
  EXPECT_FALSE(QFile::exists(path));
  controller.save_ai_config("http://b.cn", {}, {});
  controller.save_ai_config("a.cn", {}, {});
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  // With the file deleted, its presence later can only mean a new write. The two failed removals
  // must leave it absent, and the successful one brings it back.
  QFile::remove(path);
  EXPECT_FALSE(controller.remove_ai_url_from_history("c.cn"));
  EXPECT_FALSE(controller.remove_ai_url_from_history("  "));
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_TRUE(controller.remove_ai_url_from_history(" a.cn "));  // equal to "https://a.cn" once normalised
  EXPECT_EQ(controller.config().ai_web_url_history, QStringList{"http://b.cn"});
  EXPECT_EQ(controller.config().ai_web_url, QStringLiteral("https://a.cn"));  // the address itself stays
  ASSERT_TRUE(finish_queued_atomic_writes(10000));
  EXPECT_TRUE(QFile::exists(path));

  controller.save_search_books_config("books.cn");
  EXPECT_TRUE(controller.remove_search_books_url_from_history("https://books.cn"));
  EXPECT_TRUE(controller.config().search_books_url_history.isEmpty());
}

TEST(AIUrlHistoryDelegate, SizeHintIsTheTextPlusTheMarkWithinLimits) {
  _AIUrlHistoryComboDelegate delegate;
  QStyleOptionViewItem option;
  option.font = QApplication::font();
  const QFontMetrics fm(option.font);
  QComboBox combo;
  // One row for each branch of the width: a short text that gets the minimum, 400 wide letters
  // that hit the maximum, and one meant to fall between them.
  combo.addItems({"a.cn", QString(400, QLatin1Char('w')), QStringLiteral("https://") + QString(40, QLatin1Char('x'))});
  const auto hint = [&](int row) { return delegate.sizeHint(option, combo.model()->index(row, 0)); };
  const int height = std::max(_AIUrlHistoryComboDelegate::HINT_MIN_HEIGHT, fm.height() + _AIUrlHistoryComboDelegate::HINT_HEIGHT_PAD);
  EXPECT_EQ(hint(0), QSize(_AIUrlHistoryComboDelegate::HINT_MIN_WIDTH, height));
  EXPECT_EQ(hint(1).width(), _AIUrlHistoryComboDelegate::HINT_MAX_WIDTH);
  const int mid = fm.horizontalAdvance(combo.itemText(2)) + _AIUrlHistoryComboDelegate::CLOSE_PAD +
                  _AIUrlHistoryComboDelegate::HINT_EXTRA_WIDTH;
  // The clamp is repeated here because the application font decides whether the middle text really
  // stays between the limits.
  EXPECT_EQ(hint(2).width(), std::clamp(mid, _AIUrlHistoryComboDelegate::HINT_MIN_WIDTH, _AIUrlHistoryComboDelegate::HINT_MAX_WIDTH));
}

class HistoryMarkTest : public AIConfigSaveTest {
 protected:
  void SetUp() override {
    // Saved from oldest to newest, so the history and the popup rows read a.cn, b.cn, c.cn and row
    // 0 is the current address.
    for (const char* u : {"c.cn", "b.cn", "a.cn"}) controller.save_ai_config(u, {}, {});
    dialog.reset(controller.build_ai_config_dialog());
    dialog->show();
    dialog->url_combo->showPopup();
    // Lets the popup be laid out; the tests take their click positions from the rectangles of its
    // rows.
    QCoreApplication::processEvents();
  }
  // A left-button release at `x_from_right` pixels left of the entry's right edge.
  bool release_on(int row, int x_from_right) {
    QAbstractItemView* view = dialog->url_combo->view();
    const QRect r = view->visualRect(view->model()->index(row, 0));
    const QPoint at(r.right() - x_from_right, r.center().y());
    QMouseEvent ev(QEvent::MouseButtonRelease, at, view->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                   Qt::NoModifier);
    // sendEvent delivers at once and passes through the viewport's event filters, so the history
    // has already changed when this returns.
    return QApplication::sendEvent(view->viewport(), &ev);
  }
  // Members of the derived fixture are destroyed before those of its base, so the dialog goes
  // before the controller that built it.
  std::unique_ptr<AIConfigDialog> dialog;
};

TEST_F(HistoryMarkTest, MarkOfTheShownEntryRemovesItAndShowsTheNewestLeft) {
  ASSERT_EQ(dialog->url_combo->currentText(), QStringLiteral("https://a.cn"));
  QAbstractItemView* view = dialog->url_combo->view();
  release_on(0, 4);
  EXPECT_EQ(controller.config().ai_web_url_history, (QStringList{"https://b.cn", "https://c.cn"}));
  EXPECT_EQ(dialog->url_combo->count(), 2);
  EXPECT_EQ(dialog->url_combo->currentText(), QStringLiteral("https://b.cn"));
  EXPECT_FALSE(view->isVisible());
}

TEST_F(HistoryMarkTest, MarkOfAnotherEntryKeepsTheTypedTextAndAClickLeftOfItSelects) {
  dialog->url_combo->setEditText("typed.cn");
  // The filter is called directly so that its return value can be checked: false lets the list
  // handle the click as a selection, true swallows it.
  _AIHistoryComboViewFilter filter(&controller, dialog->url_combo, nullptr);
  QAbstractItemView* view = dialog->url_combo->view();
  const QRect r = view->visualRect(view->model()->index(1, 0));
  const auto release = [&](int x) {
    QMouseEvent ev(QEvent::MouseButtonRelease, QPoint(x, r.center().y()), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    return filter.eventFilter(view->viewport(), &ev);
  };
  // Two pixels beyond the strip of CLOSE_PAD at the right edge, thus just outside the mark.
  EXPECT_FALSE(release(r.right() - _AIUrlHistoryComboDelegate::CLOSE_PAD - 2));  // the text part: passed on
  EXPECT_EQ(controller.config().ai_web_url_history.size(), 3);
  // Row 1 is b.cn, which is not the text in the edit field, so the typed text has to survive the
  // rebuilt list.
  EXPECT_TRUE(release(r.right() - 3));
  EXPECT_EQ(controller.config().ai_web_url_history, (QStringList{"https://a.cn", "https://c.cn"}));
  EXPECT_EQ(dialog->url_combo->currentText(), QStringLiteral("typed.cn"));
}
