// The bounded drain of the learning-insights route: page after page of one listing, stopped at
// 20 pages, at 10,000 items, on a repeated continue token, when the context ends, or on a page
// error, and then reported as incomplete with a reason instead of failing.
//
//   insightsDrain<assignmentSpec> d = drainInsights<assignmentSpec>(
//       ctx, [&](const base::Context& c, std::string_view token)
//                -> base::Result<insightsPage<assignmentSpec>> { ... one page ... });
//   if (!d.complete) ... partial with "assignments-" + d.reason, keeping d.items ...
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pkg/plugin/guide_diagnostics.h"

namespace plugin {

inline constexpr int kInsightsMaxPages = 20;
inline constexpr size_t kInsightsMaxItems = 10'000;

// Why a drain stopped short.
inline constexpr std::string_view kDrainPageLimit = "page-limit";
inline constexpr std::string_view kDrainItemLimit = "item-limit";
inline constexpr std::string_view kDrainPaginationCycle = "pagination-cycle";
inline constexpr std::string_view kDrainDeadline = "deadline";
inline constexpr std::string_view kDrainUnsupported = "unsupported";
inline constexpr std::string_view kDrainFetchFailed = "fetch-failed";

// One page as the page function gives it.
template <class Item>
struct insightsPage {
  std::vector<Item> items;
  std::string next;  // the continue token; empty on the last page
};

template <class Item>
using insightsPageFunc = std::function<base::Result<insightsPage<Item>>(
    const base::Context& ctx, std::string_view continue_token)>;

// What a drain gathered: the items in listing order and, when it stopped short, why.
template <class Item>
struct insightsDrain {
  std::vector<Item> items;
  bool complete = false;
  std::string reason;  // empty when complete
};

// Fetches pages under `ctx` from the empty token on. A page error is "deadline" when the
// context has ended by then, "unsupported" when the host refused for good, else
// "fetch-failed"; the items read so far are kept in every case.
template <class Item>
insightsDrain<Item> drainInsights(const base::Context& ctx, const insightsPageFunc<Item>& page) {
  insightsDrain<Item> out;
  std::unordered_set<std::string> seen;
  std::string token;
  int pages = 0;
  auto stop = [&](std::string_view reason) {
    out.complete = false;
    out.reason = std::string(reason);
    return std::move(out);
  };
  for (;;) {
    if (pages >= kInsightsMaxPages) return stop(kDrainPageLimit);
    if (ctx.Done()) return stop(kDrainDeadline);
    base::Result<insightsPage<Item>> got = page(ctx, token);
    if (!got.ok()) {
      if (ctx.Done()) return stop(kDrainDeadline);
      return stop(isTerminalUpstreamError(got.error()) ? kDrainUnsupported : kDrainFetchFailed);
    }
    insightsPage<Item>& p = *got;
    const size_t room = kInsightsMaxItems - out.items.size();
    if (p.items.size() > room) {
      out.items.insert(out.items.end(), std::make_move_iterator(p.items.begin()),
                       std::make_move_iterator(p.items.begin() + static_cast<ptrdiff_t>(room)));
      return stop(kDrainItemLimit);
    }
    out.items.insert(out.items.end(), std::make_move_iterator(p.items.begin()),
                     std::make_move_iterator(p.items.end()));
    if (p.next.empty()) {
      out.complete = true;
      return out;
    }
    if (out.items.size() == kInsightsMaxItems) return stop(kDrainItemLimit);
    if (!seen.insert(p.next).second) return stop(kDrainPaginationCycle);
    token = std::move(p.next);
    ++pages;
  }
}

}  // namespace plugin
