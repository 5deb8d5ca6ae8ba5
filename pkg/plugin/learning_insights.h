// The route "/learning-insights": an organisation administrator's aggregate view of learning in
// the namespace over a period. People known from completion records and assignments, each
// person's first completion of each guide within the period, and every assignment with a
// status. Everything is read during the request in bounded drains under a 30-second budget; a
// read cut short or an unusable record marks the answer "partial" with warnings.
//
//   GET /learning-insights?from=2031-03-01T00:00:00Z&to=2031-04-01T00:00:00Z
//     -> {"asOf":"...","from":"2031-03-01T00:00:00Z","to":"2031-04-01T00:00:00Z",
//         "capability":{"available":true},"completeness":"complete","warnings":[],
//         "people":[...],"completions":[...],"assignments":[...]}
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/assignment_client.h"
#include "pkg/plugin/assignment_evaluator.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_records_time.h"
#include "pkg/plugin/learning_paths.h"
#include "pkg/plugin/route_gate.h"

namespace plugin {

// The budget of one request: drains, catalogue reads and evaluations together.
inline constexpr std::chrono::seconds kLearningInsightsBudget{30};
// The default period: the 28 whole UTC days before today.
inline constexpr int kLearningInsightsDefaultDays = 28;

struct learningInsightsPerson {
  std::string user_id;
  std::string user_login;
  std::string user_display_name;
};

struct learningInsightsCompletion {
  std::string user_id;
  std::string guide_id;
  std::string guide_source;
  std::string guide_title;
  std::string completed_at;  // formatted as the route writes times
  std::string source;
  completionInstant completed;  // what "completedAt" says, for sorting; not written
};

struct learningInsightsAssignment {
  std::string name;
  std::string user_id;
  std::string target_type;
  std::string target_id;
  std::string target_source;
  std::string track_id;
  std::string rule_id;
  std::string assigned_at;
  std::string due_at;
  std::string status;  // "complete", "outstanding", "overdue", "withdrawn" or "unknown"
  std::string reason;  // empty when none
  std::vector<assignmentGuideEntry> guides;
};

// The answer; every key is written in every outcome, in the order of the members.
struct learningInsightsResponse {
  std::string as_of;  // empty when the request ended early
  std::string from;
  std::string to;
  routeCapability capability;
  std::string completeness = "complete";
  std::vector<std::string> warnings;  // first-occurrence order, no duplicates
  std::vector<learningInsightsPerson> people;
  std::vector<learningInsightsCompletion> completions;
  std::vector<learningInsightsAssignment> assignments;

  // Marks the answer "partial" and adds `warning` unless it is already there.
  void partial(std::string_view warning);
};
void EncodeJSON(base::JsonWriter& w, const learningInsightsResponse& r);

// A time as the route writes it: UTC, the fraction only when non-zero and without trailing
// zeros, "Z". Empty outside the years 0000 to 9999.
std::string formatInsightsTime(completionInstant t);

// The period of the request, both ends in UTC.
struct learningInsightsPeriodValue {
  completionInstant from;
  completionInstant to;
};
// "from" and "to" from the query (first value each, when non-empty: RFC 3339 with a zone),
// else "to" at 00:00:00 UTC of today on `clock` and "from" 28 days before it. Fails when a
// value does not parse, when "from" is not strictly before "to", or when either end in UTC
// lies outside the years 0000 to 9999.
base::Result<learningInsightsPeriodValue> learningInsightsPeriod(const base::Clock& clock,
                                                                 const Request& r);

// "from" and "to" set, "complete", empty arrays, "available" false, no "asOf".
learningInsightsResponse newLearningInsightsResponse(const learningInsightsPeriodValue& period);

// The progress of one assignment from the assignee's completions.
using insightsProgressFunc = std::function<base::Result<std::vector<assignmentGuideEntry>>(
    const assignmentSpec& a, const userCompletions& records)>;

// Fills "people", "completions" and "assignments" of `response` and adds the warnings of the
// records. `history_complete` says whether every completion page was read.
void shapeLearningInsights(learningInsightsResponse& response,
                           std::span<const completionRecordRef> records, bool history_complete,
                           const std::vector<assignmentSpec>& assignments,
                           const insightsProgressFunc& progress,
                           const learningInsightsPeriodValue& period, completionInstant now);

// The evaluator of the route: the built-in source, then the strict custom and online sources
// (learning_insights_sources.h), under `r`'s context.
std::unique_ptr<obligationEvaluator> insightsObligationEvaluator(App& app, const Request& r);

// What the route reads beside the request; the defaults are the process's own.
struct learningInsightsDeps {
  const base::Clock* clock = &base::Clock::Real();
  std::chrono::nanoseconds budget = kLearningInsightsBudget;
  // The evaluator's sources for the request copy; empty: `insightsObligationEvaluator`'s.
  std::function<std::vector<pathGuideSource>(App& app, const Request& r)> sources;
  // The assignment backend of the request copy; empty: `resolveAssignmentBackend`.
  std::function<assignmentBackend(App& app, const Request& r)> assignments;
};

void serveLearningInsights(const learningInsightsDeps& deps, App& app, ResponseWriter& w,
                           const Request& r);
void handleLearningInsights(App& app, ResponseWriter& w, const Request& r);

}  // namespace plugin
