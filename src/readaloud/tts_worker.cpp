// The synthesis worker: normalise, log, stream the client's MP3 into a temporary file.
#include "readaloud/tts_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryFile>

#include <algorithm>

#include "core/console.h"
#include "core/temp_dir.h"
#include "platform/live_audio_stream.h"
#include "platform/mp3_header.h"
#include "platform/speech_client.h"
#include "text/text_normalize.h"

TTSScratchFile::~TTSScratchFile() {
  if (path_.isEmpty()) return;
  // The words beside it go either way: moved into the cache with it, or not wanted.
  QFile::remove(tts_words_path(path_));
  if (!kept_) QFile::remove(path_);
}

TTSLiveSynthesis::TTSLiveSynthesis(const QString& text) : audio_(std::make_shared<LiveAudioStream>()) {
  for (const uint c : text.toUcs4()) {
    if (!QChar::isSpace(c)) ++text_chars_;
  }
}

void TTSLiveSynthesis::add_word(const TTSWordBoundary& word) {
  std::lock_guard<std::mutex> lock(mutex_);
  words_.push_back(word);
  for (const uint c : word.text.toUcs4()) {
    if (!QChar::isSpace(c)) ++spoken_chars_;
  }
  last_word_end_ms_ = std::max(last_word_end_ms_, (word.offset + word.duration) / SPEECH_TICKS_PER_MS);
}

TTSWordBoundaryList TTSLiveSynthesis::words() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return words_;
}

size_t TTSLiveSynthesis::word_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return words_.size();
}

qint64 TTSLiveSynthesis::estimated_duration_ms() const {
  const qint64 made = audio_->duration_ms();
  if (audio_->is_complete()) return made;
  std::lock_guard<std::mutex> lock(mutex_);
  if (spoken_chars_ <= 0 || last_word_end_ms_ <= 0) return made;
  const qint64 stretched = last_word_end_ms_ * std::max(text_chars_, spoken_chars_) / spoken_chars_;
  return std::max(made, stretched);
}

double seal_mp3_with_info_frame(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadWrite)) return 0;
  const QByteArray audio = f.readAll();
  const QByteArray info = mp3_info_frame_for(audio);
  if (info.isEmpty()) return 0;
  // Our own scratch file: rewritten in place; a failure leaves a file the look-up rejects.
  if (!f.seek(0) || f.write(info) != info.size() || f.write(audio) != audio.size() || !f.flush()) return 0;
  f.close();
  const std::optional<Mp3HeaderInfo> header = read_mp3_header_info(path);
  return header ? header->seconds : 0;
}

TTSWorker::TTSWorker(TTSWorkerRequest request, std::shared_ptr<SpeechClient> client, QObject* parent)
    : QObject(parent), request_(std::move(request)), client_(std::move(client)) {}

TTSWorker::~TTSWorker() {
  // A run still going stops at its next chunk; its outcome no longer has a receiver.
  if (running_ && runner_) runner_->cancel(job_id_);
}

void TTSWorker::start(JobRunner& runner) {
  runner_ = &runner;
  running_ = true;
  const TTSWorkerRequest request = request_;
  std::shared_ptr<SpeechClient> client = client_;
  JobHandlers<TTSWorkerOutcome> handlers;
  handlers.done = [this](JobId, TTSWorkerOutcome outcome) {
    running_ = false;
    scratch_ = std::move(outcome.scratch);
    seconds_ = outcome.seconds;
    emit finished(outcome.temp_path, outcome.boundaries);
    emit thread_ended();
  };
  handlers.progress = [this](JobId, const JobProgress&) {
    if (running_) emit stream_grew();
  };
  handlers.failed = [this](JobId, const JobFailure& failure) {
    running_ = false;
    if (failure.kind != JobFailureKind::Cancelled) {
      const bool started = failure.kind != JobFailureKind::CouldNotStart;
      SpeechErrorKind kind = started ? SpeechErrorKind(failure.code) : SpeechErrorKind::EngineFailed;
      if (kind == SpeechErrorKind::None || kind == SpeechErrorKind::Cancelled) kind = SpeechErrorKind::EngineFailed;
      const QString message = started ? failure.message : QStringLiteral("TTS生成失败: ") + failure.message;
      emit no_audio(speech_answer_for_error(SpeechError{kind, message}));
    }
    emit thread_ended();
  };
  job_id_ = runner.start<TTSWorkerOutcome>(
      JobKind::Synthesis, this,
      [request, client](JobContext& ctx) { return TTSWorker::run(request, *client, ctx); }, std::move(handlers));
}

void TTSWorker::cancel() {
  if (running_ && runner_) runner_->cancel(job_id_);
}

TTSWorkerOutcome TTSWorker::run(const TTSWorkerRequest& request, SpeechClient& client, const JobContext& ctx) {
  const QString& text = request.text.text();
  if (request.text.is_empty()) throw JobError(QString(), int(SpeechErrorKind::NoAudio));

  QTemporaryFile temp(olven_temp_dir() + QStringLiteral("/tts_XXXXXX.mp3"));
  temp.setAutoRemove(false);
  if (!temp.open())
    throw JobError(QStringLiteral("TTS生成失败: 无法创建临时文件: ") + temp.errorString(), int(SpeechErrorKind::WriteFailed));
  TTSWorkerOutcome outcome;
  outcome.temp_path = temp.fileName();
  outcome.scratch = std::make_shared<TTSScratchFile>(outcome.temp_path);
  temp.close();

  log_speech_payload(QStringLiteral("TTSWorker发送文本"), text);

  SpeechRequest speech;
  speech.text = text;
  speech.voice = request.voice;
  speech.rate = request.rate;
  speech.volume = request.volume;
  speech.boundary = request.with_boundaries ? SpeechBoundaryKind::Word : SpeechBoundaryKind::Sentence;
  const SpeechCancelCheck cancelled = [&ctx] { return ctx.cancelled(); };

  SpeechError result;
  const std::shared_ptr<TTSLiveSynthesis>& live = request.live;
  // Whatever ends the run early, a listener of the live audio stops waiting for more.
  struct EndLive {
    const std::shared_ptr<TTSLiveSynthesis>& live;
    ~EndLive() {
      if (live && !live->audio()->is_complete()) live->audio()->fail(QStringLiteral("语音合成未完成"));
    }
  } end_live{live};
  if (request.with_boundaries || live) {
    // Audio goes to disk chunk by chunk as it arrives.
    QFile out(outcome.temp_path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
      throw JobError(QStringLiteral("TTS生成失败: ") + out.errorString(), int(SpeechErrorKind::WriteFailed));
    TTSWordBoundaryList words;
    QString write_error;
    // A client that hands on its samples ahead of the MP3 is heard from them; the MP3 is then
    // only written, never decoded again.
    bool live_from_pcm = false;
    int pcm_blocks = 0;
    result = client.stream(
        speech,
        [&](const SpeechChunk& chunk) {
          if (chunk.type == QLatin1String(SPEECH_CHUNK_PCM)) {
            if (live && (live_from_pcm || live->audio()->frames() == 0)) {
              live_from_pcm = true;
              const auto* samples = reinterpret_cast<const int16_t*>(chunk.data.constData());
              // The first samples are told at once; then now and then, not once a block.
              if (live->audio()->append_pcm(samples, size_t(chunk.data.size()) / sizeof(int16_t), chunk.sample_rate, 1) &&
                  pcm_blocks++ % 16 == 0)
                ctx.report_progress(0, 0);
            }
          } else if (chunk.type == QLatin1String(SPEECH_CHUNK_AUDIO)) {
            if (out.write(chunk.data) != chunk.data.size()) {
              write_error = out.errorString();
              return false;
            }
            // A decoder failure only ends the early playback; the file is still made.
            if (live && !live_from_pcm && live->audio()->append_mp3(chunk.data)) ctx.report_progress(0, 0);
          } else if (chunk.type == QLatin1String(SPEECH_CHUNK_WORD_BOUNDARY) && request.with_boundaries) {
            const TTSWordBoundary word{chunk.offset, chunk.duration, chunk.text};
            words.push_back(word);
            if (live) live->add_word(word);
          }
          return true;
        },
        cancelled);
    if (!out.flush() && write_error.isEmpty()) write_error = out.errorString();
    out.close();
    if (!write_error.isEmpty())
      throw JobError(QStringLiteral("TTS生成失败: 写入音频文件失败: ") + write_error, int(SpeechErrorKind::WriteFailed));
    if (request.with_boundaries) outcome.boundaries = std::move(words);
  } else {
    result = client.save(speech, outcome.temp_path, cancelled);
  }
  if (result.kind == SpeechErrorKind::Cancelled || ctx.cancelled()) throw JobCancelled();
  if (!result.ok()) throw JobError(QStringLiteral("TTS生成失败: ") + result.message, int(result.kind));
  if (!QFile::exists(outcome.temp_path)) throw JobError(QStringLiteral("音频文件生成失败"), int(SpeechErrorKind::WriteFailed));
  if (live) live->audio()->finish();
  outcome.seconds = seal_mp3_with_info_frame(outcome.temp_path);
  // The words are written here, beside the scratch audio, so the GUI thread only renames them
  // into the cache with it; a file it cannot write only means no words file.
  // Private as the audio beside it (0600): what was read aloud is the reader's own.
  if (outcome.boundaries && !outcome.boundaries->empty()) {
    const QString words_path = tts_words_path(outcome.temp_path);
    const QByteArray json = QByteArray::fromStdString(tts_words_json(*outcome.boundaries));
    const int fd = ::open(QFile::encodeName(words_path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    QFile words;
    if (fd < 0 || !words.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
      if (fd >= 0) ::close(fd);
    } else if (words.write(json) != json.size() || !words.flush()) {
      words.close();
      QFile::remove(words_path);
    }
  }
  return outcome;
}
