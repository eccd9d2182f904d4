// The traffic trace never shows an MQTT CONNECT's password, however the
// stream is cut into reads: over plain TCP, and in a client's masked
// WebSocket frames (messages of any size, a ping between them, a message in
// fragments, after other requests); nor that of any CONNECT behind the
// first packet. Every stream is traced cut at each of its bytes, and once a
// byte a read; the trace must be the stream with exactly the passwords'
// bytes shown as '*'.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

// Bytes as a peer sends them, and which of them the trace must hide.
struct Stream {
  std::string bytes;
  std::vector<bool> secret;

  Stream &add(const std::string &part, bool hidden = false) {
    bytes += part;
    secret.insert(secret.end(), part.size(), hidden);
    return *this;
  }
  Stream &add(const Stream &other) {
    bytes += other.bytes;
    secret.insert(secret.end(), other.secret.begin(), other.secret.end());
    return *this;
  }
  std::string shown() const {
    std::string out = bytes;
    for (size_t i = 0; i < out.size(); ++i)
      if (secret[i]) out[i] = '*';
    return out;
  }
};

std::string two_bytes(size_t n) { return {char(n >> 8), char(n & 0xff)}; }
std::string field(const std::string &text) { return two_bytes(text.size()) + text; }

std::string remaining_length(size_t n) {
  std::string out;
  do {
    out += char((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    n >>= 7;
  } while (n != 0);
  return out;
}

// A CONNECT: protocol name and level, the members its flags announce.
// Level 5 adds properties (and will properties), here a session expiry.
Stream connect_packet(const std::string &protocol, int level, bool will, bool user, bool password,
                      const std::string &will_message = "bye") {
  const std::string properties = level == 5 ? std::string("\x05\x11\x00\x00\x00\x3c", 6) : "";
  Stream body;
  body.add(field(protocol) + char(level) + char((user ? 0x80 : 0) | (password ? 0x40 : 0) | (will ? 0x04 : 0)) +
           two_bytes(60) + properties + field("traced-client"));
  if (will) body.add(properties + field("last/will") + field(will_message));
  if (user) body.add(field("ADMIN"));
  if (password) body.add(two_bytes(9)).add("TRUVE-1\x10*", true);
  return Stream().add("\x10" + remaining_length(body.bytes.size())).add(body);
}

// A client's frame of the message bytes given (masked, the key varied).
Stream client_frame(const Stream &payload, unsigned first_byte = 0x82) {
  static unsigned char seed = 0x35;
  const unsigned char key[4] = {seed, static_cast<unsigned char>(seed * 7), 0x5a, 0xc3};
  seed += 29;
  const size_t n = payload.bytes.size();
  std::string header(1, char(first_byte));
  if (n < 126) {
    header += char(0x80 | n);
  } else {
    header += char(0x80 | 126) + two_bytes(n);
  }
  header.append(reinterpret_cast<const char *>(key), 4);
  Stream masked = payload;
  for (size_t i = 0; i < n; ++i) masked.bytes[i] = char(masked.bytes[i] ^ key[i % 4]);
  return Stream().add(header).add(masked);
}

Stream slice(const Stream &s, size_t from, size_t to) {
  Stream out;
  out.bytes = s.bytes.substr(from, to - from);
  out.secret.assign(s.secret.begin() + long(from), s.secret.begin() + long(to));
  return out;
}

// The message bytes as one frame a piece, cut at the offsets given.
Stream as_frames(const Stream &message, const std::vector<size_t> &cuts) {
  Stream out;
  size_t from = 0;
  for (size_t to : cuts) {
    out.add(client_frame(slice(message, from, to)));
    from = to;
  }
  return out.add(client_frame(slice(message, from, message.bytes.size())));
}

const std::string kUpgrade =
    "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The bytes a trace file shows (its dumps, without the lines that name the
// connection and event).
std::string traced_bytes(const std::string &path) {
  std::ifstream in(path);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.size() < 5 || line[4] != ' ' || !isxdigit(static_cast<unsigned char>(line[0]))) continue;
    for (size_t p = 5; p + 2 < line.size() && line[p] == ' ' && isxdigit(static_cast<unsigned char>(line[p + 1]));
         p += 3)
      out += char(std::stoi(line.substr(p + 1, 2), nullptr, 16));
  }
  return out;
}

class TraceMasking : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    path_ = dir_ + "/trace.txt";
    nev_manager_setup(&mgr_, nullptr);
    mgr_.hexdump_path = &path_[0];
  }
  void TearDown() override {
    nev_manager_teardown(&mgr_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // What the trace shows of the bytes read by one connection in the reads
  // given (the lengths of each).
  std::string trace(const std::string &bytes, const std::vector<size_t> &reads) {
    truncate(path_.c_str(), 0);
    nev_connection *conn = nev_connection_create(&mgr_, nullptr, nullptr);
    size_t at = 0;
    for (size_t n : reads) {
      nev_hexdump_connection(conn, path_.c_str(), bytes.data() + at, int(n), NEV_EVENT_RECV);
      at += n;
    }
    nev_connection_destroy(conn, 0);
    return traced_bytes(path_);
  }

  // The stream traced cut at each byte, and a byte a read.
  void expect_shown_however_cut(const Stream &stream) {
    const std::string expected = stream.shown();
    const size_t n = stream.bytes.size();
    ASSERT_EQ(trace(stream.bytes, {n}), expected);
    for (size_t cut = 1; cut < n; ++cut) ASSERT_EQ(trace(stream.bytes, {cut, n - cut}), expected) << "cut at " << cut;
    ASSERT_EQ(trace(stream.bytes, std::vector<size_t>(n, 1)), expected) << "a byte a read";
  }

  nev_manager mgr_{};
  std::string dir_, path_;
};

TEST_F(TraceMasking, AConnectsPasswordIsHiddenOverTcp) {
  const std::string long_will(200, 'w');  // a remaining length of two bytes
  const std::string publish("\x30\x0a\x00\x03t/tTRUVE", 12);
  struct Case {
    const char *what;
    Stream stream;
  } cases[] = {
      {"user name and password", connect_packet("MQTT", 4, false, true, true)},
      {"will, user name, password", connect_packet("MQTT", 4, true, true, true, long_will)},
      {"protocol 3.1", connect_packet("MQIsdp", 3, false, true, true)},
      {"protocol 5, properties", connect_packet("MQTT", 5, true, true, true)},
      {"a password without user name", connect_packet("MQTT", 4, false, false, true)},
      // Only the CONNECT's password: what follows it is shown as it came.
      {"a packet after the CONNECT", connect_packet("MQTT", 4, false, true, true).add(publish)},
      {"no password", connect_packet("MQTT", 4, true, true, false).add(publish)},
      // Every CONNECT's, wherever it stands in the stream.
      {"a second CONNECT in the same write",
       connect_packet("MQTT", 4, false, true, true).add(connect_packet("MQTT", 4, false, true, true))},
      {"a CONNECT after a PINGREQ and a PUBLISH",
       connect_packet("MQTT", 4, false, true, false)
           .add(std::string("\xc0\x00", 2))
           .add(publish)
           .add(connect_packet("MQTT", 5, true, true, true))},
      {"a CONNECT first in the stream after none",
       Stream().add(std::string("\xc0\x00", 2)).add(connect_packet("MQTT", 4, false, true, true))},
      // A first packet whose type byte is a printable character is no HTTP
      // request all the same; nor is one whose bytes are letters up to a
      // byte no request line has.
      {"a CONNECT behind a PUBLISH first in the stream",
       Stream().add(publish).add(connect_packet("MQTT", 4, false, true, true))},
      {"a CONNECT behind a PUBACK first in the stream",
       Stream().add(std::string("\x40\x02\x00\x01", 4)).add(connect_packet("MQTT", 4, false, true, true))},
      {"a CONNECT behind a PUBREC of letters first in the stream",
       Stream().add(std::string("\x50\x02PQ", 4)).add(connect_packet("MQTT", 4, false, true, true))},
      // A CONNECT whose fixed header's reserved bits are set is refused as
      // malformed, but its password came all the same.
      {"a CONNECT with reserved bits set",
       [] {
         Stream c = connect_packet("MQTT", 4, false, true, true);
         c.bytes[0] = '\x13';
         return c;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_shown_however_cut(c.stream);
  }
}

TEST_F(TraceMasking, AConnectsPasswordIsHiddenInAClientsWebSocketFrames) {
  const Stream connect = connect_packet("MQTT", 4, false, true, true);
  const Stream big = connect_packet("MQTT", 4, true, true, true, std::string(200, 'w'));
  const size_t password = connect.bytes.find("TRUVE");
  const Stream ping = client_frame(Stream().add("hi"), 0x89);
  Stream in_fragments;
  in_fragments.add(client_frame(slice(connect, 0, password - 1), 0x02))
      .add(ping)
      .add(client_frame(slice(connect, password - 1, connect.bytes.size()), 0x80));
  struct Case {
    const char *what;
    Stream stream;
  } cases[] = {
      {"one message", Stream().add(kUpgrade).add(client_frame(connect))},
      {"a message of 16-bit length", Stream().add(kUpgrade).add(client_frame(big))},
      {"a message a member, the password's cut",
       Stream().add(kUpgrade).add(as_frames(connect, {1, 2, 8, 12, 14, 27, 34, 36, password + 3}))},
      {"a ping between messages", Stream()
                                      .add(kUpgrade)
                                      .add(client_frame(slice(connect, 0, 5)))
                                      .add(ping)
                                      .add(client_frame(slice(connect, 5, connect.bytes.size())))},
      {"a message in fragments", Stream().add(kUpgrade).add(in_fragments)},
      // A frame its client left unmasked is refused, but it carried the
      // password all the same, in clear.
      {"an unmasked frame", Stream().add(kUpgrade).add(std::string{'\x82', char(connect.bytes.size())}).add(connect)},
      {"an unmasked frame behind a masked one",
       Stream().add(kUpgrade).add(ping).add(std::string{'\x82', char(connect.bytes.size())}).add(connect)},
      {"a CONNECT after a PINGREQ in one message",
       Stream().add(kUpgrade).add(client_frame(Stream().add(std::string("\xc0\x00", 2)).add(connect)))},
      {"two CONNECTs in one message", Stream().add(kUpgrade).add(client_frame(Stream().add(connect).add(connect)))},
      {"a CONNECT in a later message, cut across frames",
       Stream()
           .add(kUpgrade)
           .add(client_frame(connect))
           .add(ping)
           .add(as_frames(Stream().add(std::string("\xc0\x00", 2)).add(big), {1, 5, password + 4}))},
      {"after another request, lines ended by LF",
       Stream()
           .add("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /mqtt HTTP/1.1\nUpgrade: websocket\n\n")
           .add(client_frame(connect))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_shown_however_cut(c.stream);
  }
}

}  // namespace
