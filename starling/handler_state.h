// The MQTT listener's handler, private to its files (handler*.cpp): what
// every packet kind's code shares about a connection and its kept session.
#pragma once

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "persist.h"
#include "starling.h"
#include "yxlogon.h"
#include "mqtt_clients.h"

namespace starling_handler {

// QoS 2 publications received and not yet released by PUBREL, by packet id
// (16 KiB: the packet ids bound them), and those of them whose row a
// persistence thread is still writing (their PUBREC follows the outcome).
// For each of those, the connection that waits for its PUBREC: the one that
// sent it last, which is a later connection of a kept session when the
// client came back and sent it again meanwhile. A connection leaves this
// list when it closes, so a listed one is still there. The connections'
// threads and the persistence threads use it under its mutex.
struct InboundQos2 {
  struct Waiter {
    nev_broker_session* session;
    nev_connection* conn;
    // PUBRECs the connection is owed: one for each time it sent the
    // publication (MQTT 3.1.1 4.3.3 answers every PUBLISH of the id).
    uint32_t owed = 1;
  };
  std::mutex mutex;
  // The ids taken and those whose PUBREC is pending, made at the first QoS 2
  // publication: most kept sessions never see one and hold 16 KiB less.
  // Under the mutex, as every member.
  struct Qos2Ids {
    std::bitset<65536> taken, ackPending;
  };
  std::unique_ptr<Qos2Ids> ids;
  bool isTaken(uint16_t id) const { return ids != nullptr && ids->taken.test(id); }
  bool isAckPending(uint16_t id) const { return ids != nullptr && ids->ackPending.test(id); }
  bool holdsUnreleased() const { return ids != nullptr && ids->taken.any(); }
  void take(uint16_t id) {
    if (ids == nullptr) ids = std::make_unique<Qos2Ids>();
    ids->taken.set(id);
    ids->ackPending.set(id);
  }
  void untake(uint16_t id) {
    if (ids != nullptr) ids->taken.reset(id);
  }
  void answered(uint16_t id) {
    if (ids != nullptr) ids->ackPending.reset(id);
  }
  std::unordered_map<uint16_t, Waiter> waiting;
  // A kept session's subscriptions (filter, QoS granted), as its connections
  // change them: restored when its client comes back, so that a CONNACK
  // saying session present is not followed by silence (the client does not
  // subscribe again). At most the subscriptions one session may hold.
  std::map<std::string, uint8_t> subscriptions;
  size_t subscriptionBytes = 0;
  // Its share of gKeptGoneBytes while its client is gone, and whether it
  // held nothing when its client left (under gKeptMutex).
  size_t goneBytes = 0;
  bool goneEmpty = false;
  // Connections of the client id that use the entry (kept sessions), under
  // gKeptMutex: only an entry none uses is one of a client that has gone.
  int connections = 0;
};


// The state of kept sessions, by client id: a publisher that comes back
// with clean session 0 sends its unreleased publications again (MQTT 3.1.1
// 4.4), and they are recognised; a subscriber gets its subscriptions back.
// Connections of one client id share the entry while they overlap (a
// take-over). At most this many entries of clients that are gone are kept,
// holding filters of at most kKeptFilterBytesMax bytes together, the oldest
// that holds nothing dropped first, else the oldest (its client then finds
// no session present).
constexpr size_t kKeptSessionsMax = 256;
constexpr size_t kKeptFilterBytesMax = 16u << 20;
inline std::mutex gKeptMutex;
inline std::map<std::string, std::shared_ptr<InboundQos2>> gKept;
inline std::deque<std::string> gKeptOrder;  // client ids gone, oldest first
inline size_t gKeptGoneBytes = 0;            // filter bytes the entries of gone clients hold


// What the handler keeps per connection, named by the connection's user
// data. The set owns them: connections that end without a CLOSE event
// (server stop) leave theirs to term. A connection can outlive term (the host
// keeps connection threads after its teardown), its user data then naming a
// record that is gone: every event checks its record against the set first
// (forgetDroppedInfo), and outside the connection's events a record is read
// only under the set's mutex (starlingClientIdOf).
struct ConnInfo {
  const nev_connection* conn = nullptr;  // the connection whose record it is
  std::string clientId;
  uint64_t serial = 0;  // unique for the run, unlike the connection's address
  uint64_t clientKey = 0;  // a hash of clientId (see persist_stored_acks)
  StarlingClientCredentials credentials;  // of the CONNECT, for the commands it publishes
  // Per-message bookkeeping without the registries' mutexes: the registry
  // entry this connection stamps, and the topic it published to last (valid
  // while the topic generation it was found in lasts).
  std::shared_ptr<MQTTConnection> registered;
  std::string lastTopicName;
  std::shared_ptr<MQTTTopic> lastTopic;
  uint64_t lastTopicGeneration = 0;
  // The QoS 2 publications the client sent and has not released yet. Made
  // at the connection's first QoS 2 publication; a kept session (clean
  // session 0) shares its client id's, which outlives the connection.
  std::shared_ptr<InboundQos2> qos2;
  bool cleanSession = true;
  // Refused store-and-forward acknowledgements of this connection.
  StarlingLogThrottle refusedAcks;
  // QoS 2 packet ids this connection used again before releasing them.
  StarlingLogThrottle reusedQos2Ids;
  // The subscription bound was logged for this connection.
  bool subscriptionCapLogged = false;
};

inline std::mutex gInfoMutex;
inline std::map<const ConnInfo*, std::unique_ptr<ConnInfo>> gInfos;
// Set once term dropped records that connections may still name; until then
// no user data can name a dropped record, and events skip the check.
inline std::atomic<bool> gInfosDropped{false};

// The connection's record: valid for the rest of an event once
// forgetDroppedInfo ran under the broker's lock (term, the only other
// path that drops records, waits for that lock).
inline ConnInfo* infoOf(nev_connection* conn) { return static_cast<ConnInfo*>(conn->user_data); }
// Hands the record to the set and names it in the connection's user data.
ConnInfo* adoptInfo(nev_connection* conn, std::unique_ptr<ConnInfo> info);
// Clears the connection's user data when the record it names was dropped
// (by term), so that the event does not read it. Under the broker's lock.
void forgetDroppedInfo(nev_connection* conn);

inline std::string sliceText(nev_slice s) { return s.p != nullptr ? std::string(s.p, s.len) : std::string(); }

inline bool isAdminTopic(std::string_view topic) { return topic == STARLING_ADMIN_TOPIC; }

template <class Fn>
void logFailure(const char* format, Fn fn) {
  try {
    fn();
  } catch (const YXException& e) {
    starlingLog(e.GetErrorCode(), format, e.GetErrorMsg());
  } catch (const ZVException& e) {
    starlingLog(e.GetErrorCode(), format, e.GetErrorMsg());
  } catch (const std::exception& e) {
    starlingLog(-1, format, e.what());
  }
}

// Names longer than the tables' text columns would pass the protocol and then
// fail in every table write: refused before anything is recorded.
inline bool fitsTables(nev_slice name) { return name.len <= kStarlingMaxNameBytes; }

// Connecting (handler_connect.cpp).
std::shared_ptr<InboundQos2> keptSessionState(const std::string& clientId, bool* existed);
void leaveKeptSession(const std::string& clientId, const std::shared_ptr<InboundQos2>& state);
// A kept session's subscriptions follow its SUBSCRIBEs and UNSUBSCRIBEs.
void keepSubscription(ConnInfo* info, const std::string& filter, uint8_t qos);
void forgetSubscription(ConnInfo* info, const std::string& filter);
// Subscribing (handler_subscribe.cpp): a kept session's filters, restored
// into the connection's new session before its CONNACK.
void restoreSubscriptions(nev_connection* conn, const std::shared_ptr<InboundQos2>& state);
void dropInfo(nev_connection* conn);
// Queues the metadata rows' record of a connection's end (written in a batch
// with others, see handler_connect.cpp); returns at once. queueEnd queues
// any change so (an ended connection's subscription rows).
void recordDisconnected(const std::string& clientId, bool cleanSession);
void queueEnd(MQTTConnection::StateChange&& change);
// Writes (subscribing) or removes the rows of the client's filters through
// the same writer, in their order among its other rows; returns once they
// are written, or once the database did not answer in time (logged: they
// are written when it does).
void recordFilters(const std::string& clientId, std::vector<std::string> filters, bool subscribing);
bool onConnect(nev_connection* conn, const nev_mqtt_packet* pkt);

// Publishing (handler_publish.cpp).
void releaseQos2(nev_connection* conn, const nev_mqtt_packet* pkt);
void settleAtClose(ConnInfo* info, nev_connection* conn);
void onPublish(nev_connection* conn, const nev_mqtt_packet* pkt);

// Subscriptions (handler_subscribe.cpp).
void onSubscribe(nev_connection* conn, const nev_mqtt_packet* pkt);
void onUnsubscribe(nev_connection* conn, const nev_mqtt_packet* pkt);

// The end of a connection (handler_close.cpp).
void leaveStoreForward(nev_connection* conn);
void onClose(nev_connection* conn);

// Acknowledgements (handler_ack.cpp).
void onAcknowledgement(nev_connection* conn, int event, const nev_mqtt_packet* pkt);

}  // namespace starling_handler
