// Runs under ThreadSanitizer.
#include "tools/devhost/resource_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace devhost {

using base::Json;
using base::ParseJson;

namespace {

using std::chrono::seconds;

// The braces fill the fields by position: group, version, namespace_, resource. Being at namespace
// scope, the key can be used in the captureless lambdas further down.
const CollectionKey kRecords{"stridewellbackend.ext.norvale.com", "v1alpha1", "default",
                             "completionrecords"};
constexpr char kAnnotation[] = "norvale.app/updatedTimestamp";

// Gives each test its own store, driven by a fake clock that starts at a fixed second, so
// timestamps can be compared as exact text.
class ResourceStoreTest : public ::testing::Test {
 protected:
  ResourceStoreTest()
      : clock_(std::chrono::system_clock::from_time_t(1933135628)),  // 2031-04-05T06:07:08Z
        store_(clock_, {kAnnotation}) {}

  // Builds a request body. An empty `rv` leaves "resourceVersion" out, which is how a create or a
  // versionless update is made; Record("r1", "7") gives the metadata
  // {"name":"r1","resourceVersion":"7"}. The status is sent in every body, so a test can tell from
  // the stored object whether a write took it or dropped it. Arguments are pasted in without
  // escaping, so they must already be valid inside JSON.
  static std::string Record(std::string_view name, std::string_view rv = "",
                            std::string_view spec = R"({"guideId":"g1"})") {
    std::string meta = fmt::format(R"("name":"{}")", name);
    if (!rv.empty()) meta += fmt::format(R"(,"resourceVersion":"{}")", rv);
    return fmt::format(
        R"({{"apiVersion":"stridewellbackend.ext.norvale.com/v1alpha1","kind":"CompletionRecord",)"
        R"("metadata":{{{}}},"spec":{},"status":{{"state":"new"}}}})",
        meta, spec);
  }

  // A text that does not parse fails the test but still returns a default Json, so the caller
  // carries on with it.
  static Json Parse(std::string_view text) {
    auto parsed = ParseJson(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : Json();
  }

  // The object must have "metadata": the result of Find is used without a null check.
  static std::string RV(const Json& obj) {
    return obj.Find("metadata")->StringAt("resourceVersion");
  }

  std::string CreateOk(std::string_view name) {
    StoreAnswer a = store_.Create(kRecords, Record(name));
    EXPECT_EQ(a.status, 201) << a.body;
    return RV(Parse(a.body));
  }

  // Declared before store_, which keeps a reference to it: the clock must be built first and
  // destroyed last.
  base::FakeClock clock_;
  ResourceStore store_;
};

TEST_F(ResourceStoreTest, ListPagesThroughEveryObjectOnceWithContinueTokens) {
  // Created out of order, so the sorted result below must come from the store.
  for (const char* name : {"e", "a", "g", "c", "b", "f", "d"}) CreateOk(name);

  std::vector<std::string> names;
  std::vector<size_t> page_sizes;
  std::string token;
  // The bound ends the test should the tokens never run out; three pages are expected.
  for (int pages = 0; pages < 10; ++pages) {
    StoreAnswer a = store_.List(kRecords, "3", token);
    ASSERT_EQ(a.status, 200) << a.body;
    Json page = Parse(a.body);
    EXPECT_EQ(page.StringAt("kind"), "CompletionRecordList");
    page_sizes.push_back(page.Find("items")->items().size());
    for (const Json& item : page.Find("items")->items()) {
      names.push_back(item.Find("metadata")->StringAt("name"));
    }
    // An object created between pages sorts before the next page and is not repeated.
    if (pages == 0) CreateOk("a0");
    // The last page has no token, which reads as an empty string here and ends the loop.
    token = page.Find("metadata")->StringAt("continue");
    if (token.empty()) break;
  }
  // "a0" lands behind the first page, so the pages are a b c, d e f and g. Had the token counted
  // objects, the second page would start at index 3 of a a0 b c d e f g and repeat "c".
  EXPECT_EQ(page_sizes, (std::vector<size_t>{3, 3, 1}));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));

  StoreAnswer all = store_.List(kRecords, "", "");
  // The seven first objects and "a0", which a listing from the start does include.
  EXPECT_EQ(Parse(all.body).Find("items")->items().size(), 8u);
  EXPECT_EQ(Parse(all.body).Find("metadata")->Find("continue"), nullptr);

  for (const char* bad_token : {"not-base64!", "e30"}) {  // "e30" is {} without "start"
    SCOPED_TRACE(bad_token);
    StoreAnswer a = store_.List(kRecords, "3", bad_token);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(Parse(a.body).StringAt("reason"), "BadRequest");
  }
  EXPECT_EQ(store_.List(kRecords, "three", "").status, 400);
}

TEST_F(ResourceStoreTest, RefusalsCarryStatusObjectsWithDetails) {
  // Compares the whole text, so the order of the members counts too. The "kind" in the details is
  // the resource name, not the object kind "CompletionRecord".
  EXPECT_EQ(
      store_.Get(kRecords, "missing").body,
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
      R"("message":"completionrecords.stridewellbackend.ext.norvale.com \"missing\" not found",)"
      R"("reason":"NotFound","details":{"name":"missing",)"
      R"("group":"stridewellbackend.ext.norvale.com","kind":"completionrecords"},"code":404})");

  // The current version of "r1". Cases that pass it can't be refused for a stale version, so the
  // name alone decides them.
  std::string rv = CreateOk("r1");
  struct Case {
    const char* name;
    StoreAnswer answer;
    int status;
    const char* reason;
  };
  // The store calls run while this array is being built, in the order written; the loop below only
  // looks at the saved answers. "999" is stale because this new store has seen a single create.
  const Case cases[] = {
      {"create existing", store_.Create(kRecords, Record("r1")), 409, "AlreadyExists"},
      {"replace stale", store_.Replace(kRecords, "r1", Record("r1", "999")), 409, "Conflict"},
      {"status stale", store_.UpdateStatus(kRecords, "r1", Record("r1", "999")), 409, "Conflict"},
      {"replace without version", store_.Replace(kRecords, "r1", Record("r1")), 422, "Invalid"},
      {"replace missing", store_.Replace(kRecords, "nope", Record("nope", rv)), 404, "NotFound"},
      {"status missing", store_.UpdateStatus(kRecords, "nope", Record("nope", rv)), 404,
       "NotFound"},
      {"name differs from URL", store_.Replace(kRecords, "r1", Record("r2", rv)), 400,
       "BadRequest"},
      {"not JSON", store_.Create(kRecords, "{"), 400, "BadRequest"},
      {"no name", store_.Create(kRecords, Record("")), 422, "Invalid"},
      {"invalid name", store_.Create(kRecords, Record("Upper Case")), 422, "Invalid"},
      {"wrong group",
       store_.Create(kRecords, R"({"apiVersion":"x/v1","kind":"CompletionRecord",)"
                               R"("metadata":{"name":"x"}})"),
       400, "BadRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status) << c.answer.body;
    Json body = Parse(c.answer.body);
    EXPECT_EQ(body.StringAt("kind"), "Status");
    EXPECT_EQ(body.StringAt("reason"), c.reason);
    // "code" is a JSON number, so its text is compared with the decimal form of the HTTP status.
    EXPECT_EQ(body.Find("code")->text(), std::to_string(c.status));
  }
  // None of the refused writes changed the object.
  EXPECT_EQ(RV(*store_.Find(kRecords, "r1")), rv);
}

TEST_F(ResourceStoreTest, UpdatesSetTheTimestampAnnotationAndKeepTheOtherHalf) {
  StoreAnswer created = store_.Create(kRecords, Record("r1"));
  Json obj = Parse(created.body);
  // Points into `obj`, so it must not be used once `obj` is assigned again below; later checks
  // look the metadata up anew.
  const Json& meta = *obj.Find("metadata");
  EXPECT_EQ(meta.StringAt("creationTimestamp"), "2031-04-05T06:07:08Z");
  EXPECT_EQ(meta.Find("annotations"), nullptr);
  EXPECT_EQ(obj.Find("status"), nullptr) << "a create starts without status";
  EXPECT_FALSE(meta.StringAt("uid").empty());

  // Moving the clock before each update separates the times: created at 06:07:08, replaced at
  // 06:08:08, status written at 06:09:08.
  clock_.Advance(seconds(60));
  StoreAnswer replaced =
      store_.Replace(kRecords, "r1", Record("r1", RV(obj), R"({"guideId":"g2"})"));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  obj = Parse(replaced.body);
  EXPECT_EQ(obj.Find("metadata")->Find("annotations")->StringAt(kAnnotation),
            "2031-04-05T06:08:08Z");
  // Replacing the object raises the generation; the status write further down leaves it at 2.
  EXPECT_EQ(obj.Find("metadata")->Find("generation")->text(), "2");
  EXPECT_EQ(obj.Find("metadata")->StringAt("creationTimestamp"), "2031-04-05T06:07:08Z");
  EXPECT_EQ(obj.Find("status"), nullptr) << "the main resource cannot set the status";

  clock_.Advance(seconds(60));
  // Takes the version from the replace answer, since the one from the create is out of date by
  // now. The body carries a different spec to show that this call drops it.
  StoreAnswer status =
      store_.UpdateStatus(kRecords, "r1", Record("r1", RV(obj), R"({"guideId":"ignored"})"));
  ASSERT_EQ(status.status, 200) << status.body;
  obj = Parse(status.body);
  EXPECT_EQ(obj.Find("metadata")->Find("annotations")->StringAt(kAnnotation),
            "2031-04-05T06:09:08Z");
  EXPECT_EQ(obj.Find("spec")->StringAt("guideId"), "g2")
      << "a status write leaves the object's spec field as it was";
  EXPECT_EQ(obj.Find("status")->StringAt("state"), "new");
  EXPECT_EQ(obj.Find("metadata")->Find("generation")->text(), "2");
  // What the write answered and what the store now holds must be the same object.
  EXPECT_EQ(*store_.Find(kRecords, "r1"), obj);
}

// Six threads each add 1 to the same number 25 times. Get and Replace are separate calls, so
// another thread can write between them; the version check has to refuse the later write, or an
// increment would vanish and the total would fall below 150.
TEST_F(ResourceStoreTest, ConcurrentReadModifyWritesLoseNoUpdate) {
  ASSERT_TRUE(
      store_.Put(kRecords, Parse(R"({"metadata":{"name":"counter"},"spec":{"n":0}})")).ok());
  constexpr int kThreads = 6;
  constexpr int kIncrements = 25;
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int done = 0; done < kIncrements;) {
        Json obj = Parse(store_.Get(kRecords, "counter").body);
        int n = std::stoi(obj.Find("spec")->Find("n")->text());
        // Only the number changes; the object keeps the "resourceVersion" it was read with, which
        // Replace compares with the stored one.
        obj.ObjectAt("spec").Set("n", Json::Int(n + 1));
        StoreAnswer a = store_.Replace(kRecords, "counter", obj.Encode());
        if (a.status == 200) {
          // Counts successes only, so a refused attempt goes round again with a fresh read.
          ++done;
        } else {
          // A failed ASSERT leaves just this thread's lambda; the total checked at the end then
          // comes out short as well.
          ASSERT_EQ(a.status, 409) << a.body;
          ++conflicts;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Json final_obj = *store_.Find(kRecords, "counter");
  EXPECT_EQ(final_obj.Find("spec")->Find("n")->text(), std::to_string(kThreads * kIncrements));
}

// The writer sleeps first so that the wait has normally begun before the object appears. The
// predicate calls Find, which needs the store's lock, so it relies on WaitFor not holding that
// lock.
TEST_F(ResourceStoreTest, WaitForWakesOnAChangeFromAnotherThread) {
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CreateOk("late");
  });
  bool seen =
      store_.WaitFor([](const ResourceStore& s) { return s.Find(kRecords, "late").has_value(); },
                     std::chrono::seconds(10));
  // Joined before the result is checked, as destroying a thread that is still joinable ends the
  // process.
  writer.join();
  EXPECT_TRUE(seen);
  // Nothing creates "never", so this wait runs its full 30 ms and returns the predicate's last
  // result, false.
  EXPECT_FALSE(
      store_.WaitFor([](const ResourceStore& s) { return s.Find(kRecords, "never").has_value(); },
                     std::chrono::milliseconds(30)));
}

TEST_F(ResourceStoreTest, SnapshotRestoresAndABadSnapshotChangesNothing) {
  CreateOk("a");
  CreateOk("b");
  std::string snap = store_.Snapshot();

  ResourceStore other(clock_, {kAnnotation});
  ASSERT_TRUE(other.Restore(snap).ok());
  EXPECT_EQ(other.Objects(kRecords).size(), 2u);
  // New versions stay above the restored ones, so stale writers still conflict.
  StoreAnswer c = other.Create(kRecords, Record("c"));
  // Compared as numbers because text order would put "10" before "9".
  EXPECT_GT(std::stoull(RV(Parse(c.body))), std::stoull(RV(*other.Find(kRecords, "b"))));

  // From no JSON, through a wrong top-level type and a collection with fields missing, to a
  // complete collection whose one item has an invalid name. The last shows that items must be
  // checked before the old contents are replaced.
  for (const char* bad : {"", "[]", R"({"collections":[{"group":"g"}]})",
                          R"({"collections":[{"group":"g","version":"v","namespace":"n",)"
                          R"("resource":"r","items":[{"metadata":{"name":"Bad Name"}}]}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(other.Restore(bad).ok());
    // The two restored objects and "c" are still there after each failure.
    EXPECT_EQ(other.Objects(kRecords).size(), 3u);
  }
}

}  // namespace
}  // namespace devhost
