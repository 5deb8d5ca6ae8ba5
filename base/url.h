// URLs: one parser with the acceptance rules of the host's own URL parser (what it rejects:
// control characters, malformed "%" escapes, a colon in a leading relative segment, a bad port or
// host character, we reject too), path cleaning and joining, and the escaping of paths, path
// segments and query components. Every URL this process reads or builds goes through here.
//
//   ASSIGN_OR_RETURN(base::url::URL u, base::url::ParseURL("https://stack:3000/sub/"));
//   u.SetEscapedPath(base::url::JoinPath(u.EscapedPath(), "api/keys"));  // "/sub/api/keys"
//   std::string text = u.String();  // "https://stack:3000/sub/api/keys"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::url {

// Query parameters: name to all its values, in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the part after "scheme:" when it does not begin with "/"
  std::string user;    // userinfo as written before "@", unescaped
  bool has_user = false;
  std::string host;      // host or host:port, unescaped
  std::string path;      // unescaped
  std::string raw_path;  // the path as written (escaped); empty when built from `path` alone
  std::string raw_query;
  std::string fragment;      // unescaped
  bool force_query = false;  // a "?" with nothing after it

  // The host without its port (and without the brackets of an IPv6 literal).
  std::string Hostname() const;
  // The port after the host, or the empty text.
  std::string Port() const;
  // The path in escaped form: `raw_path` when it stands for `path`, else `path` escaped.
  std::string EscapedPath() const;
  // Sets `raw_path` and, unescaped, `path`; fails on a malformed escape.
  Error SetEscapedPath(std::string_view escaped);
  // The URL as text: scheme, authority, escaped path, query and fragment.
  std::string String() const;
};

// Parses `raw` as an absolute URL or a URL reference. Errors read
// `parse "<raw>": <reason>`.
Result<URL> ParseURL(std::string_view raw);

// Parses an HTTP request target in origin form ("/path?query"): like ParseURL, except that a
// leading "//" is part of the path, never an authority.
Result<URL> ParseRequestTarget(std::string_view raw);

// Parses "a=1&b=2&a=3". Pairs with a semicolon or a malformed escape are skipped; the first
// such problem is returned as the error beside the values that did parse.
struct ParsedQuery {
  QueryValues values;
  Error error;
};
ParsedQuery ParseQuery(std::string_view raw_query);

// Decodes "%XX" escapes and, in query components, "+" as a space.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Escapes a path for use in a URL ("/a b" -> "/a%20b"); "/" and the path's reserved
// characters stay as they are.
std::string EscapePath(std::string_view path);
// Escapes `s` so that it stands as one path segment: "/", ";", "," and "?" are escaped too.
std::string PathEscape(std::string_view s);
// Form-style query escaping: a space becomes "+", every byte but letters, digits and "-._~"
// becomes %XX.
std::string QueryEscape(std::string_view s);

// The shortest path equivalent to `p` by purely lexical processing: doubled "/" removed, "."
// and ".." segments resolved, no trailing "/" (except for the root); "" gives ".".
std::string CleanPath(std::string_view p);

// `elem` joined onto `base` with a "/", cleaned as by CleanPath and rooted ("/" first, a ".."
// never climbs above the root); a trailing "/" of the joined text is kept. Escapes are left as
// they are, so escaped paths join into an escaped path.
std::string JoinPath(std::string_view base, std::string_view elem);

}  // namespace base::url
