// "/package-recommendations" end to end: the real executable behind the host emulator reads the
// HTTPS content server through the trust file it is given, refreshes once and then answers from
// its cache, and degrades per manifest on awkward content. The failure table and the cache's
// concurrency run in-process (pkg/plugin/package_recommendations_test.cc).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr char kPackagesRoute[] = "/package-recommendations";

class PackageRecommendationsRouteTest : public PluginTest {
 protected:
  size_t IndexGets() {
    return up().content().RequestsTo("GET", "/packages/repository.json").size();
  }
};

TEST_F(PackageRecommendationsRouteTest, RefreshesOnceThenServesItsCache) {
  devhost::ResourceAnswer first = Call("GET", kPackagesRoute, {}, {.user = "", .id_token = ""});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  const std::string tail = R"(,"baseUrl":")" + up().content().base_url() + "/packages/\"";
  EXPECT_TRUE(first.body.starts_with(R"({"diagnostics":{"outcome":"ok","cache":"refresh",)"
                                     R"("cacheAgeMs":0})" +
                                     tail))
      << first.body;

  devhost::ResourceAnswer second = Call("GET", kPackagesRoute);
  ASSERT_EQ(second.status, 200);
  EXPECT_TRUE(second.body.starts_with(R"({"diagnostics":{"outcome":"ok","cache":"hit",)"))
      << second.body;
  EXPECT_EQ(second.body.substr(second.body.find(R"(,"baseUrl")")),
            first.body.substr(first.body.find(R"(,"baseUrl")")));
  EXPECT_EQ(IndexGets(), 1u);

  devhost::ResourceAnswer post = Call("POST", kPackagesRoute, "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method not allowed\n");
}

TEST_F(PackageRecommendationsRouteTest, DegradesPerManifestOnAwkwardContent) {
  // The edge-case repository served as the main one: its folders sit one level down.
  std::ifstream in(GetBuildPaths().source_dir +
                   "/tools/devhost/content/packages/edge-cases/repository.json");
  std::stringstream text;
  text << in.rdbuf();
  auto index = base::ParseJson(text.str());
  ASSERT_TRUE(index.ok());
  for (auto& [id, entry] : index->members()) {
    if (!entry.StringAt("path").empty()) {
      entry.Set("path", base::Json::String("edge-cases/" + entry.StringAt("path")));
    }
  }
  up().content().SetFile("/packages/repository.json", index->Encode());

  devhost::ResourceAnswer a = Call("GET", kPackagesRoute);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body.starts_with(
      R"({"diagnostics":{"outcome":"degraded","cache":"refresh","cacheAgeMs":0,)"
      R"("manifestFailures":{"blocked-url":2,"http-error":1,"invalid-json":2,"invalid-url":1}},)"))
      << a.body;
  auto body = base::ParseJson(a.body);
  ASSERT_TRUE(body.ok());
  int manifests = 0;
  for (const base::Json& p : body->Find("packages")->items()) {
    if (const base::Json* m = p.Find("manifest")) {
      ++manifests;
      EXPECT_EQ(m->StringAt("title"), "A repeated member keeps its last value: <&>\u2028");
    }
  }
  EXPECT_EQ(manifests, 2);  // "unsorted" and "moved", redirected within the host
  EXPECT_NE(a.body.find(R"("big":12345678901234567000,"exact":1.5,"huge":1e+21,)"),
            std::string::npos);
}

}  // namespace
}  // namespace e2e
