// The fake of the host's HTTP API under its app URL: the Kubernetes-style resource API
// ("/apis/<group>/<version>/namespaces/<ns>/<resource>[/<name>[/status]]") over a
// `ResourceStore`, and the stack's signing-key set at "/api/signing-keys/keys". Every resource
// request must carry an "X-Access-Token" that the access check accepts for the request's
// namespace; otherwise it is answered 401 with an "Unauthorized" Status object.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/devhost/fake_server.h"
#include "tools/devhost/resource_store.h"

namespace devhost {

class ResourceApiServer final : public FakeServer {
 public:
  // Empty when `token` may act in namespace `ns`; the error's text is for the emulator's own
  // diagnostics and never reaches an answer.
  using AccessCheck = std::function<base::Error(std::string_view token, std::string_view ns)>;

  ResourceApiServer(ResourceStore& store, std::function<std::string()> stack_jwks,
                    AccessCheck access_check);
  ~ResourceApiServer() override;

  base::Error Start(int port = 0);

 protected:
  void Serve(const httplib::Request& req, httplib::Response& res) override;

 private:
  ResourceStore& store_;
  const std::function<std::string()> stack_jwks_;
  const AccessCheck access_check_;
};

}  // namespace devhost
