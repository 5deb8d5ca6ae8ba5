// Helpers of the completion write route tests: valid write bodies, a recorder of the
// satisfaction step's calls, and a lister that counts completion index builds.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_tree.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/assignment_satisfaction.h"
#include "pkg/plugin/completion_index.h"
#include "pkg/plugin/completion_records_lister.h"
#include "pkg/plugin/testing/route_fixture.h"

namespace plugin::completiontest {

using base::Json;

inline std::string TimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A valid completion body with `changes` set over it (a null value removes the member).
inline std::string WriteBody(const std::vector<Json::Member>& changes = {}) {
  Json body = Json::Object({
      {"guideSource", Json::String("docs")},
      {"guideId", Json::String("explore-logs")},
      {"guideTitle", Json::String("Explore logs")},
      {"guideCategory", Json::String("interactive")},
      {"pathId", Json::String("")},
      {"completionPercent", Json::Int(100)},
      {"source", Json::String("manual")},
      {"completedAt",
       Json::String(TimeText(std::chrono::system_clock::now() - std::chrono::minutes(1)))},
      {"durationMs", Json::Int(61'500)},
      {"platform", Json::String("oss")},
      {"idempotencyKey", Json::String("key-1")},
  });
  for (const auto& [key, value] : changes) {
    if (value.is_null()) {
      body.Erase(key);
    } else {
      body.Set(key, value);
    }
  }
  return body.Encode();
}

// Records the calls of the satisfaction step while it lives.
class SatisfactionRecorder {
 public:
  SatisfactionRecorder() {
    internal::SetSatisfactionHook([this](const satisfactionCall& c) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(c);
    });
  }
  ~SatisfactionRecorder() { internal::SetSatisfactionHook(nullptr); }
  std::vector<satisfactionCall> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<satisfactionCall> calls_;  // guarded by mu_
};

// Counts the index builds of a namespace: an empty listing.
class CountingLister final : public completionRecordLister {
 public:
  base::Result<completionRecordPage> ListPage(const base::Context&, std::string_view,
                                              std::string_view) override {
    ++pages;
    return completionRecordPage{};
  }
  std::atomic<int> pages{0};
};

// The route in-process, over the host emulator's upstreams.
class CompletionWriteRouteTest : public routetest::RouteTest {
 protected:
  static constexpr char kRoute[] = "/completion-records";

  std::string CollectionPath() {
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() +
           "/completionrecords";
  }
  std::string ObjectPath(std::string_view name) {
    return CollectionPath() + "/" + std::string(name);
  }
  size_t Creates() { return up().resource_api().RequestsTo("POST", CollectionPath()).size(); }

  // A call by a user of its own (its own rate bucket).
  devhost::CallOptions As(std::string subject) {
    devhost::CallOptions opts;
    opts.token_options.subject = std::move(subject);
    return opts;
  }

  // Whether `write` marks the namespace's completion index stale: a read after it rebuilds
  // an index that was fresh before.
  bool Invalidates(const std::function<void()>& write) {
    CountingLister lister;
    const std::string ns = up().namespace_();
    const sdk::log::Logger& log = pluginLogger();
    getCompletionIndex(base::Context::Background(), ns, lister, false, log);
    const int before = lister.pages;
    getCompletionIndex(base::Context::Background(), ns, lister, false, log);
    EXPECT_EQ(lister.pages, before) << "the index was not fresh before the write";
    write();
    getCompletionIndex(base::Context::Background(), ns, lister, false, log);
    return lister.pages > before;
  }
};

}  // namespace plugin::completiontest
