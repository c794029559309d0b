// Capability probes: each on its own thread, bounded in time.
#include "platform/capabilities.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLibraryInfo>
#include <QNetworkAccessManager>
#include <QScreen>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" {
#include <mupdf/fitz.h>
}

#include "core/console.h"
#include "platform/local_ocr_engine.h"
#include "platform/local_speech_engine.h"
#include "platform/qt_media_player.h"
#include "platform/screen_capture.h"

struct CapabilityFlag::State {
  mutable std::mutex mutex;
  std::condition_variable settled_cv;
  bool value = false;
  bool pending = false;
  // Bumped by every probe start and assignment, so a late answer of an old probe is dropped.
  quint64 generation = 0;
  std::chrono::steady_clock::time_point deadline;
};

CapabilityFlag::CapabilityFlag() : state_(std::make_shared<State>()) {}
CapabilityFlag::CapabilityFlag(bool value) : CapabilityFlag() { state_->value = value; }

bool CapabilityFlag::value() const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The probe's own bound settles it; the margin only guards against a lost wake-up.
  if (state_->pending)
    state_->settled_cv.wait_until(lock, state_->deadline + std::chrono::seconds(1),
                                  [this] { return !state_->pending; });
  return state_->value;
}

CapabilityFlag& CapabilityFlag::operator=(bool value) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->value = value;
    state_->pending = false;
    ++state_->generation;
  }
  state_->settled_cv.notify_all();
  return *this;
}

bool CapabilityFlag::is_pending() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->pending;
}

CapabilityFlag MULTIMEDIA_AVAILABLE;
CapabilityFlag WEBVIEW2_AVAILABLE;
CapabilityFlag EPUB_SUPPORT;
CapabilityFlag TTS_AVAILABLE;
CapabilityFlag OCR_AVAILABLE;
CapabilityFlag WINDOWS_OCR_AVAILABLE;
CapabilityFlag SCREENSHOT_AVAILABLE;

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

using Clock = std::chrono::steady_clock;
using FlagState = CapabilityFlag::State;

// Marks a flag pending until `deadline`; returns the generation its answer must carry.
quint64 _begin(const std::shared_ptr<FlagState>& st, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(st->mutex);
  st->pending = true;
  st->deadline = deadline;
  return ++st->generation;
}

// Settles a flag with a probe's answer unless it was settled meanwhile; true when it did.
bool _settle(const std::shared_ptr<FlagState>& st, quint64 generation, bool value) {
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    if (!st->pending || st->generation != generation) return false;
    st->value = value;
    st->pending = false;
  }
  st->settled_cv.notify_all();
  return true;
}

// Runs one probe on its own thread; a second thread settles the flag as unavailable when the
// probe has not answered by the deadline. Both are detached: a stalled probe never holds up
// the program, and it only touches the flag's shared state.
void _start_probe(const CapabilityProbe& p, int bound_ms) {
  auto st = p.flag->_state();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
  const quint64 gen = _begin(st, deadline);
  auto probe = p.probe;
  auto report = p.report;
  if (p.on_calling_thread) {
    const QString error = probe ? probe() : QString();
    if (_settle(st, gen, error.isEmpty()) && report) report(error);
    return;
  }
  std::thread([st, gen, probe, report] {
    QString error;
    try {
      error = probe ? probe() : QString();
    } catch (...) {
      error = QStringLiteral("probe failed");
    }
    if (_settle(st, gen, error.isEmpty()) && report) report(error);
  }).detach();
  std::thread([st, gen, deadline, report] {
    {
      std::unique_lock<std::mutex> lock(st->mutex);
      st->settled_cv.wait_until(lock, deadline, [&] { return !st->pending || st->generation != gen; });
    }
    if (_settle(st, gen, false) && report) report(QString::fromUtf8(CAPABILITY_PROBE_TIMEOUT_REASON));
  }).detach();
}

std::vector<CapabilityFlag*> g_started_flags;
std::mutex g_started_mutex;

}  // namespace

void run_capability_probes(const std::vector<CapabilityProbe>& probes, ProbeOrder order, int bound_ms) {
  for (const CapabilityProbe& p : probes) {
    if (!p.flag) continue;
    _start_probe(p, bound_ms);
    if (order == ProbeOrder::OneAfterAnother) (void)p.flag->value();
  }
}

std::vector<CapabilityProbe> standard_capability_probes() {
  std::vector<CapabilityProbe> probes;
  probes.push_back({&MULTIMEDIA_AVAILABLE, probe_multimedia, [](const QString& e) {
                      if (!e.isEmpty()) console_print(QStringLiteral("QMediaPlayer不可用，音频播放功能可能受限"));
                    }});
  probes.push_back({&WEBVIEW2_AVAILABLE, probe_webengine, {}});
  probes.push_back({&EPUB_SUPPORT, probe_mupdf, [](const QString& e) {
                      if (!e.isEmpty()) console_print(QStringLiteral("EPUB支持不可用，缺少 MuPDF: %1").arg(e));
                    }});
  probes.push_back({&TTS_AVAILABLE, probe_tts, [](const QString& e) {
                      if (!e.isEmpty()) console_print(QStringLiteral("TTS功能不可用，缺少依赖: %1").arg(e));
                    }});
  // The local engine is probed only where OCR as a whole is available; Qt Network and QImage
  // are linked into the program, so it is.
  probes.push_back({&WINDOWS_OCR_AVAILABLE, probe_local_ocr, [](const QString& e) {
                      if (e.isEmpty()) {
                        console_print(QStringLiteral("✅ 本地 OCR (tesseract) 可用"));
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

void detect_capabilities() {
  static std::once_flag once;
  std::call_once(once, [] {
    OCR_AVAILABLE = true;
    std::vector<CapabilityProbe> probes = standard_capability_probes();
    {
      std::lock_guard<std::mutex> lock(g_started_mutex);
      for (const CapabilityProbe& p : probes) g_started_flags.push_back(p.flag);
    }
    run_capability_probes(probes, ProbeOrder::AtOnce);
  });
}

void wait_for_capabilities() {
  std::lock_guard<std::mutex> lock(g_started_mutex);
  for (CapabilityFlag* f : g_started_flags) (void)f->value();
}
