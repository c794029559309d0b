// Pure rules of printing: page lists, fit and placement, orientation, preview page, paper
// lists and friendly source names, the job summary and the paper check. No widget dependency.
#pragma once

#include <QPageLayout>
#include <QPageSize>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>
#include <vector>

#include "print/print_settings.h"

// Resolution the job prints at, in dots per inch.
constexpr int PRINT_RESOLUTION_DPI = 300;
// A page is rendered at this many times its fitted size, and at no less than the floor.
constexpr double PRINT_RENDER_OVERSAMPLE = 2.0;
constexpr double PRINT_MIN_RENDER_SCALE = 2.0;

// Sizes of the print dialog, in pixels.
constexpr int PRINT_DIALOG_MIN_WIDTH = 520;
constexpr int PRINT_DIALOG_MIN_HEIGHT = 480;
constexpr int PRINT_DIALOG_INITIAL_WIDTH = 780;
constexpr int PRINT_DIALOG_INITIAL_HEIGHT = 600;
constexpr int PRINT_DIALOG_BEST_MAX_WIDTH = 900;
constexpr int PRINT_DIALOG_BEST_MAX_HEIGHT = 680;
constexpr double PRINT_DIALOG_SCREEN_FRACTION = 0.82;
constexpr int PRINT_SETTINGS_MIN_WIDTH = 280;
constexpr int PRINT_PREVIEW_PANEL_WIDTH = 360;
constexpr int PRINT_PREVIEW_LABEL_MIN_WIDTH = 280;
constexpr int PRINT_PREVIEW_LABEL_MIN_HEIGHT = 395;
constexpr int PRINT_PREVIEW_LABEL_MAX_WIDTH = 560;
constexpr int PRINT_PREVIEW_LABEL_MAX_HEIGHT = 790;
// The preview never renders into a box smaller than this.
constexpr int PRINT_PREVIEW_RENDER_MIN_WIDTH = 280;
constexpr int PRINT_PREVIEW_RENDER_MIN_HEIGHT = 396;
// A resize refreshes the preview this long after the event.
constexpr int PRINT_PREVIEW_RESIZE_DELAY_MS = 100;
constexpr int PRINT_COPIES_MAX = 999;

// The 0-based pages a range names, ascending, for a document of `page_count` pages.
std::vector<int> get_pages_to_print(int page_count, int current_page, const PageRange& range);
// The job's page list: the range's pages, last first when `reverse`.
std::vector<int> print_job_pages(int page_count, int current_page, const PageRange& range, bool reverse);

// min(printer_width / page_width, printer_height / page_height); 0 for a page without area.
double calculate_print_scale(double page_width, double page_height, double printer_width, double printer_height);

// Where one page lands on the printable area, in device pixels from its top-left corner.
struct PrintPlacement {
  double scale = 0;         // device pixels per point
  double render_scale = 0;  // pixels per point to render at, before the overflow guard
  QSize target;             // int(w·s) × int(h·s)
  QPoint position;          // int(x), int(y)
};
// Fits a page (points) into the printable area (device pixels), enlarging small pages too;
// centred or at the top-left corner. nullopt when either size is not positive and finite.
std::optional<PrintPlacement> place_page_on_sheet(QSizeF page_pt, QSizeF printable_px, bool auto_center);

// The orientation the printer takes for the whole job: the chosen one, or with Auto
// landscape exactly when the job's first page is wider than tall.
QPageLayout::Orientation decide_job_orientation(PrintOrientation chosen, std::optional<QSizeF> first_page_pt);

// The first page the job would print (0-based), or none when the range yields none.
std::optional<int> get_preview_page(int page_count, int current_page, const PageRange& range, bool reverse);

// The friendly name of a printer's paper source; a name no row matches is kept unchanged.
QString _get_friendly_paper_source_name(const QString& source_name);

struct PaperSizeEntry {
  QString text;
  QPageSize size;
};
// The standard list offered for the default printer and whenever a printer gives none.
std::vector<PaperSizeEntry> fallback_paper_sizes();
// The names kept from a named printer's own sizes.
QStringList kept_paper_size_names();
// The kept name a size stands for, matched by its page-size id (never by its display name).
std::optional<QString> kept_paper_size_name(const QPageSize& size);
// Same paper: equal ids, or for custom sizes the same dimensions.
bool same_paper_size(const QPageSize& a, const QPageSize& b);
// The kept name, else the size's own name.
QString paper_size_display_name(const QPageSize& size);
// The entries for a named printer's reported sizes (nullopt or empty: the fallback list).
std::vector<PaperSizeEntry> paper_size_entries(const std::optional<QList<QPageSize>>& reported);
// The index "A4" has, else 0 (-1 for an empty list).
int default_paper_size_index(const std::vector<PaperSizeEntry>& entries);

struct PaperSourceEntry {
  QString text;
  std::optional<PaperSourceInfo> source;  // none for "自动选择" and the fallback entries
};
std::vector<PaperSourceEntry> fallback_paper_sources();
// The entries for a printer's reported sources: "自动选择" first, then each named source under
// its friendly name; the fallback list when none has a name. Appends the console lines.
std::vector<PaperSourceEntry> paper_source_entries(const QVector<PaperSourceInfo>& reported, QStringList* console);

// The reported source the job sets for the settings, or none. The source chosen in the
// dialog is matched by itself (its own name), never by its friendly text.
std::optional<PaperSourceInfo> choose_paper_source(const QVector<PaperSourceInfo>& reported,
                                                   const PrintSettings& settings);

// What the summary under the preview needs.
struct PrintSummaryInput {
  int page_count = 0;
  int current_page = 0;
  PageRange range;
  int copies = 1;
  PrintOrientation orientation = PrintOrientation::Portrait;
  QString paper_size_text;
  QString paper_source_text;
  bool reverse = false;
};
// Pages printed once for the summary (below one for a from-to range whose start is after its end).
int print_summary_pages_count(const PrintSummaryInput& in);
// The four lines of the summary, joined by newlines.
QString print_summary_text(const PrintSummaryInput& in);

// The best dialog geometry on a screen's available area.
QRect best_print_dialog_geometry(const QRect& available);

// Why the paper check turned settings down.
enum class PaperSettingsProblem { None, UnsupportedSize, UnsupportedSource };
struct PaperSettingsVerdict {
  PaperSettingsProblem problem = PaperSettingsProblem::None;
  QString title;  // the warning box, when turned down
  QString text;
  bool accepted() const { return problem == PaperSettingsProblem::None; }
};
// Checks the settings against what the printer reports (nullopt: it reports nothing).
PaperSettingsVerdict check_paper_settings(const PrintSettings& settings,
                                          const std::optional<QList<QPageSize>>& reported_sizes,
                                          const std::optional<QVector<PaperSourceInfo>>& reported_sources);
