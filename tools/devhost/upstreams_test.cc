#include "tools/devhost/upstreams.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace devhost {
namespace {

namespace fs = std::filesystem;

TEST(FindContentDirTest, LooksInEveryParentOfTheStart) {
  char pattern[] = "/tmp/devhost_content_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const fs::path content = root / "tools" / "devhost" / "content";
  fs::create_directories(content / "packages");
  std::ofstream(content / "packages" / "repository.json") << "{}";
  const fs::path deep = root / "build" / "default" / "pkg" / "plugin";
  fs::create_directories(deep);

  base::Result<fs::path> found = FindContentDir(deep);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, content);
  EXPECT_EQ(*FindContentDir(root), content);

  fs::remove(content / "packages" / "repository.json");
  base::Result<fs::path> missing = FindContentDir(deep);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "sample content (tools/devhost/content) not found above " + deep.string());
  fs::remove_all(root);
}

}  // namespace
}  // namespace devhost
