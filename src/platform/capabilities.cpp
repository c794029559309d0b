// Capability probes: each on a job of its own; a flag is "not known yet" until its probe answers.
#include "platform/capabilities.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLibraryInfo>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

extern "C" {
#include <mupdf/fitz.h>
}

#include "core/console.h"
#include "core/job_runner.h"
#include "platform/capability_flag_state.h"
#include "platform/library_loading.h"
#include "platform/local_ocr_engine.h"
#include "platform/local_speech_engine.h"
#include "platform/qt_media_player.h"
#include "platform/screen_capture.h"

QString probe_multimedia() { return qt_multimedia_probe(); }

QString probe_webengine() {
  const QByteArray env = qgetenv("QTWEBENGINEPROCESS_PATH");
  if (!env.isEmpty()) return QFileInfo::exists(QString::fromLocal8Bit(env)) ? QString() : QStringLiteral("QtWebEngineProcess missing");
  const QString exe = QLibraryInfo::location(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
  return QFileInfo::exists(exe) ? QString() : QStringLiteral("QtWebEngineProcess missing: ") + exe;
}

QString probe_mupdf() {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
  if (!ctx) return QStringLiteral("fz_new_context failed");
  fz_drop_context(ctx);
  return QString();
}

QString probe_tts() { return local_speech_probe(); }

QString probe_local_ocr() { return local_ocr_probe(); }

QString probe_screenshot() {
  if (!QGuiApplication::instance() || !QGuiApplication::primaryScreen()) return QStringLiteral("no screen");
  if (!screen_capture_possible())
    return QStringLiteral("this session (%1) does not let programs read the screen").arg(QGuiApplication::platformName());
  return QString();
}

namespace {

std::atomic<int> g_probe_delay_ms{0};

// Marks a flag pending; returns the generation its answer must carry.
quint64 _begin(const std::shared_ptr<CapabilityFlag::State>& st) {
  std::lock_guard<std::mutex> lock(st->mutex);
  st->pending = true;
  return ++st->generation;
}

// Settles a flag with a probe's answer unless it was settled meanwhile; true when it did.
bool _settle(const std::shared_ptr<CapabilityFlag::State>& st, quint64 generation, bool value) {
  CapabilityWaiters waiters;
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    if (!st->pending || st->generation != generation) return false;
    waiters = st->settle_locked(value);
  }
  st->known_cv.notify_all();
  post_capability_known(std::move(waiters), value);
  return true;
}

// Runs one probe on a job of its own (or here), for the generation _begin gave its flag. The
// flag stays "not known yet" until the probe answers, however long that takes under load.
void _run_probe(const CapabilityProbe& p, quint64 gen) {
  auto st = p.flag->_state();
  auto answer = [st, gen, probe = p.probe, report = p.report] {
    QString error;
    try {
      // Probes open the engines' libraries (and the media stack its plugins).
      const LibraryLoadScope loading;
      error = probe ? probe() : QString();
    } catch (...) {
      error = QStringLiteral("probe failed");
    }
    if (_settle(st, gen, error.isEmpty()) && report) report(error);
  };
  JobRunner& runner = JobRunner::instance();
  if (p.on_calling_thread || runner.is_shut_down()) {
    answer();
    return;
  }
  JobHandlers<int> handlers;
  // No thread for it: the probe runs on the GUI thread instead of never.
  handlers.failed = [answer](JobId, const JobFailure& f) {
    if (f.kind == JobFailureKind::CouldNotStart) answer();
  };
  const JobId id = runner.start<int>(
      JobKind::Other, QCoreApplication::instance(),
      [answer](JobContext&) {
        if (const int delay = g_probe_delay_ms.load()) QThread::msleep(static_cast<unsigned long>(delay));
        answer();
        return 0;
      },
      std::move(handlers));
  runner.abandon_at_exit(id);
}

void _start_probe(const CapabilityProbe& p) { _run_probe(p, _begin(p.flag->_state())); }

std::vector<CapabilityFlag*> g_started_flags;
std::mutex g_started_mutex;

struct HeldProbe {
  CapabilityProbe probe;
  quint64 generation;
};
std::vector<HeldProbe> g_held_probes;
std::mutex g_held_mutex;

}  // namespace

void run_capability_probes(const std::vector<CapabilityProbe>& probes, ProbeOrder order) {
  for (const CapabilityProbe& p : probes) {
    if (!p.flag) continue;
    _start_probe(p);
    if (order == ProbeOrder::OneAfterAnother)
      while (!p.flag->wait_known(60000)) {
      }
  }
}

void hold_capability_probes(const std::vector<CapabilityProbe>& probes) {
  std::lock_guard<std::mutex> lock(g_held_mutex);
  for (const CapabilityProbe& p : probes)
    if (p.flag) g_held_probes.push_back({p, _begin(p.flag->_state())});
}

void start_held_capability_probes() {
  std::vector<HeldProbe> held;
  {
    std::lock_guard<std::mutex> lock(g_held_mutex);
    held.swap(g_held_probes);
  }
  for (const HeldProbe& h : held) _run_probe(h.probe, h.generation);
}

void set_capability_probe_delay_for_test(int ms) { g_probe_delay_ms.store(std::max(0, ms)); }

std::vector<CapabilityProbe> standard_capability_probes() {
  std::vector<CapabilityProbe> probes;
  probes.push_back({&MULTIMEDIA_AVAILABLE, probe_multimedia, [](const QString& e) {
                      if (!e.isEmpty()) console_print(QStringLiteral("QMediaPlayer不可用，音频播放功能可能受限"));
                    }});
  // A file look-up and a MuPDF context: settled before the window, so the opening road and
  // the side panel never meet them unsettled.
  probes.push_back({&WEBVIEW2_AVAILABLE, probe_webengine, {}, true});
  probes.push_back({&EPUB_SUPPORT, probe_mupdf,
                    [](const QString& e) {
                      if (!e.isEmpty()) console_print(QStringLiteral("EPUB支持不可用，缺少 MuPDF: %1").arg(e));
                    },
                    true});
  probes.push_back({&TTS_AVAILABLE, probe_tts, [](const QString& e) {
                      if (!e.isEmpty()) console_print(QStringLiteral("TTS功能不可用，缺少依赖: %1").arg(e));
                    }});
  // The local engine is probed only where OCR as a whole is available; Qt Network and QImage
  // are linked into the program, so it is.
  probes.push_back({&WINDOWS_OCR_AVAILABLE, probe_local_ocr, [](const QString& e) {
                      if (e.isEmpty()) {
                        console_print(QStringLiteral("✅ 本地 OCR (tesseract) 可用"));
                        const QString orientation = local_ocr_orientation_probe();
                        if (!orientation.isEmpty())
                          console_print(QStringLiteral(" OCR 页面方向检测不可用（转向的页面按原样识别）: %1").arg(orientation));
                      } else {
                        console_print(QStringLiteral(" Windows.Media.Ocr 不可用: %1").arg(e));
                      }
                    }});
  probes.push_back({&SCREENSHOT_AVAILABLE, probe_screenshot,
                    [](const QString& e) {
                      if (!e.isEmpty()) console_print(QStringLiteral("截图功能不可用，缺少依赖: %1").arg(e));
                    },
                    true});
  return probes;
}

void detect_capabilities(ProbeStart start) {
  static std::once_flag once;
  std::call_once(once, [start] {
    OCR_AVAILABLE = true;
    std::vector<CapabilityProbe> probes = standard_capability_probes();
    {
      std::lock_guard<std::mutex> lock(g_started_mutex);
      for (const CapabilityProbe& p : probes) g_started_flags.push_back(p.flag);
    }
    if (start == ProbeStart::Now) {
      run_capability_probes(probes, ProbeOrder::AtOnce);
      return;
    }
    std::vector<CapabilityProbe> quick, later;
    for (const CapabilityProbe& p : probes) (p.on_calling_thread ? quick : later).push_back(p);
    run_capability_probes(quick, ProbeOrder::AtOnce);
    hold_capability_probes(later);
  });
}

void wait_for_capabilities(int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  std::lock_guard<std::mutex> lock(g_started_mutex);
  for (CapabilityFlag* f : g_started_flags) (void)f->wait_known(static_cast<int>(deadline.remainingTime()));
}
