// WebSocket frame codec: header parsing and building, masking, and the
// in-place reassembly of fragmented messages over a receive buffer.
#include "nev_ws_codec.h"

#include <cstring>

namespace {

// Opcodes 8 to 15 are control frames: bit 3 alone decides, so reserved control opcodes 11 to 15
// count as control here too.
bool ws_is_control(int opcode) { return (opcode & 0x8) != 0; }

// Builds a fail step. Its other fields keep their defaults, so a caller reads only kind,
// close_code and reason.
nev_ws_step ws_fail(uint16_t code, const char* reason) {
  nev_ws_step step;
  step.kind = nev_ws_step::fail;
  step.close_code = code;
  step.reason = reason;
  return step;
}

// Known opcodes are 0, 1, 2 and 8, 9, 10. The parser masks the opcode to 4 bits, so it can never
// be negative.
bool ws_is_known_opcode(int opcode) {
  return opcode <= NEV_WS_OP_BINARY || (opcode >= NEV_WS_OP_CLOSE && opcode <= NEV_WS_OP_PONG);
}

// Checks the rules a frame must meet before its payload is even waited for,
// so an oversized or illegal frame is refused as soon as its header is seen.
const char* ws_frame_violation(const nev_ws_frame_head& head, size_t gathered, uint64_t max_message, bool raw_fragments,
                               bool require_mask, uint16_t& code) {
  // Every rule before the size rules fails with 1002; code is switched to 1009 only once those
  // rules have passed.
  code = NEV_WS_CLOSE_PROTOCOL_ERROR;
  if (require_mask && !head.masked) return "frame from a client without a mask";
  if (head.rsv) return "reserved bits set without an extension";
  if (!ws_is_known_opcode(head.opcode)) return "reserved opcode";
  if (ws_is_control(head.opcode)) {
    if (!head.fin) return "fragmented control frames are illegal";
    if (head.payload_length > NEV_WS_MAX_CONTROL_PAYLOAD) return "control frame payload over 125 bytes";
    return nullptr;
  }
  // Order checks only apply when fragments are gathered. Gathered bytes mean a message is open;
  // none means it is not.
  if (!raw_fragments) {
    if (head.opcode == NEV_WS_OP_CONTINUE && gathered == 0) return "continuation without a started message";
    if (head.opcode != NEV_WS_OP_CONTINUE && gathered > 0)
      return "non-continuation in the middle of a fragmented message";
  }
  code = NEV_WS_CLOSE_TOO_BIG;
  if (head.payload_length > max_message) return "message too big";
  // gathered counts the kept header byte, so gathered - 1 is the payload so far. With max_message
  // 100 and gathered 61 (60 bytes held), a continuation of more than 40 bytes is refused.
  if (!raw_fragments && gathered > 0 && head.payload_length > max_message - (gathered - 1)) return "message too big";
  return nullptr;
}

// A close frame's payload: empty, or a code a peer may send and a UTF-8 reason.
nev_ws_step close_payload_violation(const uint8_t* p, size_t n) {
  if (n == 0) return nev_ws_step{};
  if (n == 1) return ws_fail(NEV_WS_CLOSE_PROTOCOL_ERROR, "close payload of one byte");
  // The status code is the first two payload bytes, big-endian.
  if (!nev_ws_close_code_sendable((unsigned(p[0]) << 8) | p[1]))
    return ws_fail(NEV_WS_CLOSE_PROTOCOL_ERROR, "close code that may not be sent");
  if (!nev_utf8_valid(p + 2, n - 2)) return ws_fail(NEV_WS_CLOSE_INVALID_DATA, "close reason not UTF-8");
  return nev_ws_step{};
}

// The payload check of a complete frame or message; need_more when sound.
nev_ws_step payload_violation(int opcode, const uint8_t* p, size_t n) {
  if (opcode == NEV_WS_OP_CLOSE) return close_payload_violation(p, n);
  if (opcode == NEV_WS_OP_TEXT && !nev_utf8_valid(p, n))
    return ws_fail(NEV_WS_CLOSE_INVALID_DATA, "text message not UTF-8");
  return nev_ws_step{};
}

}  // namespace

// Fields are filled as they are read, so on incomplete, out may hold a partial header.
nev_ws_head_status nev_ws_parse_head(const uint8_t* p, size_t n, nev_ws_frame_head& out) {
  if (n < 2) return nev_ws_head_status::incomplete;
  out.fin = (p[0] & 0x80) != 0;
  out.opcode = p[0] & 0x0f;
  out.rsv = p[0] & 0x70;
  out.masked = (p[1] & 0x80) != 0;
  const size_t mask_len = out.masked ? 4 : 0;
  const unsigned short_len = p[1] & 0x7f;
  size_t pos = 2;
  if (short_len < 126) {
    out.payload_length = short_len;
  } else if (short_len == 126) {
    if (n < 4) return nev_ws_head_status::incomplete;
    out.payload_length = (uint64_t(p[2]) << 8) | p[3];
    pos = 4;
  } else {
    if (n < 10) return nev_ws_head_status::incomplete;
    // In the 8-byte length form, the top bit of the first length byte must be clear.
    if (p[2] & 0x80) return nev_ws_head_status::bad_length;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[2 + i];
    out.payload_length = v;
    pos = 10;
  }
  // The 4 mask key bytes follow the length. An unmasked frame adds none: a 16-bit length gives
  // header_length 4, or 8 when masked.
  if (n < pos + mask_len) return nev_ws_head_status::incomplete;
  if (out.masked) std::memcpy(out.mask, p + pos, 4);
  out.header_length = pos + mask_len;
  return nev_ws_head_status::ok;
}

// The top of the send opcode's bits selects FIN, and the low 4 bits carry the opcode. Any other
// flag bits are dropped.
size_t nev_ws_build_head(uint8_t* out, int opcode_and_flags, uint64_t length, const uint8_t* mask) {
  out[0] = uint8_t(((opcode_and_flags & NEV_WS_NOT_FINAL) ? 0 : 0x80) | (opcode_and_flags & 0x0f));
  const uint8_t mask_bit = mask ? 0x80 : 0;
  size_t pos;
  if (length <= 125) {
    out[1] = uint8_t(mask_bit | length);
    pos = 2;
  } else if (length <= 0xffff) {
    out[1] = mask_bit | 126;
    out[2] = uint8_t(length >> 8);
    out[3] = uint8_t(length);
    pos = 4;
  } else {
    out[1] = mask_bit | 127;
    // Big-endian: the most significant byte goes first.
    for (int i = 0; i < 8; ++i) out[2 + i] = uint8_t(length >> (56 - 8 * i));
    pos = 10;
  }
  if (mask) {
    std::memcpy(out + pos, mask, 4);
    pos += 4;
  }
  return pos;
}

void nev_ws_apply_mask(uint8_t* data, size_t n, const uint8_t mask[4], size_t offset) {
  // The key index wraps every 4 bytes. Masking a piece that starts at payload byte 6 with offset 6
  // uses key bytes 2, 3, 0, 1, and so on, just as masking the whole payload would.
  for (size_t i = 0; i < n; ++i) data[i] ^= mask[(offset + i) & 3];
}

bool nev_utf8_valid(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    size_t extra;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence must end inside the buffer: i + extra is the index of its last byte.
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // The smallest value each length may encode, indexed by the count of continuation bytes. A
    // 2-byte form of a value below 0x80 is overlong.
    static const unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

bool nev_ws_close_code_sendable(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;  // registered and private codes
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

nev_ws_step nev_ws_next_step(uint8_t* buf, size_t& len, size_t& gathered, uint64_t max_message, bool raw_fragments,
                             bool require_mask) {
  nev_ws_step step;
  // Keeps start inside the buffer when len has shrunk under the gathered count.
  if (gathered > len) gathered = len;
  const size_t start = gathered;
  const size_t avail = len - start;
  nev_ws_frame_head head;
  switch (nev_ws_parse_head(buf + start, avail, head)) {
    case nev_ws_head_status::incomplete:
      return step;
    case nev_ws_head_status::bad_length:
      return ws_fail(NEV_WS_CLOSE_PROTOCOL_ERROR, "overflowed message");
    case nev_ws_head_status::ok:
      break;
  }
  uint16_t code = 0;
  if (const char* why = ws_frame_violation(head, gathered, max_message, raw_fragments, require_mask, code))
    return ws_fail(code, why);
  // Nothing is changed until the whole payload is in, so the next call sees the same bytes.
  if (head.payload_length > avail - head.header_length) return step;  // wait for the payload

  const size_t payload = size_t(head.payload_length);
  uint8_t* payload_at = buf + start + head.header_length;
  // Unmasking happens once, just before delivery or folding, so no byte is ever XORed twice.
  if (head.masked) nev_ws_apply_mask(payload_at, payload, head.mask);

  // A fragment is a data frame without FIN, or any continuation.
  const bool fragment = !ws_is_control(head.opcode) && (!head.fin || head.opcode == NEV_WS_OP_CONTINUE);
  if (fragment && !raw_fragments) {
    // Fold the payload in behind what was gathered; the first fragment's
    // header byte stays at the front to remember the message's opcode.
    const bool first = head.opcode != NEV_WS_OP_CONTINUE;
    // Trace: a first fragment (2-byte header, 5 payload bytes) moves down to offset 1, so len
    // drops by 1 and gathered becomes 6. A continuation (2-byte header, 3 bytes) at offset 6 moves
    // over its own header, so gathered becomes 9 and the message holds 8 bytes.
    const size_t dst = first ? 1 : gathered;
    const size_t src = start + head.header_length;
    std::memmove(buf + dst, buf + src, len - src);
    len -= src - dst;
    gathered = dst + payload;
    if (!head.fin) {
      step.kind = nev_ws_step::gathered;
      return step;
    }
    // UTF-8 and close rules run on the whole message, so a character may span fragments.
    const nev_ws_step bad = payload_violation(buf[0] & 0x0f, buf + 1, gathered - 1);
    if (bad.kind == nev_ws_step::fail) return bad;
    step.kind = nev_ws_step::deliver;
    step.event = 113;
    // The kept first header byte has FIN clear. Setting 0x80 yields the flags a single final frame
    // of that opcode would have.
    step.frame = nev_ws_frame{buf + 1, gathered - 1, uint8_t(buf[0] | 0x80)};
    step.remove_at = 0;
    step.remove_len = gathered;
    step.reassembled = true;
    gathered = 0;
    return step;
  }

  // Only a frame that is complete on its own is checked. Raw fragments and their continuations are
  // delivered unchecked.
  if (head.fin && !fragment) {
    const nev_ws_step bad = payload_violation(head.opcode, payload_at, payload);
    if (bad.kind == nev_ws_step::fail) return bad;
  }
  step.kind = nev_ws_step::deliver;
  step.event = ws_is_control(head.opcode) ? 114 : 113;
  step.frame = nev_ws_frame{payload_at, payload, uint8_t((head.fin ? 0x80 : 0) | head.opcode)};
  // Removal covers this frame's header and payload only; any gathered prefix before start stays.
  step.remove_at = start;
  step.remove_len = head.header_length + payload;
  return step;
}
