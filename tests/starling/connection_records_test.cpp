// The broker's per-connection records against the application's end: a
// connection that outlives term (the host keeps connection threads after its
// teardown) and closes afterwards must not reach the record term dropped, nor
// a record made later for another connection. Run under the sanitizers, a
// read of the dropped record is a test failure.
#include <gtest/gtest.h>

#include "handler_state.h"

namespace {

using starling_handler::adoptInfo;
using starling_handler::ConnInfo;

struct ConnectionRecords : ::testing::Test {
  void SetUp() override {
    StarlingBroker& b = starlingBroker();
    if (b.brokerLock == nullptr) b.brokerLock = nev_srwlock_new();
    ASSERT_NE(b.brokerLock, nullptr);
  }
  void TearDown() override {
    starlingBroker().running = false;
    starlingDropConnectionInfos();
  }

  static void connectRecord(nev_connection* conn, const char* clientId) {
    auto info = std::make_unique<ConnInfo>();
    info->clientId = clientId;
    adoptInfo(conn, std::move(info));
  }
};

TEST_F(ConnectionRecords, CloseAfterTermReachesNoDroppedRecord) {
  nev_connection outlived{}, later{};
  connectRecord(&outlived, "outlived");
  // The application ends with the connection still open (term's step).
  starlingDropConnectionInfos();
  EXPECT_EQ(starlingClientIdOf(&outlived), "");
  // A later run's connection, then the old one's CLOSE in that run.
  connectRecord(&later, "later");
  starlingBroker().running = true;
  mqttBrokerEventHandler(&outlived, NEV_EVENT_CLOSE, nullptr, nullptr);
  starlingBroker().running = false;
  EXPECT_EQ(outlived.user_data, nullptr);
  EXPECT_EQ(starlingClientIdOf(&later), "later");
  EXPECT_EQ(starlingConnectionSerial(&outlived), 0u);
}

}  // namespace
