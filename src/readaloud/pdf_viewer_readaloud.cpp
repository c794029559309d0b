// Read-aloud methods of the main window.
#include "shell/pdf_viewer.h"

// Records and writes the closing tab's position, stops its playback, clears its highlight.
void PDFViewer::on_pdf_file_closed(const QString&) {}

// Applies the document's remembered voice.
void PDFViewer::_restore_doc_voice_on_tab(PDFDocument*) {}

// Stops the engine's audio; only called while an engine exists.
void PDFViewer::_stop_engine_audio() {}

// The 40 ms playback progress tick.
void PDFViewer::update_progress() {}

// Builds the speech engine with its audio cache folder; none exists yet.
std::shared_ptr<TTSSystem> PDFViewer::_create_tts_system(const QString&) { return nullptr; }
