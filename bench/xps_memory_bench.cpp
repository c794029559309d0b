// Peak memory and time of the XPS raster conversion on a generated A4 book.
// Usage: xps_memory_bench [pages]; 100 pages by default.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "convert/convert_mupdf.h"

namespace {

// A4 pages (XPS units of 1/96 inch) with a few coloured boxes each.
QString make_xps(const QString& path, int pages) {
  // Holds the name and bytes of each zip entry. It has to live until zip_close, because libzip
  // reads the buffers only then.
  std::vector<std::pair<QByteArray, QByteArray>> e;
  e.push_back({"[Content_Types].xml",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><Types "
               "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
               "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
               "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
               "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
               "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/></Types>"});
  e.push_back({"_rels/.rels",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><Relationships "
               "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"R0\" "
               "Type=\"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation\" Target=\"/FixedDocSeq.fdseq\"/>"
               "</Relationships>"});
  e.push_back({"FixedDocSeq.fdseq",
               "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
               "<DocumentReference Source=\"/Documents/1/FixedDoc.fdoc\"/></FixedDocumentSequence>"});
  QByteArray doc = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
  // These sources must match the entry names given to the pages below, apart from the leading
  // slash, which a zip name doesn't have.
  for (int i = 0; i < pages; ++i) doc += "<PageContent Source=\"/Documents/1/Pages/" + QByteArray::number(i + 1) + ".fpage\"/>";
  e.push_back({"Documents/1/FixedDoc.fdoc", doc + "</FixedDocument>"});
  // A4 in points turned into 1/96 inch: 595 by 842 becomes about 793.3 by 1122.7.
  const double w = 595.0 * 96 / 72, h = 842.0 * 96 / 72;
  for (int i = 0; i < pages; ++i) {
    QByteArray page = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"" + QByteArray::number(w) +
                      "\" Height=\"" + QByteArray::number(h) + "\" xml:lang=\"en-US\">";
    for (int b = 0; b < 40; ++b) {
      // The boxes stay on the page: the last one ends at y = 60 + 39 * 26 + 14 = 1088, and x is at
      // most 259. The page number shifts x and the green value, so neighbouring pages differ.
      const double y = 60 + b * 26, x = 60 + (b * 37 + i * 11) % 200;
      // Each arg call fills the lowest marker left, so the order of the calls matters: three
      // colour bytes, then left, top, right and bottom. Box 1 on the first page has the colour
      // #FF35611d and runs from 97,86 to 400,100.
      page += QStringLiteral("<Path Fill=\"#FF%1%2%3\" Data=\"M %4,%5 L %6,%5 L %6,%7 L %4,%7 Z\"/>")
                  .arg((b * 53) % 256, 2, 16, QLatin1Char('0'))
                  .arg((b * 97 + i) % 256, 2, 16, QLatin1Char('0'))
                  .arg((b * 29) % 256, 2, 16, QLatin1Char('0'))
                  .arg(x)
                  .arg(y)
                  .arg(x + 300 + b * 3)
                  .arg(y + 14)
                  .toUtf8();
    }
    e.push_back({"Documents/1/Pages/" + QByteArray::number(i + 1) + ".fpage", page + "</FixedPage>"});
  }
  int err = 0;
  zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return QString();
  for (const auto& [name, data] : e) {
    // The final 0 tells libzip not to free the buffer, which still belongs to the QByteArray in e.
    zip_source_t* src = zip_source_buffer(z, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
    // A successful add hands the source to the archive; after a failed one it is still ours to
    // free.
    if (zip_file_add(z, name.constData(), src, ZIP_FL_OVERWRITE) < 0) zip_source_free(src);
  }
  // The archive is written by zip_close, so only its result tells whether the file exists. An
  // empty string reports failure.
  return zip_close(z) == 0 ? path : QString();
}

// Reads one field of the process's status file; the key includes its colon. From "VmRSS:   12345
// kB" the key is cut off, the rest trimmed and the first word taken, giving 12345. Returns -1 if
// the file or the field can't be had.
long long status_kib(const char* key) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(static_cast<int>(qstrlen(key))).trimmed().split(' ').first().toLongLong();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Text that isn't a number counts as 0 and so becomes one page.
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  QTemporaryDir scratch;
  const QString xps = make_xps(scratch.filePath(QStringLiteral("book.xps")), pages);
  if (xps.isEmpty()) return 1;
  // The resident size once the book is written and its buffers are released, as the base for the
  // growth.
  const long long start = status_kib("VmRSS:");
  QElapsedTimer t;
  t.start();
  const ConversionResult r = _convert_xps_to_pdf_hq(xps, scratch.filePath(QStringLiteral("out.pdf")), nullptr);
  const double ms = t.nsecsElapsed() / 1e6;
  if (!r.ok) {
    std::fprintf(stderr, "conversion failed: %s\n", r.error.toUtf8().constData());
    return 1;
  }
  // VmHWM is the highest resident size since the process began, so making the book counts towards
  // it too. The PDF's size is read while scratch still exists, as its destructor removes the
  // directory.
  std::printf("XPS %d A4 pages at %.0f DPI: %.0f ms, peak RSS %lld MiB (start %lld MiB, growth %lld MiB), PDF %lld KiB\n",
              pages, xps_target_convert_dpi(), ms, status_kib("VmHWM:") / 1024, start / 1024,
              (status_kib("VmHWM:") - start) / 1024, QFileInfo(r.pdf_path).size() / 1024);
  return 0;
}
