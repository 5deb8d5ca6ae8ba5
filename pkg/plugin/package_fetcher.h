// Fetching files of the package service: the fetcher that reads one file over HTTPS with a
// byte bound (used for the repository index, for manifests and for path indexes of online
// learning paths), and the builder of a package file's URL.
//
//   packageRepositoryFetcher fetch = defaultPackageRepositoryFetcher(packageFetchOptionsFor(s));
//   std::string url = buildPackageFileURL(base, package.path, "manifest.json");
//   if (url.empty()) { ... "invalid-url" ... }
//   base::Result<std::string> body = fetch(ctx, url, 262144);
//
// Every hop of a fetch, the first and each redirect, must be https on one of the allowed
// learning hosts: the routes that read the package service need no identity, so a redirect
// that went unchecked would serve whatever an internal address answers to anyone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pkg/plugin/settings.h"

namespace plugin {

// Reads the file at `url`: its body, at most `maxBytes` bytes, or the failure. Safe to call
// from several threads at once.
using packageRepositoryFetcher = std::function<base::Result<std::string>(
    const base::Context& ctx, std::string_view url, size_t maxBytes)>;

struct packageFetchOptions {
  // Hosts every hop must name (scheme "https"); see `isAllowedInteractiveLearningHost`.
  std::vector<std::string> allowed_hosts;
  // Limit of one fetch, redirects included.
  std::chrono::milliseconds timeout{5000};
  // Redirects followed at most; one more fails as a network error.
  int max_redirects = 10;
  // Trust of the HTTPS requests: a PEM file or PEM text; both empty: the process's.
  std::string ca_file;
  std::string ca_pem;
};

// The hosts and trust file of `settings`, with the default limits.
packageFetchOptions packageFetchOptionsFor(const Settings& settings);

// The fetcher over HTTPS. Failures:
//   a URL that does not parse: "build request: <why>";
//   a hop that is not https on an allowed host: reason "blocked-url";
//   no answer: "fetch <url>: <cause>", a network error or a time-out (the Context's deadline
//   or the fetch's own limit);
//   a status other than 200: "unexpected status <status>", reason "http-error" with the status;
//   a body over `maxBytes`: "response exceeded <maxBytes> bytes", reason "response-too-large".
// The reasons are those of `classifyGuideProxyError`.
packageRepositoryFetcher defaultPackageRepositoryFetcher(packageFetchOptions options);

// base + "/" + path + "/" + file, once trailing "/" are stripped from `base` and leading and
// trailing "/" from `path`; empty when one of the three is then empty, or when `path` or
// `file` could step out of the package's folder or change what the URL names: a "." or ".."
// segment (also written with %2e), a control character, "?", "#" or "\". Spaces and bytes
// outside ASCII are written as %XX escapes.
std::string buildPackageFileURL(std::string_view base, std::string_view path,
                                std::string_view file);

}  // namespace plugin
