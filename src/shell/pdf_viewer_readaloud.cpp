// The main window's side of read-aloud: its tabs and reading positions as read-aloud sees
// them, and the speech engine it makes.
#include <QApplication>
#include <QTimer>

#include <stdexcept>

#include "core/pdf_document.h"
#include "search/search_controller.h"

#include "core/console.h"
#include "readaloud/readaloud_controller.h"
#include "readaloud/tts_system.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"
#include "shell/reading_positions.h"
#include "shell/toolbar_widgets.h"
#include "view/pdf_page_widget.h"

namespace {

// How often a tab waiting for the reading looks whether the dialog over it has closed.
constexpr int TAB_HOLD_POLL_MS = 100;

}  // namespace

bool PDFViewer::_tab_held_from_reading() const {
  if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) return true;
  return _search && _search->find_dialog_open();
}

void PDFViewer::make_tab_current(PDFPageWidget* widget) {
  if (!tab_widget || !widget || tab_widget->indexOf(widget) < 0) return;
  if (tab_widget->currentWidget() == widget) {
    _tab_wanted_by_reading = nullptr;
    return;
  }
  if (_tab_held_from_reading()) {
    // A flow of the current tab's document is in its dialog: the tab stays under it.
    if (_tab_wanted_by_reading != widget) console_print(QStringLiteral("对话框打开中，朗读页的标签页稍后切换"));
    _tab_wanted_by_reading = widget;
    if (!_tab_hold_poll) {
      _tab_hold_poll = new QTimer(this);
      _tab_hold_poll->setInterval(TAB_HOLD_POLL_MS);
      connect(_tab_hold_poll, &QTimer::timeout, this, &PDFViewer::_follow_reading_after_hold);
    }
    _tab_hold_poll->start();
    return;
  }
  _tab_wanted_by_reading = nullptr;
  tab_widget->setCurrentWidget(widget);
}

void PDFViewer::_follow_reading_after_hold() {
  if (_tab_held_from_reading()) return;
  _tab_hold_poll->stop();
  const QPointer<PDFPageWidget> widget = _tab_wanted_by_reading;
  _tab_wanted_by_reading = nullptr;
  // Only while that document is still being read: a stop meanwhile leaves the user's tab.
  if (!widget || !widget->document() || !tab_widget || tab_widget->indexOf(widget) < 0) return;
  const std::optional<QString> playing = playing_filepath();
  if (!is_playing() || !playing || *playing != widget->document()->filepath) return;
  console_print(QStringLiteral("对话框已关闭，标签页回到朗读页"));
  tab_widget->setCurrentWidget(widget);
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
