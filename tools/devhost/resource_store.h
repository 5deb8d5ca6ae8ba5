// The in-memory object store behind the fake resource API: Kubernetes-style collections per
// (group, version, namespace, resource) holding objects ordered by name, with server-set
// metadata ("uid", "resourceVersion" from one increasing counter, "creationTimestamp",
// "generation"), optimistic concurrency on "resourceVersion", the host's updated-timestamp
// annotation on every update, paginated lists with opaque "continue" tokens, and the host's
// Status objects for every refusal.
//
//   ResourceStore store(clock, {});
//   StoreAnswer a = store.Create(key, R"({"apiVersion":...,"kind":...,"metadata":{"name":"x"}})");
//   // a.status == 201; a second Create answers 409 with reason "AlreadyExists"
//
// Every operation is safe to call from several threads at once.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_tree.h"
#include "base/result.h"

namespace devhost {

struct CollectionKey {
  std::string group;
  std::string version;
  std::string namespace_;
  std::string resource;

  std::string GroupVersion() const { return group + "/" + version; }
  auto operator<=>(const CollectionKey&) const = default;
};

// An answer in HTTP terms: the status and a JSON body (an object, a list, or a Status object).
struct StoreAnswer {
  int status = 200;
  std::string body;
};

// The optional "details" of a Status object.
struct StatusCause {
  std::string reason;
  std::string message;
  std::string field;
};
struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;
  std::vector<StatusCause> causes;
};

// {"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":...,
//  "reason":...,"details":{...},"code":...}; "details" is left out when null.
std::string StatusJson(int code, std::string_view reason, std::string_view message,
                       const StatusDetails* details = nullptr);

// The kind of the objects of a resource the app uses ("completionrecords" ->
// "CompletionRecord"); empty for others.
std::string KnownKind(std::string_view resource);

class ResourceStore {
 public:
  struct Options {
    // The annotation the host sets to the time of each update.
    std::string updated_annotation = "norvale.app/updatedTimestamp";
  };

  ResourceStore(const base::Clock& clock, Options opts);

  // "limit": decimal, empty or 0 for everything; "continue": a token from an earlier page.
  StoreAnswer List(const CollectionKey& key, std::string_view limit,
                   std::string_view continue_token) const;
  StoreAnswer Get(const CollectionKey& key, std::string_view name) const;
  StoreAnswer Create(const CollectionKey& key, std::string_view body);
  // Replaces the object but keeps its status; the body must carry the current
  // "resourceVersion".
  StoreAnswer Replace(const CollectionKey& key, std::string_view name, std::string_view body);
  // Replaces only the status; the body must carry the current "resourceVersion".
  StoreAnswer UpdateStatus(const CollectionKey& key, std::string_view name, std::string_view body);
  StoreAnswer Delete(const CollectionKey& key, std::string_view name);

  // Seeding for tests and the emulator: stores `object` (which needs "metadata"."name") as
  // given, status and annotations included, creating or overwriting it; the server-set
  // metadata is filled in. Returns the stored object.
  base::Result<base::Json> Put(const CollectionKey& key, base::Json object);
  std::optional<base::Json> Find(const CollectionKey& key, std::string_view name) const;
  std::vector<base::Json> Objects(const CollectionKey& key) const;
  std::vector<CollectionKey> Collections() const;
  void Clear();

  // Increases with every change.
  uint64_t Revision() const;
  // Waits until `pred` holds, checking it now and after each change (never under the store's
  // lock), or until `timeout` passes. Returns the last result of `pred`.
  bool WaitFor(const std::function<bool(const ResourceStore&)>& pred,
               std::chrono::milliseconds timeout) const;

  // Waits until the store has not changed for `quiet` (background writers have settled), or
  // until `timeout` passes. Returns whether it settled.
  bool WaitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const;

  // The whole store as a JSON text, and back. A text that does not decode leaves the store as
  // it was.
  std::string Snapshot() const;
  base::Error Restore(std::string_view snapshot);

  // Called after each change, outside the store's lock.
  void SetChangeListener(std::function<void()> listener);

 private:
  using Collection = std::map<std::string, base::Json, std::less<>>;

  // Both return the answer for a refused write, or nothing when the write may go on.
  std::optional<StoreAnswer> CheckBody(const CollectionKey& key, const base::Json& body) const;
  std::optional<StoreAnswer> CheckUpdate(const CollectionKey& key, std::string_view name,
                                         const base::Json& body, const base::Json& stored) const;
  std::string NowText() const;
  std::string NextResourceVersion();  // requires mu_
  void Changed();                     // notifies; call without mu_

  const base::Clock& clock_;
  const Options opts_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_cv_;
  std::map<CollectionKey, Collection> collections_;  // guarded by mu_
  uint64_t resource_version_ = 0;                    // guarded by mu_
  std::function<void()> listener_;                   // guarded by mu_
};

}  // namespace devhost
