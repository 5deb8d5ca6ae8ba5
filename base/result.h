// File: result.h
//
// `Result<T>` holds either a value or a failed `Error`.
//
//   Result<int> ParsePort(std::string_view s);
//   ASSIGN_OR_RETURN(int port, ParsePort(text));   // returns the error from the caller
//   RETURN_IF_ERROR(Validate(port));
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {   // NOLINT(google-explicit-constructor)
    assert(!std::get<Error>(v_).ok() && "Result built from an empty error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The failure; the empty error when this holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const& {
    if (ok()) return value();
    return fallback;
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

#define STRIDEWELL_CONCAT_INNER(a, b) a##b
#define STRIDEWELL_CONCAT(a, b) STRIDEWELL_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                          \
  do {                                                 \
    ::base::Error _stridewell_err = (expr);            \
    if (!_stridewell_err.ok()) return _stridewell_err; \
  } while (0)

// `lhs` is a declaration or an lvalue, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.error();          \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)

#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(STRIDEWELL_CONCAT(_stridewell_res_, __LINE__), lhs, expr)
