// The QoS 1 messages committed per client, so that a repeat whose PUBACK was
// lost with its connection is acknowledged and not stored twice.
#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "persist.h"

namespace persist_stored_acks {
namespace {

// One packet id's latest event: committed (with its message's hash) or taken
// by a new message not committed yet.
struct Entry {
  bool committed = false;
  uint64_t messageHash = 0;
  uint64_t sequence = 0;  // of the client's events
};

// The client's latest event per packet id, the oldest going first past
// kStoredAcksPerClient.
struct ClientEntries {
  std::unordered_map<uint16_t, Entry> latest;
  std::array<std::pair<uint16_t, uint64_t>, kStoredAcksPerClient> order;  // packet id, sequence
  uint64_t events = 0;
  std::list<uint64_t>::iterator age;  // place in gAges

  void Add(uint16_t packetId, bool committed, uint64_t messageHash) {
    auto& slot = order[events % order.size()];
    if (events >= order.size()) {
      auto old = latest.find(slot.first);
      if (old != latest.end() && old->second.sequence == slot.second) latest.erase(old);
    }
    slot = {packetId, events};
    latest[packetId] = Entry{committed, messageHash, events};
    events++;
  }
  const Entry* Newest(uint16_t packetId) const {
    auto it = latest.find(packetId);
    return it != latest.end() ? &it->second : nullptr;
  }
};

std::mutex gMutex;
std::unordered_map<uint64_t, ClientEntries> gClients;
std::list<uint64_t> gAges;  // client keys, least recently committed first
std::atomic<size_t> gClientCount{0};  // spares publishers the mutex while nothing is kept

}  // namespace

uint64_t MessageHash(const char* topic, size_t topicLength, const char* payload, size_t payloadLength) {
  std::hash<std::string_view> hash;
  uint64_t h = hash(std::string_view(topic, topicLength));
  return h * 1099511628211ull ^ hash(std::string_view(payload != nullptr ? payload : "", payloadLength));
}

void Remember(uint64_t clientKey, uint16_t packetId, uint64_t messageHash) {
  if (clientKey == 0) return;
  std::lock_guard<std::mutex> lock(gMutex);
  auto [it, added] = gClients.try_emplace(clientKey);
  if (added) {
    it->second.age = gAges.insert(gAges.end(), clientKey);
    if (gClients.size() > kStoredAcksClients) {
      gClients.erase(gAges.front());
      gAges.pop_front();
    }
    gClientCount = gClients.size();
  } else {
    gAges.splice(gAges.end(), gAges, it->second.age);
  }
  it->second.Add(packetId, true, messageHash);
}

void Reuse(uint64_t clientKey, uint16_t packetId) {
  if (clientKey == 0 || gClientCount.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gClients.find(clientKey);
  if (it == gClients.end()) return;
  const Entry* newest = it->second.Newest(packetId);
  if (newest != nullptr && newest->committed) it->second.Add(packetId, false, 0);
}

bool Committed(uint64_t clientKey, uint16_t packetId, uint64_t messageHash) {
  if (clientKey == 0 || gClientCount.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gClients.find(clientKey);
  if (it == gClients.end()) return false;
  const Entry* newest = it->second.Newest(packetId);
  return newest != nullptr && newest->committed && newest->messageHash == messageHash;
}

}  // namespace persist_stored_acks
