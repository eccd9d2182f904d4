// Buffers: growth figures, the front-drop read offset, locking and the spill
// collector.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nev.h"

namespace {

// A buffer with its mutex, released at the end of the test.
struct owned_buffer {
  // The empty braces zero the buffer before its mutex is set and nev_buffer_init runs.
  nev_buffer b{};
  owned_buffer() {
    b.mutex = nev_mutex_create();
    nev_buffer_init(&b, 0, 0);
  }
  // Frees the bytes first, then requires the mutex to close with result 0, so every test that uses
  // this type also checks the mutex close.
  ~owned_buffer() {
    nev_buffer_free(&b);
    EXPECT_EQ(0, nev_mutex_close(b.mutex));
  }
  // Copies exactly len bytes starting at data, so embedded zero bytes are kept and the text needs
  // no terminator.
  std::string text() const { return std::string(b.data, b.len); }
};

// The mutex is reentrant, so a trylock from the thread that holds it would succeed anyway. Only
// another thread can show whether it is really free. The handle is passed directly to the pthread
// calls.
bool mutex_free_elsewhere(nev_mutex m) {
  bool got = false;
  std::thread t([&] {
    got = pthread_mutex_trylock(m) == 0;
    if (got) pthread_mutex_unlock(m);
  });
  t.join();
  return got;
}

// The numbers checked here show growth of half again. An empty buffer that takes 100 bytes gets
// 150. A 2000-byte block that needs 2100 becomes 3000, not 2100.
TEST(NevBuffer, GrowthIsGeometricPastSmallSizes) {
  owned_buffer ob;
  ASSERT_EQ(100u, nev_buffer_append(&ob.b, std::string(100, 'x').data(), 100));
  EXPECT_EQ(150u, ob.b.size);

  owned_buffer big;
  // Reserving 2000 up front lets the 2000-byte append fit exactly, so size stays 2000 until the
  // next append.
  nev_buffer_init(&big.b, 2000, 0);
  ASSERT_EQ(2000u, nev_buffer_append(&big.b, std::string(2000, 'y').data(), 2000));
  EXPECT_EQ(2000u, big.b.size);
  ASSERT_EQ(100u, nev_buffer_append(&big.b, std::string(100, 'z').data(), 100));
  EXPECT_EQ(3000u, big.b.size);
  EXPECT_EQ(std::string(2000, 'y') + std::string(100, 'z'), big.text());

  // Many small appends to a large block reallocate it a few times, not once each.
  owned_buffer grown;
  // 10000 appends of 512 bytes add up to 5,120,000 bytes. Growing by half each time from a
  // 768-byte start takes about 22 steps, so the limit of 40 leaves room while still catching
  // growth by a fixed amount.
  size_t reallocations = 0;
  for (int i = 0; i < 10000; ++i) {
    const size_t before = grown.b.size;
    ASSERT_EQ(512u, nev_buffer_append(&grown.b, std::string(512, 'g').data(), 512));
    if (grown.b.size != before) ++reallocations;
  }
  EXPECT_LT(reallocations, 40u);
}

// A zero count appends nothing and, as the test checks, allocates nothing even when the source is
// not null. A null source with a count reserves that many bytes instead of copying.
TEST(NevBuffer, AppendZeroNullReserveAndInsert) {
  owned_buffer ob;
  EXPECT_EQ(0u, nev_buffer_append(&ob.b, "abc", 0));
  EXPECT_EQ(0u, ob.b.len);
  EXPECT_EQ(nullptr, ob.b.data);

  EXPECT_EQ(4u, nev_buffer_append(&ob.b, nullptr, 4));
  EXPECT_EQ(4u, ob.b.len);  // reserved bytes count in the length
  memcpy(ob.b.data, "wxyz", 4);
  // Traced: "wxyz" becomes "<<wxyz", then inserting at 4 gives "<<wx--yz", then inserting at len
  // acts as an append.
  EXPECT_EQ(2u, nev_buffer_insert(&ob.b, 0, "<<", 2));
  EXPECT_EQ(2u, nev_buffer_insert(&ob.b, 4, "--", 2));
  EXPECT_EQ(2u, nev_buffer_insert(&ob.b, ob.b.len, ">>", 2));
  EXPECT_EQ("<<wx--yz>>", ob.text());
}

TEST(NevBuffer, CountThatWouldOverflowAppendsNothingAndFreesTheMutex) {
  owned_buffer ob;
  nev_buffer_append(&ob.b, "abc", 3);
  size_t size = ob.b.size;
  // The 3 bytes already held plus SIZE_MAX - 1 overflows size_t. The append must return 0 and
  // leave the contents and capacity unchanged.
  EXPECT_EQ(0u, nev_buffer_append(&ob.b, nullptr, SIZE_MAX - 1));
  EXPECT_EQ("abc", ob.text());
  EXPECT_EQ(size, ob.b.size);
  // This shows the failed append still released the buffer's mutex on its way out.
  EXPECT_TRUE(mutex_free_elsewhere(ob.b.mutex));
}

TEST(NevBuffer, DropFront) {
  owned_buffer ob;
  nev_buffer_append(&ob.b, "0123456789", 10);
  size_t size = ob.b.size;
  // Dropping 0 bytes must leave the contents as they are.
  nev_buffer_drop_front(&ob.b, 0);
  nev_buffer_drop_front(&ob.b, 11);  // more than the length: unchanged
  EXPECT_EQ("0123456789", ob.text());
  nev_buffer_drop_front(&ob.b, 3);
  EXPECT_EQ("3456789", ob.text());
  EXPECT_LE(ob.b.len, ob.b.size);
  nev_buffer_drop_front(&ob.b, 7);  // everything: empty, capacity kept
  EXPECT_EQ(0u, ob.b.len);
  // Capacity survives the full drop, so the later 5-byte append fits in the same block and the
  // size stays the same.
  EXPECT_EQ(size, ob.b.size);
  EXPECT_EQ(5u, nev_buffer_append(&ob.b, "again", 5));
  EXPECT_EQ("again", ob.text());
  EXPECT_EQ(size, ob.b.size);
}

// Sending a large reply in small writes must not move the unsent rest each
// time: a small drop advances the read position in place.
TEST(NevBuffer, SmallDropsFromALargeBufferDoNotMoveTheRest) {
  owned_buffer ob;
  std::string reply(1 << 20, '\0');
  // The added i / 251 term shifts the byte pattern, so copies from nearby wrong offsets do not
  // look equal. The memcmp then catches a read position that is off.
  for (size_t i = 0; i < reply.size(); i++) reply[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_EQ(reply.size(), nev_buffer_append(&ob.b, reply.data(), reply.size()));

  size_t sent = 0;
  while (ob.b.len > 0) {
    // 1460-byte chunks stand in for small writes. The last chunk takes whatever is left.
    size_t chunk = ob.b.len < 1460 ? ob.b.len : 1460;
    ASSERT_EQ(0, memcmp(ob.b.data, reply.data() + sent, chunk)) << "at " << sent;
    char *before = ob.b.data;
    size_t rest = ob.b.len - chunk;
    nev_buffer_drop_front(&ob.b, chunk);
    sent += chunk;
    // The data pointer must stay in place only while more bytes remain than have been dropped.
    // Once the dead front is larger than the rest, the buffer may move the rest down. For example,
    // after the first drop, sent is 1460 and about 1,047,000 bytes remain, so data must sit
    // exactly 1460 bytes further on.
    if (rest > sent) {
      ASSERT_EQ(before + chunk, ob.b.data) << "rest moved at " << sent;
    }
    ASSERT_LE(ob.b.len, ob.b.size);
  }
  EXPECT_EQ(reply.size(), sent);
}

// Appends while bytes are being drained keep their order across the
// compaction and growth paths.
TEST(NevBuffer, InterleavedAppendAndDropKeepsTheByteStream) {
  owned_buffer ob;
  std::string expected, got;
  uint32_t seed = 12345;
  // A fixed-seed linear congruential generator makes every run take the same sequence of appends,
  // inserts, drops and trims.
  auto next = [&] { return seed = seed * 1103515245 + 12345; };
  for (int round = 0; round < 3000; round++) {
    size_t n = next() % 700;
    std::string piece(n, '\0');
    for (auto &c : piece) c = static_cast<char>(next() >> 16);
    if (next() % 5 == 0 && ob.b.len > 0) {
      // The insert position counts from the unread front, not from the start of the whole stream.
      size_t at = next() % (ob.b.len + 1);  // insert into the unsent part
      nev_buffer_insert(&ob.b, at, piece.data(), n);
      // That is why the insert position in the expected stream is offset by the bytes already
      // drained into got.
      expected.insert(got.size() + at, piece);
    } else {
      nev_buffer_append(&ob.b, piece.data(), n);
      expected += piece;
    }
    size_t drop = next() % 900;
    // Drops larger than len are skipped because, as DropFront shows, the buffer ignores them.
    // Applying such a drop to got would make the two sides disagree.
    if (drop <= ob.b.len) {
      got.append(ob.b.data, drop);
      nev_buffer_drop_front(&ob.b, drop);
    }
    ASSERT_LE(ob.b.len, ob.b.size);
    // Occasional trims make the test pass through the path that shrinks the block while some front
    // bytes are already dropped.
    if (next() % 50 == 0) nev_buffer_trim(&ob.b);
  }
  got.append(ob.b.data, ob.b.len);
  EXPECT_EQ(expected, got);
}

TEST(NevBuffer, ResizeTrimClearAndFree) {
  owned_buffer ob;
  nev_buffer_append(&ob.b, "abcdef", 6);
  nev_buffer_resize(&ob.b, 3, 0);  // below the length: nothing
  // Six bytes on an empty buffer grew it to 9, half again. A resize below the length leaves that 9
  // untouched.
  EXPECT_EQ(9u, ob.b.size);
  nev_buffer_resize(&ob.b, 100, 0);
  EXPECT_EQ(100u, ob.b.size);
  nev_buffer_trim(&ob.b);
  EXPECT_EQ(6u, ob.b.size);
  EXPECT_EQ("abcdef", ob.text());

  nev_buffer_drop_front(&ob.b, 1);
  // Trimming after a drop shrinks the block to the 5 bytes still unread, and those bytes must
  // survive the move.
  nev_buffer_trim(&ob.b);
  EXPECT_EQ(5u, ob.b.size);
  EXPECT_EQ("bcdef", ob.text());

  nev_buffer_clear(&ob.b);
  EXPECT_EQ(0u, ob.b.len);
  EXPECT_GE(ob.b.size, 5u);
  nev_buffer_resize(&ob.b, 0, 0);  // empty: the block goes
  EXPECT_EQ(nullptr, ob.b.data);
  EXPECT_EQ(0u, ob.b.size);

  nev_mutex_lock(ob.b.mutex);
  // The last argument tells resize that the caller already holds the lock. The check after the
  // unlock shows that resize left no extra lock level behind.
  nev_buffer_resize(&ob.b, 32, 1);  // the caller's lock is left alone
  EXPECT_EQ(32u, ob.b.size);
  nev_mutex_unlock(ob.b.mutex);
  EXPECT_TRUE(mutex_free_elsewhere(ob.b.mutex));

  // The buffer's own free does not close the mutex. The buffer stays usable, and owned_buffer's
  // destructor still frees and closes it.
  nev_buffer_free(&ob.b);
  EXPECT_EQ(nullptr, ob.b.data);
  EXPECT_EQ(0u, ob.b.size);
  EXPECT_EQ(3u, nev_buffer_append(&ob.b, "xyz", 3));  // still usable
}

TEST(NevBuffer, AppendOwnedAdoptsOrCopies) {
  owned_buffer ob;
  // The test never frees block or more itself. After they are handed to append_owned, the buffer
  // owns block, and more is freed inside the call.
  char *block = static_cast<char *>(malloc(4));
  memcpy(block, "abcd", 4);
  EXPECT_EQ(4u, nev_buffer_append_owned(&ob.b, block, 4));
  EXPECT_EQ(block, ob.b.data);  // adopted without a copy
  EXPECT_EQ(4u, ob.b.size);

  char *more = static_cast<char *>(malloc(2));
  memcpy(more, "ef", 2);
  EXPECT_EQ(2u, nev_buffer_append_owned(&ob.b, more, 2));  // copied, block freed
  EXPECT_EQ("abcdef", ob.text());
}

TEST(NevBuffer, MoveHandsOverTheBytesAndFreesTheOldOnes) {
  owned_buffer from, to;
  nev_buffer_append(&from.b, "payload", 7);
  nev_buffer_append(&to.b, "stale", 5);
  // After dropping the first byte, the move carries over only the unread "ayload", and the stale
  // bytes in the target are freed.
  nev_buffer_drop_front(&from.b, 1);
  nev_buffer_move(&from.b, &to.b);
  EXPECT_EQ("ayload", to.text());
  EXPECT_EQ(0u, from.b.len);
  EXPECT_EQ(nullptr, from.b.data);
  nev_buffer_append(&to.b, "!", 1);
  EXPECT_EQ("ayload!", to.text());
  // Moving a buffer onto itself must not free the bytes it is about to keep.
  nev_buffer_move(&to.b, &to.b);  // onto itself: nothing lost
  EXPECT_EQ("ayload!", to.text());
}

TEST(NevBuffer, RecursiveLockAndConcurrentWriters) {
  owned_buffer ob;
  // Holding the lock while appending shows the append can take the same mutex again on this
  // thread.
  nev_mutex_lock(ob.b.mutex);  // a packet writer holding the buffer
  nev_buffer_append(&ob.b, "hdr", 3);
  nev_mutex_unlock(ob.b.mutex);

  constexpr int kThreads = 4, kPieces = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      char piece[8];
      for (int i = 0; i < kPieces; i++) {
        // Each piece is 6 bytes: a writer letter followed by a five-digit sequence number. The
        // reader depends on that width.
        snprintf(piece, sizeof piece, "%c%05d", 'a' + t, i);
        nev_buffer_append(&ob.b, piece, 6);
      }
    });
  }
  std::string drained;
  std::thread reader([&] {
    size_t total = 3 + kThreads * kPieces * 6;
    while (drained.size() < total) {
      // The guard is scoped to one pass of the loop, so the continue below also releases the lock
      // and lets the writers go on.
      nev_mutex_guard lock(ob.b.mutex);
      // Rounding len down to a multiple of 6 takes only whole pieces. The very first read takes
      // the 3 bytes of "hdr" instead, which keeps the reads that follow aligned to pieces.
      size_t n = ob.b.len - ob.b.len % 6;  // whole pieces only (after "hdr")
      if (drained.empty() && ob.b.len >= 3) n = 3;
      if (n == 0) continue;
      drained.append(ob.b.data, n);
      nev_buffer_drop_front(&ob.b, n);
    }
  });
  for (auto &w : writers) w.join();
  reader.join();

  ASSERT_EQ("hdr", drained.substr(0, 3));
  std::vector<int> next(kThreads, 0);
  for (size_t at = 3; at < drained.size(); at += 6) {
    int t = drained[at] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Each writer's numbers must come out in order with no gaps. This shows that concurrent
    // appends neither interleave their bytes nor lose any.
    ASSERT_EQ(next[t]++, atoi(drained.substr(at + 1, 5).c_str())) << "writer " << t;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(kPieces, next[t]);
}

TEST(NevSpillBuffer, StaysFixedUntilFullThenSpills) {
  nev_spill_buffer sb{};
  sb.spill.mutex = nev_mutex_create();
  char fixed[4];
  nev_spill_init(&sb, fixed, sizeof fixed);
  // The first four pushes fill the caller's 4-byte array, and data with 0 still points at that
  // array.
  for (char c : std::string("abcd")) EXPECT_EQ(1, nev_spill_push(&sb, c));
  EXPECT_EQ(0, nev_spill_overflowed(&sb));
  EXPECT_EQ(fixed, nev_spill_data(&sb, 0));
  // The fifth push goes past the fixed array. The spill block then holds all five bytes, "abcde",
  // at a size of exactly 5.
  EXPECT_EQ(1, nev_spill_push(&sb, 'e'));
  EXPECT_EQ(1, nev_spill_overflowed(&sb));
  EXPECT_EQ(5u, sb.len);
  char *data = nev_spill_data(&sb, 1);
  EXPECT_EQ("abcde", std::string(data, sb.len));
  EXPECT_EQ(5u, sb.spill.size);
  nev_spill_free(&sb);
  EXPECT_EQ(0u, sb.len);
  nev_mutex_close(sb.spill.mutex);
}

TEST(NevBase, MutexIsReentrantAndThreadsRun) {
  nev_mutex m = nev_mutex_create();
  nev_mutex_lock(m);
  // Locking twice and unlocking once leaves the mutex still held, so the other thread's trylock
  // must fail until the second unlock.
  nev_mutex_lock(m);
  nev_mutex_unlock(m);
  EXPECT_FALSE(mutex_free_elsewhere(m));
  nev_mutex_unlock(m);
  EXPECT_TRUE(mutex_free_elsewhere(m));
  EXPECT_EQ(0, nev_mutex_close(m));

  // The values are static because a lambda that captures nothing can be passed where a plain
  // thread function pointer is expected.
  static std::atomic<int> ran{0};
  static int seven = 7;
  ASSERT_EQ(0, nev_thread_start(
                   [](void *arg) -> void * {
                     ran.store(*static_cast<int *>(arg));
                     return nullptr;
                   },
                   &seven));
  // Polls for up to 500 times 10 ms, about five seconds, since the started thread is never joined.
  for (int i = 0; i < 500 && ran.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(7, ran.load());
}

TEST(NevBaseDeath, FatalConditionsAbortWithTheirText) {
  // The "threadsafe" style runs the death statement in a fresh run of the test binary, which is
  // needed here because earlier tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text matches the failed condition that each fatal check prints. Here the check is
  // on a null mutex, and below it is on an insert offset past the length.
  EXPECT_DEATH(nev_mutex_lock(nullptr), "mutex != NULL");
  EXPECT_DEATH(
      {
        nev_buffer b{};
        b.mutex = nev_mutex_create();
        nev_buffer_init(&b, 0, 0);
        nev_buffer_insert(&b, 1, "x", 1);
      },
      "off <= a->len");
}

}  // namespace
