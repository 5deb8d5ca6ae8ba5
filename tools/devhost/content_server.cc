/*
 * Serves GET requests over HTTPS from four sources, tried in a fixed order: per-path overrides,
 * the redirect table, generated repositories and files below the root. The first source that knows
 * the path answers, so an override can replace or hide anything behind it. Start opens the port
 * before loading the redirect table, because the redirect targets contain the port number.
 * Overrides may change while requests are served and are guarded by mu_; generated content is
 * computed from the path alone and keeps no state.
 */
#include "tools/devhost/content_server.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/json_tree.h"

namespace devhost {
namespace {

// 16 MiB, or 16777216 bytes; a file of exactly this size is still served, and a larger one is
// answered with 404.
constexpr std::uintmax_t kMaxFileBytes = 16u << 20;

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

// A request path that names a file below the root: absolute, no empty, "." or ".." segments,
// no backslash or NUL.
bool IsSafePath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t start = 1;
  // The bound includes path.size() so that a trailing slash yields one last, empty segment: for
  // "/a/" the second round starts at 3, the size, and rejects the path. For "/a" the start moves
  // from 1 to 3, past the size of 2, and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

void Redirect(httplib::Response& res, const std::string& location) {
  res.status = 302;
  res.set_header("Location", location);
  res.set_content("", "text/plain; charset=utf-8");
}

std::string ContentType(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  if (ext == ".json") return "application/json";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

ContentServer::ContentServer(std::filesystem::path root) : root_(std::move(root)) {}

ContentServer::~ContentServer() { Stop(); }

base::Error ContentServer::Start(const base::TestCertificates& certs, int port) {
  auto server =
      std::make_unique<httplib::SSLServer>(certs.server_cert.get(), certs.server_key.get());
  RETURN_IF_ERROR(FakeServer::Start(std::move(server), "https", "localhost", port));
  // Read once the port is known; handlers only read the table afterwards.
  if (base::Error err = LoadRedirects()) {
    Stop();
    return err;
  }
  return {};
}

base::Error ContentServer::LoadRedirects() {
  std::ifstream in(root_ / "redirects.json", std::ios::binary);
  // The table is optional: a folder without the file simply has no redirects, while one that does
  // not parse to an object makes Start fail.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  base::Result<base::Json> table = base::ParseJson(text.str());
  if (!table.ok() || !table->is_object()) {
    return base::Errorf(base::Code::kInvalidArgument, "content: redirects.json is not an object");
  }
  // The qualified call is needed because the local variable of the same name already hides the
  // method here.
  const std::string port = std::to_string(this->port());
  const std::pair<std::string_view, std::string> placeholders[] = {
      {"{{CONTENT_URL}}", base_url()},
      {"{{OTHER_HOST_URL}}", "https://127.0.0.1:" + port},
      {"{{HTTP_URL}}", "http://localhost:" + port},
  };
  for (const auto& [path, target] : table->members()) {
    std::string location = target.text();
    for (const auto& [from, to] : placeholders) {
      for (size_t pos = location.find(from); pos != std::string::npos;
           pos = location.find(from, pos + to.size())) {
        location.replace(pos, from.size(), to);
      }
    }
    redirects_[path] = std::move(location);
  }
  return {};
}

// A generated repository: "n<N>" targeted and "u<N>" untargeted packages, "m<ms>" and "i<ms>"
// delays of each manifest and of the index.
bool ContentServer::ServeGenerated(const std::string& path, httplib::Response& res) {
  constexpr std::string_view kPrefix = "/packages/generated/";
  if (!path.starts_with(kPrefix)) return false;
  std::string_view rest = std::string_view(path).substr(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view spec = rest.substr(0, slash);
  const std::string_view file = rest.substr(slash + 1);
  int targeted = 0, untargeted = 0, manifest_ms = 0, index_ms = 0;
  for (size_t start = 0; start < spec.size();) {
    // Tokens are separated by "-": "n60-m1200" gives 60 targeted packages and a 1200 ms manifest
    // delay. Kinds left out stay 0, and a repeated kind takes its last value.
    size_t end = std::min(spec.find('-', start), spec.size());
    std::string_view token = spec.substr(start, end - start);
    start = end + 1;
    if (token.size() < 2) return false;
    int value = 0;
    auto [ptr, ec] = std::from_chars(token.data() + 1, token.data() + token.size(), value);
    // The number must fill the rest of the token and lie in 0 to 100000, so "n6x" and "n-1" are
    // not generated paths.
    if (ec != std::errc() || ptr != token.data() + token.size() || value < 0 || value > 100000) {
      return false;
    }
    switch (token.front()) {
      case 'n':
        targeted = value;
        break;
      case 'u':
        untargeted = value;
        break;
      case 'm':
        manifest_ms = value;
        break;
      case 'i':
        index_ms = value;
        break;
      default:
        return false;
    }
  }
  const int total = targeted + untargeted;
  // Pads to at least two digits: p01, p60, p100. The index and the manifest lookup share this so
  // that their names agree.
  auto id = [](int i) { return fmt::format("p{:02}", i); };
  if (file == "repository.json") {
    // When Pause returns false, no generated answer is set and Serve goes on to the file lookup.
    if (index_ms > 0 && !Pause(std::chrono::milliseconds(index_ms))) return false;
    base::Json index = base::Json::Object();
    for (int i = 1; i <= total; ++i) {
      base::Json entry = base::Json::Object();
      entry.Set("path", base::Json::String(id(i)));
      entry.Set("type", base::Json::String("guide"));
      entry.Set("title", base::Json::String(fmt::format("Generated package {}", i)));
      // Targeted packages come first: "n2-u1" gives p01 and p02 a "urlPrefix" and leaves p03
      // without targeting.
      if (i <= targeted) {
        base::Json match = base::Json::Object();
        match.Set("urlPrefix", base::Json::String(fmt::format("/generated/{}", i)));
        base::Json targeting = base::Json::Object();
        targeting.Set("match", std::move(match));
        entry.Set("targeting", std::move(targeting));
      }
      index.Set(id(i), std::move(entry));
    }
    res.status = 200;
    res.set_content(index.Encode(), "application/json");
    return true;
  }
  for (int i = 1; i <= total; ++i) {
    if (file != id(i) + "/manifest.json") continue;
    if (manifest_ms > 0 && !Pause(std::chrono::milliseconds(manifest_ms))) return false;
    res.status = 200;
    res.set_content(
        fmt::format(R"({{"id":"{}","type":"guide","steps":[{{"id":"start"}}]}})", id(i)),
        "application/json");
    return true;
  }
  return false;
}

void ContentServer::SetFile(std::string path, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces an earlier override of whatever kind for this path. The key must equal the request
  // path exactly, leading slash included.
  overrides_[std::move(path)] = Override{false, std::move(body), std::move(content_type), {}};
}

void ContentServer::HideFile(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  overrides_[std::move(path)] = Override{true, {}, {}, {}};
}

void ContentServer::SetRedirect(std::string path, std::string location) {
  std::lock_guard<std::mutex> lock(mu_);
  // The location must not be empty, since Serve recognises a redirect by it. Placeholders are not
  // expanded here.
  overrides_[std::move(path)] = Override{false, {}, {}, std::move(location)};
}

void ContentServer::ClearOverrides() {
  std::lock_guard<std::mutex> lock(mu_);
  overrides_.clear();
}

void ContentServer::Serve(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") {
    res.status = 405;
    res.set_content("method not allowed\n", "text/plain; charset=utf-8");
    return;
  }
  {
    // The lock is held until the override has been copied into the response, and released before
    // the later sources run, so a delayed generated answer does not block the setters.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = overrides_.find(req.path);
    if (it != overrides_.end()) {
      if (it->second.hidden) return NotFound(res);
      if (!it->second.location.empty()) return Redirect(res, it->second.location);
      res.status = 200;
      res.set_content(it->second.body, it->second.content_type);
      return;
    }
  }
  if (auto it = redirects_.find(req.path); it != redirects_.end()) {
    return Redirect(res, it->second);
  }
  if (ServeGenerated(req.path, res)) return;
  if (!IsSafePath(req.path)) return NotFound(res);
  std::error_code ec;
  std::filesystem::path file = std::filesystem::weakly_canonical(root_ / req.path.substr(1), ec);
  std::filesystem::path root = std::filesystem::weakly_canonical(root_, ec);
  // A link inside the folder must not lead out of it.
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // Reaching root.end() means that every component of the root begins the file's path. Comparing
  // components rather than characters keeps "/srv/c2/x" out of the root "/srv/c". Folders, missing
  // files and oversized files get 404 too.
  if (ec || root_end != root.end() || !std::filesystem::is_regular_file(file, ec) ||
      std::filesystem::file_size(file, ec) > kMaxFileBytes || ec) {
    return NotFound(res);
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  if (!in.good() && !in.eof()) return NotFound(res);
  res.status = 200;
  res.set_content(body.str(), ContentType(file));
}

}  // namespace devhost
