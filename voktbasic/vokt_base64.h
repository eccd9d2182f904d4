#pragma once
// The one base64 decoder of the tree (RFC 4648, standard alphabet). Header
// only, in the runtime below every other library: the networking engine, the
// payload extractor and the applications' shared code decode by the same
// rule and link none of one another for it.
#include <cstddef>
#include <string>

// How a base64 text may end. HTTP Basic credentials (RFC 7617) are strict
// base64: padded to whole groups of four. Senders of broker payloads and the
// tools' credentials may leave the padding out; what they send may still be
// padded, in part or whole, but never past the last group.
enum class vokt_base64_padding { required, optional };

namespace vokt_base64_detail {
inline int digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace vokt_base64_detail

// Decodes the whole text into *out (appended). False, *out then holding part
// of it, when a character is outside the alphabet (bytes of 0x80 and above,
// white space and line ends included), '=' stands anywhere but at the end,
// or the length breaks the padding rule. Every decoded byte is kept, NUL
// bytes too: a caller that takes a text refuses those itself.
inline bool vokt_base64_decode_text(const char *text, size_t len, vokt_base64_padding padding, std::string *out) {
  if (text == nullptr) return len == 0;
  size_t digits = len, pads = 0;
  while (digits > 0 && pads < 2 && text[digits - 1] == '=') digits--, pads++;
  const size_t groupEnd = (digits + 3) / 4 * 4;
  if (digits % 4 == 1 || digits + pads > groupEnd) return false;
  if (padding == vokt_base64_padding::required && len % 4 != 0) return false;
  unsigned bits = 0;
  int held = 0;
  for (size_t i = 0; i < digits; i++) {
    int d = vokt_base64_detail::digit(static_cast<unsigned char>(text[i]));
    if (d < 0) return false;
    bits = (bits << 6 | unsigned(d)) & 0xFFFFFFu;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out->push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return true;
}
