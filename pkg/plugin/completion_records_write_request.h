// The body of a completion write: its fields and its strict decoder.
//
//   base::Result<completionWriteRequest> req = decodeCompletionWriteBody(r.body);
//   if (!req.ok()) writeError(w, req.error().Message(), 400);  // "invalid request body"
//
// The decoder is our own rather than simdjson because strings must reach validation byte for
// byte: simdjson refuses a document with any invalid UTF-8 before a member can be read, while a
// malformed "guideTitle" is to be answered "guideTitle contains invalid UTF-8". It reads one JSON
// object of at most `kCompletionWriteBodyLimit` bytes:
//   - white space between tokens is JSON's own (space, tab, line feed, carriage return); a
//     form feed, a no-break space or a byte-order mark is an error;
//   - the listed keys are matched exactly (after unescaping), the last of repeated keys wins,
//     unknown keys are ignored;
//   - text members must be strings and number members integers (no fraction or exponent,
//     within signed 64 bits); null counts as not given for every member;
//   - string bytes are kept as sent; an escaped lone surrogate ("\ud800") becomes its three-byte
//     encoding, which is not valid UTF-8, so that validation reports it like a raw bad byte;
//   - arrays and objects nest at most `kCompletionWriteMaxDepth` levels (the body is level 1);
//   - nothing but white space may follow the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace plugin {

inline constexpr size_t kCompletionWriteBodyLimit = 65536;
inline constexpr int kCompletionWriteMaxDepth = 64;

// The JSON object sent to the create route. A missing key leaves its field empty (or 0).
struct completionWriteRequest {
  std::string guide_source;
  std::string guide_id;
  std::string guide_title;
  std::string guide_category;
  std::string path_id;
  int64_t completion_percent = 0;
  std::string source;
  std::string completed_at;
  std::optional<int64_t> duration_ms;  // absent or null: not given
  std::string platform;
  std::string idempotency_key;
  std::string attempt_id;
  std::string attempt_started_at;

  friend bool operator==(const completionWriteRequest&, const completionWriteRequest&) = default;
};

// Decodes a whole body (at most `kCompletionWriteBodyLimit` bytes). Every failure is the one
// error "invalid request body"; the detail is not kept.
base::Result<completionWriteRequest> decodeCompletionWriteBody(std::string_view body);

}  // namespace plugin
