// File: test_certificates.h
//
// A throw-away certificate authority for HTTPS test servers and the host emulator's fakes: a CA
// and one server certificate for "localhost" and 127.0.0.1, both with fresh P-256 keys, made at
// start so that no key is ever kept in the repository. Clients trust the CA through its PEM.
//
//   ASSIGN_OR_RETURN(TestCertificates certs, GenerateTestCertificates());
//   // serve with certs.server_cert / certs.server_key; trust certs.ca_pem
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace base {

struct TestCertificates {
  std::string ca_pem;  // the CA certificate in PEM form
  std::shared_ptr<X509> server_cert;
  std::shared_ptr<EVP_PKEY> server_key;
};

// The server certificate has SAN DNS "localhost" and IP 127.0.0.1, server-auth usage, and is
// valid from an hour ago for 30 days.
Result<TestCertificates> GenerateTestCertificates();

}  // namespace base
