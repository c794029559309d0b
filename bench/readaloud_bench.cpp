// Read-aloud latency in the real window: readaloud_bench FILE [--page N]. From pressing play to
// the first audio of a text page with a cold and a warm audio cache, and the gap between the
// end of one page's audio and the start of the next with the look-ahead off (and, for
// comparison, on). The start of the audio is read from the player's own clock: the window's
// work after it (the view, the highlight) is told apart as "back", when the event loop runs again.
// Last line: cold_ms=N warm_ms=N gap_ms=N.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <memory>

#include "bench_prompts.h"
#include "core/pdf_document.h"
#include "platform/capabilities.h"
#include "readaloud/playback_rules.h"
#include "readaloud/readaloud_controller.h"
#include "readaloud/tts_system.h"
#include "shell/custom_tab_widget.h"
#include "shell/pdf_viewer.h"
#include "view/pdf_page_widget.h"

namespace {

// Runs the event loop until `pred` holds (checked every millisecond or so); false at the bound.
// The GUI thread sleeps between events, as in the program: a loop that spun here made it a
// busy thread to the scheduler, which then let it wait for a CPU behind every other busy one.
bool run_until(const std::function<bool()>& pred, int bound_ms, QElapsedTimer* clock = nullptr) {
  QElapsedTimer t;
  t.start();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.start(1);
  while (!pred()) {
    if (t.elapsed() > bound_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  if (clock) clock->restart();
  return true;
}

bool playing_file(TTSSystem* tts, const QString& part) {
  return tts && tts->is_playing && tts->current_audio_file.contains(part);
}

// When the audio now playing began, on `t`'s clock: the player counts from its start.
qint64 audio_began(const QElapsedTimer& t, TTSSystem* tts) {
  return std::max<qint64>(0, t.elapsed() - tts->playback_position_ms());
}

// Scheduler figures, in ms: time on a CPU and time runnable but waiting for one, of the
// calling thread or summed over the process's threads (from /proc's schedstat).
struct SchedTimes {
  double on_cpu_ms = 0;
  double waiting_ms = 0;
  SchedTimes operator-(const SchedTimes& o) const { return {on_cpu_ms - o.on_cpu_ms, waiting_ms - o.waiting_ms}; }
};

bool add_schedstat(const QString& path, SchedTimes* t) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QList<QByteArray> parts = f.readAll().simplified().split(' ');
  if (parts.size() < 2) return false;
  t->on_cpu_ms += parts[0].toDouble() / 1e6;
  t->waiting_ms += parts[1].toDouble() / 1e6;
  return true;
}

SchedTimes gui_thread_times() {
  SchedTimes t;
  add_schedstat(QStringLiteral("/proc/thread-self/schedstat"), &t);
  return t;
}

// Threads that ended meanwhile drop out of the sum; the figure is a floor.
SchedTimes process_times() {
  SchedTimes t;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    add_schedstat(tasks.filePath(tid + QStringLiteral("/schedstat")), &t);
  return t;
}

QString describe(const char* what, const SchedTimes& gui, const SchedTimes& all) {
  return QString::asprintf("%s: GUI thread on a CPU %.1f ms, waiting for one %.1f ms; all threads on a CPU %.1f ms, "
                           "waiting %.1f ms",
                           what, gui.on_cpu_ms, gui.waiting_ms, all.on_cpu_ms, all.waiting_ms);
}

}  // namespace

int main(int argc, char** argv) {
  QString path;
  int page = 10;
  for (int i = 1; i < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    if (a == QLatin1String("--page") && i + 1 < argc) {
      page = QString::fromLocal8Bit(argv[++i]).toInt();
    } else {
      path = a;
    }
  }
  if (path.isEmpty()) {
    std::fprintf(stderr, "usage: readaloud_bench FILE [--page N]\n");
    return 2;
  }
  // A private home and temporary folder: the audio cache starts empty.
  char tmpl[] = "/tmp/olven-readaloud-bench-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) return 1;
  QDir().mkpath(QString::fromLocal8Bit(root) + "/home");
  ::setenv("HOME", (std::string(root) + "/home").c_str(), 1);
  ::setenv("TMPDIR", root, 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);

  QApplication app(argc, argv);
  detect_capabilities();
  wait_for_capabilities();
  if (!TTS_AVAILABLE) {
    std::fprintf(stderr, "speech is not available here\n");
    return 1;
  }

  int rc = 0;
  {
    // A box (the end of the document, a failure) is printed, never waited on: nobody clicks.
    PrintedPrompts prompts;
    PDFViewer w;
    w.use_prompts(prompts);
    auto doc = std::make_shared<PDFDocument>(QFileInfo(path).absoluteFilePath());
    if (!doc->load_pdf()) {
      std::fprintf(stderr, "cannot open %s\n", argv[1]);
      return 1;
    }
    auto* widget = new PDFPageWidget(doc, &w);
    w.tabs()->setCurrentIndex(w.tabs()->addTab(widget, doc->filename));
    w.resize(1480, 900);
    w.show();
    QCoreApplication::processEvents();
    ReadAloudController& c = w.readaloud_controller();
    // The look-ahead's start can be held back; everything else runs as in the program.
    bool lookahead = false;
    c.set_scheduler([&](int ms, std::function<void()> fn) {
      if (ms == TTS_PRECACHE_START_DELAY_MS && !lookahead) return;
      QTimer::singleShot(ms, &c, std::move(fn));
    });
    TTSSystem* tts = w.tts_system();
    // The device opens on a job at the first press; opened here first, so that the cold
    // figure is the page's own and the device's share is printed beside it.
    {
      QElapsedTimer open_clock;
      open_clock.start();
      std::optional<TTSOutputAnswer> opened;
      QObject context;
      tts->when_output_ready(&context, [&](const TTSOutputAnswer& a) { opened = a; });
      if (!run_until([&] { return opened.has_value(); }, 60000) || !opened->is_open()) {
        std::fprintf(stderr, "no output device: %s\n", opened ? qPrintable(opened->detail) : "no answer");
        return 1;
      }
      std::printf("device: opened on a job in %lld ms\n", static_cast<long long>(open_clock.elapsed()));
    }
    const QString flag = [](int p) { return QStringLiteral("_p%1_").arg(p + 1); }(page);
    const QString next_flag = QStringLiteral("_p%1_").arg(page + 2);
    std::printf("page=%d text_chars=%d\n", page + 1, int(c.page_speech_text(widget, page).text().size()));

    // Cold: nothing cached.
    widget->go_to_page(PageIndex(page));
    QElapsedTimer t;
    t.start();
    c.toggle_tts_playback();
    if (!run_until([&] { return playing_file(tts, flag); }, 600000)) return 1;
    const qint64 cold_back = t.elapsed();
    const qint64 cold = audio_began(t, tts);
    std::printf("cold: first audio after %lld ms, back %lld ms (page audio %lld ms)\n", static_cast<long long>(cold),
                static_cast<long long>(cold_back), static_cast<long long>(c.audio_duration_ms()));

    // The gap, look-ahead off: the audio is moved close to its end, then from the moment the
    // player stops to the moment the next page's audio plays.
    auto measure_gap = [&](const QString& from_flag, const QString& to_flag) -> qint64 {
      if (!run_until([&] { return c.audio_duration_ms() > 0; }, 10000)) return -1;
      // A page is heard while it is synthesised, and its length is an estimate until then;
      // the synthesis ends long before a real page's audio does.
      if (!run_until([&] { return !tts->live_progress(tts->current_audio_file).value_or(TTSLiveProgress()).running; },
                     600000))
        return -1;
      QElapsedTimer settle;
      settle.start();
      run_until([&] { return settle.elapsed() > 2 * TTS_PROGRESS_TICK_MS; }, 1000);
      // A player that has only just started may not take a seek yet: again until it has.
      const qint64 target = std::max<qint64>(0, c.audio_duration_ms() - 1500);
      for (int tries = 0; tries < 50 && tts->playback_position_ms() < target - 1000; ++tries) {
        tts->seek_audio(target);
        QElapsedTimer wait;
        wait.start();
        run_until([&] { return wait.elapsed() > 100; }, 1000);
      }
      if (tts->playback_position_ms() < target - 1000) {
        std::printf("the player did not take the seek\n");
        return -1;
      }
      // The gap runs from the end of the page's audio, projected from the last look at its
      // player (the next page may start in the very turn that sees the end), to the moment
      // the next page's audio began.
      QElapsedTimer clock;
      clock.start();
      qint64 projected_end = -1;
      SchedTimes gui0, all0;
      const bool ended = run_until(
          [&] {
            if (!playing_file(tts, from_flag) || !tts->is_audio_busy()) return true;
            const qint64 left = std::max<qint64>(0, c.audio_duration_ms() - tts->playback_position_ms());
            projected_end = clock.elapsed() + left;
            if (left < 50) gui0 = gui_thread_times(), all0 = process_times();
            return false;
          },
          20000);
      if (!ended || projected_end < 0) {
        std::printf("the audio did not end after the seek\n");
        return -1;
      }
      if (!run_until([&] { return playing_file(tts, to_flag); }, 600000)) return -1;
      const qint64 ms = std::max<qint64>(0, audio_began(clock, tts) - projected_end);
      std::printf("%s\n", qPrintable(describe("  gap", gui_thread_times() - gui0, process_times() - all0)));
      return ms;
    };
    const qint64 gap_off = measure_gap(flag, next_flag);
    std::printf("gap, look-ahead off: %lld ms\n", static_cast<long long>(gap_off));
    c.stop_tts_playback();

    // Warm: the same page again, from the cache.
    widget->go_to_page(PageIndex(page));
    const SchedTimes warm_gui0 = gui_thread_times(), warm_all0 = process_times();
    t.restart();
    c.toggle_tts_playback();
    if (!run_until([&] { return playing_file(tts, flag); }, 60000)) return 1;
    const qint64 warm_back = t.elapsed();
    const qint64 warm = audio_began(t, tts);
    std::printf("%s\n", qPrintable(describe("  warm", gui_thread_times() - warm_gui0, process_times() - warm_all0)));
    std::printf("warm: first audio after %lld ms, back %lld ms\n", static_cast<long long>(warm),
                static_cast<long long>(warm_back));
    c.stop_tts_playback();

    // For comparison, the look-ahead on: two pages further on, the next one made meanwhile.
    lookahead = true;
    widget->go_to_page(PageIndex(page + 2));
    c.toggle_tts_playback();
    const QString far_flag = QStringLiteral("_p%1_").arg(page + 3);
    const QString far_next = QStringLiteral("_p%1_").arg(page + 4);
    qint64 gap_on = -1;
    if (run_until([&] { return playing_file(tts, far_flag); }, 600000)) {
      // The next page's audio is in the cache before the end is brought near.
      QElapsedTimer settle;
      settle.start();
      run_until([&] { return settle.elapsed() > 200; }, 1000);
      run_until([&] { return tts->running_syntheses() == 0; }, 600000);
      gap_on = measure_gap(far_flag, far_next);
    }
    std::printf("gap, look-ahead on: %lld ms\n", static_cast<long long>(gap_on));
    c.stop_tts_playback();
    w.close();
    if (gap_off < 0) rc = 1;
    std::printf("cold_ms=%lld warm_ms=%lld gap_ms=%lld\n", static_cast<long long>(cold), static_cast<long long>(warm),
                static_cast<long long>(gap_off));
  }
  QDir(QString::fromLocal8Bit(root)).removeRecursively();
  return rc;
}
