/*
 * Walks the arguments from left to right, splits each into a name and an optional value, and looks
 * the name up in one table that also supplies the usage text. A table entry holds a pointer to the
 * Flags member it sets, so parsing needs no branch per flag. The first refusal or help request
 * ends the walk with an exit code and a message in the result; nothing is printed here.
 */
#include "pkg/main/flags.h"
#include "base/quote.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace pkgmain {
namespace {

struct FlagSpec {
  std::string_view name;
  std::string_view usage;
  bool Flags::*field;
};

// In name order, as the usage lists them.
constexpr std::array<FlagSpec, 3> kFlags = {{
    {"buildinfo", "print build info and exit", &Flags::buildinfo},
    {"standalone", "should this run standalone", &Flags::standalone},
    {"version", "print version and exit", &Flags::version},
}};

// The match is exact, so "yes", "tRUE" and an empty value give nullopt, which ParseFlags turns
// into a refusal.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::string FlagUsage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagSpec& f : kFlags) out += fmt::format("  -{}\n    \t{}\n", f.name, f.usage);
  return out;
}

FlagParse ParseFlags(const std::vector<std::string>& args, std::string_view program) {
  FlagParse result;
  auto fail = [&](const std::string& message) {
    result.exit_code = 2;
    result.message = message + "\n" + FlagUsage(program);
    return result;
  };
  for (const std::string& arg : args) {
    // The first argument that is not a flag ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view body(arg);
    body.remove_prefix(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--"
    }
    // The body cannot be empty here: a single-dash argument has at least two characters, and a
    // bare "--" has already left the loop. "---version" arrives as "-version" and is refused.
    if (body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);
    std::string_view name = body;
    // Unset and empty differ: "-version" leaves this unset and switches the flag on, while
    // "-version=" holds an empty value that ParseBool rejects.
    std::optional<std::string_view> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagSpec* spec = nullptr;
    for (const FlagSpec& f : kFlags) {
      if (f.name == name) spec = &f;
    }
    if (spec == nullptr) {
      // Reached only when the table has no such name; a value is ignored, so "-help=false" still
      // yields the usage.
      if (name == "help" || name == "h") {
        result.exit_code = 0;
        result.message = FlagUsage(program);
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    bool on = true;
    if (value) {
      std::optional<bool> parsed = ParseBool(*value);
      if (!parsed) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                base::GoQuote(*value), name));
      }
      on = *parsed;
    }
    result.flags.*(spec->field) = on;
  }
  return result;
}

}  // namespace pkgmain
