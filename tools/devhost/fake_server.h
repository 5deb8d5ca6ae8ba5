// The common frame of the host emulator's fake upstreams: a real cpp-httplib server on
// 127.0.0.1 (TCP_NODELAY on, a high keep-alive request count), run on its own thread, with a
// request log and fault injection (the next N matching requests get a status, a body, a delay
// and a "Retry-After" of the test's choosing, or a connection dropped before the answer's body).
//
//   server.InjectFault({.method = "GET", .path_prefix = "/apis/"}, 2,
//                      {.status = 503, .body = "busy", .retry_after = "7"});
//   auto seen = server.RequestsTo("GET", "/apis/");
//
// A subclass answers every request in `Serve` and must call `Stop()` in its own destructor,
// before its members go away, because handler threads read them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace devhost {

struct Fault {
  // 0: no answer of its own; the request is delayed and then served normally.
  int status = 0;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::string retry_after;
  // The answer (the fault's own, or the normal one after the request was served) is cut off:
  // the status line and headers go out, then the connection closes before the body. The client
  // sees a dropped connection while the server side has done its work.
  bool drop_answer = false;
};

// The requests a fault applies to: an exact method (empty: any) and a prefix of the path.
struct FaultMatch {
  std::string method;
  std::string path_prefix;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // as decoded by the server
  std::string target;  // the raw request target, query included
  std::string query;   // the raw text after "?"
  httplib::Headers headers;
  std::string body;
  int status = 0;  // the status answered

  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const;
};

class FakeServer {
 public:
  FakeServer();
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or, for TLS servers, "https://localhost:<port>".
  const std::string& base_url() const { return base_url_; }

  void InjectFault(FaultMatch match, int count, Fault fault);
  void ClearFaults();

  // The recorded requests, oldest first (at most the last 10000).
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view method,
                                          std::string_view path_prefix) const;
  void ClearRequests();
  // Waits until at least `count` recorded requests match; returns whether they came in time.
  bool WaitForRequests(std::string_view method, std::string_view path_prefix, size_t count,
                       std::chrono::milliseconds timeout) const;

  // Holds back the requests that match, before they are served, until `ReleaseHeld` (or
  // `Stop`): a test lines up callers behind an upstream answer that has not come yet.
  void Hold(FaultMatch match);
  void ReleaseHeld();
  // Waits until at least `count` requests are held right now; returns whether they came.
  bool WaitForHeld(size_t count, std::chrono::milliseconds timeout) const;

  // Stops accepting, ends fault delays and holds, and joins the server thread. Safe to call
  // twice.
  void Stop();

 protected:
  // Binds `server` to 127.0.0.1 (`port` 0: any free port) and starts serving. `url_host` is the
  // host written into base_url().
  base::Error Start(std::unique_ptr<httplib::Server> server, std::string_view scheme,
                    std::string_view url_host, int port = 0);
  virtual void Serve(const httplib::Request& req, httplib::Response& res) = 0;
  // Sleeps for `d` on a handler thread; false when the server stops first.
  bool Pause(std::chrono::milliseconds d);

 private:
  struct ArmedFault {
    FaultMatch match;
    int remaining = 0;
    Fault fault;
  };
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  // Takes one use of the first matching fault.
  bool TakeFault(const httplib::Request& req, Fault* out);
  void Record(RecordedRequest rec);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::string base_url_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;              // wakes fault delays at Stop()
  mutable std::condition_variable recorded_cv_;  // wakes WaitForRequests
  bool stopping_ = false;                        // guarded by mu_
  std::vector<ArmedFault> faults_;               // guarded by mu_
  std::deque<RecordedRequest> log_;              // guarded by mu_
  std::optional<FaultMatch> hold_;               // guarded by mu_
  size_t held_ = 0;                              // guarded by mu_
  mutable std::condition_variable held_cv_;      // wakes WaitForHeld
};

}  // namespace devhost
