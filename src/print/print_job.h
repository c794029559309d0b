// The print job proper: what it prints, decided on the GUI thread from the document and the
// settings, and the drawing of those pages onto a printer, which runs on the job runner.
#pragma once

#include <QPageLayout>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/job_runner.h"
#include "print/print_settings.h"

class PDFDocument;
class PdfiumDocument;
class PrinterCatalog;
class QPainter;
class QPrinter;

// How a job ended.
enum class PrintJobOutcome {
  Printed,          // at least one sheet was sent
  NothingToPrint,   // the range yields no page
  NoDocument,       // the document went away before the job started
  PrinterNotOpened, // the printer could not be opened for painting
  Cancelled,        // stopped between pages at the user's request
  PrinterFailed,    // the printer failed after the job began; `sheets` tells what went out
};

struct PrintJobResult {
  PrintJobOutcome outcome = PrintJobOutcome::Printed;
  int sheets = 0;         // sheets drawn, blank ones for failed pages included
  int failed_pages = 0;   // pages left blank
  bool withdrawn = false; // cancelled, and the printer took back what was drawn
  QString message;        // for people, when nothing (or not everything) was printed
};

// What the user is told when a job printed nothing.
QString print_nothing_printed_text(PrintJobOutcome outcome, const QString& printer_name);
// What the user is told of a job the user cancelled after `sheets` sheets were drawn;
// `withdrawn`: the printer took them back.
QString print_cancelled_text(int sheets, bool withdrawn);
// What the user is told of a printer that failed at sheet `failed_sheet` (1-based) with
// `sheets_sent` sheets handed to it before; `cause` is the printer's side of it.
QString print_failed_midway_text(int failed_sheet, int sheets_sent, const QString& cause);

// What a job prints, taken when it starts.
struct PrintJobPlan {
  QString printer_name;      // as chosen, for the messages
  QString pdf_path;          // the PDF the tab shows; the job reads it through a handle of its own
  std::vector<int> pages;    // 0-based, in print order
  bool auto_center = true;
  // The orientation "auto" settled from the job's first page; none: the printer's stays.
  std::optional<QPageLayout::Orientation> orientation;
};

// The plan for the document (whose tab shows page index `current_page`) and settings; nullopt with *outcome (NoDocument or NothingToPrint)
// when there is nothing to print. GUI thread (reads the document's sizes from its session).
std::optional<PrintJobPlan> plan_print_job(const std::shared_ptr<PDFDocument>& document, int current_page,
                                           const PrintSettings& settings,
                                           PrintJobOutcome* outcome);

// Writes the settings onto a printer (colour, resolution, paper size and source, orientation,
// duplex, copies), each failure told on the console. Any thread: setting a named printer's
// source asks the print support.
void apply_print_settings_to(QPrinter& printer, const PrintSettings& settings, const PrinterCatalog& catalog);

// Makes the printer a job prints on: Qt's default printer, pointed at the chosen one (the
// default prints when that fails, told on the console), handed to `prepare` when given (a
// test's PDF file), then the settings applied. Each step may wait seconds for the print
// support (CUPS), so it runs on a worker; never on the GUI thread. nullptr when `cancel` was
// set between the steps (the printer was no longer wanted).
std::shared_ptr<QPrinter> make_print_printer(const PrinterCatalog& catalog, const PrintSettings& settings,
                                             const std::function<void(QPrinter&)>& prepare = {},
                                             const CancelToken& cancel = CancelToken());

// Progress of a job: sheets done of sheets in all, and a label for people.
using PrintJobProgressFn = std::function<void(int done, int total, const QString& label)>;

// Draws the plan's pages onto the printer, one sheet each, from a PDFium handle of its own;
// `cancel` is looked at before every page. Runs on any thread that owns the printer for the
// job's length (the job runner's). Throws std::runtime_error when the job fails outside a page.
PrintJobResult run_print_job(QPrinter& printer, const PrintJobPlan& plan, const CancelToken& cancel,
                             const PrintJobProgressFn& progress = {});

// Draws one page onto the printer's current sheet; false (sheet left blank) on failure, with
// the console line.
bool render_pdf_page_for_print(QPainter& painter, const std::shared_ptr<PdfiumDocument>& handle, int page_index,
                               QPrinter& printer, bool auto_center, const CancelToken& cancel);
