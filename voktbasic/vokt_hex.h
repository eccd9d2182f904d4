#pragma once
// The one hexadecimal writer of the tree: two digits a byte, the high half
// first. Header only, in the runtime below every other library, like the
// base64 decoder: the networking engine, the database engine, the
// applications' shared code and the payload extractor write hexadecimal by
// the same code and link none of one another for it.
#include <cstddef>
#include <string>

// The digit of a value from 0 to 15.
inline char vokt_hex_digit(unsigned value, bool upper_case) {
  return (upper_case ? "0123456789ABCDEF" : "0123456789abcdef")[value & 15];
}

// Writes 2 * n digits into out (no NUL).
inline void vokt_hex_write(char *out, const void *bytes, size_t n, bool upper_case) {
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = vokt_hex_digit(in[i] >> 4, upper_case);
    out[2 * i + 1] = vokt_hex_digit(in[i], upper_case);
  }
}

// Appends 2 * n digits to the text.
inline void vokt_hex_append(std::string *text, const void *bytes, size_t n, bool upper_case) {
  const size_t at = text->size();
  text->resize(at + 2 * n);
  vokt_hex_write(&(*text)[at], bytes, n, upper_case);
}
