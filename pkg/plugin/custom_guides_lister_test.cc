// Runs under ThreadSanitizer.
#include "pkg/plugin/custom_guides_lister.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json_tree.h"
#include "sdk/backend/log/test_log_capture.h"

namespace plugin {
namespace {

// What one ListPage call gives: `entries` entries named "<page>-<i>", then the token; or an
// error.
struct ScriptedPage {
  // Positional order matters here: the cases below fill `entries`, `next` and `bytes` without
  // naming them, so {1, "a", 16 << 20} is one entry, token "a" and 16 MiB.
  size_t entries = 0;
  std::string next;
  // Small enough to keep the two budgets apart: the 100-page cases come to 100,000 bytes, far
  // below 32 MiB, so the entry limit alone can stop them.
  size_t bytes = 1000;
  bool fail = false;
  // Makes the call throw instead of returning an error, which exercises the way out by stack
  // unwinding.
  bool crash = false;
};

// Plays its script strictly by call count and ignores the token it is given. The tokens are
// recorded in `asked`, so a test can compare afterwards what the drain followed with what the
// script announced.
class ScriptedLister final : public customGuideLister {
 public:
  explicit ScriptedLister(std::vector<ScriptedPage> pages) : pages_(std::move(pages)) {}

  base::Result<customGuidePage> ListPage(const base::Context& ctx, std::string_view ns,
                                         std::string_view continue_token) override {
    (void)ctx;
    EXPECT_EQ(ns, "stacks-1");
    asked.emplace_back(continue_token);
    // Ends the drain with an error as well as failing the test. A drain that misses its stopping
    // point thus cannot go on asking.
    if (calls_ >= pages_.size()) {
      ADD_FAILURE() << "a page past the script was asked for";
      return base::Error::New("past the script");
    }
    // The step is consumed before `crash` and `fail` are looked at. It also makes the page number
    // in the entry ids start at 1, so the very first entry is "1-0".
    const ScriptedPage& p = pages_[calls_++];
    if (p.crash) throw std::runtime_error("lister crashed");
    if (p.fail) return base::Error::New("page failed");
    customGuidePage page;
    for (size_t i = 0; i < p.entries; ++i) {
      page.entries.push_back({.id = std::to_string(calls_) + "-" + std::to_string(i)});
    }
    page.continue_token = p.next;
    page.page_bytes = p.bytes;
    return page;
  }
  void finalizeDrain(std::string_view ns) override {
    EXPECT_EQ(ns, "stacks-1");
    // A count rather than a flag, so that finalizing twice is caught as well as not at all.
    ++finalized;
  }

  std::vector<std::string> asked;
  int finalized = 0;

 private:
  std::vector<ScriptedPage> pages_;
  size_t calls_ = 0;
};

// `count` pages of `each` entries, every one announcing a further page, then `last`.
std::vector<ScriptedPage> Pages(size_t count, size_t each, ScriptedPage last) {
  std::vector<ScriptedPage> out;
  out.reserve(count + 1);
  // The tokens "t0", "t1" and so on are all different, otherwise the repeated-token stop would end
  // the drain before the entry budget is reached.
  for (size_t i = 0; i < count; ++i) out.push_back({each, "t" + std::to_string(i)});
  out.push_back(std::move(last));
  return out;
}

// The logged lines with this message, each as its members other than "@...": "key=value" with
// the value's JSON text, in name order (the order in which the logger writes them).
std::vector<std::string> LoggedFields(const sdk::log::TestLogCapture& log,
                                      std::string_view message) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    base::Result<base::Json> j = base::ParseJson(line);
    // Lines that are not JSON and lines with another message are passed over, so unrelated logging
    // does not disturb the comparison.
    if (!j.ok() || j->StringAt("@message") != message) continue;
    std::vector<std::string> fields;
    for (const auto& [k, v] : j->members()) {
      if (!k.empty() && k[0] != '@') fields.push_back(k + "=" + v.Encode());
    }
    // Sorting fixes the order, so the expected strings in the tests have to list their fields
    // alphabetically.
    std::sort(fields.begin(), fields.end());
    std::string joined;
    for (const std::string& f : fields) joined += (joined.empty() ? "" : " ") + f;
    out.push_back(std::move(joined));
  }
  return out;
}

constexpr char kTruncated[] = "custom guide catalogue LIST truncated at aggregate budget";

// Each case runs a whole drain against a fresh lister and log capture, then checks the result, the
// truncation line and the tokens asked for.
TEST(DrainCustomGuidesTest, BudgetsTruncationAndErrors) {
  // Truncation by entry count carries no "cause" field, unlike the repeated-token and page-bytes
  // stops below.
  const std::string warned100 = R"(maxTotalEntries=50000 namespace="stacks-1" pages=100)";
  struct Case {
    const char* name;
    std::vector<ScriptedPage> pages;
    size_t entries;
    int pages_read;
    bool err;
    std::vector<std::string> warnings;  // fields of the truncation lines
  };
  // The sizes sit right at the limits. 99 pages of 500 give 49,500 entries, so a last page of 500
  // lands on 50,000 exactly and one of 501 has a single entry cut. In the 32 MiB case four pages
  // come to 33,554,431 bytes, one short, and the 1-byte fifth page reaches the budget exactly;
  // page "f" must then not be read, which is why five pages are expected out of six.
  const Case cases[] = {
      {"one page", {{3, ""}}, 3, 1, false, {}},
      {"three pages", {{2, "a"}, {0, "b"}, {1, ""}}, 3, 3, false, {}},
      {"50,000 exactly on the last page", Pages(99, 500, {500, ""}), 50'000, 100, false, {}},
      {"50,000 with a further page announced",
       Pages(99, 500, {500, "more"}),
       50'000,
       100,
       false,
       {warned100}},
      {"a page past 50,000", Pages(99, 500, {501, ""}), 50'000, 100, false, {warned100}},
      {"a repeated continue token",
       {{1, "a"}, {1, "b"}, {1, "a"}},
       3,
       3,
       false,
       {R"(cause="repeated-continue-token" maxTotalEntries=50000 namespace="stacks-1" pages=3)"}},
      {"the same token again at once",
       {{1, "a"}, {1, "a"}},
       2,
       2,
       false,
       {R"(cause="repeated-continue-token" maxTotalEntries=50000 namespace="stacks-1" pages=2)"}},
      {"32 MiB of pages",
       {{1, "a", 8 << 20},
        {1, "b", 8 << 20},
        {1, "c", 8 << 20},
        {1, "d", (8 << 20) - 1},
        {1, "e", 1},
        {1, "f"}},
       5,
       5,
       false,
       {R"(cause="page-bytes" maxPageBytes=33554432 maxTotalEntries=50000 namespace="stacks-1" )"
        R"(pages=5)"}},
      {"32 MiB on the last page ends as usual",
       {{1, "a", 16 << 20}, {1, "", 16 << 20}},
       2,
       2,
       false,
       {}},
      {"a failing third page", {{5, "a"}, {5, "b"}, {.fail = true}}, 0, 2, true, {}},
      {"a failing first page", {{.fail = true}}, 0, 0, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::log::TestLogCapture log;
    // The lister takes a copy of the script, which leaves `c.pages` intact for the token check
    // further down.
    ScriptedLister lister(c.pages);
    customGuideDrain d = drainCustomGuides(base::Context::Background(), "stacks-1", lister,
                                           sdk::log::DefaultLogger());
    EXPECT_EQ(d.entries.size(), c.entries);
    EXPECT_EQ(d.pages, c.pages_read);
    EXPECT_EQ(d.err.ok(), !c.err);
    EXPECT_EQ(lister.finalized, 1);
    EXPECT_EQ(LoggedFields(log, kTruncated), c.warnings);
    // Every token is followed once, in order, starting from none.
    ASSERT_FALSE(lister.asked.empty());
    EXPECT_EQ(lister.asked[0], "");
    // Request i must carry the token that page i-1 announced; this also covers the request that
    // failed.
    for (size_t i = 1; i < lister.asked.size(); ++i) {
      EXPECT_EQ(lister.asked[i], c.pages[i - 1].next);
    }
    // Failed drains are left out because their `entries` is empty and `front()` needs an element.
    if (!c.err && c.entries > 0) {
      // The first entries in listing order are the ones kept.
      EXPECT_EQ(d.entries.front().id, "1-0");
    }
  }
}

// The second page throws after the first was gathered. The exception has to reach the caller
// unchanged, and the lister must still have been finalized exactly once on the way.
TEST(DrainCustomGuidesTest, FinalizesWhenTheListerCrashes) {
  ScriptedLister lister({{1, "a"}, {.crash = true}});
  EXPECT_THROW(
      drainCustomGuides(base::Context::Background(), "stacks-1", lister, sdk::log::DefaultLogger()),
      std::runtime_error);
  EXPECT_EQ(lister.finalized, 1);
}

// Gives `count` items with a numeric title followed by one good item. A bad item raises exactly
// one warning, for its title, and keeps its id, so BadItems(12) yields 12 warnings and 13 entries.
appPlatformListPage BadItems(int count) {
  appPlatformListPage page;
  page.continue_token = "next";
  for (int i = 0; i < count; ++i) {
    page.items.push_back({.name = "g" + std::to_string(i),
                          .spec = R"({"id":"g)" + std::to_string(i) + R"(","title":5})"});
  }
  page.items.push_back({.name = "ok", .spec = R"({"id":"ok"})"});
  return page;
}

// The API client is null because these tests decode ready-made pages and never list.
TEST(CustomGuideHTTPClientTest, LogsTenWarningsADrainAndCountsTheRest) {
  constexpr char kSpecWarning[] = "custom guide repository: spec did not fully decode";
  constexpr char kSuppressed[] = "custom guide repository: further decode warnings suppressed";
  struct Case {
    const char* name;
    std::vector<int> pages;  // bad items of each page
    size_t logged;
    std::vector<std::string> suppressed;
  };
  // The 7 and 5 case shows that the cap belongs to the drain and not to the page: all 7 of the
  // first page are logged, then 3 of the second. Exactly ten leaves nothing suppressed, hence no
  // summary line.
  const Case cases[] = {
      {"twelve in one page", {12}, 10, {R"(logged=10 namespace="stacks-1" warnings=12)"}},
      {"twelve over two pages", {7, 5}, 10, {R"(logged=10 namespace="stacks-1" warnings=12)"}},
      {"exactly ten", {10}, 10, {}},
      {"three", {3}, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::log::TestLogCapture log;
    customGuideHTTPClient client(nullptr, sdk::log::DefaultLogger());
    size_t listed = 0;
    for (int bad : c.pages) {
      customGuidePage page = client.decodePage("stacks-1", BadItems(bad));
      EXPECT_EQ(page.continue_token, "next");
      listed += page.entries.size();
    }
    // Items whose spec did not fully decode are listed all the same.
    size_t all = c.pages.size();
    // One good item per page plus the bad ones: for pages of 7 and 5 that is 2 + 12 = 14 entries.
    for (int bad : c.pages) all += static_cast<size_t>(bad);
    EXPECT_EQ(listed, all);
    const std::vector<std::string> warned = LoggedFields(log, kSpecWarning);
    // Fatal on a mismatch, since `warned[0]` is read next.
    ASSERT_EQ(warned.size(), c.logged);
    EXPECT_EQ(warned[0],
              R"(error="title: expected a string, got a number" id="g0" namespace="stacks-1")");
    client.finalizeDrain("stacks-1");
    EXPECT_EQ(LoggedFields(log, kSuppressed), c.suppressed);
    // The next drain of the same client counts from zero.
    EXPECT_EQ(client.warnings(), 0);
    // The capture keeps the earlier lines, so an unchanged number of summaries means this second
    // call logged none.
    client.finalizeDrain("stacks-1");
    EXPECT_EQ(LoggedFields(log, kSuppressed).size(), c.suppressed.size());
  }
}

// Pages of one drain may be decoded on several threads: the count stays exact and the cap holds.
TEST(CustomGuideHTTPClientTest, CountsWarningsFromSeveralThreads) {
  sdk::log::TestLogCapture log;
  customGuideHTTPClient client(nullptr, sdk::log::DefaultLogger());
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // Four threads decode five pages with three bad items each, 60 warnings in all, through one
    // shared client.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) client.decodePage("stacks-1", BadItems(3));
    });
  }
  // The totals are final only once all threads have ended.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(client.warnings(), 60);
  // Which ten warnings get logged depends on scheduling, so their number is checked and not their
  // fields.
  EXPECT_EQ(LoggedFields(log, "custom guide repository: spec did not fully decode").size(), 10u);
  client.finalizeDrain("stacks-1");
  EXPECT_EQ(LoggedFields(log, "custom guide repository: further decode warnings suppressed"),
            std::vector<std::string>{R"(logged=10 namespace="stacks-1" warnings=60)"});
}

}  // namespace
}  // namespace plugin
