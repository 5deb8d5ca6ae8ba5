// The HTTP request router of the route table: exact-path patterns, every method reaching the
// handler. A path that is not in clean form is redirected (301) to its clean form, query kept;
// a path without a pattern is answered 404 "404 page not found".
//
//   Router router;
//   base::Error err = router.Handle("/health", [](ResponseWriter& w, const Request& r) { ... });
//
// Register every pattern before serving; serving only reads the table.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace sdk::httpadapter {

class Router final : public HttpHandler {
 public:
  // Fails when `pattern` is not a clean path beginning with "/", is already registered, or
  // `handler` is empty.
  base::Error Handle(const std::string& pattern, HandlerFunc handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) override;

 private:
  std::map<std::string, HandlerFunc, std::less<>> routes_;  // written before serving only
};

// The clean form of a request path that the router redirects to: "/" in front, "." and ".."
// resolved, doubled "/" removed, a trailing "/" kept.
std::string CleanRequestPath(std::string_view p);

// The router's answers, for handlers that give the same ones.
void NotFound(ResponseWriter& w);
void MovedPermanently(ResponseWriter& w, const Request& r, const std::string& location);

}  // namespace sdk::httpadapter
