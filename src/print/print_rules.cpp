// Pure rules of printing (see print_rules.h).
#include "print/print_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Works out what a print job and its dialog need from plain values: page lists, scales and
// positions, orientation, paper entries, summary text and dialog geometry. No function keeps state
// between calls, so each result rests on the arguments and the constant tables alone. Page indexes
// are 0-based, while the bounds of a from-to range are 1-based and inclusive. The paper size
// functions share one table keyed by Qt id, and the paper source functions share one friendly-name
// lookup, so lists, job choice and warnings use the same names.
std::vector<int> get_pages_to_print(int page_count, int current_page, const PageRange& range) {
  std::vector<int> pages;
  const int n = std::max(0, page_count);
  switch (range.kind) {
    case PageRangeKind::Current:
      // The index goes in as given, without a comparison with page_count, so the caller must pass
      // a page that exists.
      pages.push_back(current_page);
      break;
    case PageRangeKind::Odd:
      for (int i = 0; i < n; i += 2) pages.push_back(i);
      break;
    case PageRangeKind::Even:
      for (int i = 1; i < n; i += 2) pages.push_back(i);
      break;
    case PageRangeKind::FromTo: {
      // Both ends are pulled into the document: 3 to 10 of 5 pages gives last = 5 and indexes 2,
      // 3, 4. A start beyond the end leaves the list empty, since the loop never runs.
      const int last = std::min(range.to, n);
      for (int i = std::max(range.from, 1) - 1; i <= last - 1; ++i) pages.push_back(i);
      break;
    }
    case PageRangeKind::All:
      for (int i = 0; i < n; ++i) pages.push_back(i);
      break;
  }
  return pages;
}

std::vector<int> print_job_pages(int page_count, int current_page, const PageRange& range, bool reverse) {
  auto pages = get_pages_to_print(page_count, current_page, range);
  // Reversal comes after the selection, so odd and even still refer to the document's own
  // numbering: the odd pages of 5 become 4, 2, 0.
  if (reverse) std::reverse(pages.begin(), pages.end());
  return pages;
}

double calculate_print_scale(double page_width, double page_height, double printer_width, double printer_height) {
  // Written as negated comparisons so that NaN, which compares false with everything, is turned
  // away together with zero and negative sizes before the divisions.
  if (!(page_width > 0) || !(page_height > 0)) return 0;
  return std::min(printer_width / page_width, printer_height / page_height);
}

std::optional<PrintPlacement> place_page_on_sheet(QSizeF page_pt, QSizeF printable_px, bool auto_center) {
  const double w = page_pt.width(), h = page_pt.height();
  const double pw = printable_px.width(), ph = printable_px.height();
  // Infinity and NaN must be stopped here, because converting such a value to int further down
  // would be undefined.
  for (double v : {w, h, pw, ph}) {
    if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  }
  PrintPlacement p;
  // The smaller ratio wins so that neither side overflows. A 600 x 800 pt page on 2400 x 3000 px
  // has ratios 4 and 3.75; scale 3.75 gives a 2250 x 3000 target, centred at (75, 0), with
  // render_scale 7.5.
  p.scale = calculate_print_scale(w, h, pw, ph);
  // The floor matters for small fits: at scale 0.5 the oversampled value is only 1.0, so the page
  // is rendered at 2.0 pixels per point instead.
  p.render_scale = std::max(PRINT_RENDER_OVERSAMPLE * p.scale, PRINT_MIN_RENDER_SCALE);
  // w·s and h·s never exceed the printable area, so they fit an int whenever it does.
  const double tw = w * p.scale, th = h * p.scale;
  // Truncation could bring a very thin page down to nothing: 1 x 5000 pt on 3000 x 3000 px is 0.6
  // px wide, and the lower bound keeps it at 1.
  p.target = QSize(std::max(1, static_cast<int>(tw)), std::max(1, static_cast<int>(th)));
  if (auto_center) p.position = QPoint(static_cast<int>((pw - tw) / 2), static_cast<int>((ph - th) / 2));
  return p;
}

QPageLayout::Orientation decide_job_orientation(PrintOrientation chosen, std::optional<QSizeF> first_page_pt) {
  switch (chosen) {
    case PrintOrientation::Landscape:
      return QPageLayout::Landscape;
    case PrintOrientation::Portrait:
      return QPageLayout::Portrait;
    case PrintOrientation::Auto:
      break;
  }
  // Strictly wider is required, so a square page, like a missing first page, ends up as portrait.
  if (first_page_pt && first_page_pt->width() > first_page_pt->height()) return QPageLayout::Landscape;
  return QPageLayout::Portrait;
}

// Finds one end of the range by arithmetic rather than by building the page list, so the cost does
// not grow with the document. `reverse` asks for the last page of the range instead of the first.
std::optional<int> get_preview_page(int page_count, int current_page, const PageRange& range, bool reverse) {
  const int n = page_count;
  switch (range.kind) {
    case PageRangeKind::All:
      if (n <= 0) return std::nullopt;
      return reverse ? n - 1 : 0;
    case PageRangeKind::Current:
      return current_page;
    case PageRangeKind::Odd:
      if (n <= 0) return std::nullopt;
      // The last even 0-based index below n.
      return reverse ? ((n - 1) / 2) * 2 : 0;
    case PageRangeKind::Even:
      if (n < 2) return std::nullopt;
      // The last odd index depends on parity: 6 pages give 5 and 5 pages give 3. The check above
      // guarantees that index 1 exists.
      return reverse ? (n % 2 == 0 ? n - 1 : n - 2) : 1;
    case PageRangeKind::FromTo:
      if (range.from > n) return std::nullopt;
      // The 1-based bounds become indexes here: 2 to 9 of 5 pages gives 1, or 4 when reversed,
      // because the end is first limited to the page count.
      return reverse ? std::min(range.to, n) - 1 : range.from - 1;
  }
  return std::nullopt;
}

QString _get_friendly_paper_source_name(const QString& source_name) {
  // Searched in this order, by containment: "Tray10" therefore reads as Tray1.
  static const std::pair<const char*, const char*> kRows[] = {
      {"Auto", "自动选择"},          {"Automatic", "自动选择"},     {"Default", "默认"},
      {"Tray1", "纸盒1"},            {"Tray2", "纸盒2"},            {"Tray3", "纸盒3"},
      {"Tray4", "纸盒4"},            {"Tray5", "纸盒5"},            {"Manual", "手动进纸"},
      {"ManualFeed", "手动进纸"},    {"Envelope", "信封纸盒"},      {"EnvelopeFeeder", "信封纸盒"},
      {"Upper", "上纸盒"},           {"Lower", "下纸盒"},           {"Middle", "中纸盒"},
      {"Bypass", "旁路进纸"},        {"BypassTray", "旁路进纸"},    {"LargeCapacity", "大容量纸盒"},
      {"HighCapacity", "高容量纸盒"}, {"Photo", "照片纸盒"},         {"Transparency", "透明胶片"},
      {"Label", "标签纸盒"},         {"CardStock", "厚纸纸盒"},
  };
  const QString lower = source_name.toLower();
  for (const auto& [english, friendly] : kRows) {
    // Both sides are lower-cased, so the driver's spelling in capitals does not matter. As the
    // first hit wins, "ManualFeed" is already answered by the "Manual" row, and adding or moving a
    // row can change the result for names that contain several of these words.
    if (lower.contains(QString::fromLatin1(english).toLower())) return QString::fromUtf8(friendly);
  }
  return source_name;
}

std::vector<PaperSizeEntry> fallback_paper_sizes() {
  return {
      {QStringLiteral("A4"), QPageSize(QPageSize::A4)},         {QStringLiteral("A3"), QPageSize(QPageSize::A3)},
      {QStringLiteral("A5"), QPageSize(QPageSize::A5)},         {QStringLiteral("Letter"), QPageSize(QPageSize::Letter)},
      {QStringLiteral("Legal"), QPageSize(QPageSize::Legal)},   {QStringLiteral("Tabloid"), QPageSize(QPageSize::Tabloid)},
  };
}

namespace {

// The id is the key for matching and the name is the text shown. Two rows may share a name when Qt
// has two ids for what users know as one size.
struct KeptPaperSize {
  const char* name;
  QPageSize::PageSizeId id;
};

// Qt's own names for these ids differ ("Letter / ANSI A", translated ones) and a printer's
// sizes carry its driver's names ("US Letter", "B5 (ISO)"): only the ids compare. A printer's
// Executive is 7.25 x 10.5 in, which Qt files as ExecutiveStandard.
constexpr KeptPaperSize KEPT_PAPER_SIZES[] = {
    {"A4", QPageSize::A4},         {"A3", QPageSize::A3},
    {"A5", QPageSize::A5},         {"Letter", QPageSize::Letter},
    {"Legal", QPageSize::Legal},   {"Tabloid", QPageSize::Tabloid},
    {"B5", QPageSize::B5},         {"Executive", QPageSize::ExecutiveStandard},
    {"Executive", QPageSize::Executive},
};

}  // namespace

QStringList kept_paper_size_names() {
  QStringList names;
  for (const KeptPaperSize& k : KEPT_PAPER_SIZES) {
    const QString name = QString::fromLatin1(k.name);
    // Executive has two rows in the table and must appear only once in the list of names.
    if (!names.contains(name)) names << name;
  }
  return names;
}

std::optional<QString> kept_paper_size_name(const QPageSize& size) {
  // Custom sizes all carry the same id whatever their dimensions, so an id can't identify one of
  // them.
  if (!size.isValid() || size.id() == QPageSize::Custom) return std::nullopt;
  for (const KeptPaperSize& k : KEPT_PAPER_SIZES) {
    if (k.id == size.id()) return QString::fromLatin1(k.name);
  }
  return std::nullopt;
}

bool same_paper_size(const QPageSize& a, const QPageSize& b) {
  if (!a.isValid() || !b.isValid()) return false;
  // Ids decide only when both sizes are standard ones. If either is custom, the dimensions are
  // compared instead and the names are ignored, so a driver's own label for a sheet doesn't hide a
  // match.
  if (a.id() != QPageSize::Custom && b.id() != QPageSize::Custom) return a.id() == b.id();
  return a.isEquivalentTo(b);
}

QString paper_size_display_name(const QPageSize& size) { return kept_paper_size_name(size).value_or(size.name()); }

std::vector<PaperSizeEntry> paper_size_entries(const std::optional<QList<QPageSize>>& reported) {
  if (!reported || reported->isEmpty()) return fallback_paper_sizes();
  // A driver may list one sheet under several names (11x17, AnsiB and Tabloid are one Qt id):
  // the list offers each size once, where it first came.
  std::vector<PaperSizeEntry> entries;
  // The scan is linear over what was already accepted, and the first size to arrive keeps its
  // place and its text. The printer's own QPageSize object is stored, not the table's id.
  const auto add_once = [&entries](const QString& text, const QPageSize& size) {
    for (const PaperSizeEntry& e : entries)
      if (same_paper_size(e.size, size)) return;
    entries.push_back({text, size});
  };
  for (const QPageSize& size : *reported) {
    if (const auto name = kept_paper_size_name(size)) add_once(*name, size);
  }
  // A printer that offers none of the kept sizes, such as a label printer, would otherwise get an
  // empty list; its sizes are then shown under their own names.
  if (entries.empty()) {
    for (const QPageSize& size : *reported) add_once(size.name(), size);
  }
  return entries;
}

int default_paper_size_index(const std::vector<PaperSizeEntry>& entries) {
  if (entries.empty()) return -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Matching by text works for printer lists and the fallback alike, since both label this size
    // with the plain name "A4" and not with Qt's or the driver's.
    if (entries[i].text == QLatin1String("A4")) return static_cast<int>(i);
  }
  return 0;
}

std::vector<PaperSourceEntry> fallback_paper_sources() {
  std::vector<PaperSourceEntry> entries;
  for (const char* text : {"自动选择", "纸盒1", "纸盒2", "纸盒3", "手动进纸", "信封纸盒"}) {
    // No entry carries a source, because no printer reported one that could back the text.
    entries.push_back({QString::fromUtf8(text), std::nullopt});
  }
  return entries;
}

std::vector<PaperSourceEntry> paper_source_entries(const QVector<PaperSourceInfo>& reported, QStringList* console) {
  if (reported.isEmpty()) {
    if (console) console->append(QStringLiteral("打印机未返回纸张来源信息，使用默认选项"));
    return fallback_paper_sources();
  }
  if (console) console->append(QStringLiteral("找到 %1 个纸张来源选项").arg(reported.size()));
  std::vector<PaperSourceEntry> entries;
  for (const PaperSourceInfo& source : reported) {
    // Sources are later matched by name, so one without a name could not be found again.
    if (source.name.isEmpty()) continue;
    const QString friendly = _get_friendly_paper_source_name(source.name);
    entries.push_back({friendly, source});
    if (console) console->append(QStringLiteral("添加纸张来源: %1 -> %2").arg(source.name, friendly));
  }
  // When every source was nameless the fallback list goes out as it is. It already begins with the
  // automatic choice, so this must come before the insertion below.
  if (entries.empty()) return fallback_paper_sources();
  entries.insert(entries.begin(), PaperSourceEntry{PAPER_SOURCE_AUTO, std::nullopt});
  return entries;
}

std::optional<PaperSourceInfo> choose_paper_source(const QVector<PaperSourceInfo>& reported,
                                                   const PrintSettings& settings) {
  if (settings.paper_source.isEmpty() || settings.paper_source == PAPER_SOURCE_AUTO) return std::nullopt;
  if (settings.paper_source_choice) {
    for (const PaperSourceInfo& s : reported) {
      if (s.name == settings.paper_source_choice->name) return s;
    }
    // A source picked in the dialog that the printer no longer reports yields none. Going on to
    // the friendly text could select a different tray.
    return std::nullopt;
  }
  // Exact names are tried before friendly ones, so a source whose real name equals the setting
  // wins even if other sources translate to the same text.
  for (const PaperSourceInfo& s : reported) {
    if (s.name == settings.paper_source) return s;
  }
  // A friendly text alone selects only when a single source bears it.
  std::optional<PaperSourceInfo> found;
  for (const PaperSourceInfo& s : reported) {
    if (_get_friendly_paper_source_name(s.name) != settings.paper_source) continue;
    // "Tray1" and "Tray10" both read as 纸盒1, so with both reported that text can't tell which is
    // meant, and no source is chosen.
    if (found) return std::nullopt;
    found = s;
  }
  return found;
}

// Counts by formula without building a list: 5 pages hold 3 odd and 2 even ones, and 3 to 10 of 5
// pages gives 5 - 3 + 1 = 3.
int print_summary_pages_count(const PrintSummaryInput& in) {
  const int n = in.page_count;
  switch (in.range.kind) {
    case PageRangeKind::Current:
      return 1;
    case PageRangeKind::Odd:
      return (n + 1) / 2;
    case PageRangeKind::Even:
      return n / 2;
    case PageRangeKind::FromTo:
      return std::min(in.range.to, n) - in.range.from + 1;
    case PageRangeKind::All:
      break;
  }
  return n;
}

QString print_summary_text(const PrintSummaryInput& in) {
  const int pages = print_summary_pages_count(in);
  QString first;
  switch (in.range.kind) {
    case PageRangeKind::Current:
      first = QStringLiteral("当前页 (第 %1 页)").arg(in.current_page + 1);
      break;
    case PageRangeKind::Odd:
      first = QStringLiteral("奇数页 (%1 页)").arg(pages);
      break;
    case PageRangeKind::Even:
      first = QStringLiteral("偶数页 (%1 页)").arg(pages);
      break;
    case PageRangeKind::FromTo:
      first = QStringLiteral("第 %1-%2 页 (%3 页)")
                  .arg(in.range.from)
                  .arg(std::min(in.range.to, in.page_count))
                  .arg(pages);
      break;
    case PageRangeKind::All:
      first = QStringLiteral("全部 %1 页").arg(in.page_count);
      break;
  }
  QString orientation = QStringLiteral("纵向");
  if (in.orientation == PrintOrientation::Landscape) orientation = QStringLiteral("横向");
  if (in.orientation == PrintOrientation::Auto) orientation = QStringLiteral("自动");
  // The two texts go into a single arg call, which replaces both places in one pass; with chained
  // calls, a paper name containing something like "%3" would be taken for a placeholder.
  const QString second = QStringLiteral("%1 份 | %2 | %3").arg(in.copies).arg(orientation, in.paper_size_text);
  const QString third = QStringLiteral("纸张来源: %1 | %2")
                            .arg(in.paper_source_text,
                                 in.reverse ? QStringLiteral("逆序打印") : QStringLiteral("正序打印"));
  // Widened before multiplying, since the product can exceed an int: 3,000,000 pages in 999 copies
  // make 2,997,000,000.
  const QString fourth = QStringLiteral("共 %1 页").arg(static_cast<qint64>(pages) * in.copies);
  return first + QLatin1Char('\n') + second + QLatin1Char('\n') + third + QLatin1Char('\n') + fourth;
}

QRect best_print_dialog_geometry(const QRect& available) {
  const int aw = available.width(), ah = available.height();
  // The share of the screen is raised to the minimum first and then capped. A 1920 x 1080 area
  // gives 1574 x 885, capped to 900 x 680 and placed at offset (510, 200).
  const int width = std::min(std::max(static_cast<int>(aw * PRINT_DIALOG_SCREEN_FRACTION), PRINT_DIALOG_MIN_WIDTH),
                             PRINT_DIALOG_BEST_MAX_WIDTH);
  const int height = std::min(std::max(static_cast<int>(ah * PRINT_DIALOG_SCREEN_FRACTION), PRINT_DIALOG_MIN_HEIGHT),
                              PRINT_DIALOG_BEST_MAX_HEIGHT);
  // Halves round toward minus infinity, and the dialog never starts left of or above the
  // screen: a screen smaller than the dialog puts it at the corner.
  auto floor_div2 = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  // The offset is added to the area's own origin, so the dialog stays on a screen that doesn't
  // start at 0. On a 500-wide area the width is 520 and the offset -10, which the maximum brings
  // back to the left edge.
  const int x = std::max(available.x() + floor_div2(aw - width), available.x());
  const int y = std::max(available.y() + floor_div2(ah - height), available.y());
  return QRect(x, y, width, height);
}

PaperSettingsVerdict check_paper_settings(const PrintSettings& settings,
                                          const std::optional<QList<QPageSize>>& reported_sizes,
                                          const std::optional<QVector<PaperSourceInfo>>& reported_sources) {
  PaperSettingsVerdict verdict;
  // The default printer is accepted without a check, whatever lists the caller passes.
  if (settings.printer_name.isEmpty() || settings.printer_name == DEFAULT_PRINTER_NAME) return verdict;
  // A missing or empty report says nothing about support, so the size passes instead of raising a
  // warning without grounds.
  if (settings.paper_size.isValid() && reported_sizes && !reported_sizes->isEmpty()) {
    const QString name = paper_size_display_name(settings.paper_size);
    const bool supported = std::any_of(reported_sizes->begin(), reported_sizes->end(),
                                       [&](const QPageSize& s) { return same_paper_size(s, settings.paper_size); });
    if (!supported) {
      verdict.problem = PaperSettingsProblem::UnsupportedSize;
      verdict.title = QStringLiteral("纸张设置警告");
      verdict.text = QStringLiteral("选择的纸张尺寸 '%1' 可能不被当前打印机 '%2' 支持。\n建议选择打印机支持的纸张尺寸。")
                         .arg(name, settings.printer_name);
      // One verdict holds one problem, and size comes first: an unsupported source shows up only
      // once the size is accepted.
      return verdict;
    }
  }
  if (!settings.paper_source.isEmpty() && settings.paper_source != PAPER_SOURCE_AUTO && reported_sources &&
      !reported_sources->isEmpty()) {
    bool supported = false;
    for (const PaperSourceInfo& s : *reported_sources) {
      // A source chosen in the dialog is compared by its real name alone, as in
      // choose_paper_source. Without one, the text may equal either a real name or a friendly one.
      if (settings.paper_source_choice) {
        supported = supported || s.name == settings.paper_source_choice->name;
      } else {
        supported = supported || s.name == settings.paper_source ||
                    _get_friendly_paper_source_name(s.name) == settings.paper_source;
      }
    }
    if (!supported) {
      verdict.problem = PaperSettingsProblem::UnsupportedSource;
      verdict.title = QStringLiteral("纸张来源警告");
      verdict.text = QStringLiteral(
                         "选择的纸张来源 '%1' 可能不被当前打印机 '%2' 支持。\n建议选择打印机支持的纸张来源或使用'自动选择'。")
                         .arg(settings.paper_source, settings.printer_name);
    }
  }
  return verdict;
}
