// A CONNECT: the client's record, its kept session's QoS 2 state, its row in
// the metadata tables, and the CONNACK.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "handler_state.h"

namespace starling_handler {

namespace {

// Takes a client id off the list of gone ones (under gKeptMutex): a client
// that comes back, or whose entry goes, is listed no more, so that one
// leaving and coming back often counts once against the bound, not once
// each time (and never drops the others' sessions, or its own, for it).
void unlistGone(const std::string& clientId) {
  auto listed = std::find(gKeptOrder.begin(), gKeptOrder.end(), clientId);
  if (listed != gKeptOrder.end()) gKeptOrder.erase(listed);
}

}  // namespace

// The entry of a kept session's client id, for a connection that uses it
// from now on, made when it has none (*existed says which, when asked).
std::shared_ptr<InboundQos2> keptSessionState(const std::string& clientId, bool* existed) {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  auto found = gKept.find(clientId);
  if (existed != nullptr) *existed = found != gKept.end();
  if (found != gKept.end()) {
    if (found->second->connections++ == 0) {  // its client is back
      gKeptGoneBytes -= found->second->goneBytes;
      found->second->goneBytes = 0;
      unlistGone(clientId);
    }
    return found->second;
  }
  auto entry = std::make_shared<InboundQos2>();
  entry->connections = 1;
  gKept.emplace(clientId, entry);
  return entry;
}

namespace {

// Removes an entry (under gKeptMutex).
void eraseKept(std::map<std::string, std::shared_ptr<InboundQos2>>::iterator entry) {
  gKeptGoneBytes -= entry->second->goneBytes;
  gKept.erase(entry);
}

// A clean session discards what an earlier session of its client id left
// (MQTT 3.1.1 3.1.2.4), subscriptions included.
void forgetKeptSession(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  auto found = gKept.find(clientId);
  if (found == gKept.end()) return;
  eraseKept(found);
  unlistGone(clientId);
}

}  // namespace

// A kept session's connection ended: its entry stays, holding nothing or
// unreleased publications and subscriptions, until a clean session of its
// client id ends it or the bounds drop it (MQTT 3.1.1 3.2.2.2: the session
// is present when its client comes back, even an empty one).
void leaveKeptSession(const std::string& clientId, const std::shared_ptr<InboundQos2>& state) {
  size_t bytes;
  bool empty;
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    bytes = state->subscriptionBytes;
    empty = !state->holdsUnreleased() && state->subscriptions.empty();
  }
  std::lock_guard<std::mutex> lock(gKeptMutex);
  state->connections--;
  auto found = gKept.find(clientId);
  if (found == gKept.end() || found->second != state) return;  // a clean session replaced it
  if (state->connections > 0) return;  // its last connection decides
  state->goneBytes = bytes;
  state->goneEmpty = empty;
  gKeptGoneBytes += bytes;
  gKeptOrder.push_back(clientId);
  while (!gKeptOrder.empty() && (gKeptOrder.size() > kKeptSessionsMax || gKeptGoneBytes > kKeptFilterBytesMax)) {
    // Past the count, the oldest empty session goes first: a client that
    // churns through new ids drops its own empty sessions, not the state
    // other clients left.
    auto victim = gKeptOrder.begin();
    if (gKeptGoneBytes <= kKeptFilterBytesMax) {
      auto oldestEmpty = std::find_if(gKeptOrder.begin(), gKeptOrder.end(), [](const std::string& id) {
        auto entry = gKept.find(id);
        return entry != gKept.end() && entry->second->goneEmpty;
      });
      if (oldestEmpty != gKeptOrder.end()) victim = oldestEmpty;
    }
    auto gone = gKept.find(*victim);
    // Entries in use again (their client came back) are not the gone ones.
    if (gone != gKept.end() && gone->second->connections == 0) eraseKept(gone);
    gKeptOrder.erase(victim);
  }
}

void keepSubscription(ConnInfo* info, const std::string& filter, uint8_t qos) {
  if (info == nullptr || info->cleanSession) return;
  if (!info->qos2) info->qos2 = keptSessionState(info->clientId, nullptr);
  std::lock_guard<std::mutex> hold(info->qos2->mutex);
  auto& kept = info->qos2->subscriptions;
  auto found = kept.find(filter);
  if (found != kept.end()) {
    found->second = qos;
  } else if (kept.size() < NEV_BROKER_MAX_SUBSCRIPTIONS) {  // overlapping connections of one id hold no more
    kept.emplace(filter, qos);
    info->qos2->subscriptionBytes += filter.size();
  }
}

void forgetSubscription(ConnInfo* info, const std::string& filter) {
  if (info == nullptr || info->cleanSession || !info->qos2) return;
  std::lock_guard<std::mutex> hold(info->qos2->mutex);
  if (info->qos2->subscriptions.erase(filter) != 0) info->qos2->subscriptionBytes -= filter.size();
}

namespace {

std::atomic<uint64_t> gAssignedIds{0};
std::atomic<uint64_t> gConnectionSerials{0};

}  // namespace

namespace {

// A client id of the broker's own (its statistics publisher, ids it gave)
// is not for clients to take: the session they would take over is published
// on the statistics topics. Only the publisher, with the password of this
// run, may use its id.
bool takesOwnedId(const nev_mqtt_packet* pkt) {
  std::string id = sliceText(pkt->client_id);
  if (id.compare(0, strlen(STARLING_OWNED_ID_PREFIX), STARLING_OWNED_ID_PREFIX) != 0) return false;
  const std::string& password = starlingBroker().statisticsPassword;
  return id != STARLING_STATISTICS_CLIENT_ID || password.empty() || (pkt->connect_flags & NEV_MQTT_PASSWORD) == 0 ||
         sliceText(pkt->password) != password;
}

void refuseConnect(nev_connection* conn, uint8_t returnCode) {
  nev_mqtt_send_connack(conn, returnCode);
  conn->flags |= NEV_CONN_CLOSE_AFTER_SEND;
}

// The rows of CONNECTs, of subscriptions and of connections' ends in the
// metadata tables are written by one writer thread, all that is queued in one
// transaction: a burst of connects, subscriptions and disconnects costs a few
// writes of the file, so that the other writers there (store-and-forward
// readers) cannot starve them, and one client's rows are written in the order
// they came. A CONNECT waits for its row (a SUBSCRIBE or UNSUBSCRIBE for its
// rows, before its acknowledgement) while the writer makes progress:
// once no batch at all was written for this long, the database is taken for
// unavailable (another program holding it locked would otherwise keep the
// client without an answer for tens of seconds per statement). While a row
// given up on is still queued, further CONNECTs are refused at once; that
// row, if written late, is followed by the client's end.
constexpr int kConnectMetadataWaitMs = 3000;
// Changes queued at most; past it a CONNECT, a SUBSCRIBE or an end waits for room.
constexpr size_t kMaxMetadataQueued = 4096;
// Rows written in one transaction at most (a change of many filters counts
// each; one change is written whole).
constexpr size_t kMetadataBatch = 512;
std::mutex gMetadataWaitMutex;
std::condition_variable gMetadataWritten;
int gAbandonedMetadataWrites = 0;   // under gMetadataWaitMutex
bool gMetadataWriterRunning = false;  // under gMetadataWaitMutex
uint64_t gMetadataWritesEnded = 0;  // batches written, under gMetadataWaitMutex
StarlingLogThrottle gMetadataRefusals;  // under gMetadataWaitMutex

struct MetadataRow {
  MQTTConnection::StateChange change;
  bool done = false, abandoned = false;  // under gMetadataWaitMutex
};
std::deque<std::shared_ptr<MetadataRow>> gMetadataQueue;  // under gMetadataWaitMutex

// The batch in one transaction, logged when it fails (the CONNECTs survive
// it): a database that refuses one batch is not asked again row by row.
std::vector<bool> writeBatch(const std::vector<std::shared_ptr<MetadataRow>>& batch) {
  std::vector<bool> written(batch.size(), false);
  if (!starlingBroker().running) return written;
  std::vector<MQTTConnection::StateChange> changes;
  for (const auto& row : batch) changes.push_back(row->change);
  logFailure("starling - Not able to update connection status - %s", [&] {
    MQTTConnection::WriteStates(changes);
    written.assign(batch.size(), true);
  });
  return written;
}

void runMetadataWriter() {
  StarlingBroker& b = starlingBroker();
  std::unique_lock<std::mutex> lock(gMetadataWaitMutex);
  while (!gMetadataQueue.empty()) {
    std::vector<std::shared_ptr<MetadataRow>> batch;
    size_t rows = 0;
    while (!gMetadataQueue.empty() && rows < kMetadataBatch) {
      rows += std::max<size_t>(1, gMetadataQueue.front()->change.filters.size());
      batch.push_back(std::move(gMetadataQueue.front()));
      gMetadataQueue.pop_front();
    }
    lock.unlock();
    std::vector<bool> written;
    {
      // The broker is not stopped under a write: its pool stays.
      nev_rwlock_guard held(b.brokerLock, nev_rwlock_mode::shared);
      written = writeBatch(batch);
    }
    lock.lock();
    for (size_t i = 0; i < batch.size(); i++) {
      MetadataRow& row = *batch[i];
      row.done = true;
      if (!row.abandoned) continue;
      gAbandonedMetadataWrites--;
      // Refused with CONNACK 3, yet recorded connected: its end follows.
      if (written[i] && row.change.status != 0) {
        auto end = std::make_shared<MetadataRow>();
        end->change.clientId = row.change.clientId;
        gMetadataQueue.push_back(std::move(end));
      }
    }
    gMetadataWritesEnded++;
    gMetadataWritten.notify_all();
  }
  gMetadataWriterRunning = false;
}

// Queues the change (waiting for room, at most while batches keep being
// written); false when the writer makes no progress. Under the lock.
bool queueMetadataChange(std::unique_lock<std::mutex>& lock, const std::shared_ptr<MetadataRow>& row) {
  uint64_t seen = gMetadataWritesEnded;
  while (gMetadataQueue.size() >= kMaxMetadataQueued) {
    if (gMetadataWritten.wait_for(lock, std::chrono::milliseconds(kConnectMetadataWaitMs)) ==
            std::cv_status::timeout &&
        gMetadataWritesEnded == seen)
      return false;
    seen = gMetadataWritesEnded;
  }
  gMetadataQueue.push_back(row);
  if (gMetadataWriterRunning) return true;
  try {
    std::thread(runMetadataWriter).detach();
    gMetadataWriterRunning = true;
  } catch (const std::system_error&) {
    gMetadataQueue.pop_back();
    return false;
  }
  return true;
}

// Waits for the queued row while the writer makes progress; false once no
// batch at all was written for kConnectMetadataWaitMs. Under the lock.
bool awaitRow(std::unique_lock<std::mutex>& lock, const std::shared_ptr<MetadataRow>& row) {
  uint64_t seen = gMetadataWritesEnded;
  while (!gMetadataWritten.wait_for(lock, std::chrono::milliseconds(kConnectMetadataWaitMs),
                                    [&] { return row->done; })) {
    if (gMetadataWritesEnded == seen) return false;
    seen = gMetadataWritesEnded;  // others were written meanwhile
  }
  return true;
}

// True when the row was written (or its write failed at once, which the
// CONNECT survives); false when the metadata database did not answer in
// time, logged.
bool recordConnected(const std::shared_ptr<MetadataRow>& row) {
  std::unique_lock<std::mutex> lock(gMetadataWaitMutex);
  const char* why = nullptr;
  if (gAbandonedMetadataWrites > 0) {
    why = "an earlier write still waits for it";
  } else if (!queueMetadataChange(lock, row)) {
    why = "the writes already waiting for it do not end";
  } else if (!awaitRow(lock, row)) {
    row->abandoned = true;
    gAbandonedMetadataWrites++;
    why = "it did not answer in time (is another program holding it locked?)";
  }
  if (why == nullptr) return true;
  uint64_t unlogged = 0;
  if (gMetadataRefusals.allow(&unlogged))
    starlingLog(10001,
                "starling - The metadata database cannot record the CONNECT of client [%s]: %s. Answered CONNACK 3 "
                "(server unavailable); the client may connect again later (%llu more refusals not logged).",
                row->change.clientId.c_str(), why, static_cast<unsigned long long>(unlogged));
  return false;
}

}  // namespace

// Opens the session and registers the connection, then answers CONNACK.
// Returns false when the CONNECT is the core's to answer: refused CONNECTs
// and a second CONNECT on one connection leave no trace in the registry or
// the tables.
bool onConnect(nev_connection* conn, const nev_mqtt_packet* pkt) {
  StarlingBroker& b = starlingBroker();
  if (b.verboseLog) starlingLog(0, "starling - MQTT connect requested: %d ", NEV_EVENT_MQTT_CONNECT);
  if (nev_broker_connect_return_code(pkt) != NEV_MQTT_CONNACK_ACCEPTED || infoOf(conn) != nullptr) return false;
  if (!fitsTables(pkt->client_id)) {
    starlingLog(10011, "starling - Client id of %zu bytes refused: the tables hold %zu.", pkt->client_id.len,
                kStarlingMaxNameBytes);
    refuseConnect(conn, NEV_MQTT_CONNACK_BAD_CLIENT_ID);
    return true;
  }
  if (takesOwnedId(pkt)) {
    starlingLog(NEV_MQTT_CONNACK_BAD_CLIENT_ID, "starling - Refused a CONNECT with the broker's own client id [%.*s]",
                static_cast<int>(pkt->client_id.len), pkt->client_id.p);
    refuseConnect(conn, NEV_MQTT_CONNACK_BAD_CLIENT_ID);
    return true;
  }
  std::string user = sliceText(pkt->user_name);
  std::string password = sliceText(pkt->password);
  bool hasUser = (pkt->connect_flags & NEV_MQTT_USER_NAME) != 0;
  auto row = std::make_shared<MetadataRow>();
  std::string clientId = sliceText(pkt->client_id);
  if (clientId.empty())  // MQTT 3.1.1 3.1.3.1: the server gives it one
    clientId = STARLING_GENERATED_ID_PREFIX + std::to_string(++gAssignedIds) + "-" + std::to_string(starlingTickMs());
  uint8_t clean = (pkt->connect_flags & NEV_MQTT_CLEAN_SESSION) != 0 ? 1 : 0;
  // The password is never kept (see MQTTConnection::WriteStates).
  row->change.clientId = clientId;
  row->change.user = user, row->change.hasUser = hasUser;
  row->change.keepAlive = pkt->keep_alive;
  row->change.status = clean + 1;
  if (!recordConnected(row)) {
    refuseConnect(conn, NEV_MQTT_CONNACK_UNAVAILABLE);
    return true;
  }
  auto owned = std::make_unique<ConnInfo>();
  ConnInfo* info = owned.get();
  info->clientId = clientId;
  info->serial = ++gConnectionSerials;
  info->clientKey = std::hash<std::string>()(info->clientId) | 1;  // never 0
  info->credentials.hasUser = hasUser;
  info->credentials.user = user;
  info->credentials.password = password;
  info->credentials.whole = !yx::hasNulByte(user.data(), user.size()) && !yx::hasNulByte(password.data(), password.size());
  char address[64] = {};
  nev_conn_addr_to_str(conn, address, sizeof address, NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_REMOTE);
  info->credentials.address = address;
  adoptInfo(conn, std::move(owned));
  nev_broker_session* session = nev_broker_open_session(&b.core, conn);
  if (session == nullptr) {
    refuseConnect(conn, NEV_MQTT_CONNACK_UNAVAILABLE);  // out of memory
    return true;
  }
  info->cleanSession = clean != 0;
  bool sessionPresent = false;
  if (clean != 0) {
    forgetKeptSession(info->clientId);
  } else {
    // Made at once: a session exists from this CONNECT on, whatever it comes to hold.
    info->qos2 = keptSessionState(info->clientId, &sessionPresent);
  }
  logFailure("starling - Not able to add connection to the global hash table - %s", [&] {
    nev_broker_session* previous = nullptr;
    // The session is stored with the registration: a CONNECT with the same
    // id right after this one finds it and closes this connection.
    MQTTConnection* added = MQTTConnection::AddConnection(info->clientId.c_str(), hasUser ? user.c_str() : nullptr,
                                                          pkt->keep_alive, clean, session, &previous);
    // A CONNECT with the same id in between took the slot over: stamp by id then.
    info->registered = MQTTConnection::Find(info->clientId.c_str());
    if (info->registered.get() != added) info->registered.reset();
    // MQTT 3.1.1 3.1.4: a second client with the same id takes over.
    if (previous != nullptr) starlingTakeOverSession(previous);
  });
  nev_mqtt_send_connack(conn, NEV_MQTT_CONNACK_ACCEPTED, sessionPresent);
  // After the CONNACK, which comes first (a store-and-forward topic resumes
  // its deliveries at once), and before the client's next packet is read:
  // what it publishes right after reaches the subscriptions it was told of.
  if (sessionPresent) restoreSubscriptions(conn, info->qos2);
  return true;
}

// Queued, not waited for: an ended connection's subscription rows, then its
// end, each a row of its own behind the ones queued before.
void queueEnd(MQTTConnection::StateChange&& change) {
  auto row = std::make_shared<MetadataRow>();
  row->change = std::move(change);
  std::unique_lock<std::mutex> lock(gMetadataWaitMutex);
  if (!queueMetadataChange(lock, row))
    starlingLog(10001, "starling - The metadata database cannot record the end of client [%s]: it does not answer.",
                row->change.clientId.c_str());
}

void recordDisconnected(const std::string& clientId, bool cleanSession) {
  MQTTConnection::StateChange change;
  change.clientId = clientId;
  change.cleanSession = cleanSession;
  queueEnd(std::move(change));
}

void recordFilters(const std::string& clientId, std::vector<std::string> filters, bool subscribing) {
  if (filters.empty()) return;
  auto row = std::make_shared<MetadataRow>();
  row->change.clientId = clientId;
  using Change = MQTTConnection::StateChange;
  row->change.rows = subscribing ? Change::kSubscribed : Change::kUnsubscribed;
  row->change.filters = std::move(filters);
  std::unique_lock<std::mutex> lock(gMetadataWaitMutex, std::defer_lock);
  bool queued;
  {
    // Queued in one step with a taken-over connection's removals (see
    // MQTTConnection::subscriptionRowsMutex); waited for without it.
    std::lock_guard<std::mutex> order(MQTTConnection::subscriptionRowsMutex);
    lock.lock();
    queued = queueMetadataChange(lock, row);
  }
  // While a CONNECT's row is given up on, the database is known not to
  // answer: the rows stay queued and the acknowledgement goes at once.
  if (queued && (gAbandonedMetadataWrites > 0 || awaitRow(lock, row))) return;
  uint64_t unlogged = 0;
  if (gMetadataRefusals.allow(&unlogged))
    starlingLog(10001,
                queued ? "starling - The metadata database has not recorded the subscriptions of client [%s]: it did "
                         "not answer in time; they are written when it does (%llu more not logged)."
                       : "starling - The metadata database cannot record the subscriptions of client [%s]: it does "
                         "not answer (%llu more not logged).",
                clientId.c_str(), static_cast<unsigned long long>(unlogged));
}

}  // namespace starling_handler
