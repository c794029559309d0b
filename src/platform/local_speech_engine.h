// The local speech engine behind the speech client: espeak-ng speaks, LAME encodes MP3 as it goes.
#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "platform/speech_client.h"

// The MP3 the engine writes: espeak-ng's own rate, one channel, constant bit rate. No Xing
// header (the stream cannot go back to write one); readers count the frames instead.
inline constexpr int LOCAL_SPEECH_SAMPLE_RATE = 22050;
inline constexpr int LOCAL_SPEECH_MP3_KBPS = 48;
// LAME's quality knob (0 best .. 9 fastest); 5 keeps speech clean at a fraction of the cost of 2.
inline constexpr int LOCAL_SPEECH_LAME_QUALITY = 5;
// Samples of one MP3 frame at that rate (MPEG-2 Layer III).
inline constexpr int LOCAL_SPEECH_FRAME_SAMPLES = 576;
// The MP3 is encoded in segments of whole frames, several at once on encoder threads of the
// stream's own. The first is small and encoded at once, so the first MP3 bytes leave early.
inline constexpr int LOCAL_SPEECH_FIRST_SEGMENT_FRAMES = 32;
inline constexpr int LOCAL_SPEECH_SEGMENT_FRAMES = 256;
// A segment's encoder first hears this many frames before the segment, so its state there is
// what one encoder of the whole stream would have, and this many after it, which its last
// frames look ahead at; only the segment's own frames are kept.
inline constexpr int LOCAL_SPEECH_SEGMENT_WARMUP_FRAMES = 8;
inline constexpr int LOCAL_SPEECH_SEGMENT_AHEAD_FRAMES = 4;
inline constexpr int LOCAL_SPEECH_MAX_ENCODER_THREADS = 4;

// Words per minute at "+0%". espeak-ng's "words" are syllables in Mandarin and Cantonese, where
// its English-tuned normal rate sounds slow.
inline constexpr int LOCAL_SPEECH_BASE_WPM_ENGLISH = 175;
inline constexpr int LOCAL_SPEECH_BASE_WPM_CHINESE = 220;
// What espeak-ng can do: its rate limits (words per minute) and amplitude range.
inline constexpr int LOCAL_SPEECH_MIN_WPM = 80;
inline constexpr int LOCAL_SPEECH_MAX_WPM = 450;
inline constexpr int LOCAL_SPEECH_NORMAL_AMPLITUDE = 100;
inline constexpr int LOCAL_SPEECH_MAX_AMPLITUDE = 200;

// How one voice id of the voice table is spoken by espeak-ng.
struct LocalSpeechVoice {
  const char* voice_id;   // the table's id, e.g. "zh-CN-XiaoxiaoNeural"
  const char* language;   // espeak-ng voice: "cmn", "yue" or "en-us"
  const char* variant;    // espeak-ng variant (female "f1".."f5", male "m1".."m7")
  int pitch;              // espeak-ng base pitch 0..100 (50 normal)
  int range;              // espeak-ng pitch range 0..100 (50 normal)
  int base_wpm;           // words per minute at "+0%"
};

// The 21 voices, in the order of the voice table.
const std::vector<LocalSpeechVoice>& local_speech_voices();

// The voice for an id: a row of the table, else a default voice of the id's language
// ("zh-HK-…" Cantonese, other "zh-…" Mandarin, "en-…" American English); nullopt otherwise.
std::optional<LocalSpeechVoice> local_speech_voice_for(const QString& voice_id);

// Rate and volume percentages on espeak-ng's scales, clamped to what it can do.
int local_speech_rate_wpm(int base_wpm, int rate_percent);
int local_speech_amplitude(int volume_percent);

// Where a span of code points lies in a QString: espeak-ng reports word positions 1-based in
// code points of the text it was given, while the program counts UTF-16 units.
class CodePointIndex {
 public:
  explicit CodePointIndex(const QString& text);
  int code_point_count() const { return static_cast<int>(utf16_at_.size()) - 1; }
  // The UTF-16 index of 0-based code point `cp`, clamped to the text.
  int utf16_index(int cp) const;

 private:
  std::vector<int> utf16_at_;  // utf16_at_[i]: UTF-16 index of code point i; last = length
};

// One espeak-ng word event on its way to a boundary.
struct LocalSpeechWordEvent {
  int position = 0;   // 1-based code point of the text
  int length = 0;     // code points
  int audio_ms = 0;   // from the start of espeak-ng's output
};

// A spoken word in the text's own terms.
struct LocalSpeechWordSpan {
  int start = 0;       // UTF-16 index in the text
  int length = 0;      // UTF-16 units
  int audio_ms = 0;
};

// Turns espeak-ng's word events into spans of the text, kept in text order: a span is
// trimmed of white space, an empty one is dropped, and an event that starts before the end
// of the span kept before it (espeak-ng repeats and overlaps positions around numbers and
// abbreviations) is dropped, its sound belonging to the word before. `last_end` carries the
// end of the last kept span across calls.
std::optional<LocalSpeechWordSpan> local_speech_word_span(const QString& text, const CodePointIndex& index,
                                                          const LocalSpeechWordEvent& event, int* last_end);

// One segment's MP3: encodes `count` mono samples at LOCAL_SPEECH_SAMPLE_RATE, the first of
// which starts a frame of the whole stream, and keeps `keep_frames` frames from `skip_frames`
// on (all the rest when negative). Every frame carries its own data (no bit reservoir), so
// segments joined in order are one stream whose frames lie where a single encoder puts them.
// Empty with *ok false when the encoder fails.
QByteArray local_speech_encode_segment(const short* samples, size_t count, int skip_frames, int keep_frames,
                                       bool* ok);

// The local engine. Stateless: espeak-ng itself is process-wide, so one lock serialises
// every call's synthesis. A call speaks on its own thread, holding the lock: espeak-ng calls
// back there with each block, whose samples ("pcm") and boundaries go to the sink at once;
// the MP3 follows in order as the call's encoder threads finish its segments. A call waiting
// for the lock, or speaking, stops at the next chunk once its cancel check answers true, and
// the lock is released then. The sink runs with the lock held: it must not speak itself.
class LocalSpeechEngine : public SpeechClient {
 public:
  SpeechError stream(const SpeechRequest& request, const SpeechChunkSink& sink,
                     const SpeechCancelCheck& cancel = {}) override;
};

// Empty when espeak-ng initialises with its data and the Mandarin voice, LAME encodes and
// libmpg123 decodes the result, and SDL2_mixer loads with MP3 support; else the failure's text.
QString local_speech_probe();

// How far the decoded MP3 runs ahead of espeak-ng's clock: LAME's encoder delay plus the
// decoder's, in samples. Boundary offsets include it so they match what is heard.
int local_speech_mp3_lead_samples();
