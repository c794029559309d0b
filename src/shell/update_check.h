// The update check: version comparison, the version service's answer and its job.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

#include "core/job_runner.h"

constexpr const char* CURRENT_VERSION = "1.0.27";
constexpr const char* VERSION_CHECK_PATH = "/api/version/check";
constexpr int UPDATE_CHECK_TIMEOUT_MS = 5000;
constexpr int UPDATE_CHECK_INTERVAL_MS = 86400000;
constexpr int FIRST_UPDATE_CHECK_DELAY_MS = 5000;
// The answer is a small JSON object; anything bigger is refused.
constexpr qint64 UPDATE_CHECK_MAX_BODY_BYTES = 1024 * 1024;
// How often a waiting check looks at its cancel token.
constexpr int UPDATE_CHECK_CANCEL_POLL_MS = 50;

// True when `latest` is a newer version than `current`: dotted integers compared from the
// left with zero padding; when a component is not an integer, plain text comparison.
bool is_newer_version(const QString& latest, const QString& current);

struct VersionCheckResult {
  QString version;
  QString download_url;
  QString release_notes;
  bool force_update = false;
};

// Reads the service's answer; missing keys take their defaults. A body that is not a JSON
// object gives nullopt with *error set.
std::optional<VersionCheckResult> parse_version_check_body(const QByteArray& body, QString* error);

// The base address from OLVEN_VERSION_SERVICE_URL, read once; empty when unset or blank.
QString version_service_base_url();

// The check address for a base address, or an empty URL (with *error) when the base is not
// an http or https address.
QUrl version_check_url(const QString& base, QString* error = nullptr);

// Whether an address from the service may be opened in the browser: http or https with a host.
bool is_web_download_url(const QString& url);

// Why a check found nothing: the code of the job's failure.
enum class UpdateCheckFailure {
  HttpStatus = 1,   // the service answered with another status than 200
  NoConnection,     // no answer at all
  Timeout,          // no whole answer within the limit
  TooLarge,         // more than UPDATE_CHECK_MAX_BODY_BYTES
  RedirectRefused,  // a redirect away from the service's origin
  RedirectLoop,     // redirects that come back or never end
  BadAnswer,        // the body is not a JSON object
  Other,
};

// What a finished check found.
struct UpdateCheckOutcome {
  bool update_available = false;  // latest.version is newer than the current version
  VersionCheckResult latest;
};

// One update check, run as a job on the job runner: GET, parse, compare. Its value is the
// outcome; a failure is a JobError with the console line as message and an
// UpdateCheckFailure as code; a cancelled check ends within UPDATE_CHECK_CANCEL_POLL_MS.
class UpdateCheckWorker {
 public:
  UpdateCheckWorker(const QString& current_version, const QUrl& check_url);

  // The request's time limit (tests shorten it).
  int timeout_ms = UPDATE_CHECK_TIMEOUT_MS;

  // The job's body, on the runner's thread.
  UpdateCheckOutcome run(JobContext& ctx) const;
  // Starts run() on the runner; the handlers run on the GUI thread while `receiver` lives.
  JobId start(QObject* receiver, JobHandlers<UpdateCheckOutcome> handlers,
              JobRunner& runner = JobRunner::instance()) const;

 private:
  QString current_version_;
  QUrl check_url_;
};
