// WebSocket connections: handshakes, sending frames, and the protocol
// handler that turns the receive buffer into frame events.
#include "nev_ws.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nev_codec.h"
#include "nev_log.h"
#include "vokt_random.h"

namespace {

// The fixed key RFC 6455 appends to the client's key before hashing.
constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Connections without a listener are the ones this side opened, so their frames are masked.
bool is_client(const nev_connection *c) { return c->listener == nullptr; }

std::string text_of(nev_slice s) { return std::string(s.p ? s.p : "", s.len); }

// Appends header and payload under the send buffer's mutex, so frames queued
// from several threads never interleave; client frames are masked in place.
void send_frame(nev_connection *c, int op, const nev_ws_buffer_part *parts, size_t count) {
  // One header covers all parts, so its length is their sum.
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) total += parts[i].length;
  NEV_LOG(4, ("%p %d %llu", static_cast<void *>(c), op, static_cast<unsigned long long>(total)));
  uint8_t mask[4];
  const bool masked = is_client(c);
  if (masked && !vokt_random::fill(mask, sizeof mask)) {
    // A predictable mask is no mask: the frame is not sent.
    NEV_LOG(0, ("%p no random bytes for a frame mask: the connection closes", static_cast<void *>(c)));
    c->flags |= NEV_CONN_CLOSE_NOW;
    return;
  }
  // The largest frame header needs 2 + 8 + 4 = 14 bytes.
  uint8_t head[14];
  const size_t head_len = nev_ws_build_head(head, op, total, masked ? mask : nullptr);
  {
    nev_mutex_guard guard(c->send_buf.mutex);
    nev_enqueue(c, head, head_len);
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
      if (parts[i].length == 0) continue;
      const size_t at = c->send_buf.len;
      nev_enqueue(c, parts[i].data, parts[i].length);
      // Masking is applied only when the whole part was appended. offset keeps the mask phase
      // running across parts: with parts of 3 and 5 bytes, the second starts at mask byte 3.
      if (masked && c->send_buf.len == at + parts[i].length)
        nev_ws_apply_mask(reinterpret_cast<uint8_t *>(c->send_buf.data + at), parts[i].length, mask, offset);
      offset += parts[i].length;
    }
  }
  // A close frame makes the connection close once its output has been sent.
  if (op == NEV_WS_OP_CLOSE) c->flags |= NEV_CONN_CLOSE_AFTER_SEND;
}

// Sends a close with the step's code, then discards all received bytes so nothing more is parsed,
// and gives up this connection's hold on unfinished data.
void fail_connection(nev_connection *c, const nev_ws_step &step) {
  NEV_LOG(3, ("%p websocket closed: %u %s", static_cast<void *>(c), step.close_code, step.reason));
  nev_ws_close_code(c, step.close_code, step.reason);
  {
    nev_mutex_guard guard(c->recv_buf.mutex);
    nev_buffer_clear(&c->recv_buf);
  }
  nev_http_hold_unfinished(c, 0);
}

// Removes n received bytes at offset at; bytes after the gap move down to close it.
void erase_received(nev_connection *c, size_t at, size_t n) {
  nev_mutex_guard guard(c->recv_buf.mutex);
  nev_buffer &b = c->recv_buf;
  if (at == 0) {
    nev_buffer_drop_front(&b, n);
    return;
  }
  std::memmove(b.data + at, b.data + at + n, b.len - at - n);
  b.len -= n;
}

void build_client_request(nev_connection *c, nev_slice path, nev_slice host, nev_slice protocol,
                          nev_slice extra_headers, nev_slice user, nev_slice password) {
  // Each handshake key is 16 fresh random bytes, base64-encoded to 24 characters plus a
  // terminator.
  uint8_t raw_key[16];
  if (!vokt_random::fill(raw_key, sizeof raw_key)) {
    NEV_LOG(0, ("%p no random bytes for a handshake key: the connection closes", static_cast<void *>(c)));
    c->flags |= NEV_CONN_CLOSE_NOW;
    return;
  }
  char key[32];
  nev_base64_encode(raw_key, int(sizeof raw_key), key);
  std::string request = "GET " + text_of(path) + " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  if (user.len) {
    std::string credentials = text_of(user);
    if (password.len) credentials.append(":").append(password.p, password.len);
    // Room for the base64 form: at most ceil(n/3)*4 characters, below n/3*4+8. For "ab:cd" (5
    // bytes) the buffer is 12 and the result 8.
    std::string encoded(credentials.size() / 3 * 4 + 8, '\0');
    encoded.resize(size_t(nev_base64_encode(credentials.data(), int(credentials.size()), encoded.data())));
    request.append("Authorization: Basic ").append(encoded).append("\r\n");
  }
  request += "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  request += key;
  request += "\r\n";
  if (host.len) request += "Host: " + text_of(host) + "\r\n";
  if (protocol.len) request += "Sec-WebSocket-Protocol: " + text_of(protocol) + "\r\n";
  // Extra headers are copied as given; the final CRLF ends the header block.
  request += text_of(extra_headers);
  request += "\r\n";
  nev_enqueue(c, request.data(), request.size());
  // The connection is flagged as a WebSocket as soon as the request is queued.
  c->flags |= NEV_CONN_WEBSOCKET;
}

}  // namespace

void nev_ws_send_frame(nev_connection *conn, int op, const void *data, size_t length) {
  const nev_ws_buffer_part part{data, length};
  send_frame(conn, op, &part, 1);
}

void nev_ws_send_frame_parts(nev_connection *conn, int op, const nev_ws_buffer_part *parts, size_t count) {
  send_frame(conn, op, parts, count);
}

// Formats into a 100-byte stack buffer; the helper may replace text with a heap buffer, which is
// freed only in that case. A non-positive length sends nothing.
void nev_ws_printf_frame(nev_connection *conn, int op, const char *format, ...) {
  char small[100];
  va_list ap;
  va_start(ap, format);
  char *text = small;
  const int n = nev_format_alloc_va(&text, sizeof small, format, ap);
  va_end(ap);
  if (n > 0) nev_ws_send_frame(conn, op, text, size_t(n));
  if (text != small) std::free(text);
}

void nev_ws_close(nev_connection *conn, const char *reason, long length) {
  // A negative length means the reason's C-string length, and a null reason gives an empty close
  // payload.
  const size_t n = length < 0 ? (reason ? std::strlen(reason) : 0) : size_t(length);
  nev_ws_send_frame(conn, NEV_WS_OP_CLOSE, reason, n);
}

void nev_ws_close_code(nev_connection *conn, unsigned code, const char *reason) {
  std::string payload;
  // The code goes first, big-endian (1000 becomes 0x03 0xE8). The reason is cut so the payload
  // stays within the control-frame limit.
  payload += char((code >> 8) & 0xff);
  payload += char(code & 0xff);
  if (reason) payload.append(reason, std::min<size_t>(std::strlen(reason), NEV_WS_MAX_CONTROL_PAYLOAD - 2));
  nev_ws_send_frame(conn, NEV_WS_OP_CLOSE, payload.data(), payload.size());
}

// SHA-1 of the client key followed by the fixed key, base64-encoded: 20 bytes become 28
// characters.
std::string nev_ws_accept_key(nev_slice key) {
  nev_sha1_context ctx;
  nev_sha1_init(&ctx);
  nev_sha1_update(&ctx, key.p, key.len);
  nev_sha1_update(&ctx, kAcceptGuid, sizeof kAcceptGuid - 1);
  unsigned char digest[20];
  // Without the digest no accept is sent a client would take.
  if (!nev_sha1_final(digest, &ctx)) return std::string();
  char accept[32];
  const int n = nev_base64_encode(digest, int(sizeof digest), accept);
  return std::string(accept, size_t(n));
}

namespace {

void send_accept(nev_connection *conn, nev_slice key, nev_slice protocol) {
  const std::string accept = nev_ws_accept_key(key);
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  if (protocol.len) reply += "Sec-WebSocket-Protocol: " + text_of(protocol) + "\r\n";
  reply += "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
  NEV_LOG(3, ("%p %.*s %s", static_cast<void *>(conn), int(key.len), key.p, accept.c_str()));
  nev_enqueue(conn, reply.data(), reply.size());
}

nev_slice key_of(const nev_http_view *request) {
  const nev_slice *key = nev_http_find_header(request, "Sec-WebSocket-Key");
  // An empty slice when the request has no key header.
  return key != nullptr ? *key : nev_slice{nullptr, 0};
}

}  // namespace

// Offered "chat, superchat" selects "chat" after stripping.
void nev_ws_server_handshake(nev_connection *conn, nev_slice key, const nev_http_view *request) {
  nev_slice first{nullptr, 0};
  if (const nev_slice *offered = nev_http_find_header(request, "Sec-WebSocket-Protocol")) {
    // A server may select one subprotocol only: the first one offered.
    first = nev_slice{offered->p, 0};
    while (first.len < offered->len && offered->p[first.len] != ',') ++first.len;
    first = nev_slice_strip(first);
  }
  send_accept(conn, key, first);
}

// Walks the offered list in the client's order and returns the first entry found in the
// null-terminated served list, as a pointer into that list. Offered "b, a" with served {"a","b"}
// gives "b"; returns null when none fits.
const char *nev_ws_chosen_protocol(const nev_http_view *request, const char *const *served) {
  const nev_slice *offered = nev_http_find_header(request, "Sec-WebSocket-Protocol");
  if (offered == nullptr) return nullptr;
  size_t start = 0;
  while (start < offered->len) {
    size_t end = start;
    while (end < offered->len && offered->p[end] != ',') ++end;
    const nev_slice one = nev_slice_strip(nev_slice{offered->p + start, end - start});
    for (const char *const *name = served; *name != nullptr; ++name)
      if (nev_slice_cmp_cstr(one, *name) == 0) return *name;
    start = end + 1;
  }
  return nullptr;
}

void nev_ws_server_accept(nev_connection *conn, const nev_http_view *request, const char *protocol) {
  send_accept(conn, key_of(request), nev_slice_from_cstr(protocol));
  // The proto data records that the accept reply has been queued.
  if (nev_http_proto_data *pd = nev_http_proto_data_get(conn)) pd->ws_accept_sent = true;
}

void nev_ws_client_handshake_slices(nev_connection *conn, nev_slice path, nev_slice host, nev_slice protocol,
                                    nev_slice extra_headers, nev_slice user, nev_slice password) {
  build_client_request(conn, path, host, protocol, extra_headers, user, password);
}

void nev_ws_client_handshake(nev_connection *conn, const char *path, const char *extra_headers) {
  nev_ws_client_handshake_auth(conn, path, nullptr, nullptr, extra_headers, nullptr, nullptr);
}

void nev_ws_client_handshake_host(nev_connection *conn, const char *path, const char *host, const char *protocol,
                                  const char *extra_headers) {
  nev_ws_client_handshake_auth(conn, path, host, protocol, extra_headers, nullptr, nullptr);
}

void nev_ws_client_handshake_auth(nev_connection *conn, const char *path, const char *host, const char *protocol,
                                  const char *extra_headers, const char *user, const char *password) {
  build_client_request(conn, nev_slice_from_cstr(path), nev_slice_from_cstr(host), nev_slice_from_cstr(protocol),
                       nev_slice_from_cstr(extra_headers), nev_slice_from_cstr(user), nev_slice_from_cstr(password));
}

// Handles at most one step of received data. Returns 1 when progress was made and the caller may
// call again, or 0 when it must wait or the connection is closing.
int nev_ws_parse_frames(nev_connection *c) {
  if (c->flags & (NEV_CONN_CLOSE_NOW | NEV_CONN_CLOSE_AFTER_SEND)) return 0;
  nev_http_proto_data *pd = nev_http_proto_data_get(c);
  if (!pd) pd = nev_http_proto_data_create(c);
  if (!pd) {
    c->flags |= NEV_CONN_CLOSE_NOW;
    return 0;
  }
  const nev_http_limits limits = nev_http_limits_of(c);
  uint64_t max_message = limits.max_ws_message;
  // Until log-in, messages are capped by the smaller limit set for that wait.
  if (pd->ws_login_due != 0) max_message = std::min<uint64_t>(max_message, pd->ws_max_before_login);
  nev_ws_step step;
  {
    nev_mutex_guard guard(c->recv_buf.mutex);
    // Parsing happens under the receive mutex; ws_gathered carries the state of a message across
    // calls. The last flag is true on the server side.
    step = nev_ws_next_step(reinterpret_cast<uint8_t *>(c->recv_buf.data), c->recv_buf.len, pd->ws_gathered,
                            max_message, (c->flags & NEV_CONN_WS_RAW_FRAGMENTS) != 0, !is_client(c));
  }
  switch (step.kind) {
    case nev_ws_step::need_more:
      // An incomplete message that already fills the receive limit can never finish, so the
      // connection fails.
      if (c->recv_buf.len >= c->recv_limit) {
        nev_ws_step too_big;
        too_big.close_code = NEV_WS_CLOSE_TOO_BIG;
        too_big.reason = "message too big";
        fail_connection(c, too_big);
      } else if (!is_client(c) && !nev_http_hold_unfinished(c, c->recv_buf.len)) {
        // Unfinished messages of every connection hold all they may.
        nev_ws_step busy;
        busy.close_code = NEV_WS_CLOSE_TRY_AGAIN_LATER;
        busy.reason = "server busy";
        fail_connection(c, busy);
      }
      return 0;
    case nev_ws_step::fail:
      fail_connection(c, step);
      return 0;
    case nev_ws_step::gathered:
      // A fragment was absorbed into the message being gathered; the caller goes on parsing.
      return 1;
    case nev_ws_step::deliver:
      break;
  }
  // Control frames are answered here: a close is echoed with its own payload, a ping gets a pong
  // with the same bytes, and a pong clears the outstanding ping so the time-out does not fire.
  if (!step.reassembled) {
    const int op = step.frame.flags & 0x0f;
    if (op == NEV_WS_OP_CLOSE) {
      nev_ws_close(c, reinterpret_cast<const char *>(step.frame.data), long(step.frame.size));
    } else if (op == NEV_WS_OP_PING) {
      nev_ws_send_frame(c, NEV_WS_OP_PONG, step.frame.data, step.frame.size);
    } else if (op == NEV_WS_OP_PONG) {
      pd->ws_ping_sent_at = 0;
    }
  }
  // A whole message: the host's own bounds take over.
  nev_http_hold_unfinished(c, 0);
  // The user handler sees the frame first; the bytes the step names are erased only after it
  // returns.
  nev_dispatch_event(c, c->user_handler, step.event, &step.frame);
  erase_received(c, step.remove_at, step.remove_len);
  return 1;
}

namespace {

// Frames wait while the peer has not taken what was queued for it (pongs
// included), so a peer that sends without reading cannot grow our memory.
void parse_while_drained(nev_connection *c) {
  while (!nev_http_output_backlogged(c) && nev_ws_parse_frames(c)) {
  }
}

// When the unanswered ping of this connection has waited the time-out
// (whole seconds, as the rounds' clock); 0: no time-out.
double pong_deadline(const nev_http_proto_data *pd, double timeout) {
  // Ping time plus one plus the time-out: a ping sent at 100 with a 30-second time-out is due at
  // 131.
  return timeout > 0 ? double(pd->ws_ping_sent_at) + 1.0 + timeout : 0;
}

// Tells the engine when the keep-alive needs its next round, so an idle
// connection's thread sleeps until then instead of waking every second: the
// pong's deadline while a ping is out, else the moment the peer has been
// silent for the ping interval. Nothing above this layer counts on rounds.
void ask_next_round(nev_connection *c, const nev_http_proto_data *pd) {
  // With no ping out, the next round is due when the interval since last hearing from the peer
  // ends. A pending log-in deadline that comes sooner wins.
  double due = NEV_POLL_NOTHING_DUE;
  if (pd->ws_ping_sent_at == 0) {
    due = double(pd->ws_heard_at + NEV_WS_PING_INTERVAL);
  } else if (const double deadline = pong_deadline(pd, nev_http_limits_of(c).idle_timeout); deadline > 0) {
    due = deadline;
  }
  if (pd->ws_login_due != 0) due = std::min(due, pd->ws_login_due);
  nev_poll_due_at(c, due);
}

// Pings a peer that has been silent for a while, and closes one that leaves
// a ping unanswered for the time-out. Our own sends do not count: a peer
// that is gone would otherwise be kept for ever by our pings.
void keep_alive_step(nev_connection *c, int64_t now) {
  // The log-in deadline is checked first; it is cleared when it fires, so it closes only once.
  nev_http_proto_data *pd = nev_http_proto_data_get(c);
  if (!pd) return;
  if (pd->ws_login_due != 0 && double(now) >= pd->ws_login_due) {
    NEV_LOG(3, ("%p no log-in in time, closing", static_cast<void *>(c)));
    pd->ws_login_due = 0;
    nev_ws_close_code(c, NEV_WS_CLOSE_POLICY_VIOLATION, "no log-in in time");
    return;
  }
  // The first round starts the silence count if nothing has been heard yet.
  if (pd->ws_heard_at == 0) pd->ws_heard_at = now;
  if (pd->ws_ping_sent_at != 0) {
    const double deadline = pong_deadline(pd, nev_http_limits_of(c).idle_timeout);
    if (deadline > 0 && double(now) >= deadline) {
      NEV_LOG(3, ("%p no pong within %g s, closing", static_cast<void *>(c), nev_http_limits_of(c).idle_timeout));
      c->flags |= NEV_CONN_CLOSE_NOW;
      return;
    }
  } else if (now >= pd->ws_heard_at + NEV_WS_PING_INTERVAL) {
    // The ping carries an empty payload; recording its time starts the pong deadline.
    nev_ws_send_frame(c, NEV_WS_OP_PING, "", 0);
    pd->ws_ping_sent_at = now;
  }
  ask_next_round(c, pd);
}

}  // namespace

// Resets the timers, then parses any frames that arrived together with the handshake.
void nev_ws_start_session(nev_connection *c) {
  if (nev_http_proto_data *pd = nev_http_proto_data_get(c)) {
    pd->ws_heard_at = nev_now_seconds();
    pd->ws_ping_sent_at = 0;
  }
  parse_while_drained(c);
}

void nev_ws_await_login(nev_connection *c, size_t max_message, double seconds) {
  nev_http_proto_data *pd = nev_http_proto_data_get(c);
  if (!pd) return;
  pd->ws_max_before_login = max_message;
  // The checks compare whole seconds of the rounds' clock.
  pd->ws_login_due = double(nev_now_seconds()) + 1.0 + seconds;
  nev_connection_set_unproven(c, 1);
}

// Does nothing unless a log-in is awaited; it then lifts the deadline and the unproven mark
// together.
void nev_ws_logged_in(nev_connection *c) {
  nev_http_proto_data *pd = nev_http_proto_data_get(c);
  if (!pd || pd->ws_login_due == 0) return;
  pd->ws_login_due = 0;
  nev_connection_set_unproven(c, 0);
}

void nev_ws_protocol_handler(nev_connection *c, int event, void *data, nev_unlock_fn) {
  // The user handler sees every event before this layer acts on it.
  nev_dispatch_event(c, c->user_handler, event, data);
  if (event == NEV_EVENT_RECV) {
    nev_http_proto_data *pd = nev_http_proto_data_get(c);
    // For a receive event, data holds the byte count; only a positive count counts as hearing from
    // the peer.
    if (pd && data && *static_cast<const int *>(data) > 0) pd->ws_heard_at = nev_now_seconds();
    parse_while_drained(c);
    // This round's poll step ran before the read: a pong or a frame that
    // came now moves the next ping, and that round must not wait for the
    // pong's deadline.
    pd = nev_http_proto_data_get(c);
    if (pd && (c->flags & NEV_CONN_WEBSOCKET)) ask_next_round(c, pd);
  } else if (event == NEV_EVENT_SEND && c->recv_buf.len > 0) {
    // After a send, parsing resumes frames that waited on the output backlog.
    parse_while_drained(c);
  } else if (event == NEV_EVENT_POLL && data && (c->flags & NEV_CONN_WEBSOCKET)) {
    // For a poll event, data holds the current time in whole seconds.
    keep_alive_step(c, *static_cast<const int64_t *>(data));
  }
}
