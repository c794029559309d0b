// Helpers for tests of the main window: a document tab without the opening road.
#pragma once

#include <QString>

class PDFPageWidget;
class PDFViewer;

// Loads the PDF at `path` into a new, current document tab of `w`.
PDFPageWidget* add_document_tab(PDFViewer& w, const QString& path);
