// UTF-8 as JSON texts need it, header-only so that a library reading JSON
// without the runtime (the broker's extractor) checks texts the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vokt_utf8 {

// The length of the well-formed UTF-8 sequence of more than one byte at p
// (before end), or 0: overlong forms, surrogates and code points past
// U+10FFFF are not well-formed.
inline size_t multiByteLength(const uint8_t* p, const uint8_t* end) {
  const size_t room = size_t(end - p);
  auto cont = [&](size_t k, uint8_t low = 0x80, uint8_t high = 0xBF) {
    return k < room && p[k] >= low && p[k] <= high;
  };
  const uint8_t b = p[0];
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Whether the bytes are UTF-8 as RFC 3629 defines it (no overlong forms, no
// surrogates, nothing past U+10FFFF).
inline bool isValid(const char* text, size_t length) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + length;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = multiByteLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// How many of the first `limit` bytes of text[0, length) end on a character
// boundary: a cut there never leaves half a character behind.
inline size_t wholePrefix(const char* text, size_t length, size_t limit) {
  size_t n = length < limit ? length : limit;
  if (n < length)
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return n;
}

// The start of a value for a message that names it: at most `limit` bytes,
// whole characters, "..." after it when cut. A message never carries a whole
// client value, however large.
inline std::string excerpt(std::string_view text, size_t limit = 40) {
  const size_t n = wholePrefix(text.data(), text.size(), limit);
  return n < text.size() ? std::string(text.substr(0, n)) + "..." : std::string(text);
}

// Appends code point c in UTF-8.
inline void append(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | c >> 6));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | c >> 12));
    out.push_back(char(0x80 | (c >> 6 & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | c >> 18));
    out.push_back(char(0x80 | (c >> 12 & 0x3F)));
    out.push_back(char(0x80 | (c >> 6 & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

}  // namespace vokt_utf8
