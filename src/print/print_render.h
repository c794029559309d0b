// The one place printing gets a picture of a page: the print job and the dialog's preview
// both come through here.
#pragma once

#include <QImage>
#include <QString>

class PdfiumDocument;

// Why a page picture could not be made.
enum class PrintRenderErrorKind { None, NoDocument, PageUnavailable, RenderFailed };

struct PrintPageImage {
  QImage image;  // null on failure
  PrintRenderErrorKind error = PrintRenderErrorKind::None;
  QString message;  // for people
  bool ok() const { return error == PrintRenderErrorKind::None; }
};

// Renders one page, as it stands in the file turned by `rotation` degrees, at `scale` pixels
// per point (already limited by the overflow guard) with the printing flag. Takes the PDFium
// lock inside; GUI thread.
PrintPageImage _render_page_for_print(const PdfiumDocument* doc, int page_index, double scale, int rotation);
