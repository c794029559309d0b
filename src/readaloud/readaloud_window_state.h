// Read-aloud state that the main window holds from its construction on.
#pragma once

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

class TTSSystem;

constexpr const char* DEFAULT_TTS_VOICE = "zh-CN-XiaoxiaoNeural";
constexpr int TTS_PROGRESS_TICK_MS = 40;

struct ReadAloudWindowState {
  bool is_playing = false;
  bool is_paused = false;
  std::optional<QString> playing_filepath;
  std::optional<int> playing_page;  // 0-based
  bool playing_is_dual_page = false;

  QString current_voice = QString::fromLatin1(DEFAULT_TTS_VOICE);
  QString current_rate = QStringLiteral("+0%");
  QString current_volume = QStringLiteral("+0%");
  std::optional<QString> _last_voice;
  QHash<QString, QString> _doc_voice;  // reading-position key -> voice id

  double audio_duration = 0;
  qint64 audio_duration_ms = 0;
  qint64 progress_offset_ms = 0;
  bool is_user_dragging = false;
  QTimer* progress_timer = nullptr;     // made with the window
  QTimer* audio_check_timer = nullptr;  // exists once playback has been set up
  QPointer<QWidget> _tts_highlight_widget;

  int _play_ocr_seq = 0;
  QPointer<QThread> _play_ocr_thread;
  QSet<QThread*> _precache_ocr_threads;

  // The engine, made on first use by the window's tts_system().
  std::shared_ptr<TTSSystem> _tts_system;
};
