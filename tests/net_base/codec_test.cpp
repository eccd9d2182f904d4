// Codecs and digests against published vectors and the system's own tools
// (openssl dgst, base64), URI handling, hex dumps and the calendar.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "nev.h"
#include "test_common.h"

namespace {

std::string hex(const unsigned char *bytes, size_t n) {
  std::vector<char> out(2 * n + 1);
  nev_hex_encode(out.data(), bytes, n);
  return out.data();
}

std::string md5_hex(const std::string &data, size_t step = 0) {
  nev_md5_context ctx;
  nev_md5_init(&ctx);
  if (step == 0) step = data.size() + 1;
  for (size_t at = 0; at < data.size(); at += step)
    nev_md5_update(&ctx, data.data() + at, std::min(step, data.size() - at));
  unsigned char digest[16];
  nev_md5_final(digest, &ctx);
  return hex(digest, 16);
}

std::string sha1_hex(const std::string &data, size_t step = 0) {
  nev_sha1_context ctx;
  nev_sha1_init(&ctx);
  if (step == 0) step = data.size() + 1;
  for (size_t at = 0; at < data.size(); at += step)
    nev_sha1_update(&ctx, data.data() + at, std::min(step, data.size() - at));
  unsigned char digest[20];
  nev_sha1_final(digest, &ctx);
  return hex(digest, 20);
}

std::string hmac_hex(const std::string &key, const std::string &data) {
  unsigned char digest[20];
  nev_hmac_sha1(key.data(), key.size(), data.data(), data.size(), digest);
  return hex(digest, 20);
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(gen());
  return s;
}

// A scratch file holding the data, for the command-line tools.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string &data) {
    char name[] = "/tmp/nev_codec_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    close(fd);
    path = name;
  }
  ~temp_file() { unlink(path.c_str()); }
};

std::string run(const std::string &command) {
  testcommon::command_result result = testcommon::run_command(command);
  EXPECT_EQ(0, result.status) << command;
  return testcommon::without_line_ends(result.output);
}

// "openssl dgst -r" prints "<hex> *<file>".
std::string openssl_digest(const char *algorithm, const std::string &data) {
  temp_file f(data);
  std::string line = run(std::string("openssl dgst -") + algorithm + " -r " + f.path);
  return line.substr(0, line.find(' '));
}

TEST(NevDigest, Md5Rfc1321Suite) {
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5_hex(""));
  EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", md5_hex("a"));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5_hex("abc"));
  EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", md5_hex("message digest"));
  EXPECT_EQ("c3fcd3d76192e4007dfb496cca67e13b", md5_hex("abcdefghijklmnopqrstuvwxyz"));
  EXPECT_EQ("d174ab98d277d9f5a5611c2c9f419d9f",
            md5_hex("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));
  EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a",
            md5_hex("1234567890123456789012345678901234567890123456789012345678901234567890"
                    "1234567890"));
}

TEST(NevDigest, Sha1Rfc3174Suite) {
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha1_hex("abc"));
  EXPECT_EQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1",
            sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
  EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", sha1_hex(std::string(1000000, 'a'), 4096));
  std::string eights;
  for (int i = 0; i < 10; i++) eights += "0123456701234567012345670123456701234567012345670123456701234567";
  EXPECT_EQ("dea356a2cddd90c7a7ecedc5ebb563934f460452", sha1_hex(eights));
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", sha1_hex(""));
}

// Every length around the 55/56/64-byte padding boundaries, fed whole and in
// odd pieces, against the system's openssl.
TEST(NevDigest, MatchOpensslAcrossBlockBoundaries) {
  for (size_t len : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 70001}) {
    std::string data = random_bytes(len, static_cast<unsigned>(len));
    EXPECT_EQ(openssl_digest("md5", data), md5_hex(data)) << len;
    EXPECT_EQ(openssl_digest("sha1", data), sha1_hex(data)) << len;
    EXPECT_EQ(md5_hex(data), md5_hex(data, 7)) << len;
    EXPECT_EQ(sha1_hex(data), sha1_hex(data, 13)) << len;
  }
}

TEST(NevDigest, FinalZeroesTheContext) {
  nev_sha1_context ctx;
  nev_sha1_init(&ctx);
  nev_sha1_update(&ctx, "secret", 6);
  unsigned char digest[20];
  nev_sha1_final(digest, &ctx);
  nev_sha1_context zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, memcmp(&zero, &ctx, sizeof ctx));
}

TEST(NevDigest, HmacSha1Rfc2202) {
  EXPECT_EQ("b617318655057264e28bc0b6fb378c8ef146be00", hmac_hex(std::string(20, '\x0b'), "Hi There"));
  EXPECT_EQ("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", hmac_hex("Jefe", "what do ya want for nothing?"));
  EXPECT_EQ("125d7342b9ac11cd91a39af48aa17b4f63f175d3", hmac_hex(std::string(20, '\xaa'), std::string(50, '\xdd')));
  EXPECT_EQ("aa4ae5e15272d00e95705637ce8a3b55ed402112",
            hmac_hex(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"));
  EXPECT_EQ(
      "e8e99d0f45237d786d6bbaa7965c7808bbff1a91",
      hmac_hex(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"));
}

TEST(NevDigest, HmacLongKeyEqualsHmacWithItsDigest) {
  std::string key = random_bytes(65, 1);
  unsigned char key_digest[20];
  nev_sha1_context ctx;
  nev_sha1_init(&ctx);
  nev_sha1_update(&ctx, key.data(), key.size());
  nev_sha1_final(key_digest, &ctx);
  EXPECT_EQ(hmac_hex(key, "data"), hmac_hex(std::string(reinterpret_cast<char *>(key_digest), 20), "data"));
  std::string key64 = random_bytes(64, 2);  // 64 bytes is used as it is
  EXPECT_EQ(run("printf data | openssl dgst -sha1 -mac HMAC -macopt hexkey:" +
                hex(reinterpret_cast<const unsigned char *>(key64.data()), 64) + " -r")
                .substr(0, 40),
            hmac_hex(key64, "data"));
}

std::string b64(const std::string &data) {
  std::vector<char> out(4 * ((data.size() + 2) / 3) + 1);
  int n = nev_base64_encode(data.data(), static_cast<int>(data.size()), out.data());
  EXPECT_EQ(strlen(out.data()), static_cast<size_t>(n));
  return out.data();
}

TEST(NevBase64, EncodeVectors) {
  struct {
    const char *in, *out;
  } rfc4648[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"a", "YQ=="},
                 {"ab", "YWI="},
                 {"abc", "YWJj"}};
  for (const auto &c : rfc4648) EXPECT_EQ(c.out, b64(c.in)) << c.in;
}

TEST(NevBase64, EncodersAgreeWithTheBase64Command) {
  for (size_t len : {1, 2, 3, 100, 4097}) {
    std::string data = random_bytes(len, static_cast<unsigned>(len) + 50);
    temp_file f(data);
    std::string expected = run("base64 -w0 " + f.path);
    EXPECT_EQ(expected, b64(data)) << len;

    // Streaming, split at every offset for the short inputs.
    for (size_t split = 0; split <= (len < 200 ? len : 0); split++) {
      std::string streamed;
      nev_base64_context ctx;
      nev_base64_init(
          &ctx, [](int c, void *ud) { static_cast<std::string *>(ud)->push_back(static_cast<char>(c)); }, &streamed);
      nev_base64_update(&ctx, data.data(), split);
      nev_base64_update(&ctx, data.data() + split, len - split);
      nev_base64_finish(&ctx);
      ASSERT_EQ(expected, streamed) << len << " split " << split;
    }

    char *mem = nullptr;
    size_t mem_len = 0;
    FILE *stream = open_memstream(&mem, &mem_len);
    nev_base64_print(stream, data.data(), static_cast<int>(len));
    fclose(stream);
    EXPECT_EQ(expected, std::string(mem, mem_len));
    free(mem);

    nev_buffer buf{};
    buf.mutex = nev_mutex_create();
    nev_buffer_append(&buf, ">", 1);
    nev_buffer_append_base64(&buf, data.data(), len);
    EXPECT_EQ(">" + expected, std::string(buf.data, buf.len));
    nev_buffer_free(&buf);
    nev_mutex_close(buf.mutex);
  }
}

TEST(NevBase64, BasicAuthHeader) {
  nev_buffer buf{};
  buf.mutex = nev_mutex_create();
  nev_buffer_append_basic_auth(nev_slice_from_cstr("Aladdin"), nev_slice_from_cstr("open sesame"), &buf);
  nev_buffer_append_basic_auth(nev_slice_from_cstr("user"), nev_slice_from_cstr(""), &buf);
  EXPECT_EQ(
      "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
      "Authorization: Basic dXNlcg==\r\n",
      std::string(buf.data, buf.len));
  nev_buffer_free(&buf);
  nev_mutex_close(buf.mutex);
}

// One rule for every caller: the whole text is base64 or it is refused; only
// the padding rule is the caller's.
TEST(NevBase64, DecodeEdges) {
  constexpr int kRefused = 0, kUnpadded = 1, kPadded = 2;  // what decodes it
  struct {
    const char *in;
    const char *out;
    int accepted;
  } cases[] = {
      {"YWJj", "abc", kPadded},     {"YQ==", "a", kPadded},   {"YWI=", "ab", kPadded},
      {"", "", kPadded},            {"Zm9vYmFy", "foobar", kPadded},
      {"YWJjZA", "abcd", kUnpadded}, {"YQ", "a", kUnpadded}, {"YQ=", "a", kUnpadded},  // padding left out, or part of it
      {"YW*j", "", kRefused},       {"YQ==YWJj", "", kRefused}, {"=AAA", "", kRefused},
      {"\xd9WJj", "", kRefused},  // 0x80 and above are outside the alphabet, not 'Y'
      {"YWJj\n", "", kRefused},    {"Y", "", kRefused},      {"YWJjZ", "", kRefused},
      {"YWI==", "", kRefused},      {"Y===", "", kRefused},   {"YWJj====", "", kRefused},
  };
  for (const auto &c : cases) {
    for (auto padding : {vokt_base64_padding::required, vokt_base64_padding::optional}) {
      std::string out;
      bool expected = c.accepted == kPadded || (c.accepted == kUnpadded && padding == vokt_base64_padding::optional);
      EXPECT_EQ(expected, vokt_base64_decode_text(c.in, strlen(c.in), padding, &out)) << c.in;
      if (expected) EXPECT_EQ(c.out, out) << c.in;
    }
  }
}

TEST(NevBase64, DecodeRoundTripsBinary) {
  for (size_t len = 0; len < 70; len++) {
    std::string data = random_bytes(len, static_cast<unsigned>(len) + 99);
    std::string text = b64(data);
    std::string out;
    EXPECT_TRUE(vokt_base64_decode_text(text.data(), text.size(), vokt_base64_padding::required, &out));
    ASSERT_EQ(data, out) << len;
    // The same text with its padding left out.
    std::string bare = text.substr(0, text.find('='));
    out.clear();
    EXPECT_TRUE(vokt_base64_decode_text(bare.data(), bare.size(), vokt_base64_padding::optional, &out));
    ASSERT_EQ(data, out) << len;
  }
}

std::string take(nev_slice s) {
  std::string out = s.p == nullptr ? "" : std::string(s.p, s.len);
  free(const_cast<char *>(s.p));
  return out;
}

TEST(NevUrl, Encode) {
  EXPECT_EQ("a%20b/c%3fd", take(nev_url_encode_default(nev_slice_from_cstr("a b/c?d"))));
  EXPECT_EQ("a+b", take(nev_url_encode(nev_slice_from_cstr("a b"), nev_slice{nullptr, 0}, 3)));
  EXPECT_EQ("%3F", take(nev_url_encode(nev_slice_from_cstr("?"), nev_slice{nullptr, 0}, 3)));
  EXPECT_EQ("%c3%a9._-$,;~()/", take(nev_url_encode_default(nev_slice_from_cstr("\xc3\xa9._-$,;~()/"))));
  nev_slice empty = nev_url_encode_default(nev_slice{"", 0});
  ASSERT_NE(nullptr, empty.p);  // an empty text, still the caller's to free
  EXPECT_STREQ("", empty.p);
  free(const_cast<char *>(empty.p));
}

struct uri_parts {
  std::string scheme, user, host, path, query, fragment;
  unsigned port = 0;
  int rc = 0;
};

uri_parts parse(const char *uri) {
  nev_slice s, u, h, p, q, f;
  uri_parts r;
  r.rc = nev_parse_uri(nev_slice_from_cstr(uri), &s, &u, &h, &r.port, &p, &q, &f);
  auto str = [](nev_slice x) { return x.p == nullptr ? std::string() : std::string(x.p, x.len); };
  r.scheme = str(s), r.user = str(u), r.host = str(h), r.path = str(p), r.query = str(q), r.fragment = str(f);
  return r;
}

TEST(NevUri, Parse) {
  uri_parts all = parse("https://joe:pw@example.com:8443/a/b?x=1&y=2#top");
  EXPECT_EQ(0, all.rc);
  EXPECT_EQ("https", all.scheme);
  EXPECT_EQ("joe:pw", all.user);
  EXPECT_EQ("example.com", all.host);
  EXPECT_EQ(8443u, all.port);
  EXPECT_EQ("/a/b", all.path);
  EXPECT_EQ("x=1&y=2", all.query);
  EXPECT_EQ("top", all.fragment);

  uri_parts hp = parse("host:80");
  EXPECT_EQ("host", hp.host);
  EXPECT_EQ(80u, hp.port);
  EXPECT_EQ("", hp.scheme);

  uri_parts path_only = parse("/only/path");
  EXPECT_EQ("", path_only.host);
  EXPECT_EQ("/only/path", path_only.path);

  uri_parts v6 = parse("[::1]:443/x");
  EXPECT_EQ("[::1]", v6.host);
  EXPECT_EQ(443u, v6.port);
  EXPECT_EQ("/x", v6.path);

  uri_parts v6_scheme = parse("ws://[fe80::1]/chat#f");
  EXPECT_EQ("ws", v6_scheme.scheme);
  EXPECT_EQ("[fe80::1]", v6_scheme.host);
  EXPECT_EQ("/chat", v6_scheme.path);
  EXPECT_EQ("f", v6_scheme.fragment);

  EXPECT_EQ(-1, parse("[::1").rc);
  EXPECT_EQ(129u, parse("h:8a/").port);  // digits are not checked
  EXPECT_EQ("frag", parse("/p#frag").fragment);
  EXPECT_EQ("", parse("/p#frag").query);

  unsigned port = 99;
  EXPECT_EQ(
      0, nev_parse_uri(nev_slice_from_cstr("plainhost"), nullptr, nullptr, nullptr, &port, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, port);
}

std::string normalized(const char *path) {
  std::string buf(path);
  nev_slice out{buf.data(), 0};
  int ok = nev_normalize_uri_path(nev_slice{buf.data(), buf.size()}, &out);  // in place
  return ok ? std::string(out.p, out.len) : "<refused>";
}

TEST(NevUri, NormalizePath) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"/", "/"},
      {"/a/b/..", "/a/"},
      {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"/.", "/"},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/.../", "/a/.../"},
      {"a/b", "<refused>"},
      {"", "<refused>"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.out, normalized(c.in)) << c.in;
}

std::string assembled(const char *scheme, const char *user, const char *host, unsigned port, const char *path,
                      const char *query, const char *fragment, int normalize, int *rc_out = nullptr) {
  auto sl = [](const char *t) { return nev_slice_from_cstr(t); };
  nev_slice s = sl(scheme), u = sl(user), h = sl(host), p = sl(path), q = sl(query), f = sl(fragment);
  nev_slice out;
  int rc = nev_assemble_uri(scheme ? &s : nullptr, user ? &u : nullptr, host ? &h : nullptr, port, path ? &p : nullptr,
                            query ? &q : nullptr, fragment ? &f : nullptr, normalize, &out);
  if (rc_out) *rc_out = rc;
  if (rc != 0) {
    EXPECT_EQ(nullptr, out.p);
    return "<failed>";
  }
  return take(out);
}

TEST(NevUri, Assemble) {
  EXPECT_EQ("h/", assembled(nullptr, nullptr, "h", 0, nullptr, nullptr, nullptr, 1));
  EXPECT_EQ("http://u@h:8080/a/c?q=1#f", assembled("http", "u", "h", 8080, "/a/b/../c", "q=1", "f", 1));
  EXPECT_EQ("http://h/a/b/../c", assembled("http", "", "h", 0, "/a/b/../c", "", "", 0));
  int rc = 0;
  EXPECT_EQ("<failed>", assembled("http", nullptr, "h", 0, "rel/path", nullptr, nullptr, 1, &rc));
  EXPECT_EQ(-1, rc);
}

TEST(NevSockAddr, Text) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  inet_pton(AF_INET, "192.168.10.200", &addr.sin_addr);
  char buf[64];
  EXPECT_EQ(14, nev_sock_addr_to_str(&addr, buf, sizeof buf, NEV_SOCK_STRINGIFY_IP));
  EXPECT_STREQ("192.168.10.200", buf);
  nev_sock_addr_to_str(&addr, buf, sizeof buf, NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_PORT);
  EXPECT_STREQ("192.168.10.200:8080", buf);
  EXPECT_EQ(4, nev_sock_addr_to_str(&addr, buf, sizeof buf, NEV_SOCK_STRINGIFY_PORT));
  EXPECT_STREQ("8080", buf);
  EXPECT_EQ(7, nev_sock_addr_to_str(&addr, buf, 8, NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_PORT));
  EXPECT_STREQ("192.168", buf);
  EXPECT_EQ(0, nev_sock_addr_to_str(&addr, nullptr, 10, NEV_SOCK_STRINGIFY_IP));

  // A real loopback pair: local and remote ends as text.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&lo), sizeof lo));
  ASSERT_EQ(0, listen(listener, 1));
  socklen_t len = sizeof lo;
  getsockname(listener, reinterpret_cast<sockaddr *>(&lo), &len);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr *>(&lo), sizeof lo));
  char remote[64];
  nev_sock_to_str(client, remote, sizeof remote,
                  NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_PORT | NEV_SOCK_STRINGIFY_REMOTE);
  EXPECT_EQ("127.0.0.1:" + std::to_string(ntohs(lo.sin_port)), remote);
  nev_sock_to_str(client, buf, sizeof buf, NEV_SOCK_STRINGIFY_IP);
  EXPECT_STREQ("127.0.0.1", buf);
  close(client);
  close(listener);
}

TEST(NevHexdump, LinesAndLimits) {
  char out[256];
  std::string want = "0000  48 69 0a" + std::string(13 * 3, ' ') + "  Hi.\n";
  EXPECT_EQ(static_cast<int>(want.size()), nev_hexdump_at_zero("Hi\n", 3, out, sizeof out));
  EXPECT_EQ(want, out);

  std::string data = "0123456789abcdefXYZ";
  nev_hexdump(data.data(), static_cast<int>(data.size()), out, sizeof out, 0x100);
  EXPECT_EQ(
      "0100  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef\n"
      "0110  58 59 5a" +
          std::string(13 * 3, ' ') + "  XYZ\n",
      std::string(out));

  // A small buffer: the text is cut, NUL-terminated, and its real length told.
  char small[20];
  int n = nev_hexdump(data.data(), static_cast<int>(data.size()), small, sizeof small, 0);
  EXPECT_EQ(static_cast<int>(strlen(small)), n);
  EXPECT_LT(n, static_cast<int>(sizeof small));
  EXPECT_EQ(0, strncmp(small, "0000  30 31 32 33 34", n));
  EXPECT_EQ(0, nev_hexdump_at_zero("", 0, out, sizeof out));
  EXPECT_STREQ("", out);

  char *mem = nullptr;
  size_t mem_len = 0;
  FILE *stream = open_memstream(&mem, &mem_len);
  nev_hexdump_file(stream, data.data(), static_cast<int>(data.size()));
  nev_hexdump_file(stream, data.data(), 0);
  fclose(stream);
  nev_hexdump(data.data(), static_cast<int>(data.size()), out, sizeof out, 0);
  EXPECT_EQ(std::string(out), std::string(mem, mem_len));
  free(mem);
}

TEST(NevTime, TimegmAcross1970_2038_2100) {
  struct {
    int year, mon, mday, hour, min, sec;
  } cases[] = {
      {1970, 0, 1, 0, 0, 0},   {1970, 0, 1, 0, 0, 1},   {2000, 2, 1, 0, 0, 0},     {2000, 1, 29, 12, 0, 0},
      {2038, 0, 19, 3, 14, 7}, {2038, 0, 19, 3, 14, 8}, {2038, 5, 30, 23, 59, 59}, {2099, 11, 31, 23, 59, 59},
      {2100, 1, 28, 0, 0, 0},  {2100, 2, 1, 0, 0, 0},   {2400, 1, 29, 0, 0, 0},    {1999, 23, 1, 0, 0, 0},
  };
  for (const auto &c : cases) {
    struct tm tm {};
    tm.tm_year = c.year - 1900, tm.tm_mon = c.mon, tm.tm_mday = c.mday;
    tm.tm_hour = c.hour, tm.tm_min = c.min, tm.tm_sec = c.sec;
    struct tm copy = tm;
    double want = static_cast<double>(timegm(&copy));
    EXPECT_EQ(want, nev_timegm(&tm)) << c.year << "-" << c.mon + 1 << "-" << c.mday;
  }
  struct tm t2000 {};
  t2000.tm_year = 100, t2000.tm_mon = 2, t2000.tm_mday = 1;
  EXPECT_EQ(951868800.0, nev_timegm(&t2000));
  struct tm t2038 {};
  t2038.tm_year = 138, t2038.tm_mon = 0, t2038.tm_mday = 19, t2038.tm_hour = 3, t2038.tm_min = 14, t2038.tm_sec = 8;
  EXPECT_EQ(2147483648.0, nev_timegm(&t2038));  // one past the 32-bit range
  struct tm t2100 {};
  t2100.tm_year = 200, t2100.tm_mon = 2, t2100.tm_mday = 1;
  EXPECT_EQ(4107542400.0, nev_timegm(&t2100));  // 2100 is not a leap year
  struct tm before {};
  before.tm_year = 69, before.tm_mon = 11, before.tm_mday = 31, before.tm_hour = 23, before.tm_min = 59,
  before.tm_sec = 59;
  EXPECT_EQ(-1.0, nev_timegm(&before));
  struct tm negative_month {};
  negative_month.tm_year = 101, negative_month.tm_mon = -1, negative_month.tm_mday = 1;
  EXPECT_EQ(975628800.0, nev_timegm(&negative_month));  // 2000-12-01
}

TEST(NevTime, NowIsLocalWallClock) {
  time_t t = time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  double expected = static_cast<double>(t + local.tm_gmtoff);
  double now = nev_now();
  EXPECT_NEAR(expected, now, 5.0);
}

}  // namespace
