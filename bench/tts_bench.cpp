// Speed of the local speech engine on one page: tts_bench TEXT_FILE [--voice ID] [--rate R] [--out MP3].
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <cstdio>
#include <sys/resource.h>

#include "platform/local_speech_engine.h"
#include "platform/mp3_reader.h"
#include "text/text_normalize.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString path, voice = QStringLiteral("zh-CN-XiaoxiaoNeural"), rate = QStringLiteral("+0%"), out;
  for (int i = 1; i < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    if (a == QLatin1String("--voice") && i + 1 < argc) {
      voice = QString::fromLocal8Bit(argv[++i]);
    } else if (a == QLatin1String("--rate") && i + 1 < argc) {
      rate = QString::fromLocal8Bit(argv[++i]);
    } else if (a == QLatin1String("--out") && i + 1 < argc) {
      out = QString::fromLocal8Bit(argv[++i]);
    } else if (path.isEmpty()) {
      path = a;
    } else {
      path.clear();
      break;
    }
  }
  if (path.isEmpty()) {
    std::fprintf(stderr, "usage: tts_bench TEXT_FILE [--voice ID] [--rate R] [--out MP3]\n");
    return 2;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const QString raw = QString::fromUtf8(file.readAll());
  // The text the program sends for a page.
  const QString text = normalize_text_for_edge_tts(raw);

  // The engine's one-time start (espeak-ng data, voices) is not part of a page.
  QElapsedTimer init_timer;
  init_timer.start();
  const QString probe = local_speech_probe();
  if (!probe.isEmpty()) {
    std::fprintf(stderr, "speech engine unavailable: %s\n", probe.toUtf8().constData());
    return 1;
  }
  const qint64 init_ms = init_timer.elapsed();

  LocalSpeechEngine engine;
  SpeechRequest request;
  request.text = text;
  request.voice = voice;
  request.rate = rate;
  QByteArray mp3;
  int chunks = 0, words = 0, words_in_order = 0;
  int search_from = 0;
  qint64 first_chunk_ms = -1, first_pcm_ms = -1;
  QElapsedTimer timer;
  timer.start();
  const SpeechError err = engine.stream(request, [&](const SpeechChunk& c) {
    if (c.type == QLatin1String(SPEECH_CHUNK_PCM)) {
      if (first_pcm_ms < 0) first_pcm_ms = timer.elapsed();
    } else if (c.type == QLatin1String(SPEECH_CHUNK_AUDIO)) {
      if (first_chunk_ms < 0) first_chunk_ms = timer.elapsed();
      mp3.append(c.data);
      ++chunks;
    } else if (c.type == QLatin1String(SPEECH_CHUNK_WORD_BOUNDARY)) {
      ++words;
      const int at = text.indexOf(c.text, search_from);
      if (at >= 0) {
        ++words_in_order;
        search_from = at + c.text.size();
      }
    }
    return true;
  });
  const qint64 total_ms = timer.elapsed();
  if (!err.ok()) {
    std::fprintf(stderr, "synthesis failed: %s\n", err.message.toUtf8().constData());
    return 1;
  }
  if (!out.isEmpty()) {
    QFile f(out);
    if (f.open(QIODevice::WriteOnly)) f.write(mp3);
  }
  // The length the decoder finds, which includes the encoder's delay.
  const double audio_s = double(mp3_decoded_samples(mp3)) / LOCAL_SPEECH_SAMPLE_RATE;
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("text: %d characters sent (%d in the file), voice %s, rate %s\n", int(text.size()), int(raw.size()),
              voice.toUtf8().constData(), rate.toUtf8().constData());
  std::printf("engine start: %lld ms (once per process)\n", static_cast<long long>(init_ms));
  std::printf("chunks: %d audio, %d word boundaries (%d found in order in the text, last ends at %.1f%% of it), %lld MP3 bytes\n",
              chunks, words, words_in_order, text.isEmpty() ? 0.0 : 100.0 * search_from / text.size(),
              static_cast<long long>(mp3.size()));
  std::printf("peak memory: %ld KiB\n", ru.ru_maxrss);
  std::printf("first_pcm_ms=%lld first_chunk_ms=%lld total_ms=%lld audio_s=%.2f\n", static_cast<long long>(first_pcm_ms),
              static_cast<long long>(first_chunk_ms), static_cast<long long>(total_ms), audio_s);
  return 0;
}
