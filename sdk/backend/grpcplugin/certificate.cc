/*
 * Creates self-signed certificates and converts certificates between PEM and DER with OpenSSL.
 * Generation builds key, fields, extensions and signature in that order, then encodes the result
 * three ways. The two parsing functions decode their input into an X509 object and encode that
 * object again, so the returned text comes from the parsed certificate and not from the caller's
 * bytes. OpenSSL objects are held by owning pointers, so early error returns release them.
 */
#include "sdk/backend/grpcplugin/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace sdk::grpcplugin {
namespace {

// The free function is a template argument, so the deleter carries no state. unique_ptr does not
// call it for a null pointer, which lets failed allocations be tested after wrapping.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The newest OpenSSL error as text, and clears the queue.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  // The queue belongs to the thread, and entries left in it would turn up in the message of a
  // later, unrelated failure.
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Call it directly after the OpenSSL function that failed, since the detail is read from the error
// queue.
base::Error Fail(std::string_view what) {
  return base::Error::New(base::Code::kInternal, fmt::format("{}: {}", what, OpenSslError()));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // This yields a pointer into the BIO's own buffer, so the text is copied before the BIO is
  // freed.
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

base::Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself. The "hash" value for the key
  // identifier reads the public key through this context.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends at the end.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(fmt::format("certificate extension {}", OBJ_nid2sn(nid)));
  }
  return {};
}

}  // namespace

base::Result<Certificate> GenerateLocalhostCertificate(std::chrono::seconds lifetime) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generate ECDSA P-256 key");

  X509Ptr cert(X509_new());
  // Extensions are only allowed in version 3 certificates.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail("new certificate");

  // A random positive 127-bit serial number, as a CA would use.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) return Fail("certificate serial");
  // Turns a first byte of 0xff into 0x7f, for example. With the top bit set, the DER integer would
  // need an extra leading zero byte to stay positive.
  serial_bytes[0] &= 0x7f;
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return Fail("certificate serial");
  }

  // Valid from shortly before now so that a host whose clock lags a little accepts it.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(lifetime.count()))) {
    return Fail("certificate validity");
  }

  // Points into the certificate and must not be freed. The entry is added in place, and the same
  // name is then copied as issuer.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Fail("certificate subject");
  }
  // Has to come before the extensions, because the subject key identifier is a hash of this key.
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Fail("certificate public key");

  RETURN_IF_ERROR(AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  RETURN_IF_ERROR(AddExtension(cert.get(), NID_key_usage,
                               "critical,digitalSignature,keyEncipherment,keyCertSign"));
  RETURN_IF_ERROR(AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"));
  RETURN_IF_ERROR(AddExtension(cert.get(), NID_subject_key_identifier, "hash"));
  RETURN_IF_ERROR(AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost"));

  // The signature covers all fields and extensions, so nothing in the certificate may change after
  // this step.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail("sign certificate");

  Certificate out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return Fail("encode certificate");
  }
  out.cert_pem = BioText(cert_bio.get());

  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Fail("encode private key");
  }
  out.key_pem = BioText(key_bio.get());

  // With a null output the function only reports the length; the second call writes the bytes.
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return Fail("encode certificate");
  out.cert_der.resize(static_cast<size_t>(der_len));
  // i2d_X509 advances the pointer it is given past the written bytes, so it gets a separate
  // variable.
  auto* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
  if (i2d_X509(cert.get(), &p) != der_len) return Fail("encode certificate");
  return out;
}

base::Result<std::string> ParseSingleCertificatePem(std::string_view pem) {
  if (pem.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Error::New(base::Code::kInvalidArgument, "client certificate is empty");
  }
  // The BIO reads pem's memory without copying it, so pem must stay valid while `in` is used.
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return Fail("read client certificate");
  X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return base::Error::New(base::Code::kInvalidArgument,
                            "client certificate is not a PEM-encoded X.509 certificate");
  }
  // A second block would silently widen the set of trusted certificates.
  X509Ptr extra(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  // With a single certificate the second read fails at the end of the input; that expected error
  // is dropped so that Fail below cannot report it.
  ERR_clear_error();
  if (extra) {
    return base::Error::New(base::Code::kInvalidArgument,
                            "client certificate must hold exactly one certificate");
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    return Fail("encode client certificate");
  }
  return BioText(out.get());
}

base::Result<std::string> CertificateDerToPem(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed, so p short of the end means trailing bytes: a valid
  // certificate followed by "x" is refused.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return base::Error::New(base::Code::kInvalidArgument, "not a DER-encoded certificate");
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return Fail("encode certificate");
  return BioText(out.get());
}

}  // namespace sdk::grpcplugin
