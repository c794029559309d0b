// A window for the page tools' tests: the OCR stand-in window with a page view to centre
// toasts on, a renderer that honours crops, and a desktop that records instead of opening.
#pragma once

#include <QImage>
#include <QStringList>
#include <QWidget>

#include <cmath>
#include <memory>
#include <vector>

#include "ocr/ocr_controller.h"
#include "ocr/ocr_window_fakes.h"
#include "platform/desktop_io.h"

// Draws a page (or only its crop) at the asked scale and rotation, recording each request.
struct RecordingRenderer {
  std::shared_ptr<std::vector<OcrPageRenderRequest>> requests = std::make_shared<std::vector<OcrPageRenderRequest>>();
  OcrPageRenderFunction function() const {
    auto seen = requests;
    return [seen](const OcrPageRenderRequest& r) {
      seen->push_back(r);
      std::shared_ptr<PdfiumDocument> handle = r.handle ? r.handle : (r.document ? r.document->handle() : nullptr);
      OcrPageRenderOutcome out;
      if (!handle) return out;
      auto page = handle->load_page(r.page_index, &out.error);
      if (!page) return out;
      PdfRenderOptions options;
      options.scale = r.scale;
      options.rotation = r.rotation;
      if (r.crop_pt) {
        options.crop = QRect(QPoint(static_cast<int>(std::floor(r.crop_pt->left() * r.scale)),
                                    static_cast<int>(std::floor(r.crop_pt->top() * r.scale))),
                             QPoint(static_cast<int>(std::ceil(r.crop_pt->right() * r.scale)) - 1,
                                    static_cast<int>(std::ceil(r.crop_pt->bottom() * r.scale)) - 1));
      }
      auto plan = plan_pdf_render(page->width(), page->height(), options, &out.error);
      if (!plan) return out;
      QImage image = allocate_pdf_render_image(*plan, &out.error);
      if (image.isNull() || !render_pdf_rows(*page, *plan, image, 0, plan->target.height(), &out.error)) return out;
      out.image = image;
      return out;
    };
  }
};

struct PageToolsWindow : FakeOcrWindow {
  std::unique_ptr<QWidget> page_view = std::make_unique<QWidget>();
  RecordingRenderer renderer;
  QWidget* get_current_pdf_widget() const override { return page_view.get(); }
  OcrPageRenderFunction ocr_page_renderer() const override { return renderer.function(); }
  // What the page view of every document shows.
  ViewState view;
  ViewState view_of(const PDFDocument&) const override { return view; }
};

struct RecordingDesktop {
  QStringList opened;
  QStringList clipboard_texts;
  std::vector<QImage> clipboard_images;
  DesktopIo io() {
    DesktopIo d;
    d.open_file = [this](const QString& p) {
      opened << p;
      return true;
    };
    d.set_clipboard_text = [this](const QString& t) { clipboard_texts << t; };
    d.set_clipboard_image = [this](const QImage& i) { clipboard_images.push_back(i); };
    return d;
  }
};
