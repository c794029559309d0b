// System libraries the program calls without linking them: each is opened by its file name
// when first needed and its functions are looked up by name, so a start maps none of them.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

// One library, opened at most once for the process (a failure is the answer for good).
// Safe from any thread. The program opens them on jobs (the capability probes and the
// syntheses do); an open on the GUI thread still works but is logged, since mapping and
// relocating a library stalls the window.
class EngineLibrary {
 public:
  explicit EngineLibrary(const char* file_name) : file_name_(file_name) {}
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;

  // Opens the library and binds its functions through `bind(*this)` the first time; true when
  // both worked, else false with *error (the loader's text or the missing functions).
  template <typename Bind>
  bool open(Bind&& bind, QString* error) {
    std::call_once(once_, [&] {
      if (_open_handle()) bind(*this);
      _settle();
    });
    if (error) *error = failure_;
    return ok_;
  }
  // Whether the library has been opened and bound; never opens it.
  bool is_open() const;
  const char* file_name() const { return file_name_; }

  // Used by the binding: the function's address, or nullptr (noted as missing).
  void* symbol(const char* name);

 private:
  bool _open_handle();
  void _settle();
  const char* file_name_;
  std::once_flag once_;
  void* handle_ = nullptr;
  QStringList missing_;
  QString failure_;
  bool ok_ = false;
  std::atomic<bool> open_{false};
};

// The absolute name of a module of ours that lies beside the running executable.
QByteArray module_path_beside_program(const char* file_name);

// Declares a member for one function of the library's own header, typed as the header types it.
#define OLVEN_ENGINE_SLOT(fn) decltype(&::fn) fn = nullptr;
// Binds that member in a function that has `EngineLibrary& lib` and the table `api` in scope.
#define OLVEN_ENGINE_BIND(fn) api.fn = reinterpret_cast<decltype(&::fn)>(lib.symbol(#fn));
