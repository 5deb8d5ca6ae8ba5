// The learning-path catalogue at start: a replacement file that does not decode is reported
// once at start, and the process serves all the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tests/e2e/harness.h"

namespace {

TEST(CatalogueStartTest, AReplacementThatDoesNotDecodeIsLoggedAndTheProcessServes) {
  char path[] = "/tmp/stridewell_catalogue_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  { std::ofstream(path) << R"({"paths": [{"id": 7}]})"; }

  base::Result<std::unique_ptr<devhost::PluginProcess>> p = devhost::PluginProcess::Launch(
      {.executable = STRIDEWELL_BACKEND_EXE, .env = {{"STRIDEWELL_CATALOGUE_FILE", path}}});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_TRUE((*p)->WaitForStderr(R"("@message":"bundled path catalogue unavailable")",
                                  std::chrono::seconds(5)));
  base::Result<int> health = (*p)->HealthCheck("plugin");
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(*health, 1);  // SERVING
  base::Result<devhost::ExitStatus> stopped = (*p)->Stop();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, (devhost::ExitStatus{.exited = true, .code = 0}));
  unlink(path);
}

}  // namespace
