// Optional facilities, probed once at start-up before the main window is built.
#pragma once

#include <QString>

extern bool MULTIMEDIA_AVAILABLE;   // Qt Multimedia can decode MP3 and has an audio sink
extern bool WEBVIEW2_AVAILABLE;     // the embedded web view (Qt WebEngine) can run
extern bool EPUB_SUPPORT;           // MuPDF can be used
extern bool TTS_AVAILABLE;          // local speech engine, MP3 encoder, SDL2_mixer, MP3 reader
extern bool OCR_AVAILABLE;          // HTTP client and image library
extern bool WINDOWS_OCR_AVAILABLE;  // the local OCR engine loads with a language
extern bool SCREENSHOT_AVAILABLE;   // a screen can be captured

// Runs every probe once (later calls do nothing); needs the application object. Each probe
// that fails prints its console line. Tests may set the flags directly afterwards.
void detect_capabilities();

// The single probes, each returning an empty string on success or the failure's text.
QString probe_multimedia();
QString probe_webengine();
QString probe_mupdf();
QString probe_tts();
QString probe_local_ocr();
QString probe_screenshot();
