/*
 * Exercises the JSON helpers on short literal texts: parser reuse and growth, the mapping of error
 * codes, raw text, optional members and skipped values. The reader tests wrap a value as member
 * "v" of an object and hand it to the helper through `ReadMember`, which parses afresh on every
 * call. Tables list inputs with the expected outcome, and `SCOPED_TRACE` names the failing row.
 */
#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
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
    // The two parsers differ in their calls: DOM parses the whole text at once, while On-Demand
    // validates as it goes, so the object is walked by counting its fields.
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
  // The frame around the filler is 8 characters, six before and two after, so the text is exactly
  // `n` bytes long; `n` must be at least 8.
  auto text_of = [](size_t n) { return R"({"p":")" + std::string(n - 8, 'x') + R"("})"; };

  // 100 bytes round up to a capacity of 128, which also holds the next text of 120 without
  // growing. A text of exactly 4096 bytes still counts as within the bound.
  EXPECT_TRUE(parse(text_of(100)));
  EXPECT_EQ(kept.capacity(), 128u);
  EXPECT_TRUE(parse(text_of(120)));
  EXPECT_EQ(kept.capacity(), 128u);
  EXPECT_TRUE(parse(text_of(kBound)));
  EXPECT_EQ(kept.capacity(), kBound);
  // One byte over the bound is enough to get a separate parser. The capacity check after the two
  // long texts shows that neither touched `kept`, which then goes on to serve a short one.
  EXPECT_FALSE(parse(text_of(kBound + 1)));
  EXPECT_FALSE(parse(text_of(1 << 20)));
  EXPECT_EQ(kept.capacity(), kBound);
  EXPECT_TRUE(parse(text_of(200)));
}

TEST(BoundedParserTest, OnDemandParser) { CheckBoundedParser<simdjson::ondemand::parser>(); }
TEST(BoundedParserTest, DomParser) { CheckBoundedParser<simdjson::dom::parser>(); }
namespace od = simdjson::ondemand;

TEST(JsonDecodeTest, ErrorCodesMapToOneDetailWithTheirKind) {
  struct Case {
    simdjson::error_code code;
    JsonError::Kind kind;
  };
  const Case cases[] = {
      {simdjson::INCORRECT_TYPE, JsonError::Kind::kType},
      {simdjson::NUMBER_ERROR, JsonError::Kind::kType},
      {simdjson::NUMBER_OUT_OF_RANGE, JsonError::Kind::kType},
      {simdjson::TAPE_ERROR, JsonError::Kind::kSyntax},
      {simdjson::UTF8_ERROR, JsonError::Kind::kSyntax},
      {simdjson::STRING_ERROR, JsonError::Kind::kSyntax},
      {simdjson::EMPTY, JsonError::Kind::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(simdjson::error_message(c.code));
    // Wrapping the error once more shows that the detail and its code are still found beneath an
    // outer message, and that the messages join from the outside in.
    Error err = Errorf("outer: {}", JsonDecodeError(c.code, "decode page"));
    const JsonError* detail = As<JsonError>(err);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->kind, c.kind);
    EXPECT_TRUE(Is(err, Code::kInvalidArgument));
    EXPECT_EQ(err.Message(), std::string("outer: decode page: ") + simdjson::error_message(c.code));
  }
  EXPECT_EQ(JsonDecodeError(simdjson::TAPE_ERROR).Message(),
            simdjson::error_message(simdjson::TAPE_ERROR));
}

// Runs `read` on the member "v" of `json`.
Error ReadMember(const std::string& json, const std::function<Error(od::value&)>& read) {
  // The value points into this text, parser and document, which end with the call, so `read` must
  // copy out whatever it wants to keep.
  simdjson::padded_string padded(json);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return JsonDecodeError(e);
  od::value v;
  if (auto e = doc.find_field("v").get(v)) return JsonDecodeError(e);
  return read(v);
}

TEST(JsonDecodeTest, RawValueKeepsExactTextWithoutTrailingSpace) {
  const char* cases[] = {
      R"({"a" : [1, 2.50] })",  // inner white space kept, trailing dropped
      "12345678901234567890123", "-0.0e+0", R"("x\u003cy")", "true", "null", "[]",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    std::string got;
    Error err = ReadMember(std::string(R"({"v": )") + raw + " \n\t}",
                           [&](od::value& v) { return ReadJsonRaw(v, &got); });
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(got, raw);
  }
  std::string got;
  Error bad =
      ReadMember(R"({"v": "bad \x escape"})", [&](od::value& v) { return ReadJsonRaw(v, &got); });
  EXPECT_TRUE(IsJsonError(bad));
}

TEST(JsonDecodeTest, OptionalMembersTakeTheirTypeOrNullAndRefuseOthers) {
  struct Case {
    const char* value;
    bool string_ok;
    bool int_ok;
    bool bool_ok;
  };
  // 100.0 is refused as an integer although its value is whole, since the text decides.
  // 9223372036854775808 is one more than the largest 64-bit integer, while -9223372036854775808 is
  // the smallest and fits.
  const Case cases[] = {
      {"null", true, true, true},     {R"("s")", true, false, false},
      {"42", false, true, false},     {"-9223372036854775808", false, true, false},
      {"1.5", false, false, false},   {"1e2", false, false, false},
      {"100.0", false, false, false}, {"9223372036854775808", false, false, false},
      {"true", false, false, true},   {"{}", false, false, false},
      {"[]", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string body = std::string(R"({"v":)") + c.value + "}";
    // Starts non-empty so that a null which cleared the string would be noticed.
    std::string s = "kept";
    // Each reader gets its own parse, because reading a value consumes it.
    Error es = ReadMember(body, [&](od::value& v) { return ReadJsonOptionalString(v, &s); });
    EXPECT_EQ(es.ok(), c.string_ok) << es.Message();
    std::optional<int64_t> n;
    Error en = ReadMember(body, [&](od::value& v) { return ReadJsonOptionalInt64(v, &n); });
    EXPECT_EQ(en.ok(), c.int_ok) << en.Message();
    std::optional<bool> b;
    Error eb = ReadMember(body, [&](od::value& v) { return ReadJsonOptionalBool(v, &b); });
    EXPECT_EQ(eb.ok(), c.bool_ok) << eb.Message();
    for (const Error* e : {&es, &en, &eb}) {
      if (!e->ok()) {
        EXPECT_EQ(As<JsonError>(*e)->kind, JsonError::Kind::kType);
      }
    }
    if (std::string_view(c.value) == "null") {
      EXPECT_EQ(s, "kept");  // null leaves the member as it was
      EXPECT_FALSE(n.has_value());
      EXPECT_FALSE(b.has_value());
    }
  }
  // The table above checks only success, so the smallest integer is read again here for its exact
  // value.
  std::optional<int64_t> n;
  ASSERT_TRUE(ReadMember(R"({"v":-9223372036854775808})", [&](od::value& v) {
                return ReadJsonOptionalInt64(v, &n);
              }).ok());
  EXPECT_EQ(n, INT64_MIN);
}

TEST(JsonDecodeTest, SkippedValuesAreCheckedAllTheWayDown) {
  struct Case {
    const char* value;
    bool ok;
  };
  // The faults sit inside containers, in places a decoder that ignores the member would not look:
  // a trailing comma, a leading zero, a missing comma, a cut literal, and bad escapes in a string
  // and in a key.
  const Case cases[] = {
      {R"({"a":[1,-2.5e3,"s",true,false,null,{"b":{}}],"c":[]})", true},
      {"[1,]", false},
      {"[01]", false},
      {R"({"a":[1,2 3]})", false},
      {R"(["bad \x escape"])", false},
      {R"({"a":tru})", false},
      {R"([{"k\q":1}])", false},
      {"[[[[1]]]]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Error err = ReadMember(std::string(R"({"v":)") + c.value + "}",
                           [](od::value& v) { return SkipJsonValue(v); });
    EXPECT_EQ(err.ok(), c.ok) << err.Message();
    if (!err.ok()) {
      EXPECT_TRUE(IsJsonError(err));
    }
  }
  // Three nested arrays use up a limit of exactly 3, and the number inside needs none. With a
  // limit of 2 the innermost array is refused.
  EXPECT_TRUE(
      ReadMember(R"({"v":[[[1]]]})", [](od::value& v) { return SkipJsonValue(v, 3); }).ok());
  Error deep = ReadMember(R"({"v":[[[1]]]})", [](od::value& v) { return SkipJsonValue(v, 2); });
  EXPECT_EQ(deep.Message(), "nested too deeply");
}

}  // namespace
}  // namespace base
