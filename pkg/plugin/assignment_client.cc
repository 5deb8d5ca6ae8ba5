/*
 * Reads a namespace's assignments from the host's resource API page by page, decodes them, and
 * writes back whether one is satisfied. A route first resolves a backend, which either holds a
 * lister or says why there is none, and then drains the listing through that lister down to one
 * user's active assignments. The same user's completion records come from a separate drain with
 * its own deadline. Both drains are all or nothing: an error on a later page discards what earlier
 * pages gave.
 */
#include "pkg/plugin/assignment_client.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "base/json_tree.h"
#include "base/json_writer.h"
#include "pkg/plugin/completion_backend.h"
#include "pkg/plugin/completion_index.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/route_gate.h"
#include "pkg/plugin/settings.h"

namespace plugin {
namespace {

// Decodes `raw` as the value of `key` of an assignment object, through the evaluator's decoder.
base::Result<assignmentSpec> decodePart(std::string_view key, std::string_view raw) {
  // Wrapping the raw value under its key gives the evaluator's decoder the shape it expects, so
  // the type rules live in one place: `{"userId":"u"}` for "spec" is decoded as
  // `{"spec":{"userId":"u"}}`.
  ASSIGN_OR_RETURN(base::Json value, base::ParseJson(raw));
  base::Json object = base::Json::Object();
  object.Set(std::string(key), std::move(value));
  return decodeAssignmentObject(object);
}

}  // namespace

base::Result<assignmentPage> decodeAssignmentPage(appPlatformListPage page) {
  assignmentPage out;
  out.continue_token = std::move(page.continue_token);
  out.assignments.reserve(page.items.size());
  for (appPlatformListItem& item : page.items) {
    // Empty means the item carried no text for "spec". The literal text null is not empty: it
    // decodes to an assignment whose spec fields are all blank, which does not fail the page.
    if (item.spec.empty()) {
      return GuideProxyFailure("invalid-json", 200,
                               base::Error::New("assignments: decode spec: no spec"));
    }
    base::Result<assignmentSpec> a = decodePart("spec", item.spec);
    if (!a.ok()) {
      return GuideProxyFailure("invalid-json", 200,
                               base::Errorf("assignments: decode spec: {}", a.error()));
    }
    // `decodePart` was given no "metadata", so the name and version are still blank here and have
    // to come from the list item. The version must be kept, as a later status write sends it back.
    a->name = std::move(item.name);
    a->resource_version = std::move(item.resource_version);
    // Without a status `status_satisfied` stays unset, which readers can tell apart from a stored
    // false.
    if (!item.status.empty() && item.status != "null") {
      base::Result<assignmentSpec> status = decodePart("status", item.status);
      if (!status.ok()) {
        return GuideProxyFailure("invalid-json", 200,
                                 base::Errorf("assignments: decode status: {}", status.error()));
      }
      // Only this field is taken from the second decode; its other fields are blank and must not
      // overwrite those read from "spec".
      a->status_satisfied = status->status_satisfied;
    }
    out.assignments.push_back(std::move(a).value());
  }
  return out;
}

std::string encodeAssignmentStatus(std::string_view ns, std::string_view name,
                                   std::string_view resource_version, bool satisfied) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.StringMember("apiVersion", AppGroupVersion());
  w.StringMember("kind", kAssignmentKind);
  w.Key("metadata");
  w.BeginObject();
  w.StringMember("name", name);
  w.StringMember("namespace", ns);
  w.StringMember("resourceVersion", resource_version);
  w.EndObject();
  w.Key("status");
  w.BeginObject();
  w.BoolMember("satisfied", satisfied);
  w.EndObject();
  w.EndObject();
  return out;
}

base::Result<assignmentPage> assignmentHTTPClient::ListPage(const base::Context& ctx,
                                                            std::string_view ns,
                                                            std::string_view continue_token) {
  ASSIGN_OR_RETURN(appPlatformListPage page,
                   client_->listPage(ctx, AppGroupVersion(), ns, kAssignmentsResource,
                                     continue_token, kAssignmentPageSize, kAssignmentPageBytes));
  return decodeAssignmentPage(std::move(page));
}

base::Error assignmentHTTPClient::UpdateStatus(const base::Context& ctx, std::string_view ns,
                                               std::string_view name,
                                               std::string_view resource_version, bool satisfied) {
  const std::string body = encodeAssignmentStatus(ns, name, resource_version, satisfied);
  return client_->updateStatus(ctx, AppGroupVersion(), ns, kAssignmentsResource, name, body,
                               kAssignmentStatusBytes);
}

assignmentBackend resolveAssignmentBackend(App& app, const sdk::httpadapter::Request& r) {
  appPlatformBackend backend = resolveAppPlatformBackend(app, r, aggregationToggle());
  assignmentBackend out;
  // Moved before the availability test, so that an unavailable backend still reports its
  // namespace.
  out.ns = std::move(backend.ns);
  if (!backend) {
    out.reason = std::move(backend.reason);
    return out;
  }
  out.lister = std::make_shared<assignmentHTTPClient>(std::move(backend.client));
  return out;
}

const base::Error& ErrRepeatedContinueToken() {
  // Allocated once and never destroyed, so the returned reference stays valid even during static
  // destruction at exit.
  static const base::Error* const kErr = new base::Error(base::Error::Sentinel(
      "assignments: the listing repeated a continue token", base::Code::kUnavailable));
  return *kErr;
}

base::Result<std::vector<assignmentSpec>> drainAssignments(const base::Context& ctx,
                                                           std::string_view ns,
                                                           std::string_view user_id,
                                                           assignmentLister& lister) {
  std::vector<assignmentSpec> out;
  // Holds the tokens already requested, starting with the empty one of the first page. If the
  // pages answer "A", "B", "A", the third answer is found here and ends the loop.
  std::unordered_set<std::string> sent;
  std::string token;
  while (true) {
    ASSIGN_OR_RETURN(assignmentPage page, lister.ListPage(ctx, ns, token));
    for (assignmentSpec& a : page.assignments) {
      // Moving out of the page is fine because the page is dropped after this turn.
      if (a.user_id == user_id && a.lifecycle == "active") out.push_back(std::move(a));
    }
    if (page.continue_token.empty()) return out;
    // Inserted before the check, so a page that returns the very token it was requested with is
    // caught at once.
    sent.insert(token);
    if (sent.contains(page.continue_token)) return ErrRepeatedContinueToken();
    token = std::move(page.continue_token);
  }
}

base::Error CompletionsUnavailableError(std::string reason) {
  auto detail = std::make_shared<completionsUnavailableError>();
  // Copied here because the message below consumes `reason`; the detail lets callers read the bare
  // reason without parsing the message.
  detail->reason = reason;
  return base::Error::New(base::Code::kUnavailable,
                          "completion records unavailable: " + std::move(reason),
                          std::move(detail));
}

base::Result<std::vector<completionRecordSpec>> callerCompletionRecords(
    App& app, const sdk::httpadapter::Request& r, std::string_view user_id) {
  completionBackend backend = resolveCompletionBackend(app, r);
  if (!backend) return CompletionsUnavailableError(backend.reason);
  // A caller that goes away does not abort the drain, so the timeout is what bounds it. The logger
  // below still comes from the request's own context.
  const base::Context drain_ctx = r.ctx.WithoutCancel().WithTimeout(kAssignmentDrainTimeout);
  // Only the caller's records are copied out of the pages.
  completionDrain drain = drainCompletionRecords(
      drain_ctx, backend.ns, *backend.client, /*max_total_records=*/0, app.ctxLogger(r.ctx),
      [user_id](const completionRecordRef& rec) { return rec.user_id == user_id; });
  // Records gathered before a failure are not returned, since a partial list would make completed
  // guides look incomplete.
  if (!drain.err.ok()) return drain.err;
  return std::move(drain.records);
}

}  // namespace plugin
