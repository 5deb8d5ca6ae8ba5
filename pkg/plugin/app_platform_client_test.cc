/*
 * Drives the resource client end to end against HTTP servers on loopback and compares what went
 * over the wire, what came back and what was logged. A test scripts a fake API with a function
 * from request to answer, builds a client on a fake minter, runs operations and then reads the
 * recorded requests, the mint count and the in-memory log sink. The fakes are called from server
 * and worker threads, so what they record sits behind a mutex or an atomic. The fixture gives each
 * test its own minter, log sink and upstream state, which keeps mint numbers and once-only log
 * lines independent of test order.
 */
#include "pkg/plugin/app_platform_client.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/http_client_testing.h"
#include "base/json_error.h"
#include "base/json_tree.h"
#include "base/memory_testing.h"
#include "base/notification.h"
#include "base/time_limit_testing.h"
#include "pkg/plugin/auth/auth.h"
#include "sdk/backend/middleware.h"
#include "sdk/config/config.h"

namespace plugin {
namespace {

using base::Error;
using base::http::testing::LoopbackServer;

// Group and version in one string: the slash between them separates two path segments and is not
// escaped, as the URL cases below show.
constexpr char kGV[] = "stridewellbackend.ext.norvale.com/v1alpha1";

// Hands out "obo-1", "obo-2", ... or fails with `fail_with` while it is set.
class FakeMinter final : public auth::accessTokenMinter {
 public:
  // Records its arguments before it looks at `fail_with_`, so a refused mint still leaves its id
  // token to inspect. A failure does not advance the counter: the first success after failures is
  // still "obo-1".
  base::Result<std::string> Mint(const base::Context&, std::string_view ns,
                                 std::string_view id_token) const override {
    std::lock_guard<std::mutex> lock(mu_);
    last_ns_ = std::string(ns);
    last_id_token_ = std::string(id_token);
    if (!fail_with_.ok()) return fail_with_;
    return "obo-" + std::to_string(++mints_);
  }
  // Counts successful mints only; a call answered with `fail_with_` is not in it.
  int mints() const {
    std::lock_guard<std::mutex> lock(mu_);
    return mints_;
  }
  // A default `Error` is the ok value, so passing `Error()` switches minting back on.
  void FailWith(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_with_ = std::move(e);
  }
  std::string last_id_token() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_id_token_;
  }

 private:
  // `Mint` is const in the interface, so what it records has to be mutable.
  mutable std::mutex mu_;
  mutable int mints_ = 0;              // guarded by mu_
  mutable std::string last_ns_;        // guarded by mu_
  mutable std::string last_id_token_;  // guarded by mu_
  Error fail_with_;                    // guarded by mu_
};

// One request as the server received it. It is copied out of the server's request object, so it
// stays valid after the handler has returned.
struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string token;
  std::string accept;
  std::string content_type;
  std::string body;
};

// The defaults let a test name just what matters: `{200, "{}"}` leaves the extra headers empty.
struct Answer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Strips spaces and newlines only, which is all the padding the tests put around a body; tabs and
// carriage returns stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.erase(0, 1);
  return s;
}

// A resource API on loopback that answers every request with what `answer` returns.
class FakeResourceAPI {
 public:
  // The handler captures `this` and may run on the server's threads as soon as `server_` is built,
  // so it relies on the other members being constructed before it.
  explicit FakeResourceAPI(std::function<Answer(const Seen&)> answer)
      : answer_(std::move(answer)), server_([this](httplib::Server& s) {
          auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Seen seen{req.method,
                      req.target,
                      req.get_header_value("X-Access-Token"),
                      req.get_header_value("Accept"),
                      req.get_header_value("Content-Type"),
                      req.body};
            {
              // The request is recorded before it is answered, so once a client call has its
              // answer, `seen()` includes that request. The lock is dropped before `answer_` runs:
              // a slow answer then blocks neither `seen()` nor other requests, but an `answer_`
              // that touches shared state must synchronise it itself.
              std::lock_guard<std::mutex> lock(mu_);
              seen_.push_back(seen);
            }
            Answer a = answer_(seen);
            res.status = a.status;
            for (const auto& [k, v] : a.headers) res.set_header(k, v);
            res.set_content(a.body, "application/json");
          };
          // Only these three methods have a handler; a request with another method would not be
          // recorded in `seen_`.
          s.Get(".*", handle);
          s.Post(".*", handle);
          s.Put(".*", handle);
        }) {}

  // Ends in a slash, which `buildAppPlatformURL` strips again.
  std::string Url() const { return server_.Url("/"); }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::function<Answer(const Seen&)> answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  // Must stay the last member: members are built in declaration order and destroyed in reverse, so
  // the server starts after the state its handler uses and goes away before it.
  LoopbackServer server_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Each test has an upstream state of its own, so that the once-only "first upstream" lines
  // do not depend on which tests ran before.
  std::shared_ptr<appPlatformListClient> NewClient(const FakeResourceAPI& api) {
    // The trailing space in the id token is deliberate: the list test checks that the minter
    // receives it unchanged.
    return newAppPlatformListClient(api.Url(), minter_, "id-token-raw ", logger_, upstream_);
  }
  // Lines that do not parse as JSON are skipped, so a count of these entries says nothing about
  // malformed output; `AllLogText` covers the raw text.
  std::vector<base::Json> LogEntries() const {
    std::vector<base::Json> out;
    for (const std::string& line : sink_->Lines()) {
      base::Result<base::Json> j = base::ParseJson(line);
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }
  std::string AllLogText() const {
    std::string all;
    for (const std::string& line : sink_->Lines()) all += line;
    return all;
  }

  std::shared_ptr<FakeMinter> minter_ = std::make_shared<FakeMinter>();
  std::shared_ptr<appPlatformUpstream> upstream_ = std::make_shared<appPlatformUpstream>();
  std::shared_ptr<sdk::log::MemorySink> sink_ = std::make_shared<sdk::log::MemorySink>();
  // Built from `sink_`, so it has to be declared after it.
  sdk::log::Logger logger_{sink_};
  base::Context ctx_;
};

// Counts its mints; each waits until the test lets it finish.
class GatedMinter final : public auth::accessTokenMinter {
 public:
  // Counts before it signals, so a test that has waited on `entered()` already sees this mint in
  // `mints()`. It ignores its context and returns only after `release()` is notified.
  base::Result<std::string> Mint(const base::Context&, std::string_view,
                                 std::string_view) const override {
    mints_.fetch_add(1);
    entered_.Notify();
    release_.Wait();
    return std::string("obo-gated");
  }
  int mints() const { return mints_.load(); }
  base::Notification& entered() { return entered_; }
  base::Notification& release() { return release_; }

 private:
  mutable std::atomic<int> mints_{0};
  mutable base::Notification entered_;
  mutable base::Notification release_;
};

// Three operations meet around a single mint: one starts it, one gives up during it, one wants its
// result. Afterwards a fourth must find the stored token.
TEST_F(ClientTest, ConcurrentFirstObjectOperationsMintOnceAndWaitersLeaveWithTheirContext) {
  FakeResourceAPI api([](const Seen&) { return Answer{200, "{}"}; });
  auto minter = std::make_shared<GatedMinter>();
  auto client = newAppPlatformListClient(api.Url(), minter, "id-token", logger_);
  // The time limit is there because a client that held a lock while minting would leave the
  // cancelled call waiting for a release that comes only after it.
  base::testing::RunWithinTimeLimit("object token mint", std::chrono::seconds(20), [&] {
    std::thread first([&] { EXPECT_TRUE(client->get(ctx_, kGV, "ns", "r", "a", 100).ok()); });
    // Without this wait the cancelled operation could arrive first, and the test would no longer
    // show a caller leaving someone else's mint.
    minter->entered().Wait();
    // A second operation whose caller has given up leaves at once, while the mint goes on: the
    // mint runs under no lock of the client's.
    base::CancelFunc cancel;
    base::Context gone = base::Context::Background().WithCancel(&cancel);
    cancel();
    base::Result<std::string> left = client->get(gone, kGV, "ns", "r", "b", 100);
    ASSERT_FALSE(left.ok());
    EXPECT_TRUE(base::Is(left.error(), base::ContextCanceled())) << left.error().Message();
    // Whether this thread joins the running mint or arrives after it has finished depends on
    // scheduling. Both orders must end with the same token and no second mint.
    std::thread waiter([&] { EXPECT_TRUE(client->get(ctx_, kGV, "ns", "r", "c", 100).ok()); });
    minter->release().Notify();
    first.join();
    waiter.join();
  });
  // Runs after the shared mint is over, so it succeeds without a new one only if the token was
  // kept in the client.
  EXPECT_TRUE(client->replace(ctx_, kGV, "ns", "r", "d", "{}", 100).ok());
  EXPECT_EQ(minter->mints(), 1);
  for (const Seen& s : api.seen()) EXPECT_EQ(s.token, "obo-gated");
}

// The slash is treated in two ways: inside the group version it separates segments, inside a
// namespace it becomes %2F. Characters such as ":", "@", "&" and "+" are legal in a path segment
// and stay as they are.
TEST(BuildAppPlatformURLTest, EscapesEachSegment) {
  struct Case {
    const char* name;
    const char* app_url;
    const char* gv;
    const char* ns;
    const char* resource;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "http://h", kGV, "stacks-1", "assignments",
       "http://h/apis/stridewellbackend.ext.norvale.com/v1alpha1/namespaces/stacks-1/assignments"},
      {"trailing slashes", "http://h/sub///", "g/v1", "ns", "r",
       "http://h/sub/apis/g/v1/namespaces/ns/r"},
      {"escaped namespace", "http://h", "g/v1", "a/b c?", "r%",
       "http://h/apis/g/v1/namespaces/a%2Fb%20c%3F/r%25"},
      {"segment characters kept", "http://h", "g/v1", "a:b@c=d&e+f$~", "r",
       "http://h/apis/g/v1/namespaces/a:b@c=d&e+f$~/r"},
      {"group escaped per segment", "http://h", "g h/v 1", "ns", "r",
       "http://h/apis/g%20h/v%201/namespaces/ns/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildAppPlatformURL(c.app_url, c.gv, c.ns, c.resource), c.want);
  }
  // Escaping works on bytes, with upper-case hex: the two UTF-8 bytes of the last character become
  // %C3%A9. ";" and "," are escaped too, unlike the characters kept in the case above.
  EXPECT_EQ(PathEscapeSegment("guide/one two;x,y#z\xc3\xa9"),
            "guide%2Fone%20two%3Bx%2Cy%23z%C3%A9");
}

// Follows a two-page listing, feeding the token of the first answer into the second request, and
// checks decoding, query encoding and token use together.
TEST_F(ClientTest, ListSendsQueryHeadersAndMintsPerPage) {
  FakeResourceAPI api([](const Seen& s) {
    // A first page is recognised by the absence of the parameter, which also requires the client
    // to leave it out when the token is empty.
    if (s.target.find("continue=") == std::string::npos) {
      return Answer{200,
                    R"({"kind":"List","metadata":{"continue":"next page/2"},"items":[)"
                    R"({"metadata":{"name":"a1","resourceVersion":"7","annotations":{"k":"v"}},)"
                    R"("spec":{"n":12345678901234567890, "s" : "x"},"status":null,"extra":1}]})"};
    }
    return Answer{200, R"({"metadata":{},"items":[]})"};
  });
  auto client = NewClient(api);
  base::Result<appPlatformListPage> first =
      client->listPage(ctx_, kGV, "stacks-1", "assignments", "", 500, 1 << 20);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->continue_token, "next page/2");
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items[0].name, "a1");
  EXPECT_EQ(first->items[0].resource_version, "7");
  EXPECT_EQ(first->items[0].annotations.at("k"), "v");
  // The spec must come back byte for byte. The number is above the signed 64-bit maximum and is
  // not exact as a double, and the spaces around the colon would be lost if the value were parsed
  // and written again.
  EXPECT_EQ(first->items[0].spec, R"({"n":12345678901234567890, "s" : "x"})");
  // An explicit null is kept as its text.
  EXPECT_EQ(first->items[0].status, "null");

  base::Result<appPlatformListPage> second =
      client->listPage(ctx_, kGV, "stacks-1", "assignments", first->continue_token, 500, 1 << 20);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->items.empty());

  std::vector<Seen> seen = api.seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string collection =
      "/apis/stridewellbackend.ext.norvale.com/v1alpha1/namespaces/stacks-1/assignments";
  EXPECT_EQ(seen[0].target, collection + "?limit=500");
  // Query encoding differs from path encoding: the space in "next page/2" becomes "+", not %20,
  // while the slash becomes %2F.
  EXPECT_EQ(seen[1].target, collection + "?continue=next+page%2F2&limit=500");
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].token, "obo-1");
  // A page mints a token of its own; sharing one token is for object operations, as the write test
  // shows.
  EXPECT_EQ(seen[1].token, "obo-2");
  EXPECT_EQ(minter_->last_id_token(), "id-token-raw ");
  EXPECT_EQ(AllLogText().find("Stridewell proxy operation failed"), std::string::npos);
}

// The claim is taken by the first answer whatever its status: the 404 listing already uses up the
// LIST line, and the second client's calls add nothing.
TEST_F(ClientTest, FirstUpstreamLinesOncePerProcessWithPlaceholderCredential) {
  FakeResourceAPI api([](const Seen& s) {
    if (s.method == "POST") return Answer{201, "{}"};
    return Answer{404, R"({"kind":"Status"})"};
  });
  // The process's state, made fresh; a second client on it writes no line of its own.
  auto upstream = std::make_shared<appPlatformUpstream>();
  for (int i = 0; i < 2; ++i) {
    auto client = newAppPlatformListClient(api.Url(), minter_, "id-token-raw ", logger_, upstream);
    EXPECT_FALSE(client->listPage(ctx_, kGV, "stacks-1", "completionrecords", "", 5, 100).ok());
    EXPECT_TRUE(client->create(ctx_, kGV, "stacks-1", "completionrecords", "{}", 100).ok());
  }
  std::vector<base::Json> lines = LogEntries();
  // Four operations ran, two of them refused with 404. Exactly two lines also means that these 404
  // answers wrote no failure line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].StringAt("@message"), "app platform proxy: first upstream LIST");
  EXPECT_EQ(lines[1].StringAt("@message"), "app platform proxy: first upstream create");
  for (const base::Json& line : lines) {
    EXPECT_EQ(line.StringAt("@level"), "info");
    EXPECT_EQ(line.StringAt("resource"), "completionrecords");
    // The log names the header and a fixed placeholder, so a reader learns how the request was
    // authorised without seeing the token.
    EXPECT_EQ(line.StringAt("outboundCredential"), "X-Access-Token=<obo-access-token>");
    ASSERT_NE(line.Find("idTokenPresent"), nullptr);
    EXPECT_TRUE(line.Find("idTokenPresent")->bool_value());
  }
  EXPECT_EQ(lines[0].Find("status")->text(), "404");
  EXPECT_EQ(lines[1].Find("status")->text(), "201");
  // "obo-1" is the token minted for the first listing, the one whose line is certain to have been
  // written.
  EXPECT_EQ(AllLogText().find("obo-1"), std::string::npos);
  EXPECT_EQ(AllLogText().find("id-token-raw"), std::string::npos);
}

// The bound is inclusive: 4096 bytes pass and 4097 fail, for a list, an object read and the read
// of the read routes alike.
TEST_F(ClientTest, SuccessBodiesBoundedAtMaxBytes) {
  // An object of exactly `n` bytes: {"p":"xxx..."}.
  auto object_of = [](size_t n) { return R"({"p":")" + std::string(n - 8, 'x') + R"("})"; };
  // The frame {"items":[],"z":""} is 19 bytes, as {"p":""} is 8 above, so for 4096 the fillers are
  // 4077 and 4088 characters. `n` must not be below the frame, or the unsigned subtraction wraps
  // around.
  auto list_of = [](size_t n) {
    return R"({"items":[],"z":")" + std::string(n - 19, 'x') + R"("})";
  };
  constexpr size_t kMax = 4096;
  struct Case {
    const char* name;
    size_t size;
    bool ok;
  };
  const Case cases[] = {{"exactly max", kMax, true}, {"one byte more", kMax + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Among these three operations only the listing sends a query string, so the "?" tells which
    // shape to answer.
    FakeResourceAPI api([&](const Seen& s) {
      return Answer{200,
                    s.target.find('?') != std::string::npos ? list_of(c.size) : object_of(c.size)};
    });
    auto client = NewClient(api);
    // The error of a successful result is the ok value, so one vector holds both outcomes and
    // `ok()` tells them apart.
    std::vector<std::pair<std::string, Error>> results;
    results.emplace_back("list",
                         client->listPage(ctx_, kGV, "ns", "assignments", "", 10, kMax).error());
    results.emplace_back("get", client->get(ctx_, kGV, "ns", "assignments", "a", kMax).error());
    results.emplace_back(
        "getItem", client->getItem(ctx_, "ns", "stridewellsettings", "default", kMax).error());
    for (const auto& [op, err] : results) {
      SCOPED_TRACE(op);
      ASSERT_EQ(err.ok(), c.ok) << err.Message();
      if (c.ok) continue;
      const auto* gp = base::As<guideProxyError>(err);
      ASSERT_NE(gp, nullptr);
      // The status stays 200: the upstream accepted the request, and the failure lies in the size
      // of its answer.
      EXPECT_EQ(gp->diagnostic.reason, "response-too-large");
      EXPECT_EQ(gp->diagnostic.upstream_status, 200);
      EXPECT_EQ(gp->diagnostic.outcome, "error");
    }
    if (!c.ok) {
      // The first two messages name the operation and the bound, while getItem gives one fixed
      // sentence, so for it the cause has to be read from the diagnostic.
      EXPECT_EQ(results[0].second.Message(),
                "app platform list: page response exceeded 4096 bytes");
      EXPECT_EQ(results[1].second.Message(), "app platform get: response exceeded 4096 bytes");
      EXPECT_EQ(results[2].second.Message(), "invalid app platform upstream response");
    }
  }
}

// The three reads treat a refused answer differently. A listing keeps no body in the error, get
// keeps up to 2048 bytes of it, and getItem keeps the body whole or, beyond 2048 bytes, not at
// all.
TEST_F(ClientTest, ErrorBodiesKeptAsEachOperationSays) {
  struct Case {
    const char* name;
    size_t body_size;
    size_t get_kept;
    size_t item_kept;
  };
  // The columns are the size sent and the sizes kept by get and getItem. The step is at 2049: get
  // cuts it to 2048, getItem drops it to 0.
  const Case cases[] = {
      {"short", 40, 40, 40},
      {"exactly 2048", 2048, 2048, 2048},
      {"2049", 2049, 2048, 0},
      {"long", 100'000, 2048, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two spaces, the filler and two newlines add up to exactly `body_size`. The padding shows
    // that the kept body is untrimmed while the message is trimmed.
    const std::string body = "  " + std::string(c.body_size - 4, 'e') + "\n\n";
    FakeResourceAPI api([&](const Seen&) { return Answer{503, body, {{"Retry-After", "17"}}}; });
    auto client = NewClient(api);
    Error list = client->listPage(ctx_, kGV, "ns", "assignments", "", 10, 1 << 20).error();
    Error get = client->get(ctx_, kGV, "ns", "assignments", "a", 1 << 20).error();
    Error item = client->getItem(ctx_, "ns", "stridewellsettings", "default", 1 << 20).error();

    const auto* l = base::As<appPlatformUpstreamError>(list);
    const auto* g = base::As<appPlatformUpstreamError>(get);
    const auto* i = base::As<appPlatformUpstreamError>(item);
    ASSERT_TRUE(l && g && i);
    EXPECT_EQ(l->status, 503);
    EXPECT_EQ(l->retry_after, "17");
    // The listing's body text is found only in its message, so code that needs the upstream's
    // reason cannot get it from this field.
    EXPECT_EQ(l->body, "");
    EXPECT_EQ(g->body.size(), c.get_kept);
    EXPECT_EQ(g->retry_after, "17");
    EXPECT_EQ(i->body.size(), c.item_kept);
    // Unlike the other two, getItem does not pass the retry hint on.
    EXPECT_EQ(i->retry_after, "");
    EXPECT_EQ(item.Message(), "app platform upstream status 503");
    // Messages carry the trimmed start of the body, never more than 2048 bytes of it.
    const std::string start = Trim(body.substr(0, 2048));
    // For 2049 bytes the first 2048 are two spaces, 2045 letters and one newline, so the message
    // ends with 2045 letters: the cut comes first, the trim second.
    EXPECT_EQ(list.Message(), "app platform list assignments: status 503: " + start);
    EXPECT_EQ(get.Message(), "app platform get assignments: status 503: " + start);
  }
}

// A page that is valid JSON of the wrong shape is classed with broken JSON, so callers see one
// reason, "invalid-json", for both.
TEST_F(ClientTest, InvalidJsonAnswers) {
  struct Case {
    const char* name;
    const char* body;
  };
  // The last case is a complete page followed by a second value: a decoder that stopped at the end
  // of the first value would accept it.
  const Case cases[] = {
      {"truncated", R"({"items":[{"metadata":)"},
      {"not an object", R"([1,2])"},
      {"items not a list", R"({"items":{}})"},
      {"name not a text", R"({"items":[{"metadata":{"name":5}}]})"},
      {"second value", R"({"items":[]} {})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResourceAPI api([&](const Seen&) { return Answer{200, c.body}; });
    auto client = NewClient(api);
    Error list = client->listPage(ctx_, kGV, "ns", "assignments", "", 10, 1 << 20).error();
    const auto* gp = base::As<guideProxyError>(list);
    ASSERT_NE(gp, nullptr) << list.Message();
    EXPECT_EQ(gp->diagnostic.reason, "invalid-json");
    EXPECT_EQ(gp->diagnostic.upstream_status, 200);
    // The JSON error must still be found through the "decode:" wrapping.
    EXPECT_TRUE(base::IsJsonError(list));
    EXPECT_EQ(list.Message().rfind("app platform list: decode: ", 0), 0u);
  }
  // getItem also checks its bytes, but answers with its fixed message and without the "decode:"
  // text a listing gives.
  FakeResourceAPI api([](const Seen&) { return Answer{200, R"({"spec":)"}; });
  Error item = NewClient(api)->getItem(ctx_, "ns", "stridewellsettings", "default", 100).error();
  const auto* gp = base::As<guideProxyError>(item);
  ASSERT_NE(gp, nullptr);
  EXPECT_EQ(gp->diagnostic.reason, "invalid-json");
  EXPECT_EQ(item.Message(), "invalid app platform upstream response");
}

// A worker thread that once decoded a large page keeps no buffers sized for it.
TEST(DecodeAppPlatformListPageTest, ALargePageLeavesNoBuffersOnTheThread) {
  // Doubled braces are literal ones in a fmt format string; only the four `{}` are filled with the
  // item number.
  auto page_of = [](int items) {
    std::string page = R"({"metadata":{"continue":"c"},"items":[)";
    for (int i = 0; i < items; ++i) {
      if (i > 0) page += ",";
      page += fmt::format(
          R"({{"metadata":{{"name":"record-{}","resourceVersion":"{}"}},)"
          R"("spec":{{"userId":"user:{}","guideId":"guide-{}","completedAt":"2026-11-02T09:14:07Z"}}}})",
          i, i, i, i);
    }
    return page + "]}";
  };
  std::string small = page_of(2);
  std::string large = page_of(55'000);  // about 8 MiB, the largest page read
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input. Reserving that room
  // here keeps a reallocation of the page out of the measured stretch.
  large.reserve(large.size() + simdjson::SIMDJSON_PADDING);
  size_t before = 0, after = 0;
  // A new thread starts without thread-local buffers, so what the other tests decoded earlier
  // cannot hide growth.
  std::thread worker([&] {
    // The small page is decoded first so that the buffers the decoder normally keeps are already
    // part of `before`.
    ASSERT_TRUE(DecodeAppPlatformListPage(small).ok());
    before = base::testing::LiveHeapBytes();
    base::Result<appPlatformListPage> page = DecodeAppPlatformListPage(large);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    EXPECT_EQ(page->items.size(), 55'000u);
    // The assignment frees the 55,000 decoded items, so `after` measures what stays behind rather
    // than the result itself.
    page = DecodeAppPlatformListPage(small);
    after = base::testing::LiveHeapBytes();
  });
  worker.join();
  // The slack of 1 MiB allows for small allocations, yet is far below the size of the large page,
  // so a kept buffer of that size fails the check.
  EXPECT_LT(after, before + (1u << 20)) << "before " << before << ", after " << after;
}

// Success for a write means 200 or 201 and nothing else in the table: even 204 is an error, and a
// redirect is returned as the answer instead of being followed.
TEST_F(ClientTest, WritesAcceptOnly200And201AndNeverFollowRedirects) {
  // Incremented on the servers' threads, and declared outside the loop so that it adds up over all
  // cases.
  std::atomic<int> target_hits{0};
  struct Case {
    const char* name;
    int status;
    bool ok;
  };
  const Case cases[] = {
      {"200", 200, true},  {"201", 201, true},  {"204", 204, false},
      {"302", 302, false}, {"307", 307, false}, {"409", 409, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResourceAPI api([&](const Seen& s) {
      if (s.target.find("/elsewhere") != std::string::npos) {
        ++target_hits;
        return Answer{200, "{}"};
      }
      std::string body = c.status == 204 ? "" : R"({"kind":"Status","reason":"Conflict"})";
      // The Location header goes out with every status, so the redirect cases differ from the
      // others in the status alone.
      return Answer{c.status, body, {{"Location", "/elsewhere"}}};
    });
    auto client = NewClient(api);
    // A braced list is evaluated from left to right, so the requests arrive as create, update,
    // status; the indexes into `seen` below depend on that.
    std::vector<std::pair<const char*, Error>> results = {
        {"create", client->create(ctx_, kGV, "ns", "completionrecords", R"({"a":1})", 1024)},
        {"update", client->replace(ctx_, kGV, "ns", "completionrecords", "r1", R"({"a":2})", 1024)},
        {"status", client->updateStatus(ctx_, kGV, "ns", "assignments", "a1", R"({"s":1})", 1024)},
    };
    for (const auto& [op, err] : results) {
      SCOPED_TRACE(op);
      EXPECT_EQ(err.ok(), c.ok) << err.Message();
      if (c.ok) continue;
      const auto* up = base::As<appPlatformUpstreamError>(err);
      ASSERT_NE(up, nullptr);
      EXPECT_EQ(up->status, c.status);
      // The label of each entry is the operation word used in messages: replace reports as
      // "update" and updateStatus as "status".
      EXPECT_EQ(err.Message().rfind(std::string("app platform ") + op + " ", 0), 0u);
    }
    std::vector<Seen> seen = api.seen();
    // Exactly three requests means one per write: a refused write is neither repeated nor
    // redirected.
    ASSERT_EQ(seen.size(), 3u);
    const std::string base = "/apis/stridewellbackend.ext.norvale.com/v1alpha1/namespaces/ns/";
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST " + base + "completionrecords");
    EXPECT_EQ(seen[1].method + " " + seen[1].target, "PUT " + base + "completionrecords/r1");
    EXPECT_EQ(seen[2].method + " " + seen[2].target, "PUT " + base + "assignments/a1/status");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].accept, "application/json");
    // Object operations of one client share one token.
    EXPECT_EQ(seen[0].token, seen[2].token);
  }
  EXPECT_EQ(target_hits.load(), 0);
  FakeResourceAPI conflict([](const Seen&) {
    return Answer{409, R"({"kind":"Status","reason":"AlreadyExists"})"};
  });
  // The limit of 10 bytes applies to accepted answers only. This 42-byte refusal is kept whole,
  // which is what lets the reason be read from it.
  Error conflict_err = NewClient(conflict)->create(ctx_, kGV, "ns", "assignments", "{}", 10);
  const auto* conflict_up = base::As<appPlatformUpstreamError>(conflict_err);
  ASSERT_NE(conflict_up, nullptr);
  EXPECT_EQ(conflict_up->body, R"({"kind":"Status","reason":"AlreadyExists"})");
  EXPECT_EQ(upstreamStatusReasonOf(conflict_err), "AlreadyExists");
}

// updateStatus leaves reporting to its caller, so it runs first, while the log is still empty; get
// and replace then write one line each.
TEST_F(ClientTest, ResultLogLinesPerOperation) {
  FakeResourceAPI api([](const Seen&) { return Answer{500, "boom"}; });
  auto client = NewClient(api);
  client->set_attempt(2);
  EXPECT_FALSE(client->updateStatus(ctx_, kGV, "ns", "assignments", "a1", "{}", 10).ok());
  EXPECT_TRUE(LogEntries().empty());
  EXPECT_FALSE(client->get(ctx_, kGV, "ns", "assignments", "a1", 10).ok());
  EXPECT_FALSE(client->replace(ctx_, kGV, "ns", "assignments", "a1", "{}", 10).ok());
  std::vector<base::Json> lines = LogEntries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].StringAt("operation"), "get");
  EXPECT_EQ(lines[1].StringAt("operation"), "update");
  // With a browser attempt of 2 the failure goes out under the retry event, along with the attempt
  // number.
  EXPECT_EQ(lines[1].StringAt("event"), "stridewell_proxy_retry_failure");
  EXPECT_EQ(lines[1].Find("attempt")->text(), "2");
  // The upstream's text "boom" belongs to the returned error, not to the log.
  EXPECT_EQ(AllLogText().find("boom"), std::string::npos);
}

// A failed mint ends the operation before anything is sent. Its error keeps the
// `tokenExchangeError` type, and the operations other than getItem add their own prefix to the
// message.
TEST_F(ClientTest, MintFailures) {
  FakeResourceAPI api([](const Seen&) { return Answer{200, "{}"}; });
  auto client = NewClient(api);
  minter_->FailWith(Error::New("exchange refused"));

  Error item = client->getItem(ctx_, "ns", "stridewellsettings", "default", 100).error();
  EXPECT_EQ(item.Message(), "mint access token: exchange refused");
  EXPECT_NE(base::As<auth::tokenExchangeError>(item), nullptr);

  Error get = client->get(ctx_, kGV, "ns", "assignments", "a", 100).error();
  EXPECT_EQ(get.Message(), "app platform get: mint access token: exchange refused");
  Error create = client->create(ctx_, kGV, "ns", "assignments", "{}", 100);
  EXPECT_EQ(create.Message(), "app platform create: mint access token: exchange refused");
  Error list = client->listPage(ctx_, kGV, "ns", "assignments", "", 1, 100).error();
  EXPECT_EQ(list.Message(), "app platform list: mint access token: exchange refused");
  EXPECT_TRUE(api.seen().empty());

  // A failed mint is not remembered: the next object operation mints again and succeeds.
  minter_->FailWith(Error());
  EXPECT_TRUE(client->get(ctx_, kGV, "ns", "assignments", "a", 100).ok());
  EXPECT_TRUE(client->replace(ctx_, kGV, "ns", "assignments", "a", "{}", 100).ok());
  std::vector<Seen> seen = api.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Equal tokens show that the successful mint, unlike the failed one, was kept for the next
  // object operation.
  EXPECT_EQ(seen[0].token, seen[1].token);
}

// Eight first operations race without a gate. Some may join the running mint and others find the
// token stored, but the count must be one in any interleaving.
TEST_F(ClientTest, ConcurrentObjectOperationsMintOnce) {
  FakeResourceAPI api([](const Seen&) { return Answer{200, "{}"}; });
  auto client = NewClient(api);
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(client->get(ctx_, kGV, "ns", "r", "a", 10).ok()); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(minter_->mints(), 1);
}

// Empty names and namespaces are refused before minting, so the failure costs neither a token nor
// a connection.
TEST_F(ClientTest, EmptyArgumentsSendNothing) {
  FakeResourceAPI api([](const Seen&) { return Answer{200, "{}"}; });
  auto client = NewClient(api);
  EXPECT_EQ(client->listPage(ctx_, kGV, "", "r", "", 1, 10).error().Message(),
            "app platform list: empty namespace");
  EXPECT_EQ(client->get(ctx_, kGV, "ns", "r", "", 10).error().Message(),
            "app platform get: empty name");
  EXPECT_EQ(client->create(ctx_, kGV, "", "r", "{}", 10).Message(),
            "app platform create: empty namespace");
  // Here the namespace is the empty one, yet the message says "empty name": the update uses one
  // wording for both arguments.
  EXPECT_EQ(client->replace(ctx_, kGV, "", "r", "n", "{}", 10).Message(),
            "app platform update: empty name");
  EXPECT_EQ(client->updateStatus(ctx_, kGV, "ns", "r", "", "{}", 10).Message(),
            "app platform status: empty name");
  EXPECT_TRUE(api.seen().empty());
  EXPECT_EQ(minter_->mints(), 0);
}

TEST_F(ClientTest, DotSegmentNamesAndNamespacesSendNothing) {
  // Sent as they are, "." and ".." would be resolved away on the way out: a name "." read the
  // whole collection, ".." the namespace, a namespace ".." every namespace.
  base::http::testing::RawRecordingServer api;
  auto client = newAppPlatformListClient(api.Url("/"), minter_, "id-token-raw ", logger_);
  using Op = std::function<Error(std::string_view ns, std::string_view name)>;
  // `name` is the word expected in the message, and `has_name` is false for operations that
  // address the collection and so have no object name to refuse.
  struct Operation {
    const char* name;
    Op run;
    bool has_name;
  };
  const Operation ops[] = {
      {"list",
       [&](auto ns, auto) { return client->listPage(ctx_, kGV, ns, "r", "", 1, 10).error(); },
       false},
      {"get", [&](auto ns, auto n) { return client->get(ctx_, kGV, ns, "r", n, 10).error(); },
       true},
      {"create", [&](auto ns, auto) { return client->create(ctx_, kGV, ns, "r", "{}", 10); },
       false},
      {"update", [&](auto ns, auto n) { return client->replace(ctx_, kGV, ns, "r", n, "{}", 10); },
       true},
      {"status",
       [&](auto ns, auto n) { return client->updateStatus(ctx_, kGV, ns, "r", n, "{}", 10); },
       true},
      {"get",  // getItem, the read of the read routes
       [&](auto ns, auto n) {
         // getItem takes no group version from its caller, and its refusal is worded as "get",
         // hence the second entry of that name.
         return client->getItem(ctx_, ns, "stridewellsettings", n, 10).error();
       },
       true},
  };
  for (const Operation& op : ops) {
    for (const char* dots : {".", ".."}) {
      for (bool in_name : {false, true}) {
        if (in_name && !op.has_name) continue;
        // Only one argument is a dot segment at a time. The other is valid, so the message must
        // name the one that was refused.
        const std::string ns = in_name ? "ns" : dots;
        const std::string name = in_name ? dots : "default";
        SCOPED_TRACE(fmt::format("{} ns={} name={}", op.name, ns, name));
        Error err = op.run(ns, name);
        EXPECT_EQ(err.Message(), fmt::format("app platform {}: invalid {} \"{}\"", op.name,
                                             in_name ? "name" : "namespace", dots));
        EXPECT_TRUE(base::Is(err, ErrInvalidObjectName()));
        // A bad request: never classified as the upstream's failure.
        EXPECT_TRUE(base::Is(err, base::Code::kInvalidArgument));
        EXPECT_EQ(classifyGuideProxyError(err).reason, "unexpected-error");
        // Status 0 means that no upstream answer was involved.
        EXPECT_EQ(appPlatformDiagnostic(err, "r", op.name)->upstream_status, 0);
        EXPECT_FALSE(isTerminalUpstreamError(err));
        // Neither helper may match: a bad name concerns this one request, so it must not be taken
        // for a failure that ends or affects other work.
        EXPECT_FALSE(isNamespaceGlobalUpstreamError(err));
      }
    }
  }
  // Connections are counted, not requests: the refusal comes before the client even connects.
  EXPECT_EQ(api.Connections(), 0);
  EXPECT_EQ(minter_->mints(), 0);
  EXPECT_TRUE(sink_->Lines().empty()) << AllLogText();

  // Only the exact dot segments are refused; names that merely hold dots are sent as they are.
  ASSERT_TRUE(client->get(ctx_, kGV, "ns.1", "r", "...", 10).ok());
  ASSERT_TRUE(client->get(ctx_, kGV, "ns", "r", ".a", 10).ok());
  std::vector<std::string> got = api.Received();
  ASSERT_EQ(got.size(), 2u);
  // Compares the raw request line, where a path with its dots resolved would show; "..." and
  // "ns.1" must arrive unchanged.
  EXPECT_EQ(got[0].rfind(fmt::format("GET /apis/{}/namespaces/ns.1/r/... HTTP/1.1\r\n", kGV), 0),
            0u)
      << got[0];
  EXPECT_EQ(got[1].rfind(fmt::format("GET /apis/{}/namespaces/ns/r/.a HTTP/1.1\r\n", kGV), 0), 0u)
      << got[1];
}

// A token with line breaks is stopped at two levels: the exchanger refuses it in the exchange's
// answer, and the HTTP layer refuses it as a header value if a minter returns it.
TEST_F(ClientTest, TokensThatWouldInjectHeadersNeverReachTheResourceAPI) {
  base::http::testing::RawRecordingServer api;
  constexpr char kCredential[] = "svc-secret";
  // A tampered exchange answers a token that would add a header to the resource request.
  LoopbackServer exchange([](httplib::Server& s) {
    // In this raw string \r\n are JSON escapes, so the line break comes into being only when the
    // answer is parsed.
    s.Post("/v1/sign-access-token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":{"token":"obo\r\nX-Evil: injected"}})", "application/json");
    });
  });
  auto exchanger = auth::Exchanger::New(kCredential, exchange.Url("/v1/sign-access-token"));
  ASSERT_TRUE(exchanger.ok()) << exchanger.error().Message();
  auto client = newAppPlatformListClient(api.Url("/"), *exchanger, "id-token", logger_);
  constexpr char kRefused[] =
      "mint access token: invalid exchange response: access token holds a CR, LF or NUL byte";
  std::vector<Error> errors = {
      client->get(ctx_, kGV, "ns", "r", "a", 10).error(),
      client->listPage(ctx_, kGV, "ns", "r", "", 1, 10).error(),
      client->getItem(ctx_, "ns", "stridewellsettings", "default", 10).error(),
  };
  EXPECT_EQ(errors[0].Message(), std::string("app platform get: ") + kRefused);
  EXPECT_EQ(errors[1].Message(), std::string("app platform list: ") + kRefused);
  // getItem returns mint failures unwrapped, so its message is the bare text.
  EXPECT_EQ(errors[2].Message(), kRefused);
  for (const Error& e : errors) {
    EXPECT_NE(base::As<auth::tokenExchangeError>(e), nullptr);
  }

  // A minter that hands such a token out anyway is stopped by the HTTP layer.
  class LeakyMinter final : public auth::accessTokenMinter {
   public:
    base::Result<std::string> Mint(const base::Context&, std::string_view,
                                   std::string_view) const override {
      // An ordinary literal, so these are real CR and LF bytes, handed to the client with no
      // exchanger in between to check them.
      return std::string("obo\r\n\r\nGET /smuggled HTTP/1.1\r\nX-Evil: 1\r\n");
    }
  };
  auto leaky =
      newAppPlatformListClient(api.Url("/"), std::make_shared<LeakyMinter>(), "id-token", logger_);
  Error sent = leaky->replace(ctx_, kGV, "ns", "r", "a", "{}", 10);
  // The message names the method, the URL and the header, but does not quote the value that was
  // refused.
  EXPECT_EQ(sent.Message(),
            fmt::format(R"(app platform update: PUT "{}apis/{}/namespaces/ns/r/a": invalid header )"
                        R"(field value for "X-Access-Token")",
                        api.Url("/"), kGV));
  EXPECT_TRUE(base::http::IsInvalidRequest(sent));
  errors.push_back(sent);

  // Covers both levels at once: all four operations ended before a connection was made.
  EXPECT_EQ(api.Connections(), 0);
  for (const Error& e : errors) {
    EXPECT_EQ(e.Message().find("X-Evil"), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().find(kCredential), std::string::npos) << e.Message();
  }
  EXPECT_EQ(AllLogText().find("X-Evil"), std::string::npos) << AllLogText();
  EXPECT_EQ(AllLogText().find(kCredential), std::string::npos) << AllLogText();
}

// The client's own limit is 15 s, so a timeout after 50 ms can only come from the caller's
// context: the earlier of the two deadlines counts.
TEST_F(ClientTest, CallerDeadlineBoundsTheOperation) {
  FakeResourceAPI api([](const Seen&) {
    // Six times the caller's 50 ms, which leaves a wide margin on a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Answer{200, "{}"};
  });
  auto client = NewClient(api);
  base::Context short_ctx = ctx_.WithTimeout(std::chrono::milliseconds(50));
  Error err = client->getItem(short_ctx, "ns", "stridewellsettings", "default", 100).error();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(classifyGuideProxyError(err).reason, "timeout");
}

// Items of a raw page: `sizes[i]` is the byte length of item i ({"n":"xxx"}).
std::string RawItem(size_t size) { return R"({"n":")" + std::string(size - 8, 'x') + R"("})"; }

// The byte budget covers the joined answer, not just the items: 12 bytes of frame, the items, and
// one byte for the separator between two of them.
TEST_F(ClientTest, DrainStopsBeforeTheFirstItemThatOverflows) {
  // Page 1: items of 100 and 200 bytes; page 2: 300, then a small one that would still fit.
  FakeResourceAPI api([](const Seen& s) {
    if (s.target.find("continue=") == std::string::npos) {
      // The separator is written with a newline and a space, which belong to neither item: both
      // must come back exactly as built, and the budget still counts one byte for it.
      return Answer{200, R"({"metadata":{"continue":"p2"},"items":[)" + RawItem(100) + ",\n " +
                             RawItem(200) + "]}"};
    }
    return Answer{200, R"({"metadata":{"continue":"p3"},"items":[)" + RawItem(300) + "," +
                           RawItem(10) + "]}"};
  });
  auto client = NewClient(api);
  // 12 + 100 + 1 + 200 + 1 + 300 = 614: the budget 613 stops before the 300-byte item.
  base::Result<std::vector<std::string>> items = client->drainGuideResources(ctx_, "ns", 613);
  ASSERT_TRUE(items.ok()) << items.error().Message();
  // The 10-byte item after the 300-byte one would fit, but the drain ends at the first overflow,
  // so the result is a prefix of the listing without gaps.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0], RawItem(100));
  EXPECT_EQ((*items)[1], RawItem(200));
  std::vector<base::Json> lines;
  for (const base::Json& line : LogEntries()) {
    // The drain is also the first listing on this upstream state, so its info line is left out
    // before the warnings are counted.
    if (line.StringAt("@message") != "app platform proxy: first upstream LIST") {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].StringAt("@message"), "custom guides: list truncated");
  EXPECT_EQ(lines[0].Find("items")->text(), "2");
  // 12 + 100 + 1 + 200 = 313, the size of what is returned and not of what was read.
  EXPECT_EQ(lines[0].Find("bytes")->text(), "313");
  EXPECT_EQ(lines[0].Find("maxBytes")->text(), "613");
  std::vector<Seen> seen = api.seen();
  // Page two offers a token "p3", but once the budget is reached no further page is fetched.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].target.find("/interactiveguides?limit=100"), std::string::npos);

  // With room for the third item but not for the small fourth one after it.
  sink_->Clear();
  // The budget is 624 bytes. Three items take 614; the fourth needs a separator and 10 more, 625
  // in all, and so misses by one byte.
  items = client->drainGuideResources(ctx_, "ns", 614 + 1 + 10 - 1);
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->size(), 3u);
}

// The item cap cuts within a page, while a failed page discards everything gathered before it.
TEST_F(ClientTest, DrainCapsTheItemCountAndDropsItemsOnFailure) {
  std::string page = R"({"metadata":{"continue":"more"},"items":[{})";
  // Starts at 1 because the opening text already holds the first item, which makes 30,000 per
  // page.
  for (int i = 1; i < 30'000; ++i) page += ",{}";
  page += "]}";
  FakeResourceAPI api([&](const Seen&) { return Answer{200, page}; });
  auto client = NewClient(api);
  base::Result<std::vector<std::string>> items =
      client->drainGuideResources(ctx_, "ns", 33'554'432);
  ASSERT_TRUE(items.ok());
  // 30,000 from the first page and 20,000 from the second. The cap ends the drain there, before
  // the token "more", handed out again by page two, could count as a repeat.
  EXPECT_EQ(items->size(), 50'000u);
  EXPECT_EQ(api.seen().size(), 2u);

  // The first page succeeds with 30,000 items and the second is refused: the caller gets the
  // upstream error and no partial list.
  FakeResourceAPI failing([&](const Seen& s) {
    if (s.target.find("continue=") == std::string::npos) return Answer{200, page};
    return Answer{500, "down"};
  });
  Error err = NewClient(failing)->drainGuideResources(ctx_, "ns", 33'554'432).error();
  ASSERT_NE(base::As<appPlatformUpstreamError>(err), nullptr);
}

TEST_F(ClientTest, DrainStopsOnAContinueTokenAlreadySent) {
  // The third page points back at the second: without the check the drain would go round
  // until its deadline.
  FakeResourceAPI looping([](const Seen& s) {
    // The answers chain "" to p2, p2 to p3 and p3 back to p2. The cycle does not include the first
    // request, so comparing a token with the one just sent would not find it.
    const std::string next = s.target.find("continue=p2") != std::string::npos ? "p3" : "p2";
    return Answer{200, R"({"metadata":{"continue":")" + next + R"("},"items":[{}]})"};
  });
  // The 10 s limit bounds the test if the check fails to stop the loop; the drain would then end
  // with a different error than the sentinel expected below.
  base::Result<std::vector<std::string>> items = NewClient(looping)->drainGuideResources(
      ctx_.WithTimeout(std::chrono::seconds(10)), "ns", 33'554'432);
  ASSERT_FALSE(items.ok());
  EXPECT_TRUE(base::Is(items.error(), ErrRepeatedGuideContinueToken())) << items.error().Message();
  EXPECT_EQ(looping.seen().size(), 3u);  // "", p2, p3; p3 points back at p2
}

}  // namespace
}  // namespace plugin
