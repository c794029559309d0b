/*
 * Three probes driven by hand, each skipped unless its environment variable names an input. They
 * print results for a person to read: a wrong decoding or a failed conversion is only printed,
 * while a PDF that does not load fails its test.
 */
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <cstdio>
#include "convert/convert_text.h"
TEST(ZzEncodingTable, Print) {
  const QString dir = qEnvironmentVariable("I62_ENC_DIR");
  if (dir.isEmpty()) GTEST_SKIP();
  for (const QString& n : QDir(dir).entryList({"*.txt"}, QDir::Files, QDir::Name)) {
    // Dropping the four characters of ".txt" pairs "a.txt" with "a.ref", whose bytes are read as
    // UTF-8 and taken as the right answer.
    QFile f(dir + "/" + n), r(dir + "/" + n.left(n.size() - 4) + ".ref");
    f.open(QIODevice::ReadOnly); r.open(QIODevice::ReadOnly);
    const QByteArray raw = f.readAll();
    const DecodedText d = _decode_txt_content(raw);
    const bool ok = d.text == QString::fromUtf8(r.readAll());
    std::printf("%-32s %6d bytes  %-14s %s\n", n.toUtf8().constData(), int(raw.size()), d.encoding.toUtf8().constData(), ok ? "right" : "WRONG");
  }
}
TEST(ZzEncodingTable, Convert) {
  const QString in = qEnvironmentVariable("I62_TXT");
  if (in.isEmpty()) GTEST_SKIP();
  const ConversionResult r = _convert_txt_to_pdf(in, in + ".pdf", nullptr);
  std::printf("ok=%d %s\n", int(r.ok), r.error.toUtf8().constData());
}
#include "core/pdf_document.h"
#include "core/page_text.h"
TEST(ZzEncodingTable, PageText) {
  const QString in = qEnvironmentVariable("I62_PDF");
  if (in.isEmpty()) GTEST_SKIP();
  PDFDocument d(in);
  ASSERT_TRUE(d.load_pdf());
  std::printf("%s\n", page_text(d, 0).text().toUtf8().constData());
}
