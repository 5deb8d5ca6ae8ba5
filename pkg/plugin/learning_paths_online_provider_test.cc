/*
 * Checks that reducing package entries to the view used for online paths keeps their order and
 * carries over the base URL and each package's id, path and manifest, where a package without a
 * manifest must stay without one.
 */
#include "pkg/plugin/learning_paths_online_provider.h"

#include <gtest/gtest.h>

#include "base/json_tree.h"

namespace plugin {
namespace {

TEST(OnlinePackageRepositoryOfTest, KeepsIdPathAndManifestOfEveryPackage) {
  PackageEntry with;
  with.id = "observability-journey";
  with.path = "paths/observability-journey";
  with.title = "Observability";
  with.manifest = base::ParseJson(R"({"milestones":["a","b"]})").value();
  PackageEntry without;
  without.id = "logs";
  without.path = "guides/logs";

  // The base URL has no trailing slash and must come back exactly so: the conversion doesn't
  // normalise it.
  onlinePackageRepository got = onlinePackageRepositoryOf("https://h/packages", {with, without});
  EXPECT_EQ(got.base_url, "https://h/packages");
  ASSERT_EQ(got.packages.size(), 2u);
  EXPECT_EQ(got.packages[0].id, "observability-journey");
  EXPECT_EQ(got.packages[0].path, "paths/observability-journey");
  ASSERT_TRUE(got.packages[0].manifest.has_value());
  EXPECT_EQ(got.packages[0].manifest->Encode(), R"({"milestones":["a","b"]})");
  EXPECT_EQ(got.packages[1].id, "logs");
  // No manifest in the cache: the source fetches it itself.
  EXPECT_FALSE(got.packages[1].manifest.has_value());
}

}  // namespace
}  // namespace plugin
