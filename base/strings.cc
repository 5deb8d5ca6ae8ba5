#include "base/strings.h"

namespace base {

std::string_view Trim(std::string_view s, std::string_view chars) {
  const size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\r\v\f"); }

}  // namespace base
