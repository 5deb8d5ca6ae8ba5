/*
 * Answers an administrator's request for a period's learning insights: who is known, which guides
 * they completed first and when, and how their assignments stand. The handler passes its checks,
 * reads completion records and then assignments under one time budget, and hands both to a shaping
 * step that joins them by user id. Shaping does no fetching of its own; a callback evaluates an
 * assignment against its user's completions. Once a completion backend is found, later trouble
 * does not fail the request but marks the response partial with a warning. The shaping maps hold
 * views into the drained records and assignments, so both must stay alive and unchanged until
 * shaping ends.
 */
#include "pkg/plugin/learning_insights.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "pkg/plugin/app_platform_identity.h"
#include "pkg/plugin/assignment_client.h"
#include "pkg/plugin/completion_backend.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/learning_insights_drain.h"
#include "pkg/plugin/learning_insights_sources.h"
#include "sdk/backend/middleware.h"

namespace plugin {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;
// Records below this percentage still supply a person's profile, but count neither as completions
// nor towards assignments.
constexpr int64_t kCompletedPercent = 100;
constexpr std::string_view kLearningJourneyCategory = "learning-journey";
constexpr std::string_view kAdminRole = "Admin";

// A request without a plugin context or without a user counts as not an administrator, so the
// handler refuses it.
bool isAdmin(const Request& r) {
  const sdk::backend::PluginContext* pc = sdk::backend::PluginContextFromContext(r.ctx);
  return pc != nullptr && pc->user != nullptr && pc->user->role == kAdminRole;
}

// One end of the period from the query; none when the parameter is absent or empty.
base::Result<std::optional<completionInstant>> periodEnd(const Request& r, std::string_view name) {
  const std::string value = r.QueryValue(name);
  // Empty is not an error: the caller then keeps its default for this end.
  if (value.empty()) return std::optional<completionInstant>();
  std::optional<completionInstant> t = parseCompletionTime(value);
  if (!t) {
    return base::Errorf(base::Code::kInvalidArgument, "invalid period: {} is not a time", name);
  }
  return t;
}

void encodePerson(base::JsonWriter& w, const learningInsightsPerson& p) {
  w.BeginObject();
  w.StringMember("userId", p.user_id);
  w.StringMember("userLogin", p.user_login);
  w.StringMember("userDisplayName", p.user_display_name);
  w.EndObject();
}

void encodeCompletion(base::JsonWriter& w, const learningInsightsCompletion& c) {
  w.BeginObject();
  w.StringMember("userId", c.user_id);
  w.StringMember("guideId", c.guide_id);
  w.StringMember("guideSource", c.guide_source);
  w.StringMember("guideTitle", c.guide_title);
  w.StringMember("completedAt", c.completed_at);
  w.StringMember("source", c.source);
  w.EndObject();
}

void encodeAssignment(base::JsonWriter& w, const learningInsightsAssignment& a) {
  w.BeginObject();
  w.StringMember("name", a.name);
  w.StringMember("userId", a.user_id);
  w.StringMember("targetType", a.target_type);
  w.StringMember("targetId", a.target_id);
  w.StringMember("targetSource", a.target_source);
  w.StringMember("trackId", a.track_id);
  w.StringMember("ruleId", a.rule_id);
  w.StringMember("assignedAt", a.assigned_at);
  w.StringMember("dueAt", a.due_at);
  w.StringMember("status", a.status);
  w.StringMember("reason", a.reason);
  w.Key("guides");
  w.BeginArray();
  for (const assignmentGuideEntry& g : a.guides) EncodeJSON(w, g);
  w.EndArray();
  w.EndObject();
}

// Copies the stored fields and starts from "unknown". The shaping step replaces that status only
// when it can decide; where it cannot, it sets a reason instead.
learningInsightsAssignment assignmentOf(const assignmentSpec& a) {
  learningInsightsAssignment e;
  e.name = a.name;
  e.user_id = a.user_id;
  e.target_type = a.target_type;
  e.target_id = a.target_id;
  e.target_source = a.target_source;
  e.track_id = a.track_id;
  e.rule_id = a.rule_id;
  e.assigned_at = a.assigned_at;
  e.due_at = a.due_at;
  e.status = "unknown";
  return e;
}

// (user, guide source, guide), viewing into the records walked.
struct completionKey {
  // Declaration order is comparison order, and all three parts are needed: the same guide id from
  // two sources makes two completions.
  std::string_view user, source, guide;
  friend auto operator<=>(const completionKey&, const completionKey&) = default;
};

// A person as the walk over the records builds them: the profile of the latest record that
// names the user.
struct personState {
  learningInsightsPerson person;
  bool has_profile = false;
  // Stays empty while the profile comes from a record whose recorded time could not be parsed, so
  // the first record with a readable time replaces it.
  std::optional<completionInstant> profile_time;
};

// Keeps the profile with the latest readable recorded time, whatever order the records come in. A
// record without one is used only if no profile was taken before. With times none, 5, 3, 8 the
// profile comes from the first, then 5, stays at 5, and ends at 8.
void takeProfile(personState& p, const completionRecordRef& r) {
  // A record without login and display name must not blank out names taken from another record.
  if (r.user_login.empty() && r.user_display_name.empty()) return;
  const std::optional<completionInstant> t = parseCompletionTime(r.recorded_at);
  const bool take = t ? (!p.profile_time || *t > *p.profile_time) : !p.has_profile;
  p.has_profile = true;
  if (!take) return;
  p.person.user_login = r.user_login;
  p.person.user_display_name = r.user_display_name;
  if (t) p.profile_time = t;
}

}  // namespace

// Marks the answer partial, which nothing here reverts, and adds the warning once. A thousand bad
// records thus give one warning, and warnings keep the order in which they first arose.
void learningInsightsResponse::partial(std::string_view warning) {
  completeness = "partial";
  if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) {
    warnings.emplace_back(warning);
  }
}

// This signature is what lets the typed `writeJSON` accept the response. Empty lists are written
// as empty arrays, so the members are present in an answer without data too.
void EncodeJSON(base::JsonWriter& w, const learningInsightsResponse& r) {
  w.BeginObject();
  w.StringMember("asOf", r.as_of);
  w.StringMember("from", r.from);
  w.StringMember("to", r.to);
  w.Key("capability");
  r.capability.WriteJson(w);
  w.StringMember("completeness", r.completeness);
  w.Key("warnings");
  w.BeginArray();
  for (const std::string& s : r.warnings) w.String(s);
  w.EndArray();
  w.Key("people");
  w.BeginArray();
  for (const learningInsightsPerson& p : r.people) encodePerson(w, p);
  w.EndArray();
  w.Key("completions");
  w.BeginArray();
  for (const learningInsightsCompletion& c : r.completions) encodeCompletion(w, c);
  w.EndArray();
  w.Key("assignments");
  w.BeginArray();
  for (const learningInsightsAssignment& a : r.assignments) encodeAssignment(w, a);
  w.EndArray();
  w.EndObject();
}

std::string formatInsightsTime(completionInstant t) { return formatCompletionTimeUTC(t, true); }

// The default period ends at the start of the current UTC day, so today is left out. For a clock
// at 259205 seconds the day is 3 and the end is 259200. The query may replace either end on its
// own.
base::Result<learningInsightsPeriodValue> learningInsightsPeriod(const base::Clock& clock,
                                                                 const Request& r) {
  const completionInstant now = completionInstantOf(clock.Now());
  int64_t day = now.seconds / kSecondsPerDay;
  // Division truncates towards zero: at -1 second it gives day 0 with remainder -1, and the
  // decrement yields day -1, which starts at -86400.
  if (now.seconds % kSecondsPerDay < 0) --day;  // floor, for clocks before 1970
  learningInsightsPeriodValue period;
  period.to = completionInstant{day * kSecondsPerDay, 0};
  period.from = period.to.PlusSeconds(-kLearningInsightsDefaultDays * kSecondsPerDay);

  ASSIGN_OR_RETURN(std::optional<completionInstant> from, periodEnd(r, "from"));
  ASSIGN_OR_RETURN(std::optional<completionInstant> to, periodEnd(r, "to"));
  if (from) period.from = *from;
  if (to) period.to = *to;
  // Checked after defaults and query are merged, so a lone "from" later than the default end is
  // refused too. Equal ends are refused because the end is exclusive.
  if (!(period.from < period.to)) {
    return base::Error::New(base::Code::kInvalidArgument, "invalid period");
  }
  // An offset can carry a time written in year 0000 or 9999 out of the years that UTC can
  // write; such a period could not be answered with its own ends.
  if (formatInsightsTime(period.from).empty() || formatInsightsTime(period.to).empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "invalid period: out of range");
  }
  return period;
}

// Sets only the period's ends; the handler fills in `as_of` once the data has been read and
// evaluated.
learningInsightsResponse newLearningInsightsResponse(const learningInsightsPeriodValue& period) {
  learningInsightsResponse r;
  r.from = formatInsightsTime(period.from);
  r.to = formatInsightsTime(period.to);
  return r;
}

// Walks the records once for people, first completions and per-user history, then judges the
// assignments against that history, and finally sorts all three lists. `history_complete` tells
// whether every record was read; the walk may lower its local copy. `now` decides what is overdue.
void shapeLearningInsights(learningInsightsResponse& response,
                           std::span<const completionRecordRef> records, bool history_complete,
                           const std::vector<assignmentSpec>& assignments,
                           const insightsProgressFunc& progress,
                           const learningInsightsPeriodValue& period, completionInstant now) {
  // Keyed by views into the records and the assignments, which outlive the maps.
  std::unordered_map<std::string_view, personState> people;
  // The counting records of each user, in drained order, for the assignments.
  std::unordered_map<std::string_view, std::vector<completionRecordRef>> by_user;
  std::map<completionKey, learningInsightsCompletion> firsts;
  // Start inclusive, end exclusive: a completion exactly on the border of two adjoining periods
  // belongs only to the later one.
  auto in_period = [&](completionInstant t) { return !(t < period.from) && t < period.to; };

  for (const completionRecordRef& r : records) {
    if (r.user_id.empty()) {
      response.partial("invalid-completion-record");
      continue;
    }
    // Done before the percentage test, so a user who has only unfinished guides is still listed
    // among the people.
    auto [it, inserted] = people.try_emplace(r.user_id);
    if (inserted) it->second.person.user_id = r.user_id;
    takeProfile(it->second, r);
    if (r.completion_percent < kCompletedPercent) continue;
    const std::optional<completionInstant> done = parseCompletionTime(r.completed_at);
    if (!done || r.guide_id.empty() || r.guide_source.empty()) {
      response.partial("invalid-completion-record");
      // The unusable record might be the very completion an assignment lacks, so from here on an
      // unsatisfied assignment may no longer be called outstanding or overdue.
      history_complete = false;
      continue;
    }
    // Stored before the period test, because a guide completed before the period still satisfies
    // an assignment. The period limits only the listed completions.
    by_user[r.user_id].push_back(r);
    if (!in_period(*done)) continue;
    // A journey record without a path id, or with one equal to its guide id, cannot be listed as a
    // distinct guide. It gets a warning instead, but has already been added to the user's history.
    if (r.guide_category == kLearningJourneyCategory &&
        (r.path_id.empty() || r.path_id == r.guide_id)) {
      response.partial("journey-identity-ambiguous");
      continue;
    }
    learningInsightsCompletion& entry =
        firsts[completionKey{r.user_id, r.guide_source, r.guide_id}];
    // An empty user id marks an entry just created by the lookup, since records without a user
    // were skipped above. Otherwise the earliest completion wins and a tie keeps the one seen
    // first: instants 10, 5, 7 leave 5.
    if (!entry.user_id.empty() && !(*done < entry.completed)) continue;
    entry.user_id = r.user_id;
    entry.guide_id = r.guide_id;
    entry.guide_source = r.guide_source;
    entry.guide_title = r.guide_title;
    // The text is rewritten from the parsed instant, so times recorded with different offsets come
    // out in one form; the instant itself is kept for comparing and sorting.
    entry.completed_at = formatInsightsTime(*done);
    entry.source = r.source;
    entry.completed = *done;
  }

  const userCompletions no_completions{std::span<const completionRecordRef>()};
  std::unordered_map<std::string_view, std::unique_ptr<userCompletions>> indexed;
  // Builds a user's index on first use and shares it among that user's assignments. The indexes
  // are built from the vectors in `by_user`, which must not change after the walk. Users without
  // counting records share one empty index.
  auto completions_of = [&](std::string_view user) -> const userCompletions& {
    auto found = by_user.find(user);
    if (found == by_user.end()) return no_completions;
    std::unique_ptr<userCompletions>& idx = indexed[user];
    if (!idx) idx = std::make_unique<userCompletions>(found->second);
    return *idx;
  };

  std::vector<learningInsightsAssignment> listed;
  listed.reserve(assignments.size());
  for (const assignmentSpec& a : assignments) {
    if (a.user_id.empty()) {
      response.partial("invalid-assignment-record");
      continue;
    }
    // An assignee without completion records still becomes a person, with login and display name
    // left empty.
    auto [it, inserted] = people.try_emplace(a.user_id);
    if (inserted) it->second.person.user_id = a.user_id;
    learningInsightsAssignment e = assignmentOf(a);
    if (a.lifecycle == "active") {
      base::Result<std::vector<assignmentGuideEntry>> p = progress(a, completions_of(a.user_id));
      if (!p.ok()) {
        // One target that fails leaves only this assignment "unknown"; the others are still
        // evaluated.
        e.reason = "target-fetch-failed";
      } else {
        e.guides = std::move(p).value();
        // Tested before satisfaction, so that an assignment whose target yields no guides is not
        // given a verdict.
        if (e.guides.empty()) {
          e.reason = "target-unresolved";
        } else if (assignmentSatisfied(e.guides)) {
          // Needs no complete history: the completions found already suffice, and unread records
          // could not undo them. Only the verdicts below rest on something being absent.
          e.status = "complete";
        } else if (history_complete) {
          const std::optional<completionInstant> due = parseCompletionTime(a.due_at);
          // Overdue only strictly after the due time: due at 100 is outstanding at 100 and overdue
          // at 101. A missing or unreadable due time gives "outstanding".
          e.status = due && *due < now ? "overdue" : "outstanding";
        } else {
          e.reason = "completion-history-incomplete";
        }
      }
    } else if (a.lifecycle == "withdrawn") {
      e.status = "withdrawn";
    } else {
      e.reason = "lifecycle-unsupported";
    }
    listed.push_back(std::move(e));
  }

  response.people.reserve(people.size());
  for (auto& [id, p] : people) response.people.push_back(std::move(p.person));
  // The hash map's iteration order is unspecified; sorting by the unique user id makes the order
  // repeatable.
  std::sort(response.people.begin(), response.people.end(),
            [](const learningInsightsPerson& a, const learningInsightsPerson& b) {
              return a.user_id < b.user_id;
            });

  response.completions.reserve(firsts.size());
  for (auto& [key, c] : firsts) response.completions.push_back(std::move(c));
  // By instant, not by text: within one second "...00.5Z" sorts before "...00Z" as text.
  std::sort(response.completions.begin(), response.completions.end(),
            [](const learningInsightsCompletion& a, const learningInsightsCompletion& b) {
              // The three fields after the instant are the map key, so no two entries compare
              // equal and the order is fully determined.
              return std::tie(a.completed, a.user_id, a.guide_source, a.guide_id) <
                     std::tie(b.completed, b.user_id, b.guide_source, b.guide_id);
            });

  std::sort(listed.begin(), listed.end(),
            [](const learningInsightsAssignment& a, const learningInsightsAssignment& b) {
              return std::tie(a.user_id, a.name, a.target_id, a.rule_id) <
                     std::tie(b.user_id, b.name, b.target_id, b.rule_id);
            });
  response.assignments = std::move(listed);
}

// Takes the context from the request, so the handler passes its budgeted copy to bring evaluation
// under the same deadline.
std::unique_ptr<obligationEvaluator> insightsObligationEvaluator(App& app, const Request& r) {
  return std::make_unique<obligationEvaluator>(r.ctx, app.ctxLogger(r.ctx),
                                               insightsPathGuideSources(app, r));
}

void serveLearningInsights(const learningInsightsDeps& deps, App& app, ResponseWriter& w,
                           const Request& r) {
  // Set before the first possible answer, so refusals carry it as well as results.
  sdk::httpadapter::SetHeader(w.Header(), "Cache-Control", "no-store");
  if (!requireMethod(w, r, "GET")) return;
  if (!isAdmin(r)) {
    writeError(w, "learning-insights-forbidden", 403);
    return;
  }
  base::Result<learningInsightsPeriodValue> period = learningInsightsPeriod(*deps.clock, r);
  if (!period.ok()) {
    writeError(w, "invalid-period", 400);
    return;
  }
  learningInsightsResponse response = newLearningInsightsResponse(*period);

  callerIdentity caller = subjectFromIDToken(app, r);
  // An unverified identity is answered with status 200 and an unavailable capability with its
  // reason, so the client gets a regular body with empty lists instead of an error.
  if (caller.outcome != identityOutcome::identityVerified) {
    response.capability = routeCapability::unavailable(std::string(identityReason(caller.outcome)));
    writeJSON(w, response, 200);
    return;
  }
  // Limited per verified subject, hence only after the identity check, and before the costly
  // reads. Requests refused earlier do not count against the limit.
  if (!allowCallerRate(*app.assignmentsReadRateLimiter, w, caller.subject)) return;

  // Not detached: a caller that goes away ends the reads. The copy carries the budget to
  // everything below, the backends' clients included.
  Request scoped = r;
  scoped.ctx = r.ctx.WithTimeout(deps.budget);
  const base::Context& ctx = scoped.ctx;
  const sdk::log::Logger logger = app.ctxLogger(ctx);

  completionBackend completions = resolveCompletionBackend(app, scoped);
  if (!completions) {
    response.capability = routeCapability::unavailable(completions.reason);
    writeJSON(w, response, 200);
    return;
  }
  // From here on the answer is available; failures below only make it partial.
  response.capability.available = true;

  // The pages are read in place and kept, with the texts their records view, until the answer
  // is written.
  std::vector<completionRecordPageView> pages;
  const insightsPageFunc<completionRecordRef> completion_page =
      [&](const base::Context& c,
          std::string_view token) -> base::Result<insightsPage<completionRecordRef>> {
    base::Result<completionRecordPageView> got =
        completions.client->ListPageView(c, completions.ns, token);
    if (!got.ok()) return got.error();
    // Moves the records and token out before the rest of the page goes into `pages`. The records
    // view text held through the page's pointer, so the views stay valid when the vector grows and
    // moves its pages.
    insightsPage<completionRecordRef> page{std::move(got->records), std::move(got->continue_token)};
    pages.push_back(std::move(got).value());
    return page;
  };
  insightsDrain<completionRecordRef> records = drainInsights(ctx, completion_page);
  // Records read before the drain stopped are still used; the incomplete flag travels on to
  // shaping as the history flag.
  if (!records.complete) response.partial("completions-" + records.reason);

  std::vector<assignmentSpec> assignments;
  assignmentBackend backend =
      deps.assignments ? deps.assignments(app, scoped) : resolveAssignmentBackend(app, scoped);
  if (!backend) {
    response.partial("assignments-" + backend.reason);
  } else if (backend.ns != completions.ns) {
    response.partial("assignments-namespace-mismatch");
  } else {
    const insightsPageFunc<assignmentSpec> assignment_page =
        [&](const base::Context& c,
            std::string_view token) -> base::Result<insightsPage<assignmentSpec>> {
      base::Result<assignmentPage> got = backend.lister->ListPage(c, backend.ns, token);
      if (!got.ok()) return got.error();
      return insightsPage<assignmentSpec>{std::move(got->assignments),
                                          std::move(got->continue_token)};
    };
    insightsDrain<assignmentSpec> drained = drainInsights(ctx, assignment_page);
    if (!drained.complete) response.partial("assignments-" + drained.reason);
    assignments = std::move(drained.items);
  }

  std::unique_ptr<obligationEvaluator> evaluator =
      deps.sources ? std::make_unique<obligationEvaluator>(ctx, logger, deps.sources(app, scoped))
                   : insightsObligationEvaluator(app, scoped);
  // Read once, so all assignments are judged against the same instant however long evaluation
  // takes.
  const completionInstant now = completionInstantOf(deps.clock->Now());
  const insightsProgressFunc progress =
      [&](const assignmentSpec& a,
          const userCompletions& mine) -> base::Result<std::vector<assignmentGuideEntry>> {
    // Once the budget is spent or the caller is gone, remaining active assignments fail here at
    // once instead of starting more fetches, and are reported as "target-fetch-failed".
    if (base::Error err = ctx.Err()) return err;
    return evaluator->guideProgress(mine, a);
  };
  shapeLearningInsights(response, records.items, records.complete, assignments, progress, *period,
                        now);
  // Checked after shaping, so the warning also covers a deadline that passed during evaluation.
  if (ctx.Done()) response.partial("evaluation-deadline");
  response.as_of = formatInsightsTime(completionInstantOf(deps.clock->Now()));

  // Counts the records drained, not the entries listed, and logs no user ids or names.
  logger.Debug("learning insights served", "namespace", completions.ns, "completionRecords",
               static_cast<int64_t>(records.items.size()), "assignmentRecords",
               static_cast<int64_t>(assignments.size()), "completeness", response.completeness,
               "warnings", response.warnings);
  writeJSON(w, response, 200);
}

void handleLearningInsights(App& app, ResponseWriter& w, const Request& r) {
  // With default dependencies the backends and guide sources are resolved from the app; the
  // defaults must supply a clock, which is dereferenced unchecked.
  serveLearningInsights(learningInsightsDeps{}, app, w, r);
}

}  // namespace plugin
