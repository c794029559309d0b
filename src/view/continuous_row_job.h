// One row of the continuous strip rendered off the GUI thread: the request value the strip
// copies out, the result value it takes back, and the job body (memory back-off, fit to the
// cell). The job touches no widget and no pixmap.
#pragma once

#include <QImage>
#include <QSize>

#include <functional>
#include <memory>

#include "core/job_runner.h"
#include "view/continuous_layout.h"

class PDFDocument;

// The kind the strip's row jobs run under.
constexpr JobKind CONTINUOUS_ROW_JOB_KIND = JobKind::Other;
// Row jobs running at once: PDFium draws one page at a time anyway, and one job keeps the
// order nearest-first.
constexpr int CONTINUOUS_MAX_ROW_JOBS = 1;

struct ContinuousRowRequest {
  std::shared_ptr<PDFDocument> document;  // kept alive by the job
  int row = 0;
  int first_page = 0;  // dual view: the left page of the pair
  bool dual = false;
  int rotation = 0;
  double start_scale = 1.0;  // the first try's scale: the zoom, held within the paged caps
  QSize cell;                // the row's fixed size in the strip
  ContinuousLayoutKey layout_key;
  // Called on the job's thread before every try with (row, scale); true fails the try for
  // lack of memory (tests).
  std::function<bool(int, double)> try_hook;
};

// How a row job ended.
enum class ContinuousRowOutcome {
  Image,        // `image` goes into the label
  Placeholder,  // the scale fell below the least one: the white placeholder
  Unchanged,    // every try failed: the label keeps what it shows
};

struct ContinuousRowResult {
  int row = 0;
  ContinuousLayoutKey layout_key;
  ContinuousRowOutcome outcome = ContinuousRowOutcome::Unchanged;
  QImage image;                  // fitted to the cell, unless it is drawn stretched
  bool scaled_contents = false;  // the label stretches the image into the cell as it paints
  bool reduced = false;          // a failed allocation lowered the scale: the upgrade queue tries again
  int pdfium_renders = 0;
};

// The job body (any thread): up to CONTINUOUS_MAX_RENDER_TRIES tries from the start scale,
// halving it after each lack of memory. Any other failure throws JobError with the message;
// a set token throws JobCancelled.
ContinuousRowResult render_continuous_row_job(const ContinuousRowRequest& request, const CancelToken& token);
