/*
 * Exercises the helpers against a real pipe, the process environment and a thread's CPU mask
 * rather than fakes. The environment test clears its variables at the end, and the CPU test works
 * on a thread of its own, so neither disturbs later tests.
 */
#include "base/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace base {
namespace {

TEST(PosixTest, ErrnoErrorNamesTheCallAndTheReason) {
  errno = ENOENT;
  Error e = ErrnoError("open x", Code::kUnavailable);
  EXPECT_EQ(e.Message(), "open x: No such file or directory");
  EXPECT_TRUE(Is(e, Code::kUnavailable));
  // The number passed in decides the text, whatever errno holds.
  EXPECT_EQ(ErrnoError(EAGAIN, "spawn").Message(), "spawn: Resource temporarily unavailable");
  EXPECT_TRUE(Is(ErrnoError(EAGAIN, "spawn"), Code::kInternal));
}

TEST(PosixTest, WriteAllWritesPastAFullPipeAndReportsARefusal) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Four times a pipe's usual capacity: the writes are partial until the reader catches up.
  const std::string data(size_t{256} * 1024, 'x');
  std::string got;
  // Must run alongside the write: the pipe blocks, so with nobody draining it WriteAll would never
  // return.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  Error written = WriteAll(fds[1], data);
  // Closing the write end makes the reader's read return 0 and end its loop; joining first would
  // hang.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(written.ok()) << written.Message();
  EXPECT_EQ(got, data);

  Error refused = WriteAll(fds[1], "late");  // closed above
  EXPECT_EQ(refused.Message(), "write: Bad file descriptor");
  EXPECT_TRUE(WriteAll(fds[1], "").ok());  // nothing to write, nothing attempted
}

TEST(PosixTest, LookupEnvTellsUnsetFromEmpty) {
  ASSERT_EQ(setenv("STRIDEWELL_POSIX_TEST_SET", "v=1", 1), 0);
  ASSERT_EQ(setenv("STRIDEWELL_POSIX_TEST_EMPTY", "", 1), 0);
  unsetenv("STRIDEWELL_POSIX_TEST_UNSET");
  EXPECT_EQ(LookupEnv("STRIDEWELL_POSIX_TEST_SET"), "v=1");
  EXPECT_EQ(LookupEnv("STRIDEWELL_POSIX_TEST_EMPTY"), "");
  EXPECT_EQ(LookupEnv("STRIDEWELL_POSIX_TEST_UNSET"), std::nullopt);
  unsetenv("STRIDEWELL_POSIX_TEST_SET");
  unsetenv("STRIDEWELL_POSIX_TEST_EMPTY");
}

TEST(UsableCpusTest, CountsTheCpusThisThreadMayRunOn) {
  // Not the machine's CPUs: a process limited by `taskset` must see only its own.
  std::thread([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // CPU 0 may be outside the mask: if only CPUs 2 and 3 are allowed, first becomes 2.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Pid 0 means the calling thread, so the test runner's own mask stays as it was.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableCpus(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(UsableCpus(), static_cast<size_t>(CPU_COUNT(&all)));
  }).join();
}

}  // namespace
}  // namespace base
