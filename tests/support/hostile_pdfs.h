// Generated documents whose pages PDFium takes long over: many stroked lines (seconds of
// drawing), and forms that draw each other (a page that never ends). Header-only.
#pragma once

#include <QByteArray>

#include <vector>

// A PDF from whole object bodies (object 1 the catalog); the cross-reference is computed.
inline QByteArray pdf_from_objects(const std::vector<QByteArray>& objects) {
  QByteArray out = "%PDF-1.4\n";
  std::vector<qint64> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += QByteArray::number(static_cast<int>(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const qint64 xref = out.size();
  out += "xref\n0 " + QByteArray::number(static_cast<int>(offsets.size()) + 1) + "\n0000000000 65535 f \n";
  for (qint64 off : offsets) out += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
  out += "trailer\n<< /Size " + QByteArray::number(static_cast<int>(offsets.size()) + 1) +
         " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
  return out;
}

inline QByteArray pdf_stream(const QByteArray& dict_extra, const QByteArray& data) {
  return "<< " + dict_extra + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A4 pages: where `heavy` says so, `lines` separately stroked lines (each its own path, as a
// plotter's output is); the other pages one small box each.
inline QByteArray make_heavy_lines_pdf(const std::vector<bool>& heavy, int lines) {
  std::vector<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>", QByteArray()};
  QByteArray kids;
  QByteArray heavy_content = "0.2 w 0 0 0.6 RG\n";
  for (int i = 0; i < lines; ++i) {
    const int x = 20 + (i * 37) % 555, y = 20 + (i * 91) % 800;
    const int x2 = 20 + (i * 53 + 200) % 555, y2 = 20 + (i * 29 + 300) % 800;
    heavy_content += QByteArray::number(x) + " " + QByteArray::number(y) + " m " + QByteArray::number(x2) + " " +
                     QByteArray::number(y2) + " l S\n";
  }
  const QByteArray light_content = "0.9 0.3 0.2 rg 100 600 200 120 re f\n";
  for (size_t p = 0; p < heavy.size(); ++p) {
    const int page_obj = static_cast<int>(objects.size()) + 1;
    kids += QByteArray::number(page_obj) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Contents " +
                      QByteArray::number(page_obj + 1) + " 0 R >>");
    objects.push_back(pdf_stream(QByteArray(), heavy[p] ? heavy_content : light_content));
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(static_cast<int>(heavy.size())) + " >>";
  return pdf_from_objects(objects);
}

// Pages where `endless` says so draw a form that draws a second form twice, which draws the
// first twice again: PDFium follows them to its nesting limit, doubling at every level, so
// loading that page never ends. The other pages hold one small box.
inline QByteArray make_endless_page_pdf(const std::vector<bool>& endless) {
  // 1 catalog, 2 pages, 3 and 4 the two forms, then (page, content) pairs.
  std::vector<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>", QByteArray()};
  const QByteArray form_dict = "/Type /XObject /Subtype /Form /BBox [0 0 600 850] /Resources << /XObject << /A 3 0 R /B 4 0 R >> >>";
  objects.push_back(pdf_stream(form_dict, "0 0 m 1 1 l S /B Do /B Do"));
  objects.push_back(pdf_stream(form_dict, "1 1 m 2 2 l S /A Do /A Do"));
  QByteArray kids;
  for (size_t p = 0; p < endless.size(); ++p) {
    const int page_obj = static_cast<int>(objects.size()) + 1;
    kids += QByteArray::number(page_obj) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /XObject << /A 3 0 R >> >> "
                      "/Contents " + QByteArray::number(page_obj + 1) + " 0 R >>");
    objects.push_back(pdf_stream(QByteArray(), endless[p] ? "/A Do\n" : "0.2 0.5 0.9 rg 100 600 200 120 re f\n"));
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(static_cast<int>(endless.size())) + " >>";
  return pdf_from_objects(objects);
}
