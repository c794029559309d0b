// Source fixtures for the converter tests: zipped EPUB, CBZ and XPS books, progress recording.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

#include "convert/conversion_cache.h"

using ZipEntries = std::vector<std::pair<QString, QByteArray>>;

// Writes a ZIP with the entries in order; the first is stored, the others deflated.
QString write_test_zip(const QString& path, const ZipEntries& entries);

// An EPUB with one chapter (an XHTML body fragment) per entry of `chapters`.
QString write_test_epub(const QString& path, const QStringList& chapters);
// A CBZ with one solid-colour PNG page per colour.
QString write_test_cbz(const QString& path, const std::vector<QColor>& pages);
// An XPS with one page per size (points), each filled with a red rectangle.
QString write_test_xps(const QString& path, const std::vector<std::pair<double, double>>& page_sizes_pt);

// A ZIP whose entries are deflated and whose headers declare `declared_size` bytes inflated for
// the entry named `declaring` (the others tell the truth): a decompression bomb's look.
QString write_test_zip_declaring(const QString& path, const ZipEntries& entries, const QString& declaring,
                                 quint32 declared_size);
// The start of a PNG whose header declares width x height (its image data is cut short).
QByteArray png_header_bytes(quint32 width, quint32 height);
// The same EPUB container as write_test_epub, as entries to write.
ZipEntries test_epub_entries(const QStringList& chapters);

// A MOBI book with one uncompressed UTF-8 text record.
QString write_test_mobi(const QString& path, const QByteArray& html_utf8);

// Records every progress call as text ("label:...", "max:N", "value:N").
class RecordingProgress : public ConversionProgress {
 public:
  void set_label_text(const QString& text) override { calls << QStringLiteral("label:") + text; }
  void set_maximum(int maximum) override {
    max_ = maximum;
    calls << QStringLiteral("max:%1").arg(maximum);
  }
  void set_value(int value) override { calls << QStringLiteral("value:%1").arg(value); }
  int maximum() const override { return max_; }
  QStringList calls;

 private:
  int max_ = 0;
};

// Every file name (hidden ones too) in a folder, sorted.
QStringList folder_entries(const QString& folder);
// The text of every page of a PDF joined, or a null string when PDFium cannot open it.
QString pdf_all_text(const QString& pdf_path, int* page_count = nullptr);
