// File: json_decode.h
//
// Helpers shared by the simdjson On-Demand decoders: the one mapping of simdjson's error codes
// to our JSON error detail, the end-of-document check, and readers for a value's exact text
// and for optional members (absent or null both mean "not given").
//
//   simdjson::ondemand::document doc;
//   if (auto code = parser.iterate(padded).get(doc)) return JsonDecodeError(code, "decode page");
//   ... for each member:
//   if (key == "name") RETURN_IF_ERROR(ReadJsonOptionalString(value, &item.name));
//   if (key == "spec") RETURN_IF_ERROR(ReadJsonRaw(value, &item.spec));
//   ...
//   if (!JsonDocumentAtEnd(doc)) return JsonSyntaxError("decode page: trailing content");
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_error.h"

namespace base {

// The error of a failed simdjson call: a `JsonError` of kind type when the value was of
// another type or its number does not fit (INCORRECT_TYPE, NUMBER_ERROR, NUMBER_OUT_OF_RANGE), of
// kind syntax otherwise. The message is simdjson's, after "`context`: " when a context is given.
Error JsonDecodeError(simdjson::error_code code, std::string_view context = {});

// True once the whole document has been consumed: anything after the top-level value (a second
// value, stray brackets) is not part of a well-formed answer, and On-Demand would otherwise
// ignore it.
inline bool JsonDocumentAtEnd(simdjson::ondemand::document& doc) {
  const char* rest = nullptr;
  return doc.current_location().get(rest) != simdjson::SUCCESS;
}

// True when `v` is JSON null (and false on any failure to tell).
bool IsJsonNull(simdjson::ondemand::value& v);

// The value's exact text as it stands in the document, without the white space that follows
// it. The value is checked on the way (a string's escapes, a number's grammar, a nested
// container as far as simdjson's raw view reads it) and consumed.
Error ReadJsonRaw(simdjson::ondemand::value& v, std::string* out);

// Consumes a value that the decoder does not use, checking it on the way: every nested key and
// string, every number against the JSON grammar, the literals, and a nesting of at most
// `max_depth` arrays and objects (the value itself counts as one). On-Demand alone would step
// over a malformed member such as [1,] without a word.
Error SkipJsonValue(simdjson::ondemand::value& v, size_t max_depth = 256);

// Whether `s` is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumberText(std::string_view s);

// Optional members: a value of the expected type is stored; null leaves `*out` as it is; any
// other type is a `JsonError` of kind type.
Error ReadJsonOptionalString(simdjson::ondemand::value& v, std::string* out);
// Integers only: a fraction, an exponent or a value outside 64 bits is a type error.
Error ReadJsonOptionalInt64(simdjson::ondemand::value& v, std::optional<int64_t>* out);
Error ReadJsonOptionalBool(simdjson::ondemand::value& v, std::optional<bool>* out);

}  // namespace base
