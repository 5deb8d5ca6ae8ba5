/*
 * Picks a content type from the first bytes of a body by trying fixed signatures in order. HTML
 * tags and "<?xml" may follow white space, while the later signatures have to match from the first
 * byte. When none matches, a single binary byte decides for application/octet-stream, and
 * otherwise the data counts as UTF-8 text, which is also the answer for empty data.
 */
#include "sdk/backend/resource/httpadapter/sniff.h"

#include <array>
#include <cstdint>

namespace sdk::httpadapter {
namespace {

// Longer data is cut to this length, so a binary byte at offset 512 or later does not change the
// result.
constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// An HTML tag opening: case-insensitive for letters, then a space or ">".
bool MatchHtml(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed for the space or ">" after it, so "<b" at the end of the
  // data is not HTML.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(tag[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only where the tag has a
    // letter, so tags must be listed in upper case and their other characters match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  unsigned char next = static_cast<unsigned char>(data[tag.size()]);
  return next == ' ' || next == '>';
}

// The mask must be at least as long as the pattern. Only the data is masked, so the pattern has to
// be zero where the mask is zero; such a position accepts any byte.
bool MatchMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool MatchExact(std::string_view data, std::string_view pattern) {
  // substr stops at the end of short data, which then compares unequal.
  return data.substr(0, pattern.size()) == pattern;
}

// ISO base media files whose brand list names "mp4".
bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The box size is big-endian: 00 00 00 18 gives 24. The unsigned casts keep bytes from 0x80 up
  // from being sign-extended.
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has its brands checked at 8, 16 and 20. Three characters are compared, so
  // "mp41" and "mp42" both match.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out and count as text, as
// do all bytes from 0x20 up.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

using namespace std::string_view_literals;

// Patterns are given as sv literals, which keep zero bytes; a view made from a plain character
// pointer would end at the first one.
struct Exact {
  std::string_view pattern;
  const char* type;
};
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  bool skip_ws;
  const char* type;
};

// "<B" does not cover "<body>", because the byte after a tag must be a space or ">", so longer
// names need their own entries.
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && IsWhitespace(static_cast<unsigned char>(data[ws]))) ++ws;
  // For data that is all white space, ws equals the size and this is an empty view.
  std::string_view trimmed = data.substr(ws);

  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(trimmed, tag)) return "text/html; charset=utf-8";
  }
  // The signatures in the order the algorithm tries them; the first match wins.
  static const Masked kXml{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"};
  if (MatchMasked(trimmed, kXml.mask, kXml.pattern)) return kXml.type;

  // From here on the untrimmed data is used, so "%PDF-" after a space is not recognised.
  static const Exact kDocuments[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
  };
  for (const Exact& e : kDocuments) {
    if (MatchExact(data, e.pattern)) return e.type;
  }
  // The last two mask bytes accept anything, but those bytes must exist: a mark alone, without two
  // more bytes, does not match.
  static const Masked kUtf16[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
  };
  for (const Masked& m : kUtf16) {
    if (MatchMasked(data, m.mask, m.pattern)) return m.type;
  }
  static const Exact kBinaryStart[] = {
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const Exact& e : kBinaryStart) {
    if (MatchExact(data, e.pattern)) return e.type;
  }
  // The zero mask bytes skip the four bytes after "RIFF", which may hold any value.
  static const Masked kWebp{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                            "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"};
  if (MatchMasked(data, kWebp.mask, kWebp.pattern)) return kWebp.type;
  static const Exact kImages[] = {
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
  };
  for (const Exact& e : kImages) {
    if (MatchExact(data, e.pattern)) return e.type;
  }
  // The "A" after a zero byte is written as \x41, since a hex escape takes in all hex digits that
  // follow and "\x00A" would be one character.
  static const Masked kMedia[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false,
       "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false,
       "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
       "audio/wave"},
  };
  for (const Masked& m : kMedia) {
    if (MatchMasked(data, m.mask, m.pattern)) return m.type;
  }
  if (MatchMp4(data)) return "video/mp4";
  if (MatchExact(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // Embedded OpenType: 34 bytes of anything, then "LP".
  static const std::string kEotMask = std::string(34, '\x00') + "\xFF\xFF";
  // Mask and pattern are 36 bytes long, so shorter data cannot match.
  static const std::string kEotPattern = std::string(34, '\x00') + "LP";
  if (MatchMasked(data, kEotMask, kEotPattern)) return "application/vnd.ms-fontobject";
  static const Exact kFontsAndArchives[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& e : kFontsAndArchives) {
    if (MatchExact(data, e.pattern)) return e.type;
  }

  // Starting at ws loses nothing, as the bytes before it are white space and so not binary.
  for (size_t i = ws; i < data.size(); ++i) {
    if (IsBinaryByte(static_cast<unsigned char>(data[i]))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace sdk::httpadapter
