/*
 * Turns JSON text into a tree that owns its text, lets callers edit it, and writes it back.
 * ParseJson runs simdjson's forward-only cursor over a padded copy of the text, while FromValue,
 * FromObject and FromArray call each other to copy what the cursor passes, handing down the
 * nesting still allowed. The first error ends the parse and no partial tree comes back. Find is
 * the lookup behind StringAt, Set and ObjectAt, and Write walks the tree into a JsonWriter.
 */
#include "base/json_tree.h"

#include <simdjson.h>

#include <fmt/format.h>

#include "base/json_decode.h"
#include "base/json_error.h"

namespace base {
namespace {

namespace od = simdjson::ondemand;

Error ParseError(simdjson::error_code code) { return JsonDecodeError(code, "invalid JSON"); }

// raw_json_token() runs up to the next token, so white space after a number comes with it: "1 ,"
// yields "1 ", trimmed here to "1".
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

Result<Json> FromValue(od::value v, size_t depth_left);

Error TooDeep() { return JsonSyntaxError("invalid JSON: nested too deeply"); }

Result<Json> FromObject(od::object obj, size_t depth_left) {
  Json out = Json::Object();
  for (auto field_result : obj) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return ParseError(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return ParseError(e);
    // The key view points into a buffer the parser owns, so the node needs its own copy to outlive
    // ParseJson.
    std::string key_copy(key);
    ASSIGN_OR_RETURN(Json value, FromValue(field.value(), depth_left));
    // A repeated key is appended again, not merged, so duplicates survive being written back.
    out.members().emplace_back(std::move(key_copy), std::move(value));
  }
  return out;
}

Result<Json> FromArray(od::array arr, size_t depth_left) {
  Json out = Json::Array();
  for (auto item_result : arr) {
    od::value item;
    if (auto e = item_result.get(item)) return ParseError(e);
    ASSIGN_OR_RETURN(Json value, FromValue(item, depth_left));
    out.items().push_back(std::move(value));
  }
  return out;
}

// `depth_left` is how many more levels of arrays and objects may open at `v`.
Result<Json> FromValue(od::value v, size_t depth_left) {
  od::json_type type;
  if (auto e = v.type().get(type)) return ParseError(e);
  switch (type) {
    case od::json_type::object: {
      // Checked before the container opens, so recursion stops at the limit: with max_depth 1,
      // "[[1]]" gives the outer array 1 and the inner one 0, which fails here.
      if (depth_left == 0) return TooDeep();
      od::object obj;
      if (auto e = v.get_object().get(obj)) return ParseError(e);
      return FromObject(obj, depth_left - 1);
    }
    case od::json_type::array: {
      if (depth_left == 0) return TooDeep();
      od::array arr;
      if (auto e = v.get_array().get(arr)) return ParseError(e);
      return FromArray(arr, depth_left - 1);
    }
    case od::json_type::number: {
      std::string_view token = TrimRight(v.raw_json_token());
      // simdjson tells the type from the first character and leaves the raw token unchecked, so
      // text like "01" has to be refused here.
      if (!IsJsonNumberText(token)) {
        return JsonSyntaxError(fmt::format("invalid JSON: bad number {}", token));
      }
      return Json::Number(std::string(token));
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return ParseError(e);
      return Json::String(std::string(s));
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return ParseError(e);
      return Json::Bool(b);
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return ParseError(e);
      // A token that merely starts with n can reach this case, so a false answer has to become an
      // error and not a null node.
      if (!is_null) return ParseError(simdjson::N_ATOM_ERROR);
      return Json();
    }
  }
  return ParseError(simdjson::INCORRECT_TYPE);
}

}  // namespace

Json Json::Bool(bool v) {
  Json j;
  j.kind_ = Kind::kBool;
  j.bool_ = v;
  return j;
}

// The text is not checked here. Write passes it to JsonWriter::Raw, which puts null in place of
// text that is not valid JSON.
Json Json::Number(std::string text) {
  Json j;
  j.kind_ = Kind::kNumber;
  j.text_ = std::move(text);
  return j;
}

Json Json::Int(int64_t v) { return Number(std::to_string(v)); }

Json Json::String(std::string v) {
  Json j;
  j.kind_ = Kind::kString;
  j.text_ = std::move(v);
  return j;
}

Json Json::Array(std::vector<Json> items) {
  Json j;
  j.kind_ = Kind::kArray;
  j.items_ = std::move(items);
  return j;
}

Json Json::Object(std::vector<Member> members) {
  Json j;
  j.kind_ = Kind::kObject;
  j.members_ = std::move(members);
  return j;
}

// Searches from the back so that the last of several equal keys wins. The cost grows with the
// number of members.
const Json* Json::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Json* Json::Find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->Find(key));
}

std::string Json::StringAt(std::string_view key, std::string_view fallback) const {
  const Json* v = Find(key);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->text();
}

Json& Json::Set(std::string key, Json value) {
  if (kind_ != Kind::kObject) *this = Object();
  if (Json* existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

Json& Json::ObjectAt(std::string key) {
  Json* existing = Find(key);
  if (existing != nullptr && existing->is_object()) return *existing;
  // On a non-object Find returned null, and Set then does the conversion. A member of another kind
  // is overwritten in its old position.
  return Set(std::move(key), Object());
}

bool Json::Erase(std::string_view key) {
  if (kind_ != Kind::kObject) return false;
  size_t before = members_.size();
  // Removes all duplicates at once, since dropping just the last would let Find return an earlier
  // one.
  std::erase_if(members_, [&](const Member& m) { return m.first == key; });
  return members_.size() != before;
}

void Json::Write(JsonWriter& w) const {
  switch (kind_) {
    case Kind::kNull:
      w.Null();
      break;
    case Kind::kBool:
      w.Bool(bool_);
      break;
    case Kind::kNumber:
      w.Raw(text_);
      break;
    case Kind::kString:
      w.String(text_);
      break;
    case Kind::kArray:
      w.BeginArray();
      for (const Json& item : items_) item.Write(w);
      w.EndArray();
      break;
    case Kind::kObject:
      w.BeginObject();
      for (const Member& m : members_) {
        w.Key(m.first);
        m.second.Write(w);
      }
      w.EndObject();
      break;
  }
}

std::string Json::Encode() const {
  std::string out;
  JsonWriter w(&out);
  Write(w);
  return out;
}

// Compares representation, not meaning: member order counts, and the numbers 1.0 and 1 differ
// because their texts do.
bool operator==(const Json& a, const Json& b) {
  return a.kind_ == b.kind_ && a.bool_ == b.bool_ && a.text_ == b.text_ && a.items_ == b.items_ &&
         a.members_ == b.members_;
}

Result<Json> ParseJson(std::string_view text, size_t max_depth) {
  // Wrapping the text in an array lets one code path handle top-level scalars, and a text with
  // anything after its first value then fails as an unterminated or over-long array.
  std::string wrapped;
  wrapped.reserve(text.size() + 2);
  wrapped.push_back('[');
  wrapped.append(text);
  wrapped.push_back(']');
  // simdjson may read a little past the end of its input, so it needs this padded copy.
  simdjson::padded_string padded(wrapped);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return ParseError(e);
  od::array arr;
  if (auto e = doc.get_array().get(arr)) return ParseError(e);
  std::vector<Json> values;
  for (auto item_result : arr) {
    od::value item;
    if (auto e = item_result.get(item)) return ParseError(e);
    // The wrapping array does not count as a level, so the full max_depth is passed on.
    ASSIGN_OR_RETURN(Json value, FromValue(item, max_depth));
    values.push_back(std::move(value));
  }
  // A location inside the text means tokens follow the wrapping array.
  if (!JsonDocumentAtEnd(doc)) return JsonSyntaxError("invalid JSON: trailing content");
  if (values.size() != 1) {
    return JsonSyntaxError(values.empty() ? "invalid JSON: empty input"
                                          : "invalid JSON: more than one value");
  }
  return std::move(values.front());
}

}  // namespace base
