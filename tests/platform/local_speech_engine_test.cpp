// The local speech engine with real espeak-ng and LAME: value mapping, word spans, streams, cancel.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <set>
#include <thread>

#include "platform/local_speech_engine.h"
#include "platform/mp3_reader.h"
#include "support/test_support.h"

namespace {

struct Collected {
  QByteArray mp3;
  QByteArray pcm;  // the decoded audio handed on ahead of the MP3
  std::vector<SpeechChunk> words;
  std::vector<QString> order;  // chunk types as they came
  SpeechError error;
};

Collected speak(const QString& text, const QString& voice = QStringLiteral("zh-CN-XiaoxiaoNeural"),
                SpeechBoundaryKind kind = SpeechBoundaryKind::Word, const QString& rate = QStringLiteral("+0%")) {
  LocalSpeechEngine engine;
  SpeechRequest r;
  r.text = text;
  r.voice = voice;
  r.rate = rate;
  r.boundary = kind;
  Collected c;
  c.error = engine.stream(r, [&](const SpeechChunk& chunk) {
    c.order.push_back(chunk.type);
    if (chunk.type == QLatin1String(SPEECH_CHUNK_AUDIO)) {
      c.mp3.append(chunk.data);
    } else if (chunk.type == QLatin1String(SPEECH_CHUNK_PCM)) {
      c.pcm.append(chunk.data);
    } else {
      c.words.push_back(chunk);
    }
    return true;
  });
  return c;
}

// Every boundary: a piece of the text at its index, in text order, starting no earlier than
// the one before; offsets rising.
void expect_well_formed_boundaries(const QString& text, const std::vector<SpeechChunk>& words) {
  int search_from = 0;
  qint64 last_offset = -1;
  for (const SpeechChunk& w : words) {
    ASSERT_FALSE(w.text.isEmpty());
    const int found = text.indexOf(w.text, search_from);
    ASSERT_GE(found, 0) << w.text.toStdString() << " not found after " << search_from;
    EXPECT_EQ(w.text_index, found) << w.text.toStdString();
    EXPECT_EQ(text.mid(w.text_index, w.text.size()), w.text);
    search_from = found + w.text.size();
    EXPECT_GT(w.offset, last_offset);
    last_offset = w.offset;
    EXPECT_GE(w.duration, 0);
  }
}

}  // namespace

TEST(SpeechValues, PercentFormsAreParsedStrictly) {
  struct Case {
    const char* in;
    std::optional<int> out;
  } cases[] = {
      {"+0%", 0}, {"+20%", 20}, {"-80%", -80}, {"+100%", 100}, {"-0%", 0},
      {"20%", std::nullopt},   // sign required
      {"+20", std::nullopt},   // "%" required
      {"+2 0%", std::nullopt}, {"+%", std::nullopt}, {"", std::nullopt}, {"+20%/..", std::nullopt},
      {"+99999%", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_speech_percent(QString::fromLatin1(c.in)), c.out) << c.in;
}

TEST(SpeechValues, RateAndVolumeMapOntoEspeakScalesWithinItsLimits) {
  struct Case {
    int base, percent, wpm;
  } rates[] = {
      {LOCAL_SPEECH_BASE_WPM_ENGLISH, 0, LOCAL_SPEECH_BASE_WPM_ENGLISH},
      {LOCAL_SPEECH_BASE_WPM_ENGLISH, 20, 210},
      {LOCAL_SPEECH_BASE_WPM_CHINESE, 100, 440},
      {LOCAL_SPEECH_BASE_WPM_CHINESE, 50, 330},
      {LOCAL_SPEECH_BASE_WPM_ENGLISH, -80, LOCAL_SPEECH_MIN_WPM},   // 35 wpm is below what espeak-ng does
      {LOCAL_SPEECH_BASE_WPM_CHINESE, 200, LOCAL_SPEECH_MAX_WPM},   // 660 is above
  };
  for (const auto& c : rates) EXPECT_EQ(local_speech_rate_wpm(c.base, c.percent), c.wpm) << c.base << " " << c.percent;
  struct VCase {
    int percent, amplitude;
  } volumes[] = {{0, 100}, {-50, 50}, {50, 150}, {-100, 0}, {100, LOCAL_SPEECH_MAX_AMPLITUDE}, {300, LOCAL_SPEECH_MAX_AMPLITUDE}};
  for (const auto& c : volumes) EXPECT_EQ(local_speech_amplitude(c.percent), c.amplitude) << c.percent;
}

TEST(SpeechValues, EveryTableVoiceHasItsOwnSoundAndUnknownIdsFallBackByLanguage) {
  const auto& voices = local_speech_voices();
  ASSERT_EQ(voices.size(), 21u);
  std::set<std::string> combos;
  for (const LocalSpeechVoice& v : voices) {
    combos.insert(std::string(v.language) + v.variant + std::to_string(v.pitch) + "/" + std::to_string(v.range));
  }
  EXPECT_EQ(combos.size(), voices.size());
  struct Case {
    const char* id;
    const char* language;  // nullptr: refused
  } cases[] = {
      {"zh-HK-WanLungNeural", "yue"}, {"zh-TW-YunJheNeural", "cmn"}, {"en-US-GuyNeural", "en-us"},
      {"zh-HK-SomeNewNeural", "yue"}, {"zh-CN-SomeNewNeural", "cmn"}, {"en-GB-SoniaNeural", "en-us"},
      {"fr-FR-DeniseNeural", nullptr}, {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto v = local_speech_voice_for(QString::fromLatin1(c.id));
    if (!c.language) {
      EXPECT_FALSE(v.has_value()) << c.id;
    } else {
      ASSERT_TRUE(v.has_value()) << c.id;
      EXPECT_STREQ(v->language, c.language) << c.id;
    }
  }
}

TEST(SpeechWordSpans, CodePointPositionsBecomeUtf16SpansInTextOrder) {
  // "a", an emoji (two UTF-16 units), a character outside the BMP, then Chinese and English.
  const QString text = QStringLiteral("a\U0001F600b \U00020000中文 hello world");
  const CodePointIndex index(text);
  EXPECT_EQ(index.code_point_count(), 19);
  struct Case {
    LocalSpeechWordEvent ev;
    std::optional<QString> span;
  } cases[] = {
      {{1, 1, 0}, QStringLiteral("a")},
      {{3, 1, 10}, QStringLiteral("b")},
      {{5, 1, 20}, QStringLiteral("\U00020000")},
      {{6, 1, 30}, QStringLiteral("中")},
      {{6, 2, 35}, std::nullopt},                  // starts before the end of the one kept before
      {{7, 2, 40}, QStringLiteral("文")},          // trailing blank trimmed
      {{8, 0, 45}, std::nullopt},                  // no length
      {{9, 5, 50}, QStringLiteral("hello")},
      {{15, 9, 60}, QStringLiteral("world")},      // clipped at the end of the text
      {{40, 2, 70}, std::nullopt},                 // past the end
  };
  int last_end = 0;
  for (const Case& c : cases) {
    const auto span = local_speech_word_span(text, index, c.ev, &last_end);
    ASSERT_EQ(span.has_value(), c.span.has_value()) << c.ev.position;
    if (span) {
      EXPECT_EQ(text.mid(span->start, span->length), *c.span) << c.ev.position;
    }
  }
}

TEST(LocalSpeechEngine, ChineseTextStreamsOrderedChunksWhoseMp3DecodesToTheSpokenLength) {
  const QString text = QStringLiteral("今天天气很好，我们一起去公园散步。湖边的柳树已经发芽了！");
  const Collected c = speak(text);
  ASSERT_TRUE(c.error.ok()) << c.error.message.toStdString();
  ASSERT_FALSE(c.mp3.isEmpty());
  ASSERT_GE(c.words.size(), 20u);  // one per syllable
  expect_well_formed_boundaries(text, c.words);
  // Audio leaves while the text is still being spoken: before the last word's boundary.
  const auto first_audio = std::find(c.order.begin(), c.order.end(), QString::fromLatin1(SPEECH_CHUNK_AUDIO));
  const auto last_word = std::find(c.order.rbegin(), c.order.rend(), QString::fromLatin1(SPEECH_CHUNK_WORD_BOUNDARY));
  EXPECT_LT(first_audio - c.order.begin(), c.order.rend() - last_word - 1);

  const std::optional<Mp3Pcm> pcm = mp3_decode(c.mp3);
  ASSERT_TRUE(pcm.has_value());
  EXPECT_EQ(pcm->rate, LOCAL_SPEECH_SAMPLE_RATE);
  const SpeechChunk& last = c.words.back();
  const double words_end_s = double(last.offset + last.duration) / 1e7;
  EXPECT_GE(pcm->seconds() + 0.001, words_end_s);
  EXPECT_LT(pcm->seconds() - words_end_s, 0.1);  // at most encoder padding after the last word
}

// Root mean square of a - b over [from, to), and of a alone.
double rms_diff(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t from, size_t to) {
  double sum = 0;
  to = std::min({to, a.size(), b.size()});
  if (to <= from) return 0;
  for (size_t i = from; i < to; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  return std::sqrt(sum / double(to - from));
}

// A page long enough for many segments: its MP3 is encoded piece by piece on several threads
// and must decode as one encoder's would, sample for sample in place, with no seam at the
// joins; the samples handed on ahead are what the decoder yields.
TEST(LocalSpeechEngine, SegmentsEncodedApartJoinIntoTheStreamOfOneEncoder) {
  QString page;
  for (int i = 0; i < 12; ++i) page += QStringLiteral("春天来了，河边的柳树发出了新芽，孩子们在草地上放风筝。");
  const Collected c = speak(page);
  ASSERT_TRUE(c.error.ok()) << c.error.message.toStdString();
  const int lead = local_speech_mp3_lead_samples();
  const size_t handed = size_t(c.pcm.size()) / sizeof(int16_t);
  ASSERT_GT(handed, size_t(lead + 4 * LOCAL_SPEECH_SEGMENT_FRAMES * LOCAL_SPEECH_FRAME_SAMPLES));
  std::vector<int16_t> ahead(handed);
  std::memcpy(ahead.data(), c.pcm.constData(), handed * sizeof(int16_t));
  for (int i = 0; i < lead; ++i) ASSERT_EQ(ahead[size_t(i)], 0) << i;

  // One encoder over the same samples, for comparison.
  bool ok = false;
  const QByteArray whole = local_speech_encode_segment(ahead.data() + lead, handed - size_t(lead), 0, -1, &ok);
  ASSERT_TRUE(ok);
  const std::optional<Mp3Pcm> joined = mp3_decode(c.mp3);
  const std::optional<Mp3Pcm> single = mp3_decode(whole);
  ASSERT_TRUE(joined && single);
  EXPECT_EQ(joined->samples.size(), single->samples.size());
  ASSERT_GE(joined->samples.size(), handed);

  const double signal = rms_diff(ahead, std::vector<int16_t>(ahead.size(), 0), 0, ahead.size());
  ASSERT_GT(signal, 100.0);
  // Coding noise of the whole: both MP3s decode close to the samples handed on.
  const double noise = rms_diff(joined->samples, ahead, 0, handed);
  EXPECT_LT(noise, signal * 0.6);
  EXPECT_LT(noise, rms_diff(single->samples, ahead, 0, handed) * 1.2 + 1.0);
  // Around every join the joined MP3 stays as close as one encoder's; a frame out of place
  // or a lost look-ahead would show there.
  const size_t f = LOCAL_SPEECH_FRAME_SAMPLES;
  for (size_t join = LOCAL_SPEECH_FIRST_SEGMENT_FRAMES; (join + 8) * f + size_t(lead) < handed;
       join += LOCAL_SPEECH_SEGMENT_FRAMES) {
    const size_t at = join * f + size_t(lead);
    const double near_join = rms_diff(joined->samples, single->samples, at - 4 * f, at + 4 * f);
    EXPECT_LT(near_join, noise + 1.0) << "join at frame " << join;
  }
}

TEST(LocalSpeechEngine, EnglishTextAndMixedScriptsKeepEveryBoundaryInTheSentText) {
  const QString english = QStringLiteral("It's 3:45 pm, e.g. Dr. Smith's well-known test of U.S.A. numbers like 2024.");
  const Collected e = speak(english, QStringLiteral("en-US-AriaNeural"));
  ASSERT_TRUE(e.error.ok()) << e.error.message.toStdString();
  ASSERT_GE(e.words.size(), 8u);
  expect_well_formed_boundaries(english, e.words);

  const QString mixed = QStringLiteral("第12章：Hello 世界 \U0001F600 \U00020000字 3.14元，OK！");
  const Collected m = speak(mixed);
  ASSERT_TRUE(m.error.ok()) << m.error.message.toStdString();
  expect_well_formed_boundaries(mixed, m.words);
  bool saw_world = false;
  for (const SpeechChunk& w : m.words) saw_world |= (w.text == QStringLiteral("世"));
  EXPECT_TRUE(saw_world);  // positions after a surrogate pair still land on their character
}

TEST(LocalSpeechEngine, NothingSpeakableIsNoAudioWithNoChunks) {
  for (const QString& text : {QStringLiteral("。，！？……"), QStringLiteral("   "), QStringLiteral("\U0001F600\U0001F600")}) {
    const Collected c = speak(text);
    EXPECT_EQ(c.error.kind, SpeechErrorKind::NoAudio) << text.toStdString();
    EXPECT_TRUE(c.error.message.contains(QLatin1String("No audio was received")));
    EXPECT_TRUE(c.order.empty());
  }
}

TEST(LocalSpeechEngine, BadRequestsAreRefusedBeforeSpeaking) {
  EXPECT_EQ(speak(QStringLiteral("你好"), QStringLiteral("fr-FR-DeniseNeural")).error.kind, SpeechErrorKind::InvalidRequest);
  EXPECT_EQ(speak(QStringLiteral("你好"), QStringLiteral("zh-CN-XiaoxiaoNeural"), SpeechBoundaryKind::Word,
                  QStringLiteral("fast")).error.kind,
            SpeechErrorKind::InvalidRequest);
}

TEST(LocalSpeechEngine, SentenceBoundariesComeWhenAskedInsteadOfWords) {
  const QString text = QStringLiteral("第一句话。第二句话！第三句话？");
  const Collected c = speak(text, QStringLiteral("zh-CN-XiaoxiaoNeural"), SpeechBoundaryKind::Sentence);
  ASSERT_TRUE(c.error.ok());
  ASSERT_FALSE(c.words.empty());
  for (const SpeechChunk& s : c.words) EXPECT_EQ(s.type, QLatin1String(SPEECH_CHUNK_SENTENCE_BOUNDARY));
  expect_well_formed_boundaries(text, c.words);
}

TEST(LocalSpeechEngine, FasterRateGivesShorterAudio) {
  const QString text = QStringLiteral("这是一个测试句子，用来比较不同语速下的音频长度。");
  const double normal = mp3_decode(speak(text).mp3)->seconds();
  const double fast = mp3_decode(speak(text, QStringLiteral("zh-CN-XiaoxiaoNeural"), SpeechBoundaryKind::Word,
                                       QStringLiteral("+50%")).mp3)->seconds();
  EXPECT_LT(fast, normal * 0.8);
}

TEST(LocalSpeechEngine, VoicesOfOneLanguageSoundDifferent) {
  std::set<QByteArray> digests;
  for (const LocalSpeechVoice& v : local_speech_voices()) {
    const QString text = QString::fromLatin1(v.language) == QLatin1String("en-us") ? QStringLiteral("Good morning.")
                                                                                  : QStringLiteral("早上好。");
    const Collected c = speak(text, QString::fromLatin1(v.voice_id));
    ASSERT_TRUE(c.error.ok()) << v.voice_id;
    digests.insert(QCryptographicHash::hash(c.mp3, QCryptographicHash::Md5));
  }
  EXPECT_EQ(digests.size(), local_speech_voices().size());
}

TEST(LocalSpeechEngine, CancelStopsAtTheNextChunkAndReleasesTheEngine) {
  QString page;
  for (int i = 0; i < 40; ++i) page += QStringLiteral("这是一段很长的文字，用来测试取消朗读的情况。");
  LocalSpeechEngine engine;
  SpeechRequest r;
  r.text = page;
  r.voice = QStringLiteral("zh-CN-XiaoxiaoNeural");

  // The sink refusing a chunk stops the stream there.
  int after_stop = 0;
  bool stopped = false;
  const SpeechError refused = engine.stream(r, [&](const SpeechChunk& c) {
    if (stopped) ++after_stop;
    if (c.type == QLatin1String(SPEECH_CHUNK_AUDIO)) stopped = true;
    return !stopped;
  });
  EXPECT_EQ(refused.kind, SpeechErrorKind::Cancelled);
  EXPECT_EQ(after_stop, 0);

  // A cancel flag set from another thread ends a running stream, and the next request gets
  // the engine at once.
  std::atomic<bool> cancel{false};
  std::atomic<int> audio_chunks{0};
  SpeechError cancelled;
  std::thread t([&] {
    cancelled = engine.stream(
        r,
        [&](const SpeechChunk& c) {
          if (c.type == QLatin1String(SPEECH_CHUNK_AUDIO) && ++audio_chunks == 1) cancel = true;
          return true;
        },
        [&] { return cancel.load(); });
  });
  t.join();
  EXPECT_EQ(cancelled.kind, SpeechErrorKind::Cancelled);
  EXPECT_LE(audio_chunks.load(), 2);
  // Process CPU time: a synthesis of the cancelled page going on behind the next request
  // would show in it, a busy machine does not.
  const double cpu = this_process_cpu_ms();
  const Collected next = speak(QStringLiteral("你好。"));
  EXPECT_TRUE(next.error.ok());
  EXPECT_LT(this_process_cpu_ms() - cpu, 1000);
  expect_well_formed_boundaries(QStringLiteral("你好。"), next.words);
}

TEST(LocalSpeechEngine, CallsFromManyThreadsAreSerialisedAndEachComplete) {
  // espeak-ng carries a little state from one call to the next, so bytes and timings may
  // differ by a few milliseconds; the words may not.
  const QString text = QStringLiteral("多个线程同时朗读。");
  const Collected alone = speak(text);
  const double alone_s = mp3_decode(alone.mp3)->seconds();
  std::vector<Collected> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = speak(text); });
  for (auto& t : threads) t.join();
  for (const Collected& r : results) {
    ASSERT_TRUE(r.error.ok());
    ASSERT_EQ(r.words.size(), alone.words.size());
    for (size_t i = 0; i < r.words.size(); ++i) {
      EXPECT_EQ(r.words[i].text, alone.words[i].text);
      EXPECT_NEAR(double(r.words[i].offset), double(alone.words[i].offset), 100 * SPEECH_TICKS_PER_MS);
    }
    const std::optional<Mp3Pcm> pcm = mp3_decode(r.mp3);
    ASSERT_TRUE(pcm.has_value());
    EXPECT_NEAR(pcm->seconds(), alone_s, 0.05);
  }
}

TEST(LocalSpeechEngine, SaveWritesTheWholeMp3OrLeavesTheOldFile) {
  const QString dir = make_test_dir(QStringLiteral("speech_save"));
  const QString path = dir + QStringLiteral("/page.mp3");
  LocalSpeechEngine engine;
  SpeechRequest r;
  r.text = QStringLiteral("保存整个音频。");
  r.voice = QStringLiteral("zh-CN-YunxiNeural");
  r.boundary = SpeechBoundaryKind::Sentence;
  ASSERT_TRUE(engine.save(r, path).ok());
  const std::optional<double> seconds = mp3_duration_seconds(path);
  ASSERT_TRUE(seconds.has_value());
  EXPECT_GT(*seconds, 0.5);

  const QByteArray before = [&] {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  r.text = QStringLiteral("……");
  const SpeechError e = engine.save(r, path);
  EXPECT_EQ(e.kind, SpeechErrorKind::NoAudio);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), before);
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1);  // no scratch left behind
}

TEST(LocalSpeechEngine, ProbeFindsEveryPart) { EXPECT_EQ(local_speech_probe(), QString()); }
