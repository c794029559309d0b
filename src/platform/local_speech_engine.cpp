// espeak-ng + LAME behind the streaming speech client, and the probe of the speech capability.
#include "platform/local_speech_engine.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#if defined(OLVEN_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/engine_stderr_filter.h"
#include "platform/media_engines.h"
#include "platform/mp3_header.h"
#include "platform/mp3_reader.h"
#include "platform/sdl_mixer_player.h"

namespace {

// The 21 voices. Each language gets its own variants, and ids sharing a variant differ in
// pitch, so every id sounds different from the others of its language.
const std::vector<LocalSpeechVoice> VOICES = {
    {"zh-CN-XiaoxiaoNeural", "cmn", "f2", 50, 50, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-CN-XiaoyiNeural", "cmn", "f4", 46, 35, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-CN-YunjianNeural", "cmn", "m3", 50, 50, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-CN-YunxiNeural", "cmn", "m1", 40, 45, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-CN-YunxiaNeural", "cmn", "m6", 68, 60, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-CN-YunyangNeural", "cmn", "m2", 48, 40, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-CN-liaoning-XiaobeiNeural", "cmn", "f3", 56, 62, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-CN-shaanxi-XiaoniNeural", "cmn", "f5", 56, 55, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-HK-HiuGaaiNeural", "yue", "f2", 50, 50, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-HK-HiuMaanNeural", "yue", "f4", 58, 40, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-HK-WanLungNeural", "yue", "m3", 46, 50, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-TW-HsiaoChenNeural", "cmn", "f1", 52, 50, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-TW-HsiaoYuNeural", "cmn", "f5", 66, 70, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"zh-TW-YunJheNeural", "cmn", "m7", 60, 50, LOCAL_SPEECH_BASE_WPM_CHINESE},
    {"en-US-AriaNeural", "en-us", "f2", 50, 50, LOCAL_SPEECH_BASE_WPM_ENGLISH},
    {"en-US-JennyNeural", "en-us", "f5", 54, 55, LOCAL_SPEECH_BASE_WPM_ENGLISH},
    {"en-US-AndrewNeural", "en-us", "m3", 50, 50, LOCAL_SPEECH_BASE_WPM_ENGLISH},
    {"en-US-GuyNeural", "en-us", "m1", 46, 50, LOCAL_SPEECH_BASE_WPM_ENGLISH},
    {"en-US-ChristopherNeural", "en-us", "m4", 38, 35, LOCAL_SPEECH_BASE_WPM_ENGLISH},
    {"en-US-EricNeural", "en-us", "m6", 50, 45, LOCAL_SPEECH_BASE_WPM_ENGLISH},
    {"en-US-BrianNeural", "en-us", "m7", 56, 55, LOCAL_SPEECH_BASE_WPM_ENGLISH},
};

// The decoder's own delay of Layer III (529 samples), on top of LAME's encoder delay.
constexpr int MP3_DECODER_DELAY_SAMPLES = 529;

// Audio per synthesis callback; espeak-ng makes it in well under a millisecond.
constexpr int ESPEAK_BLOCK_MS = 100;

// espeak-ng's state is process-wide: every use holds this lock.
std::timed_mutex& espeak_lock() {
  static std::timed_mutex m;
  return m;
}

// try_lock_for locks through pthread_mutex_clocklock, which this build's ThreadSanitizer does
// not see: it is told, or all that the lock guards looks unguarded to it.
bool try_lock_engine(std::unique_lock<std::timed_mutex>& lock, std::chrono::milliseconds wait) {
#if defined(OLVEN_SANITIZE_THREAD)
  __tsan_mutex_pre_lock(lock.mutex(), __tsan_mutex_try_lock);
  const bool locked = lock.try_lock_for(wait);
  __tsan_mutex_post_lock(lock.mutex(), __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
  return locked;
#else
  return lock.try_lock_for(wait);
#endif
}

// espeak-ng's functions once ensure_espeak_locked() has succeeded, LAME's once make_encoder()
// has made an encoder: only then are they called.
const EspeakApi& es() { return *espeak_api(); }
const LameApi& lm() { return *lame_api(); }

QString espeak_status_text(espeak_ng_STATUS status) {
  char buf[256] = {0};
  es().espeak_ng_GetStatusCodeMessage(status, buf, sizeof buf);
  return QString::fromLocal8Bit(buf);
}

struct StreamRun;
StreamRun* g_run = nullptr;  // the stream speaking now; set and cleared under the lock

int synth_callback(short* wav, int numsamples, espeak_EVENT* events);

// Initialises espeak-ng once for the process; holds the lock. Empty on success.
QString ensure_espeak_locked() {
  static bool tried = false;
  static QString error;
  if (tried) return error;
  tried = true;
  if (!espeak_api(&error)) return error;
  install_engine_stderr_filter();
  es().espeak_ng_InitializePath(nullptr);
  espeak_ng_ERROR_CONTEXT context = nullptr;
  espeak_ng_STATUS status = es().espeak_ng_Initialize(&context);
  if (status != ENS_OK) {
    error = QStringLiteral("espeak-ng 无法初始化: ") + espeak_status_text(status);
    es().espeak_ng_ClearErrorContext(&context);
    return error;
  }
  // Samples come in blocks of this many milliseconds: fewer hand-overs between the threads.
  status = es().espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, ESPEAK_BLOCK_MS, nullptr);
  if (status != ENS_OK) {
    error = QStringLiteral("espeak-ng 输出无法初始化: ") + espeak_status_text(status);
    return error;
  }
  if (es().espeak_ng_GetSampleRate() != LOCAL_SPEECH_SAMPLE_RATE) {
    error = QStringLiteral("espeak-ng 采样率意外: %1").arg(es().espeak_ng_GetSampleRate());
    return error;
  }
  es().espeak_SetSynthCallback(synth_callback);
  return error;
}

struct LameDeleter {
  void operator()(lame_global_flags* l) const {
    if (l) lm().lame_close(l);
  }
};
using LamePtr = std::unique_ptr<lame_global_flags, LameDeleter>;

LamePtr make_encoder() {
  if (!lame_api()) return nullptr;
  LamePtr lame(lm().lame_init());
  if (!lame) return nullptr;
  lm().lame_set_num_channels(lame.get(), 1);
  lm().lame_set_in_samplerate(lame.get(), LOCAL_SPEECH_SAMPLE_RATE);
  lm().lame_set_out_samplerate(lame.get(), LOCAL_SPEECH_SAMPLE_RATE);
  lm().lame_set_mode(lame.get(), MONO);
  lm().lame_set_brate(lame.get(), LOCAL_SPEECH_MP3_KBPS);
  lm().lame_set_quality(lame.get(), LOCAL_SPEECH_LAME_QUALITY);
  lm().lame_set_bWriteVbrTag(lame.get(), 0);
  // Frames of different encoders are joined: none may borrow bits from the frames before it.
  lm().lame_set_disable_reservoir(lame.get(), 1);
  if (lm().lame_init_params(lame.get()) < 0) return nullptr;
  return lame;
}

// What espeak-ng hands over from its thread: samples and the events among them, in order.
struct SpeechEvent {
  espeak_EVENT_TYPE type;
  int text_position;
  int length;
  int audio_position;
};
struct PcmBlock {
  std::vector<short> samples;
  std::vector<SpeechEvent> events;
};

// Samples of the whole stream from `first_frame` on, to be encoded as one segment.
struct EncodeJob {
  int index = 0;
  std::vector<short> samples;
  int skip_frames = 0;
  int keep_frames = -1;
};

// Between the calling thread, which speaks (espeak-ng calls back on it) and hands on the
// samples, boundaries and MP3, and the encoder threads.
struct SpeechChannel {
  std::mutex mutex;
  std::condition_variable changed;        // the caller's: a segment finished
  std::condition_variable work;           // the encoders': a job, or no more
  std::atomic<bool> stop{false};          // the caller wants no more
  std::deque<EncodeJob> jobs;
  std::map<int, QByteArray> encoded;  // finished segments not yet handed on
  bool encoder_failed = false;
  bool no_more_jobs = false;

  void request_stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    changed.notify_all();
    work.notify_all();
  }

  // An encoder thread: segments until there are none left or the stream stopped.
  void encode_loop() {
    for (;;) {
      EncodeJob job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        work.wait(lock, [&] { return stop.load() || !jobs.empty() || no_more_jobs; });
        if (stop.load() || jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      bool ok = false;
      QByteArray mp3 = local_speech_encode_segment(job.samples.data(), job.samples.size(), job.skip_frames,
                                                   job.keep_frames, &ok);
      std::lock_guard<std::mutex> lock(mutex);
      if (!ok) encoder_failed = true;
      encoded[job.index] = std::move(mp3);
      changed.notify_one();
    }
  }
};

// The encoder threads of one stream, started on first need and joined when it ends.
class EncoderThreads {
 public:
  explicit EncoderThreads(SpeechChannel& ch) : ch_(ch) {}
  ~EncoderThreads() {
    {
      std::lock_guard<std::mutex> lock(ch_.mutex);
      ch_.no_more_jobs = true;
      ch_.work.notify_all();
    }
    for (std::thread& t : threads_) t.join();
  }
  // False (the job left as it was) when no thread could be started: the caller encodes it.
  bool submit(EncodeJob& job) {
    if (threads_.size() < size_t(limit())) {
      try {
        threads_.emplace_back([this] { ch_.encode_loop(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) return false;
      }
    }
    std::lock_guard<std::mutex> lock(ch_.mutex);
    ch_.jobs.push_back(std::move(job));
    ch_.work.notify_one();
    return true;
  }

 private:
  static int limit() {
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 1, LOCAL_SPEECH_MAX_ENCODER_THREADS);
  }
  SpeechChannel& ch_;
  std::vector<std::thread> threads_;
};

// One running stream, on the calling thread.
struct StreamState {
  const QString* text = nullptr;
  const CodePointIndex* index = nullptr;
  const SpeechChunkSink* sink = nullptr;
  SpeechBoundaryKind boundary = SpeechBoundaryKind::Word;
  qint64 lead_ticks = 0;
  int lead_samples = 0;

  std::vector<short> pcm;       // every sample espeak-ng made so far
  size_t pcm_sent = 0;          // samples handed on as "pcm"
  bool lead_sent = false;
  int segment_frame = 0;        // first frame of the next segment to cut
  int segments_cut = 0;
  int segments_sent = 0;        // MP3 segments handed on, in order
  bool stopped = false;         // cancelled or refused by the sink
  bool encoder_failed = false;
  int kept_words = 0;
  int last_word_end = 0;

  // The boundary whose end is not known yet.
  struct Open {
    bool open = false;
    int start = 0, length = 0, audio_ms = 0;
  };
  Open word;
  Open sentence;
  int last_sentence_end = 0;

  bool deliver(const SpeechChunk& chunk) {
    if (stopped) return false;
    if (!(*sink)(chunk)) stopped = true;
    return !stopped;
  }

  bool close(Open& b, int end_ms, SpeechBoundaryKind kind) {
    if (!b.open) return true;
    b.open = false;
    if (kind != boundary) return true;
    SpeechChunk c;
    c.type = speech_boundary_kind_name(kind);
    c.offset = qint64(b.audio_ms) * SPEECH_TICKS_PER_MS + lead_ticks;
    c.duration = qint64(std::max(0, end_ms - b.audio_ms)) * SPEECH_TICKS_PER_MS;
    c.text = text->mid(b.start, b.length);
    c.text_index = b.start;
    return deliver(c);
  }

  void on_word(const SpeechEvent& ev) {
    const LocalSpeechWordEvent we{ev.text_position, ev.length, ev.audio_position};
    const std::optional<LocalSpeechWordSpan> span = local_speech_word_span(*text, *index, we, &last_word_end);
    if (!span) return;  // its sound stays with the word before
    close(word, ev.audio_position, SpeechBoundaryKind::Word);
    word = Open{true, span->start, span->length, ev.audio_position};
    ++kept_words;
  }

  void on_sentence(const SpeechEvent& ev) {
    const int start = index->utf16_index(ev.text_position - 1);
    if (sentence.open) {
      // A sentence runs up to the next one's start.
      sentence.length = std::max(0, start - sentence.start);
      _trim(sentence);
      if (sentence.length > 0) {
        close(sentence, ev.audio_position, SpeechBoundaryKind::Sentence);
      } else {
        sentence.open = false;
      }
    }
    if (start < last_sentence_end) return;
    sentence = Open{true, start, 0, ev.audio_position};
    last_sentence_end = start;
  }

  void finish_sentence(int end_ms) {
    if (!sentence.open) return;
    sentence.length = text->size() - sentence.start;
    _trim(sentence);
    if (sentence.length > 0) {
      close(sentence, end_ms, SpeechBoundaryKind::Sentence);
    } else {
      sentence.open = false;
    }
  }

  void _trim(Open& b) const {
    while (b.length > 0 && text->at(b.start).isSpace()) {
      ++b.start;
      --b.length;
    }
    while (b.length > 0 && text->at(b.start + b.length - 1).isSpace()) --b.length;
  }

  // Audio leaves only once a word has been heard, so a text with nothing to say sends none.
  bool flush_pcm() {
    if (kept_words == 0) return true;
    if (!lead_sent) {
      lead_sent = true;
      // The decoder's output starts with the encoders' delay: the same silence comes first.
      SpeechChunk c;
      c.type = QString::fromLatin1(SPEECH_CHUNK_PCM);
      c.sample_rate = LOCAL_SPEECH_SAMPLE_RATE;
      c.data = QByteArray(int(lead_samples * sizeof(short)), '\0');
      if (!deliver(c)) return false;
    }
    if (pcm_sent >= pcm.size()) return true;
    SpeechChunk c;
    c.type = QString::fromLatin1(SPEECH_CHUNK_PCM);
    c.sample_rate = LOCAL_SPEECH_SAMPLE_RATE;
    c.data = QByteArray(reinterpret_cast<const char*>(pcm.data() + pcm_sent), int((pcm.size() - pcm_sent) * sizeof(short)));
    pcm_sent = pcm.size();
    return deliver(c);
  }

  // The next segment's job: its own frames and the warm-up before them; `last` takes every
  // sample left and the encoder's flush.
  EncodeJob cut_segment(int frames, bool last) {
    EncodeJob job;
    job.index = segments_cut++;
    const int first = std::max(0, segment_frame - LOCAL_SPEECH_SEGMENT_WARMUP_FRAMES);
    job.skip_frames = segment_frame - first;
    job.keep_frames = last ? -1 : frames;
    const size_t from = size_t(first) * LOCAL_SPEECH_FRAME_SAMPLES;
    const size_t to = last ? pcm.size()
                           : std::min(pcm.size(), size_t(segment_frame + frames + LOCAL_SPEECH_SEGMENT_AHEAD_FRAMES) *
                                                      LOCAL_SPEECH_FRAME_SAMPLES);
    job.samples.assign(pcm.begin() + std::ptrdiff_t(std::min(from, pcm.size())), pcm.begin() + std::ptrdiff_t(to));
    segment_frame += frames;
    return job;
  }

  int next_segment_frames() const {
    return segments_cut == 0 ? LOCAL_SPEECH_FIRST_SEGMENT_FRAMES : LOCAL_SPEECH_SEGMENT_FRAMES;
  }

  // Whether the samples so far reach past the next segment and what it looks ahead at.
  bool segment_ready() const {
    const int frames = next_segment_frames();
    return pcm.size() >= size_t(segment_frame + frames + LOCAL_SPEECH_SEGMENT_AHEAD_FRAMES) * LOCAL_SPEECH_FRAME_SAMPLES;
  }

  int audio_ms() const { return int(qint64(pcm.size()) * 1000 / LOCAL_SPEECH_SAMPLE_RATE); }
};

// The calling thread's side: one block's events, then its samples.
bool consume(StreamState& s, const PcmBlock& block) {
  for (const SpeechEvent& ev : block.events) {
    switch (ev.type) {
      case espeakEVENT_WORD:
        s.on_word(ev);
        break;
      case espeakEVENT_SENTENCE:
        s.on_sentence(ev);
        break;
      case espeakEVENT_END:
        s.close(s.word, ev.audio_position, SpeechBoundaryKind::Word);
        break;
      default:
        break;
    }
    if (s.stopped) return false;
  }
  s.pcm.insert(s.pcm.end(), block.samples.begin(), block.samples.end());
  return s.flush_pcm();
}

// One stream while espeak-ng speaks it: each block is handed on from espeak-ng's callback,
// on the calling thread, so the first samples reach the sink without a hop between threads.
struct StreamRun {
  StreamState& state;
  SpeechChannel& channel;
  EncoderThreads& encoders;
  std::function<bool()> cancelled;

  // A segment on the encoder threads, or here when none could start (or `here`).
  void encode(EncodeJob job, bool here) {
    if (!here && encoders.submit(job)) return;
    bool ok = false;
    QByteArray mp3 = local_speech_encode_segment(job.samples.data(), job.samples.size(), job.skip_frames,
                                                 job.keep_frames, &ok);
    std::lock_guard<std::mutex> lock(channel.mutex);
    if (!ok) channel.encoder_failed = true;
    channel.encoded[job.index] = std::move(mp3);
  }

  // The MP3 of finished segments, in order, once a word has been heard.
  bool deliver_encoded() {
    if (state.kept_words == 0) return true;
    for (;;) {
      QByteArray mp3;
      {
        std::lock_guard<std::mutex> lock(channel.mutex);
        if (channel.encoder_failed) {
          state.encoder_failed = true;
          return false;
        }
        auto it = channel.encoded.find(state.segments_sent);
        if (it == channel.encoded.end()) return true;
        mp3 = std::move(it->second);
        channel.encoded.erase(it);
      }
      ++state.segments_sent;
      if (mp3.isEmpty()) continue;
      SpeechChunk c;
      c.type = QString::fromLatin1(SPEECH_CHUNK_AUDIO);
      c.data = std::move(mp3);
      if (!state.deliver(c)) return false;
    }
  }

  // A block from espeak-ng; false stops it. The first segment is encoded here, at once, so
  // the first MP3 bytes never wait for a thread.
  bool step(const PcmBlock& block) {
    if (cancelled()) state.stopped = true;
    if (!state.stopped && !consume(state, block)) state.stopped = true;
    while (!state.stopped && state.segment_ready()) {
      const bool first = state.segments_cut == 0;
      encode(state.cut_segment(state.next_segment_frames(), false), first);
    }
    if (!state.stopped && !deliver_encoded()) state.stopped = true;
    return !state.stopped;
  }
};

int synth_callback(short* wav, int numsamples, espeak_EVENT* events) {
  StreamRun* run = g_run;
  if (!run || run->state.stopped) return 1;
  PcmBlock block;
  for (espeak_EVENT* ev = events; ev && ev->type != espeakEVENT_LIST_TERMINATED; ++ev) {
    if (ev->type == espeakEVENT_WORD || ev->type == espeakEVENT_SENTENCE || ev->type == espeakEVENT_END)
      block.events.push_back(SpeechEvent{ev->type, ev->text_position, ev->length, ev->audio_position});
  }
  if (numsamples > 0 && wav) block.samples.assign(wav, wav + numsamples);
  if (block.events.empty() && block.samples.empty()) return 0;
  return run->step(block) ? 0 : 1;
}

SpeechError fail(SpeechErrorKind kind, const QString& message) { return SpeechError{kind, message}; }

}  // namespace

const std::vector<LocalSpeechVoice>& local_speech_voices() { return VOICES; }

std::optional<LocalSpeechVoice> local_speech_voice_for(const QString& voice_id) {
  for (const LocalSpeechVoice& v : VOICES) {
    if (voice_id == QLatin1String(v.voice_id)) return v;
  }
  // An id the table does not hold still speaks in its language, with the first voice of it.
  const char* language = nullptr;
  if (voice_id.startsWith(QLatin1String("zh-HK-"))) {
    language = "yue";
  } else if (voice_id.startsWith(QLatin1String("zh-"))) {
    language = "cmn";
  } else if (voice_id.startsWith(QLatin1String("en-"))) {
    language = "en-us";
  }
  if (!language) return std::nullopt;
  for (const LocalSpeechVoice& v : VOICES) {
    if (std::strcmp(v.language, language) == 0) return v;
  }
  return std::nullopt;
}

int local_speech_rate_wpm(int base_wpm, int rate_percent) {
  const long long wpm = (static_cast<long long>(base_wpm) * (100 + rate_percent) + 50) / 100;
  return static_cast<int>(std::clamp<long long>(wpm, LOCAL_SPEECH_MIN_WPM, LOCAL_SPEECH_MAX_WPM));
}

int local_speech_amplitude(int volume_percent) {
  const long long amp = static_cast<long long>(LOCAL_SPEECH_NORMAL_AMPLITUDE) * (100 + volume_percent) / 100;
  return static_cast<int>(std::clamp<long long>(amp, 0, LOCAL_SPEECH_MAX_AMPLITUDE));
}

CodePointIndex::CodePointIndex(const QString& text) {
  utf16_at_.reserve(size_t(text.size()) + 1);
  int i = 0;
  const int n = text.size();
  while (i < n) {
    utf16_at_.push_back(i);
    // A lone surrogate counts as one code point, as it does once turned into UTF-8.
    if (text.at(i).isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
      i += 2;
    } else {
      i += 1;
    }
  }
  utf16_at_.push_back(n);
}

int CodePointIndex::utf16_index(int cp) const {
  const int last = code_point_count();
  return utf16_at_[size_t(std::clamp(cp, 0, last))];
}

std::optional<LocalSpeechWordSpan> local_speech_word_span(const QString& text, const CodePointIndex& index,
                                                          const LocalSpeechWordEvent& event, int* last_end) {
  if (event.position < 1 || event.length <= 0) return std::nullopt;
  const int cp_start = event.position - 1;
  if (cp_start >= index.code_point_count()) return std::nullopt;
  int start = index.utf16_index(cp_start);
  int end = index.utf16_index(cp_start + event.length);
  while (start < end && text.at(start).isSpace()) ++start;
  while (end > start && text.at(end - 1).isSpace()) --end;
  if (end <= start) return std::nullopt;
  if (last_end && start < *last_end) return std::nullopt;
  if (last_end) *last_end = end;
  return LocalSpeechWordSpan{start, end - start, event.audio_ms};
}

int local_speech_mp3_lead_samples() {
  static const int lead = [] {
    LamePtr lame = make_encoder();
    return (lame ? lm().lame_get_encoder_delay(lame.get()) : 576) + MP3_DECODER_DELAY_SAMPLES;
  }();
  return lead;
}

QByteArray local_speech_encode_segment(const short* samples, size_t count, int skip_frames, int keep_frames,
                                       bool* ok) {
  *ok = false;
  LamePtr lame = make_encoder();
  if (!lame) return QByteArray();
  QByteArray out;
  std::vector<unsigned char> buf;
  // In slices, so the buffer LAME asks for stays small.
  constexpr size_t SLICE = size_t(LOCAL_SPEECH_FRAME_SAMPLES) * 64;
  for (size_t at = 0; at < count; at += SLICE) {
    const int n = int(std::min(SLICE, count - at));
    buf.resize(size_t(n) * 5 / 4 + 7200);
    const int r = lm().lame_encode_buffer(lame.get(), samples + at, samples + at, n, buf.data(), int(buf.size()));
    if (r < 0) return QByteArray();
    out.append(reinterpret_cast<const char*>(buf.data()), r);
  }
  buf.resize(7200);
  const int r = lm().lame_encode_flush(lame.get(), buf.data(), int(buf.size()));
  if (r < 0) return QByteArray();
  out.append(reinterpret_cast<const char*>(buf.data()), r);
  // The frames asked for, found by their headers.
  const auto* p = reinterpret_cast<const unsigned char*>(out.constData());
  const int size = out.size();
  int at = 0, frame = 0, from = -1, to = -1;
  while (at + 4 <= size) {
    const std::optional<Mp3FrameHeader> h = parse_mp3_frame_header(p + at);
    if (!h || h->frame_bytes <= 0 || at + h->frame_bytes > size) break;
    if (frame == skip_frames) from = at;
    ++frame;
    at += h->frame_bytes;
    if (keep_frames >= 0 && frame == skip_frames + keep_frames) {
      to = at;
      break;
    }
  }
  if (to < 0) to = at;
  *ok = true;
  if (from < 0) return QByteArray();
  return out.mid(from, to - from);
}

SpeechError LocalSpeechEngine::stream(const SpeechRequest& request, const SpeechChunkSink& sink,
                                      const SpeechCancelCheck& cancel) {
  auto cancelled = [&cancel] { return cancel && cancel(); };
  const std::optional<int> rate = parse_speech_percent(request.rate);
  if (!rate) return fail(SpeechErrorKind::InvalidRequest, QStringLiteral("Invalid rate '%1'.").arg(request.rate));
  const std::optional<int> volume = parse_speech_percent(request.volume);
  if (!volume) return fail(SpeechErrorKind::InvalidRequest, QStringLiteral("Invalid volume '%1'.").arg(request.volume));
  const std::optional<LocalSpeechVoice> voice = local_speech_voice_for(request.voice);
  if (!voice) return fail(SpeechErrorKind::InvalidRequest, QStringLiteral("Invalid voice '%1'.").arg(request.voice));
  if (!sink) return fail(SpeechErrorKind::InvalidRequest, QStringLiteral("No chunk receiver."));
  if (request.text.trimmed().isEmpty()) return fail(SpeechErrorKind::NoAudio, QString::fromLatin1(SPEECH_NO_AUDIO_MESSAGE));

  // A NUL would end espeak-ng's text early; a blank in its place keeps every position.
  QString text = request.text;
  text.replace(QChar(0), QLatin1Char(' '));
  const CodePointIndex index(text);
  const QByteArray utf8 = text.toUtf8();

  StreamState state;
  // About 0.3 s of speech a character at most; pages not touched stay unmapped.
  state.pcm.reserve(std::min<size_t>(size_t(text.size()) * 7000, size_t(LOCAL_SPEECH_SAMPLE_RATE) * 3600));
  state.text = &text;
  state.index = &index;
  state.sink = &sink;
  state.boundary = request.boundary;
  state.lead_samples = local_speech_mp3_lead_samples();
  state.lead_ticks = qint64(state.lead_samples) * 1000 * SPEECH_TICKS_PER_MS / LOCAL_SPEECH_SAMPLE_RATE;

  SpeechChannel channel;
  // Encoders are joined when the call ends; stopped first when the stream was stopped.
  struct StopEncoders {
    SpeechChannel& channel;
    const bool& stopped;
    ~StopEncoders() {
      if (stopped) channel.request_stop();
    }
  };
  EncoderThreads encoders(channel);
  const StopEncoders stop_encoders{channel, state.stopped};
  StreamRun run{state, channel, encoders, cancelled};

  espeak_ng_STATUS status = ENS_OK;
  {
    // Waits for the engine, not past a cancel.
    std::unique_lock<std::timed_mutex> lock(espeak_lock(), std::defer_lock);
    while (!try_lock_engine(lock, std::chrono::milliseconds(20))) {
      if (cancelled()) return fail(SpeechErrorKind::Cancelled, QStringLiteral("语音合成已取消"));
    }
    if (cancelled()) return fail(SpeechErrorKind::Cancelled, QStringLiteral("语音合成已取消"));
    const QString init_error = ensure_espeak_locked();
    if (!init_error.isEmpty()) return fail(SpeechErrorKind::EngineUnavailable, init_error);
    const QByteArray name = QByteArray(voice->language) + '+' + voice->variant;
    status = es().espeak_ng_SetVoiceByName(name.constData());
    if (status != ENS_OK) {
      return fail(SpeechErrorKind::EngineUnavailable,
                  QStringLiteral("espeak-ng 语音 %1 无法加载: %2").arg(QString::fromLatin1(name), espeak_status_text(status)));
    }
    es().espeak_SetParameter(espeakRATE, local_speech_rate_wpm(voice->base_wpm, *rate), 0);
    es().espeak_SetParameter(espeakVOLUME, local_speech_amplitude(*volume), 0);
    es().espeak_SetParameter(espeakPITCH, voice->pitch, 0);
    es().espeak_SetParameter(espeakRANGE, voice->range, 0);
    es().espeak_SetParameter(espeakPUNCTUATION, espeakPUNCT_NONE, 0);
    g_run = &run;
    status = es().espeak_ng_Synthesize(utf8.constData(), size_t(utf8.size()) + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                                  nullptr, nullptr);
    g_run = nullptr;
    if (state.stopped) es().espeak_ng_Cancel();
  }

  if (state.encoder_failed) return fail(SpeechErrorKind::EncoderFailed, QStringLiteral("MP3 编码失败"));
  if (state.stopped || cancelled()) return fail(SpeechErrorKind::Cancelled, QStringLiteral("语音合成已取消"));
  if (status != ENS_OK && status != ENS_SPEECH_STOPPED) {
    return fail(SpeechErrorKind::EngineFailed, QStringLiteral("espeak-ng 合成失败: ") + espeak_status_text(status));
  }
  if (state.kept_words == 0 || state.pcm.empty()) {
    return fail(SpeechErrorKind::NoAudio, QString::fromLatin1(SPEECH_NO_AUDIO_MESSAGE));
  }

  const int end_ms = state.audio_ms();
  state.close(state.word, end_ms, SpeechBoundaryKind::Word);
  state.finish_sentence(end_ms);
  // The rest of the samples, with the encoder's flush; here when nothing else is left to wait for.
  const int last_index = state.segments_cut;
  run.encode(state.cut_segment(0, true), state.segments_sent == last_index);
  while (!state.stopped && state.segments_sent <= last_index) {
    {
      std::unique_lock<std::mutex> lock(channel.mutex);
      channel.changed.wait_for(lock, std::chrono::milliseconds(20), [&] {
        return channel.encoded.count(state.segments_sent) > 0 || channel.encoder_failed;
      });
    }
    if (cancelled()) state.stopped = true;
    if (!state.stopped && !run.deliver_encoded()) state.stopped = true;
  }
  if (state.encoder_failed) return fail(SpeechErrorKind::EncoderFailed, QStringLiteral("MP3 编码失败"));
  if (state.stopped) return fail(SpeechErrorKind::Cancelled, QStringLiteral("语音合成已取消"));
  return SpeechError{};
}

QString local_speech_probe() {
  // espeak-ng with its data and the default voice.
  {
    std::unique_lock<std::timed_mutex> lock(espeak_lock());
    const QString init_error = ensure_espeak_locked();
    if (!init_error.isEmpty()) return init_error;
    const espeak_ng_STATUS status = es().espeak_ng_SetVoiceByName("cmn");
    if (status != ENS_OK) return QStringLiteral("espeak-ng 普通话语音无法加载: ") + espeak_status_text(status);
  }
  // LAME encodes a short silence, and libmpg123 reads it back.
  QString lame_error;
  if (!lame_api(&lame_error)) return lame_error;
  LamePtr lame = make_encoder();
  if (!lame) return QStringLiteral("LAME 无法初始化");
  std::vector<short> silence(LOCAL_SPEECH_SAMPLE_RATE / 10, 0);
  std::vector<unsigned char> out(silence.size() * 5 / 4 + 7200 * 2);
  int n = lm().lame_encode_buffer(lame.get(), silence.data(), silence.data(), int(silence.size()), out.data(), int(out.size()));
  if (n < 0) return QStringLiteral("LAME 编码失败");
  const int f = lm().lame_encode_flush(lame.get(), out.data() + n, int(out.size()) - n);
  if (f < 0) return QStringLiteral("LAME 编码失败");
  n += f;
  const QByteArray mp3(reinterpret_cast<const char*>(out.data()), n);
  QString error;
  if (mp3_decoded_samples(mp3, &error) <= 0) return QStringLiteral("libmpg123 无法解码: ") + error;
  // The fallback player.
  error = sdl_mixer_probe();
  if (!error.isEmpty()) return error;
  return QString();
}
