// The backend of the completion routes: the resource API reached on behalf of the caller, as a
// `completionHTTPClient`. The write route and the read routes resolve it alike; only the
// "backend-unavailable" and "obo-unavailable" reasons exist, because the browser treats every
// configuration gap the same way.
//
//   completionBackend backend = resolveCompletionWriteBackend(app, r);
//   if (!backend) { ... 404 with backend.reason, logged with backend.ns ... }
//   base::Error err = backend.client->Create(r.ctx, backend.ns, object);
#pragma once

#include <memory>
#include <string>

#include "pkg/plugin/app.h"
#include "pkg/plugin/completion_records_lister.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

// What `resolveCompletionConfig` found: the call's app URL, namespace and raw ID token, or why
// the resource API cannot be used ("backend-unavailable": the aggregation toggle is off, the app
// URL is unreadable or empty, or there is no namespace).
struct completionConfig {
  std::string app_url;
  std::string ns;        // in every case, for log lines
  std::string id_token;  // the raw "X-Norvale-Id" header, not trimmed
  bool ok = false;
  std::string reason;  // empty when ok
};

completionConfig resolveCompletionConfig(const sdk::httpadapter::Request& r);

// The completion backend of one call. `client` is null when unavailable; `ns` is given in every
// case; `reason` is "backend-unavailable" or "obo-unavailable" when unavailable.
struct completionBackend {
  std::shared_ptr<completionHTTPClient> client;
  std::string ns;
  bool ok = false;
  std::string reason;

  explicit operator bool() const { return ok; }
};

// `resolveCompletionConfig`, then the App's on-behalf-of exchanger ("obo-unavailable" without
// one), then a fresh resource API client for the caller (15 s per operation, redirects never
// followed, the request's logger) wrapped as a `completionHTTPClient`.
completionBackend resolveCompletionWriteBackend(App& app, const sdk::httpadapter::Request& r);

// The same backend for the read routes, whose result serves as a `completionRecordLister`.
completionBackend resolveCompletionBackend(App& app, const sdk::httpadapter::Request& r);

}  // namespace plugin
