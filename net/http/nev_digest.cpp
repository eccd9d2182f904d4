// Digest authentication against htdigest-style password files.
#include "nev_digest.h"


#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "nev_codec.h"
#include "nev_file.h"
#include "nev_log.h"
#include "vokt_random.h"

namespace {

// Deleter for unique_file: the password file opened in nev_http_is_authorized is closed on every
// path out of that function, and a null FILE is never passed to fclose because unique_ptr skips
// its deleter then.
struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// The slice borrows the string's buffer, so it stays valid only while that string lives unchanged;
// callers pass locals that outlast the call.
nev_slice as_slice(const std::string &s) { return nev_slice{s.data(), s.size()}; }

// User names and realms of the password file compare with case: "Alice" and
// "alice" are two users.
bool equal_exact(nev_slice a, nev_slice b) { return a.len == b.len && std::memcmp(a.p, b.p, a.len) == 0; }

// One "user:realm:HA1" line; HA1 ends at white space. False for lines that do
// not have the three fields.
bool split_password_line(const std::string &line, nev_slice &user, nev_slice &realm, nev_slice &ha1) {
  // The line "bob:home:0123abcd extra" gives user "bob", realm "home" and ha1 "0123abcd". A colon
  // at position 0 means an empty user, so the line is refused.
  const size_t c1 = line.find(':');
  if (c1 == std::string::npos || c1 == 0) return false;
  const size_t c2 = line.find(':', c1 + 1);
  // Two colons in a row mean an empty realm, which is refused as well.
  if (c2 == std::string::npos || c2 == c1 + 1) return false;
  size_t end = c2 + 1;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  // Nothing before white space or the line's end means an empty HA1. HA1 may itself hold colons,
  // since only white space ends it.
  if (end == c2 + 1) return false;
  // All three slices point into line and are only usable until the next read_line clears it.
  user = nev_slice{line.data(), c1};
  realm = nev_slice{line.data() + c1 + 1, c2 - c1 - 1};
  ha1 = nev_slice{line.data() + c2 + 1, end - c2 - 1};
  return true;
}

// The newline is not kept. A CR before it stays in the line, but split_password_line stops HA1
// there because CR is white space.
bool read_line(FILE *f, std::string &line) {
  line.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') return true;
    line += char(c);
  }
  // A last line without a newline still counts. A read error ends the loop like end of file, since
  // fgetc returns EOF for both.
  return !line.empty();
}

// nev_http_header_param writes into the 64-byte stack buffer. When it hands back another block in
// buf instead, that block is freed after the copy. A missing parameter and an empty one both come
// out as "".
std::string header_param(nev_slice value, const char *name) {
  char small[64];
  char *buf = small;
  int n = nev_http_header_param(value, name, &buf, sizeof small);
  std::string out(buf, n > 0 ? size_t(n) : 0);
  if (buf != small) std::free(buf);
  return out;
}

}  // namespace

// With no flags, "/a/b/page" gives "/a/b": the scan stops just after the last '/', and len - 1
// drops that slash. "page" and "/page" both give an empty folder.
nev_slice nev_http_password_file_folder(nev_slice path, int flags) {
  if (flags & NEV_AUTH_GLOBAL_FILE) return nev_slice{path.p, 0};
  if (flags & NEV_AUTH_DIRECTORY) return path;
  size_t len = path.len;
  while (len > 0 && path.p[len - 1] != '/') len--;
  return nev_slice{path.p, len > 0 ? len - 1 : 0};
}

// For example, path "/a/b/page" with file "pw" gives "/a/b/pw", and an empty folder gives "/pw".
// With NEV_AUTH_DIRECTORY, path "/a/b" gives "/a/b/pw".
std::string nev_http_password_file_path(nev_slice path, const char *file, int flags) {
  if (flags & NEV_AUTH_GLOBAL_FILE) return file;
  const nev_slice folder = nev_http_password_file_folder(path, flags);
  const size_t file_len = strlen(file);
  std::string name;
  name.reserve(folder.len + 1 + file_len);
  // A null folder pointer comes with length 0 and is replaced by "", because std::string::append
  // may not be given a null pointer.
  name.append(folder.p != nullptr ? folder.p : "", folder.len).append(1, '/').append(file, file_len);
  return name;
}

// Each length must really be passed as a size_t, hence the size_t(1) in the callers, because
// va_arg reads that type. The list must end with a null pointer, or the loop reads past the
// arguments.
int nev_md5_hex(char out[33], ...) {
  nev_md5_context ctx;
  nev_md5_init(&ctx);
  va_list ap;
  va_start(ap, out);
  while (const void *p = va_arg(ap, const void *)) {
    size_t n = va_arg(ap, size_t);
    nev_md5_update(&ctx, p, n);
  }
  va_end(ap);
  unsigned char digest[16];
  // A failed final step leaves out empty, which cannot equal any 32-character response.
  if (!nev_md5_final(digest, &ctx)) {
    out[0] = '\0';
    return 0;
  }
  // The 16 digest bytes become 32 hex digits.
  nev_hex_encode(out, digest, sizeof digest);
  return 1;
}

// ha1 is used as its hex text, not decoded. HA2 is made first; if it fails, out is emptied and
// nothing more is hashed. A failure of the outer hash empties out through nev_md5_hex itself.
void nev_http_digest_response(nev_slice ha1, nev_slice nonce, nev_slice nc, nev_slice cnonce, nev_slice qop,
                              nev_slice method, nev_slice uri, char out[33]) {
  // One static colon byte serves as every separator piece.
  static const char colon = ':';
  char ha2[33];
  if (!nev_md5_hex(ha2, method.p, method.len, &colon, size_t(1), uri.p, uri.len, nullptr)) {
    out[0] = '\0';
    return;
  }
  nev_md5_hex(out, ha1.p, ha1.len, &colon, size_t(1), nonce.p, nonce.len, &colon, size_t(1), nc.p, nc.len, &colon,
              size_t(1), cnonce.p, cnonce.len, &colon, size_t(1), qop.p, qop.len, &colon, size_t(1),
              static_cast<const char *>(ha2), size_t(32), nullptr);
}

namespace {

// A nonce is "<issued: 8 hex><serial: 16 hex><tag: 16 hex>": the tag, keyed
// with a secret made when the process starts, shows it is one of ours; the
// serial names it in the table of counts used.
constexpr size_t kIssuedDigits = 8, kSerialDigits = 16, kTagDigits = 16;
// 8 + 16 + 16 = 40 characters. nonce_serial refuses any other length before looking inside the
// nonce.
constexpr size_t kNonceLength = kIssuedDigits + kSerialDigits + kTagDigits;

// Nonces whose counts are remembered. Beyond it the oldest are forgotten and
// refused from then on (the client is challenged afresh).
constexpr size_t kRememberedNonces = 4096;

// Shared by every thread. mutex guards next_serial, oldest_valid and highest_count. secret is
// written once under mutex before ready turns true, and is only read after that.
struct nonce_book {
  std::mutex mutex;
  std::atomic<bool> ready{false};  // secret holds random bytes; then it never changes
  unsigned char secret[32] = {};
  uint64_t next_serial = 1;
  uint64_t oldest_valid = 1;                  // serials below it are forgotten
  std::map<uint64_t, uint64_t> highest_count;  // serial -> the highest nc accepted
};

// Made on the first call and never deleted, so no destructor tears the book down at exit.
nonce_book &book() {
  static nonce_book *b = new nonce_book;
  return *b;
}

// Makes the secret on first use. False (logged) while the random source
// fails: no nonce is made or accepted then, so no Digest logon succeeds.
bool secret_ready(nonce_book &b) {
  // This is the lock-free path once the secret exists. The acquire load pairs with the release
  // store, so a thread that sees true also sees the secret's bytes.
  if (b.ready.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> hold(b.mutex);
  // ready is checked again under the mutex, so two threads that both saw false fill the secret
  // only once. A failed fill leaves ready false, and the next call tries again.
  if (!b.ready.load(std::memory_order_relaxed) && vokt_random::fill(b.secret, sizeof b.secret))
    b.ready.store(true, std::memory_order_release);
  if (!b.ready.load(std::memory_order_relaxed)) NEV_LOG(0, ("no random bytes for the Digest nonces' secret"));
  return b.ready.load(std::memory_order_relaxed);
}

// HMAC-SHA1 of the text with the process's secret, in hex (its first digits).
std::string nonce_tag(nev_slice text) {
  nonce_book &b = book();
  if (!secret_ready(b)) return std::string();
  unsigned char digest[20];
  // No tag, which no nonce carries, when the digest could not be made.
  if (!nev_hmac_sha1(b.secret, sizeof b.secret, text.p, text.len, digest)) return std::string();
  char hex[41];
  nev_hex_encode(hex, digest, sizeof digest);
  // Only the first 16 of the 40 hex digits are kept, matching kTagDigits.
  return std::string(hex, kTagDigits);
}

// At most 16 hex digits are accepted, so the value fits in 64 bits; for example, "0000002a" gives
// 42. Empty text or a non-hex character returns false, leaving *value partly built.
bool read_hex(nev_slice text, uint64_t *value) {
  if (text.len == 0 || text.len > 16) return false;
  *value = 0;
  for (size_t i = 0; i < text.len; ++i) {
    const int digit = nev_hex_digit_value(text.p[i]);
    if (digit < 0) return false;
    *value = *value * 16 + unsigned(digit);
  }
  return true;
}

// Every byte is visited instead of stopping at the first difference, so the time taken does not
// depend on how many leading characters match. Only a length mismatch returns early.
bool same_text(const std::string &a, nev_slice b) {
  if (a.size() != b.len) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b.p[i]);
  return differ == 0;
}

// The serial of a nonce of ours that is still valid; false otherwise.
bool nonce_serial(nev_slice nonce, uint64_t *serial) {
  if (nonce.len != kNonceLength) return false;
  const nev_slice signed_part{nonce.p, kIssuedDigits + kSerialDigits};
  // The tag is checked before any field is parsed. When the secret is not ready, nonce_tag returns
  // "", and the length check in same_text refuses every nonce.
  if (!same_text(nonce_tag(signed_part), nev_slice{nonce.p + signed_part.len, kTagDigits})) return false;
  uint64_t issued = 0;
  if (!read_hex(nev_slice{nonce.p, kIssuedDigits}, &issued) ||
      !read_hex(nev_slice{nonce.p + kIssuedDigits, kSerialDigits}, serial))
    return false;
  // Both times are the clock cut to 32 bits, as nev_http_new_nonce writes it. Issued 1000 with now
  // 4599 gives 3599, which is valid; now 4600 is not. A nonce issued after now, including one seen
  // across a 32-bit wrap, is refused before the subtraction.
  const uint64_t now = static_cast<uint32_t>(nev_now());
  return now >= issued && now - issued < static_cast<uint64_t>(NEV_DIGEST_NONCE_LIFETIME);
}

}  // namespace

// Serials start at 1 and only grow under the mutex, so each nonce names its own entry. The
// formatting and the HMAC run outside the lock.
std::string nev_http_new_nonce() {
  nonce_book &b = book();
  if (!secret_ready(b)) return std::string();
  uint64_t serial;
  {
    std::lock_guard<std::mutex> hold(b.mutex);
    serial = b.next_serial++;
  }
  char text[kIssuedDigits + kSerialDigits + 1];
  // %08lx of a 32-bit value always gives 8 digits, and %016llx always gives 16, so the signed part
  // is 24 characters and fits text[25].
  std::snprintf(text, sizeof text, "%08lx%016llx", static_cast<unsigned long>(static_cast<uint32_t>(nev_now())),
                static_cast<unsigned long long>(serial));
  const std::string signed_part(text);
  // If the HMAC fails here, the result is the 24 signed characters alone, and nonce_serial later
  // refuses them for their length.
  return signed_part + nonce_tag(nev_slice{signed_part.data(), signed_part.size()});
}

// Only the tag and the lifetime are checked here; the table of counts is not consulted.
int nev_http_nonce_valid(nev_slice nonce) {
  uint64_t serial = 0;
  return nonce_serial(nonce, &serial) ? 1 : 0;
}

// Requests without Digest credentials get 1, so this count check does not stop them.
int nev_http_digest_count_fresh(const nev_http_view *view) {
  const nev_slice *auth = nev_http_find_header(view, "Authorization");
  if (!auth || auth->len < 7 || nev_ncasecmp(auth->p, "Digest ", 7) != 0) return 1;
  const nev_slice params{auth->p + 7, auth->len - 7};
  const std::string nonce = header_param(params, "nonce");
  const std::string nc = header_param(params, "nc");
  uint64_t serial = 0, count = 0;
  // nc must be exactly 8 hex digits and not zero; "00000001" is count 1.
  if (!nonce_serial(as_slice(nonce), &serial) || nc.size() != 8 || !read_hex(as_slice(nc), &count) || count == 0)
    return 0;
  nonce_book &b = book();
  std::lock_guard<std::mutex> hold(b.mutex);
  // Serials below oldest_valid were forgotten, and serials at or above next_serial were never
  // issued by this process.
  if (serial < b.oldest_valid || serial >= b.next_serial) return 0;
  // A new serial starts at count 0, so any nc of 1 or more is accepted first. After 00000002,
  // sending 00000002 again is refused, while 00000005 is accepted.
  auto [entry, fresh] = b.highest_count.try_emplace(serial, 0);
  if (count <= entry->second) return 0;
  entry->second = count;
  // Only an insertion grows the map, and only by one, so dropping one entry holds it at 4096. The
  // smallest serial goes, and oldest_valid moves past it so that serial is refused from then on.
  if (fresh && b.highest_count.size() > kRememberedNonces) {
    b.oldest_valid = b.highest_count.begin()->first + 1;
    b.highest_count.erase(b.highest_count.begin());
  }
  return 1;
}

// Reading starts at the file's current position. The first line whose user and realm both match
// byte for byte decides, and later lines for the same pair are never read.
int nev_http_check_digest_file(nev_slice method, nev_slice uri, nev_slice user, nev_slice cnonce, nev_slice response,
                               nev_slice qop, nev_slice nc, nev_slice nonce, const char *realm, FILE *password_file) {
  const nev_slice wanted_realm = nev_slice_from_cstr(realm);
  std::string line;
  while (read_line(password_file, line)) {
    nev_slice line_user, line_realm, ha1;
    // Lines without the three fields, such as blank or comment lines, are skipped.
    if (!split_password_line(line, line_user, line_realm, ha1)) continue;
    if (!equal_exact(line_user, user) || !equal_exact(line_realm, wanted_realm)) continue;
    char expected[33];
    nev_http_digest_response(ha1, nonce, nc, cnonce, qop, method, uri, expected);
    NEV_LOG(4, ("%.*s %s %.*s %s", int(user.len), user.p, realm, int(response.len), response.p, expected));
    // The response must be 32 characters, and case is ignored, so upper-case hex from a client
    // matches.
    return response.len == 32 && nev_ncasecmp(response.p, expected, 32) == 0;
  }
  return 0;
}

std::string nev_http_digest_user(const nev_http_view *view) {
  const nev_slice *auth = nev_http_find_header(view, "Authorization");
  // The scheme word "Digest" matches with case ignored.
  if (!auth || auth->len < 7 || nev_ncasecmp(auth->p, "Digest ", 7) != 0) return std::string();
  return header_param(nev_slice{auth->p + 7, auth->len - 7}, "username");
}

int nev_http_check_digest_header(const nev_http_view *view, const char *realm, FILE *password_file) {
  const nev_slice *auth = nev_http_find_header(view, "Authorization");
  if (!auth || auth->len < 7 || nev_ncasecmp(auth->p, "Digest ", 7) != 0) return 0;
  const nev_slice params{auth->p + 7, auth->len - 7};
  const std::string user = header_param(params, "username");
  const std::string cnonce = header_param(params, "cnonce");
  const std::string response = header_param(params, "response");
  const std::string uri_param = header_param(params, "uri");
  const std::string qop = header_param(params, "qop");
  const std::string nc = header_param(params, "nc");
  const std::string nonce = header_param(params, "nonce");
  // All seven parameters must be non-empty; header_param gives "" for a missing one.
  if (user.empty() || cnonce.empty() || response.empty() || uri_param.empty() || qop.empty() || nc.empty() ||
      nonce.empty())
    return 0;
  // Only "auth" is offered: another qop (or none) changes what the response covers.
  if (qop != "auth" || !nev_http_nonce_valid(as_slice(nonce))) return 0;
  // uri_param is only tested for presence. The hashed target is view->uri plus "?" and the query
  // when there is one, for example "/a?x=1".
  std::string target(view->uri.p, view->uri.len);
  if (view->query.len) target.append("?").append(view->query.p, view->query.len);
  return nev_http_check_digest_file(view->method, as_slice(target), as_slice(user), as_slice(cnonce),
                                    as_slice(response), as_slice(qop), as_slice(nc), as_slice(nonce), realm,
                                    password_file);
}

// The password file is opened, read and closed on every call; unique_file closes it on each
// return.
int nev_http_is_authorized(const nev_http_view *view, nev_slice path, const char *realm, const char *file, int flags) {
  if (!realm || !file) return 1;
  const std::string name = nev_http_password_file_path(path, file, flags);
  unique_file f(nev_fopen(name.c_str(), "r"));
  int result;
  if (f) {
    result = nev_http_check_digest_header(view, realm, f.get());
  } else {
    // A file that nev_fopen cannot open denies the request unless NEV_AUTH_ALLOW_MISSING is set.
    result = (flags & NEV_AUTH_ALLOW_MISSING) ? 1 : 0;
  }
  NEV_LOG(4, ("%.*s %s %x %d", int(path.len), path.p, name.c_str(), unsigned(flags), result));
  return result;
}

// The nonce is made before anything is queued. When it comes back empty because the random source
// failed, the client gets a 503 with Retry-After instead of a challenge no credentials could
// answer.
void nev_http_send_digest_challenge(nev_connection *conn, const char *realm, bool stale) {
  const std::string nonce = nev_http_new_nonce();
  if (nonce.empty()) {
    nev_http_send_error(conn, 503, "No Digest challenge can be made now", "Retry-After: 1\r\n");
    return;
  }
  // The nonce holds only hex digits. Content-Length: 0 ends the reply, so the same connection can
  // carry the client's retried request.
  nev_enqueue_format(conn,
                     "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", "
                     "nonce=\"%s\"%s\r\nContent-Length: 0\r\n\r\n",
                     realm, nonce.c_str(), stale ? ", stale=true" : "");
}

int nev_http_make_digest_header(char *buf, size_t size, const char *method, const char *uri, const char *realm,
                                const char *user, const char *password, const char *nonce) {
  char cnonce[24];
  // The cnonce is the 32-bit clock in hex, at most 8 digits, so it fits cnonce[24] with room to
  // spare.
  std::snprintf(cnonce, sizeof cnonce, "%lx", static_cast<unsigned long>(static_cast<uint32_t>(nev_now())));
  static const char colon = ':';
  char ha1[33], response[33];
  // HA1 is hashed from the plain password here; if that hash fails, the function returns -1 and
  // writes nothing to buf.
  if (!nev_md5_hex(ha1, user, std::strlen(user), &colon, size_t(1), realm, std::strlen(realm), &colon, size_t(1),
                   password, std::strlen(password), nullptr))
    return -1;
  // nc is hashed as the text "1", the same text the header line sends as nc=1.
  nev_http_digest_response(nev_slice{ha1, 32}, nev_slice_from_cstr(nonce), nev_slice_from_cstr("1"),
                           nev_slice_from_cstr(cnonce), nev_slice_from_cstr("auth"), nev_slice_from_cstr(method),
                           nev_slice_from_cstr(uri), response);
  // The return value is snprintf's count: a value of size or more means the line was cut short in
  // buf.
  return std::snprintf(buf, size,
                       "Authorization: Digest username=\"%s\",realm=\"%s\",uri=\"%s\",qop=%s,nc=1,cnonce=%s,"
                       "nonce=%s,response=%s\r\n",
                       user, realm, uri, "auth", cnonce, nonce, response);
}

// Both outputs are emptied first, so a -1 result leaves no earlier credentials behind.
int nev_http_parse_basic_auth(nev_slice value, char *user, size_t user_size, char *password, size_t password_size) {
  if (user_size) user[0] = '\0';
  if (password_size) password[0] = '\0';
  if (value.len < 6 || nev_ncasecmp(value.p, "Basic ", 6) != 0) return -1;
  const char *text = value.p + 6;
  const int text_len = int(value.len - 6);
  // RFC 7617: the credentials are padded base64, nothing else.
  std::string decoded;
  if (!vokt_base64_decode_text(text, size_t(text_len), vokt_base64_padding::required, &decoded)) return -1;
  // Only the first colon splits: "bob:a:b" gives user "bob" and password "a:b". Text without a
  // colon becomes the user, and the password stays empty.
  const size_t colon = decoded.find(':');
  const std::string u = decoded.substr(0, colon);
  // An empty user, as in ":secret", or a zero-sized user buffer returns -1.
  if (u.empty() || user_size == 0) return -1;
  // snprintf cuts the user to user_size - 1 characters rather than writing past the buffer.
  std::snprintf(user, user_size, "%s", u.c_str());
  if (colon != std::string::npos && password_size) {
    std::string pw = decoded.substr(colon + 1);
    // The password ends at the first newline, if the decoded text holds one.
    pw = pw.substr(0, pw.find('\n'));
    std::snprintf(password, password_size, "%s", pw.c_str());
  }
  return 0;
}

int nev_http_get_basic_auth(const nev_http_view *view, char *user, size_t user_size, char *password,
                            size_t password_size) {
  const nev_slice *auth = nev_http_find_header(view, "Authorization");
  // A Digest header is passed on as well, and the scheme check in nev_http_parse_basic_auth
  // answers it with -1.
  if (!auth) return -1;
  return nev_http_parse_basic_auth(*auth, user, user_size, password, password_size);
}

// pieces and lengths must each hold count entries; a count of 0 gives the digest of empty input.
int nev_md5_vector(size_t count, const unsigned char *const *pieces, const size_t *lengths, unsigned char *digest) {
  nev_md5_context ctx;
  nev_md5_init(&ctx);
  for (size_t i = 0; i < count; ++i) nev_md5_update(&ctx, pieces[i], lengths[i]);
  return nev_md5_final(digest, &ctx);
}

// Same contract as nev_md5_vector, using the SHA-1 context and its 20-byte digest.
int nev_sha1_vector(size_t count, const unsigned char *const *pieces, const size_t *lengths, unsigned char *digest) {
  nev_sha1_context ctx;
  nev_sha1_init(&ctx);
  for (size_t i = 0; i < count; ++i) nev_sha1_update(&ctx, pieces[i], lengths[i]);
  return nev_sha1_final(digest, &ctx);
}
