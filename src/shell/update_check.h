// The update check: version comparison, the version service's answer and its worker thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <optional>

constexpr const char* CURRENT_VERSION = "1.0.27";
constexpr const char* VERSION_CHECK_PATH = "/api/version/check";
constexpr int UPDATE_CHECK_TIMEOUT_MS = 5000;
constexpr int UPDATE_CHECK_INTERVAL_MS = 86400000;
constexpr int FIRST_UPDATE_CHECK_DELAY_MS = 5000;
// The answer is a small JSON object; anything bigger is refused.
constexpr qint64 UPDATE_CHECK_MAX_BODY_BYTES = 1024 * 1024;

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

// One update check on its own thread: GET, parse, compare; reports through queued signals.
class UpdateCheckWorker : public QThread {
  Q_OBJECT
 public:
  UpdateCheckWorker(const QString& current_version, const QUrl& check_url, QObject* parent = nullptr);

  // The request's time limit (tests shorten it).
  int timeout_ms = UPDATE_CHECK_TIMEOUT_MS;

  // Ends a running check soon (at most one poll interval); no signal follows.
  void cancel();

 signals:
  void update_found(const QString& version, const QString& release_notes, const QString& download_url,
                    bool force_update);
  void error(const QString& message);

 protected:
  void run() override;

 private:
  QString current_version_;
  QUrl check_url_;
  std::atomic<bool> cancelled_{false};
};
