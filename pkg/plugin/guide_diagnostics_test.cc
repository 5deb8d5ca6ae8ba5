/*
 * Checks how errors become diagnostics, log lines and retry decisions, mostly through tables of
 * cases whose name is put in the failure trace. Errors are built with the same constructors that
 * production code uses and are then wrapped or joined, so the tests show that the typed detail is
 * found at depth and not just on the surface. Cases that match two rules at once pin down the
 * order of the checks. The logging tests write to a memory sink and read its lines back as JSON,
 * and a small fake answer type stands in for the template's argument.
 */
#include "pkg/plugin/guide_diagnostics.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json_error.h"
#include "base/json_tree.h"
#include "pkg/plugin/auth/minter.h"

namespace plugin {
namespace {

using base::Error;

// The message is the same for both values of the flag, so a test can tell a time-out from a
// refusal only through the detail.
Error NetErr(bool timeout) {
  return Error::New(base::Code::kUnavailable, "GET \"http://127.0.0.1:1/x\": refused",
                    std::make_shared<base::http::NetworkError>(timeout));
}

// Every kind of failure the classifier knows, and one it does not.
struct Kind {
  const char* name;
  // A factory rather than a stored error, so each combination with a wrapping starts from a newly
  // made one.
  std::function<Error()> make;
  const char* reason;
  // Zero where the failure carries no HTTP status.
  int upstream_status;
};
// The table is built on first use and shared afterwards; callers get a reference to a static that
// lives until the program ends.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"proxy error",
       [] { return GuideProxyFailure("response-too-large", 200, Error::New("big")); },
       "response-too-large", 200},
      {"deadline", [] { return base::ContextDeadlineExceeded(); }, "timeout", 0},
      {"cancelled", [] { return base::ContextCanceled(); }, "cancelled", 0},
      {"token exchange", [] { return auth::TokenExchangeError(Error::New("refused")); },
       "token-exchange-failed", 0},
      {"upstream", [] { return AppPlatformUpstreamError(503, "7", "status 503"); }, "http-error",
       503},
      {"json syntax", [] { return base::JsonSyntaxError("unexpected end"); }, "invalid-json", 0},
      {"json type", [] { return base::JsonTypeError("not a string"); }, "invalid-json", 0},
      {"network", [] { return NetErr(false); }, "network-error", 0},
      {"network timeout", [] { return NetErr(true); }, "timeout", 0},
      {"plain", [] { return Error::New("boom"); }, "unexpected-error", 0},
  };
  return kinds;
}

// One way in which calling code may bury an error before it is classified.
struct Wrapping {
  const char* name;
  std::function<Error(const Error&)> wrap;
};
// From the untouched error to one hidden in a join, these are the shapes that the lookup must see
// through.
const std::vector<Wrapping>& Wrappings() {
  static const std::vector<Wrapping> wrappings = {
      {"bare", [](const Error& e) { return e; }},
      {"formatted", [](const Error& e) { return base::Errorf("app platform list: {}", e); }},
      {"wrapped twice", [](const Error& e) { return e.Wrap("read").Wrap("route"); }},
      {"joined second",
       [](const Error& e) {
         // The unrelated error comes first, so a search that followed only the first cause would
         // miss e and report "unexpected-error".
         return base::Join({Error::New("other"), e});
       }},
  };
  return wrappings;
}

// Ten kinds times four wrappings give 40 combinations; each must produce the same reason and
// status as the bare error.
TEST(ClassifyGuideProxyErrorTest, EveryKindThroughEveryWrapping) {
  for (const Kind& k : Kinds()) {
    for (const Wrapping& w : Wrappings()) {
      SCOPED_TRACE(std::string(k.name) + " / " + w.name);
      guideProxyDiagnostic d = classifyGuideProxyError(w.wrap(k.make()));
      EXPECT_EQ(d.outcome, "error");
      EXPECT_EQ(d.reason, k.reason);
      EXPECT_EQ(d.upstream_status, k.upstream_status);
      // The classifier leaves the stage alone; appPlatformDiagnostic fills it in.
      EXPECT_EQ(d.stage, "");
    }
  }
}

// The errors here fit more than one branch of the classifier, so moving a branch would change a
// reason.
TEST(ClassifyGuideProxyErrorTest, FirstMatchWins) {
  struct Case {
    const char* name;
    Error err;
    const char* reason;
  };
  // The reason differs from the "timeout" that the wrapped deadline would give, which shows which
  // of the two was used.
  guideProxyDiagnostic own;
  own.outcome = "error";
  own.reason = "invalid-json";
  own.upstream_status = 200;
  own.cache = "hit";
  const Case cases[] = {
      // A proxy error carries its own diagnostic even around a deadline.
      {"proxy over deadline", GuideProxyError(own, base::ContextDeadlineExceeded()),
       "invalid-json"},
      // A mint that ran out of time is a time-out before it is a failed exchange.
      {"mint on deadline",
       auth::TokenExchangeError(base::Errorf("exchange: {}", base::ContextDeadlineExceeded())),
       "timeout"},
      {"mint cancelled", auth::TokenExchangeError(base::ContextCanceled()), "cancelled"},
      // The HTTP layer reports a context that ended as a network error wrapping the context's.
      {"transport on deadline",
       Error::WithCauses(base::Code::kUnavailable, "GET: timed out",
                         {base::ContextDeadlineExceeded()},
                         std::make_shared<base::http::NetworkError>(true)),
       "timeout"},
      {"upstream beside json",
       base::Join({base::JsonSyntaxError("x"), AppPlatformUpstreamError(500, "", "m")}),
       "http-error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, the mint on a deadline is both a token exchange failure and a deadline, and the
    // deadline is tested first.
    EXPECT_EQ(classifyGuideProxyError(c.err).reason, c.reason);
  }
  // Compares the whole struct, so members the classifier does not set itself, such as the cache
  // state "hit", must come through as well.
  EXPECT_EQ(classifyGuideProxyError(GuideProxyError(own, Error::New("x"))), own);
}

// Covers what appPlatformDiagnostic adds to the classification: the stage, the names passed in,
// and the reasons it replaces for 401, 403 and failed mints.
TEST(AppPlatformDiagnosticTest, StageAndRenamedReasons) {
  struct Case {
    const char* name;
    Error err;
    const char* stage;
    const char* reason;
    int upstream_status;
  };
  // The mint on a deadline is "token-exchange-failed" here although the classifier alone calls it
  // "timeout". The cancelled mint keeps "cancelled" but still gets the "token-exchange" stage.
  const Case cases[] = {
      {"upstream 500", AppPlatformUpstreamError(500, "", "m"), "app-platform", "http-error", 500},
      {"upstream 401", AppPlatformUpstreamError(401, "", "m"), "app-platform",
       "authentication-failed", 401},
      {"upstream 403", AppPlatformUpstreamError(403, "", "m").Wrap("x"), "app-platform",
       "authorization-denied", 403},
      {"mint refused",
       base::Errorf("app platform get: {}", auth::TokenExchangeError(Error::New("refused"))),
       "token-exchange", "token-exchange-failed", 0},
      {"mint on deadline",
       auth::TokenExchangeError(base::Errorf("exchange: {}", base::ContextDeadlineExceeded())),
       "token-exchange", "token-exchange-failed", 0},
      {"mint cancelled", auth::TokenExchangeError(base::ContextCanceled()), "token-exchange",
       "cancelled", 0},
      {"too large", GuideProxyFailure("response-too-large", 200, Error::New("x")), "app-platform",
       "response-too-large", 200},
      {"network", NetErr(false), "app-platform", "network-error", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<guideProxyDiagnostic> d =
        appPlatformDiagnostic(c.err, "completionrecords", "get");
    // Asserted, not expected, because the lines below dereference d.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->stage, c.stage);
    EXPECT_EQ(d->reason, c.reason);
    EXPECT_EQ(d->upstream_status, c.upstream_status);
    EXPECT_EQ(d->resource, "completionrecords");
    EXPECT_EQ(d->operation, "get");
    EXPECT_EQ(d->outcome, "error");
  }
  // A default-constructed Error means success and yields no diagnostic at all.
  EXPECT_FALSE(appPlatformDiagnostic(Error(), "completionrecords", "get").has_value());
}

// Compares the exact text, so a change in key order, in an omission rule or in a number's form
// fails.
TEST(GuideProxyDiagnosticTest, JsonKeysOrderAndOmissions) {
  guideProxyDiagnostic empty;
  // Only the two members that are written unconditionally remain.
  EXPECT_EQ(empty.ToJson(), R"({"outcome":"","cacheAgeMs":0})");

  guideProxyDiagnostic full;
  full.stage = "app-platform";
  full.resource = "interactiveguides";
  full.operation = "list";
  full.outcome = "degraded";
  full.reason = "http-error";
  full.upstream_status = 503;
  full.cache = "stale";
  // Does not fit in 32 bits, so narrowing the age anywhere on the way to the text would show.
  full.cache_age_ms = 9'000'000'000;
  // Listed with "timeout" first, but the map sorts its keys, so "http-error" leads in the output.
  full.manifest_failures = {{"timeout", 2}, {"http-error", 1}};
  full.budget_exhausted = true;
  EXPECT_EQ(full.ToJson(),
            R"({"stage":"app-platform","resource":"interactiveguides","operation":"list",)"
            R"("outcome":"degraded","reason":"http-error","upstreamStatus":503,"cache":"stale",)"
            R"("cacheAgeMs":9000000000,"manifestFailures":{"http-error":1,"timeout":2},)"
            R"("budgetExhausted":true})");
}

// Gives each test a logger whose output stays in memory. sink_ must be declared before logger_,
// because members are initialised in declaration order and the logger is built from the sink.
class ResultLogTest : public ::testing::Test {
 protected:
  std::shared_ptr<sdk::log::MemorySink> sink_ = std::make_shared<sdk::log::MemorySink>();
  sdk::log::Logger logger_{sink_};

  // Parses the written lines. A line that is not JSON fails the test and is left out, so later
  // positions shift; callers check the count before they index.
  std::vector<base::Json> Lines() const {
    std::vector<base::Json> out;
    for (const std::string& line : sink_->Lines()) {
      base::Result<base::Json> j = base::ParseJson(line);
      EXPECT_TRUE(j.ok()) << line;
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }
};

// Walks through the rules that silence a warning, mostly paired with a near neighbour that must
// still be logged: a 409 on create is silent for completion records but not for assignments.
TEST_F(ResultLogTest, Filter) {
  struct Case {
    const char* name;
    const char* resource;
    const char* operation;
    Error err;
    bool logged;
  };
  // The two mint cases differ only in their cause: a cancellation is silent, a deadline is logged.
  const Case cases[] = {
      {"success", "completionrecords", "list", Error(), false},
      {"cancelled", "completionrecords", "list", base::Errorf("x: {}", base::ContextCanceled()),
       false},
      {"cancelled mint", "completionrecords", "get",
       auth::TokenExchangeError(base::ContextCanceled()), false},
      {"mint on deadline", "completionrecords", "get",
       auth::TokenExchangeError(base::Errorf("x: {}", base::ContextDeadlineExceeded())), true},
      {"not served 405", "assignments", "list", AppPlatformUpstreamError(405, "", "m"), false},
      {"not served 501", "assignments", "get", AppPlatformUpstreamError(501, "", "m"), false},
      {"list 404", "completionrecords", "list", AppPlatformUpstreamError(404, "", "m"), false},
      {"get record 404", "completionrecords", "get", AppPlatformUpstreamError(404, "", "m"), true},
      {"get settings 404", "stridewellsettings", "get", AppPlatformUpstreamError(404, "", "m"),
       false},
      {"replace 404", "completionrecords", "update", AppPlatformUpstreamError(404, "", "m"), false},
      {"create record 409", "completionrecords", "create", AppPlatformUpstreamError(409, "", "m"),
       false},
      {"replace record 409", "completionrecords", "update", AppPlatformUpstreamError(409, "", "m"),
       true},
      {"create assignment 409", "assignments", "create", AppPlatformUpstreamError(409, "", "m"),
       true},
      {"upstream 500", "stridewellsettings", "get", AppPlatformUpstreamError(500, "", "m"), true},
      {"plain", "assignments", "list", Error::New("boom"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by the whole loop, so without this the lines of earlier cases would be
    // counted again.
    sink_->Clear();
    logAppPlatformResult(logger_, "stacks-1", c.resource, c.operation, 1, c.err);
    EXPECT_EQ(sink_->Lines().size(), c.logged ? 1u : 0u);
  }
}

// Three calls give three lines in call order: a first attempt, a retry and an error of no known
// kind.
TEST_F(ResultLogTest, FieldsOfFirstAttemptRetryAndUnexpectedError) {
  // Attempt 0 must be treated like 1: plain event name and no "attempt" field. The message carries
  // a marker that is searched for below.
  logAppPlatformResult(logger_, "stacks-1", "completionrecords", "get", 0,
                       AppPlatformUpstreamError(404, "",
                                                "app platform get completionrecords: "
                                                "status 404: secret-body"));
  logAppPlatformResult(logger_, "stacks-1", "stridewellsettings", "get", 3,
                       AppPlatformUpstreamError(500, "", "m"));
  logAppPlatformResult(logger_, "stacks-1", "assignments", "list", 1,
                       base::Errorf("app platform list: {}", Error::New("boom")));
  std::vector<base::Json> lines = Lines();
  // The indexing below needs exactly three lines, so the test stops here otherwise.
  ASSERT_EQ(lines.size(), 3u);

  const base::Json& first = lines[0];
  EXPECT_EQ(first.StringAt("@level"), "warn");
  EXPECT_EQ(first.StringAt("@message"), "Stridewell proxy operation failed");
  EXPECT_EQ(first.StringAt("event"), "stridewell_proxy_failure");
  EXPECT_EQ(first.StringAt("stack_namespace"), "stacks-1");
  EXPECT_EQ(first.StringAt("resource"), "completionrecords");
  EXPECT_EQ(first.StringAt("operation"), "get");
  EXPECT_EQ(first.StringAt("stage"), "app-platform");
  EXPECT_EQ(first.StringAt("reason"), "http-error");
  // Find returns a pointer, so it is checked before use. The field is a JSON number, and text()
  // gives its digits.
  ASSERT_NE(first.Find("upstream_status"), nullptr);
  EXPECT_EQ(first.Find("upstream_status")->text(), "404");
  EXPECT_EQ(first.Find("attempt"), nullptr);
  // The type name is added only for "unexpected-error"; here the reason is "http-error".
  EXPECT_EQ(first.Find("error_type"), nullptr);
  // Searches the raw line, not single fields, so the error text would be noticed wherever it was
  // written.
  EXPECT_EQ(sink_->Lines()[0].find("secret-body"), std::string::npos);

  const base::Json& retry = lines[1];
  EXPECT_EQ(retry.StringAt("event"), "stridewell_proxy_retry_failure");
  ASSERT_NE(retry.Find("attempt"), nullptr);
  // The attempt number is passed through as given, not counted from the first retry.
  EXPECT_EQ(retry.Find("attempt")->text(), "3");

  const base::Json& unexpected = lines[2];
  EXPECT_EQ(unexpected.StringAt("reason"), "unexpected-error");
  // The formatted wrapper has one cause, so the name comes from the plain error inside it.
  EXPECT_EQ(unexpected.StringAt("error_type"), "Error");
  // Unlike in the diagnostic's JSON, a zero status is still written to the log.
  EXPECT_EQ(unexpected.Find("upstream_status")->text(), "0");
  EXPECT_EQ(sink_->Lines()[2].find("boom"), std::string::npos);
}

// Following single causes ends at a leaf or at a join, and the name is taken there.
TEST(ErrorTypeNameTest, InnermostBySingleCauses) {
  // A type ErrorTypeName has no branch for. Being local to the test body, it has a long qualified
  // name, which must be cut down to "Detail".
  struct Detail final : base::ErrorDetail {};
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  // The joined case has a wrapper on top: the walk passes "c", which has one cause, and stops at
  // the join, which has two.
  const Case cases[] = {
      {"plain", Error::New("x"), "Error"},
      {"wrapped plain", Error::New("x").Wrap("a").Wrap("b"), "Error"},
      {"joined", base::Join({Error::New("a"), Error::New("b")}).Wrap("c"), "JoinedError"},
      {"network", NetErr(false).Wrap("a"), "NetworkError"},
      {"json", base::Errorf("decode: {}", base::JsonSyntaxError("x")), "JsonError"},
      {"other detail", Error::New(base::Code::kUnknown, "x", std::make_shared<Detail>()), "Detail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorTypeName(c.err), c.want);
  }
}

// The reason is read from the kept body alone. The last case puts the same status object in a
// plain error's message, and the result must stay empty.
TEST(UpstreamPredicatesTest, StatusReasonOfKeptBody) {
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  // A body of another kind, a body that is not JSON and a missing body all give an empty string
  // instead of a failure.
  const Case cases[] = {
      {"status object",
       AppPlatformUpstreamError(422, "", "m", R"({"kind":"Status","reason":"Invalid","code":422})")
           .Wrap("create"),
       "Invalid"},
      {"other kind", AppPlatformUpstreamError(422, "", "m", R"({"kind":"Guide","reason":"x"})"),
       ""},
      {"not json", AppPlatformUpstreamError(500, "", "m", "<html>"), ""},
      {"no body", AppPlatformUpstreamError(404, "", "m"), ""},
      {"not upstream", Error::New(R"({"kind":"Status","reason":"Invalid"})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upstreamStatusReasonOf(c.err), c.want);
  }
}

// Both predicates run on the same errors because they are independent: 404 is terminal and
// namespace-wide, 401 is terminal but tied to the caller, and 503-like failures are namespace-wide
// yet worth a retry.
TEST(UpstreamPredicatesTest, TerminalAndNamespaceGlobal) {
  struct Case {
    const char* name;
    Error err;
    bool terminal;
    bool global;
  };
  // The statuses sit on both sides of the limits: 101 is terminal, 204 and 302 are not, 400 is,
  // 500 is not. Errors without an upstream status are never terminal in this table.
  const Case cases[] = {
      {"400", AppPlatformUpstreamError(400, "", "m"), true, true},
      {"401", AppPlatformUpstreamError(401, "", "m"), true, false},
      {"403", AppPlatformUpstreamError(403, "", "m").Wrap("x"), true, false},
      {"404", AppPlatformUpstreamError(404, "", "m"), true, true},
      {"409", AppPlatformUpstreamError(409, "", "m"), true, true},
      {"422", AppPlatformUpstreamError(422, "", "m"), true, true},
      {"408", AppPlatformUpstreamError(408, "", "m"), false, true},
      {"429", AppPlatformUpstreamError(429, "", "m"), false, true},
      {"500", AppPlatformUpstreamError(500, "", "m"), false, true},
      {"302", AppPlatformUpstreamError(302, "", "m"), false, true},
      {"204", AppPlatformUpstreamError(204, "", "m"), false, true},
      {"101", AppPlatformUpstreamError(101, "", "m"), true, true},
      {"network", NetErr(false), false, true},
      {"deadline", base::ContextDeadlineExceeded().Wrap("x"), false, true},
      {"mint on deadline",
       auth::TokenExchangeError(base::Errorf("x: {}", base::ContextDeadlineExceeded())), false,
       false},
      {"cancelled", base::ContextCanceled(), false, false},
      {"plain", Error::New("x"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTerminalUpstreamError(c.err), c.terminal);
    EXPECT_EQ(isNamespaceGlobalUpstreamError(c.err), c.global);
  }
}

// The template needs just the diagnostics member; base_url is there to show that the rest of the
// answer is copied along.
struct FakeAnswer {
  std::optional<guideProxyDiagnostic> diagnostics;
  std::string base_url;
};

// Takes the three paths in turn: an answer without a diagnostic, one that already has one, and an
// error.
TEST(PackageResponseDiagnosticsTest, CopiesTheAnswerAndClassifiesErrors) {
  FakeAnswer cached{std::nullopt, "https://packages"};
  // The negative age must be raised to 0, as the expected text below shows.
  base::Result<FakeAnswer> fresh = packageResponseDiagnostics(cached, Error(), "hit", -5);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->diagnostics->ToJson(), R"({"outcome":"ok","cache":"hit","cacheAgeMs":0})");
  EXPECT_EQ(fresh->base_url, "https://packages");
  // The input must stay as it was, since a cached answer may be handed out again with another
  // cache state.
  EXPECT_FALSE(cached.diagnostics.has_value());

  guideProxyDiagnostic own;
  own.outcome = "degraded";
  own.budget_exhausted = true;
  // An existing diagnostic is kept, so "degraded" and the budget flag survive while cache and age
  // are filled in.
  cached.diagnostics = own;
  base::Result<FakeAnswer> shared = packageResponseDiagnostics(cached, Error(), "shared", 42);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->diagnostics->ToJson(),
            R"({"outcome":"degraded","cache":"shared","cacheAgeMs":42,"budgetExhausted":true})");
  // The new cache state went into the copy, not into the diagnostic of the input.
  EXPECT_EQ(cached.diagnostics->cache, "");

  Error cause = NetErr(true);
  // The answer still holds the degraded diagnostic, but on an error it is ignored and the
  // diagnostic comes from the cause.
  base::Result<FakeAnswer> failed = packageResponseDiagnostics(cached, cause, "refresh", 7);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), cause.Message());
  // Beyond the equal text, the original error must still be reachable through the wrapper, so that
  // checks on it keep working.
  EXPECT_TRUE(base::Is(failed.error(), cause));
  const auto* gp = base::As<guideProxyError>(failed.error());
  // The next line dereferences gp, so a missing detail has to end the test here.
  ASSERT_NE(gp, nullptr);
  EXPECT_EQ(gp->diagnostic.ToJson(),
            R"({"outcome":"error","reason":"timeout","cache":"refresh","cacheAgeMs":7})");
}

}  // namespace
}  // namespace plugin
