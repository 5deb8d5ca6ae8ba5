/*
 * Splits URLs and request targets into parts, turns them back into text, and provides the query,
 * escaping and slash-path helpers. Parsing peels the input in a fixed order: fragment, scheme,
 * query, authority, path. One Unescape and one Escape serve the different components, steered by a
 * Mode, and ShouldEscape holds the character rules that both consult. A path is kept both decoded
 * and as written, and EscapedPath decides which of the two is used for output. A URL parse stops
 * at the first error, while ParseQuery keeps the pairs it can decode and records the first error
 * beside them.
 */
#include "base/url.h"

#include "base/quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace base::url {
namespace {

// Selects which characters stay literal. The same byte can differ by mode: "/" is kept in kPath
// but becomes "%2F" in kPathSegment.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Precondition: IsHex(c). Anything that is neither a digit nor a lowercase letter is treated as
// uppercase, so other input yields a meaningless value.
uint8_t Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `c` must be escaped in a component of the given kind.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Hosts are handled first because they keep characters that other modes escape, such as the
  // brackets and colons of "[::1]:80". What is not listed here falls through to the general rules.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // These characters can act as delimiters, so each mode escapes those that would end or split
      // its own component. The host modes reach the default branch and end at the final return, so
      // "/", "?" and "@" are escaped in a host.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  // "%" is on none of the lists, so it is escaped in every mode; escaping text twice therefore
  // turns "%20" into "%2520".
  return true;
}

// %XX for every byte that `mode` escapes; in query components a space becomes "+".
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The shift and mask below need an unsigned value: a negative char would index outside kHex.
    // Byte 0xC3 gives digits 12 and 3, hence "%C3".
    auto b = static_cast<unsigned char>(c);
    if (b == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(b, mode)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) {
  return Error::New(Code::kInvalidArgument, fmt::format("invalid URL escape {}", GoQuote(s)));
}

// Works in two passes: the first rejects malformed or disallowed input, the second decodes without
// further checks. Any change that lets a bad "%" through the first pass would make the second read
// past the end.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The bound test comes first so that both digits exist before they are read. For a truncated
      // "%4", substr clamps and the error quotes just those two characters.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      // In a host, "%" may only escape bytes outside ASCII (and "%25" in a zone).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      // A zone is looser than a host: besides "%25" it accepts an escaped space and escapes of
      // characters a host may hold literally. "%41" passes, while "%2F" is refused.
      if (mode == Mode::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    // Unescaped bytes from 0x80 up are let through, so a host may contain raw UTF-8; the character
    // rules apply to ASCII only.
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return Error::New(Code::kInvalidArgument,
                        fmt::format("invalid character {} in host name", GoQuote(s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ContainsCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, a platform with signed char would see UTF-8 bytes as negative and report
    // them as control characters.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Takes the port with its leading colon. Only the characters are checked, so an empty string, ":"
// and ":99999" all pass.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    if (IsAlnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

Result<std::string> ParseHost(std::string_view host) {
  // A bracketed address contains colons of its own, so the port is looked for only after the last
  // "]".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return Error::New(Code::kInvalidArgument, "missing ']' in host");
    }
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New(Code::kInvalidArgument,
                        fmt::format("invalid port {} after host", GoQuote(colon_port)));
    }
    // The three pieces are decoded under different rules and joined again, brackets included:
    // "[fe80::1%25en0]:80" becomes "[fe80::1%en0]:80".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, close - zone), Mode::kZone));
      ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(close), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New(Code::kInvalidArgument,
                        fmt::format("invalid port {} after host", GoQuote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& url) {
  // The last "@" separates userinfo from host, so "a@b@h" gives user "a@b" and host "h".
  size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  ASSIGN_OR_RETURN(url.host, ParseHost(host_part));
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) {
    return Error::New(Code::kInvalidArgument, "net/url: invalid userinfo");
  }
  // The first colon ends the name; later ones belong to the password. Splitting before decoding
  // keeps an escaped "%3A" from being taken for the separator.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    ASSIGN_OR_RETURN(url.user, Unescape(userinfo, Mode::kUserPassword));
  } else {
    ASSIGN_OR_RETURN(std::string name, Unescape(userinfo.substr(0, colon), Mode::kUserPassword));
    ASSIGN_OR_RETURN(std::string pass, Unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
    url.user = name + ":" + pass;
  }
  url.has_user = true;
  return {};
}

// Splits off a leading "scheme:"; no scheme when a character outside the scheme alphabet
// comes first.
Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit or punctuation, so the whole input is handed back as
      // rest with scheme left empty.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New(Code::kInvalidArgument, "missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  rest = raw;
  return {};
}

Result<URL> ParseWithoutFragment(std::string_view raw, bool allow_authority) {
  if (ContainsCTL(raw)) {
    return Error::New(Code::kInvalidArgument, "net/url: invalid control character in URL");
  }
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest;
  RETURN_IF_ERROR(GetScheme(raw, url.scheme, rest));

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no leading slash, as in "mailto:a@b", the remainder is kept undecoded in
    // opaque and path stays empty.
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // "1a:b" has no valid scheme yet looks as if it had one, so it is refused. A colon in a later
    // segment, as in "./a:b", is accepted.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New(Code::kInvalidArgument, "first path segment in URL cannot contain colon");
    }
  }

  if (allow_authority && rest.substr(0, 2) == "//" &&
      (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    RETURN_IF_ERROR(ParseAuthority(authority, url));
  }
  ASSIGN_OR_RETURN(url.path, Unescape(rest, Mode::kPath));
  url.raw_path = std::string(rest);
  return url;
}

Result<URL> Parse(std::string_view raw, bool allow_authority) {
  // The fragment is cut off before anything else, so a "?" or ":" after the first "#" cannot be
  // mistaken for a delimiter.
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  Result<URL> url = ParseWithoutFragment(without_fragment, allow_authority);
  if (!url.ok()) {
    return Errorf(Code::kInvalidArgument, "parse {}: {}", GoQuote(without_fragment), url.error());
  }
  if (hash != std::string_view::npos && hash + 1 < raw.size()) {
    Result<std::string> fragment = Unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!fragment.ok()) {
      return Errorf(Code::kInvalidArgument, "parse {}: {}", GoQuote(raw), fragment.error());
    }
    url->fragment = std::move(*fragment);
  }
  return url;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // The port test also guards bare IPv6 hosts: in "[::1]" the last colon is followed by "1]",
  // which is not all digits, so nothing is cut and only the brackets are removed.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  // An absent port and an empty one, as in "h:", both give an empty string.
  return "";
}

Result<URL> ParseURL(std::string_view raw) { return Parse(raw, true); }

// Reads "//a/b" as a path, where ParseURL would take "a" as the host.
Result<URL> ParseRequestTarget(std::string_view raw) { return Parse(raw, false); }

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // A pair shorter than the query means an "&" was found, and it is skipped too. Each round
    // shortens the query, so the loop ends.
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    if (pair.find(';') != std::string_view::npos) {
      // Only the first error is kept, and the offending pair is dropped: "a=1&b;c&d" yields a and
      // d plus the semicolon error.
      if (out.error.ok()) {
        out.error = Error::New(Code::kInvalidArgument, "invalid semicolon separator in query");
      }
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    // A key without "=" gets an empty value, the same as "key=".
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    Result<std::string> key = QueryUnescape(raw_key);
    if (!key.ok()) {
      if (out.error.ok()) out.error = key.error();
      continue;
    }
    Result<std::string> value = QueryUnescape(raw_value);
    if (!value.ok()) {
      if (out.error.ok()) out.error = value.error();
      continue;
    }
    // Repeated keys accumulate their values in query order.
    out.values[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

// Unlike QueryUnescape, leaves "+" as it is.
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPath); }

std::string EscapePath(std::string_view path) { return Escape(path, Mode::kPath); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // r is the read position. dotdot is the length of out that ".." may not remove: the root slash,
  // or leading ".." elements already written.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    // The order of these tests matters: the "." case takes a dot at the very end, so the ".." test
    // can read p[r + 1] without leaving the string.
    if (p[r] == '/') {
      ++r;  // empty element
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;  // "." element
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;  // ".." element: remove the last element written, if there is one
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drops the separator left before the removed element, so "../a/.." shrinks from "../" to
        // "..". At the root nothing is left to drop, and "/a/.." stays "/".
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A relative path has nothing left to remove, so ".." is kept and dotdot moves past it to
        // protect it. In a rooted path the element is simply ignored.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root slash already serves as separator for the first element, hence the size check.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view base, std::string_view elem) {
  // The leading slash makes the result rooted, so ".." stops at "/": joining "a" and "../../b"
  // gives "/b".
  std::string joined = "/";
  joined.append(base).append("/").append(elem);
  std::string out = CleanPath(joined);
  // CleanPath strips a trailing slash, so it is put back here. An empty elem also leaves one: "/a"
  // joined with "" gives "/a/".
  if (joined.back() == '/' && out != "/") out.push_back('/');
  return out;
}

namespace {

// Whether `raw` is a path in escaped form: every byte that would be escaped is, apart from the
// sub-delimiters that may stand either way.
bool ValidEncodedPath(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(), [](char c) {
    if (c == '%' || std::string_view("!$&'()*+,;=:@[]").find(c) != std::string_view::npos) {
      return true;
    }
    return !ShouldEscape(static_cast<unsigned char>(c), Mode::kPath);
  });
}

}  // namespace

std::string URL::EscapedPath() const {
  // raw_path is used only while it still decodes to path. "/a%2Fb" survives this way, although
  // escaping "/a/b" could not restore it; if a caller changes path alone, the stale raw_path is
  // ignored.
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    Result<std::string> unescaped = PathUnescape(raw_path);
    if (unescaped.ok() && *unescaped == path) return raw_path;
  }
  return EscapePath(path);
}

Error URL::SetEscapedPath(std::string_view escaped) {
  ASSIGN_OR_RETURN(path, PathUnescape(escaped));
  // Set only after decoding succeeded, so that EscapedPath can return the caller's exact spelling.
  raw_path = std::string(escaped);
  return {};
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).push_back(':');
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      out += "//";
      if (has_user) {
        // Splitting at the first colon keeps the separator literal while later ones are escaped:
        // "u:p:q" is written as "u:p%3Aq".
        size_t colon = user.find(':');
        out += Escape(user.substr(0, colon), Mode::kUserPassword);
        if (colon != std::string::npos) {
          out.push_back(':');
          out += Escape(user.substr(colon + 1), Mode::kUserPassword);
        }
        out.push_back('@');
      }
      // Escaping restores the zone form that ParseHost decoded: "%en0" becomes "%25en0" again.
      out += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    // A path assigned without a leading slash would otherwise run into the host, turning "h" and
    // "p" into "hp".
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    out += p;
  }
  // raw_query was never decoded, so it is written back without escaping.
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  if (!fragment.empty()) out.append("#").append(Escape(fragment, Mode::kFragment));
  return out;
}

}  // namespace base::url
