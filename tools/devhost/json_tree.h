// A small editable JSON tree for the host emulator's fakes: objects keep their member order and
// numbers keep their exact text, so a stored object edited by a fake (metadata set, status
// replaced) is written back unchanged everywhere else.
//
//   ASSIGN_OR_RETURN(Json obj, ParseJson(body));
//   obj.Set("metadata", Json::Object()).Set("name", Json::String("a"));
//   std::string text = obj.Encode();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace devhost {

class Json {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Json>;

  Json() = default;  // null
  static Json Bool(bool v);
  // `text` must be a valid JSON number; it is written back as it stands.
  static Json Number(std::string text);
  static Json Int(int64_t v);
  static Json String(std::string v);
  static Json Array(std::vector<Json> items = {});
  static Json Object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_bool() const { return kind_ == Kind::kBool; }

  // The string's value, or a number's exact text; empty for other kinds.
  const std::string& text() const { return text_; }
  bool bool_value() const { return bool_; }
  std::vector<Json>& items() { return items_; }
  const std::vector<Json>& items() const { return items_; }
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

  // The member named `key` of an object (the last one when repeated), or null.
  const Json* Find(std::string_view key) const;
  Json* Find(std::string_view key);
  // The text of a string member, or `fallback` when it is absent or not a string.
  std::string StringAt(std::string_view key, std::string_view fallback = {}) const;
  // References into an object's members stay valid until a member is added to or erased from
  // that same object.
  //
  // Replaces the member in place or appends it; turns a non-object into an empty object first.
  // Returns the stored value.
  Json& Set(std::string key, Json value);
  // The object member `key`, created as an empty object when absent or not an object.
  Json& ObjectAt(std::string key);
  bool Erase(std::string_view key);

  void Write(base::JsonWriter& w) const;
  std::string Encode() const;

  friend bool operator==(const Json& a, const Json& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Json> items_;
  std::vector<Member> members_;
};

// Parses one JSON text (trailing white space allowed, nothing else). Errors name the problem.
base::Result<Json> ParseJson(std::string_view text);

}  // namespace devhost
