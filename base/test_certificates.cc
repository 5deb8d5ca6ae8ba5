/*
 * Issues a self-signed CA and then one server certificate under it, all in memory through OpenSSL.
 * MakeCertificate serves both: a null issuer makes the certificate its own issuer, and is_ca picks
 * the extensions. The CA has to be finished first, because the server certificate takes its issuer
 * name and authority key identifier from it.
 */
#include "base/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace base {
namespace {

Error SslError(std::string_view what) {
  return Errorf(Code::kInternal, "test certificates: {} failed", what);
}

std::shared_ptr<EVP_PKEY> NewKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code both certificates: the subject for "hash", computed from its public
  // key, and the issuer for "keyid:always", which copies the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
  // succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // keep the serial positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// A certificate for `key` named `cn`, signed by `issuer_key` (and named by `issuer`, or by
// itself when `issuer` is null).
Result<std::shared_ptr<X509>> MakeCertificate(EVP_PKEY* key, const char* cn, X509* issuer,
                                              EVP_PKEY* issuer_key, bool is_ca) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return SslError("X509_new");
  X509* x = cert.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  if (X509_set_version(x, 2) != 1 || !SetRandomSerial(x)) return SslError("serial");
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  if (X509_set_pubkey(x, key) != 1) return SslError("set key");
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("devhost"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  if (X509_set_issuer_name(x, X509_get_subject_name(signer)) != 1) return SslError("issuer");

  // Comes after the public key is set, since the hash is taken over that key.
  bool ok = AddExtension(x, signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    // pathlen:0 lets this CA sign end certificates but no further CA below it.
    ok = ok && AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExtension(x, signer, NID_authority_key_identifier, "keyid:always") &&
         AddExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(x, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(x, signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  if (!ok) return SslError("extensions");
  // The signature covers the fields and extensions set above, so signing has to be the last change
  // to the certificate.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) return SslError("signing");
  return cert;
}

}  // namespace

Result<TestCertificates> GenerateTestCertificates() {
  std::shared_ptr<EVP_PKEY> ca_key = NewKey();
  std::shared_ptr<EVP_PKEY> server_key = NewKey();
  if (!ca_key || !server_key) return SslError("key generation");
  ASSIGN_OR_RETURN(std::shared_ptr<X509> ca,
                   MakeCertificate(ca_key.get(), "devhost test CA", nullptr, ca_key.get(), true));
  ASSIGN_OR_RETURN(std::shared_ptr<X509> server,
                   MakeCertificate(server_key.get(), "localhost", ca.get(), ca_key.get(), false));

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), ca.get()) != 1) return SslError("PEM encoding");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  TestCertificates out;
  // Copies the text, because data points into the BIO's buffer, which is freed on return. The
  // local handle to the CA key goes then too.
  out.ca_pem.assign(data, static_cast<size_t>(len));
  out.server_cert = std::move(server);
  out.server_key = std::move(server_key);
  return out;
}

}  // namespace base
