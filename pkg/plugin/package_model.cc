/*
 * Turns the bytes of the package service into records and writes those records back as JSON. Both
 * decoders first replace invalid UTF-8, then take different paths: the index is streamed with
 * simdjson into entries collected by id, while a manifest is parsed into a tree and rewritten in
 * place into canonical form. Failures travel up as JSON errors, with the entry's id put in front
 * when an entry fails. In the streamed path values are read in document order, and the check for
 * trailing content comes after the top value has been consumed.
 */
#include "pkg/plugin/package_model.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "base/json_decode.h"
#include "base/json_error.h"

namespace plugin {
namespace {

namespace od = simdjson::ondemand;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  const size_t n = s.size() - i;
  // The bound comes first, so a sequence cut off by the end of the text gives false without
  // reading past it.
  auto cont = [&](size_t k) { return k < n && (b(i + k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; like a lone
  // continuation byte, they fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned second = b(i + 1);
    if (c == 0xE0 && second < 0xA0) return 0;   // overlong
    if (c == 0xED && second >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned second = b(i + 1);
    if (c == 0xF0 && second < 0x90) return 0;   // overlong
    if (c == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Whether a JSON number that does not fit a double is too large (rather than too small). With
// the value written as 0.d1d2... x 10^k, it is too large exactly when k is positive. `text` is
// a valid JSON number whose mantissa is not zero.
bool TooLargeForDouble(std::string_view text) {
  size_t i = text.starts_with('-') ? 1 : 0;
  const size_t mantissa_end = std::min(text.find_first_of("eE", i), text.size());
  const std::string_view mantissa = text.substr(i, mantissa_end - i);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  // `k` starts as the place of the first nonzero digit: "1e400" gives 1, and 1 + 400 > 0 is too
  // large. "0.001" gives -(4 - 1 - 1) = -2, as 0.1 x 10^-2. "1e-400" ends at 1 - 400 = -399, too
  // small.
  int64_t k = 0;
  if (first != std::string_view::npos) {
    k = first < point ? static_cast<int64_t>(point - first)
                      : -static_cast<int64_t>(first - point - 1);
  }
  int64_t exponent = 0;
  i = mantissa_end;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // The cap keeps an exponent of many digits from overflowing: ten times 2^40 plus a digit
      // still fits in 64 bits, and the sign of the sum stays right for a text of realistic length.
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  return k + exponent > 0;
}

// The number in canonical form: the shortest text that reads back as the same double.
base::Result<base::Json> CanonicalNumber(const std::string& text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // `from_chars` reports too large and too small with the same code and leaves `v` unset, so the
  // text has to decide which it was.
  if (ec == std::errc::result_out_of_range) {
    if (TooLargeForDouble(text)) {
      return base::JsonTypeError("number " + text + " does not fit a double");
    }
    // The sign is kept: "-1e-400" comes out as "-0".
    v = text.starts_with('-') ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return base::JsonSyntaxError("invalid number " + text);
  }
  std::string out;
  if (!base::AppendJsonDouble(&out, v)) {
    return base::JsonTypeError("number " + text + " does not fit a double");
  }
  return base::Json::Number(std::move(out));
}

// Rewrites `v` in place, children included. The recursion is as deep as the tree, which
// `decodePackageManifest` bounds when it parses. After an error the tree is partly rewritten and
// must be dropped.
base::Error Canonicalize(base::Json& v) {
  switch (v.kind()) {
    case base::Json::Kind::kNumber: {
      ASSIGN_OR_RETURN(v, CanonicalNumber(v.text()));
      return {};
    }
    case base::Json::Kind::kArray:
      for (base::Json& item : v.items()) RETURN_IF_ERROR(Canonicalize(item));
      return {};
    case base::Json::Kind::kObject: {
      auto& members = v.members();
      // The sort must be stable: equal names keep their document order, which is what makes the
      // last of a run the last one written.
      std::stable_sort(members.begin(), members.end(),
                       [](const base::Json::Member& a, const base::Json::Member& b) {
                         return a.first < b.first;
                       });
      // Of a run of equal names the last one stays.
      std::vector<base::Json::Member> kept;
      kept.reserve(members.size());
      for (size_t i = 0; i < members.size(); ++i) {
        // For a, a, b the first "a" is skipped because its neighbour has the same name. The
        // comparison only looks ahead, at members not yet moved from.
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        kept.push_back(std::move(members[i]));
      }
      members = std::move(kept);
      // Runs after duplicates are gone, so a number in a dropped member is not converted and
      // cannot fail here: {"n":1e400,"n":1} passes this step with 1.
      for (auto& [key, value] : members) RETURN_IF_ERROR(Canonicalize(value));
      return {};
    }
    default:
      return {};
  }
}

std::string_view JsonKindName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

// Works on what `out` already holds, since the member may be repeated. {"match":1} followed by {}
// keeps 1, while a following null removes the targeting altogether.
base::Error DecodeTargeting(od::value& v, std::optional<PackageTargeting>& out) {
  if (base::IsJsonNull(v)) {
    out.reset();
    return {};
  }
  od::object obj;
  if (auto e = v.get_object().get(obj)) return base::JsonDecodeError(e, "targeting");
  // A repeated "targeting" adds to the one before it, as "match" alone is replaced.
  if (!out) out.emplace();
  for (auto field_result : obj) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return base::JsonDecodeError(e, "targeting");
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return base::JsonDecodeError(e, "targeting");
    od::value value = field.value();
    if (key != "match") {
      RETURN_IF_ERROR(base::SkipJsonValue(value));
      continue;
    }
    std::string raw;
    // The raw text is taken rather than a parsed value, so numbers keep their spelling (1.50 stays
    // 1.50). Compacting then strips the whitespace and also rejects malformed text such as [1,].
    RETURN_IF_ERROR(base::ReadJsonRaw(value, &raw));
    std::string compact;
    if (!base::AppendCompactJson(&compact, raw)) {
      return base::JsonSyntaxError("targeting: malformed match");
    }
    out->match = std::move(compact);
  }
  return {};
}

base::Error DecodeEntry(od::value& v, PackageEntry& out) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) {
    od::json_type t{};
    // The actual type is asked for only to word the message; if it cannot be read, or the failure
    // was not one of type, the simdjson error is reported instead.
    const bool typed = v.type().get(t) == simdjson::SUCCESS;
    return e == simdjson::INCORRECT_TYPE && typed
               ? base::JsonTypeError(
                     fmt::format("cannot decode {} as a repository entry", JsonKindName(t)))
               : base::JsonDecodeError(e);
  }
  for (auto field_result : obj) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return base::JsonDecodeError(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return base::JsonDecodeError(e);
    od::value value = field.value();
    // Picks the field to fill; null means the key is not one of the four strings. A JSON null
    // leaves the field alone, so "path": "second" followed by "path": null keeps "second".
    std::string* text = key == "path"          ? &out.path
                        : key == "type"        ? &out.type
                        : key == "title"       ? &out.title
                        : key == "description" ? &out.description
                                               : nullptr;
    if (text != nullptr) {
      if (base::Error e = base::ReadJsonOptionalString(value, text)) {
        return base::Errorf("{}: {}", key, e);
      }
    } else if (key == "targeting") {
      RETURN_IF_ERROR(DecodeTargeting(value, out.targeting));
    } else {
      RETURN_IF_ERROR(base::SkipJsonValue(value));
    }
  }
  return {};
}

}  // namespace

void EncodeJSON(base::JsonWriter& w, const PackageEntry& p) {
  w.BeginObject();
  w.StringMember("id", p.id);
  w.StringMember("path", p.path);
  w.StringMemberOmitEmpty("title", p.title);
  w.StringMemberOmitEmpty("description", p.description);
  w.StringMemberOmitEmpty("type", p.type);
  if (p.targeting) {
    w.Key("targeting");
    w.BeginObject();
    w.Key("match");
    // Written without quoting or escaping, so `match` must hold valid JSON text; the default
    // "null" and the compacted text from the decoder both do.
    w.Raw(p.targeting->match);
    w.EndObject();
  }
  if (p.manifest) {
    w.Key("manifest");
    p.manifest->Write(w);
  }
  w.EndObject();
}

std::string replaceInvalidUtf8(std::string_view text) {
  // Valid text, the common case, is copied whole without the byte loop below.
  if (simdjson::validate_utf8(text.data(), text.size())) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const size_t len = Utf8SequenceAt(text, i);
    if (len == 0) {
      out.append(kReplacement);
      // Moves on by one byte only, so the next byte is judged afresh: the cut-off pair E2 82 gives
      // two replacements, and an ASCII byte after a bad lead byte is kept.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

base::Result<packageRepositoryIndex> decodePackageRepositoryIndex(std::string_view body) {
  // simdjson reads past the end of its input, hence the padded copy. It and the parser must
  // outlive `doc` and the values read from it.
  const simdjson::padded_string padded(replaceInvalidUtf8(body));
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return base::JsonDecodeError(e);
  od::json_type type{};
  if (auto e = doc.type().get(type)) return base::JsonDecodeError(e);
  packageRepositoryIndex index;
  if (type == od::json_type::null) {
    bool is_null = false;
    // The null has to be consumed before the end can be tested; this is how "null null" is
    // refused.
    if (auto e = doc.is_null().get(is_null)) return base::JsonDecodeError(e);
    if (!base::JsonDocumentAtEnd(doc)) return base::JsonSyntaxError("trailing content");
    index.null = true;
    return index;
  }
  if (type != od::json_type::object) {
    return base::JsonTypeError(
        fmt::format("cannot decode {} as an object of repository entries", JsonKindName(type)));
  }
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return base::JsonDecodeError(e);
  // The map does two jobs: it orders entries by id, and a repeated name replaces the whole earlier
  // entry instead of merging with it.
  std::map<std::string, PackageEntry> by_id;
  for (auto field_result : obj) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return base::JsonDecodeError(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return base::JsonDecodeError(e);
    PackageEntry entry;
    entry.id = std::string(key);
    od::value value = field.value();
    if (!base::IsJsonNull(value)) {
      if (base::Error e = DecodeEntry(value, entry)) {
        return base::Errorf("entry {}: {}", entry.id, e);
      }
    }
    by_id.insert_or_assign(entry.id, std::move(entry));
  }
  if (!base::JsonDocumentAtEnd(doc)) return base::JsonSyntaxError("trailing content");
  for (auto& [id, entry] : by_id) {
    // Entries without a path are dropped only now, once repeats are settled. Dropped in the loop
    // above, the null in "n": {"path":"x"}, "n": null would not remove the first entry.
    if (!entry.path.empty()) index.packages.push_back(std::move(entry));
  }
  return index;
}

base::Result<base::Json> decodePackageManifest(std::string_view body) {
  // Invalid bytes are replaced before parsing, so names that differ only in such bytes can become
  // equal and are then treated as repeats.
  ASSIGN_OR_RETURN(base::Json manifest,
                   base::ParseJson(replaceInvalidUtf8(body), kPackageManifestMaxDepth));
  if (manifest.is_null()) return base::JsonTypeError("manifest is null");
  if (!manifest.is_object()) return base::JsonTypeError("manifest is not an object");
  RETURN_IF_ERROR(Canonicalize(manifest));
  return manifest;
}

}  // namespace plugin
