// File: json_decode.h
//
// Small helpers shared by the simdjson On-Demand decoders.
//
//   simdjson::ondemand::document doc = parser.iterate(padded);
//   ... read the top-level value ...
//   if (!JsonDocumentAtEnd(doc)) return JsonSyntaxError("trailing content");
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
#include <optional>

namespace base {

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

}  // namespace base
