#include "tools/devhost/tour.h"

#include <gtest/gtest.h>

namespace devhost {
namespace {

TEST(CompactForPrintTest, KeepsSecretsAndTokensOutOfPrintedLines) {
  const std::string secret = "devhost-0123456789abcdef";
  const std::string token = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ1c2VyOjEifQ.c2lnbmF0dXJl-_x";
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain body", "{\"status\":\"ok\"}\n", 72, "{\"status\":\"ok\"}"},
      {"line breaks", "a\r\nb\tc", 72, "a  b c"},
      {"credential", "Bearer " + secret + " and " + secret, 72, "Bearer <secret> and <secret>"},
      {"token", "{\"token\":\"" + token + "\"}", 72, "{\"token\":\"<token>\"}"},
      {"cut", std::string(100, 'x'), 10, std::string(10, 'x') + "..."},
      // "é" is two bytes; a cut inside it moves before it.
      {"cut before a split character", "abcdefghi\xC3\xA9z", 10, "abcdefghi..."},
      {"secret cut in half is still replaced first", secret + secret, 12, "<secret><sec..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompactForPrint(c.text, secret, c.max), c.want);
  }
}

}  // namespace
}  // namespace devhost
