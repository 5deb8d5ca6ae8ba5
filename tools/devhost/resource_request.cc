/*
 * Builds a plugin resource call from a dev user, a target and the caller's overrides. CallUser
 * resolves the user first, and the result feeds both the plugin context and the minted ID token,
 * so a role override reaches both.
 */
#include "tools/devhost/resource_request.h"

namespace devhost {

base::Result<std::optional<DevUser>> CallUser(const Upstreams& upstreams, const CallOptions& opts) {
  if (opts.user.empty()) return std::optional<DevUser>();
  const DevUser* user = upstreams.User(opts.user);
  if (user == nullptr) {
    return base::Errorf(base::Code::kInvalidArgument, "unknown dev user {:?}", opts.user);
  }
  // The role is changed on a copy, so the user held by upstreams keeps its own.
  DevUser copy = *user;
  if (opts.role) copy.role = *opts.role;
  return std::optional<DevUser>(std::move(copy));
}

base::Result<pluginv2::CallResourceRequest> BuildResourceRequest(const Upstreams& upstreams,
                                                                 std::string_view method,
                                                                 std::string_view target,
                                                                 std::string body,
                                                                 const CallOptions& opts) {
  ASSIGN_OR_RETURN(std::optional<DevUser> user, CallUser(upstreams, opts));
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = upstreams.PluginContext(user ? &*user : nullptr);
  if (opts.edit_context) opts.edit_context(*req.mutable_plugincontext());
  size_t q = target.find('?');
  // Without a "?", q is npos and the whole target is the path; "/a?b=1" gives path "/a" and URL
  // "/a?b=1".
  req.set_path(std::string(target.substr(0, q)));
  req.set_url(opts.url ? *opts.url : std::string(target));
  req.set_method(std::string(method));
  req.set_body(std::move(body));
  auto& headers = *req.mutable_headers();
  std::string id_token;
  if (opts.id_token) {
    id_token = *opts.id_token;
  } else if (user) {
    ASSIGN_OR_RETURN(id_token, upstreams.MintIdToken(*user, opts.token_options));
  }
  if (!id_token.empty()) headers["X-Norvale-Id"].add_values(id_token);
  // Values are appended, so a header that repeats "X-Norvale-Id" adds a second value beside the
  // token.
  for (const auto& [name, value] : opts.headers) headers[name].add_values(value);
  return req;
}

}  // namespace devhost
