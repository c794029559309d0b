// The kinds of failure a conversion to PDF reports beside the message it shows the user.
#pragma once

#include <QString>

enum class ConversionErrorKind {
  None,
  MupdfMissing,     // MuPDF is not available in this build or system
  MupdfInitFailed,  // MuPDF could not start a context on this thread
  RendererMissing,  // the Markdown renderer cannot be created
  EmptySource,      // the source file is empty
  ReadFailed,       // the source could not be read, decoded or hashed
  OpenFailed,       // MuPDF could not open the source or count its pages
  NoPages,          // the document has no page to convert
  LayoutFailed,     // converting, rasterising or laying out the pages failed
  WriteFailed,      // the PDF could not be written or moved into place
  Cancelled,        // the caller asked the layout to stop
  Refused,          // past a limit real documents never reach (nesting, image size, inflated size)
  ChildCrashed,     // the conversion process crashed or ended without a result
  ChildLimit,       // the conversion process ran out of its memory or CPU-time limit
  ChildTimedOut,    // the conversion process took longer than its wall-clock bound and was ended
};

// The enumerator's name ("OpenFailed"), for test output and logs.
const char* conversion_error_kind_name(ConversionErrorKind kind);

// What the user reads of a failure: the cause in Chinese, the library's own text (an English
// MuPDF message) after it as detail; a text that is Chinese already is kept as it is.
QString conversion_error_text_for_people(ConversionErrorKind kind, const QString& detail);
