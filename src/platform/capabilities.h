// Optional facilities, probed once at start-up, at the same time, each on its own thread.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

// A capability flag. Its probe may still run when the program starts reading flags: reading
// waits for that probe (never past the probe's bound), so nobody sees an unsettled flag.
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
  bool is_pending() const;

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
extern CapabilityFlag WINDOWS_OCR_AVAILABLE;  // the local OCR engine loads with a language
extern CapabilityFlag SCREENSHOT_AVAILABLE;   // a screen can be captured

// A probe that has not answered within this bound counts as unavailable.
constexpr int CAPABILITY_PROBE_TIMEOUT_MS = 5000;
// The reason given in the console line of a probe that ran out of time.
constexpr const char* CAPABILITY_PROBE_TIMEOUT_REASON = "探测超时";

struct CapabilityProbe {
  CapabilityFlag* flag = nullptr;
  // Empty string: available; otherwise the failure's text.
  std::function<QString()> probe;
  // Prints the probe's console lines from its outcome (error empty: available); runs once,
  // on whichever thread settles the flag.
  std::function<void(const QString& error)> report;
  // Runs on the calling thread (needs the GUI thread; must be quick).
  bool on_calling_thread = false;
};

enum class ProbeOrder { AtOnce, OneAfterAnother };

// Starts the probes. AtOnce returns as soon as every probe has started (flags settle as their
// probes answer, or at their bound); OneAfterAnother returns when every flag has settled.
void run_capability_probes(const std::vector<CapabilityProbe>& probes, ProbeOrder order,
                           int bound_ms = CAPABILITY_PROBE_TIMEOUT_MS);

// The program's probes with their console lines.
std::vector<CapabilityProbe> standard_capability_probes();

// Runs the standard probes once, at the same time (later calls do nothing); needs the
// application object.
void detect_capabilities();
// Waits until every flag has settled (bounded by the probes' own bound).
void wait_for_capabilities();

// The single probes, each returning an empty string on success or the failure's text.
QString probe_multimedia();
QString probe_webengine();
QString probe_mupdf();
QString probe_tts();
QString probe_local_ocr();
QString probe_screenshot();
