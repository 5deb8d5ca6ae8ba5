// Test support for the guide sources: a documentation / package server on loopback that
// counts the requests of each path, and a fetcher that sends the https URLs of the allowed
// learning hosts to it (a loopback server cannot serve those names over https).
//
//   countingDocsServer docs;
//   docs.Serve("/docs/p/index.json", 200, R"([{"relpermalink":"/docs/p/a/"}])");
//   auto fetcher = std::make_shared<loopbackLearningFetcher>(docs.Origin());
//   resolveGuidesFromPathIndex(ctx, "https://learning.norvale.net/docs/p", *fetcher);
//   docs.Hits("/docs/p/index.json");  // 1
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/http_client_testing.h"
#include "pkg/plugin/learning_paths.h"
#include "pkg/plugin/settings.h"
#include "sdk/backend/log/log.h"

namespace plugin::testing {

// The lines of `sink` that hold `a` and `b`.
inline int LinesWith(const sdk::log::MemorySink& sink, std::string_view a,
                     std::string_view b = "") {
  int n = 0;
  for (const std::string& line : sink.Lines()) {
    n += line.find(a) != std::string::npos && line.find(b) != std::string::npos ? 1 : 0;
  }
  return n;
}

// The guide IDs of `guides`, in order.
inline std::vector<std::string> Ids(const std::vector<assignmentGuideIdentity>& guides) {
  std::vector<std::string> out;
  out.reserve(guides.size());
  for (const auto& g : guides) out.push_back(g.guide_id);
  return out;
}

class countingDocsServer {
 public:
  struct answer {
    int status = 200;
    std::string body;
    std::string location;  // sent as "Location" when set
  };

  countingDocsServer()
      : server_([this](httplib::Server& s) {
          s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu_);
            ++hits_[req.path];
            auto it = answers_.find(req.path);
            if (it == answers_.end()) {
              res.status = 404;
              return;
            }
            res.status = it->second.status;
            if (!it->second.location.empty()) res.set_header("Location", it->second.location);
            res.set_content(it->second.body, "application/json");
          });
        }) {}

  void Serve(std::string path, int status, std::string body, std::string location = "") {
    std::lock_guard<std::mutex> g(mu_);
    answers_[std::move(path)] = answer{status, std::move(body), std::move(location)};
  }
  int Hits(const std::string& path) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int TotalHits() const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& [path, count] : hits_) n += count;
    return n;
  }
  std::string Origin() const { return server_.Origin(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, answer> answers_;       // guarded by mu_
  std::map<std::string, int> hits_;             // guarded by mu_
  base::http::testing::LoopbackServer server_;  // last: stops before the maps go
};

// Sends "https://<allowed learning host>/..." to `origin` + "/..." with a client of the given
// redirect policy; any other URL is refused without a request.
class loopbackLearningFetcher final : public learningFileFetcher {
 public:
  explicit loopbackLearningFetcher(std::string origin, base::http::RedirectPolicy redirects =
                                                           base::http::RedirectPolicy::Never())
      : origin_(std::move(origin)),
        client_(base::http::ClientOptions{.timeout = std::chrono::seconds(10),
                                          .redirects = std::move(redirects)}) {}
  base::Result<base::http::Response> Get(const base::Context& ctx, std::string_view url,
                                         size_t max_bytes) const override {
    for (const std::string& host : allowedLearningHosts()) {
      const std::string prefix = "https://" + host + "/";
      if (url.starts_with(prefix)) {
        base::http::Request req;
        req.url = origin_ + std::string(url.substr(prefix.size() - 1));
        req.max_body_bytes = max_bytes;
        return client_.Do(ctx, req);
      }
    }
    return base::Error::New("loopback fetcher: not an allowed learning URL");
  }

 private:
  std::string origin_;
  base::http::Client client_;
};

}  // namespace plugin::testing
