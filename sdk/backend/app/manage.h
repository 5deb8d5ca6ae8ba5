// The app entry: wraps the app factory into the instance provider, the instance manager and the
// dispatcher, and serves the plugin in the mode the command line and the environment choose
// (standalone server, standalone client, or the normal serve for the host).
//
//   base::Error err = sdk::app::Manage("norvale-stridewell-app", plugin::NewApp, {});
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/tracing.h"
#include "sdk/backend/instancemgmt/instancemgmt.h"
#include "sdk/backend/middleware.h"
#include "sdk/backend/serve.h"

namespace sdk::app {

struct ManageOpts {
  backend::GRPCSettings grpc_settings;
  // Appended after the default middleware chain.
  std::vector<backend::MiddlewarePtr> handler_middlewares;
  // Added to every span.
  base::tracing::Attributes tracing_attributes;
  // Calls the app answers from memory, run on the call queue's thread (see
  // backend::InlineCalls).
  backend::InlineCalls inline_calls;
  // The command line's -standalone flag.
  bool standalone = false;
};

// Starts profiling and tracing, builds the instance management around `factory` and serves
// until the server stops; returns the serving result ("setup tracer: %w" when tracing cannot
// start, "fn cannot be nil" without a factory).
base::Error Manage(const std::string& plugin_id, instancemgmt::InstanceFactory factory,
                   const ManageOpts& opts);

// Chooses the serving mode for `opts` and closes tracing afterwards.
base::Error ServeModes(const std::string& plugin_id, const backend::ServeOpts& opts,
                       bool standalone);

}  // namespace sdk::app
