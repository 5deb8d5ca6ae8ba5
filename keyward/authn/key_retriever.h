// Signing-key retrieval for token verification: one key-set URL per `DefaultKeyRetriever`
// (fetched on a miss, at most once every few seconds; keys kept as imported public keys; a
// bounded number of unknown key ids remembered for ten minutes), and a `chainedKeyRetriever`
// that asks several sources in order and says why each one failed when none knows the key.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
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

// The key set of one URL. A lookup of an id it has not seen fetches the set, one fetch at a
// time however many lookups wait for it, and never sooner than `refetch_interval` after the
// last fetch ended: a lookup in between is answered from that fetch (the key is unknown, or
// the fetch's failure), so tokens naming made-up key ids cost the source at most one fetch in
// that time. An id that a completed fetch did not bring is remembered as missing for
// `missing_ttl`; at most `max_missing` such ids are kept, the oldest giving way first.
class DefaultKeyRetriever final : public KeyRetriever {
 public:
  struct Options {
    base::http::ClientOptions http;
    const base::Clock* clock = &base::Clock::Real();
    // How long an unknown key id is answered from memory without refetching.
    std::chrono::minutes missing_ttl{10};
    // Unknown key ids remembered at most.
    size_t max_missing = 1024;
    // The least time from the end of one fetch to the start of the next.
    std::chrono::seconds refetch_interval{5};
    // The largest key set read.
    size_t max_body_bytes = 1 << 20;
  };
  DefaultKeyRetriever(std::string url, Options options);

  base::Result<base::crypto::EcPublicKey> Get(const base::Context& ctx,
                                              std::string_view kid) override;

 private:
  // What a lookup learnt from the key-set fetch it waited for.
  enum class Fetched {
    kNow,     // a fetch ran for it: an id still missing is known to be missing
    kRecent,  // a fetch ended less than refetch_interval ago: its keys are all there is
  };
  // The key under `id`, or the unrecognized-key error for an id remembered as missing; nothing
  // when the id is unknown. Takes mu_.
  std::optional<base::Result<base::crypto::EcPublicKey>> Known(const std::string& id);
  // Fetches the key set unless the last fetch is recent; shared by concurrent misses.
  base::Result<Fetched> FetchUnlessRecent(const base::Context& ctx);
  // GETs and decodes the key set and caches every key in it.
  base::Error Fetch(const base::Context& ctx);
  // Remembers `id` as missing, making room when full. Needs mu_.
  void RememberMissingLocked(const std::string& id, base::SystemTime now);

  const std::string url_;
  const Options options_;
  const base::http::Client client_;
  base::SingleFlight<int, Fetched> fetches_;  // one key-set fetch at a time

  std::mutex mu_;
  // Every EC P-256 key of the fetched sets, by id; the sets are trusted, so this is bounded by
  // what the source publishes over the retriever's life.
  std::unordered_map<std::string, base::crypto::EcPublicKey> keys_;  // guarded by mu_
  // Ids a fetch did not bring → when remembering them ends. At most max_missing entries.
  std::unordered_map<std::string, base::SystemTime> missing_;  // guarded by mu_
  // When the last fetch that counts ended, and its failure (none when it succeeded).
  std::optional<base::SystemTime> last_fetch_;  // guarded by mu_
  base::Error last_fetch_error_;                // guarded by mu_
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
