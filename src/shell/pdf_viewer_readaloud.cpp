// The main window's side of read-aloud: its tabs and reading positions as read-aloud sees
// them, and the speech engine it makes.
#include <stdexcept>

#include "core/console.h"
#include "readaloud/readaloud_controller.h"
#include "readaloud/tts_system.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"
#include "shell/reading_positions.h"
#include "shell/toolbar_widgets.h"
#include "view/pdf_page_widget.h"

void PDFViewer::make_tab_current(PDFPageWidget* widget) {
  if (tab_widget && widget && tab_widget->indexOf(widget) >= 0) tab_widget->setCurrentWidget(widget);
}

std::optional<QString> PDFViewer::reading_position_voice(const QString& filepath) const {
  return remembered_doc_voice({}, reading_positions, reading_position_key(filepath));
}

void PDFViewer::set_reading_position_voice(const QString& filepath, const QString& voice) {
  const std::string key = to_std(reading_position_key(filepath));
  if (!reading_positions.is_object()) reading_positions = OrderedJson::object();
  auto it = reading_positions.find(key);
  if (it != reading_positions.end() && it->is_object()) {
    (*it)["voice"] = to_std(voice);
  } else {
    reading_positions[key] = OrderedJson::object({{"filepath", to_std(filepath)}, {"voice", to_std(voice)}});
  }
}

std::shared_ptr<TTSSystem> PDFViewer::_create_tts_system(const QString& cache_dir) {
  QString error;
  std::shared_ptr<TTSSystem> engine = TTSSystem::create(cache_dir, &error);
  if (!engine) throw std::runtime_error(error.toStdString());
  return engine;
}

void PDFViewer::_stop_engine_audio() {
  if (_tts_system) _tts_system->stop_audio();
}
