/*
 * Converts between JSON text and the editable Json tree. ParseJson walks the input once with
 * simdjson's On-Demand parser, and FromValue, FromObject and FromArray call one another to copy it
 * into nodes that own their strings. That parser reads forward and checks values as they are
 * reached, so each value is consumed before its container moves on. Encode runs Write over the
 * tree, which sends numbers out as their stored text.
 */
#include "tools/devhost/json_tree.h"

#include <simdjson.h>

#include <cctype>

#include "base/json_decode.h"

namespace devhost {
namespace {

namespace od = simdjson::ondemand;

base::Error JsonError(simdjson::error_code code) {
  return base::Errorf(base::Code::kInvalidArgument, "invalid JSON: {}",
                      simdjson::error_message(code));
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  // A leading zero must stand alone: for "01" the zero is taken, i stays at 1 and the final
  // comparison with size 2 fails. "-" fails earlier because no digit follows the sign.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

base::Result<Json> FromValue(od::value v);

// Appends members as they come, repeated keys included; Find settles which one counts.
base::Result<Json> FromObject(od::object obj) {
  Json out = Json::Object();
  for (auto field_result : obj) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return JsonError(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return JsonError(e);
    // The key view points into the parser's buffer, while the tree outlives the parser, so the
    // name is copied.
    std::string key_copy(key);
    ASSIGN_OR_RETURN(Json value, FromValue(field.value()));
    out.members().emplace_back(std::move(key_copy), std::move(value));
  }
  return out;
}

base::Result<Json> FromArray(od::array arr) {
  Json out = Json::Array();
  for (auto item_result : arr) {
    od::value item;
    if (auto e = item_result.get(item)) return JsonError(e);
    ASSIGN_OR_RETURN(Json value, FromValue(item));
    out.items().push_back(std::move(value));
  }
  return out;
}

base::Result<Json> FromValue(od::value v) {
  od::json_type type;
  if (auto e = v.type().get(type)) return JsonError(e);
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return JsonError(e);
      return FromObject(obj);
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return JsonError(e);
      return FromArray(arr);
    }
    case od::json_type::number: {
      // The raw token may carry the white space that follows the number, which the grammar check
      // would reject. The text is kept instead of a double so that 1.50 or a 23-digit integer
      // survives unchanged.
      std::string_view token = TrimRight(v.raw_json_token());
      if (!IsJsonNumber(token)) {
        return base::Errorf(base::Code::kInvalidArgument, "invalid JSON: bad number {}", token);
      }
      return Json::Number(std::string(token));
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return JsonError(e);
      return Json::String(std::string(s));
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return JsonError(e);
      return Json::Bool(b);
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return JsonError(e);
      // The type is judged from the first character, so text that starts like null but is
      // something else has to be refused here.
      if (!is_null) return JsonError(simdjson::N_ATOM_ERROR);
      return Json();
    }
  }
  // Catches a type outside the cases above, so the function can't end without a result.
  return JsonError(simdjson::INCORRECT_TYPE);
}

}  // namespace

Json Json::Bool(bool v) {
  Json j;
  j.kind_ = Kind::kBool;
  j.bool_ = v;
  return j;
}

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

const Json* Json::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  // Searching from the back makes the last duplicate win: for {"a":1,"a":2} the result is 2.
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

// With repeated keys the one Find returns is replaced and the earlier ones stay. A scalar or array
// loses its old content when it becomes an object.
Json& Json::Set(std::string key, Json value) {
  if (kind_ != Kind::kObject) *this = Object();
  if (Json* existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

// Relies on Set for a missing member and for a member of another kind, whose value is discarded.
Json& Json::ObjectAt(std::string key) {
  Json* existing = Find(key);
  if (existing != nullptr && existing->is_object()) return *existing;
  return Set(std::move(key), Object());
}

bool Json::Erase(std::string_view key) {
  if (kind_ != Kind::kObject) return false;
  size_t before = members_.size();
  // Removes the duplicates too; dropping just the last would bring an earlier value back into
  // Find.
  std::erase_if(members_, [&](const Member& m) { return m.first == key; });
  return members_.size() != before;
}

void Json::Write(base::JsonWriter& w) const {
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
  base::JsonWriter w(&out);
  Write(w);
  return out;
}

// Compares structure and text, not meaning: member order counts, and 1.0 differs from 1 because
// number text is compared.
bool operator==(const Json& a, const Json& b) {
  return a.kind_ == b.kind_ && a.bool_ == b.bool_ && a.text_ == b.text_ && a.items_ == b.items_ &&
         a.members_ == b.members_;
}

base::Result<Json> ParseJson(std::string_view text) {
  // Wrapping the text in an array lets one code path handle top-level scalars, and a text with
  // anything after its first value then fails as an unterminated or over-long array.
  std::string wrapped;
  // The two extra bytes are for the brackets.
  wrapped.reserve(text.size() + 2);
  wrapped.push_back('[');
  wrapped.append(text);
  wrapped.push_back(']');
  simdjson::padded_string padded(wrapped);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return JsonError(e);
  od::array arr;
  if (auto e = doc.get_array().get(arr)) return JsonError(e);
  // Collects the values of the wrapping array: "" becomes [] with none and "1,2" becomes [1,2]
  // with two, both refused by the count below. "{}]" becomes [{}]], whose last bracket is left
  // over after the array closes.
  std::vector<Json> values;
  for (auto item_result : arr) {
    od::value item;
    if (auto e = item_result.get(item)) return JsonError(e);
    ASSIGN_OR_RETURN(Json value, FromValue(item));
    values.push_back(std::move(value));
  }
  // A location inside the text means tokens follow the wrapping array.
  if (!base::JsonDocumentAtEnd(doc)) {
    return base::Error::New(base::Code::kInvalidArgument, "invalid JSON: trailing content");
  }
  if (values.size() != 1) {
    return base::Error::New(
        base::Code::kInvalidArgument,
        values.empty() ? "invalid JSON: empty input" : "invalid JSON: more than one value");
  }
  return std::move(values.front());
}

}  // namespace devhost
