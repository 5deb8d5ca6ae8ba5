// Self-signed certificates for the mutual TLS of the plugin connection: the server makes a fresh
// one at every start, and the host emulator makes one for its client side.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace sdk::grpcplugin {

// A generated certificate with its private key.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 PEM of the ECDSA P-256 key
  std::string cert_der;
};

// An ECDSA P-256 key and a self-signed CA certificate for "localhost" (subject CN and SAN DNS),
// valid from 30 seconds before now for `lifetime`, usable for server and client authentication.
base::Result<Certificate> GenerateLocalhostCertificate(
    std::chrono::seconds lifetime = std::chrono::hours(24 * 30));

// Checks that `pem` holds exactly one X.509 certificate in PEM form and returns that PEM block
// alone; anything else is refused with a message that names the problem.
base::Result<std::string> ParseSingleCertificatePem(std::string_view pem);

// The PEM text of a DER-encoded certificate; fails when `der` is not a certificate.
base::Result<std::string> CertificateDerToPem(std::string_view der);

}  // namespace sdk::grpcplugin
