// The main window's routes to the subsystems that have not come yet (read-aloud, search,
// export, printing, the AI panel): each does nothing yet, or only the part the shell itself
// asks of it. Each moves into its subsystem's controller when that comes.
#include <QSlider>

#include "core/console.h"
#include "core/pdf_document.h"
#include "search/search_controller.h"
#include "shell/pdf_viewer.h"
#include "export/export_controller.h"
#include "shell/pending_feature_state.h"
#include "view/pdf_page_widget.h"

// ---- read-aloud ----

// Records and writes the closing tab's position; stopping its playback and clearing its
// highlight come with read-aloud.
void PDFViewer::on_pdf_file_closed(const QString& filepath) {
  try {
    if (PDFPageWidget* page = find_pdf_widget_by_filepath(filepath)) {
      _remember_pdf_widget_position(page);
      _save_reading_positions();
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("保存关闭文件阅读位置失败: %1").arg(QString::fromUtf8(e.what())));
  }
}

// Applies the document's remembered voice.
void PDFViewer::_restore_doc_voice_on_tab(PDFDocument*) {}

// Stops the engine's audio; only called while an engine exists.
void PDFViewer::_stop_engine_audio() {}

// The 40 ms playback progress tick.
void PDFViewer::update_progress() {}

// Builds the speech engine with its audio cache folder; none exists yet.
std::shared_ptr<TTSSystem> PDFViewer::_create_tts_system(const QString&) { return nullptr; }

// The toolbar's read-aloud controls; playback comes with read-aloud.
void PDFViewer::toggle_tts_playback() {}
void PDFViewer::stop_tts_playback() {}
void PDFViewer::on_rate_changed(int) {}
void PDFViewer::on_progress_slider_pressed() {}
void PDFViewer::on_progress_slider_released() {}
void PDFViewer::on_progress_slider_changed(int) {}
void PDFViewer::on_voice_changed(int) {}
// Fills the voice list from the engine's voice table; comes with read-aloud.
void PDFViewer::init_voice_combo() {}

// The rate slider is usable only while a document is shown and nothing plays.
void PDFViewer::_refresh_rate_slider_enabled_state() {
  if (!rate_slider) return;
  PDFPageWidget* w = get_current_pdf_widget();
  const bool shown = w && w->pdf_doc && w->pdf_doc->handle();
  rate_slider->setEnabled(shown && !_pending->readaloud.is_playing);
}

// ---- search and document caches ----

void PDFViewer::clear_disk_cache_for_tab_pdf_doc(const std::shared_ptr<PDFDocument>& pdf_doc) {
  _search->clear_disk_cache_for_tab_pdf_doc(pdf_doc.get());
}
void PDFViewer::search_current_document() { _search->search_current_document(); }
void PDFViewer::goto_next_search_result() { _search->goto_next_search_result(); }
void PDFViewer::goto_prev_search_result() { _search->goto_prev_search_result(); }

// ---- export ----

void PDFViewer::_shutdown_save_as_on_main_close() { _export_controller->_shutdown_save_as_on_main_close(); }

// The file menu's save-as entries; Word, MP3, images and batch come later.
void PDFViewer::save_as_word() {}
void PDFViewer::save_as_txt() { _export_controller->save_as_txt(); }
void PDFViewer::save_as_markdown() { _export_controller->save_as_markdown(); }
void PDFViewer::save_as_html() { _export_controller->save_as_html(); }
void PDFViewer::save_as_mp3() {}
void PDFViewer::save_as_image() {}
void PDFViewer::batch_save_as() {}

// ---- printing ----


// ---- AI side panel ----

