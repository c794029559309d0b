// The real program's start maps only what its first page needs; the probes, on their jobs,
// load the speech, audio and OCR engines afterwards.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <vector>

#include "support/missing_tool.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

QByteArray mapped_files(qint64 pid) {
  QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
  return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
}

}  // namespace

// Before, the program was linked with espeak-ng, LAME, libmpg123, SDL2, SDL2_mixer and Qt
// Multimedia: every start mapped and relocated them, with their sound-server, MIDI and codec
// libraries, before its first page; and its first window loaded Mesa's GL stack, which no
// widget of the reader draws with.
TEST(WholeProgramStartup, TheFirstPageMapsNoEngineAndTheProbesLoadThemOffTheGuiThread) {
  if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) SKIP_FOR_MISSING() << "Xvfb is not installed";
  const QString root = make_test_dir("whole_program_startup_maps");
  TestPdfPage page;
  page.texts.push_back(TestPdfText{72, 700, 28, "First page"});
  const QString pdf = write_test_pdf(root + "/doc.pdf", {page, page});
  OlvenSession session(root);
  ASSERT_FALSE(session.display().isEmpty()) << "Xvfb did not start";
  session.env.insert("OLVEN_STARTUP_REPORT", "1");
  session.env.insert("OLVEN_DEBUG", "1");
  // The probes wait on their jobs, so what the start itself mapped can be read first.
  session.env.insert("OLVEN_TEST_PROBE_DELAY_MS", "3000");
  ASSERT_TRUE(session.start({pdf}));
  ASSERT_TRUE(session.saw("OLVEN_STARTUP first_page", 120000)) << session.output().toStdString();
  const qint64 pid = session.program().processId();

  const QByteArray at_first_page = mapped_files(pid);
  ASSERT_TRUE(at_first_page.contains("libQt5Widgets")) << "no map of the program read";
  for (const char* engine : {"libespeak-ng", "libmp3lame", "libmpg123", "libSDL2", "libQt5Multimedia", "libpulse",
                             "libgstreamer", "libtesseract", "liblept", "libolven_qtmedia", "libolven_tesseract",
                             "libGLX_mesa", "swrast_dri", "libLLVM"})
    EXPECT_FALSE(at_first_page.contains(engine)) << engine << " was mapped at the first page";

  // The probes answer as before, and loading their libraries was theirs, not the window's.
  const std::vector<const char*> loaded_by_probes = {"libespeak-ng", "libmp3lame", "libmpg123", "libSDL2_mixer",
                                                     "libolven_qtmedia", "libolven_tesseract"};
  const auto all_loaded = [&] {
    const QByteArray now = mapped_files(pid);
    for (const char* lib : loaded_by_probes)
      if (!now.contains(lib)) return false;
    return true;
  };
  EXPECT_TRUE(wait_while_working(pid, all_loaded, 30000, 120000)) << mapped_files(pid).toStdString();
  EXPECT_FALSE(session.output().contains(QString::fromUtf8("在界面线程上加载"))) << session.output().toStdString();
  session.finish();
}
