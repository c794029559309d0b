// Test doubles for cloud OCR: a virtual clock and a scripted PaddleOCR jobs service on 127.0.0.1.
#pragma once

#include <QImage>
#include <QPainter>

#include <functional>
#include <mutex>
#include <ostream>
#include <vector>

#include "core/json_file.h"
#include "ocr/cloud_ocr_types.h"
#include "support/fake_http_server.h"

// Failed expectations name the code, not its number.
inline void PrintTo(CloudOcrErrorCode code, std::ostream* os) { *os << cloud_ocr_error_code_text(code).toStdString(); }

// Time moves only when someone sleeps.
class FakeCloudClock : public CloudOcrClock {
 public:
  double now_sec() override {
    std::lock_guard<std::mutex> g(_lock);
    return _now;
  }
  // Records the request and advances the virtual time at once without blocking: the first sleep of
  // 2.5 moves now_sec() from 1000.0 to 1002.5.
  void sleep_sec(double seconds) override {
    std::function<void(double)> hook;
    {
      std::lock_guard<std::mutex> g(_lock);
      _sleeps.push_back(seconds);
      _now += seconds;
      hook = on_sleep;
    }
    // Called after the lock is released, because the mutex is not recursive and a hook that asks
    // for now_sec() or sleeps() would otherwise deadlock.
    if (hook) hook(seconds);
  }
  std::vector<double> sleeps() {
    std::lock_guard<std::mutex> g(_lock);
    return _sleeps;
  }
  std::function<void(double)> on_sleep;

 private:
  std::mutex _lock;
  double _now = 1000.0;
  std::vector<double> _sleeps;
};

// Each box becomes one text block numbered from 0, so two boxes give "块0" and "块1"; the markdown
// text is independent of them.
inline QByteArray paddle_jsonl_line(const QString& markdown, const std::vector<std::vector<double>>& boxes = {{10, 20, 110, 60}}) {
  OrderedJson blocks = OrderedJson::array();
  int id = 0;
  for (const auto& b : boxes) {
    blocks.push_back({{"block_label", "text"}, {"block_content", "块" + std::to_string(id)}, {"block_id", id},
                      {"block_bbox", b}, {"block_order", id}});
    ++id;
  }
  OrderedJson result = {{"layoutParsingResults",
                         OrderedJson::array({{{"prunedResult", {{"parsing_res_list", blocks}}},
                                              {"markdown", {{"text", markdown.toStdString()}}}}})}};
  // The newline ends the record, so several results can be joined into one multi-line body.
  return QByteArray::fromStdString(OrderedJson({{"result", result}}).dump()) + "\n";
}

// A jobs service: POST /api/v2/ocr/jobs, GET /api/v2/ocr/jobs/<id>, GET /results/<id>.jsonl.
class FakeJobsService {
  mutable std::mutex _lock;  // first member: outlives the server thread

 public:
  using Handler = std::function<FakeHttpResponse(const FakeHttpRequest&)>;

  // Until reset() fills the handlers they are empty, and _route answers 404 for an empty handler.
  FakeJobsService() : server([this](const FakeHttpRequest& r) { return _route(r); }) { reset(); }

  // Restores the three default handlers only; the server's request log is untouched, so the
  // counters below keep counting.
  void reset() {
    std::lock_guard<std::mutex> g(_lock);
    submit = [](const FakeHttpRequest&) { return FakeHttpResponse::text(200, R"({"data":{"jobId":"job-1"}})"); };
    poll = [this](const FakeHttpRequest&) { return done_response(); };
    download = [](const FakeHttpRequest&) {
      return FakeHttpResponse::text(200, paddle_jsonl_line(QString::fromUtf8("识别的文字")), "application/x-ndjson");
    };
  }
  // The result URL points back to this server, so fetching it lands in the download handler.
  FakeHttpResponse done_response(const QString& id = QStringLiteral("job-1")) const {
    const std::string url = server.url("/results/" + id + ".jsonl").toStdString();
    return FakeHttpResponse::text(
        200, QByteArray::fromStdString(OrderedJson({{"data", {{"state", "done"}, {"resultUrl", {{"jsonUrl", url}}}}}}).dump()));
  }
  static FakeHttpResponse state_response(const char* state) {
    return FakeHttpResponse::text(200, QByteArray::fromStdString(OrderedJson({{"data", {{"state", state}}}}).dump()));
  }
  QString jobs_url() const { return server.url("/api/v2/ocr/jobs"); }
  // Matches by prefix, so the method matters: "/api/v2/ocr/jobs" also fits
  // "/api/v2/ocr/jobs/job-1".
  std::vector<FakeHttpRequest> requests_to(const QByteArray& prefix, const QByteArray& method) const {
    std::vector<FakeHttpRequest> out;
    for (const auto& r : server.requests()) {
      if (r.path.startsWith(prefix) && r.method == method) out.push_back(r);
    }
    return out;
  }
  int submissions() const { return static_cast<int>(requests_to("/api/v2/ocr/jobs", "POST").size()); }
  int polls() const { return static_cast<int>(requests_to("/api/v2/ocr/jobs/", "GET").size()); }
  int downloads() const { return static_cast<int>(requests_to("/results/", "GET").size()); }

  Handler submit, poll, download;
  // Declared after the handlers, so it is destroyed before them and before the mutex that _route
  // uses.
  FakeHttpServer server;

 private:
  FakeHttpResponse _route(const FakeHttpRequest& r) {
    Handler h;
    {
      // The handler is copied under the lock but run outside it, so a slow handler does not block
      // other requests and one may call reset().
      std::lock_guard<std::mutex> g(_lock);
      if (r.method == "POST" && r.path.startsWith("/api/v2/ocr/jobs")) h = submit;
      else if (r.method == "GET" && r.path.startsWith("/api/v2/ocr/jobs/")) h = poll;
      else if (r.method == "GET" && r.path.startsWith("/results/")) h = download;
    }
    if (!h) return FakeHttpResponse::text(404, "unknown", "text/plain");
    return h(r);
  }
};

// A page-like image: white with dark lines of "text".
inline QImage make_page_image(int w, int h, bool blank = false) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::white);
  if (!blank) {
    // The painter's scope ends before the image is returned, which finishes painting on it.
    QPainter p(&img);
    for (int y = 40; y < h - 40; y += 30) {
      // Widths run from 6 to 19 in steps of 23, leaving gaps of at least 4 pixels; at x = 40, y =
      // 40, 320 % 14 = 12 gives 18. A page at most 100 wide or 80 high stays white.
      for (int x = 40; x < w - 60; x += 23) p.fillRect(x, y, 6 + (x * 7 + y) % 14, 14, QColor(20, 20, 20));
    }
  }
  return img;
}
