// What printing asks of the system's print support: the printers, their paper sizes and
// sources, and selecting them on a QPrinter. The system one sits on Qt PrintSupport (CUPS);
// tests give a fake.
#pragma once

#include <QList>
#include <QPageSize>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

#include "core/job_runner.h"
#include "print/print_settings.h"

class QPrinter;

// Loads Qt's print support (its CUPS plugin's object) once, for every thread: Qt makes it on
// first use without a lock, and two jobs that made their first printer at once each made one
// (one was lost, and the pointer raced for). Call before a QPrinter or QPrinterInfo is made.
// Asks the print system for its default printer the first time.
void load_qt_print_support();

class PrinterCatalog {
 public:
  virtual ~PrinterCatalog() = default;
  // The system's printers in the order it lists them.
  virtual QStringList printer_names() const = 0;
  // The default printer's name; empty when there is none.
  virtual QString default_printer_name() const = 0;
  // A named printer's own paper sizes; nullopt when they cannot be asked.
  virtual std::optional<QList<QPageSize>> supported_page_sizes(const QString& printer_name) const = 0;
  // A named printer's paper sources, each with its own name; nullopt when the print support
  // cannot report them with names (then no source is ever set on that printer).
  virtual std::optional<QVector<PaperSourceInfo>> paper_sources(const QString& printer_name) const = 0;
  // Points the printer at a named printer; false with *error when it cannot be selected.
  virtual bool select_printer(QPrinter& printer, const QString& printer_name, QString* error) const;
  // Sets a reported source as the printer's paper source.
  virtual bool set_paper_source(QPrinter& printer, const PaperSourceInfo& source, QString* error) const;
};

// The system's print support through Qt. Qt 5's public API lists no printer's input slots
// by name, so this one reports no paper sources.
class SystemPrinterCatalog : public PrinterCatalog {
 public:
  QStringList printer_names() const override;
  QString default_printer_name() const override;
  std::optional<QList<QPageSize>> supported_page_sizes(const QString& printer_name) const override;
  std::optional<QVector<PaperSourceInfo>> paper_sources(const QString& printer_name) const override;
};

// The process's one system catalog.
const PrinterCatalog& system_printer_catalog();

// One printer's paper sizes and sources as the print support answered. An error text is set
// when asking failed (the lists are then nullopt).
struct PrinterPaperFacts {
  std::optional<QList<QPageSize>> sizes;
  QString sizes_error;
  std::optional<QVector<PaperSourceInfo>> sources;
  QString sources_error;
};

// The printer list, the default printer and the paper facts of the printer chosen from them.
struct PrinterListFacts {
  QStringList names;         // as listed; empty when none or the list could not be read
  QString names_error;
  QString default_name;
  QString default_error;
  QString chosen;            // the default when listed, else the first; DEFAULT_PRINTER_NAME without any
  PrinterPaperFacts paper;   // of `chosen` (empty for DEFAULT_PRINTER_NAME)
};

// Asking the system's print support can take seconds (its plugin loads, a queue answers
// slowly), so these run on a worker; neither throws.
PrinterPaperFacts read_printer_paper_facts(const PrinterCatalog& catalog, const QString& printer_name);
PrinterListFacts read_printer_list_facts(const PrinterCatalog& catalog);

// Maps Qt's print support plugin and the CUPS client (a dozen libraries) on a job and asks for
// the printers once, so that the first print dialog, printer list and QPrinter find them
// mapped: mapped on first use they took seconds on a busy machine, with glibc's loader lock
// held all the while (every thread start waits for it). Once per process, from the GUI
// thread; the job's id, 0 when it was started before or could not start. `then` runs on the
// GUI thread once the job has ended.
JobId warm_up_print_support(std::function<void()> then = {});
