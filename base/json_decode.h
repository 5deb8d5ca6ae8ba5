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
//
// A per-thread parser that never keeps buffers sized for the largest text it ever saw:
//
//   thread_local simdjson::ondemand::parser kept(kBound);
//   std::optional<simdjson::ondemand::parser> own;
//   simdjson::ondemand::parser& parser = BoundedParser(kept, kBound, text.size(), &own);
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <bit>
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

// `kept` (a long-lived parser, typically one per thread) when a text of `size` bytes is at most
// `bound`, grown in powers of two so that it reaches the size of its texts in a few steps and
// then parses without allocating; otherwise a fresh parser in `*own`, freed with it, so that an
// oversized text never leaves its buffers behind in `kept`. Give `kept` `bound` as its maximum
// capacity. Works for simdjson's On-Demand and DOM parsers.
template <class Parser>
Parser& BoundedParser(Parser& kept, size_t bound, size_t size, std::optional<Parser>* own) {
  if (size > bound) return own->emplace();
  if (kept.capacity() < size) {
    // On failure the parser allocates again when it parses, or reports the failure then.
    const simdjson::error_code grown = kept.allocate(std::min(std::bit_ceil(size), bound));
    static_cast<void>(grown);
  }
  return kept;
}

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
