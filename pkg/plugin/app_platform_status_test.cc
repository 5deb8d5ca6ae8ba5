/*
 * Feeds literal bodies to the status reader and checks what comes back. A table covers which
 * bodies count as a status and how the optional members fall back, and a separate full body covers
 * the texts the table does not compare.
 */
#include "pkg/plugin/app_platform_status.h"

#include <gtest/gtest.h>

namespace plugin {
namespace {

TEST(ReadAppPlatformStatusTest, ReadsTheMembersAndTellsCausesApart) {
  // The defaults describe a bare status, so a row states just what differs from it: "code not an
  // integer" gives 404.0 and a numeric reason, and expects neither to be kept.
  struct Case {
    const char* name;
    const char* body;
    bool is_status;
    const char* reason = "";
    std::optional<int64_t> code = std::nullopt;
    bool details = false;
    bool has_causes = false;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"not JSON", "<html>", false},
      {"an array", R"([{"kind":"Status"}])", false},
      {"another kind", R"({"kind":"Table","reason":"NotFound"})", false},
      {"kind not a string", R"({"kind":1})", false},
      {"bare", R"({"kind":"Status"})", true},
      {"full, no causes",
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404,)"
       R"("details":{"group":"g","kind":"k","name":"n"}})",
       true, "NotFound", 404, true, false},
      {"null causes", R"({"kind":"Status","details":{"causes":null}})", true, "", {}, true, false},
      {"empty causes", R"({"kind":"Status","details":{"causes":[]}})", true, "", {}, true, false},
      {"one cause",
       R"({"kind":"Status","reason":"Invalid","details":{"causes":[{}]}})",
       true,
       "Invalid",
       {},
       true,
       true},
      {"causes not a list",
       R"({"kind":"Status","details":{"causes":"x"}})",
       true,
       "",
       {},
       true,
       true},
      {"code not an integer", R"({"kind":"Status","code":404.0,"reason":7})", true},
      {"details not an object", R"({"kind":"Status","details":[]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<appPlatformStatus> st = ReadAppPlatformStatus(c.body);
    // A mismatch stops the test here, since what follows reads through the optional; a body
    // rightly refused has nothing more to compare.
    ASSERT_EQ(st.has_value(), c.is_status);
    if (!st) continue;
    EXPECT_EQ(st->reason, c.reason);
    EXPECT_EQ(st->code, c.code);
    ASSERT_EQ(st->details.has_value(), c.details);
    if (st->details) {
      EXPECT_EQ(st->details->has_causes, c.has_causes);
    }
  }
  std::optional<appPlatformStatus> full = ReadAppPlatformStatus(
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","details":{"group":"g","kind":"k",)"
      R"("name":"n"}})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->api_version, "v1");
  EXPECT_EQ(full->status, "Failure");
  // `details` is read without a check: an object was given, and the table's "full, no causes" row
  // asserts that it is kept.
  EXPECT_EQ(full->details->group, "g");
  EXPECT_EQ(full->details->kind, "k");
  EXPECT_EQ(full->details->name, "n");
}

}  // namespace
}  // namespace plugin
