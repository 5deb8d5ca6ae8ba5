// File: quote.h
//
// Quoting of outside input inside error and log texts, in the form the host's own tools print
// ("%q"): double quotes, \n \t \" \\ escapes, \xNN for bytes that are not valid UTF-8 and
// \uNNNN / \UNNNNNNNN for characters that are not printable.
//
// Outside text can be of any length, and an error text travels far (gRPC status messages, log
// lines, span statuses), so only a bounded prefix of it is quoted. A longer text is cut at a
// character boundary and marked after the closing quote with its full length:
//
//   fmt::format("server sent invalid plugin version {}", GoQuote("x\n"));  // ... "x\n"
//   GoQuote(std::string(5000, 'a'));  // the first 256 "a" in quotes, then "... (5000 bytes)"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// How many bytes of an outside text `GoQuote` quotes at most.
inline constexpr size_t kQuotedPrefixBytes = 256;

// `s` quoted; when it is longer than `max_bytes`, its first `max_bytes` bytes at most (never
// half a UTF-8 sequence) followed by `... (<size of s> bytes)`.
std::string GoQuote(std::string_view s, size_t max_bytes = kQuotedPrefixBytes);

}  // namespace base
