// Cloud page recognition: PaddleOCR-VL attempts, blank-page skip, structure fallback and the quality test.
#include <QRegularExpression>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/console.h"
#include "ocr/cloud_ocr_client.h"
#include "ocr/ocr_job_context.h"

namespace {

// Hiragana, katakana, Hangul, CJK punctuation and ideographs beyond the BMP don't count, so any of
// them ends a run in the repetition tests.
bool _is_cjk(uint c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// The ellipsis, the fullwidth and ideographic full stops and the ASCII dot count one each, so a
// Chinese double ellipsis already makes two leaders.
bool _is_leader(uint c) { return c == 0x2026 || c == 0xFF0E || c == 0x3002 || c == '.'; }

// Lines cut at every line break: CR LF, CR, LF, VT, FF, FS, GS, RS, NEL, LS and PS; the
// trailing text after the last break is a line too.
QStringList _lines(const QString& text) {
  // CR LF stands first in the alternation; otherwise the CR would match alone and each Windows
  // line break would add an empty line.
  static const QRegularExpression breaks(
      QStringLiteral("\r\n|[\n\r\x0b\x0c\x1c\x1d\x1e\u0085\u2028\u2029]"));
  return text.split(breaks);
}

// A trimmed line ending in two or more leader characters, optional space and 1 to 4 digits.
bool _is_toc_line(const QString& line) {
  // The scan runs backwards from the end: "第一章 …… 12" gives two digits, a skipped space and two
  // leaders, so it matches. "3.14" has only one leader and doesn't.
  const QVector<uint> s = line.trimmed().toUcs4();
  int i = s.size();
  int digits = 0;
  while (i > 0 && QChar::isDigit(s[i - 1])) {
    --i;
    ++digits;
  }
  if (digits < 1 || digits > 4) return false;
  while (i > 0 && QChar::isSpace(s[i - 1])) --i;
  int leaders = 0;
  while (i > 0 && _is_leader(s[i - 1])) {
    --i;
    ++leaders;
  }
  return leaders >= 2;
}

// Doesn't check bounds: the caller must make sure that a + len and b + len stay within c.
bool _equal_at(const std::vector<uint>& c, size_t a, size_t b, size_t len) {
  for (size_t k = 0; k < len; ++k) {
    if (c[a + k] != c[b + k]) return false;
  }
  return true;
}

// A success with empty text, so callers see a page without text and not an error.
CloudOcrResult _empty_page() { return CloudOcrResult::success(QString()); }

}  // namespace

// The tests work on code points with all white space removed; only the line counts use the
// original breaks. Texts under 24 such characters are never judged abnormal.
bool is_abnormal_ocr_text(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return false;
  std::vector<uint> c;
  for (uint ch : t.toUcs4()) {
    if (!QChar::isSpace(ch)) c.push_back(ch);
  }
  const size_t n = c.size();
  if (n < 24) return false;

  const QStringList lines = _lines(t);
  int toc = 0;
  for (const QString& line : lines) {
    if (_is_toc_line(line)) ++toc;
  }
  // Six contents lines clear the whole text before any repetition test, since dot leaders and
  // recurring words are normal in a table of contents.
  if (toc >= 6) return false;

  // A CJK phrase of 2 to 16 characters followed by five or more copies of itself.
  std::vector<size_t> cjk_run(n + 1, 0);
  // cjk_run[i] is the length of the CJK run starting at i, filled from the back; the extra zero at
  // index n ends the recursion.
  for (size_t i = n; i-- > 0;) cjk_run[i] = _is_cjk(c[i]) ? cjk_run[i + 1] + 1 : 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t len = 2; len <= 16 && len <= cjk_run[i]; ++len) {
      // Six phrases of this length no longer fit, and longer ones won't either.
      if (i + len * 6 > n) break;
      size_t copies = 0;
      while (i + (copies + 2) * len <= n && _equal_at(c, i, i + (copies + 1) * len, len)) ++copies;
      // The copies come on top of the phrase itself, so a 4-character phrase needs 24 characters
      // in a row. One character repeated 12 times is caught too, as six equal pairs.
      if (copies >= 5) return true;
    }
  }

  // A maximal CJK run of 2 to 12 characters that fills much of the text by repetition.
  // Occurrences are counted left to right without overlap, one pass per run length.
  const std::u32string text32(c.begin(), c.end());
  struct Tally {
    size_t next_free = 0;
    size_t count = 0;
  };
  // The keys are views into text32, which must therefore stay alive and unchanged while the map is
  // in use.
  std::map<size_t, std::unordered_map<std::u32string_view, Tally>> runs_by_length;
  for (size_t i = 0; i < n;) {
    const size_t len = cjk_run[i];
    if (len == 0) {
      ++i;
      continue;
    }
    // Only whole runs become candidates, but the count below also finds them inside longer runs. A
    // repeated run keeps its single entry.
    if (len >= 2 && len <= 12) runs_by_length[len].emplace(std::u32string_view(text32).substr(i, len), Tally());
    i += len;
  }
  for (auto& [len, tallies] : runs_by_length) {
    const std::u32string_view all(text32);
    for (size_t i = 0; i + len <= n; ++i) {
      auto found = tallies.find(all.substr(i, len));
      // A match that starts before next_free overlaps the one counted last and is passed over.
      if (found == tallies.end() || i < found->second.next_free) continue;
      found->second.next_free = i + len;
      ++found->second.count;
    }
    for (const auto& entry : tallies) {
      const size_t count = entry.second.count;
      // With n = 100, a 4-character run needs 10 occurrences (40 characters); 9 cover only 36,
      // short of the 38 required.
      if (count >= 8 && static_cast<double>(count) * len >= 0.38 * n) return true;
    }
  }

  // One or two long lines made of very few distinct characters or pairs.
  int non_empty_lines = 0;
  for (const QString& line : lines) {
    if (!line.trimmed().isEmpty()) ++non_empty_lines;
  }
  if (non_empty_lines <= 2 && n >= 180) {
    const std::set<uint> chars(c.begin(), c.end());
    // For n = 200 this means at most 15 distinct characters; 16 is exactly 0.08 and passes.
    if (static_cast<double>(chars.size()) / n < 0.08) return true;
    std::set<std::pair<uint, uint>> pairs;
    for (size_t i = 0; i + 1 < n; ++i) pairs.insert({c[i], c[i + 1]});
    // The pair test catches loops over a somewhat larger character set: for n = 200 there are 199
    // pairs, and 19 distinct ones or fewer are abnormal.
    if (static_cast<double>(pairs.size()) / (n - 1) < 0.1) return true;
  }
  return false;
}

bool paddle_error_retryable(const std::optional<CloudOcrError>& err) {
  if (!err) return false;
  // Without a default label, a compiler with switch warnings on can point out an enumerator
  // missing here. Only the code is looked at, never the HTTP status or message.
  switch (err->code) {
    case CloudOcrErrorCode::Timeout:
    case CloudOcrErrorCode::ConnectionError:
    case CloudOcrErrorCode::PaddleQuota:
    case CloudOcrErrorCode::PaddleHttp:
      return true;
    case CloudOcrErrorCode::NoToken:
    case CloudOcrErrorCode::OcrFailed:
    case CloudOcrErrorCode::PermissionDenied:
    case CloudOcrErrorCode::ServerError:
    case CloudOcrErrorCode::Exception:
    case CloudOcrErrorCode::NoPaddleToken:
    case CloudOcrErrorCode::Canceled:
    case CloudOcrErrorCode::PaddleOcr:
    case CloudOcrErrorCode::PendingDefer:
      return false;
  }
  return false;
}

std::optional<CloudOcrResult> quick_skip_blank_jpeg(const std::optional<QByteArray>& jpeg_bytes) {
  if (!jpeg_bytes || !_ocr_job_fast_skip_blank_enabled()) return std::nullopt;
  // 11999 bytes are skipped, 12000 go up. A missing JPEG was already let through above, so a
  // failed encoding is not taken for a blank page.
  if (jpeg_bytes->size() < CLOUD_OCR_QUICK_SKIP_JPEG_BYTES) return _empty_page();
  return std::nullopt;
}

// Tries the VL model up to the attempt limit, then the structure model once. In export mode every
// outcome of an attempt that isn't retried returns from the loop, so the fallback isn't reached
// from there. Exceptions are turned into failure results.
CloudOcrResult ClientOCRService::recognize_layout_then_standard(ClientOCRService& client, const QImage& image,
                                                                const QStringList& /*urls*/) {
  try {
    if (client.paddleocr_token.isEmpty()) {
      // Keeps an earlier page's boxes from being read as belonging to this one.
      client.last_ocr_line_rects.clear();
      return CloudOcrResult::failure(CloudOcrErrorCode::NoPaddleToken, QStringLiteral("未配置 PaddleOCR 令牌"));
    }
    std::optional<QByteArray> first_jpeg;
    if (_ocr_job_fast_skip_blank_enabled()) {
      first_jpeg = paddle_image_to_jpeg_bytes(image, false);
      if (auto skipped = quick_skip_blank_jpeg(first_jpeg)) {
        console_print(QStringLiteral("⏭️ 空白页跳过云OCR（JPEG %1 字节）").arg(first_jpeg->size()));
        return *skipped;
      }
    }
    const std::shared_ptr<CloudOcrClock> clk = client.clock ? client.clock : cloud_ocr_real_clock();
    const int attempts = _ocr_job_vl_max_attempts().value_or(PADDLEOCR_VL_MAX_ATTEMPTS);
    const bool export_mode = _ocr_job_skip_structure_fallback();
    const QString vl = QString::fromLatin1(PADDLEOCR_VL_MODEL);
    QString last_message;

    for (int k = 1; k <= attempts; ++k) {
      // The JPEG made for the blank test serves the first attempt only; later attempts pass none.
      CloudOcrResult r = client.recognize_by_model(image, vl, k == 1 ? first_jpeg : std::nullopt);
      if (!r.ok()) {
        const CloudOcrErrorCode code = r.error->code;
        // These two end the page at once: neither a retry nor the structure model may follow.
        if (code == CloudOcrErrorCode::Canceled || code == CloudOcrErrorCode::PendingDefer) return r;
        last_message = r.error->message;
        console_print(QStringLiteral("⚠️ %1 第 %2/%3 次失败: %4").arg(vl).arg(k).arg(attempts).arg(last_message));
        if (paddle_error_retryable(r.error) && k < attempts) {
          // The wait grows with the attempt: 1.5 s, then 3 s with three attempts, and none after
          // the last.
          clk->sleep_sec(1.5 * k);
          continue;
        }
        // An export is told which page failed and why, rather than given a blank page.
        if (export_mode) return r;
        break;
      }
      // Must be tested apart from abnormal text, because is_abnormal_ocr_text returns false for an
      // empty string.
      if (r.text.trimmed().isEmpty()) {
        last_message = vl + QStringLiteral(" 无有效文本");
        console_print(QStringLiteral("⚠️ %1 第 %2/%3 次: %4").arg(vl).arg(k).arg(attempts).arg(last_message));
        // An export takes the first empty answer as a blank page; otherwise it is retried after a
        // second.
        if (export_mode) return _empty_page();
        if (k < attempts) {
          clk->sleep_sec(1.0);
          continue;
        }
        break;
      }
      if (is_abnormal_ocr_text(r.text)) {
        last_message = QStringLiteral("OCR 结果异常");
        console_print(QStringLiteral("⚠️ %1 第 %2/%3 次: %4").arg(vl).arg(k).arg(attempts).arg(last_message));
        if (export_mode) return CloudOcrResult::failure(CloudOcrErrorCode::PaddleOcr, last_message);
        // Abnormal text isn't retried with the same model but goes straight to the structure
        // model.
        break;
      }
      return r;
    }

    console_print(QStringLiteral("🔁 改用 %1（%2）")
                      .arg(QString::fromLatin1(PADDLEOCR_STRUCTURE_MODEL),
                           last_message.isEmpty() ? QStringLiteral("识别失败") : last_message));
    CloudOcrResult s = client.recognize_by_model(image, QString::fromLatin1(PADDLEOCR_STRUCTURE_MODEL));
    // Unlike a skipped blank page, empty text from this last model is a failure.
    if (s.ok() && s.text.trimmed().isEmpty()) {
      s = CloudOcrResult::failure(CloudOcrErrorCode::PaddleOcr, QStringLiteral("PP-StructureV3 无有效文本"));
    } else if (s.ok() && is_abnormal_ocr_text(s.text)) {
      s = CloudOcrResult::failure(CloudOcrErrorCode::PaddleOcr, QStringLiteral("OCR 结果异常"));
    }
    if (!s.ok()) {
      console_print(QStringLiteral("❌ %1 失败: %2")
                        .arg(QString::fromLatin1(PADDLEOCR_STRUCTURE_MODEL),
                             s.error->message.isEmpty() ? QStringLiteral("未知错误") : s.error->message));
    }
    // On failure the caller gets the structure model's error; the last VL message appears only on
    // the console.
    return s;
  } catch (const std::exception& e) {
    return CloudOcrResult::failure(CloudOcrErrorCode::Exception, QStringLiteral("PaddleOCR 异常: ") + QString::fromUtf8(e.what()));
  } catch (...) {
    return CloudOcrResult::failure(CloudOcrErrorCode::Exception, QStringLiteral("PaddleOCR 异常: 未知错误"));
  }
}
