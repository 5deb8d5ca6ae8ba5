// The fake of the public learning-content service over HTTPS: a package repository
// ("/packages/repository.json" and a "manifest.json" per package) and documentation path
// indexes ("index.json" under a page), served from sample files in a content folder, with
// per-path overrides that tests set to exercise broken or missing content.
//
// Beside the files: redirects ("redirects.json" in the folder: path to Location, where
// "{{CONTENT_URL}}" is this server, "{{OTHER_HOST_URL}}" the same server under its address
// 127.0.0.1 and "{{HTTP_URL}}" plain http on its port), and generated repositories of any size
// with delays per request, named by their path:
//   /packages/generated/<spec>/repository.json   (spec e.g. "n60-m1200")
//   /packages/generated/<spec>/p<NN>/manifest.json
// where "n<N>" gives N targeted packages p01.., "u<N>" N more without targeting, "m<ms>"
// delays each manifest and "i<ms>" the index.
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
  // Answers GETs of `path` with 302 and this "Location".
  void SetRedirect(std::string path, std::string location);
  void ClearOverrides();

 protected:
  void Serve(const httplib::Request& req, httplib::Response& res) override;

 private:
  struct Override {
    bool hidden = false;
    std::string body;
    std::string content_type;
    std::string location;  // a redirect when set
  };
  // Answers a generated repository path; false when `path` is not one.
  bool ServeGenerated(const std::string& path, httplib::Response& res);
  base::Error LoadRedirects();

  const std::filesystem::path root_;
  mutable std::mutex mu_;
  std::map<std::string, Override> overrides_;     // guarded by mu_
  std::map<std::string, std::string> redirects_;  // from the folder; set at Start
};

}  // namespace devhost
