// Times conversions as the reader runs them, a fresh `olven-convert` per conversion with an
// empty cache, beside the peer `mutool convert`, interleaved (ours, peer, ours, peer, ...):
// EPUBs (generated books of 100 to 2,000 chapters, or the files given) against
// `mutool convert -W 600 -H 800 -S 18`, and 4 MB texts of several shapes against
// `mutool convert` of the same file. Wall and CPU time of each process, medians, the ratio.
// Usage: convert_bench [--pairs N] [--chapters 100,500,2000] [--no-text] [--no-epub] [--busy N] [file.epub|file.txt ...]
// --busy N: the pairs run beside N busy loops.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <zip.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_busy.h"
#include "convert/conversion_child.h"

namespace {

// The first three fields of the line: "0.52 0.58 0.59 1/467 1234" gives "0.52 0.58 0.59".
QByteArray load_average() {
  QFile f(QStringLiteral("/proc/loadavg"));
  if (!f.open(QIODevice::ReadOnly)) return "?";
  return f.readAll().split(' ').mid(0, 3).join(' ');
}

// Takes a copy, so that sorting leaves the caller's order of runs alone. With an even count it
// returns the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// User and system time of the children that have ended and been waited for; a child still running
// adds nothing. So the busy loops, which live until main returns, stay out of the figures although
// they are children of this process too.
double children_cpu_ms() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct Run {
  bool ok = false;
  double wall_ms = 0;
  double cpu_ms = 0;
};

// One process to its end; its CPU time is what the children's account grew by.
Run run_process(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
  Run run;
  // Both output channels go into one buffer, so the check for a reported failure and the printed
  // message see standard error as well.
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  // Read before the start and again after the wait: the difference is this one process only
  // because no other child is reaped in between. Running two conversions at once would mix their
  // CPU times.
  const double cpu0 = children_cpu_ms();
  QElapsedTimer t;
  t.start();
  p.start(program, args);
  if (!p.waitForStarted(10000)) return run;
  // No time limit here. The wait also drains the child's output into QProcess's buffer, so a
  // talkative child does not block on a full pipe.
  p.waitForFinished(-1);
  run.wall_ms = t.nsecsElapsed() / 1e6;
  run.cpu_ms = children_cpu_ms() - cpu0;
  const QByteArray out = p.readAll();
  // An exit code of 0 is not enough: output that holds "ok":false also counts as a failure.
  run.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 && !out.contains("\"ok\":false");
  if (!run.ok) std::fprintf(stderr, "%s failed: %s\n", QFile::encodeName(program).constData(), out.right(400).constData());
  return run;
}

// The reader's conversion: a fresh helper with a private temporary folder of its own, so no
// earlier conversion's cache answers.
Run run_ours(const QString& kind, const QString& source) {
  // Removed with its contents when this function returns, which is after the helper has ended, so
  // the next run finds an empty folder again.
  QTemporaryDir temp;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("OLVEN_PRIVATE_TEMP_DIR"), temp.path());
  ConversionRequest request;
  // Any kind other than "epub" takes the Mupdf job, so a misspelt kind is not reported.
  request.kind = kind == QLatin1String("epub") ? ConversionJobKind::Epub : ConversionJobKind::Mupdf;
  request.source_path = QFileInfo(source).absoluteFilePath();
  const ConversionChildLimits limits = conversion_child_limits(QFileInfo(source).size());
  QStringList args = conversion_child_arguments(request, limits);
  // Not bound to this process's id: the bench is the parent anyway.
  return run_process(conversion_child_program(), args, env);
}

// The layout options go between "convert" and "-o"; an empty list leaves mutool at its own page
// size. Each run writes over the same output file.
Run run_peer(const QString& mutool, const QStringList& layout, const QString& source, const QString& out) {
  return run_process(mutool, QStringList{QStringLiteral("convert")} + layout + QStringList{QStringLiteral("-o"), out, source},
                     QProcessEnvironment::systemEnvironment());
}

void compare(const QString& what, const QString& kind, const QString& source, const QString& mutool,
             const QStringList& layout, int pairs, const QString& scratch) {
  std::vector<double> ours_wall, ours_cpu, peer_wall, peer_cpu;
  bool ok = true;
  // A failed pair ends the loop, but its times are still added below, so a line marked FAILED may
  // rest on an incomplete run.
  for (int i = 0; i < pairs && ok; ++i) {
    const Run a = run_ours(kind, source);
    // Without mutool a successful run of zero length stands in: `ok` then depends on our side
    // alone, and the peer's medians of 0 make the ratios print as 0.00 instead of dividing by
    // zero.
    const Run b = mutool.isEmpty() ? Run{true, 0, 0} : run_peer(mutool, layout, source, scratch + QStringLiteral("/peer.pdf"));
    ok = a.ok && b.ok;
    ours_wall.push_back(a.wall_ms), ours_cpu.push_back(a.cpu_ms);
    peer_wall.push_back(b.wall_ms), peer_cpu.push_back(b.cpu_ms);
  }
  // The ratio is one median over the other, not the median of the pairs' ratios; below 1 means
  // that ours took less. Medians of 300 and 400 ms print 0.75.
  std::printf("%-34s ours %8.0f ms (cpu %8.0f)  mutool %8.0f ms (cpu %8.0f)  ratio wall %.2f cpu %.2f  load %s%s\n",
              what.toUtf8().constData(), median(ours_wall), median(ours_cpu), median(peer_wall), median(peer_cpu),
              median(peer_wall) > 0 ? median(ours_wall) / median(peer_wall) : 0.0,
              median(peer_cpu) > 0 ? median(ours_cpu) / median(peer_cpu) : 0.0, load_average().constData(),
              ok ? "" : "  FAILED");
  // A comparison can take long, so its line is pushed out at once even when the output goes to a
  // file or a pipe.
  std::fflush(stdout);
}

// Collects the entries in memory, then zips them to `path`. Returns the path, or an empty string
// if the archive could not be opened or written.
QString make_book(const QString& path, int chapters) {
  // Name and bytes of each archive member. The archive reads the bytes from here without copying
  // them, so this vector must stay unchanged until zip_close has returned.
  std::vector<std::pair<QByteArray, QByteArray>> entries;
  // The EPUB container format wants this member first and uncompressed, so it must stay at index
  // 0, the one index stored without deflate below.
  entries.push_back({"mimetype", "application/epub+zip"});
  entries.push_back({"META-INF/container.xml",
                     "<?xml version=\"1.0\"?><container version=\"1.0\" "
                     "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
                     "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>"});
  QByteArray manifest, spine;
  for (int c = 0; c < chapters; ++c) {
    // The one arg fills both places: chapter 7 becomes id "c7" and href "c7.xhtml". The href is
    // relative to content.opf, which is why the chapter files are added under OEBPS/.
    manifest += QStringLiteral("<item id=\"c%1\" href=\"c%1.xhtml\" media-type=\"application/xhtml+xml\"/>").arg(c).toUtf8();
    spine += QStringLiteral("<itemref idref=\"c%1\"/>").arg(c).toUtf8();
  }
  entries.push_back({"OEBPS/content.opf",
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
                     "version=\"2.0\" unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                     "<dc:title>Bench</dc:title><dc:identifier id=\"id\">b</dc:identifier></metadata><manifest>" +
                         manifest + "</manifest><spine>" + spine + "</spine></package>"});
  // A manual's chapters: English prose with Chinese terms, so the CJK font is needed.
  const QByteArray sentence = QString::fromUtf8(
      "The quick brown fox jumps over the lazy dog while the reader turns one more page (阅读器翻到下一页). ").toUtf8();
  for (int c = 0; c < chapters; ++c) {
    QByteArray body = QStringLiteral("<h1>Chapter %1</h1>").arg(c + 1).toUtf8();
    // 12 paragraphs of 4 sentences, 48 sentences a chapter; paragraphs 0, 5 and 10 also carry the
    // emphasis and bold words, so that more than one font style is laid out.
    for (int p = 0; p < 12; ++p) {
      body += "<p>";
      for (int s = 0; s < 4; ++s) body += sentence;
      body += (p % 5 == 0) ? "<em>Emphasis</em> and <b>bold</b> words.</p>" : "</p>";
    }
    entries.push_back({QStringLiteral("OEBPS/c%1.xhtml").arg(c).toUtf8(),
                       "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
                       "<title>c</title></head><body>" +
                           body + "</body></html>"});
  }
  int err = 0;
  zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return QString();
  for (size_t i = 0; i < entries.size(); ++i) {
    // The last argument, 0, leaves the buffer's ownership with `entries`.
    zip_source_t* src = zip_source_buffer(z, entries[i].second.constData(), entries[i].second.size(), 0);
    const zip_int64_t idx = zip_file_add(z, entries[i].first.constData(), src, ZIP_FL_OVERWRITE);
    // zip_file_add takes over the source only when it succeeds; after a failure it is still ours
    // to free.
    if (idx < 0) zip_source_free(src);
    else zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), i == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // The members are read, compressed and written here, not in the loop above, so this result tells
  // whether the book exists.
  return zip_close(z) == 0 ? path : QString();
}

// A text of about `bytes` bytes made by repeating `unit`.
QByteArray repeated_to(const QByteArray& unit, qint64 bytes) {
  // Whole units only, so the result passes `bytes` by less than one unit, which the reserve allows
  // for. `unit` must not be empty, or the loop would never end.
  QByteArray out;
  out.reserve(static_cast<int>(bytes + unit.size()));
  while (out.size() < bytes) out += unit;
  return out;
}

// The 4 MB shapes a reader meets: Chinese prose, code, one long line, Korean, rare CJK
// characters (beyond the CJK font), text without blank lines, and a UTF-8 text cut inside its
// last character.
std::vector<std::pair<QString, QString>> make_texts(const QString& dir) {
  const qint64 size = 4LL << 20;
  // Writes one text and returns its path. The file is closed when the lambda returns, so the
  // contents are on their way to the system before a converter opens the path.
  const auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile f(dir + QLatin1Char('/') + name);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return f.fileName();
  };
  std::vector<std::pair<QString, QString>> texts;
  const QByteArray prose = QString::fromUtf8(
      "春天来了，山上的雪慢慢融化，小河里的水也多了起来。村里的人们开始在田里忙碌，孩子们在河边放风筝。\n\n").toUtf8();
  texts.push_back({"chinese prose", write("prose.txt", repeated_to(prose, size))});
  const QByteArray code = "static int parse_line(const char *s, size_t n) {\n    for (size_t i = 0; i < n; ++i)\n"
                          "        if (s[i] == '#') return (int)i;\n    return -1;\n}\n\n";
  texts.push_back({"code", write("code.txt", repeated_to(code, size))});
  QByteArray one_line = repeated_to(QString::fromUtf8("一行很长的文字，没有换行符 and some words between them; ").toUtf8(), size);
  texts.push_back({"one long line", write("one_line.txt", one_line)});
  texts.push_back({"korean", write("korean.txt", repeated_to(QString::fromUtf8("대한민국의 수도는 서울이며 한강이 도시를 가로지른다.\n").toUtf8(), size))});
  QByteArray rare;
  // These code points take four bytes each in UTF-8. One pass over the range gives about 170 KB,
  // so about 24 passes fill the 4 MB.
  for (uint cp = 0x20000; rare.size() < size; ++cp) {
    rare += QString::fromUcs4(&cp, 1).toUtf8();
    if (cp % 40 == 0) rare += '\n';
    // Starts the range over; the loop's own increment makes 0x20001 the next character.
    if (cp >= 0x2A6D0) cp = 0x20000;
  }
  texts.push_back({"rare cjk (extension b)", write("rare.txt", rare)});
  texts.push_back({"no blank lines", write("dense.txt", repeated_to(QString::fromUtf8("第二章 配置：编辑 /etc/olven.conf 并重启。\n").toUtf8(), size))});
  // Cuts at the exact byte count, which may fall inside a character. The loop then strips trailing
  // continuation bytes (10xxxxxx), and the chop after it removes what is left of that character,
  // so the text before the added tail is whole.
  QByteArray cut = repeated_to(prose, size).left(static_cast<int>(size));
  while (!cut.isEmpty() && (uchar(cut.back()) & 0xC0) == 0x80) cut.chop(1);
  cut.chop(1);  // the lead byte of the last character, its continuation gone
  // 0xE6 opens a three-byte character. It stands alone at the end, or is followed by 0xB0 when the
  // length would be odd; either way the character stays incomplete and the file's length is even.
  cut += QByteArray(1, '\xE6');
  if (cut.size() % 2) cut += '\xB0';
  texts.push_back({"utf-8 cut in its last character", write("cut.txt", cut)});
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Holds the generated books, texts and the peer's output, and is deleted with them when main
  // returns.
  QTemporaryDir scratch;
  if (!scratch.isValid()) return 1;
  int pairs = 5;
  QList<int> chapters = {100, 500, 2000};
  bool epubs = true, texts = true;
  int busy = 0;
  QStringList files;
  const QStringList args = app.arguments().mid(1);
  for (int i = 0; i < args.size(); ++i) {
    // An option with a value consumes the next argument through ++i. A value that is not a number
    // reads as 0, which becomes 1 pair here and no loops for --busy.
    if (args[i] == QLatin1String("--pairs") && i + 1 < args.size()) pairs = std::max(1, args[++i].toInt());
    else if (args[i] == QLatin1String("--chapters") && i + 1 < args.size()) {
      chapters.clear();
      for (const QString& n : args[++i].split(QLatin1Char(','), Qt::SkipEmptyParts)) chapters << n.toInt();
    } else if (args[i] == QLatin1String("--no-text")) texts = false;
    else if (args[i] == QLatin1String("--no-epub")) epubs = false;
    else if (args[i] == QLatin1String("--busy") && i + 1 < args.size()) busy = std::max(0, args[++i].toInt());
    else files << args[i];
  }
  // Checked before the busy loops start and the inputs are generated, so a missing helper ends the
  // run at once.
  if (!QFileInfo(conversion_child_program()).isExecutable()) {
    std::fprintf(stderr, "no helper at %s\n", QFile::encodeName(conversion_child_program()).constData());
    return 1;
  }
  const QString mutool = QStandardPaths::findExecutable(QStringLiteral("mutool"));
  if (mutool.isEmpty()) std::printf("mutool not found: ours only\n");
  // Must live as long as the comparisons: its destructor ends the loops.
  BenchBusyLoops loops(busy);
  std::printf("%d pairs each, ours then mutool, medians, beside %d busy loops; load at the start %s\n", pairs, busy,
              load_average().constData());
  const QStringList epub_layout = {"-W", "600", "-H", "800", "-S", "18"};
  // Files on the command line replace the generated inputs, and then --chapters, --no-epub and
  // --no-text have no effect.
  if (files.isEmpty() && epubs)
    for (int n : chapters) {
      const QString book = make_book(scratch.filePath(QStringLiteral("book%1.epub").arg(n)), n);
      compare(QStringLiteral("EPUB, %1 chapters").arg(n), QStringLiteral("epub"), book, mutool, epub_layout, pairs,
              scratch.path());
    }
  if (files.isEmpty() && texts)
    for (const auto& [what, path] : make_texts(scratch.path()))
      compare(QStringLiteral("TXT 4 MB, %1").arg(what), QStringLiteral("mupdf"), path, mutool, {}, pairs, scratch.path());
  for (const QString& file : files) {
    // Only the ending decides: "Book.EPUB" is laid out as an EPUB with the 600 x 800 page,
    // everything else goes the text way without layout options.
    const bool is_epub = file.endsWith(QLatin1String(".epub"), Qt::CaseInsensitive);
    compare(QFileInfo(file).fileName(), is_epub ? QStringLiteral("epub") : QStringLiteral("mupdf"), file, mutool,
            is_epub ? epub_layout : QStringList(), pairs, scratch.path());
  }
  return 0;
}
