// The MP3 and PNG formats of export_bench: the MP3 worker beside an espeak-ng | lame pipeline
// on the same page texts, in turn (A B A B, --pairs N, 5 by default), and the image worker
// beside pdftoppm -r 144 -png. --out names a folder that receives one file per page.
#pragma once

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "text/text_normalize.h"
#include "export_bench_support.h"
#include "core/pdf_document.h"
#include "core/pdfium.h"
#include "export/save_as_image_worker.h"
#include "export/save_as_mp3_worker.h"
#include "platform/capabilities.h"
#include "platform/local_speech_engine.h"

namespace export_bench_media {

// True only if the shell started, ended within the limit (ten minutes by default) and exited with
// 0. After a timeout the QProcess destructor kills the shell.
inline bool run_shell(const QString& command, int timeout_ms = 600000) {
  QProcess p;
  p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
  return p.waitForStarted(5000) && p.waitForFinished(timeout_ms) && p.exitStatus() == QProcess::NormalExit &&
         p.exitCode() == 0;
}

// The machine's 1-, 5- and 15-minute load averages.
inline QString load_now() {
  QFile f(QStringLiteral("/proc/loadavg"));
  return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2) : QStringLiteral("?");
}

// One shell word, whatever the string holds: a quote inside closes the quoting, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
inline QString quoted(const QString& s) { return "'" + QString(s).replace("'", "'\\''") + "'"; }

// Runs the worker to its end; seconds, or -1 on failure.
template <class W>
double timed_run(QApplication& app, std::shared_ptr<W> worker, QString* failure) {
  // The clock covers the worker's whole run but not the building of its request. `failure` is
  // overwritten each time, and an empty text is what counts as success.
  QElapsedTimer clock;
  clock.start();
  *failure = export_bench::run_worker(app, *worker);
  const double seconds = clock.nsecsElapsed() / 1e9;
  return failure->isEmpty() ? seconds : -1;
}

// format "mp3" or "png"; `limit` > 0 exports only the first `limit` pages.
inline int run(QApplication& app, const QString& file, const QString& format, const QString& out, int limit) {
  const int count = export_bench::page_count_or_report(file);
  if (count < 0) return 1;
  // A limit beyond the document's end is cut to its page count: --pages 50 on 12 pages exports 12.
  const int pages = limit > 0 ? std::min(limit, count) : count;
  std::vector<int> indices;
  for (int i = 0; i < pages; ++i) indices.push_back(i);
  // Deletes the --out folder with everything in it, so that the files counted below come from this
  // run alone. It must never name a folder with other contents.
  QDir(out).removeRecursively();
  QDir().mkpath(out);
  const QString base = QFileInfo(file).completeBaseName();
  // What the process holds before the export (Qt, PDFium, the speech engine's libraries).
  const long baseline_kb = export_bench::self_peak_kb();
  QString failure;
  double seconds = 0;
  // One MP3 export of the pages, as the reader runs it; seconds, or -1 with `failure`.
  const auto run_ours = [&] {
    // The request is built anew for each call because it is moved into the worker; `indices` is
    // copied, so later pairs export the same pages.
    SaveAsMp3Request req;
    req.pdf_path = file;
    req.save_dir = out;
    req.base_name = base;
    req.voice = QStringLiteral("zh-CN-XiaoxiaoNeural");
    req.page_indices = indices;
    return timed_run(app, make_save_as_worker<SaveAsMp3Worker>(std::move(req)), &failure);
  };
  if (format == QLatin1String("mp3")) {
    // An empty answer lets the export go on; any other text is the reason it cannot.
    const QString probe = local_speech_probe();
    if (!probe.isEmpty()) {
      std::fprintf(stderr, "speech engine unavailable: %s\n", qPrintable(probe));
      return 1;
    }
    // Set after the probe has passed and before the first worker is made.
    TTS_AVAILABLE = true;
    seconds = run_ours();
  } else {
    SaveAsImageRequest req;
    req.pdf_path = file;
    req.save_dir = out;
    req.base_name = base;
    req.save_format = QStringLiteral("png");
    // Without a limit the request keeps its default page list, just as pdftoppm gets no page range
    // below.
    if (limit > 0) req.page_indices = indices;
    seconds = timed_run(app, make_save_as_worker<SaveAsImageWorker>(std::move(req)), &failure);
  }
  if (seconds < 0) {
    std::fprintf(stderr, "export failed: %s\n", qPrintable(failure));
    return 1;
  }
  // Counted now, before the pairs below empty the folder and fill it again. The peer writes to a
  // folder beside this one, so its files are not in the sum.
  qint64 bytes = 0;
  const QFileInfoList made = QDir(out).entryInfoList(QDir::Files);
  for (const QFileInfo& f : made) bytes += f.size();
  std::printf("format=%s pages=%d files=%d seconds=%.3f pages_per_second=%.2f peak_rss_mb=%.1f "
              "baseline_rss_mb=%.1f output_bytes=%lld\n",
              qPrintable(format), pages, int(made.size()), seconds, pages / seconds, export_bench::self_peak_kb() / 1024.0,
              baseline_kb / 1024.0, static_cast<long long>(bytes));

  // The peer on the same pages.
  const QString peer_dir = out + QStringLiteral(".peer");
  QDir(peer_dir).removeRecursively();
  QDir().mkpath(peer_dir);
  QElapsedTimer clock;
  double peer_seconds = 0;
  if (format == QLatin1String("mp3")) {
    // The worker's page texts, written first so that only the pipeline is timed.
    std::shared_ptr<PdfiumDocument> doc = PdfiumDocument::open(file);
    QStringList texts;
    for (int p : indices) {
      std::unique_ptr<PdfiumPage> page = doc->load_page(p);
      std::unique_ptr<PdfiumTextPage> tp = page ? page->text_page() : nullptr;
      const QString text = normalize_text_for_edge_tts(normalize_text_for_edge_tts(tp ? tp->text().trimmed() : QString()));
      // Counted in code points, not UTF-16 units, so a rare character outside the basic plane
      // counts once. Pages below the minimum give the peer no text file, while the pages per
      // second still divide by all pages.
      if (text.trimmed().toUcs4().size() < SAVE_AS_MP3_MIN_TEXT_CHARS) continue;
      const QString path = QStringLiteral("%1/p%2.txt").arg(peer_dir).arg(p + 1);
      QFile f(path);
      if (f.open(QIODevice::WriteOnly)) f.write(text.toUtf8());
      texts << path;
    }
    const auto run_peer = [&]() -> double {
      // One pipeline per page, one after another, starting a shell for each within the timed span.
      // The first failure ends the run with -1; the text files stay, so later pairs reuse them.
      QElapsedTimer t;
      t.start();
      for (const QString& text : texts) {
        const QString mp3 = QString(text).replace(QStringLiteral(".txt"), QStringLiteral(".mp3"));
        // Speed, bitrate and quality come from the LOCAL_SPEECH constants, so a change to those
        // reaches the peer too.
        const QString cmd = QStringLiteral("espeak-ng -v cmn -s %1 --stdout -f %2 | lame --quiet -b %3 -q %4 - %5")
                                .arg(LOCAL_SPEECH_BASE_WPM_CHINESE)
                                .arg(quoted(text))
                                .arg(LOCAL_SPEECH_MP3_KBPS)
                                .arg(LOCAL_SPEECH_LAME_QUALITY)
                                .arg(quoted(mp3));
        if (!run_shell(cmd)) return -1;
      }
      return t.nsecsElapsed() / 1e9;
    };
    peer_seconds = run_peer();
    // The first run also shows whether the tools are there. Without them our own figures above
    // still stand, so this is not an error.
    if (peer_seconds < 0) {
      std::printf("espeak-ng | lame not available\n");
      return 0;
    }
    std::printf("peer=espeak-ng|lame pages=%d seconds=%.3f pages_per_second=%.2f peak_rss_mb=%.1f ratio=%.2f\n", pages,
                peer_seconds, pages / peer_seconds, export_bench::children_peak_kb() / 1024.0, seconds / peer_seconds);
    // In turn, so a load that changes meanwhile weighs on both sides alike.
    int pairs = 5;
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--pairs"));
    // --pairs 0 leaves out the pairs and the median, and so does a value that is not a number;
    // without the option there are 5.
    if (at >= 0 && at + 1 < args.size()) pairs = std::max(0, args[at + 1].toInt());
    std::vector<double> ours, peer;
    for (int i = 0; i < pairs; ++i) {
      // Emptied outside the timed span, so the cost of deleting the last export falls on neither
      // side.
      QDir(out).removeRecursively();
      QDir().mkpath(out);
      const double a = run_ours();
      const double b = run_peer();
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "pair %d failed: %s\n", i + 1, qPrintable(failure));
        return 1;
      }
      ours.push_back(a);
      peer.push_back(b);
      std::printf("pair %d: ours %.3f s, pipe %.3f s, ratio %.2f, load %s\n", i + 1, a, b, a / b,
                  qPrintable(load_now()));
      std::fflush(stdout);
    }
    // The median needs at least one value: with none, v.size() / 2 - 1 would wrap around. An even
    // count averages the two middle values, so 1, 2, 3, 4 gives 2.5.
    if (!ours.empty()) {
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
      };
      std::printf("median of %d pairs: ours %.3f s, pipe %.3f s, ratio %.2f\n", int(ours.size()), median(ours),
                  median(peer), median(ours) / median(peer));
    }
  } else {
    clock.start();
    const QString range = limit > 0 ? QStringLiteral("-f 1 -l %1 ").arg(pages) : QString();
    // The three strings go into one arg call, which replaces them in a single pass, so a "%1"
    // within a file name is not taken for a placeholder. The last word is the prefix of the image
    // names, not a folder.
    if (!run_shell(QStringLiteral("pdftoppm -r 144 -png %1%2 %3").arg(range, quoted(file), quoted(peer_dir + "/p")))) {
      std::printf("pdftoppm not available\n");
      return 0;
    }
    peer_seconds = clock.nsecsElapsed() / 1e9;
    std::printf("peer=pdftoppm pages=%d seconds=%.3f pages_per_second=%.2f peak_rss_mb=%.1f ratio=%.2f\n", pages,
                peer_seconds, pages / peer_seconds, export_bench::children_peak_kb() / 1024.0, seconds / peer_seconds);
  }
  return 0;
}

}  // namespace export_bench_media
