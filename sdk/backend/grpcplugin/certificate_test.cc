/*
 * Exercises certificate generation and both parsers with real OpenSSL objects. Generated
 * certificates are read back through ReadPem and inspected, and they also serve as input for the
 * parser cases, so no fixture files are needed.
 */
#include "sdk/backend/grpcplugin/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace sdk::grpcplugin {
namespace {

// Returns null when no certificate can be read, so callers check it first. The parsed certificate
// does not refer to the BIO, which can be freed at once; X509_free accepts null.
std::shared_ptr<X509> ReadPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::shared_ptr<X509>(cert, X509_free);
}

// Reads the properties back from the encoded PEM, so a field lost in encoding would fail here as
// well.
TEST(GenerateLocalhostCertificateTest, HasWhatTheHostChecks) {
  base::Result<Certificate> c = GenerateLocalhostCertificate();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::shared_ptr<X509> cert = ReadPem(c->cert_pem);
  ASSERT_NE(cert, nullptr);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "localhost");
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  // The second name shows that the match is specific: 0 means a mismatch, while errors give
  // negative values.
  EXPECT_EQ(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);  // self-signed

  uint32_t eku = X509_get_extended_key_usage(cert.get());
  EXPECT_TRUE(eku & XKU_SSL_SERVER);
  EXPECT_TRUE(eku & XKU_SSL_CLIENT);
  uint32_t ku = X509_get_key_usage(cert.get());
  EXPECT_TRUE(ku & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(ku & KU_KEY_ENCIPHERMENT);
  EXPECT_TRUE(ku & KU_KEY_CERT_SIGN);

  std::time_t now = std::time(nullptr);
  // X509_cmp_time gives -1 when the certificate's time is at or before the given one, 1 when it is
  // later and 0 on error, so the exact values matter.
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &now), -1);  // already valid
  // An hour ahead is far inside the default lifetime of 30 days, so a slow run cannot upset the
  // check.
  std::time_t soon = now + 3600;
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert.get()), &soon), 1);

  std::shared_ptr<EVP_PKEY> pub(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  EXPECT_TRUE(EVP_PKEY_is_a(pub.get(), "EC"));
  char group[32] = {};
  size_t len = 0;
  EVP_PKEY_get_group_name(pub.get(), group, sizeof(group), &len);
  // OpenSSL's name for the curve that the generator requests as "P-256".
  EXPECT_STREQ(group, "prime256v1");

  // The DER form is the same certificate, and the private key belongs to it.
  base::Result<std::string> pem = CertificateDerToPem(c->cert_der);
  ASSERT_TRUE(pem.ok());
  // Text equality works because the same DER bytes give the same PEM encoding.
  EXPECT_EQ(*pem, c->cert_pem);
  BIO* kb = BIO_new_mem_buf(c->key_pem.data(), static_cast<int>(c->key_pem.size()));
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr),
                                EVP_PKEY_free);
  BIO_free(kb);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST(GenerateLocalhostCertificateTest, EveryStartGetsAFreshKey) {
  base::Result<Certificate> a = GenerateLocalhostCertificate();
  base::Result<Certificate> b = GenerateLocalhostCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  // Keys are compared separately, since the random serial alone would already make the two DER
  // forms differ.
  EXPECT_NE(a->key_pem, b->key_pem);
  EXPECT_NE(a->cert_der, b->cert_der);
}

TEST(ParseSingleCertificatePemTest, AcceptsOneCertificateOnly) {
  base::Result<Certificate> a = GenerateLocalhostCertificate();
  base::Result<Certificate> b = GenerateLocalhostCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  struct Case {
    const char* name;
    std::string pem;
    bool ok;
  };
  // The key is valid PEM but has a different label, so the reader finds no certificate in it.
  // Cutting the text in half loses the END line.
  const Case cases[] = {
      {"one block", a->cert_pem, true},
      {"surrounded by white space", "\n" + a->cert_pem + "\n\n", true},
      {"empty", "", false},
      {"blank", " \n", false},
      {"garbage", "hello", false},
      {"a key, not a certificate", a->key_pem, false},
      {"two certificates", a->cert_pem + b->cert_pem, false},
      {"truncated", a->cert_pem.substr(0, a->cert_pem.size() / 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> r = ParseSingleCertificatePem(c.pem);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      // For the input with white space around it, this also proves that only the block itself is
      // returned.
      EXPECT_EQ(*r, a->cert_pem);
    } else {
      // Bad input has to be told apart from an OpenSSL failure, which is reported as kInternal.
      EXPECT_TRUE(base::Is(r.error(), base::Code::kInvalidArgument));
    }
  }
  EXPECT_FALSE(CertificateDerToPem("not der").ok());
  // A single byte after a complete certificate is enough for refusal.
  EXPECT_FALSE(CertificateDerToPem(a->cert_der + "x").ok());
}

}  // namespace
}  // namespace sdk::grpcplugin
