// The engine's monitor calls used directly: ending a logon (between calls
// and inside one), the bounds of the lists, the log and the blocks, paths
// of the memory log, and the names a monitor binds.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine_fixture.h"
#include "monitor.h"

namespace {

using enginetest::codeOf;

// Fixture with helpers for the monitor calls: logons on the shared items table, the server's event
// log, and counters in the system block.
class MonitorCallsTest : public enginetest::EngineTest {
 protected:
  // One committed row of "items" (name "a", qty 1), and A's record on it.
  struct Worker {
    Connected c;
    std::unique_ptr<ZVTable> table;
    std::unique_ptr<ZVRecord> record;
    // The logon's owner id, which addresses it in monitor calls and is passed to rlSetCurrentOwner
    // to make a thread act as that logon.
    int32_t owner = 0;
  };
  // With create true, builds items and commits the row; with false, only opens items on a new
  // connection, so the row must already exist or First fails the expectation.
  Worker worker(bool create) {
    Worker w;
    w.c = connect();
    w.owner = w.c.session->GetOwner();
    if (create) createItems(w.c.database.get());
    w.table = std::make_unique<ZVTable>(w.c.database.get());
    w.table->Open("items", 0);
    w.record = std::make_unique<ZVRecord>(w.table.get());
    if (create) {
      w.record->Clear();
      w.record->SetFieldAsString("name", "a");
      w.record->SetFieldAsSigned("qty", 1);
      w.record->Write();
    }
    EXPECT_EQ(w.record->First(), 1);
    return w;
  }
  // The events of the current logon's server: {class, code, error, text}.
  struct Event {
    int32_t evclass, event, error;
    std::string text;
  };
  std::vector<Event> events() {
    std::vector<Event> out;
    int16_t file = OPNRFIL(-1, "SYSLOGDT.YXS", 9);
    EXPECT_GE(file, 0);
    unsigned char buffer[RL_MON_LOG_BUFFER];
    // The first read uses FRSVREC and later reads NXTVREC, chosen by whether an event was
    // collected yet; length is reset before each call because the call replaces it with the
    // record's length.
    for (uint32_t length = sizeof buffer; (out.empty() ? FRSVREC : NXTVREC)(file + 1, buffer, &length) == 0;
         length = sizeof buffer) {
      Event e{};
      // Class sits at offset 0, code at 4, error at 24, and the NUL-terminated text starts at 112,
      // the size of the fixed part.
      memcpy(&e.evclass, buffer, 4);
      memcpy(&e.event, buffer + 4, 4);
      memcpy(&e.error, buffer + 24, 4);
      e.text = reinterpret_cast<char*>(buffer + 112);
      out.push_back(e);
    }
    EXPECT_EQ(CLRFIL(file), 0);
    return out;
  }
  // Reads an 8-byte counter at the given offset of the fixed-size system block.
  uint64_t systemCounter(uint32_t offset) {
    unsigned char block[RL_MON_SYSTEM_BLOCK];
    EXPECT_EQ(zvSNAPSHOT(RL_SNAP_SYSTEM, nullptr, block, sizeof block), 0);
    uint64_t v;
    memcpy(&v, block + offset, 8);
    return v;
  }
};

TEST_F(MonitorCallsTest, KilledBetweenCallsRollsBackAndReleasesAtOnce) {
  Worker a = worker(true);
  Worker monitor = worker(false);  // its file is open before A's transaction holds it
  a.c.session->Begin();
  a.record->SetFieldAsSigned("qty", 99);
  a.record->Write();
  a.record->LockRecord(3);
  // The monitor calls that follow run as the monitor's logon.
  rlSetCurrentOwner(monitor.owner);
  // Before the kill, A's logon reports that its user is unchanged.
  EXPECT_EQ(rlLogonUserUnchanged(a.owner), RL_LOGON_USER_UNCHANGED);
  // A monitor cannot end its own logon, and both an unknown task number and a user name that does
  // not match report an unknown task.
  EXPECT_EQ(zvklusr(int16_t(monitor.owner), "ADMIN"), RL_MON_OWN_TASK);
  EXPECT_EQ(zvklusr(30000, "ADMIN"), RL_MON_UNKNOWN_TASK);
  EXPECT_EQ(zvklusr(int16_t(a.owner), "SOMEONE"), RL_MON_UNKNOWN_TASK);
  // The user name matches regardless of case.
  EXPECT_EQ(zvklusr(int16_t(a.owner), "admin"), 0);

  // Its lock is gone and its update undone before it calls again.
  EXPECT_EQ(codeOf([&] { monitor.record->LockRecord(3); }), 0);
  // Read fetches the row again: qty is back to 1 because the kill rolled back A's uncommitted 99.
  monitor.record->Read();
  EXPECT_EQ(monitor.record->GetFieldAsSigned("qty"), 1);
  monitor.record->UnlockRecord();

  // Its holders are told it was ended, never that its user changed; no right is left to it.
  EXPECT_EQ(rlLogonUserUnchanged(a.owner), RL_LOGON_KILLED);
  EXPECT_EQ(rlIsAdministrator(a.c.session->GetHandle()), 0);
  // A's first call after the kill fails with RL_MON_KILLED and the next one with RL_NOT_OPEN, so
  // the kill is reported once and the handles are then closed.
  EXPECT_EQ(codeOf([&] { a.record->Next(); }), RL_MON_KILLED);
  EXPECT_EQ(codeOf([&] { a.record->Next(); }), RL_NOT_OPEN);
  EXPECT_EQ(rlLogonUserUnchanged(a.owner), RL_LOGON_KILLED);

  bool logged = false;
  // The kill is logged as an event of class 1 and code 2, with error RL_MON_KILLED.
  for (const auto& e : events()) logged = logged || (e.evclass == 1 && e.event == 2 && e.error == RL_MON_KILLED);
  EXPECT_TRUE(logged);

  // A logon that logged off is ended, not killed.
  monitor.c.session->Logout();
  EXPECT_EQ(rlLogonUserUnchanged(monitor.owner), RL_LOGON_ENDED);
}

TEST_F(MonitorCallsTest, KilledInsideACallEndsAtItsNextCallOnItsOwnThread) {
  Worker a = worker(true);
  a.record->LockRecord(3);
  // Blocking reads are set on A's record so that Next waits inside the engine.
  ASSERT_EQ(rlSetBlockingRead(a.record->GetHandle(), 2, 0), 0);
  int waitResult = -1, nextResult = -1;
  std::thread inside([&] {
    // The thread acts as A's logon, so its calls are A's calls.
    rlSetCurrentOwner(a.owner);
    waitResult = codeOf([&] { a.record->Next(); });  // waits inside the call
    nextResult = codeOf([&] { a.record->First(); });
  });
  // The sleep gives the thread time to start waiting before the monitor ends A.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Worker monitor = worker(false);
  EXPECT_EQ(zvklusr(int16_t(a.owner), ""), 0);
  inside.join();
  // The call that was already inside the engine ends with its own timeout, not the kill, and the
  // kill shows at the thread's next call.
  EXPECT_EQ(waitResult, RL_WAIT_TIMED_OUT);
  EXPECT_EQ(nextResult, RL_MON_KILLED);
  // A's lock has been released, so the monitor can take it.
  EXPECT_EQ(codeOf([&] { monitor.record->LockRecord(3); }), 0);
}

// A logon's last call carries the second it was made in (the engine's
// clock keeps that second for the calls): never before the logon, never
// ahead of the system's clock, and moving on with later calls.
TEST_F(MonitorCallsTest, TheLastCallsSecondMovesOnWithTheCalls) {
  Worker a = worker(true);
  Worker monitor = worker(false);
  auto stamps = [&] {
    unsigned char block[RL_MON_USER_BLOCK];
    std::string task = std::to_string(a.owner);
    EXPECT_EQ(zvSNAPSHOT(RL_SNAP_USER, task.c_str(), block, sizeof block), 0);
    uint32_t logon = 0, last = 0;
    // The logon second and the last-call second sit side by side, at RL_USER_AT_LOGON_TIME and 4
    // bytes after it.
    memcpy(&logon, block + RL_USER_AT_LOGON_TIME, 4);
    memcpy(&last, block + RL_USER_AT_LOGON_TIME + 4, 4);
    return std::pair<uint32_t, uint32_t>{logon, last};
  };
  auto [logon, first] = stamps();
  EXPECT_GE(first, logon);
  EXPECT_LE(first, uint32_t(time(nullptr)));
  // Just over two seconds, so the next call falls in a later second even if the first stamp was
  // taken near the end of one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(a.record->First(), 1);
  auto [sameLogon, later] = stamps();
  EXPECT_EQ(sameLogon, logon);
  EXPECT_GT(later, first);
  EXPECT_LE(later, uint32_t(time(nullptr)));
}

TEST_F(MonitorCallsTest, ListsStayWithinTheCapacityGiven) {
  Worker a = worker(true);
  for (const char* name : {"b", "c"}) {
    a.record->Clear();
    a.record->SetFieldAsString("name", name);
    a.record->Write();
  }
  int locked = 0;
  // Locks each of the three rows while walking them, and locked counts the rows visited.
  for (int found = a.record->First(); found; found = a.record->Next(), ++locked) a.record->LockRecord(3);
  ASSERT_EQ(locked, 3);
  Worker monitor = worker(false);

  // Room for four lock entries, filled with 0xAB so that bytes left unwritten can be seen.
  unsigned char buffer[RL_MON_FILE_LOCK_ENTRY * 4];
  memset(buffer, 0xAB, sizeof buffer);
  // count goes in as the capacity and comes back as the number of entries written.
  int32_t count = 1;
  ASSERT_EQ(zvGetFileLocks("testdb.db/items", 0, buffer, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(buffer[RL_MON_FILE_LOCK_ENTRY], 0xAB);  // nothing beyond the one entry asked for
  count = 4;
  ASSERT_EQ(zvGetFileLocks("testdb.db/items", 0, buffer, &count), 0);
  // With room for four, all three locks are returned.
  EXPECT_EQ(count, 3);
  count = 0;
  // With no room given, no entry is returned and the call still succeeds.
  EXPECT_EQ(zvGetOpenFiles(a.owner, buffer, &count), 0);
  EXPECT_EQ(count, 0);

  RlUserInfoRequest request{2, 0, 248, 10, buffer};
  // USERINFOX reports the buffer too small and puts the size it needs into bufferSize: 2 times
  // 248, which is 496.
  EXPECT_EQ(USERINFOX(&request), RL_MON_BUFFER_TOO_SMALL);
  EXPECT_EQ(request.bufferSize, 2u * 248);

  // A log record is cut to the room it is given.
  std::string longText(3000, 'x');
  // Logs a 3000-byte text, far longer than the 200-byte buffer below.
  ASSERT_EQ(SYSLOG(1025, 1, longText.data(), int32_t(longText.size())), 0);
  int16_t file = OPNRFIL(-1, "SYSLOGDT.YXS", 9);
  ASSERT_GE(file, 0);
  unsigned char small[200];
  uint32_t length = sizeof small;
  // LSTVREC reads the record just logged, cutting its text to fit, so the length never exceeds the
  // buffer.
  EXPECT_EQ(LSTVREC(file + 1, small, &length), 0);
  EXPECT_LE(length, sizeof small);
  uint32_t tooSmall = 112;  // the fixed part without room for the text
  EXPECT_EQ(LSTVREC(file + 1, small, &tooSmall), RL_MON_BUFFER_TOO_SMALL);
  EXPECT_EQ(CLRFIL(file), 0);
  // A name that climbs out of the log's directory is refused; OPNRFIL returns the negated code on
  // failure.
  EXPECT_EQ(OPNRFIL(-1, "../rl_server.db", 9), -RL_MON_BAD_LOG);

  // At most 64 logs open at once.
  std::vector<int16_t> open;
  // 64 opens succeed and the 65th gets -RL_MON_LIMIT; every log is then closed so none stays open
  // after the test.
  for (int i = 0; i < 64; ++i) open.push_back(OPNRFIL(-1, "SYSLOGDT.YXS", 9));
  EXPECT_EQ(OPNRFIL(-1, "SYSLOGDT.YXS", 9), -RL_MON_LIMIT);
  for (int16_t f : open) EXPECT_EQ(CLRFIL(f), 0);
}

TEST_F(MonitorCallsTest, CountersMoveWithTheWorkAndTimingFillsItsRegion) {
  Worker a = worker(true);
  Worker monitor = worker(false);
  // The counter read at offset 1136 must grow by exactly five over five writes.
  uint64_t added = systemCounter(1136);
  ASSERT_EQ(zvSNAPSHOT(RL_SNAP_TIMING_START, nullptr, nullptr, 0), 0);
  // The writes run as A's logon, and the monitor reads as its own logon.
  rlSetCurrentOwner(a.owner);
  for (int i = 0; i < 5; ++i) {
    a.record->Clear();
    a.record->SetFieldAsString("name", ("n" + std::to_string(i)).c_str());
    a.record->Write();
  }
  rlSetCurrentOwner(monitor.owner);
  EXPECT_EQ(systemCounter(1136), added + 5);

  // A block larger than the fixed part has room for the variable timing region after it.
  std::vector<unsigned char> block(8192);
  ASSERT_EQ(zvSNAPSHOT(RL_SNAP_SYSTEM, nullptr, block.data(), uint32_t(block.size())), 0);
  EXPECT_EQ(block[1252], 2);
  uint32_t varlen, diag;
  int32_t last;
  // Offset 12 holds the region's length, and the int32 4 bytes into the region holds the last
  // entry's index; with 8 header bytes and 16 per entry, a last index of 9 gives 8 + 16 * 10 =
  // 168.
  memcpy(&varlen, block.data() + 12, 4);
  memcpy(&diag, block.data() + 1068, 4);
  memcpy(&last, block.data() + RL_MON_SYSTEM_BLOCK + 4, 4);
  EXPECT_TRUE(diag & 0x10000000);
  EXPECT_EQ(varlen, 8u + 16u * uint32_t(last + 1));
  bool writes = false;
  for (int i = 0; i <= last; ++i) {
    uint32_t number, calls;
    // Entry i holds a call number at 8 + 16 * i past the fixed part and that call's count 4 bytes
    // further on.
    memcpy(&number, block.data() + RL_MON_SYSTEM_BLOCK + 8 + 16 * i, 4);
    memcpy(&calls, block.data() + RL_MON_SYSTEM_BLOCK + 12 + 16 * i, 4);
    writes = writes || (number == 63 && calls >= 5);  // WRTREC
  }
  EXPECT_TRUE(writes);
  // A block with room for the fixed part only has no region.
  ASSERT_EQ(zvSNAPSHOT(RL_SNAP_SYSTEM, nullptr, block.data(), RL_MON_SYSTEM_BLOCK), 0);
  memcpy(&varlen, block.data() + 12, 4);
  EXPECT_EQ(varlen, 0u);
  // Stops timing; snapshot kind 99 is not supported.
  EXPECT_EQ(zvSNAPSHOT(RL_SNAP_TIMING_STOP, nullptr, nullptr, 0), 0);
  EXPECT_EQ(zvSNAPSHOT(99, nullptr, block.data(), 100), RL_MON_NOT_SUPPORTED);
}

// The engine counts SQLite's memory itself (SQLite keeps no figures of its
// own then): what is in use follows the work and never passes its highest.
TEST_F(MonitorCallsTest, SqlMemoryFiguresFollowTheWork) {
  Worker a = worker(true);
  Worker monitor = worker(false);
  // Reads the SQL block as the monitor, checks that used is above zero and not above the highest,
  // and returns the highest.
  auto figures = [&] {
    rlSetCurrentOwner(monitor.owner);
    std::vector<unsigned char> block(4096);
    EXPECT_EQ(zvSNAPSHOT(RL_SNAP_SQL, nullptr, block.data(), uint32_t(block.size())), 0);
    uint64_t high = 0, used = 0;
    int32_t allocations = 0;
    memcpy(&high, block.data() + RL_SQL_AT_MEMORY_HIGH, 8);
    memcpy(&used, block.data() + RL_SQL_AT_MEMORY_HIGH + 8, 8);
    memcpy(&allocations, block.data() + RL_SQL_AT_ALLOCATIONS, 4);
    EXPECT_GT(used, 0u);
    EXPECT_GT(allocations, 0);
    EXPECT_LE(used, high);
    return high;
  };
  uint64_t before = figures();
  rlSetCurrentOwner(a.owner);
  for (int i = 0; i < 50; ++i) {
    a.record->Clear();
    // Fifty rows with names of one or two digits followed by 60 x's.
    a.record->SetFieldAsString("name", (std::to_string(i) + std::string(60, 'x')).c_str());
    a.record->Write();
  }
  // The highest figure never falls, so after the writes it is at least what it was before.
  EXPECT_GE(figures(), before);
}

// Read while other threads allocate and free: what is in use is never above
// its highest in one block, and both stay clear of wrapping.
TEST_F(MonitorCallsTest, SqlMemoryFiguresStaySaneUnderThreads) {
  // The first worker creates the table and its row, which the other workers then open.
  Worker first = worker(true);
  std::vector<Worker> writers;
  for (int i = 0; i < 4; ++i) writers.push_back(worker(false));
  Worker monitor = worker(false);
  std::atomic<int> running{int(writers.size())};
  std::vector<std::thread> threads;
  for (size_t n = 0; n < writers.size(); ++n)
    threads.emplace_back([&w = writers[n], n, &running] {
      rlSetCurrentOwner(w.owner);
      for (int i = 0; i < 150; ++i) {
        w.record->Clear();
        w.record->SetFieldAsString("name", (std::to_string(n * 1000 + i) + std::string(i % 50, 'm')).c_str());
        w.record->Write();
        // Calling First after each write adds reads to the allocation churn.
        w.record->First();
      }
      running--;
    });
  rlSetCurrentOwner(monitor.owner);
  std::vector<unsigned char> block(4096);
  int reads = 0;
  // Reads at least once, and keeps reading while any writer is still running.
  while (running.load() > 0 || reads == 0) {
    ASSERT_EQ(zvSNAPSHOT(RL_SNAP_SQL, nullptr, block.data(), uint32_t(block.size())), 0);
    int64_t high = 0, used = 0;
    memcpy(&high, block.data() + RL_SQL_AT_MEMORY_HIGH, 8);
    memcpy(&used, block.data() + RL_SQL_AT_MEMORY_HIGH + 8, 8);
    ASSERT_GT(used, 0);
    // The signed reads make a wrapped figure show up as negative, and ASSERT stops at the first
    // bad block.
    ASSERT_LE(used, high);
    ++reads;
  }
  for (std::thread& t : threads) t.join();
}

// Each thread counts SQLite's memory apart: what a thread allocated stays
// counted after the thread ended, until another thread frees it.
TEST_F(MonitorCallsTest, SqlMemoryOfEndedThreadsStaysCountedUntilFreed) {
  Worker monitor = worker(true);
  struct Figures {
    int64_t used = 0;
    int32_t allocations = 0;
  };
  auto figures = [&] {
    rlSetCurrentOwner(monitor.owner);
    std::vector<unsigned char> block(4096);
    EXPECT_EQ(zvSNAPSHOT(RL_SNAP_SQL, nullptr, block.data(), uint32_t(block.size())), 0);
    Figures f;
    memcpy(&f.used, block.data() + RL_SQL_AT_MEMORY_HIGH + 8, 8);
    memcpy(&f.allocations, block.data() + RL_SQL_AT_ALLOCATIONS, 4);
    return f;
  };
  Figures before = figures();
  std::vector<Worker> opened(4);
  // Each worker is built on a thread that ends before the next starts, while the worker objects
  // outlive their threads.
  for (Worker& w : opened) std::thread([&] { w = worker(false); }).join();  // connections, statements, pages
  Figures held = figures();
  // At least 4096 bytes and 8 allocations per worker are still counted after the thread that
  // allocated them has ended.
  EXPECT_GT(held.used, before.used + 4 * 4096);
  EXPECT_GT(held.allocations, before.allocations + 4 * 8);
  // Destroying the workers on this thread frees what the ended threads allocated, and the figures
  // drop by more than that amount.
  opened.clear();
  Figures after = figures();
  EXPECT_LT(after.used, held.used - 4 * 4096);
  EXPECT_LT(after.allocations, held.allocations - 4 * 8);
  // The monitor's own connection still holds memory.
  EXPECT_GT(after.used, 0);
}

TEST_F(MonitorCallsTest, MemoryLogStaysInsideTheServerDirectory) {
  Worker monitor = worker(true);
  RlMemStatLogRequest request{};
  request.one = 1;
  // A parent step, an absolute path, a path that climbs out after one step in, and an empty name
  // are all refused with RL_MON_BAD_PATH.
  for (const char* outside : {"../escape.txt", "/tmp/escape.txt", "a/../../escape.txt", ""}) {
    snprintf(request.fileName, sizeof request.fileName, "%s", outside);
    EXPECT_EQ(zvMEMSTAT(1, &request), RL_MON_BAD_PATH) << outside;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escape.txt"));
  snprintf(request.fileName, sizeof request.fileName, "memory.txt");
  // Sets the text that the log's first line is then expected to carry.
  ASSERT_EQ(zvMEMSTAT(4, "+SIZ16,+SIZ32"), 0);
  ASSERT_EQ(zvMEMSTAT(1, &request), 0);
  // The accepted relative name is written inside the server's directory, root_/SRV.
  std::ifstream log(root_ + "/SRV/memory.txt");
  std::string first;
  std::getline(log, first);
  EXPECT_NE(first.find("+SIZ16,+SIZ32"), std::string::npos);
}

TEST_F(MonitorCallsTest, EveryBoundNameExistsAndTheUnusedOnesSayNotSupported) {
  // RTLD_NOLOAD finds the library only if it is already loaded in the process, so no second copy
  // is opened.
  void* library = dlopen("ravlink.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  for (const char* name : {"USERINFO",
                           "USERLIST",
                           "revobj",
                           "revlng",
                           "CLISAM",
                           "INTISAMX",
                           "IOPERFORMANCEX",
                           "SETNODE",
                           "SYSCFG",
                           "zvSNAPSHOT",
                           "zvGetOpenFiles",
                           "zvGetFileUsers",
                           "zvGetFileLocks",
                           "zvOWNER",
                           "zvSetOWNER",
                           "zvdbGetQuarnOWNER",
                           "zvdbSetQuarnOWNER",
                           "zvMEMSTAT",
                           "zvThrdAttach",
                           "REGQUARN",
                           "SWTQUARN",
                           "UNRQUARN",
                           "GETQUARN",
                           "zvThrdGet",
                           "zvThrdInit",
                           "OPNRFIL",
                           "CLRFIL",
                           "FRSVREC",
                           "NXTVREC",
                           "IDXENT",
                           "FRSKEY",
                           "NXTKEY",
                           "REDIVREC",
                           "SETCURI",
                           "LSTVREC",
                           "PRVVREC",
                           "zvklusr",
                           "USERINFOX",
                           "DELVREC",
                           "LKISAM",
                           "TRANBEG",
                           "TRANEND",
                           "SYSLOG",
                           "INTISAMX4",
                           "zvThrdDetach"})
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  // These fourteen are called with no arguments through a cast and must each return
  // RL_MON_NOT_SUPPORTED.
  for (const char* name : {"USERINFO", "INTISAMX", "zvOWNER", "zvSetOWNER", "GETQUARN", "IDXENT", "FRSKEY", "NXTKEY",
                           "REDIVREC", "SETCURI", "DELVREC", "LKISAM", "TRANBEG", "TRANEND"}) {
    auto call = reinterpret_cast<int32_t (*)()>(dlsym(library, name));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call(), RL_MON_NOT_SUPPORTED) << name;
  }
  // The first call may return 0 or 125, and a repeated call returns 125.
  int32_t first = zvThrdInit(100, 0, 0);
  EXPECT_TRUE(first == 0 || first == 125);
  EXPECT_EQ(zvThrdInit(100, 0, 0), 125);
  // Drops the reference that dlopen took.
  dlclose(library);
}

}  // namespace
