// The host's user-agent text: "Norvale/<version> (<os>; <arch>)".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace sdk::useragent {

class UserAgent {
 public:
  // Fails with "invalid user agent format" unless the whole text matches the grammar.
  static base::Result<UserAgent> Parse(std::string_view text);
  const std::string& NorvaleVersion() const { return norvale_version_; }
  const std::string& OS() const { return os_; }
  const std::string& Arch() const { return arch_; }
  std::string String() const;

 private:
  std::string norvale_version_;
  std::string os_;
  std::string arch_;
};

}  // namespace sdk::useragent
