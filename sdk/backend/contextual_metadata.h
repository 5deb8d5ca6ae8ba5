// Contextual log fields that the host sends in a call's gRPC metadata.
#pragma once

#include "base/context.h"
#include "sdk/backend/log/log.h"

namespace sdk::backend {

// The metadata key that carries contextual log fields, as written on the wire.
inline constexpr std::string_view kLoggerParamsMetadataKey = "loggerparamsctxmetadata";

// The fields from every value of "loggerParamsCtxMetadata" in the context's IncomingMetadata:
// a value "name:::value" (exactly two pieces, both not empty) gives one field; other values
// are ignored.
log::Fields ContextualAttributesFromIncomingContext(const base::Context& ctx);

}  // namespace sdk::backend
