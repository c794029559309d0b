// Library functions that only some features call, looked up on first use: a library without
// one leaves that feature out instead of failing to load.
#pragma once

#include "core/pdfium_api.h"

// FPDFPage_Flatten: an annotation's appearance drawn into the page's own content.
constexpr int OLVEN_FLAT_NORMALDISPLAY = 0;
constexpr int OLVEN_FLATTEN_SUCCESS = 1;
using PdfiumPageFlattenFn = int (*)(FPDF_PAGE page, int flag);

// nullptr when the loaded library lacks it (or none is loaded). Call it under the PDFium lock.
PdfiumPageFlattenFn pdfium_page_flatten();
