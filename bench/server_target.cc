/*
 * Starts benchmark servers as child processes and hands each back as a ServerTarget that owns the
 * process and stops it on destruction. A floor server is spawned directly: its first output line
 * is parsed for a socket path, that path is dialled, and the process and channel move into a
 * target together. A plugin goes through the devhost launcher instead, and its target forwards to
 * the launched process. Both kinds of target keep the text of their first stop and return it on
 * later calls.
 */
#include "bench/server_target.h"

#include <signal.h>

#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "tools/devhost/launcher.h"

namespace bench {

std::vector<std::pair<std::string, std::string>> HostEnvironment(const std::string& socket_dir) {
  return {{"norvale_plugin_type", "datasource"},
          {"PLUGIN_PROTOCOL_VERSIONS", "2"},
          {"PLUGIN_UNIX_SOCKET_DIR", socket_dir}};
}

// Splits the line at every bar and checks the fields by position, so "1|2|unix|/tmp/a.sock|grpc|"
// gives six fields and returns "/tmp/a.sock". The second field is not checked, and anything after
// the fifth is ignored. An empty line yields one empty field and is refused.
base::Result<std::string> HandshakeAddress(const std::string& line) {
  std::vector<std::string_view> fields;
  std::string_view rest(line);
  while (true) {
    size_t bar = rest.find('|');
    // When no bar is left, `bar` is npos and substr takes the whole remainder, so the last field
    // is stored before the loop ends.
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (fields.size() < 5 || fields[0] != "1" || fields[2] != "unix" || fields[3].empty() ||
      fields[4] != "grpc") {
    return base::Errorf("not a Unix-socket handshake line: \"{}\"", line);
  }
  // The fields are views into `line`, so the address is copied out to outlive it.
  return std::string(fields[3]);
}

base::Result<std::shared_ptr<grpc::Channel>> DialUnix(const std::string& socket_path,
                                                      std::chrono::milliseconds connect_timeout) {
  grpc::ChannelArguments args;
  // -1 lifts gRPC's default cap on received message size, which large responses would otherwise
  // hit.
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("unix:" + socket_path, grpc::InsecureChannelCredentials(), args);
  // Creating a channel does not connect it; this wait starts the connection, so a dead socket
  // fails here and not in the first measured call.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + connect_timeout)) {
    return base::Errorf("cannot connect to unix:{} within {} ms", socket_path,
                        connect_timeout.count());
  }
  return channel;
}

// A null channel skips the request and goes straight to the wait. The call and the wait have
// separate 2-second limits, so a plugin that hangs can take about 4 seconds.
std::string ShutdownPlugin(ChildProcess& child, const std::shared_ptr<grpc::Channel>& channel) {
  if (channel) {
    auto controller = plugin::GRPCController::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    plugin::Empty req;
    plugin::Empty resp;
    // The result does not matter: the server may close the connection while answering.
    (void)controller->Shutdown(&ctx, req, &resp);
  }
  return child.Stop(0, std::chrono::seconds(2));
}

namespace {

class ChildTarget final : public ServerTarget {
 public:
  ChildTarget(std::string name, std::unique_ptr<ChildProcess> child, std::string address,
              std::shared_ptr<grpc::Channel> channel)
      : name_(std::move(name)),
        child_(std::move(child)),
        address_(std::move(address)),
        channel_(std::move(channel)) {}
  ~ChildTarget() override { Stop(); }

  const std::string& name() const override { return name_; }
  pid_t pid() const override { return child_->pid(); }
  std::shared_ptr<grpc::Channel> channel() const override { return channel_; }
  const std::string& address() const override { return address_; }
  std::string Stop() override {
    // A non-empty text marks the target as stopped, which lets the destructor follow an explicit
    // Stop without stopping the child twice.
    if (!stopped_.empty()) return stopped_;
    stopped_ = child_->Stop(SIGTERM, std::chrono::seconds(2));
    // Drops only this target's reference: channel() returns null from here on, while copies handed
    // out earlier keep the channel alive.
    channel_.reset();
    return stopped_;
  }

 private:
  std::string name_;
  std::unique_ptr<ChildProcess> child_;
  std::string address_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string stopped_;
};

// Takes ownership of `child`, so every early return also destroys it. The server has 20 seconds to
// print its line, then 5 seconds to accept the connection.
base::Result<std::unique_ptr<ServerTarget>> Connect(const std::string& name,
                                                    std::unique_ptr<ChildProcess> child) {
  base::Result<std::string> line = child->ReadFirstLine(std::chrono::seconds(20));
  if (!line.ok()) return base::Errorf("{}: {}", name, line.error());
  ASSIGN_OR_RETURN(std::string address, HandshakeAddress(*line));
  base::Result<std::shared_ptr<grpc::Channel>> channel = DialUnix(address, std::chrono::seconds(5));
  if (!channel.ok()) {
    // Reads the stderr tail while `child` is still owned here, before the move below.
    return base::Errorf("{}: {}; stderr: {}", name, channel.error(), child->StderrTail());
  }
  return std::unique_ptr<ServerTarget>(
      new ChildTarget(name, std::move(child), address, std::move(channel).value()));
}

}  // namespace

base::Result<std::unique_ptr<ServerTarget>> StartFloor(const std::string& name,
                                                       const std::string& executable,
                                                       const std::string& dir) {
  // With `dir` "/tmp/b" and `name` "echo" the server is given "/tmp/b/echo.sock"; Connect still
  // dials the address the server prints, not this path.
  ASSIGN_OR_RETURN(auto child, ChildProcess::Spawn({.executable = executable,
                                                    .args = {dir + "/" + name + ".sock"}}));
  return Connect(name, std::move(child));
}

namespace {

// The plugin as the host emulator's launcher runs it: the host's variables, the broker and
// stdio streams opened right after connecting, the stop through Shutdown.
class LaunchedPlugin final : public ServerTarget {
 public:
  LaunchedPlugin(std::string name, std::unique_ptr<devhost::PluginProcess> process)
      : name_(std::move(name)), process_(std::move(process)) {}
  ~LaunchedPlugin() override { Stop(); }

  const std::string& name() const override { return name_; }
  pid_t pid() const override { return process_->pid(); }
  std::shared_ptr<grpc::Channel> channel() const override { return process_->channel(); }
  const std::string& address() const override { return process_->handshake().address; }
  std::string Stop() override {
    if (!stopped_.empty()) return stopped_;
    base::Result<devhost::ExitStatus> st = process_->Stop();
    // A failed stop is kept as its error message, so callers get text either way and a later call
    // does not try again.
    stopped_ = st.ok() ? st->Text() : st.error().Message();
    return stopped_;
  }

 private:
  const std::string name_;
  std::unique_ptr<devhost::PluginProcess> process_;
  std::string stopped_;
};

}  // namespace

base::Result<std::unique_ptr<ServerTarget>> StartPlugin(const std::string& executable,
                                                        const std::string& name) {
  // Keeps up to 8 MiB of the plugin's stderr (8 << 20 = 8,388,608 bytes).
  ASSIGN_OR_RETURN(auto process, devhost::PluginProcess::Launch(
                                     {.executable = executable, .max_kept_stderr_bytes = 8 << 20}));
  return std::unique_ptr<ServerTarget>(new LaunchedPlugin(name, std::move(process)));
}

}  // namespace bench
