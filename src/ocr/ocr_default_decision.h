// Whether a newly opened document starts with OCR on: image sources always, PDFs without a
// usable text layer (none on the front pages, the same placeholder on each, or mostly empty).
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

class CancelToken;
class PDFDocument;

// Front pages read by the first two rules, and the most pages the sparse rule samples.
constexpr int OCR_DEFAULT_FRONT_PAGES = 4;
constexpr int OCR_DEFAULT_MAX_SAMPLES = 40;
// Below this share of sampled pages with text, the text layer counts as sparse.
constexpr double OCR_DEFAULT_SPARSE_RATIO = 0.5;

// A page's text-layer text, trimmed; nothing when it cannot be read.
using OcrPageTextReader = std::function<std::optional<QString>(int page_index)>;

// All pages when n <= 40; else round(i (n - 1) / 39) for i = 0..39, capped at n - 1, without
// repeats, ascending (first and last page always among them).
std::vector<int> _doc_text_layer_scan_page_indices(int page_count, int max_samples = OCR_DEFAULT_MAX_SAMPLES);

// Rule 1: some of the first min(4, n) pages has text. A read failure counts as no text layer.
bool _doc_has_text_layer(int page_count, const OcrPageTextReader& read);
// Rule 2: n = min(4, page count) >= 2 and pages 0..n-1 all have the same non-zero length in
// code points. A read failure counts as not uniform.
bool _doc_front_pages_text_layer_uniform_charcount(int page_count, const OcrPageTextReader& read);
// Rule 3: fewer than half of the sampled pages have text (a console line then says so). A
// read failure counts as not sparse.
bool _doc_sparse_text_layer(int page_count, const OcrPageTextReader& read);
// The three rules in order, first match wins.
bool _doc_should_default_enable_ocr_pdf(int page_count, const OcrPageTextReader& read);

// The text of a page of the document's shared handle within the page's bounds, trimmed.
std::optional<QString> ocr_default_page_text(const PDFDocument& doc, int page_index);

// "image" (the given format, else the document's) is on; a document with a PDFium handle
// follows the PDF rules; anything else is off.
// A job's `cancel` stops the page reads (JobCancelled).
bool _doc_default_enable_ocr(const PDFDocument* pdf_doc, const QString& source_format,
                             const CancelToken* cancel = nullptr);
