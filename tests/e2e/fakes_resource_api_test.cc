// The fake resource API behaves like the host's where the backend relies on it: access tokens
// checked per namespace, Kubernetes-style answers and Status objects, continue-token pages, the
// updated-timestamp annotation, and fault injection with a request log.
#include <httplib.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using base::Json;
using base::ParseJson;

// Calls the fake resource API directly, using access tokens obtained from the exchange, and checks
// the answers the backend depends on. The helpers build the URL, the headers and the object to
// send, and Body() parses what comes back. The base fixture's clock is moved by hand and drives
// token expiry and the update annotation, while fault delays are timed on the real clock. Within
// the write test order matters, because each accepted update carries the resourceVersion from the
// write before it.
class FakeResourceApiTest : public UpstreamsTest {
 protected:
  // Names a collection; callers append "/r1" for one object and a further "/status" for its
  // status.
  std::string CollectionPath(std::string_view resource, std::string_view ns = "default") {
    return fmt::format("/apis/{}/v1alpha1/namespaces/{}/{}", up().app_group(), ns, resource);
  }
  // Doubled braces are literal in fmt, so "r1" with version "5" gives
  // "metadata":{"name":"r1","resourceVersion":"5"}. An empty `rv` leaves the version out, as a
  // create needs. The arguments are pasted in unescaped: `name` and `rv` must need no JSON
  // escaping, and `spec` must be JSON itself.
  std::string Record(std::string_view name, std::string_view rv = "",
                     std::string_view spec = R"({"guideId":"g1"})") {
    std::string meta = fmt::format(R"("name":"{}")", name);
    if (!rv.empty()) meta += fmt::format(R"(,"resourceVersion":"{}")", rv);
    return fmt::format(R"({{"apiVersion":"{}/v1alpha1","kind":"CompletionRecord",)"
                       R"("metadata":{{{}}},"spec":{},"status":{{"passed":true}}}})",
                       up().app_group(), meta, spec);
  }
  httplib::Headers Auth(const std::string& token) {
    return {{"X-Access-Token", token}, {"Accept", "application/json"}};
  }
  // A missing or unparseable answer is recorded as a failure and becomes a default Json, so the
  // calling test carries on.
  static Json Body(const httplib::Result& res) {
    auto parsed = ParseJson(res ? res->body : "");
    EXPECT_TRUE(parsed.ok()) << (res ? res->body : "no answer");
    return parsed.ok() ? *parsed : Json();
  }
};

TEST_F(FakeResourceApiTest, EveryRequestNeedsAnAccessTokenForItsNamespace) {
  const std::string token = ExchangeForAccessToken();
  const std::string other_ns_token = ExchangeForAccessToken("admin", "other");
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(other_ns_token.empty());
  auto id_token = up().MintIdToken(*up().User("admin"));
  ASSERT_TRUE(id_token.ok());
  httplib::Client client(up().app_url());

  struct Case {
    const char* name;
    // Unset means no header at all, which is a different case from a header with a bad value.
    std::optional<std::string> token;
    std::string ns;
    int status;
  };
  // The token for "other" appears twice, refused in "default" and accepted in its own namespace,
  // which shows that the mismatch and not the token is at fault.
  const Case cases[] = {
      {"valid", token, "default", 200},
      {"no header", std::nullopt, "default", 401},
      {"not a token", "garbage", "default", 401},
      {"an ID token is not an access token", *id_token, "default", 401},
      {"token of another namespace", other_ns_token, "default", 401},
      {"that namespace's own token", other_ns_token, "other", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (c.token) headers = Auth(*c.token);
    auto res = client.Get(CollectionPath("completionrecords", c.ns), headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    if (c.status == 401) {
      Json body = Body(res);
      EXPECT_EQ(body.StringAt("kind"), "Status");
      EXPECT_EQ(body.StringAt("reason"), "Unauthorized");
    }
  }

  // Minted tokens carry "exp"; once it passes they are refused.
  clock_.Advance(std::chrono::seconds(601));
  // Same token and path as the first case, which got 200. Only the clock has moved, so the 401
  // comes from expiry.
  auto res = client.Get(CollectionPath("completionrecords"), Auth(token));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_F(FakeResourceApiTest, WritesAnswerLikeTheHost) {
  const std::string token = ExchangeForAccessToken();
  httplib::Client client(up().app_url());
  const std::string coll = CollectionPath("completionrecords");
  const std::string obj = coll + "/r1";

  auto created = client.Post(coll, Auth(token), Record("r1"), "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  // The version of the object as created; the replace below must send it back to be accepted.
  const std::string rv = Body(created).Find("metadata")->StringAt("resourceVersion");

  auto again = client.Post(coll, Auth(token), Record("r1"), "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  // This and the stale write both answer 409, so only the reason tells a taken name from an
  // outdated version.
  EXPECT_EQ(Body(again).StringAt("reason"), "AlreadyExists");

  // Putting a digit in front makes a version that cannot equal the stored one: "5" becomes "15".
  auto stale = client.Put(obj, Auth(token), Record("r1", "1" + rv), "application/json");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  EXPECT_EQ(Body(stale).StringAt("reason"), "Conflict");

  clock_.Advance(std::chrono::seconds(90));
  auto replaced =
      client.Put(obj, Auth(token), Record("r1", rv, R"({"guideId":"g2"})"), "application/json");
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->status, 200) << replaced->body;
  Json after_replace = Body(replaced);
  // The annotation follows the fixture's clock, which stood at 06:07:08 when the object was
  // created; 90 seconds later it is 06:08:38.
  EXPECT_EQ(
      after_replace.Find("metadata")->Find("annotations")->StringAt("norvale.app/updatedTimestamp"),
      "2031-04-05T06:08:38Z");

  clock_.Advance(std::chrono::seconds(30));
  // The version comes from the replace's answer, as `rv` belongs to the object before it. The spec
  // sent along is a decoy: a status write must leave the stored spec alone.
  auto status = client.Put(obj + "/status", Auth(token),
                           Record("r1", after_replace.Find("metadata")->StringAt("resourceVersion"),
                                  R"({"guideId":"ignored"})"),
                           "application/json");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200) << status->body;
  // Read back with a GET so that the checks see what was stored, not what the status write
  // answered.
  auto got = client.Get(obj, Auth(token));
  ASSERT_TRUE(got);
  Json stored = Body(got);
  EXPECT_EQ(stored.Find("spec")->StringAt("guideId"), "g2");
  EXPECT_TRUE(stored.Find("status")->Find("passed")->bool_value());
  // A status write moves the annotation too: 06:08:38 plus 30 seconds is 06:09:08.
  EXPECT_EQ(stored.Find("metadata")->Find("annotations")->StringAt("norvale.app/updatedTimestamp"),
            "2031-04-05T06:09:08Z");

  // What the settings route reads as "never configured".
  auto missing = client.Get(CollectionPath("stridewellsettings") + "/default", Auth(token));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  Json nf = Body(missing);
  EXPECT_EQ(nf.StringAt("reason"), "NotFound");
  EXPECT_EQ(nf.Find("code")->text(), "404");
  const Json* details = nf.Find("details");
  // Has to be an ASSERT, because the lines below use the pointer.
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->StringAt("kind"), "stridewellsettings");
  EXPECT_EQ(details->StringAt("name"), "default");
  EXPECT_EQ(details->StringAt("group"), up().app_group());
  EXPECT_EQ(details->Find("causes"), nullptr);
}

TEST_F(FakeResourceApiTest, ListFollowsContinueTokensAcrossPages) {
  // Put straight into the store, so no token is needed yet, and out of order, so that the sorted
  // result must come from the list call.
  for (const char* name : {"c", "a", "e", "b", "d"}) {
    ASSERT_TRUE(up().store()
                    .Put(up().Collection("assignments"),
                         *ParseJson(fmt::format(R"({{"metadata":{{"name":"{}"}}}})", name)))
                    .ok());
  }
  const std::string token = ExchangeForAccessToken();
  httplib::Client client(up().app_url());
  std::vector<std::string> names;
  std::vector<size_t> sizes;
  std::string cont;
  do {
    httplib::Params params = {{"limit", "2"}};
    // The first request has no "continue" parameter; each later one passes on the token from the
    // page before.
    if (!cont.empty()) params.emplace("continue", cont);
    auto res = client.Get(CollectionPath("assignments"), params, Auth(token));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    Json page = Body(res);
    sizes.push_back(page.Find("items")->items().size());
    for (const Json& item : page.Find("items")->items()) {
      names.push_back(item.Find("metadata")->StringAt("name"));
    }
    // An empty token marks the last page and ends the loop. The limit of ten pages stops a server
    // that keeps handing out tokens.
    cont = page.Find("metadata")->StringAt("continue");
  } while (!cont.empty() && sizes.size() < 10);
  // Five objects at two a page give 2, 2 and 1, so the last page is a short one and not an extra
  // empty one.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(FakeResourceApiTest, FaultsAnswerTheNextMatchingRequestsThenStop) {
  const std::string token = ExchangeForAccessToken();
  httplib::Client client(up().app_url());
  const std::string coll = CollectionPath("completionrecords");
  // Faults are matched by method as well as path, so the GET and POST faults do not use up each
  // other's counts.
  up().resource_api().InjectFault({.method = "GET", .path_prefix = "/apis/"}, 2,
                                  {.status = 503, .body = "busy", .retry_after = "7"});
  // Sets a delay but no status, so the request is held back and then handled as usual.
  up().resource_api().InjectFault({.method = "POST", .path_prefix = "/apis/"}, 1,
                                  {.delay = std::chrono::milliseconds(150)});

  for (int i = 0; i < 2; ++i) {
    auto res = client.Get(coll + "?limit=5", Auth(token));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Retry-After"), "7");
    EXPECT_EQ(res->body, "busy");
  }
  // The third GET finds the count of two used up and reaches the real handler.
  auto res = client.Get(coll, Auth(token));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  auto start = std::chrono::steady_clock::now();
  auto created = client.Post(coll, Auth(token), Record("slow"), "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << "a delay-only fault serves the request afterwards";
  // Only a lower bound is checked, so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  std::vector<devhost::RecordedRequest> seen = up().resource_api().RequestsTo("GET", "/apis/");
  // Faulted requests are logged as well: two with 503 and then the served one, in order of
  // arrival. The query is kept without its "?".
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].query, "limit=5");
  EXPECT_EQ(seen[0].status, 503);
  EXPECT_EQ(seen[2].status, 200);
  EXPECT_TRUE(seen[2].HasHeader("X-Access-Token"));
  EXPECT_EQ(up().resource_api().RequestsTo("POST", "/apis/").size(), 1u);
  // Three such requests are already logged, so this wait is met at once.
  EXPECT_TRUE(up().resource_api().WaitForRequests("GET", "/apis/", 3, std::chrono::seconds(5)));
  // No DELETE is ever sent, so this wait runs out and returns false; the short timeout keeps the
  // test quick.
  EXPECT_FALSE(
      up().resource_api().WaitForRequests("DELETE", "/apis/", 1, std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace e2e
