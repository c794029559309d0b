// Opening a system library on first use and binding its functions.
#include "platform/engine_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <dlfcn.h>
#include <unistd.h>

#include "core/debug_log.h"
#include "platform/library_loading.h"

bool EngineLibrary::is_open() const { return open_.load(std::memory_order_acquire); }

bool EngineLibrary::_open_handle() {
  const QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread())
    debug_log(QStringLiteral("⚠️ %1 在界面线程上加载").arg(QString::fromLatin1(file_name_)));
  // Local scope: the libraries' symbols stay theirs (the program reaches them by handle only).
  {
    const LibraryLoadScope loading;
    // RTLD_NOW resolves the library's own undefined functions here, so a broken dependency shows
    // up as a failed open and not in the middle of a later call.
    handle_ = ::dlopen(file_name_, RTLD_NOW | RTLD_LOCAL);
  }
  if (!handle_) {
    // Read straight after dlopen(), since a further dl call could replace the message; it may also
    // be null.
    const char* e = ::dlerror();
    failure_ = QStringLiteral("%1 无法加载: %2").arg(QString::fromLatin1(file_name_), QString::fromLocal8Bit(e ? e : "?"));
  }
  return handle_ != nullptr;
}

void* EngineLibrary::symbol(const char* name) {
  void* p = handle_ ? ::dlsym(handle_, name) : nullptr;
  // Names are collected and binding goes on, so the failure text lists every missing function and
  // not just the first.
  if (!p) missing_ << QString::fromLatin1(name);
  return p;
}

void EngineLibrary::_settle() {
  // Without a handle, failure_ already holds the loader's text and must stay.
  if (handle_ && !missing_.isEmpty())
    failure_ = QStringLiteral("%1 缺少函数: %2").arg(QString::fromLatin1(file_name_), missing_.join(QStringLiteral(", ")));
  ok_ = handle_ && missing_.isEmpty();
  // Stored last with release order: a thread that sees true through is_open() also sees the
  // functions bound before it.
  open_.store(ok_, std::memory_order_release);
}

QByteArray module_path_beside_program(const char* file_name) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const QString dir = n > 0 ? QFileInfo(QFile::decodeName(QByteArray(exe, static_cast<int>(n)))).absolutePath() : QString();
  return QFile::encodeName(QDir(dir).filePath(QString::fromLatin1(file_name)));
}
