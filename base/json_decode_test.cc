#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// A long-lived parser serves texts within its bound, growing in powers of two; a longer text
// gets a parser of its own and leaves the long-lived one as it was.
template <class Parser>
void CheckBoundedParser() {
  constexpr size_t kBound = 4096;
  Parser kept(kBound);
  auto parse = [&](const std::string& text) {
    std::optional<Parser> own;
    Parser& parser = BoundedParser(kept, kBound, text.size(), &own);
    const bool used_kept = &parser == &kept;
    EXPECT_EQ(used_kept, !own.has_value());
    const simdjson::padded_string padded(text);
    if constexpr (std::is_same_v<Parser, simdjson::dom::parser>) {
      simdjson::dom::element doc;
      EXPECT_EQ(parser.parse(padded).get(doc), simdjson::SUCCESS);
    } else {
      simdjson::ondemand::document doc;
      simdjson::ondemand::object obj;
      EXPECT_EQ(parser.iterate(padded).get(doc), simdjson::SUCCESS);
      EXPECT_EQ(doc.get_object().get(obj), simdjson::SUCCESS);
      EXPECT_EQ(obj.count_fields().value_unsafe(), 1u);
    }
    return used_kept;
  };
  auto text_of = [](size_t n) { return R"({"p":")" + std::string(n - 8, 'x') + R"("})"; };

  EXPECT_TRUE(parse(text_of(100)));
  EXPECT_EQ(kept.capacity(), 128u);
  EXPECT_TRUE(parse(text_of(120)));
  EXPECT_EQ(kept.capacity(), 128u);
  EXPECT_TRUE(parse(text_of(kBound)));
  EXPECT_EQ(kept.capacity(), kBound);
  EXPECT_FALSE(parse(text_of(kBound + 1)));
  EXPECT_FALSE(parse(text_of(1 << 20)));
  EXPECT_EQ(kept.capacity(), kBound);
  EXPECT_TRUE(parse(text_of(200)));
}

TEST(BoundedParserTest, OnDemandParser) { CheckBoundedParser<simdjson::ondemand::parser>(); }
TEST(BoundedParserTest, DomParser) { CheckBoundedParser<simdjson::dom::parser>(); }

}  // namespace
}  // namespace base
