// Runs under ThreadSanitizer.
#include "pkg/plugin/app_platform_read.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "pkg/plugin/auth/minter.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/testing/route_fixture.h"

namespace plugin {
namespace {

using base::Error;

// The cases run from missing text to a number beyond int. 99 is read and cut to 10, while
// 99999999999 does not parse into an int at all and falls back to 1 like other bad text.
TEST(ReadAttemptTest, ClampedToOneThroughTen) {
  struct Case {
    const char* query;
    int want;
  };
  const Case cases[] = {
      {"", 1},
      {"attempt=", 1},
      {"attempt=0", 1},
      {"attempt=-3", 1},
      {"attempt=x", 1},
      {"attempt=2x", 1},
      {"attempt=1", 1},
      {"attempt=3", 3},
      {"attempt=10", 10},
      {"attempt=99", 10},
      {"attempt=99999999999", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Request r;
    // The request is built by hand here, so the raw text and the parsed values are both set to
    // keep them in agreement.
    r.raw_query = c.query;
    r.query = sdk::httpadapter::ParseQuery(c.query).values;
    EXPECT_EQ(readAttempt(r), c.want);
  }
}

// The upstream cases sit on both sides of the range: 599 is passed on, 302 and 600 become 502, and
// 401 becomes 502 although it lies inside. The wrapped 404 shows that the status is found under
// added context. The last three come from other failures, and the 200 given with "too large" must
// not reach the caller.
TEST(AppPlatformReadErrorStatusTest, UpstreamStatusOr502) {
  struct Case {
    const char* name;
    Error err;
    int want;
  };
  const Case cases[] = {
      {"400", AppPlatformUpstreamError(400, "", "m"), 400},
      {"401", AppPlatformUpstreamError(401, "", "m"), 502},
      {"403", AppPlatformUpstreamError(403, "", "m"), 403},
      {"404 wrapped", AppPlatformUpstreamError(404, "", "m").Wrap("x"), 404},
      {"599", AppPlatformUpstreamError(599, "", "m"), 599},
      {"302", AppPlatformUpstreamError(302, "", "m"), 502},
      {"600", AppPlatformUpstreamError(600, "", "m"), 502},
      {"too large", GuideProxyFailure("response-too-large", 200, Error::New("x")), 502},
      {"mint", auth::TokenExchangeError(Error::New("refused")), 502},
      {"deadline", base::ContextDeadlineExceeded(), 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appPlatformReadErrorStatus(c.err), c.want);
  }
}

// The single read for a resource with no answers of its own, through the read gate.
class GuideReadTest : public routetest::RouteTest {
 protected:
  static void ReadGuide(App& app, ResponseWriter& w, const Request& r) {
    handleAppPlatformRead(app, w, r, "interactiveguides", r.QueryValue("name"), 1024);
  }
  // Faults are matched by method and path, so this must spell the path just as the client requests
  // it, group and namespace included.
  std::string GuidePath(std::string_view name) {
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() +
           "/interactiveguides/" + std::string(name);
  }
};

TEST_F(GuideReadTest, AnswersAndResultLog) {
  // The spec is seeded with spaces around a colon; the expected body is the stored object's own
  // encoding plus a newline, not this text.
  Seed("interactiveguides", R"({"apiVersion":")" + up().app_group() +
                                R"(/v1alpha1","kind":"InteractiveGuide",)"
                                R"("metadata":{"name":"g1"},"spec":{"id" : "g1"}})");
  // Neither name is seeded: the injected faults supply their answers, while "g2" has no fault and
  // gets its 404 because it is absent.
  up().resource_api().InjectFault({"GET", GuidePath("g405")}, 1, {.status = 405});
  up().resource_api().InjectFault({"GET", GuidePath("g500")}, 1, {.status = 500, .body = "busy"});
  const std::string diag404 =
      R"({"stage":"app-platform","resource":"interactiveguides","operation":"get",)"
      R"("outcome":"error","reason":"http-error","upstreamStatus":404,"cacheAgeMs":0})";
  struct Case {
    const char* name;
    const char* target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"stored", "/x?name=g1", 200, Stored("interactiveguides", "g1")->Encode() + "\n"},
      // No "never configured" answer and no "settings-upstream-unavailable" outside settings.
      {"absent", "/x?name=g2&absence=explicit", 404,
       R"({"error":"app platform read failed","diagnostics":)" + diag404 + "}\n"},
      {"not served", "/x?name=g405", 405,
       R"({"error":"app platform read failed","diagnostics":{"stage":"app-platform",)"
       R"("resource":"interactiveguides","operation":"get","outcome":"error",)"
       R"("reason":"http-error","upstreamStatus":405,"cacheAgeMs":0}})"
       "\n"},
      {"a retry that fails", "/x?name=g500&attempt=3", 500,
       R"({"error":"app platform read failed","diagnostics":{"stage":"app-platform",)"
       R"("resource":"interactiveguides","operation":"get","outcome":"error",)"
       R"("reason":"http-error","upstreamStatus":500,"cacheAgeMs":0}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routetest::RouteAnswer a = CallHandler(ReadGuide, "GET", c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    EXPECT_EQ(a.body, c.body);
  }
  // An absent guide is worth a line (unlike absent settings); a resource not served is not.
  std::vector<base::Json> lines = LogEntries("Stridewell proxy operation failed");
  // Of the four reads, the stored one and the 405 leave no line, so the 404 comes first and the
  // 500 second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].StringAt("event"), "stridewell_proxy_failure");
  EXPECT_EQ(lines[0].Find("upstream_status")->text(), "404");
  // The request had no "attempt", which reads as 1, and a first try is logged without the member;
  // with "attempt=3" the line carries 3 and a different event name.
  EXPECT_EQ(lines[0].Find("attempt"), nullptr);
  EXPECT_EQ(lines[1].StringAt("event"), "stridewell_proxy_retry_failure");
  EXPECT_EQ(lines[1].Find("upstream_status")->text(), "500");
  EXPECT_EQ(lines[1].Find("attempt")->text(), "3");
  EXPECT_EQ(lines[1].StringAt("resource"), "interactiveguides");
}

}  // namespace
}  // namespace plugin
