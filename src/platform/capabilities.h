// Optional facilities, probed once at start-up, at the same time, each on a job of its own.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QObject;

// What the probe of a facility has found out so far.
enum class CapabilityState {
  NotKnownYet,  // its probe is still running
  Present,
  Missing,      // its probe answered that the facility is not installed
};

// A capability flag. Only a probe's answer "missing" makes it false: a probe that is still
// running is "not known yet", never "missing". Reading it off the GUI thread waits for a
// running probe (at most CAPABILITY_FIRST_USE_WAIT_MS); the GUI thread never waits, and there
// a facility not known yet counts as present, so its use goes ahead and finds out itself.
// Assigning settles it at once (tests), and a probe still running for it is then ignored.
class CapabilityFlag {
 public:
  CapabilityFlag();
  explicit CapabilityFlag(bool value);
  operator bool() const { return value(); }
  bool value() const;
  CapabilityFlag& operator=(bool value);
  CapabilityFlag(const CapabilityFlag&) = delete;
  CapabilityFlag& operator=(const CapabilityFlag&) = delete;

  // Never waits.
  CapabilityState state() const;
  bool is_pending() const { return state() == CapabilityState::NotKnownYet; }
  // Waits (any thread) until the probe has answered, at most timeout_ms; true when it has.
  bool wait_known(int timeout_ms) const;
  // Calls fn(present) on context's thread once the probe has answered, through its event
  // loop (also when it has answered already); nothing once context is gone.
  void when_known(QObject* context, std::function<void(bool present)> fn) const;

  struct State;
  std::shared_ptr<State> _state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

extern CapabilityFlag MULTIMEDIA_AVAILABLE;   // Qt Multimedia can decode MP3 and has an audio sink
extern CapabilityFlag WEBVIEW2_AVAILABLE;     // the embedded web view (Qt WebEngine) can run
extern CapabilityFlag EPUB_SUPPORT;           // MuPDF can be used
extern CapabilityFlag TTS_AVAILABLE;          // local speech engine, MP3 encoder, SDL2_mixer, MP3 reader
extern CapabilityFlag OCR_AVAILABLE;          // HTTP client and image library
extern CapabilityFlag WINDOWS_OCR_AVAILABLE;  // the local OCR engine and its language data are installed
extern CapabilityFlag SCREENSHOT_AVAILABLE;   // a screen can be captured

// How long a use off the GUI thread waits for a probe that is still running; after it the
// facility counts as present.
constexpr int CAPABILITY_FIRST_USE_WAIT_MS = 5000;

struct CapabilityProbe {
  CapabilityFlag* flag = nullptr;
  // Empty string: available; otherwise the failure's text.
  std::function<QString()> probe;
  // Prints the probe's console lines from its answer (error empty: available); runs once,
  // on the thread that answered.
  std::function<void(const QString& error)> report;
  // Runs on the calling thread (needs the GUI thread, or costs no more than a file look-up).
  bool on_calling_thread = false;
};

enum class ProbeOrder { AtOnce, OneAfterAnother };

// Starts the probes on the job runner, each abandoned at exit (a library's start-up cannot be
// stopped, and the end of the program does not wait for it). AtOnce
// returns as soon as every probe has started; OneAfterAnother waits for each answer before
// the next probe starts.
void run_capability_probes(const std::vector<CapabilityProbe>& probes, ProbeOrder order);
// Makes the probes' flags "not known yet" now and keeps the probes until
// start_held_capability_probes(), which starts every probe held so far (at once).
void hold_capability_probes(const std::vector<CapabilityProbe>& probes);
void start_held_capability_probes();

// Test hook: each probe on a job first sleeps that long, as a probe slowed down by a busy
// machine (and one that no cancel reaches).
void set_capability_probe_delay_for_test(int ms);

// The program's probes with their console lines.
std::vector<CapabilityProbe> standard_capability_probes();

// When the standard probes that take a job start: at once, or held until
// start_held_capability_probes() (a start that has more urgent work first); the quick ones
// answer at once either way.
enum class ProbeStart { Now, Held };

// Runs the standard probes once, at the same time (later calls do nothing); needs the
// application object.
void detect_capabilities(ProbeStart start = ProbeStart::Now);
// Waits until every started probe has answered, at most timeout_ms (benchmarks).
void wait_for_capabilities(int timeout_ms = 60000);

// The single probes, each returning an empty string on success or the failure's text. Each
// asks whether the facility is installed, without using it (no recognition, no synthesis).
QString probe_multimedia();
QString probe_webengine();
QString probe_mupdf();
QString probe_tts();
QString probe_local_ocr();
QString probe_screenshot();
