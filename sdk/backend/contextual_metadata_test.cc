/*
 * Checks which metadata values become log fields, and that a context without metadata gives none,
 * by storing an IncomingMetadata in a background context and reading it back through
 * ContextualAttributesFromIncomingContext.
 */
#include "sdk/backend/contextual_metadata.h"

#include <gtest/gtest.h>

#include "sdk/backend/records.h"

namespace sdk::backend {
namespace {

TEST(ContextualMetadataTest, OnlyTwoNonEmptyPiecesMakeAField) {
  IncomingMetadata md;
  for (const char* v : {"requestId:::abc", "x:::y:::z", ":::v", "k:::", ":::", "no separator",
                        "a::::b", "", "user:::with space"}) {
    md.entries.emplace("loggerparamsctxmetadata", v);
  }
  // This value is well formed, so only its key can keep it out of the result.
  md.entries.emplace("otherkey", "ignored:::value");
  base::Context ctx = base::Context::Background().WithValue(md);

  log::Fields got = ContextualAttributesFromIncomingContext(ctx);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Plain string pairs let one comparison cover names, values and order.
  for (const log::Field& f : got) pairs.emplace_back(f.name, f.value.Text());
  // "a::::b" splits at the first separator into "a" and ":b".
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"requestId", "abc"}, {"a", ":b"}, {"user", "with space"}}));
}

TEST(ContextualMetadataTest, NoMetadataGivesNoFields) {
  EXPECT_TRUE(ContextualAttributesFromIncomingContext(base::Context::Background()).empty());
}

}  // namespace
}  // namespace sdk::backend
