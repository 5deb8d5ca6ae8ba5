// Reading the custom guide catalogue of a namespace: the lister interface (one page of
// catalogue entries at a time), its implementation over the host's resource API with the
// tolerant item decoding and its capped decode warnings, the backend that makes one for a
// call, and the bounded drain of the whole catalogue.
//
//   customGuideBackend backend = resolveCustomGuideBackend(app, r);
//   if (!backend) { ... backend.reason ... }
//   customGuideDrain drained = drainCustomGuides(ctx, backend.ns, *backend.lister, logger);
//   if (drained.err) { ... }
//   for (const customGuideRepositoryEntry& e : drained.entries) { ... }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/app_platform_client.h"
#include "pkg/plugin/custom_guides_model.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

inline constexpr std::string_view kCustomGuideResource = "interactiveguides";
// One page of the catalogue: 500 items and at most 8 MiB of answer.
inline constexpr int kCustomGuidePageSize = 500;
inline constexpr size_t kCustomGuidePageBytes = 8'388'608;
// A drain keeps at most this many entries...
inline constexpr size_t kMaxCustomGuideEntries = 50'000;
// ... and reads no further page once its pages came to this many bytes.
inline constexpr size_t kMaxCustomGuideDrainBytes = 33'554'432;
// Decode warnings logged per drain; the rest are counted and summed up at its end.
inline constexpr int64_t kMaxLoggedDecodeWarnings = 10;

// One page of catalogue entries, in listing order.
struct customGuidePage {
  std::vector<customGuideRepositoryEntry> entries;
  std::string continue_token;  // empty on the last page
  size_t page_bytes = 0;       // the size of the page's answer
};

// Anything that lists the catalogue of a namespace a page at a time.
class customGuideLister {
 public:
  virtual ~customGuideLister() = default;
  virtual base::Result<customGuidePage> ListPage(const base::Context& ctx, std::string_view ns,
                                                 std::string_view continue_token) = 0;
  // Called by `drainCustomGuides` on every way out of a drain; does nothing unless a lister
  // has something to sum up.
  virtual void finalizeDrain(std::string_view ns) { (void)ns; }
};

// The lister over the host's resource API. Items whose "spec" does not fully decode keep what
// did; entries without an "id" are skipped. Each decode warning is counted, and only the first
// ten of a drain are logged (at Warn, "namespace" first). Safe for concurrent use.
class customGuideHTTPClient final : public customGuideLister {
 public:
  customGuideHTTPClient(std::shared_ptr<appPlatformListClient> client, sdk::log::Logger logger);

  // One page of "interactiveguides" (500 items, 8 MiB); a list failure is returned unchanged.
  base::Result<customGuidePage> ListPage(const base::Context& ctx, std::string_view ns,
                                         std::string_view continue_token) override;
  // Logs "custom guide repository: further decode warnings suppressed" when more than ten
  // warnings were issued, and starts the count of the next drain from zero.
  void finalizeDrain(std::string_view ns) override;

  // Decode warnings issued since the last `finalizeDrain`.
  int64_t warnings() const { return warnings_.load(); }

  // The item decoding of `ListPage`, for a page already listed.
  customGuidePage decodePage(std::string_view ns, const appPlatformListPage& page);

 private:
  void issueWarning(std::string_view ns, std::string_view message, std::string_view id,
                    const std::string* error);

  const std::shared_ptr<appPlatformListClient> client_;
  const sdk::log::Logger logger_;
  std::atomic<int64_t> warnings_{0};
};

// The catalogue backend of one call. `lister` is null when unavailable; `ns` is given in every
// case.
struct customGuideBackend {
  std::shared_ptr<customGuideHTTPClient> lister;
  std::string ns;
  // Empty with a lister; else "feature-toggle-disabled", "namespace-unavailable",
  // "app-url-unavailable" or "obo-unavailable".
  std::string reason;

  bool available() const { return lister != nullptr; }
  explicit operator bool() const { return available(); }
};

// The aggregation toggle, the namespace, the app URL and the App's exchanger, then a resource
// API client for the caller (15 s per operation, redirects never followed, the request's
// logger) wrapped as a `customGuideHTTPClient`.
customGuideBackend resolveCustomGuideBackend(App& app, const sdk::httpadapter::Request& r);

// What a drain gathered. On an error `entries` is empty and `pages` counts the pages read
// before it.
struct customGuideDrain {
  std::vector<customGuideRepositoryEntry> entries;
  int pages = 0;
  base::Error err;
};

// Lists page after page until a page has no continue token. Stops early, without error and
// with the warning "custom guide catalogue LIST truncated at aggregate budget", when the
// entries reach 50,000 (the first 50,000 kept; no warning when nothing was cut and no further
// page was announced), when a continue token comes back that the drain already followed, and
// when the pages read come to 32 MiB. Calls the lister's `finalizeDrain` on every way out.
customGuideDrain drainCustomGuides(const base::Context& ctx, std::string_view ns,
                                   customGuideLister& lister, const sdk::log::Logger& logger);

}  // namespace plugin
