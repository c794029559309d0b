// A stand-in main window for the OCR controller's tests: tabs of documents, message boxes,
// the cloud session and a page renderer made from the PDFium wrapper (the view's renderer
// lies above OCR).
#pragma once

#include <QFileInfo>
#include <QImage>

#include <atomic>
#include <memory>
#include <vector>

#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "ocr/ocr_context.h"
#include "ocr/ocr_page_source.h"
#include "support/fake_user_prompts.h"

// Changes a controller's settings in memory, as the settings dialog does.
template <class Controller, class Change>
void change_settings(Controller& controller, Change change) {
  auto values = controller.settings();
  change(values);
  controller.set_settings(values);
}

// Draws the page at the asked scale and rotation, as the page renderer would.
inline OcrPageRenderOutcome render_page_with_pdfium(const OcrPageRenderRequest& r) {
  std::shared_ptr<PdfiumDocument> handle = r.handle ? r.handle : (r.document ? r.document->handle() : nullptr);
  OcrPageRenderOutcome out;
  if (!handle) {
    out.error = "文档未打开";
    return out;
  }
  auto page = handle->load_page(r.page_index, &out.error);
  if (!page) return out;
  PdfRenderOptions options;
  options.scale = r.scale;
  options.rotation = r.rotation;
  auto plan = plan_pdf_render(page->width(), page->height(), options, &out.error);
  if (!plan) return out;
  QImage image = allocate_pdf_render_image(*plan, &out.error);
  if (image.isNull() || !render_pdf_rows(*page, *plan, image, 0, plan->target.height(), &out.error)) return out;
  out.image = image;
  return out;
}

struct FakeOcrWindow : OcrContext, FakeUserPrompts {
  UserPrompts& prompts() override { return *this; }
  std::vector<std::shared_ptr<PDFDocument>> docs;
  size_t current = 0;
  bool logged_in = false;
  CloudOcrCredentials credentials;
  int rerenders = 0;
  int tts_releases = 0;
  std::shared_ptr<std::atomic<int>> renders = std::make_shared<std::atomic<int>>(0);

  PDFDocument* open(const QString& path, const QString& format = QStringLiteral("pdf")) {
    auto doc = std::make_shared<PDFDocument>(QFileInfo(path).absoluteFilePath(), format);
    EXPECT_TRUE(doc->load_pdf()) << path.toStdString();
    docs.push_back(doc);
    current = docs.size() - 1;
    return doc.get();
  }
  PDFDocument* current_document() const override { return docs.empty() ? nullptr : docs[current].get(); }
  PDFDocument* document_for_path(const QString& filepath) const override {
    for (const auto& d : docs)
      if (d->filepath == filepath) return d.get();
    return nullptr;
  }
  QList<PDFDocument*> open_documents() const override {
    QList<PDFDocument*> out;
    for (const auto& d : docs) out << d.get();
    return out;
  }
  bool is_cloud_logged_in() const override { return logged_in; }
  CloudOcrCredentials cloud_credentials() const override { return credentials; }
  OcrPageRenderFunction ocr_page_renderer() const override {
    auto count = renders;
    return [count](const OcrPageRenderRequest& r) {
      ++*count;
      return render_page_with_pdfium(r);
    };
  }
  void rerender_current_page() override { ++rerenders; }
  void release_tts_system() override { ++tts_releases; }
};
