/*
 * Keeps JSON objects in memory by collection and name, and answers reads and writes in the manner
 * of a Kubernetes API server. Writes parse and check the body, then store the object under mu_
 * with a version from the single counter resource_version_. Each change to the objects raises that
 * counter and, once mu_ is released, calls Changed, which wakes waiters and runs the listener. The
 * waiting methods compare counter values to notice changes. Put, Find, Snapshot and similar
 * methods give in-process callers direct access without the HTTP-style checks on versions.
 */
#include "tools/devhost/resource_store.h"

#include <openssl/rand.h>

#include <charconv>
#include <ctime>

#include "base/crypto.h"
#include "base/json_writer.h"

namespace devhost {

using base::Json;
using base::ParseJson;

namespace {

std::string Qualified(const CollectionKey& key) { return key.resource + "." + key.group; }

// Falls back to the resource name for resources KnownKind does not list, so messages and objects
// made by Put still have a kind.
std::string KindOf(const CollectionKey& key) {
  std::string kind = KnownKind(key.resource);
  return kind.empty() ? key.resource : kind;
}

StoreAnswer Fail(int code, std::string_view reason, std::string_view message,
                 const StatusDetails* details = nullptr) {
  return StoreAnswer{code, StatusJson(code, reason, message, details)};
}

StoreAnswer NotFound(const CollectionKey& key, std::string_view name) {
  StatusDetails d{std::string(name), key.group, key.resource, {}};
  return Fail(404, "NotFound", fmt::format("{} \"{}\" not found", Qualified(key), name), &d);
}

StoreAnswer AlreadyExists(const CollectionKey& key, std::string_view name) {
  StatusDetails d{std::string(name), key.group, key.resource, {}};
  return Fail(409, "AlreadyExists", fmt::format("{} \"{}\" already exists", Qualified(key), name),
              &d);
}

StoreAnswer Conflict(const CollectionKey& key, std::string_view name) {
  StatusDetails d{std::string(name), key.group, key.resource, {}};
  return Fail(409, "Conflict",
              fmt::format("Operation cannot be fulfilled on {} \"{}\": the object has been "
                          "modified; please apply your changes to the latest version and try "
                          "again",
                          Qualified(key), name),
              &d);
}

StoreAnswer Invalid(const CollectionKey& key, std::string_view name, StatusCause cause) {
  // The message is built before the cause is moved into the details below; the other order would
  // format emptied strings. Unlike the 404 and 409 answers, the details carry the kind here and
  // not the resource name.
  std::string message = fmt::format("{}.{} \"{}\" is invalid: {}: {}", KindOf(key), key.group, name,
                                    cause.field, cause.message);
  StatusDetails d{std::string(name), key.group, KindOf(key), {std::move(cause)}};
  return Fail(422, "Invalid", message, &d);
}

StoreAnswer BadRequest(std::string_view message) { return Fail(400, "BadRequest", message); }

// A DNS subdomain name: lower-case letters, digits, "-" and ".", beginning and ending with a
// letter or digit, at most 253 characters.
bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

std::string NewUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // If the random source fails, a process-wide counter fills both 8-byte halves, so ids still
    // differ from one another within this run.
    static std::atomic<uint64_t> fallback{0};
    uint64_t n = ++fallback;
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(n >> ((i % 8) * 8));
  }
  // Sets the version and variant bits of a random (version 4) UUID: 0xff becomes 0x4f in byte 6
  // and 0xbf in byte 8. The dashes below then give the 8-4-4-4-12 grouping.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits that fit 64 bits: "", "12a", "-1" and 18446744073709551616 all
  // give no value. Comparing ptr with the end is what rejects "12a", since from_chars stops at the
  // first non-digit without an error.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string EncodeContinue(std::string_view last_name) {
  return base::crypto::Base64UrlEncode(
      Json::Object({{"start", Json::String(std::string(last_name))}}).Encode());
}

// Reverses EncodeContinue. Text that is not base64url, not JSON, or lacks a non-empty "start"
// string gives no value, which List reports as a 400.
std::optional<std::string> DecodeContinue(std::string_view token) {
  auto raw = base::crypto::Base64UrlDecode(token);
  if (!raw.ok()) return std::nullopt;
  auto json = ParseJson(*raw);
  if (!json.ok()) return std::nullopt;
  const Json* start = json->Find("start");
  if (start == nullptr || !start->is_string() || start->text().empty()) return std::nullopt;
  return start->text();
}

}  // namespace

// Writes the error body shared by the store and the HTTP server. Details are left out when the
// pointer is null, and within them each empty field is left out too.
std::string StatusJson(int code, std::string_view reason, std::string_view message,
                       const StatusDetails* details) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Key("kind");
  w.String("Status");
  w.Key("apiVersion");
  w.String("v1");
  w.Key("metadata");
  w.BeginObject();
  w.EndObject();
  w.Key("status");
  w.String("Failure");
  w.Key("message");
  w.String(message);
  w.Key("reason");
  w.String(reason);
  if (details != nullptr) {
    w.Key("details");
    w.BeginObject();
    if (!details->name.empty()) {
      w.Key("name");
      w.String(details->name);
    }
    if (!details->group.empty()) {
      w.Key("group");
      w.String(details->group);
    }
    if (!details->kind.empty()) {
      w.Key("kind");
      w.String(details->kind);
    }
    if (!details->causes.empty()) {
      w.Key("causes");
      w.BeginArray();
      for (const StatusCause& c : details->causes) {
        w.BeginObject();
        w.Key("reason");
        w.String(c.reason);
        w.Key("message");
        w.String(c.message);
        w.Key("field");
        w.String(c.field);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.Key("code");
  w.Int(code);
  w.EndObject();
  return out;
}

std::string KnownKind(std::string_view resource) {
  if (resource == "completionrecords") return "CompletionRecord";
  if (resource == "assignments") return "Assignment";
  if (resource == "interactiveguides") return "InteractiveGuide";
  if (resource == "stridewellsettings") return "StridewellSettings";
  return {};
}

ResourceStore::ResourceStore(const base::Clock& clock, Options opts)
    : clock_(clock), opts_(std::move(opts)) {}

// UTC text in whole seconds. tm_year counts from 1900 and tm_mon from 0, hence the two additions;
// gmtime_r fills a local struct, so concurrent calls do not share a buffer.
std::string ResourceStore::NowText() const {
  std::time_t t = std::chrono::system_clock::to_time_t(clock_.Now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Call with mu_ held. The counter is shared by all collections, so one object's versions rise but
// need not be consecutive.
std::string ResourceStore::NextResourceVersion() { return std::to_string(++resource_version_); }

// Call after releasing mu_, which is not recursive and is taken here. The listener is copied out
// and run unlocked, so it may read or change the store or replace itself; it runs on the thread
// that made the change.
void ResourceStore::Changed() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listener = listener_;
  }
  changed_cv_.notify_all();
  if (listener) listener();
}

StoreAnswer ResourceStore::List(const CollectionKey& key, std::string_view limit_text,
                                std::string_view continue_token) const {
  uint64_t limit = 0;
  if (!limit_text.empty()) {
    // A negative limit means no limit, as on the real server.
    if (limit_text.front() != '-') {
      // An empty limit and "0" both mean no limit. "-5" passes as no limit too, but "-" and "-x"
      // are refused by the check on the part after the sign.
      auto parsed = ParseUint(limit_text);
      if (!parsed) return BadRequest(fmt::format("invalid limit {:?}", limit_text));
      limit = *parsed;
    } else if (!ParseUint(limit_text.substr(1))) {
      return BadRequest(fmt::format("invalid limit {:?}", limit_text));
    }
  }
  std::optional<std::string> start;
  if (!continue_token.empty()) {
    start = DecodeContinue(continue_token);
    if (!start) return BadRequest("continue key is not valid");
  }

  std::string out;
  base::JsonWriter w(&out);
  // Held until the answer is written, because page holds pointers into the collection and last is
  // a view of one of its keys.
  std::lock_guard<std::mutex> lock(mu_);
  std::string kind = KnownKind(key.resource);
  auto coll = collections_.find(key);
  // An unlisted resource takes its kind from the first stored object. The empty check matters
  // because Delete leaves an empty collection behind after its last object, and begin() would then
  // be unusable.
  if (kind.empty() && coll != collections_.end() && !coll->second.empty()) {
    kind = coll->second.begin()->second.StringAt("kind");
  }
  w.BeginObject();
  w.Key("apiVersion");
  w.String(key.GroupVersion());
  w.Key("kind");
  w.String(kind.empty() ? "List" : kind + "List");
  // A page continues after the last name it holds, so objects created or deleted between
  // pages neither repeat nor shift later pages.
  std::string next;
  std::vector<const Json*> page;
  if (coll != collections_.end()) {
    auto it = start ? coll->second.upper_bound(*start) : coll->second.begin();
    std::string_view last;
    for (; it != coll->second.end(); ++it) {
      // Tested before adding, so a token is made only when another object really follows. With
      // names a, b, c and limit 2, the first page holds a and b with a token for b, and the next
      // starts at c and has no token. With just a and b, the first page has none.
      if (limit != 0 && page.size() == limit) {
        next = EncodeContinue(last);
        break;
      }
      page.push_back(&it->second);
      last = it->first;
    }
  }
  w.Key("metadata");
  w.BeginObject();
  if (!next.empty()) {
    w.Key("continue");
    w.String(next);
  }
  w.Key("resourceVersion");
  w.String(std::to_string(resource_version_));
  w.EndObject();
  w.Key("items");
  w.BeginArray();
  for (const Json* item : page) item->Write(w);
  w.EndArray();
  w.EndObject();
  return StoreAnswer{200, std::move(out)};
}

StoreAnswer ResourceStore::Get(const CollectionKey& key, std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto coll = collections_.find(key);
  if (coll != collections_.end()) {
    auto it = coll->second.find(name);
    if (it != coll->second.end()) return StoreAnswer{200, it->second.Encode()};
  }
  return NotFound(key, name);
}

// Returns the refusal, or nothing if the body fits the collection. Missing metadata and an empty
// namespace pass, as the writers fill in the namespace from the key. The kind is compared only for
// resources that KnownKind lists.
std::optional<StoreAnswer> ResourceStore::CheckBody(const CollectionKey& key,
                                                    const Json& body) const {
  if (!body.is_object()) return BadRequest("the request body is not a JSON object");
  std::string api_version = body.StringAt("apiVersion");
  std::string kind = body.StringAt("kind");
  if (api_version.empty()) return BadRequest("Object 'apiVersion' is missing");
  if (kind.empty()) return BadRequest("Object 'Kind' is missing");
  if (api_version != key.GroupVersion()) {
    return BadRequest(
        fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                    api_version, key.GroupVersion()));
  }
  if (std::string want = KnownKind(key.resource); !want.empty() && kind != want) {
    return BadRequest(
        fmt::format("the kind in the data ({}) does not match the expected kind ({})", kind, want));
  }
  const Json* meta = body.Find("metadata");
  if (meta != nullptr && !meta->is_object()) return BadRequest("metadata is not an object");
  if (meta != nullptr) {
    std::string ns = meta->StringAt("namespace");
    if (!ns.empty() && ns != key.namespace_) {
      return BadRequest(
          "the namespace of the provided object does not match the namespace sent on the "
          "request");
    }
  }
  return std::nullopt;
}

// Call with mu_ held, since stored is a reference into the collection. The body must name the same
// object and carry the stored resourceVersion; that is what stops a writer from overwriting a
// change it has not seen. If two writers both read version 7, the first update succeeds and the
// second gets a 409.
std::optional<StoreAnswer> ResourceStore::CheckUpdate(const CollectionKey& key,
                                                      std::string_view name, const Json& body,
                                                      const Json& stored) const {
  if (auto refused = CheckBody(key, body)) return refused;
  const Json* meta = body.Find("metadata");
  std::string body_name = meta != nullptr ? meta->StringAt("name") : "";
  if (body_name != name) {
    return BadRequest(fmt::format(
        "the name of the object ({}) does not match the name on the URL ({})", body_name, name));
  }
  // meta cannot be null here: without metadata the body's name is empty, and stored objects have
  // passed IsValidName, so the comparison above has already returned.
  std::string rv = meta->StringAt("resourceVersion");
  if (rv.empty()) {
    return Invalid(key, name,
                   {"FieldValueInvalid", "Invalid value: 0x0: must be specified for an update",
                    "metadata.resourceVersion"});
  }
  if (rv != stored.Find("metadata")->StringAt("resourceVersion")) return Conflict(key, name);
  return std::nullopt;
}

StoreAnswer ResourceStore::Create(const CollectionKey& key, std::string_view body_text) {
  auto parsed = ParseJson(body_text);
  if (!parsed.ok()) return BadRequest(parsed.error().Message());
  Json obj = std::move(parsed).value();
  if (auto refused = CheckBody(key, obj)) return *refused;
  // The status subresource owns the status: a create starts without one. (Erased before a
  // reference into the object's members is taken.)
  obj.Erase("status");
  Json& meta = obj.ObjectAt("metadata");
  std::string name = meta.StringAt("name");
  if (name.empty()) {
    return Invalid(key, name,
                   {"FieldValueRequired", "Required value: name or generateName is required",
                    "metadata.name"});
  }
  if (!IsValidName(name)) {
    return Invalid(key, name,
                   {"FieldValueInvalid",
                    fmt::format("Invalid value: {:?}: a lowercase RFC 1123 subdomain must consist "
                                "of lower case alphanumeric characters, '-' or '.'",
                                name),
                    "metadata.name"});
  }
  // These fields belong to the store, so values sent by the caller are overwritten.
  meta.Set("namespace", Json::String(key.namespace_));
  meta.Set("uid", Json::String(NewUID()));
  meta.Set("creationTimestamp", Json::String(NowText()));
  meta.Set("generation", Json::Int(1));
  StoreAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Collection& coll = collections_[key];
    // Checked under the same lock as the insert, so of two concurrent creates with one name just
    // one succeeds. A refused create uses up no version.
    if (coll.count(name) > 0) return AlreadyExists(key, name);
    meta.Set("resourceVersion", Json::String(NextResourceVersion()));
    // Encoded after the version is set and before obj is moved away, so the answer shows exactly
    // what is stored.
    answer = StoreAnswer{201, obj.Encode()};
    coll.emplace(name, std::move(obj));
  }
  Changed();
  return answer;
}

StoreAnswer ResourceStore::Replace(const CollectionKey& key, std::string_view name,
                                   std::string_view body_text) {
  auto parsed = ParseJson(body_text);
  if (!parsed.ok()) return BadRequest(parsed.error().Message());
  Json obj = std::move(parsed).value();
  StoreAnswer answer;
  {
    // One lock covers the version check and the write, so no other update can slip in between.
    // Parsing is done before it to keep the lock short.
    std::lock_guard<std::mutex> lock(mu_);
    auto coll = collections_.find(key);
    if (coll == collections_.end() || coll->second.count(name) == 0) return NotFound(key, name);
    Json& stored = coll->second.find(name)->second;
    if (auto refused = CheckUpdate(key, name, obj, stored)) return *refused;
    // old_meta points into stored, so everything taken from it must be read before stored is
    // overwritten at the end of this block.
    const Json& old_meta = *stored.Find("metadata");
    Json& meta = obj.ObjectAt("metadata");
    meta.Set("namespace", Json::String(key.namespace_));
    meta.Set("uid", Json::String(old_meta.StringAt("uid")));
    meta.Set("creationTimestamp", Json::String(old_meta.StringAt("creationTimestamp")));
    const Json* old_generation = old_meta.Find("generation");
    uint64_t generation = old_generation ? ParseUint(old_generation->text()).value_or(1) : 1;
    const Json* old_spec = stored.Find("spec");
    const Json* new_spec = obj.Find("spec");
    // The spec counts as changed if it was added, removed or differs in value. When the last
    // comparison runs, both pointers are known to be set. At generation 3, an edited spec gives 4,
    // while a change to labels alone leaves 3.
    bool spec_changed = (old_spec == nullptr) != (new_spec == nullptr) ||
                        (old_spec != nullptr && !(*old_spec == *new_spec));
    meta.Set("generation", Json::Int(static_cast<int64_t>(generation + (spec_changed ? 1 : 0))));
    // Stamped on each accepted replace, even one that changes nothing; such a replace also gets a
    // new resourceVersion.
    meta.ObjectAt("annotations").Set(opts_.updated_annotation, Json::String(NowText()));
    meta.Set("resourceVersion", Json::String(NextResourceVersion()));
    // The main resource cannot change the status.
    if (const Json* old_status = stored.Find("status")) {
      obj.Set("status", *old_status);
    } else {
      obj.Erase("status");
    }
    answer = StoreAnswer{200, obj.Encode()};
    stored = std::move(obj);
  }
  Changed();
  return answer;
}

// Takes just the status from the body, but the body must still pass the full update check,
// including name and resourceVersion. The generation stays the same, since the spec is untouched.
StoreAnswer ResourceStore::UpdateStatus(const CollectionKey& key, std::string_view name,
                                        std::string_view body_text) {
  auto parsed = ParseJson(body_text);
  if (!parsed.ok()) return BadRequest(parsed.error().Message());
  Json body = std::move(parsed).value();
  StoreAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto coll = collections_.find(key);
    if (coll == collections_.end() || coll->second.count(name) == 0) return NotFound(key, name);
    Json& stored = coll->second.find(name)->second;
    if (auto refused = CheckUpdate(key, name, body, stored)) return *refused;
    // Only the status changes; spec and metadata stay as stored.
    Json updated = stored;
    if (const Json* status = body.Find("status")) {
      updated.Set("status", *status);
    } else {
      // A body without a status removes the stored one.
      updated.Erase("status");
    }
    // Taken only after status is set or erased, as changing the top-level members could invalidate
    // a reference into them.
    Json& meta = updated.ObjectAt("metadata");
    meta.ObjectAt("annotations").Set(opts_.updated_annotation, Json::String(NowText()));
    meta.Set("resourceVersion", Json::String(NextResourceVersion()));
    answer = StoreAnswer{200, updated.Encode()};
    stored = std::move(updated);
  }
  Changed();
  return answer;
}

StoreAnswer ResourceStore::Delete(const CollectionKey& key, std::string_view name) {
  StoreAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto coll = collections_.find(key);
    if (coll == collections_.end()) return NotFound(key, name);
    auto it = coll->second.find(name);
    if (it == coll->second.end()) return NotFound(key, name);
    // Encoded before the erase destroys the object; the answer shows the version it last had.
    answer = StoreAnswer{200, it->second.Encode()};
    coll->second.erase(it);
    // A delete counts as a change, so WaitFor and WaitForQuiet notice it although no object
    // carries the new number. A 404 leaves the counter alone.
    ++resource_version_;
  }
  Changed();
  return answer;
}

// Creates or overwrites without comparing versions, and keeps a status given in obj. The namespace
// and resourceVersion are always set here; uid, creation time and generation only when absent, and
// they are not taken over from an object being replaced.
base::Result<Json> ResourceStore::Put(const CollectionKey& key, Json obj) {
  if (!obj.is_object()) {
    return base::Error::New(base::Code::kInvalidArgument, "store put: object is not an object");
  }
  if (obj.StringAt("apiVersion").empty()) obj.Set("apiVersion", Json::String(key.GroupVersion()));
  if (obj.StringAt("kind").empty()) obj.Set("kind", Json::String(KindOf(key)));
  Json& meta = obj.ObjectAt("metadata");
  std::string name = meta.StringAt("name");
  if (!IsValidName(name)) {
    return base::Errorf(base::Code::kInvalidArgument, "store put: invalid name {:?}", name);
  }
  meta.Set("namespace", Json::String(key.namespace_));
  if (meta.StringAt("uid").empty()) meta.Set("uid", Json::String(NewUID()));
  if (meta.StringAt("creationTimestamp").empty()) {
    meta.Set("creationTimestamp", Json::String(NowText()));
  }
  if (meta.Find("generation") == nullptr) meta.Set("generation", Json::Int(1));
  Json stored;
  {
    std::lock_guard<std::mutex> lock(mu_);
    meta.Set("resourceVersion", Json::String(NextResourceVersion()));
    // Copied before obj is moved into the collection, so the caller gets the object with its new
    // version even if another thread changes it right after.
    stored = obj;
    collections_[key].insert_or_assign(name, std::move(obj));
  }
  Changed();
  return stored;
}

std::optional<Json> ResourceStore::Find(const CollectionKey& key, std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto coll = collections_.find(key);
  if (coll == collections_.end()) return std::nullopt;
  auto it = coll->second.find(name);
  if (it == coll->second.end()) return std::nullopt;
  return it->second;
}

// Returns copies in name order, which remain valid whatever later happens to the store.
std::vector<Json> ResourceStore::Objects(const CollectionKey& key) const {
  std::vector<Json> out;
  std::lock_guard<std::mutex> lock(mu_);
  auto coll = collections_.find(key);
  if (coll == collections_.end()) return out;
  for (const auto& [name, obj] : coll->second) out.push_back(obj);
  return out;
}

std::vector<CollectionKey> ResourceStore::Collections() const {
  std::vector<CollectionKey> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, coll] : collections_) {
    if (!coll.empty()) out.push_back(key);
  }
  return out;
}

void ResourceStore::Clear() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    collections_.clear();
    // Raised and not reset, so version numbers are not handed out twice and waiters see the
    // change.
    ++resource_version_;
  }
  Changed();
}

uint64_t ResourceStore::Revision() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resource_version_;
}

bool ResourceStore::WaitFor(const std::function<bool(const ResourceStore&)>& pred,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Read before pred runs, so that a change made between pred and the wait is not missed. If
    // seen is 5 and a writer moves the counter to 6 in that gap, the wait ends at once and pred is
    // tried again. pred runs without mu_, so it may call the store's methods.
    uint64_t seen = Revision();
    if (pred(*this)) return true;
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_cv_.wait_until(lock, deadline, [&] { return resource_version_ != seen; })) {
      lock.unlock();
      // The deadline passed with no change since seen; pred gets one last try, as it may depend on
      // more than the store.
      return pred(*this);
    }
  }
}

bool ResourceStore::WaitForQuiet(std::chrono::milliseconds quiet,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    const uint64_t seen = resource_version_;
    const auto quiet_until = std::chrono::steady_clock::now() + quiet;
    // Each change starts a new quiet period, and the call gives up as soon as that period cannot
    // end before the deadline. With quiet 200 ms and timeout 1000 ms, a change at 850 ms returns
    // false right away, as 1050 is past the limit.
    if (quiet_until > deadline) return false;
    if (!changed_cv_.wait_until(lock, quiet_until, [&] { return resource_version_ != seen; })) {
      return true;
    }
  }
}

// Written under one lock, so the counter and all collections belong to the same moment. Objects
// keep their metadata, and Restore reads this format back.
std::string ResourceStore::Snapshot() const {
  std::string out;
  base::JsonWriter w(&out);
  std::lock_guard<std::mutex> lock(mu_);
  w.BeginObject();
  w.Key("resourceVersion");
  w.String(std::to_string(resource_version_));
  w.Key("collections");
  w.BeginArray();
  for (const auto& [key, coll] : collections_) {
    if (coll.empty()) continue;
    w.BeginObject();
    w.Key("group");
    w.String(key.group);
    w.Key("version");
    w.String(key.version);
    w.Key("namespace");
    w.String(key.namespace_);
    w.Key("resource");
    w.String(key.resource);
    w.Key("items");
    w.BeginArray();
    for (const auto& [name, obj] : coll) obj.Write(w);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

base::Error ResourceStore::Restore(std::string_view snapshot) {
  auto bad = [](std::string_view why) {
    return base::Errorf(base::Code::kInvalidArgument, "store snapshot: {}", why);
  };
  auto parsed = ParseJson(snapshot);
  if (!parsed.ok()) return base::Errorf("store snapshot: {}", parsed.error());
  const Json& root = *parsed;
  const Json* colls = root.Find("collections");
  if (!root.is_object() || colls == nullptr || !colls->is_array()) {
    return bad("expected an object with a \"collections\" list");
  }
  // Everything is built here first and swapped in at the end, so a snapshot that is refused
  // halfway leaves the store as it was.
  std::map<CollectionKey, Collection> loaded;
  uint64_t max_rv = ParseUint(root.StringAt("resourceVersion")).value_or(0);
  for (const Json& c : colls->items()) {
    CollectionKey key{c.StringAt("group"), c.StringAt("version"), c.StringAt("namespace"),
                      c.StringAt("resource")};
    const Json* items = c.Find("items");
    if (key.group.empty() || key.version.empty() || key.namespace_.empty() ||
        key.resource.empty() || items == nullptr || !items->is_array()) {
      return bad("a collection lacks group, version, namespace, resource or items");
    }
    for (const Json& item : items->items()) {
      const Json* meta = item.Find("metadata");
      std::string name = meta != nullptr ? meta->StringAt("name") : "";
      if (!IsValidName(name)) return bad(fmt::format("an object has an invalid name {:?}", name));
      max_rv = std::max(max_rv, ParseUint(meta->StringAt("resourceVersion")).value_or(0));
      // If a name occurs twice in a collection, the later item wins.
      loaded[key].insert_or_assign(name, item);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    collections_ = std::move(loaded);
    // Goes past the current counter, the snapshot's and each item's: with 12, 40 and 41 the result
    // is 42. New versions thus never repeat a restored one, and waiters see a change even when the
    // snapshot is older than the store. A version that does not parse counts as 0.
    resource_version_ = std::max(resource_version_, max_rv) + 1;
  }
  Changed();
  return {};
}

// Replaces the previous listener; an empty function turns notification off. A Changed call that
// has already copied the old one may still run it.
void ResourceStore::SetChangeListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = std::move(listener);
}

}  // namespace devhost
