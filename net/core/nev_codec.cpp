/*
 * Gathers the codec helpers used around the buffers. Digests and HMAC wrap OpenSSL's EVP calls
 * behind one context per running digest, whose failure state is carried as a NULL handle. Base64
 * is produced either in one pass into a char array or stream, or streamed through a context that
 * holds up to two leftover bytes between updates and sends each output character to a callback;
 * the buffer appenders route that callback into nev_buffer_insert_unlocked while holding the
 * buffer's mutex. The URI helpers return slices into their input, or malloc'd NUL-terminated text.
 * The remaining sections format socket addresses and bounded hex dumps, and compute local wall
 * time from a zone offset cached once per second in one shared atomic word.
 */
#include "nev_codec.h"
#include "vokt_hex.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// ---- Digests: OpenSSL's, one context type for every algorithm ----

int digest_start(nev_digest_context *ctx, const EVP_MD *algorithm) {
  // On any failure the handle is freed and set back to NULL, so the update and final calls that
  // follow report failure instead of touching a half-made context.
  ctx->evp = EVP_MD_CTX_new();
  if (ctx->evp != NULL && EVP_DigestInit_ex(ctx->evp, algorithm, NULL) == 1) return 1;
  EVP_MD_CTX_free(ctx->evp);
  ctx->evp = NULL;
  return 0;
}

// A failed step ends the context, so that its final reports the failure
// instead of the digest of part of the message.
int digest_absorb(nev_digest_context *ctx, const void *bytes, size_t len) {
  // A NULL handle means the init or an earlier update failed, so every later update also returns
  // 0.
  if (ctx->evp == NULL) return 0;
  if (EVP_DigestUpdate(ctx->evp, bytes, len) == 1) return 1;
  EVP_MD_CTX_free(ctx->evp);
  ctx->evp = NULL;
  return 0;
}

int digest_finish(unsigned char *digest, size_t size, nev_digest_context *ctx) {
  unsigned int written = 0;
  // Success also needs the written length to equal the expected size. On failure the caller's
  // digest is zeroed, and in every case the context is freed and zeroed, so it must be initialised
  // again before reuse.
  const int ok = ctx->evp != NULL && EVP_DigestFinal_ex(ctx->evp, digest, &written) == 1 && written == size;
  if (!ok) memset(digest, 0, size);
  EVP_MD_CTX_free(ctx->evp);
  memset(ctx, 0, sizeof *ctx);
  return ok;
}

}  // namespace

// The MD5 and SHA-1 context types are passed straight to the shared helpers, which take
// nev_digest_context pointers.
int nev_md5_init(nev_md5_context *ctx) { return digest_start(ctx, EVP_md5()); }

int nev_md5_update(nev_md5_context *ctx, const void *bytes, size_t len) { return digest_absorb(ctx, bytes, len); }

int nev_md5_final(unsigned char digest[16], nev_md5_context *ctx) { return digest_finish(digest, 16, ctx); }

int nev_sha1_init(nev_sha1_context *ctx) { return digest_start(ctx, EVP_sha1()); }

int nev_sha1_update(nev_sha1_context *ctx, const void *bytes, size_t len) { return digest_absorb(ctx, bytes, len); }

int nev_sha1_final(unsigned char digest[20], nev_sha1_context *ctx) { return digest_finish(digest, 20, ctx); }

int nev_hmac_sha1(const void *key, size_t key_len, const void *data, size_t data_len, unsigned char digest[20]) {
  // A key longer than the block stands for its digest (RFC 2104); taken here,
  // so that any length fits OpenSSL's int.
  unsigned char key_digest[20];
  if (key_len > 64) {
    nev_sha1_context ctx;
    // The result of init need not be checked here: a failed init leaves the handle NULL, so the
    // final below fails and the HMAC output is zeroed.
    nev_sha1_init(&ctx);
    nev_sha1_update(&ctx, key, key_len);
    if (!nev_sha1_final(key_digest, &ctx)) {
      memset(digest, 0, 20);
      return 0;
    }
    key = key_digest;
    key_len = sizeof key_digest;
  }
  unsigned int written = 0;
  // HMAC returns NULL on failure, and exactly 20 bytes must be written; otherwise the digest is
  // zeroed and 0 is returned.
  if (HMAC(EVP_sha1(), key, static_cast<int>(key_len), static_cast<const unsigned char *>(data), data_len, digest,
           &written) != NULL &&
      written == 20)
    return 1;
  memset(digest, 0, 20);
  return 0;
}

// ---- Base64 ----

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Emits the characters of one group of 1 to 3 bytes, padded to four.
template <typename Put>
void encode_group(const unsigned char *in, int n, Put put) {
  // Missing bytes read as zero, and the unused output slots become '='. For example, the single
  // byte 'M' (0x4D) gives indices 19 and 16, so the output is "TQ==".
  unsigned char b0 = in[0], b1 = n > 1 ? in[1] : 0, b2 = n > 2 ? in[2] : 0;
  put(kBase64Alphabet[b0 >> 2]);
  put(kBase64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
  put(n > 1 ? kBase64Alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=');
  put(n > 2 ? kBase64Alphabet[b2 & 0x3f] : '=');
}

template <typename Put>
void encode_all(const void *bytes, int count, Put put) {
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  // Input is taken three bytes at a time, and the last group gets the remainder. For example, 5
  // bytes form groups of 3 and 2 and give 8 characters. A count of 0 or less emits nothing.
  for (int i = 0; i < count; i += 3) encode_group(in + i, count - i < 3 ? count - i : 3, put);
}

// Used as the streaming context's callback. It calls the unlocked insert, so the caller must
// already hold the buffer's mutex, as both appenders below do.
void append_char_to_buffer(int c, void *user_data) {
  nev_buffer *buf = static_cast<nev_buffer *>(user_data);
  char ch = static_cast<char>(c);
  nev_buffer_insert_unlocked(buf, buf->len, &ch, 1);
}

}  // namespace

// out must hold 4 characters per started group of three bytes, plus the NUL. The return value
// excludes the NUL, so 5 bytes return 8.
int nev_base64_encode(const void *bytes, int count, char *out) {
  int n = 0;
  encode_all(bytes, count, [&](char c) { out[n++] = c; });
  out[n] = '\0';
  return n;
}

// Writes no terminator and no newline.
void nev_base64_print(FILE *stream, const void *bytes, int count) {
  encode_all(bytes, count, [&](char c) { fputc(c, stream); });
}

void nev_base64_init(nev_base64_context *ctx, nev_base64_putc_fn putc, void *user_data) {
  ctx->putc = putc;
  ctx->chunk_len = 0;
  ctx->user_data = user_data;
}

// Bytes collect in chunk, and each third byte flushes four characters. Splitting the input across
// several calls therefore gives the same text as a single call.
void nev_base64_update(nev_base64_context *ctx, const void *bytes, size_t len) {
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < len; i++) {
    ctx->chunk[ctx->chunk_len++] = in[i];
    if (ctx->chunk_len == 3) {
      encode_group(ctx->chunk, 3, [ctx](char c) { ctx->putc(c, ctx->user_data); });
      ctx->chunk_len = 0;
    }
  }
}

// Zeroes the unused chunk slots and encodes the 1 or 2 remaining bytes with padding. Resetting
// chunk_len lets the context start a new stream; with nothing left over, it emits nothing.
void nev_base64_finish(nev_base64_context *ctx) {
  if (ctx->chunk_len == 0) return;
  for (int i = ctx->chunk_len; i < 3; i++) ctx->chunk[i] = 0;
  encode_group(ctx->chunk, ctx->chunk_len, [ctx](char c) { ctx->putc(c, ctx->user_data); });
  ctx->chunk_len = 0;
}

void nev_buffer_append_base64(nev_buffer *buf, const void *bytes, size_t len) {
  // The mutex is held for the whole encoding, so no other thread's bytes can land between the
  // characters.
  nev_mutex_guard lock(buf->mutex);
  nev_base64_context ctx;
  nev_base64_init(&ctx, append_char_to_buffer, buf);
  nev_base64_update(&ctx, bytes, len);
  nev_base64_finish(&ctx);
}

void nev_buffer_append_basic_auth(nev_slice user, nev_slice password, nev_buffer *buf) {
  static const char kHeader[] = "Authorization: Basic ";
  nev_mutex_guard lock(buf->mutex);
  // sizeof minus one leaves out the literal's NUL.
  nev_buffer_insert_unlocked(buf, buf->len, kHeader, sizeof kHeader - 1);
  nev_base64_context ctx;
  nev_base64_init(&ctx, append_char_to_buffer, buf);
  // User, colon and password pass through one context, so the groups span the joins. For example,
  // user "a" and password "b" encode "a:b" as "YTpi". With an empty password, neither the colon
  // nor the password is encoded.
  nev_base64_update(&ctx, user.p, user.len);
  if (password.len > 0) {
    nev_base64_update(&ctx, ":", 1);
    nev_base64_update(&ctx, password.p, password.len);
  }
  nev_base64_finish(&ctx);
  nev_buffer_insert_unlocked(buf, buf->len, "\r\n", 2);
}

// ---- URL and URI ----

namespace {

bool is_ascii_alnum(unsigned char c) {
  // Compares ranges directly, so the result does not depend on the locale.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Empty parts are reported as {NULL, 0}, whether absent or present but empty.
nev_slice part(const char *begin, const char *end) {
  // end <= begin covers an empty part, so callers cannot tell an absent part from an empty one.
  if (begin == NULL || end <= begin) return nev_slice{NULL, 0};
  return nev_slice{begin, static_cast<size_t>(end - begin)};
}

template <typename T>
void give(T *out, const T &value) {
  // A NULL out pointer lets a caller skip any field it does not need.
  if (out != NULL) *out = value;
}

bool slice_given(const nev_slice *s) { return s != NULL && s->p != NULL && s->len > 0; }

nev_slice heap_text(const std::string &text) {
  // The copy is malloc'd and NUL-terminated for the caller to free. Empty text still gets a
  // one-byte block, so only a failed allocation returns a NULL pointer.
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  if (copy == NULL) return nev_slice{NULL, 0};
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return nev_slice{copy, text.size()};
}

bool is_dot(nev_slice component) {
  // Components keep their trailing slash, so "./" is a dot inside a path and a bare "." occurs
  // only as the last component.
  return (component.len == 1 && component.p[0] == '.') ||
         (component.len == 2 && component.p[0] == '.' && component.p[1] == '/');
}

bool is_dot_dot(nev_slice component) {
  return component.len >= 2 && component.p[0] == '.' && component.p[1] == '.' &&
         (component.len == 2 || (component.len == 3 && component.p[2] == '/'));
}

}  // namespace

nev_slice nev_url_encode(nev_slice src, nev_slice safe, int flags) try {
  const bool upper_case = (flags & NEV_URL_ENCODE_UPPERCASE_HEX) != 0;
  std::string out;
  // Any bad_alloc thrown by the string is caught below and returns {NULL, 0}.
  out.reserve(src.len);
  for (size_t i = 0; i < src.len; i++) {
    unsigned char c = static_cast<unsigned char>(src.p[i]);
    // Alphanumerics and bytes that nev_slice_chr finds in safe are kept as they are. Other bytes
    // become '%' followed by vokt_hex_append's hex, in upper case when that flag is set.
    if (is_ascii_alnum(c) || nev_slice_chr(safe, c) != NULL) {
      out += static_cast<char>(c);
    } else if (c == ' ' && (flags & NEV_URL_ENCODE_SPACE_AS_PLUS)) {
      out += '+';
    } else {
      out += '%';
      vokt_hex_append(&out, &c, 1, upper_case);
    }
  }
  return heap_text(out);
} catch (const std::bad_alloc &) {
  return nev_slice{NULL, 0};
}

// The default keeps these punctuation marks and '/' unescaped, and escapes a space without turning
// it into '+'.
nev_slice nev_url_encode_default(nev_slice src) { return nev_url_encode(src, nev_slice_from_cstr("._-$,;~()/"), 0); }

int nev_parse_uri(nev_slice uri, nev_slice *scheme, nev_slice *user_info, nev_slice *host, unsigned *port,
                  nev_slice *path, nev_slice *query, nev_slice *fragment) {
  enum class step { start, scheme_or_port, user_info, host, port, rest, done };
  nev_slice r_scheme{}, r_user{}, r_host{}, r_path{}, r_query{}, r_fragment{};
  unsigned r_port = 0;
  const char *p = uri.p, *end = uri.p + uri.len, *mark = uri.p;

  step s = step::start;
  while (s != step::done) {
    switch (s) {
      case step::start:
        // A leading '[' starts a bracketed host at once, so the colons inside it are not taken as
        // a scheme or port separator.
        if (p < end && *p == '[') {
          s = step::host;
          break;
        }
        while (p < end && *p != ':' && *p != '/') p++;
        if (p == end) {
          r_host = part(mark, end);
          s = step::done;
        } else if (*p == ':') {
          s = step::scheme_or_port;
        } else {
          r_host = part(mark, p);
          s = step::rest;
        }
        break;
      case step::scheme_or_port:
        if (end - p >= 3 && memcmp(p, "://", 3) == 0) {
          r_scheme = part(mark, p);
          p += 3;
          s = step::user_info;
        } else {
          r_host = part(mark, p);
          s = step::port;
        }
        break;
      case step::user_info: {
        const char *q = p;
        while (q < end && *q != '@' && *q != '[' && *q != '/') q++;
        if (q < end && *q == '@') {
          r_user = part(p, q);
          p = q;
        }
        s = step::host;
        break;
      }
      case step::host:
        if (p < end && *p == '@') p++;
        if (p < end && *p == '[') {
          const char *close = static_cast<const char *>(memchr(p, ']', static_cast<size_t>(end - p)));
          // An unclosed '[' is the only input that fails. The other fields are then left
          // untouched.
          if (close == NULL) return -1;
          // The host keeps its brackets, so "[::1]:80" gives the host "[::1]" and port 80.
          r_host = part(p, close + 1);
          p = close + 1;
          if (p == end)
            s = step::done;
          else if (*p == ':')
            s = step::port;
          else if (*p == '/')
            s = step::rest;
          // any other character starts a new host at that character
        } else {
          mark = p;
          while (p < end && *p != ':' && *p != '/') p++;
          r_host = part(mark, p);
          s = p == end ? step::done : (*p == ':' ? step::port : step::rest);
        }
        break;
      case step::port:
        // Characters up to the next '/' are accumulated as decimal digits. An empty port leaves 0.
        for (p++; p < end && *p != '/'; p++) r_port = r_port * 10 + static_cast<unsigned>(*p - '0');
        s = p < end ? step::rest : step::done;
        break;
      case step::rest:
        mark = p;
        while (p < end && *p != '?' && *p != '#') p++;
        r_path = part(mark, p);
        if (p < end && *p == '?') {
          mark = ++p;
          while (p < end && *p != '#') p++;
          r_query = part(mark, p);
        }
        if (p < end && *p == '#') r_fragment = part(p + 1, end);
        s = step::done;
        break;
      case step::done:
        break;
    }
  }
  // The slices point into uri and are not copied, so they stay valid only as long as uri does.
  give(scheme, r_scheme);
  give(user_info, r_user);
  give(host, r_host);
  give(port, r_port);
  give(path, r_path);
  give(query, r_query);
  give(fragment, r_fragment);
  return 0;
}

int nev_normalize_uri_path(nev_slice in, nev_slice *out) {
  // out->p must point at writable room of at least in.len bytes. Input that is empty or does not
  // begin with '/' gives len 0 and returns 0.
  char *dst = const_cast<char *>(out->p);
  if (in.len == 0 || in.p[0] != '/') {
    out->len = 0;
    return 0;
  }
  // The output never runs ahead of the input, so dst may be in.p itself.
  size_t n = 0;
  const char *p = in.p, *end = in.p + in.len;
  while (p < end) {
    const char *slash = static_cast<const char *>(memchr(p, '/', static_cast<size_t>(end - p)));
    const char *next = slash != NULL ? slash + 1 : end;
    nev_slice component{p, static_cast<size_t>(next - p)};
    // Trace of "/a/b/../c": after "/a/b/", n is 5; the ".." step drops the slash (n = 4), then "b"
    // (n = 3), leaving "/a/"; then "c" gives "/a/c". The n > 1 test keeps the root slash, so "/.."
    // gives "/".
    if (is_dot_dot(component)) {
      if (n > 1 && dst[n - 1] == '/') n--;
      while (n > 0 && dst[n - 1] != '/') n--;
    } else if (!is_dot(component)) {
      memmove(dst + n, component.p, component.len);
      n += component.len;
    }
    p = next;
  }
  // Defensive: the first component is always "/", which is copied, so n is at least 1 here.
  if (n == 0) dst[n++] = '/';
  out->len = n;
  return 1;
}

int nev_assemble_uri(const nev_slice *scheme, const nev_slice *user_info, const nev_slice *host, unsigned port,
                     const nev_slice *path, const nev_slice *query, const nev_slice *fragment, int normalize,
                     nev_slice *out) try {
  *out = nev_slice{NULL, 0};
  std::string text;
  if (slice_given(scheme)) text.append(scheme->p, scheme->len).append("://");
  if (slice_given(user_info)) text.append(user_info->p, user_info->len).append("@");
  if (slice_given(host)) text.append(host->p, host->len);
  if (port != 0) text.append(":").append(std::to_string(port));
  if (slice_given(path)) {
    if (normalize) {
      // The path is normalised in a copy, so the caller's slice is not modified. A path not
      // starting with '/' makes the whole call return -1.
      std::string copy(path->p, path->len);
      nev_slice normalized{copy.data(), 0};
      if (!nev_normalize_uri_path(nev_slice{copy.data(), copy.size()}, &normalized)) return -1;
      text.append(normalized.p, normalized.len);
    } else {
      text.append(path->p, path->len);
    }
  } else if (normalize) {
    // With normalize set and no path, a single "/" is written so the result always has a path.
    text.append("/");
  }
  if (slice_given(query)) text.append("?").append(query->p, query->len);
  if (slice_given(fragment)) text.append("#").append(fragment->p, fragment->len);
  *out = heap_text(text);
  return out->p == NULL ? -1 : 0;
} catch (const std::bad_alloc &) {
  *out = nev_slice{NULL, 0};
  return -1;
}

const char *nev_next_token(const char *pos, const char *end, const char *delimiters, nev_slice *token) {
  // NUL is excluded because strchr would find the delimiter string's own terminator. For example,
  // "a,,b" with "," gives the token "a" and returns a pointer to "b". A leading delimiter yields
  // an empty token.
  auto delimiter = [delimiters](char c) { return c != '\0' && strchr(delimiters, c) != NULL; };
  const char *p = pos;
  while (p < end && !delimiter(*p)) p++;
  *token = nev_slice{pos, static_cast<size_t>(p - pos)};
  while (p < end && delimiter(*p)) p++;
  return p;
}

// ---- Socket addresses ----

int nev_sock_addr_to_str(const sockaddr_in *addr, char *buf, size_t size, unsigned flags) {
  if (buf == NULL || size == 0) return 0;
  // Zeroing first keeps buf a valid empty string when neither flag is set. snprintf truncates to
  // what fits, and the return value is the length actually stored.
  memset(buf, 0, size);
  if (flags & NEV_SOCK_STRINGIFY_IP) {
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip) == NULL) return 0;
    snprintf(buf, size, "%s", ip);
  }
  if (flags & NEV_SOCK_STRINGIFY_PORT) {
    size_t used = strlen(buf);
    const char *format = (flags & NEV_SOCK_STRINGIFY_IP) ? ":%d" : "%d";
    snprintf(buf + used, size - used, format, static_cast<int>(ntohs(addr->sin_port)));
  }
  return static_cast<int>(strlen(buf));
}

int nev_sock_to_str(int sock, char *buf, size_t size, unsigned flags) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  socklen_t len = sizeof addr;
  sockaddr *sa = reinterpret_cast<sockaddr *>(&addr);
  int rc = (flags & NEV_SOCK_STRINGIFY_REMOTE) ? getpeername(sock, sa, &len) : getsockname(sock, sa, &len);
  if (rc != 0 || addr.sin_family != AF_INET) memset(&addr, 0, sizeof addr);
  return nev_sock_addr_to_str(&addr, buf, size, flags);
}

// ---- Hex dumps ----

namespace {

// Appends formatted text while it fits; once a piece would run past the end
// the text is cut there and the dump stops.
class dump_writer {
 public:
  // size must be at least 1; the buffer starts as "" so an empty dump is a valid string.
  dump_writer(char *buf, int size) : buf_(buf), size_(size) { buf_[0] = '\0'; }

  template <typename... Args>
  bool put(const char *format, Args... args) {
    if (full_) return false;
    int n = snprintf(buf_ + used_, static_cast<size_t>(size_ - used_), format, args...);
    // snprintf returns the length it wanted to write. When that does not fit with its NUL, the
    // truncated text stays and used_ marks the buffer as full.
    if (n < 0 || used_ + n >= size_) {
      used_ = size_ - 1;
      full_ = true;
      return false;
    }
    used_ += n;
    return true;
  }
  int used() const { return used_; }

 private:
  char *buf_;
  int size_;
  int used_ = 0;
  bool full_ = false;
};

}  // namespace

// Each row is a "%04x " offset, then " %02x" per byte, then two spaces, then bytes 32 to 126 as
// characters and all others as '.'. A full row with a four-digit offset is 72 characters. Returns
// the characters written, not counting the NUL.
int nev_hexdump(const void *bytes, int count, char *buf, int size, unsigned base_offset) {
  if (buf == NULL || size <= 0) return 0;
  dump_writer out(buf, size);
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  char column[17] = {0};
  for (int i = 0; i < count; i++) {
    if (i % 16 == 0) {
      if (i > 0 && !out.put("  %s\n", column)) return out.used();
      if (!out.put("%04x ", base_offset + static_cast<unsigned>(i))) return out.used();
    }
    if (!out.put(" %02x", in[i])) return out.used();
    column[i % 16] = in[i] >= 32 && in[i] <= 126 ? static_cast<char>(in[i]) : '.';
    // Re-terminating after each byte makes a partial last row print only its own characters.
    column[i % 16 + 1] = '\0';
  }
  if (count > 0) {
    // Three spaces per missing byte line up a short last row's text column. For example, 20 bytes
    // leave 12 missing in the second row.
    for (int missing = (16 - count % 16) % 16; missing > 0; missing--) {
      if (!out.put("   ")) return out.used();
    }
    out.put("  %s\n", column);
  }
  return out.used();
}

int nev_hexdump_at_zero(const void *bytes, int count, char *buf, int size) {
  return nev_hexdump(bytes, count, buf, size, 0);
}

void nev_hexdump_file(FILE *stream, const void *bytes, int count) {
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  char line[80];
  for (int i = 0; i < count; i += 16) {
    // Each call dumps one row of at most 16 bytes into the 80-character line, and passing i as the
    // base offset keeps the printed offsets running.
    nev_hexdump(in + i, count - i < 16 ? count - i : 16, line, sizeof line, static_cast<unsigned>(i));
    fputs(line, stream);
  }
}

// ---- Time ----

namespace {

// The zone offset of a UTC second. Offsets only change on whole seconds, so
// one lookup per second gives the same answer as a lookup per call while
// keeping the C library's time-zone lock off the hot path. The second and its
// offset are kept together in one word shared by all threads (a thread-local
// cache costs a look-up of its own in a loaded library).
std::atomic<uint64_t> g_zone_second{0};

// The second is kept in the high half and the offset in the low half of the word. A word of 0
// means nothing is cached yet. Relaxed ordering is enough because a reader always gets a matching
// pair from one word; threads that race just repeat the lookup.
long zone_offset_of(time_t seconds) {
  const uint64_t kept = g_zone_second.load(std::memory_order_relaxed);
  if (kept != 0 && int64_t(kept >> 32) == int64_t(seconds)) return long(int32_t(uint32_t(kept)));
  struct tm local;
  // tm_gmtoff is a glibc and BSD field. A failed localtime_r counts as an offset of 0.
  const long offset = localtime_r(&seconds, &local) != NULL ? local.tm_gmtoff : 0;
  // The offset goes through int32_t, so a negative value such as -18000 reads back unchanged.
  g_zone_second.store((uint64_t(seconds) << 32) | uint32_t(int32_t(offset)), std::memory_order_relaxed);
  return offset;
}

}  // namespace

double nev_now(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const long offset = zone_offset_of(ts.tv_sec);
  // Returns local wall time in seconds, with nanoseconds cut to milliseconds: 123456789 ns adds
  // 0.123.
  return static_cast<double>(ts.tv_sec + offset) + static_cast<double>(ts.tv_nsec / 1000000) / 1000.0;
}

int64_t nev_now_seconds(void) {
  timespec ts;
  // The coarse clock is cheaper and only whole seconds are returned.
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return int64_t(ts.tv_sec) + zone_offset_of(ts.tv_sec);
}

double nev_timegm(const struct tm *tm) {
  static const int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Out-of-range months carry into the year: tm_mon 13 becomes February of the next year, and -1
  // becomes December of the previous year.
  int64_t month = tm->tm_mon % 12;
  int64_t year = static_cast<int64_t>(tm->tm_year) + tm->tm_mon / 12;
  if (month < 0) {
    month += 12;
    year--;
  }
  // Past February the current year's own leap day counts. Trace for 1 March 1972: 59 + 730 + 1
  // leap day = 790 days, matching 365 + 365 + 31 + 29.
  int64_t leap_year = month > 1 ? year + 1 : year;
  int64_t days = kDaysBeforeMonth[month] + tm->tm_mday - 1 + 365 * (year - 70) + (leap_year - 69) / 4 -
                 (leap_year - 1) / 100 + (leap_year + 299) / 400;
  // Days, hours, minutes and seconds add linearly without range checks, so a day value of 32 in
  // January lands on 1 February. Results before the epoch give -1.
  int64_t seconds = ((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
  return seconds < 0 ? -1.0 : static_cast<double>(seconds);
}
