// "/assignments/my" and the background status writes end to end: the real executable behind the
// host emulator, with the requests counted at the fake resource API. The behaviour tables run
// in-process beside the route (pkg/plugin/assignment_my_test.cc, assignment_satisfaction_test.cc).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using base::Json;

std::string Completion(std::string_view guide, std::string_view source, std::string_view key) {
  return Json::Object({
                          {"guideSource", Json::String(std::string(source))},
                          {"guideId", Json::String(std::string(guide))},
                          {"guideTitle", Json::String("A guide")},
                          {"guideCategory", Json::String("interactive")},
                          {"completionPercent", Json::Int(100)},
                          {"source", Json::String("manual")},
                          {"completedAt", Json::String(e2e::RecentUtcTime())},
                          {"durationMs", Json::Int(30'000)},
                          {"platform", Json::String("oss")},
                          {"idempotencyKey", Json::String(std::string(key))},
                      })
      .Encode();
}

// The target type decides how the target is read: a "path" names a list of guides that must all be
// done, a "guide" names a single one. No status is set, so Marked starts out false.
std::string Assignment(std::string_view name, std::string_view type, std::string_view target,
                       std::string_view source) {
  return Json::Object({{"metadata", Json::Object({{"name", Json::String(std::string(name))}})},
                       {"spec", Json::Object({{"userId", Json::String("user:1")},
                                              {"targetType", Json::String(std::string(type))},
                                              {"targetId", Json::String(std::string(target))},
                                              {"targetSource", Json::String(std::string(source))},
                                              {"lifecycle", Json::String("active")}})}})
      .Encode();
}

class AssignmentsTest : public PluginTest {
 protected:
  std::string Collection(std::string_view resource) {
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() + "/" +
           std::string(resource);
  }
  // Takes the number at this instant without waiting, so a zero or an exact count means something
  // only after the background work has ended.
  size_t Count(std::string_view method, std::string_view path) {
    return up().resource_api().RequestsTo(method, path).size();
  }
  // A missing object, status or flag and a flag that is not a boolean read as false, so this can
  // be polled before the write has happened. The pointers `status` and `satisfied` lead into `a`,
  // which must outlive them.
  bool Marked(std::string_view name) {
    std::optional<Json> a = Stored("assignments", name);
    const Json* status = a ? a->Find("status") : nullptr;
    const Json* satisfied = status ? status->Find("satisfied") : nullptr;
    return satisfied != nullptr && satisfied->is_bool() && satisfied->bool_value();
  }
};

TEST_F(AssignmentsTest, APathIsMarkedOnceItsLastGuideIsCompleted) {
  // The emulator's catalogue: "getting-started" lists tour-home, connect-data and
  // first-dashboard through its path index on the content server.
  Seed("assignments", Assignment("a-path", "path", "getting-started", "bundled"));
  // Each completion's background check reads the completion records before it decides; waiting
  // for that read keeps the checks from overlapping.
  size_t listed = 0;
  for (const char* guide : {"tour-home", "connect-data"}) {
    ASSERT_EQ(Call("POST", "/completion-records", Completion(guide, "bundled", guide)).status, 201);
    // The expected number is a running total over the test: 1 after tour-home, 2 after
    // connect-data.
    ASSERT_TRUE(up().resource_api().WaitForRequests("GET", Collection("completionrecords"),
                                                    ++listed, std::chrono::seconds(10)));
    EXPECT_FALSE(Marked("a-path"));
  }
  ASSERT_EQ(
      Call("POST", "/completion-records", Completion("first-dashboard", "bundled", "last")).status,
      201);
  ASSERT_TRUE(WaitForStore([&] { return Marked("a-path"); }));
  // The emulator stores the write before it records the request.
  ASSERT_TRUE(up().resource_api().WaitForRequests(
      "PUT", Collection("assignments") + "/a-path/status", 1, std::chrono::seconds(10)));
  WaitForStoreToSettle();
  // Settling first gives a repeated write time to show up, which would raise the count to 2.
  EXPECT_EQ(Count("PUT", Collection("assignments") + "/a-path/status"), 1u);

  devhost::ResourceAnswer a = Call("GET", "/assignments/my");
  ASSERT_EQ(a.status, 200) << a.body;
  auto body = base::ParseJson(a.body);
  ASSERT_TRUE(body.ok());
  const Json& entry = body->Find("assignments")->items().at(0);
  EXPECT_TRUE(entry.Find("satisfied")->bool_value());
  EXPECT_EQ(entry.Find("guides")->Encode(),
            R"([{"guideId":"tour-home","guideSource":"bundled","completed":true},)"
            R"({"guideId":"connect-data","guideSource":"bundled","completed":true},)"
            R"({"guideId":"first-dashboard","guideSource":"bundled","completed":true}])");
}

TEST_F(AssignmentsTest, AReadMarksWhatIsNewlySatisfiedAndACompletionNoOneNeedsWritesNothing) {
  Seed("assignments", Assignment("a-guide", "guide", "explore-logs", "docs"));
  ASSERT_EQ(Call("POST", "/completion-records", Completion("explore-traces", "docs", "k1")).status,
            201);
  ASSERT_TRUE(up().resource_api().WaitForRequests("GET", Collection("assignments"), 1,
                                                  std::chrono::seconds(10)));
  WaitForStoreToSettle();
  EXPECT_EQ(Count("GET", Collection("completionrecords")), 0u);
  EXPECT_EQ(Count("PUT", Collection("assignments")), 0u);

  // A completion the listing already shows, found by a read.
  Seed("completionrecords",
       Json::Object({{"metadata", Json::Object({{"name", Json::String("c1")}})},
                     {"spec", Json::Object({{"userId", Json::String("user:1")},
                                            {"guideId", Json::String("explore-logs")},
                                            {"guideSource", Json::String("docs")},
                                            {"completedAt", Json::String(e2e::RecentUtcTime())},
                                            {"completionPercent", Json::Int(100)}})}})
           .Encode());
  const std::string version =
      Stored("assignments", "a-guide")->Find("metadata")->StringAt("resourceVersion");
  devhost::ResourceAnswer a = Call("GET", "/assignments/my");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(WaitForStore([&] { return Marked("a-guide"); }));
  // The emulator stores the write before it records the request.
  ASSERT_TRUE(up().resource_api().WaitForRequests("PUT", Collection("assignments"), 1,
                                                  std::chrono::seconds(10)));
  WaitForStoreToSettle();
  std::vector<devhost::RecordedRequest> puts =
      up().resource_api().RequestsTo("PUT", Collection("assignments"));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"apiVersion":")" + up().app_group() +
                              R"(/v1alpha1","kind":"Assignment","metadata":{"name":"a-guide",)"
                              R"("namespace":")" +
                              up().namespace_() + R"(","resourceVersion":")" + version +
                              R"("},"status":{"satisfied":true}})");
}

TEST_F(AssignmentsTest, UpstreamRefusalsAndFailures) {
  Seed("assignments", Assignment("a-guide", "guide", "explore-logs", "docs"));
  up().resource_api().InjectFault({"GET", Collection("assignments")}, 1,
                                  {.status = 403, .body = "{}"});
  devhost::ResourceAnswer refused = Call("GET", "/assignments/my");
  EXPECT_EQ(refused.status, 200);
  // A refusal is treated as a lasting state, not an outage: the caller gets 200, a reason that
  // carries the upstream status, and an empty list although an assignment is seeded.
  EXPECT_EQ(refused.body,
            R"({"capability":{"available":false,"reason":"upstream-403"},"assignments":[]})"
            "\n");
  up().resource_api().InjectFault({"GET", Collection("assignments")}, 1,
                                  {.status = 503, .body = "{}"});
  devhost::ResourceAnswer failed = Call("GET", "/assignments/my");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.Header("Retry-After"), "30");
  EXPECT_EQ(failed.body, "{\"error\":\"assignments-unavailable\"}\n");
  EXPECT_TRUE(WaitForLog("assignments unavailable (transient)").has_value());
}

}  // namespace
}  // namespace e2e
