// The event handler of the MQTT listener: the broker's bookkeeping around the
// engine's broker core. Each packet kind's handling is in its own file
// (handler_connect/publish/subscribe/close/ack.cpp); this one dispatches.
#include <malloc.h>
#include <poll.h>

#include "handler_state.h"

using namespace starling_handler;

namespace {

// The engine refused a packet over the listener's receive limit from its
// header and closes the connection: a client with a kept session sends it
// again after every reconnect, so the operator must learn which and why.
void logOversized(nev_connection* conn, const nev_mqtt_oversized* oversized) {
  ConnInfo* info = infoOf(conn);
  static StarlingLogThrottle throttle;
  static std::mutex throttleMutex;
  uint64_t unlogged = 0;
  {
    std::lock_guard<std::mutex> lock(throttleMutex);
    if (!throttle.allow(&unlogged)) return;
  }
  starlingLog(10019,
              "starling - Client [%s] sent an MQTT packet of %zu bytes, over the broker's inbound packet limit of %zu "
              "bytes: the connection is closed (%llu more refusals not logged).",
              info != nullptr ? info->clientId.c_str() : "(before CONNECT)", oversized->declared, oversized->limit,
              static_cast<unsigned long long>(unlogged));
}

void onOtherEvent(nev_connection* conn, int event, void* eventData) {
  if (starlingBroker().verboseLog) starlingLog(0, "starling - MQTT event received: %d ", event);
  nev_broker_on_event(conn, event, eventData);
}

// Every connection's activity stamp: the keep-alive clean-up reads it.
void touch(nev_connection* conn) {
  ConnInfo* info = infoOf(conn);
  if (info == nullptr) return;
  if (info->registered != nullptr)
    info->registered->lastActivity.store(starlingCoarseTickMs(), std::memory_order_relaxed);
  else
    MQTTConnection::Touch(info->clientId.c_str());
}

// A connect storm leaves as many metadata sessions open as ran at once, each
// with its own database caches, while idle connections need none. Sessions
// idle for the pool's time-out beyond a small floor are closed, at most once
// a second, from the poll rounds of whichever connection comes first, and
// the memory they held goes back to the system.
constexpr int32_t kIdleSessionsKept = 2;
constexpr uint64_t kSessionTrimEveryMs = 1000;
std::atomic<uint64_t> gNextSessionTrimMs{0};

// Whether this poll round is the one of the second that trims; the others
// end here, on the few stack bytes a quiet connection's thread keeps.
bool sessionTrimDue() noexcept {
  uint64_t now = starlingTickMs();
  uint64_t due = gNextSessionTrimMs.load(std::memory_order_relaxed);
  return now >= due && gNextSessionTrimMs.compare_exchange_strong(due, now + kSessionTrimEveryMs);
}

// Quiet connections see poll rounds only at their own deadlines (keep-alive,
// CONNECT time-out), and every connection has one round half a second after
// its last event. While sessions may still be waiting out their idle time
// after broker work (at most 5 s in the metadata pool, plus a round), the
// connection whose round trimmed asks for the next a second later, so the
// trim still comes with one thread awake; afterwards it sleeps too.
constexpr uint64_t kTrimWatchMs = 10000;
std::atomic<uint64_t> gLastBrokerWorkMs{0};

void noteBrokerWork() noexcept {
  uint64_t now = starlingTickMs();
  // Stored only when it moved on, so busy threads do not all write one line.
  if (now - gLastBrokerWorkMs.load(std::memory_order_relaxed) >= 100)
    gLastBrokerWorkMs.store(now, std::memory_order_relaxed);
}

// Also while the pool still holds more sessions than it keeps idle: under
// load the pool's own idle time can outlast the watch, and a session left
// open then would stay open until the next client spoke. The count is read
// without the pool's lock; a stale value costs one round more or less.
bool trimMayStillBeDue() noexcept {
  if (starlingTickMs() < gLastBrokerWorkMs.load(std::memory_order_relaxed) + kTrimWatchMs) return true;
  StarlingBroker& b = starlingBroker();
  if (b.brokerLock == nullptr) return false;
  nev_rwlock_guard held(b.brokerLock, nev_rwlock_mode::shared);
  if (!b.running || b.dbPool == nullptr) return false;
  // Sessions in use count too: they come back idle later, maybe after the
  // last client event, and need a round then.
  return b.dbPool->Size() > kIdleSessionsKept;
}

void trimIdleSessions(StarlingBroker& b) {
  if (b.brokerLock == nullptr) return;
  nev_rwlock_guard held(b.brokerLock, nev_rwlock_mode::shared);
  if (!b.running || b.dbPool == nullptr) return;
  try {
    if (b.dbPool->CleanIdle(kIdleSessionsKept) > 0) malloc_trim(0);
  } catch (const YXException& e) {
    starlingLog(e.GetErrorCode(), "starling - Failed to close idle metadata sessions - %s", e.GetErrorMsg());
  }
}

}  // namespace

namespace starling_handler {

ConnInfo* adoptInfo(nev_connection* conn, std::unique_ptr<ConnInfo> owned) {
  ConnInfo* info = owned.get();
  info->conn = conn;
  {
    std::lock_guard<std::mutex> lock(gInfoMutex);
    gInfos.emplace(info, std::move(owned));
  }
  conn->user_data = info;
  conn->host_word = &info->credentials;
  return info;
}

// A record is the connection's while the set holds it for that connection:
// a record made later at the address of a dropped one is another's.
void forgetDroppedInfo(nev_connection* conn) {
  if (!gInfosDropped.load(std::memory_order_relaxed) || conn->user_data == nullptr) return;
  std::lock_guard<std::mutex> lock(gInfoMutex);
  auto found = gInfos.find(static_cast<const ConnInfo*>(conn->user_data));
  if (found != gInfos.end() && found->second->conn == conn) return;
  conn->user_data = nullptr;
  conn->host_word = nullptr;
}

void dropInfo(nev_connection* conn) {
  ConnInfo* info = infoOf(conn);
  if (info == nullptr) return;
  conn->user_data = nullptr;
  conn->host_word = nullptr;
  std::unique_ptr<ConnInfo> dropped;  // freed outside the mutex
  std::lock_guard<std::mutex> lock(gInfoMutex);
  auto found = gInfos.find(info);
  if (found != gInfos.end() && found->second->conn == conn) {
    dropped = std::move(found->second);
    gInfos.erase(found);
  }
}

}  // namespace starling_handler

void starlingDropConnectionInfos() {
  {
    std::map<const ConnInfo*, std::unique_ptr<ConnInfo>> dropped;
    std::lock_guard<std::mutex> lock(gInfoMutex);
    if (!gInfos.empty()) gInfosDropped.store(true);
    dropped.swap(gInfos);
  }
  std::lock_guard<std::mutex> lock(gKeptMutex);
  gKept.clear();
  gKeptOrder.clear();
  gKeptGoneBytes = 0;
}

void starlingAcknowledgeStored(nev_connection* conn, uint8_t qos, uint16_t packetId, bool written) {
  // An MQTT client sends what was not acknowledged again when it connects
  // again: closing is how the publisher learns that a message is not safe.
  // The acknowledgements of what was stored before leave first, or the
  // client would send those again too, and they would be stored twice.
  if (written)
    nev_mqtt_acknowledge(conn, qos, packetId);
  else
    nev_connection_request_close_after_send(conn);
}

uint64_t starlingClientKeyOf(nev_connection* conn) {
  ConnInfo* info = infoOf(conn);
  return info != nullptr ? info->clientKey : 0;
}

uint64_t starlingConnectionSerial(nev_connection* conn) {
  ConnInfo* info = infoOf(conn);
  return info != nullptr ? info->serial : 0;
}

std::string starlingClientIdOf(nev_connection* conn) {
  // A closing connection drops its record under gInfoMutex: a record still in
  // the set is alive while the mutex is held.
  auto* info = static_cast<const ConnInfo*>(__atomic_load_n(&conn->user_data, __ATOMIC_ACQUIRE));
  std::lock_guard<std::mutex> lock(gInfoMutex);
  auto found = gInfos.find(info);
  return found != gInfos.end() && found->second->conn == conn ? info->clientId : std::string();
}

namespace {

// The live session's connection, if it still is the given one (any when
// nullptr). The caller holds the core's lock shared.
nev_connection* liveConnectionOf(StarlingBroker& b, nev_broker_session* session, nev_connection* was) {
  for (nev_broker_session* s = nev_broker_next_session(&b.core, nullptr); s != nullptr;
       s = nev_broker_next_session(&b.core, s))
    if (s == session) return s->conn != nullptr && (was == nullptr || s->conn == was) ? s->conn : nullptr;
  return nullptr;
}

// Whether the peer has closed its side of the connection: what it sent last
// (acknowledgements, its DISCONNECT) may still wait in the socket, and the
// connection ends on its own once it has read them. The engine closes the
// socket under the send buffer's mutex.
bool peerHasLeft(nev_connection* conn) {
  if (conn->send_buf.mutex == nullptr) return false;
  nev_mutex_guard guard(conn->send_buf.mutex);
  if (conn->sock == NEV_INVALID_SOCKET) return false;
  pollfd watched{conn->sock, POLLRDHUP, 0};
  return poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// How long a new connection of a client id waits for its previous one, whose
// peer already left, to read what it was sent and end.
constexpr uint64_t kLeavingConnectionWaitMs = 5000;
constexpr int kLeavingConnectionStepMs = 5;

}  // namespace

void starlingCloseSession(nev_broker_session* session) {
  StarlingBroker& b = starlingBroker();
  if (!b.coreReady || session == nullptr) return;
  nev_rwlock_guard guard(b.core.lock, nev_rwlock_mode::shared);
  if (nev_connection* conn = liveConnectionOf(b, session, nullptr)) nev_connection_request_close(conn);
}

// A client that disconnected and connected again at once may find its
// previous connection still open, its last packets unread: closing it then
// would throw away the acknowledgements the client sent before its
// DISCONNECT, and store-and-forward would deliver what they confirmed again.
// Such a connection is left to end on its own (within a bound); one whose
// peer is still there is closed at once.
void starlingTakeOverSession(nev_broker_session* session) {
  StarlingBroker& b = starlingBroker();
  if (!b.coreReady || session == nullptr) return;
  uint64_t deadline = starlingTickMs() + kLeavingConnectionWaitMs;
  nev_connection* previous = nullptr;
  for (;;) {
    {
      nev_rwlock_guard guard(b.core.lock, nev_rwlock_mode::shared);
      nev_connection* conn = liveConnectionOf(b, session, previous);
      if (conn == nullptr) return;  // it ended
      previous = conn;
      if (!peerHasLeft(conn) || starlingTickMs() >= deadline) {
        nev_connection_request_close(conn);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLeavingConnectionStepMs));
  }
}

static void handleBrokerEvent(nev_connection* conn, int event, void* eventData) {
  StarlingBroker& b = starlingBroker();
  if (event == NEV_EVENT_POLL) {
    trimIdleSessions(b);
    return;
  }
  if (b.brokerLock == nullptr) return;
  nev_rwlock_guard held(b.brokerLock, nev_rwlock_mode::shared);
  forgetDroppedInfo(conn);
  if (!b.running) {
    if (event == NEV_EVENT_CLOSE) {
      leaveStoreForward(conn);
      dropInfo(conn);
    }
    return;
  }
  auto* pkt = static_cast<nev_mqtt_packet*>(eventData);
  touch(conn);
  noteBrokerWork();
  switch (event) {
    case NEV_EVENT_MQTT_CONNECT:
      if (!onConnect(conn, pkt)) nev_broker_on_connect(conn, pkt);
      return;
    case NEV_EVENT_MQTT_PUBLISH:
      return onPublish(conn, pkt);
    case NEV_EVENT_MQTT_PUBACK:
    case NEV_EVENT_MQTT_PUBREC:
    case NEV_EVENT_MQTT_PUBREL:
    case NEV_EVENT_MQTT_PUBCOMP:
      return onAcknowledgement(conn, event, pkt);
    case NEV_EVENT_MQTT_SUBSCRIBE:
      return onSubscribe(conn, pkt);
    case NEV_EVENT_MQTT_UNSUBSCRIBE:
      return onUnsubscribe(conn, pkt);
    case NEV_EVENT_MQTT_PINGREQ:
      return nev_broker_on_pingreq(conn);
    case NEV_EVENT_CLOSE:
      return onClose(conn);
    case NEV_EVENT_MQTT_OVERSIZED:
      return logOversized(conn, static_cast<const nev_mqtt_oversized*>(eventData));
    case NEV_EVENT_MQTT_PEER_FAULT:
      return wsBridgeNotePeerFault(conn, static_cast<const nev_mqtt_peer_fault*>(eventData)->ws_close_code);
    default:
      return onOtherEvent(conn, event, eventData);
  }
}

// Out of line: its frame is large, and most poll rounds never need it.
__attribute__((noinline)) static void guardedBrokerEvent(nev_connection* conn, int event, void* eventData) {
  starlingGuardHandler(conn, "mqttBrokerEventHandler", [&] { handleBrokerEvent(conn, event, eventData); });
}

// The connection whose round asked for the next trim. Every round starts by
// forgetting what its connection asked for, so when another round of the same
// connection comes first (an event's, before the trim is due), it asks again;
// else the trims would stop with sessions still open. While no connection
// asks (the last trim found nothing to wait for, or the asking one closed),
// the first round that finds a trim may be needed asks: a connect storm's
// rounds all come before the trim after the first is due, and its clients
// may then stay quiet until their keep-alive. Only compared, never used.
static std::atomic<nev_connection*> gTrimRoundOwner{nullptr};

static void askNextTrimRound(nev_connection* conn, uint64_t inMs) {
  gTrimRoundOwner.store(conn, std::memory_order_relaxed);
  nev_poll_due_at(conn, nev_now() + inMs / 1000.0 + 0.05);
}

static bool asksTrimRounds(nev_connection* conn) {
  nev_connection* owner = gTrimRoundOwner.load(std::memory_order_relaxed);
  return owner == conn || (owner == nullptr && trimMayStillBeDue());
}

void mqttBrokerEventHandler(nev_connection* conn, int event, void* eventData, nev_unlock_fn unlock) {
  if (unlock != nullptr) unlock(conn);
  if (event == NEV_EVENT_CLOSE) {
    nev_connection* self = conn;
    gTrimRoundOwner.compare_exchange_strong(self, nullptr, std::memory_order_relaxed);
  }
  if (event == NEV_EVENT_POLL) {
    if (!sessionTrimDue()) {
      if (asksTrimRounds(conn)) {
        uint64_t now = starlingTickMs(), due = gNextSessionTrimMs.load(std::memory_order_relaxed);
        askNextTrimRound(conn, due > now ? due - now : 0);
      }
      return;
    }
    // The round that trims asks for the next one, a little after it is due;
    // once none is needed, no connection keeps asking.
    if (trimMayStillBeDue()) {
      askNextTrimRound(conn, kSessionTrimEveryMs);
    } else {
      nev_connection* self = conn;
      gTrimRoundOwner.compare_exchange_strong(self, nullptr, std::memory_order_relaxed);
    }
  }
  guardedBrokerEvent(conn, event, eventData);
}
