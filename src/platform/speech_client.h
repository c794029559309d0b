// The streaming speech-synthesis client: a request in, MP3 "audio" chunks and word boundaries out.
#pragma once

#include <QByteArray>
#include <QString>

#include "core/atomic_file.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

// Chunk types of a stream; consumers ignore any other type.
inline constexpr char SPEECH_CHUNK_AUDIO[] = "audio";
inline constexpr char SPEECH_CHUNK_WORD_BOUNDARY[] = "WordBoundary";
inline constexpr char SPEECH_CHUNK_SENTENCE_BOUNDARY[] = "SentenceBoundary";
// Decoded audio ahead of its MP3: `data` holds the next 16-bit mono samples (native byte order)
// at `sample_rate`, the very samples a decoder of the MP3 yields, its lead included; it comes
// before the "audio" bytes that carry them, so a player need not wait for the encoder.
inline constexpr char SPEECH_CHUNK_PCM[] = "pcm";

// The engine's text when a request produced nothing to hear (the answer's kind tells it).
inline constexpr char SPEECH_NO_AUDIO_MESSAGE[] =
    "No audio was received. Please verify that your parameters are correct.";

// Boundary offsets and durations are in 100-nanosecond ticks from the start of the audio.
inline constexpr qint64 SPEECH_TICKS_PER_MS = 10000;

enum class SpeechBoundaryKind { Word, Sentence };

// "WordBoundary" or "SentenceBoundary", the names the requests carry.
QString speech_boundary_kind_name(SpeechBoundaryKind kind);

struct SpeechRequest {
  QString text;
  QString voice;                    // a voice id of the voice table
  QString rate = QStringLiteral("+0%");    // a sign, a whole percentage and "%"
  QString volume = QStringLiteral("+0%");  // likewise
  SpeechBoundaryKind boundary = SpeechBoundaryKind::Word;
};

// One element of a stream. "audio": `data` holds the next bytes of one playable MP3.
// "WordBoundary" / "SentenceBoundary": `offset`, `duration` (ticks) and `text`, which is a
// piece of the request's text; the pieces occur in the text in stream order.
struct SpeechChunk {
  QString type;
  QByteArray data;
  qint64 offset = 0;
  qint64 duration = 0;
  QString text;
  // Where `text` starts in the request's text, in UTF-16 units (-1 when unknown).
  int text_index = -1;
  int sample_rate = 0;  // "pcm" only
};

enum class SpeechErrorKind {
  None,
  InvalidRequest,     // bad rate or volume form, unknown voice
  EngineUnavailable,  // the speech engine or its data could not be loaded
  NoAudio,            // nothing speakable: no audio came (message holds SPEECH_NO_AUDIO_MESSAGE)
  Cancelled,          // the cancel flag was seen, or the chunk sink asked to stop
  EncoderFailed,      // the MP3 encoder failed
  EngineFailed,       // the speech engine reported a failure while speaking
  WriteFailed,        // save mode: the target could not be written
};

struct SpeechError {
  SpeechError() = default;
  SpeechError(SpeechErrorKind k, QString m, WriteError w = WriteError()) : kind(k), message(std::move(m)), write(std::move(w)) {}
  SpeechErrorKind kind = SpeechErrorKind::None;
  QString message;  // for people
  WriteError write;  // WriteFailed: why the file could not be written (a full disk, no permission)
  bool ok() const { return kind == SpeechErrorKind::None; }
};

// One spoken word: where it starts in the audio and how long it lasts (ticks), and its text.
struct SpeechWordBoundary {
  qint64 offset = 0;
  qint64 duration = 0;
  QString text;
  bool operator==(const SpeechWordBoundary& o) const {
    return offset == o.offset && duration == o.duration && text == o.text;
  }
};
using SpeechWordList = std::vector<SpeechWordBoundary>;

// What a synthesis request gives back.
enum class SpeechAnswerKind {
  Audio,      // an MP3 to play or keep
  EmptyText,  // nothing on the page to say: no audio was made
  Failed,     // no audio, for the reason `failure` names
};

struct SpeechAnswer {
  SpeechAnswerKind kind = SpeechAnswerKind::Failed;
  QString path;                         // Audio: the MP3
  std::optional<SpeechWordList> words;  // Audio: its word boundaries, none when not asked for
  SpeechErrorKind failure = SpeechErrorKind::None;  // Failed: the kind
  QString message;                                  // Failed: for people

  static SpeechAnswer audio(QString path, std::optional<SpeechWordList> words = std::nullopt);
  static SpeechAnswer empty_text(QString message = QString());
  static SpeechAnswer failed(SpeechErrorKind kind, QString message);
  bool is_audio() const { return kind == SpeechAnswerKind::Audio; }
  bool is_empty_text() const { return kind == SpeechAnswerKind::EmptyText; }
  bool is_cancelled() const { return kind == SpeechAnswerKind::Failed && failure == SpeechErrorKind::Cancelled; }
};

// The answer to a request the engine could not speak: nothing speakable is an empty page.
SpeechAnswer speech_answer_for_error(const SpeechError& error);

// Gets the chunks in order; returning false stops the stream (Cancelled). Runs on the
// thread that called stream(); it must not call a speech client itself.
using SpeechChunkSink = std::function<bool(const SpeechChunk&)>;
// Asked between chunks (and while waiting for the engine); true stops the stream.
using SpeechCancelCheck = std::function<bool()>;

// A streaming speech-synthesis client. Calls block the calling thread until the stream has
// ended; any number of threads may call at once (an implementation that needs an event loop
// runs one of its own for each call). Cancellation is seen between any two chunks.
class SpeechClient {
 public:
  virtual ~SpeechClient() = default;

  // Streams the request's audio and boundaries to `sink`. On failure the chunks already
  // delivered are all there is.
  virtual SpeechError stream(const SpeechRequest& request, const SpeechChunkSink& sink,
                             const SpeechCancelCheck& cancel = {}) = 0;

  // Writes the whole MP3 to `path`: a temporary name beside it renamed into place when the
  // stream ended well, so a failed or cancelled request leaves any old file untouched.
  virtual SpeechError save(const SpeechRequest& request, const QString& path,
                           const SpeechCancelCheck& cancel = {});
};

// The whole percentage of "+20%", "-5%", "+0%"; nullopt for any other form.
std::optional<int> parse_speech_percent(const QString& value);

// Prints a text sent for speech between two marker lines, or one line when there is none.
void log_speech_payload(const QString& prefix, const QString& text);
