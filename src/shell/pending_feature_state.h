// State of the subsystems whose controllers have not come yet, kept by the main window
// (outside its header) until each moves into its own controller.
#pragma once

#include "readaloud/readaloud_window_state.h"

struct PendingFeatureState {
  ReadAloudWindowState readaloud;
};
