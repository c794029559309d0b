// Page pictures for printing (see print_render.h).
#include "print/print_render.h"

#include "core/pdf_document.h"
#include "core/pdfium.h"

PrintPageImage _render_page_for_print(const std::shared_ptr<PDFDocument>& document, int page_index, double scale,
                                      int rotation) {
  PrintPageImage result;
  const std::shared_ptr<PdfiumDocument> doc = document ? document->handle() : nullptr;
  if (!doc) {
    result.error = PrintRenderErrorKind::NoDocument;
    result.message = QStringLiteral("文档未打开");
    return result;
  }
  if (page_index < 0 || page_index >= doc->page_count()) {
    result.error = PrintRenderErrorKind::PageUnavailable;
    result.message = QStringLiteral("页码 %1 不存在").arg(page_index + 1);
    return result;
  }
  PdfRenderOptions options;
  options.scale = scale;
  options.rotation = rotation;
  options.printing = true;
  QString error;
  result.image = render_pdf_page(*doc, page_index, options, &error);
  if (result.image.isNull()) {
    result.error = PrintRenderErrorKind::RenderFailed;
    result.message = error.isEmpty() ? QStringLiteral("渲染失败") : error;
  }
  return result;
}
