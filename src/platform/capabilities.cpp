// Capability probes.
#include "platform/capabilities.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLibraryInfo>
#include <QNetworkAccessManager>
#include <QScreen>

#include <mutex>

extern "C" {
#include <mupdf/fitz.h>
}

#include "core/console.h"
#include "platform/local_ocr_engine.h"
#include "platform/local_speech_engine.h"
#include "platform/qt_media_player.h"

bool MULTIMEDIA_AVAILABLE = false;
bool WEBVIEW2_AVAILABLE = false;
bool EPUB_SUPPORT = false;
bool TTS_AVAILABLE = false;
bool OCR_AVAILABLE = false;
bool WINDOWS_OCR_AVAILABLE = false;
bool SCREENSHOT_AVAILABLE = false;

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
  return QString();
}

void detect_capabilities() {
  static std::once_flag once;
  std::call_once(once, [] {
    QString e = probe_multimedia();
    MULTIMEDIA_AVAILABLE = e.isEmpty();
    if (!MULTIMEDIA_AVAILABLE) console_print(QStringLiteral("QMediaPlayer不可用，音频播放功能可能受限"));

    WEBVIEW2_AVAILABLE = probe_webengine().isEmpty();

    e = probe_mupdf();
    EPUB_SUPPORT = e.isEmpty();
    if (!EPUB_SUPPORT) console_print(QStringLiteral("EPUB支持不可用，缺少 MuPDF: %1").arg(e));

    e = probe_tts();
    TTS_AVAILABLE = e.isEmpty();
    if (!TTS_AVAILABLE) console_print(QStringLiteral("TTS功能不可用，缺少依赖: %1").arg(e));

    // Qt Network and QImage are linked into the program.
    OCR_AVAILABLE = true;

    if (OCR_AVAILABLE) {
      e = probe_local_ocr();
      WINDOWS_OCR_AVAILABLE = e.isEmpty();
      if (WINDOWS_OCR_AVAILABLE) {
        console_print(QStringLiteral("✅ 本地 OCR (tesseract) 可用"));
      } else {
        console_print(QStringLiteral(" Windows.Media.Ocr 不可用: %1").arg(e));
      }
    }

    e = probe_screenshot();
    SCREENSHOT_AVAILABLE = e.isEmpty();
    if (!SCREENSHOT_AVAILABLE) console_print(QStringLiteral("截图功能不可用，缺少依赖: %1").arg(e));
  });
}
