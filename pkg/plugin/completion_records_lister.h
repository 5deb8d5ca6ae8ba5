// Reading and writing completion records: the lister interface that the completion index and
// the assignment drains consume, the updater interface of the attempt writes (create, read back,
// replace), and their implementation over the host's resource API, which decodes each page
// straight into read views.
//
//   completionHTTPClient lister(newAppPlatformListClient(app_url, exchanger, id_token, logger));
//   ASSIGN_OR_RETURN(completionRecordPageView page, lister.ListPageView(ctx, ns, ""));
//   for (const completionRecordRef& r : page.records) { ... }  // views into the page
//   // page.continue_token: empty on the last page
//
//   ASSIGN_OR_RETURN(std::optional<storedCompletionRecord> stored, lister.Get(ctx, ns, name));
//   if (!stored) { ... absent: create it ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/plugin/app_platform_client.h"
#include "pkg/plugin/completion_records_model.h"

namespace plugin {

// One page of completion records, in the order the host listed them.
struct completionRecordPage {
  std::vector<completionRecordSpec> records;
  std::string continue_token;  // empty on the last page
};

// One page of completion records read in place: the texts of all its records sit one after
// another in one block that the page owns, so that a page costs a few allocations instead of
// several per record. Moving the page keeps the views valid (the block does not move).
struct completionRecordPageView {
  std::vector<completionRecordRef> records;  // in the order the host listed them
  std::string continue_token;                // empty on the last page
  std::unique_ptr<char[]> text;              // every text the records view
  size_t text_size = 0;

  // The same page with texts of its own, copied from `page`.
  static completionRecordPageView CopyOf(const completionRecordPage& page);
};

// Anything that lists the completion records of a namespace a page at a time.
class completionRecordLister {
 public:
  virtual ~completionRecordLister() = default;
  virtual base::Result<completionRecordPage> ListPage(const base::Context& ctx, std::string_view ns,
                                                      std::string_view continue_token) = 0;
  // The same page read in place, for readers that copy only what they keep (every drain).
  // By default a copy of what ListPage gives. It may be called from another thread than the one
  // that made the lister, but never while another call on the lister for the same listing runs.
  virtual base::Result<completionRecordPageView> ListPageView(const base::Context& ctx,
                                                              std::string_view ns,
                                                              std::string_view continue_token);
  // Split reads, for readers that fetch a page on one thread and decode it on another (the
  // index build): the answer's bytes, checked but not decoded, and their decode into a page
  // read in place, each failing, and logging, as ListPageView would. A lister that splits its
  // reads says so, and may then be called for several pages of one listing at once, from
  // different threads; by default it does not, and the two are not called. `progress`, when
  // set, is shown the bytes received so far on the fetching thread, each time more are in, so
  // that a reader can act on a page's first bytes before the rest arrives.
  virtual bool SplitsPageReads() const { return false; }
  virtual base::Result<std::string> FetchPageBody(
      const base::Context& ctx, std::string_view ns, std::string_view continue_token,
      const std::function<void(std::string_view received)>& progress);
  // `body` may grow in capacity: the decoder reads it in place with its padding.
  virtual base::Result<completionRecordPageView> DecodePageBody(std::string_view ns,
                                                                std::string& body);
};

// The writes and the single read of completion records.
class completionRecordUpdater {
 public:
  virtual ~completionRecordUpdater() = default;
  // Creates the object in `ns` (its apiVersion, kind and namespace are set here).
  virtual base::Error Create(const base::Context& ctx, std::string_view ns,
                             const completionRecordObject& object) = 0;
  // The stored record, or none when the host answers that it does not exist (a 404 whose
  // Status object says "NotFound"; any other 404 is an error).
  virtual base::Result<std::optional<storedCompletionRecord>> Get(const base::Context& ctx,
                                                                  std::string_view ns,
                                                                  std::string_view name) = 0;
  // Replaces the object; `object` carries the resourceVersion that was read, so the host refuses
  // it with 409 when the object changed since.
  virtual base::Error Replace(const base::Context& ctx, std::string_view ns, std::string_view name,
                              const base::Json& object) = 0;
};

// Page size and reply limit of a completion-record listing.
inline constexpr int kCompletionListPageSize = 500;
inline constexpr size_t kCompletionListPageBytes = 8'388'608;
// Reply limit of a single create, read or replace of a completion record.
inline constexpr size_t kCompletionObjectBytes = 262'144;

// Decodes a list answer straight into read views: each item's "spec" members, with the
// updated-timestamp and attempt-started-at annotations of its "metadata". Every value that is
// not used is still checked, so a malformed member anywhere, or content after the list object,
// fails the page. A malformed envelope is a plain JSON error; a malformed "spec" is an
// "invalid-json" failure "completion records: decode spec: ...". `body` may grow in capacity:
// the decoder reads it in place with its padding.
//
// A well-formed page is read through simdjson's DOM parser, whose kernels simdjson picks for the
// CPU at start; a page that path cannot vouch for is decoded again, and judged, by
// decodeCompletionRecordPageOnDemand, so both give the same answer for every page.
base::Result<completionRecordPage> decodeCompletionRecordPage(std::string& body);
// The same decode with simdjson On-Demand, every value checked as it is read: the reference
// that decides, and words, every page the fast path leaves to it.
base::Result<completionRecordPage> decodeCompletionRecordPageOnDemand(std::string& body);
// The same decode into a page read in place: the same verdict, message and records (as views
// into the page's own text) as decodeCompletionRecordPage.
base::Result<completionRecordPageView> decodeCompletionRecordPageView(std::string& body);

// The lister and updater over the host's resource API: pages of 500 records, at most 8 MiB
// each; single objects up to 256 KiB.
class completionHTTPClient final : public completionRecordLister, public completionRecordUpdater {
 public:
  explicit completionHTTPClient(std::shared_ptr<appPlatformListClient> client)
      : client_(std::move(client)) {}

  base::Result<completionRecordPage> ListPage(const base::Context& ctx, std::string_view ns,
                                              std::string_view continue_token) override;
  base::Result<completionRecordPageView> ListPageView(const base::Context& ctx, std::string_view ns,
                                                      std::string_view continue_token) override;
  bool SplitsPageReads() const override { return true; }
  base::Result<std::string> FetchPageBody(
      const base::Context& ctx, std::string_view ns, std::string_view continue_token,
      const std::function<void(std::string_view received)>& progress) override;
  base::Result<completionRecordPageView> DecodePageBody(std::string_view ns,
                                                        std::string& body) override;
  base::Error Create(const base::Context& ctx, std::string_view ns,
                     const completionRecordObject& object) override;
  base::Result<std::optional<storedCompletionRecord>> Get(const base::Context& ctx,
                                                          std::string_view ns,
                                                          std::string_view name) override;
  base::Error Replace(const base::Context& ctx, std::string_view ns, std::string_view name,
                      const base::Json& object) override;

 private:
  const std::shared_ptr<appPlatformListClient> client_;
};

}  // namespace plugin
