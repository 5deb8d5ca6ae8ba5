// Key sets over HTTPS: the HTTP layer trusts exactly the PEM file named by STRIDEWELL_CA_FILE
// (read once, at the process's first request, so this binary sets it before any request).
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/test_certificates.h"
#include "keyward/authn/key_retriever.h"
#include "keyward/authn/test_tokens.h"
#include "pkg/plugin/auth/id_token.h"

namespace plugin::auth {
namespace {

using base::Result;
using base::crypto::EcPrivateKey;

// An HTTPS key-set server on 127.0.0.1 with the given certificate.
class TlsKeyServer {
 public:
  // The handler and the thread both capture `this`, so the object must stay where it was built.
  // The thread starts last, once the route and the port are set.
  TlsKeyServer(const base::TestCertificates& certs, std::string body)
      : server_(certs.server_cert.get(), certs.server_key.get()), body_(std::move(body)) {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1'000'000);
    server_.Get("/api/signing-keys/keys", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Connection", "close");
      res.set_content(body_, "application/json");
    });
    // The system picks a free port, so the two servers of the test cannot collide. `Origin`
    // depends on this value.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ~TlsKeyServer() {
    // Stopping comes first because it ends the listen loop; joining before it would block for
    // ever.
    server_.stop();
    thread_.join();
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  const std::string body_;
  int port_ = 0;
  std::thread thread_;
};

TEST(SigningKeysTlsTest, TrustsTheConfiguredCaFileOnly) {
  // Each call makes its own authority, so trusting one set says nothing about the other.
  base::Result<base::TestCertificates> trusted = base::GenerateTestCertificates();
  base::Result<base::TestCertificates> stranger = base::GenerateTestCertificates();
  ASSERT_TRUE(trusted.ok() && stranger.ok());
  // mkstemp overwrites the X characters in place, hence a writable array and not a string literal.
  char path[] = "/tmp/stridewell_ca_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, trusted->ca_pem.data(), trusted->ca_pem.size()),
            static_cast<ssize_t>(trusted->ca_pem.size()));
  close(fd);
  setenv("STRIDEWELL_CA_FILE", path, 1);

  EcPrivateKey key = EcPrivateKey::Generate().value();
  const std::string jwks =
      keyward::authn::testing::KeySet({keyward::authn::testing::EcJwk("stack-1", key)});
  // The "kid" matches the key set's "stack-1", and "namespace" matches the "stacks-1" given to
  // `Verify`. The "exp" is in Unix seconds and falls in 2096, so the token does not expire during
  // the test.
  const std::string token = keyward::authn::testing::SignedToken(
      key, R"({"alg":"ES256","typ":"jwt","kid":"stack-1"})",
      R"({"sub":"user-1","exp":4000000000,"namespace":"stacks-1"})");

  TlsKeyServer good(*trusted, jwks);
  // Both servers publish the same key set, so only the certificate can make the second
  // verification fail.
  TlsKeyServer bad(*stranger, jwks);
  Result<std::string> sub =
      NewIDTokenVerifier("", good.Origin()).value()->Verify(base::Context(), token, "stacks-1");
  EXPECT_TRUE(sub.ok()) << sub.error().Message();

  // A certificate from another authority fails the TLS handshake: the source is unreachable.
  Result<std::string> refused =
      NewIDTokenVerifier("", bad.Origin()).value()->Verify(base::Context(), token, "stacks-1");
  ASSERT_FALSE(refused.ok());
  const auto* keys = base::As<keyward::authn::SigningKeysError>(refused.error());
  ASSERT_NE(keys, nullptr) << refused.error().Message();
  // This sentinel tells a failed fetch of the keys from a token rejected after the keys were read.
  EXPECT_TRUE(keys->sentinel.SameAs(keyward::authn::ErrFetchSigningKeys()));
  unlink(path);
}

}  // namespace
}  // namespace plugin::auth
