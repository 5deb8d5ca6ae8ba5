// File: quote.h
//
// Quoting of outside input inside error and log texts, in the form the host's own tools print
// ("%q"): double quotes, \n \t \" \\ escapes, \xNN for bytes that are not valid UTF-8 and
// \uNNNN / \UNNNNNNNN for characters that are not printable.
//
//   fmt::format("server sent invalid plugin version {}", GoQuote("x\n"));  // ... "x\n"
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string GoQuote(std::string_view s);

}  // namespace base
