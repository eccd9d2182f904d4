// Text helpers of request dispatch: pure functions of bytes, no connection.
#include "osprey.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "nev.h"
#include "osprey_webapp.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a JSON parser must still see escaped: turning them into raw bytes
// would end the string early ('"'), start a new escape ('\\') or put a
// control byte (or a terminator) where JSON allows none.
bool mustStayEscaped(int byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

const char* findNoCase(const char* text, size_t length, const char* needle) {
  size_t n = std::strlen(needle);
  for (size_t i = 0; i + n <= length; ++i)
    if (strncasecmp(text + i, needle, n) == 0) return text + i;
  return nullptr;
}

}  // namespace

size_t foldUnicodeEscapes(char* text, size_t length) {
  size_t in = 0;
  size_t out = 0;
  // Escapes are JSON only inside strings: one outside ("[\u0031]") is a
  // fault the parser must still see, not the character it would name. A
  // quote inside a string comes escaped, and escapes are copied whole, so
  // the quotes seen here are the strings' bounds.
  bool inString = false;
  while (in < length) {
    char c = text[in];
    if (c == '"') inString = !inString;
    if (c != '\\' || !inString || in + 1 >= length) {
      text[out++] = c;
      ++in;
      continue;
    }
    if (text[in + 1] == 'u' && in + 5 < length && text[in + 2] == '0' && text[in + 3] == '0') {
      int high = hexValue(text[in + 4]);
      int low = hexValue(text[in + 5]);
      int code = high * 16 + low;
      if (high >= 0 && low >= 0 && !mustStayEscaped(code)) {
        // The character the escape names, in UTF-8 as the JSON text around
        // it: a lone Latin-1 byte would make the text invalid, and a value
        // that mixes it with other characters could never be read back whole.
        // Two bytes never outgrow the six of the escape.
        if (code < 0x80) {
          text[out++] = static_cast<char>(code);
        } else {
          text[out++] = static_cast<char>(0xC0 | (code >> 6));
          text[out++] = static_cast<char>(0x80 | (code & 0x3F));
        }
        in += 6;
        continue;
      }
    }
    // Any other escape (an escaped backslash above all) is copied whole, so
    // the character after it never starts an escape of its own.
    text[out++] = text[in++];
    text[out++] = text[in++];
  }
  if (out < length) text[out] = '\0';
  return out;
}

bool contentTypeIsIso8859(const char* value, size_t length) {
  if (value == nullptr) return false;
  const char* charset = findNoCase(value, length, "charset");
  if (charset == nullptr) return false;
  const char* end = value + length;
  const char* equals = static_cast<const char*>(std::memchr(charset, '=', end - charset));
  if (equals == nullptr) return false;
  const char* p = equals + 1;
  while (p < end && (*p == ' ' || *p == '\t' || *p == '"')) ++p;
  return end - p >= 8 && strncasecmp(p, "iso-8859", 8) == 0;
}

bool decodeBasicCredentials(const char* value, size_t length, BasicCredentials* out) {
  out->user[0] = '\0';
  out->password[0] = '\0';
  out->refusedUser.clear();
  out->refusedWhy = nullptr;
  if (value == nullptr || length < 6 || strncasecmp(value, "Basic ", 6) != 0) return false;
  const char* encoded = value + 6;
  size_t encodedLength = length - 6;
  // A text longer than any credentials can be is refused before decoding.
  if (encodedLength > (kBasicDecodedMax - 1) / 3 * 4) return false;
  // RFC 7617: the credentials are padded base64, nothing else.
  std::string text;
  if (!vokt_base64_decode_text(encoded, encodedLength, vokt_base64_padding::required, &text) || text.empty())
    return false;
  const char* decoded = text.data();
  size_t total = text.size();
  // A trailing line end (as "echo user:password | base64" leaves) is not
  // part of the password; anything after a line break would be cut off.
  if (total > 0 && decoded[total - 1] == '\n') --total;
  if (total > 0 && decoded[total - 1] == '\r') --total;
  const char* colon = static_cast<const char*>(std::memchr(decoded, ':', total));
  size_t userLength = colon != nullptr ? static_cast<size_t>(colon - decoded) : total;
  size_t passwordLength = colon != nullptr ? total - userLength - 1 : 0;
  // Cut at a NUL byte, "ADMIN:TRUVE\0junk" would pass for ADMIN's password;
  // a line break (a carriage return too) would end the text early.
  if (std::memchr(decoded, '\n', total) != nullptr || std::memchr(decoded, '\r', total) != nullptr ||
      std::memchr(decoded, '\0', total) != nullptr) {
    out->refusedUser.assign(decoded, std::min(userLength, kCredentialMax + 1));
    out->refusedWhy = "a user name or password holding a NUL character or a line break";
    return false;
  }
  if (userLength == 0) return false;
  if (userLength > kCredentialMax || passwordLength > kCredentialMax) {
    out->refusedUser.assign(decoded, userLength);
    out->refusedWhy = "a user name or password longer than 64 characters";
    return false;
  }
  const char* password = colon != nullptr ? colon + 1 : decoded + total;
  std::memcpy(out->user, decoded, userLength);
  out->user[userLength] = '\0';
  std::memcpy(out->password, password, passwordLength);
  out->password[passwordLength] = '\0';
  return true;
}

int webAppMethodCode(const char* method, size_t length) {
  static const struct {
    const char* name;
    int code;
  } kMethods[] = {{"POST", WEBAPP_METHOD_POST},     {"GET", WEBAPP_METHOD_GET},     {"PUT", WEBAPP_METHOD_PUT},
                  {"DELETE", WEBAPP_METHOD_DELETE}, {"PATCH", WEBAPP_METHOD_PATCH}, {"OPTIONS", WEBAPP_METHOD_OPTIONS}};
  if (method == nullptr) return 0;
  // A method is its whole name, in its case (RFC 9110): "DELETEX" or
  // "delete" is another method, which a filter of DELETE in front of the
  // server lets through, and is left to static serving, which refuses it.
  for (const auto& m : kMethods) {
    size_t n = std::strlen(m.name);
    if (length == n && std::memcmp(method, m.name, n) == 0) return m.code;
  }
  return 0;
}
