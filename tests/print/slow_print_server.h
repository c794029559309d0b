// A print server that answers nothing: it takes every connection and closes it a set time
// later without a word, as a slow or unreachable print server does. Pointing CUPS_SERVER at
// it makes each question to CUPS take that long. Header-only; used by the print tests and
// print_bench.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

class SlowPrintServer {
 public:
  explicit SlowPrintServer(int hold_ms) : hold_ms_(hold_ms) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowPrintServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  // 0 when it could not listen.
  int port() const { return port_; }
  // The value for CUPS_SERVER.
  QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

 private:
  void serve() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<int, Clock::time_point>> held;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0 && (p.revents & POLLIN)) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) held.emplace_back(fd, Clock::now() + std::chrono::milliseconds(hold_ms_));
      }
      const auto now = Clock::now();
      for (auto it = held.begin(); it != held.end();) {
        if (it->second <= now) {
          ::close(it->first);
          it = held.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& h : held) ::close(h.first);
  }
  int hold_ms_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

