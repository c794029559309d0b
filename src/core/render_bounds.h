// Time bounds of the paged view's pictures, which are made on the job runner.
#pragma once

// How long the GUI thread waits for a picture before it shows what it has (about a frame), so
// an ordinary page turn still lands in the same turn without a flicker.
int paged_render_same_turn_ms();
// Past this a render is given up: the page shows the failure and its thread is abandoned.
int paged_render_time_limit_ms();
// For test programs (and benches) that need other bounds; a value below 0 restores the default.
void set_paged_render_same_turn_ms(int ms);
void set_paged_render_time_limit_ms(int ms);

// The bound test programs start with: long enough for any test page to land in its turn.
constexpr int PAGED_RENDER_TEST_SAME_TURN_MS = 60000;
