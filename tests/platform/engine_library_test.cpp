// Libraries opened on first use: their failures, their functions, and a program linked with none of them.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>

#include <cstring>

#include "platform/engine_library.h"
#include "platform/media_engines.h"
#include "support/missing_tool.h"
#include "support/whole_program_support.h"

namespace {

// Exercises a library wrapper whose open call takes a bind callback, first with a made-up file and
// with libc, then through the four engine accessors, and finally reads the built program's dynamic
// section to see that the engines are not linked into it. The table here pairs a function libc has
// with a pointer that stays null unless a case asks for a missing name.
struct LibcApi {
  OLVEN_ENGINE_SLOT(strlen)
  size_t (*absent)(const char*) = nullptr;
};

}  // namespace

TEST(EngineLibrary, ALibraryOrAFunctionThatIsMissingIsTheAnswerForGood) {
  struct Case {
    const char* file;
    bool ask_absent_function;
    bool opens;
    const char* error_names;
  } cases[] = {
      {"libolven-no-such-engine.so.9", false, false, "libolven-no-such-engine.so.9"},
      {"libc.so.6", true, false, "olven_no_such_function"},
      {"libc.so.6", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EngineLibrary library(c.file);
    LibcApi api;
    auto bind = [&](EngineLibrary& lib) {
      // Looking up a name libc does not have makes the second row fail at binding, although its
      // file is present.
      OLVEN_ENGINE_BIND(strlen)
      if (c.ask_absent_function) api.absent = reinterpret_cast<size_t (*)(const char*)>(lib.symbol("olven_no_such_function"));
    };
    // Constructing the wrapper must not load the file; only the open call below may.
    EXPECT_FALSE(library.is_open());
    // The second round shows that the answer is kept. Its error string is new, so a repeated
    // failure has to fill in the message again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      QString error;
      EXPECT_EQ(library.open(bind, &error), c.opens);
      EXPECT_EQ(library.is_open(), c.opens);
      EXPECT_TRUE(error.contains(QLatin1String(c.error_names))) << error.toStdString();
      if (c.opens) {
        // The substring check above cannot prove that a successful open left no message, so this
        // one does.
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
      }
    }
    if (c.opens) {
      EXPECT_EQ(api.strlen("engine"), 6u);
    }
  }
}

TEST(MediaEngines, EachEngineOpensWithEveryFunctionTheLayerCalls) {
  QString error;
  // These are expectations, not assertions, so one absent engine does not hide the state of the
  // others.
  EXPECT_NE(espeak_api(&error), nullptr) << error.toStdString();
  EXPECT_NE(lame_api(&error), nullptr) << error.toStdString();
  EXPECT_NE(mpg123_api(&error), nullptr) << error.toStdString();
  EXPECT_NE(sdl_mixer_api(&error), nullptr) << error.toStdString();
  for (const char* name : {"espeak-ng", "lame", "mpg123", "sdl_mixer"}) EXPECT_TRUE(media_engine_is_open(name)) << name;
}

// Before, the program was linked with the speech and audio engines and Qt Multimedia, and
// every start mapped them.
TEST(MediaEngines, TheProgramIsLinkedWithNoSpeechOrAudioLibrary) {
  QString why;
  const QString dynamic = olven_program_dynamic_section(&why);
  if (dynamic.isEmpty()) SKIP_FOR_MISSING() << why.toStdString();
  // Without this guard, text that is no real listing would pass the absence checks below.
  ASSERT_TRUE(dynamic.contains("NEEDED")) << dynamic.toStdString();
  const QString program = olven_program();
  for (const char* lib : {"libespeak-ng", "libmp3lame", "libmpg123", "libSDL2", "libQt5Multimedia"})
    EXPECT_FALSE(dynamic.contains(QLatin1String(lib))) << lib;
  // Qt Multimedia is reached through a separate library, which has to lie in the program's own
  // folder.
  EXPECT_TRUE(QFileInfo::exists(QFileInfo(program).absolutePath() + "/libolven_qtmedia.so"));
}
