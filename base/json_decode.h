// File: json_decode.h
//
// Small helpers shared by the simdjson On-Demand decoders.
//
//   simdjson::ondemand::document doc = parser.iterate(padded);
//   ... read the top-level value ...
//   if (!JsonDocumentAtEnd(doc)) return JsonSyntaxError("trailing content");
#pragma once

#include <simdjson.h>

namespace base {

// True once the whole document has been consumed: anything after the top-level value (a second
// value, stray brackets) is not part of a well-formed answer, and On-Demand would otherwise
// ignore it.
inline bool JsonDocumentAtEnd(simdjson::ondemand::document& doc) {
  const char* rest = nullptr;
  return doc.current_location().get(rest) != simdjson::SUCCESS;
}

}  // namespace base
