/*
 * Checks that a failure keeps its identity, kind, typed detail and text through Wrap, Errorf and
 * Join, and that empty errors stay successes. The first test runs one set of assertions over a
 * table built from the sentinel kGone and an upstream failure; the second covers empty input and
 * failures passed up through Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

struct UpstreamStatus final : ErrorDetail {
  explicit UpstreamStatus(int s) : http_status(s) {}
  int http_status;
};

const Error kGone = Error::Sentinel("gone", Code::kNotFound);

TEST(ErrorTest, IdentityKindAndDetailSurviveWrapping) {
  Error upstream =
      Error::New(Code::kUnavailable, "upstream 503", std::make_shared<UpstreamStatus>(503));
  struct Case {
    const char* name;
    Error err;
    bool is_gone;
    // Must be a kind found somewhere in the chain. For "joined" both kNotFound and kUnavailable
    // would match, since Is looks at each cause.
    Code kind;
    bool upstream;
    std::string message;
  };
  const Case cases[] = {
      {"leaf sentinel", kGone, true, Code::kNotFound, false, "gone"},
      {"wrapped twice", kGone.Wrap("load").Wrap("list"), true, Code::kNotFound, false,
       "list: load: gone"},
      {"errorf keeps cause", Errorf("app platform list: {}", upstream), false, Code::kUnavailable,
       true, "app platform list: upstream 503"},
      {"joined", Join({Errorf("a: {}", kGone), upstream}), true, Code::kNotFound, true,
       "a: gone\nupstream 503"},
      {"own kind over cause", Errorf(Code::kInternal, "x: {}", kGone), true, Code::kInternal, false,
       "x: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.err.ok());
    EXPECT_EQ(Is(c.err, kGone), c.is_gone);
    EXPECT_TRUE(Is(c.err, c.kind));
    EXPECT_FALSE(Is(c.err, Code::kPermissionDenied));
    EXPECT_EQ(As<UpstreamStatus>(c.err) != nullptr, c.upstream);
    EXPECT_EQ(c.err.Message(), c.message);
  }
  // A sentinel with the same text is a different error.
  EXPECT_FALSE(Is(Error::Sentinel("gone", Code::kNotFound), kGone));
}

TEST(ErrorTest, EmptyErrorsAndResults) {
  EXPECT_TRUE(Error().ok());
  EXPECT_TRUE(Error().Wrap("ctx").ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Error::New(Code::kInvalidArgument, "odd");
    return v / 2;
  };
  // Halves twice and stops at the first failure: 8 gives 4, then 2; 6 gives 3, which the second
  // call rejects; 3 is rejected by the first.
  auto twice = [&](int v) -> Result<int> {
    ASSIGN_OR_RETURN(int h, half(v));
    ASSIGN_OR_RETURN(int q, half(h));
    return q;
  };
  EXPECT_EQ(*twice(8), 2);
  EXPECT_EQ(twice(6).error().Message(), "odd");
  EXPECT_TRUE(Is(twice(3).error(), Code::kInvalidArgument));
}

}  // namespace
}  // namespace base
