// Conversions between the wire messages of the plugin protocol and the in-process records that
// the middleware chain and the handlers work with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <google/protobuf/io/zero_copy_stream.h>

#include "base/error.h"
#include "base/result.h"
#include "pluginv2/backend.pb.h"
#include "sdk/backend/records.h"

namespace sdk::backend {

// The instant `ms` milliseconds after the Unix epoch (0 is the epoch itself), clamped to the
// clock's range instead of overflowing.
std::chrono::system_clock::time_point TimeFromUnixMillis(int64_t ms);

// Parts that arrive as they did in the thread's previous call (user, app settings,
// configuration, user agent) are shared with that call's record rather than copied.
PluginContext PluginContextFromProto(const pluginv2::PluginContext& pc);

CallResourceRequest CallResourceRequestFromProto(const pluginv2::CallResourceRequest& req);
// The same, taking the path, method, URL, header values and body out of `req` instead of
// copying them; `req` is left with those fields empty.
CallResourceRequest CallResourceRequestFromProto(pluginv2::CallResourceRequest&& req);
// The same from the request's wire bytes (a serialized pluginv2.CallResourceRequest). The host
// sends the same plugin context with call after call: while its bytes are those of the thread's
// previous request, that request's record of it is reused instead of parsing and converting the
// context again. Fails, as parsing the message would, on bytes that are not a valid request.
base::Result<CallResourceRequest> CallResourceRequestFromWire(std::string_view wire);
// The same from bytes in pieces (a large request), parsed as a whole message.
base::Result<CallResourceRequest> CallResourceRequestFromWire(
    google::protobuf::io::ZeroCopyInputStream& wire);
void CallResourceResponseToProto(const CallResourceResponse& resp,
                                 pluginv2::CallResourceResponse* out);
// `resp` as the bytes of a pluginv2.CallResourceResponse, written without building the message:
// the size first, then the bytes into a buffer of exactly that size.
size_t CallResourceResponseWireSize(const CallResourceResponse& resp);
void WriteCallResourceResponse(const CallResourceResponse& resp, uint8_t* out);

CheckHealthRequest CheckHealthRequestFromProto(const pluginv2::CheckHealthRequest& req);
// Fails for a status outside UNKNOWN, OK and ERROR: the wire enum has no other values.
base::Error CheckHealthResultToProto(const CheckHealthResult& res,
                                     pluginv2::CheckHealthResponse* out);

QueryDataRequest QueryDataRequestFromProto(const pluginv2::QueryDataRequest& req);
QueryDataRequest QueryDataRequestFromProto(const pluginv2::QueryChunkedDataRequest& req);
void QueryDataResponseToProto(const QueryDataResponse& resp, pluginv2::QueryDataResponse* out);

StreamRequest StreamRequestFromProto(const pluginv2::SubscribeStreamRequest& req);
StreamRequest StreamRequestFromProto(const pluginv2::PublishStreamRequest& req);
StreamRequest StreamRequestFromProto(const pluginv2::RunStreamRequest& req);
// Fail for a status outside OK, NOT_FOUND and PERMISSION_DENIED.
base::Error StreamResponseToProto(const StreamResponse& resp,
                                  pluginv2::SubscribeStreamResponse* out);
base::Error StreamResponseToProto(const StreamResponse& resp, pluginv2::PublishStreamResponse* out);

// The host's direction, for the host emulator and for round-trip tests: records to the wire
// requests, and the wire answers back to records.
void PluginContextToProto(const PluginContext& pc, pluginv2::PluginContext* out);
void CallResourceRequestToProto(const CallResourceRequest& req, pluginv2::CallResourceRequest* out);
void CheckHealthRequestToProto(const CheckHealthRequest& req, pluginv2::CheckHealthRequest* out);
CallResourceResponse CallResourceResponseFromProto(const pluginv2::CallResourceResponse& resp);
CheckHealthResult CheckHealthResultFromProto(const pluginv2::CheckHealthResponse& resp);

}  // namespace sdk::backend
