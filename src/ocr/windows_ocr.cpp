// Local page recognition through the local OCR engine, and the render scales that feed it.
#include "ocr/windows_ocr.h"
#include "text/text_normalize.h"
#include "core/render_scale.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/capabilities.h"
#include "core/console.h"
#include "core/image_ops.h"
#include "core/job_cancel.h"
#include "core/job_runner.h"
#include "core/pdfium.h"
#include "core/rounding.h"

namespace {

// Recognises a page picture with the local engine and returns its text and word boxes in the
// picture's own pixels. The picture may first get more contrast and be cut into columns; each
// piece is resized to what the engine accepts, recognised, and its boxes are mapped back through
// the resize and the column offset. The text is rebuilt from the engine's lines rather than taken
// as given. The functions at the end choose the scale at which a page is rendered for this,
// bounded by the engine's largest side, the bitmap limit and the resolution of the page's own
// picture.
bool is_ascii_alnum(QChar c) {
  const ushort u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// Counts a surrogate pair as one, so the continuation limit measures characters, not UTF-16 units.
int code_point_count(const QString& s) {
  int n = 0;
  for (int i = 0; i < s.size(); ++i) {
    if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) ++i;
    ++n;
  }
  return n;
}

// Gives 0 for an empty string and an unpaired surrogate as its own value.
uint first_code_point(const QString& s) {
  if (s.isEmpty()) return 0;
  if (s[0].isHighSurrogate() && s.size() > 1 && s[1].isLowSurrogate()) return QChar::surrogateToUcs4(s[0], s[1]);
  return s[0].unicode();
}

struct RebuildWord {
  double x, y, w, h;
  QString text;
};

// One engine line while its text is rebuilt. `center` is the mean of its words' vertical centres,
// so a skewed line is placed by its middle and not by its first word.
struct Row {
  int block = 0;
  double center = 0;
  double center_sum = 0;
  std::vector<RebuildWord> words;
};

// One row per line of the engine: it knows which words share a line even where a skewed
// line drifts across the height of its neighbours, which regrouping the words by height
// cannot tell apart.
QString rebuild_text(const std::vector<LocalOcrLine>& lines, bool merge_continuation_lines) {
  std::vector<Row> rows;
  for (const LocalOcrLine& line : lines) {
    Row row;
    row.block = line.block;
    for (const LocalOcrWord& word : line.words) {
      const QString t = word.text.trimmed();
      if (t.isEmpty()) continue;
      const LocalOcrRect& r = word.bounding_rect;
      row.words.push_back(RebuildWord{r.x, r.y, r.width, r.height, t});
      row.center_sum += r.height != 0 ? r.y + r.height / 2.0 : r.y;
    }
    // Lines holding only blank words are dropped here, which also keeps the count in the division
    // below above zero.
    if (row.words.empty()) continue;
    row.center = row.center_sum / static_cast<double>(row.words.size());
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return QString();
  // Rows by height within each of the engine's blocks, the blocks in the engine's order: an
  // engine that finds the columns itself hands them over one after the other.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.block < b.block || (a.block == b.block && a.center < b.center); });

  QStringList row_texts;
  for (Row& row : rows) {
    std::stable_sort(row.words.begin(), row.words.end(),
                     [](const RebuildWord& a, const RebuildWord& b) { return a.x < b.x; });
    QString text;
    for (const RebuildWord& w : row.words) {
      // The check gets the whole row so far, not just the word before. After "Fig" and ".", the
      // row "Fig." contains Latin letters, so "The" gets its space; judged against "." alone it
      // would not.
      if (!text.isEmpty() && _windows_ocr_words_need_space(text, w.text)) text += QLatin1Char(' ');
      text += w.text;
    }
    text = text.trimmed();
    if (!text.isEmpty()) row_texts << text;
  }

  if (!merge_continuation_lines) return row_texts.join(QLatin1Char('\n')).trimmed();

  QStringList merged;
  for (const QString& row : row_texts) {
    if (!merged.isEmpty()) {
      // A row is joined to the one above when it starts with punctuation, or when it is short, no
      // list item itself, and follows a list item. "1、打开" and then "文件" become "1、打开文件". The
      // comparison uses the merged row, so several short rows can follow the same item. No space
      // is put between the parts.
      const bool punct_start = _windows_ocr_is_punct_or_symbol(first_code_point(row));
      const bool continuation = code_point_count(row) <= WINDOWS_OCR_CONTINUATION_MAX_CHARS &&
                                !_windows_ocr_is_list_item(row) && _windows_ocr_is_list_item(merged.back());
      if (punct_start || continuation) {
        merged.back() = (merged.back() + row).trimmed();
        continue;
      }
    }
    merged << row;
  }
  return merged.join(QLatin1Char('\n')).trimmed();
}

// Throws instead of returning null, so callers may use the engine without a check.
std::unique_ptr<LocalOcrEngine> create_engine() {
  std::unique_ptr<LocalOcrEngine> engine = local_ocr_try_create_from_user_profile_languages();
  if (!engine) throw std::runtime_error("no OCR engine for the user's languages");
  return engine;
}

// Qt gives a new picture a default resolution, so that value is taken to mean that none was set. A
// picture that really has the default counts as unknown too.
bool resolution_known(const QImage& image) {
  return image.dotsPerMeterX() != QImage(1, 1, QImage::Format_RGB32).dotsPerMeterX();
}

// A picture made from `from` keeps its resolution, scaled by `factor` when it was resized.
QImage with_resolution_of(QImage to, const QImage& from, double factor = 1.0) {
  // Scaling the density with the pixels keeps the physical size: 11811 dots per metre at half the
  // width becomes 5906.
  if (!to.isNull() && resolution_known(from)) {
    to.setDotsPerMeterX(static_cast<int>(std::lround(from.dotsPerMeterX() * factor)));
    to.setDotsPerMeterY(static_cast<int>(std::lround(from.dotsPerMeterY() * factor)));
  }
  return to;
}

WindowsOcrOutput run_impl(LocalOcrEngine& engine, const QImage& image, bool merge_continuation_lines) {
  LocalOcrBitmap bitmap = LocalOcrBitmap::from_image(image);
  if (bitmap.is_null()) throw std::runtime_error("the image cannot be converted for the engine");
  LocalOcrResult result;
  try {
    result = engine.recognize(std::move(bitmap));
  } catch (const std::exception&) {
    // The engine stops with an error when its job is cancelled: that is the job's end, not
    // the engine's failure.
    if (current_job_cancelled() || current_job_stopping_for_exit()) throw WindowsOcrCancelled();
    throw;
  }
  WindowsOcrOutput out;
  // Set before the early return, so a caller still learns the turn when nothing was read.
  out.upright_turn = result.upright_turn;
  if (result.lines.empty() && result.text.isEmpty()) return out;

  // The boxes are in the picture as given; its lines are ordered as the page reads upright.
  std::vector<LocalOcrLine> upright = result.lines;
  if (result.upright_turn != 0) {
    // A turn by 90 or 270 swaps the sides. For a 1000x1400 picture and a turn of 90, the upright
    // page is 1400x1000, and the boxes are mapped with the opposite turn, 270. Only the copy is
    // changed.
    const bool quarter = result.upright_turn != 180;
    const double tw = quarter ? image.height() : image.width(), th = quarter ? image.width() : image.height();
    for (LocalOcrLine& line : upright)
      for (LocalOcrWord& w : line.words)
        w.bounding_rect = local_ocr_rect_before_turn(w.bounding_rect, (360 - result.upright_turn) % 360, tw, th);
  }
  out.text = _build_windows_ocr_text_from_lines(upright, merge_continuation_lines);
  // The rebuilt text is empty when the lines hold no words or rebuilding failed; the engine's own
  // text then stands in.
  if (out.text.isEmpty()) out.text = result.text;
  try {
    // Taken from the untouched lines, because callers expect boxes in the picture they passed in,
    // not in the upright one.
    for (const LocalOcrLine& line : result.lines)
      for (const LocalOcrWord& w : line.words)
        out.rects.push_back(OcrPixelRect{w.text, w.bounding_rect.x, w.bounding_rect.y, w.bounding_rect.width,
                                         w.bounding_rect.height});
  } catch (const std::exception& e) {
    console_print(QStringLiteral(" Windows OCR 词框解析: %1").arg(QString::fromUtf8(e.what())));
  }
  return out;
}

// Brings a picture to a size the engine takes, recognises it and returns boxes in the original's
// pixels, so callers need not know whether a resize took place.
WindowsOcrOutput run_with_resize(LocalOcrEngine& engine, const QImage& image, bool merge_continuation_lines) {
  const int w = image.width();
  const int h = image.height();
  const std::optional<QSize> target = _windows_ocr_resize_target(w, h, _get_windows_ocr_max_dimension());
  if (!target) return run_impl(engine, image, merge_continuation_lines);

  const QImage resized = with_resolution_of(lanczos_resize(image, target->width(), target->height()), image,
                                            static_cast<double>(target->width()) / std::max(1, w));
  if (resized.isNull()) throw std::runtime_error("resizing the image failed");
  WindowsOcrOutput out = run_impl(engine, resized, merge_continuation_lines);
  if (out.rects.isEmpty()) return WindowsOcrOutput{out.text, {}, out.upright_turn};
  // Each axis has its own factor, because the target's sides were rounded down separately. For a
  // 4000x2000 picture read at 2000x1000 both are 2, and a box at left 100 moves to 200.
  const double fx = static_cast<double>(w) / target->width();
  const double fy = static_cast<double>(h) / target->height();
  for (OcrPixelRect& r : out.rects) {
    r.left *= fx;
    r.width *= fx;
    r.top *= fy;
    r.height *= fy;
  }
  return out;
}

QString inner_boundaries_text(const std::vector<int>& bounds) {
  QStringList parts;
  // Leaves out the page's two edges: [0, 500, 1000] prints as "[500]". Writing the test as i + 1 <
  // size avoids an unsigned wrap on an empty list.
  for (size_t i = 1; i + 1 < bounds.size(); ++i) parts << QString::number(bounds[i]);
  return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Only a size that is not finite counts as unreadable; zero passes through, and the scale
// functions raise it to a tiny positive value before dividing.
std::optional<QSizeF> readable_page_size(const PdfiumPage& page) {
  const double w = page.width();
  const double h = page.height();
  if (!std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  return QSizeF(w, h);
}

}  // namespace

// Picks the preparation the engine asks for, then reads the page by columns or as a whole. One
// engine serves all the columns. Errors and cancellation pass to the caller.
WindowsOcrOutput _recognize_page_image(const QImage& image, bool preserve_text_format, bool report_columns) {
  const std::unique_ptr<LocalOcrEngine> engine = create_engine();
  const LocalOcrPreparation how = engine->preparation();
  const bool merge_continuation_lines = !preserve_text_format;
  // The engine takes grey pixels with transparency on white: without contrast or columns
  // the page goes to it as it is, with no copy of its own.
  const QImage prepared =
      how.raise_contrast ? with_resolution_of(_prepare_image_for_windows_ocr(image), image) : image;
  const std::optional<std::vector<int>> bounds =
      how.split_columns ? _detect_column_boundaries_for_windows_ocr(prepared) : std::nullopt;
  if (bounds) {
    if (report_columns)
      console_print(QStringLiteral(" Windows OCR：自动检测到分栏边界 ") + inner_boundaries_text(*bounds) +
                    QStringLiteral("，按分栏识别"));
    QStringList texts;
    QVector<OcrPixelRect> rects;
    for (size_t i = 0; i + 1 < bounds->size(); ++i) {
      const int left = (*bounds)[i];
      const int right = (*bounds)[i + 1];
      if (right - left < WINDOWS_OCR_SKIP_COLUMN_BELOW_PX) continue;
      const QImage column = prepared.copy(left, 0, right - left, prepared.height());
      if (column.isNull()) throw std::bad_alloc();
      WindowsOcrOutput part = run_with_resize(*engine, column, merge_continuation_lines);
      const QString t = part.text.trimmed();
      if (!t.isEmpty()) texts << t;
      for (OcrPixelRect& r : part.rects) {
        // Boxes come back relative to the column, so a word at 30 in a column that starts at 500
        // belongs at 530. The top needs no shift because columns span the full height.
        r.left += left;
        rects.push_back(std::move(r));
      }
    }
    // Columns without any text do not end the work: their boxes are dropped and the page is read
    // again in one piece below.
    if (!texts.isEmpty()) return WindowsOcrOutput{texts.join(QStringLiteral("\n\n")).trimmed(), rects};
  }
  WindowsOcrOutput out = run_with_resize(*engine, prepared, merge_continuation_lines);
  if (report_columns && out.upright_turn != 0)
    console_print(QStringLiteral(" Windows OCR：页面方向不正，转动 %1° 后识别").arg(out.upright_turn));
  return out;
}

// The entry that does not let recognition errors out: it logs them and returns an empty result.
// Callers therefore cannot tell a blank page from a failed or cancelled one by the result alone.
WindowsOcrOutput run_windows_ocr(const QImage& image, bool preserve_text_format) {
  if (!WINDOWS_OCR_AVAILABLE || image.isNull()) return {};
  try {
    return _recognize_page_image(image, preserve_text_format, true);
  } catch (const WindowsOcrCancelled&) {
    console_print(QStringLiteral(" Windows OCR 识别已取消"));
  } catch (const std::exception& e) {
    console_print(QStringLiteral(" Windows OCR 识别异常: %1").arg(QString::fromUtf8(e.what())));
  } catch (...) {
    console_print(QStringLiteral(" Windows OCR 识别异常: unknown error"));
  }
  return {};
}

// The result is positive even when the engine reports nothing usable or throws; the scale and
// resize functions rely on that, as they multiply by it.
int _get_windows_ocr_max_dimension() {
  try {
    const int m = local_ocr_max_image_dimension();
    if (m > 0) return m;
  } catch (...) {
  }
  return 4096;
}

QImage _prepare_image_for_windows_ocr(const QImage& image) {
  const QImage rgb = flatten_to_rgb(image);
  // Preparation is optional: if either step fails, the page goes on as it came.
  if (rgb.isNull()) return image;
  const QImage enhanced = enhance_contrast(rgb, WINDOWS_OCR_CONTRAST_FACTOR);
  return enhanced.isNull() ? image : enhanced;
}

// Looks for vertical gaps by counting dark pixels in each pixel column, smoothing the counts and
// taking wide runs of low values as gutters. Returns the column edges including 0 and the width,
// or none when the page should be read in one piece, which is also the answer to any exception.
std::optional<std::vector<int>> _detect_column_boundaries_for_windows_ocr(const QImage& image_in) {
  try {
    if (image_in.isNull()) return std::nullopt;
    const int w = image_in.width();
    const int h = image_in.height();
    if (w < WINDOWS_OCR_COLUMN_MIN_WIDTH_PX || h < WINDOWS_OCR_COLUMN_MIN_HEIGHT_PX) return std::nullopt;
    const QImage image = image_in.convertToFormat(QImage::Format_RGB32);
    if (image.isNull()) return std::nullopt;

    // Sampling some rows is enough to find a gutter and saves time: a height of 900 reads every
    // 10th row, 1800 every 16th.
    const int step = std::max(6, std::min(16, h / 90));
    std::vector<int> density(static_cast<size_t>(w), 0);
    for (int y = 0; y < h; y += step) {
      const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < w; ++x) {
        const QRgb p = row[x];
        const int grey = (qRed(p) * 299 + qGreen(p) * 587 + qBlue(p) * 114) / 1000;
        if (grey < WINDOWS_OCR_DARK_THRESHOLD) ++density[static_cast<size_t>(x)];
      }
    }

    const int window = std::max(5, w / 160);
    const int half = window / 2;
    // prefix[x] is the sum of the counts left of x, so a window's sum takes one subtraction
    // whatever its width.
    std::vector<long long> prefix(static_cast<size_t>(w) + 1, 0);
    for (int x = 0; x < w; ++x) prefix[static_cast<size_t>(x) + 1] = prefix[static_cast<size_t>(x)] + density[static_cast<size_t>(x)];
    std::vector<double> smooth(static_cast<size_t>(w));
    double total = 0, peak = 0;
    for (int x = 0; x < w; ++x) {
      const int lo = std::max(0, x - half);
      const int hi = std::min(w - 1, x + half);
      // Near the edges the window is cut off, and dividing by its real width keeps the average
      // from dropping there.
      const double v = static_cast<double>(prefix[static_cast<size_t>(hi) + 1] - prefix[static_cast<size_t>(lo)]) / (hi - lo + 1);
      smooth[static_cast<size_t>(x)] = v;
      total += v;
      peak = std::max(peak, v);
    }
    const double mean = total / w;
    // The strictest of three limits applies. With mean 20, peak 60 and 100 sampled rows they are
    // 9, 10.8 and 12, so 9 is used. The floor of 1 keeps empty columns below the threshold on a
    // page with little ink.
    const double threshold = std::max(1.0, std::min({0.45 * mean, 0.18 * peak, 0.12 * static_cast<double>(h / step)}));

    // For a width of 1000, a gap must be at least 22 pixels wide and a column at least 200.
    const int min_gap = std::max(18, w / 45);
    const int min_column = std::max(120, static_cast<int>(0.2 * w));

    std::vector<int> candidates;
    int run_start = -1;
    // Goes one past the last column, which counts as not blank, so a gap that reaches the right
    // edge is closed as well.
    for (int x = 0; x <= w; ++x) {
      const bool blank = x < w && smooth[static_cast<size_t>(x)] < threshold;
      if (blank) {
        if (run_start < 0) run_start = x;
      } else if (run_start >= 0) {
        // The cut is put in the middle of the gap: blank columns 490 to 529 end at x = 530 and
        // give 510.
        if (x - run_start >= min_gap) candidates.push_back((run_start + x) / 2);
        run_start = -1;
      }
    }

    std::vector<int> kept;
    // The page's own margins are blank too; gaps centred in the outer 12% on either side are not
    // taken for gutters.
    for (int c : candidates)
      if (c > 0.12 * w && c < 0.88 * w) kept.push_back(c);
    if (kept.empty()) return std::nullopt;

    const int merge_distance = std::max(min_gap, static_cast<int>(0.03 * w));
    std::vector<int> merged;
    for (int c : kept) {
      // Specks inside a gutter can split it into two gaps. At width 1000, cuts at 500 and 525 lie
      // within 30 pixels and become one at 512.
      if (!merged.empty() && c - merged.back() <= merge_distance) {
        merged.back() = (merged.back() + c) / 2;
      } else {
        merged.push_back(c);
      }
    }

    std::vector<int> bounds;
    bounds.push_back(0);
    bounds.insert(bounds.end(), merged.begin(), merged.end());
    bounds.push_back(w);
    // n columns have n + 1 edges. Too many columns, or a single one that is too narrow, rejects
    // the whole split instead of dropping one cut.
    if (static_cast<int>(bounds.size()) > WINDOWS_OCR_MAX_COLUMNS + 1) return std::nullopt;
    for (size_t i = 0; i + 1 < bounds.size(); ++i)
      if (bounds[i + 1] - bounds[i] < min_column) return std::nullopt;
    return bounds;
  } catch (...) {
    return std::nullopt;
  }
}

// None means the picture fits as it is. A short side below the minimum is enlarged, but the limit
// on the long side wins, so a long thin strip may stay below the minimum. With a limit of 4096 and
// a short side that is long enough, 8192x6000 becomes 4096x3000.
std::optional<QSize> _windows_ocr_resize_target(int width, int height, int max_dimension) {
  const int shortest = std::min(width, height);
  const int longest = std::max(width, height);
  double s;
  if (shortest < WINDOWS_OCR_MIN_EDGE_PX) {
    s = static_cast<double>(WINDOWS_OCR_MIN_EDGE_PX) / std::max(1, shortest);
    if (longest * s > max_dimension) s = static_cast<double>(max_dimension) / longest;
  } else if (longest <= max_dimension) {
    return std::nullopt;
  } else {
    s = static_cast<double>(max_dimension) / longest;
  }
  // Rounding down keeps the long side within the limit, and the floor of 1 keeps a thin strip from
  // losing a side.
  const int nw = std::max(1, static_cast<int>(width * s));
  const int nh = std::max(1, static_cast<int>(height * s));
  return QSize(nw, nh);
}

WindowsOcrOutput _run_windows_ocr_with_resize(const QImage& image, bool merge_continuation_lines) {
  const std::unique_ptr<LocalOcrEngine> engine = create_engine();
  return run_with_resize(*engine, image, merge_continuation_lines);
}

QString _build_windows_ocr_text_from_lines(const std::vector<LocalOcrLine>& lines, bool merge_continuation_lines) {
  // A failure here gives empty text, which makes the recognition step use the engine's own text
  // instead of losing the page.
  try {
    return rebuild_text(lines, merge_continuation_lines);
  } catch (...) {
    return QString();
  }
}

bool _windows_ocr_words_need_space(const QString& before, const QString& after) {
  if (before.isEmpty() || after.isEmpty()) return false;
  const QChar last = before.back();
  const QChar first = after.front();
  if (is_ascii_alnum(last) && is_ascii_alnum(first)) return true;
  // Latin prose: "sensitive. The", "with -- and"; never beside CJK or other punctuation.
  const auto latin_word = [](const QString& w) { return std::any_of(w.begin(), w.end(), is_ascii_alnum); };
  const auto dash = [](QChar c) { return c == QLatin1Char('-') || c == QChar(0x2013) || c == QChar(0x2014); };
  // `before` must hold an ASCII letter or digit somewhere: "end." and "The" get a space, "中文." and
  // "The" do not.
  if (QStringLiteral(".,;:!?").contains(last) && is_ascii_alnum(first) && latin_word(before)) return true;
  if (dash(first) && is_ascii_alnum(last)) return true;
  if (dash(last) && is_ascii_alnum(first)) return true;
  return false;
}

bool _windows_ocr_is_punct_or_symbol(uint code_point) { return _is_punctuation_or_symbol(code_point); }

bool _windows_ocr_is_list_item(const QString& row) {
  // Works on code points so that digits outside the 16-bit range are recognised. A row counts when
  // it starts with digits and then a listed mark, with spaces allowed before and between, as in
  // "12 、". What follows the mark is not looked at, so "3.14" counts too.
  const QVector<uint> cps = row.toUcs4();
  int i = 0;
  const int n = cps.size();
  while (i < n && QChar::isSpace(cps[i])) ++i;
  const int digits_start = i;
  while (i < n && QChar::category(cps[i]) == QChar::Number_DecimalDigit) ++i;
  if (i == digits_start) return false;
  while (i < n && QChar::isSpace(cps[i])) ++i;
  if (i >= n) return false;
  switch (cps[i]) {
    case '.':
    case 0xFF0E:  // ．
    case 0x3001:  // 、
    case ',':
    case 0xFF0C:  // ，
      return true;
    default:
      return false;
  }
}


// Scale for a page that goes to the local engine: the wanted resolution, lowered until the longer
// side fits the engine's share, then held to the bitmap limit. At 300 dpi an 842-point side takes
// 3508 pixels; if 2000 were allowed, the scale would drop from 4.17 to 2.38.
double _optimal_ocr_scale_for_page_size(std::optional<QSizeF> page_size, double ocr_dpi, int rotation_degrees,
                                        int max_dimension) {
  double target = std::isfinite(ocr_dpi) ? std::max(1e-9, ocr_dpi / 72.0) : WINDOWS_OCR_DEFAULT_DPI / 72.0;
  const double allowed = WINDOWS_OCR_RENDER_CAP * max_dimension;
  if (!page_size) return clamp_render_scale_for_size(std::nullopt, target, rotation_degrees);
  double w = page_size->width();
  double h = page_size->height();
  const int r = static_cast<int>(py_mod(static_cast<int64_t>(rotation_degrees), 360));
  if (r == 90 || r == 270) std::swap(w, h);
  const double longest = std::max(std::max(w, 1e-12), std::max(h, 1e-12));
  if (longest * target > allowed) target = allowed / longest;
  return clamp_render_scale_for_size(page_size, std::max(1e-9, target), rotation_degrees);
}

double _pdfium_scale_for_page_size_ocr(std::optional<QSizeF> page_size, double ocr_dpi, int rotation_degrees,
                                       bool use_windows_media_ocr, int max_dimension) {
  // Fractions are cut off, so 0.7 counts as 0 and, like a value that is not finite, selects the
  // default resolution.
  double dpi = std::isfinite(ocr_dpi) ? std::trunc(ocr_dpi) : 0;
  if (dpi == 0) dpi = WINDOWS_OCR_DEFAULT_DPI;
  const double base = std::max(1e-9, dpi / 72.0);
  if (use_windows_media_ocr) return _optimal_ocr_scale_for_page_size(page_size, dpi, rotation_degrees, max_dimension);
  return clamp_render_scale_for_size(page_size, base, rotation_degrees);
}

// Works back from a rendered picture to its resolution, averaging the two axes: a 612x792-point
// page drawn at 1700x2200 pixels gives 200. The rotation must be the one used for rendering,
// otherwise width is compared with height.
std::optional<double> _effective_ocr_dpi_for_page_size(std::optional<QSizeF> page_size, QSize image_size,
                                                       int rotation_degrees) {
  if (!page_size || image_size.width() <= 0 || image_size.height() <= 0) return std::nullopt;
  double pw = page_size->width();
  double ph = page_size->height();
  const int r = static_cast<int>(py_mod(static_cast<int64_t>(rotation_degrees), 360));
  if (r == 90 || r == 270) std::swap(pw, ph);
  pw = std::max(pw, 1e-12);
  ph = std::max(ph, 1e-12);
  const double dpi_x = image_size.width() / pw * 72.0;
  const double dpi_y = image_size.height() / ph * 72.0;
  return std::max(1e-6, (dpi_x + dpi_y) / 2.0);
}

double _ocr_scale_within_picture(double scale, std::optional<double> picture_ppp) {
  if (!picture_ppp || !std::isfinite(*picture_ppp) || *picture_ppp <= 0) return scale;
  // A picture of sufficient resolution leaves the scale alone. Below that, the scale stops at the
  // picture's own pixels per point, since a larger rendering would only interpolate between them.
  if (*picture_ppp * 72.0 >= WINDOWS_OCR_SCAN_MIN_DPI) return scale;
  return scale > *picture_ppp ? *picture_ppp : scale;
}

// The only scale function here that also looks at the picture on the page; the ones that take a
// loaded page stop at the size limits.
double ocr_render_scale_for_page(const PdfiumDocument& doc, int index, double ocr_dpi, int rotation_degrees,
                                 bool use_windows_media_ocr) {
  const double scale = _pdfium_scale_for_page_size_ocr(doc.page_size(index), ocr_dpi, rotation_degrees,
                                                       use_windows_media_ocr, _get_windows_ocr_max_dimension());
  return _ocr_scale_within_picture(scale, doc.picture_pixels_per_point(index));
}

double pdfium_scale_for_page_ocr(const PdfiumPage& page, double ocr_dpi, int rotation_degrees,
                                 bool use_windows_media_ocr) {
  return _pdfium_scale_for_page_size_ocr(readable_page_size(page), ocr_dpi, rotation_degrees, use_windows_media_ocr,
                                         _get_windows_ocr_max_dimension());
}

// Unlike the general function, it applies the engine's limit in any case and keeps fractions of
// the requested resolution.
double optimal_pdfium_ocr_scale_for_windows(const PdfiumPage& page, double ocr_dpi, int rotation_degrees) {
  return _optimal_ocr_scale_for_page_size(readable_page_size(page), ocr_dpi, rotation_degrees,
                                          _get_windows_ocr_max_dimension());
}

std::optional<double> compute_effective_ocr_dpi_from_page_render(const PdfiumPage& page, const QImage& image,
                                                                 int rotation_degrees) {
  if (image.isNull()) return std::nullopt;
  return _effective_ocr_dpi_for_page_size(readable_page_size(page), image.size(), rotation_degrees);
}
