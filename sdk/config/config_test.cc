/*
 * Exercises the configuration readers, the comparison of two records, the context functions and
 * the process-wide toggles. Tests that depend on the environment set it through ScopedEnv, which
 * puts the earlier state back when its scope ends, so cases don't leak into each other. Most tests
 * walk a table of named cases, and SCOPED_TRACE adds the name to a failure. The process toggles
 * are cached for the life of the binary, so their test relies on making the first read.
 */
#include "sdk/config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace sdk::config {
namespace {

// Sets or unsets an environment variable for one scope and restores the previous state.
using M = std::map<std::string, std::string>;

// Lets a case write the map as a braced list, as in Cfg({{"key", "value"}}).
NorvaleCfg Cfg(M m) { return NorvaleCfg(std::move(m)); }

// Saves the variable in the constructor and restores it in the destructor, so nested instances for
// one name must end in reverse order, as local variables do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may not survive the setenv or
    // unsetenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      // The final 1 asks setenv to overwrite an existing value; with 0 the old one would stay.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Empty when the variable was unset, which the destructor must keep apart from set to the empty
  // text.
  std::optional<std::string> old_;
};

TEST(NorvaleCfgTest, AppURLPrefersKeyAndFallsBackToEnvironmentOnlyWhenAbsent) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> cfg;
    std::optional<std::string> env;
    std::optional<std::string> want;  // nullopt: the not-set error
  };
  // The second and fourth rows mark the boundary: an empty value under the key is an answer, while
  // an empty environment variable counts as not set.
  const Case cases[] = {
      {"key wins over environment",
       {{"QZ_APP_URL", "https://a.example/"}},
       "https://env/",
       "https://a.example/"},
      {"present but empty key gives empty text", {{"QZ_APP_URL", ""}}, "https://env/", ""},
      {"absent key uses environment", {}, "https://env/", "https://env/"},
      {"absent key and empty environment", {}, "", std::nullopt},
      {"absent key and unset environment", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so each case starts from the original environment.
    ScopedEnv env("QZ_APP_URL", c.env);
    base::Result<std::string> got = NorvaleCfg(c.cfg).AppURL();
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(),
                "app URL not set in config. A more recent version of Norvale may be required");
    }
  }
}

TEST(NorvaleCfgTest, FeatureTogglesAreSplitOnCommasWithoutTrimming) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::set<std::string, std::less<>> want;
  };
  const Case cases[] = {
      {"two toggles", "a,b", {"a", "b"}},
      {"blank after comma is kept", "a, b", {"a", " b"}},
      {"empty value", "", {}},
      {"missing key", std::nullopt, {}},
      {"single toggle", "ttlPluginInstanceManager", {"ttlPluginInstanceManager"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> m;
    // A missing key and an empty value are set up differently here, yet both must give the empty
    // set.
    if (c.value) m["QZ_INSTANCE_FEATURE_TOGGLES_ENABLE"] = *c.value;
    FeatureToggles t = NorvaleCfg(m).FeatureToggles();
    EXPECT_EQ(t.Enabled(), c.want);
  }
  FeatureToggles spaced = Cfg({{"QZ_INSTANCE_FEATURE_TOGGLES_ENABLE", "a, b"}}).FeatureToggles();
  EXPECT_TRUE(spaced.IsEnabled(" b"));
  // The blank is part of the name, so the trimmed form is not found.
  EXPECT_FALSE(spaced.IsEnabled("b"));
}

TEST(NorvaleCfgTest, EqualAndDiff) {
  struct Case {
    const char* name;
    std::optional<M> a;
    std::optional<M> b;
    bool equal;
    // Written in sorted order because the result is sorted before the comparison; Diff promises no
    // order.
    std::vector<std::string> diff;  // sorted
  };
  // "absent against empty" is the case where the two functions part: the records are unequal, yet
  // no key differs. "extra key with empty value" shows that an empty value is not the same as no
  // key.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, true, {}},
      {"one absent", M{{"x", "1"}, {"y", "2"}}, std::nullopt, false, {"x", "y"}},
      {"other absent", std::nullopt, M{{"x", "1"}}, false, {"x"}},
      {"absent against empty", std::nullopt, M{}, false, {}},
      {"same", M{{"x", "1"}, {"y", "2"}}, M{{"y", "2"}, {"x", "1"}}, true, {}},
      {"extra key with empty value", M{{"x", "1"}}, M{{"x", "1"}, {"e", ""}}, false, {"e"}},
      {"changed value", M{{"x", "1"}, {"y", "2"}}, M{{"x", "1"}, {"y", "3"}}, false, {"y"}},
      {"disjoint",
       M{{"a", "1"}, {"c", "1"}},
       M{{"b", "1"}, {"d", "1"}},
       false,
       {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional becomes a null pointer below, which is how an absent record is passed.
    std::optional<NorvaleCfg> a, b;
    if (c.a) a.emplace(*c.a);
    if (c.b) b.emplace(*c.b);
    const NorvaleCfg* pa = a ? &*a : nullptr;
    const NorvaleCfg* pb = b ? &*b : nullptr;
    EXPECT_EQ(NorvaleCfg::Equal(pa, pb), c.equal);
    EXPECT_EQ(NorvaleCfg::Equal(pb, pa), c.equal);
    // Diff must give the same keys whichever record comes first, so each pair is tried both ways
    // round.
    for (auto [x, y] : {std::pair{pa, pb}, std::pair{pb, pa}}) {
      std::vector<std::string> d = NorvaleCfg::Diff(x, y);
      std::sort(d.begin(), d.end());
      EXPECT_EQ(d, c.diff);
    }
  }
}

// Reads one record in which each value is valid, then collects the errors of missing and malformed
// ones. The good values include a minus sign, a plus sign and the largest signed 64-bit number.
TEST(NorvaleCfgTest, NumericAndTextReaders) {
  NorvaleCfg good(M{{"QZ_CONCURRENT_QUERY_COUNT", "-7"},
                    {"QZ_SQL_MAX_OPEN_CONNS_DEFAULT", "100"},
                    {"QZ_SQL_MAX_IDLE_CONNS_DEFAULT", "+10"},
                    {"QZ_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "14400"},
                    {"QZ_SQL_ROW_LIMIT", "1000000"},
                    {"QZ_USER_FACING_DEFAULT_ERROR", "try again"},
                    {"QZ_RESPONSE_LIMIT", "9223372036854775807"},
                    {"QZ_PLUGIN_APP_CLIENT_SECRET", "s3"}});
  ASSERT_TRUE(good.ConcurrentQueryCount().ok());
  EXPECT_EQ(*good.ConcurrentQueryCount(), -7);
  base::Result<SQLConfig> sql = good.SQL();
  ASSERT_TRUE(sql.ok()) << sql.error().Message();
  EXPECT_EQ(sql->max_open_conns_default, 100);
  EXPECT_EQ(sql->max_idle_conns_default, 10);
  EXPECT_EQ(sql->max_conn_lifetime_seconds_default, 14400);
  EXPECT_EQ(sql->row_limit, 1000000);
  EXPECT_EQ(*good.UserFacingDefaultError(), "try again");
  EXPECT_EQ(good.ResponseLimit(), INT64_MAX);
  EXPECT_EQ(*good.PluginAppClientSecret(), "s3");

  // Only the row limit is bad, and it is read last, so its error shows that the three keys before
  // it were accepted.
  const M all_sql = {{"QZ_SQL_MAX_OPEN_CONNS_DEFAULT", "1"},
                     {"QZ_SQL_MAX_IDLE_CONNS_DEFAULT", "1"},
                     {"QZ_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "1"},
                     {"QZ_SQL_ROW_LIMIT", "many"}};
  // Two keys are now wrong: the first is malformed and the second is absent. Reading stops at the
  // first, so the absent key is not reported.
  M idle_missing = all_sql;
  idle_missing.erase("QZ_SQL_MAX_IDLE_CONNS_DEFAULT");
  idle_missing["QZ_SQL_MAX_OPEN_CONNS_DEFAULT"] = "1.5";  // read first, so its error wins
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  };
  const NorvaleCfg empty;
  // The errors are taken while the table is built, so the loop only has to compare messages.
  const Case cases[] = {
      {"query count missing", empty.ConcurrentQueryCount().error(),
       "ConcurrentQueryCount not set in config"},
      {"query count not a number",
       Cfg({{"QZ_CONCURRENT_QUERY_COUNT", "4x"}}).ConcurrentQueryCount().error(),
       "ConcurrentQueryCount cannot be converted to integer"},
      {"query count with blank",
       Cfg({{"QZ_CONCURRENT_QUERY_COUNT", " 4"}}).ConcurrentQueryCount().error(),
       "ConcurrentQueryCount cannot be converted to integer"},
      {"first SQL key missing", empty.SQL().error(),
       "SQLDatasourceMaxOpenConnsDefault not set in config"},
      {"earlier invalid SQL key wins", Cfg(idle_missing).SQL().error(),
       "SQLDatasourceMaxOpenConnsDefault in config is not a valid integer"},
      {"row limit invalid", Cfg(all_sql).SQL().error(),
       "RowLimit in config is not a valid integer"},
      {"user facing error missing", empty.UserFacingDefaultError().error(),
       "UserFacingDefaultError not set in config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
  }
  EXPECT_EQ(empty.ResponseLimit(), 0);
  EXPECT_EQ(Cfg({{"QZ_RESPONSE_LIMIT", "ten"}}).ResponseLimit(), 0);
  // This value is above the signed 64-bit maximum, so parsing fails and the limit becomes 0 rather
  // than being clamped.
  EXPECT_EQ(Cfg({{"QZ_RESPONSE_LIMIT", "99999999999999999999"}}).ResponseLimit(), 0);
}

TEST(NorvaleCfgTest, PluginAppClientSecretFallsBackToEnvironment) {
  {
    // Confined to the inner block so that the variable is restored before the next ScopedEnv saves
    // and clears it.
    ScopedEnv env("QZ_PLUGIN_APP_CLIENT_SECRET", "from-env");
    EXPECT_EQ(*NorvaleCfg().PluginAppClientSecret(), "from-env");
    // The variable still holds "from-env" here, so the empty result proves that the present key
    // wins.
    EXPECT_EQ(*Cfg({{"QZ_PLUGIN_APP_CLIENT_SECRET", ""}}).PluginAppClientSecret(), "");
  }
  // Cleared explicitly, so the not-set error doesn't depend on the environment the test was
  // started in.
  ScopedEnv env("QZ_PLUGIN_APP_CLIENT_SECRET", std::nullopt);
  base::Result<std::string> missing = NorvaleCfg().PluginAppClientSecret();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "PluginAppClientSecret not set in config");
}

TEST(NorvaleCfgTest, ContextCarriesConfigAndDefaultsToEmpty) {
  base::Context bg = base::Context::Background();
  EXPECT_TRUE(NorvaleConfigFromContext(bg).Config().empty());
  auto cfg = std::make_shared<const NorvaleCfg>(
      std::map<std::string, std::string>{{"QZ_APP_URL", "https://h/"}});
  base::Context ctx = WithNorvaleConfig(bg, cfg);
  // Comparing addresses shows that the context hands out the shared record itself and not a copy.
  EXPECT_EQ(&NorvaleConfigFromContext(ctx), cfg.get());
  EXPECT_EQ(NorvaleConfigFromContext(ctx).Get("QZ_APP_URL"), "https://h/");
  EXPECT_EQ(NorvaleConfigFromContext(ctx).Get("missing"), "");
  // The null record is put on top of a context that already carries one; the result is empty, so
  // the inner value hides the outer one instead of falling through to it.
  EXPECT_TRUE(NorvaleConfigFromContext(WithNorvaleConfig(ctx, nullptr)).Config().empty());
}

TEST(ProcessFeatureTogglesTest, ReadsTheEnvironmentOnce) {
  // Nothing else in this binary reads the process toggles, so this is the first read.
  ScopedEnv before("QZ_INSTANCE_FEATURE_TOGGLES_ENABLE", "x,y");
  // This call fills the cache from "x,y"; the checks after the next change must still see those
  // toggles.
  EXPECT_EQ(ProcessFeatureToggles().Enabled(), (std::set<std::string, std::less<>>{"x", "y"}));
  // Destroyed before `before`, so the variable first returns to "x,y" and then to its original
  // state.
  ScopedEnv after("QZ_INSTANCE_FEATURE_TOGGLES_ENABLE", "z");
  EXPECT_FALSE(ProcessFeatureToggles().IsEnabled("z"));
  EXPECT_TRUE(ProcessFeatureToggles().IsEnabled("x"));
}

}  // namespace
}  // namespace sdk::config
