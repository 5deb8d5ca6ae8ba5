// Assignments in the host's resource API: the lister that pages through them and writes their
// status, its implementation over the resource API client, the backend resolution of the
// assignment routes, and the drains of one caller's active assignments and completion records.
//
//   assignmentBackend backend = resolveAssignmentBackend(app, r);
//   if (!backend) { ... "available" false with backend.reason ... }
//   base::Result<std::vector<assignmentSpec>> mine =
//       drainAssignments(ctx, backend.ns, subject, *backend.lister);
//   base::Error err = backend.lister->UpdateStatus(ctx, backend.ns, a.name, a.resource_version,
//                                                  true);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/app_platform_client.h"
#include "pkg/plugin/assignment_evaluator.h"
#include "pkg/plugin/completion_records_model.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

// Page size and reply limit of an assignment listing, and the reply limit of a status write.
inline constexpr int kAssignmentPageSize = 500;
inline constexpr size_t kAssignmentPageBytes = 8'388'608;
inline constexpr size_t kAssignmentStatusBytes = 8'388'608;
// The limit of one drain of assignments or completion records, detached from the request.
inline constexpr std::chrono::seconds kAssignmentDrainTimeout{60};

// One page of assignments, in listing order.
struct assignmentPage {
  std::vector<assignmentSpec> assignments;
  std::string continue_token;  // empty on the last page
};

// Lists a namespace's assignments a page at a time and writes an assignment's status.
class assignmentLister {
 public:
  virtual ~assignmentLister() = default;
  virtual base::Result<assignmentPage> ListPage(const base::Context& ctx, std::string_view ns,
                                                std::string_view continue_token) = 0;
  // Writes "status"."satisfied"; `resource_version` is the one listed, so a writer that read
  // an older version is refused by the host.
  virtual base::Error UpdateStatus(const base::Context& ctx, std::string_view ns,
                                   std::string_view name, std::string_view resource_version,
                                   bool satisfied) = 0;
};

// The items of a listed page as assignments. A "spec" that is missing or does not decode fails
// the page with "assignments: decode spec: ...", a "status" (neither absent nor null) that does
// not decode with "assignments: decode status: ...".
base::Result<assignmentPage> decodeAssignmentPage(appPlatformListPage page);

// The status write's body, keys in sorted order: "apiVersion", "kind" "Assignment",
// "metadata" {"name", "namespace", "resourceVersion"}, "status" {"satisfied"}.
std::string encodeAssignmentStatus(std::string_view ns, std::string_view name,
                                   std::string_view resource_version, bool satisfied);

// The lister over the host's resource API.
class assignmentHTTPClient final : public assignmentLister {
 public:
  explicit assignmentHTTPClient(std::shared_ptr<appPlatformListClient> client)
      : client_(std::move(client)) {}

  base::Result<assignmentPage> ListPage(const base::Context& ctx, std::string_view ns,
                                        std::string_view continue_token) override;
  base::Error UpdateStatus(const base::Context& ctx, std::string_view ns, std::string_view name,
                           std::string_view resource_version, bool satisfied) override;

 private:
  const std::shared_ptr<appPlatformListClient> client_;
};

// The assignment backend of one call. `lister` is null when unavailable, with `reason`
// "feature-toggle-disabled", "namespace-unavailable", "app-url-unavailable" or
// "obo-unavailable"; `ns` is given in every case.
struct assignmentBackend {
  std::shared_ptr<assignmentLister> lister;
  std::string ns;
  std::string reason;

  explicit operator bool() const { return lister != nullptr; }
};
assignmentBackend resolveAssignmentBackend(App& app, const sdk::httpadapter::Request& r);

// A page that hands back a continue token already sent: the listing would never end.
const base::Error& ErrRepeatedContinueToken();

// Every page of the namespace's assignments, keeping in listing order those of `user_id` whose
// lifecycle is exactly "active". Any page error ends the drain with that error; so does a
// continue token that was already sent (`ErrRepeatedContinueToken`, a failure that may pass).
base::Result<std::vector<assignmentSpec>> drainAssignments(const base::Context& ctx,
                                                           std::string_view ns,
                                                           std::string_view user_id,
                                                           assignmentLister& lister);

// The completion backend of the call is unavailable; `reason` is its reason.
struct completionsUnavailableError final : base::ErrorDetail {
  std::string reason;
};
// "completion records unavailable: " + reason.
base::Error CompletionsUnavailableError(std::string reason);

// The completion records of `user_id`, in listing order, from a drain of the namespace
// detached from the request's cancellation and limited to 60 seconds.
base::Result<std::vector<completionRecordSpec>> callerCompletionRecords(
    App& app, const sdk::httpadapter::Request& r, std::string_view user_id);

}  // namespace plugin
