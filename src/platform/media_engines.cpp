// The speech and audio libraries, opened on first use by their run-time names.
#include "platform/media_engines.h"

#include <cstring>

namespace {

// Hands out tables of library functions filled at run time. Each accessor pairs one file-wide
// EngineLibrary with its own static table and passes both to open_api, which returns the table's
// address when open succeeds and nullptr otherwise, so callers test the pointer before using a
// slot. media_engine_is_open queries the same library objects.
template <typename Api, typename Bind>
const Api* open_api(EngineLibrary& lib, Api& api, Bind bind, QString* error) {
  return lib.open([&](EngineLibrary& l) { bind(l, api); }, error) ? &api : nullptr;
}

EngineLibrary g_espeak("libespeak-ng.so.1");
EngineLibrary g_lame("libmp3lame.so.0");
EngineLibrary g_mpg123("libmpg123.so.0");
EngineLibrary g_sdl_mixer("libSDL2_mixer-2.0.so.0");

}  // namespace

const EspeakApi* espeak_api(QString* error) {
  static EspeakApi table;
  // The header list that declares the table's slots also drives the binding here, so a function
  // added to that list reaches both.
  return open_api(g_espeak, table, [](EngineLibrary& lib, EspeakApi& api) { OLVEN_ESPEAK_FUNCTIONS(OLVEN_ENGINE_BIND) },
                  error);
}

const LameApi* lame_api(QString* error) {
  static LameApi table;
  return open_api(g_lame, table, [](EngineLibrary& lib, LameApi& api) { OLVEN_LAME_FUNCTIONS(OLVEN_ENGINE_BIND) }, error);
}

const Mpg123Api* mpg123_api(QString* error) {
  static Mpg123Api table;
  return open_api(g_mpg123, table, [](EngineLibrary& lib, Mpg123Api& api) { OLVEN_MPG123_FUNCTIONS(OLVEN_ENGINE_BIND) },
                  error);
}

const SdlMixerApi* sdl_mixer_api(QString* error) {
  static SdlMixerApi table;
  return open_api(g_sdl_mixer, table,
                  [](EngineLibrary& lib, SdlMixerApi& api) { OLVEN_SDL_MIXER_FUNCTIONS(OLVEN_ENGINE_BIND) }, error);
}

// Names must match exactly, case included, and not be null; an unknown name gives false, just as
// an unopened library does.
bool media_engine_is_open(const char* name) {
  if (std::strcmp(name, "espeak-ng") == 0) return g_espeak.is_open();
  if (std::strcmp(name, "lame") == 0) return g_lame.is_open();
  if (std::strcmp(name, "mpg123") == 0) return g_mpg123.is_open();
  if (std::strcmp(name, "sdl_mixer") == 0) return g_sdl_mixer.is_open();
  return false;
}
