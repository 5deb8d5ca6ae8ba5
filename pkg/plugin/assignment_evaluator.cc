/*
 * Decides which guides an assignment requires and which of them a user has completed. JSON is
 * decoded into an assignment, its target is resolved to a guide list through an ordered set of
 * sources, and each guide is looked up in an index built from the user's completion records.
 * Resolved targets are cached in the evaluator, so assignments that share a target ask the sources
 * once. An empty progress list never counts as satisfied, which lets unresolvable or malformed
 * targets fall out as not satisfied without an error.
 */
#include "pkg/plugin/assignment_evaluator.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "base/json_error.h"

namespace plugin {
namespace {

// A string member of `obj` (absent or null: left empty).
base::Error ReadText(const base::Json* obj, std::string_view part, std::string_view key,
                     std::string* out) {
  // A missing parent object is treated like one without members, so callers can pass on the null
  // from `ReadObject` unchecked.
  if (obj == nullptr) return {};
  const base::Json* v = obj->Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return base::JsonTypeError(fmt::format("decode assignment: {}.{} must be a string", part, key));
  }
  *out = v->text();
  return {};
}

// An object member, or null when absent or null; another type is an error.
base::Result<const base::Json*> ReadObject(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.Find(key);
  // Null is a successful value here: it tells the caller the part is absent, while an error means
  // it has the wrong type.
  if (v == nullptr || v->is_null()) return static_cast<const base::Json*>(nullptr);
  if (!v->is_object()) {
    return base::JsonTypeError(fmt::format("decode assignment: {} must be an object", key));
  }
  return v;
}

const base::Error& TargetNotChecked() {
  static const base::Error* const kErr =
      new base::Error(base::Error::Sentinel("assignment target could not be checked"));
  return *kErr;
}

// Keeps the first occurrence of each identity; any identity without an ID or a source empties
// the whole list.
obligationEvaluator::guideList Normalise(obligationEvaluator::guideList guides) {
  // One unidentifiable guide could never be matched to a record, and dropping just that guide
  // would let the rest satisfy the path. Emptying the list keeps the assignment unsatisfied
  // instead.
  for (const assignmentGuideIdentity& g : guides) {
    if (g.guide_id.empty() || g.guide_source.empty()) return {};
  }
  obligationEvaluator::guideList out;
  out.reserve(guides.size());
  // Paths are short: a scan of what is kept beats a set until a few dozen guides.
  constexpr size_t kScanUpTo = 32;
  // The tuples are views, so they must point at strings in `out`, not at those in `guides`, which
  // are moved away.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (assignmentGuideIdentity& g : guides) {
    // `guides` keeps its size while its elements are moved out, so one branch serves the whole
    // loop: 32 guides are scanned, 33 use the set.
    if (guides.size() <= kScanUpTo) {
      if (std::find(out.begin(), out.end(), g) != out.end()) continue;
      out.push_back(std::move(g));
      continue;
    }
    if (seen.contains({g.guide_id, g.guide_source, g.alternate_source})) continue;
    out.push_back(std::move(g));
    // `out` never reallocates (reserved above), so views of its elements stay valid.
    const assignmentGuideIdentity& kept = out.back();
    // Must follow the move and use `kept`, as `g` no longer holds its texts at this point.
    seen.emplace(kept.guide_id, kept.guide_source, kept.alternate_source);
  }
  return out;
}

}  // namespace

base::Result<assignmentSpec> decodeAssignmentObject(const base::Json& object) {
  if (!object.is_object()) return base::JsonTypeError("decode assignment: not a JSON object");
  assignmentSpec a;
  ASSIGN_OR_RETURN(const base::Json* metadata, ReadObject(object, "metadata"));
  ASSIGN_OR_RETURN(const base::Json* spec, ReadObject(object, "spec"));
  ASSIGN_OR_RETURN(const base::Json* status, ReadObject(object, "status"));
  RETURN_IF_ERROR(ReadText(metadata, "metadata", "name", &a.name));
  RETURN_IF_ERROR(ReadText(metadata, "metadata", "resourceVersion", &a.resource_version));
  // Pairs each "spec" key with the field it fills; a new text member needs only a row here and a
  // field in the struct.
  const std::pair<std::string_view, std::string*> members[] = {
      {"userId", &a.user_id},
      {"targetType", &a.target_type},
      {"targetId", &a.target_id},
      {"trackId", &a.track_id},
      {"targetSource", &a.target_source},
      {"ruleId", &a.rule_id},
      {"assignedBy", &a.assigned_by},
      {"assignedAt", &a.assigned_at},
      {"dueAt", &a.due_at},
      {"acceptCompletionsFrom", &a.accept_completions_from},
      {"lifecycle", &a.lifecycle},
  };
  // Stops at the first member of a wrong type, so the error names the earliest one in table order.
  for (const auto& [key, out] : members) RETURN_IF_ERROR(ReadText(spec, "spec", key, out));
  if (status != nullptr) {
    // An absent or null value leaves the field unset rather than false.
    if (const base::Json* v = status->Find("satisfied"); v != nullptr && !v->is_null()) {
      if (!v->is_bool()) {
        return base::JsonTypeError("decode assignment: status.satisfied must be a boolean");
      }
      a.status_satisfied = v->bool_value();
    }
  }
  return a;
}

base::Result<assignmentSpec> decodeAssignment(std::string_view object_json) {
  base::Result<base::Json> doc = base::ParseJson(object_json);
  if (!doc.ok()) return doc.error().Wrap("decode assignment");
  return decodeAssignmentObject(*doc);
}

void EncodeJSON(base::JsonWriter& w, const assignmentGuideEntry& e) {
  w.BeginObject();
  w.StringMember("guideId", e.guide_id);
  w.StringMember("guideSource", e.guide_source);
  w.BoolMember("completed", e.completed);
  w.EndObject();
}

bool assignmentSatisfied(const std::vector<assignmentGuideEntry>& progress) {
  // Needed because the loop below would otherwise report an empty list as satisfied.
  // `guideProgress` returns such a list for targets without guides and for an unreadable
  // acceptance time.
  if (progress.empty()) return false;
  for (const assignmentGuideEntry& e : progress) {
    if (!e.completed) return false;
  }
  return true;
}

userCompletions::userCompletions(std::span<const completionRecordSpec> records) { Index(records); }

userCompletions::userCompletions(std::span<const completionRecordRef> records) { Index(records); }

template <class Rec>
void userCompletions::Index(std::span<const Rec> records) {
  size_t id_bytes = 0;
  // Counts every record, including duplicates and those skipped later, so the sum is an upper
  // bound. IDs "a1", "a1" and "b22" reserve 7 bytes while at most 5 are appended.
  for (const Rec& r : records) id_bytes += r.guide_id.size();
  ids_.reserve(id_bytes);  // the keys view into ids_, so it must never reallocate
  by_guide_.reserve(records.size());
  for (const Rec& r : records) {
    // Records that can't count are dropped before indexing, so `Completed` needs no check of
    // percent or source presence.
    if (r.completion_percent < 100 || r.guide_source.empty()) continue;
    std::optional<completionInstant> at = parseCompletionTime(r.completed_at);
    if (!at) continue;
    // Sources are numbered in order of first appearance. A linear scan finds the number, and
    // ending at the size means the source is new.
    uint32_t source = 0;
    while (source < sources_.size() && sources_[source] != r.guide_source) ++source;
    if (source == sources_.size()) sources_.emplace_back(r.guide_source);

    auto it = by_guide_.find(r.guide_id);
    if (it == by_guide_.end()) {
      const size_t at_offset = ids_.size();
      ids_.append(r.guide_id);
      // The key views the copy in `ids_`, not the record, so the caller's records may be freed
      // once the index is built.
      by_guide_.emplace(std::string_view(ids_).substr(at_offset, r.guide_id.size()),
                        guideCompletions{.first = {source, *at}});
      continue;
    }
    guideCompletions& g = it->second;
    // Looks for this source's slot, first inline and then in `more`. Each source has at most one
    // slot per guide, so a hit is the only one.
    sourceLatest* same = g.first.source == source ? &g.first : nullptr;
    for (sourceLatest& s : g.more) {
      if (s.source == source) same = &s;
    }
    if (same == nullptr) {
      g.more.push_back(sourceLatest{source, *at});
    } else if (same->latest < *at) {
      // Keeping just the latest time is enough: some completion is at or after a given start
      // exactly when the latest one is.
      same->latest = *at;
    }
  }
}

bool userCompletions::Completed(const assignmentGuideIdentity& g,
                                const std::optional<completionInstant>& from) const {
  auto it = by_guide_.find(g.guide_id);
  if (it == by_guide_.end()) return false;
  auto counts = [&](const sourceLatest& s) {
    // The bound is inclusive, so a completion at exactly `from` counts. Without `from`, any
    // indexed completion of a matching source does.
    return g.matchesSource(sources_[s.source]) && (!from || s.latest >= *from);
  };
  if (counts(it->second.first)) return true;
  for (const sourceLatest& s : it->second.more) {
    if (counts(s)) return true;
  }
  return false;
}

size_t obligationEvaluator::targetKeyHash::operator()(const targetKeyView& k) const {
  // Each field hashed on its own, so no separator byte (JSON strings may hold NUL) is needed.
  std::hash<std::string_view> h;
  // Stored keys and lookup views must hash alike. Both arrive here as a view, since `targetKey`
  // converts to one.
  size_t seed = h(k.type);
  for (std::string_view part : {k.id, k.track, k.source}) {
    seed ^= h(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

obligationEvaluator::obligationEvaluator(base::Context ctx, sdk::log::Logger logger,
                                         std::vector<pathGuideSource> sources)
    : ctx_(std::move(ctx)), logger_(std::move(logger)), sources_(std::move(sources)) {}

base::Result<obligationEvaluator::guideList> obligationEvaluator::resolveGuides(
    const assignmentSpec& a) {
  if (a.target_type == "guide") {
    // A guide target names its guide directly and asks no source. One without a source, or with a
    // track, requires nothing and so can't be satisfied.
    if (a.target_id.empty() || a.target_source.empty() || !a.track_id.empty()) return guideList{};
    return guideList{
        assignmentGuideIdentity{.guide_id = a.target_id, .guide_source = a.target_source}};
  }
  if (a.target_type != "path" || a.target_id.empty()) return guideList{};
  bool failed = false;
  for (const pathGuideSource& source : sources_) {
    pathGuideAnswer answer = source(ctx_, a.target_id, a.track_id, a.target_source);
    if (answer.err) {
      logger_.Info("assignment guide source failed", "targetId", a.target_id, "trackId", a.track_id,
                   "error", answer.err);
      failed = true;
      // A failed source doesn't end the search, as a later one may still know the path. The
      // failure matters only if none does.
      continue;
    }
    // The first source that finds the path decides, even with an empty list; later sources are not
    // asked.
    if (answer.found) return std::move(answer.guides);
  }
  // With one source failed and the others not finding the path, it may still exist, so this is an
  // error. If all answered and none found it, the result is an empty list.
  if (failed) return TargetNotChecked();
  return guideList{};
}

const base::Result<obligationEvaluator::guideList>& obligationEvaluator::assignmentGuides(
    const assignmentSpec& a) {
  // Looking up by view avoids building four strings on a cache hit; they are built only when an
  // entry is stored.
  const targetKeyView key{a.target_type, a.target_id, a.track_id, a.target_source};
  if (auto it = resolved_.find(key); it != resolved_.end()) return it->second;
  base::Result<guideList> guides = resolveGuides(a);
  if (guides.ok()) guides = Normalise(std::move(guides).value());
  // Errors are stored too, so a failing target is not retried by this evaluator. References to map
  // elements survive rehashing, so ones handed out earlier stay valid as more targets are added.
  auto [it, inserted] = resolved_.emplace(
      targetKey{a.target_type, a.target_id, a.track_id, a.target_source}, std::move(guides));
  return it->second;
}

base::Result<obligationEvaluator::progressList> obligationEvaluator::guideProgress(
    const userCompletions& records, const assignmentSpec& a) {
  const base::Result<guideList>& guides = assignmentGuides(a);
  if (!guides.ok()) return guides.error();
  if (guides->empty()) return progressList{};
  std::optional<completionInstant> from;
  if (!a.accept_completions_from.empty()) {
    from = parseCompletionTime(a.accept_completions_from);
    // Ignoring an unreadable start time would let old completions count, so no progress is given
    // instead.
    if (!from) return progressList{};  // can never be satisfied
  }
  progressList out;
  out.reserve(guides->size());
  for (const assignmentGuideIdentity& g : *guides) {
    out.push_back(assignmentGuideEntry{.guide_id = g.guide_id,
                                       .guide_source = g.guide_source,
                                       .completed = records.Completed(g, from)});
  }
  return out;
}

base::Result<obligationEvaluator::progressList> obligationEvaluator::guideProgress(
    std::span<const completionRecordSpec> records, const assignmentSpec& a) {
  // Builds an index for this one call; use `satisfactionFunc` when checking several assignments
  // against the same records.
  return guideProgress(userCompletions(records), a);
}

std::function<base::Result<obligationEvaluator::progressList>(const assignmentSpec&)>
obligationEvaluator::satisfactionFunc(std::span<const completionRecordSpec> records) {
  // Shared so that copies of the returned function reuse one index, which lives as long as the
  // last copy.
  auto index = std::make_shared<const userCompletions>(records);
  return [this, index](const assignmentSpec& a) { return guideProgress(*index, a); };
}

std::unique_ptr<obligationEvaluator> newObligationEvaluator(const base::Context& ctx,
                                                            sdk::log::Logger logger,
                                                            obligationSources deps) {
  std::vector<pathGuideSource> sources;
  // The order is the precedence, since `resolveGuides` stops at the first source that finds a
  // path. Each source gets a copy of `logger`, which is moved only in the last step.
  sources.push_back(bundledPathGuides(logger, std::move(deps.path_index)));
  sources.push_back(lazyCustomPathGuides(std::move(deps.custom_guides), logger));
  sources.push_back(onlinePathGuides(std::move(deps.packages), logger));
  return std::make_unique<obligationEvaluator>(ctx, std::move(logger), std::move(sources));
}

}  // namespace plugin
