// The main window's routes to the subsystems: one-line forwards to the read-aloud, search and
// export controllers; printing and the side panel route from their own files.
#include <QComboBox>
#include <QSlider>

#include "core/pdf_document.h"
#include "readaloud/readaloud_controller.h"
#include "readaloud/tts_system.h"
#include "search/search_controller.h"
#include "shell/pdf_viewer.h"
#include "shell/toolbar_widgets.h"
#include "view/pdf_page_widget.h"
#include "export/export_controller.h"
#include "ocr/ocr_controller.h"

// ---- read-aloud ----

void PDFViewer::on_pdf_file_closed(const QString& filepath) {
  if (PDFPageWidget* w = find_pdf_widget_by_filepath(filepath); w && _search) _search->document_closed(w->document().get());
  open_files.remove(filepath);
  _readaloud->on_pdf_file_closed(filepath);
  ocr_controller().document_closed(filepath);
}
void PDFViewer::_restore_doc_voice_on_tab(PDFDocument* pdf_doc) { _readaloud->restore_document_voice(pdf_doc); }
void PDFViewer::toggle_tts_playback() {
  _readaloud_toolbar.trace_buttons();
  _readaloud->toggle_tts_playback();
}
void PDFViewer::stop_tts_playback() { _readaloud->stop_tts_playback(); }

void PDFViewer::cancel_speech_syntheses(const std::function<bool(const QString& cache_file_name)>& names) {
  // The speech engine is made at the first play: before it, nothing is being synthesised.
  if (_tts_system) _tts_system->cancel_syntheses(names);
}
// The toolbar's widgets may signal while the window is taken down, after read-aloud has gone.
void PDFViewer::on_rate_changed(int value) { if (_readaloud) _readaloud->on_rate_changed(value); }
void PDFViewer::on_progress_slider_pressed() { if (_readaloud) _readaloud->on_progress_slider_pressed(); }
void PDFViewer::on_progress_slider_released() {
  if (_readaloud && progress_slider) _readaloud->on_progress_slider_released(progress_slider->value());
}
void PDFViewer::on_progress_slider_changed(int value) { if (_readaloud) _readaloud->on_progress_slider_changed(value); }
void PDFViewer::on_voice_changed(int index) {
  if (_readaloud && voice_combo && index >= 0) _readaloud->on_voice_chosen(voice_combo->itemData(index).toString());
}
void PDFViewer::_refresh_rate_slider_enabled_state() { if (_readaloud) _readaloud->refresh_rate_slider(); }

// ---- search and document caches ----

void PDFViewer::clear_disk_cache_for_tab_pdf_doc(const std::shared_ptr<PDFDocument>& pdf_doc) {
  _search->clear_disk_cache_for_tab_pdf_doc(pdf_doc.get());
}
void PDFViewer::search_current_document() { _search->search_current_document(); }
void PDFViewer::goto_next_search_result() { _search->goto_next_search_result(); }
void PDFViewer::goto_prev_search_result() { _search->goto_prev_search_result(); }

// ---- export ----

void PDFViewer::_shutdown_save_as_on_main_close() { _export_controller->shutdown_on_close(); }

// The file menu's save-as entries.
void PDFViewer::save_as_word() { _export_controller->save_as_word(); }
void PDFViewer::save_as_txt() { _export_controller->save_as_txt(); }
void PDFViewer::save_as_markdown() { _export_controller->save_as_markdown(); }
void PDFViewer::save_as_html() { _export_controller->save_as_html(); }
void PDFViewer::save_as_mp3() { _export_controller->save_as_mp3(); }
void PDFViewer::save_as_image() { _export_controller->save_as_image(); }
void PDFViewer::batch_save_as() { _export_controller->batch_save_as(); }
