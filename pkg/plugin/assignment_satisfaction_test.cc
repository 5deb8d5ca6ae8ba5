// Runs under ThreadSanitizer.
#include "pkg/plugin/assignment_satisfaction.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/bounded_tasks.h"
#include "base/json_tree.h"
#include "pkg/plugin/assignment_testing.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_write_testing.h"

namespace plugin {
namespace {

using assignmenttest::AssignmentObject;
using assignmenttest::CompletionObject;
using base::Json;

// Helpers for tests that drive the real routes as user:1 and then look at the status writes that
// the background tasks sent.
class SatisfactionTest : public assignmenttest::AssignmentRouteTest {
 protected:
  void SeedGuideAssignment(const std::string& name, const std::string& guide,
                           const std::string& source = "docs") {
    Seed("assignments", AssignmentObject(name, {{"userId", "user:1"},
                                                {"targetType", "guide"},
                                                {"targetId", guide},
                                                {"targetSource", source},
                                                {"lifecycle", "active"}}));
  }
  // Sends no guideSource; the stored record then matches assignments whose source is docs. The key
  // decides the record's name, so a test that completes twice passes a different key each time to
  // create a second record.
  routetest::RouteAnswer Complete(std::string guide, std::string key = "key-1") {
    return Call("POST", "/completion-records",
                completiontest::WriteBody({{"guideId", Json::String(std::move(guide))},
                                           {"idempotencyKey", Json::String(std::move(key))}}));
  }
};

// Holds the one thread of a pool of the test's own until opened, so that what the routes
// dispatch stays queued.
class BlockedPool {
 public:
  // Puts the pool in place first, then occupies its only thread. Once this returns, whatever the
  // routes dispatch can only wait in the queue or be refused.
  explicit BlockedPool(size_t queue)
      : pool_(std::make_shared<base::BoundedTasks>(
            base::BoundedTasks::Options{.threads = 1, .queue = queue})) {
    previous_ = internal::SetAssignmentWritePool(pool_);
    std::promise<void> started;
    EXPECT_TRUE(pool_->TrySubmit("gate", [this, &started] {
      started.set_value();
      opened_.wait();
    }));
    // Waits until the gate task has left the queue and is running. Otherwise it could still hold a
    // queue place, and with a queue of 1 the first dispatch would be dropped. The wait also keeps
    // the local promise alive until the task has used it.
    started.get_future().wait();
  }
  // The order matters: the gate must open before the wait can end, and the gate task reads members
  // of this object, so it has to finish before they are destroyed. The former pool comes back
  // last.
  ~BlockedPool() {
    Open();
    pool_->WaitIdle(std::chrono::seconds(30));
    internal::SetAssignmentWritePool(previous_);
  }
  void Open() {
    // Setting a promise twice throws, and the destructor calls this again after a test has opened
    // the gate itself.
    if (!open_) gate_.set_value();
    open_ = true;
  }
  base::BoundedTasks& pool() { return *pool_; }

 private:
  std::shared_ptr<base::BoundedTasks> pool_;
  std::shared_ptr<base::BoundedTasks> previous_;
  std::promise<void> gate_;
  // Initialized from gate_, so it must stay declared after it.
  std::shared_future<void> opened_ = gate_.get_future().share();
  bool open_ = false;
};

TEST_F(SatisfactionTest, ACompletionMarksTheAssignmentsItSatisfies) {
  SeedGuideAssignment("a-logs", "explore-logs");
  SeedGuideAssignment("a-other", "explore-traces");
  Seed("assignments", AssignmentObject("a-path", {{"userId", "user:1"},
                                                  {"targetType", "path"},
                                                  {"targetId", "first-steps"},
                                                  {"lifecycle", "active"}}));
  // The listing right after the write leaves the new record out: the record itself counts.
  up().resource_api().InjectFault({"GET", Collection("completionrecords")}, 1,
                                  {.status = 200, .body = R"({"metadata":{},"items":[]})"});
  // The bundled guide welcome-tour completes the path first-steps. The empty listing would leave
  // a-path unsatisfied, so its mark shows that the record was added to what was listed.
  ASSERT_EQ(Call("POST", "/completion-records",
                 completiontest::WriteBody({{"guideId", Json::String("welcome-tour")},
                                            {"guideSource", Json::String("bundled")}}))
                .status,
            201);
  AwaitWrites();
  EXPECT_TRUE(Marked("a-path"));
  EXPECT_FALSE(Marked("a-logs"));

  ASSERT_EQ(Complete("explore-logs", "key-2").status, 201);
  AwaitWrites();
  EXPECT_TRUE(Marked("a-logs"));
  EXPECT_FALSE(Marked("a-other"));
  // One write for a-path and one for a-logs; a-other needs explore-traces, which nobody completed.
  EXPECT_EQ(StatusWrites().size(), 2u);
  EXPECT_TRUE(LogEntries("assignment status write failed").empty());
}

TEST_F(SatisfactionTest, ACompletionNoAssignmentNeedsListsAssignmentsOnly) {
  SeedGuideAssignment("a-traces", "explore-traces");
  // Same guide as the one completed below but another source, so the guide id alone would match
  // and the source check has to exclude it.
  SeedGuideAssignment("a-other-source", "explore-logs", "bundled");
  // Already stored as satisfied: never a candidate.
  Seed("assignments", AssignmentObject("a-marked",
                                       {{"userId", "user:1"},
                                        {"targetType", "guide"},
                                        {"targetId", "explore-logs"},
                                        {"targetSource", "docs"},
                                        {"lifecycle", "active"}},
                                       Json::Object({{"satisfied", Json::Bool(true)}})));
  // Forgets the requests made so far, so that the counts below belong to this completion.
  up().resource_api().ClearRequests();
  ASSERT_EQ(Complete("explore-logs").status, 201);
  AwaitWrites();
  EXPECT_EQ(AssignmentListings(), 1u);
  // With no candidate left, the step returns before it reads any completion records.
  EXPECT_EQ(CompletionListings(), 0u);
  EXPECT_TRUE(StatusWrites().empty());
}

// A create that found its name taken relies on the stored record: the request's record is not
// added to the listing, so it satisfies nothing by itself.
TEST_F(SatisfactionTest, AnAlreadyStoredNameCountsOnlyWhatIsStored) {
  SeedGuideAssignment("a-logs", "explore-logs");
  // The name is built from the same user and key that the request below uses, so its create finds
  // the name taken. The stored record is for explore-traces while the request says explore-logs.
  Seed("completionrecords", CompletionObject(completionRecordName("user:1", "key-1"), "user:1",
                                             "explore-traces", "docs", "2030-03-01T10:00:00Z"));
  ASSERT_EQ(Complete("explore-logs", "key-1").status, 201);
  AwaitWrites();
  EXPECT_EQ(CompletionListings(), 1u) << "the assignment needs the guide: records are read";
  EXPECT_FALSE(Marked("a-logs"));
  EXPECT_TRUE(StatusWrites().empty());
}

TEST_F(SatisfactionTest, AReadThatFailsSkipsTheWriteWithALogLine) {
  SeedGuideAssignment("a-logs", "explore-logs");
  struct Case {
    const char* name;
    std::string failing;  // the listing that fails
    std::string key;
  };
  // The cases fail the two listings in the order the step makes them: the first stops it before
  // any candidate is known, the second after a-logs has become one. Separate keys let each request
  // create its own record.
  const Case cases[] = {
      {"assignments", Collection("assignments"), "k1"},
      {"completion records", Collection("completionrecords"), "k2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault matches GET only, so the POST that stores the completion still succeeds.
    up().resource_api().InjectFault({"GET", c.failing}, 1, {.status = 503, .body = "{}"});
    ASSERT_EQ(Complete("explore-logs", c.key).status, 201) << "the answer does not wait";
    AwaitWrites();
  }
  std::vector<Json> skipped = LogEntries("assignment status write skipped");
  // One line for each case, because the step returns at the first listing that fails.
  ASSERT_EQ(skipped.size(), 2u);
  for (const Json& line : skipped) {
    EXPECT_EQ(line.StringAt("@level"), "info");
    EXPECT_NE(line.StringAt("error").find("503"), std::string::npos) << line.Encode();
  }
  EXPECT_TRUE(StatusWrites().empty());
}

TEST_F(SatisfactionTest, ABlockedWriteNeverHoldsTheAnswer) {
  Seed("completionrecords",
       CompletionObject("c1", "user:1", "explore-logs", "docs", "2030-03-01T10:00:00Z"));
  SeedGuideAssignment("a-logs", "explore-logs");
  // This read finds a-logs newly satisfied and starts its write. Its body is the reference for the
  // answer given while writes are held.
  routetest::RouteAnswer unblocked = Read();
  AwaitWrites();
  ASSERT_TRUE(Marked("a-logs"));
  // Put the assignment back to unmarked and answer again with every write held.
  Seed("assignments", AssignmentObject("a-logs", {{"userId", "user:1"},
                                                  {"targetType", "guide"},
                                                  {"targetId", "explore-logs"},
                                                  {"targetSource", "docs"},
                                                  {"lifecycle", "active"}}));
  {
    BlockedPool blocked(/*queue=*/4);
    routetest::RouteAnswer held = Read();
    // The body is the same although the mark has not been written, so the answer depends on the
    // evaluation and not on the write.
    EXPECT_EQ(held.body, unblocked.body);
    EXPECT_EQ(blocked.pool().GetStats().queued, 1u) << "the write waits; the answer is out";
    EXPECT_FALSE(Marked("a-logs"));
    blocked.Open();
    ASSERT_TRUE(blocked.pool().WaitIdle(std::chrono::seconds(30)));
    EXPECT_TRUE(Marked("a-logs"));
  }
}

TEST_F(SatisfactionTest, AFullQueueDropsAndLogs) {
  Seed("completionrecords",
       CompletionObject("c1", "user:1", "explore-logs", "docs", "2030-03-01T10:00:00Z"));
  SeedGuideAssignment("a-logs", "explore-logs");
  // The gate task has the thread and the queue has one place. The first read's write takes that
  // place and the second read's write is refused.
  BlockedPool blocked(/*queue=*/1);
  EXPECT_EQ(Read().status, 200);  // queued
  // Nothing has been marked yet, so this read finds a-logs satisfied again and tries to dispatch a
  // second write.
  EXPECT_EQ(Read().status, 200);  // dropped
  std::vector<Json> dropped = LogEntries("assignment status write dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].StringAt("@level"), "warn");
  EXPECT_EQ(dropped[0].StringAt("reason"), "queue full");
  blocked.Open();
  ASSERT_TRUE(blocked.pool().WaitIdle(std::chrono::seconds(30)));
  // Only the queued write reached the host; the dropped one is not tried again when the pool
  // becomes free.
  EXPECT_EQ(StatusWrites().size(), 1u);
}

TEST_F(SatisfactionTest, ACrashEndsOnlyItsTask) {
  struct Case {
    const char* name;
    std::function<void()> crash;
    const char* panic;
  };
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallHandler(
        [&](App& app, sdk::httpadapter::ResponseWriter& w, const sdk::httpadapter::Request& r) {
          // True although the task will throw: the result tells only that the pool accepted it.
          // The crash function is copied into the task, which may run after the handler has
          // returned.
          EXPECT_TRUE(dispatchStatusWrite(
              app, r, app.ctxLogger(r.ctx),
              [crash = c.crash](App&, const sdk::httpadapter::Request&) { crash(); }));
          w.WriteHeader(204);
        },
        "GET", "/assignments/my");
    // Waiting in each round keeps the log lines in the order of the cases, which the indexes below
    // rely on.
    AwaitWrites();
  }
  std::vector<Json> panics = LogEntries("assignment status write panicked");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0].StringAt("@level"), "error");
  EXPECT_EQ(panics[0].StringAt("panic"), "boom");
  EXPECT_EQ(panics[1].StringAt("panic"), "unknown exception");
  EXPECT_EQ(Read().status, 200) << "the process goes on serving";
}

// A task outlives the request and the pool that ran it: it reads its own copy of the request
// and the instance it holds (AddressSanitizer checks that nothing it reads was freed).
TEST_F(SatisfactionTest, ATaskOwnsWhatItReads) {
  // Held back until the request has ended and the pool has been let go, so that the task does its
  // reading only after both.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> seen;
  std::promise<void> started;
  auto pool =
      std::make_shared<base::BoundedTasks>(base::BoundedTasks::Options{.threads = 1, .queue = 4});
  std::shared_ptr<base::BoundedTasks> previous = internal::SetAssignmentWritePool(pool);
  CallHandler(
      [&](App& app, sdk::httpadapter::ResponseWriter& w, const sdk::httpadapter::Request& r) {
        // The two promises are captured by reference and outlive the task's use of them, because
        // the test waits for both results.
        EXPECT_TRUE(dispatchStatusWrite(
            app, r, app.ctxLogger(r.ctx),
            [released, &seen, &started](App& owner, const sdk::httpadapter::Request& copy) {
              started.set_value();
              released.wait();
              // Reads the path and context from the copy and a member from the instance, one value
              // for each thing the task must keep alive.
              seen.set_value(copy.path + " " + (copy.ctx.Err().ok() ? "live" : "ended") + " " +
                             (owner.assignmentsReadRateLimiter ? "instance" : "none"));
            }));
        w.WriteHeader(204);
      },
      "GET", "/assignments/my", {}, {.timeout = std::chrono::milliseconds(500)});
  // The task must be running before the shutdown, which drops queued tasks; a dropped one would
  // never set the value awaited at the end.
  started.get_future().wait();
  // The process stops: a short wait, then the pool is gone while the task still runs.
  EXPECT_FALSE(pool->Shutdown(std::chrono::milliseconds(10)));
  internal::SetAssignmentWritePool(previous);
  // Gives up the test's own reference. The line above already took the pool out of the
  // process-wide slot, so the running task can no longer count on either.
  pool.reset();
  release.set_value();
  // The request had a 500 ms limit and is over, yet the copied context reports no error, since
  // dispatchStatusWrite detached it from cancellation and deadline.
  EXPECT_EQ(seen.get_future().get(), "/assignments/my live instance");
}

}  // namespace
}  // namespace plugin
