// Parsing of PaddleOCR layout results (JSON Lines) into page text and paragraph boxes in reading order.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

#include "core/json_file.h"
#include "ocr/cloud_ocr_types.h"

// Labels that never give text or boxes (besides any label ending in "_image").
extern const QStringList _LAYOUT_IGNORE_LABELS;

constexpr double PADDLEOCR_BLOCK_ORDER_NONE = 9999;

// A result whose parts have a shape the parser cannot read; the job reports it as EXCEPTION.
class PaddleOcrParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One paragraph: its text, its boxes (first box first), the service's smallest block order
// and its number in the order the block lists gave it.
struct PaddleLayoutRow {
  int index = 0;
  double order = PADDLEOCR_BLOCK_ORDER_NONE;
  QString text;
  std::vector<OcrPixelRect> boxes;  // (left, top, width, height); text unused
};

struct PaddleJsonlParse {
  QString text;
  bool empty_document = false;       // the download held nothing: the one parse failure
  QString error;                     // its message, "异步结果为空"
  std::vector<OcrPixelRect> rects;   // valid only without error
};

namespace paddleocr {

// The whole document. Throws PaddleOcrParseError on a result of an unreadable shape.
PaddleJsonlParse parse_async_jsonl(const QString& jsonl_text);

// The Markdown of one result: each non-empty markdown.text trimmed, joined with blank lines.
QString result_markdown(const OrderedJson& result);

// The output list of one result in reading order; empty when `result` is not an object.
std::vector<OcrPixelRect> extract_paragraph_rects_from_layout_result(const OrderedJson& result);

// The non-empty texts of that list, trimmed and joined with blank lines.
QString layout_plain_text_from_result(const OrderedJson& result);

// A block's text (first present, non-blank field, trimmed) and box (left, top, right, bottom).
QString layout_block_content(const OrderedJson& item);
std::optional<std::vector<double>> layout_block_bbox(const OrderedJson& item);

// Reading order: two columns (wide header rows first, then left, then right) or top to bottom.
std::vector<PaddleLayoutRow> visual_layout_sort(std::vector<PaddleLayoutRow> rows);

}  // namespace paddleocr
