#include "pkg/plugin/stridewell_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/http_client.h"
#include "pkg/plugin/auth/minter.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/settings.h"

namespace plugin {
namespace {

using base::Error;

// The resource API's answer for a settings object that was never stored, with `details`
// members after "group" (of the app) and the rest of the object as given.
std::string NotFoundBody(const std::string& details_tail, const std::string& head = {}) {
  return R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)" + head +
         R"("message":"stridewellsettings \"default\" not found","reason":"NotFound",)"
         R"("details":{"name":"default","group":")" +
         AppGroup() + R"(","kind":"stridewellsettings")" + details_tail + R"(},"code":404})";
}

TEST(IsSettingsNotConfiguredTest, OnlyTheExactStatusObject) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const std::string ok = NotFoundBody("");
  std::string other_kind = ok;
  other_kind.replace(other_kind.find(R"("kind":"stridewellsettings")"),
                     std::string(R"("kind":"stridewellsettings")").size(),
                     R"("kind":"completionrecords")");
  std::string other_name = ok;
  other_name.replace(other_name.find(R"("name":"default")"), 16, R"("name":"second")");
  std::string other_group = ok;
  other_group.replace(other_group.find(AppGroup()), AppGroup().size(), "other.example");
  std::string code_text = ok;
  code_text.replace(code_text.find(R"("code":404)"), 10, R"("code":"404")");
  const Case cases[] = {
      {"never stored", AppPlatformUpstreamError(404, "", "m", ok), true},
      {"empty causes", AppPlatformUpstreamError(404, "", "m", NotFoundBody(R"(,"causes":[])")),
       true},
      {"with causes",
       AppPlatformUpstreamError(
           404, "", "m", NotFoundBody(R"(,"causes":[{"field":"x","reason":"FieldValueInvalid"}])")),
       false},
      {"resource type not served", AppPlatformUpstreamError(404, "", "m", other_kind), false},
      {"other name", AppPlatformUpstreamError(404, "", "m", other_name), false},
      {"other group", AppPlatformUpstreamError(404, "", "m", other_group), false},
      {"code as text", AppPlatformUpstreamError(404, "", "m", code_text), false},
      {"other status", AppPlatformUpstreamError(403, "", "m", ok), false},
      {"no body kept", AppPlatformUpstreamError(404, "", "m"), false},
      {"not json", AppPlatformUpstreamError(404, "", "m", "404 page not found"), false},
      {"not upstream", Error::New(ok), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSettingsNotConfigured(c.err), c.want);
  }
}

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
    r.raw_query = c.query;
    r.query = sdk::httpadapter::ParseQuery(c.query).values;
    EXPECT_EQ(readAttempt(r), c.want);
  }
}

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

}  // namespace
}  // namespace plugin
