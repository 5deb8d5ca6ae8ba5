/*
 * Drives load against a plugin server over gRPC and works out latency, throughput and CPU cost per
 * call. Sequential measurement makes one blocking call at a time, in turns over several servers,
 * and summarises the times. Throughput measurement keeps a fixed number of asynchronous calls
 * running, either in this process or in a separate Go client, and divides the differences of
 * counters read before and after a time window. Server figures come from /proc. Calls made in this
 * process have their answers checked, and a failed one turns the measurement into an error, so
 * wrong answers are not reported as speed.
 */
#include "bench/load.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_tree.h"
#include "bench/child_process.h"
#include "pluginv2/backend.grpc.pb.h"

namespace bench {

using namespace std::chrono_literals;

namespace {

// Compared byte for byte, including the final newline.
constexpr std::string_view kHealthBody = "{\"status\":\"ok\"}\n";

// gRPC deadlines are points in time, so the span is added to the system clock. Elapsed times are
// measured on the steady clock instead, which clock adjustments do not move.
std::chrono::system_clock::time_point DeadlineIn(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

bool HealthAnswerOk(const pluginv2::CheckHealthResponse& resp) {
  return resp.status() == pluginv2::CheckHealthResponse::OK;
}

// The answer to GET "/health": status 200 with the fixed body, possibly split over records.
struct ResourceAnswer {
  int messages = 0;
  int code = 0;
  std::string body;
  void Add(const pluginv2::CallResourceResponse& r) {
    // Only the first record sets the code, while the body grows with each one. A body split as
    // {"status": and "ok"} plus newline therefore passes just like a single record.
    if (messages++ == 0) code = r.code();
    body += r.body();
  }
  bool Ok() const { return messages >= 1 && code == 200 && body == kHealthBody; }
};

// User plus system time of this whole process, gRPC's threads included. The value only grows, so
// callers subtract two readings.
double ClientCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  if (rank == 0) rank = 1;
  return sorted[std::min(rank, sorted.size()) - 1];
}

// A closed loop of `inflight` calls. Calls are started from the completion callbacks of the
// previous ones; the run object outlives every call (Drain waits for them).
class LoadLoop {
 public:
  LoadLoop(const std::shared_ptr<grpc::Channel>& channel, Method method, const CallSet& calls,
           const ThroughputOptions& options)
      : diagnostics_(pluginv2::Diagnostics::NewStub(channel)),
        resource_(pluginv2::Resource::NewStub(channel)),
        method_(method),
        calls_(calls),
        options_(options) {}

  void Start() {
    {
      // All slots are counted before the first launch, because an early call may finish and retire
      // while later ones are still being started; counting them one by one could bring active_ to
      // zero too soon. The lock is released before Launch, which may itself take it through
      // Retire.
      std::lock_guard<std::mutex> lock(mu_);
      active_ = options_.inflight;
    }
    for (int i = 0; i < options_.inflight; ++i) Launch();
  }

  uint64_t completed() const { return completed_.load(std::memory_order_relaxed); }
  uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
  const std::string& first_failure() const { return first_failure_; }  // after Drain

  // Lets the running calls finish without starting new ones; false if they did not finish in
  // time (the loop must then be leaked, since callbacks may still reach it).
  bool Drain(std::chrono::milliseconds timeout) {
    // From here on a slot whose call ends retires instead of launching again, so active_ falls to
    // zero once the calls in progress have ended.
    stop_.store(true);
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return active_ == 0; });
  }

 private:
  // Owns everything one streaming call needs and deletes itself in OnDone, the last callback gRPC
  // makes on it.
  class ResourceCall final : public grpc::ClientReadReactor<pluginv2::CallResourceResponse> {
   public:
    explicit ResourceCall(LoadLoop* loop) : loop_(loop) {
      ctx_.set_deadline(DeadlineIn(loop->options_.call_timeout));
      loop->resource_->async()->CallResource(&ctx_, &loop->calls_.call_resource, this);
      // The first read is registered before StartCall, which sets the call in motion. Only one
      // read runs at a time, so resp_ can be reused for each record.
      StartRead(&resp_);
      StartCall();
    }
    void OnReadDone(bool ok) override {
      // A false value means that no further record will come; the outcome of the call is then
      // judged in OnDone.
      if (!ok) return;
      answer_.Add(resp_);
      StartRead(&resp_);
    }
    void OnDone(const grpc::Status& status) override {
      // The loop pointer is copied to a local because `delete this` below destroys the member, and
      // the failure text is likewise built while the answer still exists.
      LoadLoop* loop = loop_;
      std::string failure;
      if (!status.ok()) {
        failure = "status " + std::to_string(status.error_code()) + ": " + status.error_message();
      } else if (!answer_.Ok()) {
        failure = "unexpected answer: code " + std::to_string(answer_.code) + " body \"" +
                  answer_.body + "\"";
      }
      // The call is freed before its slot is passed on: Finished may retire the last slot, after
      // which Drain returns and the loop with its stubs may be deleted.
      delete this;
      loop->Finished(failure);
    }

   private:
    LoadLoop* loop_;
    grpc::ClientContext ctx_;
    pluginv2::CallResourceResponse resp_;
    ResourceAnswer answer_;
  };

  // Kept on the heap because the context and the response must live until the completion callback
  // has run.
  struct HealthCall {
    grpc::ClientContext ctx;
    pluginv2::CheckHealthResponse resp;
  };

  void Launch() {
    // fetch_add returns the count before this call, so with max_calls = 3 the values 0, 1 and 2
    // launch and the next one retires its slot. Retired slots do not come back, so the load thins
    // out once the limit is reached.
    if (started_.fetch_add(1, std::memory_order_relaxed) >= options_.max_calls) {
      Retire();
      return;
    }
    if (method_ == Method::kCallResource) {
      new ResourceCall(this);
      return;
    }
    auto* call = new HealthCall;
    call->ctx.set_deadline(DeadlineIn(options_.call_timeout));
    diagnostics_->async()->CheckHealth(
        &call->ctx, &calls_.check_health, &call->resp, [this, call](const grpc::Status& status) {
          std::string failure;
          if (!status.ok()) {
            failure =
                "status " + std::to_string(status.error_code()) + ": " + status.error_message();
          } else if (!HealthAnswerOk(call->resp)) {
            failure = "health status " + std::to_string(call->resp.status());
          }
          // As in the streaming case, the call is freed after its failure text is built and before
          // Finished can let the loop go.
          delete call;
          Finished(failure);
        });
  }

  // An empty string means success. The counters and the failure text are updated before the slot
  // retires or launches again, so they are final once Drain has returned true.
  void Finished(const std::string& failure) {
    if (failure.empty()) {
      // Relaxed order is enough because the counter is only a running total; no other data is read
      // on the strength of it.
      completed_.fetch_add(1, std::memory_order_relaxed);
    } else if (failed_.fetch_add(1, std::memory_order_relaxed) == 0) {
      // Only the call that moves the failure count from 0 to 1 gets here, so later failures do not
      // overwrite the first text.
      std::lock_guard<std::mutex> lock(mu_);
      first_failure_ = failure;
    }
    if (stop_.load(std::memory_order_relaxed)) {
      Retire();
    } else {
      Launch();
    }
  }

  void Retire() {
    std::lock_guard<std::mutex> lock(mu_);
    // Notifies while holding mu_, so Drain cannot wake, return and let the loop be deleted while
    // notify_all is still using cv_.
    if (--active_ == 0) cv_.notify_all();
  }

  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  Method method_;
  // Held by reference and read whenever a call is launched, so the caller's requests must outlive
  // the loop. The options are copied.
  const CallSet& calls_;
  ThroughputOptions options_;

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> started_{0};
  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> failed_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;             // guarded by mu_: call slots still running
  std::string first_failure_;  // guarded by mu_
};

}  // namespace

// The name is used in error messages and is also the value passed to the Go client as --method, so
// changing it changes that command line.
std::string_view MethodName(Method m) {
  return m == Method::kCheckHealth ? "checkHealth" : "callResource";
}

// Fills one plugin context and copies it into both requests, so the two methods carry the same
// context load. Fixed values keep the request size equal from run to run.
CallSet HostLikeCalls() {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("norvale-stridewell-app");
  pc.set_pluginversion("2.25.0");
  pc.set_useragent("Norvale/12.0.0 (linux; amd64)");
  pc.set_apiversion("v0alpha1");
  pc.set_namespace_("default");
  pluginv2::User* user = pc.mutable_user();
  user->set_login("admin");
  user->set_name("Admin");
  user->set_email("admin@localhost");
  user->set_role("Admin");
  pluginv2::AppInstanceSettings* settings = pc.mutable_appinstancesettings();
  settings->set_jsondata("{}");
  settings->set_lastupdatedms(1767225600000);
  settings->set_apiversion("v0alpha1");
  auto& cfg = *pc.mutable_norvaleconfig();
  cfg["QZ_APP_URL"] = "http://127.0.0.1:3000/";
  cfg["QZ_INSTANCE_FEATURE_TOGGLES_ENABLE"] = "";
  cfg["QZ_CONCURRENT_QUERY_COUNT"] = "10";
  cfg["QZ_USER_FACING_DEFAULT_ERROR"] = "Please inspect the server logs for more details";

  CallSet calls;
  *calls.check_health.mutable_plugincontext() = pc;
  pluginv2::CallResourceRequest& r = calls.call_resource;
  *r.mutable_plugincontext() = pc;
  // Method and path must select the route whose answer ResourceAnswer::Ok expects; another route
  // would make each call count as failed.
  r.set_path("health");
  r.set_method("GET");
  r.set_url("health");
  auto& headers = *r.mutable_headers();
  headers["Accept"].add_values("application/json, text/plain, */*");
  headers["Accept-Encoding"].add_values("gzip, deflate");
  headers["Accept-Language"].add_values("en-US,en;q=0.9");
  headers["User-Agent"].add_values("Mozilla/5.0 (X11; Linux x86_64)");
  headers["X-Norvale-Org-Id"].add_values("1");
  return calls;
}

namespace {

// One sequential call with its answer checked; the time it took in microseconds.
class SequentialCaller {
 public:
  SequentialCaller(const std::shared_ptr<grpc::Channel>& channel, Method method,
                   const CallSet& calls, std::chrono::milliseconds timeout)
      : diagnostics_(pluginv2::Diagnostics::NewStub(channel)),
        resource_(pluginv2::Resource::NewStub(channel)),
        method_(method),
        calls_(calls),
        timeout_(timeout) {}

  // The returned time runs from just before the call is issued until its answer has been checked.
  // An error is returned in place of a time when the status or the content is wrong.
  base::Result<double> Call() {
    // A ClientContext serves a single call, so each one gets a new context; setting it up stays
    // outside the timed part.
    grpc::ClientContext ctx;
    ctx.set_deadline(DeadlineIn(timeout_));
    const auto t0 = std::chrono::steady_clock::now();
    if (method_ == Method::kCheckHealth) {
      pluginv2::CheckHealthResponse resp;
      grpc::Status st = diagnostics_->CheckHealth(&ctx, calls_.check_health, &resp);
      if (!st.ok()) {
        return base::Errorf("CheckHealth: status {}: {}", static_cast<int>(st.error_code()),
                            st.error_message());
      }
      if (!HealthAnswerOk(resp)) {
        return base::Errorf("CheckHealth: health status {}", static_cast<int>(resp.status()));
      }
    } else {
      // The stream is read to its end before Finish, which then gives the status of the whole
      // call.
      auto reader = resource_->CallResource(&ctx, calls_.call_resource);
      pluginv2::CallResourceResponse resp;
      ResourceAnswer answer;
      while (reader->Read(&resp)) answer.Add(resp);
      grpc::Status st = reader->Finish();
      if (!st.ok()) {
        return base::Errorf("CallResource: status {}: {}", static_cast<int>(st.error_code()),
                            st.error_message());
      }
      if (!answer.Ok()) {
        return base::Errorf("CallResource: unexpected answer: code {} body \"{}\"", answer.code,
                            answer.body);
      }
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  Method method_;
  const CallSet& calls_;
  std::chrono::milliseconds timeout_;
};

// Sorts the caller's vector in place, because Percentile needs ascending order. An empty input
// gives zeros.
SequentialResult Summarise(std::vector<double>& micros) {
  SequentialResult out;
  out.calls = static_cast<int>(micros.size());
  double sum = 0;
  for (double m : micros) sum += m;
  out.mean_us = micros.empty() ? 0 : sum / static_cast<double>(micros.size());
  std::sort(micros.begin(), micros.end());
  out.p50_us = Percentile(micros, 0.50);
  out.p99_us = Percentile(micros, 0.99);
  return out;
}

}  // namespace

// Each server gets one batch per round, so a slow change in the machine's speed falls on all of
// them about equally. With 10 warm-up calls, 25 measured calls and a batch of 20, the first round
// runs calls 0 to 19 and records 10, and the second runs 20 to 34 and records 15.
base::Result<std::vector<SequentialResult>> MeasureSequentialInterleaved(
    const std::vector<std::shared_ptr<grpc::Channel>>& channels, Method method,
    const CallSet& calls, const SequentialOptions& options) {
  std::vector<SequentialCaller> callers;
  callers.reserve(channels.size());
  for (const auto& ch : channels) callers.emplace_back(ch, method, calls, options.call_timeout);
  std::vector<std::vector<double>> micros(channels.size());
  // A batch of 0 would never advance `done`, so at least one call is made per round.
  const int batch = std::max(1, options.batch);
  const auto give_up = std::chrono::steady_clock::now() + options.max_time;
  for (int done = 0; done < options.warmup_calls + options.calls; done += batch) {
    // The time limit is checked only between rounds. Each server then has the same number of
    // samples, though a round already begun may run past the limit, and the result may hold fewer
    // calls than requested.
    if (std::chrono::steady_clock::now() > give_up) break;
    for (size_t t = 0; t < callers.size(); ++t) {
      for (int i = done; i < done + batch && i < options.warmup_calls + options.calls; ++i) {
        base::Result<double> us = callers[t].Call();
        // One failed call ends the measurement for all servers; the index in the message is the
        // position in `channels`.
        if (!us.ok()) return base::Errorf("server {}: {}", t, us.error());
        if (i >= options.warmup_calls) micros[t].push_back(*us);
      }
    }
  }
  std::vector<SequentialResult> out;
  for (auto& m : micros) {
    // Reached when time ran out during warm-up or no measured calls were requested.
    if (m.empty()) return base::Errorf("no call measured within {} ms", options.max_time.count());
    out.push_back(Summarise(m));
  }
  return out;
}

base::Result<SequentialResult> MeasureSequential(const std::shared_ptr<grpc::Channel>& channel,
                                                 Method method, const CallSet& calls,
                                                 const SequentialOptions& options) {
  ASSIGN_OR_RETURN(auto results, MeasureSequentialInterleaved({channel}, method, calls, options));
  // One channel gives exactly one result, so front() is valid on success.
  return results.front();
}

// CPU time used so far by all threads of the process, user plus system. The kernel reports it in
// clock ticks: at 100 ticks per second, utime 250 and stime 50 give 3.0 seconds, in steps of 10
// ms, so short windows give coarse differences.
base::Result<double> ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  size_t close = text.rfind(')');
  // A process that has gone leaves the text empty, which also ends here.
  if (close == std::string::npos) return base::Errorf("cannot read /proc/{}/stat", pid);
  // Skips the parenthesis and the space after it: for "12 (a b) S 1" the first field read is "S",
  // number 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the name: state (3), then fields 4..13, utime (14) and stime (15).
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(utime + stime) / ticks;
}

// Reads the current and the peak resident size. Only VmRSS is required; without a VmHWM line the
// peak keeps its default.
base::Result<ResidentMemory> ProcessResidentMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  ResidentMemory out;
  bool seen = false;
  for (std::string line; std::getline(in, line);) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &kib) == 1) {
      out.rss_kib = static_cast<double>(kib);
      seen = true;
    } else if (std::sscanf(line.c_str(), "VmHWM: %llu kB", &kib) == 1) {
      out.peak_kib = static_cast<double>(kib);
    }
  }
  if (!seen) return base::Errorf("cannot read /proc/{}/status", pid);
  return out;
}

// Adds up, over the threads that exist at this moment, the time spent running and the time spent
// waiting for a CPU. The kernel gives both in nanoseconds; the sums are in seconds.
base::Result<SchedTimes> ProcessSchedTimes(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  SchedTimes out;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(entry.path() / "schedstat");
    unsigned long long run_ns = 0;
    unsigned long long wait_ns = 0;
    // A thread may end between the listing and the read; its file then yields no numbers and it is
    // left out.
    if (in >> run_ns >> wait_ns) {
      out.running += static_cast<double>(run_ns) / 1e9;
      out.waiting += static_cast<double>(wait_ns) / 1e9;
    }
  }
  if (ec) return base::Errorf("cannot list {}: {}", tasks.string(), ec.message());
  return out;
}

base::Result<ThroughputResult> MeasureThroughput(const std::shared_ptr<grpc::Channel>& channel,
                                                 pid_t server_pid, Method method,
                                                 const CallSet& calls,
                                                 const ThroughputOptions& options) {
  // A plain pointer, because ownership depends on Drain: the loop is deleted after a complete
  // drain and deliberately left allocated otherwise.
  auto* loop = new LoadLoop(channel, method, calls, options);
  loop->Start();
  std::this_thread::sleep_for(options.warmup);
  // Calls finished during warm-up are in c0 and so drop out of the difference. t0 is taken last
  // and t1 before the second /proc read, which keeps the file reads out of the measured wall time.
  const uint64_t c0 = loop->completed();
  base::Result<double> server0 = ProcessCpuSeconds(server_pid);
  const double client0 = ClientCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(options.duration);
  const uint64_t c1 = loop->completed();
  const auto t1 = std::chrono::steady_clock::now();
  const double client1 = ClientCpuSeconds();
  base::Result<double> server1 = ProcessCpuSeconds(server_pid);
  // Read before Drain, while the server is still under load.
  base::Result<ResidentMemory> memory = ProcessResidentMemory(server_pid);
  if (!loop->Drain(options.call_timeout + std::chrono::seconds(5))) {
    // Calls still running may yet touch the loop: leave it allocated.
    return base::Errorf("{} calls did not finish in time", MethodName(method));
  }
  // Read only after Drain, when no callback can change them, and copied before the loop is
  // deleted.
  const uint64_t failed = loop->failed();
  const std::string first_failure = loop->first_failure();
  delete loop;
  // Errors from the /proc reads are held back until here, so that returning them cannot leave a
  // running loop behind.
  if (!server0.ok()) return server0.error();
  if (!server1.ok()) return server1.error();
  // Failures count from start to drain, so one during warm-up also rejects the result.
  if (failed > 0) {
    return base::Errorf("{} of the {} calls failed; first: {}", failed, MethodName(method),
                        first_failure);
  }
  ThroughputResult out;
  out.inflight = options.inflight;
  // For example, c0 = 1,000 and c1 = 21,000 over 2.0 seconds give 10,000 calls per second; 0.5
  // seconds of server CPU in that window make 25 microseconds per call.
  out.calls = c1 - c0;
  out.seconds = std::chrono::duration<double>(t1 - t0).count();
  if (out.calls == 0) return base::Errorf("no {} call completed in the window", MethodName(method));
  const double n = static_cast<double>(out.calls);
  out.calls_per_s = n / out.seconds;
  out.server_cpu_us_per_call = (*server1 - *server0) * 1e6 / n;
  out.client_cpu_us_per_call = (client1 - client0) * 1e6 / n;
  // Memory is extra information: if it could not be read, the fields keep their defaults and the
  // result still stands.
  if (memory.ok()) {
    out.server_rss_kib = memory->rss_kib;
    out.server_peak_rss_kib = memory->peak_kib;
  }
  return out;
}

// Writes the serialized protobuf bytes that the Go client receives through --request. An empty
// Error means success.
base::Error WriteRequestFile(const CallSet& calls, Method method, const std::string& path) {
  const std::string bytes = method == Method::kCheckHealth
                                ? calls.check_health.SerializeAsString()
                                : calls.call_resource.SerializeAsString();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, so that a failure while flushing the buffer is noticed too.
  out.close();
  if (!out) return base::Errorf("cannot write {}", path);
  return {};
}

// Runs the same kind of window with a separate client process, which reports its totals as one
// line of JSON. The rates are computed here by the same formulas as in MeasureThroughput; the
// memory fields are not set.
base::Result<ThroughputResult> MeasureThroughputWithGoClient(const std::string& go_client,
                                                             const std::string& address,
                                                             pid_t server_pid, Method method,
                                                             const std::string& request_file,
                                                             const ThroughputOptions& options) {
  auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()); };
  std::vector<std::string> args = {"--address",         address,
                                   "--server-pid",      std::to_string(server_pid),
                                   "--method",          std::string(MethodName(method)),
                                   "--request",         request_file,
                                   "--inflight",        std::to_string(options.inflight),
                                   "--warmup-ms",       ms(options.warmup),
                                   "--duration-ms",     ms(options.duration),
                                   "--call-timeout-ms", ms(options.call_timeout)};
  ASSIGN_OR_RETURN(auto child,
                   ChildProcess::Spawn({.executable = go_client, .args = std::move(args)}));
  // Covers the full run plus one call timeout for the last calls, with 10 seconds to spare for
  // start-up and output.
  const auto wait = options.warmup + options.duration + options.call_timeout + 10s;
  base::Result<std::string> line =
      child->ReadFirstLine(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  // The child is stopped before the line is examined, so it is ended on both the success and the
  // error path.
  const std::string stopped = child->Stop(SIGTERM, 2s);
  if (!line.ok()) {
    return base::Errorf("go client: {} ({}); stderr: {}", line.error(), stopped,
                        child->StderrTail());
  }
  base::Result<base::Json> doc = base::ParseJson(*line);
  if (!doc.ok() || !doc->is_object()) return base::Errorf("go client printed \"{}\"", *line);
  // Gives -1 for a missing or non-numeric member. None of the values can properly be negative, so
  // the check below tells them from real zeros.
  auto number = [&](std::string_view key) -> double {
    const base::Json* v = doc->Find(key);
    return v != nullptr && v->is_number() ? std::strtod(v->text().c_str(), nullptr) : -1;
  };
  ThroughputResult out;
  out.inflight = options.inflight;
  const double calls = number("calls");
  out.seconds = number("seconds");
  const double client_cpu = number("client_cpu_s");
  const double server_cpu = number("server_cpu_s");
  // Also rejects a duration of zero, which would otherwise be a divisor; zero calls get a message
  // of their own.
  if (calls < 0 || out.seconds <= 0 || client_cpu < 0 || server_cpu < 0) {
    return base::Errorf("go client printed \"{}\"", *line);
  }
  if (calls == 0) return base::Errorf("no {} call completed in the window", MethodName(method));
  out.calls = static_cast<uint64_t>(calls);
  out.calls_per_s = calls / out.seconds;
  out.server_cpu_us_per_call = server_cpu * 1e6 / calls;
  out.client_cpu_us_per_call = client_cpu * 1e6 / calls;
  return out;
}

}  // namespace bench
