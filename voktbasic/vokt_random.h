// The process's one source of random bytes (tokens, salts, nonces' secret,
// WebSocket masks and keys, DNS query ids, generated passwords and client
// ids), header-only so that every library (the engine and the networking
// engine included) takes them from here without linking the runtime.
//
// One policy: the kernel's source (getrandom, waiting for it to be seeded),
// retried only when a signal interrupts it. Any other failure returns false:
// the operation that needed the bytes fails, and its caller logs that; no
// weaker source stands in, and nothing waits for ever.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace vokt_random {

inline bool fill(void* out, size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < length) {
    const ssize_t n = getrandom(bytes + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

}  // namespace vokt_random
