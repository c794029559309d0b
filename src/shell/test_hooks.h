// What whole-program checks ask of the running program through OLVEN_TEST_* variables: all
// of it in one place, through the window's and controllers' public operations.
#pragma once

class PDFViewer;

// Reads the variables once and arms what they ask for; nothing when none is set.
//   OLVEN_TEST_CLOSE_AFTER_MS        closes the window after that many ms, as the user would;
//   OLVEN_TEST_SCREENSHOT            with it, saves a picture of the window (PNG) and prints
//                                    the tab titles just before the close;
//   OLVEN_TEST_CLOSE_WHEN_FILE       the same close (and picture) once that file exists;
//   OLVEN_TEST_OCR_PAGE_AFTER_MS     recognises the current page into the OCR cache, that many
//                                    ms after a document is first shown;
//   OLVEN_TEST_OCR_SETTINGS_AFTER_MS presses the OCR button, counted the same way;
//   OLVEN_TEST_MENU_ENTRIES          prints the page menu's entries when it opens;
//   OLVEN_TEST_EXPORT_TRACE          prints the exports' steps and the progress line's docking;
//   OLVEN_TEST_EXPORT_PAGE_DELAY_MS  with it, slows each exported page down by that many ms;
//   OLVEN_TEST_PROBE_DELAY_MS        makes each start-up probe on a job sleep that long first,
//                                    where no cancel reaches it;
//   OLVEN_TEST_TRACE_READALOUD       prints read-aloud's time label, toolbar buttons and the
//                                    text of each page it has synthesised;
//   OLVEN_TEST_TRACE_TOOLBAR         prints where the page box, the zoom and voice boxes, the
//                                    book-site button and the current tab are on screen, and the
//                                    view they show (page, facing pages, zoom, voice, which list
//                                    is open), as they change.
void install_test_hooks(PDFViewer& window);
