// MQTT over WebSocket: each WebSocket connection is paired with a loopback
// TCP connection to the broker's own MQTT listener, and bytes are relayed
// unchanged both ways (a frame may carry part of a packet or several).
//
// Both sides live in the plug-in's manager and run on its poll thread, so
// the pairing needs no lock.
//
// What one side reads is queued on the other: while that queue is over
// kRelayHoldAbove bytes the reading side's socket is left unread (as a TCP
// client of a slow broker is held back by TCP), until it is under
// kRelayResumeBelow. So a WebSocket client flooding a broker that reads
// slowly, or a subscriber that never reads, costs the bridge a bounded queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <map>
#include <mutex>

#include "starling.h"

namespace {

// The largest frame before the broker has answered a CONNECT: a CONNECT with
// every member at its largest holds less than 400 KiB.
constexpr size_t kMaxMessageBeforeConnect = 1u << 20;
// Longer than the broker's connect time-out, which answers first and says why.
constexpr double kConnectAnswerSeconds = 60;

}  // namespace

namespace {

// The path MQTT clients open (their common default), and the subprotocols of
// MQTT 3.1.1 and of the clients of 3.1.
constexpr const char* kBridgePath = "/mqtt";
constexpr const char* kServedProtocols[] = {"mqtt", "mqttv3.1", nullptr};

// Refuses (with the reply queued) a handshake this port does not serve, or
// accepts it naming the subprotocol chosen.
void answerHandshake(nev_connection* conn, const nev_http_view* request) {
  if (const char* why = nev_http_foreign_request(*request, conn, starlingBroker().wsSite, true)) {
    char address[64] = "";
    nev_conn_addr_to_str(conn, address, sizeof address, NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_REMOTE);
    starlingLog(OSPREY_LOG_WARNING, "starling - Refused a WebSocket handshake from %s - %s.", address, why);
    nev_http_send_error(conn, 403, nullptr, nullptr);
    return;
  }
  if (nev_slice_cmp_cstr(request->uri, kBridgePath) != 0) {
    nev_http_send_error(conn, 404, "MQTT over WebSocket is served at /mqtt", nullptr);
    return;
  }
  const char* protocol = nev_ws_chosen_protocol(request, kServedProtocols);
  if (protocol == nullptr) {
    nev_http_send_error(conn, 400, "The WebSocket subprotocol mqtt is expected", nullptr);
    return;
  }
  nev_ws_server_accept(conn, request, protocol);
}

constexpr size_t kRelayHoldAbove = 1u << 20;
constexpr size_t kRelayResumeBelow = 256u << 10;

// After `from`'s input was queued on `to`.
void holdWhileBacklogged(nev_connection* from, nev_connection* to) {
  if (nev_connection_send_backlog(to) > kRelayHoldAbove) from->reading_held = true;
}

// `to` wrote some of its queue: its peer reads again once the queue is short.
void resumeWhenDrained(nev_connection* to) {
  auto* from = static_cast<nev_connection*>(to->user_data);
  if (from != nullptr && from->reading_held && nev_connection_send_backlog(to) < kRelayResumeBelow)
    from->reading_held = false;
}

// Each WebSocket message is written to the loopback leg as it is read, and
// clients split one packet over several messages (its fixed header in one,
// its topic in the next...). With Nagle's algorithm the second write of a
// packet waits for the broker to acknowledge the first, which the broker,
// holding an incomplete packet and answering nothing, delays: every such
// packet would stall for the delayed acknowledgement's time. Written at once,
// a packet split over messages costs what one message costs.
void sendWithoutDelay(nev_connection* upstream) {
  int on = 1;
  setsockopt(int(upstream->sock), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void unlinkBoth(nev_connection* conn) {
  auto* peer = static_cast<nev_connection*>(conn->user_data);
  conn->user_data = nullptr;
  if (peer == nullptr) return;
  peer->user_data = nullptr;
  peer->flags |= NEV_CONN_CLOSE_NOW;
}

// Why the broker ended a bridged connection, so that its WebSocket client
// is told in a close frame (RFC 6455 7.1.7) rather than seeing the stream
// cut. The broker's side of the loopback pair knows the bridge's side by its
// port; it notes the cause on its own thread, and the bridge's poll thread
// takes it when its side sees the close.
class PeerFaults {
 public:
  void connected(nev_connection* upstream) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(int(upstream->sock), reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    ports_[upstream] = ntohs(local.sin_port);
    codes_[ntohs(local.sin_port)] = 0;
  }
  void note(const nev_connection* broker, unsigned code) {
    if (ntohl(broker->peer.sin_addr.s_addr) != INADDR_LOOPBACK) return;
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = codes_.find(ntohs(broker->peer.sin_port));
    if (found != codes_.end()) found->second = code;
  }
  // The code noted for the upstream's pair (0: none), forgotten.
  unsigned take(nev_connection* upstream) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto port = ports_.find(upstream);
    if (port == ports_.end()) return 0;
    const unsigned code = codes_[port->second];
    codes_.erase(port->second);
    ports_.erase(port);
    return code;
  }

 private:
  std::mutex mutex_;
  std::map<nev_connection*, uint16_t> ports_;
  std::map<uint16_t, unsigned> codes_;
};

PeerFaults& peerFaults() {
  static PeerFaults faults;
  return faults;
}

// The broker ended the connection: its client gets what the broker sent,
// then a close frame naming the cause (a normal closure when it broke no rule).
void brokerClosed(nev_connection* upstream) {
  auto* client = static_cast<nev_connection*>(upstream->user_data);
  const unsigned code = peerFaults().take(upstream);
  if (client == nullptr) return;
  upstream->user_data = nullptr;
  client->user_data = nullptr;
  nev_ws_close_code(client, code != 0 ? code : NEV_WS_CLOSE_NORMAL, code != 0 ? "MQTT protocol violation" : "");
}

}  // namespace

void wsBridgeNotePeerFault(const nev_connection* brokerSide, unsigned wsCloseCode) {
  peerFaults().note(brokerSide, wsCloseCode);
}

void wsBridgeEventHandler(nev_connection* conn, int event, void* eventData, nev_unlock_fn unlock) {
  (void)unlock;
  switch (event) {
    case NEV_EVENT_WS_HANDSHAKE_REQUEST:
      answerHandshake(conn, static_cast<const nev_http_view*>(eventData));
      return;
    case NEV_EVENT_WS_HANDSHAKE_DONE: {
      nev_connection* upstream = nev_dial(conn->manager, starlingBroker().loopbackAddress, wsBridgeUpstreamHandler);
      if (upstream == nullptr) {
        // Without the loopback leg the client could never be served.
        conn->flags |= NEV_CONN_CLOSE_NOW;
        return;
      }
      upstream->user_data = conn;
      conn->user_data = upstream;
      // Until the broker answers its CONNECT the client is nobody: a frame no
      // CONNECT needs is closed from its header (1009), unread, and the
      // connection is among the first to go when the slots run out. The
      // broker's own connect time-out ends a client that never sends one.
      nev_ws_await_login(conn, kMaxMessageBeforeConnect, kConnectAnswerSeconds);
      return;
    }
    case NEV_EVENT_WS_FRAME: {
      auto* peer = static_cast<nev_connection*>(conn->user_data);
      auto* frame = static_cast<nev_ws_frame*>(eventData);
      if (frame != nullptr && (frame->flags & 0x0f) != NEV_WS_OP_BINARY) {
        // MQTT travels in binary messages only; a text one is not handed on.
        nev_ws_close_code(conn, NEV_WS_CLOSE_UNSUPPORTED_DATA, "MQTT is carried in binary messages");
        return;
      }
      if (peer != nullptr && frame != nullptr) {
        nev_enqueue(peer, frame->data, frame->size);
        holdWhileBacklogged(conn, peer);
      }
      return;
    }
    case NEV_EVENT_SEND:
      resumeWhenDrained(conn);
      return;
    case NEV_EVENT_HTTP_REQUEST:
      // This port speaks MQTT over WebSocket only: a plain request gets an
      // answer instead of waiting for ever.
      nev_http_send_error(conn, 400, "WebSocket upgrade required", nullptr);
      return;
    case NEV_EVENT_CLOSE:
      unlinkBoth(conn);
      return;
    default:
      return;
  }
}

void wsBridgeUpstreamHandler(nev_connection* conn, int event, void* eventData, nev_unlock_fn unlock) {
  (void)unlock;
  switch (event) {
    case NEV_EVENT_CONNECT:
      if (eventData != nullptr && *static_cast<int*>(eventData) == 0) {
        sendWithoutDelay(conn);
        peerFaults().connected(conn);
      }
      return;
    case NEV_EVENT_RECV: {
      auto* peer = static_cast<nev_connection*>(conn->user_data);
      if (peer == nullptr) return;
      // The receive buffer is this poll thread's alone.
      size_t length = conn->recv_buf.len;
      if (length > 0) {
        nev_ws_logged_in(peer);  // the broker answered the CONNECT (a refusal closes both legs)
        nev_ws_send_frame(peer, 2, conn->recv_buf.data, length);
        nev_buffer_drop_front(&conn->recv_buf, length);
        holdWhileBacklogged(conn, peer);
      }
      return;
    }
    case NEV_EVENT_SEND:
      resumeWhenDrained(conn);
      return;
    case NEV_EVENT_CLOSE:
      brokerClosed(conn);
      return;
    default:
      return;
  }
}
