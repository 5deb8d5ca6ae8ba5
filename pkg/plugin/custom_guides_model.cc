/*
 * Turns the JSON of a guide's spec into an entry and writes entries back as JSON. Decoding goes
 * from `catalogueEntryFromSpec` through the spec and manifest decoders down to small helpers,
 * which add errors to a list and carry on, so that one bad member does not hide the others. Spec
 * errors are returned, manifest errors stay in the manifest's `drift`, and bad stats show only as
 * `complete` being false; `catalogueEntryFromSpec` turns these three into warnings. No state is
 * shared between calls.
 */
#include "pkg/plugin/custom_guides_model.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/json_error.h"

namespace plugin {

namespace {

using base::Json;

// The article is part of the name so that it fits straight into the message built by `Mismatch`.
std::string_view KindName(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::kNull:
      return "null";
    case Json::Kind::kBool:
      return "a boolean";
    case Json::Kind::kNumber:
      return "a number";
    case Json::Kind::kString:
      return "a string";
    case Json::Kind::kArray:
      return "an array";
    case Json::Kind::kObject:
      return "an object";
  }
  return "a value";
}

// Builds the one wording used for type errors, with `where` as the path of the member:
// "tracks[1].label: expected a string, got a number".
base::Error Mismatch(std::string_view where, std::string_view want, const Json& got) {
  return base::JsonTypeError(fmt::format("{}: expected {}, got {}", where, want, KindName(got)));
}

// A string member: a string is stored, null leaves `*out` as it was, anything else is noted.
void ReadText(std::string_view where, const Json& v, std::string* out,
              std::vector<base::Error>* errs) {
  if (v.is_string()) {
    *out = v.text();
  } else if (!v.is_null()) {
    // An earlier good value survives this: "title":"A" followed by "title":5 keeps "A" and still
    // reports the error.
    errs->push_back(Mismatch(where, "a string", v));
  }
}

// An array of strings, all or nothing.
base::Error DecodeStrings(std::string_view where, const Json& v, std::vector<std::string>* out) {
  // Cleared before the type check, so a failing repeat also removes what an earlier occurrence
  // stored. ["a", 3] leaves the list empty and blames "guides[1]" when `where` is "guides".
  out->clear();
  if (!v.is_array()) return Mismatch(where, "an array of strings", v);
  out->reserve(v.items().size());
  for (size_t i = 0; i < v.items().size(); ++i) {
    const Json& item = v.items()[i];
    if (!item.is_string()) {
      out->clear();
      return Mismatch(fmt::format("{}[{}]", where, i), "a string", item);
    }
    out->push_back(item.text());
  }
  return {};
}

// Reads on after a bad member so that the error names all bad members of the track. `out` may be
// partly filled on an error; `DecodeTracks` then discards it.
base::Error DecodeTrack(std::string_view where, const Json& v, customGuideTrack* out) {
  if (!v.is_object()) return Mismatch(where, "an object", v);
  std::vector<base::Error> errs;
  for (const auto& [key, value] : v.members()) {
    if (key == "trackId") {
      ReadText(fmt::format("{}.trackId", where), value, &out->track_id, &errs);
    } else if (key == "label") {
      ReadText(fmt::format("{}.label", where), value, &out->label, &errs);
    } else if (key == "guides") {
      // Null counts as not given, as with the text members; `DecodeStrings` would report it as a
      // mismatch.
      if (value.is_null()) continue;
      if (base::Error err = DecodeStrings(fmt::format("{}.guides", where), value, &out->guides)) {
        errs.push_back(std::move(err));
      }
    }
  }
  return base::Join(std::move(errs));
}

// All or nothing: the tracks are built aside and moved to `out` after the last one decoded. With
// the second of three bad, the error is about "tracks[1]", the third is not looked at and `out` is
// untouched.
base::Error DecodeTracks(const Json& v, std::vector<customGuideTrack>* out) {
  if (!v.is_array()) return Mismatch("tracks", "an array of tracks", v);
  std::vector<customGuideTrack> tracks(v.items().size());
  for (size_t i = 0; i < v.items().size(); ++i) {
    RETURN_IF_ERROR(DecodeTrack(fmt::format("tracks[{}]", i), v.items()[i], &tracks[i]));
  }
  *out = std::move(tracks);
  return {};
}

// Both members are read before the check, so both can be reported, but one bad member drops the
// whole author: a good name is not kept beside a numeric team.
base::Error DecodeAuthor(const Json& v, std::optional<customGuideAuthor>* out) {
  if (!v.is_object()) return Mismatch("author", "an object", v);
  customGuideAuthor author;
  std::vector<base::Error> errs;
  for (const auto& [key, value] : v.members()) {
    if (key == "name") {
      ReadText("author.name", value, &author.name, &errs);
    } else if (key == "team") {
      ReadText("author.team", value, &author.team, &errs);
    }
  }
  RETURN_IF_ERROR(base::Join(std::move(errs)));
  *out = std::move(author);
  return {};
}

// A JSON integer of 64 bits: no fraction, no exponent.
bool IntegerOf(const Json& v, int64_t* out) {
  if (!v.is_number()) return false;
  const std::string& t = v.text();
  // The test is on the spelling and not on the value, so 1.0 and 1e3 are refused although they are
  // whole.
  if (t.find_first_of(".eE") != std::string::npos) return false;
  // A number beyond 64 bits, such as 9223372036854775808, comes back with an error code; comparing
  // `ptr` with the end makes sure that the whole text was used.
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && ptr == t.data() + t.size();
}

void WriteStrings(base::JsonWriter& j, const std::vector<std::string>& items) {
  j.BeginArray();
  for (const std::string& s : items) j.String(s);
  j.EndArray();
}

}  // namespace

customGuideStats decodeCustomGuideStats(const Json& v) {
  if (!v.is_object()) return {};
  // Optional, so that a missing count can be told from a given zero. The slots follow the order of
  // `kKeys`, and the assignments at the end rely on the same order.
  std::optional<int64_t> counts[5];
  static constexpr std::string_view kKeys[5] = {
      "version", "blockCount", "sectionCount", "completableBlockCount", "finalCompletablePosition"};
  for (const auto& [key, value] : v.members()) {
    for (size_t k = 0; k < 5; ++k) {
      if (key != kKeys[k]) continue;
      // Unlike in the text members, null takes back an earlier value: "version":1 followed by
      // "version":null leaves the stats incomplete.
      if (value.is_null()) {
        counts[k].reset();
        break;
      }
      int64_t n = 0;
      // One count that is not an integer makes the whole object undecodable.
      if (!IntegerOf(value, &n)) return {};
      counts[k] = n;
      break;
    }
  }
  // Checked after all members were read, so what counts is the last value: "version":-1 followed
  // by "version":2 passes, whereas a non-integer has already ended the decoding above.
  for (const std::optional<int64_t>& c : counts) {
    if (!c || *c < 0) return {};
  }
  customGuideStats s;
  s.version = *counts[0];
  s.block_count = *counts[1];
  s.section_count = *counts[2];
  s.completable_block_count = *counts[3];
  s.final_completable_position = *counts[4];
  s.complete = true;
  return s;
}

customGuideManifest decodeCustomGuideManifest(const Json& v) {
  customGuideManifest m;
  if (!v.is_object()) {
    m.drift = Mismatch("manifest", "an object", v);
    return m;
  }
  std::vector<base::Error> errs;
  // The structured members are kept undecoded first (the last occurrence wins) and decoded
  // after, each on its own.
  const Json* milestones = nullptr;
  // These pointers refer into `v` and are used within this call. Because an occurrence that is
  // overridden is never decoded, "tracks":5 followed by "tracks":[] leaves no drift.
  const Json* tracks = nullptr;
  const Json* author = nullptr;
  const Json* depends = nullptr;
  const Json* stats = nullptr;
  for (const auto& [key, value] : v.members()) {
    if (key == "type") {
      ReadText("type", value, &m.type, &errs);
    } else if (key == "repository") {
      ReadText("repository", value, &m.repository, &errs);
    } else if (key == "description") {
      ReadText("description", value, &m.description, &errs);
    } else if (key == "category") {
      ReadText("category", value, &m.category, &errs);
    } else if (key == "milestones") {
      milestones = &value;
    } else if (key == "tracks") {
      tracks = &value;
    } else if (key == "author") {
      author = &value;
    } else if (key == "depends") {
      depends = &value;
    } else if (key == "stats") {
      stats = &value;
    }
  }
  // A final null hides an earlier value too, since the pointer then refers to the null.
  auto present = [](const Json* p) { return p != nullptr && !p->is_null(); };
  if (present(milestones)) {
    if (base::Error err = DecodeStrings("milestones", *milestones, &m.milestones)) {
      errs.push_back(std::move(err));
    }
  }
  if (present(tracks)) {
    if (base::Error err = DecodeTracks(*tracks, &m.tracks)) errs.push_back(std::move(err));
  }
  if (present(author)) {
    if (base::Error err = DecodeAuthor(*author, &m.author)) errs.push_back(std::move(err));
  }
  if (present(depends)) {
    if (depends->is_array()) {
      // The elements are not checked, so they may be of any JSON kind.
      m.depends = depends->items();
    } else {
      errs.push_back(Mismatch("depends", "an array", *depends));
    }
  }
  // Set even when the counts are unusable: "stats":5 gives zero counts with `complete` false and
  // adds nothing to `drift`. Callers have to look at `complete` before using the numbers.
  if (present(stats)) m.stats = decodeCustomGuideStats(*stats);
  m.drift = base::Join(std::move(errs));
  return m;
}

// Success does not mean that the manifest decoded in full: its errors are left in
// `manifest->drift` and not joined to the returned one.
base::Error decodeCustomGuideRepositoryEntry(const Json& spec, customGuideRepositoryEntry* out) {
  if (!spec.is_object()) return Mismatch("spec", "an object", spec);
  std::vector<base::Error> errs;
  for (const auto& [key, value] : spec.members()) {
    if (key == "id") {
      ReadText("id", value, &out->id, &errs);
    } else if (key == "title") {
      ReadText("title", value, &out->title, &errs);
    } else if (key == "status") {
      ReadText("status", value, &out->status, &errs);
    } else if (key == "manifest") {
      if (value.is_null()) {
        out->manifest.reset();
      } else {
        // A repeated manifest replaces the earlier one as a whole; the two are not merged.
        out->manifest = decodeCustomGuideManifest(value);
      }
    }
  }
  return base::Join(std::move(errs));
}

base::Error decodeCustomGuideRepositoryEntry(std::string_view spec_json,
                                             customGuideRepositoryEntry* out) {
  ASSIGN_OR_RETURN(Json spec, base::ParseJson(spec_json));
  return decodeCustomGuideRepositoryEntry(spec, out);
}

// An object that merely lacks "id" gives no entry and no warning, while "id":7 gives no entry but
// a warning with an empty id.
std::optional<customGuideRepositoryEntry> catalogueEntryFromSpec(
    std::string_view spec_json, const customGuideWarningSink& warn) {
  customGuideRepositoryEntry entry;
  base::Error spec_err;
  base::Result<Json> spec =
      spec_json.empty() ? base::Result<Json>(Json()) : base::ParseJson(spec_json);
  if (!spec.ok()) {
    spec_err = spec.error();
  } else if (spec->is_null()) {
    spec_err = base::JsonTypeError("spec: absent");
  } else {
    spec_err = decodeCustomGuideRepositoryEntry(*spec, &entry);
  }
  // Dropping them here means that an entry returned with stats has all five counts.
  if (entry.manifest && entry.manifest->stats && !entry.manifest->stats->complete) {
    entry.manifest->stats.reset();
    warn(kStatsDroppedWarning, entry.id, nullptr);
  }
  if (entry.manifest && entry.manifest->drift) {
    // The text belongs to the entry, so a sink that needs it after the call has to copy it.
    warn(kManifestDriftWarning, entry.id, &entry.manifest->drift.Message());
  }
  if (spec_err) warn(kSpecDecodeWarning, entry.id, &spec_err.Message());
  // Tested after the warnings, so that an item that is not listed still reports what was wrong
  // with it.
  if (entry.id.empty()) return std::nullopt;
  return entry;
}

// Zero counts are written like any other, and `complete` is not consulted, so incomplete stats
// would come out as zeros.
void EncodeJSON(base::JsonWriter& j, const customGuideStats& stats) {
  j.BeginObject();
  j.IntMember("version", stats.version);
  j.IntMember("blockCount", stats.block_count);
  j.IntMember("sectionCount", stats.section_count);
  j.IntMember("completableBlockCount", stats.completable_block_count);
  j.IntMember("finalCompletablePosition", stats.final_completable_position);
  j.EndObject();
}

// The statements follow the declaration order of the struct, which fixes the member order of the
// output. "type" is written even when empty.
void EncodeJSON(base::JsonWriter& j, const customGuideManifest& m) {
  j.BeginObject();
  j.StringMember("type", m.type);
  j.StringMemberOmitEmpty("repository", m.repository);
  j.StringMemberOmitEmpty("description", m.description);
  if (!m.milestones.empty()) {
    j.Key("milestones");
    WriteStrings(j, m.milestones);
  }
  if (!m.tracks.empty()) {
    j.Key("tracks");
    j.BeginArray();
    for (const customGuideTrack& t : m.tracks) {
      j.BeginObject();
      j.StringMember("trackId", t.track_id);
      j.StringMember("label", t.label);
      // An empty guide list is written as [], unlike empty milestones, which are left out.
      j.Key("guides");
      WriteStrings(j, t.guides);
      j.EndObject();
    }
    j.EndArray();
  }
  j.StringMemberOmitEmpty("category", m.category);
  // Depends on presence and not on content: an author with both names empty is written as {}.
  if (m.author) {
    j.Key("author");
    j.BeginObject();
    j.StringMemberOmitEmpty("name", m.author->name);
    j.StringMemberOmitEmpty("team", m.author->team);
    j.EndObject();
  }
  if (!m.depends.empty()) {
    j.Key("depends");
    j.BeginArray();
    for (const Json& d : m.depends) d.Write(j);
    j.EndArray();
  }
  if (m.stats) {
    j.Key("stats");
    EncodeJSON(j, *m.stats);
  }
  j.EndObject();
}

// A manifest that is present is written even if nothing in it decoded, in which case it comes out
// with just an empty "type".
void EncodeJSON(base::JsonWriter& j, const customGuideRepositoryEntry& e) {
  j.BeginObject();
  j.StringMember("id", e.id);
  j.StringMemberOmitEmpty("title", e.title);
  j.StringMemberOmitEmpty("status", e.status);
  if (e.manifest) {
    j.Key("manifest");
    EncodeJSON(j, *e.manifest);
  }
  j.EndObject();
}

}  // namespace plugin
