// Qt Multimedia in a module of its own, opened by the multimedia probe on its job: a start
// maps neither Qt Multimedia nor the sound server's client libraries.
#pragma once

#include "platform/qt_media_player.h"

constexpr const char* QT_MEDIA_MODULE_FILE = "libolven_qtmedia.so";
constexpr const char* QT_MEDIA_MODULE_SYMBOL = "olven_qtmedia_module";
constexpr int QT_MEDIA_MODULE_ABI = 1;

struct QtMediaModule {
  int abi = QT_MEDIA_MODULE_ABI;
  // What this machine's Qt Multimedia offers.
  QtMultimediaSupport (*support)() = nullptr;
};

using QtMediaModuleEntry = const QtMediaModule* (*)();
