// Small text helpers shared across the tree.
//
//   base::TrimSpace(" \tBearer x\r\n");  // "Bearer x"
//   base::Trim(" a\n", " \t");           // "a\n"
#pragma once

#include <string_view>

namespace base {

// `s` without the bytes of `chars` at either end.
std::string_view Trim(std::string_view s, std::string_view chars);

// `s` without ASCII white space (space, tab, newline, carriage return, vertical tab, form
// feed) at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
