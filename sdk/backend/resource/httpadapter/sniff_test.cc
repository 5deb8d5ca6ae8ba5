/*
 * Feeds short byte strings to DetectContentType and compares the whole returned media type,
 * charset suffix included. Besides one sample per signature, the rows pin the borders between
 * types: blanks before markup, the byte that must close a tag, control bytes that still pass as
 * text, and the 512-byte reading limit.
 */
#include "sdk/backend/resource/httpadapter/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace sdk::httpadapter {
namespace {

using namespace std::string_literals;

TEST(DetectContentTypeTest, CommonSignatures) {
  struct Case {
    const char* name;
    // A std::string carries its length, so rows with zero bytes use the s suffix: "BM\x00\x00"s
    // holds four bytes, while the plain literal would stop at the first zero and hold two.
    std::string data;
    const char* want;
  };
  // Some literals are split after a hex escape because \x takes every hex digit that follows:
  // "\x01def" would be read as one escape. In the last row the control byte has index 512, the
  // first one not read.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"json text", R"({"status":"ok"})", "text/plain; charset=utf-8"},
      {"utf-8 text", "gr\xC3\xBC\xC3\x9F dich\n", "text/plain; charset=utf-8"},
      {"html doctype after blanks", " \t\r\n<!doctype html><html>", "text/html; charset=utf-8"},
      {"html tag any case", "<HtMl>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"paragraph with space", "<p class=x>", "text/html; charset=utf-8"},
      {"tag must end with space or >", "<pre>", "text/plain; charset=utf-8"},
      {"html tag at the very end", "<html", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf needs the very start", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"gif87a", "GIF87a..", "image/gif"},
      {"gif89a", "GIF89a..", "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"bmp", "BM\x00\x00"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"wasm", "\x00\x61sm\x01\x00\x00\x00"s, "application/wasm"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"woff2", "wOF2....", "font/woff2"},
      {"binary control byte",
       "abc\x01"
       "def",
       "application/octet-stream"},
      {"escape byte is text", "abc\x1B[0m", "text/plain; charset=utf-8"},
      {"form feed is text", "abc\x0C def", "text/plain; charset=utf-8"},
      {"binary past 512 bytes is not seen", std::string(512, 'a') + "\x01",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

}  // namespace
}  // namespace sdk::httpadapter
