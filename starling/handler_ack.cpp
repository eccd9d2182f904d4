// Acknowledgements of forwarded publications (PUBACK, PUBREC, PUBCOMP) and
// releases of received ones (PUBREL).

#include "handler_state.h"

namespace starling_handler {

// The client acknowledges a publication the broker forwarded (PUBACK, PUBREC,
// PUBCOMP) or releases one it sent (PUBREL); the core answers what needs an
// answer. Store-and-forward deliveries keep their state: a PUBREC they could
// not apply gets no PUBREL.
void onAcknowledgement(nev_connection* conn, int event, const nev_mqtt_packet* pkt) {
  if (starlingBroker().verboseLog) starlingLog(0, "starling - MQTT event received: %d ", event);
  ConnInfo* info = infoOf(conn);
  const char* clientId = info != nullptr ? info->clientId.c_str() : nullptr;
  auto storeForward = [&](const char* format, void (*apply)(uint16_t, const char*)) {
    if (clientId == nullptr) return true;
    try {
      apply(pkt->message_id, clientId);
      return true;
    } catch (const YXException& e) {
      uint64_t unlogged = 0;
      if (!info->refusedAcks.allow(&unlogged)) return false;
      std::string line = e.GetErrorMsg();
      if (unlogged > 0) line += " (" + std::to_string(unlogged) + " more refused acknowledgements not logged)";
      starlingLog(e.GetErrorCode(), format, pkt->message_id, line.c_str());
      return false;
    }
  };
  switch (event) {
    case NEV_EVENT_MQTT_PUBACK:
      storeForward(
          "starling - Not able to remove message from SENT list in Store & Forward system for message [%d] - %s",
          MQTTStoreForwardSubscriber::RemoveSentList);
      nev_broker_on_puback(conn, pkt);
      return;
    case NEV_EVENT_MQTT_PUBREC:
      if (storeForward("starling - Not able to check and remove message from SENT list in Store & Forward system for "
                       "message [%d] - %s",
                       MQTTStoreForwardSubscriber::PromoteSentList))
        nev_broker_on_pubrec(conn, pkt);
      return;
    case NEV_EVENT_MQTT_PUBCOMP:
      storeForward(
          "starling - Not able to check and remove message from CONFIRMED list in Store & Forward system for "
          "message [%d] - %s",
          MQTTStoreForwardSubscriber::PromoteConfirmedList);
      nev_broker_on_pubcomp(conn, pkt);
      return;
    default:
      releaseQos2(conn, pkt);
      nev_broker_on_pubrel(conn, pkt);
  }
}

}  // namespace starling_handler
