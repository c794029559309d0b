// The Word format of export_bench: the whole document through the Word worker, timed beside
// pandoc alone turning the same pages' Markdown into .docx.
#pragma once

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <functional>

#include "export/pandoc_command.h"
#include "export_bench_support.h"
#include "export/pandoc_locator.h"
#include "export/save_as_txt_worker.h"
#include "export/save_as_word_worker.h"
#include "export/word_font_patch.h"
#include "export/word_markdown_prep.h"

namespace export_bench_word {

// pandoc -f markdown -t docx on `md`; its seconds and peak memory (GNU time when installed).
inline bool run_peer(const QString& pandoc, const QString& md, const QString& docx, double* seconds, long* peak_kb) {
  const bool timed = QFileInfo(QStringLiteral("/usr/bin/time")).isExecutable();
  QProcess p;
  QStringList args{QStringLiteral("-f"), QStringLiteral("markdown"), QStringLiteral("-t"), QStringLiteral("docx"),
                   QStringLiteral("-o"), docx, md};
  const long before = export_bench::children_peak_kb();
  QElapsedTimer clock;
  clock.start();
  if (timed) {
    p.start(QStringLiteral("/usr/bin/time"), QStringList{QStringLiteral("-f"), QStringLiteral("peak_kb=%M"), pandoc} + args);
  } else {
    p.start(pandoc, args);
  }
  if (!p.waitForStarted(5000) || !p.waitForFinished(900000) || p.exitCode() != 0) return false;
  *seconds = clock.nsecsElapsed() / 1e9;
  *peak_kb = 0;
  const QString err = QString::fromLocal8Bit(p.readAllStandardError());
  const int at = err.lastIndexOf(QStringLiteral("peak_kb="));
  if (at >= 0) *peak_kb = err.mid(at + 8).trimmed().toLong();
  if (*peak_kb == 0 && export_bench::children_peak_kb() > before) *peak_kb = export_bench::children_peak_kb();
  return true;
}

// usage: export_bench FILE --format docx --out PATH.docx
inline int run_docx_bench(QApplication& app, const QString& file, const QString& out, int pages) {
  const QString pandoc = find_pandoc_executable();
  if (pandoc.isEmpty()) {
    std::fprintf(stderr, "pandoc is not installed\n");
    return 1;
  }
  const bool had_reference = QFileInfo(_pandoc_reference_docx_path_for_home(QDir::homePath())).isFile();

  // The Markdown pandoc gets from the Word worker (page texts, no markers); made first, so
  // both runs below find the document in the file cache.
  const QString md = out + QStringLiteral(".peer.md");
  {
    SaveAsExportRequest req;
    req.pdf_path = file;
    req.file_path = md;
    req.as_markdown = true;
    req.for_word_export = true;
    auto worker = make_save_as_worker<SaveAsTxtWorker>(std::move(req));
    const QString failure = export_bench::run_worker(app, *worker);
    if (!failure.isEmpty()) {
      std::fprintf(stderr, "markdown export failed: %s\n", qPrintable(failure));
      return 1;
    }
  }

  SaveAsExportRequest req;
  req.pdf_path = file;
  req.file_path = out;
  auto worker = make_save_as_worker<SaveAsWordWorker>(std::move(req));
  int reports = 0;
  double stage_seconds = 0;
  QElapsedTimer clock;
  QObject::connect(worker.get(), &SaveAsWorker::progress, [&](int value, const QString&) {
    ++reports;
    if (value == pages + 1 && stage_seconds == 0) stage_seconds = clock.nsecsElapsed() / 1e9;
  });
  clock.start();
  const QString failure = export_bench::run_worker(app, *worker);
  const double seconds = clock.nsecsElapsed() / 1e9;
  if (!failure.isEmpty()) {
    std::fprintf(stderr, "word export failed: %s\n", qPrintable(failure));
    return 1;
  }
  const long own_children_kb = export_bench::children_peak_kb();
  std::printf("format=docx pages=%d seconds=%.3f pages_per_second=%.1f markdown_stage_seconds=%.3f "
              "peak_rss_mb=%.1f pandoc_peak_rss_mb=%.1f progress_reports=%d output_bytes=%lld reference_made=%s\n",
              pages, seconds, pages / seconds, stage_seconds, export_bench::self_peak_kb() / 1024.0, own_children_kb / 1024.0,
              reports, static_cast<long long>(QFileInfo(out).size()), had_reference ? "no" : "yes");

  // Where the time after the Markdown stage goes: the preparation and the font patch alone.
  {
    QFile f(md);
    f.open(QIODevice::ReadOnly);
    const QString text = QString::fromUtf8(f.readAll());
    QElapsedTimer t;
    t.start();
    const QString prepared = _prepare_markdown_for_word_pandoc(text);
    const double prep_seconds = t.nsecsElapsed() / 1e9;
    const QString copy = out + QStringLiteral(".patch.docx");
    QFile::remove(copy);
    QFile::copy(out, copy);
    // The export's document is patched already: patch pandoc's own output instead.
    QProcess raw;
    raw.start(pandoc, {md, QStringLiteral("-o"), copy, QString::fromLatin1(PANDOC_DOCX_FROM_FORMAT), QStringLiteral("--mathml")});
    raw.waitForFinished(900000);
    t.restart();
    const WordFontPatchResult patched = _harmonize_word_export_fonts(copy);
    std::printf("conversion_seconds=%.3f preparation_seconds=%.3f prepared_changed=%s font_patch_seconds=%.3f%s\n",
                seconds - stage_seconds, prep_seconds, prepared != text ? "yes" : "no", t.nsecsElapsed() / 1e9,
                patched.ok() ? "" : " (patch failed)");
  }

  double peer_seconds = 0;
  long peer_kb = 0;
  if (run_peer(pandoc, md, out + QStringLiteral(".peer.docx"), &peer_seconds, &peer_kb)) {
    std::printf("peer=pandoc_markdown_to_docx seconds=%.3f pages_per_second=%.1f peak_rss_mb=%.1f ratio=%.2f\n",
                peer_seconds, pages / peer_seconds, peer_kb / 1024.0, seconds / peer_seconds);
  } else {
    std::printf("peer pandoc run failed\n");
  }
  return 0;
}

}  // namespace export_bench_word
