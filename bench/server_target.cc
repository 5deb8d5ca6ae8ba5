#include "bench/server_target.h"

#include <signal.h>

#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugin/grpc_controller.grpc.pb.h"

namespace bench {

std::vector<std::pair<std::string, std::string>> HostEnvironment(const std::string& socket_dir) {
  return {{"norvale_plugin_type", "datasource"},
          {"PLUGIN_PROTOCOL_VERSIONS", "2"},
          {"PLUGIN_UNIX_SOCKET_DIR", socket_dir}};
}

base::Result<std::string> HandshakeAddress(const std::string& line) {
  std::vector<std::string_view> fields;
  std::string_view rest(line);
  while (true) {
    size_t bar = rest.find('|');
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (fields.size() < 5 || fields[0] != "1" || fields[2] != "unix" || fields[3].empty() ||
      fields[4] != "grpc") {
    return base::Errorf("not a Unix-socket handshake line: \"{}\"", line);
  }
  return std::string(fields[3]);
}

base::Result<std::shared_ptr<grpc::Channel>> DialUnix(const std::string& socket_path,
                                                      std::chrono::milliseconds connect_timeout) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("unix:" + socket_path, grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + connect_timeout)) {
    return base::Errorf("cannot connect to unix:{} within {} ms", socket_path,
                        connect_timeout.count());
  }
  return channel;
}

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
  ChildTarget(std::string name, std::unique_ptr<ChildProcess> child,
              std::shared_ptr<grpc::Channel> channel, bool is_plugin)
      : name_(std::move(name)),
        child_(std::move(child)),
        channel_(std::move(channel)),
        is_plugin_(is_plugin) {}
  ~ChildTarget() override { Stop(); }

  const std::string& name() const override { return name_; }
  pid_t pid() const override { return child_->pid(); }
  std::shared_ptr<grpc::Channel> channel() const override { return channel_; }
  std::string Stop() override {
    if (!stopped_.empty()) return stopped_;
    stopped_ = is_plugin_ ? ShutdownPlugin(*child_, channel_)
                          : child_->Stop(SIGTERM, std::chrono::seconds(2));
    channel_.reset();
    return stopped_;
  }

 private:
  std::string name_;
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<grpc::Channel> channel_;
  bool is_plugin_;
  std::string stopped_;
};

base::Result<std::unique_ptr<ServerTarget>> Connect(const std::string& name,
                                                    std::unique_ptr<ChildProcess> child,
                                                    bool is_plugin) {
  base::Result<std::string> line = child->ReadFirstLine(std::chrono::seconds(20));
  if (!line.ok()) return base::Errorf("{}: {}", name, line.error());
  ASSIGN_OR_RETURN(std::string address, HandshakeAddress(*line));
  base::Result<std::shared_ptr<grpc::Channel>> channel = DialUnix(address, std::chrono::seconds(5));
  if (!channel.ok()) {
    return base::Errorf("{}: {}; stderr: {}", name, channel.error(), child->StderrTail());
  }
  return std::unique_ptr<ServerTarget>(
      new ChildTarget(name, std::move(child), std::move(channel).value(), is_plugin));
}

}  // namespace

base::Result<std::unique_ptr<ServerTarget>> StartFloor(const std::string& name,
                                                       const std::string& executable,
                                                       const std::string& dir) {
  ASSIGN_OR_RETURN(auto child, ChildProcess::Spawn({.executable = executable,
                                                    .args = {dir + "/" + name + ".sock"}}));
  return Connect(name, std::move(child), false);
}

base::Result<std::unique_ptr<ServerTarget>> StartPlugin(const std::string& executable,
                                                        const std::string& dir) {
  ASSIGN_OR_RETURN(auto child,
                   ChildProcess::Spawn({.executable = executable, .env = HostEnvironment(dir)}));
  return Connect("plugin", std::move(child), true);
}

}  // namespace bench
