/*
 * Runs an HTTP server on a thread of its own and leads its requests through one path: wait while a
 * hold matches, take an armed fault, delay, answer from the fault or from the subclass's Serve,
 * then log. Holds, faults, the log and the stop flag share one mutex, and three condition
 * variables announce a stop or release, a newly held request and a newly logged one. Start binds
 * the port before the accept thread exists, so port and base URL are set before a handler can run.
 * Stop wakes the waiting handlers first and then joins.
 */
#include "tools/devhost/fake_server.h"

#include <fmt/format.h>
#include <sys/socket.h>

namespace devhost {
namespace {

constexpr size_t kMaxLoggedRequests = 10000;
// Enough workers that idle keep-alive connections of a busy client never starve new ones.
constexpr size_t kWorkerThreads = 64;
// 64u << 20 is 67108864 bytes, or 64 MiB. The library turns a larger body away before Dispatch
// sees it, so such a request is not in the log.
constexpr size_t kMaxRequestBody = 64u << 20;
constexpr int kListenBacklog = 256;

}  // namespace

// A missing header and one with an empty value both give an empty string; HasHeader tells them
// apart.
std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeServer::FakeServer() = default;

FakeServer::~FakeServer() { Stop(); }

base::Error FakeServer::Start(std::unique_ptr<httplib::Server> server, std::string_view scheme,
                              std::string_view url_host, int port) {
  if (!server->is_valid()) {
    return base::Error::New(base::Code::kInternal, "fake server: invalid server set-up");
  }
  server_ = std::move(server);
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(10000);
  // Short, so that stopping does not wait long on a client's idle connection.
  server_->set_keep_alive_timeout(1);
  server_->set_payload_max_length(kMaxRequestBody);
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // The library listens with a backlog of 5: a burst of new connections beyond it loses SYNs,
  // which the client sends again only after a second. The socket is taken here and its
  // backlog raised once it listens.
  int listen_fd = -1;
  // Setting this callback replaces the library's own socket options, so SO_REUSEADDR has to be set
  // here. It lets a fixed port be bound again soon after an earlier run, while old connections are
  // still in TIME_WAIT.
  server_->set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
  };
  // One handler takes all paths, and the choice by path is left to Serve. The library also uses
  // the Get handlers for HEAD, so Dispatch can see that method.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);

  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // Both branches leave -1 in `port_` on failure, which is what the check below relies on.
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ < 0) {
    return base::Errorf(base::Code::kUnavailable, "fake server: cannot listen on 127.0.0.1:{}",
                        port);
  }
  if (listen_fd >= 0) ::listen(listen_fd, kListenBacklog);
  base_url_ = fmt::format("{}://{}:{}", scheme, url_host, port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is lost if it comes before the accept loop runs, so wait for it to run.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    // At most 5000 waits of 1 ms, so a server that does not come up is reported after about five
    // seconds instead of blocking the caller for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    Stop();
    return base::Error::New(base::Code::kInternal, "fake server: accept loop did not start");
  }
  return {};
}

void FakeServer::Stop() {
  {
    // The flag is set under the mutex so that a handler which has just tested it and is about to
    // wait cannot miss the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (server_) server_->stop();
  // The accept loop shuts its worker pool down before it returns, so after this join no handler is
  // running.
  if (thread_.joinable()) thread_.join();
}

void FakeServer::Hold(FaultMatch match) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = std::move(match);
}

void FakeServer::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_.reset();
  }
  // Held requests wait on the same condition variable as delays and Pause. Those test `stopping_`
  // when woken, so a release does not cut them short.
  stop_cv_.notify_all();
}

bool FakeServer::WaitForHeld(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return held_cv_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

bool FakeServer::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns the predicate's value, true when stopping, so the result is turned round:
  // true means that the full time passed.
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeServer::InjectFault(FaultMatch match, int count, Fault fault) {
  // A count of zero must not be armed: TakeFault lowers the count before comparing it with 0, so
  // it would go to -1 and the fault would stay.
  if (count <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(ArmedFault{std::move(match), count, std::move(fault)});
}

void FakeServer::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {log_.begin(), log_.end()};
}

std::vector<RecordedRequest> FakeServer::RequestsTo(std::string_view method,
                                                    std::string_view path_prefix) const {
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const RecordedRequest& r : log_) {
    if ((method.empty() || r.method == method) && r.path.starts_with(path_prefix)) {
      out.push_back(r);
    }
  }
  return out;
}

void FakeServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

bool FakeServer::WaitForRequests(std::string_view method, std::string_view path_prefix,
                                 size_t count, std::chrono::milliseconds timeout) const {
  // Runs with `mu_` held, as wait_for calls it under the lock. It counts what is in the log now,
  // so requests from before the call count too, while cleared or dropped ones do not.
  auto matching = [&] {
    size_t n = 0;
    for (const RecordedRequest& r : log_) {
      if ((method.empty() || r.method == method) && r.path.starts_with(path_prefix)) ++n;
    }
    return n >= count;
  };
  std::unique_lock<std::mutex> lock(mu_);
  return recorded_cv_.wait_for(lock, timeout, matching);
}

bool FakeServer::TakeFault(const httplib::Request& req, Fault* out) {
  std::lock_guard<std::mutex> lock(mu_);
  // Faults are tried in the order they were armed. With two uses of a 503 and then one use of a
  // 429 armed for the same path, the first three requests get 503, 503 and 429. The loop returns
  // right after the erase, so the invalid iterator is not used again.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->match.method.empty() && it->match.method != req.method) continue;
    if (!req.path.starts_with(it->match.path_prefix)) continue;
    *out = it->fault;
    if (--it->remaining == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void FakeServer::Record(RecordedRequest rec) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(std::move(rec));
    // The 10001st entry pushes out the oldest one.
    if (log_.size() > kMaxLoggedRequests) log_.pop_front();
  }
  recorded_cv_.notify_all();
}

void FakeServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  if (size_t q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  rec.headers = req.headers;
  rec.body = req.body;

  {
    auto held = [&] {
      return hold_ && (hold_->method.empty() || hold_->method == req.method) &&
             req.path.starts_with(hold_->path_prefix);
    };
    std::unique_lock<std::mutex> lock(mu_);
    if (held()) {
      ++held_;
      held_cv_.notify_all();
      // The wait gives up the mutex, so other requests can be held or served meanwhile. The fault
      // is taken after the hold ends, which means that a held request does not use one up until it
      // is released.
      stop_cv_.wait(lock, [&] { return stopping_ || !held(); });
      --held_;
    }
  }
  Fault fault;
  bool faulted = TakeFault(req, &fault);
  if (faulted && fault.delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    stop_cv_.wait_for(lock, fault.delay, [this] { return stopping_; });
  }
  if (faulted && fault.status != 0) {
    res.status = fault.status;
    if (!fault.retry_after.empty()) res.set_header("Retry-After", fault.retry_after);
    res.set_content(fault.body, fault.content_type);
  } else {
    Serve(req, res);
  }
  // The library marks a status that nobody has set with -1 and would settle it after the handler.
  // It is settled here so that the log shows the real value.
  if (res.status == -1) res.status = 200;
  if (faulted && fault.drop_answer) {
    // A body that promises one byte more than it has and fails before its first byte: the
    // server writes the head, then closes the connection.
    const std::string type = res.get_header_value("Content-Type");
    // Taken before the body is cleared: an answer of 10 bytes is announced as 11.
    const size_t length = res.body.size() + 1;
    res.body.clear();
    res.headers.erase("Content-Type");
    res.set_content_provider(length, type.empty() ? "application/json" : type,
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  }
  rec.status = res.status;
  // Recorded before the answer leaves, so a client that got its answer finds the request here.
  Record(std::move(rec));
}

}  // namespace devhost
