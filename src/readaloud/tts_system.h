// The read-aloud speech engine: voice table, audio cache, synthesis on the job runner, playback.
#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/feature_settings.h"
#include "platform/audio_player.h"
#include "readaloud/tts_rules.h"
#include "readaloud/tts_worker.h"

class JobRunner;
class QObject;
class SpeechClient;

// Answer of one synthesis request: the MP3 to play and its boundaries (an empty list when
// tracking is off), an empty text, or a failure with its kind.
using TTSSynthesisCallback = std::function<void(const SpeechAnswer& answer)>;

// When a request that misses the cache is answered.
enum class TTSAnswerWhen {
  Saved,       // once its MP3 is in the cache
  FirstAudio,  // once its first audio can be heard: the cache path it will have, played live
};

// The message of a Cancelled answer: the synthesis was stopped before it could answer otherwise.
inline constexpr char TTS_SYNTHESIS_CANCELLED[] = "语音合成已取消";

// What is known of a synthesis that is heard while it is made.
struct TTSLiveProgress {
  bool running = false;     // still being made
  bool failed = false;      // gave up (the audio made stays playable)
  size_t word_count = 0;
  qint64 made_ms = 0;       // audio made so far
  qint64 estimated_ms = 0;  // the whole audio's length as far as it is known; exact once made
};

// The message of a player that could not play a file (the caller shows it; it is never
// taken for the end of the page).
inline constexpr char TTS_PLAYBACK_FAILED[] = "音频播放失败";
// Read-aloud's notice when no output device could be opened.
inline constexpr char TTS_NO_OUTPUT_DEVICE[] = "没有可用的音频输出设备，无法朗读。请检查声卡或音频服务。";

// How the opening of the output device ended.
enum class TTSOutputKind {
  Open,
  NoDevice,           // no device could be opened (detail: why)
  EngineUnavailable,  // the speech capability is missing
};
struct TTSOutputAnswer {
  TTSOutputKind kind = TTSOutputKind::Open;
  QString detail;
  bool is_open() const { return kind == TTSOutputKind::Open; }
};

// What the engine is built from; every part has a default for the real program.
struct TTSSystemOptions {
  std::shared_ptr<SpeechClient> client;  // the local speech engine when empty
  JobRunner* runner = nullptr;           // JobRunner::instance() when null
  // The player of files on the mixer device; tests put their own in. Empty: SDL2_mixer.
  std::function<std::unique_ptr<AudioPlayer>()> make_mixer_player;
  std::function<QString()> open_mixer;  // empty string when the mixer device is open
  // open_mixer runs on a job (loading SDL2_mixer and starting the device can take long);
  // otherwise, as for a test's own quick opener, it runs where it is asked. Set when
  // open_mixer is left empty.
  bool open_mixer_on_runner = false;
  // The player of audio still being made, which also plays cached files (decoded as they
  // play). Empty: our own on the SDL2_mixer device, unless make_mixer_player is given (then
  // there is none: every answer waits for the file, which the mixer player plays).
  std::function<std::unique_ptr<AudioPlayer>()> make_stream_player;
};

// A plain object without a Qt base, used on the GUI thread only.
class TTSSystem {
 public:
  static constexpr const TTSVoiceAlias (&DEPRECATED_VOICE_MAP)[1] = ::DEPRECATED_VOICE_MAP;

  // The engine with its audio cache folder (blank: pdf_viewer_tts_cache in the private
  // temporary folder), which is made when missing. nullptr with *error when it cannot be.
  static std::shared_ptr<TTSSystem> create(const QString& cache_dir = QString(), QString* error = nullptr,
                                           TTSSystemOptions options = TTSSystemOptions());
  ~TTSSystem();
  TTSSystem(const TTSSystem&) = delete;
  TTSSystem& operator=(const TTSSystem&) = delete;

  // State the read-aloud reads.
  bool is_playing = false;
  QString current_audio_file;
  // Every page, live or cached, plays on the one SDL2_mixer device that was really opened:
  // Qt's media player takes a placeholder output for a sink and plays into nothing.
  bool use_qmediaplayer = false;
  double current_playback_rate = 1.0;
  QString cache_dir;
  // Syntheses started whose worker thread has not yet ended.
  // A synthesis counts until it has answered: its audio may still be moving into the cache.
  size_t running_syntheses() const;

  // The voice table; empty without the speech capability.
  std::vector<TTSVoice> get_available_voices() const;
  static QString normalize_voice_id(const QString& voice_id) { return ::normalize_voice_id(voice_id); }
  // The cache MP3's full path; text and volume take no part. Empty (with *error) when the
  // voice id or rate cannot be part of a file name.
  QString get_cache_filename(const QString& text, const QString& voice, const QString& rate, const QString& volume,
                             const TTSOcrSettings& settings, const TTSFileInfo& file_info,
                             QString* error = nullptr) const;

  // Answers through `callback` exactly once, perhaps before returning (cache hit, nothing
  // speakable, refusal). No settings means OCR off, no column detection, tracking on.
  // FirstAudio (where audio can be played while it is made): a miss is answered with the
  // cache path as soon as the first audio is decoded, and the boundaries known by then;
  // play_audio of that path plays it live, live_progress() tells the rest as it comes, and
  // the file still lands in the cache when done. A later failure of that synthesis is a
  // playback error. A synthesis stopped before answering answers Cancelled.
  void speak_text_async(const SpeechText& text, const QString& voice, const QString& rate, const QString& volume,
                        TTSSynthesisCallback callback, const std::optional<TTSOcrSettings>& ocr_config,
                        const TTSFileInfo& file_info, TTSAnswerWhen when = TTSAnswerWhen::Saved);

  // The synthesis heard while it is made, for the cache path it answered with; nullopt when
  // there is none for that path (never one, or dropped by a stop or another play).
  std::optional<TTSLiveProgress> live_progress(const QString& path) const;
  // Its word boundaries so far (empty when tracking is off).
  TTSWordBoundaryList live_words(const QString& path) const;

  // Plays `path` from the start: the live audio of a FirstAudio answer for it, else the file.
  bool play_audio(const QString& path);
  void set_playback_rate(double factor);
  void pause_audio();
  void resume_audio();
  void stop_audio();
  bool seek_audio(qint64 position_ms);
  // The MP3's length in seconds; 0 when missing or unreadable. For the path of a live
  // synthesis: its estimate until made, then its exact length.
  double get_audio_duration(const QString& path) const;

  // Whether the boundaries cover the text well enough for its cached audio to be whole.
  bool is_cache_complete_for_text(const QString& text, const TTSWordBoundaryList& boundaries,
                                  double coverage_threshold = TTS_CACHE_COVERAGE_THRESHOLD) const;

  // The player's position: the media player's own, or the mixer's clock.
  qint64 playback_position_ms() const;
  // The end-of-audio poll's question: the media player plays, or the mixer's music is busy.
  bool is_audio_busy() const;
  // A failure of the current file's playback ("音频播放失败: …"), empty when none.
  const QString& playback_error() const { return _playback_error; }
  // Why no audio can be heard: the output device could not be opened (tried again on each
  // call while it is not open); empty once it is open. With the opener on a job this never
  // opens: a device not yet opened through when_output_ready() counts as not open.
  QString output_device_error();
  // Opens the output device unless it is open and calls done(answer) on this thread: at
  // once when it is open (or the opener is a quick one), else once its job answers, and
  // only while `context` lives. A device that failed is tried again. Off this thread the
  // job also waits for the speech probe's answer, so an early start never loads a library
  // or starts the device on the GUI thread.
  void when_output_ready(QObject* context, std::function<void(const TTSOutputAnswer&)> done);
  bool output_is_open() const { return _mixer_open; }
  bool is_opening_output() const { return _output_job != 0; }
  // The syntheses that go on after their page was stopped, so their audio lands in the cache.
  size_t background_synthesis_count() const { return _kept.size(); }
  // Stops every synthesis still running whose cache file name `names` takes (the audio of a
  // document whose caches are being cleared): nothing of theirs reaches the cache afterwards.
  // Returns how many were stopped.
  size_t cancel_syntheses(const std::function<bool(const QString& cache_file_name)>& names);
  // Called on the GUI thread when the player gives up on a file after play_audio returned.
  std::function<void(const QString& message)> on_playback_error;

  // Temporary MP3s that could not go into the cache, kept while they may be played.
  const std::set<QString>& unmoved_temp_files() const { return _unmoved; }

 private:
  // One request's answer, shared by its worker's handlers: it is given once.
  struct PendingRequest {
    TTSSynthesisCallback callback;
    QString cache_path;
    QString rate;
    bool tracking = true;
    bool answered = false;
    bool cancelled = false;  // its audio must not reach the cache
    std::shared_ptr<TTSLiveSynthesis> live;  // set for FirstAudio when audio can be streamed
    TTSWorker* worker = nullptr;             // null once its thread ended
    JobId move_job = 0;                      // the move of its audio into the cache, while running
  };
  struct CacheMove {
    bool tried = false;  // there was a file to move
    bool moved = false;
    QString error;
    bool words_moved = false;
  };

  TTSSystem(QString folder, TTSSystemOptions options);
  void _set_up_backend();
  void _start_worker(const SpeechText& text, const QString& voice, const QString& rate, const QString& volume,
                     bool tracking, const QString& cache_path, TTSSynthesisCallback callback, TTSAnswerWhen when);
  void _on_worker_finished(TTSWorker* worker, const QString& temp_path, const TTSWordBoundaryListOpt& boundaries,
                           const std::shared_ptr<PendingRequest>& request);
  void _on_cache_move_done(const std::shared_ptr<PendingRequest>& request, const QString& temp_path,
                           const TTSWordBoundaryListOpt& boundaries, const std::shared_ptr<TTSScratchFile>& scratch,
                           double seconds, const CacheMove& move);
  void _on_worker_no_audio(const std::shared_ptr<PendingRequest>& request, const SpeechAnswer& answer);
  void _on_worker_thread_ended(TTSWorker* worker, const std::shared_ptr<PendingRequest>& request);
  void _on_live_grew(const std::shared_ptr<PendingRequest>& request);
  void _answer(const std::shared_ptr<PendingRequest>& request, const SpeechAnswer& answer);
  bool _can_stream();
  // Stops the live synthesis (unless it is `keep`'s) and the playback of it.
  void _drop_live(const QString& keep = QString());
  bool _playing_live() const { return _stream_playing && _stream_player; }
  void _stop_players();
  void _stop_audio(const QString& keep);
  void _release_unmoved(const QString& keep = QString());
  void _report_playback_error(const QString& detail);
  bool _mixer_play(const QString& path, qint64 start_ms, QString* error);
  void _settle_output(const TTSOutputAnswer& answer);
  // A file heard through the stream player, so its position is the frames the device took:
  // its start decoded here, the rest by a job while it plays. False when it cannot start.
  bool _stream_file(const QString& path, QString* error);
  void _stop_file_decode();

  TTSSystemOptions _options;
  std::unique_ptr<AudioPlayer> _mixer;
  bool _mixer_open = false;
  QString _playback_error;
  std::set<QString> _unmoved;
  std::set<TTSWorker*> _tts_workers;  // started and whose thread has not yet ended
  std::map<TTSWorker*, std::unique_ptr<TTSWorker>> _workers;
  // The one synthesis heard while it is made (the page being read) and its player.
  std::shared_ptr<PendingRequest> _live;
  // Live syntheses whose page is no longer heard, finishing into the cache.
  std::vector<std::shared_ptr<PendingRequest>> _kept;
  // Every request whose worker's thread has not ended.
  std::vector<std::shared_ptr<PendingRequest>> _running;
  // Lengths read by the look-up (or measured when the file was made), by path.
  std::map<QString, double> _known_seconds;
  QString _device_error;
  std::unique_ptr<AudioPlayer> _stream_player;
  bool _stream_playing = false;
  bool _stream_open_tried = false;
  JobId _file_decode_job = 0;  // the job decoding the file being heard; 0 when none
  JobId _output_job = 0;       // the job opening the output device; 0 when none
  struct OutputWaiter {
    QPointer<QObject> context;
    std::function<void(const TTSOutputAnswer&)> done;
  };
  std::vector<OutputWaiter> _output_waiters;
  std::unique_ptr<QObject> _jobs_receiver;  // receives the engine's own jobs; cancels them when gone
};

// Moves `from` to `to` unless `to` exists (decided atomically); across file systems by a
// copy beside `to` renamed into place. False with *error when nothing was moved.
bool _move_file_no_replace(const QString& from, const QString& to, QString* error);

// The audio cache folder for a setting: the trimmed setting, else pdf_viewer_tts_cache in
// the private temporary folder.
QString tts_cache_dir_for_setting(const QString& setting);
