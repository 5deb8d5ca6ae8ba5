/*
 * Checks how the JSON spec of a stored guide becomes a catalogue entry and how that entry is
 * written back. DecodeItem runs the decoder, turns each warning into one string and encodes the
 * entry again, so a table row can state input, output and warnings as plain text. The first two
 * tests are tables over that helper; the second also decodes once directly to compare the counts
 * themselves. The last test calls the lower decoder alone, to see what its error leaves in the
 * entry.
 */
#include "pkg/plugin/custom_guides_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_error.h"
#include "base/json_writer.h"

namespace plugin {
namespace {

// The writer appends to the string it is given, so the result has exactly the members, order and
// escapes that EncodeJSON gives an entry.
std::string Encode(const customGuideRepositoryEntry& e) {
  std::string out;
  base::JsonWriter j(&out);
  EncodeJSON(j, e);
  return out;
}

// The warnings of one item, each as "message|id|error" ("message|id" for the stats warning).
struct Decoded {
  // Holding the encoded text and not the entry makes a row also check which members are left out
  // and in what order the rest come.
  std::optional<std::string> entry;  // encoded; absent when the item is not listed
  std::vector<std::string> warnings;
};

// The callback appends to the result by reference, so the warnings keep the order in which the
// decoder raised them.
Decoded DecodeItem(std::string_view spec) {
  Decoded out;
  std::optional<customGuideRepositoryEntry> e = catalogueEntryFromSpec(
      spec, [&](std::string_view message, std::string_view id, const std::string* error) {
        std::string w = std::string(message) + "|" + std::string(id);
        // A null error leaves out the third part and its bar, which keeps "message|id" apart from
        // "message|id|" with an empty error text.
        if (error != nullptr) w += "|" + *error;
        out.warnings.push_back(std::move(w));
      });
  if (e) out.entry = Encode(*e);
  return out;
}

constexpr char kStats[] = "custom guide repository: incomplete manifest stats dropped";
constexpr char kDrift[] = "custom guide repository: manifest field did not decode";
constexpr char kSpec[] = "custom guide repository: spec did not fully decode";

// Builds an expected warning in the same form that DecodeItem gives, so the two must change
// together.
std::string W(const char* message, std::string_view id, std::string_view error = {}) {
  std::string w = std::string(message) + "|" + std::string(id);
  // This compares addresses, not text. It works because callers pass the array kStats itself;
  // another array with the same words would get a trailing bar.
  if (message != kStats) w += "|" + std::string(error);
  return w;
}

TEST(CustomGuideEntryTest, DecodesToleratesAndWritesBackInFixedOrder) {
  struct Case {
    const char* name;
    std::string spec;
    std::optional<std::string> entry;
    std::vector<std::string> warnings;
  };
  // Two levels of failure show in these rows. A wrong member inside the manifest is emptied and
  // reported as drift, while one beside the manifest is reported as a spec that did not fully
  // decode; the entry is listed in both cases as long as it has an id. For example, milestones
  // ["g1",2] loses "g1" as well, and the error names index 1.
  const Case cases[] = {
      {"full path, members in another order, unknown keys ignored",
       R"({"extra":{"x":1},"manifest":{"stats":{"finalCompletablePosition":4,"version":2,)"
       R"("blockCount":9,"sectionCount":3,"completableBlockCount":5},)"
       R"("depends":[12345678901234567890,"x",{"b":2,"a":1},null,1.50],)"
       R"("author":{"team":"obs","name":"Ana"},"category":"dashboards",)"
       R"("tracks":[{"label":"Core","guides":["g1","g2"],"trackId":"core","x":0}],)"
       R"("milestones":["g1","g2","g3"],"description":"d","repository":"r","type":"path"},)"
       R"("status":"published","title":"Basics","id":"basics"})",
       R"({"id":"basics","title":"Basics","status":"published","manifest":{"type":"path",)"
       R"("repository":"r","description":"d","milestones":["g1","g2","g3"],)"
       R"("tracks":[{"trackId":"core","label":"Core","guides":["g1","g2"]}],)"
       R"("category":"dashboards","author":{"name":"Ana","team":"obs"},)"
       R"("depends":[12345678901234567890,"x",{"b":2,"a":1},null,1.50],)"
       R"("stats":{"version":2,"blockCount":9,"sectionCount":3,"completableBlockCount":5,)"
       R"("finalCompletablePosition":4}}})",
       {}},
      {"only an id", R"({"id":"a"})", R"({"id":"a"})", {}},
      {"empty members left out, type always written",
       R"({"id":"a","title":"","manifest":{"milestones":[],"tracks":[],"depends":[],"author":{}}})",
       R"({"id":"a","manifest":{"type":"","author":{}}})",
       {}},
      {"texts escaped as the writer does",
       R"({"id":"a","title":"<&> \u2028"})",
       R"({"id":"a","title":"\u003c\u0026\u003e \u2028"})",
       {}},
      {"milestones a string: the rest stays",
       R"({"id":"a","manifest":{"type":"path","milestones":"g1","category":"c"}})",
       R"({"id":"a","manifest":{"type":"path","category":"c"}})",
       {W(kDrift, "a", "milestones: expected an array of strings, got a string")}},
      {"one milestone not a string empties them all",
       R"({"id":"a","manifest":{"type":"path","milestones":["g1",2]}})",
       R"({"id":"a","manifest":{"type":"path"}})",
       {W(kDrift, "a", "milestones[1]: expected a string, got a number")}},
      {"every failing member joins the drift",
       R"({"id":"a","manifest":{"type":7,"tracks":[{"trackId":"t","guides":[null]}],)"
       R"("author":"Ana","depends":{},"repository":"r"}})",
       R"({"id":"a","manifest":{"type":"","repository":"r"}})",
       {W(kDrift, "a",
          "type: expected a string, got a number\n"
          "tracks[0].guides[0]: expected a string, got null\n"
          "author: expected an object, got a string\n"
          "depends: expected an array, got an object")}},
      {"a track without guides",
       R"({"id":"a","manifest":{"tracks":[{"trackId":"t"}]}})",
       R"({"id":"a","manifest":{"type":"","tracks":[{"trackId":"t","label":"","guides":[]}]}})",
       {}},
      {"manifest not an object",
       R"({"id":"a","manifest":"path"})",
       R"({"id":"a","manifest":{"type":""}})",
       {W(kDrift, "a", "manifest: expected an object, got a string")}},
      {"manifest null", R"({"id":"a","manifest":null})", R"({"id":"a"})", {}},
      {"null members are not given",
       R"({"id":"a","title":null,"manifest":{"type":null,"milestones":null,"stats":null}})",
       R"({"id":"a","manifest":{"type":""}})",
       {}},
      {"title a number: listed, spec warning",
       R"({"id":"a","title":5,"status":"draft"})",
       R"({"id":"a","status":"draft"})",
       {W(kSpec, "a", "title: expected a string, got a number")}},
      {"repeated member: the last good value wins",
       R"({"id":"a","id":5,"title":"x","title":null})",
       R"({"id":"a","title":"x"})",
       {W(kSpec, "a", "id: expected a string, got a number")}},
      {"no id: not listed, no warning",
       R"({"title":"t","manifest":{"type":"path"}})",
       std::nullopt,
       {}},
      {"empty id", R"({"id":""})", std::nullopt, {}},
      {"id a number: not listed, warned",
       R"({"id":1})",
       std::nullopt,
       {W(kSpec, "", "id: expected a string, got a number")}},
      {"spec an array",
       "[1]",
       std::nullopt,
       {W(kSpec, "", "spec: expected an object, got an array")}},
      {"spec absent", "", std::nullopt, {W(kSpec, "", "spec: absent")}},
      {"spec null", "null", std::nullopt, {W(kSpec, "", "spec: absent")}},
      {"warnings in the order stats, drift, spec",
       R"({"id":"a","status":false,"manifest":{"stats":{"version":1},"milestones":1}})",
       R"({"id":"a","manifest":{"type":""}})",
       {W(kStats, "a"), W(kDrift, "a", "milestones: expected an array of strings, got a number"),
        W(kSpec, "a", "status: expected a string, got a boolean")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded got = DecodeItem(c.spec);
    // Both sides are optional, so a row with nullopt passes only when the item was not listed, not
    // when it encoded to something empty.
    EXPECT_EQ(got.entry, c.entry);
    // The whole vector is compared, so an additional warning or another order fails the row too.
    EXPECT_EQ(got.warnings, c.warnings);
  }
}

TEST(CustomGuideEntryTest, StatsCountOnlyWhenAllFiveAreIntegersAndNoneNegative) {
  // The three closing braces end the stats, the manifest and the spec, so the argument must be
  // bare members without braces of their own.
  auto with = [](std::string_view members) {
    return R"({"id":"a","manifest":{"stats":{)" + std::string(members) + "}}}";
  };
  // A complete set without a trailing comma. A row spoils it by appending a repeated member, which
  // works because the later value replaces the earlier one.
  const std::string all = R"("version":0,"blockCount":1,"sectionCount":2,)"
                          R"("completableBlockCount":3,"finalCompletablePosition":4)";
  struct Case {
    const char* name;
    std::string spec;
    bool kept;
  };
  // A count must be written as an integer: 1.0 and 1e2 are refused although their values are
  // whole, and 9223372036854775808 is one more than a signed 64-bit integer holds. A later null
  // takes a count away again, unlike the title in the test above, which keeps its "x".
  const Case cases[] = {
      {"all five, version 0", with(all), true},
      {"a repeat of a count, last wins", with(all + R"(,"version":7)"), true},
      {"missing finalCompletablePosition",
       with(R"("version":0,"blockCount":1,"sectionCount":2,"completableBlockCount":3)"), false},
      {"a negative count", with(all + R"(,"blockCount":-1)"), false},
      {"a fraction", with(all + R"(,"blockCount":1.0)"), false},
      {"an exponent", with(all + R"(,"blockCount":1e2)"), false},
      {"past 64 bits", with(all + R"(,"blockCount":9223372036854775808)"), false},
      {"a count as text", with(all + R"(,"blockCount":"1")"), false},
      {"a count set back to null", with(all + R"(,"blockCount":null)"), false},
      {"stats not an object", R"({"id":"a","manifest":{"stats":[1,2,3,4,5]}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded got = DecodeItem(c.spec);
    // The checks below dereference the entry, so a missing one has to end the test here.
    ASSERT_TRUE(got.entry.has_value());
    if (c.kept) {
      // Only the start of the stats is looked for, as the rows differ in their version; the values
      // are compared after the loop.
      EXPECT_NE(got.entry->find(R"("stats":{"version":)"), std::string::npos) << *got.entry;
      EXPECT_TRUE(got.warnings.empty());
    } else {
      EXPECT_EQ(*got.entry, R"({"id":"a","manifest":{"type":""}})");
      // Even stats that are an array give this warning alone, with no drift warning beside it.
      EXPECT_EQ(got.warnings, std::vector<std::string>{W(kStats, "a")});
    }
  }
  // The counts themselves, and the repeat's last value.
  customGuideRepositoryEntry e;
  ASSERT_TRUE(decodeCustomGuideRepositoryEntry(with(all + R"(,"version":7)"), &e).ok());
  ASSERT_TRUE(e.manifest && e.manifest->stats);
  // The repeat has turned the version from 0 into 7, and the other four counts keep their 1 to 4.
  const customGuideStats want{7, 1, 2, 3, 4, true};
  EXPECT_EQ(*e.manifest->stats, want);
}

TEST(CustomGuideEntryTest, DecodeErrorsKeepWhatDecodedAndAreJsonErrors) {
  customGuideRepositoryEntry e;
  // The title fails before the manifest is reached, yet the id and the manifest are both filled
  // in, so callers can use the entry despite the error.
  base::Error err = decodeCustomGuideRepositoryEntry(
      R"({"id":"p","title":[],"manifest":{"type":"journey","milestones":["a","b"]}})", &e);
  EXPECT_TRUE(base::IsJsonError(err));
  EXPECT_EQ(e.id, "p");
  ASSERT_TRUE(e.manifest.has_value());
  EXPECT_TRUE(e.manifest->isLearningPath());
  EXPECT_EQ(e.manifest->milestones, (std::vector<std::string>{"a", "b"}));
  // The bad title belongs to the spec, so it must not show up in the manifest's own drift.
  EXPECT_TRUE(e.manifest->drift.ok());

  customGuideRepositoryEntry broken;
  // Text that breaks off is different from a member of the wrong type: nothing is kept, not even
  // the id that stood before the break.
  EXPECT_TRUE(base::IsJsonError(decodeCustomGuideRepositoryEntry(R"({"id":"p",)", &broken)));
  EXPECT_TRUE(broken.id.empty());
}

}  // namespace
}  // namespace plugin
