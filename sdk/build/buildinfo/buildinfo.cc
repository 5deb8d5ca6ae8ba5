/*
 * Turns the JSON text compiled into the executable into an Info and prints it in a normalized
 * form. RunInfoMode hands the compiled text to InfoModeOutput, which parses it with ParseInfo and
 * then either takes the version alone or writes the record again through MarshalInfo. Each stage
 * returns its error to the caller, so nothing reaches standard output unless the whole text was
 * built.
 */
#include "sdk/build/buildinfo/buildinfo.h"

#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_decode.h"
#include "base/json_writer.h"
#include "base/posix.h"

#ifndef STRIDEWELL_BUILD_INFO_JSON
#define STRIDEWELL_BUILD_INFO_JSON ""
#endif

namespace sdk::buildinfo {

std::string_view BuildInfoJSON() { return STRIDEWELL_BUILD_INFO_JSON; }

namespace {

base::Error JsonError(std::string_view what, simdjson::error_code code) {
  return base::JsonDecodeError(code, what);
}

}  // namespace

base::Result<Info> ParseInfo(std::string_view json) {
  // Caught before the parser runs, so that unset build info gets its own kNotFound error instead
  // of a JSON syntax error.
  if (json.empty()) {
    return base::Error::New(base::Code::kNotFound, "build info was not set when this was compiled");
  }
  // The whole text is checked (the DOM parser refuses trailing content).
  simdjson::dom::parser parser;
  // Elements and string views point into memory owned by `parser`, so it must outlive them; the
  // texts are copied into std::string for the same reason.
  simdjson::dom::element root;
  if (auto err = parser.parse(json.data(), json.size()).get(root)) {
    return JsonError("build info", err);
  }
  simdjson::dom::object obj;
  if (auto err = root.get_object().get(obj)) return JsonError("build info", err);
  Info info;
  // Absent keys keep the defaults of Info, and when a key is repeated the last one wins.
  for (auto [key, value] : obj) {
    if (key == "time") {
      if (auto err = value.get_int64().get(info.time)) return JsonError("build info time", err);
    } else if (key == "pluginID" || key == "version") {
      std::string_view v;
      if (auto err = value.get_string().get(v)) {
        return JsonError(fmt::format("build info {}", key), err);
      }
      (key == "pluginID" ? info.plugin_id : info.version) = std::string(v);
    }
  }
  return info;
}

base::Result<Info> GetBuildInfo() { return ParseInfo(BuildInfoJSON()); }

base::Result<std::string> MarshalInfo(const Info& info) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  // Zero stands for "not set", so a time of exactly 0 is dropped.
  if (info.time != 0) {
    w.Key("time");
    w.Int(info.time);
  }
  if (!info.plugin_id.empty()) {
    w.Key("pluginID");
    w.String(info.plugin_id);
  }
  if (!info.version.empty()) {
    w.Key("version");
    w.String(info.version);
  }
  w.EndObject();
  if (!w.ok()) return base::Error::New(base::Code::kInternal, "unencodable value");
  return out;
}

base::Result<std::string> InfoModeOutput(std::string_view json, bool version_only) {
  base::Result<Info> info = ParseInfo(json);
  if (!info.ok()) return base::Errorf("get build info: {}", info.error());
  // Parsing has already checked the other keys, so a bad "time" fails this mode too. A missing
  // version prints just the newline.
  if (version_only) return info->version + "\n";
  base::Result<std::string> text = MarshalInfo(*info);
  if (!text.ok()) return base::Errorf("marshal build info: {}", text.error());
  return *text + "\n";
}

base::Error RunInfoMode(bool version_only) {
  ASSIGN_OR_RETURN(std::string out, InfoModeOutput(BuildInfoJSON(), version_only));
  return base::WriteAll(STDOUT_FILENO, out, "write build info");
}

}  // namespace sdk::buildinfo
