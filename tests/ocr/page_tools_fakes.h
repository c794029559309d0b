// A window for the page tools' tests: the OCR stand-in window with a page view to centre
// toasts on, a renderer that records its requests, and a desktop that records instead of
// opening.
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

// The one page renderer, recording each request.
struct RecordingRenderer {
  std::shared_ptr<std::vector<PageRenderRequest>> requests = std::make_shared<std::vector<PageRenderRequest>>();
  OcrPageRenderer function() const {
    auto seen = requests;
    return [seen](const PageRenderRequest& r) {
      seen->push_back(r);
      return render_pages(r);
    };
  }
};

struct PageToolsWindow : FakeOcrWindow {
  std::unique_ptr<QWidget> page_view = std::make_unique<QWidget>();
  RecordingRenderer renderer;
  QWidget* get_current_pdf_widget() const override { return page_view.get(); }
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
