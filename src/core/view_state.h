// What one page view shows of its document: the page, the zoom and how it was chosen, the
// layout and the turn. The page view owns the value; others read a copy of it.
#pragma once

#include <cstdint>

// A page counted from 0, as documents and renders count them.
struct PageIndex {
  int value = 0;
  constexpr explicit PageIndex(int index = 0) : value(index) {}
  constexpr bool operator==(PageIndex o) const { return value == o.value; }
  constexpr bool operator!=(PageIndex o) const { return value != o.value; }
};

// A page counted from 1, as people read it and the page box shows it. Wide, because it may
// come from a typed number before it is clamped into the document.
struct PageNumber {
  int64_t value = 1;
  constexpr explicit PageNumber(int64_t number = 1) : value(number) {}
  constexpr bool operator==(PageNumber o) const { return value == o.value; }
  constexpr bool operator!=(PageNumber o) const { return value != o.value; }
};

constexpr PageNumber page_number_of(PageIndex index) { return PageNumber(int64_t{index.value} + 1); }

struct ViewState {
  int current_page = 0;  // a page index; in two-page view the left page of the pair
  double zoom_level = 1.0;
  bool is_fit_to_height = true;
  bool is_fit_to_width = false;
  bool user_has_changed_zoom = false;
  bool is_dual_page_mode = false;
  bool is_continuous_page_mode = false;
  bool is_fullscreen = false;
  int rotation = 0;

  bool operator==(const ViewState& o) const {
    return current_page == o.current_page && zoom_level == o.zoom_level && is_fit_to_height == o.is_fit_to_height &&
           is_fit_to_width == o.is_fit_to_width && user_has_changed_zoom == o.user_has_changed_zoom &&
           is_dual_page_mode == o.is_dual_page_mode && is_continuous_page_mode == o.is_continuous_page_mode &&
           is_fullscreen == o.is_fullscreen && rotation == o.rotation;
  }
  bool operator!=(const ViewState& o) const { return !(*this == o); }
};

// What changed in a page view, as flags an observer tests. The first five name fields of the
// state that moved; the last two name what happened to the picture, whether or not the state
// moved with it.
enum ViewChange : unsigned {
  ViewChangePage = 1u << 0,
  ViewChangeZoom = 1u << 1,  // the zoom or how it was chosen (fit, user zoom)
  ViewChangeMode = 1u << 2,  // two-page or continuous
  ViewChangeRotation = 1u << 3,
  ViewChangeFullscreen = 1u << 4,
  ViewChangeAll = (1u << 5) - 1,  // every state flag, none of the two below
  // The page or pair was drawn anew (a render in either mode, a wheel-zoom preview): what is
  // drawn over a page follows. A continuous scroll that only moves the page is not one.
  ViewChangeRedrawn = 1u << 5,
  // The pages were laid out anew by a change of view mode, zoom, fit, rotation or window size,
  // also when the state came out the same (a resize that keeps the zoom): what is drawn over
  // a page is placed again and brought into view.
  ViewChangeLayout = 1u << 6,
};
using ViewChanges = unsigned;

// The state flags of the fields that differ.
ViewChanges view_changes(const ViewState& before, const ViewState& after);
