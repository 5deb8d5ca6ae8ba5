/*
 * Starts real child processes and checks what they print, how they end and how long a wait for
 * them may last. Each child that starts has both pipes closed, by DrainPipe or by hand, and is
 * reaped. The last case uses a bare pipe instead of a child.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

std::string DrainAll(int fd) {
  std::string out;
  DrainPipe(fd, [&](std::string_view d) { out.append(d); });
  return out;
}

TEST(ChildProcessTest, RunsWithTheChangedEnvironmentAndReportsHowItEnded) {
  // The variable must exist here first, or its absence from `env` would not show that nullopt
  // removes it.
  ASSERT_EQ(setenv("STRIDEWELL_CHILD_TEST_GONE", "x", 1), 0);
  // Changes apply in order, so "b" replaces "a": one entry ends in =b and none in =a.
  std::vector<std::string> env = BuildEnvironment({{"STRIDEWELL_CHILD_TEST_GONE", std::nullopt},
                                                   {"STRIDEWELL_CHILD_TEST_SET", "a"},
                                                   {"STRIDEWELL_CHILD_TEST_SET", "b"}});
  unsetenv("STRIDEWELL_CHILD_TEST_GONE");
  EXPECT_EQ(std::count(env.begin(), env.end(), "STRIDEWELL_CHILD_TEST_SET=b"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& kv) {
                            return kv.starts_with("STRIDEWELL_CHILD_TEST_GONE=") ||
                                   kv.starts_with("STRIDEWELL_CHILD_TEST_SET=a");
                          }),
            0);

  Result<PipedChild> child = SpawnPiped(
      "/bin/sh", {"-c", "echo \"out $STRIDEWELL_CHILD_TEST_SET\"; echo err >&2; exit 3"}, env);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  std::string err;
  // Both pipes are read at once so that the child cannot block on a full one; `err` is read only
  // after the join.
  std::thread err_reader([&] { err = DrainAll(child->err_fd); });
  EXPECT_EQ(DrainAll(child->out_fd), "out b\n");
  err_reader.join();
  EXPECT_EQ(err, "err\n");
  std::optional<int> status = WaitForChild(child->pid, 20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WaitStatusText(*status), "exit status 3");
  // Reaped already: no longer our child, so it counts as ended.
  EXPECT_EQ(WaitForChild(child->pid, 0ms), 0);
}

TEST(ChildProcessTest, WaitIsBoundedKillReapsAndAStartFailureIsAnError) {
  Result<PipedChild> sleeper = SpawnPiped("/bin/sleep", {"30"}, BuildEnvironment({}));
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().Message();
  // The child sleeps for 30 s, so both waits run out and it is still there to be killed.
  EXPECT_EQ(WaitForChild(sleeper->pid, 0ms), std::nullopt);
  EXPECT_EQ(WaitForChild(sleeper->pid, 20ms), std::nullopt);
  EXPECT_EQ(WaitStatusText(KillAndReap(sleeper->pid)), "signal 9");
  close(sleeper->out_fd);
  close(sleeper->err_fd);

  Result<PipedChild> missing = SpawnPiped("/nonexistent/program", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "start /nonexistent/program: No such file or directory");
}

TEST(ChildProcessTest, AStoppedDrainEndsWhileTheWriteEndStaysOpen) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(write(fds[1], "left", 4), 4);
  // Set before the drain starts: the four bytes already waiting must still arrive, and with fds[1]
  // open no end of file comes to finish the read.
  std::atomic<bool> stop{true};
  std::string got;
  // Stands for a grandchild that inherited the pipe and never closes it.
  DrainPipe(
      fds[0], [&](std::string_view d) { got.append(d); }, &stop);
  EXPECT_EQ(got, "left");
  close(fds[1]);
}

}  // namespace
}  // namespace base
