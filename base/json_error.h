// File: json_error.h
//
// The typed failure of JSON decoding: a text that is not well-formed JSON (syntax) or a value
// of another type than the decoder expects (type). Decoders attach it so that callers can tell
// a malformed answer from other failures however deeply the error is wrapped.
//
//   if (!parsed) return JsonSyntaxError("decode page: unexpected end of input");
//   if (As<JsonError>(err)) { ... "invalid-json" ... }
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace base {

struct JsonError final : ErrorDetail {
  enum class Kind { kSyntax, kType };
  explicit JsonError(Kind k) : kind(k) {}
  Kind kind;
};

inline Error JsonSyntaxError(std::string message) {
  return Error::New(Code::kInvalidArgument, std::move(message),
                    std::make_shared<JsonError>(JsonError::Kind::kSyntax));
}
inline Error JsonTypeError(std::string message) {
  return Error::New(Code::kInvalidArgument, std::move(message),
                    std::make_shared<JsonError>(JsonError::Kind::kType));
}
inline bool IsJsonError(const Error& err) { return As<JsonError>(err) != nullptr; }

}  // namespace base
