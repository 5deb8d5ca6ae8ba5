/*
 * Sends the content type and status first, then encodes into a string and writes it in one piece,
 * so a value that fails to encode never leaves half a body behind.
 */
#include "pkg/plugin/json_response.h"

#include <string>

#include "pkg/plugin/app.h"

namespace plugin {
namespace {

void WriteJSONHeader(ResponseWriter& w, int status) {
  sdk::httpadapter::SetHeader(w.Header(), "Content-Type", "application/json");
  w.WriteHeader(status);
}

}  // namespace

void writeJSON(ResponseWriter& w, base::FunctionRef<void(base::JsonWriter&)> encode, int status) {
  WriteJSONHeader(w, status);
  std::string body;
  base::JsonWriter j(&body);
  encode(j);
  if (!j.ok()) {
    pluginLogger().Error(
        "Failed to encode JSON response", "error",
        base::Error::New(base::Code::kInvalidArgument, "json: unsupported value: NaN or Inf"));
    return;
  }
  body.push_back('\n');
  w.Write(body);
}

void writeError(ResponseWriter& w, std::string_view message, int status) {
  WriteJSONHeader(w, status);
  std::string body;
  base::JsonWriter j(&body);
  // The envelope holds one string and no number, so the NaN or infinity that writeJSON checks for
  // cannot arise.
  j.BeginObject();
  j.Key("error");
  j.String(message);
  j.EndObject();
  body.push_back('\n');
  w.Write(body);
}

}  // namespace plugin
