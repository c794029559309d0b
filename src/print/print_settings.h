// The record of one print: what the print dialog gathered and every step of the job reads.
#pragma once

#include <QPageSize>
#include <QPrinter>
#include <QString>

#include <optional>

// The printer entry that stands for the system's default printer (also the only entry when
// no printer is installed).
inline const QString DEFAULT_PRINTER_NAME = QStringLiteral("默认打印机");
// The paper-source entry that lets the printer choose.
inline const QString PAPER_SOURCE_AUTO = QStringLiteral("自动选择");

enum class PageRangeKind { All, Current, Odd, Even, FromTo };

// Which pages to print; `from` and `to` are 1-based and used by FromTo only.
struct PageRange {
  PageRangeKind kind = PageRangeKind::All;
  int from = 1;
  int to = 1;

  static PageRange all() { return {}; }
  static PageRange current() { return {PageRangeKind::Current, 1, 1}; }
  static PageRange odd() { return {PageRangeKind::Odd, 1, 1}; }
  static PageRange even() { return {PageRangeKind::Even, 1, 1}; }
  static PageRange from_to(int from, int to) { return {PageRangeKind::FromTo, from, to}; }
  bool operator==(const PageRange& o) const {
    return kind == o.kind && (kind != PageRangeKind::FromTo || (from == o.from && to == o.to));
  }
};

// Auto: the first page the job prints decides portrait or landscape for the whole job.
enum class PrintOrientation { Portrait, Landscape, Auto };

// One input slot of a printer: its own name as the printer reports it and the Qt source
// that selects it.
struct PaperSourceInfo {
  QString name;
  QPrinter::PaperSource source = QPrinter::Auto;
  bool operator==(const PaperSourceInfo& o) const { return name == o.name && source == o.source; }
};

struct PrintSettings {
  QString printer_name = DEFAULT_PRINTER_NAME;
  int copies = 1;
  PageRange page_range;
  QPageSize paper_size = QPageSize(QPageSize::A4);  // invalid: none chosen
  // The chosen entry's text, and the source itself when the printer reported one: the job
  // selects by the source, since two sources may share a friendly name.
  QString paper_source = PAPER_SOURCE_AUTO;
  std::optional<PaperSourceInfo> paper_source_choice;
  PrintOrientation orientation = PrintOrientation::Portrait;
  bool auto_center = true;
  bool duplex = false;
  QPrinter::DuplexMode duplex_mode = QPrinter::DuplexLongSide;
  bool reverse = false;
};
