/*
 * Reads simdjson On-Demand values as exact text, as optional members, or just to check and drop
 * them, and reports failures as `JsonError`. A value's type is looked at first, because reading
 * the value itself moves the document forward. Number text is checked here by hand where simdjson
 * would accept too much. Outputs are assigned last, so a failed read leaves them as they were.
 */
#include "base/json_decode.h"

#include <fmt/format.h>

#include <utility>

#include "base/result.h"

namespace base {

namespace od = simdjson::ondemand;

namespace {

// Strips JSON's four white space characters and no others. A raw token from simdjson runs on to
// the next token, so the value in `42 }` arrives as "42 " and would fail a grammar check
// untrimmed.
std::string_view TrimJsonSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// -?(0|[1-9][0-9]*): the integers of the JSON number grammar, without fraction or exponent.
bool IsJsonInteger(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  // The sign is already gone here, so "-" is refused as empty and "-0" passes, while "007" fails
  // for its leading zero.
  if (s.empty() || (s.front() == '0' && s.size() > 1)) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error TooDeep() { return JsonSyntaxError("nested too deeply"); }

Error TypeError(std::string_view expected) {
  return JsonTypeError(fmt::format("expected {}", expected));
}

}  // namespace

Error JsonDecodeError(simdjson::error_code code, std::string_view context) {
  std::string msg = context.empty() ? std::string(simdjson::error_message(code))
                                    : fmt::format("{}: {}", context, simdjson::error_message(code));
  switch (code) {
    case simdjson::INCORRECT_TYPE:
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
      return JsonTypeError(std::move(msg));
    default:
      return JsonSyntaxError(std::move(msg));
  }
}

// A cursor moves over sign, integer part, fraction and exponent in turn, and the text passes only
// if the cursor ends after its last character. In "01" the zero branch takes one character and
// nothing matches the "1", so 1 of 2 characters is refused. "1." fails because `digits` must
// advance at least once.
bool IsJsonNumberText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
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

// The depth left falls by one for each container entered, which also bounds the recursion. With a
// limit of 2, [[[1]]] enters at 2 and 1 and is refused at 0; scalars need no depth.
Error SkipJsonValue(od::value& v, size_t max_depth) {
  od::json_type type;
  if (auto e = v.type().get(type)) return JsonDecodeError(e);
  switch (type) {
    case od::json_type::object: {
      if (max_depth == 0) return TooDeep();
      od::object obj;
      if (auto e = v.get_object().get(obj)) return JsonDecodeError(e);
      for (auto field_result : obj) {
        od::field field;
        if (auto e = std::move(field_result).get(field)) return JsonDecodeError(e);
        std::string_view key;
        // Unescaping the key is what checks its escapes; the resulting text is not used.
        if (auto e = field.unescaped_key().get(key)) return JsonDecodeError(e);
        od::value member = field.value();
        RETURN_IF_ERROR(SkipJsonValue(member, max_depth - 1));
      }
      return {};
    }
    case od::json_type::array: {
      if (max_depth == 0) return TooDeep();
      od::array arr;
      if (auto e = v.get_array().get(arr)) return JsonDecodeError(e);
      for (auto item_result : arr) {
        od::value item;
        if (auto e = item_result.get(item)) return JsonDecodeError(e);
        RETURN_IF_ERROR(SkipJsonValue(item, max_depth - 1));
      }
      return {};
    }
    case od::json_type::string: {
      std::string_view unused;
      if (auto e = v.get_string().get(unused)) return JsonDecodeError(e);
      return {};
    }
    case od::json_type::number:
      // Checks the token's text without converting it, so a well-formed number too large for 64
      // bits still passes.
      if (!IsJsonNumberText(TrimJsonSpace(v.raw_json_token()))) {
        return JsonSyntaxError("malformed number");
      }
      return {};
    case od::json_type::boolean: {
      bool unused = false;
      if (auto e = v.get_bool().get(unused)) return JsonDecodeError(e);
      return {};
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return JsonDecodeError(e);
      if (!is_null) return JsonSyntaxError("malformed null");
      return {};
    }
  }
  return JsonDecodeError(simdjson::INCORRECT_TYPE);
}

bool IsJsonNull(od::value& v) {
  od::json_type type;
  // Asking for the type does not consume the value, so after a false answer the caller can still
  // read it as something else.
  if (v.type().get(type) != simdjson::SUCCESS || type != od::json_type::null) return false;
  bool is_null = false;
  return v.is_null().get(is_null) == simdjson::SUCCESS && is_null;
}

Error ReadJsonRaw(od::value& v, std::string* out) {
  od::json_type type;
  if (auto e = v.type().get(type)) return JsonDecodeError(e);
  std::string_view raw;
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return JsonDecodeError(e);
      if (auto e = obj.raw_json().get(raw)) return JsonDecodeError(e);
      break;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return JsonDecodeError(e);
      if (auto e = arr.raw_json().get(raw)) return JsonDecodeError(e);
      break;
    }
    case od::json_type::string: {
      // Check the string's escapes, then keep its token as written.
      raw = v.raw_json_token();
      std::string_view unused;
      if (auto e = v.get_string().get(unused)) return JsonDecodeError(e);
      break;
    }
    case od::json_type::number: {
      raw = v.raw_json_token();
      // Asking for the number's type instead of its value lets an integer wider than 64 bits
      // through, which `get_int64` would refuse.
      od::number_type unused;
      if (auto e = v.get_number_type().get(unused)) return JsonDecodeError(e);
      break;
    }
    case od::json_type::boolean: {
      raw = v.raw_json_token();
      bool unused = false;
      if (auto e = v.get_bool().get(unused)) return JsonDecodeError(e);
      break;
    }
    case od::json_type::null: {
      raw = "null";
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return JsonDecodeError(e);
      break;
    }
  }
  *out = std::string(TrimJsonSpace(raw));
  return {};
}

Error ReadJsonOptionalString(od::value& v, std::string* out) {
  if (IsJsonNull(v)) return {};
  // The unescaped text is a view into the parser's buffer, so it is copied into `*out`.
  std::string_view s;
  if (auto e = v.get_string().get(s)) return JsonDecodeError(e);
  *out = std::string(s);
  return {};
}

Error ReadJsonOptionalInt64(od::value& v, std::optional<int64_t>* out) {
  if (IsJsonNull(v)) return {};
  od::json_type type;
  if (auto e = v.type().get(type)) return JsonDecodeError(e);
  if (type != od::json_type::number) return TypeError("an integer");
  // simdjson reads the integer part of "1.5" or "1e2" as a whole; the grammar check refuses
  // both before it is asked.
  if (!IsJsonInteger(TrimJsonSpace(v.raw_json_token()))) return TypeError("an integer");
  int64_t n = 0;
  // The text is known to be an integer by now, so what can still fail is its range, as with
  // 9223372036854775808.
  if (auto e = v.get_int64().get(n)) return JsonDecodeError(e);
  *out = n;
  return {};
}

Error ReadJsonOptionalBool(od::value& v, std::optional<bool>* out) {
  if (IsJsonNull(v)) return {};
  bool b = false;
  if (auto e = v.get_bool().get(b)) return JsonDecodeError(e);
  *out = b;
  return {};
}

}  // namespace base
