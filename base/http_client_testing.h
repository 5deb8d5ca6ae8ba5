// Test support for code that makes HTTP calls: a real HTTP server on 127.0.0.1 and a free
// port, serving the routes a test gives it on threads of its own.
//
//   LoopbackServer keys([](httplib::Server& s) {
//     s.Get("/keys", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content(R"({"keys":[]})", "application/json");
//     });
//   });
//   client.Do(ctx, {.url = keys.Url("/keys")});
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace base::http::testing {

class LoopbackServer {
 public:
  struct Options {
    // Keep connections open between requests. A kept connection holds the server's stop for
    // up to a second (the server waits out its keep-alive time-out), so tests that do not look
    // at connection reuse get answers with "Connection: close".
    bool keep_alive = false;
  };

  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes)
      : LoopbackServer(Options{}, routes) {}
  LoopbackServer(Options options, const std::function<void(httplib::Server&)>& routes)
      : server_(std::make_unique<httplib::Server>()) {
    // Without these, reused connections stall on Nagle's algorithm and the server drops a
    // connection after a handful of requests.
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(1'000'000);
    server_->set_keep_alive_timeout(1);
    if (!options.keep_alive) {
      server_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Connection", "close");
      });
    }
    routes(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that is already accepting.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Url(std::string_view path = "") const { return Origin() + std::string(path); }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback URL on which nothing listens while this object lives: the port is bound but not
// listening, so connecting is refused and no other test can take the port meanwhile.
class RefusingUrl {
 public:
  explicit RefusingUrl(std::string_view path = "") : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      origin_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    url_ = origin_ + std::string(path);
  }
  ~RefusingUrl() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingUrl(const RefusingUrl&) = delete;
  RefusingUrl& operator=(const RefusingUrl&) = delete;
  const std::string& origin() const { return origin_; }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string origin_;
  std::string url_;
};

// A plain TCP server on 127.0.0.1 that keeps every byte it receives exactly as it arrived:
// unlike an HTTP server library, it parses nothing away, so a test sees the header lines (and
// anything smuggled after them) as they were sent. Each connection is read until its header
// block and the body its Content-Length announces have arrived (or the peer stops sending for
// a moment), then answered with `answer` as a 200 JSON body and closed.
class RawRecordingServer {
 public:
  explicit RawRecordingServer(std::string answer = "{}")
      : answer_(std::move(answer)), fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawRecordingServer() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  RawRecordingServer(const RawRecordingServer&) = delete;
  RawRecordingServer& operator=(const RawRecordingServer&) = delete;

  std::string Url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Connections accepted so far.
  int Connections() const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(received_.size());
  }
  // The bytes of each connection, in order of acceptance.
  std::vector<std::string> Received() const {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }

 private:
  static bool Readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
  }

  // Whether `bytes` holds a whole header block and the body it announces.
  static bool Complete(const std::string& bytes) {
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = bytes.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = head.find("\r\ncontent-length:");
    size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
    return bytes.size() >= end + 4 + length;
  }

  void Serve() {
    while (!stop_.load()) {
      if (!Readable(fd_, 20)) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      size_t index;
      {
        std::lock_guard<std::mutex> g(mu_);
        index = received_.size();
        received_.emplace_back();
      }
      std::string bytes;
      char buf[4096];
      while (!Complete(bytes) && Readable(conn, 500)) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> g(mu_);
        received_[index] = bytes;
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" +
                          answer_;
      (void)!write(conn, reply.data(), reply.size());
      close(conn);
    }
  }

  const std::string answer_;
  const int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace base::http::testing
