// File: json_writer.h
//
// A streaming JSON writer whose output matches, byte for byte, what the host's clients expect:
// members in the order they are written, compact, "<" ">" "&" escaped as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and doubles in their shortest
// round-trip form (exponent form below 1e-6 and from 1e21 on, as "1e-7" / "1e+21").
//
//   std::string out;
//   JsonWriter w(&out);
//   w.BeginObject();
//   w.Key("status"); w.String("ok");
//   w.Key("count");  w.Int(3);
//   w.EndObject();                     // out == {"status":"ok","count":3}
//
// Members that are left out when empty (a text, 0, false, an empty map) are written in one
// call each, so a record's encoder reads as its list of keys:
//
//   w.StringMember("name", name);               // always
//   w.StringMemberOmitEmpty("completedAt", at);  // left out when empty
//   w.IntMemberOmitZero("upstreamStatus", status);
//   w.StringMapMemberOmitEmpty("annotations", annotations);  // keys in byte order
//
// Commas are placed automatically. A value that JSON cannot hold (NaN, an infinity) marks the
// writer failed (`ok()` false); the caller decides what to do with the partial text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string* out, std::string_view s);
// Appends the shortest round-trip text of `v`; returns false (appending nothing) for NaN or
// an infinity.
bool AppendJsonDouble(std::string* out, double v);
// Appends `raw` without insignificant white space, escaping as strings are escaped. Returns
// false when `raw` is not one well-formed JSON value (nothing usable is appended then).
bool AppendCompactJson(std::string* out, std::string_view raw);

class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Inserts an already encoded JSON value, compacted.
  void Raw(std::string_view json);

  // A key and its value.
  void StringMember(std::string_view key, std::string_view v);
  void IntMember(std::string_view key, int64_t v);
  void BoolMember(std::string_view key, bool v);
  // The same, writing nothing when the value is empty, 0 or false.
  void StringMemberOmitEmpty(std::string_view key, std::string_view v);
  void IntMemberOmitZero(std::string_view key, int64_t v);
  void BoolMemberOmitFalse(std::string_view key, bool v);
  // An object of string values with its keys in byte order; nothing when the map is empty.
  void StringMapMemberOmitEmpty(std::string_view key, const std::map<std::string, std::string>& m);

  bool ok() const { return ok_; }

 private:
  void BeforeValue();
  std::string* out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace base
