// Helpers of the assignment route tests: seeded assignments and completion records, the
// collection paths at the host emulator, and the route under a fixed clock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_tree.h"
#include "pkg/plugin/assignment_my.h"
#include "pkg/plugin/assignment_satisfaction.h"
#include "pkg/plugin/testing/route_fixture.h"

namespace plugin::assignmenttest {

using base::Json;

// An assignment object: metadata "name", the "spec" object's members given (texts), an optional
// status.
inline std::string AssignmentObject(std::string_view name,
                                    const std::vector<std::pair<std::string, std::string>>& spec,
                                    const Json& status = Json()) {
  Json s = Json::Object();
  for (const auto& [k, v] : spec) s.Set(k, Json::String(v));
  Json obj = Json::Object({{"metadata", Json::Object({{"name", Json::String(std::string(name))}})},
                           {"spec", std::move(s)}});
  if (!status.is_null()) obj.Set("status", status);
  return obj.Encode();
}

// A done completion record of `user` for a guide.
inline std::string CompletionObject(std::string_view name, std::string_view user,
                                    std::string_view guide, std::string_view source,
                                    std::string_view completed_at, int percent = 100) {
  return Json::Object(
             {{"metadata", Json::Object({{"name", Json::String(std::string(name))}})},
              {"spec", Json::Object({{"userId", Json::String(std::string(user))},
                                     {"guideId", Json::String(std::string(guide))},
                                     {"guideSource", Json::String(std::string(source))},
                                     {"completedAt", Json::String(std::string(completed_at))},
                                     {"completionPercent", Json::Int(percent)},
                                     {"source", Json::String("manual")}})}})
      .Encode();
}

class AssignmentRouteTest : public routetest::RouteTest {
 protected:
  static constexpr char kRoute[] = "/assignments/my";

  std::string Collection(std::string_view resource) {
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() + "/" +
           std::string(resource);
  }
  size_t Requests(std::string_view method, std::string_view path) {
    return up().resource_api().RequestsTo(method, path).size();
  }
  size_t AssignmentListings() { return Requests("GET", Collection("assignments")); }
  size_t CompletionListings() { return Requests("GET", Collection("completionrecords")); }
  std::vector<devhost::RecordedRequest> StatusWrites() {
    return up().resource_api().RequestsTo("PUT", Collection("assignments") + "/");
  }
  // Whether the store holds "status"."satisfied" true for the assignment.
  bool Marked(std::string_view name) {
    std::optional<Json> a = Stored("assignments", name);
    if (!a) return false;
    const Json* status = a->Find("status");
    const Json* satisfied = status != nullptr ? status->Find("satisfied") : nullptr;
    return satisfied != nullptr && satisfied->is_bool() && satisfied->bool_value();
  }
  // The route with "asOf" from a clock that stands still.
  routetest::RouteAnswer Read(const devhost::CallOptions& opts = {}) {
    return CallHandler(
        [this](App& app, sdk::httpadapter::ResponseWriter& w, const sdk::httpadapter::Request& r) {
          serveMyAssignments(clock_, app, w, r);
        },
        "GET", kRoute, {}, opts);
  }
  void AwaitWrites() { ASSERT_TRUE(internal::WaitAssignmentWritesIdle(std::chrono::seconds(30))); }

  base::FakeClock clock_{base::SystemTime(std::chrono::seconds(1'900'000'000)) +
                         std::chrono::milliseconds(750)};
};

}  // namespace plugin::assignmenttest
