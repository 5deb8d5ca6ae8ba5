// Signing-key retrieval for token verification: one key-set URL per `DefaultKeyRetriever`
// (fetched on a miss, keys kept as imported public keys, unknown key ids remembered for ten
// minutes), and a `chainedKeyRetriever` that asks several sources in order and says why each
// one failed when none knows the key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/expiring_cache.h"
#include "base/http_client.h"
#include "base/result.h"
#include "base/single_flight.h"

namespace keyward::authn {

// "unable to fetch signing keys": a key set could not be fetched or decoded.
const base::Error& ErrFetchSigningKeys();

class KeyRetriever {
 public:
  virtual ~KeyRetriever() = default;
  // The public key named `kid`; ErrUnrecognizedSigningKey() when the source does not publish it.
  virtual base::Result<base::crypto::EcPublicKey> Get(const base::Context& ctx,
                                                      std::string_view kid) = 0;
};

class DefaultKeyRetriever final : public KeyRetriever {
 public:
  struct Options {
    base::http::ClientOptions http;
    const base::Clock* clock = &base::Clock::Real();
    // How long an unknown key id is answered from memory without refetching.
    std::chrono::minutes missing_ttl{10};
    // The largest key set read.
    size_t max_body_bytes = 1 << 20;
  };
  DefaultKeyRetriever(std::string url, Options options);

  base::Result<base::crypto::EcPublicKey> Get(const base::Context& ctx,
                                              std::string_view kid) override;

 private:
  // A cached key id: the imported key, or nothing when the id is known to be missing or its
  // key is not an EC P-256 key.
  struct Entry {
    bool found = false;
    base::crypto::EcPublicKey key;
  };
  // Fetches the key set and caches every key in it; shared by concurrent misses.
  base::Result<bool> Fetch(const base::Context& ctx);

  const std::string url_;
  const Options options_;
  const base::http::Client client_;
  base::ExpiringCache<std::string, Entry> keys_;  // thread-safe by itself
  base::SingleFlight<int, bool> fetches_;         // one key-set fetch at a time
};

struct SigningKeySourceFailure {
  std::string Name;
  std::string Cause;  // the source's error text
};

// Detail of a lookup that no source could answer. The error's text is
// "<sentinel> (<name>: <cause>; <name>: <cause>)" and it unwraps to `sentinel`:
// ErrUnrecognizedSigningKey() when a source answered that it does not know the key, else
// ErrFetchSigningKeys().
struct SigningKeysError final : base::ErrorDetail {
  std::vector<SigningKeySourceFailure> Sources;
  base::Error sentinel;
  // "<name>: <cause>" of every failure, joined with "; ".
  std::string SourceDetail() const;
};

struct keySource {
  std::string name;
  std::shared_ptr<KeyRetriever> retriever;
};

class chainedKeyRetriever final : public KeyRetriever {
 public:
  explicit chainedKeyRetriever(std::vector<keySource> sources) : sources_(std::move(sources)) {}
  // Tries the sources in order. With a deadline, each source gets the time left divided by
  // the number of sources still to try, so a source that hangs leaves time for the others.
  base::Result<base::crypto::EcPublicKey> Get(const base::Context& ctx,
                                              std::string_view kid) override;

 private:
  const std::vector<keySource> sources_;
};

}  // namespace keyward::authn
