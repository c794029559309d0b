// One synthesis of a page's text into a temporary MP3 with word boundaries, run on the job runner.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

#include "text/speech_text.h"
#include "core/job_runner.h"
#include "platform/speech_client.h"
#include "readaloud/tts_rules.h"

class LiveAudioStream;
class SpeechClient;

using TTSWordBoundaryListOpt = std::optional<TTSWordBoundaryList>;

// A synthesis heard while it is made: its decoded audio and the word boundaries so far,
// filled on the worker's thread and read on the GUI thread.
class TTSLiveSynthesis {
 public:
  explicit TTSLiveSynthesis(const QString& text);
  const std::shared_ptr<LiveAudioStream>& audio() const { return audio_; }

  void add_word(const TTSWordBoundary& word);
  TTSWordBoundaryList words() const;
  size_t word_count() const;
  // The whole page's length in milliseconds as far as it can be told yet: the audio made so
  // far, stretched by the share of the text its words have covered; exact once complete.
  qint64 estimated_duration_ms() const;

 private:
  std::shared_ptr<LiveAudioStream> audio_;
  int text_chars_ = 0;  // code points that are not white space
  mutable std::mutex mutex_;
  TTSWordBoundaryList words_;
  int spoken_chars_ = 0;
  qint64 last_word_end_ms_ = 0;
};

// A scratch file removed when the last holder lets go, unless someone kept it.
class TTSScratchFile {
 public:
  explicit TTSScratchFile(QString path) : path_(std::move(path)) {}
  ~TTSScratchFile();
  TTSScratchFile(const TTSScratchFile&) = delete;
  TTSScratchFile& operator=(const TTSScratchFile&) = delete;
  const QString& path() const { return path_; }
  // The file now belongs to someone else (moved into the cache, or played from where it is).
  void keep() { kept_ = true; }

 private:
  QString path_;
  bool kept_ = false;
};

struct TTSWorkerRequest {
  SpeechText text;
  QString voice;
  QString rate = QStringLiteral("+0%");
  QString volume = QStringLiteral("+0%");
  bool with_boundaries = true;
  // Set: the audio is also decoded into it as it comes, for playback before the end.
  std::shared_ptr<TTSLiveSynthesis> live;
};

// What a finished run hands back: the temporary MP3 (deleted with `scratch` unless kept) and
// the boundaries, none when they were not asked for.
struct TTSWorkerOutcome {
  QString temp_path;
  TTSWordBoundaryListOpt boundaries;
  std::shared_ptr<TTSScratchFile> scratch;
  double seconds = 0;  // the audio's length, from the Info frame the file was given; 0 unknown
};

// Puts an Info frame (frame count, stream size) before the MP3's frames, so its length is
// read from the first frame and a file cut short is told from a whole one. The length in
// seconds; 0 when the file is not one of Layer III frames or cannot be rewritten.
double seal_mp3_with_info_frame(const QString& path);

// The worker of one synthesis. Its result signals fire on the GUI thread, then
// `thread_ended` once its job's thread is done; a cancelled run ends with `thread_ended` only.
class TTSWorker : public QObject {
  Q_OBJECT
 public:
  TTSWorker(TTSWorkerRequest request, std::shared_ptr<SpeechClient> client, QObject* parent = nullptr);
  ~TTSWorker() override;

  void start(JobRunner& runner);
  void cancel();
  JobId job_id() const { return job_id_; }
  bool is_running() const { return running_; }
  // The temporary file of `finished`; whoever takes it decides whether it stays.
  std::shared_ptr<TTSScratchFile> take_scratch() { return std::move(scratch_); }
  // The finished audio's length in seconds; 0 when unknown.
  double made_seconds() const { return seconds_; }

  // The synthesis itself, on the job's thread. Throws JobError with the message that
  // `no_audio` carries and its SpeechErrorKind as the code, or JobCancelled.
  static TTSWorkerOutcome run(const TTSWorkerRequest& request, SpeechClient& client, const JobContext& ctx);

 signals:
  void finished(const QString& temp_path, const TTSWordBoundaryListOpt& boundaries);
  // A live synthesis has more audio (and words) than at the last signal.
  void stream_grew();
  // No audio: an empty text, or a failure with its kind (never Cancelled).
  void no_audio(const SpeechAnswer& answer);
  void thread_ended();

 private:
  TTSWorkerRequest request_;
  std::shared_ptr<SpeechClient> client_;
  JobRunner* runner_ = nullptr;
  JobId job_id_ = 0;
  bool running_ = false;
  std::shared_ptr<TTSScratchFile> scratch_;
  double seconds_ = 0;
};

