// The file types the program opens and their groups.
#pragma once

#include <QString>
#include <QStringList>

// Converted by MuPDF.
extern const QStringList MUPDF_EXTENSIONS;
// Converted to a one-page PDF.
extern const QStringList IMAGE_DOCUMENT_EXTENSIONS;
// Laid out to PDF.
extern const QStringList MARKDOWN_EXTENSIONS;
// ".pdf", ".epub", then the three groups above: 18 entries.
extern const QStringList SUPPORTED_DOCUMENT_EXTENSIONS;

// True when the lower-cased path ends with a supported extension (existence not tested).
bool is_supported_document(const QString& filepath);

// The lower-cased extension with its dot ("" when none).
QString document_extension(const QString& filepath);
