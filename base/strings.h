// Small text helpers shared across the tree.
//
//   base::TrimSpace(" \tBearer x\r\n");  // "Bearer x"
//   base::Trim(" a\n", " \t");           // "a\n"
//   base::BoundedText(std::string(5000, 'a'), 256);  // 256 "a", then "... (5000 bytes)"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// `s` without the bytes of `chars` at either end.
std::string_view Trim(std::string_view s, std::string_view chars);

// `s` without ASCII white space (space, tab, newline, carriage return, vertical tab, form
// feed) at either end.
std::string_view TrimSpace(std::string_view s);

// `s` when it has at most `max_bytes` bytes; else its first `max_bytes` bytes (fewer, so that
// no UTF-8 sequence is cut) and "... (<size> bytes)". For outside texts placed in messages.
std::string BoundedText(std::string_view s, size_t max_bytes);

}  // namespace base
