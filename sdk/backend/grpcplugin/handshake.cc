/*
 * Settles the start of the plugin connection: checking the cookie, choosing a protocol version and
 * writing the line that announces the address. The functions keep no state and do no input or
 * output; results, errors and warnings go back to the caller.
 */
#include "sdk/backend/grpcplugin/handshake.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/quote.h"

namespace sdk::grpcplugin {

const std::string_view kNotAPluginHostNotice =
    "This executable is a backend plugin of the host observability server.\n"
    "It is started by the host and is not meant to be run directly.\n"
    "To use it, install the plugin into the host's plugin directory and restart the host.\n";

// An unset value does not match, whatever the config holds.
bool CookieMatches(const HandshakeConfig& config, const std::optional<std::string>& value) {
  return value.has_value() && *value == config.cookie_value;
}

namespace {

// A decimal integer with an optional sign and nothing else, as the host writes versions.
std::optional<int> ParseVersion(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  // std::from_chars does not accept a leading plus, so the sign is taken off first and applied at
  // the end.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Rejects numbers that do not fit an int, and text with a remainder such as "5x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

// Picks the highest version both sides know. With {1, 2} offered and "2,x,3" from the host, 2
// becomes best, x adds a warning and 3 is skipped as not offered, so the result is 2.
NegotiatedVersion NegotiateProtocolVersion(const std::vector<int>& offered,
                                           const std::optional<std::string>& host_versions) {
  // The error is only an initial value; each return path below replaces it.
  NegotiatedVersion out{base::Error::New(base::Code::kInvalidArgument, "no version"), {}};
  if (offered.empty()) {
    out.version = base::Error::New(base::Code::kInternal, "the plugin offers no protocol version");
    return out;
  }
  // A host that names no versions gets the highest one offered.
  if (!host_versions.has_value() || host_versions->empty()) {
    out.version = *std::max_element(offered.begin(), offered.end());
    return out;
  }
  std::optional<int> best;
  std::string_view rest = *host_versions;
  while (true) {
    size_t comma = rest.find(',');
    // At the last entry comma is npos, and substr then takes all that remains. A trailing comma,
    // as in "2,", therefore yields an empty last entry and a warning.
    std::string_view entry = rest.substr(0, comma);
    std::optional<int> v = ParseVersion(entry);
    if (!v) {
      out.warnings.push_back(
          fmt::format("server sent invalid plugin version {}", base::GoQuote(entry)));
    } else if (std::find(offered.begin(), offered.end(), *v) != offered.end() &&
               (!best || *v > *best)) {
      best = v;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (best) {
    out.version = *best;
  } else {
    out.version = base::Error::New(
        base::Code::kInvalidArgument,
        fmt::format("incompatible plugin protocol versions: the host speaks {}, this plugin "
                    "speaks {}",
                    base::GoQuote(*host_versions), fmt::join(offered, ",")));
  }
  return out;
}

// Version 2 on "unix" at "/tmp/p" without certificate or multiplexing gives
// "1|2|unix|/tmp/p|grpc|" and a newline. The certificate field stays, though empty, while the
// multiplex field is left out when false. Values are not escaped, so network and address must not
// contain "|".
std::string FormatHandshakeLine(int app_version, std::string_view network, std::string_view address,
                                std::string_view cert_der, bool multiplex) {
  std::string cert =
      cert_der.empty() ? std::string() : base::crypto::Base64StdEncode(cert_der, false);
  std::string line = fmt::format("1|{}|{}|{}|grpc|{}", app_version, network, address, cert);
  if (multiplex) line += "|true";
  line += '\n';
  return line;
}

}  // namespace sdk::grpcplugin
