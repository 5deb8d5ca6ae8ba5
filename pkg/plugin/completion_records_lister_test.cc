/*
 * Checks that a page of completion records reads the same by every route: decoded into owned
 * records, decoded into views over one text block, or fetched first and decoded afterwards. The
 * decoder tests pass JSON straight in and hold the view decoder to the owned decoder's records or
 * error text. The client tests send real HTTP requests to a loopback server, which records each
 * request before answering, so that query strings and token headers can be compared afterwards.
 * Failures are compared by classified reason and message, and for the split route by the number of
 * log lines too. The token peek is tested apart from the decoders, on whole bodies and on growing
 * prefixes of one.
 */
#include "pkg/plugin/completion_records_lister.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_client_testing.h"
#include "base/json_error.h"
#include "pkg/plugin/app_platform_list.h"
#include "pkg/plugin/auth/minter.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/settings.h"
#include "sdk/backend/log/log.h"

namespace plugin {
namespace {

using base::Error;

// Ignores its arguments and succeeds with a constant, so the "X-Access-Token" header that the
// server records can be compared with a known text.
class FixedMinter final : public auth::accessTokenMinter {
 public:
  base::Result<std::string> Mint(const base::Context&, std::string_view,
                                 std::string_view) const override {
    return std::string("obo-token");
  }
};

// The annotation names are read from the current settings on each call, so the bodies built below
// use the same keys as the settings give.
std::string UpdatedKey() { return CurrentSettings().updated_timestamp_annotation; }
std::string StartedKey() { return CurrentSettings().attempt_started_at_annotation; }

// An item with the given metadata members and spec text.
std::string Item(const std::string& annotations, const std::string& spec) {
  // Doubled braces are fmt's escape for literal ones. `annotations` goes inside an existing
  // object, so it is a bare member list and may be empty, while `spec` must be a complete JSON
  // value. The "f:spec" key nested in "managedFields" must not be taken for the item's own "spec".
  return fmt::format(
      R"({{"apiVersion":"g/v1alpha1","kind":"CompletionRecord","metadata":{{"name":"n",)"
      R"("uid":"u-1","managedFields":[{{"manager":"x","fieldsV1":{{"f:spec":{{}}}}}}],)"
      R"("annotations":{{{}}}}},"spec":{},"status":{{"conditions":[]}}}})",
      annotations, spec);
}

// The page read in place agrees with the page of owned records, and every text it views lies in
// the page's own block (not in the body, nor in a parser's buffer that the next page reuses).
void ExpectSameViewPage(const std::string& text, const completionRecordPage& want) {
  // Decoding works on a local copy, so the caller's text stays as it was for further use.
  std::string body = text;
  base::Result<completionRecordPageView> view = decodeCompletionRecordPageView(body);
  // A failed ASSERT returns from this helper only; the calling test goes on with its next
  // statement.
  ASSERT_TRUE(view.ok()) << view.error().Message();
  // Another page through the same thread's parsers, which must not change what `view` holds.
  std::string other = R"({"items":[{"spec":{"userId":"someone else entirely, at length"}}]})";
  ASSERT_TRUE(decodeCompletionRecordPage(other).ok());
  EXPECT_EQ(view->continue_token, want.continue_token);
  // The counts must agree before the loops below index both lists by `want`'s size.
  ASSERT_EQ(view->records.size(), want.records.size());
  // The block is the half-open range from `begin` to `end`, so a view may end exactly at `end` but
  // not past it.
  const char* begin = view->text.get();
  const char* end = begin + view->text_size;
  for (size_t i = 0; i < want.records.size(); ++i) {
    SCOPED_TRACE(i);
    const completionRecordRef& r = view->records[i];
    // ToSpec copies the viewed texts, so the comparison covers the contents of every field, the
    // two integers included. Where the texts lie is checked separately below.
    EXPECT_EQ(r.ToSpec(), want.records[i]);
    for (std::string_view s :
         {r.user_id, r.user_login, r.user_display_name, r.guide_id, r.guide_source, r.guide_title,
          r.guide_category, r.path_id, r.source, r.completed_at, r.recorded_at, r.last_updated_at,
          r.attempt_started_at}) {
      // An empty view is exempt because it may have a null data pointer or one outside the block;
      // it has no bytes to keep alive.
      EXPECT_TRUE(s.empty() || (s.data() >= begin && s.data() + s.size() <= end)) << s;
    }
  }
  // Moving the page keeps its views valid.
  completionRecordPageView moved = std::move(*view);
  // Only `moved` is read from here on. Its records must still point at live text, which requires
  // the block to travel with the page rather than be copied to a new address and released.
  for (size_t i = 0; i < want.records.size(); ++i) {
    EXPECT_EQ(moved.records[i].ToSpec(), want.records[i]);
  }
}

TEST(DecodeCompletionRecordPageTest, ReadsSpecsAndAnnotations) {
  const std::string full_spec =
      R"({"guideId":"g1","guideSource":"bundled","guideTitle":"T \u0026 U",)"
      R"("guideCategory":"interactive","pathId":"p","source":"manual",)"
      R"("completedAt":"2024-01-01T10:00:00Z","durationSeconds":61,"completionPercent":100,)"
      R"("platform":"cloud","userId":"user:1","userLogin":"ann","userDisplayName":"Ann",)"
      R"("recordedAt":"2024-01-01T10:00:01Z","orgId":1,"stackNamespace":"stacks-1",)"
      R"("schemaVersion":1,"future":{"nested":[1,2.5e3,null,true,"x"]}})";
  std::string body =
      R"({"kind":"CompletionRecordList","metadata":{"resourceVersion":"9","continue":"next-1"},)"
      R"("items":[)" +
      Item(fmt::format(R"("{}":"2024-02-01T00:00:00.5+01:00","{}":"not validated","other":"x")",
                       UpdatedKey(), StartedKey()),
           full_spec) +
      "," +
      // The annotation does not parse: the stored "recordedAt" stands in.
      Item(fmt::format(R"("{}":"yesterday")", UpdatedKey()),
           R"({"userId":"user:2","guideId":"g2","recordedAt":"2024-03-01T00:00:00Z",)"
           R"("userLogin":null,"completionPercent":null})") +
      "," +
      // Metadata after the "spec" member, and no "spec" member at all.
      fmt::format(R"({{"spec":{{"userId":"user:3","recordedAt":"r"}},)"
                  R"("metadata":{{"annotations":{{"{}":"2024-04-01T00:00:00Z"}}}}}},)",
                  UpdatedKey()) +
      R"({"metadata":{"name":"no-spec"}},null]})";
  base::Result<completionRecordPage> page = decodeCompletionRecordPage(body);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->continue_token, "next-1");
  // The null item counts as a record: a full item, one with an unusable annotation, one with its
  // metadata last, one without a spec and the null make five.
  ASSERT_EQ(page->records.size(), 5u);

  completionRecordSpec want;
  want.user_id = "user:1";
  want.user_login = "ann";
  want.user_display_name = "Ann";
  want.guide_id = "g1";
  want.guide_source = "bundled";
  want.guide_title = "T & U";
  want.guide_category = "interactive";
  want.path_id = "p";
  want.source = "manual";
  want.completed_at = "2024-01-01T10:00:00Z";
  want.recorded_at = "2024-01-01T10:00:01Z";
  want.completion_percent = 100;
  want.duration_seconds = 61;
  // The annotation is kept as written, fraction and +01:00 offset included, and not converted to
  // UTC.
  want.last_updated_at = "2024-02-01T00:00:00.5+01:00";
  // This text is no timestamp, yet it is passed through, unlike the updated timestamp, which has
  // to parse before it is used.
  want.attempt_started_at = "not validated";
  EXPECT_EQ(page->records[0], want);

  EXPECT_EQ(page->records[1].user_id, "user:2");
  // "yesterday" is rejected as a time, so the item's "recordedAt" takes its place. The null
  // members in the same spec do not fail the item.
  EXPECT_EQ(page->records[1].last_updated_at, "2024-03-01T00:00:00Z");
  EXPECT_EQ(page->records[1].attempt_started_at, "");
  // The annotation arrives after the spec here and must still win over the stored "recordedAt",
  // which is "r". The choice can therefore only be made once the whole item has been read.
  EXPECT_EQ(page->records[2].last_updated_at, "2024-04-01T00:00:00Z");
  // A missing spec and a null item both give a record with every member at its default, and
  // neither fails the page.
  EXPECT_EQ(page->records[3], completionRecordSpec{});
  EXPECT_EQ(page->records[4], completionRecordSpec{});
  {
    SCOPED_TRACE("read in place");
    ExpectSameViewPage(body, *page);
  }

  // The list metadata comes after the items here, and an empty token reads the same as an absent
  // one: no further page.
  std::string last = R"({"items":[],"metadata":{"continue":""}})";
  base::Result<completionRecordPage> empty = decodeCompletionRecordPage(last);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->records.empty());
  EXPECT_EQ(empty->continue_token, "");
}

// Pages that the DOM fast path leaves to the On-Demand decoder, which accepts them: read in
// place, they are copied from its records into the page's own block.
TEST(DecodeCompletionRecordPageTest, PagesLeftToTheReferenceDecoderAreReadInPlaceToo) {
  // The 255 nested arrays sit inside the item, the items list and the page object, so the deepest
  // bracket is at level 258.
  std::string deep;
  for (int i = 0; i < 255; ++i) deep += "[";
  for (int i = 0; i < 255; ++i) deep += "]";
  const std::string spec =
      R"({"userId":"user:a-name-longer-than-inline","guideId":"g",)"
      R"("recordedAt":"2024-03-01T00:00:00Z","completedAt":"2024-03-01T00:00:00Z"})";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"nesting past the fast path's bound in a skipped member",
       R"({"metadata":{"continue":"c-2"},"items":[{"spec":)" + spec + R"(,"status":)" + deep +
           "}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    // The expected page comes from the On-Demand decoder called directly, so the view is compared
    // with that decoder's own result.
    base::Result<completionRecordPage> reference = decodeCompletionRecordPageOnDemand(body);
    ASSERT_TRUE(reference.ok()) << reference.error().Message();
    ASSERT_EQ(reference->records.size(), 1u);
    EXPECT_EQ(reference->records[0].user_id, "user:a-name-longer-than-inline");
    ExpectSameViewPage(c.body, *reference);
  }
}

TEST(DecodeCompletionRecordPageTest, MalformedPagesFail) {
  const std::string ok_spec = R"({"userId":"u"})";
  struct Case {
    const char* name;
    std::string body;
    bool spec_failure;  // "completion records: decode spec: ..." rather than an envelope error
  };
  // A fault anywhere inside a "spec" value, bad syntax in an unknown member included, must carry
  // the spec prefix. Faults in the list, in an item's metadata or in its status must not, even
  // when the same item has a good spec.
  const Case cases[] = {
      {"not JSON", "{", false},
      {"not an object", "[]", false},
      {"trailing value", R"({"items":[]} {})", false},
      {"trailing bracket", R"({"items":[]}])", false},
      {"invalid skipped value at the top", R"({"kind":tru,"items":[]})", false},
      {"invalid skipped number in an item's status",
       R"({"items":[{"spec":{"userId":"u"},"status":{"n":01}}]})", false},
      {"dangling comma in skipped metadata",
       R"({"items":[{"metadata":{"managedFields":[1,]},"spec":{}}]})", false},
      {"invalid skipped list metadata", R"({"metadata":{"resourceVersion":[,]},"items":[]})",
       false},
      {"items not a list", R"({"items":{}})", false},
      {"an item not an object", R"({"items":[1]})", false},
      {"an annotation not a text", R"({"items":[{"metadata":{"annotations":{"a":1}},"spec":{}}]})",
       false},
      {"continue not a text", R"({"metadata":{"continue":5},"items":[]})", false},
      {"spec not an object", R"({"items":[{"spec":"done"}]})", true},
      {"spec member of the wrong type", R"({"items":[{"spec":{"completionPercent":"5"}}]})", true},
      {"spec integer with a fraction", R"({"items":[{"spec":{"durationSeconds":1.5}}]})", true},
      {"invalid skipped value inside \"spec\"",
       R"({"items":[{"spec":{"userId":"u","extra":[1,]}}]})", true},
      {"one bad item fails the whole page",
       R"({"items":[{"spec":{"userId":"a"}},{"spec":[]},{"spec":{"userId":"b"}}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    base::Result<completionRecordPage> page = decodeCompletionRecordPage(body);
    ASSERT_FALSE(page.ok());
    const Error err = page.error();
    EXPECT_EQ(classifyGuideProxyError(err).reason, "invalid-json");
    // rfind with position 0 matches only at the start, so this tests for a prefix. Comparing it
    // with the flag also fails an envelope error that wrongly carries the prefix.
    EXPECT_EQ(err.Message().rfind("completion records: decode spec: ", 0) == 0, c.spec_failure)
        << err.Message();
    std::string again = c.body;
    base::Result<completionRecordPageView> view = decodeCompletionRecordPageView(again);
    ASSERT_FALSE(view.ok());
    // Both decoders must report the same text, so a caller sees the same diagnosis whichever one
    // it uses.
    EXPECT_EQ(view.error().Message(), err.Message());
  }
}

struct Seen {
  std::string target;
  std::string token;
};

// A resource API on loopback that answers every list with `answer(target)`.
class FakeResourceAPI {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The handler captures `this`, and `server_` is declared last, so it is constructed after the
  // members that the handler uses and destroyed before them. Moving `server_` up in the class
  // would break that order.
  explicit FakeResourceAPI(Answer answer)
      : answer_(std::move(answer)), server_([this](httplib::Server& s) {
          // The pattern takes a GET on any path, so a request to a wrong address is still recorded
          // and shows up in the target comparison.
          s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
              // The lock covers only the recording and is released before `answer_` runs, so a
              // slow answer does not hold up seen().
              std::lock_guard<std::mutex> lock(mu_);
              seen_.push_back({req.target, req.get_header_value("X-Access-Token")});
            }
            answer_(req, res);
          });
        }) {}
  std::string Url() const { return server_.Url("/"); }
  std::vector<Seen> seen() const {
    // The list is copied under the lock, so the caller can walk it while the server thread may
    // still be appending.
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  base::http::testing::LoopbackServer server_;
};

class CompletionHTTPClientTest : public ::testing::Test {
 protected:
  // The client is given only the server's URL, so `api` has to outlive the requests made through
  // it.
  completionHTTPClient Lister(const FakeResourceAPI& api) {
    return completionHTTPClient(
        newAppPlatformListClient(api.Url(), std::make_shared<FixedMinter>(), "id-token", logger_));
  }
  sdk::log::Logger logger_{nullptr};
};

TEST_F(CompletionHTTPClientTest, ListsPagesOf500AndDecodesThem) {
  FakeResourceAPI api([](const httplib::Request& req, httplib::Response& res) {
    // An absent parameter reads as empty, so a request without "continue" gets the first page and
    // one with any token gets the last.
    const bool first = req.get_param_value("continue").empty();
    // The token holds a slash and a space, which must be encoded in the next request's query and
    // come back unchanged from the decoder.
    res.set_content(first ? R"({"metadata":{"continue":"c/1 2"},"items":[{"spec":{"userId":"a"}}]})"
                          : R"({"metadata":{},"items":[{"spec":{"userId":"b"}}]})",
                    "application/json");
  });
  completionHTTPClient lister = Lister(api);
  base::Result<completionRecordPage> first = lister.ListPage(base::Context(), "stacks-1", "");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->continue_token, "c/1 2");
  ASSERT_EQ(first->records.size(), 1u);
  EXPECT_EQ(first->records[0].user_id, "a");
  base::Result<completionRecordPage> second =
      lister.ListPage(base::Context(), "stacks-1", first->continue_token);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->continue_token, "");
  EXPECT_EQ(second->records[0].user_id, "b");
  // The same pages read in place, through the same requests.
  base::Result<completionRecordPageView> first_view =
      lister.ListPageView(base::Context(), "stacks-1", "");
  ASSERT_TRUE(first_view.ok()) << first_view.error().Message();
  EXPECT_EQ(first_view->continue_token, "c/1 2");
  ASSERT_EQ(first_view->records.size(), 1u);
  EXPECT_EQ(first_view->records[0].user_id, "a");
  base::Result<completionRecordPageView> second_view =
      lister.ListPageView(base::Context(), "stacks-1", first_view->continue_token);
  ASSERT_TRUE(second_view.ok()) << second_view.error().Message();
  EXPECT_EQ(second_view->continue_token, "");
  ASSERT_EQ(second_view->records.size(), 1u);
  EXPECT_EQ(second_view->records[0].user_id, "b");

  // And split: the answer's bytes through the same request, shown as they arrive, then their
  // decode.
  ASSERT_TRUE(lister.SplitsPageReads());
  // Each call overwrites `shown`, so it matches the body at the end only if the last call passed
  // everything received so far and not just the newest piece.
  std::string shown;
  base::Result<std::string> body = lister.FetchPageBody(
      base::Context(), "stacks-1", "", [&shown](std::string_view received) { shown = received; });
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, R"({"metadata":{"continue":"c/1 2"},"items":[{"spec":{"userId":"a"}}]})");
  EXPECT_EQ(shown, *body);
  // The peek and the full decode below must give the same token for the same bytes.
  EXPECT_EQ(PeekListContinueToken(*body), "c/1 2");
  base::Result<completionRecordPageView> decoded = lister.DecodePageBody("stacks-1", *body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->continue_token, "c/1 2");
  ASSERT_EQ(decoded->records.size(), 1u);
  EXPECT_EQ(decoded->records[0].user_id, "a");

  const std::string collection =
      "/apis/" + AppGroupVersion() + "/namespaces/stacks-1/completionrecords";
  const std::vector<Seen> seen = api.seen();
  // Two owned pages, two viewed pages and one fetched body make five requests; decoding the
  // fetched body sends none.
  ASSERT_EQ(seen.size(), 5u);
  // Indexes 0 and 2 are the first-page requests of the owned and the viewed run, each followed by
  // its second page at i + 1.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(seen[i].target, collection + "?limit=500");
    // "c/1 2" becomes "c%2F1+2", and "continue" comes before "limit". The whole target is compared
    // as text, so a change in parameter order fails here too.
    EXPECT_EQ(seen[i + 1].target, collection + "?continue=c%2F1+2&limit=500");
    EXPECT_EQ(seen[i].token, "obo-token");
  }
}

// The peek finds the token only where the host writes it, and gives nothing, rather than a
// wrong token, wherever it cannot be sure; a wrong guess would only cost a request.
TEST(PeekListContinueTokenTest, FindsTheTokenBeforeTheItemsOrNothing) {
  // This puts 71,680 bytes ahead of the metadata. The token after them is well formed, but the
  // peek must give up before reaching it.
  const std::string far_value(size_t{70} * 1024, 'x');
  struct Case {
    std::string body;
    std::string_view want;
  };
  // Finding nothing is an acceptable answer even where a decoder would find a token, as with an
  // escaped key, an escaped value or metadata after the items. A "continue" nested deeper in the
  // metadata must not be mistaken for the list's own.
  const Case cases[] = {
      {R"({"kind":"L","apiVersion":"a/v1","metadata":{"resourceVersion":"9","continue":"t1"},)"
       R"("items":[]})",
       "t1"},
      {" \n{ \"metadata\" :\t{ \"continue\" : \"t2\" } , \"items\":[]}", "t2"},
      // Values of every kind passed over on the way, brackets and quotes inside strings too.
      {R"({"x":{"a":[1,{"b":"}]\""}],"c":null},"n":-1.5e3,"t":true,)"
       R"("metadata":{"m":{"continue":"inner"},"continue":"t3"},"items":[]})",
       "t3"},
      {R"({"items":[],"metadata":{"continue":"late"}})", ""},      // after the items
      {R"({"metadata":{"resourceVersion":"9"},"items":[]})", ""},  // a last page
      {R"({"metadata":{},"items":[]})", ""},
      {R"({"metadata":{"continue":""},"items":[]})", ""},
      {R"({"metadata":{"continue":"a\/b"},"items":[]})", ""},  // escaped: left to the decoder
      {R"({"meta\u0064ata":{"continue":"t"},"items":[]})", ""},
      {R"({"metadata":{"continue":7},"items":[]})", ""},
      {R"({"metadata":{"continue":"unterminated)", ""},
      {R"([{"metadata":{"continue":"t"}}])", ""},
      {"", ""},
      {R"({"pad":")" + far_value + R"(","metadata":{"continue":"t"},"items":[]})", ""},
  };
  for (const Case& c : cases) {
    // The trace is cut to 80 characters, which keeps the padded case from flooding a failure
    // message.
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(PeekListContinueToken(c.body), c.want);
  }
  // An answer still arriving: each first part of it gives nothing until the token's closing
  // quote is in, and the whole token from then on.
  const std::string& whole = cases[0].body;
  // The sum is the length of the shortest prefix that includes the closing quote. "t1" starts at
  // offset 78, so `complete` is 81: 80 bytes must give nothing and 81 must give "t1".
  const size_t complete = whole.find("t1\"") + 3;
  for (size_t n = 0; n <= whole.size(); ++n) {
    EXPECT_EQ(PeekListContinueToken(std::string_view(whole).substr(0, n)),
              n >= complete ? "t1" : "")
        << "the first " << n << " bytes";
  }
}

TEST_F(CompletionHTTPClientTest, FailuresKeepTheirKinds) {
  // The limit is inclusive: a body of 8,388,608 bytes is accepted and one more byte is refused.
  constexpr size_t kLimit = kCompletionListPageBytes;
  // A well-formed page of exactly `size` bytes.
  auto padded = [](size_t size) {
    // The head is 19 bytes and the closing quote and brace are 2, so a size of 8,388,608 gets
    // 8,388,587 filler characters. A size below 21 would wrap the unsigned subtraction.
    const std::string head = R"({"items":[],"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* reason;  // empty: success
    const char* message_prefix;
    // The host's own status, kept in the diagnostic even when the failure lies in the body: a
    // malformed page answered with 200 reports 200.
    int upstream_status;
  };
  const Case cases[] = {
      {"a page of exactly 8 MiB", 200, padded(kLimit), "", "", 0},
      {"one byte more", 200, padded(kLimit + 1), "response-too-large",
       "app platform list: page response exceeded 8388608 bytes", 200},
      {"malformed envelope", 200, R"({"items":[]} x)", "invalid-json",
       "app platform list: decode: ", 200},
      {"malformed spec", 200, R"({"items":[{"spec":7}]})", "invalid-json",
       "completion records: decode spec: ", 200},
      {"host refuses", 403, R"({"kind":"Status"})", "http-error",
       "app platform list completionrecords: status 403", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResourceAPI api([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    completionHTTPClient lister = Lister(api);
    base::Result<completionRecordPage> page = lister.ListPage(base::Context(), "stacks-1", "");
    // The success case ends here after checking both reads; what follows needs an error to compare
    // with.
    if (std::string_view(c.reason).empty()) {
      EXPECT_TRUE(page.ok()) << page.error().Message();
      EXPECT_TRUE(lister.ListPageView(base::Context(), "stacks-1", "").ok());
      continue;
    }
    ASSERT_FALSE(page.ok());
    const guideProxyDiagnostic d = classifyGuideProxyError(page.error());
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.upstream_status, c.upstream_status);
    // Only the start of the message is fixed, since parser detail may follow it.
    EXPECT_EQ(page.error().Message().rfind(c.message_prefix, 0), 0u) << page.error().Message();
    // Read in place, the same failure.
    base::Result<completionRecordPageView> view =
        lister.ListPageView(base::Context(), "stacks-1", "");
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(classifyGuideProxyError(view.error()).reason, c.reason);
    EXPECT_EQ(view.error().Message(), page.error().Message());
    // Split into fetch and decode, the same failure, logged as once.
    auto sink = std::make_shared<sdk::log::MemorySink>();
    // A second client on the same server logs into a memory sink, so the lines of one read can be
    // counted.
    completionHTTPClient logged(newAppPlatformListClient(api.Url(), std::make_shared<FixedMinter>(),
                                                         "id-token", sdk::log::Logger(sink)));
    ASSERT_FALSE(logged.ListPageView(base::Context(), "stacks-1", "").ok());
    // The unsplit read sets the expected number of lines. Clearing the sink afterwards leaves only
    // the split read's lines for the last comparison.
    const size_t whole_lines = sink->Lines().size();
    sink->Clear();
    // Only an accepted answer's body is shown as it arrives.
    bool shown = false;
    base::Result<std::string> body = logged.FetchPageBody(
        base::Context(), "stacks-1", "", [&shown](std::string_view) { shown = true; });
    // This holds for the oversized page too: its status is 200, so bytes are shown even though the
    // read fails in the end. The 403 answer's body is not shown.
    EXPECT_EQ(shown, c.status == 200);
    base::Error split = body.error();
    // The failure may come from either step. If the fetch succeeds, the decode has to fail, and
    // its error is the one compared.
    if (body.ok()) {
      base::Result<completionRecordPageView> decoded = logged.DecodePageBody("stacks-1", *body);
      ASSERT_FALSE(decoded.ok());
      split = decoded.error();
    }
    EXPECT_EQ(classifyGuideProxyError(split).reason, c.reason);
    EXPECT_EQ(split.Message(), page.error().Message());
    // Equal counts mean that splitting the read neither drops a log line nor writes one twice.
    EXPECT_EQ(sink->Lines().size(), whole_lines);
  }
}

}  // namespace
}  // namespace plugin
