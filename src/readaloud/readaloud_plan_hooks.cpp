// The hooks through which the highlight and the look-ahead join the playback. Empty: no plan
// is built, nothing is drawn and nothing is synthesised ahead.
#include "readaloud/readaloud_controller.h"

bool ReadAloudController::_build_tts_highlight_plan_before_play(const TTSWordBoundaryList&) { return false; }

void ReadAloudController::_build_tts_highlight_plan_after_play() {}

void ReadAloudController::_clear_tts_highlight_plan() {}

void ReadAloudController::_clear_tts_highlight_cues() {}

void ReadAloudController::_update_tts_highlight(qint64) {}

void ReadAloudController::_precache_next_page_after_current_cached() {}
