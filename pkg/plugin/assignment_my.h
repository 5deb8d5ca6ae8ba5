// The route "/assignments/my": the caller's active assignments, each with its required guides,
// whether each is completed, and whether the assignment as a whole is satisfied now. The
// assignments found newly satisfied are handed to the background status writer.
//
//   GET /assignments/my  ->  {"capability":{"available":true},"userId":"user:1",
//                             "assignments":[{"targetType":"path","targetId":"x",...}],
//                             "asOf":"2031-04-05T06:07:08Z"}
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/assignment_evaluator.h"
#include "pkg/plugin/route_gate.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

// One assignment as the route answers it; keys in this order, the texts after "targetId" left
// out when empty, "guides" left out when empty.
struct assignmentEntry {
  std::string target_type;
  std::string target_id;
  std::string track_id;
  std::string target_source;
  std::string rule_id;
  std::string assigned_by;
  std::string assigned_at;
  std::string due_at;
  std::string accept_completions_from;
  bool satisfied = false;
  std::vector<assignmentGuideEntry> guides;
  std::string lifecycle;
};
void EncodeJSON(base::JsonWriter& w, const assignmentEntry& e);

// The route's answer. Unavailable: "assignments" empty, no "userId" and no "asOf".
struct myAssignmentsResponse {
  routeCapability capability;
  std::string user_id;
  std::vector<assignmentEntry> assignments;
  std::string as_of;
};
void EncodeJSON(base::JsonWriter& w, const myAssignmentsResponse& response);

// Whether `a` comes before `b`: the later parsable "assignedAt" first, a parsable one before
// one that does not parse; then "targetType", "targetId", "trackId", "ruleId" ascending.
bool assignmentEntryLess(const assignmentEntry& a, const assignmentEntry& b);

using assignmentProgressFunc =
    std::function<base::Result<std::vector<assignmentGuideEntry>>(const assignmentSpec&)>;

// The entries of `assignments`, stably sorted. An assignment whose progress fails is left out
// and logged Info "assignment omitted, progress unavailable".
std::vector<assignmentEntry> shapeAssignments(const sdk::log::Logger& logger,
                                              const std::vector<assignmentSpec>& assignments,
                                              const assignmentProgressFunc& progress);

// The answer to a failed read of `what` ("assignments" or "completion records"): the
// completion backend's reason or "upstream-%d" for a refusal (200, "available" false), else
// 503 "assignments-unavailable" with "Retry-After" "30".
void writeAssignmentsReadFailure(App& app, ResponseWriter& w, const sdk::log::Logger& logger,
                                 std::string_view ns, std::string_view what,
                                 const base::Error& err);
void writeAssignmentsUnavailable(App& app, ResponseWriter& w);

// The route with the clock that gives "asOf".
void serveMyAssignments(const base::Clock& clock, App& app, ResponseWriter& w, const Request& r);
void handleMyAssignments(App& app, ResponseWriter& w, const Request& r);

}  // namespace plugin
