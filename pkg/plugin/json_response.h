// The JSON answers of every route: `writeJSON` for a success or a structured error body,
// `writeError` for the {"error": message} envelope. Both set "Content-Type"
// "application/json", send the status and end the body with a newline.
//
//   writeJSON(w, [&](base::JsonWriter& j) { j.BeginObject(); ...; j.EndObject(); }, 200);
//   writeJSON(w, record, 200);    // a type with EncodeJSON(base::JsonWriter&, const T&)
//   writeError(w, "rate-limited", 429);
#pragma once

#include <string_view>

#include "base/function_ref.h"
#include "base/json_writer.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

using sdk::httpadapter::ResponseWriter;

// Writes the value that `encode` produces. If it cannot be encoded (a NaN or an infinity),
// logs Error "Failed to encode JSON response" with "error"; the status has been sent then and
// no body is written.
void writeJSON(ResponseWriter& w, base::FunctionRef<void(base::JsonWriter&)> encode, int status);

template <class T>
requires requires(base::JsonWriter& j, const T& v) { EncodeJSON(j, v); }
void writeJSON(ResponseWriter& w, const T& value, int status) {
  writeJSON(
      w, [&](base::JsonWriter& j) { EncodeJSON(j, value); }, status);
}

// {"error":"<message>"} and a newline.
void writeError(ResponseWriter& w, std::string_view message, int status);

}  // namespace plugin
