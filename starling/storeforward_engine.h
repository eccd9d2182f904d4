// Store-and-forward delivery: the records of one source table handed to named
// subscribers in record-id order, each by a reader thread of its own that
// waits on the database for new records. Two rows per subscriber, in the
// database "brenlox" of the same server, carry delivery over restarts:
//   "position"  the id of the last record handed out (index "subsTableIndex");
//   "completed" the id just before the first record the subscriber has not
//               confirmed (index "compTableIndex").
// A subscriber that subscribes again (after Unsubscribe, a restart or a crash)
// gets every record after "completed" once more, then the new ones.
// Each subscription writes the subscriber's two rows anew, so that their
// record ids follow the order of the names' last subscriptions: past
// maxResumePoints rows of a source table, the rows of the names that
// subscribed longest ago (and are not subscribed now) go, and such a name
// starts again as a new subscriber.
//
// Errors: every operation throws YXException (kind 3 for the caller's
// mistakes, kind 1 for database failures, with the client's code and
// message) and always leaves the engine mutex released, the thread's client
// owner restored and no transaction open. Reader threads never throw: they
// report through the code and message of their record.
//
// Threading: every operation may be called from any thread. The engine
// mutex guards only the list of subscribers: no database work and no join
// happens under it, so one subscriber's set-up, confirmation or stop never
// holds up another's Subscribe (confirmations serialise on the completion
// session's own mutex). The callback
// runs on the subscriber's reader thread, outside any transaction; "position"
// moves to a record once the callback returned 0 for it. It may call
// UpdateCompletedPosition (a subscriber without acknowledgements confirms
// each record as it sends it); a callback that blocks holds up only its own
// subscriber, and Unsubscribe of it waits for the callback to return.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZVDatabasePooled.h"

// Codes of the engine's own errors.
constexpr int YX_SF_NAME_IN_USE = 11001;
constexpr int YX_SF_NAME_NOT_FOUND = 11002;
constexpr int YX_SF_ALLOC = 11003;
constexpr int YX_SF_NAME_MISSING = 11004;
constexpr int YX_SF_BAD_DELIVERY_MODE = 11005;
constexpr int YX_SF_NAME_TOO_LONG = 11006;

// Starting point of a subscriber that has no "position" row yet.
enum YX_STOREANDFORWARD_DELIVERY_MODE : int32_t {
  YX_SF_MODE_DEFAULT = -1,         // "default": as NewMessages
  YX_SF_MODE_NEW_MESSAGES = 0,     // "NewMessages": records written after subscribing
  YX_SF_MODE_STORED_MESSAGES = 1,  // "StoredMessages": the last maxStored records first
};

class YXStoreAndForward;

// Delivers one record; 0 when it was delivered, anything else stops the
// subscriber's reader (the code lands in its record). Runs on the reader.
typedef int (*YXStoreAndForwardCallback)(ZVRecord* record, void* context);
// A subscriber's set-up failed (StartSubscribe): the reader's code and
// message; the reader has ended and Unsubscribe frees the name. Runs on the
// reader, with the delivery callback's context.
typedef void (*YXStoreAndForwardSetUpFailed)(int code, const char* message, void* context);

// One subscriber's reader. Written by its thread; state is also written by
// the engine (2: stop).
struct YX_STOREANDFORWARD_THREAD_DATA {
  static constexpr int kNameSize = 64;  // a name holds at most kNameSize - 1 bytes
  char name[kNameSize] = {};
  YXStoreAndForward* engine = nullptr;
  int32_t rate = 0;
  int32_t mode = 0;
  int32_t maxStored = 0;
  YXStoreAndForwardCallback callback = nullptr;
  YXStoreAndForwardSetUpFailed setUpFailed = nullptr;  // null: Subscribe waits for the set-up instead
  void* context = nullptr;
  char message[1024] = {};
  std::atomic<int32_t> code{0};
  std::atomic<int32_t> state{0};   // 0 starting, 1 running, 2 stop requested or ended
  int64_t lastAtSubscription = 0;  // the last record id when subscribing: a new subscriber's start
};

class YXStoreAndForward {
 public:
  // Logs on to server as user, creates "brenlox", "position" and "completed"
  // when missing and keeps a session for the "completed" rows. A client error:
  // "YXStoreAndForward::YXStoreAndForward", kind 1, the client's code/message.
  YXStoreAndForward(const char* server, const char* databaseName, const char* tableName, const char* user,
                    const char* password);
  // Stops every reader, then ends the engine's session.
  virtual ~YXStoreAndForward();
  YXStoreAndForward(const YXStoreAndForward&) = delete;
  YXStoreAndForward& operator=(const YXStoreAndForward&) = delete;

  // Starts the reader of name and returns once it waits for records (the
  // records a returning subscriber has not confirmed are delivered by the
  // reader right after). Codes: 11004 no name, 11006 a name of 64 bytes or
  // more, 11001 the name is subscribed (or still stopping), the reader's code
  // when it could not start, client codes (kind 1) when the source table
  // cannot be read.
  void Subscribe(const char* name, YXStoreAndForwardCallback callback, void* context);
  // As Subscribe, but returns once the reader is started: the set-up (the
  // subscriber's rows, its starting point, its first reads) runs on the
  // reader, holding up no other caller; a failure there reaches setUpFailed.
  // A new subscriber still starts after the last record there was at this
  // call, so nothing written after it returned is missed. The codes of
  // Subscribe, but for those of the reader's set-up.
  void StartSubscribe(const char* name, YXStoreAndForwardCallback callback, void* context,
                      YXStoreAndForwardSetUpFailed setUpFailed);
  // Stops and joins the reader (at most about a second for a reader waiting
  // on the database, plus its callback); the rows stay. 11004, 11002.
  void Unsubscribe(const char* name);
  // Stops and joins every reader.
  void UnsubscribeAll();
  // Asks the reader of name to stop and returns at once (nothing when the
  // name is not subscribed): it stops reading within about a second, in
  // parallel with others asked so, while the name stays taken and its
  // confirmations still land until Unsubscribe joins it.
  void StopReading(const char* name);
  // The subscriber confirmed the record with id position: "completed" moves
  // there (never backwards). The caller confirms in record order (one
  // subscriber's acknowledgements applied in the order of delivery), so that
  // "completed" stays just before the first record not confirmed.
  // 4002 no completion list, 4004 the name is not subscribed, client codes.
  void UpdateCompletedPosition(const char* name, int64_t position);
  // Whether name is subscribed (its reader running, starting or stopping).
  bool IsSubscribed(const char* name);
  // Deletes every "position" and "completed" row of this source table.
  // Client errors as "YXStoreAndForward::Clean", kind 1.
  void Clean();

  // "NewMessages" 0, "StoredMessages" 1, "default" -1 (case-sensitive);
  // anything else: "GetDeliveryMode", kind 3, 11005.
  static int GetDeliveryMode(const char* text);
  // The reverse; "GetDeliveryModeString", kind 3, 11005 for any other value.
  static const char* GetDeliveryModeString(int mode);

  // Set by the owner after construction, read at each Subscribe.
  int32_t deliveryRate = 100;  // records per second per subscriber; 0 or less: no limit
  int32_t deliveryMode = 0;
  int32_t maxStoredMessages = 1000;  // mode 1: how many stored records; 0 or less: all
  int32_t maxResumePoints = 10000;   // "position" (and "completed") rows kept per source table; 0 or less: all

  // Taken by each reader over its set-up's writes, one reader at a time.
  std::timed_mutex setUpTurn;

  // The starting point of a new subscriber whose reader was stopped before
  // its set-up wrote it (the last record id at its subscription), kept for
  // the next set-up to write: such a subscriber coming back later still gets
  // what was written after its subscription. The reader that stops writes
  // nothing itself (a burst of subscribers that leave at once would queue on
  // the set-ups), and up to kPendingStartingPoints wait; past them the
  // subscriber comes back as a new one.
  static constexpr size_t kPendingStartingPoints = 10000;
  void KeepStartingPoint(const char* name, int64_t last);
  // Under setUpTurn: the first starting points kept (at most
  // kStartingPointsPerSetUp, so that one set-up holds the file's write lock
  // briefly: the broker's CONNECTs write there too) and those of name, the
  // subscriber setting up; and their removal once written.
  static constexpr size_t kStartingPointsPerSetUp = 64;
  using StartingPoints = std::vector<std::pair<std::string, int64_t>>;
  StartingPoints PendingStartingPoints(const char* name);
  void StartingPointsWritten(const StartingPoints& written);

  // The sessions of a reader (on "brenlox", or on the source database): one
  // a reader that ended gave back, else a new logon. A logon costs far more
  // than a subscription, and a burst of subscribers that come and go would
  // queue on it: up to kIdleReaderSessions of each kind are kept for the
  // next readers, the others logged off. A reader that finds none waits for
  // its turn to log on, one reader at a time: the process's other logons
  // (the broker's own sessions among them) take turns with the readers' and
  // then wait for one, not for a burst. A session given back meanwhile
  // serves it instead; once stopped() holds it gives up (null): the reader
  // of a subscriber that already left logs on for nothing.
  static constexpr size_t kIdleReaderSessions = 32;
  std::unique_ptr<ZVDatabasePooled> TakeReaderSession(bool metadata, const std::function<bool()>& stopped = nullptr);
  void KeepReaderSession(bool metadata, std::unique_ptr<ZVDatabasePooled> session);

  const std::string& GetServer() const { return server_; }
  const std::string& GetUser() const { return user_; }
  const std::string& GetPassword() const { return password_; }
  const std::string& GetDatabaseName() const { return databaseName_; }
  const std::string& GetTableName() const { return tableName_; }

  struct Subscriber;  // one reader: its record, its thread and its completion row

 private:
  std::shared_ptr<Subscriber> start(const char* name, YXStoreAndForwardCallback callback, void* context,
                                    YXStoreAndForwardSetUpFailed setUpFailed);
  int64_t lastRecordId();
  std::shared_ptr<Subscriber> takeForStop(const char* name);
  void markStopping(Subscriber& subscriber);
  void closeCompletion(Subscriber& subscriber);
  void joinAndForget(const std::shared_ptr<Subscriber>& subscriber);

  std::string server_, user_, password_, databaseName_, tableName_;
  // Guards subscribers_ alone, and is never held over database work: a
  // subscriber's set-up or confirmation never holds up another's Subscribe.
  std::mutex mutex_;
  std::mutex completionMutex_;  // the completion session and every subscriber's completion record
  ZVDatabaseConfig completionConfig_;
  std::unique_ptr<ZVDatabasePooled> completion_;  // the engine's own session on "brenlox"
  std::mutex sourceMutex_;                        // the source session
  ZVDatabaseConfig sourceConfig_;
  std::unique_ptr<ZVDatabasePooled> source_;  // reads the last record id at each subscription; opened at the first
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  std::mutex idleMutex_;  // the two lists below
  std::vector<std::unique_ptr<ZVDatabasePooled>> idleMetadata_, idleSource_;  // made from the configurations above
  std::timed_mutex logonTurn_;  // held over a reader's logon
  std::mutex pendingMutex_;      // pendingStarts_
  StartingPoints pendingStarts_;
  std::unique_ptr<ZVDatabasePooled> takeIdle(bool metadata);
};

