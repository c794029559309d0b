// Read-aloud's toolbar controls drawn from what the read-aloud controller reports.
#include "shell/window_readaloud_toolbar.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>

#include "core/console.h"
#include "core/pdf_document.h"
#include "shell/pdf_viewer.h"
#include "shell/toolbar_widgets.h"
#include "view/pdf_page_widget.h"

// Pushes read-aloud state one way, from the controller's reports into the window's toolbar
// widgets. Each method fetches its widget anew and skips it when the pointer is null, so reports
// may come while a control is missing. The voice box is filled with its signals blocked, so a
// report does not come back as a user's choice. Button tracing is separate, off unless switched
// on, and remembers its last line.
void WindowReadAloudToolbar::show_play_state(ReadAloudPlayState state) {
  QPushButton* button = _window.toolbar().play_btn;
  if (!button) return;
  const bool pause_face = state == ReadAloudPlayState::Playing;
  const QString name = pause_face ? QStringLiteral("pause") : QStringLiteral("play");
  const ButtonFace face = pause_face ? ButtonFace{QStringLiteral("暂停"), name, QStringLiteral("暂停")}
                                     : ButtonFace{QStringLiteral("朗读"), name, QStringLiteral("朗读")};
  // The icon file is looked up at each change.
  apply_face(button, face, get_toolbar_icon_path(name));
}

void WindowReadAloudToolbar::show_voices(const std::vector<TTSVoice>& voices, const QString& selected) {
  QComboBox* box = _window.toolbar().voice_combo;
  if (!box) return;
  // What read-aloud shows is not the user's choice.
  const QSignalBlocker block(box);
  // Clearing and refilling would otherwise emit index changes, so the blocker must already be in
  // place.
  box->clear();
  for (const TTSVoice& v : voices) box->addItem(v.label, v.voice_id);
  box->setMaxVisibleItems(std::max(1, box->count()));
  // findData gives -1 for an unknown voice, which max turns into 0, the first entry.
  box->setCurrentIndex(std::max(0, box->findData(selected)));
}

void WindowReadAloudToolbar::show_selected_voice(const QString& voice_id) {
  QComboBox* box = _window.toolbar().voice_combo;
  if (!box) return;
  const int index = box->findData(voice_id);
  // An id that is not in the list leaves the current selection alone, where show_voices would fall
  // back to the first voice.
  if (index < 0) return;
  const QSignalBlocker block(box);
  box->setCurrentIndex(index);
}

void WindowReadAloudToolbar::show_rate_enabled(bool enabled, const QString& tooltip) {
  if (QSlider* slider = _window.toolbar().rate_slider) {
    slider->setEnabled(enabled);
    slider->setToolTip(tooltip);
  }
  trace_buttons();
}

void WindowReadAloudToolbar::show_rate(const QString& label) {
  if (QLabel* l = _window.toolbar().rate_label) l->setText(label);
}

void WindowReadAloudToolbar::show_progress(int value) {
  // Signals are not blocked here, so a changed value still emits valueChanged.
  if (QSlider* slider = _window.toolbar().progress_slider) slider->setValue(value);
}

void WindowReadAloudToolbar::show_time(const QString& text) {
  if (QLabel* l = _window.toolbar().progress_time_label) l->setText(text);
}

void WindowReadAloudToolbar::trace_buttons() {
  if (!_trace) return;
  PDFPageWidget* widget = _window.get_current_pdf_widget();
  if (!widget || !widget->document() || !widget->document()->handle()) return;
  QPushButton* play = _window.toolbar().play_btn;
  QPushButton* stop = _window.toolbar().stop_btn;
  if (!play || !stop || !play->isVisible()) return;
  const QPoint p = play->mapToGlobal(play->rect().center());
  const QPoint s = stop->mapToGlobal(stop->rect().center());
  const QString line = QStringLiteral("🧪 朗读按钮: play=%1,%2 stop=%3,%4").arg(p.x()).arg(p.y()).arg(s.x()).arg(s.y());
  // Positions are global, so moving the window yields a new line, while repeated calls with the
  // same positions print nothing.
  if (line == _traced_buttons) return;
  _traced_buttons = line;
  console_print(line);
}
