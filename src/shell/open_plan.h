// How a path is opened: its format, the converter that makes the PDF, the cache looked in
// first, who owns the loaded copy and the texts of the road; and the work of an opening that
// runs on a job (look-up, conversion in the child, loading, one repair or re-conversion).
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "convert/conversion_cache.h"
#include "convert/conversion_child.h"
#include "core/pdf_document.h"

enum class DocumentFormat { Pdf, Epub, Markdown, Mupdf, Image, Unsupported };

// The document's source_format: "pdf", "epub", "md", "mupdf", "image" ("pdf" for Unsupported).
QString document_format_name(DocumentFormat format);

// Where an earlier conversion of the source is looked for before converting.
enum class CacheLookup { None, Epub, Mupdf, MarkdownStory, RepairedPdf };

struct OpenPlan {
  QString filepath;  // absolute
  DocumentFormat format = DocumentFormat::Unsupported;
  // Nothing for a PDF: PDFium reads the file itself (a refused PDF gets one repair).
  std::optional<ConversionJobKind> converter;
  bool needs_mupdf = false;
  QString missing_mupdf_text;  // shown under "缺少依赖" when MuPDF is missing
  CacheLookup cache = CacheLookup::None;
  bool utf8_copy_first = false;  // a text file is re-encoded to UTF-8 before its conversion
  // Who owns the converted copy: Kept (a cache file, as its name says) or Temporary.
  LoadedCopy copy = LoadedCopy::Source;
  // The progress window; no window when the title is empty.
  QString progress_label;
  QString progress_title;
  QString failure_title;
  QString failure_prefix;
};

// The plan for `filepath` (made absolute). Pure: nothing is read.
OpenPlan plan_open(const QString& filepath);
// The plan of the one repair of a PDF that PDFium refuses.
OpenPlan repair_plan(const OpenPlan& pdf_plan);
// Who owns a copy the plan's converter (or its cache) answered with.
CopyOwnership copy_ownership(const OpenPlan& plan, const QString& copy_path);

// How an opening's work ended.
enum class OpenOutcomeKind {
  Opened,
  ConversionFailed,  // the converter's message: failure_title, failure_prefix + error
  Unopenable,        // PDFium refused the document (after the repair, for a PDF)
  Error,             // the work itself failed (error holds the reason)
  Cancelled,
};

struct OpenOutcome {
  OpenOutcomeKind kind = OpenOutcomeKind::Unopenable;
  std::shared_ptr<PDFDocument> document;  // loaded, for Opened
  QString error;                          // the converter's, for ConversionFailed; the reason, for Error
};

// What the opening's work calls outside: the converter in its child, the cache look-ups and
// the UTF-8 copy of a text (tests replace them).
struct OpenWorkServices {
  std::function<ConversionResult(const ConversionRequest&, ConversionProgress*)> convert;
  std::function<std::optional<QString>(CacheLookup, const QString& source)> look_up;
  std::function<QString(const QString& txt_path)> utf8_copy;
};
OpenWorkServices default_open_work_services();

// The opening's work, for a job thread: the UTF-8 copy of a text, the cache look-up, the
// conversion (reporting to `progress`, which also answers whether to stop), the load of the
// PDF; a damaged cache file is removed and converted once more, a refused PDF repaired once.
OpenOutcome run_open_work(const OpenPlan& plan, double xps_dpi, ConversionProgress& progress,
                          const OpenWorkServices& services = default_open_work_services());
