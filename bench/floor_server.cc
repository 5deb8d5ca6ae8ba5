/*
 * Runs a gRPC server on a Unix socket from argument check to shutdown and supplies the constant
 * answers it gives. Stop signals are blocked before gRPC starts its threads, then collected
 * synchronously by the main thread, so no signal handler is needed. The handshake line is printed
 * only once the server listens. The helpers are also usable singly by a server that runs its own
 * loop, which must keep the same order.
 */
#include "bench/floor_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "sdk/backend/grpcplugin/mutex_mode.h"

namespace bench {

std::optional<std::string> FloorSocketFromArgs(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: %s <unix socket path>\n", argc > 0 ? argv[0] : "floor");
    return std::nullopt;
  }
  return std::string(argv[1]);
}

std::string FloorListenUri(const std::string& socket_path) { return "unix:" + socket_path; }

namespace {
// One set serves both blocking and waiting; a signal waited for but not blocked could end the
// process by its default action.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void PrepareStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A driver that dies must not leave servers behind.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no death signal would come. The raised SIGTERM is
  // blocked, so it stays pending and WaitForStopSignal returns at once.
  if (getppid() == 1) raise(SIGTERM);
}

void WaitForStopSignal() {
  sigset_t set = StopSignals();
  int sig = 0;
  // sigwait returns an error number on failure, hence the retry until it yields a signal.
  while (sigwait(&set, &sig) != 0) {
  }
}

void PrintFloorHandshake(const std::string& socket_path) {
  std::printf("1|2|unix|%s|grpc|\n", socket_path.c_str());
  // Standard output into a pipe is fully buffered, so without the flush a reader would wait while
  // the server sits idle.
  std::fflush(stdout);
}

const pluginv2::CheckHealthResponse& FixedHealthResponse() {
  // Built once, on first use, with thread-safe initialisation. It is never deleted, so the
  // reference stays valid for writes still in progress on gRPC threads.
  static const pluginv2::CheckHealthResponse* resp = [] {
    auto* r = new pluginv2::CheckHealthResponse;
    r->set_status(pluginv2::CheckHealthResponse::OK);
    r->set_message("Plugin is running");
    return r;
  }();
  return *resp;
}

const pluginv2::CallResourceResponse& FixedResourceResponse() {
  static const pluginv2::CallResourceResponse* resp = [] {
    auto* r = new pluginv2::CallResourceResponse;
    r->set_code(200);
    (*r->mutable_headers())["Content-Type"].add_values("application/json");
    r->set_body("{\"status\":\"ok\"}\n");
    return r;
  }();
  return *resp;
}

int RunFloorServer(const char* name, int argc, char** argv,
                   std::initializer_list<grpc::Service*> services) {
  std::optional<std::string> socket = FloorSocketFromArgs(argc, argv);
  if (!socket) return 2;
  // The same library set-up as the plugin's executable, so that the floor measures what gRPC
  // costs in the process the plugin really runs: without the lock-order graph that Debian's
  // debug-mode mutex library would otherwise keep for every lock.
  sdk::grpcplugin::DisableMutexDeadlockDetection();
  // Must precede BuildAndStart, since threads inherit the signal mask at creation.
  PrepareStopSignals();
  grpc::ServerBuilder builder;
  builder.AddListeningPort(FloorListenUri(*socket), grpc::InsecureServerCredentials());
  builder.SetMaxReceiveMessageSize(16 << 20);
  for (grpc::Service* service : services) builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "%s: cannot listen on %s\n", name, socket->c_str());
    return 1;
  }
  PrintFloorHandshake(*socket);
  WaitForStopSignal();
  // Calls still running get one second to finish before they are cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

}  // namespace bench
