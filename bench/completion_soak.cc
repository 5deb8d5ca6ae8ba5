// The completion write soak: "nothing acknowledged is lost". Starts the plugin executable behind
// the host emulator's upstreams, drives completion and attempt writes from concurrent clients
// while the fake resource API injects 5xx answers, answers that come too late, dropped
// connections and lost replaces, and two clients write each record at once (409 races). Then
// it checks the store against every answer:
//   - every record that got a 200 or 201 is stored, exactly once under its name, for its user
//     and guide, and nothing else is stored;
//   - an attempt record holds at least the highest acknowledged percent, never more than the
//     highest percent sent, and exactly the highest acknowledged one unless a report that got
//     no answer landed after all; it is done exactly when it holds 100;
//   - every other write got a retryable answer (a failed call, or 408, 429 or 5xx with
//     "Retry-After") or a clear error ({"error": ...}).
// Prints the counts and exits 1 on any violation, 2 when it cannot run.
//
//   completion_soak --plugin build/release/pkg/main/stridewell-backend [--writes 10000]
//                   [--clients 16] [--max-seconds 240] [--seed 1]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json_tree.h"
#include "pkg/plugin/completion_records_model.h"
#include "tools/devhost/host_client.h"
#include "tools/devhost/launcher.h"
#include "tools/devhost/upstreams.h"

namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string plugin;
  std::string content_dir;
  int writes = 10'000;
  int clients = 16;
  int max_seconds = 240;
  unsigned seed = 1;
};

// Each record is written by two clients at once: client c and client c + kShare.
int ShareOf(int clients) { return std::max(1, clients / 2); }

constexpr int kTriesPerWrite = 4;
constexpr auto kCallTimeout = std::chrono::milliseconds(800);
// Longer than a call may wait: the write lands after its caller gave up.
constexpr auto kLateAnswer = std::chrono::milliseconds(1200);
// One fault is armed before every kFaultEveryCalls-th call (a call makes two or three requests
// of the resource API), so the fault density does not depend on the machine's speed.
constexpr int kFaultEveryCalls = 5;

std::string TimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One record: a plain completion (one idempotency key) or an attempt. Its user is its own, so
// that no user's write rate is the limit.
struct Item {
  int index = 0;
  bool attempt = false;
  std::string subject;
  std::string guide_id;
  std::string key;  // the idempotency key, or the attempt identifier
  std::string name;

  // Guarded by the soak's lock.
  int acked = 0;
  int max_acked_percent = -1;
  int max_sent_percent = -1;
  int max_unanswered_percent = -1;  // highest percent of a report that got no definite answer
};

std::string WriteBody(const Item& item, int percent) {
  Json body = Json::Object({
      {"guideSource", Json::String("soak")},
      {"guideId", Json::String(item.guide_id)},
      {"guideTitle", Json::String("Soak guide")},
      {"guideCategory", Json::String("interactive")},
      {"completionPercent", Json::Int(percent)},
      {"source", Json::String("objectives")},
      {"completedAt",
       Json::String(TimeText(std::chrono::system_clock::now() - std::chrono::minutes(1)))},
      {"durationMs", Json::Int(12'000)},
      {"platform", Json::String("oss")},
      {"idempotencyKey", Json::String(item.key)},
  });
  if (item.attempt) body.Set("attemptId", Json::String(item.key));
  return body.Encode();
}

enum class AnswerKind { acknowledged, retryable, clearError, violation };

struct Counts {
  int64_t calls = 0;
  int64_t acknowledged = 0;
  int64_t retryable = 0;
  int64_t clear_errors = 0;
  int64_t violations = 0;
  int64_t rpc_failures = 0;
  std::map<int, int64_t> by_status;
  std::map<std::string, int64_t> faults;
  std::vector<std::string> violation_notes;
};

class Soak {
 public:
  Soak(const Options& opts, devhost::Upstreams& up, devhost::HostClient& host)
      : opts_(opts), up_(up), host_(host) {}

  int Run() {
    const auto started = Clock::now();
    deadline_ = started + std::chrono::seconds(opts_.max_seconds);
    std::thread harvester([this] { HarvestWhileRunning(); });
    std::vector<std::thread> clients;
    clients.reserve(static_cast<size_t>(opts_.clients));
    for (int c = 0; c < opts_.clients; ++c) {
      clients.emplace_back([this, c] { Client(c); });
    }
    for (std::thread& t : clients) t.join();
    stop_ = true;
    harvester.join();
    up_.resource_api().ClearFaults();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Late answers still land: wait until the store stands still.
    const bool settled =
        up_.store().WaitForQuiet(std::chrono::milliseconds(2500), std::chrono::seconds(30));
    Verify();
    Report(seconds, settled);
    return counts_.violations == 0 && settled && counts_.calls > 0 ? 0 : 1;
  }

 private:
  bool Budget() {
    if (Clock::now() >= deadline_) return false;
    const int call = calls_.fetch_add(1);
    if (call >= opts_.writes) return false;
    if (call % kFaultEveryCalls == 0) ArmFault(call / kFaultEveryCalls);
    return true;
  }

  Item* ItemAt(int index) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = items_.find(index);
    if (it != items_.end()) return it->second.get();
    auto item = std::make_unique<Item>();
    item->index = index;
    item->attempt = index % 2 == 1;
    item->subject = "user:soak-" + std::to_string(index);
    item->guide_id = "guide-" + std::to_string(index % 7);
    item->key = (item->attempt ? "attempt-" : "key-") + std::to_string(index);
    item->name = item->attempt ? plugin::completionAttemptRecordName(item->subject, item->key)
                               : plugin::completionRecordName(item->subject, item->key);
    Item* out = item.get();
    items_.emplace(index, std::move(item));
    return out;
  }

  // The percents a client reports for an item: mostly rising, some falling back, often ending
  // at 100. A plain completion is one write of 100.
  std::vector<int> Reports(const Item& item, int client) {
    if (!item.attempt) return {100};
    std::mt19937 rng(opts_.seed * 7919u + static_cast<unsigned>(item.index) * 31u +
                     static_cast<unsigned>(client));
    std::vector<int> out;
    int p = 0;
    for (int i = 0; i < 4; ++i) {
      p = std::min(99, p + static_cast<int>(rng() % 30) + 1);
      out.push_back(rng() % 4 == 0 ? std::max(0, p - 15) : p);
    }
    if (rng() % 3 != 0) out.push_back(100);
    return out;
  }

  void Client(int c) {
    const int share = ShareOf(opts_.clients);
    for (int index = c % share;; index += share) {
      Item* item = ItemAt(index);
      for (int percent : Reports(*item, c)) {
        if (!Write(*item, percent)) return;
      }
    }
  }

  // One write with its retries; false when the budget is spent.
  bool Write(Item& item, int percent) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      item.max_sent_percent = std::max(item.max_sent_percent, percent);
    }
    for (int attempt = 0; attempt < kTriesPerWrite; ++attempt) {
      if (!Budget()) return false;
      devhost::CallOptions opts;
      opts.token_options.subject = item.subject;
      opts.timeout = kCallTimeout;
      auto answer = host_.Call("POST", "/completion-records", WriteBody(item, percent), opts);
      const AnswerKind kind = Classify(item, answer);
      std::lock_guard<std::mutex> lock(mu_);
      if (kind == AnswerKind::acknowledged) {
        ++item.acked;
        item.max_acked_percent = std::max(item.max_acked_percent, percent);
        return true;
      }
      if (kind != AnswerKind::retryable) return true;
      // No definite answer: the write may still have landed.
      item.max_unanswered_percent = std::max(item.max_unanswered_percent, percent);
    }
    return true;
  }

  AnswerKind Classify(const Item& item, const base::Result<devhost::ResourceAnswer>& answer) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.calls;
    if (!answer.ok() || !answer->rpc.ok() || answer->status == 0) {
      ++counts_.rpc_failures;
      ++counts_.retryable;
      return AnswerKind::retryable;
    }
    const int status = answer->status;
    ++counts_.by_status[status];
    auto body = base::ParseJson(answer->body);
    if (status == 200 || status == 201) {
      if (body.ok() && body->StringAt("name") == item.name) {
        ++counts_.acknowledged;
        return AnswerKind::acknowledged;
      }
      return Violation(fmt::format("{} {} for {}", status, answer->body, item.name));
    }
    const bool has_error = body.ok() && !body->StringAt("error").empty();
    const bool transient = status == 408 || status == 429 || status >= 500;
    if (transient && has_error && !answer->Header("Retry-After").empty()) {
      ++counts_.retryable;
      return AnswerKind::retryable;
    }
    if (!transient && status >= 400 && has_error) {
      ++counts_.clear_errors;
      return AnswerKind::clearError;
    }
    return Violation(fmt::format("{} {} (Retry-After {:?}) for {}", status, answer->body,
                                 answer->Header("Retry-After"), item.name));
  }

  // Requires mu_.
  AnswerKind Violation(std::string note) {
    ++counts_.violations;
    if (counts_.violation_notes.size() < 20) counts_.violation_notes.push_back(std::move(note));
    return AnswerKind::violation;
  }

  // Harvests the request log while the clients run.
  void HarvestWhileRunning() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      HarvestConflicts();
    }
    HarvestConflicts();
  }

  // Arms the `n`-th fault, of a kind picked from the seed and `n`.
  void ArmFault(int n) {
    struct Kind {
      const char* name;
      devhost::FaultMatch match;
      devhost::Fault fault;
    };
    const std::string apis = "/apis/";
    const std::string conflict = R"({"kind":"Status","reason":"Conflict","code":409})";
    const Kind kinds[] = {
        {"create 503", {"POST", apis}, {.status = 503, .body = "{}", .retry_after = "2"}},
        {"create 500", {"POST", apis}, {.status = 500, .body = "{}"}},
        {"replace 500", {"PUT", apis}, {.status = 500, .body = "{}"}},
        {"get 502", {"GET", apis}, {.status = 502, .body = "{}"}},
        {"create dropped after storing", {"POST", apis}, {.drop_answer = true}},
        {"replace dropped after storing", {"PUT", apis}, {.drop_answer = true}},
        {"get dropped", {"GET", apis}, {.drop_answer = true}},
        {"replace lost (409)", {"PUT", apis}, {.status = 409, .body = conflict}},
        {"replace lost (409)", {"PUT", apis}, {.status = 409, .body = conflict}},
        {"create answered late", {"POST", apis}, {.delay = kLateAnswer}},
        {"replace answered late", {"PUT", apis}, {.delay = kLateAnswer}},
        {"token exchange 503", {"POST", "/v1/sign-access-token"}, {.status = 503, .body = "{}"}},
    };
    std::mt19937 rng(opts_.seed * 104729u + static_cast<unsigned>(n));
    const Kind& k = kinds[rng() % std::size(kinds)];
    if (std::string_view(k.match.path_prefix) == "/v1/sign-access-token") {
      up_.auth().InjectFault(k.match, 1, k.fault);
    } else {
      up_.resource_api().InjectFault(k.match, 1, k.fault);
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.faults[k.name];
  }

  // Counts the resource API's 409 answers from its request log, which keeps only the latest
  // requests: it is read and emptied as the soak goes (a request recorded between the two steps
  // is not counted, so the figures are lower bounds).
  void HarvestConflicts() {
    std::vector<devhost::RecordedRequest> seen = up_.resource_api().Requests();
    up_.resource_api().ClearRequests();
    std::lock_guard<std::mutex> lock(mu_);
    for (const devhost::RecordedRequest& r : seen) {
      if (r.status != 409) continue;
      ++(r.method == "POST" ? create_conflicts_ : replace_conflicts_);
    }
  }

  void Verify() {
    std::vector<Json> stored = up_.store().Objects(up_.Collection("completionrecords"));
    std::map<std::string, const Json*> by_name;
    std::lock_guard<std::mutex> lock(mu_);
    for (const Json& obj : stored) {
      const std::string name = obj.Find("metadata")->StringAt("name");
      if (!by_name.emplace(name, &obj).second) Violation("stored twice: " + name);
    }
    std::set<std::string> known;
    for (const auto& [index, item] : items_) {
      known.insert(item->name);
      auto it = by_name.find(item->name);
      if (it == by_name.end()) {
        if (item->acked > 0) Violation("acknowledged but not stored: " + item->name);
        continue;
      }
      ++stored_items_;
      const Json* spec = it->second->Find("spec");
      if (spec == nullptr || spec->StringAt("userId") != item->subject ||
          spec->StringAt("guideId") != item->guide_id) {
        Violation("stored for another user or guide: " + item->name);
        continue;
      }
      const Json* percent_json = spec->Find("completionPercent");
      const int percent = percent_json ? std::atoi(percent_json->text().c_str()) : -1;
      const bool done = !spec->StringAt("completedAt").empty();
      if (done != (percent == 100)) {
        Violation(fmt::format("{} holds {}% with done {}", item->name, percent, done));
      }
      if (percent < item->max_acked_percent || percent > item->max_sent_percent) {
        Violation(fmt::format("{} holds {}%, acknowledged up to {}%, sent up to {}%", item->name,
                              percent, item->max_acked_percent, item->max_sent_percent));
      } else if (percent > item->max_acked_percent) {
        // Only a report that got no definite answer may have raised it further.
        if (percent > item->max_unanswered_percent) {
          Violation(fmt::format("{} holds {}%, above every report that could have landed",
                                item->name, percent));
        } else {
          ++raised_by_unanswered_;
        }
      }
      if (item->acked > 0) ++verified_acked_items_;
    }
    for (const auto& [name, obj] : by_name) {
      if (known.count(name) == 0) Violation("stored but never written: " + name);
    }
  }

  void Report(double seconds, bool settled) {
    std::lock_guard<std::mutex> lock(mu_);
    std::printf(
        "completion soak: %lld calls from %d clients in %.1f s (%.0f calls/s), %zu records\n",
        static_cast<long long>(counts_.calls), opts_.clients, seconds,
        seconds > 0 ? static_cast<double>(counts_.calls) / seconds : 0.0, items_.size());
    std::printf(
        "  answers: %lld acknowledged (200/201), %lld retryable (%lld without an answer), "
        "%lld clear errors, %lld violations\n",
        static_cast<long long>(counts_.acknowledged), static_cast<long long>(counts_.retryable),
        static_cast<long long>(counts_.rpc_failures), static_cast<long long>(counts_.clear_errors),
        static_cast<long long>(counts_.violations));
    std::string statuses;
    for (const auto& [status, n] : counts_.by_status) {
      statuses += fmt::format(" {}:{}", status, n);
    }
    std::printf("  statuses:%s\n", statuses.c_str());
    std::string faults;
    int64_t total_faults = 0;
    for (const auto& [name, n] : counts_.faults) {
      faults += fmt::format(" {}={}", name, n);
      total_faults += n;
    }
    std::printf("  faults armed: %lld:%s\n", static_cast<long long>(total_faults), faults.c_str());
    std::printf(
        "  store: %d records stored, %d with an acknowledged write all verified, %d raised "
        "past the acknowledged percent by an unanswered report; %s\n",
        stored_items_, verified_acked_items_, raised_by_unanswered_,
        settled ? "settled" : "DID NOT SETTLE");
    std::printf(
        "  409 answers of the resource API (at least): %lld creates raced, %lld replaces "
        "refused (the injected ones included)\n",
        static_cast<long long>(create_conflicts_), static_cast<long long>(replace_conflicts_));
    for (const std::string& note : counts_.violation_notes) {
      std::printf("  VIOLATION %s\n", note.c_str());
    }
    std::printf("completion soak: %s\n", counts_.violations == 0 && settled ? "ok" : "FAILED");
  }

  const Options& opts_;
  devhost::Upstreams& up_;
  devhost::HostClient& host_;
  Clock::time_point deadline_;
  std::atomic<int> calls_{0};
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  std::map<int, std::unique_ptr<Item>> items_;  // guarded by mu_
  Counts counts_;                               // guarded by mu_
  int stored_items_ = 0;                        // guarded by mu_
  int verified_acked_items_ = 0;                // guarded by mu_
  int raised_by_unanswered_ = 0;                // guarded by mu_
  int64_t create_conflicts_ = 0;                // guarded by mu_
  int64_t replace_conflicts_ = 0;               // guarded by mu_
};

bool ParseInt(const char* text, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v <= 0 || v > 10'000'000) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
#ifdef STRIDEWELL_SOURCE_DIR
  opts.content_dir = std::string(STRIDEWELL_SOURCE_DIR) + "/tools/devhost/content";
#endif
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    int n = 0;
    bool ok = value != nullptr;
    if (flag == "--plugin" && ok) {
      opts.plugin = value;
    } else if (flag == "--content-dir" && ok) {
      opts.content_dir = value;
    } else if (flag == "--writes" && ok && ParseInt(value, &n)) {
      opts.writes = n;
    } else if (flag == "--clients" && ok && ParseInt(value, &n)) {
      opts.clients = n;
    } else if (flag == "--max-seconds" && ok && ParseInt(value, &n)) {
      opts.max_seconds = n;
    } else if (flag == "--seed" && ok && ParseInt(value, &n)) {
      opts.seed = static_cast<unsigned>(n);
    } else {
      std::fprintf(stderr,
                   "usage: completion_soak --plugin EXE [--writes N] [--clients N] "
                   "[--max-seconds N] [--seed N] [--content-dir DIR]\n");
      return 2;
    }
  }
  if (opts.plugin.empty()) {
    std::fprintf(stderr, "completion_soak: --plugin is required\n");
    return 2;
  }
  auto up = devhost::Upstreams::Start({.content_dir = opts.content_dir});
  if (!up.ok()) {
    std::fprintf(stderr, "completion_soak: %s\n", up.error().Message().c_str());
    return 2;
  }
  devhost::LaunchOptions launch;
  launch.executable = opts.plugin;
  // The plugin logs every call at debug level: keep only the tail in memory.
  launch.max_kept_stderr_bytes = 1 << 20;
  for (auto& [name, value] : (*up)->PluginEnvironment()) launch.env.emplace_back(name, value);
  auto plugin = devhost::PluginProcess::Launch(launch);
  if (!plugin.ok()) {
    std::fprintf(stderr, "completion_soak: cannot start the plugin: %s\n",
                 plugin.error().Message().c_str());
    return 2;
  }
  devhost::HostClient host(**up, **plugin);
  const int result = Soak(opts, **up, host).Run();
  auto stopped = (*plugin)->Stop();
  if (!stopped.ok()) {
    std::fprintf(stderr, "completion_soak: stopping the plugin: %s\n",
                 stopped.error().Message().c_str());
    return 1;
  }
  return result;
}
