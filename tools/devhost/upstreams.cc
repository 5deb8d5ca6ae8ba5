#include "tools/devhost/upstreams.h"

#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

namespace devhost {

using base::Json;

namespace {

constexpr char kCatalogueTemplate[] = "learning-paths.json";
constexpr char kContentURLPlaceholder[] = "{{CONTENT_URL}}";

base::Result<std::string> RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return base::Error::New(base::Code::kInternal, "random bytes unavailable");
  }
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

base::Result<std::filesystem::path> MakeTempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : "/tmp");
  pattern += "/devhost-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return base::Errorf(base::Code::kInternal, "cannot create a temporary folder under {}",
                        pattern);
  }
  return std::filesystem::path(pattern);
}

base::Error WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return base::Errorf(base::Code::kInternal, "cannot write {}", path.string());
  return {};
}

base::Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf(base::Code::kNotFound, "cannot read {}", path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The parts of a secret worth looking for in a log line: the whole text and, for a signed
// token, its signature alone (a line that holds the signature has leaked the token).
std::vector<std::string> SecretForms(const std::string& secret) {
  std::vector<std::string> forms = {secret};
  size_t dot = secret.rfind('.');
  if (dot != std::string::npos && secret.size() - dot > 40) forms.push_back(secret.substr(dot + 1));
  return forms;
}

}  // namespace

std::vector<DevUser> DefaultDevUsers() {
  return {
      {"admin", "user:1", "admin", "Avery Admin", "avery@devhost.invalid", "Admin"},
      {"editor", "user:2", "editor", "Eden Editor", "eden@devhost.invalid", "Editor"},
      {"viewer", "user:3", "viewer", "Vic Viewer", "vic@devhost.invalid", "Viewer"},
  };
}

base::Result<std::filesystem::path> FindContentDir(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  for (; !ec && !dir.empty(); dir = dir.parent_path()) {
    std::filesystem::path candidate = dir / "tools" / "devhost" / "content";
    // A folder without the candidate is no error: the search goes on with its parent.
    std::error_code missing;
    if (std::filesystem::is_regular_file(candidate / "packages" / "repository.json", missing)) {
      return candidate;
    }
    if (dir == dir.parent_path()) break;
  }
  return base::Errorf(base::Code::kNotFound,
                      "sample content (tools/devhost/content) not found above {}", start.string());
}

Upstreams::Upstreams(UpstreamsOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &base::Clock::Real()) {}

base::Result<std::unique_ptr<Upstreams>> Upstreams::Start(UpstreamsOptions opts) {
  std::unique_ptr<Upstreams> up(new Upstreams(std::move(opts)));
  if (base::Error err = up->Init()) return base::Errorf("devhost upstreams: {}", err);
  return up;
}

base::Error Upstreams::Init() {
  if (opts_.content_dir.empty()) {
    ASSIGN_OR_RETURN(opts_.content_dir, FindContentDir(std::filesystem::current_path()));
  }
  ASSIGN_OR_RETURN(std::string secret, RandomHex(16));
  credential_ = "devhost-" + secret;
  ASSIGN_OR_RETURN(keys_, KeyRing::Create());
  store_ =
      std::make_unique<ResourceStore>(*clock_, ResourceStore::Options{opts_.updated_annotation});

  auth_ = std::make_unique<AuthServer>(
      *keys_, *clock_,
      AuthServer::Options{credential_, std::chrono::seconds(60), opts_.access_token_lifetime});
  RETURN_IF_ERROR(auth_->Start());
  resource_api_ = std::make_unique<ResourceApiServer>(
      *store_, [this] { return keys_->Jwks(KeySet::kStack); },
      [this](std::string_view token, std::string_view ns) {
        return auth_->CheckAccessToken(token, ns);
      });
  RETURN_IF_ERROR(resource_api_->Start());

  ASSIGN_OR_RETURN(temp_dir_, MakeTempDir());
  ASSIGN_OR_RETURN(base::TestCertificates certs, base::GenerateTestCertificates());
  ca_file_ = temp_dir_ / "ca.pem";
  RETURN_IF_ERROR(WriteFile(ca_file_, certs.ca_pem));
  content_ = std::make_unique<ContentServer>(opts_.content_dir);
  RETURN_IF_ERROR(content_->Start(certs));

  // The learning-path catalogue names documentation pages on the content server, whose port
  // is known only now.
  auto catalogue = ReadFile(opts_.content_dir / kCatalogueTemplate);
  if (catalogue.ok()) {
    std::string text = std::move(catalogue).value();
    ReplaceAll(text, kContentURLPlaceholder, content_->base_url());
    catalogue_file_ = temp_dir_ / "learning-paths.json";
    RETURN_IF_ERROR(WriteFile(catalogue_file_, text));
  }
  return {};
}

Upstreams::~Upstreams() {
  // The servers' handlers read the store and the keys, so the servers go first.
  if (content_) content_->Stop();
  if (resource_api_) resource_api_->Stop();
  if (auth_) auth_->Stop();
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
  }
}

std::string Upstreams::AggregationToggle() const {
  std::string group = opts_.app_group;
  std::replace(group.begin(), group.end(), '.', '-');
  return "aggregation." + group + ".enabled";
}

CollectionKey Upstreams::Collection(std::string resource) const {
  return CollectionKey{opts_.app_group, "v1alpha1", opts_.namespace_, std::move(resource)};
}

base::Result<base::Json> Upstreams::Seed(std::string_view resource, std::string_view object_json) {
  base::Result<base::Json> parsed = base::ParseJson(object_json);
  if (!parsed.ok()) return base::Errorf("seed {}: {}", resource, parsed.error());
  base::Result<base::Json> stored = store_->Put(Collection(std::string(resource)), *parsed);
  if (!stored.ok()) return base::Errorf("seed {}: {}", resource, stored.error());
  return stored;
}

std::optional<base::Json> Upstreams::Stored(std::string_view resource,
                                            std::string_view name) const {
  return store_->Find(Collection(std::string(resource)), name);
}

std::vector<base::Json> JsonLogEntries(const std::vector<std::string>& lines,
                                       std::string_view message) {
  std::vector<base::Json> out;
  for (const std::string& line : lines) {
    base::Result<base::Json> parsed = base::ParseJson(line);
    if (!parsed.ok() || !parsed->is_object()) continue;
    if (!message.empty() && parsed->StringAt("@message") != message) continue;
    out.push_back(std::move(parsed).value());
  }
  return out;
}

const DevUser* Upstreams::User(std::string_view handle) const {
  for (const DevUser& u : opts_.users) {
    if (u.handle == handle) return &u;
  }
  return nullptr;
}

base::Result<std::string> Upstreams::MintIdToken(const DevUser& user,
                                                 const IdTokenOptions& opts) const {
  SigningKey key;
  switch (opts.signer) {
    case IdTokenSigner::kStack:
      key = keys_->Current(KeySet::kStack);
      break;
    case IdTokenSigner::kAuth:
      key = keys_->Current(KeySet::kAuth);
      break;
    case IdTokenSigner::kUnpublished:
      key = keys_->unpublished_key();
      break;
  }
  const int64_t now = UnixSeconds(clock_->Now());
  const int64_t exp = now + opts.expires_in.count();
  // An expired token was issued its usual ten minutes before it expired.
  const int64_t iat = std::min(now, exp - 600);
  Json claims = Json::Object();
  std::string sub = opts.subject.value_or(user.subject);
  if (!sub.empty()) claims.Set("sub", Json::String(sub));
  if (!opts.omit_exp) claims.Set("exp", Json::Int(exp));
  claims.Set("nbf", Json::Int(iat));
  claims.Set("iat", Json::Int(iat));
  claims.Set("namespace", Json::String(opts.namespace_.value_or(opts_.namespace_)));
  claims.Set("username", Json::String(user.login));
  claims.Set("name", Json::String(user.name));
  for (const Json::Member& m : opts.extra_claims) claims.Set(m.first, m.second);
  return SignJwt(key, claims, opts.jwt);
}

std::vector<std::pair<std::string, std::string>> Upstreams::PluginEnvironment() const {
  std::vector<std::pair<std::string, std::string>> env = {
      {"STRIDEWELL_TOKEN_EXCHANGE_URL", auth_->base_url() + "/v1/sign-access-token"},
      {"STRIDEWELL_AUTH_KEYS_URL", auth_->base_url() + "/v1/keys"},
      {"STRIDEWELL_CA_FILE", ca_file_.string()},
      {"STRIDEWELL_ALLOWED_LEARNING_HOSTS", "localhost"},
      {"STRIDEWELL_PACKAGE_REPOSITORY_URL", content_->base_url() + "/packages/repository.json"},
      {"STRIDEWELL_APP_GROUP", opts_.app_group},
      {"STRIDEWELL_UPDATED_TIMESTAMP_ANNOTATION", opts_.updated_annotation},
  };
  if (!catalogue_file_.empty()) env.emplace_back("STRIDEWELL_CATALOGUE_FILE", catalogue_file_);
  return env;
}

pluginv2::PluginContext Upstreams::PluginContext(const DevUser* user) const {
  pluginv2::PluginContext pc;
  pc.set_orgid(opts_.org_id);
  pc.set_pluginid(kPluginID);
  pc.set_pluginversion(kPluginVersion);
  pc.set_useragent("Norvale/12.1.0 (linux; amd64)");
  pc.set_apiversion("v0alpha1");
  pc.set_namespace_(opts_.namespace_);
  if (user != nullptr) {
    pluginv2::User* u = pc.mutable_user();
    u->set_login(user->login);
    u->set_name(user->name);
    u->set_email(user->email);
    u->set_role(user->role);
  }
  pluginv2::AppInstanceSettings* settings = pc.mutable_appinstancesettings();
  settings->set_jsondata("{}");
  (*settings->mutable_decryptedsecurejsondata())["accessToken"] = credential_;
  settings->set_lastupdatedms(1'900'000'000'000);
  settings->set_apiversion("v1");
  auto& cfg = *pc.mutable_norvaleconfig();
  cfg["QZ_APP_URL"] = app_url();
  cfg["QZ_INSTANCE_FEATURE_TOGGLES_ENABLE"] = AggregationToggle();
  return pc;
}

std::vector<std::string> Upstreams::SecretsIn(
    std::string_view log, const std::vector<std::string>& minted_id_tokens) const {
  // Secret text to what a finding calls it (never the secret itself).
  std::map<std::string, std::string> secrets = {{credential_, "the credential"}};
  for (const std::string& t : minted_id_tokens) secrets.emplace(t, "a minted ID token");
  for (const RecordedRequest& r : resource_api_->Requests()) {
    if (r.HasHeader("X-Access-Token"))
      secrets.emplace(r.Header("X-Access-Token"), "an access token");
  }
  for (const RecordedRequest& r : auth_->Requests()) {
    auto body = base::ParseJson(r.body);
    if (body.ok() && !body->StringAt("subjectToken").empty()) {
      secrets.emplace(body->StringAt("subjectToken"), "an exchanged ID token");
    }
  }
  std::vector<std::string> found;
  for (const auto& [secret, label] : secrets) {
    if (secret.size() < 16) continue;  // too short to tell apart from ordinary text
    for (const std::string& form : SecretForms(secret)) {
      if (log.find(form) != std::string_view::npos) found.push_back(label);
    }
  }
  return found;
}

}  // namespace devhost
