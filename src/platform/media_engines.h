// The speech and audio libraries (espeak-ng, LAME, libmpg123, SDL2 with SDL2_mixer), each
// opened on first use: the program links none of them. Inside the platform layer only.
#pragma once

#include <QString>

#include "platform/engine_library.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <lame/lame.h>
#include <mpg123.h>

#define OLVEN_ESPEAK_FUNCTIONS(X)                                                                        \
  X(espeak_ng_InitializePath) X(espeak_ng_Initialize) X(espeak_ng_InitializeOutput)                      \
  X(espeak_ng_ClearErrorContext) X(espeak_ng_GetStatusCodeMessage) X(espeak_ng_GetSampleRate)            \
  X(espeak_ng_SetVoiceByName) X(espeak_ng_Synthesize) X(espeak_ng_Cancel) X(espeak_SetSynthCallback)     \
  X(espeak_SetParameter)

#define OLVEN_LAME_FUNCTIONS(X)                                                                          \
  X(lame_init) X(lame_close) X(lame_init_params) X(lame_set_num_channels) X(lame_set_in_samplerate)      \
  X(lame_set_out_samplerate) X(lame_set_mode) X(lame_set_brate) X(lame_set_quality)                     \
  X(lame_set_bWriteVbrTag) X(lame_set_disable_reservoir) X(lame_get_encoder_delay) X(lame_encode_buffer) \
  X(lame_encode_flush)

#define OLVEN_MPG123_FUNCTIONS(X)                                                                        \
  X(mpg123_init) X(mpg123_new) X(mpg123_delete) X(mpg123_close) X(mpg123_param) X(mpg123_format_none)    \
  X(mpg123_format) X(mpg123_rates) X(mpg123_open) X(mpg123_open_feed) X(mpg123_decode)                   \
  X(mpg123_decode_frame) X(mpg123_getformat) X(mpg123_scan) X(mpg123_length) X(mpg123_strerror)          \
  X(mpg123_plain_strerror)

// SDL2's own functions are reached through SDL2_mixer, which depends on it.
#define OLVEN_SDL_MIXER_FUNCTIONS(X)                                                                     \
  X(SDL_GetError) X(SDL_SetHint) X(SDL_WasInit) X(SDL_InitSubSystem) X(Mix_Linked_Version) X(Mix_Init)   \
  X(Mix_QuerySpec) X(Mix_OpenAudio) X(Mix_HaltMusic) X(Mix_FreeMusic) X(Mix_LoadMUS)                     \
  X(Mix_FadeInMusicPos) X(Mix_PlayMusic) X(Mix_MusicDuration) X(Mix_PauseMusic) X(Mix_ResumeMusic)      \
  X(Mix_SetMusicPosition) X(Mix_PlayingMusic) X(Mix_HookMusic) X(SDL_TLSCleanup)

struct EspeakApi {
  OLVEN_ESPEAK_FUNCTIONS(OLVEN_ENGINE_SLOT)
};
struct LameApi {
  OLVEN_LAME_FUNCTIONS(OLVEN_ENGINE_SLOT)
};
struct Mpg123Api {
  OLVEN_MPG123_FUNCTIONS(OLVEN_ENGINE_SLOT)
};
struct SdlMixerApi {
  OLVEN_SDL_MIXER_FUNCTIONS(OLVEN_ENGINE_SLOT)
};

// Each library's functions, opening it the first time; nullptr with *error when it does not
// load. Any thread (see EngineLibrary for which one the program uses).
const EspeakApi* espeak_api(QString* error = nullptr);
const LameApi* lame_api(QString* error = nullptr);
const Mpg123Api* mpg123_api(QString* error = nullptr);
const SdlMixerApi* sdl_mixer_api(QString* error = nullptr);

// Whether the library named is open; never opens it. "espeak-ng", "lame", "mpg123", "sdl_mixer".
bool media_engine_is_open(const char* name);
