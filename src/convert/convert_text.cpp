// Text decoding, UTF-8 copies of text files and the layout of plain text into a PDF.
#include "convert/convert_text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>
#include <cmath>

#include <stdexcept>
#include <vector>

#include "convert/convert_mupdf.h"
#include "convert/mupdf_context.h"
#include "core/atomic_file.h"
#include "core/console.h"

#include <uchardet/uchardet.h>

extern "C" {
#include <mupdf/ucdn.h>
}

const QStringList TXT_DECODE_ORDER = {QStringLiteral("utf-8-sig"), QStringLiteral("utf-8"),
                                      QStringLiteral("utf-16"),    QStringLiteral("utf-16-le"),
                                      QStringLiteral("utf-16-be"), QStringLiteral("gb18030"),
                                      QStringLiteral("gbk")};

namespace {

// Decodes with a Qt codec; nothing when a character is invalid or a sequence is cut off.
std::optional<QString> codec_strict(const QByteArray& raw, const char* codec_name, bool keep_bom) {
  QTextCodec* codec = QTextCodec::codecForName(codec_name);
  if (!codec) return std::nullopt;
  QTextCodec::ConverterState state(keep_bom ? QTextCodec::IgnoreHeader : QTextCodec::DefaultConversion);
  QString text = codec->toUnicode(raw.constData(), raw.size(), &state);
  if (state.invalidChars != 0 || state.remainingChars != 0) return std::nullopt;
  // Qt's GB codecs turn some invalid bytes (a lone 0x80) into U+FFFD without counting them.
  if (text.contains(QChar(QChar::ReplacementCharacter)) &&
      !raw.contains(codec->fromUnicode(QString(QChar(QChar::ReplacementCharacter)))))
    return std::nullopt;
  return text;
}

// UTF-16 checked unit by unit: an odd length or an unpaired surrogate fails.
std::optional<QString> utf16_strict(const QByteArray& raw, bool big_endian, bool detect_bom) {
  if (raw.size() % 2 != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.constData());
  const int units = raw.size() / 2;
  int first = 0;
  if (detect_bom && units > 0) {
    if (p[0] == 0xFF && p[1] == 0xFE) {
      big_endian = false;
      first = 1;
    } else if (p[0] == 0xFE && p[1] == 0xFF) {
      big_endian = true;
      first = 1;
    }
  }
  std::vector<ushort> out;
  out.reserve(static_cast<size_t>(units - first));
  for (int i = first; i < units; ++i) {
    const ushort u = big_endian ? static_cast<ushort>(p[2 * i] << 8 | p[2 * i + 1])
                                : static_cast<ushort>(p[2 * i + 1] << 8 | p[2 * i]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const ushort lo = big_endian ? static_cast<ushort>(p[2 * i + 2] << 8 | p[2 * i + 3])
                                   : static_cast<ushort>(p[2 * i + 3] << 8 | p[2 * i + 2]);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      out.push_back(u);
      out.push_back(lo);
      ++i;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    out.push_back(u);
  }
  // The code units as they are: QString::fromUtf16 would take a leading U+FEFF or U+FFFE for
  // a second byte-order mark and drop it or swap the whole text.
  return QString(reinterpret_cast<const QChar*>(out.data()), static_cast<int>(out.size()));
}

// Byte structure of GB18030 (four_byte) or GBK; Qt's codecs map some invalid bytes silently.
bool gb_structure_ok(const QByteArray& raw, bool four_byte) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.constData());
  const int n = raw.size();
  for (int i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
    } else if (b == 0x80 && !four_byte) {
      ++i;  // GBK's euro sign
    } else if (b >= 0x81 && b <= 0xFE && i + 1 < n) {
      const unsigned char t = p[i + 1];
      if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE)) {
        i += 2;
      } else if (four_byte && t >= 0x30 && t <= 0x39 && i + 3 < n && p[i + 2] >= 0x81 && p[i + 2] <= 0xFE &&
                 p[i + 3] >= 0x30 && p[i + 3] <= 0x39) {
        i += 4;
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// GB18030 with the bytes that form no sequence dropped (a bad lead byte alone, so the byte
// after it is looked at again). Real NUL characters stay: only runs of multi-byte sequences go
// through the codec, and a NUL it gives there stands for a sequence it could not map.
QString decode_gb18030_lenient(const QByteArray& raw) {
  QTextCodec* codec = QTextCodec::codecForName("GB18030");
  const auto* p = reinterpret_cast<const unsigned char*>(raw.constData());
  const int n = raw.size();
  QString out;
  out.reserve(n);
  QByteArray run;
  const auto flush_run = [&] {
    if (run.isEmpty() || !codec) return;
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull | QTextCodec::IgnoreHeader);
    QString part = codec->toUnicode(run.constData(), run.size(), &state);
    part.remove(QChar(0));
    out += part;
    run.clear();
  };
  for (int i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      flush_run();
      out += QChar(b);
      ++i;
      continue;
    }
    int len = 0;
    if (b >= 0x81 && b <= 0xFE && i + 1 < n) {
      const unsigned char t = p[i + 1];
      if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE)) len = 2;
      else if (t >= 0x30 && t <= 0x39 && i + 3 < n && p[i + 2] >= 0x81 && p[i + 2] <= 0xFE && p[i + 3] >= 0x30 &&
               p[i + 3] <= 0x39)
        len = 4;
    }
    if (len == 0) {
      ++i;  // undecodable: dropped
      continue;
    }
    run.append(raw.constData() + i, len);
    i += len;
  }
  flush_run();
  return out;
}

}  // namespace

std::optional<QString> _decode_txt_strict(const QByteArray& raw, const QString& encoding) {
  if (encoding == QLatin1String("utf-8-sig")) return codec_strict(raw, "UTF-8", false);
  if (encoding == QLatin1String("utf-8")) return codec_strict(raw, "UTF-8", true);
  if (encoding == QLatin1String("utf-16")) return utf16_strict(raw, false, true);
  if (encoding == QLatin1String("utf-16-le")) return utf16_strict(raw, false, false);
  if (encoding == QLatin1String("utf-16-be")) return utf16_strict(raw, true, false);
  if (encoding == QLatin1String("gb18030"))
    return gb_structure_ok(raw, true) ? codec_strict(raw, "GB18030", true) : std::nullopt;
  if (encoding == QLatin1String("gbk")) return gb_structure_ok(raw, false) ? codec_strict(raw, "GBK", true) : std::nullopt;
  return std::nullopt;
}

bool txt_has_utf16_bom(const QByteArray& raw) {
  return raw.size() >= 2 && ((uchar(raw[0]) == 0xFF && uchar(raw[1]) == 0xFE) || (uchar(raw[0]) == 0xFE && uchar(raw[1]) == 0xFF));
}

bool txt_zero_bytes_look_like_utf16(const QByteArray& raw, bool big_endian) {
  const int units = raw.size() / 2;
  if (units == 0) return false;
  int high_zero = 0, low_zero = 0;
  for (int i = 0; i < units; ++i) {
    const uchar first = uchar(raw[2 * i]), second = uchar(raw[2 * i + 1]);
    const uchar high = big_endian ? first : second, low = big_endian ? second : first;
    if (high == 0 && low != 0) ++high_zero;
    if (low == 0 && high != 0) ++low_zero;
  }
  // ASCII in UTF-16 puts a zero in every other place, on one side only.
  return high_zero * 5 >= units && low_zero * 10 <= high_zero;
}

bool txt_is_document_char(uint cp) {
  return cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0x24F) ||
         (cp >= 0x370 && cp <= 0x52F) || (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x30FF) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xFF00 && cp <= 0xFFEF);
}

bool txt_mostly_document_chars(const QString& text) {
  const QVector<uint> cps = text.toUcs4();
  if (cps.isEmpty()) return false;
  const auto good = std::count_if(cps.begin(), cps.end(), txt_is_document_char);
  return good * 100 >= static_cast<qint64>(cps.size()) * 95;
}

Utf8Scan txt_scan_utf8(const QByteArray& raw) {
  Utf8Scan scan;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.constData());
  const int n = raw.size();
  for (int i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    uint cp = 0;
    if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07;
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      ++scan.multibyte;
      i += len;
    } else {
      ++scan.invalid;
      ++i;
    }
  }
  return scan;
}

bool txt_is_utf8_with_few_bad_bytes(const Utf8Scan& scan, qint64 size) {
  if (scan.invalid == 0) return false;  // valid UTF-8 is taken strictly
  // Text in another encoding forms hardly any UTF-8 sequence; a cut or damaged UTF-8 text has
  // a handful of bad bytes among many good sequences.
  return scan.multibyte >= 16 * scan.invalid && scan.invalid <= std::max<qint64>(8, size / 10000);
}

namespace {

QString decode_utf8_replacing(const QByteArray& raw) {
  QTextCodec* codec = QTextCodec::codecForName("UTF-8");
  QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
  QString text = codec->toUnicode(raw.constData(), raw.size(), &state);
  // A sequence cut off at the end is held back by the codec: it is a bad byte too.
  if (state.remainingChars > 0) text += QChar(QChar::ReplacementCharacter);
  return text;
}

}  // namespace

std::optional<QString> txt_decode_utf32(const QByteArray& raw) {
  if (raw.isEmpty() || raw.size() % 4 != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.constData());
  const int units = raw.size() / 4;
  const auto unit = [p](int i, bool be) -> char32_t {
    const unsigned char* q = p + 4 * i;
    return be ? char32_t(q[0]) << 24 | char32_t(q[1]) << 16 | char32_t(q[2]) << 8 | q[3]
              : char32_t(q[3]) << 24 | char32_t(q[2]) << 16 | char32_t(q[1]) << 8 | q[0];
  };
  bool big_endian = false;
  int first = 0;
  if (unit(0, false) == 0xFEFF) first = 1;
  else if (unit(0, true) == 0xFEFF) first = 1, big_endian = true;
  else if (unit(0, false) > 0x10FFFF) big_endian = true;
  QString out;
  out.reserve(units);
  for (int i = first; i < units; ++i) {
    const char32_t c = unit(i, big_endian);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.append(QString::fromUcs4(&c, 1));
  }
  // Without a mark only text that reads as a document counts.
  if (first == 0 && !txt_mostly_document_chars(out)) return std::nullopt;
  return out;
}

GbByteShape txt_gb_byte_shape(const QByteArray& raw) {
  GbByteShape shape;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.constData());
  const int n = raw.size();
  for (int i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x81 || b == 0xFF || i + 1 >= n) {
      ++i;
      continue;
    }
    const unsigned char t = p[i + 1];
    if (t < 0x40 || t == 0x7F || t == 0xFF) {
      ++i;
      continue;
    }
    ++shape.pairs;
    if (b >= 0xA1 && b <= 0xF7 && t >= 0xA1) {
      ++shape.gb2312;
      if (b <= 0xA9 || (b >= 0xB0 && b <= 0xD7)) ++shape.common;
    }
    i += 2;
  }
  return shape;
}

bool txt_gb_shape_is_chinese(const GbByteShape& shape) {
  // GB text keeps to GB2312 (both bytes from 0xA1) and mostly to its punctuation and its
  // 3,755 common characters; other encodings read as GB fall into GBK's extension rows.
  // A short text may have one sign from outside them (GBK's en dash).
  const qint64 outside = shape.pairs - shape.gb2312, uncommon = shape.pairs - shape.common;
  return shape.gb2312 > 0 && outside <= std::max<qint64>(1, shape.pairs / 10) &&
         uncommon <= std::max<qint64>(1, shape.pairs / 5);
}

double txt_common_cjk_share(const QString& text) {
  static QTextCodec* const gb2312 = QTextCodec::codecForName("GB2312");
  static QTextCodec* const big5 = QTextCodec::codecForName("Big5");
  qint64 cjk = 0, common = 0;
  const QVector<uint> cps = text.left(4096).toUcs4();
  for (const uint cp : cps) {
    if (!((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF))) continue;
    ++cjk;
    const QString one = QString::fromUcs4(&cp, 1);
    // GB2312's first level and Big5's common characters: what nearly every text is made of.
    if (gb2312) {
      const QByteArray b = gb2312->fromUnicode(one);
      if (b.size() == 2 && uchar(b[0]) >= 0xB0 && uchar(b[0]) <= 0xD7) {
        ++common;
        continue;
      }
    }
    if (big5) {
      const QByteArray b = big5->fromUnicode(one);
      const uint code = b.size() == 2 ? uint(uchar(b[0])) << 8 | uchar(b[1]) : 0;
      if (code >= 0xA440 && code <= 0xC67E) ++common;
    }
  }
  return cjk == 0 ? 0.0 : double(common) / double(cjk);
}

QString txt_detect_charset(const QByteArray& raw) {
  uchardet_t detector = uchardet_new();
  if (!detector) return QString();
  QString name;
  if (uchardet_handle_data(detector, raw.constData(), static_cast<size_t>(raw.size())) == 0) {
    uchardet_data_end(detector);
    if (const char* found = uchardet_get_charset(detector)) name = QString::fromLatin1(found).toLower();
  }
  uchardet_delete(detector);
  return name;
}

namespace {

struct DetectedCodec {
  const char* detector_name;
  const char* codec_name;
  const char* shown_name;
  bool needs_non_gb_shape;  // reads GB text too: taken only when the bytes are not GB's shape
};

// The detector's answers other than the GB family, UTF-8 and ASCII.
constexpr DetectedCodec DETECTED_CODECS[] = {
    {"big5", "Big5", "big5", true},
    {"shift_jis", "Shift_JIS", "shift_jis", true},
    {"euc-jp", "EUC-JP", "euc-jp", false},
    {"uhc", "windows-949", "cp949", false},
    {"euc-kr", "EUC-KR", "euc-kr", false},
    {"iso-2022-jp", "ISO-2022-JP", "iso-2022-jp", false},
    {"iso-2022-kr", "ISO-2022-KR", "iso-2022-kr", false},
    {"koi8-r", "KOI8-R", "koi8-r", true},
    {"ibm852", "IBM852", "cp852", true},
    {"ibm855", "IBM855", "cp855", true},
    {"ibm866", "IBM866", "cp866", true},
    {"mac-centraleurope", "x-mac-ce", "mac-centraleurope", true},
    {"mac-cyrillic", "x-mac-cyrillic", "mac-cyrillic", true},
    {"windows-1250", "windows-1250", "windows-1250", true},
    {"windows-1251", "windows-1251", "windows-1251", true},
    {"windows-1252", "windows-1252", "windows-1252", true},
    {"windows-1253", "windows-1253", "windows-1253", true},
    {"windows-1254", "windows-1254", "windows-1254", true},
    {"windows-1255", "windows-1255", "windows-1255", true},
    {"windows-1256", "windows-1256", "windows-1256", true},
    {"windows-1257", "windows-1257", "windows-1257", true},
    {"windows-1258", "windows-1258", "windows-1258", true},
    {"iso-8859-1", "ISO-8859-1", "iso-8859-1", true},
    {"iso-8859-2", "ISO-8859-2", "iso-8859-2", true},
    {"iso-8859-3", "ISO-8859-3", "iso-8859-3", true},
    {"iso-8859-4", "ISO-8859-4", "iso-8859-4", true},
    {"iso-8859-5", "ISO-8859-5", "iso-8859-5", true},
    {"iso-8859-6", "ISO-8859-6", "iso-8859-6", true},
    {"iso-8859-7", "ISO-8859-7", "iso-8859-7", true},
    {"iso-8859-8", "ISO-8859-8", "iso-8859-8", true},
    {"iso-8859-9", "ISO-8859-9", "iso-8859-9", true},
    {"iso-8859-10", "ISO-8859-10", "iso-8859-10", true},
    {"iso-8859-13", "ISO-8859-13", "iso-8859-13", true},
    {"iso-8859-15", "ISO-8859-15", "iso-8859-15", true},
    {"tis-620", "TIS-620", "tis-620", true},
};

// The detector's answer when it names an encoding outside the GB family that reads the whole
// input as a document, and, for an answer that GB text could also be, the bytes are not GB
// text's (`gb_decodes`: GB18030 takes the whole input).
std::optional<DecodedText> decode_as_detected(const QByteArray& raw, bool gb_decodes) {
  const QString detected = txt_detect_charset(raw);
  for (const DetectedCodec& c : DETECTED_CODECS) {
    if (detected != QLatin1String(c.detector_name)) continue;
    if (c.needs_non_gb_shape && gb_decodes && txt_gb_shape_is_chinese(txt_gb_byte_shape(raw))) return std::nullopt;
    std::optional<QString> text = codec_strict(raw, c.codec_name, true);
    // A replacement or substitute character the bytes do not hold marks a byte the codec
    // could not map.
    if (!text || text->contains(QChar(QChar::ReplacementCharacter)) ||
        (text->contains(QChar(0x1A)) && !raw.contains('\x1A')))
      return std::nullopt;
    const QVector<uint> cps = text->toUcs4();
    const auto readable = std::count_if(cps.begin(), cps.end(), [](uint cp) {
      return txt_is_document_char(cp) || (cp >= 0x590 && cp <= 0x6FF) || (cp >= 0xE00 && cp <= 0xE7F);
    });
    if (readable * 100 < static_cast<qint64>(cps.size()) * 95) return std::nullopt;
    return DecodedText{std::move(*text), QLatin1String(c.shown_name)};
  }
  return std::nullopt;
}

}  // namespace

DecodedText _decode_txt_content(const QByteArray& raw_bytes) {
  // UTF-8, UTF-32 (whose byte-order mark begins like UTF-16's), and UTF-16 behind its mark.
  for (const char* name : {"utf-8-sig", "utf-8"})
    if (auto text = _decode_txt_strict(raw_bytes, QLatin1String(name))) return {std::move(*text), QLatin1String(name)};
  if (auto text = txt_decode_utf32(raw_bytes)) return {std::move(*text), QStringLiteral("utf-32")};
  if (txt_has_utf16_bom(raw_bytes))
    if (auto text = _decode_txt_strict(raw_bytes, QStringLiteral("utf-16"))) return {std::move(*text), QStringLiteral("utf-16")};
  if (txt_is_utf8_with_few_bad_bytes(txt_scan_utf8(raw_bytes), raw_bytes.size()))
    return {decode_utf8_replacing(raw_bytes), QStringLiteral("utf-8")};
  // UTF-16 without a mark decodes almost any even number of bytes: it is taken only when the
  // bytes look like it, when GB18030 makes no text of them and UTF-16 makes a document's, or
  // when the bytes are not GB's shape and UTF-16 gives common Chinese characters.
  std::optional<QString> gb18030 = _decode_txt_strict(raw_bytes, QStringLiteral("gb18030"));
  std::optional<bool> gb_shape;
  for (const bool big_endian : {false, true}) {
    const QString name = big_endian ? QStringLiteral("utf-16-be") : QStringLiteral("utf-16");
    std::optional<QString> text = _decode_txt_strict(raw_bytes, name);
    if (!text) continue;
    if (txt_zero_bytes_look_like_utf16(raw_bytes, big_endian)) return {std::move(*text), name};
    if (!txt_mostly_document_chars(*text)) continue;
    if (!gb18030) return {std::move(*text), name};
    if (!gb_shape) gb_shape = txt_gb_shape_is_chinese(txt_gb_byte_shape(raw_bytes));
    if (!*gb_shape && txt_common_cjk_share(*text) >= 0.8) return {std::move(*text), name};
  }
  if (auto detected = decode_as_detected(raw_bytes, gb18030.has_value())) return std::move(*detected);
  if (gb18030) return {std::move(*gb18030), QStringLiteral("gb18030")};
  if (auto text = _decode_txt_strict(raw_bytes, QStringLiteral("gbk"))) return {std::move(*text), QStringLiteral("gbk")};
  return {decode_gb18030_lenient(raw_bytes), QStringLiteral("gb18030")};
}

QString _prepare_txt_for_open(const QString& txt_path) {
  const QString abs = QFileInfo(txt_path).absoluteFilePath();
  // What cannot be converted is not read here either; the conversion says why.
  if (conversion_source_refusal(abs)) return abs;
  try {
    QFile file(abs);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
    const QByteArray raw = file.readAll();
    if (file.error() != QFileDevice::NoError) throw std::runtime_error(file.errorString().toStdString());
    file.close();
    const DecodedText decoded = _decode_txt_content(raw);
    if (decoded.encoding == QLatin1String("utf-8") || decoded.encoding == QLatin1String("utf-8-sig")) return abs;
    QString err;
    const auto mtime = conversion_file_mtime(abs, &err);
    if (!mtime) throw std::runtime_error(err.toStdString());
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(raw, QCryptographicHash::Md5).toHex());
    const QString copy = conversion_cache_dir(TEXT_UTF8_CACHE_DIR_NAME) + QLatin1Char('/') +
                         text_utf8_cache_name(md5, *mtime);
    if (!is_valid_cache_file(copy) && !atomic_write_file(copy, decoded.text.toUtf8(), &err))
      throw std::runtime_error(err.toStdString());
    console_print(QStringLiteral("TXT 编码已自动处理: %1 (%2 -> UTF-8)").arg(QFileInfo(abs).fileName(), decoded.encoding));
    return copy;
  } catch (const std::exception& e) {
    console_print(QStringLiteral("TXT 预处理失败，回退原文件: %1").arg(QString::fromStdString(e.what())));
  }
  return abs;
}

namespace {

// The characters of one line as the story HTML carries them (tabs as four spaces, control
// characters and stray byte-order marks left out).
template <typename Fn>
void for_each_laid_out_char(const QString& line, Fn&& fn) {
  const QVector<uint> cps = line.toUcs4();
  for (const uint cp : cps) {
    if (cp == '\t') {
      for (int k = 0; k < 4; ++k) fn(uint(' '));
    } else if (cp < 0x20 || cp == 0x7F || cp == 0xFEFF) {
      continue;
    } else {
      fn(cp);
    }
  }
}

bool is_wide_char(uint cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

double estimated_advance_em(uint cp) { return is_wide_char(cp) ? 1.0 : 0.6; }

// Glyph advances through MuPDF, one look-up per distinct character.
class TxtWidthMeter {
 public:
  TxtWidthMeter() {
    ctx_ = tctx_.get();
    if (!ctx_) return;
    fz_try(ctx_) { font_ = fz_new_base14_font(ctx_, "Helvetica"); }
    fz_catch(ctx_) { font_ = nullptr; }
  }
  ~TxtWidthMeter() {
    if (font_) fz_drop_font(ctx_, font_);
  }
  TxtWidthMeter(const TxtWidthMeter&) = delete;
  TxtWidthMeter& operator=(const TxtWidthMeter&) = delete;

  double advance_em(uint cp) {
    const auto hit = cache_.constFind(cp);
    if (hit != cache_.constEnd()) return *hit;
    const double adv = measure(cp);
    cache_.insert(cp, adv);
    return adv;
  }

 private:
  double measure(uint cp) {
    if (!font_) return estimated_advance_em(cp);
    volatile float adv = -1;
    fz_try(ctx_) {
      fz_font* used = nullptr;
      const int gid = fz_encode_character_with_fallback(ctx_, font_, static_cast<int>(cp),
                                                        ucdn_get_script(cp), FZ_LANG_UNSET, &used);
      if (used && gid > 0) adv = fz_advance_glyph(ctx_, used, gid, 0);
    }
    fz_catch(ctx_) { adv = -1; }
    return adv > 0 ? adv : estimated_advance_em(cp);
  }

  MupdfThreadContext tctx_;
  fz_context* ctx_ = nullptr;
  fz_font* font_ = nullptr;
  QHash<uint, double> cache_;
};

}  // namespace

std::vector<double> txt_line_widths_em(const QString& text) {
  TxtWidthMeter meter;
  std::vector<double> widths;
  const QVector<QStringRef> lines = text.splitRef(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
  for (const QStringRef& ref : lines) {
    const QString line = ref.toString();
    if (line.trimmed().isEmpty()) continue;
    double w = 0;
    for_each_laid_out_char(line, [&](uint cp) { w += meter.advance_em(cp); });
    if (w > 0) widths.push_back(w);
  }
  return widths;
}

double txt_fit_font_size(std::vector<double> widths, double text_width_pt) {
  if (widths.empty()) return TXT_LAYOUT_FONT_SIZE_PT;
  const auto wider = std::count_if(widths.begin(), widths.end(),
                                   [&](double w) { return w * TXT_LAYOUT_FONT_SIZE_PT > text_width_pt; });
  if (2 * static_cast<size_t>(wider) <= widths.size()) return TXT_LAYOUT_FONT_SIZE_PT;
  std::sort(widths.begin(), widths.end());
  // Nearest rank: the smallest width that at least 90 % of the lines do not exceed.
  const size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(widths.size())));
  const double p90 = widths[std::max<size_t>(rank, 1) - 1];
  const int steps =
      static_cast<int>(std::lround((TXT_LAYOUT_FONT_SIZE_PT - TXT_LAYOUT_MIN_FONT_SIZE_PT) / TXT_LAYOUT_FONT_STEP_PT));
  for (int i = 1; i <= steps; ++i) {
    const double size = TXT_LAYOUT_FONT_SIZE_PT - i * TXT_LAYOUT_FONT_STEP_PT;
    if (p90 * size <= text_width_pt - TXT_LAYOUT_FIT_SLACK_PT) return size;
  }
  return TXT_LAYOUT_FONT_SIZE_PT;
}

double txt_layout_font_size(const QString& text) { return txt_fit_font_size(txt_line_widths_em(text)); }

// The body has no margin of its own: the page margins alone make the text width. Helvetica is
// the face MuPDF gives sans-serif; named, it is found once per story and reused, while the
// generic name is first looked up through all of MuPDF's built-in fonts for every paragraph.
const char* const TXT_STORY_CSS =
    "body { font-family: Helvetica; margin: 0; }\n"
    "p { margin: 0; white-space: pre-wrap; line-height: 1.5; }\n";

namespace {

// Where MuPDF's layout may break a line anyway: white space and East Asian wide characters
// (a surrogate pair is one of those: the planes above the first are CJK's).
bool story_may_break_at(QChar c) { return c.isSpace() || c.unicode() >= 0x2E80; }

// Appends `text`'s run [begin, end) to `out`, a zero-width space after every few characters
// when the run is long; `units` gives each position's length in the output (a character
// reference counts as one character).
template <typename Units>
void append_run(QString& out, const QString& text, int begin, int end, Units units) {
  int chars = 0;
  for (int k = begin; k < end; k += units(k)) ++chars;
  int n = 0;
  for (int k = begin; k < end;) {
    const int len = units(k);
    out += text.midRef(k, len);
    k += len;
    if (chars > STORY_UNBROKEN_RUN_CHARS && ++n % STORY_RUN_BREAK_EVERY == 0 && k < end) out += QChar(0x200B);
  }
}

}  // namespace

QString story_break_long_runs(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / STORY_RUN_BREAK_EVERY + 1);
  const int n = text.size();
  const auto units = [&](int k) { return (text[k].isHighSurrogate() && k + 1 < n) ? 2 : 1; };
  for (int i = 0; i < n;) {
    if (story_may_break_at(text[i])) {
      out += text[i++];
      continue;
    }
    int end = i;
    while (end < n && !story_may_break_at(text[end])) ++end;
    append_run(out, text, i, end, units);
    i = end;
  }
  return out;
}

QString story_break_long_runs_in_pre(const QString& html) {
  if (!html.contains(QLatin1String("<pre"))) return html;
  QString out;
  out.reserve(html.size() + html.size() / 16);
  const int n = html.size();
  int depth = 0;  // open <pre> elements
  // A tag or a character reference is one unit; text inside a tag is never touched.
  const auto units = [&](int k) {
    if (html[k] == QLatin1Char('&')) {
      const int semi = html.indexOf(QLatin1Char(';'), k);
      if (semi > k && semi - k <= 32) return semi - k + 1;
    }
    return (html[k].isHighSurrogate() && k + 1 < n) ? 2 : 1;
  };
  for (int i = 0; i < n;) {
    if (html[i] == QLatin1Char('<')) {
      int close = html.indexOf(QLatin1Char('>'), i);
      if (close < 0) close = n - 1;
      const QStringRef tag = html.midRef(i, close - i + 1);
      if (tag.startsWith(QLatin1String("<pre"), Qt::CaseInsensitive)) ++depth;
      else if (tag.startsWith(QLatin1String("</pre"), Qt::CaseInsensitive) && depth > 0) --depth;
      out += tag;
      i = close + 1;
      continue;
    }
    if (depth == 0 || story_may_break_at(html[i])) {
      out += html[i++];
      continue;
    }
    // A run inside a <pre>: up to the next break, tag or end (a tag such as a highlight span
    // inside the code ends the run; a run is long enough to matter on its own).
    int end = i;
    while (end < n && html[end] != QLatin1Char('<') && !story_may_break_at(html[end])) end += units(end);
    end = std::min(end, n);
    append_run(out, html, i, end, units);
    i = end;
  }
  return out;
}

int txt_long_line_piece_end(const QString& text, int begin, int end, int max_piece_chars) {
  if (max_piece_chars <= 0 || end - begin <= max_piece_chars) return end;
  int cut = begin + max_piece_chars;
  // Back to a space or a CJK character, where a line may break anyway, within the last
  // eighth of the piece; else the cut stays, outside a surrogate pair.
  for (int k = cut; k > cut - max_piece_chars / 8 && k > begin + 1; --k) {
    const QChar c = text[k - 1];
    if (c == QLatin1Char(' ') || c.unicode() >= 0x2E80) {
      if (!c.isHighSurrogate()) return k;
    }
  }
  if (text[cut - 1].isHighSurrogate()) --cut;
  return cut;
}

std::vector<QByteArray> txt_to_story_html_parts(const QString& text, int max_part_chars) {
  std::vector<QByteArray> parts;
  QString html;
  const auto begin_part = [&] {
    html.clear();
    html += QLatin1String("<html><body>\n");
  };
  const auto end_part = [&] {
    html += QLatin1String("</body></html>\n");
    parts.push_back(html.toUtf8());
  };
  begin_part();
  const int n = text.size();
  int i = 0;
  // Every line is one paragraph, so line breaks and blank lines survive the layout.
  while (i <= n) {
    int end = i;
    while (end < n && text[end] != QLatin1Char('\n') && text[end] != QLatin1Char('\r')) ++end;
    if (end == n && i == n && n > 0) break;  // no empty paragraph after a final line end
    // A story's layout costs the square of its longest paragraph: a line longer than a part
    // goes in pieces (when the text is in parts at all), each ending where a line may break.
    int piece_end = end;
    if (max_part_chars > 0) piece_end = txt_long_line_piece_end(text, i, end, max_part_chars / 2);
    if (max_part_chars > 0 && html.size() >= max_part_chars) {
      end_part();
      begin_part();
    }
    html += QLatin1String("<p>");
    bool any = false;
    const bool last_piece = piece_end == end;
    end = piece_end;
    const QString piece = story_break_long_runs(text.mid(i, end - i));
    for (const QChar c : piece) {
      const ushort u = c.unicode();
      if (u == '&') html += QLatin1String("&amp;");
      else if (u == '<') html += QLatin1String("&lt;");
      else if (u == '>') html += QLatin1String("&gt;");
      else if (u == '\t') html += QLatin1String("    ");
      else if (u < 0x20 || u == 0x7F || u == 0xFEFF) continue;  // control characters and stray BOMs
      else html += c;
      any = true;
    }
    if (!any) html += QLatin1String("&#160;");
    html += QLatin1String("</p>\n");
    if (!last_piece) {
      i = end;
      continue;
    }
    if (end >= n) break;
    i = end + ((text[end] == QLatin1Char('\r') && end + 1 < n && text[end + 1] == QLatin1Char('\n')) ? 2 : 1);
  }
  end_part();
  return parts;
}

QByteArray txt_to_story_html(const QString& text) { return txt_to_story_html_parts(text, 0).front(); }

QString txt_layout_progress_label(int page, size_t parts_done, size_t parts) {
  const int percent = parts > 0 ? static_cast<int>(parts_done * 100 / parts) : 0;
  return QStringLiteral("正在排版 TXT 文件 (第 %1 页，已完成 %2%)...").arg(page).arg(percent);
}

ConversionResult _convert_txt_to_pdf(const QString& txt_path, const QString& temp_pdf_path,
                                     ConversionProgress* progress) {
  ConversionResult result;
  if (progress) progress->set_label_text(QStringLiteral("正在打开 TXT 文件..."));
  if (const std::optional<QString> refusal = conversion_source_refusal(txt_path)) {
    result.error = *refusal;
    result.kind = ConversionErrorKind::Refused;
    return result;
  }
  QFile file(txt_path);
  if (!file.open(QIODevice::ReadOnly)) {
    result.error = QStringLiteral("无法打开文件 %1: %2").arg(txt_path, file.errorString());
    result.kind = ConversionErrorKind::ReadFailed;
    return result;
  }
  const QByteArray raw = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    result.error = QStringLiteral("无法读取文件 %1: %2").arg(txt_path, file.errorString());
    result.kind = ConversionErrorKind::ReadFailed;
    return result;
  }
  file.close();
  const QString text = _decode_txt_content(raw).text;
  const std::vector<QByteArray> parts = txt_to_story_html_parts(text, TXT_STORY_PART_CHARS);

  // Laid out and saved once, compressed like every conversion.
  StoryPageLayout layout;
  layout.page_width = static_cast<float>(TXT_LAYOUT_PAGE_WIDTH_PT);
  layout.margin_left = layout.margin_right = static_cast<float>(TXT_LAYOUT_MARGIN_PT);
  layout.margin_top = layout.margin_bottom = static_cast<float>(TXT_LAYOUT_MARGIN_PT);
  layout.em = static_cast<float>(txt_layout_font_size(text));
  layout.layout_record = conversion_layout_record(ConversionLayout::Text);
  const pdf_write_options save = conversion_pdf_write_options(true);
  // The layout is most of the work: its share done and the page it is on, a few times a second.
  size_t part_now = 0;
  QElapsedTimer since_report;
  const auto report = [&](int page) {
    if (!progress || (since_report.isValid() && since_report.elapsed() < TXT_PROGRESS_INTERVAL_MS)) return true;
    since_report.start();
    progress->set_value(static_cast<int>(part_now));
    progress->set_label_text(txt_layout_progress_label(page, part_now, parts.size()));
    return true;  // the parent ends the process to cancel
  };
  if (progress) progress->set_maximum(static_cast<int>(parts.size()));
  const StoryResult story = layout_html_stories_to_pdf(parts, TXT_STORY_CSS, layout, QString(), temp_pdf_path, report,
                                                       &save, [&](size_t part) { part_now = part; });
  if (!story.ok) {
    result.error = story.error.isEmpty() ? QStringLiteral("转换失败") : story.error;
    result.kind = story.kind;
    return result;
  }
  const int pages = story.pages;
  if (progress) {
    if (pages > 0) {
      progress->set_maximum(pages);
      progress->set_value(0);
    }
    progress->set_label_text(pages > 0 ? QStringLiteral("正在转换 TXT 到 PDF (共 %1 页)...").arg(pages)
                                       : QStringLiteral("正在转换 TXT 到 PDF..."));
    if (pages > 0) progress->set_value(pages);
    progress->set_label_text(QStringLiteral("正在保存 PDF 文件..."));
  }
  result.ok = true;
  result.pdf_path = temp_pdf_path;
  return result;
}
