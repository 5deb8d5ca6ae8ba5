/*
 * Checks the URL functions against fixed input and output texts, mostly as tables whose rows run
 * through one loop each. Parsing comes first, with exact error messages for refused input, then
 * queries, cleaning, escaping and joining on plain strings. The last test ties these together by
 * parsing, printing, and changing a parsed URL in place. Each test builds its own values, so they
 * share no state and can run in any order.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace base::url {
namespace {

TEST(ParseURLTest, AcceptsReferencesAndAbsoluteURLs) {
  struct Case {
    const char* raw;
    std::string scheme, host, path, raw_query, fragment, opaque;
    // Defaulted so that rows may leave it out; "a?" sets it, because its query is as empty as that
    // of a URL without "?" and this flag alone tells them apart.
    bool force_query = false;
  };
  const Case cases[] = {
      {"completion-records/my?x=1", "", "", "completion-records/my", "x=1", "", ""},
      {"/api/plugins/p/resources/a%20b?q=%zz", "", "", "/api/plugins/p/resources/a b", "q=%zz", "",
       ""},  // the query is not decoded here
      {"http://Host.example:8080/p?q#fr%41g", "http", "Host.example:8080", "/p", "q", "frAg", ""},
      {"HTTPS://learning.norvale.net", "https", "learning.norvale.net", "", "", "", ""},
      {"//host/p", "", "host", "/p", "", "", ""},
      {"///p", "", "", "///p", "", "", ""},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "someone@example.com"},
      {"http://[::1]:9/x", "http", "[::1]:9", "/x", "", "", ""},
      {"http://h%C3%A9/", "http", "h\xC3\xA9", "/", "", "", ""},
      {"*", "", "", "*", "", "", ""},
      {"a?", "", "", "a", "", "", "", true},
      {"", "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Result<URL> u = ParseURL(c.raw);
    // An assertion, not an expectation: the lines below read through `u`, which holds no URL after
    // a failure. It ends the whole test, so later rows do not run.
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->force_query, c.force_query);
  }

  // Covers delimiters that also occur as data: "%40" must not end the userinfo, the colons inside
  // the brackets must not start the port, and the zone's "%25" decodes to a single "%".
  base::Result<URL> u = ParseURL("https://user:p%40ss@[fe80::1%25eth0]:443/");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->user, "user:p@ss");
  EXPECT_EQ(u->Hostname(), "fe80::1%eth0");
  EXPECT_EQ(u->Port(), "443");
  EXPECT_EQ(ParseURL("https://example.com:8443/x")->Hostname(), "example.com");
  EXPECT_EQ(ParseURL("https://example.com/x")->Port(), "");
}

TEST(ParseURLTest, RejectsWhatTheHostRejects) {
  struct Case {
    const char* raw;
    const char* message;
  };
  // In the raw strings `\x01` and `\x7f` are four visible characters, so the message must quote
  // control bytes in escaped form. "h%41" is well-formed hex yet refused, since a host may not
  // escape a plain ASCII letter, while the non-ASCII "h%C3%A9" is accepted above.
  const Case cases[] = {
      {"/a%zz", R"(parse "/a%zz": invalid URL escape "%zz")"},
      {"/a%2", R"(parse "/a%2": invalid URL escape "%2")"},
      {"/a\x01", R"(parse "/a\x01": net/url: invalid control character in URL)"},
      {"/a\x7f", R"(parse "/a\x7f": net/url: invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://u ser@h/", R"(parse "http://u ser@h/": net/url: invalid userinfo)"},
      {"/p#%zz", R"(parse "/p#%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Result<URL> u = ParseURL(c.raw);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Message(), c.message);
    EXPECT_TRUE(base::Is(u.error(), base::Code::kInvalidArgument));
  }
}

// The same kind of text means different things to the two parsers: ParseURL takes "//host/p" as
// host "host" and path "/p", whereas here "//health" stays whole as the path.
TEST(ParseURLTest, RequestTargetsNeverHaveAnAuthority) {
  base::Result<URL> u = ParseRequestTarget("//health?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host, "");
  EXPECT_EQ(u->path, "//health");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_FALSE(ParseRequestTarget("/bad%zz").ok());
}

TEST(ParseQueryTest, KeepsGoodPairsAndReportsTheFirstBadOne) {
  struct Case {
    const char* raw;
    QueryValues want;
    std::string error;
  };
  // Empty pieces between "&" are dropped, but "=v" counts as a pair with an empty name. In the
  // fourth row both `x` and `z` are malformed; the error names only "%zz", and `y` between them
  // survives.
  const Case cases[] = {
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"q=a+b%20c&empty=&flag", {{"q", {"a b c"}}, {"empty", {""}}, {"flag", {""}}}, ""},
      {"&&=v&", {{"", {"v"}}}, ""},
      {"x=%zz&y=1&z=%", {{"y", {"1"}}}, R"(invalid URL escape "%zz")"},
      {"a;b=1&c=2", {{"c", {"2"}}}, "invalid semicolon separator in query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    ParsedQuery q = ParseQuery(c.raw);
    EXPECT_EQ(q.values, c.want);
    EXPECT_EQ(q.error.Message(), c.error);
  }
}

TEST(PathTest, CleaningAndEscaping) {
  struct Case {
    const char* in;
    const char* clean;
  };
  // A ".." with nothing left to cancel is dropped in a rooted path but kept in a relative one: in
  // "abc/../../x" the first ".." removes "abc" and the second stays, giving "../x".
  const Case cases[] = {
      {"", "."},           {"/", "/"},           {"//health", "/health"}, {"/health/", "/health"},
      {"/a/./b/", "/a/b"}, {"/a/../b", "/b"},    {"/a/b/..", "/a"},       {"/../a", "/a"},
      {"/ab/..", "/"},     {"health", "health"}, {"a/../..", ".."},       {"abc/../../x", "../x"},
      {"a//b/", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
  }
  // The input counts as unescaped text, so a "%" becomes "%25" even where it could begin an
  // escape.
  EXPECT_EQ(EscapePath("/a b/\xC3\xBC?#%+:@"), "/a%20b/%C3%BC%3F%23%25+:@");
}

TEST(EscapeTest, SegmentsQueriesAndPathsEachKeepTheirOwnReservedBytes) {
  struct Case {
    // A std::string, unlike the other columns, because one row starts with a NUL byte, where a C
    // string would end.
    std::string in;
    const char* segment;
    const char* query;
    const char* path;
  };
  const Case cases[] = {
      {"aZ09-._~", "aZ09-._~", "aZ09-._~", "aZ09-._~"},
      {"a b", "a%20b", "a+b", "a%20b"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"/;,?", "%2F%3B%2C%3F", "%2F%3B%2C%3F", "/;,%3F"},
      {"#%!*'()", "%23%25%21%2A%27%28%29", "%23%25%21%2A%27%28%29", "%23%25%21%2A%27%28%29"},
      {"\xC3\xBC", "%C3%BC", "%C3%BC", "%C3%BC"},
      {std::string("\0\x7f", 2), "%00%7F", "%00%7F", "%00%7F"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.segment);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(EscapePath(c.in), c.path);
    // Each escaping comes back to the text it started from.
    EXPECT_EQ(PathUnescape(PathEscape(c.in)).value(), c.in);
    // Each escaping needs its own inverse: "+" stands for a space here, but PathEscape leaves a
    // "+" bare and PathUnescape must return it unchanged.
    EXPECT_EQ(QueryUnescape(QueryEscape(c.in)).value(), c.in);
  }
}

TEST(JoinTest, JoinsRootedKeepsTheTrailingSlashAndLeavesEscapes) {
  struct Case {
    const char* base;
    const char* elem;
    const char* joined;
  };
  // "%2F" is not a separator, so "/a%2Fb" remains one segment. "./x/." ends in a dot rather than a
  // slash, hence "/rel/x" without a trailing "/".
  const Case cases[] = {
      {"", "", "/"},
      {"", "health", "/health"},
      {"/", "/api/keys", "/api/keys"},
      {"/sub//", "api/keys", "/sub/api/keys"},
      {"/a/../sub", "/x/", "/sub/x/"},
      {"/a", "../../..", "/"},
      {"/a%2Fb", "c%20d", "/a%2Fb/c%20d"},
      {"rel", "./x/.", "/rel/x"},
  };
  for (const Case& c : cases) {
    // The conversion to std::string makes "+" concatenate; two C strings cannot be added.
    SCOPED_TRACE(std::string(c.base) + " + " + c.elem);
    EXPECT_EQ(JoinPath(c.base, c.elem), c.joined);
  }
}

TEST(URLStringTest, WritesBackWhatWasParsed) {
  struct Case {
    const char* raw;
    const char* text;  // what String() gives after parsing `raw`
  };
  // "a%2Fb" survives only because the raw path is kept: the decoded path reads "/a/b/c d" and
  // could not tell that slash from a separator. "/just/a path" is not validly escaped as written,
  // so it is escaped on output.
  const Case cases[] = {
      {"HTTPS://stack:8443/a%2Fb/c%20d?x=1&y=%zz#fr%20ag",
       "https://stack:8443/a%2Fb/c%20d?x=1&y=%zz#fr%20ag"},
      {"http://u%40ser:p%3Ass@h/", "http://u%40ser:p%3Ass@h/"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://h/p?", "http://h/p?"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"/just/a path", "/just/a%20path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->String(), c.text);
  }

  // A path set in escaped form is unescaped beside it; a malformed one is refused.
  URL u = ParseURL("http://h/old").value();
  ASSERT_TRUE(u.SetEscapedPath("/n%20ew").ok());
  EXPECT_EQ(u.path, "/n ew");
  EXPECT_EQ(u.String(), "http://h/n%20ew");
  EXPECT_FALSE(u.SetEscapedPath("/bad%zz").ok());
  // A path changed without its raw form is escaped afresh.
  u.path = "/a b";
  // `raw_path` was not updated with `path` and no longer decodes to it, so it has to be ignored;
  // printing it regardless would bring back an outdated path.
  EXPECT_EQ(u.String(), "http://h/a%20b");
}

}  // namespace
}  // namespace base::url
