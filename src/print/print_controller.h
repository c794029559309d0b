// The print command of the main window: one print dialog at a time, the printer set up from
// the settings, the confirmation, and the job that draws each chosen page onto the sheets.
#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "print/print_host.h"
#include "print/print_settings.h"

class PDFDocument;
class PrintDialog;
class PrinterCatalog;
class QPainter;
class QPrinter;

// The closing box of an orderly job.
inline const QString PRINT_SENT_MESSAGE = QStringLiteral("打印任务已发送到打印机");

// How a job ended.
enum class PrintJobOutcome {
  Printed,          // at least one sheet was sent
  NothingToPrint,   // the range yields no page
  NoDocument,       // the document went away before the job started
  PrinterNotOpened  // the printer could not be opened for painting
};

struct PrintJobResult {
  PrintJobOutcome outcome = PrintJobOutcome::Printed;
  int sheets = 0;         // sheets sent, blank ones for failed pages included
  int failed_pages = 0;   // pages left blank
  QString message;        // for people, when nothing was printed
};

// What the user is told when a job printed nothing.
QString print_nothing_printed_text(PrintJobOutcome outcome, const QString& printer_name);

class PrintController {
 public:
  // `catalog` is the system's print support unless a test gives another. GUI thread only.
  explicit PrintController(PrintHost& host, const PrinterCatalog* catalog = nullptr);
  ~PrintController();
  PrintController(const PrintController&) = delete;
  PrintController& operator=(const PrintController&) = delete;

  // The print command: the toolbar's print button, Ctrl+P and the print hotkey.
  void print_with_dialog();
  // Creates and configures the printer, confirms and prints.
  void execute_print(const PrintSettings& settings);
  // Writes the settings onto a printer.
  void apply_print_settings(QPrinter& printer, const PrintSettings& settings);
  // Prints the page list onto a configured printer. Throws std::runtime_error when the job
  // fails outside a page.
  PrintJobResult perform_print(QPrinter& printer, const PrintSettings& settings);
  // Draws one page onto the printer's current sheet; false (sheet left blank) on failure.
  bool render_pdf_page_for_print(QPainter& painter, const std::shared_ptr<PDFDocument>& document, int page_index,
                                 QPrinter& printer, const PrintSettings& settings);

  bool print_dialog_open() const { return _print_dialog_open; }
  PrintDialog* active_print_dialog() const;

  // Test seams: run the built dialog instead of its modal exec (returns a QDialog code), and
  // prepare every printer the job creates (a PDF file instead of the system's printer).
  std::function<int(PrintDialog&)> dialog_runner;
  std::function<void(QPrinter&)> printer_preparer;

 private:
  PrintHost& host_;
  const PrinterCatalog* catalog_;
  bool _print_dialog_open = false;
  QPointer<PrintDialog> _active_print_dialog;
};
