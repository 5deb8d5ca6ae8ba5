// The middlewares that read the request: tenant, header forwarding, alert forwarding, request
// capture and the error source; and the outgoing-request rules they leave in the context.
#include <strings.h>
#include <algorithm>

#include "sdk/backend/middleware.h"

namespace sdk::backend {

namespace {

// gRPC metadata keys arrive in lower case.
constexpr std::string_view kTenantMetadataKey = "tenantid";
constexpr std::string_view kFromAlertHeader = "FromAlert";
// Canonical form capitalizes the first letter of each dash-separated part and lowers the rest.
// Incoming requests are searched with the spelling above, while the outgoing rule uses this one.
constexpr std::string_view kFromAlertCanonical = "Fromalert";

// The sizes are compared first, so the bounded comparison stays inside both views, which need not
// end in a null character.
bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class TenantIDMiddleware final : public Middleware {
 public:
  base::Error Handle(const base::Context& ctx, const CallInfo&, Next next) const override {
    if (const IncomingMetadata* md = ctx.Value<IncomingMetadata>()) {
      // lower_bound: the first value received under the key.
      auto it = md->entries.lower_bound(std::string(kTenantMetadataKey));
      // `lower_bound` may stop at the next larger key or at the end, so both are tested before the
      // value is used. An empty tenant is treated like a missing one.
      if (it != md->entries.end() && it->first == kTenantMetadataKey && !it->second.empty()) {
        return next(ctx.WithValue(TenantID{it->second}));
      }
    }
    return next(ctx);
  }
};

// Copies the existing list and appends to the copy, so contexts made earlier keep their own rules.
// The earlier rules must be carried over because readers take just one list from the context. The
// copy shares the rule objects.
base::Context WithSharedOutgoingRule(const base::Context& ctx,
                                     std::shared_ptr<const OutgoingHeaderRule> rule) {
  OutgoingRequestRules rules;
  if (const OutgoingRequestRules* prev = OutgoingRulesFromContext(ctx)) rules = *prev;
  rules.rules.push_back(std::move(rule));
  return ctx.WithValue(std::move(rules));
}

class HeaderMiddleware final : public Middleware {
 public:
  base::Error Handle(const base::Context& ctx, const CallInfo& call, Next next) const override {
    if (call.call_resource) {
      const Headers& sent = call.call_resource->headers;
      if (sent.empty()) return next(ctx);
      // The resource calls a thread serves mostly carry the headers of its previous one: their
      // rule (immutable once made) is made once and shared while they stay the same.
      thread_local Headers last_sent;
      thread_local std::shared_ptr<const OutgoingHeaderRule> last_rule;
      // The null test covers a thread's first call. The comparison uses the headers as received,
      // so a match also skips `GetHTTPHeaders`.
      if (last_rule == nullptr || last_sent != sent) {
        last_rule = std::make_shared<const OutgoingHeaderRule>(OutgoingHeaderRule{
            OutgoingHeaderRule::Mode::kForwardIfAbsent, call.call_resource->GetHTTPHeaders()});
        last_sent = sent;
      }
      return next(WithSharedOutgoingRule(ctx, last_rule));
    }
    // Operations that carry no headers have neither pointer set and pass through without a rule.
    if (call.string_headers == nullptr) return next(ctx);
    Headers headers = StringMapHTTPHeaders(*call.string_headers);
    if (headers.empty()) return next(ctx);
    return next(WithOutgoingRule(
        ctx, OutgoingHeaderRule{OutgoingHeaderRule::Mode::kForwardIfAbsent, std::move(headers)}));
  }
};

class AlertForwarderMiddleware final : public Middleware {
 public:
  base::Error Handle(const base::Context& ctx, const CallInfo& call, Next next) const override {
    // The exact key only: the host sends it in this spelling.
    std::string_view value;
    if (call.call_resource) {
      auto it = call.call_resource->headers.find(std::string(kFromAlertHeader));
      // The values are tested for emptiness before the first one is read; further values are
      // ignored.
      if (it != call.call_resource->headers.end() && !it->second.empty()) value = it->second[0];
    } else if (call.string_headers) {
      auto it = call.string_headers->find(std::string(kFromAlertHeader));
      if (it != call.string_headers->end()) value = it->second;
    }
    // A missing header and an empty one both end here, leaving the outgoing rules unchanged.
    if (value.empty()) return next(ctx);
    // `value` is a view into the request, so it is copied into the rule, which may live longer.
    // Set mode makes the header reach clients that have header forwarding switched off.
    Headers set{{std::string(kFromAlertCanonical), {std::string(value)}}};
    return next(
        WithOutgoingRule(ctx, OutgoingHeaderRule{OutgoingHeaderRule::Mode::kSet, std::move(set)}));
  }
};

// Recording outgoing requests of data queries into HAR files belongs to a facility this
// program does not have; every call passes unchanged.
class RequestCaptureMiddleware final : public Middleware {
 public:
  base::Error Handle(const base::Context& ctx, const CallInfo&, Next next) const override {
    return next(ctx);
  }
};

// For a data query without error: the call counts as downstream when some query failed
// downstream and none failed in the plugin.
bool QueryFailedOnlyDownstream(const CallInfo& call) {
  // Example: A failed with source "downstream" and B succeeded gives true; if B failed with any
  // other source, even an empty one, the result is false. Without failures it is also false.
  if (call.endpoint != Endpoint::kQueryData || !call.query_data_response) return false;
  bool downstream = false;
  for (const auto& [ref_id, r] : call.query_data_response->responses) {
    if (r.error.empty()) continue;
    if (r.error_source != ErrorSourceName(ErrorSource::kDownstream)) return false;
    downstream = true;
  }
  return downstream;
}

// Acts on the way back, once `next` has returned. It only marks the holder in the context; the
// call's error is passed on unchanged unless the marking itself fails.
class ErrorSourceMiddleware final : public Middleware {
 public:
  base::Error Handle(const base::Context& ctx, const CallInfo& call, Next next) const override {
    base::Error err = next(ctx);
    bool downstream = err.ok() ? QueryFailedOnlyDownstream(call) : IsDownstreamError(err);
    if (!downstream) return err;
    // This fails only when the context has no holder, which the composed handler adds in `Run`.
    // The call's own error is joined in so that it is not lost.
    if (base::Error set_err = SetDownstreamErrorSource(ctx); !set_err.ok()) {
      return base::Join({base::Errorf("failed to set downstream error source: {}", set_err), err});
    }
    return err;
  }
};

// Scans linearly because a keyed lookup would miss names that differ in case. It returns the first
// match and works for both the map and the list of pairs.
template <class Container>
auto FindHeader(Container& headers, std::string_view name) {
  return std::find_if(headers.begin(), headers.end(),
                      [&](const auto& h) { return SameHeaderName(h.first, name); });
}

}  // namespace

base::Context WithOutgoingRule(const base::Context& ctx, OutgoingHeaderRule rule) {
  return WithSharedOutgoingRule(ctx, std::make_shared<const OutgoingHeaderRule>(std::move(rule)));
}

// The pointer is borrowed from the context and must not be used after the stored value is gone.
const OutgoingRequestRules* OutgoingRulesFromContext(const base::Context& ctx) {
  return ctx.Value<OutgoingRequestRules>();
}

void ApplyOutgoingRules(const base::Context& ctx, Headers& headers, bool forward_http_headers) {
  const OutgoingRequestRules* rules = OutgoingRulesFromContext(ctx);
  if (!rules) return;
  // Order matters: a later set rule overrides what an earlier rule put in, while a later forward
  // rule leaves present values alone.
  for (const auto& rule : rules->rules) {
    if (rule->mode == OutgoingHeaderRule::Mode::kForwardIfAbsent) {
      if (!forward_http_headers) continue;
      for (const auto& [name, values] : rule->headers) {
        auto it = FindHeader(headers, name);
        // A header whose first value is empty counts as absent, so the rule may still fill it.
        if (it != headers.end() && !it->second.empty() && !it->second[0].empty()) continue;
        // Reuses an existing entry under its own spelling, so `x-id` does not gain a second entry
        // named `X-Id`.
        std::vector<std::string>& dst = it != headers.end() ? it->second : headers[name];
        dst.insert(dst.end(), values.begin(), values.end());
      }
    } else {
      for (const auto& [name, values] : rule->headers) {
        // The map can hold one name in several spellings, so matches are removed until none is
        // left. The search starts again each time because erasing invalidates the iterator.
        for (auto it = FindHeader(headers, name); it != headers.end();
             it = FindHeader(headers, name)) {
          headers.erase(it);
        }
        headers[name] = values;
      }
    }
  }
}

// The same rules for clients that keep headers as a flat list, where a name with values "1" and
// "2" becomes two pairs.
void ApplyOutgoingRules(const base::Context& ctx,
                        std::vector<std::pair<std::string, std::string>>& headers,
                        bool forward_http_headers) {
  const OutgoingRequestRules* rules = OutgoingRulesFromContext(ctx);
  if (!rules) return;
  for (const auto& rule : rules->rules) {
    if (rule->mode == OutgoingHeaderRule::Mode::kForwardIfAbsent) {
      if (!forward_http_headers) continue;
      for (const auto& [name, values] : rule->headers) {
        auto it = FindHeader(headers, name);
        if (it != headers.end() && !it->second.empty()) continue;
        for (const std::string& v : values) headers.emplace_back(name, v);
      }
    } else {
      for (const auto& [name, values] : rule->headers) {
        // A plain reference for the lambda to capture, since capturing a structured binding is not
        // portable across language versions.
        const std::string& set_name = name;
        // All spellings are removed before the first value is appended; erasing inside the loop
        // below would drop the values just added.
        std::erase_if(headers, [&](const auto& h) { return SameHeaderName(h.first, set_name); });
        for (const std::string& v : values) headers.emplace_back(name, v);
      }
    }
  }
}

// The middlewares made here have no data members, so calls on different threads share no
// changeable state through them; the header cache is per thread.
MiddlewarePtr NewTenantIDMiddleware() { return std::make_shared<const TenantIDMiddleware>(); }
MiddlewarePtr NewHeaderMiddleware() { return std::make_shared<const HeaderMiddleware>(); }
MiddlewarePtr NewAlertForwarderMiddleware() {
  return std::make_shared<const AlertForwarderMiddleware>();
}
MiddlewarePtr NewRequestCaptureMiddleware() {
  return std::make_shared<const RequestCaptureMiddleware>();
}
MiddlewarePtr NewErrorSourceMiddleware() { return std::make_shared<const ErrorSourceMiddleware>(); }

}  // namespace sdk::backend
