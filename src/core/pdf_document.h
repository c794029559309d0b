// One open document: its PDFium handle, view state and lock; and the private-handle opener
// that worker threads use.
#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/pdfium.h"

class PDFViewer;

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
  // The shared handle; workers that render it keep a reference, so closing the tab never
  // frees a document a worker still reads.
  std::shared_ptr<PdfiumDocument> pdf;
  int current_page = 0;
  double zoom_level = 1.0;
  bool is_fit_to_height = true;
  bool is_fit_to_width = false;
  bool user_has_changed_zoom = false;
  bool is_dual_page_mode = false;
  bool is_continuous_page_mode = false;
  bool is_fullscreen = false;
  int rotation = 0;
  mutable std::recursive_mutex pdf_access_lock;
  PDFViewer* parent_viewer = nullptr;

  void set_loaded_path(const QString& path, bool is_temp = false);
  bool load_pdf();
  int get_page_count() const;
  void close();

  // A snapshot of the handle under pdf_access_lock (nullptr when not loaded).
  std::shared_ptr<PdfiumDocument> handle() const;
};

// Whether a temporary converted copy is a conversion-cache file that stays on disk when its
// document closes; `temp_root` is the private temporary folder. Sets *console_line.
bool is_conversion_cache_file(const QString& path, const QString& temp_root, QString* console_line = nullptr);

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
