// OCR cache records: the lenient readers of every stored form, the record builder, the
// source fingerprint, the export seed merge and the read-aloud text rule.
#pragma once

#include <QString>

#include <chrono>
#include <optional>
#include <vector>

#include "ocr/ocr_cache_types.h"
#include "ocr/ocr_config.h"

// Above these, cloud boxes are too many or too short to be paragraphs.
constexpr int OCR_ALIGN_MAX_PARAGRAPHS = 35;
constexpr int OCR_ALIGN_SHORT_PARAGRAPH_COUNT = 12;
constexpr double OCR_ALIGN_MIN_MEAN_CHARS = 6.0;

// Boxes to stored arrays [text, left, top, width, height] (numbers as decimal fractions);
// bare boxes get an empty text; boxes with numbers that are not finite are dropped.
OrderedJson serialize_word_rects_pixels_for_ocr_cache(const std::vector<OcrPixelRect>& word_rects_pixels);

// Stored arrays back to boxes: five or more elements keep their text, four are a bare box
// with empty text; anything else, or numbers that do not convert, is dropped.
std::vector<OcrPixelRect> deserialize_word_rects_pixels_from_ocr_cache(const OrderedJson& stored);

// Any stored entry (full record, short form t/w/h/cd, bare string, older text form, other
// value) read into text, boxes, img_h, coord_dpi and metadata.
OcrCacheEntry normalize_ocr_cache_entry(const OrderedJson& cached_data);

// The trimmed text of a stored entry; empty for none.
QString parse_ocr_cache_stored_text(const OrderedJson* cached_data);
QString parse_ocr_cache_stored_text(const OrderedJson& cached_data);

// A record: text, a copy of metadata, and the boxes with img_h (and coord_dpi when given and
// finite) only when at least one box converts and img_h is above 0.
OrderedJson build_ocr_cache_record(const QString& text, const OrderedJson& metadata = OrderedJson::object(),
                                   const std::vector<OcrPixelRect>& word_rects_pixels = {}, int img_h = 0,
                                   std::optional<double> coord_dpi = std::nullopt);

// Non-blank text, and at least one box when boxes are required.
bool ocr_cache_entry_usable(const OcrCacheEntry& entry, bool require_highlight_rects);

// Local time as ISO 8601 with microseconds and no zone; the fraction is left out when zero.
QString format_ocr_cache_time(std::chrono::system_clock::time_point when);

// The metadata of a new record, in the stored key order; the fingerprint, when given, last.
OrderedJson build_ocr_cache_metadata(int page_num, const QString& ocr_source, int dpi, bool column_detection,
                                     bool preserve_format, const QString& cached_time, const QString& stored_text,
                                     const std::optional<OcrSourceFingerprint>& fingerprint = std::nullopt);

// The fingerprint of a document: the size of the file at `filepath` and its page count;
// none when either is unknown.
std::optional<OcrSourceFingerprint> ocr_cache_source_fingerprint(const QString& filepath, int page_count);
std::optional<OcrSourceFingerprint> ocr_cache_source_fingerprint(qint64 file_size, int page_count);

// The fingerprint a stored record carries in its metadata; none for older records.
std::optional<OcrSourceFingerprint> ocr_cache_record_fingerprint(const OrderedJson& record);

// Whether a record may serve the document with `fingerprint`: records without a
// fingerprint, and any record when the document's fingerprint is unknown, do.
bool ocr_cache_record_matches_source(const OrderedJson& record,
                                     const std::optional<OcrSourceFingerprint>& fingerprint);

// A copy of `map` without the records made for another document of the same name.
OcrCacheMap ocr_cache_filter_for_source(const OcrCacheMap& map, const std::optional<OcrSourceFingerprint>& fingerprint);

// How recognised text is tidied for the cache (unless the raw format is kept): its spacing,
// with anything that looks like markup kept as the characters it is. Writers escape it.
QString format_recognised_text(const QString& text);

// The text stored for a result: trimmed; unless the raw format is kept, each line formatted
// with the lines kept. Records of one line (older files) read as they are.
QString ocr_cache_stored_text(const QString& text, bool preserve_format, const OcrTextFormatter& formatter);
// What of a result goes into the cache: the text as recognised, with its lines, when the
// result carries it, else its text.
const QString& ocr_result_text_to_store(const OcrPageResult& one);

// Adds an export page's result to the worker's seed (no highlight boxes, no file). Nothing
// without a seed, a path or a result, for a cache hit or for blank text.
void merge_ocr_page_into_cache_seed(OcrCacheMap* seed, const QString& ocr_cache_filepath, int page_num,
                                    const OcrPageResult* one, const OcrConfig& ocr_config,
                                    const QString& ocr_source = QStringLiteral("cloud"),
                                    const OcrTextFormatter& formatter = {},
                                    const std::optional<OcrSourceFingerprint>& fingerprint = std::nullopt,
                                    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// The text read-aloud speaks for a result with boxes: cloud paragraph texts joined by blank
// lines (formatted unless preserve_format), or the text unchanged for local results and for
// box sets that do not look like paragraphs.
QString ocr_playback_text_align_with_rects(const QString& text, const std::vector<OcrPixelRect>& word_rects_pixels,
                                           bool preserve_format = false,
                                           const QString& ocr_source = QStringLiteral("cloud"),
                                           const OcrTextFormatter& formatter = {});
