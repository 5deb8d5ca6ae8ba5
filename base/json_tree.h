// File: json_tree.h
//
// A small editable JSON tree: objects keep their member order and numbers keep their exact
// text, so an object read from an upstream, edited (a member set, another removed) and written
// back is unchanged everywhere else, numbers past 64 bits and "1.50" included. No library's
// DOM keeps numbers as exact text while being edited; this tree is filled from simdjson.
//
//   ASSIGN_OR_RETURN(Json obj, ParseJson(body));
//   obj.ObjectAt("metadata").Set("name", Json::String("a"));
//   obj.Find("metadata")->Erase("managedFields");
//   std::string text = obj.Encode();
//
// Parse failures carry a `JsonError` detail, so they classify as malformed JSON however deeply
// they are wrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace base {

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
  // Removes every member named `key`; false when there was none.
  bool Erase(std::string_view key);

  void Write(JsonWriter& w) const;
  std::string Encode() const;

  friend bool operator==(const Json& a, const Json& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Json> items_;
  std::vector<Member> members_;
};

// How deeply `ParseJson` lets arrays and objects nest by default: far beyond any object the
// backend reads, and shallow enough that the recursive fill stays small on any thread's stack.
inline constexpr size_t kJsonTreeMaxDepth = 256;

// Parses one JSON text (white space around it allowed, nothing else). Arrays and objects may
// nest `max_depth` levels (a top-level object is level 1); deeper input is an error, never a
// deep recursion. Errors name the problem and carry a `JsonError` detail.
Result<Json> ParseJson(std::string_view text, size_t max_depth = kJsonTreeMaxDepth);

}  // namespace base
