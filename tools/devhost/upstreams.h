// Everything the plugin talks to when the emulator plays the host: the fake resource API and
// stack key set (the "app URL"), the fake auth service, and the HTTPS content server with its
// throw-away CA, all on loopback and sharing one store and one key ring; plus the dev users,
// the ID tokens minted for them, the plugin's environment and the plugin context of each call.
//
//   ASSIGN_OR_RETURN(auto up, Upstreams::Start({.content_dir = dir}));
//   launcher_env = up->PluginEnvironment();
//   ASSIGN_OR_RETURN(std::string id_token, up->MintIdToken(*up->User("admin")));
//   pluginv2::PluginContext pc = up->PluginContext(up->User("admin"));
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_tree.h"
#include "base/result.h"
#include "pluginv2/backend.pb.h"
#include "tools/devhost/auth_service.h"
#include "tools/devhost/content_server.h"
#include "tools/devhost/key_ring.h"
#include "tools/devhost/resource_api.h"
#include "tools/devhost/resource_store.h"
#include "tools/devhost/tokens.h"

namespace devhost {

inline constexpr char kPluginID[] = "norvale-stridewell-app";
inline constexpr char kPluginVersion[] = "2.25.0";

struct DevUser {
  std::string handle;   // how the emulator's users pick this user ("admin")
  std::string subject;  // the ID token's "sub" ("user:1")
  std::string login;
  std::string name;
  std::string email;
  std::string role;  // "Admin", "Editor" or "Viewer"
};

// admin (Admin), editor (Editor) and viewer (Viewer).
std::vector<DevUser> DefaultDevUsers();

enum class IdTokenSigner {
  kStack,        // the stack's published key (what the host signs with)
  kAuth,         // the auth service's published key
  kUnpublished,  // a key no source publishes
};

// How to mint an ID token; the defaults give one the plugin accepts.
struct IdTokenOptions {
  JwtOptions jwt;  // "alg", "typ" and "kid" choices
  IdTokenSigner signer = IdTokenSigner::kStack;
  // "exp" is this far from now; a negative value gives a token expired that long ago.
  std::chrono::seconds expires_in{600};
  bool omit_exp = false;
  // Absent: the stack namespace.
  std::optional<std::string> namespace_;
  // Absent: the user's subject. Empty: no "sub" claim.
  std::optional<std::string> subject;
  std::vector<base::Json::Member> extra_claims;
};

struct UpstreamsOptions {
  // Null: the real clock. Tests of the fakes alone may move a FakeClock; the plugin itself
  // always reads the real time.
  const base::Clock* clock = nullptr;
  std::string namespace_ = "default";
  int64_t org_id = 1;
  std::string app_group = "stridewellbackend.ext.norvale.com";
  std::string updated_annotation = "norvale.app/updatedTimestamp";
  // The sample content folder; empty: looked up from the working directory (FindContentDir).
  std::filesystem::path content_dir;
  std::vector<DevUser> users = DefaultDevUsers();
  // Lifetime of minted access tokens; absent: what each exchange asks for.
  std::optional<std::chrono::seconds> access_token_lifetime;
};

// The JSON objects among `lines` (log lines), in order; only those whose "@message" is
// `message` when it is given.
std::vector<base::Json> JsonLogEntries(const std::vector<std::string>& lines,
                                       std::string_view message = {});

class Upstreams {
 public:
  static base::Result<std::unique_ptr<Upstreams>> Start(UpstreamsOptions opts);
  // Stops every server and removes the temporary folder (CA file, catalogue).
  ~Upstreams();
  Upstreams(const Upstreams&) = delete;
  Upstreams& operator=(const Upstreams&) = delete;

  ResourceStore& store() { return *store_; }
  ResourceApiServer& resource_api() { return *resource_api_; }
  AuthServer& auth() { return *auth_; }
  ContentServer& content() { return *content_; }
  KeyRing& keys() { return *keys_; }
  const base::Clock& clock() const { return *clock_; }

  // The host's app URL: the fake resource API's base URL.
  const std::string& app_url() const { return resource_api_->base_url(); }
  const std::string& namespace_() const { return opts_.namespace_; }
  int64_t org_id() const { return opts_.org_id; }
  const std::string& app_group() const { return opts_.app_group; }
  // "aggregation." + the app group with "." replaced by "-" + ".enabled".
  std::string AggregationToggle() const;
  CollectionKey Collection(std::string resource) const;
  // Stores `object_json` in the collection of `resource` as the resource API would (name,
  // resourceVersion), and gives back what was stored.
  base::Result<base::Json> Seed(std::string_view resource, std::string_view object_json);
  // The stored object of `resource` named `name`, if any.
  std::optional<base::Json> Stored(std::string_view resource, std::string_view name) const;
  // The app's "accessToken" setting. A secret: never print it.
  const std::string& credential() const { return credential_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  const std::vector<DevUser>& users() const { return opts_.users; }
  // The user with this handle, or null.
  const DevUser* User(std::string_view handle) const;

  base::Result<std::string> MintIdToken(const DevUser& user, const IdTokenOptions& opts = {}) const;

  // Variables the plugin is started with so that it reaches these fakes.
  std::vector<std::pair<std::string, std::string>> PluginEnvironment() const;

  // What a log text must never hold, found in `log`: the credential, any of `minted_id_tokens`,
  // and every access token and exchanged ID token these upstreams have seen. Each finding is
  // named by what it is ("the credential", "an access token", ...), never by its text; a
  // signed token counts as found when its signature alone is.
  std::vector<std::string> SecretsIn(std::string_view log,
                                     const std::vector<std::string>& minted_id_tokens) const;

  // The plugin context of a call by `user` (null: a call without a user): organisation, user,
  // app settings with the credential, host configuration (app URL, aggregation toggle) and
  // namespace. The settings' update time is fixed so that every call reaches one instance.
  pluginv2::PluginContext PluginContext(const DevUser* user) const;

 private:
  explicit Upstreams(UpstreamsOptions opts);
  base::Error Init();

  UpstreamsOptions opts_;
  const base::Clock* clock_;
  std::string credential_;
  std::unique_ptr<KeyRing> keys_;
  std::unique_ptr<ResourceStore> store_;
  std::unique_ptr<AuthServer> auth_;
  std::unique_ptr<ResourceApiServer> resource_api_;
  std::unique_ptr<ContentServer> content_;
  std::filesystem::path temp_dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path catalogue_file_;
};

// The sample content folder "tools/devhost/content" of the source tree: looked for below
// `start` and each of its parents.
base::Result<std::filesystem::path> FindContentDir(const std::filesystem::path& start);

}  // namespace devhost
