// The speech engine's pure rules: voice table, voice ids, audio cache names, coverage, word files.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "platform/speech_client.h"

struct OcrConfig;
struct SpeechSettings;

// One spoken word as the speech client reports it: 100-nanosecond ticks from the start of
// the audio; milliseconds are ticks / 10000 with the fraction dropped.
using TTSWordBoundary = SpeechWordBoundary;
using TTSWordBoundaryList = SpeechWordList;

// A row of the voice table: the voice id and the label of the voice box.
struct TTSVoice {
  QString voice_id;
  QString label;
};

// The 21 voices, in the voice box's order.
const std::vector<TTSVoice>& tts_voice_table();

struct TTSVoiceAlias {
  const char* from;
  const char* to;
};
// Retired voice ids and the voice that replaces each.
inline constexpr TTSVoiceAlias DEPRECATED_VOICE_MAP[] = {{"en-US-DavisNeural", "en-US-AndrewNeural"}};

// A retired id becomes its replacement; any other id (an empty one too) stays as it is.
QString normalize_voice_id(const QString& voice_id);

// Only ids of ASCII letters, digits and "-" may become part of a file name; anything else
// (an id read from a state file may carry "/" or "..") is refused.
bool is_safe_voice_id(const QString& voice_id);
// A rate or volume of the form sign, whole percentage, "%".
bool is_valid_tts_percent(const QString& value);

// What a synthesis request says about its page.
struct TTSFileInfo {
  QString filename;  // the document's file name with its extension; empty reads "unknown"
  QString filepath;
  int page_num = 0;  // 0-based
};

// The OCR settings of a request, as far as the engine reads them. A default value is "no
// settings": OCR off, no column detection, tracking on.
struct TTSOcrSettings {
  bool enabled = false;
  QString ocr_source = QStringLiteral("text");  // "text", "local" or "cloud"
  bool column_detection = false;
  bool tts_highlight_tracking = true;
};
TTSOcrSettings tts_ocr_settings_from(const OcrConfig& config, const SpeechSettings& speech, bool enabled,
                                     const QString& ocr_source);

// The document name part of a cache name: the last extension dropped, and each of
// < > : / \ | ? * and the double quote made "_".
QString tts_clean_filename(const QString& filename);

// The file name of one page's speech,
// "tts_{name}_{hash}_p{page}_{voice}_{rate}{+f|+b}{_txt|_ocr_…}.mp3", the hash of the
// document's path keeping documents of one name apart, {name} shortened so the name and its
// word file fit the name limit; nullopt (with *error) when the voice id or the rate cannot
// be part of a file name.
std::optional<QString> tts_audio_cache_name(const TTSFileInfo& info, const QString& voice, const QString& rate,
                                            const TTSOcrSettings& settings, QString* error = nullptr);
// The name without the hash that earlier caches used; nullopt when there is none or it could
// not exist.
std::optional<QString> tts_legacy_audio_cache_name(const TTSFileInfo& info, const QString& voice, const QString& rate,
                                                   const TTSOcrSettings& settings);

inline constexpr char TTS_WORDS_FILE_SUFFIX[] = ".words.json";

// The word file beside a cache MP3.
QString tts_words_path(const QString& mp3_path);

inline constexpr double TTS_CACHE_COVERAGE_THRESHOLD = 0.8;

// The coverage test's verdict, with the coverage it measured (0 when it stopped early).
struct TTSCoverage {
  bool complete = false;
  double coverage = 0;
};
// Whether the words of `boundaries`, found in order in `text`, reach far enough into it.
// Positions count characters (code points).
TTSCoverage tts_cache_coverage(const QString& text, const TTSWordBoundaryList& boundaries,
                               double coverage_threshold = TTS_CACHE_COVERAGE_THRESHOLD);

// The word file's text: a JSON array of {"offset", "duration", "text"} on one line,
// non-ASCII as it is.
std::string tts_words_json(const TTSWordBoundaryList& boundaries);
// Reads a word file's text; nullopt (with *error) when it is not such an array. A missing
// field reads 0 or empty.
std::optional<TTSWordBoundaryList> parse_tts_words_json(const QByteArray& bytes, QString* error = nullptr);
