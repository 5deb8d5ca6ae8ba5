/*
 * Checks the reduction of catalogue entries on one published path with two tracks and one draft
 * without a manifest. It needs no backend, since the conversion is a plain function.
 */
#include "pkg/plugin/learning_paths_custom_drain.h"

#include <gtest/gtest.h>

#include "pkg/plugin/custom_guides_model.h"

namespace plugin {
namespace {

TEST(CustomPathEntriesTest, KeepsWhatPathResolutionReadsInListingOrder) {
  customGuideRepositoryEntry path;
  path.id = "onboarding";
  path.title = "Onboarding";
  path.status = "published";
  customGuideManifest& m = path.manifest.emplace();
  m.type = "path";
  // Unsorted and with a duplicate, so that sorting or removing repeats would fail the test.
  m.milestones = {"b", "a", "b"};
  m.tracks = {customGuideTrack{"admins", "Admins", {"a"}}, customGuideTrack{"devs", "", {}}};
  customGuideRepositoryEntry draft;
  draft.id = "draft";
  draft.status = "draft";

  std::vector<customPathEntry> got = customPathEntries({path, draft});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "onboarding");
  EXPECT_EQ(got[0].status, "published");
  ASSERT_TRUE(got[0].manifest.has_value());
  EXPECT_EQ(got[0].manifest->type, "path");
  EXPECT_EQ(got[0].manifest->milestones, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_EQ(got[0].manifest->tracks.size(), 2u);
  EXPECT_EQ(got[0].manifest->tracks[0].track_id, "admins");
  EXPECT_EQ(got[0].manifest->tracks[0].guides, (std::vector<std::string>{"a"}));
  EXPECT_EQ(got[0].manifest->tracks[1].track_id, "devs");
  // A track without guides must survive as a track: resolution answers found with no guides for
  // it, but reports a missing one through trackNotFound.
  EXPECT_TRUE(got[0].manifest->tracks[1].guides.empty());
  // An entry without a manifest stays listed, so that it can still be a published member.
  EXPECT_EQ(got[1].id, "draft");
  EXPECT_FALSE(got[1].manifest.has_value());
}

}  // namespace
}  // namespace plugin
