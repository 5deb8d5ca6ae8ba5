// Serves the plugin to the host: checks the handshake cookie, negotiates the protocol version,
// listens on a fresh Unix-domain socket (with mutual TLS when the host asks for it), prints the
// handshake line, and runs the gRPC server with the app's services and the framework's own
// (health, reflection, controller, broker, stdio) until the host stops it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/backend/grpcplugin/handshake.h"
#include "sdk/backend/serve.h"

namespace sdk::grpcplugin {

// The handshake of this plugin: protocol version 2, cookie "norvale_plugin_type"="datasource".
HandshakeConfig DefaultHandshakeConfig();

struct ServeConfig {
  HandshakeConfig handshake = DefaultHandshakeConfig();
  // The app's named services for each protocol version it offers.
  std::map<int, std::vector<backend::NamedService>> versioned_plugins;
  // Applied to the server builder before the framework's own options (size limits,
  // interceptors).
  std::function<void(grpc::ServerBuilder&)> server_options;
  // Reads the environment; the process environment when empty.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// Runs until the host calls the controller's Shutdown (returns success once the server has
// stopped) or the server cannot start (returns the reason). When the cookie is missing or
// wrong, or the host speaks no offered protocol version, the reason is written to standard
// error and the process ends with status 1 at once, as the host expects.
base::Error Serve(const ServeConfig& config);

}  // namespace sdk::grpcplugin
