// Whole-document text export through the text export worker, timed beside pdftotext, with the
// GUI thread's longest stall (a 1 ms timer's worst gap) while the export runs.
//
// usage: export_bench FILE --format txt|md|html|docx|mp3|png --out PATH [--pages N] [--pairs N --busy N (docx)]
// Prints pages, seconds, pages per second, peak memory, the longest GUI stall and, when
// pdftotext is installed, its time on the same file.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/pdf_document.h"
#include "export/save_as_txt_worker.h"
#include "export_bench_media.h"
#include "export_bench_support.h"
#include "export_bench_word.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: export_bench FILE --format txt|md|html|docx|mp3|png --out PATH [--pages N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 2) return usage();
  const QString file = QFileInfo(args[1]).absoluteFilePath();
  QString format = QStringLiteral("txt");
  QString out;
  for (int i = 2; i + 1 < args.size(); ++i) {
    if (args[i] == QLatin1String("--format")) format = args[i + 1];
    if (args[i] == QLatin1String("--out")) out = args[i + 1];
  }
  int limit = 0;
  for (int i = 2; i + 1 < args.size(); ++i)
    if (args[i] == QLatin1String("--pages")) limit = args[i + 1].toInt();
  if (!out.isEmpty() && (format == "mp3" || format == "png")) return export_bench_media::run(app, file, format, out, limit);
  if (out.isEmpty() || !(format == "txt" || format == "md" || format == "html" || format == "docx")) return usage();

  const int pages = export_bench::page_count_or_report(file);
  if (pages < 0) return 1;
  if (format == "docx") {
    int pairs = 5, busy = 0;
    for (int i = 2; i + 1 < args.size(); ++i) {
      if (args[i] == QLatin1String("--pairs")) pairs = std::max(1, args[i + 1].toInt());
      if (args[i] == QLatin1String("--busy")) busy = std::max(0, args[i + 1].toInt());
    }
    if (args.contains(QStringLiteral("--profile"))) return export_bench_word::run_docx_profile(app, file, out);
    return export_bench_word::run_docx_bench(app, file, out, pages, pairs, busy);
  }

  SaveAsExportRequest req;
  req.pdf_path = file;
  req.file_path = out;
  req.as_markdown = format != "txt";
  req.as_html = format == "html";
  auto worker = make_save_as_worker<SaveAsTxtWorker>(std::move(req));
  bool ended = false;
  QString failure;
  QObject::connect(worker.get(), &SaveAsWorker::export_done, [&](const QString&, bool) { ended = true; });
  QObject::connect(worker.get(), &SaveAsWorker::error, [&](const QString& m) {
    failure = m;
    ended = true;
  });
  int reports = 0;
  QObject::connect(worker.get(), &SaveAsWorker::progress, [&](int, const QString&) { ++reports; });

  // The GUI thread's heartbeat: the longest gap between two 1 ms ticks while the export runs.
  QElapsedTimer beat;
  qint64 last = 0, longest = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = beat.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
    if (ended) app.quit();
  });

  QElapsedTimer clock;
  clock.start();
  beat.start();
  tick.start();
  worker->start();
  app.exec();
  const double seconds = clock.nsecsElapsed() / 1e9;
  worker->wait(5000);
  if (!failure.isEmpty()) {
    std::fprintf(stderr, "export failed: %s\n", qPrintable(failure));
    return 1;
  }
  std::printf("format=%s pages=%d seconds=%.3f pages_per_second=%.1f peak_rss_mb=%.1f progress_reports=%d "
              "output_bytes=%lld\n",
              qPrintable(format), pages, seconds, pages / seconds, export_bench::self_peak_kb() / 1024.0, reports,
              static_cast<long long>(QFileInfo(out).size()));
  std::printf("longest_gui_stall_ms=%.1f\n", longest / 1e6);

  QProcess pdftotext;
  QElapsedTimer ref;
  ref.start();
  pdftotext.start(QStringLiteral("pdftotext"), {file, out + QStringLiteral(".pdftotext.txt")});
  if (pdftotext.waitForStarted(5000) && pdftotext.waitForFinished(300000) && pdftotext.exitCode() == 0) {
    const double ref_seconds = ref.nsecsElapsed() / 1e9;
    std::printf("pdftotext_seconds=%.3f ratio=%.2f\n", ref_seconds, seconds / ref_seconds);
    if (format == "txt") {
      // How much of what pdftotext reads the export kept: Chinese characters and Latin words,
      // each counted as often as pdftotext has it.
      const QString ours = export_bench::read_utf8(out);
      const QString theirs = export_bench::read_utf8(out + QStringLiteral(".pdftotext.txt"));
      const auto chinese = export_bench::kept_share(ours, theirs, export_bench::chinese_characters);
      const auto latin = export_bench::kept_share(ours, theirs, export_bench::latin_words);
      std::printf("pdftotext_chinese_chars=%lld kept=%lld (%.2f%%) pdftotext_latin_words=%lld kept=%lld (%.2f%%)\n",
                  chinese.first, chinese.second, 100.0 * chinese.second / std::max(1LL, chinese.first), latin.first,
                  latin.second, 100.0 * latin.second / std::max(1LL, latin.first));
    }
  } else {
    std::printf("pdftotext not available\n");
  }
  return 0;
}
