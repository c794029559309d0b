// A filled-in form and a page of notes written by hand as PDF objects, for the checks that
// compare our pictures and texts of such pages with poppler's; and the picture comparison.
// Header-only.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/hostile_pdfs.h"

// Letter pages. Page 1, an AcroForm: two text fields (one with its appearance, one whose
// appearance the reader must make), a ticked check box, a radio group with its second button
// chosen, a list box with one entry chosen, a push button with its caption; page 2, notes: a
// FreeText and a Polygon each with an appearance and each without one. Both pages carry a
// line of their own text at the top.
inline QByteArray make_form_and_notes_pdf() {
  std::vector<QByteArray> o(40);
  auto set = [&o](int n, const QByteArray& body) { o[static_cast<size_t>(n - 1)] = body; };
  auto ref = [](int n) { return QByteArray::number(n) + " 0 R"; };
  const QByteArray helv = ref(5);
  const QByteArray font_res = "/Resources << /Font << /Helv " + helv + " /ZaDb " + ref(6) + " >> >>";

  set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [" + ref(10) + " " + ref(12) + " " + ref(14) + " " +
             ref(17) + " " + ref(22) + " " + ref(24) + "] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv " + helv +
             " /ZaDb " + ref(6) + " >> >> >> >>");
  set(2, "<< /Type /Pages /Kids [" + ref(3) + " " + ref(30) + "] /Count 2 >>");
  set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + font_res + " /Contents " + ref(4) +
             " /Annots [" + ref(10) + " " + ref(12) + " " + ref(14) + " " + ref(18) + " " + ref(19) + " " + ref(22) +
             " " + ref(24) + "] >>");
  set(4, pdf_stream(QByteArray(),
                    "BT /Helv 20 Tf 72 730 Td (Membership application) Tj ET\n"
                    "BT /Helv 12 Tf 72 672 Td (Name:) Tj 0 -60 Td (City:) Tj 0 -60 Td (Agree:) Tj 0 -60 Td (Plan:) Tj "
                    "0 -80 Td (Colour:) Tj ET\n"
                    "0.5 G 1 w 150 660 m 480 660 l S 150 600 m 480 600 l S"));
  set(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  set(6, "<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>");

  const QByteArray form_xobj = "/Type /XObject /Subtype /Form ";
  // Text field with its appearance.
  set(10, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Ada Lovelace Byron) /DA (/Helv 14 Tf 0 g) "
          "/F 4 /P " + ref(3) + " /Rect [150 662 480 690] /AP << /N " + ref(11) + " >> >>");
  set(11, pdf_stream(form_xobj + "/BBox [0 0 330 28] " + font_res,
                     "/Tx BMC q BT /Helv 14 Tf 0 g 2 8 Td (Ada Lovelace Byron) Tj ET Q EMC"));
  // Text field without one: the value only.
  set(12, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (city) /V (Springfield Harbour) /DA (/Helv 14 Tf 0 g) "
          "/F 4 /P " + ref(3) + " /Rect [150 602 480 630] >>");
  // Ticked check box.
  set(14, "<< /Type /Annot /Subtype /Widget /FT /Btn /T (agree) /V /Yes /AS /Yes /F 4 /P " + ref(3) +
              " /Rect [150 540 172 562] /MK << /CA (4) /BC [0 0 0] >> /DA (/ZaDb 0 Tf 0 g) "
              "/AP << /N << /Yes " + ref(15) + " /Off " + ref(16) + " >> >> >>");
  set(15, pdf_stream(form_xobj + "/BBox [0 0 22 22] " + font_res,
                     "0 G 1 w 0.5 0.5 21 21 re S q BT /ZaDb 16 Tf 0 g 4 5 Td (4) Tj ET Q"));
  set(16, pdf_stream(form_xobj + "/BBox [0 0 22 22]", "0 G 1 w 0.5 0.5 21 21 re S"));
  // Radio group, the second button chosen.
  set(17, "<< /FT /Btn /T (plan) /Ff 49152 /V /Yearly /Kids [" + ref(18) + " " + ref(19) + "] >>");
  set(18, "<< /Type /Annot /Subtype /Widget /Parent " + ref(17) + " /AS /Off /F 4 /P " + ref(3) +
              " /Rect [150 480 170 500] /MK << /CA (l) >> /DA (/ZaDb 0 Tf 0 g) "
              "/AP << /N << /Monthly " + ref(20) + " /Off " + ref(21) + " >> >> >>");
  set(19, "<< /Type /Annot /Subtype /Widget /Parent " + ref(17) + " /AS /Yearly /F 4 /P " + ref(3) +
              " /Rect [250 480 270 500] /MK << /CA (l) >> /DA (/ZaDb 0 Tf 0 g) "
              "/AP << /N << /Yearly " + ref(20) + " /Off " + ref(21) + " >> >> >>");
  set(20, pdf_stream(form_xobj + "/BBox [0 0 20 20]",
                     "0 G 1 w 10 1 m 15 1 19 5 19 10 c 19 15 15 19 10 19 c 5 19 1 15 1 10 c 1 5 5 1 10 1 c s "
                     "0 g 10 5 m 13 5 15 7 15 10 c 15 13 13 15 10 15 c 7 15 5 13 5 10 c 5 7 7 5 10 5 c f"));
  set(21, pdf_stream(form_xobj + "/BBox [0 0 20 20]",
                     "0 G 1 w 10 1 m 15 1 19 5 19 10 c 19 15 15 19 10 19 c 5 19 1 15 1 10 c 1 5 5 1 10 1 c s"));
  // List box, "Green" chosen.
  set(22, "<< /Type /Annot /Subtype /Widget /FT /Ch /T (colour) /Opt [(Red) (Green) (Blue)] /V (Green) "
          "/DA (/Helv 12 Tf 0 g) /F 4 /P " + ref(3) + " /Rect [150 340 300 400] /MK << /BC [0 0 0] >> "
          "/AP << /N " + ref(23) + " >> >>");
  set(23, pdf_stream(form_xobj + "/BBox [0 0 150 60] " + font_res,
                     "0 G 1 w 0.5 0.5 149 59 re S /Tx BMC q 0.6 0.75 0.95 rg 1 21 148 19 re f "
                     "BT /Helv 12 Tf 0 g 4 45 Td (Red) Tj 0 -19 Td (Green) Tj 0 -19 Td (Blue) Tj ET Q EMC"));
  // Push button with its caption.
  set(24, "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (send) /F 4 /P " + ref(3) +
              " /Rect [150 240 270 270] /MK << /CA (Send form) /BG [0.8 0.8 0.8] /BC [0 0 0] >> "
              "/DA (/Helv 12 Tf 0 g) /AP << /N " + ref(25) + " >> >>");
  set(25, pdf_stream(form_xobj + "/BBox [0 0 120 30] " + font_res,
                     "0.8 g 0 0 120 30 re f 0 G 1 w 0.5 0.5 119 29 re S "
                     "BT /Helv 12 Tf 0 g 31 10 Td (Send form) Tj ET"));

  // Page 2: notes.
  set(30, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + font_res + " /Contents " + ref(31) +
              " /Annots [" + ref(32) + " " + ref(34) + " " + ref(35) + " " + ref(37) + "] >>");
  set(31, pdf_stream(QByteArray(), "BT /Helv 20 Tf 72 730 Td (Reviewer notes) Tj ET"));
  set(32, "<< /Type /Annot /Subtype /FreeText /Rect [72 600 372 640] /F 4 /P " + ref(30) +
              " /Contents (Please check the totals) /DA (/Helv 14 Tf 0 0 1 rg) /C [1 1 0.8] "
              "/AP << /N " + ref(33) + " >> >>");
  set(33, pdf_stream(form_xobj + "/BBox [0 0 300 40] " + font_res,
                     "1 1 0.8 rg 0 0 300 40 re f 0 0 1 RG 1 w 0.5 0.5 299 39 re S "
                     "BT /Helv 14 Tf 0 0 1 rg 6 14 Td (Please check the totals) Tj ET"));
  set(34, "<< /Type /Annot /Subtype /FreeText /Rect [72 500 372 540] /F 4 /P " + ref(30) +
              " /Contents (Second remark without appearance) /DA (/Helv 14 Tf 0 0 1 rg) >>");
  set(35, "<< /Type /Annot /Subtype /Polygon /Rect [70 250 270 450] /F 4 /P " + ref(30) +
              " /Vertices [80 260 260 260 170 440] /C [1 0 0] /BS << /W 3 >> /AP << /N " + ref(36) + " >> >>");
  set(36, pdf_stream(form_xobj + "/BBox [70 250 270 450]", "1 0 0 RG 3 w 80 260 m 260 260 l 170 440 l h S"));
  set(37, "<< /Type /Annot /Subtype /Polygon /Rect [320 250 520 450] /F 4 /P " + ref(30) +
              " /Vertices [330 260 510 260 420 440] /C [0 0.6 0] /BS << /W 3 >> >>");

  // Unused numbers stay as empty dictionaries so the numbering above holds.
  for (QByteArray& body : o)
    if (body.isEmpty()) body = "<< >>";
  return pdf_from_objects(o);
}

// The share (0..1) of `block` × `block` squares of two same-sized pictures whose mean red,
// green or blue differs by more than `threshold` of 255; 1 when the sizes differ.
inline double differing_block_share(const QImage& a_in, const QImage& b_in, int block = 4, int threshold = 48) {
  if (a_in.size() != b_in.size() || a_in.isNull()) return 1.0;
  const QImage a = a_in.convertToFormat(QImage::Format_RGB32), b = b_in.convertToFormat(QImage::Format_RGB32);
  long long blocks = 0, differing = 0;
  for (int by = 0; by + block <= a.height(); by += block) {
    for (int bx = 0; bx + block <= a.width(); bx += block) {
      long long sum[2][3] = {};
      for (int y = by; y < by + block; ++y) {
        const QRgb* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = bx; x < bx + block; ++x) {
          sum[0][0] += qRed(ra[x]), sum[0][1] += qGreen(ra[x]), sum[0][2] += qBlue(ra[x]);
          sum[1][0] += qRed(rb[x]), sum[1][1] += qGreen(rb[x]), sum[1][2] += qBlue(rb[x]);
        }
      }
      ++blocks;
      const long long limit = static_cast<long long>(threshold) * block * block;
      for (int c = 0; c < 3; ++c) {
        if (std::llabs(sum[0][c] - sum[1][c]) > limit) {
          ++differing;
          break;
        }
      }
    }
  }
  return blocks ? static_cast<double>(differing) / blocks : 1.0;
}

// Whether a peer tool is installed; under CI=true a missing one is a failure, not a skip.
inline bool peer_tool_present(const QString& path) {
  return QFileInfo(path).isExecutable();
}
inline bool peer_tools_required() { return qgetenv("CI") == "true"; }

// Page `page` (0-based) as pdftoppm draws it at exactly `size` pixels; null when it failed.
inline QImage poppler_page_picture(const QString& pdf, int page, QSize size) {
  QTemporaryDir dir;
  const QString out = dir.path() + "/p";
  QProcess p;
  p.start("/usr/bin/pdftoppm", {"-f", QString::number(page + 1), "-l", QString::number(page + 1), "-scale-to-x",
                                QString::number(size.width()), "-scale-to-y", QString::number(size.height()), "-png",
                                "-singlefile", pdf, out});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return QImage();
  return QImage(out + ".png");
}

// pdftotext's text of a whole document; empty when it failed.
inline QString poppler_text(const QString& pdf) {
  QProcess p;
  p.start("/usr/bin/pdftotext", {"-enc", "UTF-8", pdf, "-"});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return QString();
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The share (0..1) of the reference's words (runs of letters and digits, each counted as
// often as it stands there) that `text` has too.
inline double kept_word_share(const QString& text, const QString& reference) {
  static const QRegularExpression word(QStringLiteral("[\\p{L}\\p{N}]+"));
  auto count = [](const QString& t) {
    QHash<QString, int> n;
    for (auto it = word.globalMatch(t); it.hasNext();) ++n[it.next().captured(0)];
    return n;
  };
  const QHash<QString, int> ours = count(text), theirs = count(reference);
  long long total = 0, kept = 0;
  for (auto it = theirs.begin(); it != theirs.end(); ++it) {
    total += it.value();
    kept += std::min(it.value(), ours.value(it.key()));
  }
  return total ? static_cast<double>(kept) / total : 0.0;
}
