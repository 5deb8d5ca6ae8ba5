// The custom guide catalogue entry: what the "spec" of a stored "interactiveguides" object says
// about a guide (identifier, title, publication status and its manifest), decoded tolerantly
// field by field, so that one malformed member never costs the rest of the entry, and written
// back in a fixed member order. The learning-path sources and the insights read the same
// entries, so everything decoded stays public.
//
//   customGuideRepositoryEntry entry;
//   base::Error err = decodeCustomGuideRepositoryEntry(spec_json, &entry);  // entry kept anyway
//   if (entry.manifest && entry.manifest->isLearningPath()) { ... entry.manifest->milestones ... }
//   std::string out;
//   base::JsonWriter j(&out);
//   EncodeJSON(j, entry);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_tree.h"
#include "base/json_writer.h"

namespace plugin {

// A named subset of a path's guides.
struct customGuideTrack {
  std::string track_id;             // "trackId"
  std::string label;                // "label"
  std::vector<std::string> guides;  // "guides", member guide IDs in order

  friend bool operator==(const customGuideTrack&, const customGuideTrack&) = default;
};

struct customGuideAuthor {
  std::string name;  // "name", omitted when empty
  std::string team;  // "team", omitted when empty

  friend bool operator==(const customGuideAuthor&, const customGuideAuthor&) = default;
};

// Counts of a guide's content. `complete` is true only when all five were given as JSON
// integers and none is negative; zero is a valid count.
struct customGuideStats {
  int64_t version = 0;                     // "version"
  int64_t block_count = 0;                 // "blockCount"
  int64_t section_count = 0;               // "sectionCount"
  int64_t completable_block_count = 0;     // "completableBlockCount"
  int64_t final_completable_position = 0;  // "finalCompletablePosition"
  bool complete = false;                   // never written

  friend bool operator==(const customGuideStats&, const customGuideStats&) = default;
};

// A guide's manifest. Members are written in declaration order; every one but "type" is left
// out when empty or absent.
struct customGuideManifest {
  std::string type;  // "type": "path" and "journey" make the entry a learning path
  std::string repository;
  std::string description;
  std::vector<std::string> milestones;  // member guide IDs of a path or journey, in order
  std::vector<customGuideTrack> tracks;
  std::string category;
  std::optional<customGuideAuthor> author;
  std::vector<base::Json> depends;  // kept as given (numbers with their exact text)
  std::optional<customGuideStats> stats;
  // The manifest members that did not decode, their errors joined; never written.
  base::Error drift;

  bool isLearningPath() const { return type == "path" || type == "journey"; }
};

// One guide of the catalogue.
struct customGuideRepositoryEntry {
  std::string id;      // "id", always written; entries without it are not listed
  std::string title;   // "title", omitted when empty
  std::string status;  // "status", omitted when empty; "published" guides may join paths
  std::optional<customGuideManifest> manifest;  // "manifest", omitted when absent
};

// The five counts as optional JSON integers. Anything that is not an object with all five as
// integers of 64 bits, none negative, gives zero counts and `complete` false. Never fails.
customGuideStats decodeCustomGuideStats(const base::Json& v);

// Tolerant manifest decoding: the text members ("type", "repository", "description",
// "category") as strings, then each structured member that is present and not null into its
// type; a member that fails is left empty and its error joins `drift`. A manifest that is not
// an object is all empty with that error as its drift. Never fails otherwise.
customGuideManifest decodeCustomGuideManifest(const base::Json& v);

// Decodes a "spec" into `out`. Whatever decoded stays in `out` when an error is returned: a
// member of the wrong type is left empty (a "manifest" never fails, see above), a spec that is
// not an object or not JSON at all leaves the entry empty. A repeated member is read in order,
// so the last good value wins; null leaves a member as it was ("manifest": null removes it).
base::Error decodeCustomGuideRepositoryEntry(std::string_view spec_json,
                                             customGuideRepositoryEntry* out);
base::Error decodeCustomGuideRepositoryEntry(const base::Json& spec,
                                             customGuideRepositoryEntry* out);

// The three decode warnings, in the order a catalogue item can raise them.
inline constexpr std::string_view kStatsDroppedWarning =
    "custom guide repository: incomplete manifest stats dropped";
inline constexpr std::string_view kManifestDriftWarning =
    "custom guide repository: manifest field did not decode";
inline constexpr std::string_view kSpecDecodeWarning =
    "custom guide repository: spec did not fully decode";

// Receives one decode warning: its message, the entry's "id" (possibly empty) and, except for
// the stats warning, the error text.
using customGuideWarningSink =
    std::function<void(std::string_view message, std::string_view id, const std::string* error)>;

// One catalogue item, from its raw "spec" (empty when the item had none): the entry decoded,
// incomplete stats dropped, and the warnings raised in this order: dropped stats, manifest
// drift, spec decode error (an item without a spec or with a null one counts as a spec that did
// not decode). Gives the entry only when its "id" is non-empty. Never fails.
std::optional<customGuideRepositoryEntry> catalogueEntryFromSpec(
    std::string_view spec_json, const customGuideWarningSink& warn);

void EncodeJSON(base::JsonWriter& j, const customGuideStats& stats);
void EncodeJSON(base::JsonWriter& j, const customGuideManifest& manifest);
void EncodeJSON(base::JsonWriter& j, const customGuideRepositoryEntry& entry);

}  // namespace plugin
