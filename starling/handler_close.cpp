// A connection's end: its queue bound's cost logged, its store-and-forward
// subscribers stopped, its rows and record released.

#include "handler_state.h"

namespace starling_handler {

namespace {

// What the bound on a subscriber's queue cost this connection (the core
// counts; only the owner logs).
void logQueueBound(const ConnInfo* info, const nev_broker_session* session) {
  const char* clientId = info != nullptr ? info->clientId.c_str() : "?";
  uint64_t dropped = __atomic_load_n(&session->dropped_publications, __ATOMIC_RELAXED);
  if (dropped > 0)
    starlingLog(10019, "starling - Client %s: %llu QoS 0 publications dropped while its queue was full.", clientId,
                static_cast<unsigned long long>(dropped));
  if (__atomic_load_n(&session->closed_for_backlog, __ATOMIC_RELAXED) != 0)
    starlingLog(10019, "starling - Client %s disconnected: its queue of QoS 1/2 publications stayed over the bound.",
                clientId);
}

}  // namespace

// The connection's store-and-forward subscribers stop before it goes: their
// readers send on it.
void leaveStoreForward(nev_connection* conn) {
  if (ConnInfo* info = infoOf(conn)) MQTTStoreForwardPersist::DropConnection(conn, info->clientId);
}

void onClose(nev_connection* conn) {
  if (starlingBroker().verboseLog) starlingLog(0, "starling - MQTT client disconnect.");
  auto* session = nev_broker_session_of(conn);
  if (session != nullptr) logQueueBound(infoOf(conn), session);
  leaveStoreForward(conn);
  settleAtClose(infoOf(conn), conn);
  // A client id taken over by a newer connection stays connected. The
  // rows' changes are queued, its subscriptions' before its end (the end may
  // forget the client's number): the connection goes without waiting for them.
  ConnInfo* info = infoOf(conn);
  bool ended = info != nullptr && !MQTTConnection::HeldByOther(info->clientId.c_str(), session);
  if (session != nullptr)
    logFailure("starling - Not able to remove connection from global hash table - %s",
               [&] { MQTTConnection::RemoveConnection(session, queueEnd); });
  if (ended) recordDisconnected(info->clientId, info->cleanSession);
  dropInfo(conn);
  nev_broker_on_close(conn);
}

}  // namespace starling_handler
