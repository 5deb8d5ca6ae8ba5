/*
 * Takes the body and the organisation id out of an HTTP request and hands them to the decoder and
 * spec builder, which work without one.
 */
#include "pkg/plugin/completion_records_request.h"

#include "pkg/plugin/completion_records_validation.h"
#include "sdk/backend/middleware.h"

namespace plugin {

base::Result<completionWriteRequest> decodeCompletionWriteRequest(
    const sdk::httpadapter::Request& r) {
  return decodeCompletionWriteBody(r.body);
}

base::Result<completionRecordWriteSpec> buildCompletionSpec(
    const sdk::httpadapter::Request& r, std::string_view userId, std::string_view userLogin,
    std::string_view userDisplayName, const completionWriteRequest& req, std::string_view ns,
    const sdk::log::Logger& logger, const base::Clock& clock) {
  const sdk::backend::PluginContext* pc = sdk::backend::PluginContextFromContext(r.ctx);
  const int64_t org_id = pc != nullptr ? pc->org_id : 0;
  // Resolves to the overload taking a `completionCaller` and an organisation id, so this is not
  // recursion.
  return buildCompletionSpec(req, completionCaller{userId, userLogin, userDisplayName}, ns, org_id,
                             clock, logger);
}

}  // namespace plugin
