// Mutual TLS between the host and the real executable: the certificate in the handshake line,
// a host that presents its certificate is served, every other client is refused.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "sdk/backend/grpcplugin/certificate.h"
#include "tests/e2e/harness.h"

namespace {

using devhost::PluginProcess;
using std::chrono::seconds;

// Wait-for-ready is left off, so a refused connection comes back as an error status without using
// up the deadline. The response is dropped because the callers look only at the status.
grpc::Status CheckHealth(const std::shared_ptr<grpc::Channel>& channel) {
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->set_orgid(1);
  req.mutable_plugincontext()->mutable_appinstancesettings();
  pluginv2::CheckHealthResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(3));
  return pluginv2::Diagnostics::NewStub(channel)->CheckHealth(&ctx, req, &resp);
}

class FrameTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::unique_ptr<PluginProcess>> p = PluginProcess::Launch(
        {.executable = e2e::GetBuildPaths().backend_executable, .mutual_tls = true});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    plugin_ = std::move(p).value();
  }
  std::unique_ptr<PluginProcess> plugin_;
};

TEST_F(FrameTlsTest, HandshakeCarriesTheServerCertificate) {
  const std::string line = plugin_->handshake_line();
  ASSERT_TRUE(line.starts_with("1|2|unix|")) << line;
  // The text after the last separator is the whole field, since base64 has no '|' in its alphabet.
  // The next check makes sure that it directly follows "grpc".
  const std::string field = line.substr(line.rfind('|') + 1);
  EXPECT_NE(line.find("|grpc|" + field), std::string::npos) << line;
  EXPECT_GT(field.size(), 50u);  // the host reads the field only past 50 characters
  // The '=' sign is missing from the set on purpose, so padding fails the check, and so do the '-'
  // and '_' of the URL-safe alphabet.
  EXPECT_EQ(
      field.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
      std::string::npos)
      << "not unpadded standard base64: " << field;

  const std::string& der = plugin_->handshake().cert_der;
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a separate
  // variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::shared_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  ASSERT_NE(cert, nullptr);
  // The function returns 1 for a match, 0 for a mismatch and a negative number for an error, so
  // the result is compared with 1 and not just tested for being nonzero.
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER);
}

TEST_F(FrameTlsTest, TheHostIsServed) {
  base::Result<int> health = plugin_->HealthCheck("plugin");
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(*health, 1);
  // The first check asked the standard health service. This one calls the plugin's own service
  // over the same mutual TLS.
  grpc::Status s = CheckHealth(plugin_->channel());
  EXPECT_TRUE(s.ok()) << s.error_message();
}

TEST_F(FrameTlsTest, OtherClientsAreRefused) {
  base::Result<std::string> server_pem =
      sdk::grpcplugin::CertificateDerToPem(plugin_->handshake().cert_der);
  ASSERT_TRUE(server_pem.ok());
  base::Result<sdk::grpcplugin::Certificate> stranger =
      sdk::grpcplugin::GenerateLocalhostCertificate();
  ASSERT_TRUE(stranger.ok());

  grpc::SslCredentialsOptions no_cert;
  // Trusting the plugin's real certificate lets the client's side of the TLS handshake succeed, so
  // the refusal has to come from the plugin.
  no_cert.pem_root_certs = *server_pem;
  grpc::SslCredentialsOptions untrusted_cert = no_cert;
  untrusted_cert.pem_private_key = stranger->key_pem;
  untrusted_cert.pem_cert_chain = stranger->cert_pem;
  struct Case {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> creds;
  };
  const Case cases[] = {
      {"plaintext", grpc::InsecureChannelCredentials()},
      {"TLS without a client certificate", grpc::SslCredentials(no_cert)},
      {"TLS with a certificate the host did not give", grpc::SslCredentials(untrusted_cert)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status s = CheckHealth(plugin_->Dial(c.creds));
    EXPECT_FALSE(s.ok());
    // UNIMPLEMENTED would mean that the call had got through to a gRPC server that merely lacks
    // the method, which is not a refusal of the client.
    EXPECT_NE(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  // The refusals leave the host's own connection working.
  EXPECT_TRUE(CheckHealth(plugin_->channel()).ok());
}

}  // namespace
