// Content-type sniffing for responses whose handler set no "Content-Type": the standard
// MIME-sniffing algorithm over the first 512 bytes, as browsers and the host expect it.
#pragma once

#include <string>
#include <string_view>

namespace sdk::httpadapter {

// The media type of `data` ("text/html; charset=utf-8", "image/png", ...); text without
// binary bytes is "text/plain; charset=utf-8", anything unrecognised
// "application/octet-stream". Only the first 512 bytes are read.
std::string DetectContentType(std::string_view data);

}  // namespace sdk::httpadapter
