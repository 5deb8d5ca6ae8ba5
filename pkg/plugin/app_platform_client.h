// The client of the host's resource API: lists, reads and writes the app's objects on behalf of
// the caller, with an on-behalf-of access token on every request, a 15 s deadline per operation,
// bounded bodies and typed failures (`appPlatformUpstreamError`, `guideProxyError`).
//
//   auto client = newAppPlatformListClient(app_url, exchanger, id_token, logger);
//   ASSIGN_OR_RETURN(appPlatformListPage page,
//                    client->listPage(ctx, AppGroupVersion(), ns, "assignments", "", 500, 8 <<
//                    20));
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "base/http_client.h"
#include "base/result.h"
#include "base/single_flight.h"
#include "pkg/plugin/app_platform_list.h"
#include "pkg/plugin/auth/minter.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "sdk/backend/log/log.h"

namespace plugin {

// "<appURL without trailing slashes>/apis/<group>/<version>/namespaces/<ns>/<resource>", each
// segment path-escaped.
std::string buildAppPlatformURL(std::string_view app_url, std::string_view group_version,
                                std::string_view ns, std::string_view resource);
// Escapes `s` so that it stands as one path segment ("/" included).
std::string PathEscapeSegment(std::string_view s);

// Every operation refuses "." and ".." as a namespace or an object name, before it mints or
// sends anything: URLs are sent with their dot segments resolved, so such a name would reach
// the collection, the namespace or every namespace instead of one object. The refusal is of
// kind `kInvalidArgument` (a bad request, never an upstream failure: it classifies as
// "unexpected-error", and no result-log line is written for it) and wraps this sentinel,
// "invalid name".
const base::Error& ErrInvalidObjectName();

// A drain of "interactiveguides" stopped on a continue token it had already sent (kind
// `kUnavailable`, a failure that may pass).
const base::Error& ErrRepeatedGuideContinueToken();

// The state that every resource client of the process shares: the HTTP client (15 s overall, a
// 3xx is the answer; connections are shared process-wide anyway) and the once-only "first
// upstream" info lines. `Shared()` is the process's own; a test makes a fresh one to see the
// lines again.
class appPlatformUpstream {
 public:
  appPlatformUpstream();
  appPlatformUpstream(const appPlatformUpstream&) = delete;
  appPlatformUpstream& operator=(const appPlatformUpstream&) = delete;

  static const std::shared_ptr<appPlatformUpstream>& Shared();

  const base::http::Client& http() const { return http_; }
  // True for the first caller only.
  bool claimFirstList() { return !first_list_logged_.exchange(true); }
  bool claimFirstCreate() { return !first_create_logged_.exchange(true); }

 private:
  const base::http::Client http_;
  std::atomic<bool> first_list_logged_{false};
  std::atomic<bool> first_create_logged_{false};
};

// One client per request (and the background work it starts). Safe for concurrent use.
class appPlatformListClient {
 public:
  appPlatformListClient(std::string app_url, std::shared_ptr<const auth::accessTokenMinter> minter,
                        std::string id_token, sdk::log::Logger logger);
  appPlatformListClient(std::string app_url, std::shared_ptr<const auth::accessTokenMinter> minter,
                        std::string id_token, sdk::log::Logger logger,
                        std::shared_ptr<appPlatformUpstream> upstream);
  appPlatformListClient(const appPlatformListClient&) = delete;
  appPlatformListClient& operator=(const appPlatformListClient&) = delete;

  // The browser's own retry number, reported by the result log; set before the client is shared.
  void set_attempt(int attempt) { attempt_ = attempt; }
  int attempt() const { return attempt_; }

  base::Result<appPlatformListPage> listPage(const base::Context& ctx,
                                             std::string_view group_version, std::string_view ns,
                                             std::string_view resource,
                                             std::string_view continue_token, int limit,
                                             size_t max_bytes);
  // One page whose answer `decode` reads straight from the bytes, for callers that decode into
  // records of their own. A decode failure that already carries a `guideProxyError` is returned
  // as it is; any other becomes "invalid-json" "app platform list: decode: %w".
  base::Error listPageDecoded(const base::Context& ctx, std::string_view group_version,
                              std::string_view ns, std::string_view resource,
                              std::string_view continue_token, int limit, size_t max_bytes,
                              base::FunctionRef<base::Error(std::string& body)> decode);
  // One page's answer fetched and checked (status and size) but not decoded, for callers that
  // decode it later, on another thread: its failures are worded and logged as listPageDecoded's,
  // and its decode's by listPageDecodeFailure. `progress`, when set, is shown the body of a 200
  // answer as it arrives, each time more of it is in (on this thread, before the checks).
  base::Result<std::string> listPageBody(
      const base::Context& ctx, std::string_view group_version, std::string_view ns,
      std::string_view resource, std::string_view continue_token, int limit, size_t max_bytes,
      const std::function<void(std::string_view received)>& progress);
  // The failure to decode a page fetched with listPageBody, worded and logged as listPageDecoded
  // words and logs it; empty when `decoded` is.
  base::Error listPageDecodeFailure(std::string_view ns, std::string_view resource,
                                    const base::Error& decoded);
  // One page of "interactiveguides" (100 items, 8 MiB), items kept byte for byte.
  base::Result<appPlatformRawListPage> listRawPage(const base::Context& ctx, std::string_view ns,
                                                   std::string_view continue_token);
  // The object's bytes, unparsed.
  base::Result<std::string> get(const base::Context& ctx, std::string_view group_version,
                                std::string_view ns, std::string_view resource,
                                std::string_view name, size_t max_bytes);
  base::Error create(const base::Context& ctx, std::string_view group_version, std::string_view ns,
                     std::string_view resource, std::string_view body, size_t max_bytes);
  base::Error replace(const base::Context& ctx, std::string_view group_version, std::string_view ns,
                      std::string_view resource, std::string_view name, std::string_view body,
                      size_t max_bytes);
  // Not reported to the result log: its caller reports.
  base::Error updateStatus(const base::Context& ctx, std::string_view group_version,
                           std::string_view ns, std::string_view resource, std::string_view name,
                           std::string_view body, size_t max_bytes);
  // The single read of the read routes: the object's bytes, checked to be JSON. Mint and
  // transport failures are returned unwrapped.
  base::Result<std::string> getItem(const base::Context& ctx, std::string_view ns,
                                    std::string_view resource, std::string_view name,
                                    size_t max_bytes);
  // Every "interactiveguides" object of the namespace, up to `max_bytes` of answer and 50,000
  // items; a drain that reaches either bound returns what fits, with a warning. A listing that
  // hands back a continue token already sent would go round until the caller's deadline: it
  // fails at once with `ErrRepeatedGuideContinueToken`.
  base::Result<std::vector<std::string>> drainGuideResources(const base::Context& ctx,
                                                             std::string_view ns, size_t max_bytes);

 private:
  struct roundTrip;
  // One request of an operation: mints (the client's shared object token or a fresh one), sends
  // with the credential and JSON headers under the operation's 15 s deadline, and reads the
  // answer up to `max_bytes` when accepted, 2048 bytes otherwise. Mint and transport failures
  // come back as "app platform <operation>: %w", or unwrapped when `operation` is empty.
  base::Result<base::http::Response> send(const base::Context& ctx, const roundTrip& rt);
  base::Error listPageInto(const base::Context& ctx, std::string_view group_version,
                           std::string_view ns, std::string_view resource,
                           std::string_view continue_token, int limit, size_t max_bytes,
                           base::FunctionRef<base::Error(std::string& body)> decode,
                           const std::function<void(std::string_view)>* progress = nullptr);
  base::Error sendObject(const base::Context& ctx, std::string_view method, std::string url,
                         std::string_view resource, std::string_view operation, std::string_view ns,
                         std::string_view body, size_t max_bytes);
  base::Result<std::string> sharedObjectToken(const base::Context& ctx, std::string_view ns);
  void LogFirstUpstream(std::string_view message, std::string_view resource, int status);

  const std::string appURL;
  const std::shared_ptr<const auth::accessTokenMinter> minter;
  const std::string idToken;
  const sdk::log::Logger logger;
  const std::shared_ptr<appPlatformUpstream> upstream;
  int attempt_ = 0;

  std::mutex objectTokenMu;
  std::string objectToken;  // guarded by objectTokenMu
  // Concurrent first object operations share one mint; a waiter leaves when its own Context
  // ends. No lock is held while minting.
  base::SingleFlight<int, std::string> objectTokenMint;
};

// A client with attempt 0 and no object token yet, on the process's shared upstream state or
// on `upstream` (the process's when null: pass `app.process.appPlatform`).
std::shared_ptr<appPlatformListClient> newAppPlatformListClient(
    std::string app_url, std::shared_ptr<const auth::accessTokenMinter> minter,
    std::string id_token, sdk::log::Logger logger);
std::shared_ptr<appPlatformListClient> newAppPlatformListClient(
    std::string app_url, std::shared_ptr<const auth::accessTokenMinter> minter,
    std::string id_token, sdk::log::Logger logger, std::shared_ptr<appPlatformUpstream> upstream);

}  // namespace plugin
