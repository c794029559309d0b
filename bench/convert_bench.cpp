// Times the EPUB conversion (no cache) beside `mutool convert` with the same reflow options;
// a .txt file instead times the text layout (as one story and in parts of bounded size), the
// whole text conversion, and `mutool convert` of the same paragraphs as HTML.
// Usage: convert_bench [book.epub [runs] | text.txt [part sizes, e.g. 0,8192]]; without a file, a generated book of 200+ pages.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "convert/convert_mupdf.h"
#include "convert/convert_text.h"
#include "convert/mupdf_context.h"
#include "core/pdfium.h"

namespace {

QString make_book(const QString& path) {
  std::vector<std::pair<QByteArray, QByteArray>> entries;
  entries.push_back({"mimetype", "application/epub+zip"});
  entries.push_back({"META-INF/container.xml",
                     "<?xml version=\"1.0\"?><container version=\"1.0\" "
                     "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
                     "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>"});
  const int chapters = 40;
  QByteArray manifest, spine;
  for (int c = 0; c < chapters; ++c) {
    manifest += QStringLiteral("<item id=\"c%1\" href=\"c%1.xhtml\" media-type=\"application/xhtml+xml\"/>").arg(c).toUtf8();
    spine += QStringLiteral("<itemref idref=\"c%1\"/>").arg(c).toUtf8();
  }
  entries.push_back({"OEBPS/content.opf",
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
                     "version=\"2.0\" unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                     "<dc:title>Bench</dc:title><dc:identifier id=\"id\">b</dc:identifier></metadata><manifest>" +
                         manifest + "</manifest><spine>" + spine + "</spine></package>"});
  const QByteArray sentence =
      "The quick brown fox jumps over the lazy dog while the reader turns one more page of the long book. ";
  for (int c = 0; c < chapters; ++c) {
    QByteArray body = QStringLiteral("<h1>Chapter %1</h1>").arg(c + 1).toUtf8();
    for (int p = 0; p < 30; ++p) {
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
    zip_source_t* src = zip_source_buffer(z, entries[i].second.constData(), entries[i].second.size(), 0);
    const zip_int64_t idx = zip_file_add(z, entries[i].first.constData(), src, ZIP_FL_OVERWRITE);
    if (idx < 0) zip_source_free(src);
    else zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), i == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  return zip_close(z) == 0 ? path : QString();
}

QByteArray load_average() {
  QFile f(QStringLiteral("/proc/loadavg"));
  if (!f.open(QIODevice::ReadOnly)) return "?";
  return f.readAll().split(' ').mid(0, 3).join(' ');
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The text layout of _convert_txt_to_pdf, with the HTML in parts of `part_chars` (0: one story).
int bench_txt(const QString& path, const QTemporaryDir& scratch, int part_chars, double* ms) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  QElapsedTimer t;
  t.start();
  const QString text = _decode_txt_content(f.readAll()).text;
  StoryPageLayout layout;
  layout.page_width = static_cast<float>(TXT_LAYOUT_PAGE_WIDTH_PT);
  layout.margin_left = layout.margin_right = layout.margin_top = layout.margin_bottom =
      static_cast<float>(TXT_LAYOUT_MARGIN_PT);
  layout.em = static_cast<float>(txt_layout_font_size(text));
  const StoryResult r = layout_html_stories_to_pdf(txt_to_story_html_parts(text, part_chars), TXT_STORY_CSS, layout,
                                                   QString(), scratch.filePath(QStringLiteral("txt.pdf")));
  *ms = t.nsecsElapsed() / 1e6;
  if (!r.ok) std::fprintf(stderr, "layout failed: %s\n", r.error.toUtf8().constData());
  return r.ok ? r.pages : -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir scratch;
  if (!scratch.isValid()) return 1;
  QString epub = argc > 1 ? QString::fromLocal8Bit(argv[1]) : make_book(scratch.filePath("bench.epub"));
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  if (epub.isEmpty() || !QFile::exists(epub)) {
    std::fprintf(stderr, "no EPUB\n");
    return 1;
  }

  if (epub.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive)) {
    std::printf("TXT %s: %lld bytes\n", QFile::encodeName(epub).constData(), static_cast<long long>(QFileInfo(epub).size()));
    // Layout only, for each part size asked (0: one story).
    const QStringList sizes =
        QString::fromLocal8Bit(argc > 2 ? argv[2] : "0,8192").split(QLatin1Char(','), Qt::SkipEmptyParts);
    bool ok = true;
    for (const QString& size : sizes) {
      double ms = 0;
      const int part_chars = size.toInt();
      const int pages = bench_txt(epub, scratch, part_chars, &ms);
      ok = ok && pages > 0;
      if (part_chars == 0) std::printf("layout, one story: %.1f ms, %d pages (load %s)\n", ms, pages, load_average().constData());
      else
        std::printf("layout, parts of %d characters: %.1f ms, %d pages (load %s)\n", part_chars, ms, pages,
                    load_average().constData());
    }
    // The whole conversion as the helper runs it: decoding, font size, layout, compressed save.
    QElapsedTimer t;
    t.start();
    const ConversionResult whole = _convert_txt_to_pdf(epub, scratch.filePath(QStringLiteral("whole.pdf")), nullptr);
    std::printf("whole text conversion: %.1f ms (load %s)%s\n", t.nsecsElapsed() / 1e6, load_average().constData(),
                whole.ok ? "" : " FAILED");
    ok = ok && whole.ok;
    // The peer: MuPDF's own HTML document of the same paragraphs, laid out by `mutool convert`.
    const QString mutool = QStandardPaths::findExecutable(QStringLiteral("mutool"));
    if (!mutool.isEmpty()) {
      QFile f(epub);
      f.open(QIODevice::ReadOnly);
      QByteArray html = txt_to_story_html(_decode_txt_content(f.readAll()).text);
      html.replace("<html><body>", QByteArray("<html><head><style>") + TXT_STORY_CSS + "</style></head><body>");
      const QString html_path = scratch.filePath(QStringLiteral("peer.html"));
      QFile out(html_path);
      out.open(QIODevice::WriteOnly);
      out.write(html);
      out.close();
      QProcess p;
      t.restart();
      p.start(mutool, {QStringLiteral("convert"), QStringLiteral("-W"), QStringLiteral("595"), QStringLiteral("-H"),
                       QStringLiteral("842"), QStringLiteral("-S"), QStringLiteral("14"), QStringLiteral("-o"),
                       scratch.filePath(QStringLiteral("peer.pdf")), html_path});
      p.waitForFinished(-1);
      std::printf("mutool convert -W 595 -H 842 -S 14 of the same paragraphs as HTML: %.1f ms (load %s)%s\n",
                  t.nsecsElapsed() / 1e6, load_average().constData(), p.exitCode() == 0 ? "" : " FAILED");
    }
    return ok ? 0 : 1;
  }

  std::vector<double> ours, theirs;
  int pages = 0;
  for (int i = 0; i < runs; ++i) {
    const QString out = scratch.filePath(QStringLiteral("ours%1.pdf").arg(i));
    QElapsedTimer t;
    t.start();
    const ConversionResult r = _convert_epub_file(epub, out);
    ours.push_back(t.nsecsElapsed() / 1e6);
    if (!r.ok) {
      std::fprintf(stderr, "conversion failed: %s\n", r.error.toUtf8().constData());
      return 1;
    }
    if (i == 0) {
      if (auto doc = PdfiumDocument::open(out)) pages = doc->page_count();
    }
  }
  std::printf("EPUB %s: %d pages\n", QFile::encodeName(epub).constData(), pages);
  std::printf("ours  (convert_epub_to_pdf, no cache): median %.1f ms over %d runs\n", median(ours), runs);

  const QString mutool = QStandardPaths::findExecutable(QStringLiteral("mutool"));
  if (mutool.isEmpty()) {
    std::printf("mutool not found: no comparison\n");
    return 0;
  }
  for (int i = 0; i < runs; ++i) {
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(mutool, {QStringLiteral("convert"), QStringLiteral("-W"), QStringLiteral("600"), QStringLiteral("-H"),
                     QStringLiteral("800"), QStringLiteral("-S"), QStringLiteral("18"), QStringLiteral("-o"),
                     scratch.filePath(QStringLiteral("mutool%1.pdf").arg(i)), epub});
    p.waitForFinished(-1);
    theirs.push_back(t.nsecsElapsed() / 1e6);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
      std::fprintf(stderr, "mutool failed: %s\n", p.readAllStandardError().constData());
      return 1;
    }
  }
  int mutool_pages = 0;
  if (auto doc = PdfiumDocument::open(scratch.filePath(QStringLiteral("mutool0.pdf")))) mutool_pages = doc->page_count();
  std::printf("mutool convert -W 600 -H 800 -S 18: median %.1f ms over %d runs (%d pages)\n", median(theirs), runs,
              mutool_pages);
  std::printf("ratio ours / mutool: %.3f\n", median(ours) / median(theirs));
  return 0;
}
