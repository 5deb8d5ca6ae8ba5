// The HTTPS content server: trusted only through the CA made at start, serving the sample
// package repository and path indexes (also through the catalogue the plugin is given), with
// per-path overrides, and nothing outside its folder.
#include <httplib.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using base::Json;
using base::ParseJson;

// Fetches files from the content server over TLS and holds them against the settings handed to the
// plugin. Client() connects with the generated CA, and Env() reads a value from the plugin's
// environment, so the tests follow the same URLs and files as the plugin. From there one test
// walks the repository index to its manifests and the catalogue to its path indexes, while another
// swaps and hides files and then restores them.
class FakeContentTest : public UpstreamsTest {
 protected:
  std::unique_ptr<httplib::SSLClient> Client(const std::string& host = "localhost") {
    auto client = std::make_unique<httplib::SSLClient>(host, up().content().port());
    client->set_ca_cert_path(up().ca_file().string());
    client->enable_server_certificate_verification(true);
    return client;
  }
  // Returns "" for a name that is not set.
  std::string Env(std::string_view name) {
    for (const auto& [k, v] : up().PluginEnvironment()) {
      if (k == name) return v;
    }
    return {};
  }
};

TEST_F(FakeContentTest, IsTrustedOnlyThroughTheGeneratedCa) {
  // Verification also compares the host with the certificate, so the certificate has to cover both
  // the name and the address.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto res = Client(host)->Get("/packages/repository.json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // Same server and path, but without the CA file. The handshake fails, so there is no answer at
  // all rather than an error status.
  httplib::SSLClient system_trust("localhost", up().content().port());
  system_trust.enable_server_certificate_verification(true);
  EXPECT_FALSE(system_trust.Get("/packages/repository.json"));

  // What the plugin is given points at this server and this CA.
  EXPECT_EQ(Env("STRIDEWELL_PACKAGE_REPOSITORY_URL"),
            up().content().base_url() + "/packages/repository.json");
  EXPECT_EQ(Env("STRIDEWELL_ALLOWED_LEARNING_HOSTS"), "localhost");
  EXPECT_EQ(Env("STRIDEWELL_CA_FILE"), up().ca_file().string());
}

TEST_F(FakeContentTest, ServesTheSampleContentTheCatalogueNames) {
  auto client = Client();
  auto repo = client->Get("/packages/repository.json");
  ASSERT_TRUE(repo);
  auto index = ParseJson(repo->body);
  ASSERT_TRUE(index.ok() && index->is_object());
  // Every targeted package's manifest is served where its "path" says.
  int manifests = 0;
  for (const auto& [id, entry] : index->members()) {
    if (entry.Find("targeting") == nullptr || entry.StringAt("path").empty()) continue;
    SCOPED_TRACE(id);
    auto res = client->Get("/packages/" + entry.StringAt("path") + "/manifest.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(ParseJson(res->body).ok());
    ++manifests;
  }
  // Entries without targeting or a path are skipped, so this floor keeps the loop from passing
  // with nothing checked.
  EXPECT_GE(manifests, 3);

  // Each documentation page of the catalogue has its path index.
  std::ifstream in(Env("STRIDEWELL_CATALOGUE_FILE"));
  std::stringstream text;
  text << in.rdbuf();
  auto catalogue = ParseJson(text.str());
  ASSERT_TRUE(catalogue.ok()) << "catalogue file " << Env("STRIDEWELL_CATALOGUE_FILE");
  int pages = 0;
  for (const Json& path : catalogue->Find("paths")->items()) {
    std::string url = path.StringAt("url");
    if (url.empty()) continue;
    ASSERT_TRUE(url.starts_with(up().content().base_url())) << url;
    // The client already holds the host, so the base URL is cut off: base + "/a/" becomes
    // "/a/index.json". The check above makes the cut valid, and a catalogue URL has to end in "/"
    // for the joined path to be right.
    auto res = client->Get(url.substr(up().content().base_url().size()) + "index.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << url;
    auto entries = ParseJson(res->body);
    EXPECT_TRUE(entries.ok() && entries->is_array());
    ++pages;
  }
  EXPECT_GE(pages, 2);
}

TEST_F(FakeContentTest, OverridesAndPathsOutsideTheFolder) {
  auto client = Client();
  // Overrides act on the running server: one path gets new content, the other turns into a 404.
  up().content().SetFile("/packages/first-dashboard/manifest.json", "[]");
  up().content().HideFile("/packages/repository.json");
  auto manifest = client->Get("/packages/first-dashboard/manifest.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->body, "[]");
  auto hidden = client->Get("/packages/repository.json");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->status, 404);

  // Decoded, the first two are "/../upstreams.h" and "/packages/../../upstreams.h", which would
  // climb out of the folder. The others name a folder or contain an empty segment, and must not
  // yield a listing or a file.
  for (const char* path : {"/%2e%2e/upstreams.h", "/packages/..%2f..%2fupstreams.h", "/",
                           "/packages", "/packages//repository.json"}) {
    SCOPED_TRACE(path);
    auto res = client->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  up().content().ClearOverrides();
  auto restored = client->Get("/packages/repository.json");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 200);
}

}  // namespace
}  // namespace e2e
