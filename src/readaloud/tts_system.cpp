// The speech engine: cache look-up and damage rule, workers, moving audio into the cache, players.
#include "readaloud/tts_system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/queued_write.h"
#include "core/job_runner.h"
#include "core/temp_dir.h"
#include "platform/capabilities.h"
#include "platform/live_audio_stream.h"
#include "platform/local_speech_engine.h"
#include "platform/mp3_header.h"
#include "platform/mp3_reader.h"
#include "platform/sdl_mixer_player.h"
#include "platform/sdl_stream_player.h"
#include "text/text_normalize.h"

namespace {

QString file_name_of(const QString& path) { return QFileInfo(path).fileName(); }

}  // namespace

QString tts_cache_dir_for_setting(const QString& setting) {
  const QString trimmed = setting.trimmed();
  if (!trimmed.isEmpty()) return trimmed;
  return olven_temp_path(QString::fromLatin1(TTS_CACHE_DIR_NAME));
}

bool _move_file_no_replace(const QString& from, const QString& to, QString* error) {
  const QByteArray src = QFile::encodeName(from);
  const QByteArray dst = QFile::encodeName(to);
  if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EXDEV) {
    if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  // Another file system: a full copy beside the target first, so the name never shows half a file.
  const QFileInfo target(to);
  QTemporaryFile copy(target.absolutePath() + QStringLiteral("/.tts_move_XXXXXX"));
  if (!copy.open()) {
    if (error) *error = copy.errorString();
    return false;
  }
  QFile in(from);
  if (!in.open(QIODevice::ReadOnly)) {
    if (error) *error = in.errorString();
    return false;
  }
  while (!in.atEnd()) {
    const QByteArray block = in.read(1 << 20);
    if (block.isEmpty() && in.error() != QFileDevice::NoError) {
      if (error) *error = in.errorString();
      return false;
    }
    if (copy.write(block) != block.size()) {
      if (error) *error = copy.errorString();
      return false;
    }
  }
  if (!copy.flush()) {
    if (error) *error = copy.errorString();
    return false;
  }
  const QByteArray tmp = QFile::encodeName(copy.fileName());
  if (::renameat2(AT_FDCWD, tmp.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) != 0) {
    if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;  // the copy goes with `copy`
  }
  copy.setAutoRemove(false);
  in.close();
  QFile::remove(from);
  return true;
}

std::shared_ptr<TTSSystem> TTSSystem::create(const QString& cache_dir, QString* error, TTSSystemOptions options) {
  const QString folder = tts_cache_dir_for_setting(cache_dir);
  if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
    if (error) *error = QStringLiteral("无法创建TTS缓存目录: %1").arg(folder);
    return nullptr;
  }
  return std::shared_ptr<TTSSystem>(new TTSSystem(folder, std::move(options)));
}

TTSSystem::TTSSystem(QString folder, TTSSystemOptions options) : cache_dir(std::move(folder)), _options(std::move(options)) {
  _jobs_receiver = std::make_unique<QObject>();
  if (!_options.client) _options.client = std::make_shared<LocalSpeechEngine>();
  if (!_options.runner) _options.runner = &JobRunner::instance();
  // Our stream player needs the real mixer device; a test's own mixer has none.
  if (!_options.make_stream_player && !_options.make_mixer_player)
    _options.make_stream_player = [] { return std::make_unique<SdlStreamPlayer>(); };
  if (!_options.make_mixer_player) _options.make_mixer_player = [] { return std::make_unique<SdlMixerPlayer>(); };
  if (!_options.open_mixer) {
    _options.open_mixer = [] { return open_audio_output(); };
    _options.open_mixer_on_runner = true;
    // A device an earlier engine opened is still open (asking never loads a library).
    _mixer_open = TTS_AVAILABLE && sdl_mixer_is_open();
    _stream_open_tried = _mixer_open;
  }
  _set_up_backend();
}

TTSSystem::~TTSSystem() {
  // Running syntheses stop at their next chunk; their outcomes (and temporary files) are dropped.
  for (auto& entry : _workers) entry.first->cancel();
  _workers.clear();
  _tts_workers.clear();
  _stop_players();
  _stream_player.reset();
  _live.reset();
  _kept.clear();
  _mixer.reset();
  _release_unmoved();
}

void TTSSystem::_set_up_backend() {
  use_qmediaplayer = false;
  // The device is opened on a job when playback first asks for it.
  if (_options.open_mixer_on_runner) return;
  if (!TTS_AVAILABLE) return;
  const QString e = _options.open_mixer();
  _mixer_open = e.isEmpty();
  _stream_open_tried = true;
  _device_error = e;
  if (_mixer_open) {
    console_print(QStringLiteral(" 使用SDL2_mixer播放音频（不支持调整播放速度）"));
  } else {
    console_print(QStringLiteral(" SDL2_mixer初始化失败: %1").arg(e));
  }
}

QString TTSSystem::output_device_error() {
  if (_mixer_open || !TTS_AVAILABLE) return QString();
  if (_options.open_mixer_on_runner)
    return _device_error.isEmpty() ? QStringLiteral("音频输出设备尚未打开") : _device_error;
  // A device that appeared since (a sound server started) is taken now.
  const QString e = _options.open_mixer();
  _mixer_open = e.isEmpty();
  _device_error = e;
  if (_mixer_open) console_print(QStringLiteral(" SDL2_mixer已打开音频输出设备"));
  return _mixer_open ? QString() : (e.isEmpty() ? QStringLiteral("SDL2_mixer 未打开") : e);
}

void TTSSystem::when_output_ready(QObject* context, std::function<void(const TTSOutputAnswer&)> done) {
  if (!done) return;
  if (_mixer_open) {
    done(TTSOutputAnswer());
    return;
  }
  if (!_options.open_mixer_on_runner) {
    if (!TTS_AVAILABLE) {
      done(TTSOutputAnswer{TTSOutputKind::EngineUnavailable, QStringLiteral("TTS功能不可用")});
      return;
    }
    const QString e = output_device_error();
    done(e.isEmpty() ? TTSOutputAnswer() : TTSOutputAnswer{TTSOutputKind::NoDevice, e});
    return;
  }
  _output_waiters.push_back(OutputWaiter{QPointer<QObject>(context), std::move(done)});
  if (_output_job) return;
  console_print(QStringLiteral(" 正在打开音频输出设备..."));
  JobHandlers<TTSOutputAnswer> handlers;
  handlers.done = [this](JobId id, TTSOutputAnswer answer) {
    if (id != _output_job) return;
    _output_job = 0;
    _settle_output(answer);
  };
  handlers.failed = [this](JobId id, const JobFailure& failure) {
    if (id != _output_job) return;
    _output_job = 0;
    _settle_output(TTSOutputAnswer{TTSOutputKind::NoDevice, failure.message});
  };
  const std::function<QString()> open = _options.open_mixer;
  _output_job = _options.runner->start<TTSOutputAnswer>(
      JobKind::Other, _jobs_receiver.get(),
      [open](JobContext&) {
        // Off the GUI thread the flag waits for the speech probe's answer.
        if (!TTS_AVAILABLE) return TTSOutputAnswer{TTSOutputKind::EngineUnavailable, QStringLiteral("TTS功能不可用")};
        const QString e = open();
        return e.isEmpty() ? TTSOutputAnswer() : TTSOutputAnswer{TTSOutputKind::NoDevice, e};
      },
      std::move(handlers));
  // A device's start cannot be stopped; the end of the program does not wait for it.
  _options.runner->abandon_at_exit(_output_job);
}

void TTSSystem::_settle_output(const TTSOutputAnswer& answer) {
  _mixer_open = answer.is_open();
  _stream_open_tried = true;
  _device_error = _mixer_open ? QString() : answer.detail;
  if (_mixer_open) {
    console_print(QStringLiteral(" 使用SDL2_mixer播放音频（不支持调整播放速度）"));
  } else if (answer.kind == TTSOutputKind::NoDevice) {
    console_print(QStringLiteral(" SDL2_mixer初始化失败: %1").arg(answer.detail));
  }
  std::vector<OutputWaiter> waiters;
  waiters.swap(_output_waiters);
  for (OutputWaiter& w : waiters)
    if (w.context) w.done(answer);
}

std::vector<TTSVoice> TTSSystem::get_available_voices() const {
  if (!TTS_AVAILABLE) return {};
  return tts_voice_table();
}

QString TTSSystem::get_cache_filename(const QString&, const QString& voice, const QString& rate, const QString&,
                                      const TTSOcrSettings& settings, const TTSFileInfo& file_info,
                                      QString* error) const {
  const std::optional<QString> name = tts_audio_cache_name(file_info, voice, rate, settings, error);
  if (!name) return QString();
  return QDir(cache_dir).filePath(*name);
}

bool TTSSystem::is_cache_complete_for_text(const QString& text, const TTSWordBoundaryList& boundaries,
                                            double coverage_threshold) const {
  try {
    const TTSCoverage c = tts_cache_coverage(text, boundaries, coverage_threshold);
    if (!c.complete && c.coverage > 0) {
      console_print(QStringLiteral("TTS缓存覆盖度偏低：%1%，可能生成不完整").arg(c.coverage * 100.0, 0, 'f', 2));
    }
    return c.complete;
  } catch (const std::exception& e) {
    console_print(QStringLiteral("检查TTS缓存完整性失败: %1").arg(QString::fromUtf8(e.what())));
    return false;
  }
}

void TTSSystem::speak_text_async(const SpeechText& text, const QString& voice, const QString& rate_in,
                                 const QString& volume, TTSSynthesisCallback callback,
                                 const std::optional<TTSOcrSettings>& ocr_config, const TTSFileInfo& file_info,
                                 TTSAnswerWhen when) {
  if (!callback) return;
  if (!TTS_AVAILABLE) {
    callback(SpeechAnswer::failed(SpeechErrorKind::EngineUnavailable, QStringLiteral("TTS功能不可用")));
    return;
  }
  if (text.is_empty()) {
    callback(SpeechAnswer::empty_text());
    return;
  }
  const QString& normalized = text.text();
  const QString rate = rate_in.isEmpty() ? QStringLiteral("+0%") : rate_in;
  const TTSOcrSettings settings = ocr_config.value_or(TTSOcrSettings());
  QString refusal;
  const QString cache_path = get_cache_filename(normalized, voice, rate, volume, settings, file_info, &refusal);
  if (cache_path.isEmpty()) {
    console_print(refusal);
    callback(SpeechAnswer::failed(SpeechErrorKind::InvalidRequest, refusal));
    return;
  }
  const bool tracking = settings.tts_highlight_tracking;

  // The page of this document under its own name; else, under the name without the hash
  // that documents of one name shared, only audio whose words show it is of this text.
  QString found = cache_path;
  bool legacy = false;
  QString why;
  if (folder_open_to_other_users(cache_dir, &why)) {
    console_print(QStringLiteral("⚠️ 朗读缓存文件夹%1，不读取其中的缓存音频: %2").arg(why, cache_dir));
    found.clear();
  } else if (!QFileInfo::exists(found)) {
    found.clear();
    if (const std::optional<QString> old_name = tts_legacy_audio_cache_name(file_info, voice, rate, settings)) {
      const QString old_path = QDir(cache_dir).filePath(*old_name);
      if (old_path != cache_path && QFileInfo::exists(tts_words_path(old_path)) && QFileInfo::exists(old_path)) {
        found = old_path;
        legacy = true;
      }
    }
  }
  if (!found.isEmpty()) {
    const QString words_path = tts_words_path(found);
    console_print(QStringLiteral("检测缓存音频: %1 (语速: %2)").arg(file_name_of(found), rate));
    // Read from the headers: a file that is not MP3, or shorter than its Info frame says, is
    // damaged whatever the tracking setting.
    QString header_error;
    const std::optional<Mp3HeaderInfo> header = read_mp3_header_info(found, &header_error);
    bool usable = header && !header->truncated() && header->seconds > 0;
    if (!usable) console_print(QStringLiteral("缓存音频无法使用: %1").arg(header ? QStringLiteral("文件不完整") : header_error));
    const bool has_words = legacy || QFileInfo::exists(words_path);
    TTSWordBoundaryList words;
    if (usable && (tracking || has_words)) {
      if (has_words) {
        QFile f(words_path);
        QString e;
        std::optional<TTSWordBoundaryList> parsed;
        if (f.open(QIODevice::ReadOnly)) {
          parsed = parse_tts_words_json(f.readAll(), &e);
        } else {
          e = f.errorString();
        }
        if (parsed) {
          words = std::move(*parsed);
        } else {
          console_print(QStringLiteral("加载词边界缓存失败: %1").arg(e));
        }
      }
      // Audio of another text under this name (an earlier, shared name): its words tell.
      usable = !words.empty() && is_cache_complete_for_text(normalized, words);
      // Audio cut short ends before the words it claims.
      if (usable) usable = header->seconds * 1000.0 >= double(words.back().offset / SPEECH_TICKS_PER_MS);
    }
    if (usable) {
      _known_seconds[found] = header->seconds;
      callback(SpeechAnswer::audio(found, tracking ? words : TTSWordBoundaryList()));
      return;
    }
    if (!legacy) {
      console_print(QStringLiteral("缓存可能不完整，删除并重新生成音频"));
      QFile mp3(cache_path);
      if (!mp3.remove()) console_print(QStringLiteral("删除不完整缓存音频失败: %1").arg(mp3.errorString()));
      if (QFileInfo::exists(words_path)) {
        QFile w(words_path);
        if (!w.remove()) console_print(QStringLiteral("删除不完整缓存词边界失败: %1").arg(w.errorString()));
      }
    }
  }
  _start_worker(text, voice, rate, volume, tracking, cache_path, std::move(callback), when);
}

bool TTSSystem::_can_stream() {
  if (!_options.make_stream_player || !TTS_AVAILABLE) return false;
  if (!_mixer_open && !_stream_open_tried && !_options.open_mixer_on_runner) {
    // Qt's player in use: the mixer device is opened for live audio only.
    _stream_open_tried = true;
    const QString e = _options.open_mixer();
    _mixer_open = e.isEmpty();
    if (!_mixer_open) console_print(QStringLiteral(" SDL2_mixer初始化失败，朗读将等待音频生成完毕: %1").arg(e));
  }
  return _mixer_open;
}

void TTSSystem::_start_worker(const SpeechText& text, const QString& voice, const QString& rate, const QString& volume,
                              bool tracking, const QString& cache_path, TTSSynthesisCallback callback,
                              TTSAnswerWhen when) {
  if (when == TTSAnswerWhen::FirstAudio) {
    // The page was stopped while being made and is wanted again: heard from where it is.
    for (auto it = _kept.begin(); it != _kept.end(); ++it) {
      const std::shared_ptr<PendingRequest> kept = *it;
      if (kept->cache_path != cache_path || !kept->worker || kept->tracking != tracking) continue;
      _kept.erase(it);
      _drop_live();
      kept->callback = std::move(callback);
      kept->answered = false;
      _live = kept;
      console_print(QStringLiteral("继续使用已停止页面的语音合成: %1").arg(file_name_of(cache_path)));
      _on_live_grew(kept);
      return;
    }
  }
  auto request = std::make_shared<PendingRequest>();
  request->callback = std::move(callback);
  request->cache_path = cache_path;
  request->rate = rate;
  request->tracking = tracking;
  if (when == TTSAnswerWhen::FirstAudio && _can_stream()) {
    // One page is heard at a time: an earlier live synthesis belongs to a withdrawn request.
    _drop_live();
    request->live = std::make_shared<TTSLiveSynthesis>(text.text());
  }
  TTSWorkerRequest work{text, voice, rate, volume, tracking, request->live};
  auto owned = std::make_unique<TTSWorker>(std::move(work), _options.client);
  TTSWorker* worker = owned.get();
  request->worker = worker;
  _workers.emplace(worker, std::move(owned));
  _tts_workers.insert(worker);
  _running.push_back(request);
  if (request->live) _live = request;
  QObject::connect(worker, &TTSWorker::finished, worker,
                   [this, worker, request](const QString& temp, const TTSWordBoundaryListOpt& words) {
                     _on_worker_finished(worker, temp, words, request);
                   });
  QObject::connect(worker, &TTSWorker::no_audio, worker,
                   [this, request](const SpeechAnswer& answer) { _on_worker_no_audio(request, answer); });
  QObject::connect(worker, &TTSWorker::stream_grew, worker, [this, request] { _on_live_grew(request); });
  QObject::connect(worker, &TTSWorker::thread_ended, worker,
                   [this, worker, request] { _on_worker_thread_ended(worker, request); });
  worker->start(*_options.runner);
}

void TTSSystem::_answer(const std::shared_ptr<PendingRequest>& request, const SpeechAnswer& answer) {
  if (request->answered) return;
  request->answered = true;
  if (request->callback) request->callback(answer);
}

void TTSSystem::_on_live_grew(const std::shared_ptr<PendingRequest>& request) {
  if (request->answered || request != _live || !request->live) return;
  const std::shared_ptr<LiveAudioStream>& audio = request->live->audio();
  if (audio->frames() <= 0 || audio->has_failed()) return;
  console_print(QStringLiteral("首段音频已生成，边生成边播放: %1").arg(file_name_of(request->cache_path)));
  _answer(request, SpeechAnswer::audio(request->cache_path,
                                       request->tracking ? request->live->words() : TTSWordBoundaryList()));
}

void TTSSystem::_on_worker_finished(TTSWorker* worker, const QString& temp_path, const TTSWordBoundaryListOpt& boundaries,
                                    const std::shared_ptr<PendingRequest>& request) {
  std::shared_ptr<TTSScratchFile> scratch = worker->take_scratch();
  // Its document's caches were cleared meanwhile: the temporary file goes with `scratch`.
  if (request->cancelled) return;
  const QString cache_path = request->cache_path;
  const double seconds = worker->made_seconds();
  const bool with_words = request->tracking && boundaries && !boundaries->empty();
  // The move is file work (a whole copy onto another file system): on a job, never here.
  JobHandlers<CacheMove> handlers;
  handlers.done = [this, request, temp_path, boundaries, scratch, seconds](JobId id, CacheMove move) {
    if (id != request->move_job) return;
    request->move_job = 0;
    _on_cache_move_done(request, temp_path, boundaries, scratch, seconds, move);
  };
  handlers.failed = [this, request, temp_path, boundaries, scratch, seconds](JobId id, const JobFailure& f) {
    if (id != request->move_job) return;
    request->move_job = 0;
    CacheMove move;
    move.tried = f.kind != JobFailureKind::Cancelled;
    move.error = f.message;
    _on_cache_move_done(request, temp_path, boundaries, scratch, seconds, move);
  };
  request->move_job = _options.runner->start<CacheMove>(
      JobKind::Synthesis, _jobs_receiver.get(),
      [temp_path, cache_path, with_words](JobContext& ctx) {
        CacheMove move;
        ctx.throw_if_cancelled();
        if (temp_path == cache_path || !QFileInfo::exists(temp_path)) return move;
        move.tried = true;
        move.moved = _move_file_no_replace(temp_path, cache_path, &move.error);
        // The worker wrote the words beside its scratch audio: they are only renamed.
        const QByteArray made = QFile::encodeName(tts_words_path(temp_path));
        move.words_moved = move.moved && with_words && QFileInfo::exists(QFile::decodeName(made)) &&
                           ::rename(made.constData(), QFile::encodeName(tts_words_path(cache_path)).constData()) == 0;
        return move;
      },
      std::move(handlers));
}

size_t TTSSystem::running_syntheses() const {
  // A request whose thread has ended while its audio still moves into the cache runs on.
  const auto moving = std::count_if(_running.begin(), _running.end(),
                                    [](const std::shared_ptr<PendingRequest>& r) { return !r->worker && r->move_job; });
  return _tts_workers.size() + static_cast<size_t>(moving);
}

void TTSSystem::_on_cache_move_done(const std::shared_ptr<PendingRequest>& request, const QString& temp_path,
                                    const TTSWordBoundaryListOpt& boundaries,
                                    const std::shared_ptr<TTSScratchFile>& scratch, double seconds,
                                    const CacheMove& move) {
  if (!request->worker) _running.erase(std::remove(_running.begin(), _running.end(), request), _running.end());
  const QString& cache_path = request->cache_path;
  if (request->cancelled) {
    // The caches were cleared during the move: what reached the cache goes again.
    if (move.moved) {
      const QString words = tts_words_path(cache_path);
      _options.runner->start<int>(JobKind::Other, _jobs_receiver.get(), [cache_path, words](JobContext&) {
        QFile::remove(cache_path);
        QFile::remove(words);
        return 0;
      }, JobHandlers<int>());
    }
    if (!request->answered) {
      if (request == _live) _live.reset();
      _answer(request, SpeechAnswer::failed(SpeechErrorKind::Cancelled, QString::fromUtf8(TTS_SYNTHESIS_CANCELLED)));
    }
    return;
  }
  QString result_path = temp_path;
  const bool moved = move.moved;
  if (moved) {
    result_path = cache_path;
    if (seconds > 0) _known_seconds[cache_path] = seconds;
    console_print(QStringLiteral("音频已保存为缓存: %1 (语速: %2)").arg(file_name_of(cache_path), request->rate));
  } else if (move.tried) {
    console_print(QStringLiteral("移动缓存文件失败: %1").arg(move.error));
  }
  // Answered early: the audio is played from memory, so an unmoved file has no use.
  const bool answered_live = request->answered && request->live;
  if (scratch && (moved || !answered_live)) scratch->keep();
  // Audio played from its temporary file goes once it is no longer played.
  if (!moved && !answered_live && result_path != cache_path) _unmoved.insert(result_path);

  const TTSWordBoundaryList words = (request->tracking && boundaries) ? *boundaries : TTSWordBoundaryList();
  // The words go beside the audio they were timed on, and only there; written here only when
  // the worker's copy is missing, by the ordered writer.
  if (moved && !words.empty() && !move.words_moved) {
    QueuedWriteOptions how;
    how.mode = 0600;
    how.done = [](bool ok, const QString& e) {
      if (!ok) console_print(QStringLiteral("保存词边界失败: %1").arg(e));
    };
    queue_atomic_write(tts_words_path(cache_path), QByteArray::fromStdString(tts_words_json(words)), std::move(how));
  }
  if (answered_live) {
    const std::shared_ptr<LiveAudioStream>& audio = request->live->audio();
    if (audio->has_failed() && request == _live && _playing_live() && current_audio_file == cache_path)
      _report_playback_error(audio->error());
    return;
  }
  // Nothing decodable came early: the file answers, as without live playback.
  if (request == _live) _live.reset();
  _answer(request, SpeechAnswer::audio(result_path, words));
}

void TTSSystem::_on_worker_no_audio(const std::shared_ptr<PendingRequest>& request, const SpeechAnswer& answer) {
  if (request->answered) {
    // Its audio is being heard: the rest will not come.
    if (request == _live && _playing_live() && current_audio_file == request->cache_path)
      _report_playback_error(answer.message);
    return;
  }
  if (request == _live) _live.reset();
  _answer(request, answer);
}

void TTSSystem::_on_worker_thread_ended(TTSWorker* worker, const std::shared_ptr<PendingRequest>& request) {
  request->worker = nullptr;
  _kept.erase(std::remove(_kept.begin(), _kept.end(), request), _kept.end());
  // Its audio on the way into the cache: the move's end answers (and can still be cancelled).
  if (!request->move_job) _running.erase(std::remove(_running.begin(), _running.end(), request), _running.end());
  // A run stopped before it answered still answers, once.
  if (!request->answered && !request->move_job) {
    if (request == _live) _live.reset();
    _answer(request, SpeechAnswer::failed(SpeechErrorKind::Cancelled, QString::fromUtf8(TTS_SYNTHESIS_CANCELLED)));
  }
  _tts_workers.erase(worker);
  auto it = _workers.find(worker);
  if (it == _workers.end()) return;
  // Deleted later through the event loop: this runs inside one of its own signals.
  it->second.release()->deleteLater();
  _workers.erase(it);
}

size_t TTSSystem::cancel_syntheses(const std::function<bool(const QString& cache_file_name)>& names) {
  if (!names) return 0;
  size_t stopped = 0;
  const std::vector<std::shared_ptr<PendingRequest>> running = _running;
  for (const std::shared_ptr<PendingRequest>& request : running) {
    if ((!request->worker && !request->move_job) || request->cancelled || !names(file_name_of(request->cache_path)))
      continue;
    if (request == _live) _drop_live();
    request->cancelled = true;
    if (request->worker) request->worker->cancel();
    ++stopped;
  }
  _kept.erase(std::remove_if(_kept.begin(), _kept.end(), [](const auto& r) { return r->cancelled; }), _kept.end());
  if (stopped) console_print(QStringLiteral("已停止%1个语音合成，其音频不再写入缓存").arg(stopped));
  return stopped;
}

void TTSSystem::_drop_live(const QString& keep) {
  if (!_live || (!keep.isEmpty() && _live->cache_path == keep)) return;
  if (_stream_playing && _stream_player) _stream_player->stop();
  _stream_playing = false;
  // The synthesis goes on into the cache, so reading that page again starts at once; its
  // request, if not yet answered, gets its answer from it (dropped by the caller as stale).
  if (_live->worker) _kept.push_back(_live);
  _live.reset();
}

std::optional<TTSLiveProgress> TTSSystem::live_progress(const QString& path) const {
  if (!_live || path.isEmpty() || _live->cache_path != path) return std::nullopt;
  const TTSLiveSynthesis& live = *_live->live;
  TTSLiveProgress p;
  p.failed = live.audio()->has_failed();
  p.running = !live.audio()->is_complete() && !p.failed;
  p.word_count = live.word_count();
  p.made_ms = live.audio()->duration_ms();
  p.estimated_ms = live.estimated_duration_ms();
  return p;
}

TTSWordBoundaryList TTSSystem::live_words(const QString& path) const {
  if (!_live || path.isEmpty() || _live->cache_path != path || !_live->tracking) return {};
  return _live->live->words();
}

void TTSSystem::_report_playback_error(const QString& detail) {
  _playback_error = QString::fromUtf8(TTS_PLAYBACK_FAILED) + (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
  console_print(QStringLiteral("播放音频失败: %1").arg(detail));
  if (on_playback_error) on_playback_error(_playback_error);
}

void TTSSystem::_release_unmoved(const QString& keep) {
  for (auto it = _unmoved.begin(); it != _unmoved.end();) {
    if (*it == keep) {
      ++it;
      continue;
    }
    QFile::remove(*it);
    it = _unmoved.erase(it);
  }
}

bool TTSSystem::_mixer_play(const QString& path, qint64 start_ms, QString* error) {
  if (!_mixer) {
    _mixer = _options.make_mixer_player();
    _mixer->on_error = [this](const QString& detail) { _report_playback_error(detail); };
  }
  return _mixer->play(path, start_ms, error);
}

bool TTSSystem::play_audio(const QString& path) {
  if (!TTS_AVAILABLE) {
    console_print(QStringLiteral("TTS功能不可用"));
    return false;
  }
  try {
    _stop_audio(path);
    _playback_error.clear();
    if (_live && _live->cache_path == path && !_live->live->audio()->has_failed()) {
      if (!_stream_player) _stream_player = _options.make_stream_player();
      QString se;
      if (!_stream_player || !_stream_player->play_stream(_live->live->audio(), 0, &se))
        throw std::runtime_error(se.toStdString());
      _stream_playing = true;
      is_playing = true;
      current_audio_file = path;
      console_print(QStringLiteral("开始播放（边生成边播放）: %1").arg(file_name_of(path)));
      return true;
    }
    const QString device = output_device_error();
    if (!device.isEmpty()) {
      _playback_error = QString::fromUtf8(TTS_NO_OUTPUT_DEVICE);
      console_print(QStringLiteral("播放音频失败: 没有可用的音频输出设备: %1").arg(device));
      return false;
    }
    // A file no decoder reads fails here, not later as a silent "end of page"; the look-up
    // already read the headers of what it answered with.
    if (!_known_seconds.count(path)) {
      QString e;
      if (!read_mp3_header_info(path, &e)) {
        _playback_error = QString::fromUtf8(TTS_PLAYBACK_FAILED) + QStringLiteral(": ") + e;
        console_print(QStringLiteral("播放音频失败: %1").arg(e));
        return false;
      }
    }
    QString me;
    if (_options.make_stream_player) {
      if (!_stream_file(path, &me)) throw std::runtime_error(me.toStdString());
    } else if (!_mixer_play(path, 0, &me)) {
      throw std::runtime_error(me.toStdString());
    }
    is_playing = true;
    current_audio_file = path;
    console_print(QStringLiteral("开始播放: %1").arg(file_name_of(path)));
    return true;
  } catch (const std::exception& ex) {
    const QString detail = QString::fromStdString(ex.what());
    _playback_error = QString::fromUtf8(TTS_PLAYBACK_FAILED) + QStringLiteral(": ") + detail;
    console_print(QStringLiteral("播放音频失败: %1").arg(detail));
    return false;
  }
}

namespace {

// Bytes of a cached file decoded on this thread before its playback starts: about two
// seconds of speech, far more than the job decoding the rest needs to get ahead (it decodes
// many times faster than the audio plays), and a quarter of the GUI thread's former share.
constexpr qint64 FILE_STREAM_FIRST_BYTES = 12 * 1024;
constexpr qint64 FILE_STREAM_PIECE_BYTES = 256 * 1024;

}  // namespace

void TTSSystem::_stop_file_decode() {
  if (_file_decode_job) _options.runner->cancel(_file_decode_job);
  _file_decode_job = 0;
}

bool TTSSystem::_stream_file(const QString& path, QString* error) {
  _stop_file_decode();
  auto file = std::make_shared<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) {
    if (error) *error = file->errorString();
    return false;
  }
  auto audio = std::make_shared<LiveAudioStream>();
  const QByteArray first = file->read(FILE_STREAM_FIRST_BYTES);
  if (first.isEmpty() || !audio->append_mp3(first) || audio->frames() <= 0) {
    if (error) *error = audio->has_failed() ? audio->error() : QStringLiteral("音频文件为空");
    return false;
  }
  if (file->atEnd()) audio->finish();
  // The device has the stream before the rest is decoded: it starts on what this thread read.
  if (!_stream_player) _stream_player = _options.make_stream_player();
  if (!_stream_player || !_stream_player->play_stream(audio, 0, error)) return false;
  if (!audio->is_complete()) {
    JobHandlers<bool> handlers;
    handlers.failed = [audio](JobId, const JobFailure& failure) {
      if (!audio->is_complete()) audio->fail(failure.message);
    };
    handlers.done = [this](JobId id, bool) {
      if (_file_decode_job == id) _file_decode_job = 0;
    };
    _file_decode_job = _options.runner->start<bool>(
        JobKind::Other, _jobs_receiver.get(), [file, audio](JobContext& ctx) {
          while (!file->atEnd()) {
            ctx.throw_if_cancelled();
            const QByteArray piece = file->read(FILE_STREAM_PIECE_BYTES);
            if (piece.isEmpty() && file->error() != QFileDevice::NoError) throw JobError(file->errorString());
            if (!audio->append_mp3(piece)) throw JobError(audio->error());
          }
          audio->finish();
          return true;
        },
        std::move(handlers));
  }
  _stream_playing = true;
  return true;
}

void TTSSystem::set_playback_rate(double factor) {
  current_playback_rate = factor;
}

void TTSSystem::pause_audio() {
  if (!is_playing) return;
  if (_playing_live()) {
    _stream_player->pause();
  } else if (_mixer) {
    _mixer->pause();
  }
  console_print(QStringLiteral("音频已暂停"));
}

void TTSSystem::resume_audio() {
  if (!is_playing) return;
  if (_playing_live()) {
    _stream_player->resume();
  } else if (_mixer) {
    _mixer->resume();
  }
  console_print(QStringLiteral("音频已恢复"));
}

void TTSSystem::_stop_players() {
  _stop_file_decode();
  if (_stream_player) _stream_player->stop();
  _stream_playing = false;
  if (_mixer) _mixer->stop();
}

void TTSSystem::stop_audio() { _stop_audio(QString()); }

void TTSSystem::_stop_audio(const QString& keep) {
  // The live synthesis of another page stops with its audio.
  _drop_live(keep);
  if (!(_mixer_open || _mixer) && !_stream_player) return;
  _stop_players();
  is_playing = false;
  current_audio_file.clear();
  _release_unmoved(keep);
  console_print(QStringLiteral("音频已停止"));
}

bool TTSSystem::seek_audio(qint64 position_ms) {
  if (!TTS_AVAILABLE || current_audio_file.isEmpty()) return false;
  const QString seconds = QString::number(double(position_ms) / 1000.0, 'f', 2);
  if (_playing_live()) {
    // Past what is made so far, it waits there for the synthesis.
    const bool ok = _stream_player->set_position(position_ms);
    if (ok) console_print(QStringLiteral("音频跳转到: %1秒").arg(seconds));
    return ok;
  }
  if (!_mixer) {
    console_print(QStringLiteral("seek_audio失败: 没有播放器"));
    return false;
  }
  if (_mixer->set_position(position_ms)) {
    console_print(QStringLiteral("音频跳转到: %1秒").arg(seconds));
    return true;
  }
  _mixer->stop();
  QString e;
  if (_mixer_play(current_audio_file, position_ms, &e)) {
    console_print(QStringLiteral("音频跳转到: %1秒").arg(seconds));
    return true;
  }
  console_print(QStringLiteral("音频跳转失败: %1").arg(e));
  console_print(QStringLiteral("跳转失败，重新从头播放"));
  QString again;
  if (!_mixer_play(current_audio_file, 0, &again)) console_print(QStringLiteral("重新播放也失败: %1").arg(again));
  return false;
}

double TTSSystem::get_audio_duration(const QString& path) const {
  if (const std::optional<TTSLiveProgress> live = live_progress(path)) return double(live->estimated_ms) / 1000.0;
  const auto known = _known_seconds.find(path);
  if (known != _known_seconds.end()) return known->second;
  QString e;
  if (const std::optional<Mp3HeaderInfo> header = read_mp3_header_info(path, &e)) return header->seconds;
  const std::optional<double> seconds = mp3_duration_seconds(path, &e);
  if (!seconds) {
    console_print(QStringLiteral("获取音频时长失败: %1").arg(e));
    return 0.0;
  }
  return *seconds;
}

qint64 TTSSystem::playback_position_ms() const {
  if (_playing_live()) return _stream_player->position_ms();
  return _mixer ? _mixer->position_ms() : 0;
}

bool TTSSystem::is_audio_busy() const {
  // Live audio never ends while its synthesis runs, however far playback has caught up.
  if (_playing_live()) {
    const std::optional<TTSLiveProgress> live = live_progress(current_audio_file);
    return (live && (live->running || live->failed)) || _stream_player->is_busy();
  }
  return _mixer && _mixer->is_busy();
}
