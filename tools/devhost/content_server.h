// The fake of the public learning-content service over HTTPS: a package repository
// ("/packages/repository.json" and a "manifest.json" per package) and documentation path
// indexes ("index.json" under a page), served from sample files in a content folder, with
// per-path overrides that tests set to exercise broken or missing content.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/test_certificates.h"
#include "tools/devhost/fake_server.h"

namespace devhost {

class ContentServer final : public FakeServer {
 public:
  explicit ContentServer(std::filesystem::path root);
  ~ContentServer() override;

  // Serves over TLS with `certs`; base_url() is "https://localhost:<port>".
  base::Error Start(const base::TestCertificates& certs, int port = 0);

  // Answers GETs of `path` with `body` in place of the file (or of no file).
  void SetFile(std::string path, std::string body, std::string content_type = "application/json");
  // Answers GETs of `path` with 404, whatever the folder holds.
  void HideFile(std::string path);
  void ClearOverrides();

 protected:
  void Serve(const httplib::Request& req, httplib::Response& res) override;

 private:
  struct Override {
    bool hidden = false;
    std::string body;
    std::string content_type;
  };

  const std::filesystem::path root_;
  mutable std::mutex mu_;
  std::map<std::string, Override> overrides_;  // guarded by mu_
};

}  // namespace devhost
