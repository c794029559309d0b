/*
 * Compares two view states field by field and folds related fields into one flag, so equal states
 * give 0. The redraw and layout flags are never set here, as two states alone cannot tell of them.
 */
#include "core/view_state.h"

ViewChanges view_changes(const ViewState& before, const ViewState& after) {
  ViewChanges out = 0;
  if (before.current_page != after.current_page) out |= ViewChangePage;
  if (before.zoom_level != after.zoom_level || before.is_fit_to_height != after.is_fit_to_height ||
      before.is_fit_to_width != after.is_fit_to_width || before.user_has_changed_zoom != after.user_has_changed_zoom)
    out |= ViewChangeZoom;
  if (before.is_dual_page_mode != after.is_dual_page_mode ||
      before.is_continuous_page_mode != after.is_continuous_page_mode)
    out |= ViewChangeMode;
  if (before.rotation != after.rotation) out |= ViewChangeRotation;
  if (before.is_fullscreen != after.is_fullscreen) out |= ViewChangeFullscreen;
  return out;
}
