// The request-bound entry points of a completion write's decoding and validation: the body is
// taken from the request, the organisation from its plugin context.
//
//   ASSIGN_OR_RETURN(completionWriteRequest req, decodeCompletionWriteRequest(r));
//   auto spec = buildCompletionSpec(r, user_id, login, display_name, req, ns,
//   app.ctxLogger(r.ctx));
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "pkg/plugin/completion_records_model.h"
#include "pkg/plugin/completion_records_write_request.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

// The request's body as a `completionWriteRequest`: a body over 65536 bytes, malformed JSON, a
// member of the wrong type or anything after the object is "invalid request body".
base::Result<completionWriteRequest> decodeCompletionWriteRequest(
    const sdk::httpadapter::Request& r);

// `buildCompletionSpec` with the organisation id of the request's plugin context (0 without
// one); the clamp line goes to `logger`.
base::Result<completionRecordWriteSpec> buildCompletionSpec(
    const sdk::httpadapter::Request& r, std::string_view userId, std::string_view userLogin,
    std::string_view userDisplayName, const completionWriteRequest& req, std::string_view ns,
    const sdk::log::Logger& logger, const base::Clock& clock = base::Clock::Real());

}  // namespace plugin
