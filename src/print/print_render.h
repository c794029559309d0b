// The one place printing gets a picture of a page: the print job and the dialog's preview
// both come through here.
#pragma once

#include <QImage>
#include <QString>

#include <memory>

class PDFDocument;

// Why a page picture could not be made.
enum class PrintRenderErrorKind { None, NoDocument, PageUnavailable, RenderFailed };

struct PrintPageImage {
  QImage image;  // null on failure
  PrintRenderErrorKind error = PrintRenderErrorKind::None;
  QString message;  // for people
  bool ok() const { return error == PrintRenderErrorKind::None; }
};

// Renders one page of the document, as it stands in the file turned by `rotation` degrees, at
// `scale` pixels per point (already limited by the overflow guard) with the printing flag.
// Takes the locks inside; GUI thread.
PrintPageImage _render_page_for_print(const std::shared_ptr<PDFDocument>& doc, int page_index, double scale,
                                      int rotation);
