// The emulator's HTTP gateway on 127.0.0.1: what the host's web server does for a person's
// browser or curl. Requests under "/api/plugins/norvale-stridewell-app/resources/" become
// CallResource calls for a dev user (the default one, or the one named by the request header
// "X-Devhost-User"; "X-Devhost-Role" changes its role), "/health" runs CheckHealth and
// "/metrics" CollectMetrics.
//
//   Gateway gw(host, {.port = 8080});
//   RETURN_IF_ERROR(gw.Start());   // then: curl http://127.0.0.1:8080/health
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "tools/devhost/fake_server.h"
#include "tools/devhost/host_client.h"

namespace devhost {

inline constexpr char kResourcesPrefix[] = "/api/plugins/norvale-stridewell-app/resources";
inline constexpr char kUserHeader[] = "X-Devhost-User";
inline constexpr char kRoleHeader[] = "X-Devhost-Role";

struct GatewayOptions {
  int port = 0;  // 0: any free port
  std::string default_user = "admin";
  std::optional<std::string> default_role;
  std::chrono::milliseconds call_timeout = std::chrono::seconds(60);
  // Receives one line per request (method, path, status, time, user); never a secret.
  std::function<void(const std::string&)> access_log;
};

class Gateway final : public FakeServer {
 public:
  Gateway(const HostClient& host, GatewayOptions opts);
  ~Gateway() override;

  base::Error Start();

 protected:
  void Serve(const httplib::Request& req, httplib::Response& res) override;

 private:
  void ServeResource(const httplib::Request& req, std::string_view rest, httplib::Response& res,
                     std::string* user_out);
  void ServeHealth(httplib::Response& res);
  void ServeMetrics(httplib::Response& res);

  const HostClient& host_;
  const GatewayOptions opts_;
};

}  // namespace devhost
