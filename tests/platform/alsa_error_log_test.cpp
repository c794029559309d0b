// ALSA's error reports go to the debug log file, never to the console.
#include <gtest/gtest.h>

#include <QFile>

#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

#include "core/debug_log.h"
#include "platform/alsa_error_log.h"
#include "support/missing_tool.h"
#include "support/test_support.h"

TEST(AlsaErrorLog, LineNamesTheSourceAndTheErrorCode) {
  EXPECT_EQ(alsa_error_line("pcm.c", 2666, "snd_pcm_open_noupdate", -2, QStringLiteral("Unknown PCM hw:9")),
            QStringLiteral("ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM hw:9 (错误 -2)"));
  EXPECT_EQ(alsa_error_line(nullptr, 0, nullptr, 0, QStringLiteral("x")), QStringLiteral("ALSA lib ?:0:(?) x"));
}

// Before: every play without a sound card printed ALSA's own lines on the console.
TEST(AlsaErrorLog, DeviceThatCannotOpenPrintsNothingOnStderrAndIsInTheDebugLog) {
  void* lib = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!lib) SKIP_FOR_MISSING() << "no ALSA library here";
  ASSERT_TRUE(route_alsa_errors_to_debug_log());
  using PcmOpen = int (*)(void**, const char*, int, int);
  auto pcm_open = reinterpret_cast<PcmOpen>(::dlsym(lib, "snd_pcm_open"));
  ASSERT_TRUE(pcm_open);

  const QString err_path = make_test_dir(QStringLiteral("alsa_err")) + QStringLiteral("/stderr.txt");
  std::fflush(stderr);
  const int saved = ::dup(2);
  FILE* capture = std::fopen(QFile::encodeName(err_path).constData(), "w");
  ASSERT_TRUE(capture);
  ::dup2(::fileno(capture), 2);
  void* pcm = nullptr;
  // A device name ALSA's configuration does not know: it reports "Unknown PCM".
  const int r = pcm_open(&pcm, "olven_no_such_device", 0 /* playback */, 0);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(capture);
  EXPECT_LT(r, 0);
  QFile f(err_path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray());
  if (DEBUG_LOG_ENABLED) {
    QFile log(debug_log_file_path());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("olven_no_such_device")) << "the report belongs in the debug log";
  }
}
