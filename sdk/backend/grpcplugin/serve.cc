#include "sdk/backend/grpcplugin/serve.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "base/posix.h"
#include "sdk/backend/grpcplugin/certificate.h"
#include "sdk/backend/grpcplugin/services.h"
#include "sdk/backend/grpcplugin/signals.h"
#include "sdk/backend/grpcplugin/stdio.h"
#include "sdk/backend/grpcplugin/unix_socket.h"
#include "sdk/backend/log/log.h"

namespace sdk::grpcplugin {

HandshakeConfig DefaultHandshakeConfig() {
  return HandshakeConfig{"norvale_plugin_type", "datasource", {2}};
}

namespace {

// Time the server has after the host's Shutdown before the process ends regardless: the host
// kills a plugin that is still there after 2 seconds.
constexpr auto kShutdownGrace = std::chrono::milliseconds(1500);

std::optional<std::string> ProcessEnv(const std::string& name) { return base::LookupEnv(name); }

// Ends the process before serving; nothing has started that needs an orderly end.
[[noreturn]] void ExitBeforeServing(std::string_view message) {
  log::DefaultSink().Flush();
  (void)base::WriteAll(STDERR_FILENO, message);
  std::_Exit(1);
}

struct Transport {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  std::string cert_der;  // empty without mutual TLS
};

base::Result<Transport> MakeTransport(const std::optional<std::string>& client_cert) {
  if (!client_cert || client_cert->empty()) {
    return Transport{grpc::InsecureServerCredentials(), ""};
  }
  base::Result<std::string> trusted = ParseSingleCertificatePem(*client_cert);
  if (!trusted.ok()) return base::Errorf("PLUGIN_CLIENT_CERT: {}", trusted.error());
  ASSIGN_OR_RETURN(Certificate cert, GenerateLocalhostCertificate());
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = *trusted;
  options.pem_key_cert_pairs.push_back({cert.key_pem, cert.cert_pem});
  return Transport{grpc::SslServerCredentials(options), cert.cert_der};
}

}  // namespace

base::Error Serve(const ServeConfig& config) {
  auto env = config.getenv ? config.getenv : ProcessEnv;
  const HandshakeConfig& hs = config.handshake;

  if (!CookieMatches(hs, env(hs.cookie_key))) ExitBeforeServing(kNotAPluginHostNotice);

  NegotiatedVersion negotiated =
      NegotiateProtocolVersion(hs.protocol_versions, env("PLUGIN_PROTOCOL_VERSIONS"));
  for (const std::string& w : negotiated.warnings) (void)base::WriteAll(STDERR_FILENO, w + "\n");
  if (!negotiated.version.ok()) {
    ExitBeforeServing(negotiated.version.error().Message() + "\n");
  }
  const int version = *negotiated.version;
  auto plugins = config.versioned_plugins.find(version);
  if (plugins == config.versioned_plugins.end()) {
    return base::Error::New(base::Code::kInternal,
                            fmt::format("no services for protocol version {}", version));
  }

  // The host shares its process group with the plugin, so an interrupt meant for the host
  // reaches the plugin too; the host stops the plugin itself through the controller.
  const log::Logger& logger = log::DefaultLogger();
  auto interrupts = std::make_shared<std::atomic<int64_t>>(0);
  SetStopSignalHandler([interrupts, logger](int sig) {
    if (sig == SIGINT) {
      int64_t count = interrupts->fetch_add(1) + 1;
      logger.Trace("plugin received interrupt signal, ignoring", "count", count);
      return;
    }
    // SIGTERM keeps its usual meaning.
    RaiseWithDefaultAction(sig);
  });

  std::string dir = SocketDirectory(env("PLUGIN_UNIX_SOCKET_DIR"), env("TMPDIR"));
  ASSIGN_OR_RETURN(std::string socket_path, NewSocketPath(dir));
  std::optional<gid_t> group;
  if (std::optional<std::string> g = env("PLUGIN_UNIX_SOCKET_GROUP"); g && !g->empty()) {
    base::Result<gid_t> gid = ResolveGroup(*g);
    if (!gid.ok()) return base::Errorf("PLUGIN_UNIX_SOCKET_GROUP: {}", gid.error());
    group = *gid;
  }
  ASSIGN_OR_RETURN(Transport transport, MakeTransport(env("PLUGIN_CLIENT_CERT")));
  ASSIGN_OR_RETURN(size_t call_threads,
                   backend::CallThreadCount(env("STRIDEWELL_CALL_THREADS"), base::UsableCpus()));

  auto hub = std::make_shared<StdioHub>();
  // Set once by the controller (from a server callback), waited for below.
  base::Notification stop;
  ControllerService controller([&stop] { stop.Notify(); });
  BrokerService broker;
  StdioService stdio(hub);
  HealthService health;
  UnknownCallService unknown_calls;

  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  if (config.server_options) config.server_options(builder);
  builder.AddListeningPort("unix:" + socket_path, transport.credentials);
  std::vector<backend::QueuedService*> queued;
  for (const backend::NamedService& s : plugins->second) queued.push_back(s.service.get());
  for (backend::QueuedService* s : std::initializer_list<backend::QueuedService*>{
           &controller, &broker, &stdio, &health, &unknown_calls}) {
    queued.push_back(s);
  }
  for (backend::QueuedService* s : queued) s->Register(builder);
  backend::CallQueue queue(builder, {.max_threads = call_threads});
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    return base::Error::New(base::Code::kUnavailable,
                            fmt::format("listen on unix socket {}", socket_path));
  }
  queue.Start(queued);
  auto remove_socket = [&socket_path] { unlink(socket_path.c_str()); };
  if (group) {
    if (base::Error err = GiveSocketToGroup(socket_path, *group)) {
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
      queue.Stop();
      remove_socket();
      return err;
    }
  }
  health.SetServingStatus("plugin", true);

  std::optional<std::string> multiplex = env("PLUGIN_MULTIPLEX_GRPC");
  (void)base::WriteAll(STDOUT_FILENO,
                       FormatHandshakeLine(version, "unix", socket_path, transport.cert_der,
                                           multiplex && !multiplex->empty()));

  // From here on, descriptors 1 and 2 are the host's stdio stream; log lines keep going to the
  // original standard error, which the host reads line by line. The sink moves to its copy
  // before descriptor 2 is redirected: lines it still holds from the start (its writer gathers
  // them for a moment) would otherwise be written into the stdio stream.
  base::Result<std::unique_ptr<StdioRedirect>> redirect =
      StdioRedirect::Start(hub, [](int saved_stderr) { log::DefaultSink().SetFd(saved_stderr); });
  if (!redirect.ok()) {
    logger.Warn("standard output and error are not forwarded to the host", "error",
                redirect.error());
  }

  stop.Wait();

  // A call that does not give up when it is cancelled must not keep the process beyond the
  // host's patience.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::thread([stopped, logger, socket_path] {
    std::this_thread::sleep_for(kShutdownGrace);
    if (stopped->load()) return;
    logger.Warn("plugin server did not stop in time, exiting");
    unlink(socket_path.c_str());
    log::DefaultSink().Flush();
    std::_Exit(0);
  }).detach();

  health.Shutdown();
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  queue.Stop();
  stopped->store(true);
  if (redirect.ok()) (*redirect)->Stop();
  remove_socket();
  return {};
}

}  // namespace sdk::grpcplugin
