// Launches the plugin executable as the host does: a child process with the host's handshake
// variables (cookie, protocol versions, a private socket directory, optionally mutual TLS), the
// one handshake line read and checked within a time bound, a gRPC channel over the plugin's
// socket with typed stubs, the child's standard error captured line by line, and a stop
// through the controller's Shutdown with SIGKILL past 2 seconds.
//
//   ASSIGN_OR_RETURN(auto plugin, devhost::PluginProcess::Launch({.executable = exe}));
//   grpc::ClientContext ctx;
//   pluginv2::CheckHealthResponse resp;
//   plugin->diagnostics().CheckHealth(&ctx, req, &resp);
//   plugin->WaitForStderr("Plugin server exited", std::chrono::seconds(2));
//   ASSIGN_OR_RETURN(devhost::ExitStatus st, plugin->Stop());
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/result.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"

namespace devhost {

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit (code valid), else by a signal
  int code = 0;
  int signal = 0;
  // "exit status 1" or "signal 9".
  std::string Text() const;
  bool operator==(const ExitStatus&) const = default;
};

// Environment changes on top of the inherited environment: a value sets, nullopt removes.
using EnvChanges = base::EnvChanges;

// The fields of a handshake line, checked.
struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network;  // "unix" or "tcp"
  std::string address;
  std::string protocol;  // "grpc"
  std::string cert_der;  // empty without mutual TLS
  bool multiplex = false;
};

// Parses and checks a handshake line (without its newline): core version 1, a numeric app
// version, network "unix" or "tcp", a non-empty address, protocol "grpc", the certificate in
// unpadded standard base64 (empty, or left out by a standalone locator), and an optional
// seventh field "true".
base::Result<Handshake> ParseHandshakeLine(std::string_view line);

struct LaunchOptions {
  std::string executable;
  std::vector<std::string> args;
  bool set_cookie = true;                              // norvale_plugin_type=datasource
  std::optional<std::string> protocol_versions = "2";  // PLUGIN_PROTOCOL_VERSIONS; nullopt: unset
  bool mutual_tls = false;  // a generated client certificate in PLUGIN_CLIENT_CERT
  bool multiplex = false;   // PLUGIN_MULTIPLEX_GRPC=true
  EnvChanges env;           // applied last
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  // False for a start that prints no handshake line (the standalone server mode): Launch
  // returns once the child runs, without a channel.
  bool wait_for_handshake = true;
  // What a newer host opens right after connecting.
  bool open_broker = true;
  bool open_stdio = true;
  // Bound of the child's standard error kept in memory; past it the oldest lines are dropped.
  // 0 keeps everything (tests read every line); long runs (the gateway, load drivers) set one.
  size_t max_kept_stderr_bytes = 0;
};

class PluginProcess {
 public:
  // Starts the child and waits for its handshake line; fails (and ends the child) when the line
  // does not come in time, is malformed, or the child exits first. The error text includes the
  // child's standard error.
  static base::Result<std::unique_ptr<PluginProcess>> Launch(const LaunchOptions& options);
  // Stops the child if it still runs (Stop()), reaps it and removes the socket directory.
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }
  const Handshake& handshake() const { return handshake_; }
  const std::string& handshake_line() const { return handshake_line_; }
  // The credentials the host dials with: TLS trusting only the handshake's certificate and
  // presenting the client certificate; plaintext without mutual TLS.
  std::shared_ptr<grpc::ChannelCredentials> HostCredentials() const;
  // A new channel to the plugin with `credentials` (server name "localhost" under TLS).
  std::shared_ptr<grpc::Channel> Dial(
      const std::shared_ptr<grpc::ChannelCredentials>& credentials) const;

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  pluginv2::Diagnostics::Stub& diagnostics() { return *diagnostics_; }
  pluginv2::Resource::Stub& resource() { return *resource_; }
  pluginv2::Data::Stub& data() { return *data_; }
  pluginv2::Stream::Stub& stream() { return *stream_; }
  plugin::GRPCController::Stub& controller() { return *controller_; }
  // grpc.health.v1.Health/Check for `service`: the serving status number (1 is SERVING).
  base::Result<int> HealthCheck(const std::string& service,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Standard error so far: whole lines (without newline), and the raw text.
  std::vector<std::string> StderrLines() const;
  std::string StderrText() const;
  // Lines on standard output after the handshake line (there should be none), and all of them.
  std::vector<std::string> StdoutLinesAfterHandshake() const;
  std::vector<std::string> StdoutLines() const;
  // What the plugin forwarded through its stdio stream, per channel.
  std::string ForwardedStdout() const;
  std::string ForwardedStderr() const;
  // Waits until a line of standard error satisfies `match` (or contains `needle`); returns it.
  // `match` runs without the process's lock, so it may read the process's other output.
  std::optional<std::string> WaitForStderrLine(const std::function<bool(std::string_view)>& match,
                                               std::chrono::milliseconds timeout) const;
  std::optional<std::string> WaitForStderr(std::string_view needle,
                                           std::chrono::milliseconds timeout) const;
  bool WaitForForwardedStdout(std::string_view needle, std::chrono::milliseconds timeout) const;

  void SendSignal(int sig) const;
  // The exit status once the child has ended within `timeout`, else nullopt.
  std::optional<ExitStatus> WaitForExit(std::chrono::milliseconds timeout);
  // Stops the child as the host does: closes the broker stream, calls Shutdown, drops the
  // connection, waits 2 seconds, then SIGKILL. Returns how it ended (also when it had already
  // ended).
  base::Result<ExitStatus> Stop();

 private:
  PluginProcess() = default;
  void ReadStdout(int fd);
  void ReadStderr(int fd);
  void TrimStderrLocked();  // requires mu_
  void ReadStdio();
  void CloseStreams();
  void KillAndReap();
  void StopReaders();

  pid_t pid_ = -1;
  std::string socket_dir_;
  std::string client_cert_pem_;
  std::string client_key_pem_;
  std::string server_cert_pem_;
  Handshake handshake_;
  std::string handshake_line_;

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Stream::Stub> stream_;
  std::unique_ptr<plugin::GRPCController::Stub> controller_;
  std::unique_ptr<plugin::GRPCBroker::Stub> broker_stub_;
  std::unique_ptr<grpc::ClientContext> broker_context_;
  std::unique_ptr<grpc::ClientReaderWriter<plugin::ConnInfo, plugin::ConnInfo>> broker_;
  std::unique_ptr<plugin::GRPCStdio::Stub> stdio_stub_;
  std::unique_ptr<grpc::ClientContext> stdio_context_;
  std::thread stdio_reader_;

  std::atomic<bool> stop_reading_{false};
  std::thread stdout_reader_;
  std::thread stderr_reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> stdout_lines_;  // guarded by mu_; complete lines
  bool stdout_closed_ = false;             // guarded by mu_
  bool stderr_closed_ = false;             // guarded by mu_
  std::string stdout_partial_;             // guarded by mu_
  std::deque<std::string> stderr_lines_;   // guarded by mu_
  size_t stderr_dropped_lines_ = 0;        // guarded by mu_; lines trimmed off the front
  size_t max_kept_stderr_bytes_ = 0;
  std::string stderr_text_;                // guarded by mu_
  std::string forwarded_stdout_;           // guarded by mu_
  std::string forwarded_stderr_;           // guarded by mu_
  std::optional<ExitStatus> exit_status_;  // guarded by mu_
};

// Runs a program to its end with captured standard output and error (flag and cookie checks).
struct RunOptions {
  std::string executable;
  std::vector<std::string> args;
  EnvChanges env;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);  // then SIGKILL and an error
};
struct RunResult {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};
base::Result<RunResult> RunProgram(const RunOptions& options);

}  // namespace devhost
