// The render function the view hands OCR: pages for recognition through the one page renderer.
#pragma once

#include "ocr/ocr_page_source.h"

// Renders through render_pages at the asked scale (within the safe caps, lowering the scale
// when a page would not fit), taking the locks in slices so the GUI keeps its turn. Any thread.
OcrPageRenderOutcome render_page_for_ocr(const OcrPageRenderRequest& request);
OcrPageRenderFunction ocr_page_render_function();
