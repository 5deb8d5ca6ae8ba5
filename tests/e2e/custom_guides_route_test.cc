// The custom-guide routes end to end: the real executable behind the host emulator, the
// catalogue's answers byte for byte, the decode warnings and their cap on the plugin's standard
// error, and guide names refused before the plugin asks anyone anything. The full failure
// tables run in-process, beside the routes (pkg/plugin/custom_guides_routes_test.cc).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Checks the custom-guide catalogue and single-guide routes against guides seeded as raw JSON or
// pages injected at the fake resource API. Answers are compared as whole text, with only the
// changing asOf time cut out, so key order and the closing newline are part of what is tested.
// Warnings are read from the plugin's log, which fills while a test runs, so Lines polls until
// enough of them have come. Recorded requests show when the plugin stopped asking, or that it did
// not ask at all.
constexpr char kRepository[] = "/custom-guide-repository";

class CustomGuidesRouteTest : public PluginTest {
 protected:
  std::string GuidesPath() {
    return "/apis/" + up().app_group() + "/v1alpha1/namespaces/" + up().namespace_() +
           "/interactiveguides";
  }
  // The spec is pasted in as it is, so a test can seed fields of the wrong type. The name is not
  // escaped and must be plain.
  void SeedGuide(const std::string& name, const std::string& spec) {
    Seed("interactiveguides", R"({"apiVersion":")" + up().app_group() +
                                  R"(/v1alpha1","kind":"InteractiveGuide","metadata":{"name":")" +
                                  name + R"("},"spec":)" + spec + "}");
  }
  // The pattern takes in the closing brace and the replacement puts it back, so asOf must be the
  // last key. A body without it comes back unchanged and fails the check.
  static std::string WithoutAsOf(const std::string& body) {
    static const std::regex as_of(R"(,"asOf":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})");
    std::string out = std::regex_replace(body, as_of, "}");
    EXPECT_NE(out, body) << "no asOf in " << body;
    return out;
  }
  // The plugin's lines with `message`, once `count` of them have come (or after 10 s).
  std::vector<base::Json> Lines(std::string_view message, size_t count) {
    std::vector<base::Json> out;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      out.clear();
      for (base::Json& j : LogEntries()) {
        if (j.StringAt("@message") == message) out.push_back(std::move(j));
      }
      // On a timeout the lines found so far are returned, so the size tells whether enough came;
      // there may also be more than `count`.
      if (out.size() >= count || std::chrono::steady_clock::now() > give_up) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(CustomGuidesRouteTest, CatalogueWithStatsVariantsAndCappedWarnings) {
  // These counts lack finalCompletablePosition. Guide "a" adds it and keeps its stats; "b" does
  // not, so its stats are dropped and a warning is logged.
  const std::string counts = R"("blockCount":4,"sectionCount":2,"completableBlockCount":3)";
  SeedGuide("a", R"({"id":"a","status":"published","manifest":{"type":"path",)"
                 R"("milestones":["x","y"],"stats":{"version":0,)" +
                     counts + R"(,"finalCompletablePosition":3}}})");
  SeedGuide("b", R"({"id":"b","manifest":{"type":"guide","stats":{"version":1,)" + counts + "}}}");
  // Twelve items whose title is not a text: listed, warned about, ten lines at most.
  for (int i = 0; i < 12; ++i) {
    // Numbers from 10 to 21 have two digits each, so c10 to c21 sort as text in the order the loop
    // makes them; c2 would land after c10.
    SeedGuide("c" + std::to_string(i + 10),
              R"({"id":"c)" + std::to_string(i + 10) + R"(","title":1})");
  }
  devhost::ResourceAnswer a = Call("GET", kRepository);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  std::string want = R"({"capability":{"available":true},"guides":[)"
                     R"({"id":"a","status":"published","manifest":{"type":"path",)"
                     R"("milestones":["x","y"],"stats":{"version":0,)" +
                     counts +
                     R"(,"finalCompletablePosition":3}}},)"
                     R"({"id":"b","manifest":{"type":"guide"}})";
  for (int i = 0; i < 12; ++i) want += R"(,{"id":"c)" + std::to_string(i + 10) + R"("})";
  EXPECT_EQ(WithoutAsOf(a.body), want + "]}\n");

  const std::vector<base::Json> suppressed =
      Lines("custom guide repository: further decode warnings suppressed", 1);
  ASSERT_EQ(suppressed.size(), 1u);
  // One dropped stats block plus twelve bad titles make 13 warnings, of which 10 are logged.
  EXPECT_EQ(suppressed[0].Find("warnings")->text(), "13");
  EXPECT_EQ(suppressed[0].Find("logged")->text(), "10");
  const std::vector<base::Json> stats =
      Lines("custom guide repository: incomplete manifest stats dropped", 1);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].StringAt("id"), "b");
  EXPECT_EQ(stats[0].StringAt("namespace"), up().namespace_());
  // The stats warning takes one of the ten logged lines, which leaves nine for the titles.
  EXPECT_EQ(Lines("custom guide repository: spec did not fully decode", 9).size(), 9u);
}

TEST_F(CustomGuidesRouteTest, RepositoryFailuresByteForByte) {
  const std::string diagnostic =
      R"({"stage":"app-platform","resource":"interactiveguides","operation":"list",)"
      R"("outcome":"error","reason":"http-error","upstreamStatus":%d,"cacheAgeMs":0})";
  auto with = [&](int status) {
    return std::regex_replace(diagnostic, std::regex("%d"), std::to_string(status));
  };
  up().resource_api().InjectFault({"GET", GuidesPath()}, 1, {.status = 404, .body = "{}"});
  devhost::ResourceAnswer terminal = Call("GET", kRepository);
  EXPECT_EQ(terminal.status, 200);
  EXPECT_EQ(terminal.body, R"({"diagnostics":)" + with(404) +
                               R"(,"capability":{"available":false,"reason":"upstream-404"},)"
                               R"("guides":[]})"
                               "\n");

  // The upstream asks for 5 seconds, but the client is told 30: the plugin sends its own value.
  up().resource_api().InjectFault({"GET", GuidesPath()}, 1,
                                  {.status = 500, .body = "busy", .retry_after = "5"});
  devhost::ResourceAnswer transient = Call("GET", kRepository);
  EXPECT_EQ(transient.status, 503);
  EXPECT_EQ(transient.Header("Retry-After"), "30");
  EXPECT_EQ(transient.body, R"({"diagnostics":)" + with(500) +
                                R"(,"error":"custom-guide-repository-unavailable"})"
                                "\n");
  EXPECT_EQ(Lines("custom guide catalogue unavailable (transient)", 1)[0].StringAt("reason"),
            "http-error");

  devhost::ResourceAnswer post = Call("POST", kRepository);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method not allowed\n");
}

TEST_F(CustomGuidesRouteTest, RepeatedContinueTokenEndsTheDrain) {
  // Each injected page offers the token "same". The second page repeats what the first one gave
  // and so ends the drain: two requests are made although five answers are ready.
  up().resource_api().InjectFault(
      {"GET", GuidesPath()}, 5,
      {.status = 200,
       .body = R"({"metadata":{"continue":"same"},"items":[{"spec":{"id":"loop"}}]})"});
  devhost::ResourceAnswer a = Call("GET", kRepository);
  EXPECT_EQ(a.status, 200);
  // The item from the repeating page is kept, and equal ids are not merged, so "loop" appears
  // twice.
  EXPECT_EQ(WithoutAsOf(a.body),
            R"({"capability":{"available":true},"guides":[{"id":"loop"},{"id":"loop"}]})"
            "\n");
  EXPECT_EQ(up().resource_api().RequestsTo("GET", GuidesPath()).size(), 2u);
  const std::vector<base::Json> warned =
      Lines("custom guide catalogue LIST truncated at aggregate budget", 1);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].StringAt("cause"), "repeated-continue-token");
  up().resource_api().ClearFaults();
}

TEST_F(CustomGuidesRouteTest, InvalidNamesAreRefusedWithoutAnyUpstreamCall) {
  SeedGuide("my-guide", R"({"id":"my-guide"})");
  devhost::CallOptions no_token;
  no_token.id_token = "";
  // Names are judged after percent-decoding: slash, backslash, percent sign, tab and the control
  // character U+0085 are refused, as are a missing name and the dot names. In the last query the
  // first of two names decides, although the second one exists.
  for (const char* query : {"", "?name=.", "?name=..", "?name=a%2Fb", "?name=a%5Cb", "?name=a%25b",
                            "?name=a%09b", "?name=%C2%85", "?name=..&name=my-guide"}) {
    SCOPED_TRACE(query);
    devhost::ResourceAnswer a = Call("GET", std::string("/custom-guide") + query);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "{\"error\":\"invalid guide name\"}\n");
  }
  // Neither the wrong method nor the missing token matters here: the name is checked before both.
  EXPECT_EQ(Call("PUT", "/custom-guide?name=..", {}, no_token).status, 400);
  EXPECT_TRUE(up().resource_api().RequestsTo("", "/apis/").empty());
  EXPECT_TRUE(up().auth().RequestsTo("POST", "/v1/sign-access-token").empty());

  devhost::ResourceAnswer ok = Call("GET", "/custom-guide?name=my-guide");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, Stored("interactiveguides", "my-guide")->Encode() + "\n");
  EXPECT_EQ(up().resource_api().RequestsTo("", "/apis/").size(), 1u);
}

}  // namespace
}  // namespace e2e
