/*
 * A fake minter with a canned answer drives `mintAccessToken` down both paths: a failure, checked
 * for its text, causes and typed detail, and then a success.
 */
#include "pkg/plugin/auth/minter.h"

#include <gtest/gtest.h>

namespace plugin::auth {
namespace {

class FakeMinter final : public accessTokenMinter {
 public:
  explicit FakeMinter(base::Result<std::string> answer) : answer_(std::move(answer)) {}
  base::Result<std::string> Mint(const base::Context&, std::string_view,
                                 std::string_view) const override {
    // Context, namespace and ID token are ignored, so each result below depends on the canned
    // answer alone.
    return answer_;
  }

 private:
  base::Result<std::string> answer_;
};

TEST(MinterTest, FailuresUnwrapToTheSentinelAndTheCause) {
  // The cause itself wraps a deadline error, so the checks below must reach through several
  // levels.
  const base::Error cause =
      base::Errorf("invalid exchange response: {}", base::ContextDeadlineExceeded());
  base::Result<std::string> got = mintAccessToken(base::Context(), FakeMinter(cause), "ns", "id");
  ASSERT_FALSE(got.ok());
  // One more wrap on the outside shows that lookups still work after a caller adds its own prefix.
  const base::Error err = got.error().Wrap("app platform list");
  EXPECT_EQ(err.Message(),
            "app platform list: mint access token: invalid exchange response: context deadline "
            "exceeded");
  EXPECT_TRUE(base::Is(err, ErrMintAccessToken()));
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_TRUE(base::Is(err, base::ContextDeadlineExceeded()));
  const auto* detail = base::As<tokenExchangeError>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->err.SameAs(cause));

  base::Result<std::string> ok =
      mintAccessToken(base::Context(), FakeMinter(std::string("tok")), "ns", "id");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "tok");
}

}  // namespace
}  // namespace plugin::auth
