/*
 * Pins the defaults of a fresh view state and the flags that come out when two states are
 * compared. Each case edits a fresh state, and the comparison with an untouched one must give
 * exactly the flags expected.
 */
#include <gtest/gtest.h>

#include "core/view_state.h"

TEST(ViewState, AFreshViewShowsTheFirstPageFittedToTheHeight) {
  const ViewState v;
  EXPECT_EQ(v.current_page, 0);
  EXPECT_TRUE(v.is_fit_to_height);
  EXPECT_FALSE(v.is_fit_to_width);
  EXPECT_FALSE(v.user_has_changed_zoom);
  EXPECT_FALSE(v.is_dual_page_mode);
  EXPECT_FALSE(v.is_continuous_page_mode);
  EXPECT_EQ(v.rotation, 0);
}

TEST(ViewState, ChangesNameEveryFieldThatMovedAndNothingElse) {
  struct Case {
    const char* what;
    void (*edit)(ViewState&);
    // Several fields share a flag: zoom level, fit to width and the user's own zoom all count as
    // zoom, and both page modes as mode.
    ViewChanges expected;
  };
  const Case cases[] = {
      {"nothing", [](ViewState&) {}, 0},
      {"page", [](ViewState& v) { v.current_page = 3; }, ViewChangePage},
      {"zoom", [](ViewState& v) { v.zoom_level = 2.0; }, ViewChangeZoom},
      {"fit to width", [](ViewState& v) { v.is_fit_to_width = true; }, ViewChangeZoom},
      {"user zoom", [](ViewState& v) { v.user_has_changed_zoom = true; }, ViewChangeZoom},
      {"two pages", [](ViewState& v) { v.is_dual_page_mode = true; }, ViewChangeMode},
      {"continuous", [](ViewState& v) { v.is_continuous_page_mode = true; }, ViewChangeMode},
      {"rotation", [](ViewState& v) { v.rotation = 90; }, ViewChangeRotation},
      {"fullscreen", [](ViewState& v) { v.is_fullscreen = true; }, ViewChangeFullscreen},
      {"page and zoom",
       [](ViewState& v) {
         v.current_page = 1;
         v.zoom_level = 0.5;
       },
       ViewChangePage | ViewChangeZoom},
  };
  // Each case starts from a fresh state, so no edit carries over into the next.
  for (const Case& c : cases) {
    ViewState after;
    c.edit(after);
    EXPECT_EQ(view_changes(ViewState(), after), c.expected) << c.what;
    EXPECT_EQ(view_changes(ViewState(), after) & ~ViewChangeAll, 0u) << c.what << ": a state change is no redraw";
    // Equality and the flags have to agree: states are equal exactly when no flag is set. A field
    // known to one and not to the other would break this.
    EXPECT_EQ(after == ViewState(), c.expected == 0) << c.what;
  }
}

