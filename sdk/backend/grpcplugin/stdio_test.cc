// Runs under ThreadSanitizer.
#include "sdk/backend/grpcplugin/stdio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "sdk/backend/log/log.h"

namespace sdk::grpcplugin {
namespace {

// Chunks are appended per channel, so the tests compare whole streams and don't depend on how pipe
// reads split or merge the writes. The mutex is needed because OnStdio runs on reader or publisher
// threads while the test thread compares.
class Collector final : public StdioSubscriber {
 public:
  void OnStdio(const StdioChunk& chunk) override {
    std::lock_guard<std::mutex> lock(mu_);
    (chunk.channel == StdioChannel::kStdout ? out_ : err_) += chunk.data;
    cv_.notify_all();
  }
  std::string Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  // Succeeds only when both streams equal the expected text exactly; surplus output fails it just
  // as missing output does, after five seconds. The predicate is checked before waiting, so text
  // that arrived before the call counts.
  bool WaitFor(const std::string& out, const std::string& err) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return out_ == out && err_ == err; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
};

TEST(StdioHubTest, KeepsABoundedBacklogForTheFirstSubscriberOnly) {
  // Eight bytes hold two of the four-byte chunks. The third brings the total to 12, which is over
  // 8, so the oldest is dropped; the remaining 8 is not over the limit and the dropping stops.
  StdioHub hub(/*backlog_bytes=*/8);
  hub.Publish({StdioChannel::kStdout, "aaaa"});
  hub.Publish({StdioChannel::kStderr, "bbbb"});
  hub.Publish({StdioChannel::kStdout, "cccc"});  // pushes "aaaa" out
  Collector first;
  // The backlog is replayed inside Subscribe on this thread, so the expectations need no wait.
  hub.Subscribe(&first);
  EXPECT_EQ(first.Out(), "cccc");
  EXPECT_EQ(first.Err(), "bbbb");

  Collector second;
  hub.Subscribe(&second);
  hub.Publish({StdioChannel::kStdout, "d"});
  EXPECT_EQ(first.Out(), "ccccd");
  EXPECT_EQ(second.Out(), "d");  // the backlog went to the first only

  hub.Unsubscribe(&first);
  hub.Publish({StdioChannel::kStderr, "e"});
  EXPECT_EQ(first.Err(), "bbbb");
  EXPECT_EQ(second.Err(), "e");
}

TEST(StdioHubTest, ConcurrentPublishersAndSubscribers) {
  StdioHub hub;
  Collector steady;
  // Subscribed before any publisher starts and never removed, so the hub always has a listener: no
  // chunk goes to the backlog and none is dropped. That makes the total exact: 4 threads times 500
  // chunks is 2000.
  hub.Subscribe(&steady);
  std::vector<std::thread> threads;
  threads.reserve(5);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&hub] {
      for (int i = 0; i < 500; ++i) hub.Publish({StdioChannel::kStdout, "x"});
    });
  }
  threads.emplace_back([&hub] {
    for (int i = 0; i < 200; ++i) {
      Collector passing;
      hub.Subscribe(&passing);
      // Publish calls OnStdio under the same lock that Unsubscribe takes, so once this returns no
      // publisher is still inside `passing` and it can be destroyed.
      hub.Unsubscribe(&passing);
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(steady.Out(), std::string(2000, 'x'));
}

// Descriptors 1 and 2 go to the hub while redirected and back to where they were afterwards;
// the saved standard error still reaches the original.
TEST(StdioRedirectTest, ForwardsBothDescriptorsAndRestoresThem) {
  auto hub = std::make_shared<StdioHub>();
  Collector collector;
  hub->Subscribe(&collector);

  // Duplicates keep the original files open for comparison after Stop.
  int before_out = dup(STDOUT_FILENO);
  int before_err = dup(STDERR_FILENO);
  base::Result<std::unique_ptr<StdioRedirect>> r = StdioRedirect::Start(hub);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(write(STDOUT_FILENO, "to stdout", 9), 9);
  ASSERT_EQ(write(STDERR_FILENO, "to stderr", 9), 9);
  EXPECT_TRUE(collector.WaitFor("to stdout", "to stderr"));
  // The number stays valid after Stop, which closes only the saved standard output.
  int saved = (*r)->saved_stderr();
  (*r)->Stop();

  // Descriptor numbers say nothing about where they lead, so the inodes behind them are compared.
  struct stat now_st, before_st, saved_st;
  fstat(STDERR_FILENO, &now_st);
  fstat(before_err, &before_st);
  fstat(saved, &saved_st);
  EXPECT_EQ(now_st.st_ino, before_st.st_ino);
  EXPECT_EQ(saved_st.st_ino, before_st.st_ino);
  fstat(STDOUT_FILENO, &now_st);
  fstat(before_out, &before_st);
  EXPECT_EQ(now_st.st_ino, before_st.st_ino);
  hub->Unsubscribe(&collector);
  close(before_out);
  close(before_err);
}

// A log line still held by the sink's writer when the redirect starts reaches the original
// standard error, not the forwarded stream.
TEST(StdioRedirectTest, ALogSinkMovedBeforeTheRedirectKeepsItsHeldLines) {
  char path[] = "/tmp/stridewell_stdio_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // The file lives on through its open descriptor, and nothing is left behind in /tmp if an
  // assertion ends the test early.
  unlink(path);
  const int original_err = dup(STDERR_FILENO);
  // From here the temporary file plays the original standard error, so it is what the redirect
  // saves.
  ASSERT_GE(dup2(file, STDERR_FILENO), 0);

  auto hub = std::make_shared<StdioHub>();
  Collector collector;
  hub->Subscribe(&collector);
  std::string forwarded;
  {
    log::FdSink sink(STDERR_FILENO);
    sink.WriteLine("held line\n");  // the writer lingers before it writes
    base::Result<std::unique_ptr<StdioRedirect>> r =
        StdioRedirect::Start(hub, [&](int saved) { sink.SetFd(saved); });
    ASSERT_TRUE(r.ok()) << r.error().Message();
    sink.WriteLine("later line\n");
    sink.Flush();
    // A raw write bypasses the sink and must land in the pipe, which shows that descriptor 2
    // really is redirected while the sink's lines go elsewhere.
    ASSERT_EQ(write(STDERR_FILENO, "program output", 14), 14);
    EXPECT_TRUE(collector.WaitFor("", "program output"));
    (*r)->Stop();
  }
  hub->Unsubscribe(&collector);
  dup2(original_err, STDERR_FILENO);
  close(original_err);

  std::string kept(256, '\0');
  // Reads from offset 0 whatever position the earlier writes left. The expected text is 10 + 11 =
  // 21 bytes, so the 256-byte buffer leaves room for unexpected extra output to show up.
  const ssize_t n = pread(file, kept.data(), kept.size(), 0);
  close(file);
  ASSERT_GE(n, 0);
  kept.resize(static_cast<size_t>(n));
  EXPECT_EQ(kept, "held line\nlater line\n");
}

}  // namespace
}  // namespace sdk::grpcplugin
