// The command line of the process: three boolean flags parsed the way the host's toolchain
// parses flags ("-flag", "--flag", "-flag=value", "--" ends the flags, "-h" and "-help" ask for
// the usage), with the same messages and exit statuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pkgmain {

struct Flags {
  bool buildinfo = false;
  bool version = false;
  bool standalone = false;
};

struct FlagParse {
  Flags flags;
  // -1 to go on; otherwise the process ends with this status after printing `message` on
  // standard error (0 for help, 2 for a bad command line).
  int exit_code = -1;
  std::string message;
};

// Parses `args` (without the program name). `program` names the program in the usage text.
FlagParse ParseFlags(const std::vector<std::string>& args, std::string_view program);

// "Usage of <program>:" followed by one entry per flag in name order.
std::string FlagUsage(std::string_view program);

}  // namespace pkgmain
