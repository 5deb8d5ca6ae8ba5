// The host's side of plugin calls: builds CallResource, CheckHealth and CollectMetrics requests
// the way the host does (plugin context of a dev user, the user's ID token in "X-Norvale-Id"),
// sends them over a launched plugin's channel with a deadline, and collects the answers.
//
//   HostClient host(*upstreams, *plugin);
//   ASSIGN_OR_RETURN(ResourceAnswer a, host.Call("GET", "/health"));
//   // a.status == 200, a.body == "{\"status\":\"ok\"}\n"
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tools/devhost/launcher.h"
#include "tools/devhost/upstreams.h"

namespace devhost {

struct ResourceAnswer {
  grpc::Status rpc;  // how the stream ended
  int status = 0;    // HTTP status of the first message
  // Headers of all messages, names as sent.
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;  // every message's body, in order
  int messages = 0;

  // The first value of a header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct CallOptions {
  std::string user = "admin";       // a dev user's handle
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

class HostClient {
 public:
  HostClient(const Upstreams& upstreams, PluginProcess& plugin);

  // A resource call for `target` (a path with an optional "?query"), sent as the host does:
  // the path as given, the URL with the query.
  base::Result<ResourceAnswer> Call(std::string_view method, std::string_view target,
                                    std::string body = {}, const CallOptions& opts = {}) const;
  base::Result<pluginv2::CheckHealthResponse> CheckHealth(const CallOptions& opts = {}) const;
  // The Prometheus text the plugin reports.
  base::Result<std::string> CollectMetrics(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The plugin context and ID token of a call (the request built for Call, minus transport).
  base::Result<pluginv2::CallResourceRequest> BuildRequest(std::string_view method,
                                                           std::string_view target,
                                                           std::string body,
                                                           const CallOptions& opts) const;

 private:
  base::Result<std::optional<DevUser>> UserFor(const CallOptions& opts) const;

  const Upstreams& upstreams_;
  PluginProcess& plugin_;
};

}  // namespace devhost
