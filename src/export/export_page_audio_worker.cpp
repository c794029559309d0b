// The page-audio worker's run: speech text, one stream into a temporary file, then the rename.
#include "export/export_page_audio_worker.h"

#include <QFile>
#include <QFileInfo>

#include "export/export_file_write.h"
#include "export/save_as_mp3_worker.h"
#include "platform/capabilities.h"
#include "platform/local_speech_engine.h"
#include "text/text_normalize.h"

// Turns one prepared speech text into an audio file on a job thread and reports the outcome
// through signals. start() gives the job its own shared reference, run() computes the answer
// there, and the job's handlers emit answered and then finished. The worker must already be held
// by a shared_ptr when start() is called, because it takes that reference with shared_from_this().
// The cancel token and the two atomic flags are the state that several threads touch.
ExportPageAudioWorker::ExportPageAudioWorker(ExportPageAudioRequest request) : _request(std::move(request)) {
  qRegisterMetaType<SpeechAnswer>("SpeechAnswer");
}

ExportPageAudioWorker::~ExportPageAudioWorker() = default;

std::shared_ptr<ExportPageAudioWorker> make_export_page_audio_worker(ExportPageAudioRequest request) {
  // The last reference may be dropped on the job's thread, so deletion is left to the event loop
  // of the thread the object belongs to.
  return std::shared_ptr<ExportPageAudioWorker>(new ExportPageAudioWorker(std::move(request)),
                                                [](ExportPageAudioWorker* w) { w->deleteLater(); });
}

bool ExportPageAudioWorker::start() {
  // The flag is never reset, so a worker serves one run, also after that run has ended.
  if (_started.exchange(true)) return false;
  _running = true;
  std::shared_ptr<ExportPageAudioWorker> self = shared_from_this();
  std::function<SpeechAnswer(JobContext&)> work = [self](JobContext&) {
    SpeechAnswer answer = self->run();
    self->_running = false;
    return answer;
  };
  // The answer travels as the job's value, through the runner's delivery to the GUI thread.
  JobHandlers<SpeechAnswer> handlers;
  handlers.done = [self](JobId, SpeechAnswer answer) {
    emit self->answered(answer);
    emit self->finished();
  };
  handlers.failed = [self](JobId, const JobFailure& f) {
    // Cleared here too, since a job that failed may not have reached the reset after run().
    self->_running = false;
    emit self->answered(SpeechAnswer::failed(SpeechErrorKind::EngineFailed, QStringLiteral("生成音频失败: ") + f.message));
    emit self->finished();
  };
  _job_id = JobRunner::instance().start<SpeechAnswer>(JobKind::Export, this, std::move(work), std::move(handlers),
                                                      _cancelled);
  return true;
}

bool ExportPageAudioWorker::wait(int ms) {
  // The id is still 0 when no job was started, and there is nothing to wait for.
  if (_job_id == 0) return true;
  return JobRunner::instance().wait(_job_id, ms);
}

SpeechAnswer ExportPageAudioWorker::run() {
  try {
    if (!TTS_AVAILABLE) {
      return SpeechAnswer::failed(SpeechErrorKind::EngineUnavailable, QStringLiteral("TTS功能不可用，请安装相关依赖"));
    }
    if (is_cancelled()) return SpeechAnswer::failed(SpeechErrorKind::Cancelled, QString());
    if (_request.text.is_empty()) return SpeechAnswer::empty_text();
    const QString& text = _request.text.text();
    log_speech_payload(_request.log_prefix, text);

    std::shared_ptr<SpeechClient> client =
        _request.speech_client ? _request.speech_client : std::make_shared<LocalSpeechEngine>();
    SpeechRequest speech;
    speech.text = text;
    speech.voice = _request.voice;
    speech.rate = _request.rate;
    speech.volume = _request.volume;
    speech.boundary = SpeechBoundaryKind::Sentence;

    // The audio goes into a temporary file beside the target, renamed into place only after
    // a complete stream: a cancelled or failed synthesis leaves nothing of its own.
    bool stopped = false;
    // The stream callback fills these, because export_write_with itself returns only true or
    // false; the code after it picks the answer from them.
    SpeechError result;
    QString write_error;
    WriteError commit_error;
    qint64 written = 0;
    const bool committed = export_write_with(
        _request.output_path,
        [&](ExportFileSink& out) {
          result = client->stream(
              speech,
              [&](const SpeechChunk& chunk) {
                if (is_cancelled()) {
                  stopped = true;
                  return false;
                }
                // Chunks of other types carry no audio; they are passed over and the stream goes
                // on.
                if (chunk.type != QLatin1String(SPEECH_CHUNK_AUDIO)) return true;
                if (!out.write(chunk.data)) {
                  write_error = out.failure();
                  return false;
                }
                written += chunk.data.size();
                return true;
              },
              [this] { return is_cancelled(); });
          // With a write error recorded, Cancelled is not taken for a user's stop, because the
          // callback itself ended the stream.
          if (result.kind == SpeechErrorKind::Cancelled && write_error.isEmpty()) stopped = true;
          if (is_cancelled()) stopped = true;
          // Requiring at least one byte keeps an empty stream from replacing an existing file.
          return result.ok() && !stopped && write_error.isEmpty() && written > 0;
        },
        &commit_error);
    if (stopped || is_cancelled()) return SpeechAnswer::failed(SpeechErrorKind::Cancelled, QString());
    auto fail = [](SpeechErrorKind kind, const QString& why) {
      return SpeechAnswer::failed(kind, QStringLiteral("生成音频失败: ") + why);
    };
    // Tested before the stream's result, which may be a mere consequence of the callback giving up
    // on the write.
    if (!write_error.isEmpty()) return fail(SpeechErrorKind::WriteFailed, write_error);
    if (!result.ok()) return fail(result.kind, result.message);
    // Audio arrived and no earlier cause was found, so the failure lies in putting the file in
    // place. The handler below turns the exception into a WriteFailed answer.
    if (!committed && written > 0) throw ExportWriteException(commit_error);
    const QFileInfo info(_request.output_path);
    if (committed && info.exists() && info.size() > 0) return SpeechAnswer::audio(_request.output_path);
    return SpeechAnswer::failed(SpeechErrorKind::WriteFailed, QStringLiteral("音频文件生成失败"));
  } catch (const ExportWriteException& e) {
    return SpeechAnswer::failed(SpeechErrorKind::WriteFailed, QStringLiteral("生成音频失败: ") + QString::fromUtf8(e.what()));
  } catch (const std::exception& e) {
    return SpeechAnswer::failed(SpeechErrorKind::EngineFailed, QStringLiteral("生成音频失败: ") + QString::fromUtf8(e.what()));
  }
}
