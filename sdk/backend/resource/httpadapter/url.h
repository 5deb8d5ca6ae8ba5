// URL parsing with the acceptance rules of the host's own URL parser: what it rejects (control
// characters, malformed "%" escapes, a colon in a leading relative segment, a bad port or host
// character) we reject too, so a resource call fails or passes here as it would there.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sdk::httpadapter {

// Query parameters: name to all its values, in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the part after "scheme:" when it does not begin with "/"
  std::string user;    // userinfo as written before "@", unescaped
  bool has_user = false;
  std::string host;  // host or host:port, unescaped
  std::string path;  // unescaped
  std::string raw_query;
  std::string fragment;      // unescaped
  bool force_query = false;  // a "?" with nothing after it

  // The host without its port (and without the brackets of an IPv6 literal).
  std::string Hostname() const;
  // The port after the host, or the empty text.
  std::string Port() const;
};

// Parses `raw` as an absolute URL or a URL reference. Errors read
// `parse "<raw>": <reason>`.
base::Result<URL> ParseURL(std::string_view raw);

// Parses an HTTP request target in origin form ("/path?query"): like ParseURL, except that a
// leading "//" is part of the path, never an authority.
base::Result<URL> ParseRequestTarget(std::string_view raw);

// Parses "a=1&b=2&a=3". Pairs with a semicolon or a malformed escape are skipped; the first
// such problem is returned as the error beside the values that did parse.
struct ParsedQuery {
  QueryValues values;
  base::Error error;
};
ParsedQuery ParseQuery(std::string_view raw_query);

// Decodes "%XX" escapes and, in query components, "+" as a space.
base::Result<std::string> QueryUnescape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);
// Escapes a path for use in a URL ("/a b" -> "/a%20b"); "/" and the path's reserved
// characters stay as they are.
std::string EscapePath(std::string_view path);

// The shortest path equivalent to `p` by purely lexical processing: doubled "/" removed, "."
// and ".." segments resolved, no trailing "/" (except for the root); "" gives ".".
std::string CleanPath(std::string_view p);

}  // namespace sdk::httpadapter
