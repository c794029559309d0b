// Parts of the speech client shared by every implementation: the save mode and the value forms.
#include "platform/speech_client.h"

#include <QIODevice>

#include "core/atomic_file.h"
#include "core/console.h"

// Holds what speech clients share whatever their engine: saving a stream to a file, and converting
// small values and errors. save() runs the virtual stream() inside atomic_write(), so an
// implementation has to supply only stream(). The stream's result decides whether the written file
// is kept, and speech_answer_for_error() turns a SpeechError into the answer callers see. No state
// is kept between calls.
QString speech_boundary_kind_name(SpeechBoundaryKind kind) {
  return kind == SpeechBoundaryKind::Word ? QString::fromLatin1(SPEECH_CHUNK_WORD_BOUNDARY)
                                          : QString::fromLatin1(SPEECH_CHUNK_SENTENCE_BOUNDARY);
}

// "-20%" has size 4, so the middle two characters give 20 and the sign makes it -20; "20%" fails
// for want of a sign.
std::optional<int> parse_speech_percent(const QString& value) {
  // A sign, up to four digits and "%"; nothing around it.
  if (value.size() < 3) return std::nullopt;
  const QChar sign = value.front();
  if (sign != QLatin1Char('+') && sign != QLatin1Char('-')) return std::nullopt;
  if (value.back() != QLatin1Char('%')) return std::nullopt;
  const QStringRef digits = value.midRef(1, value.size() - 2);
  if (digits.isEmpty() || digits.size() > 4) return std::nullopt;
  // Only ASCII digits pass, so a second sign or a space is refused; with at most four of them
  // toInt() cannot overflow.
  for (const QChar c : digits) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  const int n = digits.toInt();
  return sign == QLatin1Char('-') ? -n : n;
}

SpeechError SpeechClient::save(const SpeechRequest& request, const QString& path, const SpeechCancelCheck& cancel) {
  SpeechError result;
  // Needed because a sink that returns false ends the stream as Cancelled, which would hide the
  // write failure.
  bool sink_failed = false;  // a write into the temporary file failed
  WriteError write_error;
  const bool written = atomic_write(
      path,
      [&](QIODevice& out) {
        result = stream(
            request,
            [&](const SpeechChunk& chunk) {
              // PCM samples or boundaries must not get into the MP3; returning true skips them and
              // keeps the stream going.
              if (chunk.type != QLatin1String(SPEECH_CHUNK_AUDIO)) return true;
              if (out.write(chunk.data) != chunk.data.size()) {
                sink_failed = true;
                return false;
              }
              return true;
            },
            cancel);
        return result.ok();
      },
      &write_error);
  // The kind goes along, so that a full disk stops an export rather than failing page by page.
  if (sink_failed || (result.ok() && !written)) {
    return SpeechError{SpeechErrorKind::WriteFailed, QStringLiteral("写入音频文件失败: ") + write_error_message(write_error),
                       write_error};
  }
  return result;
}

void log_speech_payload(const QString& prefix, const QString& text) {
  if (text.isEmpty()) {
    console_print(QStringLiteral("%1: [无文本]").arg(prefix));
    return;
  }
  // Counts code points, so a character stored as a surrogate pair counts once.
  console_print(QStringLiteral("%1: 长度=%2").arg(prefix).arg(text.toUcs4().size()));
  console_print(QStringLiteral("%1 内容开始 >>>").arg(prefix));
  console_print(text);
  console_print(QStringLiteral("%1 内容结束 <<<").arg(prefix));
}

SpeechAnswer SpeechAnswer::audio(QString path, std::optional<SpeechWordList> words) {
  SpeechAnswer a;
  a.kind = SpeechAnswerKind::Audio;
  a.path = std::move(path);
  a.words = std::move(words);
  return a;
}

SpeechAnswer SpeechAnswer::empty_text(QString message) {
  SpeechAnswer a;
  a.kind = SpeechAnswerKind::EmptyText;
  a.message = std::move(message);
  return a;
}

SpeechAnswer SpeechAnswer::failed(SpeechErrorKind kind, QString message) {
  SpeechAnswer a;
  a.kind = SpeechAnswerKind::Failed;
  a.failure = kind;
  a.message = std::move(message);
  return a;
}

// Other kinds pass through unchanged, which lets is_cancelled() still recognise a cancelled
// request.
SpeechAnswer speech_answer_for_error(const SpeechError& error) {
  if (error.kind == SpeechErrorKind::NoAudio) return SpeechAnswer::empty_text(error.message);
  return SpeechAnswer::failed(error.kind, error.message);
}
