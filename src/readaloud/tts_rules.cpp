// The speech engine's pure rules.
#include "readaloud/tts_rules.h"

#include <QVector>

#include <algorithm>

#include "core/cache_names.h"
#include "core/json_file.h"
#include "core/feature_settings.h"
#include "ocr/ocr_config.h"

// Turns a synthesis request into the names of its cache files and judges whether a list of spoken
// words covers a page's text, all without touching the disk. Voice, rate and OCR settings go
// through audio_cache_name_rest, which refuses values unfit for a file name; the current and the
// legacy name both build on it and differ in how they name the document. Word lists are written by
// tts_words_json and read back by parse_tts_words_json, and tts_cache_coverage compares such a
// list with the text. Apart from constant tables built on first use, nothing is kept between
// calls.
const std::vector<TTSVoice>& tts_voice_table() {
  static const std::vector<TTSVoice> table = {
      {QStringLiteral("zh-CN-XiaoxiaoNeural"), QStringLiteral("中文女声")},
      {QStringLiteral("zh-CN-XiaoyiNeural"), QStringLiteral("温柔女声")},
      {QStringLiteral("zh-CN-YunjianNeural"), QStringLiteral("中文男声")},
      {QStringLiteral("zh-CN-YunxiNeural"), QStringLiteral("成熟男声")},
      {QStringLiteral("zh-CN-YunxiaNeural"), QStringLiteral("邻家男孩")},
      {QStringLiteral("zh-CN-YunyangNeural"), QStringLiteral("新闻男声")},
      {QStringLiteral("zh-CN-liaoning-XiaobeiNeural"), QStringLiteral("东北女声")},
      {QStringLiteral("zh-CN-shaanxi-XiaoniNeural"), QStringLiteral("陕西女声")},
      {QStringLiteral("zh-HK-HiuGaaiNeural"), QStringLiteral("粤语女声")},
      {QStringLiteral("zh-HK-HiuMaanNeural"), QStringLiteral("香港女声")},
      {QStringLiteral("zh-HK-WanLungNeural"), QStringLiteral("香港男声")},
      {QStringLiteral("zh-TW-HsiaoChenNeural"), QStringLiteral("台湾女声")},
      {QStringLiteral("zh-TW-HsiaoYuNeural"), QStringLiteral("阳光甜妹")},
      {QStringLiteral("zh-TW-YunJheNeural"), QStringLiteral("台湾男声")},
      {QStringLiteral("en-US-AriaNeural"), QStringLiteral("英文女声")},
      {QStringLiteral("en-US-JennyNeural"), QStringLiteral("简妮女声")},
      {QStringLiteral("en-US-AndrewNeural"), QStringLiteral("英文男声")},
      {QStringLiteral("en-US-GuyNeural"), QStringLiteral("盖恩男声")},
      {QStringLiteral("en-US-ChristopherNeural"), QStringLiteral("沉稳男声")},
      {QStringLiteral("en-US-EricNeural"), QStringLiteral("理性男声")},
      {QStringLiteral("en-US-BrianNeural"), QStringLiteral("莱恩男声")},
  };
  return table;
}

// The match is exact and case-sensitive, and a replacement is not looked up again, so each table
// row must name a voice still in use. The cache name functions do not call this: an id passed to
// them goes into the name as it is.
QString normalize_voice_id(const QString& voice_id) {
  for (const TTSVoiceAlias& alias : DEPRECATED_VOICE_MAP) {
    if (voice_id == QLatin1String(alias.from)) return QString::fromLatin1(alias.to);
  }
  return voice_id;
}

bool is_safe_voice_id(const QString& voice_id) {
  // Needed because all_of is true for an empty range, which would let an empty id through.
  if (voice_id.isEmpty()) return false;
  return std::all_of(voice_id.begin(), voice_id.end(), [](QChar c) {
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
  });
}

bool is_valid_tts_percent(const QString& value) {
  // Sign, one to four digits and "%": "+0%" is the shortest value accepted and "+1000%" the
  // longest.
  if (value.size() < 3 || value.size() > 6) return false;
  if (value.front() != QLatin1Char('+') && value.front() != QLatin1Char('-')) return false;
  if (value.back() != QLatin1Char('%')) return false;
  // Skips the sign and the "%" already checked. Comparing with '0' and '9' admits ASCII digits
  // only, where QChar::isDigit would accept digits of other scripts.
  for (int i = 1; i + 1 < value.size(); ++i) {
    if (value.at(i) < QLatin1Char('0') || value.at(i) > QLatin1Char('9')) return false;
  }
  return true;
}

// Column detection is copied even when `enabled` is false, so the cache name of a page read
// without OCR can still carry "+f".
TTSOcrSettings tts_ocr_settings_from(const OcrConfig& config, const SpeechSettings& speech, bool enabled,
                                     const QString& ocr_source) {
  TTSOcrSettings s;
  s.enabled = enabled;
  s.ocr_source = ocr_source;
  s.column_detection = config.column_detection;
  s.tts_highlight_tracking = speech.highlight_tracking;
  return s;
}

// "report.v2.pdf" becomes "report.v2", and "a/b.pdf" becomes "a_b": directory parts are kept, with
// their separators replaced.
QString tts_clean_filename(const QString& filename) {
  // The extension as splitext sees it: after the last dot of the last path part, where that
  // dot is not one of the part's leading dots (".bashrc" has none).
  QString base = filename;
  // lastIndexOf gives -1 when there is no separator, and the +1 turns that into 0, the start of
  // the string.
  const int part = std::max(base.lastIndexOf(QLatin1Char('/')), base.lastIndexOf(QLatin1Char('\\'))) + 1;
  const int dot = base.lastIndexOf(QLatin1Char('.'));
  // Also false when there is no dot (-1), when the dot opens the last part, and when it belongs to
  // a directory name.
  if (dot > part) {
    // For "..pdf" the last dot has only another dot before it, so the name is kept whole.
    bool leading_dots_only = true;
    for (int i = part; i < dot; ++i) {
      if (base.at(i) != QLatin1Char('.')) {
        leading_dots_only = false;
        break;
      }
    }
    if (!leading_dots_only) base.truncate(dot);
  }
  static const QString bad = QStringLiteral("<>:/\\|?*\"");
  for (QChar& c : base) {
    if (bad.contains(c)) c = QLatin1Char('_');
  }
  return base;
}

namespace {

// Builds the part after the document's name. Page 4 with voice zh-CN-YunxiNeural, rate "+10%", no
// column detection and OCR off gives "_p5_zh-CN-YunxiNeural_+10%+b_txt.mp3". Each setting in the
// name keeps audio made under different settings in separate files; the volume is not part of it.
std::optional<QString> audio_cache_name_rest(const TTSFileInfo& info, const QString& voice, const QString& rate,
                                             const TTSOcrSettings& settings, QString* error) {
  if (!is_safe_voice_id(voice)) {
    if (error) *error = QStringLiteral("语音名称无效，不能用作缓存文件名: %1").arg(voice);
    return std::nullopt;
  }
  if (!is_valid_tts_percent(rate)) {
    if (error) *error = QStringLiteral("语速无效，不能用作缓存文件名: %1").arg(rate);
    return std::nullopt;
  }
  const QString column_flag = settings.column_detection ? QStringLiteral("+f") : QStringLiteral("+b");
  QString ocr_flag;
  if (!settings.enabled) {
    ocr_flag = QStringLiteral("_txt");
  } else {
    // Only two known words reach the file name: " Local " becomes "local", while any other source,
    // "text" included, becomes "unknown".
    const QString source = settings.ocr_source.trimmed().toLower();
    ocr_flag = QStringLiteral("_ocr_") +
               ((source == QLatin1String("local") || source == QLatin1String("cloud")) ? source : QStringLiteral("unknown"));
  }
  // The four strings go in through one arg call, which does not rescan inserted text, so the "%"
  // of the rate cannot be taken for a place marker.
  return QStringLiteral("_p%1_%2_%3%4%5.mp3").arg(info.page_num + 1).arg(voice, rate, column_flag, ocr_flag);
}

QString info_filename(const TTSFileInfo& info) {
  return info.filename.isEmpty() ? QStringLiteral("unknown") : info.filename;
}

}  // namespace

std::optional<QString> tts_audio_cache_name(const TTSFileInfo& info, const QString& voice, const QString& rate,
                                            const TTSOcrSettings& settings, QString* error) {
  const std::optional<QString> rest = audio_cache_name_rest(info, voice, rate, settings, error);
  if (!rest) return std::nullopt;
  // The word file and its scratch name go beside the MP3 under longer names.
  const int reserve = int(sizeof(TTS_WORDS_FILE_SUFFIX)) - 1 + CACHE_FILE_NAME_WRITE_RESERVE_BYTES;
  // sizeof counts the closing NUL, hence the -1 above: the suffix adds 11 bytes to the reserve.
  // Without the reserve an MP3 name could fit the limit while its word file's name did not.
  return document_cache_file_name(QStringLiteral("tts_"), tts_clean_filename(info_filename(info)),
                                  document_cache_identity(info.filepath), *rest, reserve);
}

// A refused voice or rate gives nullopt without a message, as no error pointer is passed on.
std::optional<QString> tts_legacy_audio_cache_name(const TTSFileInfo& info, const QString& voice, const QString& rate,
                                                   const TTSOcrSettings& settings) {
  const std::optional<QString> rest = audio_cache_name_rest(info, voice, rate, settings, nullptr);
  if (!rest) return std::nullopt;
  const QString name = QStringLiteral("tts_") + tts_clean_filename(info_filename(info)) + *rest;
  // The limit is in UTF-8 bytes, not characters; a common Chinese character takes three.
  if (name.toUtf8().size() > CACHE_FILE_NAME_MAX_BYTES) return std::nullopt;
  return name;
}

// Appended to the whole name, so "x.mp3" gets "x.mp3.words.json".
QString tts_words_path(const QString& mp3_path) { return mp3_path + QString::fromLatin1(TTS_WORDS_FILE_SUFFIX); }

// Measures how far into the text the last word found reaches, not how much of it the words add up
// to. For "abcdefghij" and the words "abc", "xyz", "gh": "abc" ends at 3, the missing "xyz" moves
// the search to 6, and "gh" is found there and ends at 8. Coverage is 8/10 = 0.8, which just meets
// the default threshold.
TTSCoverage tts_cache_coverage(const QString& text, const TTSWordBoundaryList& boundaries, double coverage_threshold) {
  TTSCoverage result;
  if (text.isEmpty() || boundaries.empty()) return result;
  // Code points make a character outside the BMP count as one; QString::size() would count two.
  const QVector<uint> t = text.toUcs4();
  const qsizetype n = t.size();
  qsizetype search_pos = 0;
  qsizetype covered_end = 0;
  for (const TTSWordBoundary& b : boundaries) {
    if (b.text.isEmpty()) continue;
    const QVector<uint> w = b.text.toUcs4();
    const auto from = t.begin() + std::min(search_pos, n);
    const auto it = std::search(from, t.end(), w.begin(), w.end());
    if (it != t.end()) {
      covered_end = (it - t.begin()) + w.size();
      search_pos = covered_end;
    } else {
      // A word not found, for instance because it was spoken in another form, is assumed to fill
      // its own length, so the search keeps pace with the speech. covered_end stays put, as
      // nothing was matched.
      search_pos = std::min<qsizetype>(search_pos + w.size(), n);
    }
  }
  if (covered_end == 0) return result;
  result.coverage = double(covered_end) / double(n);
  result.complete = result.coverage >= coverage_threshold;
  return result;
}

namespace {

// Serialising the string as a JSON value supplies the quotes and escapes any inside it.
std::string json_text(const QString& s) { return json_dump(OrderedJson(s.toStdString()), -1); }

// A missing or non-numeric field reads 0, and a fraction is cut towards zero, so 12.7 reads 12.
qint64 json_ticks(const OrderedJson& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<qint64>(it->get<double>());
  if (it->is_number_unsigned()) return static_cast<qint64>(it->get<quint64>());
  return it->get<qint64>();
}

}  // namespace

// The objects are assembled by hand to fix the spacing and the order of the fields; only the text
// goes through the JSON library. An empty list gives "[]".
std::string tts_words_json(const TTSWordBoundaryList& boundaries) {
  // The separators of the files other builds wrote: ", " and ": ".
  std::string out = "[";
  for (size_t i = 0; i < boundaries.size(); ++i) {
    const TTSWordBoundary& b = boundaries[i];
    if (i) out += ", ";
    out += "{\"offset\": " + std::to_string(b.offset) + ", \"duration\": " + std::to_string(b.duration) +
           ", \"text\": " + json_text(b.text) + "}";
  }
  out += "]";
  return out;
}

// One element that is not an object rejects the whole file, so a caller never gets a partial list.
// An empty array is valid and gives an empty list, which is not nullopt.
std::optional<TTSWordBoundaryList> parse_tts_words_json(const QByteArray& bytes, QString* error) {
  const std::optional<OrderedJson> doc = json_parse(bytes.toStdString(), error);
  if (!doc) return std::nullopt;
  if (!doc->is_array()) {
    if (error) *error = QStringLiteral("不是词边界数组");
    return std::nullopt;
  }
  TTSWordBoundaryList list;
  list.reserve(doc->size());
  for (const OrderedJson& item : *doc) {
    if (!item.is_object()) {
      if (error) *error = QStringLiteral("词边界不是对象");
      return std::nullopt;
    }
    TTSWordBoundary b;
    b.offset = json_ticks(item, "offset");
    b.duration = json_ticks(item, "duration");
    b.text = json_string(item, "text");
    list.push_back(std::move(b));
  }
  return list;
}
