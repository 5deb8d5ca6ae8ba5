// The obligation evaluator: turns an assignment into the guides it requires (asking the guide
// sources in order, each target once per evaluator) and says which of them a user's completion
// records satisfy. One evaluator serves one request or one background write, on one task.
//
//   std::unique_ptr<obligationEvaluator> ev = newObligationEvaluator(ctx, logger, deps);
//   auto progress = ev->satisfactionFunc(records);  // the assignee's records, indexed once
//   for (const assignmentSpec& a : page) {
//     base::Result<std::vector<assignmentGuideEntry>> p = progress(a);
//     bool satisfied = p.ok() && assignmentSatisfied(*p);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/json_tree.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_records_time.h"
#include "pkg/plugin/learning_paths.h"
#include "pkg/plugin/learning_paths_custom.h"
#include "pkg/plugin/learning_paths_online.h"
#include "sdk/backend/log/log.h"

namespace plugin {

inline constexpr std::string_view kAssignmentsResource = "assignments";
inline constexpr std::string_view kAssignmentKind = "Assignment";

// An assignment object as the backend reads it.
struct assignmentSpec {
  std::string name;                      // metadata "name"
  std::string resource_version;          // metadata "resourceVersion"
  std::optional<bool> status_satisfied;  // status "satisfied"; absent, null or no status: none
  std::string user_id;                   // spec "userId"
  std::string target_type;               // spec "targetType": "guide" or "path"
  std::string target_id;                 // spec "targetId"
  std::string track_id;                  // spec "trackId"
  std::string target_source;             // spec "targetSource"
  std::string rule_id;                   // spec "ruleId"
  std::string assigned_by;               // spec "assignedBy"
  std::string assigned_at;               // spec "assignedAt"
  std::string due_at;                    // spec "dueAt"
  std::string accept_completions_from;   // spec "acceptCompletionsFrom"
  std::string lifecycle;                 // spec "lifecycle": "active" or "withdrawn"

  friend bool operator==(const assignmentSpec&, const assignmentSpec&) = default;
};

// Reads an assignment object. The text members of "metadata" and "spec" take a string or null,
// "status"."satisfied" a boolean or null; any other type fails with a JSON type error naming
// the member. Unknown keys are ignored.
base::Result<assignmentSpec> decodeAssignmentObject(const base::Json& object);
base::Result<assignmentSpec> decodeAssignment(std::string_view object_json);

// One required guide and whether a qualifying completion exists.
struct assignmentGuideEntry {
  std::string guide_id;      // "guideId"
  std::string guide_source;  // "guideSource": the guide's own source, never the alternate
  bool completed = false;    // "completed"

  friend bool operator==(const assignmentGuideEntry&, const assignmentGuideEntry&) = default;
};
void EncodeJSON(base::JsonWriter& w, const assignmentGuideEntry& e);

// Satisfied: at least one required guide, and every one completed.
bool assignmentSatisfied(const std::vector<assignmentGuideEntry>& progress);

// One user's completion records indexed by guide: for each guide and record source, the latest
// completion that counts (100 percent or more, a "completedAt" that parses, a non-empty
// source). Keeps its own copy of what it needs, packed, so lookups stay in cache.
class userCompletions {
 public:
  explicit userCompletions(std::span<const completionRecordSpec> records);
  explicit userCompletions(std::span<const completionRecordRef> records);
  // Whether `g` has a counting completion under its source or alternate, at or after `from`
  // when given.
  bool Completed(const assignmentGuideIdentity& g,
                 const std::optional<completionInstant>& from) const;

 private:
  struct sourceLatest {
    uint32_t source;  // index into sources_
    completionInstant latest;
  };
  struct guideCompletions {
    sourceLatest first;
    std::vector<sourceLatest> more;  // other sources of the same guide (rare)
  };
  template <class Rec>
  void Index(std::span<const Rec> records);

  std::string ids_;                   // the indexed guide IDs back to back; never reallocated
  std::vector<std::string> sources_;  // the distinct record sources
  std::unordered_map<std::string_view, guideCompletions> by_guide_;  // keys view into ids_
};

class obligationEvaluator {
 public:
  using guideList = std::vector<assignmentGuideIdentity>;
  using progressList = std::vector<assignmentGuideEntry>;

  // `ctx` is the context the sources are called under.
  obligationEvaluator(base::Context ctx, sdk::log::Logger logger,
                      std::vector<pathGuideSource> sources);
  obligationEvaluator(const obligationEvaluator&) = delete;
  obligationEvaluator& operator=(const obligationEvaluator&) = delete;

  // The required guides as the sources give them: unnormalised and uncached. A "path" that no
  // source decides after one failed is "assignment target could not be checked".
  base::Result<guideList> resolveGuides(const assignmentSpec& a);
  // Normalised (duplicates dropped; empty when any guide lacks its ID or source) and kept for
  // the life of the evaluator, failures included, per target type, ID, track and source.
  const base::Result<guideList>& assignmentGuides(const assignmentSpec& a);
  // One entry per required guide, in order; none when the assignment requires none, when its
  // "acceptCompletionsFrom" does not parse, or on a resolution error (returned).
  base::Result<progressList> guideProgress(const userCompletions& records, const assignmentSpec& a);
  base::Result<progressList> guideProgress(std::span<const completionRecordSpec> records,
                                           const assignmentSpec& a);
  // `guideProgress` over `records`, indexed once (the index is a copy). The function uses this
  // evaluator, which must outlive it.
  std::function<base::Result<progressList>(const assignmentSpec&)> satisfactionFunc(
      std::span<const completionRecordSpec> records);

 private:
  struct targetKeyView {
    std::string_view type, id, track, source;
    friend bool operator==(const targetKeyView&, const targetKeyView&) = default;
  };
  struct targetKey {
    std::string type, id, track, source;
    operator targetKeyView() const { return {type, id, track, source}; }  // NOLINT
  };
  struct targetKeyHash {
    using is_transparent = void;
    size_t operator()(const targetKeyView& k) const;
  };
  struct targetKeyEq {
    using is_transparent = void;
    bool operator()(const targetKeyView& a, const targetKeyView& b) const { return a == b; }
  };

  base::Context ctx_;
  sdk::log::Logger logger_;
  std::vector<pathGuideSource> sources_;
  // Used by one task at a time: no lock.
  std::unordered_map<targetKey, base::Result<guideList>, targetKeyHash, targetKeyEq> resolved_;
};

// What a request's evaluator reaches: the path-index fetcher of the built-in source, the custom
// guide catalogue (null: the custom guide backend is unavailable) and the package repository
// (null: none).
struct obligationSources {
  std::shared_ptr<const learningFileFetcher> path_index = pathIndexHTTPClient();
  std::shared_ptr<const customGuideCatalogueDrain> custom_guides;
  std::shared_ptr<const packageRepositoryProvider> packages;
};

// The evaluator for one request: the built-in, custom and online sources, in that order.
std::unique_ptr<obligationEvaluator> newObligationEvaluator(const base::Context& ctx,
                                                            sdk::log::Logger logger,
                                                            obligationSources deps);

}  // namespace plugin
