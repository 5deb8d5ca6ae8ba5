/*
 * Checks the decoders by comparing encoded text, so that order, omitted members and number
 * spelling are covered along with the values. Tables of bodies drive the manifest tests and the
 * refusals, with a trace naming the body that failed. Refusals must also be recognised as JSON
 * errors, not just as failures.
 */
#include "pkg/plugin/package_model.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_error.h"

namespace plugin {
namespace {

// A failure comes back as text, so a case that should decode shows the decoder's message in the
// mismatch.
std::string EncodedManifest(std::string_view body) {
  base::Result<base::Json> m = decodePackageManifest(body);
  if (!m.ok()) return "error: " + m.error().Message();
  return m->Encode();
}

TEST(PackageManifestTest, ComesOutInCanonicalForm) {
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  // The number cases sit on the edges of the spelling: 1e20 is written out but 1e21 is not, and
  // 0.000001 stays while 0.0000001 becomes 1e-7. In the case with raw bytes, FF and C3 are each
  // replaced, but "(" survives because it does not continue C3.
  const Case cases[] = {
      {R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})",
       R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})"},
      // A repeated member keeps its last value, also when the first was an object.
      {R"({"k":{"x":1},"k":"last","a":true,"a":false})", R"({"a":false,"k":"last"})"},
      // Byte order of names, not a collation.
      {R"({"b":0,"B":0,"é":0,"a":0})", R"({"B":0,"a":0,"b":0,"é":0})"},
      {R"({"n":12345678901234567890})", R"({"n":12345678901234567000})"},
      {R"({"n":1e21,"m":1e20,"s":0.0000001,"t":0.000001})",
       R"({"m":100000000000000000000,"n":1e+21,"s":1e-7,"t":0.000001})"},
      {R"({"z":-0,"f":1.50,"e":2E3,"i":-7})", R"({"e":2000,"f":1.5,"i":-7,"z":-0})"},
      // Below the smallest double: zero, as the number reads.
      {R"({"t":1e-400,"u":-1e-400})", R"({"t":0,"u":-0})"},
      {R"({"s":"<&>\u2028\u2029","t":"é\n"})",
       R"({"s":"\u003c\u0026\u003e\u2028\u2029","t":"é\n"})"},
      {"{\"s\":\"a\xff\xc3(b\"}", "{\"s\":\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\"}"},
      {" {} \n", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(EncodedManifest(c.body), c.want);
    // The canonical form is a fixed point.
    EXPECT_EQ(EncodedManifest(c.want), c.want);
  }
}

TEST(PackageManifestTest, RefusesWhatIsNotAnObjectAsJson) {
  // The enclosing object is level 1, so 128 arrays inside it make 129 levels, one too many; 127
  // arrays reach exactly 128 and must pass.
  std::string deep = std::string(kPackageManifestMaxDepth, '[');
  deep = "{\"a\":" + deep + std::string(kPackageManifestMaxDepth, ']') + "}";
  std::string deepest_allowed = std::string(kPackageManifestMaxDepth - 1, '[');
  deepest_allowed =
      "{\"a\":" + deepest_allowed + std::string(kPackageManifestMaxDepth - 1, ']') + "}";
  EXPECT_TRUE(decodePackageManifest(deepest_allowed).ok());
  // -1.8e308 lies just beyond the largest double, about 1.797e308, so the range is tested near its
  // edge as well as far outside it with 1e400.
  for (std::string_view body :
       {std::string_view("null"), std::string_view("[1,2]"), std::string_view("\"x\""),
        std::string_view("3"), std::string_view("{\"n\":1e400}"),
        std::string_view("{\"n\":-1.8e308}"), std::string_view("{"), std::string_view("{} {}"),
        std::string_view(""), std::string_view("{\"a\":[1,]}"), std::string_view(deep)}) {
    SCOPED_TRACE(body.substr(0, 40));
    base::Result<base::Json> m = decodePackageManifest(body);
    // An assertion rather than an expectation, because the next line reads the error, which exists
    // only after a failure.
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(base::IsJsonError(m.error())) << m.error().Message();
  }
}

TEST(PackageIndexTest, DecodesEntriesAndSkipsThoseWithoutAPath) {
  // Each id names its rule. "skipped" and "nulled" must not appear: one has an empty path, the
  // other ends as null. "repeated" keeps "second", as the null after it changes nothing. "a" has
  // targeting without a match, which is written as null, whereas "untargeted" has none at all and
  // the member is left out.
  base::Result<packageRepositoryIndex> index = decodePackageRepositoryIndex(R"({
    "b": {"path": "b-dir", "title": "B <&>", "type": "guide", "description": "d",
          "targeting": {"match": {"urlPrefix" : "/x", "n": 1.50}}, "extra": [1, {"x": 2}]},
    "a": {"path": "a", "title": null, "targeting": {"other": 1}},
    "skipped": {"path": "", "targeting": {"match": 1}},
    "nulled": {"path": "n"}, "nulled": null,
    "repeated": {"path": "first"}, "repeated": {"path": "second", "path": null},
    "retargeted": {"path": "r", "targeting": {"match": 1}, "targeting": {}},
    "untargeted": {"path": "u", "targeting": null}
  })");
  ASSERT_TRUE(index.ok()) << index.error().Message();
  EXPECT_FALSE(index->null);
  std::string out;
  base::JsonWriter w(&out);
  // All entries go into one array, so a single comparison also proves their order by id and that
  // nothing extra was kept.
  w.BeginArray();
  for (const PackageEntry& p : index->packages) EncodeJSON(w, p);
  w.EndArray();
  EXPECT_EQ(out, R"([{"id":"a","path":"a","targeting":{"match":null}},)"
                 R"({"id":"b","path":"b-dir","title":"B \u003c\u0026\u003e","description":"d",)"
                 R"("type":"guide","targeting":{"match":{"urlPrefix":"/x","n":1.50}}},)"
                 R"({"id":"repeated","path":"second"},)"
                 R"({"id":"retargeted","path":"r","targeting":{"match":1}},)"
                 R"({"id":"untargeted","path":"u"}])");

  // An empty object and the JSON null both give no packages; the `null` flag is what tells them
  // apart.
  base::Result<packageRepositoryIndex> empty = decodePackageRepositoryIndex(" {} ");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->null);
  EXPECT_TRUE(empty->packages.empty());
  base::Result<packageRepositoryIndex> null = decodePackageRepositoryIndex("null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->null);
}

TEST(PackageIndexTest, RefusesValuesOfAnotherTypeAsJson) {
  // The type errors occur at each depth: the document, an entry, a string member and the
  // targeting. The rest are malformed: text after the value, a bad "match", which is caught when
  // compacted, and an object that never closes.
  for (std::string_view body :
       {"[]", "\"x\"", "1", R"({"a": "not an entry"})", R"({"a": {"path": 3}})",
        R"({"a": {"path": "a", "targeting": []}})", R"({"a": {"path": "a", "title": {}}})",
        R"({"a": {"path": "a"}} x)", R"({"a": {"path": "a", "targeting": {"match": [1,]}}})",
        "null null", "{"}) {
    SCOPED_TRACE(body);
    base::Result<packageRepositoryIndex> index = decodePackageRepositoryIndex(body);
    ASSERT_FALSE(index.ok());
    EXPECT_TRUE(base::IsJsonError(index.error())) << index.error().Message();
  }
}

// The input literals are split after the escapes because "b", "c" and "d" are hex digits and would
// be read as part of them. The counts follow from one replacement per byte: 1 for the lone 80, 2
// for E2 82, 3 for ED A0 80 and 2 for C0 AF.
TEST(PackageModelTest, ReplacesEachByteThatIsNotUtf8) {
  EXPECT_EQ(replaceInvalidUtf8("plain é"), "plain é");
  // A lone continuation byte, a truncated sequence, an encoded surrogate, an overlong form.
  EXPECT_EQ(replaceInvalidUtf8("a\x80"
                               "b\xE2\x82"
                               "c\xED\xA0\x80"
                               "d\xC0\xAF"),
            "a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFDd\uFFFD\uFFFD");
}

}  // namespace
}  // namespace plugin
