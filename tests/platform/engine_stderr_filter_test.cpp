// The speech engine's own stderr warnings stay out of the console; everything else passes.
#include <gtest/gtest.h>

#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/engine_stderr_filter.h"
#include "platform/local_speech_engine.h"
#include "support/test_support.h"

TEST(EngineStderrFilter, EspeakWarningsFloodedTheConsole) {
  // Before: one page printed hundreds of "espeak: No envelope" lines.
  const struct {
    const char* line;
    bool engine;
  } cases[] = {
      {"espeak: No envelope", true},
      {"  espeak: No envelope  ", true},
      {"Bad envelope name: 'x'", true},
      {"QMediaPlayer: no sink", false},
      {"❌ 播放音频失败: espeak: x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_speech_engine_stderr_line(QString::fromUtf8(c.line)), c.engine) << c.line;

  // What reaches descriptor 2 while the filter is in place.
  const QString captured = make_test_dir("stderr_filter") + "/stderr.txt";
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(QFile::encodeName(captured).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  install_engine_stderr_filter();
  const uint64_t before = engine_stderr_lines_dropped();
  for (int i = 0; i < 50; ++i) std::fprintf(stderr, "espeak: No envelope\n");
  std::fprintf(stderr, "an error of our own %d\n", 7);
  std::fputs("in ", stderr);
  std::fputs("two parts\n", stderr);
  // A real synthesis is quiet on stderr too.
  LocalSpeechEngine engine;
  SpeechRequest r;
  r.text = QStringLiteral("测试一下，这是一个句子。");
  r.voice = QStringLiteral("zh-CN-XiaoxiaoNeural");
  engine.stream(r, [](const SpeechChunk&) { return true; });
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_GE(engine_stderr_lines_dropped() - before, 50u);
  QFile f(captured);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(f.readAll()), QStringLiteral("an error of our own 7\nin two parts\n"));
}
