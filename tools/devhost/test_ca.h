// A throw-away certificate authority for the host emulator's HTTPS fakes: a CA and one server
// certificate for "localhost" and 127.0.0.1, both with fresh P-256 keys, made at start so that
// no key is ever kept in the repository. The plugin trusts the CA through a PEM file.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace devhost {

struct TestCertificates {
  std::string ca_pem;  // the CA certificate in PEM form
  std::shared_ptr<X509> server_cert;
  std::shared_ptr<EVP_PKEY> server_key;
};

// The server certificate has SAN DNS "localhost" and IP 127.0.0.1, server-auth usage, and is
// valid from an hour ago for 30 days.
base::Result<TestCertificates> GenerateTestCertificates();

}  // namespace devhost
