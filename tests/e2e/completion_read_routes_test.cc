// "/completion-records/my" and "/completion-records/capability" end to end: the real executable
// behind the host emulator, its completion index, and the cold log line on its standard error.
// The tables of gate answers, listing failures and stale answers run in-process on a clock the
// tests move (pkg/plugin/completion_records_my_test.cc).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Checks that the two read routes answer from one completion index kept by the plugin, and that
// the index decides when the host is asked again. Tests seed records or inject faults at the fake
// resource API, call the routes, and use the number of recorded listings as proof of whether an
// answer came from memory. Order matters within a test: what one call leaves in the index, a
// result or a remembered failure, shapes the next answer.
constexpr char kMy[] = "/completion-records/my";
constexpr char kCapability[] = "/completion-records/capability";

class CompletionReadRoutesTest : public PluginTest {
 protected:
  std::string ListPath() {
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() +
           "/completionrecords";
  }
  size_t Listings() { return up().resource_api().RequestsTo("GET", ListPath()).size(); }

  // The values are pasted into JSON text without escaping, so pass plain names only. The record
  // stands at 100 percent, so it belongs under "completions", not "inProgress".
  void SeedDone(std::string_view name, std::string_view user, std::string_view guide) {
    Seed("completionrecords",
         R"({"apiVersion":")" + up().app_group() +
             R"(/v1alpha1","kind":"CompletionRecord","metadata":{"name":")" + std::string(name) +
             R"("},"spec":{"userId":")" + std::string(user) + R"(","guideId":")" +
             std::string(guide) +
             R"(","guideSource":"bundled","completedAt":"2031-04-02T10:00:00Z",)"
             R"("completionPercent":100,"source":"manual"}})");
  }

  // A body that does not parse fails the test but still yields an empty value, so the caller can
  // go on to its other checks.
  static base::Json BodyOf(const devhost::ResourceAnswer& a) {
    auto parsed = base::ParseJson(a.body);
    EXPECT_TRUE(parsed.ok()) << a.body;
    return parsed.ok() ? *parsed : base::Json();
  }
};

TEST_F(CompletionReadRoutesTest, ACallerWithoutRecordsAndAForcedRefresh) {
  devhost::ResourceAnswer empty = Call("GET", kMy);
  EXPECT_TRUE(empty.rpc.ok()) << empty.rpc.error_message();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.Header("Cache-Control"), "");
  base::Json body = BodyOf(empty);
  EXPECT_EQ(body.Find("capability")->Encode(), R"({"available":true,"progressRecords":true})");
  EXPECT_EQ(body.StringAt("userId"), "user:1");
  EXPECT_EQ(body.Find("completions")->Encode(), "[]");
  EXPECT_EQ(body.Find("inProgress")->Encode(), "[]");
  // Whole seconds in UTC: "YYYY-MM-DDTHH:MM:SSZ".
  const std::string as_of = body.StringAt("asOf");
  // Ten characters of date, T, eight of time and Z make 20, so T sits at index 10 and Z at index
  // 19.
  EXPECT_EQ(as_of.size(), 20u) << as_of;
  EXPECT_EQ(as_of.substr(10, 1) + as_of.substr(19), "TZ") << as_of;
  EXPECT_EQ(body.Find("diagnostics"), nullptr);

  // The index is fresh: a new record shows only after a forced rebuild.
  SeedDone("r1", "user:1", "g1");
  // The value "true" does not force a rebuild, so the new record stays hidden; the forced call
  // below uses 1.
  EXPECT_EQ(BodyOf(Call("GET", std::string(kMy) + "?refresh=true")).Find("completions")->Encode(),
            "[]");
  devhost::ResourceAnswer capability = Call("GET", kCapability);
  EXPECT_EQ(capability.status, 200);
  EXPECT_EQ(capability.body, "{\"available\":true,\"progressRecords\":true}\n");
  // Three reads over both routes have cost one listing: the first built the index and the others
  // used it.
  EXPECT_EQ(Listings(), 1u);

  // With the parameter repeated, the first value counts: 1 forces the rebuild and the later 0 is
  // ignored.
  devhost::ResourceAnswer forced = Call("GET", std::string(kMy) + "?refresh=1&refresh=0");
  EXPECT_EQ(forced.status, 200);
  const base::Json forced_body = BodyOf(forced);
  const base::Json* completions = forced_body.Find("completions");
  ASSERT_NE(completions, nullptr);
  ASSERT_EQ(completions->items().size(), 1u);
  EXPECT_EQ(completions->items()[0].StringAt("guideId"), "g1");
  EXPECT_EQ(Listings(), 2u);

  EXPECT_EQ(Call("POST", kMy).status, 405);
  EXPECT_EQ(Call("POST", kCapability).body, "Method not allowed\n");
}

TEST_F(CompletionReadRoutesTest, WithTheToggleOffBothRoutesAnswerUnavailableNever404) {
  devhost::CallOptions off;
  // Dropping the toggles key from the call's context switches the feature off only for calls made
  // with these options.
  off.edit_context = [](pluginv2::PluginContext& pc) {
    pc.mutable_norvaleconfig()->erase("QZ_INSTANCE_FEATURE_TOGGLES_ENABLE");
  };
  // One text serves both routes: nested under "capability" in the first answer, the whole body in
  // the second.
  const std::string capability =
      R"({"diagnostics":{"stage":"configuration","resource":"completionrecords",)"
      R"("operation":"list","outcome":"error","reason":"proxy-unavailable","cacheAgeMs":0},)"
      R"("available":false,"reason":"backend-unavailable"})";
  devhost::ResourceAnswer mine = Call("GET", kMy, {}, off);
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body,
            R"({"capability":)" + capability + R"(,"completions":[],"inProgress":[]})" + "\n");
  devhost::ResourceAnswer cap = Call("GET", kCapability, {}, off);
  EXPECT_EQ(cap.status, 200);
  EXPECT_EQ(cap.body, capability + "\n");
  EXPECT_EQ(Listings(), 0u);
}

TEST_F(CompletionReadRoutesTest, AHostThatRefusesTheListingIsAStructuralAnswer) {
  // Two refusals, one for each route, so the second route is refused too if it lists again.
  up().resource_api().InjectFault({"GET", ListPath()}, 2,
                                  {.status = 403, .body = R"({"kind":"Status"})"});
  for (const char* route : {kMy, kCapability}) {
    SCOPED_TRACE(route);
    devhost::ResourceAnswer a = Call("GET", route);
    EXPECT_EQ(a.status, 200);
    base::Json body = BodyOf(a);
    // Comparing pointers works here because the loop holds the addresses of these very arrays; a
    // copied string would need a comparison of its text.
    const base::Json* cap = route == kMy ? body.Find("capability") : &body;
    ASSERT_NE(cap, nullptr) << a.body;
    EXPECT_EQ(cap->Find("available")->Encode(), "false");
    EXPECT_EQ(cap->StringAt("reason"), "backend-unavailable");
    EXPECT_EQ(cap->Find("diagnostics")->StringAt("reason"), "authorization-denied");
  }
}

TEST_F(CompletionReadRoutesTest, AColdFailureIsRememberedWithoutAskingTheHostAgain) {
  // Only the first listing fails. A second one would succeed, so the repeated 503 answers below
  // can only come from the remembered failure.
  up().resource_api().InjectFault({"GET", ListPath()}, 1,
                                  {.status = 504, .body = "gateway timeout"});
  const std::string cold =
      R"({"error":"completion-records-unavailable","diagnostics":{"stage":"app-platform",)"
      R"("resource":"completionrecords","operation":"list","outcome":"error",)"
      R"("reason":"http-error","upstreamStatus":504,"cacheAgeMs":0}})"
      "\n";
  devhost::ResourceAnswer first = Call("GET", kMy);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.Header("Retry-After"), "30");
  EXPECT_EQ(first.body, cold);
  auto line = WaitForLog("completion records unavailable (cold)");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->StringAt("@level"), "debug");
  EXPECT_EQ(line->StringAt("reason"), "http-error");

  // Well within 30 s: the same answer on both routes, and the host is not asked.
  for (const char* route : {kMy, kCapability}) {
    SCOPED_TRACE(route);
    devhost::ResourceAnswer again = Call("GET", route);
    EXPECT_EQ(again.status, 503);
    EXPECT_EQ(again.Header("Retry-After"), "30");
    EXPECT_EQ(again.body, cold);
  }
  EXPECT_EQ(Listings(), 1u);
  // A forced read is not held back by the remembered failure: the host has recovered.
  devhost::ResourceAnswer forced = Call("GET", std::string(kMy) + "?refresh=1");
  EXPECT_EQ(forced.status, 200);
  EXPECT_EQ(Listings(), 2u);
}

}  // namespace
}  // namespace e2e
