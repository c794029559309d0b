// The default OCR switch of a newly opened document.
#include "ocr/ocr_default_decision.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/console.h"
#include "core/job_runner.h"
#include "core/page_text.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"

namespace {

// Counts a character outside the basic plane as one, where QString::size() would count its two
// UTF-16 units.
int code_points(const QString& s) { return s.toUcs4().size(); }

}  // namespace

std::vector<int> _doc_text_layer_scan_page_indices(int page_count, int max_samples) {
  std::vector<int> out;
  if (page_count <= 0) return out;
  // A limit below 2 also takes this branch, because the division by max_samples - 1 further down
  // needs at least two samples.
  if (page_count <= max_samples || max_samples < 2) {
    for (int i = 0; i < page_count; ++i) out.push_back(i);
    return out;
  }
  for (int i = 0; i < max_samples; ++i) {
    // Rounded halves to even.
    const double exact = static_cast<double>(i) * (page_count - 1) / (max_samples - 1);
    // With 100 pages and 40 samples, i = 1 gives 99 / 39 = 2.54 and so index 3, and i = 39 gives
    // exactly 99.
    const int idx = std::min(page_count - 1, static_cast<int>(std::nearbyint(exact)));
    // The indices never fall as i grows, so comparing with the last one is enough to keep the list
    // free of repeats.
    if (out.empty() || out.back() != idx) out.push_back(idx);
  }
  return out;
}

bool _doc_has_text_layer(int page_count, const OcrPageTextReader& read) {
  const int n = std::min(OCR_DEFAULT_FRONT_PAGES, page_count);
  for (int i = 0; i < n; ++i) {
    const std::optional<QString> text = read(i);
    // The first failed read settles the rule, even if a later front page has text. The caller then
    // turns OCR on, whereas a failed read in the other two rules does not.
    if (!text) return false;
    if (!text->isEmpty()) return true;
  }
  return false;
}

bool _doc_front_pages_text_layer_uniform_charcount(int page_count, const OcrPageTextReader& read) {
  const int n = std::min(OCR_DEFAULT_FRONT_PAGES, page_count);
  if (n < 2) return false;
  // -1 means no length taken yet. It cannot clash with a real length, since empty pages leave the
  // loop before the comparison.
  int first = -1;
  for (int i = 0; i < n; ++i) {
    const std::optional<QString> text = read(i);
    if (!text) return false;
    const int len = code_points(*text);
    if (len == 0) return false;
    if (first < 0) first = len;
    if (len != first) return false;
  }
  return true;
}

bool _doc_sparse_text_layer(int page_count, const OcrPageTextReader& read) {
  const std::vector<int> samples = _doc_text_layer_scan_page_indices(page_count);
  if (samples.empty()) return false;
  int with_text = 0;
  for (int p : samples) {
    const std::optional<QString> text = read(p);
    if (!text) return false;
    if (!text->isEmpty()) ++with_text;
  }
  const double ratio = static_cast<double>(with_text) / samples.size();
  // With 40 samples, 19 pages with text give 0.475 and count as sparse; 20 give exactly 0.5 and do
  // not.
  if (ratio >= OCR_DEFAULT_SPARSE_RATIO) return false;
  console_print(QStringLiteral("📄 文本层稀疏：抽样 %1/%2 页有文字（%3%），默认开启OCR")
                    .arg(with_text)
                    .arg(samples.size())
                    .arg(static_cast<int>(std::nearbyint(ratio * 100))));
  return true;
}

bool _doc_should_default_enable_ocr_pdf(int page_count, const OcrPageTextReader& read) {
  // Each page is read at most once across the three rules.
  std::vector<std::optional<std::optional<QString>>> memo(static_cast<size_t>(std::max(0, page_count)));
  // The outer optional tells whether a page was read, the inner one what came back, so a failed
  // read is remembered too and not tried again. The lambda holds references to locals and must not
  // outlive this call.
  OcrPageTextReader cached = [&](int i) -> std::optional<QString> {
    if (i < 0 || i >= page_count) return std::nullopt;
    auto& slot = memo[static_cast<size_t>(i)];
    if (!slot) slot = read(i);
    return *slot;
  };
  // This rule is negated: it reports that text exists, while the next two report a reason to turn
  // OCR on.
  if (!_doc_has_text_layer(page_count, cached)) return true;
  if (_doc_front_pages_text_layer_uniform_charcount(page_count, cached)) return true;
  if (_doc_sparse_text_layer(page_count, cached)) return true;
  return false;
}

std::optional<QString> ocr_default_page_text(const PDFDocument& doc, int page_index) {
  try {
    // Also read on a job: the shared handle is used under the document's lock.
    std::lock_guard<std::recursive_mutex> doc_guard(doc.pdf_access_lock);
    const PageText text = page_text(doc, page_index);
    if (!text.ok()) return std::nullopt;
    return text.text_in_page_box().trimmed();
  } catch (...) {
    return std::nullopt;
  }
}

bool _doc_default_enable_ocr(const PDFDocument* pdf_doc, const QString& source_format, const CancelToken* cancel) {
  // A given format wins over the document's own, so "image" answers true even with a null
  // document.
  const QString format = !source_format.isEmpty() ? source_format : (pdf_doc ? pdf_doc->source_format : QString());
  if (format == QLatin1String("image")) return true;
  if (!pdf_doc || !pdf_doc->handle()) return false;
  const int pages = pdf_doc->get_page_count();
  return _doc_should_default_enable_ocr_pdf(pages, [pdf_doc, cancel](int i) {
    // Thrown outside ocr_default_page_text, whose catch-all would otherwise turn the cancellation
    // into an ordinary read failure.
    if (cancel && cancel->cancelled()) throw JobCancelled();
    return ocr_default_page_text(*pdf_doc, i);
  });
}
