// The capability test behind MULTIMEDIA_AVAILABLE, through the Qt Multimedia module.
#include "platform/qt_media_player.h"

#include <QFile>

#include <dlfcn.h>

#include <mutex>

#include "platform/alsa_error_log.h"
#include "platform/engine_library.h"
#include "platform/library_loading.h"
#include "platform/qt_media_module.h"

namespace {

// The module beside the executable, opened once, on first use.
const QtMediaModule* qt_media_module(QString* error) {
  static const QtMediaModule* module = nullptr;
  static QString failure;
  static std::once_flag once;
  // Runs once per process. A failed load is remembered and its text given to every later caller,
  // with no second attempt.
  std::call_once(once, [] {
    const QByteArray path = module_path_beside_program(QT_MEDIA_MODULE_FILE);
    const LibraryLoadScope loading;
    // RTLD_NOW makes a missing symbol fail here rather than in a later call.
    void* handle = ::dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      failure = QString::fromLocal8Bit(e ? e : "?");
      return;
    }
    auto entry = reinterpret_cast<QtMediaModuleEntry>(::dlsym(handle, QT_MEDIA_MODULE_SYMBOL));
    const QtMediaModule* m = entry ? entry() : nullptr;
    // The ABI number is compared before support is used, so a module built for another layout is
    // refused.
    if (!m || m->abi != QT_MEDIA_MODULE_ABI || !m->support) {
      failure = QStringLiteral("%1 is not this program's multimedia module").arg(QFile::decodeName(path));
      return;
    }
    // Set only after all checks. The library is not closed, so the pointer and its function stay
    // valid.
    module = m;
  });
  if (error) *error = failure;
  return module;
}

}  // namespace

QtMultimediaSupport qt_multimedia_support() {
  const QtMediaModule* module = qt_media_module(nullptr);
  // Both fields are false without a module, which qt_multimedia_decision would report as a missing
  // decoder.
  if (!module) return QtMultimediaSupport{};
  route_alsa_errors_to_debug_log();
  return module->support();
}

QString qt_multimedia_decision(const QtMultimediaSupport& support) {
  if (!support.mp3_decoder) return QStringLiteral("no MP3 decoder");
  if (!support.audio_sink) return QStringLiteral("no audio output");
  return QString();
}

void keep_media_registry_scan_in_process() {
  if (!qEnvironmentVariableIsSet("GST_REGISTRY_FORK")) qputenv("GST_REGISTRY_FORK", "no");
}

QString qt_multimedia_probe() {
  QString error;
  // Checked first so that a missing module is told apart from a missing decoder. The later call
  // reuses the loaded module.
  if (!qt_media_module(&error)) return QStringLiteral("Qt Multimedia missing: ") + error;
  return qt_multimedia_decision(qt_multimedia_support());
}
