// Run-time loading of libpdfium.so.
#include "core/pdfium_api.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <dlfcn.h>
#include <mutex>

#include "core/pdfium.h"
#include "core/pdfium_optional.h"

namespace {

// Finds the PDFium shared library, loads it at run time and hands the program a table of its
// function pointers. A call to pdfium_api picks a path, opens the library, fills the table and
// then initialises PDFium, all within one std::call_once; later calls get the same table or the
// same stored error. The table is all or nothing: one missing symbol fails the whole load.
// pdfium_page_flatten stands apart, so a library without that function still loads and the caller
// gets nullptr for it alone.
constexpr int PDFIUM_DLOPEN_FLAGS = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;

// Without RTLD_DEEPBIND PDFium's FreeType calls would bind to the system FreeType Qt loaded and
// draw other glyphs. The sanitizers' dlopen refuses the flag (a library bound that way reaches
// the C library's allocator past them); PDFium is not instrumented and frees only what it
// allocated, so a sanitizer build opens it with the C library's own dlopen.
void* open_pdfium(const QString& path, int extra_flags) {
  const QByteArray name = QFile::encodeName(path);
#if defined(OLVEN_SANITIZE_BUILD)
  using DlopenFunction = void* (*)(const char*, int);
  // RTLD_NOLOAD yields a handle to the C library already in the process, and dlsym on that handle
  // finds its own dlopen instead of the sanitizer's replacement. Looked up once per process.
  static const DlopenFunction libc_dlopen = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* f = libc ? ::dlsym(libc, "dlopen") : nullptr;
    return f ? reinterpret_cast<DlopenFunction>(f) : nullptr;
  }();
  // Without the C library's dlopen the flag has to go, since the sanitizer's version would refuse
  // the load.
  if (!libc_dlopen) return ::dlopen(name.constData(), (PDFIUM_DLOPEN_FLAGS & ~RTLD_DEEPBIND) | extra_flags);
  return libc_dlopen(name.constData(), PDFIUM_DLOPEN_FLAGS | extra_flags);
#else
  return ::dlopen(name.constData(), PDFIUM_DLOPEN_FLAGS | extra_flags);
#endif
}

// Leaves the slot untouched when the symbol is missing.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn& slot, QString* error) {
  void* sym = ::dlsym(handle, name);
  if (!sym) {
    if (error) *error = QStringLiteral("PDFium 库缺少函数 %1").arg(QString::fromLatin1(name));
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

// The environment variable wins without an existence check, so a wrong value makes the load fail
// instead of falling back to the other places.
QString pdfium_library_path() {
  const QByteArray env = qgetenv("OLVEN_PDFIUM_LIBRARY");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
  QString exe_dir;
  if (QCoreApplication::instance()) {
    exe_dir = QCoreApplication::applicationDirPath();
  } else {
    // applicationDirPath needs an application object. Without one the /proc link is resolved to
    // the real executable, so /opt/app/bin/tool gives /opt/app/bin.
    exe_dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    exe_dir = QFileInfo(exe_dir).absolutePath();
  }
  const QString beside = exe_dir + QStringLiteral("/libpdfium.so");
  if (QFileInfo::exists(beside)) return beside;
  return QStringLiteral(OLVEN_PDFIUM_DEFAULT_PATH);
}

// On failure the slots before the missing symbol are already filled, so only a true result makes
// the table usable. After success the library stays open, because the pointers lead into it.
bool load_pdfium_library(const QString& path, PdfiumApi* api, QString* error) {
  if (!QFileInfo::exists(path)) {
    if (error) *error = QStringLiteral("找不到 PDFium 库: %1").arg(path);
    return false;
  }
  void* handle = open_pdfium(path, 0);
  if (!handle) {
    // Both values go into one arg call, so a "%2" inside the path is not taken for the second
    // placeholder.
    if (error) *error = QStringLiteral("无法加载 PDFium 库 %1: %2").arg(path, QString::fromLocal8Bit(::dlerror()));
    return false;
  }
// The slot name doubles as the symbol name, and the first missing symbol returns from
// load_pdfium_library.
#define OLVEN_RESOLVE(name) \
  if (!resolve(handle, #name, api->name, error)) return false;
  OLVEN_RESOLVE(FPDF_InitLibrary)
  OLVEN_RESOLVE(FPDF_LoadDocument)
  OLVEN_RESOLVE(FPDF_CloseDocument)
  OLVEN_RESOLVE(FPDF_GetLastError)
  OLVEN_RESOLVE(FPDF_GetPageCount)
  OLVEN_RESOLVE(FPDF_GetPageSizeByIndexF)
  OLVEN_RESOLVE(FPDF_LoadPage)
  OLVEN_RESOLVE(FPDF_ClosePage)
  OLVEN_RESOLVE(FPDF_GetPageWidthF)
  OLVEN_RESOLVE(FPDF_GetPageHeightF)
  OLVEN_RESOLVE(FPDF_GetPageBoundingBox)
  OLVEN_RESOLVE(FPDFBitmap_CreateEx)
  OLVEN_RESOLVE(FPDFBitmap_FillRect)
  OLVEN_RESOLVE(FPDFBitmap_Destroy)
  OLVEN_RESOLVE(FPDF_RenderPageBitmap)
  OLVEN_RESOLVE(FPDF_RenderPageBitmap_Start)
  OLVEN_RESOLVE(FPDF_RenderPage_Continue)
  OLVEN_RESOLVE(FPDF_RenderPage_Close)
  OLVEN_RESOLVE(FPDFPage_GetRotation)
  OLVEN_RESOLVE(FPDFPage_CountObjects)
  OLVEN_RESOLVE(FPDFPage_GetObject)
  OLVEN_RESOLVE(FPDFPage_GetAnnotCount)
  OLVEN_RESOLVE(FPDFPageObj_GetType)
  OLVEN_RESOLVE(FPDFPageObj_HasTransparency)
  OLVEN_RESOLVE(FPDFPageObj_GetMatrix)
  OLVEN_RESOLVE(FPDFPageObj_GetClipPath)
  OLVEN_RESOLVE(FPDFClipPath_CountPaths)
  OLVEN_RESOLVE(FPDFImageObj_GetBitmap)
  OLVEN_RESOLVE(FPDFImageObj_GetImagePixelSize)
  OLVEN_RESOLVE(FPDFBitmap_GetFormat)
  OLVEN_RESOLVE(FPDFBitmap_GetWidth)
  OLVEN_RESOLVE(FPDFBitmap_GetHeight)
  OLVEN_RESOLVE(FPDFBitmap_GetStride)
  OLVEN_RESOLVE(FPDFBitmap_GetBuffer)
  OLVEN_RESOLVE(FPDFText_LoadPage)
  OLVEN_RESOLVE(FPDFText_ClosePage)
  OLVEN_RESOLVE(FPDFText_CountChars)
  OLVEN_RESOLVE(FPDFText_GetUnicode)
  OLVEN_RESOLVE(FPDFText_GetCharBox)
  OLVEN_RESOLVE(FPDFText_GetCharIndexAtPos)
  OLVEN_RESOLVE(FPDFText_GetText)
  OLVEN_RESOLVE(FPDFText_CountRects)
  OLVEN_RESOLVE(FPDFText_GetRect)
  OLVEN_RESOLVE(FPDFText_GetBoundedText)
  OLVEN_RESOLVE(FPDFText_FindStart)
  OLVEN_RESOLVE(FPDFText_FindNext)
  OLVEN_RESOLVE(FPDFText_GetSchResultIndex)
  OLVEN_RESOLVE(FPDFText_GetSchCount)
  OLVEN_RESOLVE(FPDFText_FindClose)
  OLVEN_RESOLVE(FPDF_GetFormType)
  OLVEN_RESOLVE(FPDFDOC_InitFormFillEnvironment)
  OLVEN_RESOLVE(FPDFDOC_ExitFormFillEnvironment)
  OLVEN_RESOLVE(FORM_OnAfterLoadPage)
  OLVEN_RESOLVE(FORM_OnBeforeClosePage)
  OLVEN_RESOLVE(FPDF_FFLDraw)
  OLVEN_RESOLVE(FPDFPage_GetAnnot)
  OLVEN_RESOLVE(FPDFPage_CloseAnnot)
  OLVEN_RESOLVE(FPDFPage_RemoveAnnot)
  OLVEN_RESOLVE(FPDFAnnot_GetSubtype)
  OLVEN_RESOLVE(FPDFAnnot_GetFlags)
  OLVEN_RESOLVE(FPDFAnnot_GetRect)
  OLVEN_RESOLVE(FPDFAnnot_GetStringValue)
  OLVEN_RESOLVE(FPDFAnnot_GetFormFieldValue)
#undef OLVEN_RESOLVE
  return true;
}

// A failed load is not retried: each later call reports the stored message, even if the library
// has appeared since.
const PdfiumApi* pdfium_api(QString* error) {
  static PdfiumApi api{};
  static QString load_error;
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    loaded = load_pdfium_library(pdfium_library_path(), &api, &load_error);
    if (loaded) {
      // PDFium is initialised only once the table is complete, and under the lock that guards its
      // other calls.
      std::lock_guard<std::recursive_mutex> guard(_PDFIUM_GLOBAL_LOCK);
      api.FPDF_InitLibrary();
    }
  });
  if (!loaded) {
    if (error) *error = load_error;
    return nullptr;
  }
  return &api;
}

PdfiumPageFlattenFn pdfium_page_flatten() {
  static const PdfiumPageFlattenFn fn = []() -> PdfiumPageFlattenFn {
    if (!pdfium_api()) return nullptr;
    // The library the table came from, already loaded: only looked up, its count kept even.
    void* handle = open_pdfium(pdfium_library_path(), RTLD_NOLOAD);
    // Null if the path, worked out afresh here, names a library that is not loaded.
    if (!handle) return nullptr;
    void* sym = ::dlsym(handle, "FPDFPage_Flatten");
    ::dlclose(handle);
    // Still valid after dlclose, as the handle from load_pdfium_library keeps the library mapped.
    // A missing symbol becomes nullptr, and that answer is cached too.
    return reinterpret_cast<PdfiumPageFlattenFn>(sym);
  }();
  return fn;
}
