/*
 * Tests loading, the learning-host check and the process-wide initialisation, with variables
 * supplied from a map instead of the real environment. The loading tests work on values of their
 * own. InitSettingsTest changes state shared by the whole process and nothing here resets it, so
 * no successful InitSettings may come before it in the same process. The host test reads the
 * published list and expects the default hosts there.
 */
#include "pkg/plugin/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

namespace plugin {
namespace {

EnvLookup Env(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays usable after the arguments of Env are gone.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    // A missing name gives no value at all, while a name mapped to "" gives an empty one. The
    // loader treats both as a request for the default.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LoadSettingsTest, DefaultsAndDerivedNames) {
  base::Result<Settings> s = LoadSettings(Env({}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->app_group, "stridewellbackend.ext.norvale.com");
  EXPECT_EQ(s->app_group_version, "stridewellbackend.ext.norvale.com/v1alpha1");
  // Only the dots inside the group turn into hyphens; those after "aggregation" and before
  // "enabled" stay.
  EXPECT_EQ(s->aggregation_toggle, "aggregation.stridewellbackend-ext-norvale-com.enabled");
  EXPECT_EQ(s->token_exchange_url,
            "http://authapi.norvale-system.svc.cluster.local/v1/sign-access-token");
  EXPECT_EQ(s->auth_keys_url, "http://authapi.norvale-system.svc.cluster.local/v1/keys");
  EXPECT_EQ(s->package_repository_url, "https://learning.norvale.net/packages/repository.json");
  EXPECT_EQ(s->allowed_learning_hosts,
            (std::vector<std::string>{"learning.norvale.net", "learning-dev.norvale.net",
                                      "learning-ops.norvale.net"}));
  EXPECT_EQ(s->updated_timestamp_annotation, "norvale.app/updatedTimestamp");
  EXPECT_EQ(s->attempt_started_at_annotation, "stridewell.norvale.com/attempt-started-at");
  EXPECT_EQ(s->ca_file, "");
  EXPECT_EQ(s->catalogue_file, "");
}

TEST(LoadSettingsTest, OverridesAndMalformedValues) {
  // mkstemp writes the final name over the X characters, so this has to be a writable array, and
  // the table may use `ca` only after the call.
  char ca[] = "/tmp/settings_ca_XXXXXX";
  int fd = mkstemp(ca);
  ASSERT_GE(fd, 0);
  // An empty file is enough, since the loader only opens it.
  close(fd);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;  // empty: loads
  };
  // Each case sets a single variable and leaves the others at their defaults, so the expected
  // error can come only from that one. The texts are compared in full, including the variable's
  // name and the entry's position.
  const Case cases[] = {
      {"group", {{"STRIDEWELL_APP_GROUP", "learn.example.org"}}, ""},
      {"empty value takes the default", {{"STRIDEWELL_APP_GROUP", ""}}, ""},
      {"hosts with blanks", {{"STRIDEWELL_ALLOWED_LEARNING_HOSTS", " a.example , b.example"}}, ""},
      {"ca file", {{"STRIDEWELL_CA_FILE", ca}}, ""},
      {"catalogue file is read later", {{"STRIDEWELL_CATALOGUE_FILE", "/nonexistent/c.json"}}, ""},
      {"group with upper case",
       {{"STRIDEWELL_APP_GROUP", "Learn.example.org"}},
       R"(STRIDEWELL_APP_GROUP: "Learn.example.org" is not a valid DNS-style name)"},
      {"group with underscore",
       {{"STRIDEWELL_APP_GROUP", "learn_x.org"}},
       R"(STRIDEWELL_APP_GROUP: "learn_x.org" is not a valid DNS-style name)"},
      {"group with empty label",
       {{"STRIDEWELL_APP_GROUP", "learn..org"}},
       R"(STRIDEWELL_APP_GROUP: "learn..org" is not a valid DNS-style name)"},
      {"empty host entry",
       {{"STRIDEWELL_ALLOWED_LEARNING_HOSTS", "a.example,,b.example"}},
       "STRIDEWELL_ALLOWED_LEARNING_HOSTS: entry 2 is empty"},
      {"trailing comma",
       {{"STRIDEWELL_ALLOWED_LEARNING_HOSTS", "a.example,"}},
       "STRIDEWELL_ALLOWED_LEARNING_HOSTS: entry 2 is empty"},
      {"host with a port",
       {{"STRIDEWELL_ALLOWED_LEARNING_HOSTS", "a.example:443"}},
       R"(STRIDEWELL_ALLOWED_LEARNING_HOSTS: entry 1 ("a.example:443") is not a host name)"},
      {"url that does not parse",
       {{"STRIDEWELL_TOKEN_EXCHANGE_URL", "http://a b/x"}},
       R"(STRIDEWELL_TOKEN_EXCHANGE_URL: parse "http://a b/x": invalid character " " in host name)"},
      {"relative url",
       {{"STRIDEWELL_AUTH_KEYS_URL", "/v1/keys"}},
       R"(STRIDEWELL_AUTH_KEYS_URL: "/v1/keys" is not an absolute http or https URL)"},
      {"other scheme",
       {{"STRIDEWELL_PACKAGE_REPOSITORY_URL", "ftp://h/r.json"}},
       R"(STRIDEWELL_PACKAGE_REPOSITORY_URL: "ftp://h/r.json" is not an absolute http or https URL)"},
      {"annotation key",
       {{"STRIDEWELL_UPDATED_TIMESTAMP_ANNOTATION", "x/"}},
       R"(STRIDEWELL_UPDATED_TIMESTAMP_ANNOTATION: "x/" is not a valid annotation key)"},
      {"annotation prefix",
       {{"STRIDEWELL_ATTEMPT_STARTED_AT_ANNOTATION", "Bad_Prefix/name"}},
       R"(STRIDEWELL_ATTEMPT_STARTED_AT_ANNOTATION: "Bad_Prefix/name" is not a valid annotation key)"},
      {"missing ca file",
       {{"STRIDEWELL_CA_FILE", "/nonexistent/ca.pem"}},
       "STRIDEWELL_CA_FILE: cannot read /nonexistent/ca.pem: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Settings> s = LoadSettings(Env(c.env));
    // The good cases show only that loading succeeds. Some of the resulting values are checked
    // after the loop.
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.error);
      EXPECT_TRUE(base::Is(s.error(), base::Code::kInvalidArgument));
    }
  }
  // The file has to exist until the loop is done, because the "ca file" case opens it.
  unlink(ca);

  // Blanks around the hosts are trimmed, and both derived names follow the overridden group, not
  // the default one.
  base::Result<Settings> custom =
      LoadSettings(Env({{"STRIDEWELL_APP_GROUP", "learn.example.org"},
                        {"STRIDEWELL_ALLOWED_LEARNING_HOSTS", " a.example , b.example"}}));
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->aggregation_toggle, "aggregation.learn-example-org.enabled");
  EXPECT_EQ(custom->app_group_version, "learn.example.org/v1alpha1");
  EXPECT_EQ(custom->allowed_learning_hosts, (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(IsAllowedInteractiveLearningHostTest, SchemeAndExactHost) {
  struct Case {
    const char* url;
    bool want;
  };
  // An upper-case scheme passes because parsing lowers it, and port 8443 is removed before the
  // comparison. The "evil.example" cases hold an allowed name as the start of a longer host or in
  // the path, which a prefix or substring search would let through.
  const Case cases[] = {
      {"https://learning.norvale.net/packages/repository.json", true},
      {"HTTPS://learning-dev.norvale.net:8443/x", true},
      {"https://learning-ops.norvale.net", true},
      {"http://learning.norvale.net/x", false},
      {"https://Learning.norvale.net/x", false},  // host compared exactly
      {"https://learning.norvale.net.evil.example/x", false},
      {"https://evil.example/learning.norvale.net", false},
      {"https://learning.norvale.net%zz/", false},  // does not parse
      {"learning.norvale.net/x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isAllowedInteractiveLearningHost(c.url), c.want);
  }
}

TEST(InitSettingsTest, OnceAndOnlyWithGoodValues) {
  // The failing call has to come first: it shows that a refused value stores nothing and does not
  // use up the one initialisation.
  EXPECT_EQ(InitSettings(Env({{"STRIDEWELL_APP_GROUP", "Bad"}})).Message(),
            R"(STRIDEWELL_APP_GROUP: "Bad" is not a valid DNS-style name)");
  EXPECT_EQ(AppGroup(), "stridewellbackend.ext.norvale.com");  // unchanged: still the defaults

  // The assertion is fatal because the checks below depend on these values being published.
  ASSERT_TRUE(
      InitSettings(Env({{"STRIDEWELL_APP_GROUP", "learn.example.org"},
                        {"STRIDEWELL_ATTEMPT_STARTED_AT_ANNOTATION", "learn.example.org/a"}}))
          .ok());
  EXPECT_EQ(AppGroup(), "learn.example.org");
  EXPECT_EQ(AttemptStartedAtAnnotation(), "learn.example.org/a");
  // This variable is not in the map, so it has its default although others were overridden.
  EXPECT_EQ(UpdatedTimestampAnnotation(), "norvale.app/updatedTimestamp");
  EXPECT_EQ(AppGroupVersion(), "learn.example.org/v1alpha1");
  EXPECT_EQ(aggregationToggle(), "aggregation.learn-example-org.enabled");
  // The hosts were not overridden either, which leaves the three default entries.
  EXPECT_EQ(allowedLearningHosts().size(), 3u);

  // An empty map would load well by itself, so the failure comes from the settings being set
  // already. The group below is still that of the first success.
  EXPECT_FALSE(InitSettings(Env({})).ok());
  EXPECT_EQ(AppGroup(), "learn.example.org");
}

}  // namespace
}  // namespace plugin
