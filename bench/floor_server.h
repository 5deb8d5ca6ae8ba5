// Shared parts of the two gRPC floor servers: the bare minimum a plugin server must do (answer
// CheckHealth and CallResource with one fixed record over a Unix socket), with no middleware,
// instance lookup or routing, so the load driver can measure what gRPC alone costs.
//
//   int main(int argc, char** argv) {  // "floor_x_server /tmp/x.sock"
//     Diagnostics diagnostics;
//     Resource resource;
//     return bench::RunFloorServer("floor_x_server", argc, argv, {&diagnostics, &resource});
//   }
#pragma once

#include <grpcpp/grpcpp.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "pluginv2/backend.pb.h"

namespace bench {

// The socket path given as the only argument, or nullopt (with a usage line on stderr).
std::optional<std::string> FloorSocketFromArgs(int argc, char** argv);

// "unix:<path>".
std::string FloorListenUri(const std::string& socket_path);

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread started after it),
// and asks for SIGTERM when the parent process ends. Call before starting any thread.
void PrepareStopSignals();

// Waits until SIGTERM or SIGINT arrives.
void WaitForStopSignal();

// Prints "1|2|unix|<path>|grpc|" and a newline on standard output, flushed.
void PrintFloorHandshake(const std::string& socket_path);

// The answers: CheckHealth OK "Plugin is running"; CallResource one record with status 200,
// "Content-Type: application/json" and the body {"status":"ok"} and a newline, the same bytes
// the plugin's "/health" route answers.
const pluginv2::CheckHealthResponse& FixedHealthResponse();
const pluginv2::CallResourceResponse& FixedResourceResponse();

// The whole life of a floor server: takes the socket from the arguments, serves `services` on
// it (16 MiB receive limit, as the plugin), prints the handshake line, and stops on SIGTERM or
// SIGINT. Returns the process exit status (2 for bad arguments, 1 when it cannot listen).
int RunFloorServer(const char* name, int argc, char** argv,
                   std::initializer_list<grpc::Service*> services);

}  // namespace bench
