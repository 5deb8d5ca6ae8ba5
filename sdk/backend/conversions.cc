/*
 * Converts between the protobuf messages of the plugin protocol and the SDK's own structs, in both
 * directions. Incoming plugin contexts go through PluginContextFromProto, which shares parts that
 * did not change since the thread's last call. CallResource has a shorter way in: its wire bytes
 * are split into the plugin context and the other fields, plain fields are read directly, a
 * context with the same bytes as the thread's previous one is reused, and the protobuf parser
 * takes whatever these shortcuts turn down. Its response can also be encoded by hand, first
 * measured and then written into a buffer of that size.
 */
#include "sdk/backend/conversions.h"

#include <fmt/format.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sdk::backend {

namespace {

using std::chrono::system_clock;

std::map<std::string, std::string> MapFromProto(
    const google::protobuf::Map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

// A name whose list is empty is kept, with an empty vector.
Headers HeadersFromProto(const google::protobuf::Map<std::string, pluginv2::StringList>& m) {
  Headers out;
  for (const auto& [name, list] : m) {
    out.emplace(name, std::vector<std::string>(list.values().begin(), list.values().end()));
  }
  return out;
}

void MapToProto(const std::map<std::string, std::string>& m,
                google::protobuf::Map<std::string, std::string>* out) {
  // Adds to what `out` already holds: an equal key is overwritten and other entries stay.
  for (const auto& [k, v] : m) (*out)[k] = v;
}

void HeadersToProto(const Headers& headers,
                    google::protobuf::Map<std::string, pluginv2::StringList>* out) {
  for (const auto& [name, values] : headers) {
    // operator[] creates the list, so a header without values is still sent, as an empty list.
    auto* list = (*out)[name].mutable_values();
    list->Reserve(static_cast<int>(values.size()));
    for (const std::string& v : values) list->Add(std::string(v));
  }
}

int64_t UnixMillis(system_clock::time_point t) {
  // duration_cast cuts toward zero, so 1500 microseconds before the epoch gives -1, not -2.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// One body for QueryDataRequest and QueryChunkedDataRequest, two unrelated message classes with
// the same accessors for the fields read here.
template <class Req>
QueryDataRequest QueryFromProto(const Req& req) {
  QueryDataRequest out;
  out.plugin_context = PluginContextFromProto(req.plugincontext());
  out.headers = MapFromProto(req.headers());
  out.queries.reserve(req.queries_size());
  for (const pluginv2::DataQuery& q : req.queries()) {
    out.queries.push_back(DataQuery{q.refid(), q.querytype(), q.json()});
  }
  return out;
}

// Shared by the subscribe, publish and run messages, which have the same accessors for these
// fields.
template <class Req>
StreamRequest StreamFromProto(const Req& req) {
  StreamRequest out;
  out.plugin_context = PluginContextFromProto(req.plugincontext());
  out.path = req.path();
  out.data = req.data();
  out.headers = MapFromProto(req.headers());
  return out;
}

template <class Resp>
base::Error StreamToProto(const StreamResponse& resp, Resp* out) {
  const int status = static_cast<int>(resp.status);
  // A number that the message's enum does not declare is refused before `out` is touched, so a
  // failed conversion leaves the message as it was.
  if (!Resp::Status_IsValid(status)) {
    return base::Error::New(base::Code::kInternal,
                            fmt::format("invalid stream response status {}", status));
  }
  out->set_status(static_cast<typename Resp::Status>(status));
  out->set_data(resp.data);
  return {};
}

}  // namespace

// Saturates instead of overflowing. On a clock that counts 64-bit nanoseconds, kMaxMs is
// 9223372036854, since a larger count times 1000000 no longer fits; that value and anything above
// it give time_point::max(), and the negative end gives min() in the same way.
system_clock::time_point TimeFromUnixMillis(int64_t ms) {
  using Dur = system_clock::duration;
  constexpr int64_t kMaxMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Dur::max()).count();
  constexpr int64_t kMinMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Dur::min()).count();
  if (ms >= kMaxMs) return system_clock::time_point::max();
  if (ms <= kMinMs) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::duration_cast<Dur>(std::chrono::milliseconds(ms)));
}

namespace {

// Keys are unique in both maps, so equal sizes plus each entry of `a` found in `b` with the same
// value mean equal maps. Comparing in place avoids building a std::map just to find that nothing
// changed.
bool SameMap(const std::map<std::string, std::string>& a,
             const google::protobuf::Map<std::string, std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

// Has to compare each field that PluginContextFromProto copies into a User. A field copied there
// but not compared here would let a changed user be answered with the old record.
bool SameUser(const User& a, const pluginv2::User& b) {
  return a.login == b.login() && a.name == b.name() && a.email == b.email() && a.role == b.role();
}

// Like SameUser, this must cover each field copied into the record. It compares the converted time
// rather than the raw milliseconds, so two values beyond the clock's range that saturate to the
// same point count as equal.
bool SameAppSettings(const AppInstanceSettings& a, const pluginv2::AppInstanceSettings& b) {
  return a.updated == TimeFromUnixMillis(b.lastupdatedms()) && a.api_version == b.apiversion() &&
         a.json_data == b.jsondata() &&
         SameMap(a.decrypted_secure_json_data, b.decryptedsecurejsondata());
}

// The parts of a plugin context that the host sends unchanged from call to call, kept from the
// last call on this thread. An unchanged part is shared with the calls before it instead of
// being copied again; the records are immutable, so sharing them is safe.
struct RepeatedParts {
  std::shared_ptr<const User> user;
  std::shared_ptr<const AppInstanceSettings> app_settings;
  std::shared_ptr<const config::NorvaleCfg> config;
  // The text that user_agent was parsed from. It is stored after a failed parse too, so a bad text
  // that repeats is not parsed again on each call.
  std::string user_agent_text;
  std::shared_ptr<const useragent::UserAgent> user_agent;  // null: the text did not parse
};

// Each thread has its own records, so no lock is needed; the price is that each thread builds its
// own copy of a part the first time it sees it. The reference must not be handed to another
// thread.
RepeatedParts& ThreadRepeatedParts() {
  thread_local RepeatedParts parts;
  return parts;
}

}  // namespace

// A part that differs replaces the thread's record, while requests still holding the old record
// keep it alive through their shared_ptr. Just the last value is remembered, so two users
// alternating on one thread are rebuilt on each call. The data source settings are not compared
// here and are built anew each time.
PluginContext PluginContextFromProto(const pluginv2::PluginContext& pc) {
  RepeatedParts& last = ThreadRepeatedParts();
  PluginContext out;
  out.org_id = pc.orgid();
  out.plugin_id = pc.pluginid();
  out.plugin_version = pc.pluginversion();
  out.api_version = pc.apiversion();
  out.namespace_ = pc.namespace_();

  // Without a user, `out.user` stays null, but the thread's record is kept for a later call that
  // has one.
  if (pc.has_user()) {
    const pluginv2::User& u = pc.user();
    // A change makes a new record rather than writing into the old one, which earlier contexts may
    // still share.
    if (!last.user || !SameUser(*last.user, u)) {
      last.user = std::make_shared<const User>(User{u.login(), u.name(), u.email(), u.role()});
    }
    out.user = last.user;
  }

  if (pc.has_appinstancesettings()) {
    const pluginv2::AppInstanceSettings& s = pc.appinstancesettings();
    if (!last.app_settings || !SameAppSettings(*last.app_settings, s)) {
      // Filled through a pointer to non-const and stored in the thread's record once complete. If
      // a copy throws on the way, the previous record is still in place.
      auto settings = std::make_shared<AppInstanceSettings>();
      settings->json_data = s.jsondata();
      settings->decrypted_secure_json_data = MapFromProto(s.decryptedsecurejsondata());
      settings->updated = TimeFromUnixMillis(s.lastupdatedms());
      settings->api_version = s.apiversion();
      last.app_settings = std::move(settings);
    }
    out.app_instance_settings = last.app_settings;
  }

  if (pc.has_datasourceinstancesettings()) {
    const pluginv2::DataSourceInstanceSettings& s = pc.datasourceinstancesettings();
    auto settings = std::make_shared<DataSourceInstanceSettings>();
    // The type is not read from the settings message: it is the plugin id of the surrounding
    // context.
    settings->type = pc.pluginid();
    settings->id = s.id();
    settings->name = s.name();
    settings->url = s.url();
    settings->user = s.user();
    settings->database = s.database();
    settings->basic_auth_enabled = s.basicauthenabled();
    settings->basic_auth_user = s.basicauthuser();
    settings->json_data = s.jsondata();
    settings->decrypted_secure_json_data = MapFromProto(s.decryptedsecurejsondata());
    settings->updated = TimeFromUnixMillis(s.lastupdatedms());
    settings->uid = s.uid();
    settings->api_version = s.apiversion();
    out.data_source_instance_settings = std::move(settings);
  }

  // Unlike the user and the settings, the config is never null in the result: an empty map also
  // gives a NorvaleCfg.
  if (!last.config || !SameMap(last.config->Config(), pc.norvaleconfig())) {
    last.config = std::make_shared<const config::NorvaleCfg>(MapFromProto(pc.norvaleconfig()));
  }
  out.norvale_config = last.config;

  // A user agent that does not parse is left out; the call goes on without it.
  if (!pc.useragent().empty()) {
    // user_agent_text starts out empty and empty texts never get here, so the thread's first user
    // agent is sure to differ and be parsed.
    if (pc.useragent() != last.user_agent_text) {
      base::Result<useragent::UserAgent> ua = useragent::UserAgent::Parse(pc.useragent());
      last.user_agent =
          ua.ok() ? std::make_shared<const useragent::UserAgent>(std::move(ua).value()) : nullptr;
      last.user_agent_text = pc.useragent();
    }
    out.user_agent = last.user_agent;
  }
  return out;
}

// Copies the fields and leaves `req` intact; the overload for an rvalue moves them out instead.
CallResourceRequest CallResourceRequestFromProto(const pluginv2::CallResourceRequest& req) {
  CallResourceRequest out;
  out.plugin_context = PluginContextFromProto(req.plugincontext());
  out.path = req.path();
  out.method = req.method();
  out.url = req.url();
  out.headers = HeadersFromProto(req.headers());
  out.body = req.body();
  return out;
}

namespace {

// Takes every field but the plugin context out of `req` into `out`.
void TakeCallResourceFields(pluginv2::CallResourceRequest& req, CallResourceRequest& out) {
  // The mutable accessors expose the message's own strings. After the moves their contents are
  // unspecified, so the caller must not read these fields of `req` again.
  out.path = std::move(*req.mutable_path());
  out.method = std::move(*req.mutable_method());
  out.url = std::move(*req.mutable_url());
  for (auto& [name, list] : *req.mutable_headers()) {
    auto& values = *list.mutable_values();
    std::vector<std::string> moved;
    moved.reserve(static_cast<size_t>(values.size()));
    for (std::string& v : values) moved.push_back(std::move(v));
    // The name is copied because map keys are const. emplace does not replace an existing entry,
    // so `out.headers` has to start empty.
    out.headers.emplace(name, std::move(moved));
  }
  out.body = std::move(*req.mutable_body());
}

// A few pieces of a message's bytes, kept in place.
struct Pieces {
  // Views into the caller's bytes, which must outlive them. Entries from `size` on are unset.
  std::array<std::string_view, 4> at;
  size_t size = 0;
  bool Add(std::string_view piece) {
    if (size == at.size()) return false;
    at[size++] = piece;
    return true;
  }
};

// Where a CallResource request's plugin context (field 1) lies in its wire bytes.
struct ContextSpans {
  // The payload of every plugin context field, in order (the parser merges repeated ones).
  Pieces contexts;
  // The runs of other fields between them, in order.
  Pieces others;
};

// Splits the top-level fields of `wire`. False when the bytes are not a well-formed sequence of
// fields, hold a group, or fall into more pieces than ContextSpans keeps: the full parse of the
// message judges those.
bool SplitContext(std::string_view wire, ContextSpans& out) {
  using google::protobuf::io::CodedInputStream;
  // CodedInputStream takes its size and reports its position as int.
  if (wire.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<int>(wire.size()));
  constexpr uint32_t kContextTag = (1 << 3) | 2;  // field 1, length-delimited
  // Start of the run of other fields not yet recorded. Take 20 bytes whose first 10 are a context
  // field with an 8-byte payload: at position 0 there is no run to record, the payload [2, 10)
  // goes to `contexts`, and others_start becomes 10. When the last field ends at 20, the run [10,
  // 20) goes to `others`, and the next tag reads as 0 at the end, which returns true.
  size_t others_start = 0;
  while (true) {
    const size_t field_start = static_cast<size_t>(in.CurrentPosition());
    const uint32_t tag = in.ReadTag();
    // ReadTag also gives 0 for a tag that is cut short. The position taken before the read tells
    // that case from the real end.
    if (tag == 0) return field_start == wire.size();  // the end, or a zero tag (malformed)
    uint64_t varint = 0;
    // The low three bits are the wire type, which is enough to find where a field ends. Field
    // numbers other than the context's are not judged here, since those bytes still go through
    // ReadPlainFields or the parser.
    switch (tag & 7) {
      case 0:
        if (!in.ReadVarint64(&varint)) return false;
        break;
      case 1:
        if (!in.Skip(8)) return false;
        break;
      case 2: {
        // Read in full: a length beyond 32 bits must not wrap around to a small one.
        uint64_t length = 0;
        // The bound by wire.size() makes the later cast to int exact. It does not yet prove that
        // this many bytes are left; Skip fails when they are not.
        if (!in.ReadVarint64(&length) || length > wire.size()) return false;
        if (tag == kContextTag) {
          const size_t payload = static_cast<size_t>(in.CurrentPosition());
          if (!in.Skip(static_cast<int>(length))) return false;
          // This context field ends a run of other fields, if there was one. Two context fields in
          // a row leave no run between them, and an empty one would use up a piece for nothing.
          if (field_start > others_start &&
              !out.others.Add(wire.substr(others_start, field_start - others_start))) {
            return false;
          }
          if (!out.contexts.Add(wire.substr(payload, length))) return false;
          others_start = static_cast<size_t>(in.CurrentPosition());
          continue;
        }
        if (!in.Skip(static_cast<int>(length))) return false;
        break;
      }
      case 5:
        if (!in.Skip(4)) return false;
        break;
      default:
        return false;  // groups and invalid wire types
    }
    const size_t end = static_cast<size_t>(in.CurrentPosition());
    // Records the final run. Earlier runs were recorded when the context field after them was met,
    // and a context field at the very end skips this check through `continue`.
    if (end == wire.size() && end > others_start) {
      if (!out.others.Add(wire.substr(others_start, end - others_start))) return false;
      others_start = end;
    }
  }
}

// The pieces as one run of bytes (joined in `buffer` when there are several). Parsing the
// concatenation of messages is the same as parsing each in turn and merging them.
std::string_view Joined(const Pieces& pieces, std::string& buffer) {
  // A single piece is returned as it lies, without a copy. Otherwise the view points into
  // `buffer`, which must come in empty and outlive the view; no pieces give an empty view.
  if (pieces.size == 1) return pieces.at[0];
  for (size_t i = 0; i < pieces.size; ++i) buffer.append(pieces.at[i]);
  return buffer;
}

// Text that is ASCII is valid UTF-8, as the parser requires of a string field.
bool IsAscii(std::string_view s) {
  // The cast matters where char is signed: the byte 0xC3 would be -61 there, which is below 0x80
  // and would pass as ASCII.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The next field of `in` (reading `bytes`) when it is length-delimited: its number and payload.
bool NextLengthDelimited(google::protobuf::io::CodedInputStream& in, std::string_view bytes,
                         uint32_t& field, std::string_view& payload) {
  // A failed read gives tag 0, whose wire type is 0 and not 2, so malformed input ends here as
  // well.
  const uint32_t tag = in.ReadTag();
  uint64_t length = 0;
  if ((tag & 7) != 2 || !in.ReadVarint64(&length)) return false;
  const size_t at = static_cast<size_t>(in.CurrentPosition());
  // The position never passes the end, so the subtraction cannot wrap. Comparing with the bytes
  // that are left also keeps the cast to int exact, as callers hold `bytes` within the range of
  // int.
  if (length > bytes.size() - at || !in.Skip(static_cast<int>(length))) return false;
  // For the tag byte 0x2A, which is 42, the wire type is 42 & 7 = 2 and the field is 42 >> 3 = 5.
  field = tag >> 3;
  payload = bytes.substr(at, length);
  return true;
}

// The stream cannot be copied or moved; returning it this way constructs it directly in the
// caller's variable. It reads `bytes` in place, so they must outlive it.
google::protobuf::io::CodedInputStream InputOf(std::string_view bytes) {
  return google::protobuf::io::CodedInputStream(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                static_cast<int>(bytes.size()));
}

// One entry of the headers map: a name (field 1) and a list of values (field 2, whose values
// are its field 1), each at most once.
bool ReadHeaderEntry(std::string_view entry, Headers& headers) {
  google::protobuf::io::CodedInputStream in = InputOf(entry);
  // The optionals tell an absent field from one that is present but empty, which is how a repeat
  // is noticed. An absent name ends up as the empty string and absent values as an empty list.
  std::optional<std::string_view> name;
  std::optional<std::vector<std::string>> values;
  while (static_cast<size_t>(in.CurrentPosition()) < entry.size()) {
    uint32_t field = 0;
    std::string_view payload;
    if (!NextLengthDelimited(in, entry, field, payload)) return false;
    // A second name or one with a byte beyond ASCII matches neither branch and falls to the
    // `return false` below, which leaves the entry to the parser.
    if (field == 1 && !name && IsAscii(payload)) {
      name = payload;
    } else if (field == 2 && !values) {
      values.emplace();
      google::protobuf::io::CodedInputStream list = InputOf(payload);
      while (static_cast<size_t>(list.CurrentPosition()) < payload.size()) {
        uint32_t value_field = 0;
        std::string_view value;
        if (!NextLengthDelimited(list, payload, value_field, value) || value_field != 1 ||
            !IsAscii(value)) {
          return false;
        }
        values->emplace_back(value);
      }
    } else {
      return false;
    }
  }
  // A name sent twice: the parser keeps the last entry.
  return headers
      .emplace(std::string(name.value_or(std::string_view())),
               values ? std::move(*values) : std::vector<std::string>())
      .second;
}

// Reads the fields of a CallResourceRequest other than its plugin context (`bytes` holds no
// plugin context) straight into `out`, in the shape hosts send them: every field at most once,
// every text ASCII, header entries of a name and its values. False, with `out` partly filled,
// for anything else, which the message's parser reads instead.
bool ReadPlainFields(std::string_view bytes, CallResourceRequest& out) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  google::protobuf::io::CodedInputStream in = InputOf(bytes);
  // Indexed by field number, so the slots run from 0 to 6. Headers (field 5) are not tracked,
  // because each map entry is a field of its own and repeats are normal.
  std::array<bool, 7> seen{};
  while (static_cast<size_t>(in.CurrentPosition()) < bytes.size()) {
    uint32_t field = 0;
    std::string_view payload;
    if (!NextLengthDelimited(in, bytes, field, payload)) return false;
    switch (field) {
      case 2:
      case 3:
      case 4:
      case 6: {
        // The body may hold any bytes, so it skips the ASCII test. A repeated field is left to the
        // parser, which applies protobuf's rule that the last one wins.
        if (seen[field] || (field != 6 && !IsAscii(payload))) return false;
        seen[field] = true;
        std::string& to = field == 2   ? out.path
                          : field == 3 ? out.method
                          : field == 4 ? out.url
                                       : out.body;
        to.assign(payload);
        break;
      }
      case 5:
        if (!ReadHeaderEntry(payload, out.headers)) return false;
        break;
      default:
        // An unknown field is no error; it just sends the bytes to the parser.
        return false;
    }
  }
  return true;
}

// The plugin context bytes of the thread's previous CallResource request and their record.
struct LastWireContext {
  // While this is false, `bytes` and `record` may not belong together and must not be used.
  bool set = false;
  std::string bytes;
  PluginContext record;
};

base::Error UnparsableRequest() {
  return base::Error::New(base::Code::kInternal, "Unable to parse request");
}

}  // namespace

// Empties the other fields of `req`, but the plugin context is converted rather than moved, so
// that it too can share the thread's records.
CallResourceRequest CallResourceRequestFromProto(pluginv2::CallResourceRequest&& req) {
  CallResourceRequest out;
  out.plugin_context = PluginContextFromProto(req.plugincontext());
  TakeCallResourceFields(req, out);
  return out;
}

base::Result<CallResourceRequest> CallResourceRequestFromWire(
    google::protobuf::io::ZeroCopyInputStream& wire) {
  // Parses the message as a whole: the split and the comparison of context bytes work on one
  // contiguous view, which a stream does not offer.
  pluginv2::CallResourceRequest req;
  if (!req.ParseFromZeroCopyStream(&wire)) return UnparsableRequest();
  return CallResourceRequestFromProto(std::move(req));
}

// The result owns its data, so `wire` has to live just until the return.
base::Result<CallResourceRequest> CallResourceRequestFromWire(std::string_view wire) {
  // The message, when it is parsed as a whole, lives on an arena that starts in this frame: a
  // host's request fits in it.
  alignas(std::max_align_t) char first_block[2048];
  google::protobuf::ArenaOptions options;
  options.initial_block = first_block;
  options.initial_block_size = sizeof first_block;
  // Created by the first parse, so a request that takes both shortcuts never sets up an arena.
  // Being declared after first_block, it is destroyed before the memory it starts in goes away.
  std::optional<google::protobuf::Arena> arena;
  // `msg_type` is a null pointer whose type alone matters: it picks the message class. The
  // returned message belongs to the arena and must not be deleted or used after this function
  // returns; null means that the bytes did not parse.
  auto parse = [&](std::string_view bytes, auto* msg_type) -> decltype(msg_type) {
    using Msg = std::remove_pointer_t<decltype(msg_type)>;
    if (!arena) arena.emplace(options);
    auto* msg = google::protobuf::Arena::CreateMessage<Msg>(&*arena);
    return msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) ? msg : nullptr;
  };
  using RequestMsg = pluginv2::CallResourceRequest;

  ContextSpans spans;
  if (!SplitContext(wire, spans)) {
    // Whatever the split cannot judge, the parser does.
    RequestMsg* req = parse(wire, static_cast<RequestMsg*>(nullptr));
    if (req == nullptr) return UnparsableRequest();
    return CallResourceRequestFromProto(std::move(*req));
  }
  std::string joined_others;
  const std::string_view others = Joined(spans.others, joined_others);
  CallResourceRequest out;
  if (!ReadPlainFields(others, out)) {
    // ReadPlainFields may have stored some fields before giving up. Headers left over from it
    // would win over the parsed ones, so the parse starts from a fresh `out`.
    out = CallResourceRequest();
    RequestMsg* req = parse(others, static_cast<RequestMsg*>(nullptr));
    if (req == nullptr) return UnparsableRequest();
    TakeCallResourceFields(*req, out);
  }

  if (spans.contexts.size == 0) {
    // Converting the default message gives what a full parse would: empty fields, null user and
    // settings, and a config that is not null.
    out.plugin_context = PluginContextFromProto(pluginv2::PluginContext::default_instance());
    return out;
  }
  thread_local LastWireContext last;
  std::string joined;
  const std::string_view bytes = Joined(spans.contexts, joined);
  // Equal bytes parse to equal contexts, so the record can stand in for the parse. The reverse
  // does not hold: the same map entries in another order miss here and are parsed, after which
  // PluginContextFromProto can still share the unchanged parts. A hit shares the data source
  // settings as well.
  if (last.set && last.bytes == bytes) {
    out.plugin_context = last.record;
    return out;
  }
  const pluginv2::PluginContext* pc = parse(bytes, static_cast<pluginv2::PluginContext*>(nullptr));
  if (pc == nullptr) return UnparsableRequest();
  out.plugin_context = PluginContextFromProto(*pc);
  last.set = false;  // stays unset if the copies below throw
  last.bytes.assign(bytes);
  last.record = out.plugin_context;
  last.set = true;
  return out;
}

void CallResourceResponseToProto(const CallResourceResponse& resp,
                                 pluginv2::CallResourceResponse* out) {
  out->set_code(resp.status);
  HeadersToProto(resp.headers, out->mutable_headers());
  out->set_body(resp.body);
}

namespace {

using google::protobuf::io::CodedOutputStream;

// Field tags of pluginv2.CallResourceResponse, of its header entries and of StringList.
constexpr uint8_t kCodeTag = (1 << 3) | 0;
// A tag is the field number shifted left by 3, plus the wire type: here 2 * 8 + 2 = 18. The field
// numbers are all below 16, so each tag fits in the one byte that the size functions count for it.
constexpr uint8_t kHeadersTag = (2 << 3) | 2;
constexpr uint8_t kBodyTag = (3 << 3) | 2;
constexpr uint8_t kEntryNameTag = (1 << 3) | 2;
constexpr uint8_t kEntryValuesTag = (2 << 3) | 2;
constexpr uint8_t kValueTag = (1 << 3) | 2;

// A length-delimited field of `payload` bytes, with its one-byte tag.
size_t DelimitedSize(size_t payload) {
  // A payload of 300 bytes needs a 2-byte length, so the field takes 1 + 2 + 300 = 303 bytes.
  return 1 + CodedOutputStream::VarintSize64(payload) + payload;
}

// The payload of a StringList. An empty value still counts, as 1 + 1 + 0 = 2 bytes, so the list
// keeps its number of values.
size_t ValuesSize(const std::vector<std::string>& values) {
  size_t n = 0;
  for (const std::string& v : values) n += DelimitedSize(v.size());
  return n;
}

// The payload of one header entry. For the name "a" with the single value "b", the name field
// takes 3 bytes and the list payload 3, which makes a values field of 5 and 8 in total; the header
// field around it then takes 10.
size_t EntrySize(const std::string& name, const std::vector<std::string>& values) {
  return DelimitedSize(name.size()) + DelimitedSize(ValuesSize(values));
}

// Returns the position after the last byte written. It checks no bounds: the room comes from
// CallResourceResponseWireSize.
uint8_t* WriteDelimited(uint8_t tag, std::string_view payload, uint8_t* out) {
  *out++ = tag;
  out = CodedOutputStream::WriteVarint64ToArray(payload.size(), out);
  return std::copy(payload.begin(), payload.end(), out);
}

// Writes just the tag and the length. The caller must follow with exactly `payload` bytes, or the
// reader loses its place in the message.
uint8_t* WriteHeader(uint8_t tag, size_t payload, uint8_t* out) {
  *out++ = tag;
  return CodedOutputStream::WriteVarint64ToArray(payload, out);
}

}  // namespace

// Has to agree byte for byte with WriteCallResourceResponse, including which fields are left out.
// A zero status and an empty body are not sent, since a reader gets the same values as defaults.
size_t CallResourceResponseWireSize(const CallResourceResponse& resp) {
  size_t n = 0;
  // int32 fields carry negative values sign-extended to 64 bits.
  if (resp.status != 0) {
    // Status 200 takes a 2-byte varint, 3 bytes with the tag; status -1 becomes 64 one bits and
    // takes 10, so 11 with the tag.
    n += 1 + CodedOutputStream::VarintSize64(static_cast<uint64_t>(int64_t{resp.status}));
  }
  for (const auto& [name, values] : resp.headers) n += DelimitedSize(EntrySize(name, values));
  if (!resp.body.empty()) n += DelimitedSize(resp.body.size());
  return n;
}

// `out` must have room for CallResourceResponseWireSize(resp) bytes, and `resp` must not change
// between the two calls.
void WriteCallResourceResponse(const CallResourceResponse& resp, uint8_t* out) {
  if (resp.status != 0) {
    *out++ = kCodeTag;
    out = CodedOutputStream::WriteVarint64ToArray(static_cast<uint64_t>(int64_t{resp.status}), out);
  }
  for (const auto& [name, values] : resp.headers) {
    // Lengths stand before their payloads on the wire, so the sizes of the entry and of its values
    // are worked out before any of their bytes are written.
    out = WriteHeader(kHeadersTag, EntrySize(name, values), out);
    out = WriteDelimited(kEntryNameTag, name, out);
    out = WriteHeader(kEntryValuesTag, ValuesSize(values), out);
    for (const std::string& v : values) out = WriteDelimited(kValueTag, v, out);
  }
  if (!resp.body.empty()) WriteDelimited(kBodyTag, resp.body, out);
}

CheckHealthRequest CheckHealthRequestFromProto(const pluginv2::CheckHealthRequest& req) {
  CheckHealthRequest out;
  out.plugin_context = PluginContextFromProto(req.plugincontext());
  out.headers = MapFromProto(req.headers());
  return out;
}

base::Error CheckHealthResultToProto(const CheckHealthResult& res,
                                     pluginv2::CheckHealthResponse* out) {
  const int status = static_cast<int>(res.status);
  // As with stream responses, an undeclared status is refused before `out` is touched.
  if (!pluginv2::CheckHealthResponse::HealthStatus_IsValid(status)) {
    return base::Error::New(base::Code::kInternal, fmt::format("invalid health status {}", status));
  }
  out->set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(status));
  out->set_message(res.message);
  out->set_jsondetails(res.json_details);
  return {};
}

QueryDataRequest QueryDataRequestFromProto(const pluginv2::QueryDataRequest& req) {
  return QueryFromProto(req);
}

QueryDataRequest QueryDataRequestFromProto(const pluginv2::QueryChunkedDataRequest& req) {
  return QueryFromProto(req);
}

void QueryDataResponseToProto(const QueryDataResponse& resp, pluginv2::QueryDataResponse* out) {
  auto* responses = out->mutable_responses();
  for (const auto& [ref_id, r] : resp.responses) {
    // operator[] creates the entry, so a ref id whose response holds nothing but defaults still
    // reaches the reader.
    pluginv2::DataResponse& dr = (*responses)[ref_id];
    dr.set_error(r.error);
    dr.set_errorsource(r.error_source);
    dr.set_status(r.status);
  }
}

StreamRequest StreamRequestFromProto(const pluginv2::SubscribeStreamRequest& req) {
  return StreamFromProto(req);
}
StreamRequest StreamRequestFromProto(const pluginv2::PublishStreamRequest& req) {
  return StreamFromProto(req);
}
StreamRequest StreamRequestFromProto(const pluginv2::RunStreamRequest& req) {
  return StreamFromProto(req);
}

base::Error StreamResponseToProto(const StreamResponse& resp,
                                  pluginv2::SubscribeStreamResponse* out) {
  return StreamToProto(resp, out);
}
base::Error StreamResponseToProto(const StreamResponse& resp,
                                  pluginv2::PublishStreamResponse* out) {
  return StreamToProto(resp, out);
}

// The reverse of PluginContextFromProto. A null user or settings pointer leaves its submessage
// unset, so the has_ checks on the reading side give a null pointer again.
void PluginContextToProto(const PluginContext& pc, pluginv2::PluginContext* out) {
  out->set_orgid(pc.org_id);
  out->set_pluginid(pc.plugin_id);
  out->set_pluginversion(pc.plugin_version);
  out->set_apiversion(pc.api_version);
  out->set_namespace_(pc.namespace_);
  if (pc.user) {
    pluginv2::User* u = out->mutable_user();
    u->set_login(pc.user->login);
    u->set_name(pc.user->name);
    u->set_email(pc.user->email);
    u->set_role(pc.user->role);
  }
  if (const AppInstanceSettings* s = pc.app_instance_settings.get()) {
    pluginv2::AppInstanceSettings* w = out->mutable_appinstancesettings();
    w->set_jsondata(s->json_data);
    MapToProto(s->decrypted_secure_json_data, w->mutable_decryptedsecurejsondata());
    // A time that was saturated survives the round trip: time_point::max() is sent as the last
    // whole millisecond the clock can hold, and TimeFromUnixMillis turns that value back into
    // max().
    w->set_lastupdatedms(UnixMillis(s->updated));
    w->set_apiversion(s->api_version);
  }
  if (const DataSourceInstanceSettings* s = pc.data_source_instance_settings.get()) {
    // The type has no field here; the reading side takes it from the plugin id set above.
    pluginv2::DataSourceInstanceSettings* w = out->mutable_datasourceinstancesettings();
    w->set_id(s->id);
    w->set_name(s->name);
    w->set_url(s->url);
    w->set_user(s->user);
    w->set_database(s->database);
    w->set_basicauthenabled(s->basic_auth_enabled);
    w->set_basicauthuser(s->basic_auth_user);
    w->set_jsondata(s->json_data);
    MapToProto(s->decrypted_secure_json_data, w->mutable_decryptedsecurejsondata());
    w->set_lastupdatedms(UnixMillis(s->updated));
    w->set_uid(s->uid);
    w->set_apiversion(s->api_version);
  }
  // A null config and an empty one look the same on the wire, and both are read back as an empty
  // config.
  if (pc.norvale_config) MapToProto(pc.norvale_config->Config(), out->mutable_norvaleconfig());
  if (pc.user_agent) out->set_useragent(pc.user_agent->String());
}

void CallResourceRequestToProto(const CallResourceRequest& req,
                                pluginv2::CallResourceRequest* out) {
  PluginContextToProto(req.plugin_context, out->mutable_plugincontext());
  out->set_path(req.path);
  out->set_method(req.method);
  out->set_url(req.url);
  HeadersToProto(req.headers, out->mutable_headers());
  out->set_body(req.body);
}

void CheckHealthRequestToProto(const CheckHealthRequest& req, pluginv2::CheckHealthRequest* out) {
  PluginContextToProto(req.plugin_context, out->mutable_plugincontext());
  MapToProto(req.headers, out->mutable_headers());
}

CallResourceResponse CallResourceResponseFromProto(const pluginv2::CallResourceResponse& resp) {
  CallResourceResponse out;
  out.status = resp.code();
  out.headers = HeadersFromProto(resp.headers());
  out.body = resp.body();
  return out;
}

CheckHealthResult CheckHealthResultFromProto(const pluginv2::CheckHealthResponse& resp) {
  CheckHealthResult out;
  // The status crosses by number, here and in CheckHealthResultToProto, so HealthStatus and the
  // protobuf enum must number their values alike.
  out.status = static_cast<HealthStatus>(resp.status());
  out.message = resp.message();
  out.json_details = resp.jsondetails();
  return out;
}

}  // namespace sdk::backend
