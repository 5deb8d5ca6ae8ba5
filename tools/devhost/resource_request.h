// How the host builds a resource call for a dev user: the plugin context of that user (app
// settings with the credential, host configuration, namespace), the user's fresh ID token in
// "X-Norvale-Id", the path and the URL with its query. Shared by the host client, which sends
// the call to a launched plugin, and by in-process route tests, which hand it to an `App`.
//
//   CallOptions opts;
//   opts.token_options.jwt.alg = "RS256";
//   ASSIGN_OR_RETURN(pluginv2::CallResourceRequest req,
//                    BuildResourceRequest(upstreams, "GET", "/stridewell-settings?attempt=2", {},
//                                         opts));
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pluginv2/backend.pb.h"
#include "tools/devhost/upstreams.h"

namespace devhost {

struct CallOptions {
  std::string user = "admin";       // a dev user's handle; empty: a call without a user
  std::optional<std::string> role;  // replaces the user's role in the plugin context
  // Absent: a fresh ID token of the user. Empty: no "X-Norvale-Id" header.
  std::optional<std::string> id_token;
  IdTokenOptions token_options;                              // how the fresh token is minted
  std::vector<std::pair<std::string, std::string>> headers;  // more request headers
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // gRPC metadata sent with the call (keys in lower case, as on the wire).
  std::vector<std::pair<std::string, std::string>> metadata;
  // Changes the plugin context after it is built (organisation, settings, host configuration).
  std::function<void(pluginv2::PluginContext&)> edit_context;
  // Replaces the request's `URL` field; the `Path` field stays the target's path.
  std::optional<std::string> url;
};

// The dev user a call is made by (with `opts.role` applied), none for an empty handle; an
// unknown handle fails.
base::Result<std::optional<DevUser>> CallUser(const Upstreams& upstreams, const CallOptions& opts);

// A resource call for `target` (a path with an optional "?query"), as the host sends it: the
// path as given, the URL with the query.
base::Result<pluginv2::CallResourceRequest> BuildResourceRequest(const Upstreams& upstreams,
                                                                 std::string_view method,
                                                                 std::string_view target,
                                                                 std::string body,
                                                                 const CallOptions& opts);

}  // namespace devhost
