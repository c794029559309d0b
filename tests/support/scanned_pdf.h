// Scans made from real documents: pages rendered to pictures and put back as a PDF without a
// text layer, as a scanner's PDF comes.
#pragma once

#include <QImage>
#include <QString>
#include <vector>

#include "convert/convert_image.h"
#include "core/page_renderer.h"
#include "core/pdfium.h"

// `pages` (0-based) of `source` at 150 dpi into `target`; empty when any step failed.
inline QString make_scanned_pdf(const QString& source, const std::vector<int>& pages, const QString& target) {
  const PdfiumOpenResult opened = open_pdfium_document_safe(source, 1);
  if (!opened.doc) return QString();
  std::vector<QImage> images;
  for (int p : pages) {
    PageRenderRequest r;
    r.handle = opened.doc;
    r.first_page = p;
    r.zoom = 150.0 / 72;
    PageRenderResult out = render_pages(r);
    if (!out.ok()) return QString();
    images.push_back(out.image);
  }
  return write_images_as_pdf(images, target, 150) ? target : QString();
}
