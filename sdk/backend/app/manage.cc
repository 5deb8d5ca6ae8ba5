/*
 * Turns an app's instance factory into a running plugin server. Manage starts profiling and
 * tracing, then stacks provider, instance manager, wrapper and dispatcher, and hands the
 * dispatcher to ServeModes. That picks one way to serve, blocks in it, and shuts tracing down
 * before it returns the mode's result.
 */
#include "sdk/backend/app/manage.h"

#include <unistd.h>

#include "sdk/backend/app/observability.h"
#include "sdk/backend/grpcplugin/serve.h"
#include "sdk/backend/grpcplugin/signals.h"
#include "sdk/backend/log/log.h"
#include "sdk/internal/standalone/standalone.h"
#include "sdk/internal/standalone/timestamped_line.h"

namespace sdk::app {
namespace {

// How long a replaced instance is kept before it is disposed, which leaves calls still using it
// time to finish.
constexpr auto kDisposeDelay = std::chrono::seconds(5);
constexpr auto kTracerShutdownTimeout = std::chrono::seconds(5);

base::Error NormalServe(const backend::ServeOpts& opts) {
  const log::Logger& logger = log::DefaultLogger();
  ASSIGN_OR_RETURN(std::vector<backend::NamedService> services, backend::GRPCServeOpts(opts));
  // The names are collected now because the services are moved into the config below.
  std::vector<std::string> names;
  names.reserve(services.size());
  for (const backend::NamedService& s : services) names.push_back(s.name);
  logger.Debug("Serving plugin", "plugins", names);

  grpcplugin::ServeConfig config;
  config.versioned_plugins[2] = std::move(services);
  // The callback captures its own copy of the settings, so it does not depend on the lifetime of
  // opts.
  const backend::GRPCSettings settings = opts.grpc_settings;
  config.server_options = [settings](grpc::ServerBuilder& builder) {
    backend::ApplyDefaultServerOptions(builder, settings);
  };
  // A serving error returns from here, so the "exited" line below is logged only after a serve
  // that ended without one.
  RETURN_IF_ERROR(grpcplugin::Serve(config));
  logger.Debug("Plugin server exited");
  return {};
}

}  // namespace

base::Error ServeModes(const std::string& plugin_id, const backend::ServeOpts& opts,
                       bool standalone) {
  const log::Logger& logger = log::DefaultLogger();
  // Stop signals take their usual action until a mode decides otherwise.
  grpcplugin::SetStopSignalHandler({});
  base::Error result;
  base::Result<std::string> exe_dir = standalone::ExecutableDir();
  if (!exe_dir.ok()) {
    // The standalone modes cannot find their files; the normal serve needs none.
    standalone::PrintTimestamped(fmt::format("Error: {}", exe_dir.error().Message()));
  }
  std::optional<standalone::ServerSettings> server;
  std::optional<standalone::ClientSettings> client;
  if (exe_dir.ok()) {
    // Server mode takes precedence: client mode is looked at only when server mode is off. When
    // the executable's directory is unknown both stay empty, which leads to the normal serve.
    server = standalone::ServerModeEnabled(standalone, plugin_id, *exe_dir, standalone::ProcessEnv);
    if (!server)
      client = standalone::ClientModeEnabled(plugin_id, *exe_dir, standalone::ProcessEnv);
  }
  if (server) {
    result = standalone::GracefulStandaloneServe(server->address, server->dir, opts);
  } else if (client) {
    logger.Debug("Running dummy plugin locator", "addr", client->address, "pid",
                 std::to_string(client->pid));
    // This mode sets no result, so ServeModes then returns the default, which means success.
    standalone::RunDummyPluginLocator(client->address);
  } else {
    result = NormalServe(opts);
  }

  logger.Debug("Closing tracing");
  // Reached after each mode, including a serve that failed. The context is a fresh one with its
  // own five-second limit, so an unreachable trace receiver cannot hold up the exit for long. A
  // shutdown error is only logged and does not replace the serving result.
  base::Context ctx = base::Context::Background().WithTimeout(kTracerShutdownTimeout);
  if (base::Error err = ShutdownTracing(ctx)) {
    logger.Error("error while shutting down tracer", "error", err);
  }
  return result;
}

base::Error Manage(const std::string& plugin_id, instancemgmt::InstanceFactory factory,
                   const ManageOpts& opts) {
  StartProfiler(plugin_id);
  if (base::Error err = SetupTracing(plugin_id, opts.tracing_attributes)) {
    return base::Errorf("setup tracer: {}", err);
  }
  // Tracing is tested first, so if its set-up fails and the factory is empty too, the tracing
  // error is the one returned.
  if (!factory) return base::Error::New(base::Code::kInvalidArgument, "fn cannot be nil");

  auto provider = instancemgmt::NewAppInstanceProvider(std::move(factory));
  // The provider is passed on without a move because the wrapper on the next line needs it as
  // well.
  auto standard = instancemgmt::NewInstanceManager(provider, kDisposeDelay);
  auto wrapper = instancemgmt::NewInstanceManagerWrapper(provider, std::move(standard));
  std::shared_ptr<backend::Handler> dispatcher = instancemgmt::NewDispatcher(std::move(wrapper));

  // One dispatcher serves all five kinds of call, so a health check and a query get their
  // instances from the same manager.
  backend::ServeOpts serve;
  serve.check_health_handler = dispatcher;
  serve.call_resource_handler = dispatcher;
  serve.query_data_handler = dispatcher;
  serve.query_chunked_data_handler = dispatcher;
  serve.stream_handler = dispatcher;
  serve.grpc_settings = opts.grpc_settings;
  serve.handler_middlewares = opts.handler_middlewares;
  serve.inline_calls = opts.inline_calls;
  return ServeModes(plugin_id, serve, opts.standalone);
}

}  // namespace sdk::app
