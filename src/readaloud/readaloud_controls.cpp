// Read-aloud's toolbar state: the voices with a voice per document, the rate and its label,
// the progress with seeking, the 40 ms progress tick and the time label.
#include <QTimer>

#include <algorithm>

#include "core/console.h"
#include "core/pdf_document.h"
#include "platform/capabilities.h"
#include "readaloud/readaloud_controller.h"
#include "readaloud/readaloud_context.h"
#include "readaloud/tts_system.h"
#include "view/pdf_page_widget.h"

namespace {
// Decodes the exception text as UTF-8 so that the handlers below can put it into their console
// messages.
QString what_of(const std::exception& e) { return QString::fromUtf8(e.what()); }
}  // namespace

// ---- voice ----

namespace {
// The voice among `voices`, nullptr when it is not there.
const TTSVoice* find_voice(const std::vector<TTSVoice>& voices, const QString& voice_id) {
  for (const TTSVoice& v : voices)
    if (!v.voice_id.isEmpty() && v.voice_id == voice_id) return &v;
  return nullptr;
}
}  // namespace

// Fills the voice box and settles _current_voice: the last voice wins, then the current one, then
// the default. When speech is missing, only a notice goes into the box and _current_voice stays as
// it is.
void ReadAloudController::show_voices() {
  if (TTS_AVAILABLE.state() == CapabilityState::Missing) {
    // The notice carries an empty voice id, which find_voice skips, so picking it in the box
    // changes nothing.
    _shown_voices = {TTSVoice{QString(), QStringLiteral("TTS不可用")}};
    _context.readaloud_toolbar().show_voices(_shown_voices, QString());
    return;
  }
  // The voices are known without the engine, whose making (and the speech probe) the tab's
  // first page does not wait for; a probe that answers "missing" later empties the box.
  if (TTS_AVAILABLE.is_pending())
    TTS_AVAILABLE.when_known(this, [this](bool present) {
      // Only a negative answer needs a second pass; on a positive one the table shown below
      // already stands.
      if (!present) show_voices();
    });
  _shown_voices = tts_voice_table();
  QString target = QString::fromLatin1(DEFAULT_TTS_VOICE);
  if (_last_voice && !_last_voice->isEmpty()) {
    target = *_last_voice;
  } else if (!_current_voice.isEmpty()) {
    target = _current_voice;
  }
  // find_voice compares ids exactly, so the id has to be normalized before the search.
  target = TTSSystem::normalize_voice_id(target);
  if (find_voice(_shown_voices, target)) {
    _current_voice = target;
  } else if (!_shown_voices.empty()) {
    // An id that the table lacks gives way to the first entry, so that the box is told to select
    // something it holds.
    _current_voice = _shown_voices.front().voice_id;
  }
  _context.readaloud_toolbar().show_voices(_shown_voices, _current_voice);
}

// Takes the user's choice, makes it the current and last voice, and ties it to the open document
// if that has a path. Both branches end in a save of the reading positions.
void ReadAloudController::on_voice_chosen(const QString& voice) {
  // This points into _shown_voices, so the list must not be reassigned before the label is printed
  // at the end.
  const TTSVoice* shown = find_voice(_shown_voices, voice);
  if (!shown) return;
  _current_voice = voice;
  _last_voice = voice;
  PDFDocument* doc = _context.current_document();
  if (doc && !doc->filepath.isEmpty()) {
    _remember_doc_voice(doc->filepath, voice);
  } else {
    _context.save_reading_positions();
  }
  console_print(QStringLiteral("语音已切换为: %1").arg(shown->label));
}

// Records the voice in memory and in the document's reading-position entry, then saves. The save
// comes last so that the written file already holds the new voice; an empty path or id changes
// nothing.
void ReadAloudController::_remember_doc_voice(const QString& filepath, const QString& voice_id) {
  if (filepath.isEmpty() || voice_id.isEmpty()) return;
  _doc_voice.insert(_context.reading_position_key_of(filepath), voice_id);
  _last_voice = voice_id;
  _current_voice = voice_id;
  _context.set_reading_position_voice(filepath, voice_id);
  _context.save_reading_positions();
}

// Looks in memory first, so a choice made in this session outranks the stored entry. Only the
// stored id is normalized here; an id from memory is returned as it was inserted.
std::optional<QString> ReadAloudController::_get_doc_voice(const QString& filepath) const {
  if (filepath.isEmpty()) return std::nullopt;
  const auto it = _doc_voice.constFind(_context.reading_position_key_of(filepath));
  if (it != _doc_voice.constEnd()) return it.value();
  const std::optional<QString> stored = _context.reading_position_voice(filepath);
  if (stored && !stored->isEmpty()) return TTSSystem::normalize_voice_id(*stored);
  return std::nullopt;
}

void ReadAloudController::_apply_voice_ui(const QString& voice_id) {
  if (voice_id.isEmpty()) return;
  const QString voice = TTSSystem::normalize_voice_id(voice_id);
  // Set before the box is checked, so synthesis uses this voice even if the box has no entry for
  // it.
  _current_voice = voice;
  // A voice the box does not hold leaves it showing its entry.
  if (find_voice(_shown_voices, voice)) _context.readaloud_toolbar().show_selected_voice(voice);
}

// Brings back the document's own voice, or the last voice used when it has none. With neither,
// nothing changes.
void ReadAloudController::restore_document_voice(PDFDocument* pdf_doc) {
  if (!pdf_doc) return;
  std::optional<QString> voice = _get_doc_voice(pdf_doc->filepath);
  if (!voice || voice->isEmpty()) voice = _last_voice;
  if (!voice || voice->isEmpty()) return;
  // This also pins a fallback: a document that took _last_voice now has its own entry, and later
  // changes of _last_voice no longer reach it.
  _apply_voice_ui(*voice);
  // Memory only: the file is written with the reading position.
  if (!pdf_doc->filepath.isEmpty()) _doc_voice.insert(_context.reading_position_key_of(pdf_doc->filepath), *voice);
}

// Sets the two fields without touching the toolbar; the box follows at the next show_voices, which
// prefers _last_voice.
void ReadAloudController::apply_last_voice_from_file(const QString& voice_id) {
  if (voice_id.isEmpty()) return;
  const QString voice = TTSSystem::normalize_voice_id(voice_id);
  _last_voice = voice;
  _current_voice = voice;
}

// Falls back to the current voice for a document without one, and yields nothing only if that is
// empty too.
std::optional<QString> ReadAloudController::voice_for_reading_position(const QString& filepath) const {
  std::optional<QString> voice = _get_doc_voice(filepath);
  if (!voice && !_current_voice.isEmpty()) voice = _current_voice;
  return voice;
}

// Leaves _current_voice alone, unlike adopt_restored_document_voice, so recording a document's
// voice does not switch the one in use.
void ReadAloudController::note_recorded_document_voice(const QString& filepath, const QString& voice_id) {
  if (filepath.isEmpty() || voice_id.isEmpty()) return;
  _doc_voice.insert(_context.reading_position_key_of(filepath), voice_id);
  _last_voice = voice_id;
}

void ReadAloudController::adopt_restored_document_voice(const QString& filepath, const QString& voice_id) {
  if (voice_id.isEmpty()) return;
  // Without a path there is no key to store under, but the voice still becomes the last and
  // current one.
  if (!filepath.isEmpty()) _doc_voice.insert(_context.reading_position_key_of(filepath), voice_id);
  _last_voice = voice_id;
  _current_voice = voice_id;
}

std::optional<QString> ReadAloudController::last_voice_for_file() const {
  if (_last_voice && !_last_voice->isEmpty()) return _last_voice;
  if (!_current_voice.isEmpty()) return _current_voice;
  return std::nullopt;
}

// ---- rate ----

void ReadAloudController::refresh_rate_slider() {
  try {
    PDFPageWidget* widget = _context.get_current_pdf_widget();
    // The rate can be moved only with a loaded document and no playback. _is_playing stays true
    // during a pause, so a paused page locks the slider too.
    const bool shown = widget && widget->document() && widget->document()->handle();
    _context.readaloud_toolbar().show_rate_enabled(shown && !_is_playing,
                                                   _is_playing ? QString::fromUtf8(TTS_RATE_LOCKED_TOOLTIP) : QString());
  } catch (const std::exception&) {
  }
}

// Refuses the change during playback, leaving the label and _current_rate as they were. Otherwise
// both are derived from the same slider value.
void ReadAloudController::on_rate_changed(int value) {
  if (_is_playing) {
    console_print(QStringLiteral("播放中/暂停中不允许调整语速，请先停止播放"));
    return;
  }
  _context.readaloud_toolbar().show_rate(tts_rate_label_text(value));
  _current_rate = tts_rate_percent_text(value);
  // The speed lives in the synthesised audio; the player always runs at 1.0.
  try {
    _engine()->current_playback_rate = 1.0;
  } catch (const std::exception& e) {
    console_print(QStringLiteral("设置播放速度失败: %1").arg(what_of(e)));
  }
}

// ---- progress ----

qint64 ReadAloudController::_audio_position_ms() const {
  // The mixer's clock already counts from the position of its last start (a seek's target).
  TTSSystem* tts = _engine();
  // A negative clock reading is raised to 0, so callers can count on a position that is not before
  // the start.
  return std::max<qint64>(0, tts->playback_position_ms());
}

void ReadAloudController::_set_time_label(const QString& text) {
  _context.readaloud_toolbar().show_time(text);
  // At a 40 ms tick about 25 calls fall within one second and mostly carry the same text, so only
  // a changed label is traced.
  if (_trace && text != _traced_time_label) {
    _traced_time_label = text;
    console_print(QStringLiteral("🧪 进度: %1").arg(text));
  }
}

void ReadAloudController::on_progress_slider_pressed() {
  // While this is set, update_progress leaves the slider alone, so the tick does not pull it from
  // under the user's hand.
  _is_user_dragging = true;
  console_print(QStringLiteral("用户开始拖动进度滑块"));
}

void ReadAloudController::on_progress_slider_changed(int value) {
  // Values that the tick itself puts on the slider are ignored here; only a drag previews its
  // target time.
  if (!_is_user_dragging || _audio_duration_ms <= 0) return;
  try {
    _set_time_label(tts_time_label_text(tts_seek_target_ms(value, _audio_duration_ms), _audio_duration_ms));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("更新预览时间失败: %1").arg(what_of(e)));
  }
}

// Seeks to the released position if audio is playing or paused, then ends the drag and redraws the
// label from the real position, which replaces the preview even when the seek failed.
void ReadAloudController::on_progress_slider_released(int value) {
  try {
    if (_audio_duration_ms > 0 && _is_playing) {
      const qint64 target = tts_seek_target_ms(value, _audio_duration_ms);
      TTSSystem* tts = _engine();
      if (tts->seek_audio(target)) {
        // The mixer may restart its music to jump: a paused page stays paused at the new place.
        if (_is_paused) tts->pause_audio();
        _progress_offset_ms = target;
        // The cue followed so far belongs to the position before the jump.
        _highlight.forget_followed_cue();
        console_print(QStringLiteral("成功跳转到音频位置: %1").arg(tts_format_time(target)));
      } else {
        console_print(QStringLiteral("音频跳转失败"));
      }
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("处理滑块释放失败: %1").arg(what_of(e)));
  }
  // Stands outside the try so that a failed seek also ends the drag; otherwise the ticks would
  // stay blocked.
  _is_user_dragging = false;
  update_progress_display();
}

void ReadAloudController::update_progress() {
  try {
    // Runs before the guard, so it is still called during a drag or while the duration is 0.
    if (_is_playing) _follow_live_synthesis();
    if (!_is_playing || _audio_duration_ms <= 0 || _is_user_dragging) return;
    // The slider, the highlight and the end poll share this one reading, while the label takes its
    // own.
    const qint64 position = _audio_position_ms();
    const int value = tts_progress_value(position, _audio_duration_ms);
    _context.readaloud_toolbar().show_progress(value);
    update_progress_display();
    _update_tts_highlight(position);
    _tighten_audio_end_poll(position);
    // At the end the ticks stop and the display goes back to idle. _is_playing is not changed
    // here.
    if (value >= 100) {
      _progress_timer->stop();
      _context.readaloud_toolbar().show_progress(0);
      _set_time_label(QString::fromLatin1(TTS_TIME_LABEL_IDLE));
      _clear_drawn_tts_highlight();
      _clear_tts_highlight_cues();
    }
  } catch (const std::exception& e) {
    console_print(QStringLiteral("更新进度失败: %1").arg(what_of(e)));
  }
}

// Shows the position against the total, or 0 against the total when nothing plays. Without a
// duration the label keeps its text.
void ReadAloudController::update_progress_display() {
  try {
    if (_audio_duration_ms <= 0) return;
    const qint64 position = _is_playing ? _audio_position_ms() : 0;
    _set_time_label(tts_time_label_text(position, _audio_duration_ms));
  } catch (const std::exception& e) {
    console_print(QStringLiteral("更新进度显示失败: %1").arg(what_of(e)));
  }
}

