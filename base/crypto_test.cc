#include "base/crypto.h"

#include <gtest/gtest.h>

namespace base::crypto {
namespace {

TEST(CryptoTest, Sha256KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
}

TEST(CryptoTest, Base64EncodingsRoundTripAndRefuseBadText) {
  struct Case {
    const char* name;
    std::string raw;
    const char* url;
    const char* std_padded;
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"one byte", "f", "Zg", "Zg=="},
      {"two bytes", "fo", "Zm8", "Zm8="},
      {"three bytes", "foo", "Zm9v", "Zm9v"},
      {"alphabet ends", std::string("\xfb\xff\xbf", 3), "-_-_", "+/+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64UrlEncode(c.raw), c.url);
    EXPECT_EQ(Base64StdEncode(c.raw), c.std_padded);
    Result<std::string> unpadded = Base64UrlDecode(c.url);
    ASSERT_TRUE(unpadded.ok()) << unpadded.error().Message();
    EXPECT_EQ(*unpadded, c.raw);
    Result<std::string> std_back = Base64StdDecode(c.std_padded);
    ASSERT_TRUE(std_back.ok()) << std_back.error().Message();
    EXPECT_EQ(*std_back, c.raw);
  }
  // The url-safe decoder also takes padded text; the standard encoder can leave padding out.
  EXPECT_EQ(Base64UrlDecode("Zg==").value_or("?"), "f");
  EXPECT_EQ(Base64StdEncode("f", /*pad=*/false), "Zg");

  for (const char* bad : {"Zg=", "Z", "Zm9v!", "Zm+v", "Zm/v", "Z===", "Zm 9v"}) {
    SCOPED_TRACE(bad);
    Result<std::string> r = Base64UrlDecode(bad);
    EXPECT_TRUE(Is(r.error(), Code::kInvalidArgument));
  }
  EXPECT_FALSE(Base64StdDecode("Zm-v").ok());
}

// Only the spelling whose last character has its unused low bits clear decodes: "f" is "Zg"
// (four unused bits, so fifteen other spellings "Zh" to "Zv" once decoded to it too), "fo" is
// "Zm8" (two unused bits: "Zm9", "Zm-", "Zm_").
TEST(CryptoTest, Base64DecodersTakeOnlyTheCanonicalSpelling) {
  struct Case {
    const char* text;
    const char* decoded;  // null: refused
  };
  const Case cases[] = {
      {"Zg", "f"},      {"Zg==", "f"},     {"Zh", nullptr}, {"Zh==", nullptr},   {"Zo", nullptr},
      {"Zv", nullptr},  {"Zm8", "fo"},     {"Zm8=", "fo"},  {"Zm9", nullptr},    {"Zm-", nullptr},
      {"Zm_", nullptr}, {"Zm9=", nullptr}, {"Zm9v", "foo"}, {"Zm9vZh", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = Base64UrlDecode(c.text);
    ASSERT_EQ(got.ok(), c.decoded != nullptr);
    if (c.decoded != nullptr) {
      EXPECT_EQ(*got, c.decoded);
    } else {
      EXPECT_TRUE(Is(got.error(), Code::kInvalidArgument));
    }
  }
  EXPECT_FALSE(Base64StdDecode("Zm9=").ok());
  EXPECT_FALSE(Base64StdDecode("Zh==").ok());

  // Over every last character: what decodes re-encodes to the same text, so each byte string
  // has exactly one spelling.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (const char* prefix : {"Z", "Zm", "Zm9vZ", "Zm9vZm"}) {
    SCOPED_TRACE(prefix);
    int decoded = 0;
    for (char last : kAlphabet) {
      const std::string text = prefix + std::string(1, last);
      Result<std::string> got = Base64UrlDecode(text);
      if (!got.ok()) continue;
      ++decoded;
      EXPECT_EQ(Base64UrlEncode(*got), text);
    }
    // Of the 64 last characters, those that differ only in the unused bits collapse to one.
    EXPECT_EQ(decoded, std::string_view(prefix).size() % 4 == 1 ? 4 : 16);
  }
}

// The ES256 example JWS of RFC 7515 (appendix A.3) with its published P-256 key: proves that
// verification reads raw R||S signatures and P-256 JWK coordinates as other stacks write them.
TEST(CryptoTest, VerifiesPublishedEs256Example) {
  const std::string signing_input =
      "eyJhbGciOiJFUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
      "fQ";
  Result<std::string> sig = Base64UrlDecode(
      "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q");
  ASSERT_TRUE(sig.ok());
  Result<EcPublicKey> key =
      EcPublicKey::FromJwk("EC", "P-256", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
                           "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0");
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_TRUE(key->VerifyEs256(signing_input, *sig));
  EXPECT_FALSE(key->VerifyEs256(signing_input + "x", *sig));
}

TEST(CryptoTest, SignVerifyRoundTripAndRejections) {
  Result<EcPrivateKey> priv = EcPrivateKey::Generate();
  ASSERT_TRUE(priv.ok());
  Result<EcPrivateKey> other = EcPrivateKey::Generate();
  ASSERT_TRUE(other.ok());
  Result<EcPublicKey> from_jwk = EcPublicKey::FromJwk("EC", "P-256", priv->JwkX(), priv->JwkY());
  ASSERT_TRUE(from_jwk.ok()) << from_jwk.error().Message();

  Result<std::string> sig = priv->SignEs256("header.payload");
  ASSERT_TRUE(sig.ok());
  ASSERT_EQ(sig->size(), 64u);
  std::string flipped = *sig;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);

  struct Case {
    const char* name;
    EcPublicKey key;
    std::string input;
    std::string signature;
    bool valid;
  };
  const Case cases[] = {
      {"own public key", priv->PublicKey(), "header.payload", *sig, true},
      {"key imported from its JWK", *from_jwk, "header.payload", *sig, true},
      {"other input", *from_jwk, "header.payloaD", *sig, false},
      {"flipped signature bit", *from_jwk, "header.payload", flipped, false},
      {"another key", other->PublicKey(), "header.payload", *sig, false},
      {"short signature", *from_jwk, "header.payload", sig->substr(0, 63), false},
      {"DER-length signature", *from_jwk, "header.payload", *sig + std::string(8, '\0'), false},
      {"all-zero signature", *from_jwk, "header.payload", std::string(64, '\0'), false},
      {"empty key", EcPublicKey(), "header.payload", *sig, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key.VerifyEs256(c.input, c.signature), c.valid);
  }
  EXPECT_NE(priv->PrivatePem().find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(CryptoTest, JwkImportRefusesAnythingButP256Points) {
  Result<EcPrivateKey> priv = EcPrivateKey::Generate();
  ASSERT_TRUE(priv.ok());
  const std::string x = priv->JwkX();
  const std::string y = priv->JwkY();
  // A y that is not the key's own: (x, y+1) lies off the curve.
  Result<std::string> y_raw = Base64UrlDecode(y);
  ASSERT_TRUE(y_raw.ok());
  std::string y_off = *y_raw;
  y_off.back() = static_cast<char>(y_off.back() ^ 1);

  struct Case {
    const char* name;
    const char* kty;
    const char* crv;
    std::string x, y;
  };
  const Case cases[] = {
      {"RSA key type", "RSA", "P-256", x, y},
      {"symmetric key type", "oct", "P-256", x, y},
      {"P-384 curve", "EC", "P-384", x, y},
      {"secp256k1 curve", "EC", "secp256k1", x, y},
      {"lower-case curve", "EC", "p-256", x, y},
      {"short x", "EC", "P-256", x.substr(0, 40), y},
      {"x not base64url", "EC", "P-256", "!" + x.substr(1), y},
      {"point off the curve", "EC", "P-256", x, Base64UrlEncode(y_off)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EcPublicKey> key = EcPublicKey::FromJwk(c.kty, c.crv, c.x, c.y);
    EXPECT_FALSE(key.ok());
  }
  EXPECT_TRUE(EcPublicKey::FromJwk("EC", "P-256", x, y).ok());
}

}  // namespace
}  // namespace base::crypto
