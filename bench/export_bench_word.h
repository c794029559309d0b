// The Word format of export_bench: the whole document through the Word worker, timed in turn
// with the fair peer, pdftotext + pandoc doing the same work on the same document.
#pragma once

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>
#include <zip.h>
#include <sys/resource.h>

#include "bench_busy.h"
#include "export/pandoc_command.h"
#include "export_bench_support.h"
#include "export/pandoc_locator.h"
#include "export/save_as_txt_worker.h"
#include "export/save_as_word_worker.h"
#include "export/word_font_patch.h"
#include "export/word_markdown_prep.h"

namespace export_bench_word {

// The fair peer: the same document to .docx as pdftotext + pandoc make it, one pipeline.
inline bool run_fair_peer(const QString& pandoc, const QString& file, const QString& docx, double* seconds) {
  QProcess p;
  const QString script = QStringLiteral("pdftotext -enc UTF-8 \"$1\" - | \"$2\" -f markdown -t docx -o \"$3\"");
  QElapsedTimer clock;
  clock.start();
  p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), file, pandoc, docx});
  if (!p.waitForStarted(5000) || !p.waitForFinished(900000) || p.exitCode() != 0) return false;
  *seconds = clock.nsecsElapsed() / 1e9;
  return true;
}

// The whole Word export in this process, a fresh worker each time; its seconds.
inline bool run_ours(QApplication& app, const QString& file, const QString& out, double* seconds) {
  SaveAsExportRequest req;
  req.pdf_path = file;
  req.file_path = out;
  auto worker = make_save_as_worker<SaveAsWordWorker>(std::move(req));
  QElapsedTimer clock;
  clock.start();
  const QString failure = export_bench::run_worker(app, *worker);
  *seconds = clock.nsecsElapsed() / 1e9;
  if (!failure.isEmpty()) std::fprintf(stderr, "word export failed: %s\n", qPrintable(failure));
  return failure.isEmpty();
}

// A .docx's text as pandoc reads it.
inline QString docx_plain_text(const QString& pandoc, const QString& docx) {
  QProcess p;
  p.start(pandoc, {docx, QStringLiteral("-t"), QStringLiteral("plain"), QStringLiteral("--wrap=none")});
  if (!p.waitForFinished(300000)) return QString();
  return QString::fromUtf8(p.readAllStandardOutput());
}

// How many formula objects (OMML) the body of a .docx holds.
inline int docx_formula_count(const QString& docx) {
  int error = 0;
  zip_t* archive = zip_open(QFile::encodeName(docx).constData(), ZIP_RDONLY, &error);
  if (!archive) return -1;
  int count = -1;
  zip_stat_t st;
  if (zip_stat(archive, "word/document.xml", 0, &st) == 0) {
    QByteArray data(static_cast<int>(st.size), '\0');
    if (zip_file_t* f = zip_fopen(archive, "word/document.xml", 0)) {
      zip_int64_t done = 0;
      while (done < static_cast<zip_int64_t>(st.size)) {
        const zip_int64_t n = zip_fread(f, data.data() + done, st.size - done);
        if (n <= 0) break;
        done += n;
      }
      zip_fclose(f);
      count = data.count("<m:oMath>") + data.count("<m:oMath ");
    }
  }
  zip_discard(archive);
  return count;
}


inline QString load_average() {
  QFile f(QStringLiteral("/proc/loadavg"));
  return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2) : QString();
}

// CPU seconds of this process (all threads) and of the children waited for so far.
inline std::pair<double, double> cpu_seconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto secs = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return {secs(self), secs(children)};
}

// One step's wall time and CPU (own threads, children), printed as one line.
struct StepClock {
  const char* name;
  QElapsedTimer wall;
  std::pair<double, double> cpu0;
  explicit StepClock(const char* n) : name(n), cpu0(cpu_seconds()) { wall.start(); }
  double stop(double* total = nullptr) {
    const double w = wall.nsecsElapsed() / 1e9;
    const auto cpu1 = cpu_seconds();
    std::printf("  %-28s wall=%.3f s own_cpu=%.3f s child_cpu=%.3f s\n", name, w, cpu1.first - cpu0.first,
                cpu1.second - cpu0.second);
    if (total) *total += w;
    return w;
  }
};

// usage: export_bench FILE --format docx --out PATH.docx --profile
// Each step of ours and of the peer timed by itself, in the order the export runs them: the
// Markdown stage, the preparation, pandoc on our Markdown, the font patch, putting the file in
// place; pdftotext, pandoc on its text. The intermediate files stay beside PATH for a look.
inline int run_docx_profile(QApplication& app, const QString& file, const QString& out) {
  const QString pandoc = find_pandoc_executable();
  if (pandoc.isEmpty()) {
    std::fprintf(stderr, "pandoc is not installed\n");
    return 1;
  }
  double warm = 0;
  if (!run_ours(app, file, out, &warm)) return 1;
  const QString md = out + QStringLiteral(".stage.md");
  const QString prepared_md = out + QStringLiteral(".prepared.md");
  const QString raw_docx = out + QStringLiteral(".pandoc.docx");
  const QString peer_txt = out + QStringLiteral(".pdftotext.txt");
  const QString peer_docx = out + QStringLiteral(".peer.docx");
  const QString dir = QFileInfo(out).absolutePath();
  for (int round = 1; round <= 3; ++round) {
    std::printf("round %d (load %s)\n", round, qPrintable(load_average()));
    double ours_total = 0, peer_total = 0;
    {
      SaveAsExportRequest req;
      req.pdf_path = file;
      req.file_path = md;
      req.as_markdown = true;
      req.for_word_export = true;
      auto worker = make_save_as_worker<SaveAsTxtWorker>(std::move(req));
      StepClock step("ours: markdown stage");
      const QString failure = export_bench::run_worker(app, *worker);
      step.stop(&ours_total);
      if (!failure.isEmpty()) return 1;
    }
    QString prepared;
    {
      StepClock step("ours: read + prepare");
      const QString text = export_bench::read_utf8(md);
      prepared = _prepare_markdown_for_word_pandoc(text);
      step.stop(&ours_total);
      std::printf("    markdown %lld chars, prepared %s\n", static_cast<long long>(text.size()),
                  prepared == text ? "unchanged" : "changed");
    }
    {
      QFile f(prepared_md);
      f.open(QIODevice::WriteOnly | QIODevice::Truncate);
      f.write(prepared.toUtf8());
    }
    {
      PandocDocxCommandInput input;
      input.pandoc = pandoc;
      input.markdown_path = prepared_md;
      input.docx_path = raw_docx;
      input.resource_dir = dir;
      input.reference_docx = _get_pandoc_reference_docx_path_with(pandoc);
      input.embed_resources = pandoc_supports_embed_resources(pandoc);
      StepClock step("ours: pandoc on our markdown");
      const PandocRunResult run = run_pandoc_process(build_pandoc_docx_command(input), dir, PANDOC_DOCX_TIMEOUT_MS);
      step.stop(&ours_total);
      if (!run.succeeded()) return 1;
    }
    {
      // The patch's parts: the body read out of the package, the run patch alone.
      QElapsedTimer t;
      t.start();
      int error = 0;
      QByteArray body;
      if (zip_t* archive = zip_open(QFile::encodeName(raw_docx).constData(), ZIP_RDONLY, &error)) {
        zip_stat_t st;
        if (zip_stat(archive, "word/document.xml", 0, &st) == 0)
          if (zip_file_t* f = zip_fopen(archive, "word/document.xml", 0)) {
            body.resize(static_cast<int>(st.size));
            zip_fread(f, body.data(), st.size);
            zip_fclose(f);
          }
        zip_discard(archive);
      }
      const double read_s = t.nsecsElapsed() / 1e9;
      t.restart();
      const QByteArray patched_body = _patch_word_document_run_fonts_utf8(
          body, QString::fromLatin1(OLVEN_WORD_EXPORT_FONT), QString::fromLatin1(OLVEN_WORD_EXPORT_MATH_FONT));
      std::printf("    document.xml %lld bytes (patched %lld): read %.3f s, run patch %.3f s\n",
                  static_cast<long long>(body.size()), static_cast<long long>(patched_body.size()), read_s,
                  t.nsecsElapsed() / 1e9);
    }
    {
      StepClock step("ours: font patch");
      const WordFontPatchResult patched = _harmonize_word_export_fonts(raw_docx);
      step.stop(&ours_total);
      if (!patched.ok()) return 1;
    }
    std::printf("  ours: sum of steps           wall=%.3f s\n", ours_total);
    {
      StepClock step("peer: pdftotext");
      QProcess p;
      p.start(QStringLiteral("pdftotext"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), file, peer_txt});
      if (!p.waitForFinished(300000) || p.exitCode() != 0) return 1;
      step.stop(&peer_total);
    }
    {
      StepClock step("peer: pandoc on its text");
      QProcess p;
      p.setStandardErrorFile(QProcess::nullDevice());
      p.start(pandoc, {QStringLiteral("-f"), QStringLiteral("markdown"), QStringLiteral("-t"), QStringLiteral("docx"),
                       peer_txt, QStringLiteral("-o"), peer_docx});
      if (!p.waitForFinished(900000) || p.exitCode() != 0) return 1;
      step.stop(&peer_total);
    }
    std::printf("  peer: sum of steps           wall=%.3f s\n", peer_total);
  }
  return 0;
}

// usage: export_bench FILE --format docx --out PATH.docx [--pairs N] [--busy N]
// Ours and the fair peer (pdftotext + pandoc) in turn, N pairs; then what the .docx keeps of
// pdftotext's text: Latin words, Chinese characters, "[" and formula objects.
inline int run_docx_bench(QApplication& app, const QString& file, const QString& out, int pages, int pairs, int busy) {
  const QString pandoc = find_pandoc_executable();
  if (pandoc.isEmpty()) {
    std::fprintf(stderr, "pandoc is not installed\n");
    return 1;
  }
  const QString peer_docx = out + QStringLiteral(".peer.docx");
  // One untimed run of each: the file cache, the reference document and pandoc's options.
  double warm = 0;
  if (!run_ours(app, file, out, &warm) || !run_fair_peer(pandoc, file, peer_docx, &warm)) return 1;

  std::vector<double> ours, theirs;
  {
    BenchBusyLoops loops(busy);
    for (int i = 0; i < pairs; ++i) {
      double a = 0, b = 0;
      if (!run_ours(app, file, out, &a) || !run_fair_peer(pandoc, file, peer_docx, &b)) return 1;
      ours.push_back(a);
      theirs.push_back(b);
      std::printf("pair=%d olven_seconds=%.3f peer_seconds=%.3f ratio=%.2f load=%s\n", i + 1, a, b, a / b,
                  qPrintable(load_average()));
      std::fflush(stdout);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("format=docx pages=%d pairs=%d busy_loops=%d olven_median_seconds=%.3f "
              "peer=pdftotext+pandoc_markdown_to_docx peer_median_seconds=%.3f ratio=%.2f load=%s\n",
              pages, pairs, busy, median(ours), median(theirs), median(ours) / median(theirs), qPrintable(load_average()));

  // Where the time goes after the Markdown stage: the preparation and the font patch alone.
  {
    const QString md = out + QStringLiteral(".peer.md");
    QProcess raw;
    raw.start(pandoc, {peer_docx, QStringLiteral("-t"), QStringLiteral("markdown"), QStringLiteral("-o"), md});
    raw.waitForFinished(900000);
    const QString copy = out + QStringLiteral(".patch.docx");
    QFile::remove(copy);
    QFile::copy(peer_docx, copy);
    QElapsedTimer t;
    t.start();
    const WordFontPatchResult patched = _harmonize_word_export_fonts(copy);
    std::printf("font_patch_seconds=%.3f%s output_bytes=%lld\n", t.nsecsElapsed() / 1e9,
                patched.ok() ? "" : " (patch failed)", static_cast<long long>(QFileInfo(out).size()));
  }

  // What the .docx keeps of the document's text, against pdftotext's.
  QProcess pdftotext;
  pdftotext.start(QStringLiteral("pdftotext"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), file, QStringLiteral("-")});
  if (pdftotext.waitForFinished(300000) && pdftotext.exitCode() == 0) {
    const QString reference = QString::fromUtf8(pdftotext.readAllStandardOutput());
    for (const auto& [name, docx] : {std::pair<const char*, QString>{"olven", out}, {"peer", peer_docx}}) {
      const QString text = docx_plain_text(pandoc, docx);
      const auto chinese = export_bench::kept_share(text, reference, export_bench::chinese_characters);
      const auto latin = export_bench::kept_share(text, reference, export_bench::latin_words);
      std::printf("%s_docx: pdftotext_latin_words=%lld kept=%.2f%% pdftotext_chinese_chars=%lld kept=%.2f%% "
                  "brackets=%lld of pdftotext's %lld formula_objects=%d\n",
                  name, latin.first, 100.0 * latin.second / std::max(1LL, latin.first), chinese.first,
                  100.0 * chinese.second / std::max(1LL, chinese.first), static_cast<long long>(text.count(QLatin1Char('['))),
                  static_cast<long long>(reference.count(QLatin1Char('['))), docx_formula_count(docx));
    }
  }
  return 0;
}

}  // namespace export_bench_word
