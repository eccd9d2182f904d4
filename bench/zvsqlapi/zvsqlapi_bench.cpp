// The SQL client library beside plain SQLite calls on the same file, in the
// same run: a prepared select of 100,000 rows read column by column, and
// 10,000 single-row inserts of a prepared statement (one transaction each
// side, so the figures show the library's own cost, not the disk's).
// Prints rows per second for both and the ratio library / plain.
//
// Where the library's own time goes (callgrind, instructions a row; the
// select and insert functions are kept out of line so that they show). A
// select's readers take the cell's value from SQLite once and ask it, and
// every reader finds its handle and takes the connection's lock inline: a
// select costs 1,760 a row (it was 1,860) beside the plain side's 1,900,
// which formats its text. A single-row insert costs 4,660 (it was 5,280)
// beside 4,380, spread over five calls a row (three parameter sets, the
// execute, the cursor's free), each of which looks its handle up and takes
// the connection's lock (one atomic exchange: a connection may be shared by
// threads); the library's connections spare SQLite's own mutex, about 360 a
// row of the plain side's. Taken out of the row path: the guard of a
// function-static handle table (the table is made before any code runs),
// calls that could not be inlined (nothing outside interposes the library's
// functions, and handle look-ups, the lock's free case and a cursor's renewed
// or retired handle are inline), a question to SQLite at every bind whether
// the statement runs (it runs only while a cursor is on its rows), a search
// of the command's cursors at every free, the clock read again at the first
// step of a run, a bound text's copy through a string (a buffer kept per
// parameter), a look-up of the cursor's handle slot at every run and free
// (the cursor keeps its slot), the value a field would check made for every
// parameter set (made for a checked parameter only), and a question to
// SQLite at every run whether the statement writes (asked at its prepare).
// An insert into an engine table costs 7,970 (it was 9,420) beside 7,590:
// each value is checked against its field as it is set, and the values a
// field keeps as they come (a null, an integer within the field's range, an
// ASCII text within its length) are settled by a shortcut the engine works
// out once per field, asked inline about the value as the caller gave it (an
// integer's range, a text's bytes) without making the value first: a few
// instructions an integer, where the engine's full check took about 200;
// every other value, and every refusal, goes through that check as before.
//
// Why the time lagged the instructions (SQLite's steps took about a quarter
// longer inside the library's runs): two causes, both found by making the
// plain side's calls on the library's own connection (they ran at 1.07 of
// plain, so the connection's settings are not the cause) and comparing.
// First, the insert's prepare read the table of kept identities where there
// was none; the failed read left SQLite's connection holding an error, which
// it then handed on at every later reset, 25 instructions a row of SQLite's
// own that the plain side never ran (the read now asks first whether the
// table is there). Second, the row's code outgrew the processor's first
// instruction cache: SQLite's own row touches about 260 cache lines of code,
// and the library's calls added 65 more spread over 11 pages of its text
// (row-path functions scattered through the library, their error paths
// inline); in callgrind's cache model the row missed 121 times where the
// same SQLite calls alone missed 35, and sampled (perf) SQLite's statement
// engine and b-tree search took 20 to 40 per cent longer. The row path now
// sits in the library's hot text (gnu::hot), its failures and rare paths
// out of line (gnu::cold and noinline), and its calls into SQLite and the
// engine go through their addresses, not a stub each (-fno-plt): 48 lines
// on 3 pages, 85 misses a row (the plain side's row: 50); an engine table's
// row misses 232 times (it was 316; the plain side's: 157), its SQLite path
// being longer. Ruled out by measurement: the lock (taking it out entirely
// changed nothing measurable; perf blames the exchange only for the stores
// it waits for), allocations in the row path (none: the same count of
// SQLite's as the plain side's), the clock read of a run's deadline (taking
// it out: within noise), and the reset pattern (a reset only, as the plain
// side's). The hot code's run then still moved against the pages with every
// edit to the library's cold code (the linker puts it after all of that):
// over eight offsets of the run an insert row missed 132 to 182 times, so
// the run now starts at the best of them, 16 lines into a page
// (zv_api.cpp): 132 a row over both tables' inserts, the plain side's 101.
// The insert row's own functions then left that run for a page of their
// own, in an order, with gaps, that keeps their lines out of the sets
// SQLite's row fills (zv_api.cpp): 100 misses a row over both tables (the
// plain side's 98), an engine table's row 148 (the plain side's 149). In
// time, runs taking turns: engine-table inserts went from 0.89 to 0.95 of
// plain, single-row inserts from 0.93 to 0.97.
#include "ravlink.h"
#include "zvsqlapi.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// How much work each figure takes; --smoke shrinks it to a check that the
// benchmark still builds and runs (its figures then mean nothing).
struct Sizes {
  int rows = 100000;
  int inserts = 10000;
  int rounds = 5;
};
Sizes sizes;
const Sizes kSmokeSizes{200, 20, 1};

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    exit(1);
  }
}

// Reads every row of the select: two integers and a text.
[[gnu::noinline]] long long plainSelect(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, "select id, qty, name from bench", -1, &s, nullptr) == SQLITE_OK, "plain prepare");
  long long sum = 0;
  char name[64];
  while (sqlite3_step(s) == SQLITE_ROW) {
    sum += sqlite3_column_int(s, 0) + sqlite3_column_int(s, 1);
    const unsigned char* t = sqlite3_column_text(s, 2);
    snprintf(name, sizeof name, "%s", t ? reinterpret_cast<const char*>(t) : "");
    sum += name[0];
  }
  sqlite3_finalize(s);
  return sum;
}

[[gnu::noinline]] long long librarySelect(ZVSQL_CONN conn) {
  ZVSQL_CMD cmd = zvsqlNewCommand(conn);
  check(zvsqlPrepare(cmd, "select id, qty, name from bench") == 0, "library prepare");
  ZVSQL_CURSOR cur = nullptr;
  check(zvsqlExecute(cmd, &cur) == 0, "library execute");
  long long sum = 0;
  char name[64];
  int32_t id, qty;
  while (zvsqlNext(cur) == 0) {
    zvsqlGetInteger(cur, 0, &id);
    zvsqlGetInteger(cur, 1, &qty);
    zvsqlGetChar(cur, 2, name, sizeof name);
    sum += id + qty + name[0];
  }
  zvsqlFreeCursor(cur);
  zvsqlFreeCommand(cmd);
  return sum;
}

void plainInserts(sqlite3* db, int base, const char* table = "ins") {
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  std::string sql = std::string("insert into ") + table + "(id, qty, name) values(?, ?, ?)";
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK, "plain insert prepare");
  for (int i = 0; i < sizes.inserts; ++i) {
    sqlite3_bind_int(s, 1, base + i);
    sqlite3_bind_int(s, 2, i % 100);
    sqlite3_bind_text(s, 3, "a name of some length", -1, SQLITE_STATIC);
    check(sqlite3_step(s) == SQLITE_DONE, "plain insert");
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK, "plain commit");
}

void libraryInserts(ZVSQL_CONN conn, int base, const char* table = "ins") {
  ZVSQL_CMD cmd = zvsqlNewCommand(conn);
  std::string sql = std::string("insert into ") + table + "(id, qty, name) values(?, ?, ?)";
  check(zvsqlPrepare(cmd, sql.c_str()) == 0, "library insert prepare");
  for (int i = 0; i < sizes.inserts; ++i) {
    zvsqlSetIntegerParameter(cmd, 0, base + i);
    zvsqlSetIntegerParameter(cmd, 1, i % 100);
    zvsqlSetParameterAsString(cmd, 2, "a name of some length");
    ZVSQL_CURSOR cur = nullptr;
    check(zvsqlExecute(cmd, &cur) == 0, "library insert");
    zvsqlFreeCursor(cur);
  }
  zvsqlFreeCommand(cmd);
  check(zvsqlCommit(conn) == 0, "library commit");
}

// Best time of each side, the rounds alternating so that both see the same
// machine; each side prepares its round untimed on its own connection (an
// empty insert table, read into that connection's cache).
template <class Plain, class Library, class PreparePlain, class PrepareLibrary>
void race(Plain&& plain, Library&& library, PreparePlain&& preparePlain, PrepareLibrary&& prepareLibrary,
          double* plainBest, double* libraryBest) {
  *plainBest = *libraryBest = 1e9;
  for (int r = 0; r < sizes.rounds; ++r) {
    preparePlain();
    auto start = std::chrono::steady_clock::now();
    plain();
    *plainBest = std::min(*plainBest, seconds(start));
    prepareLibrary();
    start = std::chrono::steady_clock::now();
    library();
    *libraryBest = std::min(*libraryBest, seconds(start));
  }
}

}  // namespace

int main(int argc, char** argv) {
  check(argc >= 2, "usage: zvsqlapi_bench WORKDIR [--once] [--smoke]");
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--smoke")
      sizes = kSmokeSizes;
    else if (option == "--once")  // one round of each side, for a profiler
      sizes.rounds = 1;
    else
      check(false, "usage: zvsqlapi_bench WORKDIR [--once] [--smoke]");
  }
  setenv("RAVLINK_DATA", argv[1], 1);
  setenv("ZVSQL_SERVER", "BENCH", 1);
  rlCreateServer("BENCH");
  std::string path;
  {
    ZVSession s(2);
    s.Logon("BENCH", "ADMIN", "TRUVE");
    s.CreateDatabase("benchdb", "");
    ZVDatabase db(&s);
    db.Connect("benchdb");
    path = db.GetPath();
    // A table of the engine's: the library checks each value written into it as the engine does.
    ZVTable t(&db);
    t.AddField("id", RL_TYPE_INTEGER, 4);
    t.AddField("qty", RL_TYPE_SMALLINT, 2);
    t.AddField("name", RL_TYPE_VARCHAR_FIXED, 42);
    t.Create("eng", 2);
  }
  sqlite3* plain = nullptr;
  check(sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "plain open");
  sqlite3_busy_timeout(plain, 5000);
  const std::string fill =
      "create table bench(id integer primary key, qty integer, name varchar(40));"
      "create table ins(id integer primary key, qty integer, name varchar(40));"
      "begin;"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
      std::to_string(sizes.rows) +
      ")"
      " insert into bench select i, i % 100, 'name number ' || i from n;"
      "commit;";
  check(sqlite3_exec(plain, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "fill");
  ZVSQL_CONN conn = zvsqlNewConnection();
  check(zvsqlConnect(conn, "6597@localhost:benchdb", "ADMIN", "TRUVE") == 0, "library connect");

  long long a = 0, b = 0;
  double plainRead, libRead, plainWrite, libWrite;
  race([&] { a = plainSelect(plain); }, [&] { b = librarySelect(conn); }, [] {}, [] {}, &plainRead, &libRead);
  check(a == b, "both reads see the same rows");
  // Each side's insert table, emptied and read into its connection's cache,
  // and the shared write-ahead log checkpointed and emptied: a round that
  // crossed the log's checkpoint threshold paid for the whole log, and the
  // next round (the other side's) wrote into a fresh one, so which side's
  // rounds paid depended on the order the rounds fell in.
  auto checkpoint = [&] {
    check(sqlite3_exec(plain, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK, "checkpoint");
  };
  auto emptyPlain = [&](const char* table) {
    std::string sql = std::string("delete from ") + table;
    check(sqlite3_exec(plain, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "empty");
    checkpoint();
    sql = std::string("select count(*) from ") + table;
    check(sqlite3_exec(plain, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "count");
  };
  auto emptyLibrary = [&](const char* table) {
    ZVSQL_CMD cmd = zvsqlNewCommand(conn);
    check(zvsqlExecuteDirect(cmd, (std::string("delete from ") + table).c_str()) == 0 && zvsqlCommit(conn) == 0,
          "empty");
    checkpoint();
    check(zvsqlExecuteDirect(cmd, (std::string("select count(*) from ") + table).c_str()) == 0, "count");
    zvsqlFreeCommand(cmd);
  };
  race([&] { plainInserts(plain, 1); }, [&] { libraryInserts(conn, 1); }, [&] { emptyPlain("ins"); },
       [&] { emptyLibrary("ins"); }, &plainWrite, &libWrite);

  double plainEngine, libEngine;
  race([&] { plainInserts(plain, 1, "eng"); }, [&] { libraryInserts(conn, 1, "eng"); }, [&] { emptyPlain("eng"); },
       [&] { emptyLibrary("eng"); }, &plainEngine, &libEngine);

  printf("select of %d rows:     plain SQLite %9.0f rows/s, library %9.0f rows/s, ratio %.2f\n", sizes.rows,
         sizes.rows / plainRead, sizes.rows / libRead, plainRead / libRead);
  printf("%d single-row inserts: plain SQLite %9.0f rows/s, library %9.0f rows/s, ratio %.2f\n", sizes.inserts,
         sizes.inserts / plainWrite, sizes.inserts / libWrite, plainWrite / libWrite);
  printf("%d inserts, engine table: plain SQLite %9.0f rows/s, library %9.0f rows/s, ratio %.2f\n", sizes.inserts,
         sizes.inserts / plainEngine, sizes.inserts / libEngine, plainEngine / libEngine);
  zvsqlFreeConnection(conn);
  sqlite3_close(plain);
  return 0;
}
