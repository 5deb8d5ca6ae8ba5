/*
 * Fixes the exact behaviour of the header, health status and metadata helpers, mostly through
 * small tables of inputs and wanted results. The header tests build maps that hold the same name
 * in several spellings, because map order then decides which entry is read or deleted first.
 * Upper-case letters sort before lower-case ones in these maps, and several expected values rest
 * on that. The resource request test is one sequence, where later checks depend on the earlier
 * sets and deletes.
 */
#include "sdk/backend/records.h"

#include <gtest/gtest.h>

namespace sdk::backend {
namespace {

using StringMap = std::map<std::string, std::string>;

TEST(CanonicalHeaderKeyTest, UsualFormOrUnchangedForNonTokens) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"x-custom-id", "X-Custom-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_custom_thing", "X_custom_thing"},
      {"http_x-custom", "Http_x-Custom"},
      {"-lead", "-Lead"},
      {"a--b", "A--B"},
      {"1a-2B", "1a-2b"},
      {"", ""},
      {"x custom", "x custom"},              // space is not a token character
      {"x-custom:", "x-custom:"},            // neither is a colon
      {"caf\xc3\xa9-au", "caf\xc3\xa9-au"},  // nor any byte above ASCII
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share one EXPECT line.
    SCOPED_TRACE(c.in);
    // The result is a std::string, so this compares text and not pointers.
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(CallResourceRequestHeadersTest, NamesKeptAsSentButFoundCanonically) {
  CallResourceRequest req;
  // Four entries make three canonical names. "x-empty" has no values, which separates a header
  // that is present but empty from a missing one.
  req.headers = {{"x-custom", {"lower"}},
                 {"X-CUSTOM", {"upper1", "upper2"}},
                 {"Accept", {"a/b"}},
                 {"x-empty", {}}};

  Headers all = req.GetHTTPHeaders();
  // Checked before the lookups below, because operator[] would add a missing name and change the
  // size.
  ASSERT_EQ(all.size(), 3u);
  // Entries that canonicalise alike are merged; here "X-CUSTOM" sorts before "x-custom".
  EXPECT_EQ(all["X-Custom"], (std::vector<std::string>{"upper1", "upper2", "lower"}));
  EXPECT_EQ(all["Accept"], (std::vector<std::string>{"a/b"}));
  // This would also hold for an absent name, which operator[] creates empty; the count of three
  // above is what shows the entry was kept.
  EXPECT_TRUE(all["X-Empty"].empty());
  EXPECT_EQ(req.GetHTTPHeader("x-CUSTOM"), "upper1");
  EXPECT_EQ(req.GetHTTPHeader("accept"), "a/b");
  EXPECT_EQ(req.GetHTTPHeader("x-empty"), "");
  EXPECT_EQ(req.GetHTTPHeader("missing"), "");

  // Set works on the exact name only, replacing its whole list.
  req.SetHTTPHeader("x-custom", "set");
  // Read straight from the map, because GetHTTPHeader would still answer "upper1" from "X-CUSTOM".
  EXPECT_EQ(req.headers["x-custom"], (std::vector<std::string>{"set"}));
  EXPECT_EQ(req.headers["X-CUSTOM"].size(), 2u);
  req.SetHTTPHeader("New-One", "v");
  EXPECT_EQ(req.GetHTTPHeader("new-one"), "v");

  // Delete removes only the first entry that matches canonically.
  req.DeleteHTTPHeader("X-Custom");
  EXPECT_EQ(req.headers.count("X-CUSTOM"), 0u);
  ASSERT_EQ(req.headers.count("x-custom"), 1u);
  // With "X-CUSTOM" gone, the lookup reaches the value set earlier under "x-custom".
  EXPECT_EQ(req.GetHTTPHeader("X-Custom"), "set");
  req.DeleteHTTPHeader("x-custom");
  EXPECT_EQ(req.GetHTTPHeader("X-Custom"), "");
  req.DeleteHTTPHeader("never-there");
  // Four entries at the start, plus "New-One", minus two deletions, leaves "Accept", "New-One" and
  // "x-empty".
  EXPECT_EQ(req.headers.size(), 3u);

  CallResourceRequest empty;
  empty.SetHTTPHeader("A", "1");
  EXPECT_EQ(empty.GetHTTPHeader("a"), "1");
}

TEST(StringMapHeadersTest, ReadingFollowsTheConvention) {
  // Five of the eight keys are headers; "Foo", "http_" and "HTTP_Upper" are not.
  const StringMap m = {
      {"http_X-Custom", "custom"}, {"Authorization", "Bearer t"},
      {"x-id-token", "id"},        {"cookie", "c=1"},
      {"Foo", "not a header"},     {"http_", "no name"},
      {"http_accept", "a/b"},      {"HTTP_Upper", "prefix is case-sensitive"},
  };
  Headers h = StringMapHTTPHeaders(m);
  // Comparing the whole map also proves that the three other keys left no entry behind.
  EXPECT_EQ(h, (Headers{{"X-Custom", {"custom"}},
                        {"Authorization", {"Bearer t"}},
                        {"X-Id-Token", {"id"}},
                        {"Cookie", {"c=1"}},
                        {"Accept", {"a/b"}}}));
  struct Case {
    const char* name;
    const char* want;
  };
  // The last row guards the empty name, which could otherwise match "Foo" and return "not a
  // header".
  const Case cases[] = {
      {"x-custom", "custom"},
      {"AUTHORIZATION", "Bearer t"},
      {"X-Id-Token", "id"},
      {"Cookie", "c=1"},
      {"Foo", ""},
      {"Upper", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetStringMapHTTPHeader(m, c.name), c.want);
  }
  EXPECT_TRUE(StringMapHTTPHeaders({}).empty());
}

TEST(StringMapHeadersTest, SetWritesPrefixedKeyAndDeleteRemovesFirstMatch) {
  StringMap m;
  SetStringMapHTTPHeader(m, "X-Trace", "1");
  // The raw map shows that the name is stored as given after the prefix.
  EXPECT_EQ(m, (StringMap{{"http_X-Trace", "1"}}));
  EXPECT_EQ(GetStringMapHTTPHeader(m, "x-trace"), "1");

  struct Case {
    const char* name;
    StringMap before;
    const char* del;
    StringMap after;
  };
  // In the third row both keys match "a", and "http_A" goes because it sorts first. The second row
  // matches through the plain name, without the prefix.
  const Case cases[] = {
      {"prefixed key", {{"http_X-Custom", "1"}, {"Foo", "2"}}, "x-custom", {{"Foo", "2"}}},
      {"plain authorization key", {{"authorization", "t"}}, "Authorization", {}},
      {"only the first of two matches", {{"http_A", "1"}, {"http_a", "2"}}, "a", {{"http_a", "2"}}},
      {"no match", {{"http_B", "1"}}, "a", {{"http_B", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deletion edits the map in place and the table is const, so each row works on a copy.
    StringMap got = c.before;
    DeleteStringMapHTTPHeader(got, c.del);
    EXPECT_EQ(got, c.after);
  }
}

TEST(HealthStatusTextTest, NamesAndNumbers) {
  EXPECT_EQ(HealthStatusText(HealthStatus::kUnknown), "UNKNOWN");
  EXPECT_EQ(HealthStatusText(HealthStatus::kOk), "OK");
  EXPECT_EQ(HealthStatusText(HealthStatus::kError), "ERROR");
  // The enum has int as its fixed underlying type, so casting a number without an enumerator is
  // well defined.
  EXPECT_EQ(HealthStatusText(static_cast<HealthStatus>(7)), "7");
  EXPECT_EQ(HealthStatusText(static_cast<HealthStatus>(-1)), "-1");
}

TEST(IncomingMetadataTest, GetReturnsAllValuesInOrderForAnyCaseOfTheKey) {
  IncomingMetadata md;
  md.entries.emplace("loggerparamsctxmetadata", "a:::1");
  // A different key inserted between the two equal ones, to show that it does not disturb their
  // order.
  md.entries.emplace("other", "x");
  md.entries.emplace("loggerparamsctxmetadata", "b:::2");
  EXPECT_EQ(md.Get("loggerParamsCtxMetadata"), (std::vector<std::string>{"a:::1", "b:::2"}));
  EXPECT_TRUE(md.Get("missing").empty());
}

}  // namespace
}  // namespace sdk::backend
