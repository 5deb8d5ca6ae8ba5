/*
 * SHA-256, both base64 forms and ES256 keys, built on OpenSSL 3. One encoder and one decoder serve
 * both alphabets. A key object holds an EVP_PKEY behind a shared_ptr<void>, so copies share one
 * OpenSSL key and the last one frees it. Public keys are built by FromJwk; a private key yields
 * its public half by writing its coordinates as JWK text and importing them again. Signatures
 * enter and leave as 64 raw bytes, while OpenSSL's EVP calls use DER, so verifying and signing
 * each convert between the two.
 */
#include "base/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <array>
#include <cstdint>

namespace base::crypto {
namespace {

// The SHA-256 implementation, fetched once: a fetch per call costs more than hashing a token
// and contends on the provider store's lock across threads.
const EVP_MD* Sha256Md() {
  // The language runs this initialiser once even when several threads arrive together. The fetched
  // reference is kept until exit, so callers must not free it.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A character's position is its 6-bit value, so the order must not change. The two alphabets
// differ only at 62 and 63.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61, 47 and so "Zm9v". The bytes are read as
    // unsigned, since a sign-extended byte above 0x7f would spoil its neighbours' bits.
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // One byte fills two characters, the second with four zero bits at its end: "f" gives 25 and 32,
  // "Zg". Decode insists on those zeros.
  if (rest == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using DecodeTable = std::array<int8_t, 256>;

// Inverts an alphabet at compile time. -1 marks a character outside it, '=' included, so misplaced
// padding is refused like any other bad character.
constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);

// Decodes padded or unpadded text. Padding, when present, must complete the last quantum;
// characters outside the alphabet and impossible lengths are refused. The bits of the last
// character that carry no data must be zero, so that every byte string has exactly one
// spelling: texts that differ only there would otherwise decode to the same bytes.
Result<std::string> Decode(std::string_view text, const DecodeTable& table, const char* what) {
  size_t len = text.size();
  // At most two '=' are dropped, and only from a length that is a multiple of four: "Zg=" keeps
  // its '=' and fails in the table lookup. The lower bound keeps empty text from being indexed at
  // -1.
  if (len % 4 == 0 && len >= 4) {
    if (text[len - 1] == '=') --len;
    if (text[len - 1] == '=') --len;
  }
  // A last group of a single character carries six bits, too few for a byte.
  if (len % 4 == 1) {
    return Error::New(Code::kInvalidArgument, fmt::format("illegal {} data: bad length", what));
  }
  std::string out;
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return Error::New(Code::kInvalidArgument,
                        fmt::format("illegal {} data at input byte {}", what, i));
    }
    // Old bits are not masked off; they shift out of the top of the unsigned accumulator. At most
    // 12 low bits are still pending at any time, so nothing needed is lost.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Two trailing characters leave four bits over, three leave two. In "Zh" the 'h' is 33, binary
  // 100001, whose low four bits are 0001, so it is refused; 'g' is 32 and passes.
  if (bits > 0 && (acc & ((uint32_t{1} << bits) - 1)) != 0) {
    return Error::New(Code::kInvalidArgument,
                      fmt::format("illegal {} data at input byte {}", what, len - 1));
  }
  return out;
}

void FreePkey(void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

constexpr size_t kCoordinateBytes = 32;

// Reads one number of the key as exactly 32 big-endian bytes; empty when there is no key or
// OpenSSL fails.
std::string BnParam(void* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (key == nullptr || EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key), name, &bn) != 1) {
    return {};
  }
  std::unique_ptr<BIGNUM, BnFree> owned(bn);
  std::string raw(kCoordinateBytes, '\0');
  // Pads with zeros on the left. Without this a coordinate below 2^248 would come out shorter than
  // 32 bytes, and FromJwk would refuse it.
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(raw.data()), kCoordinateBytes) < 0) {
    return {};
  }
  return raw;
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, Sha256Md(),
             nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = Sha256(data);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Base64UrlEncode(std::string_view data) { return Encode(data, kUrlAlphabet, false); }

Result<std::string> Base64UrlDecode(std::string_view text) {
  return Decode(text, kUrlTable, "base64url");
}

std::string Base64StdEncode(std::string_view data, bool pad) {
  return Encode(data, kStdAlphabet, pad);
}

Result<std::string> Base64StdDecode(std::string_view text) {
  return Decode(text, kStdTable, "base64");
}

Result<EcPublicKey> EcPublicKey::FromJwk(std::string_view kty, std::string_view crv,
                                         std::string_view x_b64url, std::string_view y_b64url) {
  if (kty != "EC") {
    return Error::New(Code::kInvalidArgument, fmt::format("unsupported key type {:?}", kty));
  }
  if (crv != "P-256") {
    return Error::New(Code::kInvalidArgument, fmt::format("unsupported curve {:?}", crv));
  }
  ASSIGN_OR_RETURN(std::string x, Base64UrlDecode(x_b64url));
  ASSIGN_OR_RETURN(std::string y, Base64UrlDecode(y_b64url));
  // Each length is checked by itself: 31 and 33 bytes would also add up to 64, with the boundary
  // between X and Y shifted.
  if (x.size() != kCoordinateBytes || y.size() != kCoordinateBytes) {
    return Error::New(Code::kInvalidArgument, "EC P-256 key coordinates must be 32 bytes each");
  }
  // Uncompressed point encoding: 0x04 || X || Y. Importing it checks that the point lies on
  // the curve, which is all P-256 (cofactor 1) needs.
  std::string point;
  point.reserve(1 + 2 * kCoordinateBytes);
  point.push_back('\x04');
  point += x;
  point += y;

  // The builder keeps a pointer to the point's bytes, so `point` must live until
  // OSSL_PARAM_BLD_to_param copies them. prime256v1 is OpenSSL's name for P-256.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return Error::New(Code::kInternal, "building EC key parameters failed");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    return Error::New(Code::kInternal, "preparing EC key import failed");
  }
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 ||
      pkey == nullptr) {
    return Error::New(Code::kInvalidArgument, "EC P-256 key is not a point on the curve");
  }
  EcPublicKey key;
  key.key_ = std::shared_ptr<void>(pkey, FreePkey);
  return key;
}

// Rebuilds the signature as DER, then hashes and verifies in one call. A bad signature, an empty
// key and an OpenSSL failure all come back as false.
bool EcPublicKey::VerifyEs256(std::string_view signing_input,
                              std::string_view raw_signature) const {
  if (!key_ || raw_signature.size() != 2 * kCoordinateBytes) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(raw_signature.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  if (!sig) return false;
  BIGNUM* r = BN_bin2bn(raw, kCoordinateBytes, nullptr);
  BIGNUM* s = BN_bin2bn(raw + kCoordinateBytes, kCoordinateBytes, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds; until then they must be freed here.
  // BN_free accepts null.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer, which must go back through OPENSSL_free.
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owned(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md_ctx(EVP_MD_CTX_new());
  if (!md_ctx || EVP_DigestVerifyInit(md_ctx.get(), nullptr, Sha256Md(), nullptr,
                                      static_cast<EVP_PKEY*>(key_.get())) != 1) {
    return false;
  }
  // 0 means a mismatch and a negative value an error, which would count as true if tested as a
  // bool.
  return EVP_DigestVerify(md_ctx.get(), der, static_cast<size_t>(der_len),
                          reinterpret_cast<const unsigned char*>(signing_input.data()),
                          signing_input.size()) == 1;
}

Result<EcPrivateKey> EcPrivateKey::Generate() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  if (pkey == nullptr) return Error::New(Code::kInternal, "generating an EC P-256 key failed");
  EcPrivateKey key;
  key.key_ = std::shared_ptr<void>(pkey, FreePkey);
  return key;
}

Result<std::string> EcPrivateKey::SignEs256(std::string_view signing_input) const {
  if (!key_) return Error::New(Code::kInvalidArgument, "signing with an empty key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md_ctx(EVP_MD_CTX_new());
  size_t der_len = 0;
  // The null output pointer asks only for the largest possible size, 72 bytes for P-256: each DER
  // integer takes up to 33 bytes, as a set top bit needs a zero in front.
  if (!md_ctx ||
      EVP_DigestSignInit(md_ctx.get(), nullptr, Sha256Md(), nullptr,
                         static_cast<EVP_PKEY*>(key_.get())) != 1 ||
      EVP_DigestSign(md_ctx.get(), nullptr, &der_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return Error::New(Code::kInternal, "preparing an ES256 signature failed");
  }
  std::string der(der_len, '\0');
  // Updates der_len to the length really written, which varies from one signature to the next; the
  // decoding below relies on it rather than on der.size().
  if (EVP_DigestSign(md_ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return Error::New(Code::kInternal, "ES256 signing failed");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return Error::New(Code::kInternal, "decoding the ES256 signature failed");
  std::string raw(2 * kCoordinateBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // r and s stay owned by `sig`. Padding to 32 bytes fixes where s starts, whatever the size of r.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kCoordinateBytes) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kCoordinateBytes, kCoordinateBytes) < 0) {
    return Error::New(Code::kInternal, "encoding the ES256 signature failed");
  }
  return raw;
}

EcPublicKey EcPrivateKey::PublicKey() const {
  // A key of its own that holds only the public point, so that a public key handed around
  // never carries the secret.
  Result<EcPublicKey> pub = EcPublicKey::FromJwk("EC", "P-256", JwkX(), JwkY());
  // An empty private key has empty coordinates, which FromJwk refuses for their length, so the
  // result is an empty public key whose valid() is false.
  return pub.ok() ? *pub : EcPublicKey();
}

std::string EcPrivateKey::JwkX() const {
  return Base64UrlEncode(BnParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X));
}

std::string EcPrivateKey::JwkY() const {
  return Base64UrlEncode(BnParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
}

// The null cipher means the PEM is not encrypted, so the text must be kept secret. Empty without a
// key or on failure.
std::string EcPrivateKey::PrivatePem() const {
  if (!key_) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), static_cast<EVP_PKEY*>(key_.get()), nullptr,
                                       nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  // `data` points into the BIO's memory, so the text is copied before `bio` is destroyed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace base::crypto
