// One open document: its PDFium handle, the session values read once at open and its lock;
// and the private-handle opener that worker threads use.
#pragma once

#include <QSizeF>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/pdfium.h"

// What the GUI needs to know of an open document without asking PDFium: read once at open.
struct DocumentSession {
  int page_count = 0;
  std::vector<QSizeF> page_sizes;  // unrotated points, by page; (NaN, NaN) where unreadable
};

// What becomes of the file a document is loaded from when the document closes; the opener
// decides it, the document only carries it out.
enum class LoadedCopy {
  Source,     // the user's own file: never touched
  Temporary,  // a copy made for this document: deleted on close
  Kept,       // a copy that outlives the document (a conversion cache): left on disk
};

class PDFDocument {
 public:
  explicit PDFDocument(const QString& filepath, const QString& source_format = QStringLiteral("pdf"),
                       const QString& display_name = QString());
  ~PDFDocument();
  PDFDocument(const PDFDocument&) = delete;
  PDFDocument& operator=(const PDFDocument&) = delete;

  QString filepath;
  QString display_name;
  QString filename;
  QString source_format;
  QString loaded_path;
  std::optional<QString> temp_loaded_path;
  // Held by a render while PDFium draws one of its pages (taken before the PDFium lock);
  // the GUI's questions below never take it.
  mutable std::recursive_mutex pdf_access_lock;

  // `keep_note` is the console line for a Kept copy when the document closes.
  void set_loaded_path(const QString& path, LoadedCopy copy = LoadedCopy::Source, const QString& keep_note = QString());
  LoadedCopy loaded_copy() const { return loaded_copy_; }
  bool load_pdf();
  // The page count read at open (0 when not loaded). Never waits for a render.
  int get_page_count() const;
  void close();

  // The shared handle (nullptr when not loaded); workers that render it keep a reference,
  // so closing the tab never frees a document a worker still reads. Never waits for a render.
  std::shared_ptr<PdfiumDocument> handle() const;
  // Whether a document with at least one page is loaded.
  bool is_open() const { return get_page_count() > 0; }
  // The session values (an empty session when not loaded).
  std::shared_ptr<const DocumentSession> session() const;
  // A page's unrotated size in points from the session; nullopt for a bad index or an
  // unreadable size.
  std::optional<QSizeF> page_size(int index) const;

 private:
  // Guards only the two pointers below: held for a copy, never during PDFium work.
  mutable std::mutex slot_mutex_;
  std::shared_ptr<PdfiumDocument> pdf_;
  std::shared_ptr<const DocumentSession> session_;
  LoadedCopy loaded_copy_ = LoadedCopy::Source;
  QString keep_note_;
};

// Whether `path` lies inside `folder` (compared by path components, not by text prefix).
bool path_is_inside(const QString& path, const QString& folder);

struct PdfiumOpenResult {
  std::shared_ptr<PdfiumDocument> doc;
  QString error;  // the last try's failure when doc is null
  PdfOpenErrorKind kind = PdfOpenErrorKind::None;  // and its kind
  int tries = 0;
};

// Whether a failed open is worth another try: every load error PDFium itself reports (a file
// another thread is still writing reads as damaged or missing); never a failure before or
// outside PDFium.
bool pdf_open_error_is_transient(PdfOpenErrorKind kind);

// Opens a private handle for a worker thread: up to `retries` tries (at least 1), pausing
// base_delay × (failed try number) seconds between them, going on only while the failure is
// transient. `sleeper` and `opener` replace the pause and PDFium for tests; an opener that
// fails without naming a kind counts as an Unknown PDFium failure.
using PdfiumSleeper = std::function<void(double seconds)>;
using PdfiumOpener =
    std::function<std::shared_ptr<PdfiumDocument>(const QString& abs_path, QString* error, PdfOpenErrorKind* kind)>;
PdfiumOpenResult open_pdfium_document_safe(const QString& pdf_path, int retries = 4, double base_delay = 0.2,
                                           const PdfiumSleeper& sleeper = {}, const PdfiumOpener& opener = {});
