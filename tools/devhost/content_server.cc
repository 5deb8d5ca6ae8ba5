#include "tools/devhost/content_server.h"

#include <fstream>
#include <sstream>

namespace devhost {
namespace {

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
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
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
  return FakeServer::Start(std::move(server), "https", "localhost", port);
}

void ContentServer::SetFile(std::string path, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  overrides_[std::move(path)] = Override{false, std::move(body), std::move(content_type)};
}

void ContentServer::HideFile(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  overrides_[std::move(path)] = Override{true, {}, {}};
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
    std::lock_guard<std::mutex> lock(mu_);
    auto it = overrides_.find(req.path);
    if (it != overrides_.end()) {
      if (it->second.hidden) return NotFound(res);
      res.status = 200;
      res.set_content(it->second.body, it->second.content_type);
      return;
    }
  }
  if (!IsSafePath(req.path)) return NotFound(res);
  std::error_code ec;
  std::filesystem::path file = std::filesystem::weakly_canonical(root_ / req.path.substr(1), ec);
  std::filesystem::path root = std::filesystem::weakly_canonical(root_, ec);
  // A link inside the folder must not lead out of it.
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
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
