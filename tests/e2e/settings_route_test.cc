// "/stridewell-settings" end to end: the real executable behind the host emulator, its read gate
// (method, caller identity, configuration), the single read, and the result-log lines it writes
// on its standard error. The table of upstream failure statuses runs in-process, beside the
// route (pkg/plugin/stridewell_settings_test.cc).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr char kSettingsRoute[] = "/stridewell-settings";

// The helpers share the upstreams' fault queue and request log. A test arms an answer with
// AnswerSettingsRead, makes its call, then judges the answer through BodyOf and DiagnosticsOf, the
// traffic through ResourceReads and the plugin's own account through ResultLogLines.
class SettingsRouteTest : public PluginTest {
 protected:
  // Built from the group and namespace of this run's upstreams, so a fault armed on it matches the
  // settings object and leaves other resources alone.
  std::string SettingsPath() {
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() +
           "/stridewellsettings/default";
  }
  // The next `count` reads of the settings object get this answer.
  void AnswerSettingsRead(int status, std::string body, int count = 1) {
    up().resource_api().InjectFault({"GET", SettingsPath()}, count,
                                    {.status = status, .body = std::move(body)});
  }
  // Counts GETs under "/apis/" for any resource, accumulated since the fixture started, so a test
  // compares with zero or with a count taken before its call. Fetches of "/api/signing-keys/keys"
  // lie outside that prefix and do not add to it.
  size_t ResourceReads() { return up().resource_api().RequestsTo("GET", "/apis/").size(); }

  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // body that does not parse marks the test failed, and the caller goes on with a default Json.
  static base::Json BodyOf(const devhost::ResourceAnswer& a) {
    auto parsed = base::ParseJson(a.body);
    EXPECT_TRUE(parsed.ok()) << a.body;
    return parsed.ok() ? *parsed : base::Json();
  }
  // The "diagnostics" of an error answer as its JSON text.
  static std::string DiagnosticsOf(const devhost::ResourceAnswer& a) {
    // Find hands back a pointer into the document, so the parsed body needs a name that outlives
    // `d`.
    const base::Json body = BodyOf(a);
    const base::Json* d = body.Find("diagnostics");
    // An answer without diagnostics gives an empty text, so the caller's comparison fails and
    // prints the difference instead of dereferencing null.
    return d ? d->Encode() : "";
  }

  // Result-log lines written so far. A marker call whose own failure line is awaited first
  // makes sure every earlier line has been read from the plugin's standard error.
  std::vector<base::Json> ResultLogLines() {
    // 418 is reserved for the marker: a test that armed 418 for a read of its own would have that
    // line filtered out below.
    AnswerSettingsRead(418, "marker");
    devhost::CallOptions marker;
    Call("GET", std::string(kSettingsRoute) + "?attempt=7", {}, marker);
    // The message is the same for other failed reads, so the status is what tells the marker's
    // line apart. Waiting for the message alone could be satisfied by an earlier failure while
    // later lines are still unread.
    EXPECT_TRUE(WaitForLog("Stridewell proxy operation failed", [](const base::Json& j) {
                  return j.Find("upstream_status") && j.Find("upstream_status")->text() == "418";
                }).has_value());
    std::vector<base::Json> out;
    // LogEntries returns a vector by value, so its elements can be moved out without touching the
    // fixture's log.
    for (base::Json& j : LogEntries()) {
      if (j.StringAt("@message") != "Stridewell proxy operation failed") continue;
      if (j.Find("upstream_status") && j.Find("upstream_status")->text() == "418") continue;
      out.push_back(std::move(j));
    }
    return out;
  }
};

// One missing object gives two answers: with "absence=explicit" it is a 200 that names the state,
// without it a 404 with diagnostics. Once the object is seeded, the same explicit request returns
// the object itself.
TEST_F(SettingsRouteTest, ReadsTheStoredObjectOrReportsItNeverConfigured) {
  devhost::ResourceAnswer absent = Call("GET", std::string(kSettingsRoute) + "?absence=explicit");
  EXPECT_EQ(absent.status, 200);
  EXPECT_EQ(absent.body, "{\"state\":\"not-configured\"}\n");
  EXPECT_EQ(absent.Header("Cache-Control"), "no-store");
  EXPECT_EQ(absent.Header("Content-Type"), "application/json");

  devhost::ResourceAnswer without_absence = Call("GET", kSettingsRoute);
  EXPECT_EQ(without_absence.status, 404);
  EXPECT_EQ(BodyOf(without_absence).StringAt("error"), "settings-upstream-unavailable");
  // The whole text is compared, so a changed member order or an additional member fails the test
  // as well as a wrong value.
  EXPECT_EQ(DiagnosticsOf(without_absence),
            R"({"stage":"app-platform","resource":"stridewellsettings","operation":"get",)"
            R"("outcome":"error","reason":"http-error","upstreamStatus":404,"cacheAgeMs":0})");

  // The seed text holds what the checks below look for: spaces around a colon, raw angle brackets,
  // and an integer that a double cannot hold exactly, so a detour through floating point would
  // change its digits.
  Seed("stridewellsettings",
       R"({"apiVersion":")" + up().app_group() +
           R"(/v1alpha1","kind":"StridewellSettings","metadata":{"name":"default"},)"
           R"("spec":{"welcome" : "<b>hi</b>", "limit": 12345678901234567890}})");
  devhost::ResourceAnswer stored = Call("GET", std::string(kSettingsRoute) + "?absence=explicit");
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(stored.Header("Cache-Control"), "no-store");
  EXPECT_EQ(stored.body.back(), '\n');
  // The expected value is read back from the store, so the comparison also covers whatever the
  // store holds beyond the seeded text.
  auto want = Stored("stridewellsettings", "default");
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(BodyOf(stored), *want);
  // Compacted, with the writer's escapes, and big numbers kept exactly.
  EXPECT_NE(stored.body.find(R"("welcome":"\u003cb\u003ehi\u003c/b\u003e")"), std::string::npos);
  EXPECT_NE(stored.body.find("12345678901234567890"), std::string::npos);
  EXPECT_EQ(stored.body.find(" : "), std::string::npos);
}

// Walks the gate in its order: method (405), identity (403), configuration (503). The read count
// is never reset in between, so the final zero covers all three calls.
TEST_F(SettingsRouteTest, GateAnswersBeforeTheResourceAPI) {
  // The wrong method is refused before anything else, even without a caller token.
  devhost::CallOptions no_token;
  // Other tests leave this field alone and still pass the identity check; setting it to the empty
  // string is what makes the caller anonymous.
  no_token.id_token = "";
  devhost::ResourceAnswer post = Call("POST", kSettingsRoute, "{}", no_token);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(post.Header("Allow"), "GET");
  EXPECT_EQ(post.Header("Cache-Control"), "no-store");

  devhost::ResourceAnswer anonymous = Call("GET", kSettingsRoute, {}, no_token);
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(BodyOf(anonymous).StringAt("error"), "identity-unavailable");
  EXPECT_EQ(DiagnosticsOf(anonymous),
            R"({"stage":"identity","resource":"stridewellsettings","operation":"get",)"
            R"("outcome":"error","reason":"identity-unavailable","cacheAgeMs":0})");
  EXPECT_EQ(anonymous.Header("Cache-Control"), "no-store");
  EXPECT_EQ(ResourceReads(), 0u);

  // Without the app's credential no token can be minted: 503, and still no read.
  devhost::CallOptions opts;
  // A valid token gets this call past the identity check, so the 503 can come from the
  // configuration step. The request is built here and sent on the plugin's stub below because the
  // credential has to be removed from it first.
  opts.id_token = MintIdToken();
  auto req = host().BuildRequest("GET", kSettingsRoute, {}, opts);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  req->mutable_plugincontext()
      ->mutable_appinstancesettings()
      ->mutable_decryptedsecurejsondata()
      ->erase("accessToken");
  // Changed settings reach a new instance, which has no exchanger without the credential.
  req->mutable_plugincontext()->mutable_appinstancesettings()->set_lastupdatedms(
      req->plugincontext().appinstancesettings().lastupdatedms() + 1);
  grpc::ClientContext ctx;
  // Bounds the call, so a plugin that never answers fails the test instead of hanging it.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader = plugin().resource().CallResource(&ctx, *req);
  devhost::ResourceAnswer unprovisioned;
  pluginv2::CallResourceResponse msg;
  // The answer is a stream: the first message supplies the status, and the body is the
  // concatenation of the messages.
  while (reader->Read(&msg)) {
    if (unprovisioned.messages++ == 0) unprovisioned.status = msg.code();
    unprovisioned.body += msg.body();
  }
  // The refusal is an answer with a status code; the RPC that carries it must itself succeed.
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(unprovisioned.status, 503);
  EXPECT_EQ(BodyOf(unprovisioned).StringAt("error"), "app platform proxy unavailable");
  EXPECT_EQ(DiagnosticsOf(unprovisioned),
            R"({"stage":"configuration","resource":"stridewellsettings","operation":"get",)"
            R"("outcome":"error","reason":"proxy-unavailable","cacheAgeMs":0})");
  EXPECT_EQ(ResourceReads(), 0u);
}

// For example, ".../v1alpha1/namespaces/../stridewellsettings/default" would resolve to
// ".../v1alpha1/stridewellsettings/default", a path with no namespace in it.
TEST_F(SettingsRouteTest, DotSegmentNamespacesAreRefusedBeforeAnyExchangeOrRead) {
  // A namespace "." or ".." would be resolved out of the object's path on the way out.
  for (const char* dots : {".", ".."}) {
    SCOPED_TRACE(dots);
    // Both counts are taken anew in each round, since the request logs keep growing across the
    // loop.
    const size_t exchanges = up().auth().RequestsTo("POST", "/v1/sign-access-token").size();
    const size_t reads = ResourceReads();
    devhost::CallOptions opts;
    // The token and the plugin context get the same namespace. If they differed, the identity
    // check would answer 403 first and the path check would not be reached.
    opts.token_options.namespace_ = dots;
    opts.edit_context = [dots](pluginv2::PluginContext& pc) { pc.set_namespace_(dots); };
    devhost::ResourceAnswer a =
        Call("GET", std::string(kSettingsRoute) + "?absence=explicit", {}, opts);
    EXPECT_EQ(a.status, 502) << a.body;
    EXPECT_EQ(BodyOf(a).StringAt("error"), "app platform read failed");
    EXPECT_EQ(DiagnosticsOf(a),
              R"({"stage":"app-platform","resource":"stridewellsettings","operation":"get",)"
              R"("outcome":"error","reason":"unexpected-error","cacheAgeMs":0})");
    EXPECT_EQ(up().auth().RequestsTo("POST", "/v1/sign-access-token").size(), exchanges);
    EXPECT_EQ(ResourceReads(), reads);
  }
}

TEST_F(SettingsRouteTest, CredentialThatWouldInjectHeadersIsUnusableAndNeverShown) {
  // Written into an HTTP header as it stands, the first CR LF would end that header and make
  // "X-Evil" one of its own; the empty line would end the headers, and the rest would read as a
  // second request.
  constexpr char kCredential[] = "svc-bad\r\nX-Evil: injected\r\n\r\nGET /smuggled HTTP/1.1";
  const size_t exchanges = up().auth().RequestsTo("POST", "/v1/sign-access-token").size();
  devhost::CallOptions opts;
  opts.edit_context = [&](pluginv2::PluginContext& pc) {
    auto* settings = pc.mutable_appinstancesettings();
    (*settings->mutable_decryptedsecurejsondata())["accessToken"] = kCredential;
    settings->set_lastupdatedms(settings->lastupdatedms() + 1);  // a new instance
  };
  devhost::ResourceAnswer a = Call("GET", kSettingsRoute, {}, opts);
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(BodyOf(a).StringAt("error"), "app platform proxy unavailable");
  EXPECT_EQ(up().auth().RequestsTo("POST", "/v1/sign-access-token").size(), exchanges);
  // Waiting for the refusal also ensures that the line most likely to quote the credential has
  // been read before the scan below.
  auto refused = WaitForLog("On-behalf-of auth setup failed, App Platform proxy routes disabled");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->StringAt("error"),
            "building token exchange client: invalid config: token holds a CR, LF or NUL byte");
  // Two fragments are searched for instead of the whole credential, because JSON escapes its line
  // breaks and the full text would not match. Raw lines are scanned so that output that is not
  // JSON is covered too.
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find("svc-bad"), std::string::npos) << line;
    EXPECT_EQ(line.find("X-Evil"), std::string::npos) << line;
  }
}

// Each row's token goes through the full route, and the row states the answer's status, its error
// and whether a read reached the resource API.
TEST_F(SettingsRouteTest, CallerIdentityCases) {
  struct Case {
    const char* name;
    devhost::IdTokenOptions token;
    int status;
    const char* error;  // empty: the read went through
    bool read;          // the resource API was called
  };
  // Starts from the default options, which the "valid" row shows to be accepted, and applies one
  // edit, so a row's outcome is due to that edit alone.
  auto with = [](auto edit) {
    devhost::IdTokenOptions o;
    edit(o);
    return o;
  };
  // The two expiry rows bracket the tolerance: a token 30 s past its expiry is still accepted, one
  // 90 s past is not.
  const Case cases[] = {
      {"valid", {}, 200, "", true},
      {"RS256", with([](auto& o) { o.jwt.alg = "RS256"; }), 403, "identity-unavailable", false},
      {"HS256", with([](auto& o) { o.jwt.alg = "HS256"; }), 403, "identity-unavailable", false},
      {"typ JWT", with([](auto& o) { o.jwt.typ = "JWT"; }), 403, "identity-unavailable", false},
      {"expired 30 s ago", with([](auto& o) { o.expires_in = std::chrono::seconds(-30); }), 200, "",
       true},
      {"expired 90 s ago", with([](auto& o) { o.expires_in = std::chrono::seconds(-90); }), 403,
       "identity-unavailable", false},
      {"another namespace", with([](auto& o) { o.namespace_ = "stacks-other"; }), 403,
       "identity-unavailable", false},
      {"unpublished key", with([](auto& o) { o.signer = devhost::IdTokenSigner::kUnpublished; }),
       403, "identity-unavailable", false},
      // The gate accepts a verified token without a subject; the auth service then refuses to
      // exchange it.
      {"no subject", with([](auto& o) { o.subject = ""; }), 502, "app platform read failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t reads_before = ResourceReads();
    devhost::CallOptions opts;
    opts.token_options = c.token;
    devhost::ResourceAnswer a =
        Call("GET", std::string(kSettingsRoute) + "?absence=explicit", {}, opts);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (*c.error == '\0') {
      EXPECT_EQ(a.body, "{\"state\":\"not-configured\"}\n");
    } else {
      EXPECT_EQ(BodyOf(a).StringAt("error"), c.error);
    }
    // Checks both directions: an accepted token causes exactly one read, a refused one none.
    EXPECT_EQ(ResourceReads(), reads_before + (c.read ? 1 : 0));
  }
  // Of the rows above, one uses a foreign namespace, so this line belongs to it. It must name both
  // namespaces, which the answer to the caller does not reveal.
  auto mismatch = WaitForLog("caller id token was issued for another namespace");
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->StringAt("tokenNamespace"), "stacks-other");
  EXPECT_EQ(mismatch->StringAt("stackNamespace"), up().namespace_());
}

// The token is signed with the auth signer while the resource API's key endpoint fails, so
// verification has to succeed with the keys from the other source.
TEST_F(SettingsRouteTest, OneKeySourceDownStillVerifies) {
  up().resource_api().InjectFault({"GET", "/api/signing-keys/keys"}, 1000, {.status = 503});
  devhost::CallOptions opts;
  opts.token_options.signer = devhost::IdTokenSigner::kAuth;
  devhost::ResourceAnswer a =
      Call("GET", std::string(kSettingsRoute) + "?absence=explicit", {}, opts);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"state\":\"not-configured\"}\n");
}

TEST_F(SettingsRouteTest, BothKeySourcesDownIsSigningKeysUnreachable) {
  // A count far above what one call needs keeps the fault in place even if the plugin fetches the
  // keys repeatedly.
  up().resource_api().InjectFault({"GET", "/api/signing-keys/keys"}, 1000, {.status = 503});
  up().auth().InjectFault({"GET", "/v1/keys"}, 1000, {.status = 503});
  devhost::ResourceAnswer a = Call("GET", kSettingsRoute);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(BodyOf(a).StringAt("error"), "signing-keys-unreachable");
  // The top-level error tells unreachable keys from a bad token, while the diagnostics give the
  // same reason for both.
  EXPECT_EQ(BodyOf(a).Find("diagnostics")->StringAt("reason"), "identity-unavailable");
  EXPECT_EQ(ResourceReads(), 0u);
}

// The auth service's 403 is not passed on: the caller sees 502, and the "token-exchange" stage
// tells this apart from a failed read.
TEST_F(SettingsRouteTest, TokenExchangeFailure) {
  up().auth().InjectFault({"POST", "/v1/sign-access-token"}, 1000, {.status = 403});
  devhost::ResourceAnswer a = Call("GET", kSettingsRoute);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(BodyOf(a).StringAt("error"), "app platform read failed");
  EXPECT_EQ(DiagnosticsOf(a),
            R"({"stage":"token-exchange","resource":"stridewellsettings","operation":"get",)"
            R"("outcome":"error","reason":"token-exchange-failed","cacheAgeMs":0})");
  EXPECT_EQ(ResourceReads(), 0u);
}

TEST_F(SettingsRouteTest, ResultLogFieldsFilterAndAttempts) {
  struct Read {
    const char* query;
    int upstream_status;  // 0: not faulted (the object is absent: 404)
  };
  // The order matters, since the log lines are later matched by position. Of these eight reads the
  // first three leave no line, which gives the five expected below.
  const Read reads[] = {
      {"?absence=explicit", 0},  // not configured: never logged
      {"", 0},                   // settings 404: never logged
      {"?attempt=3", 405},       // resource not served: never logged
      {"", 403},                 // first attempt: no "attempt" field
      {"?attempt=0", 500},       // counts as 1
      {"?attempt=abc", 500},     // counts as 1
      {"?attempt=3", 500},       // a retry
      {"?attempt=99", 503},      // clamped to 10
  };
  for (const Read& r : reads) {
    if (r.upstream_status != 0) AnswerSettingsRead(r.upstream_status, "upstream says no");
    Call("GET", std::string(kSettingsRoute) + r.query);
  }
  // ASSERT, because the loop below indexes `want` by line number and a sixth line would run past
  // its end.
  std::vector<base::Json> lines = ResultLogLines();
  ASSERT_EQ(lines.size(), 5u);

  struct Want {
    int upstream_status;
    const char* event;
    const char* reason;
    const char* attempt;  // empty: no field
  };
  // Attempts "0" and "abc" become 1, so they log the plain failure event without an attempt field;
  // 3 gives the retry event with "3", and 99 the retry event with "10".
  const Want want[] = {
      {403, "stridewell_proxy_failure", "authorization-denied", ""},
      {500, "stridewell_proxy_failure", "http-error", ""},
      {500, "stridewell_proxy_failure", "http-error", ""},
      {500, "stridewell_proxy_retry_failure", "http-error", "3"},
      {503, "stridewell_proxy_retry_failure", "http-error", "10"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const base::Json& l = lines[i];
    EXPECT_EQ(l.StringAt("@level"), "warn");
    EXPECT_EQ(l.StringAt("event"), want[i].event);
    EXPECT_EQ(l.StringAt("stack_namespace"), up().namespace_());
    EXPECT_EQ(l.StringAt("resource"), "stridewellsettings");
    EXPECT_EQ(l.StringAt("operation"), "get");
    EXPECT_EQ(l.StringAt("stage"), "app-platform");
    EXPECT_EQ(l.StringAt("reason"), want[i].reason);
    ASSERT_NE(l.Find("upstream_status"), nullptr);
    EXPECT_EQ(l.Find("upstream_status")->text(), std::to_string(want[i].upstream_status));
    if (*want[i].attempt == '\0') {
      EXPECT_EQ(l.Find("attempt"), nullptr);
    } else {
      ASSERT_NE(l.Find("attempt"), nullptr);
      EXPECT_EQ(l.Find("attempt")->text(), want[i].attempt);
    }
    EXPECT_EQ(l.Find("error_type"), nullptr);
  }
  // The faulted reads carried this text as their body, so finding it would mean that upstream
  // content gets into the log.
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find("upstream says no"), std::string::npos) << line;
  }
  ExpectNoSecretsInLog();
}

}  // namespace
}  // namespace e2e
