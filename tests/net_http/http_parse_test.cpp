// HTTP heads, chunked bodies and the small text helpers, driven as bytes.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "nev_codec.h"
#include "nev_http.h"

namespace {

// Turns a view slice into a std::string. A null pointer reads as empty, so an unset slot compares
// equal to "".
std::string str(nev_slice s) { return std::string(s.p ? s.p : "", s.len); }

// Views point into the text: keep every parsed text alive for the test's run.
int parse(const std::string &text, nev_http_view &view, int is_request = 1, nev_http_limits limits = {},
          nev_http_framing *framing = nullptr) {
  // A std::list never moves its elements when more are appended, so every view returned earlier
  // still points at live text. A vector could reallocate and leave those views dangling. Being
  // static, the list keeps each text for the whole run.
  static std::list<std::string> kept;
  kept.push_back(text);
  // Results as checked below: 0 when the head is still incomplete, the number of bytes taken when
  // it is accepted, and a negative HTTP status number when it is refused.
  return nev_http_parse_checked(kept.back().data(), kept.back().size(), &view, is_request, limits, framing);
}

TEST(HttpHead, RequestFieldsAndEveryShorterPrefixIsIncomplete) {
  const std::string req = "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: example\r\n\r\n";
  nev_http_view v;
  // Every cut from 0 to size-1 must report 0, including the cut just before the final LF of the
  // blank line. None may be refused or half-accepted.
  for (size_t cut = 0; cut < req.size(); ++cut) ASSERT_EQ(parse(req.substr(0, cut), v), 0) << "cut at " << cut;
  // With no body, the count taken is the whole text: 43 bytes here.
  ASSERT_EQ(parse(req, v), int(req.size()));
  EXPECT_EQ(str(v.method), "GET");
  // The target is split at '?': the path goes to uri and the rest to query, and the '?' itself is
  // in neither.
  EXPECT_EQ(str(v.uri), "/a/b");
  EXPECT_EQ(str(v.query), "x=1&y=2");
  EXPECT_EQ(str(v.protocol), "HTTP/1.1");
  EXPECT_EQ(str(v.header_name[0]), "Host");
  EXPECT_EQ(str(v.header_value[0]), "example");
  // An unused header slot has length 0, which ends the header list.
  EXPECT_EQ(v.header_name[1].len, 0u);
  EXPECT_EQ(v.body.len, 0u);
  // message spans the head plus any body bytes the framing gives it.
  EXPECT_EQ(v.message.len, req.size());
  // The lookup ignores case but matches whole names only, so the prefix "Hos" finds nothing.
  ASSERT_NE(nev_http_find_header(&v, "hOsT"), nullptr);
  EXPECT_EQ(nev_http_find_header(&v, "Hos"), nullptr);
}

TEST(HttpHead, BodyFraming) {
  nev_http_view v;
  nev_http_framing f;
  // A request without Content-Length or chunked coding has an empty body, PUT and POST too.
  ASSERT_GT(parse("POST /p HTTP/1.1\r\nHost: h\r\n\r\nbody", v, 1, {}, &f), 0);
  // The trailing "body" bytes are not part of this message; they would be read as the start of the
  // next one.
  EXPECT_EQ(v.body.len, 0u);
  // The name must be exactly Content-Length.
  ASSERT_GT(parse("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length-Extra: 5\r\n\r\n", v, 1, {}, &f), 0);
  EXPECT_EQ(v.body.len, 0u);
  // The name is matched without regard to case, so the 5 bytes "hello" become the body.
  ASSERT_GT(parse("POST /p HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n\r\nhello", v, 1, {}, &f), 0);
  EXPECT_EQ(v.body.len, 5u);
  EXPECT_EQ(f.content_length, 5);
  // "Chunked" is accepted in any case. The body length is NEV_HTTP_UNBOUNDED because its size is
  // known only after dechunking.
  ASSERT_GT(parse("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", v, 1, {}, &f), 0);
  EXPECT_TRUE(f.chunked);
  EXPECT_EQ(v.body.len, NEV_HTTP_UNBOUNDED);
  // Replies without length run to the close, except those that never have a body.
  ASSERT_GT(parse("HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", v, 0), 0);
  EXPECT_EQ(v.status_code, 200);
  EXPECT_EQ(str(v.status_text), "OK");
  EXPECT_EQ(v.body.len, NEV_HTTP_UNBOUNDED);
  // 204 is one of the statuses with no body, so its length is 0 rather than unbounded.
  ASSERT_GT(parse("HTTP/1.1 204 No Content\r\n\r\n", v, 0), 0);
  EXPECT_EQ(v.body.len, 0u);
}

TEST(HttpHead, EmptyValuedHeaderIsNotShownAndLineEndsMayBeBare) {
  nev_http_view v;
  // Bare LF line ends are accepted. Header A, with an empty value, takes no slot, so B lands in
  // slot 0 with its trailing blanks trimmed from "2  " to "2".
  ASSERT_GT(parse("GET / HTTP/1.0\nA:\nB: 2  \n\n", v), 0);
  EXPECT_EQ(str(v.header_name[0]), "B");
  EXPECT_EQ(str(v.header_value[0]), "2");
  EXPECT_EQ(v.header_name[1].len, 0u);
}

// Builds a head with n headers, X-H0 to X-H(n-1), each with value v. With this builder 39 headers
// parse and 40 are refused with -431.
std::string with_headers(int n) {
  std::string s = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s + "\r\n";
}

TEST(HttpHead, RefusedHeads) {
  // Starts from the default limits and lowers only the head size to 200 bytes and the body to 100
  // bytes.
  nev_http_limits small;
  small.max_head = 200;
  small.max_body = 100;
  // Each case pairs a message with its expected result. The codes seen here are -400 for bad
  // syntax, -505 for an unsupported version, -501 for an unsupported transfer coding, -431 for a
  // head that is too large or has too many fields, and -413 for a body over the limit.
  struct refusal {
    std::string text;
    int result;
    nev_http_limits limits;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01b\r\n\r\n", -400, {}},  // control byte
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n", -400, {}},    // bare CR in a value
      {"GET / HTTP/1.1\r\n\r\n", -400, {}},                            // HTTP/1.1 without Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", -400, {}},      // two Host headers
      {"GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", -400, {}},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", -505, {}},
      {"GET / HTTP/9.9\r\nHost: h\r\n\r\n", -505, {}},
      {"GET / HTTP/0.9\r\nHost: h\r\n\r\n", -505, {}},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", -400, {}},            // "*" is for OPTIONS only
      {"GET / HTTP/1.1\r\nX-A: a\r\n folded\r\n\r\n", -400, {}},  // obs-fold
      {"GET / HTTP/1.1\r\nX-A : a\r\n\r\n", -400, {}},            // blank before the colon
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", -400, {}},
      {"GET /\r\n\r\n", -400, {}},  // no protocol
      {"GET / FTP/1.0\r\n\r\n", -400, {}},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", -400, {}},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", -400, {}},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", -400, {}},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", -400, {}},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", -400, {}},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", -400, {}},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", -400, {}},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", -400, {}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", -501, {}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", -501, {}},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", -501, {}},
      {with_headers(40), -431, {}},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", -431, small},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), -431, small},  // still incomplete, already too long
      {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", -413, small},
      {"HTTP/1.1 600 Odd\r\n\r\n", -400, {}},
  };
  for (const refusal &c : cases) {
    nev_http_view v;
    // Text that starts with "HTTP/" is parsed as a reply and everything else as a request. The
    // "HTTP/1.1 600 Odd" case is therefore a reply, and status 600 is refused.
    const bool reply = c.text.rfind("HTTP/", 0) == 0;
    EXPECT_EQ(parse(c.text, v, reply ? 0 : 1, c.limits), c.result) << c.text;
  }
  nev_http_view v;
  // 39 headers is the most that fit in the view: slot 38 holds the last one and slot 39 stays
  // empty as the terminator.
  EXPECT_GT(parse(with_headers(39), v), 0);
  EXPECT_EQ(str(v.header_name[38]), "X-H38");
  EXPECT_EQ(v.header_name[39].len, 0u);
  const std::string tab_in_name = "GET / HTTP/1.1\r\nHost: h\r\nA\tB: 1\r\n\r\n";
  // The plain nev_http_parse reports any refusal as -1 instead of a status code. A tab inside a
  // header name is refused.
  EXPECT_EQ(nev_http_parse(tab_in_name.data(), tab_in_name.size(), &v, 1), -1);
}

TEST(HttpHead, TabValuesAbsoluteFormAndAsterisk) {
  struct accepted {
    std::string text;
    const char *uri;
    const char *query;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: h\r\nX-A: a\tb\t\r\n\r\n", "/a", ""},
      {"GET http://h/p/q?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "/p/q", "x=1"},
      {"GET HTTPS://h:8443 HTTP/1.1\r\nHost: h\r\n\r\n", "/", ""},
      {"GET http://h?y HTTP/1.1\r\nHost: h\r\n\r\n", "/", "y"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "*", ""},
      {"TRACE / HTTP/1.1\r\nHost: h\r\n\r\n", "/", ""},  // known: refused later with 405
      {"GET / HTTP/1.0\r\n\r\n", "/", ""},               // HTTP/1.0 needs no Host
  };
  for (const accepted &c : cases) {
    nev_http_view v;
    ASSERT_EQ(parse(c.text, v), int(c.text.size())) << c.text;
    EXPECT_EQ(str(v.uri), c.uri) << c.text;
    EXPECT_EQ(str(v.query), c.query) << c.text;
  }
  nev_http_view v;
  ASSERT_GT(parse("GET / HTTP/1.1\r\nHost: h\r\nX-A: a\tb\t\r\n\r\n", v), 0);
  // Trailing tabs are trimmed from the value but an inner tab stays: "a\tb\t" becomes "a\tb".
  EXPECT_EQ(str(*nev_http_find_header(&v, "X-A")), "a\tb");
}

// ---- Chunked bodies ----

struct dechunk_run {
  // After a run, decoded holds the body data taken from the front of the area, and rest holds what
  // follows it: unfinished framing or bytes of the next message.
  std::string decoded;
  std::string rest;
  // Starting at need_more lets the feeding loop make its first call.
  nev_http_dechunk_status status = nev_http_dechunk_status::need_more;
};

// Feeds the body in pieces as reads would append them, decoding after each.
dechunk_run feed_in_pieces(const std::string &wire, size_t piece, uint64_t max_body = UINT64_MAX) {
  std::string area;
  size_t decoded = 0;
  uint64_t total = 0;
  dechunk_run run;
  for (size_t at = 0; at < wire.size() && run.status == nev_http_dechunk_status::need_more; at += piece) {
    area += wire.substr(at, piece);
    size_t length = area.size();
    // length goes in as the bytes held and comes back as the bytes still in use after decoding.
    run.status = nev_http_dechunk(area.data(), length, decoded, total, max_body);
    // Resizing to the returned length keeps the area in step with the decoder, so the next append
    // lands right after what remains.
    area.resize(length);
  }
  run.decoded = area.substr(0, decoded);
  run.rest = area.substr(decoded);
  return run;
}

// HTTP/1.1 persists unless some Connection token equals "close" in any case. HTTP/1.0 persists
// only with a keep-alive token and no close token. Tokens are split on commas with blanks trimmed,
// so "closed" does not count as close.
TEST(HttpHead, ConnectionPersistsUnlessTheRequestSaysOtherwise) {
  struct Case {
    const char *protocol;
    const char *connection;  // null: no header
    bool keeps_alive;
  } cases[] = {
      {"HTTP/1.1", nullptr, true},
      {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.1", "Upgrade", true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Close", false},
      {"HTTP/1.1", "TE, close", false},
      {"HTTP/1.1", "closed", true},
      {"HTTP/1.0", nullptr, false},
      {"HTTP/1.0", "Keep-Alive", true},
      {"HTTP/1.0", " keep-alive , TE", true},
      {"HTTP/1.0", "keep-alive, close", false},
  };
  for (const Case &c : cases) {
    std::string request = std::string("GET / ") + c.protocol + "\r\nHost: x\r\n";
    if (c.connection) request += std::string("Connection: ") + c.connection + "\r\n";
    nev_http_view v;
    ASSERT_GT(parse(request + "\r\n", v), 0) << request;
    EXPECT_EQ(nev_http_keeps_alive(v), c.keeps_alive) << request;
  }
  // A list may come in several fields.
  nev_http_view v;
  // Connection tokens are gathered from every Connection field, even with another header between
  // them.
  ASSERT_GT(parse("GET / HTTP/1.1\r\nConnection: TE\r\nHost: x\r\nConnection: close\r\n\r\n", v), 0);
  EXPECT_FALSE(nev_http_keeps_alive(v));
}

TEST(HttpChunked, ReassembledWhateverTheReadBoundaries) {
  // Uses a chunk extension (";ext=1"), a hex size (1A is 26), and a trailer field. The data adds
  // up to 5 + 6 + 26 = 37 bytes.
  const std::string wire = "5\r\nhello\r\n6;ext=1\r\n world\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: 1\r\n\r\n";
  // Appending a following request checks that decoding stops exactly at the end of the chunked
  // body.
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  for (size_t piece = 1; piece <= wire.size(); ++piece) {
    // Every split offset of two reads, and reads of every fixed size.
    for (size_t split = 0; split <= wire.size(); split += (piece == 1 ? 1 : wire.size() + 1)) {
      std::string area = wire.substr(0, split);
      size_t decoded = 0;
      uint64_t total = 0;
      size_t length = area.size();
      // The first part is a prefix of valid wire, so it may need more but must never be malformed.
      auto st = nev_http_dechunk(area.data(), length, decoded, total, UINT64_MAX);
      area.resize(length);
      ASSERT_NE(st, nev_http_dechunk_status::malformed) << split;
      area += wire.substr(split) + next;
      // Only a split at the full size can already be done. In that case a second call is skipped,
      // because the appended request is not chunk framing.
      if (st != nev_http_dechunk_status::done) {
        length = area.size();
        st = nev_http_dechunk(area.data(), length, decoded, total, UINT64_MAX);
        area.resize(length);
      }
      ASSERT_EQ(st, nev_http_dechunk_status::done) << split;
      EXPECT_EQ(area.substr(0, decoded), "hello worldabcdefghijklmnopqrstuvwxyz");
      // The following request must sit, untouched, right after the decoded data.
      EXPECT_EQ(area.substr(decoded), next);
    }
    dechunk_run run = feed_in_pieces(wire + next, piece);
    ASSERT_EQ(run.status, nev_http_dechunk_status::done) << "piece " << piece;
    EXPECT_EQ(run.decoded, "hello worldabcdefghijklmnopqrstuvwxyz");
    // Feeding stops once done, possibly partway through a piece, so rest must be a prefix of the
    // next request.
    EXPECT_EQ(next.rfind(run.rest, 0), 0u);  // the next request is intact (fed up to the piece)
  }
}

// A relay takes the decoded bytes away after every read: a chunk's data
// comes out as far as it has arrived, whatever the read boundaries.
TEST(HttpChunked, StreamedAPieceAtATime) {
  const std::string wire = "5\r\nhello\r\n6;ext=1\r\n world\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: 1\r\n\r\n";
  for (size_t piece = 1; piece <= wire.size(); ++piece) {
    // The stream state carries the position within the current chunk across calls, in place of the
    // decoded and total counters the caller keeps for nev_http_dechunk.
    nev_http_chunk_stream state;
    std::string area, body;
    auto st = nev_http_dechunk_status::need_more;
    for (size_t at = 0; at < wire.size() && st == nev_http_dechunk_status::need_more; at += piece) {
      area += wire.substr(at, piece);
      size_t length = area.size(), decoded = 0;
      // decoded starts at 0 on each call because the loop erases the data returned before.
      st = nev_http_dechunk_stream(area.data(), length, decoded, state);
      area.resize(length);
      body += area.substr(0, decoded);
      // Moving the decoded bytes out and erasing them models a relay forwarding data as it reads.
      area.erase(0, decoded);
      // Only framing not yet whole stays (the last chunk with its trailer
      // at most, 13 bytes), never the data of a chunk.
      EXPECT_LE(area.size(), 13u) << piece;
    }
    // Because each call sees the leftover framing plus the new bytes, the last chunk and trailer
    // still finish whatever the piece size.
    ASSERT_EQ(st, nev_http_dechunk_status::done) << piece;
    EXPECT_EQ(body, "hello worldabcdefghijklmnopqrstuvwxyz") << piece;
  }
  // A relayed chunk of any size goes on as it comes (a request's is bounded
  // by its body's limit instead), leading zeros too.
  for (const std::string head : {"1000000\r\n", "00000000000003\r\n", "FFFFFFFFFFFFFFF\r\n"}) {
    // The streaming decoder accepts any size of up to 15 hex digits, with leading zeros. It
    // returns need_more with "abc" as data because each chunk is still open.
    std::string area = head + "abc";
    nev_http_chunk_stream state;
    size_t length = area.size(), decoded = 0;
    EXPECT_EQ(nev_http_dechunk_stream(area.data(), length, decoded, state), nev_http_dechunk_status::need_more)
        << head;
    EXPECT_EQ(std::string(area.data(), decoded), "abc") << head;
  }
  // Refused here: data not followed by CR LF, a non-hex size, a trailer line with no colon, and a
  // size of 16 hex digits.
  for (const char *bad : {"5\r\nhelloXX", "zz\r\n", "0\r\nbad trailer\r\n\r\n", "1000000000000000\r\n"}) {
    std::string area = bad;
    nev_http_chunk_stream state;
    size_t length = area.size(), decoded = 0;
    EXPECT_EQ(nev_http_dechunk_stream(area.data(), length, decoded, state), nev_http_dechunk_status::malformed) << bad;
  }
}

// With a limit of 100: a size of seven or more digits is malformed. Six-digit FFFFFF and hex 65
// (101) pass the syntax check but exceed the limit, so they are too_large.
TEST(HttpChunked, MalformedAndOversized) {
  struct bad {
    std::string wire;
    nev_http_dechunk_status status;
  } cases[] = {
      {"1000000\r\n", nev_http_dechunk_status::malformed},   // seventh digit
      {"5\r\nhelloXX", nev_http_dechunk_status::malformed},  // no CR LF after the data
      {"5\nhello\r\n", nev_http_dechunk_status::malformed},  // bare LF
      {"zz\r\n", nev_http_dechunk_status::malformed},
      {"\r\n", nev_http_dechunk_status::malformed},
      {"0\r\nbad trailer\r\n\r\n", nev_http_dechunk_status::malformed},
      {"65\r\n", nev_http_dechunk_status::too_large},  // 101 bytes over a limit of 100
      {"0\r\n\r\n", nev_http_dechunk_status::done},    // empty body right after the head
      {"FFFFFF\r\n", nev_http_dechunk_status::too_large},
  };
  for (const bad &c : cases) {
    std::string area = c.wire;
    size_t length = area.size(), decoded = 0;
    uint64_t total = 0;
    EXPECT_EQ(nev_http_dechunk(area.data(), length, decoded, total, 100), c.status) << c.wire;
  }
  // nev_http_parse_chunk parses a single chunk. It returns the bytes taken (3 + 5 + 2 = 10) and
  // points data at the chunk's bytes inside the input.
  const char *data = nullptr;
  size_t size = 0;
  EXPECT_EQ(nev_http_parse_chunk("5\r\nhello\r\n", 10, &data, &size), 10);
  EXPECT_EQ(std::string(data, size), "hello");
  // Only 3 of the 5 data bytes are present, so it returns 0. A seven-digit size returns -1.
  EXPECT_EQ(nev_http_parse_chunk("5\r\nhel", 6, &data, &size), 0);
  EXPECT_EQ(nev_http_parse_chunk("1234567\r\n", 9, &data, &size), -1);
}

// ---- Helpers ----

TEST(HttpText, StatusUrlFormParams) {
  // An unknown code such as 999 falls back to "OK", and 301 maps to the short text "Moved".
  EXPECT_STREQ(nev_http_status_text(999), "OK");
  EXPECT_STREQ(nev_http_status_text(301), "Moved");
  EXPECT_STREQ(nev_http_status_text(431), "Request Header Fields Too Large");

  char out[32];
  // A truncated escape ("%2") and a non-hex escape ("%zz") both give -1.
  EXPECT_EQ(nev_url_decode("a%2", 3, out, sizeof out, 0), -1);
  EXPECT_EQ(nev_url_decode("a%zz", 4, out, sizeof out, 0), -1);
  // With the last argument 0, '+' stays literal and %41 decodes to 'A'. The return is the decoded
  // length (4), not counting the terminator.
  EXPECT_EQ(nev_url_decode("a+b%41", 6, out, sizeof out, 0), 4);
  EXPECT_STREQ(out, "a+bA");
  // With the last argument 1, '+' decodes to a space.
  EXPECT_EQ(nev_url_decode("a+b", 3, out, sizeof out, 1), 3);
  EXPECT_STREQ(out, "a b");
  // Six bytes plus the terminator cannot fit in 4, so the whole call fails rather than truncating.
  EXPECT_EQ(nev_url_decode("abcdef", 6, out, 4, 0), -1);  // no room

  const std::string q = "a=1&name=J%20o+e&x=";
  // The name match ignores case ("NAME" finds name). The value is URL-decoded with '+' as a space,
  // so "J%20o+e" becomes "J o e", 5 bytes.
  EXPECT_EQ(nev_http_get_var(nev_slice{q.data(), q.size()}, "NAME", out, sizeof out), 5);
  EXPECT_STREQ(out, "J o e");
  // An absent name gives -4 and a null query gives -1: the callers can tell them apart.
  EXPECT_EQ(nev_http_get_var(nev_slice{q.data(), q.size()}, "b", out, sizeof out), -4);
  EXPECT_EQ(nev_http_get_var(nev_slice{nullptr, 0}, "a", out, sizeof out), -1);

  // Mixes an escaped quote, an unquoted value, a single-quoted value, a ';' separator and a quote
  // that is never closed.
  const std::string auth = "username=\"al\\\"ice\", realm=R,nonce='n1';qop=auth, bad=\"open";
  const nev_slice a{auth.data(), auth.size()};
  // The backslash escape is removed, so the value is al"ice, 6 bytes.
  EXPECT_EQ(nev_http_header_param_fixed(a, "username", out, sizeof out), 6);
  EXPECT_STREQ(out, "al\"ice");
  EXPECT_EQ(nev_http_header_param_fixed(a, "realm", out, sizeof out), 1);
  // Single quotes are stripped ('n1' gives 2), and ';' separates like ',' (qop gives "auth", 4).
  EXPECT_EQ(nev_http_header_param_fixed(a, "nonce", out, sizeof out), 2);
  EXPECT_EQ(nev_http_header_param_fixed(a, "qop", out, sizeof out), 4);
  // The unclosed quote on bad yields 0, which is also the result for an absent name.
  EXPECT_EQ(nev_http_header_param_fixed(a, "bad", out, sizeof out), 0);
  EXPECT_EQ(nev_http_header_param_fixed(a, "name", out, sizeof out), 0);  // only whole names
  EXPECT_EQ(nev_http_header_param_fixed(a, "username", out, 4), 0);       // too long for the buffer
  char small[2];
  char *buf = small;
  // Given too small a buffer, nev_http_header_param puts heap memory in buf, and the caller must
  // free it.
  EXPECT_EQ(nev_http_header_param(a, "username", &buf, sizeof small), 6);
  ASSERT_NE(buf, small);
  EXPECT_STREQ(buf, "al\"ice");
  free(buf);
}

TEST(HttpText, DatesAndEtags) {
  // Returns Unix seconds: 784111777 here. The weekday and "GMT" are optional, and dashes may
  // separate the day, month and year.
  EXPECT_EQ(nev_http_parse_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(nev_http_parse_date("06 Nov 1994 08:49:37"), 784111777);
  EXPECT_EQ(nev_http_parse_date("06-Nov-1994 08:49:37"), 784111777);
  EXPECT_EQ(nev_http_parse_date("Thu, 01 Feb 2024 00:00:00 GMT"), 1706745600);
  EXPECT_EQ(nev_http_parse_date("Fri, 02 Jan 1970 00:00:00 GMT"), 0);
  // 0 marks a failed parse: a lower-case month and free text both fail.
  EXPECT_EQ(nev_http_parse_date("Sun, 06 nov 1994 08:49:37 GMT"), 0);
  EXPECT_EQ(nev_http_parse_date("garbage"), 0);
  char buf[64];
  // Formats in the same weekday, day-month-year, GMT form that the parser reads.
  nev_http_format_date(buf, sizeof buf, 784111777);
  EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
  struct stat st {};
  st.st_mtime = 1600000000;
  st.st_size = 1234;
  // The ETag is the hex mtime, a dot and the decimal size, in quotes: 1600000000 is 5f5e1000,
  // giving 8 + 1 + 4 + 2 = 15 characters.
  EXPECT_EQ(nev_http_etag(buf, sizeof buf, st), 15u);
  EXPECT_STREQ(buf, "\"5f5e1000.1234\"");
  // A short buffer keeps what fits, terminated.
  EXPECT_EQ(nev_http_etag(buf, 5, st), 4u);
  EXPECT_STREQ(buf, "\"5f5");
  st.st_mtime = 0;
  st.st_size = 0;
  // Zero fields print as single digits, giving "0.0" between the quotes.
  nev_http_etag(buf, sizeof buf, st);
  EXPECT_STREQ(buf, "\"0.0\"");
}

TEST(HttpText, MultipartPart) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nfile data\r\n--XyZ--\r\n";
  char name[16], file[16];
  const char *data = nullptr;
  size_t len = 0;
  // Returns the bytes taken for the part. It copies the name and file name into the fixed buffers
  // and points data into the body, up to the CR LF before the next boundary.
  const size_t used =
      nev_http_parse_multipart(body.data(), body.size(), name, sizeof name, file, sizeof file, &data, &len);
  ASSERT_GT(used, 0u);
  EXPECT_STREQ(name, "f");
  EXPECT_STREQ(file, "a.txt");
  EXPECT_EQ(std::string(data, len), "file data");
  // The first 50 bytes end inside the part's header, so the result is 0 rather than a partial
  // part.
  EXPECT_EQ(nev_http_parse_multipart(body.data(), 50, name, sizeof name, file, sizeof file, &data, &len), 0u);
}

TEST(HttpText, HtmlEscape) {
  std::string out;
  // All five of < > " & ' are escaped; the single quote becomes the numeric form &#39;.
  nev_html_escape_append(out, nev_slice_from_cstr("<a href=\"x\">&'</a>"));
  EXPECT_EQ(out, "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
