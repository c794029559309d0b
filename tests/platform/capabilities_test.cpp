// Capability probes: at once or one after the other give the same flags; a probe that has not
// answered is "not known yet", never "missing"; only an answer settles a flag; the console
// lines keep their texts; the local OCR probe looks at the language data without loading it.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "core/console.h"
#include "platform/capabilities.h"
#include "platform/local_ocr_engine.h"
#include "support/test_support.h"

namespace {

// Drives capability flags with scripted probes whose timing the test controls, then checks the
// settled state, the report and where an answer is delivered. A probe returns an error text: an
// empty one settles its flag as present, any other as missing. Stalling probes poll a shared
// atomic, so a test can look at a flag before the answer, then set the atomic and look again.
// Flags are handed over as raw pointers, so a flag has to stay alive while its probe can still
// settle it. The last two tests use the real language data check and the real console reports.
enum class Fake { Succeeds, Fails, Slow, Stalls };

// States stand in the order of the fakes; reports are sorted because probes running at once finish
// in no fixed order.
struct ProbeRun {
  std::vector<CapabilityState> states;
  QStringList reports;  // "index:error", sorted
};

// Runs fake probes. A stalling probe answers "missing" once `release` is set.
ProbeRun run_fakes(const std::vector<Fake>& fakes, ProbeOrder order, std::shared_ptr<std::atomic<bool>> release,
                   std::vector<std::unique_ptr<CapabilityFlag>>* keep) {
  // Shared ownership, because a stalling probe reports after run_fakes has returned; references to
  // locals would dangle by then.
  auto mutex = std::make_shared<std::mutex>();
  auto reports = std::make_shared<QStringList>();
  std::vector<CapabilityProbe> probes;
  for (size_t i = 0; i < fakes.size(); ++i) {
    // Each flag has its own heap block, so the pointer given to the probe stays valid while the
    // vector grows and after this function returns.
    keep->push_back(std::make_unique<CapabilityFlag>());
    const Fake f = fakes[i];
    CapabilityProbe p;
    p.flag = keep->back().get();
    p.probe = [f, release]() -> QString {
      switch (f) {
        case Fake::Succeeds: return QString();
        case Fake::Fails: return QStringLiteral("missing");
        // Long enough to answer after its quick neighbours, so settling order differs from index
        // order.
        case Fake::Slow: QThread::msleep(60); return QString();
        case Fake::Stalls:
          while (!*release) QThread::msleep(2);
          return QStringLiteral("missing");
      }
      // No enumerator gets here; it gives the lambda a return value on the path past the switch.
      return QString();
    };
    // Probes running at once may report at once, and QStringList has no locking of its own.
    // Success at index 0 is stored as "0:", a failure at index 1 as "1:missing".
    p.report = [i, mutex, reports](const QString& e) {
      std::lock_guard<std::mutex> lock(*mutex);
      reports->append(QStringLiteral("%1:%2").arg(i).arg(e));
    };
    probes.push_back(p);
  }
  if (order == ProbeOrder::OneAfterAnother) {
    // A stalling probe would hold up the rest for good: it runs at once, after them.
    std::vector<CapabilityProbe> serial, stalling;
    // For {Stalls, Succeeds, Fails} this gives stalling = [0] and serial = [1, 2]. The report
    // closures keep the original index, so the split does not renumber them.
    for (size_t i = 0; i < probes.size(); ++i) (fakes[i] == Fake::Stalls ? stalling : serial).push_back(probes[i]);
    run_capability_probes(serial, ProbeOrder::OneAfterAnother);
    run_capability_probes(stalling, ProbeOrder::AtOnce);
  } else {
    run_capability_probes(probes, ProbeOrder::AtOnce);
  }
  ProbeRun out;
  for (size_t i = 0; i < fakes.size(); ++i) {
    // A stalling probe is released only after this function returns, so waiting for it here would
    // use up the whole timeout and fail.
    if (fakes[i] != Fake::Stalls) {
      EXPECT_TRUE((*keep)[i]->wait_known(30000));
    }
  }
  // A report follows the moment its flag settles.
  const int answered = static_cast<int>(std::count_if(fakes.begin(), fakes.end(), [](Fake f) { return f != Fake::Stalls; }));
  // With one stalling fake out of three this waits for two reports. The lock is taken afresh on
  // each check, so the probes can append in between.
  EXPECT_TRUE(pump_until([&] {
    std::lock_guard<std::mutex> lock(*mutex);
    return reports->size() >= answered;
  }, 30000));
  for (auto& f : *keep) out.states.push_back(f->state());
  std::lock_guard<std::mutex> lock(*mutex);
  out.reports = *reports;
  // The sort is by text, which matches index order only for up to ten fakes: "10:" would come
  // before "2:".
  out.reports.sort();
  return out;
}

// What a function prints on standard output.
QString captured_stdout(const std::function<void()>& fn) {
  // Text still buffered from earlier would otherwise be written into the capture file.
  std::fflush(stdout);
  console_flush();
  QTemporaryFile file;
  EXPECT_TRUE(file.open());
  // Keeps the real standard output open under a second descriptor, so it can be put back
  // afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(file.handle(), STDOUT_FILENO);
  fn();
  // Must come before the descriptor is restored, or what fn printed would go to the real output
  // and be missing from the result.
  console_flush();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // The duplicated descriptor shares its offset with the file, so the writes have left it at the
  // end.
  file.seek(0);
  return QString::fromUtf8(file.readAll());
}

constexpr CapabilityState kNotKnown = CapabilityState::NotKnownYet;
constexpr CapabilityState kPresent = CapabilityState::Present;
constexpr CapabilityState kMissing = CapabilityState::Missing;

}  // namespace

TEST(CapabilityProbes, FlagsAreTheSameAtOnceAndOneAfterAnother) {
  struct Case {
    const char* name;
    std::vector<Fake> fakes;
    std::vector<CapabilityState> states;
    QStringList reports;
  };
  const std::vector<Case> cases = {
      {"all succeed", {Fake::Succeeds, Fake::Slow, Fake::Succeeds}, {kPresent, kPresent, kPresent}, {"0:", "1:", "2:"}},
      {"one fails", {Fake::Succeeds, Fake::Fails, Fake::Slow}, {kPresent, kMissing, kPresent}, {"0:", "1:missing", "2:"}},
      // Not answered yet: not known, and no console line until it answers.
      {"one stalls", {Fake::Stalls, Fake::Succeeds, Fake::Fails}, {kNotKnown, kPresent, kMissing}, {"1:", "2:missing"}},
  };
  for (const Case& c : cases) {
    for (ProbeOrder order : {ProbeOrder::AtOnce, ProbeOrder::OneAfterAnother}) {
      // Fresh for each run: a release already set would let the next stalling probe answer at
      // once.
      auto release = std::make_shared<std::atomic<bool>>(false);
      std::vector<std::unique_ptr<CapabilityFlag>> flags;
      const ProbeRun r = run_fakes(c.fakes, order, release, &flags);
      EXPECT_EQ(r.states, c.states) << c.name;
      EXPECT_EQ(r.reports, c.reports) << c.name;
      *release = true;
      // Waits for the released stalling probe too, before the flags its thread points to are
      // destroyed.
      for (auto& f : flags) EXPECT_TRUE(f->wait_known(30000)) << c.name;
    }
  }
}

TEST(CapabilityProbes, AtOnceRunsEveryProbeAtTheSameTime) {
  // Each probe answers only once all of them run: one after the other they never would.
  constexpr int N = 5;
  // The barrier tests arrived, which only grows. Testing running instead could hang: the first
  // probe through lowers it to 4, and the others would wait for a 5 that is gone.
  std::atomic<int> running{0}, most{0}, arrived{0};
  std::atomic<bool> give_up{false};
  auto probes_for = [&](std::vector<std::unique_ptr<CapabilityFlag>>& flags, bool barrier) {
    std::vector<CapabilityProbe> probes;
    for (int i = 0; i < N; ++i) {
      flags.push_back(std::make_unique<CapabilityFlag>());
      CapabilityProbe p;
      p.flag = flags.back().get();
      // barrier is copied because the parameter no longer exists when the probe runs; the counters
      // are references and outlive the probes.
      p.probe = [&, barrier]() -> QString {
        const int now = ++running;
        ++arrived;
        int seen = most.load();
        // Raises the peak without losing a higher one. With now = 3 and seen = 2 it swaps only if
        // the peak is still 2; on failure seen is reloaded, and the loop ends once it is 3 or
        // more.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        while (barrier && arrived.load() < N && !give_up) QThread::msleep(1);
        --running;
        return QString();
      };
      probes.push_back(p);
    }
    return probes;
  };
  std::vector<std::unique_ptr<CapabilityFlag>> at_once;
  run_capability_probes(probes_for(at_once, true), ProbeOrder::AtOnce);
  bool all = true;
  // The wait stands first in the condition, so every flag is waited for even after one has failed.
  for (auto& f : at_once) all = f->wait_known(60000) && all;
  // Lets probes out of the barrier if fewer than N ever ran together; otherwise they would loop
  // for good.
  give_up = true;
  EXPECT_TRUE(all);
  EXPECT_EQ(most.load(), N);

  // running is already back at 0, since each probe lowers it before returning its answer, so only
  // the peak needs a reset.
  most = 0;
  std::vector<std::unique_ptr<CapabilityFlag>> serial;
  run_capability_probes(probes_for(serial, false), ProbeOrder::OneAfterAnother);
  // No wait here: in serial order the answers are in when the call returns.
  for (auto& f : serial) EXPECT_EQ(f->state(), kPresent);
  EXPECT_EQ(most.load(), 1);
}

TEST(CapabilityProbes, UnansweredProbeIsNotKnownYetNeverMissing) {
  // Before, a probe that had not answered within 5 s switched its facility off for the session.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // A plain string shared between threads: it is written before the atomic release is set and read
  // after that is seen, which orders the two accesses.
  auto answer = std::make_shared<QString>();
  CapabilityFlag flag;
  QStringList reports;
  std::mutex reports_mutex;
  CapabilityProbe p;
  p.flag = &flag;
  p.probe = [release, answer] {
    while (!*release) QThread::msleep(2);
    return *answer;
  };
  p.report = [&](const QString& e) {
    std::lock_guard<std::mutex> lock(reports_mutex);
    reports << e;
  };
  run_capability_probes({p}, ProbeOrder::AtOnce);
  EXPECT_EQ(flag.state(), kNotKnown);
  EXPECT_TRUE(flag.is_pending());
  // The GUI thread does not wait: not known counts as present there.
  EXPECT_TRUE(flag);
  EXPECT_FALSE(flag.wait_known(0));

  // Off the GUI thread a use waits for the answer, here "missing".
  std::atomic<bool> reading{false};
  // -1 means nothing read yet, so a reader that stored no result cannot pass for one that saw
  // "missing".
  std::atomic<int> seen{-1};
  std::thread reader([&] {
    reading = true;
    seen = flag.value() ? 1 : 0;
  });
  while (!reading) QThread::msleep(1);
  *answer = QStringLiteral("no language data");
  *release = true;
  reader.join();
  EXPECT_EQ(seen.load(), 0);
  EXPECT_EQ(flag.state(), kMissing);
  // The probe's thread reports just after it settles the flag.
  const auto reported = [&] {
    std::lock_guard<std::mutex> lock(reports_mutex);
    return !reports.isEmpty();
  };
  // The lambda locks the mutex itself, so the lock for the final comparison may only be taken
  // after this loop; std::mutex cannot be locked twice by one thread.
  for (int i = 0; i < 5000 && !reported(); ++i) QThread::msleep(1);
  std::lock_guard<std::mutex> lock(reports_mutex);
  EXPECT_EQ(reports, QStringList{"no language data"});
}

TEST(CapabilityProbes, WhenKnownRunsOnTheGuiThreadOnceTheProbeAnswers) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  CapabilityFlag flag;
  CapabilityProbe p;
  p.flag = &flag;
  p.probe = [release] {
    while (!*release) QThread::msleep(2);
    return QStringLiteral("missing");
  };
  run_capability_probes({p}, ProbeOrder::AtOnce);
  QObject context;
  // On the heap so that it can be deleted before the answer; a callback bound to a dead context
  // must be dropped.
  auto* gone = new QObject();
  std::optional<bool> answered;
  bool on_gui = false, gone_called = false;
  flag.when_known(&context, [&](bool present) {
    answered = present;
    on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
  });
  flag.when_known(gone, [&](bool) { gone_called = true; });
  delete gone;
  QCoreApplication::processEvents();
  EXPECT_FALSE(answered.has_value());
  *release = true;
  ASSERT_TRUE(pump_until([&] { return answered.has_value(); }, 30000));
  EXPECT_EQ(answered, std::optional<bool>(false));
  EXPECT_TRUE(on_gui);
  // Asked after the answer, it still comes through the event loop.
  std::optional<bool> later;
  flag.when_known(&context, [&](bool present) { later = present; });
  // Even a known answer is not delivered inside the when_known call, so callers can rely on the
  // same order in both cases.
  EXPECT_FALSE(later.has_value());
  ASSERT_TRUE(pump_until([&] { return later.has_value(); }));
  EXPECT_EQ(later, std::optional<bool>(false));
  EXPECT_FALSE(gone_called);
}

TEST(CapabilityProbes, AssignmentSettlesAndWinsOverARunningProbe) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  CapabilityFlag flag;
  CapabilityProbe p;
  p.flag = &flag;
  std::atomic<bool> answered{false};
  p.probe = [release, &answered] {
    while (!*release) QThread::msleep(2);
    answered = true;
    return QString();  // would say available
  };
  run_capability_probes({p}, ProbeOrder::AtOnce);
  EXPECT_TRUE(flag.is_pending());
  flag = false;
  EXPECT_FALSE(flag.is_pending());
  *release = true;
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  EXPECT_FALSE(flag);
}

// A start with more urgent work holds its probes: their flags are "not known yet" from the
// start (never "missing"), and the probes run only when started, once.
TEST(CapabilityProbes, HeldProbesWaitUntilStartedAndAnswerOnce) {
  std::atomic<int> runs{0};
  CapabilityFlag present, missing, assigned;
  // The answer is copied into each probe, while the run counter is shared by reference across all
  // three.
  auto probe = [&runs](QString answer) {
    return [&runs, answer] {
      ++runs;
      return answer;
    };
  };
  CapabilityProbe a{&present, probe(QString()), {}};
  CapabilityProbe b{&missing, probe(QStringLiteral("not installed")), {}};
  CapabilityProbe c{&assigned, probe(QString()), {}};
  hold_capability_probes({a, b, c});
  for (const CapabilityFlag* f : {&present, &missing, &assigned}) EXPECT_EQ(f->state(), kNotKnown);
  EXPECT_TRUE(missing) << "on the GUI thread a held facility counts as present";
  assigned = false;  // settled meanwhile: the held probe's answer is dropped
  QThread::msleep(50);
  QCoreApplication::processEvents();
  EXPECT_EQ(runs.load(), 0);

  start_held_capability_probes();
  ASSERT_TRUE(pump_until([&] { return !present.is_pending() && !missing.is_pending(); }, 30000));
  // The assigned flag is no longer pending, so only the counter shows that its probe has run as
  // well.
  ASSERT_TRUE(pump_until([&] { return runs.load() == 3; }, 30000));
  EXPECT_EQ(present.state(), kPresent);
  EXPECT_EQ(missing.state(), kMissing);
  EXPECT_EQ(assigned.state(), kMissing);
  // The first start used up the held list, so a second one must leave the count at 3; the pause
  // gives a stray run time to show.
  start_held_capability_probes();
  QThread::msleep(50);
  EXPECT_EQ(runs.load(), 3);
}

TEST(CapabilityProbes, LocalOcrProbeReadsTheLanguageDataWithoutLoadingIt) {
  const QString dir = make_test_dir(QStringLiteral("tessdata"));
  const QString real = QStringLiteral("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata");
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile f(dir + "/" + name + ".traineddata");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  QFile source(real);
  ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << "tesseract-ocr-eng is installed by the set-up";
  const QByteArray eng = source.readAll();
  write(QStringLiteral("eng"), eng);
  write(QStringLiteral("empty"), QByteArray());
  write(QStringLiteral("text"), QByteArray("this is not language data, only some text that is long enough"));
  write(QStringLiteral("cut"), eng.left(100));  // the table names entries past its end
  struct Case {
    const char* languages;
    bool ok;
  };
  // Each language in a "+" list needs usable data: "eng+fra" fails for want of fra although eng is
  // good. An empty list is a problem too.
  const std::vector<Case> cases = {
      {"eng", true}, {"", false}, {"fra", false}, {"empty", false}, {"text", false}, {"cut", false}, {"eng+fra", false},
  };
  for (const Case& c : cases) {
    const QString problem = local_ocr_data_problem(dir, QString::fromLatin1(c.languages));
    EXPECT_EQ(problem.isEmpty(), c.ok) << c.languages << ": " << problem.toStdString();
  }
  // The machine's own data, as the start-up probe sees it.
  EXPECT_EQ(probe_local_ocr(), QString());
}

TEST(CapabilityProbes, ConsoleLinesKeepTheirTexts) {
  std::vector<CapabilityProbe> probes = standard_capability_probes();
  // Looks a report up by the address of its flag. An unknown flag gives an empty function, which
  // the ASSERT_TRUE below catches before it is called.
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
  // Reports are called directly with made-up errors, so no probe runs. The OCR flag prints on
  // success as well as on failure, while the multimedia flag is silent on success.
  const std::vector<Case> cases = {
      {&MULTIMEDIA_AVAILABLE, "x", "QMediaPlayer不可用，音频播放功能可能受限"},
      {&MULTIMEDIA_AVAILABLE, "", ""},
      {&EPUB_SUPPORT, "fz_new_context failed", "EPUB支持不可用，缺少 MuPDF: fz_new_context failed"},
      {&TTS_AVAILABLE, "espeak-ng data missing", "TTS功能不可用，缺少依赖: espeak-ng data missing"},
      {&WINDOWS_OCR_AVAILABLE, "", "✅ 本地 OCR (tesseract) 可用"},
      {&WINDOWS_OCR_AVAILABLE, "no language", " Windows.Media.Ocr 不可用: no language"},
      {&SCREENSHOT_AVAILABLE, "no screen", "截图功能不可用，缺少依赖: no screen"},
  };
  for (const Case& c : cases) {
    auto report = report_of(c.flag);
    ASSERT_TRUE(report);
    const QString out = captured_stdout([&] { report(c.error); });
    EXPECT_EQ(out.trimmed(), c.line.trimmed()) << qPrintable(c.line);
    if (!c.line.isEmpty()) {
      // The comparison above trims both sides to ignore the line end; this one also checks leading
      // blanks, such as the space before "Windows.Media.Ocr".
      EXPECT_TRUE(out.startsWith(c.line)) << qPrintable(out);
    }
  }
  // The web engine probe prints nothing either way.
  for (const CapabilityProbe& p : probes) {
    if (p.flag == &WEBVIEW2_AVAILABLE) {
      EXPECT_FALSE(p.report);
    }
  }
}
