// The start of the conversation with the host: the cookie check, the protocol-version
// negotiation and the one handshake line that tells the host where to connect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sdk::grpcplugin {

// What the host must set before it starts the plugin, and the versions the plugin offers.
struct HandshakeConfig {
  std::string cookie_key;
  std::string cookie_value;
  std::vector<int> protocol_versions;  // offered app protocol versions
};

// The notice for a person who runs the executable by hand (no or a wrong cookie).
extern const std::string_view kNotAPluginHostNotice;

// True when the environment value of the cookie key (nullopt: unset) is the expected value.
bool CookieMatches(const HandshakeConfig& config, const std::optional<std::string>& value);

// The outcome of the version negotiation: the chosen version, or an error when the host and
// the plugin share none, and one warning per unparsable entry of the host's list.
struct NegotiatedVersion {
  base::Result<int> version;
  std::vector<std::string> warnings;
};

// Picks the highest version that both sides speak. `host_versions` is the comma-separated
// value of PLUGIN_PROTOCOL_VERSIONS (nullopt or empty: the host did not say, so the plugin's
// highest version is taken).
NegotiatedVersion NegotiateProtocolVersion(const std::vector<int>& offered,
                                           const std::optional<std::string>& host_versions);

// The handshake line with its newline: "1|<version>|<network>|<address>|grpc|<cert>", with
// "|true" appended when multiplexing was asked for. `cert_der` is written in standard base64
// without padding (empty without mutual TLS).
std::string FormatHandshakeLine(int app_version, std::string_view network, std::string_view address,
                                std::string_view cert_der, bool multiplex);

}  // namespace sdk::grpcplugin
