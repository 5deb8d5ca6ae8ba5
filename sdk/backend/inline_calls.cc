/*
 * Compares a request path with the listed ones character for character, ignoring one leading slash
 * on either side, so "ping" equals "/ping".
 */
#include "sdk/backend/inline_calls.h"

namespace sdk::backend {

bool InlineCalls::MatchesResourcePath(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const std::string& p : resource_paths) {
    std::string_view listed = p;
    if (!listed.empty() && listed.front() == '/') listed.remove_prefix(1);
    if (listed == path) return true;
  }
  return false;
}

}  // namespace sdk::backend
