// Hexadecimal and random tokens (base64: vokt_base64.h, hexadecimal digits:
// vokt_hex.h).
#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "appkit.h"
#include "vokt_hex.h"
#include "vokt_random.h"

namespace appkit {

std::string hexText(const void* bytes, size_t length, bool upperCase) {
  std::string text;
  vokt_hex_append(&text, bytes, length, upperCase);
  return text;
}

bool randomBytes(void* out, size_t length) { return vokt_random::fill(out, length); }

std::string randomToken(size_t byteCount, bool upperCase) {
  std::vector<unsigned char> bytes(byteCount);
  // Random failure yields an empty string, never a partial token; for example, 16 bytes give a
  // 32-character hex token.
  if (!randomBytes(bytes.data(), bytes.size())) return "";
  return hexText(bytes.data(), bytes.size(), upperCase);
}

bool tokensEqual(const std::string& stored, const char* sent) {
  if (!sent) return false;
  size_t n = strlen(sent);
  // An empty stored token never matches anything, even an empty sent string; a null or
  // different-length sent string is rejected before any byte is compared.
  if (stored.empty() || n != stored.size()) return false;
  unsigned char diff = 0;
  // Differences are ORed across every byte instead of stopping at the first mismatch, so the loop
  // always runs the full length.
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(stored[i] ^ sent[i]);
  return diff == 0;
}

std::string randomAlphanumeric(size_t length) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string text;
  text.reserve(length);
  // Rejected bytes can leave the text short after one batch of 64, so fresh batches are drawn
  // until it is full.
  while (text.size() < length) {
    unsigned char bytes[64];
    if (!randomBytes(bytes, sizeof bytes)) throw std::runtime_error("no random source for tokens");
    for (unsigned char byte : bytes) {
      // 248 = 4 * 62: rejecting the rest keeps every sign equally likely.
      if (byte < 248 && text.size() < length) text.push_back(kAlphabet[byte % 62]);
    }
  }
  return text;
}

// Returns the SHA-256 digest as 64 lowercase hex characters; a digest failure is thrown as
// bad_alloc.
std::string tokenKey(const std::string& token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
  return hexText(digest, length, false);
}

}  // namespace appkit
