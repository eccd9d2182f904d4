// A PUBLISH: its records (topic cache, persistence, remote link), the QoS 2
// marks of what the client has not released, and the core's forwarding.

#include "handler_state.h"

namespace starling_handler {

namespace {

// The outcome of an unreleased QoS 2 publication's write, from the
// persistence thread to the client's mark (see MQTTQos2Ticket).
class Qos2Ticket final : public MQTTQos2Ticket {
 public:
  Qos2Ticket(std::shared_ptr<InboundQos2> state, uint16_t packetId) : state_(std::move(state)), id_(packetId) {}
  ~Qos2Ticket() override {
    if (!settled_) Settle(false, nullptr);
  }
  // The message was not queued: its connection's thread settles the mark.
  void Dismiss() { settled_ = true; }

  void Settle(bool written, const std::unordered_set<nev_broker_session*>* live) override {
    settled_ = true;
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->answered(id_);
    if (!written) state_->untake(id_);  // its repeat is a new try
    auto found = state_->waiting.find(id_);
    if (found == state_->waiting.end()) return;  // its connections have gone: the repeat finds the mark
    InboundQos2::Waiter waiter = found->second;
    state_->waiting.erase(found);
    if (live == nullptr || live->count(waiter.session) == 0 || waiter.session->conn != waiter.conn) return;
    // Not written: closed once, whatever it is owed.
    for (uint32_t i = 0; i < (written ? waiter.owed : 1); i++) starlingAcknowledgeStored(waiter.conn, 2, id_, written);
  }

 private:
  std::shared_ptr<InboundQos2> state_;
  uint16_t id_;
  bool settled_ = false;
};

// The topic this connection published to last, when this one is it and the
// registry has not been cleared since; a retained publication always goes to
// the registry, which stores its payload.
std::shared_ptr<MQTTTopic> cachedTopic(const ConnInfo& info, std::string_view topic) {
  if (info.lastTopic == nullptr || info.lastTopicGeneration != MQTTTopic::Generation() || info.lastTopicName != topic)
    return nullptr;
  return info.lastTopic;
}

void rememberTopic(ConnInfo& info, const std::string& topic, const std::shared_ptr<MQTTTopic>& entry) {
  info.lastTopicName = topic;
  info.lastTopic = entry;
  info.lastTopicGeneration = MQTTTopic::Generation();
}

// The broker's records of a publication: the remote link, persistence
// commands, topic statistics. False when the publication is dropped unheard;
// *ackDeferred when a persistence thread acknowledges it once its row is
// committed; *takenOver when a store-and-forward topic delivers it.
bool recordPublication(nev_connection* conn, const nev_mqtt_packet* pkt, bool* ackDeferred, bool* takenOver,
                       std::unique_ptr<MQTTQos2Ticket>* qos2Ticket) {
  StarlingBroker& b = starlingBroker();
  if (pkt->topic.p == nullptr || pkt->topic.len == 0) {
    starlingLog(10011, "starling - Not able to retrieve topic from the publication message.");
    return false;
  }
  // Most publications find their topic in the connection's cache: the name
  // is copied only when the registry is asked.
  std::string_view topic(pkt->topic.p, pkt->topic.len);
  ConnInfo* info = infoOf(conn);
  const char* clientId = info != nullptr ? info->clientId.c_str() : nullptr;
  // A command carries database credentials: it goes nowhere but to the
  // broker itself (see keptFromSubscribers), not even into the log.
  bool command = isAdminTopic(topic);
  if (b.verboseLog) {
    starlingLog(0, "starling - MQTT event received: %d ", NEV_EVENT_MQTT_PUBLISH);
    starlingLog(0, "starling - MQTT publication: %.*s ", static_cast<int>(pkt->topic.len), pkt->topic.p);
    if (command)
      starlingLog(0, "starling - MQTT value: a command of %zu bytes (not logged)", pkt->payload.len);
    else
      starlingLog(0, "starling - MQTT value: %.*s", static_cast<int>(pkt->payload.len), pkt->payload.p);
  }
  // Persisting may wait for the database, and a remote link for its peer:
  // the subscribers that earlier publications of this run fed are woken
  // first (so are they before a topic this connection has not cached).
  bool mayWait = b.persistenceEnabled;
  mayWait = mayWait || b.remoteLink != nullptr;
  if (mayWait) nev_wake_batch::give_owed();
  if (b.remoteLink != nullptr && !command)
    logFailure("starling - Not able to forward MQTT message - %s", [&] {
      b.remoteLink->ForwardPub(pkt->topic.p, pkt->topic.len, pkt->payload.p, pkt->payload.len, pkt->message_id);
    });
  *ackDeferred = false;
  *takenOver = false;
  if (b.persistenceEnabled) {
    if (command) {
      if (info != nullptr)
        processClientCommandText(info->credentials, pkt->payload.p, pkt->payload.len, clientId, b.log);
    } else
      logFailure("starling - Not able to persist MQTT message - %s", [&] {
        // A queued QoS 1/2 message is acknowledged by its persistence thread
        // once its row is committed.
        *ackDeferred =
            MQTTPersist::Persist(pkt->topic.p, pkt->topic.len, pkt->payload.p, pkt->payload.len, pkt->message_id,
                                 static_cast<uint8_t>(pkt->qos), nev_broker_session_of(conn), conn, takenOver,
                                 qos2Ticket);
      });
  } else if (command) {
    starlingLog(10001,
                "starling - Received a quarn system event, but persistence is not enabled for the MQTT server: Please "
                "check MQTT_PERSISTENCE_ENABLED keyword.");
  }
  logFailure("starling - Not able to update topic publication statistics - %s", [&] {
    bool isNew = false;
    bool retain = pkt->retain != 0 && !command;
    std::shared_ptr<MQTTTopic> entry = info != nullptr && !retain ? cachedTopic(*info, topic) : nullptr;
    if (entry != nullptr) {
      entry->CountPublication(clientId);
      return;
    }
    // The registry may write the topic's row and wait for the database.
    nev_wake_batch::give_owed();
    std::string name(topic);
    entry = MQTTTopic::CheckTopic(name.c_str(), clientId, retain, pkt->payload.p, pkt->payload.len,
                                  static_cast<uint8_t>(pkt->qos), &isNew);
    if (info != nullptr) rememberTopic(*info, name, entry);
    entry->CountPublication(clientId);
    if (isNew || retain) {
      int id = MQTTTopic::Persist(entry.get());
      if (isNew && id >= 0) MQTTConnection::AddTopicsByTopic(name.c_str(), id);
    }
  });
  return true;
}

// A publication sent again without DUP uses an id the client has not
// released: a client fault (or one that lost track of its ids) that the
// broker's log shows, the publication being stored once all the same.
void logReusedId(ConnInfo* info, const nev_mqtt_packet* pkt) {
  uint64_t unlogged = 0;
  if (pkt->dup || !info->reusedQos2Ids.allow(&unlogged)) return;
  starlingLog(10011,
              "starling - Client %s sent QoS 2 packet id %u again without DUP before releasing it (PUBREL): answered "
              "PUBREC, taken as the same publication (%llu more not logged).",
              info->clientId.c_str(), pkt->message_id, static_cast<unsigned long long>(unlogged));
}

// A QoS 2 PUBLISH whose packet id was taken and not yet released is the same
// publication sent again (its sender has not seen the PUBREC, or came back
// to a kept session before its PUBREL): it is recorded, stored and
// forwarded once, and each is answered PUBREC (MQTT 3.1.1 4.3.3). Answers the
// repeat and returns true; marks a new one as taken (its PUBREC pending
// until onPublish knows who sends it) and returns false.
bool repeatsQos2(nev_connection* conn, const nev_mqtt_packet* pkt) {
  ConnInfo* info = infoOf(conn);
  nev_broker_session* session = nev_broker_session_of(conn);
  if (pkt->qos != 2 || info == nullptr || session == nullptr) return false;
  if (!info->qos2)
    info->qos2 = info->cleanSession ? std::make_shared<InboundQos2>() : keptSessionState(info->clientId, nullptr);
  uint16_t id = pkt->message_id;
  std::lock_guard<std::mutex> hold(info->qos2->mutex);
  if (!info->qos2->isTaken(id)) {
    info->qos2->take(id);
    info->qos2->waiting[id] = InboundQos2::Waiter{session, conn};
    return false;
  }
  logReusedId(info, pkt);
  // Its row is still being written: the outcome answers this connection,
  // the one that asked last (the first may have gone), once for each time
  // it asked.
  if (info->qos2->isAckPending(id)) {
    auto waiter = info->qos2->waiting.find(id);
    if (waiter != info->qos2->waiting.end() && waiter->second.conn == conn && waiter->second.session == session)
      waiter->second.owed++;
    else
      info->qos2->waiting[id] = InboundQos2::Waiter{session, conn};
  } else {
    nev_mqtt_acknowledge_publish(conn, pkt);
  }
  return true;
}

// stored: the publication is taken (a repeat is the same one); otherwise its
// repeat is a new try. ackLater: its PUBREC follows the commit.
void settleQos2(nev_connection* conn, const nev_mqtt_packet* pkt, bool stored, bool ackLater) {
  ConnInfo* info = infoOf(conn);
  if (pkt->qos != 2 || info == nullptr || !info->qos2) return;
  std::lock_guard<std::mutex> hold(info->qos2->mutex);
  if (!stored) info->qos2->untake(pkt->message_id);
  if (!ackLater) {
    info->qos2->answered(pkt->message_id);
    info->qos2->waiting.erase(pkt->message_id);
  }
}

}  // namespace

void releaseQos2(nev_connection* conn, const nev_mqtt_packet* pkt) {
  ConnInfo* info = infoOf(conn);
  if (info == nullptr || !info->qos2) return;
  std::lock_guard<std::mutex> hold(info->qos2->mutex);
  info->qos2->untake(pkt->message_id);
  info->qos2->answered(pkt->message_id);
}

// A closing connection waits for nothing: the publications whose rows are
// still being written keep their marks, which their outcome settles (a kept
// session's client that comes back meanwhile finds them and waits for it).
void settleAtClose(ConnInfo* info, nev_connection* conn) {
  if (info == nullptr || !info->qos2) return;
  {
    std::lock_guard<std::mutex> hold(info->qos2->mutex);
    auto& waiting = info->qos2->waiting;
    for (auto it = waiting.begin(); it != waiting.end();)
      it = it->second.conn == conn ? waiting.erase(it) : std::next(it);
  }
  if (!info->cleanSession) leaveKeptSession(info->clientId, info->qos2);
}

namespace {

// A publication on the administration topic is a command with a database
// user's credentials: it is acknowledged and never relayed to subscribers
// (nor retained, nor forwarded to a remote broker). Relaying it with the
// credentials masked was not chosen: a text that does not parse as JSON
// cannot be searched for them. What a command did is in the history table.
// True when the publication was such a command (answered here).
bool keptFromSubscribers(nev_connection* conn, const nev_mqtt_packet* pkt) {
  if (!isAdminTopic(std::string_view(pkt->topic.p, pkt->topic.len))) return false;
  if (nev_broker_session_of(conn) == nullptr)
    nev_mqtt_end_for_fault(conn, NEV_MQTT_FAULT_PROTOCOL);  // a publication before CONNECT
  else
    nev_mqtt_acknowledge_publish(conn, pkt);
  return true;
}

// A QoS 1 message sent again (DUP set) after its connection was closed may
// be one already committed to a persisted topic whose PUBACK was lost with
// the connection: it is acknowledged, not stored (nor relayed) again. True
// when the publication was such a repeat (answered here).
bool repeatsCommitted(nev_connection* conn, const nev_mqtt_packet* pkt) {
  if (pkt->qos != 1 || MQTTPersist::Count() == 0 || nev_broker_session_of(conn) == nullptr) return false;
  uint64_t key = starlingClientKeyOf(conn);
  if (!pkt->dup) {
    persist_stored_acks::Reuse(key, pkt->message_id);
    return false;
  }
  if (!persist_stored_acks::Committed(key, pkt->message_id,
                                      persist_stored_acks::MessageHash(pkt->topic.p, pkt->topic.len, pkt->payload.p,
                                                                       pkt->payload.len)))
    return false;
  if (starlingBroker().verboseLog)
    starlingLog(0, "starling - MQTT message %u sent again was stored before: acknowledged only", pkt->message_id);
  nev_mqtt_acknowledge_publish(conn, pkt);
  return true;
}

}  // namespace

// Records, then the core acknowledges (only with a session: without one it
// closes) and forwards.
void onPublish(nev_connection* conn, const nev_mqtt_packet* pkt) {
  if (!fitsTables(pkt->topic)) {
    starlingLog(10011, "starling - Topic name longer than %zu bytes refused: closing the connection.",
                kStarlingMaxNameBytes);
    nev_mqtt_end_for_fault(conn, NEV_MQTT_FAULT_TOO_BIG);  // too big for the broker to process
    return;
  }
  if (repeatsQos2(conn, pkt) || repeatsCommitted(conn, pkt)) return;
  bool ackDeferred = false, takenOver = false;
  ConnInfo* info = infoOf(conn);
  std::unique_ptr<MQTTQos2Ticket> ticket;
  if (pkt->qos == 2 && info != nullptr && info->qos2) ticket = std::make_unique<Qos2Ticket>(info->qos2, pkt->message_id);
  bool recorded = recordPublication(conn, pkt, &ackDeferred, &takenOver, &ticket);
  if (ticket != nullptr) {
    // Not queued: settled here.
    static_cast<Qos2Ticket*>(ticket.get())->Dismiss();
    ticket.reset();
    // Deferred yet not queued: the queue refused it and its publisher is
    // being closed, so its repeat is a new try.
    if (ackDeferred) settleQos2(conn, pkt, false, false);
  }
  if (!recorded) {
    settleQos2(conn, pkt, false, false);
    return;
  }
  // A store-and-forward topic's subscribers read it from its table; its
  // acknowledgement, when it was stored, follows the commit.
  if (takenOver && nev_broker_session_of(conn) != nullptr) {
    settleQos2(conn, pkt, ackDeferred, ackDeferred);  // not stored: its repeat is a new try
    return;
  }
  settleQos2(conn, pkt, true, ackDeferred);
  if (keptFromSubscribers(conn, pkt)) return;
  if (ackDeferred) {
    nev_broker_on_publish_acknowledged_later(conn, pkt);
  } else {
    nev_broker_on_publish(conn, pkt);
  }
}

}  // namespace starling_handler
