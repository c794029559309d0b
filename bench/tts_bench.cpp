// Speed of the local speech engine on one page: tts_bench TEXT_FILE [--voice ID] [--rate R] [--out MP3]
// [--pairs N]. With --pairs, the page is also made N times in turn with the pipeline it stands
// beside (espeak-ng -v cmn+f2 -s 220 --stdout | lame -b 48 -q 5 -m m), A B A B, each pair with
// the load average, then both medians and their ratio.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <sys/resource.h>

#include "platform/local_speech_engine.h"
#include "platform/mp3_reader.h"
#include "text/text_normalize.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString path, voice = QStringLiteral("zh-CN-XiaoxiaoNeural"), rate = QStringLiteral("+0%"), out;
  int pairs = 0;
  // An option's value is taken by advancing i inside the branch, so the loop doesn't see it again
  // as an argument of its own.
  for (int i = 1; i < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    if (a == QLatin1String("--voice") && i + 1 < argc) {
      voice = QString::fromLocal8Bit(argv[++i]);
    } else if (a == QLatin1String("--rate") && i + 1 < argc) {
      rate = QString::fromLocal8Bit(argv[++i]);
    } else if (a == QLatin1String("--pairs") && i + 1 < argc) {
      // toInt gives 0 for text that isn't a number, which skips the paired runs.
      pairs = QString::fromLocal8Bit(argv[++i]).toInt();
    } else if (a == QLatin1String("--out") && i + 1 < argc) {
      out = QString::fromLocal8Bit(argv[++i]);
    } else if (path.isEmpty()) {
      path = a;
    } else {
      // A second bare argument, or an unknown option after the path, ends here. The cleared path
      // makes the check below print the usage and return 2.
      path.clear();
      break;
    }
  }
  if (path.isEmpty()) {
    std::fprintf(stderr, "usage: tts_bench TEXT_FILE [--voice ID] [--rate R] [--out MP3] [--pairs N]\n");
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
  // An empty string means the engine can be used; otherwise the string holds the reason it can't.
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
  // Where the next word search begins: just past the last word that was found.
  int search_from = 0;
  // -1 stands for "not seen yet", so that only the first chunk of each kind sets its time. It is
  // also what the last line prints if no such chunk came.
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
      // Searching onward from the last match checks the order as well as the presence of the
      // words. In "a b a" the words a, b, a match at 0, 2 and 4 and leave search_from at 1, 3 and
      // 5. A word that isn't found leaves search_from where it was, so the following words can
      // still match.
      const int at = text.indexOf(c.text, search_from);
      if (at >= 0) {
        ++words_in_order;
        search_from = at + c.text.size();
      }
    }
    return true;
  });
  // Read before the error check and before the MP3 is written, so file output doesn't count as
  // synthesis time.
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
  // RUSAGE_SELF leaves child processes out, and the call comes before the pairs, so the figure
  // covers only the start and the single run above. Linux gives ru_maxrss in KiB.
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("text: %d characters sent (%d in the file), voice %s, rate %s\n", int(text.size()), int(raw.size()),
              voice.toUtf8().constData(), rate.toUtf8().constData());
  std::printf("engine start: %lld ms (once per process)\n", static_cast<long long>(init_ms));
  std::printf("chunks: %d audio, %d word boundaries (%d found in order in the text, last ends at %.1f%% of it), %lld MP3 bytes\n",
              chunks, words, words_in_order, text.isEmpty() ? 0.0 : 100.0 * search_from / text.size(),
              static_cast<long long>(mp3.size()));
  std::printf("peak memory: %ld KiB\n", ru.ru_maxrss);
  if (pairs > 0) {
    QTemporaryDir scratch;
    const QString peer_out = scratch.path() + QStringLiteral("/peer.mp3");
    // The path stands in single quotes for the shell, so each quote inside it becomes '\'' (close,
    // escaped quote, reopen): a'b turns into 'a'\''b'. Passing both values in one arg call keeps a
    // "%2" within the path from being replaced in turn. The pipeline reads the file as it is,
    // while the engine gets the normalised text.
    const QString command = QStringLiteral("espeak-ng -v cmn+f2 -s 220 --stdout -f '%1' | lame --quiet -b 48 -q 5 -m m - '%2'")
                                .arg(QString(path).replace("'", "'\\''"), peer_out);
    std::vector<double> ours, peer;
    for (int i = 0; i < pairs; ++i) {
      QElapsedTimer a;
      a.start();
      // The chunks are dropped here, since only the time and the error matter in the pairs.
      const SpeechError e = engine.stream(request, [](const SpeechChunk&) { return true; });
      ours.push_back(a.nsecsElapsed() / 1e6);
      QElapsedTimer b;
      b.start();
      QProcess p;
      // The shell is started inside the timed span, so the pipeline's figure includes starting its
      // processes.
      p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
      // Waits up to 600000 ms, ten minutes, since the default limit of 30 seconds could cut a long
      // page short.
      const bool peer_ok = p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
      peer.push_back(b.nsecsElapsed() / 1e6);
      QFile load(QStringLiteral("/proc/loadavg"));
      // The first field of /proc/loadavg is the one-minute average; "?" is printed where the file
      // can't be opened.
      const QByteArray avg = load.open(QIODevice::ReadOnly) ? load.readAll().split(' ').value(0) : QByteArray("?");
      if (!e.ok() || !peer_ok) {
        std::fprintf(stderr, "pair %d failed\n", i + 1);
        return 1;
      }
      std::printf("pair %d: ours %.0f ms, pipe %.0f ms, ratio %.2f, load %s\n", i + 1, ours.back(), peer.back(),
                  ours.back() / peer.back(), avg.constData());
    }
    // Takes a copy, so sorting leaves the caller's order alone. An even count averages the two
    // middle values: 10, 20, 30, 40 gives 25. It needs at least one value, which pairs > 0
    // ensures.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("median: ours %.0f ms, pipe %.0f ms, ratio %.2f\n", median(ours), median(peer), median(ours) / median(peer));
  }
  std::printf("first_pcm_ms=%lld first_chunk_ms=%lld total_ms=%lld audio_s=%.2f\n", static_cast<long long>(first_pcm_ms),
              static_cast<long long>(first_chunk_ms), static_cast<long long>(total_ms), audio_s);
  return 0;
}
