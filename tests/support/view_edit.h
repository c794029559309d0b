// Sets a page view's state for a test the way a restored position does: the whole value at
// once, drawn by the next render.
#pragma once

#include "core/view_state.h"
#include "view/pdf_page_widget.h"

template <class Edit>
void edit_view(PDFPageWidget& widget, Edit edit) {
  ViewState state = widget.view();
  edit(state);
  widget.restore_view(state);
}
