// The one place printing gets a picture of a page: the print job and the dialog's preview
// both come through here, both on the job runner.
#pragma once

#include <QImage>
#include <QString>

#include <memory>

#include "core/job_runner.h"

class PDFDocument;
class PdfiumDocument;

// Why a page picture could not be made.
enum class PrintRenderErrorKind { None, NoDocument, PageUnavailable, RenderFailed, Cancelled };

struct PrintPageImage {
  QImage image;  // null on failure
  PrintRenderErrorKind error = PrintRenderErrorKind::None;
  QString message;  // for people
  bool ok() const { return error == PrintRenderErrorKind::None; }
};

// Where the page comes from: the tab's document (its lock is taken around PDFium), or a
// handle of the caller's own.
struct PrintRenderSource {
  std::shared_ptr<PDFDocument> document;
  std::shared_ptr<PdfiumDocument> handle;
};

// Renders one page, as it stands in the file turned by `rotation` degrees, at `scale` pixels
// per point (already limited by the overflow guard) with the printing flag. Takes the locks
// inside, in short slices so the GUI thread's own renders get their turn; any thread.
PrintPageImage _render_page_for_print(const PrintRenderSource& source, int page_index, double scale, int rotation,
                                      const CancelToken& cancel = CancelToken());
