// "/learning-insights" end to end: the real executable behind the host emulator, asked by an
// organisation Admin, by a viewer and without a user. The tables of statuses, warnings, drain
// limits and the spent budget run in-process (pkg/plugin/learning_insights_route_test.cc).
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Both tests' data goes through the emulated resource API, so what the route answers is worked out
// from stored records. The helper fixes guide, source and percentage, leaving each record to
// differ in name, user and completion time.
class LearningInsightsTest : public PluginTest {
 protected:
  // The arguments are spliced into the JSON text unescaped, so a quote or backslash in one would
  // break the document. The login is derived from the user: "user:2" is stored with
  // "login-user:2", the value the people list is checked for.
  void SeedDone(std::string_view name, std::string_view user, std::string_view completed_at) {
    Seed("completionrecords",
         R"({"metadata":{"name":")" + std::string(name) + R"("},"spec":{"userId":")" +
             std::string(user) + R"(","userLogin":"login-)" + std::string(user) +
             R"(","recordedAt":"2030-01-01T00:00:00Z","guideId":"explore-logs",)"
             R"("guideSource":"bundled","completedAt":")" +
             std::string(completed_at) + R"(","completionPercent":100,"source":"manual"}})");
  }
};

TEST_F(LearningInsightsTest, AnAdminGetsTheAggregateOthersAreRefused) {
  // The trailing zero of the fraction is deliberate: ".250Z" goes in and ".25Z" is expected back,
  // so the time is reformatted and not echoed.
  SeedDone("c1", "user:2", "2030-01-15T00:00:00.250Z");
  SeedDone("c2", "user:3", "2030-02-01T00:00:00Z");  // exactly "to": not listed
  // Same user, guide and source as c1. The seed only says "active"; the "complete" expected
  // further down has to be derived from the matching completion.
  Seed("assignments",
       R"({"metadata":{"name":"a1"},"spec":{"userId":"user:2","targetType":"guide",)"
       R"("targetId":"explore-logs","targetSource":"bundled","lifecycle":"active"}})");
  const std::string target = "/learning-insights?from=2030-01-01T00:00:00Z&to=2030-02-01T00:00:00Z";

  devhost::ResourceAnswer a = Call("GET", target);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.headers.count("Cache-Control"), 1u);
  EXPECT_EQ(a.headers.at("Cache-Control"), std::vector<std::string>{"no-store"});
  auto body = base::ParseJson(a.body);
  ASSERT_TRUE(body.ok()) << a.body;
  EXPECT_EQ(body->Find("capability")->Encode(), R"({"available":true})");
  EXPECT_EQ(body->StringAt("completeness"), "complete");
  // user:3 appears here although c2 falls outside the range, so people are not narrowed to those
  // with a listed completion.
  EXPECT_EQ(body->Find("people")->Encode(),
            R"([{"userId":"user:2","userLogin":"login-user:2","userDisplayName":""},)"
            R"({"userId":"user:3","userLogin":"login-user:3","userDisplayName":""}])");
  EXPECT_EQ(body->Find("completions")->Encode(),
            R"([{"userId":"user:2","guideId":"explore-logs","guideSource":"bundled",)"
            R"("guideTitle":"","completedAt":"2030-01-15T00:00:00.25Z","source":"manual"}])");
  ASSERT_EQ(body->Find("assignments")->items().size(), 1u);
  EXPECT_EQ(body->Find("assignments")->items()[0].StringAt("status"), "complete");
  EXPECT_FALSE(body->StringAt("asOf").empty());

  devhost::CallOptions viewer;
  viewer.user = "viewer";
  devhost::CallOptions no_user;
  no_user.user = "";
  // Both callers reuse the admin's target, which has just answered 200, so the 403 can only come
  // from who is asking.
  for (const devhost::CallOptions& opts : {viewer, no_user}) {
    devhost::ResourceAnswer refused = Call("GET", target, {}, opts);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"error\":\"learning-insights-forbidden\"}\n");
  }
}

}  // namespace
}  // namespace e2e
