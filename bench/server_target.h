// The gRPC servers the load driver measures: the plugin executable and the Go peer started as
// the host starts a plugin, and the floor servers, each with one channel over its Unix socket.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "bench/child_process.h"

namespace bench {

class ServerTarget {
 public:
  virtual ~ServerTarget() = default;
  virtual const std::string& name() const = 0;
  virtual pid_t pid() const = 0;
  virtual std::shared_ptr<grpc::Channel> channel() const = 0;
  // The Unix socket path the server listens on, for clients of other processes.
  virtual const std::string& address() const = 0;
  // Stops the server and reports how it ended.
  virtual std::string Stop() = 0;
};

// The environment with which the host starts a plugin: the handshake cookie, protocol
// version 2 and a private socket directory.
std::vector<std::pair<std::string, std::string>> HostEnvironment(const std::string& socket_dir);

// The socket address of a handshake line "1|2|unix|<address>|grpc|<cert>".
base::Result<std::string> HandshakeAddress(const std::string& line);

// A channel as the host makes it: plaintext over the Unix socket, no receive limit. Waits up to
// `connect_timeout` for the connection.
base::Result<std::shared_ptr<grpc::Channel>> DialUnix(const std::string& socket_path,
                                                      std::chrono::milliseconds connect_timeout);

// Asks a plugin to stop through the controller's Shutdown (as the host does), waits up to
// 2 seconds, then kills it.
std::string ShutdownPlugin(ChildProcess& child, const std::shared_ptr<grpc::Channel>& channel);

// Starts a floor server (`executable <socket>`) with its socket in `dir`.
base::Result<std::unique_ptr<ServerTarget>> StartFloor(const std::string& name,
                                                       const std::string& executable,
                                                       const std::string& dir);

// Starts a plugin executable as the host does (the host emulator's launcher): the plugin, an
// earlier build of it, or the Go peer, under `name`.
base::Result<std::unique_ptr<ServerTarget>> StartPlugin(const std::string& executable,
                                                        const std::string& name = "plugin");

}  // namespace bench
