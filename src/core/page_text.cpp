// A page's text layer, and the rectangles of a run of its characters.
#include "core/page_text.h"

#include <algorithm>
#include <limits>

#include "core/pdf_document.h"
#include "core/pdfium_optional.h"

PageText page_text(const PDFDocument& document, int page) { return page_text(document.handle(), page); }

PageText page_text(const std::shared_ptr<PdfiumDocument>& handle, int page) {
  PageText out;
  if (!handle) {
    out.message_ = QStringLiteral("文档未打开");
    return out;
  }
  QString error;
  std::unique_ptr<PdfiumPage> loaded = handle->load_page(page, &error);
  if (!loaded) {
    out.error_ = PageTextError::PageLoadFailed;
    out.message_ = error.isEmpty() ? QStringLiteral("无法加载页面") : error;
    return out;
  }
  std::unique_ptr<PdfiumTextPage> text = loaded->text_page();
  if (!text) {
    out.error_ = PageTextError::NoTextLayer;
    out.message_ = QStringLiteral("页面没有文字层");
    return out;
  }
  out.error_ = PageTextError::None;
  out.count_ = text->char_count();
  out.page_ = std::move(loaded);
  out.text_ = std::move(text);
  return out;
}

PageText page_text_as_shown(const std::shared_ptr<PdfiumDocument>& handle, int page) {
  PageText own = page_text(handle, page);
  if (!own.ok() || !own.text().trimmed().isEmpty()) return own;
  const PdfiumPageFlattenFn flatten = pdfium_page_flatten();
  if (!flatten) return own;
  {
    RenderLockGuard hold(_PDFIUM_GLOBAL_LOCK);
    FPDF_PAGE raw = own.page_->raw();
    if (pdfium_api()->FPDFPage_GetAnnotCount(raw) <= 0) return own;
    if (flatten(raw, OLVEN_FLAT_NORMALDISPLAY) != OLVEN_FLATTEN_SUCCESS) return own;
  }
  // The flattened page is parsed again when it is loaded next.
  own = PageText();
  return page_text(handle, page);
}

QString PageText::text() const { return text_ ? text_->text() : QString(); }

QString PageText::raw_text() const { return text_ ? text_->text_range(0, count_) : QString(); }

bool PageText::append_char_boxes(std::vector<float>* out) const {
  if (!text_) return count_ == 0;
  const size_t start = out->size();
  out->reserve(start + 4 * static_cast<size_t>(count_));
  RenderLockGuard hold(_PDFIUM_GLOBAL_LOCK);
  for (int i = 0; i < count_; ++i) {
    const std::optional<PdfRect> box = text_->char_box(i);
    if (!box) {
      out->insert(out->end(), 4, std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    for (const double v : {box->l, box->b, box->r, box->t}) {
      const float f = static_cast<float>(v);
      if (static_cast<double>(f) != v) {
        out->resize(start);
        return false;
      }
      out->push_back(f);
    }
  }
  return true;
}

QString PageText::text_in_page_box() const {
  if (!text_) return QString();
  return text_->bounded_text(PdfRect{0, 0, page_->width(), page_->height()});
}

int PageText::char_count() const { return count_; }

std::optional<PdfRect> PageText::char_box(int index) const {
  return text_ ? text_->char_box(index) : std::nullopt;
}

std::optional<std::pair<int, int>> PageText::find_from(const QString& needle, int start) const {
  if (!text_) return std::nullopt;
  const std::optional<PdfiumTextPage::Match> m = text_->find_first(needle, start);
  if (!m) return std::nullopt;
  return std::make_pair(m->start, m->count);
}

QVector<PdfiumTextPage::Match> PageText::find_all(const QString& needle) const {
  return text_ ? text_->find_all(needle) : QVector<PdfiumTextPage::Match>();
}

QVector<PdfRect> text_range_boxes(const TextLayer& layer, int first, int count) {
  QVector<PdfRect> boxes;
  const int stop = std::min(first + count, layer.char_count());
  for (int i = std::max(0, first); i < stop; ++i) {
    if (const std::optional<PdfRect> box = layer.char_box(i)) boxes.push_back(*box);
  }
  return boxes;
}

std::optional<PdfRect> pdf_rects_union(const QVector<PdfRect>& rects) {
  if (rects.isEmpty()) return std::nullopt;
  PdfRect u = rects.front();
  for (const PdfRect& r : rects) {
    u.l = std::min(u.l, r.l);
    u.b = std::min(u.b, r.b);
    u.r = std::max(u.r, r.r);
    u.t = std::max(u.t, r.t);
  }
  return u;
}
