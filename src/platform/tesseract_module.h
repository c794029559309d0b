// The tesseract half of the local OCR engine, in a module of its own that the program opens
// on first use: tesseract, leptonica and their image libraries are not mapped at start.
#pragma once

#include <QString>

#include "platform/local_ocr_engine.h"

constexpr const char* TESSERACT_MODULE_FILE = "libolven_tesseract.so";
constexpr const char* TESSERACT_MODULE_SYMBOL = "olven_tesseract_module";
constexpr int TESSERACT_MODULE_ABI = 2;

struct TesseractModule {
  int abi = TESSERACT_MODULE_ABI;
  // The library's version, nullptr when it is unusable.
  const char* (*version)() = nullptr;
  // An engine for '+'-joined languages whose data lie in `tessdata_dir`, nullptr when they do
  // not load. The caller owns it; the module is never closed.
  LocalOcrEngine* (*create_engine)(const QString& languages, const QString& tessdata_dir) = nullptr;
  // Whether the library uses OpenMP (each recognising thread then switches its teams off).
  bool (*uses_openmp)() = nullptr;
  // How a recognition asks whether its job is cancelled or the program ends: the job runner
  // lives in the program, not in the module.
  void (*set_job_queries)(bool (*cancelled)(), bool (*stopping_for_exit)()) = nullptr;
};

using TesseractModuleEntry = const TesseractModule* (*)();
