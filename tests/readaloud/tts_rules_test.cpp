// The speech engine's pure rules: voice ids, cache names, the coverage rule, the word file's form.
#include <gtest/gtest.h>

#include "platform/local_speech_engine.h"
#include "readaloud/tts_rules.h"

// Checks the rules that decide where a page's speech is kept, whether its stored words cover the
// text, and how an engine error is answered. No engine, audio or event loop is involved: each case
// passes values in and compares what comes back, mostly from a table of inputs and expected
// results. Refused names and unreadable word files come back as an empty optional, with a reason
// in the error string when one is passed. Expected names and JSON are compared in full, because
// files already in a cache are found by that exact spelling.
TEST(TTSRules, NormalizeVoiceIdMapsOnlyRetiredIds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"en-US-DavisNeural", "en-US-AndrewNeural"},
      {"en-US-AndrewNeural", "en-US-AndrewNeural"},
      {"zh-CN-XiaoxiaoNeural", "zh-CN-XiaoxiaoNeural"},
      {"", ""},
      {"en-us-davisneural", "en-us-davisneural"},  // ids are case-sensitive
      {"something-unknown", "something-unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_voice_id(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST(TTSRules, VoiceTableHas21RowsSpokenByTheLocalVoicesInTheSameOrder) {
  const auto& table = tts_voice_table();
  // Stops here on a wrong size, so front(), back() and the indexed loop below never touch an empty
  // or shorter table.
  ASSERT_EQ(table.size(), 21u);
  EXPECT_EQ(table.front().voice_id, QStringLiteral("zh-CN-XiaoxiaoNeural"));
  EXPECT_EQ(table.front().label, QStringLiteral("中文女声"));
  EXPECT_EQ(table.back().label, QStringLiteral("莱恩男声"));
  const auto& local = local_speech_voices();
  ASSERT_EQ(local.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].voice_id, QString::fromLatin1(local[i].voice_id));
}

// Page 2 becomes p3, as names count pages from 1. Column detection turns +b into +f. With OCR off
// the name ends in txt whatever the source; with OCR on the source is trimmed and lowercased, so "
// Cloud " gives ocr_cloud, and "text", which is no OCR source, gives ocr_unknown.
TEST(TTSRules, CacheNamesFollowPageRateColumnAndOcrFlags) {
  struct Case {
    const char* filename;
    int page;
    const char* voice;
    const char* rate;
    bool ocr;
    const char* source;
    bool columns;
    const char* name;
  } cases[] = {
      {"报告.pdf", 2, "zh-CN-XiaoxiaoNeural", "+20%", false, "text", false, "tts_报告_49cf5937_p3_zh-CN-XiaoxiaoNeural_+20%+b_txt.mp3"},
      {"book.epub", 0, "en-US-AriaNeural", "+0%", true, "local", true, "tts_book_49cf5937_p1_en-US-AriaNeural_+0%+f_ocr_local.mp3"},
      {"scan.pdf", 9, "zh-HK-HiuGaaiNeural", "-30%", true, " Cloud ", false, "tts_scan_49cf5937_p10_zh-HK-HiuGaaiNeural_-30%+b_ocr_cloud.mp3"},
      {"scan.pdf", 0, "zh-HK-HiuGaaiNeural", "+0%", true, "text", false, "tts_scan_49cf5937_p1_zh-HK-HiuGaaiNeural_+0%+b_ocr_unknown.mp3"},
      // Only the last extension goes; dots and blanks stay; < > : / \ | ? * " become "_".
      {"my notes.v2.pdf", 0, "zh-CN-YunxiNeural", "+0%", false, "text", false, "tts_my notes.v2_49cf5937_p1_zh-CN-YunxiNeural_+0%+b_txt.mp3"},
      {"a<b>c:d|e?f*g\"h.pdf", 0, "zh-CN-YunxiNeural", "+0%", false, "text", false, "tts_a_b_c_d_e_f_g_h_49cf5937_p1_zh-CN-YunxiNeural_+0%+b_txt.mp3"},
      {"x/y\\z.pdf", 0, "zh-CN-YunxiNeural", "+0%", false, "text", false, "tts_x_y_z_49cf5937_p1_zh-CN-YunxiNeural_+0%+b_txt.mp3"},
      {"", 0, "zh-CN-YunxiNeural", "+0%", false, "text", false, "tts_unknown_49cf5937_p1_zh-CN-YunxiNeural_+0%+b_txt.mp3"},
  };
  for (const Case& c : cases) {
    // One path serves all rows, so the part after the document name is the same in each, however
    // much the file name changes.
    TTSFileInfo info{QString::fromUtf8(c.filename), QStringLiteral("/somewhere/else"), c.page};
    TTSOcrSettings s;
    s.enabled = c.ocr;
    s.ocr_source = QString::fromLatin1(c.source);
    s.column_detection = c.columns;
    const auto name = tts_audio_cache_name(info, QString::fromLatin1(c.voice), QString::fromLatin1(c.rate), s);
    ASSERT_TRUE(name.has_value()) << c.name;
    EXPECT_EQ(*name, QString::fromUtf8(c.name));
  }
  // Tracking takes no part in the name.
  TTSOcrSettings off;
  // A highlighting setting does not change the sound, so switching it must not cost a new
  // synthesis.
  off.tts_highlight_tracking = false;
  EXPECT_EQ(tts_audio_cache_name({QStringLiteral("a.pdf"), {}, 0}, QStringLiteral("v-1"), QStringLiteral("+0%"), off),
            tts_audio_cache_name({QStringLiteral("a.pdf"), {}, 0}, QStringLiteral("v-1"), QStringLiteral("+0%"), TTSOcrSettings()));
}

TEST(TTSRules, DocumentsOfOneNameInTwoFoldersSharedOneAudioCacheName) {
  // Before: debref.epub's page 32 played debref.pdf's page 32, both being "tts_debref_p32_…".
  const TTSOcrSettings s;
  const QString voice = QStringLiteral("zh-CN-XiaoxiaoNeural");
  // Page 31 stands as p32. The extension is dropped from the readable part, so debref.pdf and
  // debref.epub look alike there and it takes the path to tell them apart.
  const auto pdf = tts_audio_cache_name({QStringLiteral("debref.pdf"), QStringLiteral("/home/a/debref.pdf"), 31}, voice,
                                        QStringLiteral("+0%"), s);
  const auto epub = tts_audio_cache_name({QStringLiteral("debref.epub"), QStringLiteral("/home/a/debref.epub"), 31}, voice,
                                         QStringLiteral("+0%"), s);
  const auto other = tts_audio_cache_name({QStringLiteral("debref.pdf"), QStringLiteral("/home/b/debref.pdf"), 31}, voice,
                                          QStringLiteral("+0%"), s);
  ASSERT_TRUE(pdf && epub && other);
  EXPECT_NE(*pdf, *epub);
  EXPECT_NE(*pdf, *other);
  // The readable document name still leads, so the path adds to it and does not replace it.
  EXPECT_TRUE(pdf->startsWith(QStringLiteral("tts_debref_"))) << pdf->toStdString();
  // The path counts as the document: a relative spelling of it names the same audio.
  EXPECT_EQ(pdf, tts_audio_cache_name({QStringLiteral("debref.pdf"), QStringLiteral("/home/a/./x/../debref.pdf"), 31},
                                      voice, QStringLiteral("+0%"), s));
}

TEST(TTSRules, LongDocumentNameGaveAnAudioCacheNameNoFileSystemTakes) {
  // Before: 80 Chinese characters made a name of more than 255 bytes ("File name too long"),
  // so nothing was ever kept.
  const QString filename = QString(80, QChar(0x6587)) + QStringLiteral(".pdf");
  TTSOcrSettings s;
  s.enabled = true;
  s.ocr_source = QStringLiteral("cloud");
  s.column_detection = true;
  const auto name = tts_audio_cache_name({filename, QStringLiteral("/docs/") + filename, 998},
                                         QStringLiteral("zh-CN-liaoning-XiaobeiNeural"), QStringLiteral("+100%"), s);
  ASSERT_TRUE(name);
  // The limit has to hold for the longest name derived from this one, the word file with a
  // temporary suffix. Those 18 extra bytes leave 237 for the audio name itself.
  EXPECT_LE((*name + QStringLiteral(".words.json.XXXXXX")).toUtf8().size(), 255) << name->toStdString();
  // Only the document part is shortened. At least its first 10 characters stay, and the tail below
  // is kept whole, since cutting it would let pages, voices or rates share a file.
  EXPECT_TRUE(name->startsWith(QStringLiteral("tts_") + QString(10, QChar(0x6587))));
  EXPECT_TRUE(name->endsWith(QStringLiteral("_p999_zh-CN-liaoning-XiaobeiNeural_+100%+f_ocr_cloud.mp3")));
  // The older form does not shorten, so for such a document it has no name to offer.
  EXPECT_FALSE(tts_legacy_audio_cache_name({filename, QString(), 998}, QStringLiteral("zh-CN-liaoning-XiaobeiNeural"),
                                           QStringLiteral("+100%"), s));
}

TEST(TTSRules, UnsafeVoiceIdIsRefusedNotJoinedIntoAPath) {
  // Before: a voice id from the positions file went into the file name as it was, so
  // "../../x" wrote outside the cache folder.
  for (const char* voice : {"../../etc/x", "zh-CN/XiaoxiaoNeural", "..", "zh CN", "zh_CN", "中文", ""}) {
    // Fresh for each voice, so the text found in it must come from this very call.
    QString error;
    EXPECT_FALSE(tts_audio_cache_name({QStringLiteral("a.pdf"), {}, 0}, QString::fromUtf8(voice), QStringLiteral("+0%"),
                                      TTSOcrSettings(), &error)
                     .has_value())
        << voice;
    EXPECT_FALSE(error.isEmpty());
  }
  QString error;
  // The rate goes into the file name as well, so it is held to a strict form just like the voice.
  EXPECT_FALSE(tts_audio_cache_name({QStringLiteral("a.pdf"), {}, 0}, QStringLiteral("zh-CN-XiaoxiaoNeural"),
                                    QStringLiteral("+0%/../x"), TTSOcrSettings(), &error)
                   .has_value());
}

TEST(TTSRules, CoverageRuleCountsWordsFoundInOrder) {
  // Builds a list with rising times that merely fill the fields: the coverage depends on the texts
  // and their order.
  auto words = [](std::initializer_list<const char*> ws) {
    TTSWordBoundaryList list;
    qint64 t = 0;
    for (const char* w : ws) list.push_back({t += 1000000, 500000, QString::fromUtf8(w)});
    return list;
  };
  struct Case {
    const char* text;
    TTSWordBoundaryList words;
    bool complete;
    double coverage;
  } cases[] = {
      {"abcdefghij", words({"a", "b", "c", "d", "e", "f", "g", "h"}), true, 0.8},        // exactly 80 %
      {"abcdefghij", words({"abcdefg"}), false, 0.7},
      {"一二三四五六七八九十", words({"一二三", "四五六七"}), false, 0.7},
      {"一二三四五六七八九十", words({"一二三", "四五六七", "八"}), true, 0.8},
      // A miss moves the search on by its length: "xy" moves it from 2 to 4, so "cd" (at 2) and
      // then "ef" (at 4) are looked for too late and the coverage stays at 2.
      {"abcdefghij", words({"ab", "xy", "cd", "ef"}), false, 0.2},
      {"abcdefghij", words({"ab", "xy", "ef", "ghij"}), true, 1.0},
      {"abcdefghij", words({"", "abcdefghij"}), true, 1.0},                                // empty words are skipped
      {"abcdefghij", words({"zz"}), false, 0.0},                                           // nothing covered
      {"", words({"a"}), false, 0.0},
      {"abc", {}, false, 0.0},
      // Characters outside the Basic Multilingual Plane count once.
      {"\xF0\xA0\x80\x80\xF0\xA0\x80\x81\xF0\xA0\x80\x82\xF0\xA0\x80\x83\xF0\xA0\x80\x84", words({"\xF0\xA0\x80\x80\xF0\xA0\x80\x81\xF0\xA0\x80\x82\xF0\xA0\x80\x83"}), true, 0.8},
  };
  for (const Case& c : cases) {
    // Coverage is the end of the last word found divided by the text's length, not the sum of the
    // words found. For ab, xy, ef, ghij the search goes from 0 to 2, skips to 4 on the miss, finds
    // ef up to 6 and ghij up to 10, which gives 10 of 10 although "cd" was never matched.
    const TTSCoverage r = tts_cache_coverage(QString::fromUtf8(c.text), c.words);
    EXPECT_EQ(r.complete, c.complete) << c.text;
    EXPECT_NEAR(r.coverage, c.coverage, 1e-9) << c.text;
  }
  // 79 of 100 is short.
  QString hundred(100, QLatin1Char('x'));
  // Times of 0 are no obstacle. The pair pins the threshold: 0.79 is incomplete, 0.80 is complete.
  EXPECT_FALSE(tts_cache_coverage(hundred, {{0, 0, QString(79, QLatin1Char('x'))}}).complete);
  EXPECT_TRUE(tts_cache_coverage(hundred, {{0, 0, QString(80, QLatin1Char('x'))}}).complete);
}

TEST(TTSRules, WordsFileIsOneLineInKeyOrderWithNonAsciiKept) {
  // The second word carries a quote and a backslash to exercise the escaping, and a duration of 0,
  // which must survive as a value of its own.
  const TTSWordBoundaryList words = {{1105000, 3400000, QStringLiteral("你好")}, {4500000, 0, QStringLiteral("a\"b\\c")}};
  const std::string json = tts_words_json(words);
  EXPECT_EQ(json, "[{\"offset\": 1105000, \"duration\": 3400000, \"text\": \"你好\"}, "
                  "{\"offset\": 4500000, \"duration\": 0, \"text\": \"a\\\"b\\\\c\"}]");
  EXPECT_EQ(json.find('\n'), std::string::npos);
  // Reading the text back has to give the same list, so the writer and the reader cannot drift
  // apart unnoticed.
  const auto back = parse_tts_words_json(QByteArray::fromStdString(json));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, words);
}

TEST(TTSRules, WordsFileReaderFillsMissingFieldsAndRefusesOtherShapes) {
  // A missing number reads as 0 and a missing text as empty, so neither costs the rest of the
  // list. The offset 5.0 is taken as the whole number 5.
  const auto partial = parse_tts_words_json(QByteArrayLiteral("[{\"text\": \"x\"}, {\"offset\": 5.0}]"));
  ASSERT_TRUE(partial.has_value());
  ASSERT_EQ(partial->size(), 2u);
  EXPECT_EQ((*partial)[0], (TTSWordBoundary{0, 0, QStringLiteral("x")}));
  EXPECT_EQ((*partial)[1], (TTSWordBoundary{5, 0, QString()}));
  // Covers text that is no JSON, an object where the list should be, a list of things that are not
  // objects, and an empty file.
  for (const char* bad : {"not json", "{\"offset\": 1}", "[1, 2]", ""}) {
    QString error;
    EXPECT_FALSE(parse_tts_words_json(QByteArray(bad), &error).has_value()) << bad;
    EXPECT_FALSE(error.isEmpty()) << bad;
  }
}

// The kind decides and the message does not: the last row has the "No audio was received" wording
// but the kind EngineFailed, and stays a failure. An empty message with NoAudio still means an
// empty page.
TEST(TTSRules, OnlyTheEnginesNoAudioKindMeansAnEmptyPage) {
  const struct {
    SpeechErrorKind kind;
    const char* message;
    SpeechAnswerKind answer;
  } rows[] = {
      {SpeechErrorKind::NoAudio, "TTS生成失败: No audio was received. Please verify", SpeechAnswerKind::EmptyText},
      {SpeechErrorKind::NoAudio, "", SpeechAnswerKind::EmptyText},
      {SpeechErrorKind::EngineFailed, "文本太短", SpeechAnswerKind::Failed},
      {SpeechErrorKind::WriteFailed, "TTS生成失败: 写入音频文件失败", SpeechAnswerKind::Failed},
      {SpeechErrorKind::EngineFailed, "TTS生成失败: No audio was received.", SpeechAnswerKind::Failed},
  };
  for (const auto& row : rows) {
    const SpeechAnswer a = speech_answer_for_error(SpeechError{row.kind, QString::fromUtf8(row.message)});
    EXPECT_EQ(a.kind, row.answer) << row.message;
    EXPECT_EQ(a.message, QString::fromUtf8(row.message));
    // An empty page is no failure, so its failure field stays None even though the error came in
    // as NoAudio; a failed answer passes the kind on unchanged.
    EXPECT_EQ(a.failure, row.answer == SpeechAnswerKind::Failed ? row.kind : SpeechErrorKind::None) << row.message;
    EXPECT_FALSE(a.words.has_value());
  }
}
