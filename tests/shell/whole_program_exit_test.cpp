// The real program under Xvfb ends promptly when asked to, beside a machine full of busy
// loops, while a start-up probe that no cancel reaches is still running.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/json_file.h"
#include "support/missing_tool.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"
#include "support/whole_program_support.h"

namespace {

constexpr int BUSY_LOOPS = 16;
// A sanitizer build runs the program's end that many times slower.
constexpr int EXIT_BOUND_MS = 3000 * SANITIZER_SLOWDOWN;
constexpr int START_WAIT_MS = 120000;

// Processes that keep every CPU busy for as long as they live.
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      auto p = std::make_unique<QProcess>();
      p->start("/bin/sh", {"-c", "while :; do :; done"});
      if (p->waitForStarted(5000)) _loops.push_back(std::move(p));
    }
  }
  ~BusyLoops() {
    for (auto& p : _loops) {
      p->kill();
      p->waitForFinished(5000);
    }
  }
  int count() const { return static_cast<int>(_loops.size()); }

 private:
  std::vector<std::unique_ptr<QProcess>> _loops;
};

enum class Ask { Sigterm, WindowClose };

}  // namespace

// Before, the end of the program waited for every start-up probe, one of which cannot be
// cancelled: 20-48 s after SIGTERM beside 16 busy loops.
TEST(WholeProgramExit, EndsWithinThreeSecondsBesideBusyLoopsWhileAProbeStillRuns) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
    if (!QFileInfo(QString::fromLatin1(tool)).isExecutable()) SKIP_FOR_MISSING() << tool << " is not installed";
  for (const Ask ask : {Ask::Sigterm, Ask::WindowClose}) {
    const char* name = ask == Ask::Sigterm ? "sigterm" : "window_close";
    SCOPED_TRACE(name);
    const QString root = make_test_dir(QStringLiteral("whole_program_exit_%1").arg(QLatin1String(name)));
    OlvenSession session(root);
    ASSERT_FALSE(session.display().isEmpty()) << "Xvfb did not start";
    // The probes on jobs do not answer within the check, as on a machine too busy for them.
    session.env.insert("OLVEN_TEST_PROBE_DELAY_MS", "600000");
    const QString pdf = write_test_pdf(root + "/exit.pdf", {TestPdfPage{}, TestPdfPage{}, TestPdfPage{}});
    ASSERT_TRUE(session.start({pdf}));
    ASSERT_TRUE(session.wait([&] { return session.output().contains(QRegularExpression("ocr_cache_exit_[0-9a-f]{8}\\.json")); },
                             START_WAIT_MS))
        << session.output().toStdString();
    XWindowOnScreen window;
    ASSERT_TRUE(session.wait([&] { return (window = find_visible_window(session.display(), "OLVEN")).id != 0; },
                             START_WAIT_MS))
        << session.output().toStdString();
    const QString positions = session.home() + "/OLVEN_reading_positions.json";
    ASSERT_FALSE(QFileInfo::exists(positions));

    BusyLoops busy(BUSY_LOOPS);
    ASSERT_EQ(busy.count(), BUSY_LOOPS);
    QElapsedTimer t;
    t.start();
    if (ask == Ask::Sigterm) {
      ASSERT_EQ(::kill(static_cast<pid_t>(session.program().processId()), SIGTERM), 0);
    } else {
      ASSERT_TRUE(ask_x_window_to_close(session.display(), window.id));
    }
    const bool ended = session.wait([&] { return session.program().state() == QProcess::NotRunning; }, 60000);
    const qint64 elapsed = t.elapsed();
    ASSERT_TRUE(ended) << session.output().toStdString();
    EXPECT_LT(elapsed, EXIT_BOUND_MS) << session.output().toStdString();
    // The probes were still running at the end (else this proves nothing) and were left.
    EXPECT_TRUE(session.output().contains(QString::fromUtf8("不再等待"))) << session.output().toStdString();
    std::printf("%s: gone %lld ms after the request\n", name, static_cast<long long>(elapsed));
    EXPECT_EQ(session.program().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(session.program().exitCode(), 0);
    // The close ran in order before the end: the reading position is written whole.
    QString error;
    const auto saved = read_json_file(positions, &error);
    ASSERT_TRUE(saved.has_value()) << error.toStdString();
    EXPECT_NE(saved->dump().find(QFileInfo(pdf).absoluteFilePath().toStdString()), std::string::npos) << saved->dump(2);
    EXPECT_FALSE(QFileInfo::exists(session.private_tmp() + "/OLVEN_instance.lock"));
  }
}
