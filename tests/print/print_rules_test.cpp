// The pure print rules: page lists, fit and placement, orientation, preview page, friendly
// source names and source choice, the summary, the best dialog size and the paper check.
#include <gtest/gtest.h>

#include "print/print_rules.h"

namespace {

// Builds an expected page list inside a table row; v({}) is the empty list, meaning nothing is
// printed.
std::vector<int> v(std::initializer_list<int> l) { return std::vector<int>(l); }

}  // namespace

// Two numberings meet here. PageRange::from_to takes 1-based, inclusive page numbers, while
// `current` and the resulting list are 0-based indexes. So from_to(2, 3) gives {1, 2}, and
// from_to(3, 1000) on 10 pages stops at index 9. A range that selects nothing gives an empty list,
// not an error, and callers have to be ready for it.
TEST(PrintRules, PagesToPrintByRange) {
  struct Row {
    const char* why;
    int n, current;
    PageRange range;
    std::vector<int> expected;
  };
  const Row rows[] = {
      {"all", 4, 0, PageRange::all(), v({0, 1, 2, 3})},
      {"current alone", 5, 3, PageRange::current(), v({3})},
      {"odd counts from 1", 7, 0, PageRange::odd(), v({0, 2, 4, 6})},
      {"even counts from 1", 7, 0, PageRange::even(), v({1, 3, 5})},
      {"even on one page is empty", 1, 0, PageRange::even(), v({})},
      {"odd on no page is empty", 0, 0, PageRange::odd(), v({})},
      {"range past the end stops at the last page", 10, 0, PageRange::from_to(3, 1000), v({2, 3, 4, 5, 6, 7, 8, 9})},
      {"range inside", 10, 0, PageRange::from_to(2, 3), v({1, 2})},
      {"range starting after the end is empty", 5, 0, PageRange::from_to(7, 9), v({})},
      {"range whose start is after its end is empty", 10, 0, PageRange::from_to(5, 2), v({})},
  };
  // The row's text goes into the failure message, since every row fails at this same line.
  for (const Row& r : rows) EXPECT_EQ(get_pages_to_print(r.n, r.current, r.range), r.expected) << r.why;
}

// In Auto, the orientation comes from the first page in job order. print_job_pages applies the
// reversal before that page is taken, so turning the order round can change the orientation of the
// whole job.
TEST(PrintRules, ReverseWithAutoLetsTheLastPageOfTheRangeDecideTheOrientation) {
  const QSizeF portrait(595, 842), landscape(842, 595);
  // Only index 2 is wide. Range 1-3 therefore starts on a portrait page going forward (index 0)
  // and on the landscape page in reverse (index 2), while the reversed full document starts on
  // index 3, portrait again.
  const std::vector<QSizeF> sizes = {portrait, portrait, landscape, portrait};
  struct Row {
    const char* why;
    PageRange range;
    bool reverse;
    std::vector<int> pages;
    QPageLayout::Orientation expected;
  };
  const Row rows[] = {
      {"forward: page 1 is portrait", PageRange::from_to(1, 3), false, v({0, 1, 2}), QPageLayout::Portrait},
      {"reverse: page 3 comes first and is landscape", PageRange::from_to(1, 3), true, v({2, 1, 0}),
       QPageLayout::Landscape},
      {"reverse of all: page 4 is portrait", PageRange::all(), true, v({3, 2, 1, 0}), QPageLayout::Portrait},
  };
  for (const Row& r : rows) {
    const auto pages = print_job_pages(4, 0, r.range, r.reverse);
    EXPECT_EQ(pages, r.pages) << r.why;
    // front() needs a non-empty list, so a row added to this table must select at least one page.
    EXPECT_EQ(decide_job_orientation(PrintOrientation::Auto, sizes[static_cast<size_t>(pages.front())]), r.expected)
        << r.why;
  }
  EXPECT_EQ(decide_job_orientation(PrintOrientation::Auto, QSizeF(500, 500)), QPageLayout::Portrait)
      << "a square page is not wider than tall";
  EXPECT_EQ(decide_job_orientation(PrintOrientation::Landscape, portrait), QPageLayout::Landscape)
      << "a chosen orientation is kept whatever the page";
}

// The expected scale is min(pw / w, ph / h), so that the whole page fits on the sheet. For 100 ×
// 200 on 400 × 400 the ratios are 4 and 2, giving 2. A page without width gives 0 instead of a
// division by zero.
TEST(PrintRules, PrintScaleIsTheSmallerRatio) {
  struct Row {
    double w, h, pw, ph, expected;
  };
  const Row rows[] = {
      {100, 200, 400, 400, 2.0},   // height limits; the small page is enlarged
      {600, 300, 300, 600, 0.5},   // width limits; the large page is shrunk
      {595, 842, 2480, 3508, std::min(2480.0 / 595, 3508.0 / 842)},
      {0, 842, 2480, 3508, 0.0},   // no area: nothing to fit
  };
  for (const Row& r : rows) EXPECT_DOUBLE_EQ(calculate_print_scale(r.w, r.h, r.pw, r.ph), r.expected);
}

TEST(PrintRules, PlacementEnlargesSmallPagesAndCentresThemOrKeepsTheCorner) {
  // The ratios are 400 / 100 = 4 and 600 / 100 = 6, so the scale is 4 and the page covers 400 ×
  // 400. The 200 units left over in height are split evenly, which puts the page at (0, 100).
  const auto centred = place_page_on_sheet(QSizeF(100, 100), QSizeF(400, 600), true);
  ASSERT_TRUE(centred);
  EXPECT_DOUBLE_EQ(centred->scale, 4.0);
  EXPECT_EQ(centred->target, QSize(400, 400));
  EXPECT_EQ(centred->position, QPoint(0, 100));
  // The scale used for rendering is kept apart from the one used for placement: it is the
  // placement scale times the oversampling factor, unless that falls under the floor tested below.
  EXPECT_DOUBLE_EQ(centred->render_scale, PRINT_RENDER_OVERSAMPLE * 4.0);

  const auto corner = place_page_on_sheet(QSizeF(100, 100), QSizeF(400, 600), false);
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->position, QPoint(0, 0));

  // The placement scale here is min(500 / 2000, 500 / 1000) = 0.25. The expectation holds only
  // while PRINT_RENDER_OVERSAMPLE * 0.25 does not exceed PRINT_MIN_RENDER_SCALE, so changing
  // either constant can call for a smaller ratio in this case.
  const auto large = place_page_on_sheet(QSizeF(2000, 1000), QSizeF(500, 500), true);
  ASSERT_TRUE(large);
  EXPECT_DOUBLE_EQ(large->render_scale, PRINT_MIN_RENDER_SCALE) << "a shrunk page still renders at the floor";

  // A page with no area or with an infinite side has no placement: the result is empty, and has to
  // be tested before it is used.
  EXPECT_FALSE(place_page_on_sheet(QSizeF(0, 100), QSizeF(400, 600), true));
  EXPECT_FALSE(place_page_on_sheet(QSizeF(100, 100), QSizeF(qInf(), 600), true));
}

// The preview must show the sheet that comes out first, so reversal picks the last page of the
// selection, not of the document. With 6 pages the odd ones are 1, 3 and 5, so the reversed
// preview is page 5, index 4. An empty optional means that the job prints nothing.
TEST(PrintRules, PreviewPageIsTheFirstPageTheJobPrints) {
  struct Row {
    const char* why;
    int n, current;
    PageRange range;
    bool reverse;
    std::optional<int> expected;
  };
  const Row rows[] = {
      {"all", 7, 0, PageRange::all(), false, 0},
      {"all reversed", 7, 0, PageRange::all(), true, 6},
      {"current", 7, 4, PageRange::current(), true, 4},
      {"odd", 7, 0, PageRange::odd(), false, 0},
      {"odd reversed on 7 pages is page 7", 7, 0, PageRange::odd(), true, 6},
      {"odd reversed on 6 pages is page 5", 6, 0, PageRange::odd(), true, 4},
      {"odd on no page", 0, 0, PageRange::odd(), false, std::nullopt},
      {"even", 7, 0, PageRange::even(), false, 1},
      {"even reversed on 7 pages is page 6", 7, 0, PageRange::even(), true, 5},
      {"even reversed on 8 pages is page 8", 8, 0, PageRange::even(), true, 7},
      {"even on one page", 1, 0, PageRange::even(), false, std::nullopt},
      {"range", 10, 0, PageRange::from_to(3, 5), false, 2},
      {"range reversed past the end", 10, 0, PageRange::from_to(3, 50), true, 9},
      {"range starting after the end", 10, 0, PageRange::from_to(11, 12), false, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(get_preview_page(r.n, r.current, r.range, r.reverse), r.expected) << r.why;
  // The preview agrees with the job wherever the job prints something.
  for (const Row& r : rows) {
    const auto pages = print_job_pages(r.n, r.current, r.range, r.reverse);
    // An empty job has no front() to compare with; those rows had their std::nullopt checked in
    // the loop above.
    if (!pages.empty()) {
      EXPECT_EQ(get_preview_page(r.n, r.current, r.range, r.reverse), pages.front()) << r.why;
    }
  }
}

// Matching ignores case and goes by the first row whose key is contained in the name, so the order
// of the rules matters: "Tray10" gets the text of "Tray1". A name that no rule knows comes back
// unchanged.
TEST(PrintRules, FriendlyPaperSourceNames) {
  struct Row {
    const char* name;
    const char* expected;
  };
  const Row rows[] = {
      {"Tray10", "纸盒1"},  // contains Tray1, the earlier row
      {"Tray2", "纸盒2"},
      {"Automatically Select", "自动选择"},
      {"AUTO", "自动选择"},
      {"ManualFeed", "手动进纸"},
      {"EnvelopeFeeder", "信封纸盒"},
      {"LargeCapacity", "大容量纸盒"},
      {"Foo", "Foo"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(_get_friendly_paper_source_name(QString::fromUtf8(r.name)), QString::fromUtf8(r.expected)) << r.name;
  }
}

TEST(PrintRules, PaperSourceEntriesPutAutoFirstAndFallBackWithoutNames) {
  // Four candidates become three entries: the automatic one is put in front and the source without
  // a name is left out. `console` collects the messages written on the way.
  QStringList console;
  const auto entries = paper_source_entries({{QStringLiteral("Tray1"), QPrinter::Upper},
                                             {QString(), QPrinter::Lower},
                                             {QStringLiteral("Tray10"), QPrinter::Middle}},
                                            &console);
  // The lines below index the list, so a wrong count has to stop the test here.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, PAPER_SOURCE_AUTO);
  EXPECT_FALSE(entries[0].source);
  EXPECT_EQ(entries[1].text, QStringLiteral("纸盒1"));
  // Tray1 and Tray10 end up with the same text. Only the `source` carried by the entry still tells
  // them apart, which is why a choice must be passed on by source and not by text.
  EXPECT_EQ(entries[2].text, QStringLiteral("纸盒1"));
  EXPECT_EQ(entries[2].source->name, QStringLiteral("Tray10"));
  EXPECT_TRUE(console.contains(QStringLiteral("添加纸张来源: Tray10 -> 纸盒1")));

  // A printer that reports no sources gets the fallback list. The same `console` is passed again,
  // so the check looks for one message and not for the exact contents.
  const auto none = paper_source_entries({}, &console);
  ASSERT_EQ(none.size(), fallback_paper_sources().size());
  EXPECT_TRUE(console.contains(QStringLiteral("打印机未返回纸张来源信息，使用默认选项")));
}

// paper_source_choice, the source itself, wins over the text in paper_source. The text 纸盒1 fits
// both reported trays, but the choice names Tray10 and so decides.
TEST(PrintRules, Tray10ChosenInTheDialogWasTakenForTray1ByItsFriendlyText) {
  const QVector<PaperSourceInfo> reported = {{QStringLiteral("Tray1"), QPrinter::Upper},
                                             {QStringLiteral("Tray10"), QPrinter::Middle}};
  PrintSettings s;
  s.paper_source = QStringLiteral("纸盒1");
  s.paper_source_choice = PaperSourceInfo{QStringLiteral("Tray10"), QPrinter::Middle};
  ASSERT_TRUE(choose_paper_source(reported, s));
  EXPECT_EQ(choose_paper_source(reported, s)->name, QStringLiteral("Tray10"));

  // Text alone: an own name matches; a friendly text two sources share selects neither.
  PrintSettings by_text;
  // paper_source_choice stays unset in `by_text`, which leaves the text as the only thing to match
  // on.
  by_text.paper_source = QStringLiteral("Tray10");
  EXPECT_EQ(choose_paper_source(reported, by_text)->name, QStringLiteral("Tray10"));
  by_text.paper_source = QStringLiteral("纸盒1");
  EXPECT_FALSE(choose_paper_source(reported, by_text));
  by_text.paper_source = PAPER_SOURCE_AUTO;
  EXPECT_FALSE(choose_paper_source(reported, by_text));
}

// The odd pages of 7 are 1, 3, 5 and 7. The first line counts these 4 pages once, and the last
// line counts them with copies: 4 × 2 = 8.
TEST(PrintRules, SummaryOfOddPagesWithTwoCopies) {
  PrintSummaryInput in;
  in.page_count = 7;
  in.range = PageRange::odd();
  in.copies = 2;
  in.orientation = PrintOrientation::Auto;
  in.paper_size_text = QStringLiteral("A4");
  in.paper_source_text = PAPER_SOURCE_AUTO;
  in.reverse = true;
  EXPECT_EQ(print_summary_text(in),
            QStringLiteral("奇数页 (4 页)\n2 份 | 自动 | A4\n纸张来源: 自动选择 | 逆序打印\n共 8 页"));

  // The end of the range is cut to the document before it is shown and counted: 3-100 on 7 pages
  // reads 3-7, 5 pages.
  in.range = PageRange::from_to(3, 100);
  in.copies = 1;
  in.orientation = PrintOrientation::Portrait;
  in.reverse = false;
  EXPECT_EQ(print_summary_text(in).section(QLatin1Char('\n'), 0, 0), QStringLiteral("第 3-7 页 (5 页)"));
  in.range = PageRange::current();
  // current_page is a 0-based index, while the text shows the page number, so 4 reads as page 5.
  in.current_page = 4;
  EXPECT_EQ(print_summary_text(in).section(QLatin1Char('\n'), 0, 0), QStringLiteral("当前页 (第 5 页)"));
}

TEST(PrintRules, BestDialogSize) {
  // 82% of this screen would be about 1574 × 885, but the dialog stops at 900 × 680. It is
  // centred: (1920 - 900) / 2 = 510 and (1080 - 680) / 2 = 200.
  EXPECT_EQ(best_print_dialog_geometry(QRect(0, 0, 1920, 1080)), QRect(510, 200, 900, 680));
  // 600 × 0.82 is 491.99...: the height truncates to 491.
  EXPECT_EQ(best_print_dialog_geometry(QRect(100, 50, 800, 600)), QRect(172, 104, 656, 491));
  // A screen smaller than the minimum keeps the dialog at its corner.
  EXPECT_EQ(best_print_dialog_geometry(QRect(10, 20, 400, 300)), QRect(10, 20, 520, 480));
}

// An empty list or std::nullopt means that the printer told nothing about that aspect, and then
// nothing is refused on account of it. Only a non-empty list that lacks the chosen size or source
// leads to a warning.
TEST(PrintRules, PaperCheckAgainstThePrinter) {
  PrintSettings s;
  s.printer_name = QStringLiteral("Office");
  s.paper_size = QPageSize(QPageSize::A3);
  const QList<QPageSize> a4_only = {QPageSize(QPageSize::A4)};
  EXPECT_EQ(check_paper_settings(s, a4_only, std::nullopt).problem, PaperSettingsProblem::UnsupportedSize);
  EXPECT_TRUE(check_paper_settings(s, QList<QPageSize>{}, std::nullopt).accepted()) << "no sizes reported";

  s.paper_size = QPageSize(QPageSize::A4);
  s.paper_source = QStringLiteral("纸盒3");
  // The settings hold the friendly text, while the printer reports its own name. Tray1 reads as
  // 纸盒1, so 纸盒3 has no match and 纸盒1 further down is accepted.
  const QVector<PaperSourceInfo> trays = {{QStringLiteral("Tray1"), QPrinter::Upper}};
  const auto verdict = check_paper_settings(s, a4_only, trays);
  EXPECT_EQ(verdict.problem, PaperSettingsProblem::UnsupportedSource);
  EXPECT_EQ(verdict.title, QStringLiteral("纸张来源警告"));
  s.paper_source = QStringLiteral("纸盒1");
  EXPECT_TRUE(check_paper_settings(s, a4_only, trays).accepted());

  // A3 is set again because the same size was refused above for a named printer; here only the
  // printer name can make the difference.
  s.printer_name = DEFAULT_PRINTER_NAME;
  s.paper_size = QPageSize(QPageSize::A3);
  EXPECT_TRUE(check_paper_settings(s, a4_only, trays).accepted()) << "the default printer is not checked";
}

// A CUPS printer names its sizes after its PPD ("US Letter", "B5 (ISO)"), and Qt's own names
// differ again ("Letter / ANSI A", or translated): the list keeps sizes by their ids.
TEST(PrintRules, PrinterSizesNamedUsLetterUsLegalAndB5IsoWereDropped) {
  struct Case {
    QPageSize reported;
    const char* kept_as;  // nullptr: not offered
  };
  // Sizes are in points. QPageSize looks for a standard size close to the given one and takes its
  // id, whatever name is passed along. Orientation counts: 792 × 1224 is Tabloid, while 1224 × 792
  // is Ledger, which is not kept.
  const Case cases[] = {
      {QPageSize(QSize(595, 842), QStringLiteral("A4")), "A4"},
      {QPageSize(QSize(612, 792), QStringLiteral("US Letter")), "Letter"},
      {QPageSize(QSize(612, 1008), QStringLiteral("US Legal")), "Legal"},
      {QPageSize(QSize(498, 708), QStringLiteral("B5 (ISO)")), "B5"},
      {QPageSize(QSize(518, 727), QStringLiteral("B5 (JIS)")), nullptr},
      {QPageSize(QSize(522, 756), QStringLiteral("Executive")), "Executive"},
      {QPageSize(QSize(792, 1224), QStringLiteral("美国小报 (Tabloid) / ANSI B")), "Tabloid"},
      {QPageSize(QSize(1224, 792), QStringLiteral("Ledger")), nullptr},
      {QPageSize(QSize(297, 684), QStringLiteral("Envelope #10")), nullptr},
  };
  QList<QPageSize> reported;
  QStringList expected;
  // `expected` is filled in the order of the report, so the comparison below checks the order of
  // the entries as well as which ones are left.
  for (const Case& c : cases) {
    reported << c.reported;
    if (c.kept_as) expected << QString::fromLatin1(c.kept_as);
    EXPECT_EQ(kept_paper_size_name(c.reported).value_or(QString()), QString::fromLatin1(c.kept_as ? c.kept_as : ""))
        << c.reported.name().toStdString() << " id " << c.reported.id();
  }
  const auto entries = paper_size_entries(reported);
  QStringList texts;
  for (const PaperSizeEntry& e : entries) texts << e.text;
  EXPECT_EQ(texts, expected);
  // The entry carries the printer's own size, so the job asks the printer for its paper.
  EXPECT_EQ(entries[1].size.id(), QPageSize::Letter);
  // The entry's text is the short kept name "Letter", but its size still has the name the printer
  // gave.
  EXPECT_EQ(entries[1].size.name(), QStringLiteral("US Letter"));
  // Index 3 follows from the order of the cases: A4, Letter and Legal come before B5.
  EXPECT_EQ(entries[3].size.id(), QPageSize::B5);
  EXPECT_EQ(default_paper_size_index(entries), 0);
}

// A cups-pdf PPD lists 11x17, AnsiB and Tabloid (one Qt id) and Letter twice.
TEST(PrintRules, SizesAPrinterListsUnderSeveralNamesWereOfferedOnceEach) {
  struct Case {
    const char* why;
    QList<QPageSize> reported;
    QStringList expected;
  };
  // Duplicates are found by id. In the first case the ids run Tabloid, Letter, Tabloid, A4,
  // Letter, Tabloid, which leaves three entries. The second case has no size with a kept name, so
  // the printer's own sizes are offered under their own names; next to kept sizes, as in the test
  // above, the same Ledger and envelope are dropped.
  const Case cases[] = {
      {"kept names: the first of each id stays, in the printer's order",
       {QPageSize(QSize(792, 1224), QStringLiteral("11x17")), QPageSize(QSize(612, 792), QStringLiteral("Letter")),
        QPageSize(QSize(792, 1224), QStringLiteral("AnsiB")), QPageSize(QSize(595, 842), QStringLiteral("A4")),
        QPageSize(QSize(612, 792), QStringLiteral("US Letter")), QPageSize(QSize(792, 1224), QStringLiteral("Tabloid"))},
       {"Tabloid", "Letter", "A4"}},
      {"no kept name: the printer's own sizes, each once",
       {QPageSize(QSize(297, 684), QStringLiteral("Envelope #10")), QPageSize(QSize(297, 684), QStringLiteral("Env10")),
        QPageSize(QSize(1224, 792), QStringLiteral("Ledger"))},
       {"Envelope #10", "Ledger"}},
  };
  for (const Case& c : cases) {
    QStringList texts;
    for (const PaperSizeEntry& e : paper_size_entries(c.reported)) texts << e.text;
    EXPECT_EQ(texts, c.expected) << c.why;
  }
}

TEST(PrintRules, PaperCheckMatchesTheChosenSizeByItsIdNotItsName) {
  PrintSettings s;
  s.printer_name = QStringLiteral("cups-pdf");
  const QList<QPageSize> reported = {QPageSize(QSize(595, 842), QStringLiteral("A4")),
                                     QPageSize(QSize(612, 792), QStringLiteral("US Letter")),
                                     QPageSize(QSize(498, 708), QStringLiteral("B5 (ISO)"))};
  // These sizes are built from the id alone and so have Qt's names, not the printer's. Comparing
  // names, or whole QPageSize values, could refuse paper that the printer does have.
  for (QPageSize::PageSizeId id : {QPageSize::A4, QPageSize::Letter, QPageSize::B5}) {
    s.paper_size = QPageSize(id);
    EXPECT_TRUE(check_paper_settings(s, reported, std::nullopt).accepted()) << "id " << id;
  }
  // Legal is missing from the report under any name, so matching by id must still refuse it, and
  // the message has to name the size.
  s.paper_size = QPageSize(QPageSize::Legal);
  const auto verdict = check_paper_settings(s, reported, std::nullopt);
  EXPECT_EQ(verdict.problem, PaperSettingsProblem::UnsupportedSize);
  EXPECT_TRUE(verdict.text.contains(QStringLiteral("'Legal'"))) << verdict.text.toStdString();
}
