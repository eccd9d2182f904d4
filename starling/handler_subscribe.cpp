// SUBSCRIBE and UNSUBSCRIBE: the filters' length check, the session's
// subscriptions and their rows in the tables.
#include <algorithm>

#include "handler_state.h"

namespace starling_handler {

namespace {

// Calls fn(filter slice, qos) for each entry of a (UN)SUBSCRIBE while it
// returns true; false when fn stopped the walk.
template <class Fn>
bool eachFilterSlice(const nev_mqtt_packet* pkt, bool withQos, Fn fn) {
  long pos = 0;
  nev_slice filter;
  uint8_t qos = 0;
  while (static_cast<size_t>(pos) < pkt->payload.len) {
    pos = withQos ? nev_mqtt_next_subscribe_topic(pkt, &filter, &qos, pos)
                  : nev_mqtt_next_unsubscribe_topic(pkt, &filter, pos);
    if (pos < 0) return true;  // the core refuses what does not parse
    if (!fn(filter, qos)) return false;
  }
  return true;
}

template <class Fn>
void eachFilter(const nev_mqtt_packet* pkt, bool withQos, Fn fn) {
  eachFilterSlice(pkt, withQos, [&](nev_slice filter, uint8_t qos) {
    fn(sliceText(filter), qos);
    return true;
  });
}

// The longest filter of a (UN)SUBSCRIBE fits the tables.
bool filtersFitTables(const nev_mqtt_packet* pkt, bool withQos) {
  return eachFilterSlice(pkt, withQos, [](nev_slice filter, uint8_t) { return fitsTables(filter); });
}

// Closes a connection whose (UN)SUBSCRIBE names a filter longer than the
// tables hold; true when it did.
bool refuseLongFilters(nev_connection* conn, const nev_mqtt_packet* pkt, bool withQos) {
  if (filtersFitTables(pkt, withQos)) return false;
  starlingLog(10011, "starling - Topic filter longer than %zu bytes refused: closing the connection.",
              kStarlingMaxNameBytes);
  nev_mqtt_end_for_fault(conn, NEV_MQTT_FAULT_TOO_BIG);  // too big for the broker to process
  return true;
}

// Logged once per connection: a client that keeps asking past a bound
// fills no log. The session's own cap, or the bytes of every session's
// filters together (SUBSCRIPTION_MAX_BYTES).
void noteSubscriptionCap(nev_connection* conn, ConnInfo* info, const nev_broker_session* session) {
  if (info == nullptr || info->subscriptionCapLogged) return;
  info->subscriptionCapLogged = true;
  char address[64] = "";
  nev_conn_addr_to_str(conn, address, sizeof address, NEV_SOCK_STRINGIFY_IP | NEV_SOCK_STRINGIFY_REMOTE);
  if (session != nullptr && session->num_subscriptions < NEV_BROKER_MAX_SUBSCRIPTIONS)
    starlingLog(10011,
                "starling - Client %s (%s): new filters refused, the filters of every connection hold %zu bytes, the "
                "most the broker keeps.",
                info->clientId.c_str(), address, session->broker->max_filter_bytes);
  else
    starlingLog(10011,
                "starling - Client %s (%s) holds %zu subscriptions, the most a connection may: new filters refused.",
                info->clientId.c_str(), address, NEV_BROKER_MAX_SUBSCRIPTIONS);
}

// The rows of the filters the session now matches (those granted), written
// before the core's SUBACK: a publication right after the SUBACK is
// delivered, and the tables already list the subscription.
void recordSubscriptions(nev_connection* conn, const nev_mqtt_packet* pkt, const uint8_t* granted, void*) {
  StarlingBroker& b = starlingBroker();
  ConnInfo* info = infoOf(conn);
  auto* session = nev_broker_session_of(conn);
  std::vector<std::string> added;
  size_t entry = 0;
  eachFilter(pkt, true, [&](const std::string& filter, uint8_t qos) {
    if (granted[entry++] == NEV_MQTT_SUBACK_FAILURE) {
      noteSubscriptionCap(conn, info, session);
      return;
    }
    added.push_back(filter);
    keepSubscription(info, filter, qos);
    starlingLogFailure("starling - Not able to update subscriber internal list for topic %s while subscribing - %s",
                       filter, [&] {
                         if (session != nullptr) MQTTSubscriber::AddSubscriber(filter.c_str(), session, qos);
                       });
    if (filter.compare(0, 12, STARLING_STATS_PREFIX) == 0 && b.statsThread) {
      int running = kThreadRunning;
      b.statsThread->state.compare_exchange_strong(running, kThreadPublishNow);
    }
    if (b.persistenceEnabled && info != nullptr && session != nullptr)
      MQTTStoreForwardPersist::SubscribeFilter(conn, info->clientId, filter, qos > 2 ? 2 : qos);
  });
  if (info != nullptr) recordFilters(info->clientId, std::move(added), true);
}

}  // namespace

void onSubscribe(nev_connection* conn, const nev_mqtt_packet* pkt) {
  if (refuseLongFilters(conn, pkt, true)) return;
  nev_broker_on_subscribe(conn, pkt, recordSubscriptions, nullptr);
}

// The kept filters go the way a SUBSCRIBE's do (the session's matching, the
// topics' links, store-and-forward resumption, the rows), without a SUBACK:
// the client sent no SUBSCRIBE.
void restoreSubscriptions(nev_connection* conn, const std::shared_ptr<InboundQos2>& state) {
  std::string entries;
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    for (const auto& [filter, qos] : state->subscriptions) {
      entries += static_cast<char>(filter.size() >> 8);
      entries += static_cast<char>(filter.size() & 0xFF);
      entries += filter;
      entries += static_cast<char>(qos);
    }
  }
  if (entries.empty()) return;
  nev_mqtt_packet request{};
  request.type = 8;  // SUBSCRIBE
  request.qos = 1;
  request.payload = nev_slice{entries.data(), entries.size()};
  uint8_t granted[NEV_BROKER_MAX_SUBSCRIPTIONS];
  if (nev_broker_add_filters(conn, &request, granted) == 0) return;  // no memory: the connection closes
  recordSubscriptions(conn, &request, granted, nullptr);
}

namespace {

// Whether the session subscribed the filter (asked before the core drops it).
bool sessionHolds(nev_broker_session* session, const std::string& filter) {
  StarlingBroker& b = starlingBroker();
  if (session == nullptr || !b.coreReady) return false;
  bool held = false;
  nev_rwlock_guard guard(b.core.lock, nev_rwlock_mode::shared);
  for (size_t i = 0; i < session->num_subscriptions && !held; i++) held = filter == session->subscriptions[i].topic;
  return held;
}

// The rows of the filters the session held (found before the core dropped
// them), removed before the core's UNSUBACK.
void removeSubscriptions(nev_connection* conn, const nev_mqtt_packet*, void* heldFilters) {
  ConnInfo* info = infoOf(conn);
  auto* session = nev_broker_session_of(conn);
  const auto& held = *static_cast<const std::vector<std::string>*>(heldFilters);
  for (const std::string& filter : held) {
    starlingLogFailure("starling - Not able to update subscriber internal list for topic %s while unsubscribing - %s",
                       filter, [&] { MQTTSubscriber::RemoveSubscriber(filter.c_str(), session); });
    forgetSubscription(info, filter);
  }
  if (info != nullptr) recordFilters(info->clientId, held, false);
  if (info != nullptr && !held.empty() && starlingBroker().persistenceEnabled)
    MQTTStoreForwardPersist::UnsubscribeUnmatched(conn, info->clientId, session);
}

}  // namespace

// The session stops matching the filters first, then their rows go, then the
// UNSUBACK: nothing is delivered for them once the request is handled.
void onUnsubscribe(nev_connection* conn, const nev_mqtt_packet* pkt) {
  if (refuseLongFilters(conn, pkt, false)) return;
  auto* session = nev_broker_session_of(conn);
  // A filter the client never subscribed changes nothing: its topic links
  // may belong to another of the client's filters ("a/+" against "a/#").
  std::vector<std::string> held;
  eachFilter(pkt, false, [&](const std::string& filter, uint8_t) {
    if (sessionHolds(session, filter) && std::find(held.begin(), held.end(), filter) == held.end())
      held.push_back(filter);
  });
  nev_broker_on_unsubscribe(conn, pkt, removeSubscriptions, &held);
}

}  // namespace starling_handler
