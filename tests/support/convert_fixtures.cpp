// Source fixtures for the converter tests.
#include "support/convert_fixtures.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

#include <zip.h>
#include <zlib.h>

#include "convert/convert_image.h"
#include "core/pdfium.h"
#include "support/test_support.h"

// Builds small book, comic, XPS and PDF files for the converter tests and reads results back for
// checking. The EPUB, CBZ and XPS writers collect their entries in memory and hand them to libzip
// here; their order matters, because the first entry added is the one stored uncompressed. The
// MOBI, the ZIP with a false size and the PNG header are put together byte by byte with put_be and
// put_le, since their exact header fields are the point. A null string comes back when libzip
// cannot open the path, otherwise the path itself.
QString write_test_zip(const QString& path, const ZipEntries& entries) {
  QFile::remove(path);
  int err = 0;
  zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return QString();
  bool first = true;
  for (const auto& [name, data] : entries) {
    // The last argument, 0, tells libzip not to free the buffer. `data` is a reference into the
    // caller's vector, not a copy made by the loop, so the pointer stays valid after this
    // iteration.
    zip_source_t* src = zip_source_buffer(z, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
    const zip_int64_t idx = zip_file_add(z, name.toUtf8().constData(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    // libzip owns the source only once the add succeeds, so a failed add has to free it here. The
    // entry is then skipped and `first` stays set, which makes the next entry the stored one.
    if (idx < 0) {
      zip_source_free(src);
      continue;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), first ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    first = false;
  }
  // The entries' buffers must live until here: libzip reads them on close.
  zip_close(z);
  return path;
}

QString write_test_epub(const QString& path, const QStringList& chapters) {
  return write_test_zip(path, test_epub_entries(chapters));
}

ZipEntries test_epub_entries(const QStringList& chapters) {
  ZipEntries e;
  // Has to stay the first entry: EPUB wants the mimetype first and uncompressed, and
  // write_test_zip stores only the first one.
  e.push_back({"mimetype", "application/epub+zip"});
  e.push_back({"META-INF/container.xml",
               "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
               "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
               "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
               "</rootfiles></container>\n"});
  QByteArray manifest, spine;
  for (int i = 0; i < chapters.size(); ++i) {
    // One arg() call fills both %1 markers. Chapter 0 becomes id c0 and href c0.xhtml, which is
    // relative to the OPF file and so means OEBPS/c0.xhtml, the name used for the chapter entry
    // below.
    manifest += QStringLiteral("<item id=\"c%1\" href=\"c%1.xhtml\" media-type=\"application/xhtml+xml\"/>").arg(i).toUtf8();
    spine += QStringLiteral("<itemref idref=\"c%1\"/>").arg(i).toUtf8();
  }
  e.push_back({"OEBPS/content.opf",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
               "version=\"2.0\" unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
               "<dc:title>Test</dc:title><dc:identifier id=\"id\">t1</dc:identifier></metadata><manifest>" +
                   manifest + "</manifest><spine>" + spine + "</spine></package>\n"});
  for (int i = 0; i < chapters.size(); ++i) {
    // The chapter text goes in unescaped, so it can hold markup but must be well-formed XHTML
    // itself.
    e.push_back({QStringLiteral("OEBPS/c%1.xhtml").arg(i),
                 ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
                  "<head><title>c</title></head><body>" +
                  chapters[i] + "</body></html>\n")
                     .toUtf8()});
  }
  return e;
}

QString write_test_cbz(const QString& path, const std::vector<QColor>& pages) {
  ZipEntries e;
  for (size_t i = 0; i < pages.size(); ++i) {
    QImage img(120, 160, QImage::Format_RGB32);
    img.fill(pages[i]);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    // Zero-padded to three digits, so sorting by name keeps page order up to 999: page010.png
    // follows page009.png, whereas page10 would sort before page2.
    e.push_back({QStringLiteral("page%1.png").arg(i + 1, 3, 10, QLatin1Char('0')), png});
  }
  return write_test_zip(path, e);
}

QString write_test_xps(const QString& path, const std::vector<std::pair<double, double>>& sizes) {
  // XPS units are 1/96 inch.
  ZipEntries e;
  e.push_back({"[Content_Types].xml",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><Types "
               "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
               "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
               "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
               "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
               "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
               "</Types>"});
  // A reader follows a chain from here: this relationship names the sequence, the sequence names
  // the document, and the document names each page. A part renamed in one place must be renamed in
  // the other too.
  e.push_back({"_rels/.rels",
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><Relationships "
               "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
               "<Relationship Id=\"R0\" Type=\"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation\" "
               "Target=\"/FixedDocSeq.fdseq\"/></Relationships>"});
  e.push_back({"FixedDocSeq.fdseq",
               "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
               "<DocumentReference Source=\"/Documents/1/FixedDoc.fdoc\"/></FixedDocumentSequence>"});
  QByteArray doc = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
  for (size_t i = 0; i < sizes.size(); ++i)
    doc += QStringLiteral("<PageContent Source=\"/Documents/1/Pages/%1.fpage\"/>").arg(i + 1).toUtf8();
  doc += "</FixedDocument>";
  e.push_back({"Documents/1/FixedDoc.fdoc", doc});
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Points are 1/72 inch, so a 612 x 792 page becomes 816 x 1056 units.
    const double w = sizes[i].first * 96 / 72, h = sizes[i].second * 96 / 72;
    // The rectangle runs from a quarter to three quarters of each side, leaving a blank margin
    // around it. On an 816 x 1056 page it spans 204 to 612 across and 264 to 792 down.
    e.push_back({QStringLiteral("Documents/1/Pages/%1.fpage").arg(i + 1),
                 QStringLiteral("<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"%1\" "
                                "Height=\"%2\" xml:lang=\"en-US\"><Path Fill=\"#FFFF0000\" "
                                "Data=\"M %3,%4 L %5,%4 L %5,%6 L %3,%6 Z\"/></FixedPage>")
                     .arg(w)
                     .arg(h)
                     .arg(w / 4)
                     .arg(h / 4)
                     .arg(w * 3 / 4)
                     .arg(h * 3 / 4)
                     .toUtf8()});
  }
  return write_test_zip(path, e);
}

QStringList folder_entries(const QString& folder) {
  // Gives bare names, without subfolders. A folder that does not exist gives an empty list, just
  // as an empty folder does.
  QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  return names;
}

QString pdf_all_text(const QString& pdf_path, int* page_count) {
  auto doc = PdfiumDocument::open(pdf_path);
  // On this path *page_count is left as the caller set it.
  if (!doc) return QString();
  const int n = doc->page_count();
  if (page_count) *page_count = n;
  QString text = QStringLiteral("");
  for (int i = 0; i < n; ++i) {
    auto page = doc->load_page(i);
    // Every page that loads adds a newline, even one without text, while a page that fails to load
    // adds nothing.
    if (page) text += page->text_page()->text() + QLatin1Char('\n');
  }
  return text;
}

namespace {
// Appends the low `bytes` bytes of v, highest first: 4096 in two bytes gives 10 00 in hex. Higher
// bits that do not fit are dropped.
void put_be(QByteArray& b, quint32 v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b += char((v >> (8 * i)) & 0xFF);
}
}  // namespace

QString write_test_mobi(const QString& path, const QByteArray& html_utf8) {
  // Record 0: PalmDOC header (no compression) and a short MOBI header declaring UTF-8.
  QByteArray rec0;
  put_be(rec0, 1, 2);
  put_be(rec0, 0, 2);
  put_be(rec0, static_cast<quint32>(html_utf8.size()), 4);
  put_be(rec0, 1, 2);
  put_be(rec0, 4096, 2);
  put_be(rec0, 0, 2);
  put_be(rec0, 0, 2);
  rec0 += "MOBI";
  // The MOBI header's length counts its own four-letter mark and the five 4-byte fields after it:
  // 4 + 20 = 24.
  put_be(rec0, 24, 4);
  put_be(rec0, 2, 4);
  put_be(rec0, 65001, 4);
  put_be(rec0, 1, 4);
  put_be(rec0, 6, 4);
  QByteArray head(32, '\0');
  // Replaces four bytes with four, so the name field keeps its 32 bytes and the later offsets
  // hold.
  head.replace(0, 4, "test");
  put_be(head, 0, 2);
  put_be(head, 0, 2);
  for (int i = 0; i < 6; ++i) put_be(head, 0, 4);
  head += "BOOKMOBI";
  put_be(head, 0, 4);
  put_be(head, 0, 4);
  put_be(head, 2, 2);
  // Record 0 starts after the 78 bytes so far, two 8-byte record entries and two bytes of padding:
  // 78 + 16 + 2 = 96. Record 0 is 40 bytes long, so the text record starts at 136. Any field added
  // to the header or to the record list must be counted here.
  const quint32 first = static_cast<quint32>(head.size() + 2 * 8 + 2);
  put_be(head, first, 4);
  put_be(head, 0, 4);
  put_be(head, first + static_cast<quint32>(rec0.size()), 4);
  put_be(head, 1, 4);
  put_be(head, 0, 2);
  return write_test_file(path, head + rec0 + html_utf8);
}

namespace {
// The reverse order of put_be, as ZIP headers need: 20 in two bytes gives 14 00 in hex.
void put_le(QByteArray& b, quint32 v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

QByteArray raw_deflate(const QByteArray& data) {
  z_stream zs{};
  // Negative window bits make zlib leave out its own header and trailer, because a ZIP entry holds
  // the bare deflate stream.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for these settings, so one deflate call with Z_FINISH
  // can complete. The unused tail is cut off afterwards.
  QByteArray out(static_cast<int>(deflateBound(&zs, static_cast<uLong>(data.size()))), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.truncate(static_cast<int>(zs.total_out));
  deflateEnd(&zs);
  return out;
}
}  // namespace

QString write_test_zip_declaring(const QString& path, const ZipEntries& entries, const QString& declaring,
                                 quint32 declared_size) {
  QByteArray body, central;
  for (const auto& [name, data] : entries) {
    const QByteArray n = name.toUtf8();
    const QByteArray packed = raw_deflate(data);
    // Taken over the real, uncompressed data, so for the `declaring` entry the size is the only
    // false field.
    const quint32 crc = static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(data.constData()),
                                                   static_cast<uInt>(data.size())));
    const quint32 usize = name == declaring ? declared_size : static_cast<quint32>(data.size());
    // Must be read before this entry is added to `body`: the central directory points to the start
    // of the local header. The first entry gets 0, the second gets 30 plus the first one's name
    // and packed lengths.
    const quint32 offset = static_cast<quint32>(body.size());
    QByteArray local;
    put_le(local, 0x04034b50, 4);
    put_le(local, 20, 2);
    put_le(local, 0, 2);
    put_le(local, 8, 2);  // deflated
    put_le(local, 0, 4);  // time and date
    put_le(local, crc, 4);
    put_le(local, static_cast<quint32>(packed.size()), 4);
    put_le(local, usize, 4);
    put_le(local, static_cast<quint32>(n.size()), 2);
    put_le(local, 0, 2);
    body += local + n + packed;
    QByteArray c;
    put_le(c, 0x02014b50, 4);
    put_le(c, 20, 2);
    put_le(c, 20, 2);
    put_le(c, 0, 2);
    put_le(c, 8, 2);
    put_le(c, 0, 4);
    put_le(c, crc, 4);
    put_le(c, static_cast<quint32>(packed.size()), 4);
    put_le(c, usize, 4);
    put_le(c, static_cast<quint32>(n.size()), 2);
    put_le(c, 0, 2);
    put_le(c, 0, 2);
    put_le(c, 0, 2);
    put_le(c, 0, 2);
    put_le(c, 0, 4);
    put_le(c, offset, 4);
    central += c + n;
  }
  QByteArray end;
  put_le(end, 0x06054b50, 4);
  put_le(end, 0, 2);
  put_le(end, 0, 2);
  // The count appears twice, for this disk and for the whole archive; they are equal because the
  // archive is in one piece.
  put_le(end, static_cast<quint32>(entries.size()), 2);
  put_le(end, static_cast<quint32>(entries.size()), 2);
  put_le(end, static_cast<quint32>(central.size()), 4);
  // The central directory follows the entries directly, so its offset is the size of `body`.
  put_le(end, static_cast<quint32>(body.size()), 4);
  put_le(end, 0, 2);
  return write_test_file(path, body + central + end);
}

QByteArray png_header_bytes(quint32 width, quint32 height) {
  QByteArray ihdr("IHDR");
  put_be(ihdr, width, 4);
  put_be(ihdr, height, 4);
  // The explicit length is needed because the literal holds zero bytes, at which a plain C string
  // would end.
  ihdr += QByteArray("\x08\x06\x00\x00\x00", 5);
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  // The length covers only the data, 4 + 4 + 5 = 13 bytes, while the checksum below also covers
  // the "IHDR" type.
  put_be(out, 13, 4);
  out += ihdr;
  put_be(out, static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(ihdr.constData()), static_cast<uInt>(ihdr.size()))), 4);
  const QByteArray idat = QByteArray("IDAT") + QByteArray(64, '\x11');
  put_be(out, 64, 4);
  out += idat;
  put_be(out, 0, 4);
  return out;
}

// Declared with the other fixtures in test_support.h; it lives here because it uses the
// converter's image-only PDF writer.
QString write_image_only_pdf(const QString& path, const std::vector<QImage>& pages, double dpi) {
  ImagePdfOptions options;
  options.dpi = dpi;
  options.filter = PdfImageFilter::FlateGrey;
  options.binary_marker = false;
  // If the writer yields no PDF, an empty file is written in its place.
  return write_test_file(path, image_only_pdf_bytes(pages, options).value_or(QByteArray()));
}
