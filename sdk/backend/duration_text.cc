#include "sdk/backend/duration_text.h"

#include <cstdint>

namespace sdk::backend {

namespace {

// Writes the `prec` low decimal digits of `v` as a fraction before `w` (right to left),
// leaving out trailing zeros and the dot when all are zero. Returns v without those digits.
uint64_t WriteFraction(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void WriteInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  // Longest text: "-2562047h47m16.854775808s" (25 bytes).
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating through unsigned arithmetic also handles the most negative value.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);

  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = WriteFraction(buf, w, u, prec);
    WriteInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = WriteFraction(buf, w, u, 9);  // u is now whole seconds
    WriteInt(buf, w, u % 60);
    u /= 60;  // whole minutes
    if (u > 0) {
      buf[--w] = 'm';
      WriteInt(buf, w, u % 60);
      u /= 60;  // whole hours
      if (u > 0) {
        buf[--w] = 'h';
        WriteInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

}  // namespace sdk::backend
