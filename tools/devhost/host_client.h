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
#include "tools/devhost/resource_request.h"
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
                                                           const CallOptions& opts) const {
    return BuildResourceRequest(upstreams_, method, target, std::move(body), opts);
  }

 private:
  const Upstreams& upstreams_;
  PluginProcess& plugin_;
};

}  // namespace devhost
