// The system's print support through Qt PrintSupport (see printer_catalog.h).
#include "print/printer_catalog.h"

#include <QCoreApplication>
#include <QPrinter>
#include <QPrinterInfo>

#include <exception>
#include <mutex>

#include "platform/library_loading.h"

// Answers what printers, defaults and paper facts exist, and points a QPrinter at them. The system
// catalog's queries that reach Qt first pass through load_qt_print_support, so that concurrent
// jobs cannot race to create the plugin. The two read functions take a catalog, real or fake, and
// turn its exceptions into error texts beside whatever could still be read. warm_up_print_support
// runs the printer queries once on a worker, discarding the answers, since only their loading
// effect is wanted. Selection sets a value and reads it back to learn whether the printer took it.
bool PrinterCatalog::select_printer(QPrinter& printer, const QString& printer_name, QString* error) const {
  printer.setPrinterName(printer_name);
  // Qt keeps the previous printer when it does not know the name.
  if (printer.printerName() != printer_name) {
    if (error) *error = QStringLiteral("找不到打印机 '%1'").arg(printer_name);
    return false;
  }
  return true;
}

bool PrinterCatalog::set_paper_source(QPrinter& printer, const PaperSourceInfo& source, QString* error) const {
  printer.setPaperSource(source.source);
  // The setter returns nothing, so a refusal shows only as a different source when read back.
  if (printer.paperSource() != source.source) {
    if (error) *error = QStringLiteral("打印机不接受纸张来源 '%1'").arg(source.name);
    return false;
  }
  return true;
}

void load_qt_print_support() {
  static std::once_flag once;
  // A second thread arriving during the first call waits in call_once until the plugin exists. The
  // returned name is not needed.
  std::call_once(once, [] { (void)QPrinterInfo::defaultPrinterName(); });
}

QStringList SystemPrinterCatalog::printer_names() const {
  load_qt_print_support();
  return QPrinterInfo::availablePrinterNames();
}

QString SystemPrinterCatalog::default_printer_name() const {
  load_qt_print_support();
  return QPrinterInfo::defaultPrinterName();
}

std::optional<QList<QPageSize>> SystemPrinterCatalog::supported_page_sizes(const QString& printer_name) const {
  load_qt_print_support();
  const QPrinterInfo info = QPrinterInfo::printerInfo(printer_name);
  // A null info means no printer of that name, which callers must be able to tell from a known
  // printer with an empty size list.
  if (info.isNull()) return std::nullopt;
  return info.supportedPageSizes();
}

std::optional<QVector<PaperSourceInfo>> SystemPrinterCatalog::paper_sources(const QString&) const {
  return std::nullopt;
}

const PrinterCatalog& system_printer_catalog() {
  static const SystemPrinterCatalog catalog;
  return catalog;
}

// Sizes and sources are asked in separate try blocks, so a failure of one still leaves the other's
// answer usable.
PrinterPaperFacts read_printer_paper_facts(const PrinterCatalog& catalog, const QString& printer_name) {
  PrinterPaperFacts facts;
  try {
    facts.sizes = catalog.supported_page_sizes(printer_name);
  } catch (const std::exception& e) {
    facts.sizes_error = QString::fromUtf8(e.what());
  }
  try {
    facts.sources = catalog.paper_sources(printer_name);
  } catch (const std::exception& e) {
    facts.sources_error = QString::fromUtf8(e.what());
  }
  return facts;
}

PrinterListFacts read_printer_list_facts(const PrinterCatalog& catalog) {
  PrinterListFacts facts;
  try {
    facts.names = catalog.printer_names();
  } catch (const std::exception& e) {
    facts.names_error = QString::fromUtf8(e.what());
    // A failed query must look like an empty list to the test below, which then falls back to
    // DEFAULT_PRINTER_NAME and asks for no paper facts.
    facts.names.clear();
  }
  try {
    facts.default_name = catalog.default_printer_name();
  } catch (const std::exception& e) {
    facts.default_error = QString::fromUtf8(e.what());
  }
  if (facts.names.isEmpty()) {
    facts.chosen = DEFAULT_PRINTER_NAME;
    return facts;
  }
  // With printers A and B listed, a default of B is chosen, while a default of C, an empty one or
  // a failed query gives A.
  const bool default_listed = facts.default_error.isEmpty() && !facts.default_name.isEmpty() &&
                              facts.names.contains(facts.default_name);
  facts.chosen = default_listed ? facts.default_name : facts.names.first();
  facts.paper = read_printer_paper_facts(catalog, facts.chosen);
  return facts;
}

JobId warm_up_print_support(std::function<void()> then) {
  static bool started = false;
  // The plain static flag has no lock, which is why calls must stay on the GUI thread. A repeated
  // call returns here without running its `then`.
  if (started) return 0;
  started = true;
  JobRunner& runner = JobRunner::instance();
  JobHandlers<int> handlers;
  if (then) {
    // The same callback hangs on both outcomes, so the caller hears of the end even when the job
    // fails.
    handlers.done = [then](JobId, int) { then(); };
    handlers.failed = [then](JobId, const JobFailure&) { then(); };
  }
  const JobId id = runner.start<int>(
      JobKind::Other, QCoreApplication::instance(),
      [](JobContext&) {
        const LibraryLoadScope loading;
        try {
          const PrinterCatalog& catalog = system_printer_catalog();
          (void)catalog.printer_names();
          (void)catalog.default_printer_name();
        } catch (...) {
          // The dialog asks again and says what failed.
        }
        return 0;
      },
      std::move(handlers));
  // A print server that never answers must not hold the program's end.
  if (id) runner.abandon_at_exit(id);
  return id;
}
