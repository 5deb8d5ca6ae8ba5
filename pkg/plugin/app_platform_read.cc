/*
 * Answers a read route with one object of the resource API, or with the failure of that read. The
 * steps run in a fixed order: the gate yields a client, the client gets the attempt number, the
 * object is fetched, and its bytes go out. An empty error means the response is already written,
 * by the gate or here, so a caller must add nothing; a set error means the caller still owes an
 * answer.
 */
#include "pkg/plugin/app_platform_read.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/json_response.h"
#include "pkg/plugin/route_gate.h"

namespace plugin {

base::Error readAppPlatformObject(App& app, ResponseWriter& w, const Request& r,
                                  std::string_view resource, std::string_view name,
                                  size_t maxBytes) {
  std::optional<appPlatformBackend> backend = appPlatformReadClient(app, w, r, resource, "get");
  if (!backend) return {};
  backend->client->set_attempt(readAttempt(r));

  base::Result<std::string> object =
      backend->client->getItem(r.ctx, backend->ns, resource, name, maxBytes);
  if (!object.ok()) return object.error();
  writeJSON(
      w, [&](base::JsonWriter& j) { j.Raw(*object); }, 200);
  return {};
}

void writeAppPlatformReadFailure(ResponseWriter& w, std::string_view error, const base::Error& err,
                                 std::string_view resource, std::string_view operation) {
  writeErrorDiagnostics(w, appPlatformReadErrorStatus(err), error,
                        appPlatformDiagnostic(err, resource, operation));
}

void handleAppPlatformRead(App& app, ResponseWriter& w, const Request& r, std::string_view resource,
                           std::string_view name, size_t maxBytes) {
  if (base::Error failed = readAppPlatformObject(app, w, r, resource, name, maxBytes)) {
    writeAppPlatformReadFailure(w, "app platform read failed", failed, resource, "get");
  }
}

int readAttempt(const Request& r) {
  const std::string text = r.QueryValue("attempt");
  int value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // `from_chars` accepts a minus sign but no plus, so one leading plus is skipped: "+3" gives 3.
  if (!text.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // `ptr != end` turns down trailing text such as "2x"; a number too big for int is an error and
  // gives 1, not 10.
  if (text.empty() || ec != std::errc() || ptr != end || value < 1) return 1;
  return value > 10 ? 10 : value;
}

int appPlatformReadErrorStatus(const base::Error& err) {
  const auto* up = base::As<appPlatformUpstreamError>(err);
  if (up != nullptr && up->status >= 400 && up->status <= 599 && up->status != 401) {
    return up->status;
  }
  return 502;
}

}  // namespace plugin
