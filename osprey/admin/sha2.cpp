// SHA-256 and SHA-512 over one context record: the digest that login tokens
// are made of, exported for the other tools that carry the same routines.
// The rounds are OpenSSL's. The exported record holds the chaining state
// itself (its callers fill it), which only OpenSSL's block transforms take:
// EVP keeps its state to itself. The tokens' own digest is one EVP call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <new>

#include "admin.h"
#include "appkit.h"

namespace {

// One block into the chaining state through OpenSSL's context of the variant.
template <class OpensslContext, class Word>
void transformWithOpenssl(void (*transform)(OpensslContext*, const unsigned char*), Word (&state)[8],
                          const uint8_t* block) {
  OpensslContext openssl;
  static_assert(sizeof openssl.h == sizeof state);
  std::memcpy(openssl.h, state, sizeof state);
  transform(&openssl, block);
  std::memcpy(state, openssl.h, sizeof state);
  OPENSSL_cleanse(&openssl, sizeof openssl);
}

bool isSha256(const SHA2Context* context) { return context->digestLength == 32; }
size_t blockSize(const SHA2Context* context) { return isSha256(context) ? 64 : 128; }

// Bytes already waiting in the block buffer, from the running bit count.
size_t buffered(const SHA2Context* context) {
  if (isSha256(context)) return (context->sha256Count[0] >> 3) % 64;
  return (context->sha512Count[0] >> 3) % 128;
}

void countBytes(SHA2Context* context, uint32_t bytes) {
  if (isSha256(context)) {
    uint32_t bits = bytes << 3;
    context->sha256Count[0] += bits;
    if (context->sha256Count[0] < bits) ++context->sha256Count[1];
    context->sha256Count[1] += bytes >> 29;
  } else {
    uint64_t bits = static_cast<uint64_t>(bytes) << 3;
    context->sha512Count[0] += bits;
    if (context->sha512Count[0] < bits) ++context->sha512Count[1];
  }
}

void transformBlock(SHA2Context* context, const uint8_t* block) {
  if (isSha256(context))
    sha256Transform(context, block);
  else
    sha512Transform(context, block);
}

void putBigEndian(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<uint8_t>(value);
}

}  // namespace

extern "C" {

OSPREY_EXPORT void sha256Transform(SHA2Context* context, const uint8_t* block) {
  transformWithOpenssl<SHA256_CTX>(SHA256_Transform, context->sha256State, block);
}

OSPREY_EXPORT void sha512Transform(SHA2Context* context, const uint8_t* block) {
  transformWithOpenssl<SHA512_CTX>(SHA512_Transform, context->sha512State, block);
}

OSPREY_EXPORT void sha2Update(SHA2Context* context, const void* data, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t block = blockSize(context);
  size_t used = buffered(context);
  countBytes(context, length);
  if (used > 0) {
    size_t take = block - used < length ? block - used : length;
    std::memcpy(context->buffer + used, bytes, take);
    bytes += take;
    length -= static_cast<uint32_t>(take);
    if (used + take < block) return;
    transformBlock(context, context->buffer);
  }
  for (; length >= block; bytes += block, length -= static_cast<uint32_t>(block)) transformBlock(context, bytes);
  if (length > 0) std::memcpy(context->buffer, bytes, length);
}

OSPREY_EXPORT void sha2Final(uint8_t* digest, SHA2Context* context) {
  size_t block = blockSize(context);
  size_t lengthBytes = isSha256(context) ? 8 : 16;
  size_t used = buffered(context);
  context->buffer[used++] = 0x80;
  if (used > block - lengthBytes) {
    std::memset(context->buffer + used, 0, block - used);
    transformBlock(context, context->buffer);
    used = 0;
  }
  std::memset(context->buffer + used, 0, block - lengthBytes - used);
  uint8_t* tail = context->buffer + block - lengthBytes;
  if (isSha256(context)) {
    putBigEndian(tail, (uint64_t{context->sha256Count[1]} << 32) | context->sha256Count[0], 8);
  } else {
    putBigEndian(tail, context->sha512Count[1], 8);
    putBigEndian(tail + 8, context->sha512Count[0], 8);
  }
  transformBlock(context, context->buffer);
  if (isSha256(context))
    for (int i = 0; i < 8; ++i) putBigEndian(digest + 4 * i, context->sha256State[i], 4);
  else
    for (int i = 0; i < 8; ++i) putBigEndian(digest + 8 * i, context->sha512State[i], 8);
  // Nothing of the message stays behind in the caller's record.
  explicit_bzero(context, sizeof *context);
}

}  // extern "C"

namespace osprey::admin {

void sha2Start(SHA2Context* context, int32_t digestLength) {
  std::memset(context, 0, sizeof *context);
  context->digestLength = digestLength;
  // The initial values of FIPS 180-4, as OpenSSL starts them.
  if (digestLength == 32) {
    SHA256_CTX openssl;
    SHA256_Init(&openssl);
    std::memcpy(context->sha256State, openssl.h, sizeof context->sha256State);
  } else {
    SHA512_CTX openssl;
    SHA512_Init(&openssl);
    std::memcpy(context->sha512State, openssl.h, sizeof context->sha512State);
  }
}

std::string sha2Hex(const void* data, size_t length, int32_t digestLength) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int written = 0;
  if (EVP_Digest(data, length, digest, &written, digestLength == 32 ? EVP_sha256() : EVP_sha512(), nullptr) != 1)
    throw std::bad_alloc();
  return appkit::hexText(digest, written, true);
}

}  // namespace osprey::admin
