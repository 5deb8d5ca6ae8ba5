/*
 * Turns the logger values of an incoming call's metadata into log fields, read from the
 * IncomingMetadata stored in the context; a context without one gives an empty list.
 */
#include "sdk/backend/contextual_metadata.h"

#include "sdk/backend/records.h"

namespace sdk::backend {

log::Fields ContextualAttributesFromIncomingContext(const base::Context& ctx) {
  log::Fields out;
  const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
  if (md == nullptr) return out;
  constexpr std::string_view kSep = ":::";
  // One key can hold several values, so the whole range is walked and the fields keep its order.
  auto [first, last] = md->entries.equal_range(std::string(kLoggerParamsMetadataKey));
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->second;
    size_t sep = v.find(kSep);
    if (sep == std::string_view::npos) continue;
    // A second separator would make more than two pieces.
    if (v.find(kSep, sep + kSep.size()) != std::string_view::npos) continue;
    std::string_view name = v.substr(0, sep);
    std::string_view value = v.substr(sep + kSep.size());
    if (name.empty() || value.empty()) continue;
    out.push_back(log::Field{std::string(name), std::string(value)});
  }
  return out;
}

}  // namespace sdk::backend
