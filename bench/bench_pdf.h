// Benchmark inputs shared by the benchmark programs.
#pragma once

#include <QByteArray>

#include <vector>

// A4 pages of dense Helvetica text with a few filled boxes: a typical text page.
inline QByteArray make_a4_text_pdf(int pages) {
  QByteArray out = "%PDF-1.4\n";
  std::vector<qint64> offsets;
  auto add = [&](const QByteArray& body) {
    // The offset is taken before the object is written, and the object's number is the count of
    // offsets so far, so the order of the add calls fixes the numbers that the written-out
    // references (1 0 R, 2 0 R, 3 0 R) rely on.
    offsets.push_back(out.size());
    out += QByteArray::number(static_cast<int>(offsets.size())) + " 0 obj\n" + body + "\nendobj\n";
  };
  // 1: catalog, 2: pages, 3: font, then (page, content) pairs.
  QByteArray kids;
  // Page i is object 4 + 2i and its content 5 + 2i: pages 0 and 1 take 4, 5 and 6, 7.
  for (int i = 0; i < pages; ++i) kids += QByteArray::number(4 + 2 * i) + " 0 R ";
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>");
  add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    QByteArray content = "0.85 0.9 1 rg 50 700 495 90 re f 1 0.9 0.8 rg 50 60 200 120 re f 0 g\nBT /F1 10 Tf 12 TL 56 800 Td\n";
    // The ' operator moves down 12 points before it shows its text, so the 60 lines run from y =
    // 788 to y = 80.
    for (int line = 0; line < 60; ++line) {
      content += "(Page " + QByteArray::number(i + 1) + " line " + QByteArray::number(line + 1) +
                 ": The quick brown fox jumps over the lazy dog, again and again.) '\n";
    }
    content += "ET\n";
    add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " + QByteArray::number(5 + 2 * i) + " 0 R >>");
    add("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  const qint64 xref = out.size();
  out += "xref\n0 " + QByteArray::number(static_cast<int>(offsets.size()) + 1) + "\n0000000000 65535 f \n";
  // Each entry must be exactly 20 bytes, hence the ten-digit padding and the space before the
  // newline.
  for (qint64 off : offsets) out += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
  out += "trailer\n<< /Size " + QByteArray::number(static_cast<int>(offsets.size()) + 1) +
         " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
  return out;
}
