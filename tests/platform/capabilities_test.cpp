// Capability probes run at once: the same flags as one after the other, stalled probes end
// as unavailable within their bound, and the console lines keep their texts.
#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryFile>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

#include "core/console.h"
#include "platform/capabilities.h"

namespace {

enum class Fake { Succeeds, Fails, Slow, Stalls };

struct ProbeRun {
  std::vector<bool> flags;
  QStringList reports;  // "index:error" in the order the flags settled
  qint64 elapsed_ms = 0;
};

ProbeRun run_fakes(const std::vector<Fake>& fakes, ProbeOrder order, int bound_ms,
                   std::shared_ptr<std::atomic<bool>> release) {
  std::vector<std::unique_ptr<CapabilityFlag>> flags;
  auto mutex = std::make_shared<std::mutex>();
  auto reports = std::make_shared<QStringList>();
  std::vector<CapabilityProbe> probes;
  for (size_t i = 0; i < fakes.size(); ++i) {
    flags.push_back(std::make_unique<CapabilityFlag>());
    const Fake f = fakes[i];
    CapabilityProbe p;
    p.flag = flags.back().get();
    p.probe = [f, release]() -> QString {
      switch (f) {
        case Fake::Succeeds: return QString();
        case Fake::Fails: return QStringLiteral("missing");
        case Fake::Slow: QThread::msleep(60); return QString();
        case Fake::Stalls:
          while (!*release) QThread::msleep(5);
          return QString();
      }
      return QString();
    };
    p.report = [i, mutex, reports](const QString& e) {
      std::lock_guard<std::mutex> lock(*mutex);
      reports->append(QStringLiteral("%1:%2").arg(i).arg(e));
    };
    probes.push_back(p);
  }
  QElapsedTimer t;
  t.start();
  run_capability_probes(probes, order, bound_ms);
  ProbeRun out;
  for (auto& f : flags) out.flags.push_back(f->value());
  out.elapsed_ms = t.elapsed();
  // A probe's console lines follow the moment its flag settles.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard<std::mutex> lock(*mutex);
      if (reports->size() >= static_cast<int>(fakes.size())) break;
    }
    QThread::msleep(5);
  }
  std::lock_guard<std::mutex> lock(*mutex);
  out.reports = *reports;
  out.reports.sort();
  return out;
}

// What a function prints on standard output.
QString captured_stdout(const std::function<void()>& fn) {
  std::fflush(stdout);
  console_flush();
  QTemporaryFile file;
  EXPECT_TRUE(file.open());
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(file.handle(), STDOUT_FILENO);
  fn();
  console_flush();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  file.seek(0);
  return QString::fromUtf8(file.readAll());
}

}  // namespace

TEST(CapabilityProbes, FlagsAreTheSameAtOnceAndOneAfterAnother) {
  const QString timeout = QString::fromUtf8(CAPABILITY_PROBE_TIMEOUT_REASON);
  struct Case {
    const char* name;
    std::vector<Fake> fakes;
    std::vector<bool> flags;
    QStringList reports;
  };
  const std::vector<Case> cases = {
      {"all succeed", {Fake::Succeeds, Fake::Slow, Fake::Succeeds}, {true, true, true}, {"0:", "1:", "2:"}},
      {"one fails", {Fake::Succeeds, Fake::Fails, Fake::Slow}, {true, false, true}, {"0:", "1:missing", "2:"}},
      {"one stalls", {Fake::Stalls, Fake::Succeeds, Fake::Fails}, {false, true, false},
       {"0:" + timeout, "1:", "2:missing"}},
  };
  for (const Case& c : cases) {
    for (ProbeOrder order : {ProbeOrder::AtOnce, ProbeOrder::OneAfterAnother}) {
      auto release = std::make_shared<std::atomic<bool>>(false);
      const ProbeRun r = run_fakes(c.fakes, order, 300, release);
      *release = true;
      EXPECT_EQ(r.flags, c.flags) << c.name;
      EXPECT_EQ(r.reports, c.reports) << c.name;
    }
  }
}

TEST(CapabilityProbes, AtOnceCostsTheSlowestProbeNotTheSum) {
  auto release = std::make_shared<std::atomic<bool>>(true);
  const std::vector<Fake> slow(5, Fake::Slow);
  const ProbeRun at_once = run_fakes(slow, ProbeOrder::AtOnce, 5000, release);
  const ProbeRun serial = run_fakes(slow, ProbeOrder::OneAfterAnother, 5000, release);
  EXPECT_EQ(at_once.flags, serial.flags);
  EXPECT_GE(serial.elapsed_ms, 5 * 60);
  EXPECT_LT(at_once.elapsed_ms, 4 * 60);
}

TEST(CapabilityProbes, StalledProbeEndsUnavailableWithinItsBoundEvenWhenNobodyReads) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  CapabilityFlag flag;
  std::atomic<bool> reported{false};
  CapabilityProbe p;
  p.flag = &flag;
  p.probe = [release] {
    while (!*release) QThread::msleep(5);
    return QString();
  };
  p.report = [&](const QString& e) { reported = e == QString::fromUtf8(CAPABILITY_PROBE_TIMEOUT_REASON); };
  QElapsedTimer t;
  t.start();
  run_capability_probes({p}, ProbeOrder::AtOnce, 200);
  EXPECT_LT(t.elapsed(), 100);  // starting never waits
  while (!reported && t.elapsed() < 3000) QThread::msleep(5);
  EXPECT_TRUE(reported);
  EXPECT_FALSE(flag.is_pending());
  EXPECT_FALSE(flag);
  // A late answer changes nothing.
  *release = true;
  QThread::msleep(50);
  EXPECT_FALSE(flag);
}

TEST(CapabilityProbes, AssignmentSettlesAndWinsOverARunningProbe) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  CapabilityFlag flag;
  CapabilityProbe p;
  p.flag = &flag;
  p.probe = [release] {
    while (!*release) QThread::msleep(2);
    return QString();  // would say available
  };
  run_capability_probes({p}, ProbeOrder::AtOnce, 5000);
  EXPECT_TRUE(flag.is_pending());
  flag = false;
  EXPECT_FALSE(flag.is_pending());
  *release = true;
  QThread::msleep(50);
  EXPECT_FALSE(flag);
}

TEST(CapabilityProbes, ConsoleLinesKeepTheirTexts) {
  std::vector<CapabilityProbe> probes = standard_capability_probes();
  auto report_of = [&](CapabilityFlag* flag) {
    for (const CapabilityProbe& p : probes)
      if (p.flag == flag) return p.report;
    return std::function<void(const QString&)>();
  };
  struct Case {
    CapabilityFlag* flag;
    QString error;
    QString line;  // empty: nothing printed
  };
  const std::vector<Case> cases = {
      {&MULTIMEDIA_AVAILABLE, "x", "QMediaPlayer不可用，音频播放功能可能受限"},
      {&MULTIMEDIA_AVAILABLE, "", ""},
      {&EPUB_SUPPORT, "fz_new_context failed", "EPUB支持不可用，缺少 MuPDF: fz_new_context failed"},
      {&TTS_AVAILABLE, "espeak-ng data missing", "TTS功能不可用，缺少依赖: espeak-ng data missing"},
      {&TTS_AVAILABLE, CAPABILITY_PROBE_TIMEOUT_REASON, QStringLiteral("TTS功能不可用，缺少依赖: ") + CAPABILITY_PROBE_TIMEOUT_REASON},
      {&WINDOWS_OCR_AVAILABLE, "", "✅ 本地 OCR (tesseract) 可用"},
      {&WINDOWS_OCR_AVAILABLE, "no language", " Windows.Media.Ocr 不可用: no language"},
      {&SCREENSHOT_AVAILABLE, "no screen", "截图功能不可用，缺少依赖: no screen"},
  };
  for (const Case& c : cases) {
    auto report = report_of(c.flag);
    ASSERT_TRUE(report);
    const QString out = captured_stdout([&] { report(c.error); });
    EXPECT_EQ(out.trimmed(), c.line.trimmed()) << qPrintable(c.line);
    if (!c.line.isEmpty()) EXPECT_TRUE(out.startsWith(c.line)) << qPrintable(out);
  }
  // The web engine probe prints nothing either way.
  for (const CapabilityProbe& p : probes)
    if (p.flag == &WEBVIEW2_AVAILABLE) EXPECT_FALSE(p.report);
}
