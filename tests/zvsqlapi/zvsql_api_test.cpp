// The client library's functions against a real database file made by the
// engine: log-on, statements, cursors, readers, transactions, time-outs and
// handle lifetimes.
#include "zvsql_fixture.h"

#include "monitor.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <atomic>
#include <mutex>
#include <thread>

using namespace zvsqltest;

namespace {

// Every name the workbench resolves, in its order.
const char* const kNames[] = {"zvsqlNewConnection",
                              "zvsqlFreeConnection",
                              "zvsqlConnect",
                              "zvsqlDisconnect",
                              "zvsqlIsActiveConn",
                              "zvsqlCommit",
                              "zvsqlAbort",
                              "zvsqlGetErrorMessage",
                              "zvsqlGetError",
                              "zvsqlSetAutoCommit",
                              "zvsqlNewCommand",
                              "zvsqlFreeCommand",
                              "zvsqlSetParameter",
                              "zvsqlSetIntegerParameter",
                              "zvsqlSetBigIntParameter",
                              "zvsqlSetTimeStampParameter",
                              "zvsqlExecute",
                              "zvsqlExecuteDirect",
                              "zvsqlAffectedRows",
                              "zvsqlFreeCursor",
                              "zvsqlNext",
                              "zvsqlGetChar",
                              "zvsqlGetSmallInt",
                              "zvsqlGetInteger",
                              "zvsqlGetTimeStamp",
                              "zvsqlGetBit",
                              "zvsqlGetBigInt",
                              "zvsqlPrepare",
                              "zvsqlSetTimeout",
                              "zvsqlGetColumnCount",
                              "zvsqlGetColumnName",
                              "zvsqlGetColumnLength",
                              "zvsqlGetColumnType",
                              "zvsqlGetColumnScale",
                              "zvsqlIsColumnNull",
                              "zvsqlGetReal",
                              "zvsqlGetFloat",
                              "zvsqlGetDate",
                              "zvsqlGetTime",
                              "zvsqlGetMoney",
                              "zvsqlGetTinyInt",
                              "zvsqlGetBinary",
                              "zvsqlGetBlob",
                              "zvsqlConvert",
                              "zvsqlGetNumericAsString",
                              "zvsqlSetIsolationLevel",
                              "zvsqlGetErrorPos",
                              "zvsqlSetParameterAsString",
                              "zvsqlSetBlob",
                              "zvsqlGetNChar"};

// A second, plain SQLite connection on the same file.
struct Plain {
  // The handle is opened once per object and closed in the destructor. Without SQLITE_OPEN_CREATE
  // the open does not make a file, so the fixture's database file must already exist.
  sqlite3* db = nullptr;
  explicit Plain(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // A five-second busy wait lets this second connection wait for a lock held by the library's
    // connection instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
  }
  ~Plain() { sqlite3_close(db); }
  // Runs only the first statement of the text and answers with the first column of its first row
  // as text. An SQL null gives "NULL", a statement with no row gives an empty string, and a failed
  // prepare or step gives "ERROR". For example, "select count(*) from items" on an empty table
  // answers "0".
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out = "ERROR";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(s);
      out = rc == SQLITE_ROW
                ? (sqlite3_column_text(s, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "NULL")
            : rc == SQLITE_DONE ? ""
                                : "ERROR";
    }
    // Finalizing happens on every path, including after a failed prepare, where the statement
    // pointer is still null and sqlite3_finalize does nothing.
    sqlite3_finalize(s);
    return out;
  }
};

}  // namespace

// Loads the built library by path and resolves each name the workbench looks up. RTLD_NOW makes a
// library with unresolved symbols fail at dlopen, so the reason shows through dlerror rather than
// at a later call.
TEST(ZvsqlLibrary, ExportsEveryNameTheWorkbenchResolves) {
  std::string path = std::string(OSPREY_DIST_DIR) + "/web/zvsqlapi.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Each missing name is reported on its own, so a single run lists every absent export, not just
  // the first.
  for (const char* name : kNames) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // Pins the list at 50 names, so an entry dropped from kNames fails here instead of quietly
  // shrinking what is checked.
  EXPECT_EQ(sizeof kNames / sizeof kNames[0], 50u);
  dlclose(lib);
}

// Each case pairs a connect string and credentials with the exact code expected. The accepted
// cases show that the user name is matched without regard to case, that the host may be a numeric
// address, and that a server segment may stand before the host. Each kind of failure has its own
// code. A string with no database after the colon, or with no leading part before the first '@',
// is ZVSQL_BAD_CONNECT.
TEST_F(ZvsqlTest, LogsOnWithTheEngineCredentialsOnly) {
  struct Case {
    const char* connect;
    const char* user;
    const char* password;
    int code;
  } cases[] = {
      {"6597@localhost:testdb", "ADMIN", "TRUVE", 0},
      {"6597@127.0.0.1:testdb", "admin", "TRUVE", 0},
      {"6597@SRV@localhost:testdb", "ADMIN", "TRUVE", 0},
      {"6597@localhost:testdb", "ADMIN", "wrong", RL_WRONG_PASSWORD},
      {"6597@localhost:testdb", "nobody", "TRUVE", RL_UNKNOWN_USER},
      {"6597@db.example.com:testdb", "ADMIN", "TRUVE", RL_SERVER_UNREACHABLE},
      {"6597@localhost:nosuchdb", "ADMIN", "TRUVE", RL_NOT_FOUND},
      {"6597@localhost:../SRV/testdb", "ADMIN", "TRUVE", RL_BAD_NAME},
      {"6597@localhost:", "ADMIN", "TRUVE", ZVSQL_BAD_CONNECT},
      {"localhost:testdb", "ADMIN", "TRUVE", ZVSQL_BAD_CONNECT},
  };
  // A fresh connection per case keeps one case's failure state out of the next.
  for (const Case& c : cases) {
    ZVSQL_CONN conn = zvsqlNewConnection();
    EXPECT_EQ(zvsqlConnect(conn, c.connect, c.user, c.password), c.code) << c.connect << " " << c.user;
    // The active flag is 1 exactly when the connect returned 0, and 0 for every refused case.
    EXPECT_EQ(zvsqlIsActiveConn(conn), c.code == 0 ? 1 : 0);
    // A refused log-on leaves its code on the connection and a non-empty message, so a caller can
    // report it after the connect call returns.
    if (c.code) {
      EXPECT_EQ(zvsqlGetError(conn), c.code);
      EXPECT_STRNE(zvsqlGetErrorMessage(conn), "");
    }
    zvsqlFreeConnection(conn);
  }
  // Asking for an unknown database must not create its file under the server's directory as a side
  // effect.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/SRV/nosuchdb.db"));  // never created
}

// An engine session is already logged on in this process. The library's own log-on must leave
// rlGetCurrentOwner as that session set it, so the caller's later engine calls still run as the
// caller.
TEST_F(ZvsqlTest, LogOnKeepsTheCallersEngineOwner) {
  ZVSession s(2);
  s.Logon("SRV", "ADMIN", "TRUVE");
  int32_t owner = rlGetCurrentOwner();
  ZVSQL_CONN conn = zvsqlNewConnection();
  ASSERT_EQ(zvsqlConnect(conn, "6597@localhost:testdb", "ADMIN", "TRUVE"), 0);
  EXPECT_EQ(rlGetCurrentOwner(), owner);
  zvsqlFreeConnection(conn);
}

// The cursor from an execute is already on row 1, and its metadata is available before any fetch.
// Type codes are checked per column: 4 for integer, 21 for varchar, 2 for numeric (with scale 2),
// and 16 for the expression a + 1, whose first-row value is an integer.
TEST_F(ZvsqlTest, FirstRowAndMetadataRightAfterExecute) {
  exec("create table t(a integer, b varchar(20), c numeric(10,2))");
  exec("insert into t values(1, 'one', 1.5), (2, 'two', 2.25), (3, NULL, 3)");
  Result r(conn_, "select a, b as bee, c, a + 1 from t order by a");
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(zvsqlGetColumnCount(r.cur), 4);
  EXPECT_STREQ(zvsqlGetColumnName(r.cur, 1), "bee");
  EXPECT_EQ(zvsqlGetColumnType(r.cur, 0), 4);
  EXPECT_EQ(zvsqlGetColumnType(r.cur, 1), 21);
  EXPECT_EQ(zvsqlGetColumnType(r.cur, 2), 2);
  EXPECT_EQ(zvsqlGetColumnScale(r.cur, 2), 2);
  EXPECT_EQ(zvsqlGetColumnType(r.cur, 3), 16);  // an expression: the class of row 1
  int32_t a = 0;
  // The readers work straight after the execute, because the statement has already been stepped
  // onto its first row.
  ASSERT_EQ(zvsqlGetInteger(r.cur, 0, &a), 0);  // row 1 without zvsqlNext
  EXPECT_EQ(a, 1);
  // The first zvsqlNext does not advance; each later one moves one row. Three rows therefore take
  // three successful calls, reading rows 1, 2 and 3, and the fourth call reports the end.
  ASSERT_EQ(zvsqlNext(r.cur), 0);  // the first Next stays on row 1
  EXPECT_EQ(r.text(1), "one");
  ASSERT_EQ(zvsqlNext(r.cur), 0);
  EXPECT_EQ(r.text(1), "two");
  char num[32];
  ASSERT_EQ(zvsqlGetNumericAsString(r.cur, 2, num, sizeof num), 0);
  EXPECT_STREQ(num, "2.25");
  ASSERT_EQ(zvsqlNext(r.cur), 0);
  ASSERT_EQ(zvsqlGetNumericAsString(r.cur, 2, num, sizeof num), 0);
  // The stored integer 3 in a numeric(10,2) column is printed at the column's scale as "3.00".
  EXPECT_STREQ(num, "3.00");
  EXPECT_EQ(zvsqlNext(r.cur), ZVSQL_END_OF_ROWS);
  // After the last row, ZVSQL_END_OF_ROWS repeats on every further call instead of turning into an
  // error.
  EXPECT_EQ(zvsqlNext(r.cur), ZVSQL_END_OF_ROWS);

  // A query with no rows still reports its column count and names, which come from the statement,
  // while every value reader fails because there is no row.
  Result empty(conn_, "select a, b from t where a > 10");
  ASSERT_EQ(empty.code, 0);
  EXPECT_EQ(zvsqlGetColumnCount(empty.cur), 2);
  EXPECT_STREQ(zvsqlGetColumnName(empty.cur, 1), "b");
  int32_t v;
  EXPECT_NE(zvsqlGetInteger(empty.cur, 0, &v), 0);  // no row to read
  EXPECT_EQ(zvsqlNext(empty.cur), ZVSQL_END_OF_ROWS);

  // A statement that returns no columns still hands out a cursor. Its count is 0 and a fetch on it
  // fails, while the number of changed rows is read from the command.
  Result change(conn_, "insert into t values(4, 'four', 4)");
  ASSERT_EQ(change.code, 0);
  EXPECT_EQ(zvsqlGetColumnCount(change.cur), 0);
  EXPECT_NE(zvsqlNext(change.cur), 0);
  EXPECT_EQ(zvsqlAffectedRows(change.cmd), 1);
}

// Parameters sent through zvsqlSetBlob hold back the run. Execute only arms the statement,
// returning 0 with nothing changed. The statement runs inside the zvsqlSetBlob call that supplies
// the last missing parameter, and that call returns the statement's result. The update text
// follows the workbench's shape: quoted names, and quoted numbers such as '5' and rowid = '1'.
TEST_F(ZvsqlTest, LongParametersDeferTheUpdateUntilSent) {
  exec("create table d(id integer primary key, txt text, bin blob, n integer)");
  exec("insert into d values(1, 'old', x'00', 0)");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  ASSERT_EQ(zvsqlPrepare(cmd, "update \"main\".\"d\" set  \"txt\" = ?,  \"bin\" = ?,  \"n\" = '5' where rowid = '1'"),
            0);
  ZVSQL_CURSOR cur = nullptr;
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);  // armed only
  EXPECT_EQ(zvsqlAffectedRows(cmd), 0);
  EXPECT_EQ(joined("select txt, n from d"), "old|0");
  // The first piece fills parameter 0 with 8 bytes. Parameter 1 is still unsent, so nothing runs
  // yet.
  ASSERT_EQ(zvsqlSetBlob(cmd, 0, "new text", 8, 0), 0);
  EXPECT_EQ(joined("select txt from d"), "old");  // one parameter still missing
  const unsigned char bytes[] = {0xff, 0x00, 0x41};
  // The second parameter holds a zero byte in the middle. The hex check further down confirms all
  // three bytes arrive, and that n, set from the quoted '5', is stored as an integer.
  ASSERT_EQ(zvsqlSetBlob(cmd, 1, bytes, 3, 0), 0) << zvsqlGetErrorMessage(conn_);
  EXPECT_EQ(zvsqlAffectedRows(cmd), 1);
  EXPECT_EQ(joined("select txt, typeof(txt), hex(bin), typeof(n), n from d"), "new text|text|FF0041|integer|5");
  // Freeing the command also ends the cursor handed out by its execute, so cur is not freed here.
  zvsqlFreeCommand(cmd);  // the cursor of the execute goes with it

  // An armed statement freed unrun changes nothing.
  cmd = zvsqlNewCommand(conn_);
  ASSERT_EQ(zvsqlPrepare(cmd, "update d set txt = ? where rowid = '1'"), 0);
  // An armed statement whose long parameters never arrive is freed without running, and the row
  // keeps its earlier text.
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  zvsqlFreeCommand(cmd);
  EXPECT_EQ(joined("select txt from d"), "new text");
  // A refused value is the statement's failure.
  exec("create table nn(id integer primary key, v text not null check(length(v) < 4))");
  exec("insert into nn values(1, 'a')");
  cmd = zvsqlNewCommand(conn_);
  ASSERT_EQ(zvsqlPrepare(cmd, "update nn set v = ? where rowid = '1'"), 0);
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  EXPECT_NE(zvsqlSetBlob(cmd, 0, "too long", 8, 0), 0);
  EXPECT_NE(std::string(zvsqlGetErrorMessage(conn_)).find("CHECK"), std::string::npos);
  zvsqlFreeCommand(cmd);
}

// An outer cursor stays readable while a second command on the same connection is prepared and run
// once per outer row. The output joins each parent name with its children's values, for example
// "a:xy;" for parent 1 with children x and y, and "b:;" for a parent with none.
TEST_F(ZvsqlTest, CommandsAndCursorsStayOpenTogether) {
  exec("create table p(id integer primary key, name text)");
  exec("create table c(pid integer, v text)");
  exec("insert into p values(1, 'a'), (2, 'b'), (3, 'c')");
  exec("insert into c values(1, 'x'), (1, 'y'), (3, 'z')");
  Result outer(conn_, "select id, name from p order by id");
  ASSERT_EQ(outer.code, 0);
  std::string seen;
  ZVSQL_CMD inner = zvsqlNewCommand(conn_);
  while (zvsqlNext(outer.cur) == 0) {
    int32_t id;
    ASSERT_EQ(zvsqlGetInteger(outer.cur, 0, &id), 0);
    std::string sql = "select v from c where pid = " + std::to_string(id) + " order by v";
    ZVSQL_CURSOR cur = nullptr;
    // Preparing the command again ends the cursor of its earlier run, which is why the loop never
    // frees cur itself.
    ASSERT_EQ(zvsqlPrepare(inner, sql.c_str()), 0);  // the same command, prepared again
    ASSERT_EQ(zvsqlExecute(inner, &cur), 0);
    seen += outer.text(1) + ":";
    while (zvsqlNext(cur) == 0) {
      char v[8];
      ASSERT_EQ(zvsqlGetChar(cur, 0, v, sizeof v), 0);
      seen += v;
    }
    seen += ";";
    // the cursor is left open: the next prepare ends it
  }
  EXPECT_EQ(seen, "a:xy;b:;c:z;");
  zvsqlFreeCommand(inner);
}

// A row whose nine columns are all null is read through every typed reader. Each reader answers
// ZVSQL_NULL_VALUE instead of 0, so a caller can tell null from a zero or empty value.
TEST_F(ZvsqlTest, ReadersSignalNullAndNeverWritePastTheBuffer) {
  exec("create table n(a integer, b varchar(10), c date, d blob, e money, f bit, g time, h timestamp, i real)");
  exec("insert into n values(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  Result r(conn_, "select * from n");
  ASSERT_EQ(r.code, 0);
  // The buffer starts as "zz", so the check that follows proves GetChar writes an empty string on
  // null rather than leaving the buffer untouched.
  char text[4] = "zz";
  int16_t s16;
  int32_t s32;
  int64_t s64;
  int8_t s8;
  unsigned char bit;
  float f32;
  double f64;
  zvsqlDate date;
  zvsqlTime time;
  zvsqlTimeStamp ts;
  zvsqlMoney money;
  unsigned char bytes[4];
  zvsqlBinary bin{0, sizeof bytes, bytes};
  // Starting read at 7 proves that GetBlob resets the count to 0 for a null value.
  int32_t read = 7;
  for (int c = 0; c < 9; ++c) EXPECT_EQ(zvsqlIsColumnNull(r.cur, c), 1) << c;
  EXPECT_EQ(zvsqlGetChar(r.cur, 1, text, sizeof text), ZVSQL_NULL_VALUE);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(zvsqlGetSmallInt(r.cur, 0, &s16), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetInteger(r.cur, 0, &s32), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetBigInt(r.cur, 0, &s64), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetTinyInt(r.cur, 0, &s8), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetBit(r.cur, 5, &bit), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetReal(r.cur, 8, &f32), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetFloat(r.cur, 8, &f64), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetDate(r.cur, 2, &date), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetTime(r.cur, 6, &time), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetTimeStamp(r.cur, 7, &ts), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetMoney(r.cur, 4, &money), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetBinary(r.cur, 3, &bin), ZVSQL_NULL_VALUE);
  EXPECT_EQ(zvsqlGetBlob(r.cur, 3, bytes, sizeof bytes, 0, &read), ZVSQL_NULL_VALUE);
  EXPECT_EQ(read, 0);
  // A null text column reports length 1, room for the terminator alone, while a null blob reports
  // 0.
  EXPECT_EQ(zvsqlGetColumnLength(r.cur, 1), 1);
  EXPECT_EQ(zvsqlGetColumnLength(r.cur, 3), 0);
  // The last null read leaves ZVSQL_NULL_VALUE as the connection's error code too, so the code can
  // be read either from the return or from the connection.
  EXPECT_EQ(zvsqlGetError(conn_), ZVSQL_NULL_VALUE);
  // out of range columns are refused, never read
  for (int c : {-1, 9, 1000}) {
    EXPECT_EQ(zvsqlGetChar(r.cur, c, text, sizeof text), ZVSQL_BAD_COLUMN);
    EXPECT_EQ(zvsqlGetInteger(r.cur, c, &s32), ZVSQL_BAD_COLUMN);
    EXPECT_EQ(zvsqlGetColumnName(r.cur, c), nullptr);
    EXPECT_EQ(zvsqlGetColumnType(r.cur, c), 0);
  }
  // For an out-of-range column the null check answers 1, not an error code.
  EXPECT_EQ(zvsqlIsColumnNull(r.cur, 42), 1);

  // Text longer than the buffer: cut on a character, terminated, nothing past it.
  exec("create table long(v varchar(20))");
  // The value is three single-byte letters, one two-byte character, then three letters, which
  // makes 8 bytes.
  exec("insert into long values('abc\xc3\xa9xyz')");
  Result l(conn_, "select v from long");
  // The length counts bytes plus the terminator, 8 + 1 = 9, not characters.
  EXPECT_EQ(zvsqlGetColumnLength(l.cur, 0), 9);  // bytes of the text and its NUL
  // Sizes around the two-byte character, traced: size 4 holds "abc". Size 5 could take four bytes,
  // but the fourth is the first half of the character, so the copy must stop at "abc". Size 6
  // holds "abc" and the whole character. Size 1 gives an empty string, and 9 and 10 hold all 8
  // bytes.
  for (int32_t size : {1, 2, 4, 5, 6, 9, 10}) {
    // Exactly size bytes are allocated, so a write one byte past the end is caught by the
    // sanitizer.
    std::unique_ptr<char[]> buf(new char[size_t(size)]);  // exact size: one byte too far is a sanitizer report
    // Filling with 'Q' means a missing terminator would surface as stray Qs in the string read
    // back.
    memset(buf.get(), 'Q', size_t(size));
    ASSERT_EQ(zvsqlGetChar(l.cur, 0, buf.get(), size), 0);
    std::string got(buf.get());
    // A result strictly shorter than the buffer leaves room for the terminator that GetChar
    // writes.
    EXPECT_LT(got.size(), size_t(size));
    EXPECT_EQ(got, std::string("abc\xc3\xa9xyz").substr(0, got.size()));
    EXPECT_NE(got.size(), 4u);  // never half of the two-byte character
  }
  // A size of zero and a null buffer are both refused as bad arguments, before anything is copied.
  EXPECT_EQ(zvsqlGetChar(l.cur, 0, text, 0), ZVSQL_BAD_ARGUMENT);
  EXPECT_EQ(zvsqlGetChar(l.cur, 0, nullptr, 8), ZVSQL_BAD_ARGUMENT);
}

// One row holds values at the edges of the narrower types. 40000 fits an integer but not a
// smallint. 2147483648 is one past the 32-bit maximum. 9007199254740993 is 2^53 + 1, which no
// double holds exactly, so the exact match shows that BigInt reads the stored integer without
// going through a double.
TEST_F(ZvsqlTest, TypedReadersConvertAndRefuseOutOfRange) {
  exec(
      "create table v(s smallint, i integer, b bigint, t tinyint, bit bit, r real, d date, tm time, ts timestamp,"
      " m money, vb varbinary(8), lv lvarchar, lb blob)");
  exec(
      "insert into v values(40000, 2147483648, 9007199254740993, -5, 1, 2.5, '2024-02-29', '13:45:07.250',"
      " '12/31/1999 23:59:58.125', 1234.5, x'41004243', 'abcdefghij', x'0102030405')");
  Result r(conn_, "select * from v");
  ASSERT_EQ(r.code, 0);
  int16_t s16;
  int32_t s32;
  int64_t s64;
  int8_t s8;
  unsigned char bit;
  EXPECT_EQ(zvsqlGetSmallInt(r.cur, 0, &s16), ZVSQL_CONVERSION);
  EXPECT_EQ(zvsqlGetInteger(r.cur, 0, &s32), 0);
  EXPECT_EQ(s32, 40000);
  EXPECT_EQ(zvsqlGetInteger(r.cur, 1, &s32), ZVSQL_CONVERSION);
  EXPECT_EQ(zvsqlGetBigInt(r.cur, 2, &s64), 0);
  EXPECT_EQ(s64, 9007199254740993LL);
  EXPECT_EQ(zvsqlGetTinyInt(r.cur, 3, &s8), 0);
  EXPECT_EQ(s8, -5);
  EXPECT_EQ(zvsqlGetBit(r.cur, 4, &bit), 0);
  EXPECT_EQ(bit, 1);
  float f32;
  EXPECT_EQ(zvsqlGetReal(r.cur, 5, &f32), 0);
  EXPECT_EQ(f32, 2.5f);
  // A date column is refused by the integer reader instead of being turned into some number.
  EXPECT_EQ(zvsqlGetInteger(r.cur, 6, &s32), ZVSQL_CONVERSION);  // a date is not a number

  char out[32];
  zvsqlDate date;
  ASSERT_EQ(zvsqlGetDate(r.cur, 6, &date), 0);
  // Convert formats a typed value with the caller's picture. The first argument is the same type
  // code the column types use: 7 for a date, 9 for a time, 10 for a time stamp, 8 for money, 16
  // for a bigint and 26 for varbinary.
  zvsqlConvert(7, &date, 32, "MM/DD/YYYY", 1, out, sizeof out);
  EXPECT_STREQ(out, "02/29/2024");
  zvsqlTime time;
  ASSERT_EQ(zvsqlGetTime(r.cur, 7, &time), 0);
  zvsqlConvert(9, &time, 32, "HH24:MI:SS.MLS", 1, out, sizeof out);
  EXPECT_STREQ(out, "13:45:07.250");
  zvsqlTimeStamp ts;
  ASSERT_EQ(zvsqlGetTimeStamp(r.cur, 8, &ts), 0);
  zvsqlConvert(10, &ts, 32, "MM/DD/YYYY HH24:MI:SS.MLS", 1, out, sizeof out);
  EXPECT_STREQ(out, "12/31/1999 23:59:58.125");
  zvsqlMoney money;
  ASSERT_EQ(zvsqlGetMoney(r.cur, 9, &money), 0);
  // Money keeps its whole part as a separate member, and it converts with four decimal places, so
  // 1234.5 becomes "1234.5000".
  EXPECT_EQ(money.whole, 1234);
  zvsqlConvert(8, &money, 16, nullptr, 1, out, sizeof out);
  EXPECT_STREQ(out, "1234.5000");
  int64_t big = -42;
  zvsqlConvert(16, &big, 32, nullptr, 1, out, sizeof out);
  EXPECT_STREQ(out, "-42");
  // An output of 5 bytes holds "2024" and its terminator. The cut value is still terminated, but
  // the call reports ZVSQL_CONVERSION so the caller knows it was shortened.
  EXPECT_EQ(zvsqlConvert(7, &date, 32, "YYYY-MM-DD", 1, out, 5), ZVSQL_CONVERSION);  // cut, terminated
  EXPECT_STREQ(out, "2024");

  unsigned char bytes[3];
  zvsqlBinary bin{0, sizeof bytes, bytes};
  // The varbinary column holds 4 bytes and the buffer has room for 3. GetBinary reports the whole
  // length of 4 and copies the first three bytes.
  EXPECT_EQ(zvsqlGetColumnLength(r.cur, 10), 4);
  ASSERT_EQ(zvsqlGetBinary(r.cur, 10, &bin), 0);
  EXPECT_EQ(bin.length, 4);  // whole length; three bytes copied
  EXPECT_EQ(bytes[2], 0x42);
  // Turned into text, the binary value stops at its second byte, which is zero, leaving a single
  // character.
  zvsqlConvert(26, &bin, 4, nullptr, 1, out, sizeof out);
  EXPECT_STREQ(out, "A");  // bytes as text up to the first zero byte

  // Long values in pieces: character pieces are terminated, binary ones are not.
  char piece[5];
  int32_t read = 0;
  EXPECT_EQ(zvsqlGetColumnLength(r.cur, 11), 10);
  std::string all;
  for (int64_t off = 0; off < 10; off += read) {
    ASSERT_EQ(zvsqlGetBlob(r.cur, 11, piece, sizeof piece, off, &read), 0);
    ASSERT_EQ(read, 4 - (off == 8 ? 2 : 0));
    all += piece;
  }
  EXPECT_EQ(all, "abcdefghij");
  // Reading at the offset equal to the length succeeds with 0 bytes read, rather than failing.
  EXPECT_EQ(zvsqlGetBlob(r.cur, 11, piece, sizeof piece, 10, &read), 0);
  EXPECT_EQ(read, 0);
  unsigned char raw[4];
  // Binary pieces are not terminated, so all 4 buffer bytes are usable. From offset 2 of the
  // 5-byte blob only 3 bytes remain, so read is 3 and raw[0] holds the third stored byte.
  ASSERT_EQ(zvsqlGetBlob(r.cur, 12, raw, sizeof raw, 2, &read), 0);
  EXPECT_EQ(read, 3);
  EXPECT_EQ(raw[0], 3);
}

// A time stamp whose members leave their ranges is refused as it is set,
// never stored changed; the parameter keeps the value set before.
TEST_F(ZvsqlTest, ATimeStampOutOfRangeIsRefusedAsItIsSet) {
  // The accepted stamp is 29 February of a leap year with the largest millisecond, 999. It stays
  // set on parameter 0 while each bad stamp below is refused.
  exec("create table stamps(k integer, t timestamp)");
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  ASSERT_EQ(zvsqlPrepare(cmd, "insert into stamps values(1, ?)"), 0);
  const zvsqlTimeStamp good{2024, 2, 29, 23, 59, 59, 0, 999};
  ASSERT_EQ(zvsqlSetTimeStampParameter(cmd, 0, &good), 0) << zvsqlGetErrorMessage(conn_);
  // Each bad stamp takes one member just past its range: milliseconds of 1999 or 1000, month 0 or
  // 13, day 0 or 32, hour 24, minute 60, second 60.
  const zvsqlTimeStamp bad[] = {
      {2024, 1, 1, 0, 0, 0, 0, 1999}, {2024, 1, 1, 0, 0, 0, 0, 1000}, {2024, 0, 1, 0, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0, 0},   {2024, 1, 0, 0, 0, 0, 0, 0},    {2024, 1, 32, 0, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0, 0},   {2024, 1, 1, 0, 60, 0, 0, 0},   {2024, 1, 1, 0, 0, 60, 0, 0},
  };
  for (const zvsqlTimeStamp& stamp : bad) {
    // The setter itself refuses the value with ZVSQL_BAD_ARGUMENT and an "out of range" message,
    // instead of storing a clamped or rolled-over value.
    EXPECT_EQ(zvsqlSetTimeStampParameter(cmd, 0, &stamp), ZVSQL_BAD_ARGUMENT)
        << stamp.month << "/" << int(stamp.day) << " " << int(stamp.hour) << ":" << int(stamp.minute) << ":"
        << int(stamp.second) << "." << stamp.millisecond;
    EXPECT_NE(std::string(zvsqlGetErrorMessage(conn_)).find("out of range"), std::string::npos);
  }
  ZVSQL_CURSOR cur = nullptr;
  // The run inserts the stamp set before the refusals, which shows a refused set leaves the
  // earlier value in place.
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0) << zvsqlGetErrorMessage(conn_);
  zvsqlFreeCursor(cur);
  zvsqlFreeCommand(cmd);
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // The stored form is the date, a space, and the time with three millisecond digits.
  EXPECT_EQ(shell("select t from stamps"), "2024-02-29 23:59:59.999");
}

// A failed prepare leaves its code, message and position on the connection, and they stay readable
// after the command is freed. The position counts in the caller's own text, before the "top 5 skip
// 2" clause is rewritten. The extra space after "select" makes a mix-up between the two texts show
// up as a different offset.
TEST_F(ZvsqlTest, ErrorsBelongToTheConnectionAndOutliveTheCommand) {
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  const char* sql = "select  top 5 skip 2 a, from items";
  int rc = zvsqlPrepare(cmd, sql);
  zvsqlFreeCommand(cmd);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(zvsqlGetError(conn_), rc);
  EXPECT_NE(std::string(zvsqlGetErrorMessage(conn_)).find("syntax error"), std::string::npos);
  EXPECT_EQ(zvsqlGetErrorPos(conn_), int(std::string(sql).find("from")));  // in the caller's text

  cmd = zvsqlNewCommand(conn_);
  const char* call = "call   nosuchproc('x')";
  // A call to an unknown procedure already fails at prepare, and the message names the procedure.
  // The position may be the name's offset or -1.
  EXPECT_NE(zvsqlPrepare(cmd, call), 0);  // an unknown procedure fails at prepare
  EXPECT_NE(std::string(zvsqlGetErrorMessage(conn_)).find("nosuchproc"), std::string::npos);
  int pos = zvsqlGetErrorPos(conn_);
  EXPECT_TRUE(pos == -1 || pos == int(std::string(call).find("nosuchproc"))) << pos;
  // A command whose last prepare failed refuses to execute with ZVSQL_NOT_PREPARED, and it accepts
  // a null cursor pointer when doing so.
  EXPECT_EQ(zvsqlExecute(cmd, nullptr), ZVSQL_NOT_PREPARED);
  // Two statements in one text are refused. A single statement with a trailing semicolon and
  // blanks is accepted, and text holding only a comment is ZVSQL_EMPTY_STATEMENT.
  EXPECT_EQ(zvsqlPrepare(cmd, "select 1; select 2"), ZVSQL_MULTIPLE);
  EXPECT_EQ(zvsqlPrepare(cmd, "select 1 ;  "), 0);
  EXPECT_EQ(zvsqlPrepare(cmd, "  -- nothing"), ZVSQL_EMPTY_STATEMENT);
  // An SQLite failure comes back with SQLite's own code, and the command reports 0 changed rows
  // after it.
  EXPECT_EQ(zvsqlExecuteDirect(cmd, "insert into nosuch values(1)"), SQLITE_ERROR);
  EXPECT_EQ(zvsqlAffectedRows(cmd), 0);
  zvsqlFreeCommand(cmd);
  EXPECT_EQ(zvsqlGetError(conn_), SQLITE_ERROR);
  EXPECT_NE(std::string(zvsqlGetErrorMessage(conn_)).find("no such table"), std::string::npos);
  // An isolation level of 4 is refused. A failure that comes from no SQL text resets the error
  // position to -1.
  EXPECT_EQ(zvsqlSetIsolationLevel(conn_, 4), ZVSQL_BAD_ARGUMENT);
  EXPECT_STRNE(zvsqlGetErrorMessage(conn_), "");
  EXPECT_EQ(zvsqlGetErrorPos(conn_), -1);
}

// The changed-row count belongs to the command's last statement. Traced on rows 1, 2, 3: the
// update of v >= 2 changes 2 rows, and the delete then removes all 3. Preparing a query resets the
// count to 0, and running it leaves 0.
TEST_F(ZvsqlTest, AffectedRowsOfTheLastStatement) {
  exec("create table a(v integer)");
  exec("insert into a values(1), (2), (3)");
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  EXPECT_EQ(zvsqlAffectedRows(cmd), 0);  // ran nothing
  ZVSQL_CURSOR cur = nullptr;
  ASSERT_EQ(zvsqlPrepare(cmd, "update a set v = v + 1 where v >= 2"), 0);
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  zvsqlFreeCursor(cur);
  EXPECT_EQ(zvsqlAffectedRows(cmd), 2);
  ASSERT_EQ(zvsqlExecuteDirect(cmd, "delete from a"), 0);
  EXPECT_EQ(zvsqlAffectedRows(cmd), 3);
  ASSERT_EQ(zvsqlPrepare(cmd, "select count(*) from a"), 0);
  EXPECT_EQ(zvsqlAffectedRows(cmd), 0);
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  EXPECT_EQ(zvsqlAffectedRows(cmd), 0);  // a query changes nothing
  zvsqlFreeCursor(cur);
  // A statement that changes no row answers 0, not the count of the write
  // before it (SQLite's own count stays as the last write left it).
  ASSERT_EQ(zvsqlExecuteDirect(cmd, "insert into a values(1), (2)"), 0);
  EXPECT_EQ(zvsqlAffectedRows(cmd), 2);
  // (an identity's table and the engine's catalogs are written by the library after the statement)
  for (const char* ddl : {"create table b(v integer)", "create index a_v on a(v)", "drop table b",
                          "alter table a add column w integer", "create table ida(n int identity(5, 5), v integer)",
                          "alter table ida rename to idb", "alter table items rename to goods", "drop table goods"}) {
    ASSERT_EQ(zvsqlExecuteDirect(cmd, ddl), 0) << ddl << ": " << zvsqlGetErrorMessage(conn_);
    EXPECT_EQ(zvsqlAffectedRows(cmd), 0) << ddl;
  }
  // A CTE insert of two rows counts 2. The CTE delete removes idb's rows with v of 2 and 3. A
  // replace into a keyless table counts 1, and explain counts nothing.
  for (const auto& [write, count] : std::vector<std::pair<const char*, int>>{
           {"insert into idb(v) values(1), (2), (3)", 3},
           {"with two(v) as (select 7 union all select 8) insert into a(v) select v from two", 2},
           {"with gone as (select 1) delete from idb where v >= 2", 2},
           {"replace into a(v) values(9)", 1},
           {"explain delete from a", 0}}) {
    ASSERT_EQ(zvsqlPrepare(cmd, write), 0) << write << ": " << zvsqlGetErrorMessage(conn_);
    ASSERT_EQ(zvsqlExecute(cmd, &cur), 0) << write;
    zvsqlFreeCursor(cur);
    EXPECT_EQ(zvsqlAffectedRows(cmd), count) << write;
  }
  // Removing every v >= 7 leaves a known start for the returning statements below.
  ASSERT_EQ(zvsqlExecuteDirect(cmd, "delete from a where v >= 7"), 0);
  // A write returning its rows counts them once they are read, or once its
  // cursor lets the statement go.
  ASSERT_EQ(zvsqlPrepare(cmd, "insert into a(v) values(7), (8), (9) returning v"), 0);
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  // The returning insert is drained row by row. Once the last row is read, the count is 3.
  while (zvsqlNext(cur) == ZVSQL_OK) {
  }
  EXPECT_EQ(zvsqlAffectedRows(cmd), 3);
  zvsqlFreeCursor(cur);
  EXPECT_EQ(zvsqlAffectedRows(cmd), 3);
  // A returning delete whose cursor is freed unread still completes. Freeing the cursor lets the
  // statement run to its end, so the count is 3 and the rows are gone.
  ASSERT_EQ(zvsqlPrepare(cmd, "delete from a where v >= 7 returning v"), 0);
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  zvsqlFreeCursor(cur);
  EXPECT_EQ(zvsqlAffectedRows(cmd), 3);
  EXPECT_EQ(joined("select count(*) from a where v >= 7"), "0");
  zvsqlFreeCommand(cmd);
}

// Dropped by SQL, an index the engine made would still be one to the engine
// (a unique key it no longer keeps).
TEST_F(ZvsqlTest, AnIndexTheEngineMadeIsDroppedThroughTheEngineOnly) {
  // Both spellings name the index the engine made: a quoted lower-case name, and a
  // schema-qualified, upper-case, IF EXISTS form. Both are refused, and the index's row stays in
  // sqlite_master.
  expectRefused({"drop index \"items.items_name\"", "DROP INDEX IF EXISTS main.\"ITEMS.items_name\""});
  EXPECT_EQ(shell("select count(*) from sqlite_master where name = 'items.items_name'"), "1");
  // An index the caller made through SQL is dropped normally.
  exec("create index items_extra on items(qty)");  // one of the caller's own
  exec("drop index items_extra");
}

// Plain reads through its own SQLite connection, so it sees only what the library's connection has
// committed. Commit and abort with no open work both answer 0.
TEST_F(ZvsqlTest, WorkStaysInTheTransactionUntilCommitOrRollback) {
  Plain other(file());
  EXPECT_EQ(zvsqlCommit(conn_), 0);  // nothing open
  EXPECT_EQ(zvsqlAbort(conn_), 0);
  exec("insert into items(name, qty) values('kept', 1)");
  EXPECT_EQ(other.scalar("select count(*) from items"), "0");  // not committed yet
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  EXPECT_EQ(other.scalar("select count(*) from items"), "1");
  exec("insert into items(name, qty) values('undone', 2)");
  ASSERT_EQ(zvsqlAbort(conn_), 0);
  EXPECT_EQ(joined("select name from items"), "kept");
  // a transaction word typed as SQL is followed too
  exec(" delete from items");
  exec(" rollback");
  EXPECT_EQ(joined("select count(*) from items"), "1");
  // client auto-commit: each statement commits by itself
  ASSERT_EQ(zvsqlSetAutoCommit(conn_, 1), 0);
  exec("insert into items(name, qty) values('auto', 3)");
  EXPECT_EQ(other.scalar("select count(*) from items"), "2");
  ASSERT_EQ(zvsqlSetAutoCommit(conn_, 0), 0);
  // freeing the connection with open work rolls it back
  exec("insert into items(name, qty) values('lost', 4)");
  // The insert of 'lost' is still open when the connection is freed. The other reader's sorted
  // list shows only "auto,kept", so the free rolled the work back.
  zvsqlFreeConnection(conn_);
  conn_ = nullptr;
  EXPECT_EQ(other.scalar("select group_concat(name) from (select name from items order by name)"), "auto,kept");
}

// Isolation level 2 keeps the snapshot taken by the first read. A row committed elsewhere stays
// invisible until zvsqlCommit ends the transaction; the read after the commit sees it.
TEST_F(ZvsqlTest, RepeatableReadHoldsItsSnapshot) {
  Plain other(file());
  ASSERT_EQ(zvsqlSetIsolationLevel(conn_, 2), 0);
  EXPECT_EQ(joined("select count(*) from items"), "0");
  ASSERT_EQ(sqlite3_exec(other.db, "insert into items(name, qty) values('x', 1)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(joined("select count(*) from items"), "0");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  EXPECT_EQ(joined("select count(*) from items"), "1");
}

// With a time-out of 1 on the command, a recursive CTE with no end is stopped with
// ZVSQL_TIMED_OUT. The code and a "time-out" message are left on the connection. The 20-second
// bound only shows the stop came from the time-out, not from the query finishing.
TEST_F(ZvsqlTest, TimeOutsInterruptLongQueriesAndLockWaits) {
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  zvsqlSetTimeout(cmd, 1);
  ASSERT_EQ(zvsqlPrepare(cmd, "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from n"),
            0);
  auto start = std::chrono::steady_clock::now();
  ZVSQL_CURSOR cur = nullptr;
  EXPECT_EQ(zvsqlExecute(cmd, &cur), ZVSQL_TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(zvsqlGetError(conn_), ZVSQL_TIMED_OUT);
  EXPECT_NE(std::string(zvsqlGetErrorMessage(conn_)).find("time-out"), std::string::npos);

  // A row loop tells a failure mid-scan from the end of the rows.
  ASSERT_EQ(zvsqlPrepare(cmd,
                         "with recursive n(i) as (select 1 union all select i + 1 from n)"
                         " select i from n where i = 1 or i > 1000000000000"),
            0);
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  EXPECT_EQ(zvsqlNext(cur), 0);
  EXPECT_EQ(zvsqlNext(cur), ZVSQL_TIMED_OUT);
  EXPECT_EQ(zvsqlGetError(conn_), ZVSQL_TIMED_OUT);

  // A lock held by another writer is waited for up to the time-out only.
  Plain other(file());
  // "begin immediate" takes the write lock on the other connection and holds it. The library's
  // insert waits for it only as long as the command's time-out, and then answers ZVSQL_TIMED_OUT.
  ASSERT_EQ(
      sqlite3_exec(other.db, "begin immediate; insert into items(name, qty) values('w', 1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(zvsqlExecuteDirect(cmd, "insert into items(name, qty) values('me', 2)"), ZVSQL_TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  sqlite3_exec(other.db, "rollback", nullptr, nullptr, nullptr);
  zvsqlFreeCommand(cmd);
}

TEST_F(ZvsqlTest, AStatementHasOneDeadlineForAllItsFetchesAndEndsWhenItsCallerAsks) {
  // Every row comes quickly, the rows never end: only a deadline over the
  // whole run stops the fetch loop.
  const char* endless = "with recursive n(i) as (select 1 union all select i + 1 from n) select i from n where i % 1000 = 0";
  // Prepares, executes and fetches on a fresh command until some call returns a nonzero code,
  // returning the number of rows fetched. The 100 million row cap only bounds the loop if no
  // deadline ever fires.
  auto fetchUntilFailure = [&](int timeout, int* code) {
    ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
    zvsqlSetTimeout(cmd, timeout);
    ZVSQL_CURSOR cur = nullptr;
    *code = zvsqlPrepare(cmd, endless);
    if (*code == 0) *code = zvsqlExecute(cmd, &cur);
    long rows = 0;
    while (*code == 0 && rows < 100000000 && (*code = zvsqlNext(cur)) == 0) ++rows;
    zvsqlFreeCommand(cmd);
    return rows;
  };
  int code = 0;
  // Rows arrive before the deadline, so the count is above 0. The failure that follows shows the
  // deadline covers the whole run, not each fetch.
  EXPECT_GT(fetchUntilFailure(1, &code), 0);
  EXPECT_EQ(code, ZVSQL_TIMED_OUT);
  // No time-out, or one past the maximum, is the maximum.
  setenv("ZVSQL_MAX_STATEMENT_SECONDS", "1", 1);
  for (int timeout : {0, -1, 100000}) {
    fetchUntilFailure(timeout, &code);
    EXPECT_EQ(code, ZVSQL_TIMED_OUT) << timeout;
    EXPECT_NE(std::string(zvsqlGetErrorMessage(conn_)).find("1 seconds"), std::string::npos);
  }
  unsetenv("ZVSQL_MAX_STATEMENT_SECONDS");

  // The caller's check ends a statement at once, in a fetch as in a lock wait.
  static std::atomic<int> calls{0};
  static std::atomic<bool> clientGone{false};
  auto check = [](void*) -> int {
    ++calls;
    return clientGone ? 1 : 0;
  };
  ASSERT_EQ(zvsqlSetInterruptCheck(conn_, check, nullptr), 0);
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  ZVSQL_CURSOR cur = nullptr;
  ASSERT_EQ(zvsqlPrepare(cmd, endless), 0);
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  // Once the check has been called more than twice, it starts answering 1, and the next fetch
  // returns ZVSQL_INTERRUPTED instead of a row.
  while ((code = zvsqlNext(cur)) == 0)
    if (calls > 2) clientGone = true;
  EXPECT_EQ(code, ZVSQL_INTERRUPTED);
  Plain other(file());
  ASSERT_EQ(sqlite3_exec(other.db, "begin immediate; insert into items(name, qty) values('w', 1)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // With clientGone still set, an insert waiting on the other connection's lock is interrupted
  // too, rather than waiting out its time-out.
  EXPECT_EQ(zvsqlExecuteDirect(cmd, "insert into items(name, qty) values('me', 2)"), ZVSQL_INTERRUPTED);
  sqlite3_exec(other.db, "rollback", nullptr, nullptr, nullptr);
  clientGone = false;
  // After the lock is released and the flag cleared, the same command runs an insert normally. The
  // interruption left no lasting state on it.
  EXPECT_EQ(zvsqlExecuteDirect(cmd, "insert into items(name, qty) values('me', 2)"), 0);
  zvsqlFreeCommand(cmd);
}

// Every row has a column named "top" and a note whose text contains "select top 1 skip 1". The
// rewrite changes only real TOP and SKIP keywords, so the quoted name and the string literal pass
// through unchanged. Traced over ids 1 to 9: "top 3 skip 2" gives rows 3 to 5, and "skip 7" alone
// gives 8 and 9. A trailing ZVOPTION clause is accepted.
TEST_F(ZvsqlTest, DialectRewriteWorksOnTokensOnly) {
  exec("create table pg(id integer primary key, \"top\" text, note text)");
  for (int i = 1; i <= 9; ++i)
    exec("insert into pg(\"top\", note) values('t" + std::to_string(i) + "', 'select  top 1 skip 1 x')");
  EXPECT_EQ(joined("select  top 3 skip 2 rowid, \"top\" from \"main\".\"pg\" order by id ZVOPTION(BADREC)"),
            "3|t3\n4|t4\n5|t5");
  EXPECT_EQ(joined("select skip 7 rowid from pg order by id"), "8\n9");
  EXPECT_EQ(joined("select top 1 note from pg where note = 'select  top 1 skip 1 x'"), "select  top 1 skip 1 x");
  Result r(conn_, "select  top 2 rowid, \"top\" from pg");
  ASSERT_EQ(r.code, 0);
  // The column keeps the name rowid as written, even though id is the integer primary key that
  // rowid stands for. Its type code is 1, the code a char column gets.
  EXPECT_STREQ(zvsqlGetColumnName(r.cur, 0), "rowid");  // not the key's own name
  EXPECT_EQ(zvsqlGetColumnType(r.cur, 0), 1);
  EXPECT_STREQ(zvsqlGetColumnName(r.cur, 1), "top");
  // rowid = '5' matches the row whose rowid is 5, so the quoted number compares as a number.
  EXPECT_EQ(joined("select id from pg where rowid = '5'"), "5");  // quoted numbers compare as numbers
}

TEST_F(ZvsqlTest, ForeignKeyAddedToATableWithRows) {
  exec("create table parent(id integer primary key, code text unique)");
  exec("create table child(n integer, p integer, c text)");
  exec("insert into parent values(1, 'a')");
  exec("insert into child values(10, 1, 'a'), (11, 1, 'a')");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // SQLite's ALTER TABLE has no ADD CONSTRAINT, yet both forms are accepted on a table that
  // already holds rows. One is a named key with quoted, schema-qualified names and a cascade. The
  // other references the parent without naming a column.
  exec(
      "alter table \"main\".\"child\" add constraint child_code foreign key (\"c\") references \"main\".\"parent\" "
      "(\"code\") on delete cascade");
  exec("alter table child add foreign key (p) references parent");
  // The refused forms are: a table that does not exist, a second statement after a semicolon, and
  // a column list without parentheses. Each fails with a nonzero code.
  std::string refused[] = {"alter table nothing add foreign key (p) references parent",
                           "alter table child add foreign key (p) references parent (id) ; drop table parent",
                           "alter table child add foreign key p references parent"};
  for (const std::string& sql : refused) {
    ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
    EXPECT_NE(zvsqlExecuteDirect(cmd, sql.c_str()), 0) << sql;
    zvsqlFreeCommand(cmd);
  }
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // the rows stay, the file stays sound, other readers see both keys
  EXPECT_EQ(shell("select count(*) from child; pragma integrity_check;"), "2\nok");
  // An SQLite reader lists both keys. The one added without a column list has an empty "to", and
  // only the named one cascades.
  EXPECT_EQ(shell("select [table], [from], coalesce([to], ''), on_delete from pragma_foreign_key_list('child')"
                  " order by 2"),
            "parent|c|code|CASCADE\nparent|p||NO ACTION");
  EXPECT_EQ(joined("select count(*) from parent"), "1");
}

// Each statement would reach a file other than the database, or change how the database is stored
// or attached: attaching or vacuuming into another file, loading an extension, the journal mode,
// the temporary directory, a writable schema, detaching admin, or writing admin's catalog. Each is
// refused with a message.
TEST_F(ZvsqlTest, StatementsThatTouchOtherFilesAreRefused) {
  std::string outside = root_ + "/outside.db";
  struct Case {
    std::string sql;
  } cases[] = {
      {"attach database '" + outside + "' as x"},
      {"vacuum into '" + outside + "'"},
      {"select load_extension('/tmp/x.so')"},
      {"pragma journal_mode = delete"},
      {"pragma temp_store_directory = '/tmp'"},
      {"pragma writable_schema = 1"},
      {"detach database admin"},
      {"insert into admin.systables(tbl) values('fake')"},
      {"drop table admin.systables"},
  };
  for (const Case& c : cases) {
    ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
    int rc = zvsqlExecuteDirect(cmd, c.sql.c_str());
    EXPECT_NE(rc, 0) << c.sql;
    EXPECT_STRNE(zvsqlGetErrorMessage(conn_), "") << c.sql;
    zvsqlFreeCommand(cmd);
  }
  // The refused attach and vacuum did not create the outside file, and the journal mode is still
  // wal.
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(shell("pragma journal_mode"), "wal");
  exec("pragma foreign_keys = on");  // connection settings are allowed
  EXPECT_EQ(joined("select count(*) from admin.systables where tbl = 'fake'"), "0");
}

// The rl_ catalog tables are counted before and after a list of refused statements.
// sqlite_sequence is counted too, but without the row of 'counted', a table made and dropped here
// through SQLite's own sequence upkeep.
TEST_F(ZvsqlTest, TheEnginesOwnTablesAndAddressesAreOutOfReach) {
  exec("create table notes(a integer)");
  exec("create temp table scratch(a)");
  const std::string catalog = "select (select count(*) from rl_tables) || '/' || (select count(*) from rl_fields) || "
                              "'/' || (select count(*) from rl_indexes) || '/' || (select count(*) from sqlite_sequence where name <> 'counted')";
  std::string before = shell(catalog);
  const std::vector<std::string> refused = {
      "drop table rl_tables",
      "delete from rl_fields",
      "update rl_tables set name = 'gone'",
      "insert into rl_indexes select * from rl_indexes",
      "alter table rl_tables rename to kept",
      "alter table RL_FIELDS add column extra",
      "create index peek on rl_fields(tbl)",
      "create table rl_mine(a)",
      "create trigger t1 after insert on rl_tables begin select 1; end",
      // a temporary object of a reserved name would stand before the engine's own table
      "create temp table rl_tables(name text primary key, create_mode int, identity_field text)",
      "create table temp.rl_fields(a)",
      "create temp table zv_routines(a)",
      "create temp table ZV_IDENTITIES(a)",
      "create temp view rl_indexes as select 1",
      "create index temp.rl_segments on scratch(a)",
      "create temp trigger rl_schema after insert on scratch begin select 1; end",
      "create trigger rl_seen after insert on notes begin select 1; end",
      "create temp trigger t5 after insert on main.rl_tables begin select 1; end",
      // a trigger of a user table would run the write later on the engine's own connection
      "create trigger t2 after insert on notes begin delete from rl_fields; end",
      "create trigger t3 after insert on notes begin delete from \"rl_fields\"; end",
      "create trigger t4 after insert on notes begin insert into 'items'(id, name, qty) values(1, 'x', 1); end",
      "delete from sqlite_sequence",
      "replace into \"RL_tables\" select * from rl_tables",
      "select fts3_tokenizer('simple')",
      "select FTS3_TOKENIZER('porter', x'00')",
      "select p from (select fts3_tokenizer('simple') as p)",
  };
  // expectRefused comes from the fixture and takes the whole list. After it the connection still
  // works for ordinary statements.
  expectRefused(refused);
  exec("insert into notes values(1)");
  exec("drop table notes");
  // An autoincrement table writes its sqlite_sequence row through SQLite itself. That is allowed,
  // and the catalog count leaves the row out.
  exec("create table counted(id integer primary key autoincrement, a)");  // its sequence row is SQLite's business
  exec("insert into counted(a) values(1)");
  exec("drop table counted");
  // Reading the engine's tables through SQL stays allowed.
  EXPECT_EQ(joined("select count(*) > 0 from rl_fields"), "1");  // reading them is allowed
  EXPECT_EQ(zvsqlCommit(conn_), 0);
  // After the commit, the counts match the ones taken before. None of the names of refused objects
  // exist in sqlite_master.
  EXPECT_EQ(shell(catalog), before);
  EXPECT_EQ(shell("select name from sqlite_master where name in ('kept', 'peek', 'rl_mine', 't1', 't2', 't3', 't4')"),
            "");
}

// Handles outlive each other. With the connection freed, the cursor answers ZVSQL_END_OF_ROWS, and
// a prepare answers ZVSQL_NOT_CONNECTED. With the command freed too, the cursor's handle is
// ZVSQL_BAD_HANDLE. Frees repeated on the same handle, and a free of null, return without effect.
TEST_F(ZvsqlTest, HandlesMayBeFreedInAnyOrder) {
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  ZVSQL_CURSOR cur = nullptr;
  ASSERT_EQ(zvsqlPrepare(cmd, "select 1 union all select 2"), 0);
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  // connection, then command, then cursor
  zvsqlFreeConnection(conn_);
  EXPECT_EQ(zvsqlNext(cur), ZVSQL_END_OF_ROWS);
  EXPECT_EQ(zvsqlPrepare(cmd, "select 1"), ZVSQL_NOT_CONNECTED);
  zvsqlFreeCommand(cmd);
  EXPECT_EQ(zvsqlNext(cur), ZVSQL_BAD_HANDLE);
  zvsqlFreeCursor(cur);
  zvsqlFreeCursor(cur);
  zvsqlFreeCommand(cmd);
  zvsqlFreeConnection(conn_);
  zvsqlFreeCursor(nullptr);
  // The freed connection's handle still answers with ZVSQL_BAD_HANDLE and a message, and it hands
  // out no new command.
  EXPECT_EQ(zvsqlGetError(conn_), ZVSQL_BAD_HANDLE);
  EXPECT_STRNE(zvsqlGetErrorMessage(conn_), "");
  EXPECT_EQ(zvsqlNewCommand(conn_), nullptr);
  conn_ = zvsqlNewConnection();
  // a command before the log-on, and a cursor freed before its command
  cmd = zvsqlNewCommand(conn_);
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(zvsqlPrepare(cmd, "select 1"), ZVSQL_NOT_CONNECTED);
  ASSERT_EQ(zvsqlConnect(conn_, "6597@localhost:testdb", "ADMIN", "TRUVE"), 0);
  ASSERT_EQ(zvsqlPrepare(cmd, "select 1"), 0);
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  zvsqlFreeCursor(cur);
  // Disconnect leaves the handle in place but inactive, and the command on it can still be freed
  // afterwards.
  EXPECT_EQ(zvsqlDisconnect(conn_), 0);
  EXPECT_EQ(zvsqlIsActiveConn(conn_), 0);
  zvsqlFreeCommand(cmd);
}

// A command's next run reuses a freed cursor: the freed handle stays refused
// and never reaches the new run, whose handle is another; cursors beyond the
// ones kept for reuse end with their command.
TEST_F(ZvsqlTest, FreedCursorHandleStaysRefusedWhenItsCursorIsReused) {
  // Each of three runs of one command may reuse a cursor freed before, yet it hands out a handle
  // different from every freed one. Every freed handle stays refused for fetches, reads and the
  // column count. Freeing such a handle again leaves the live run open, and that run still reads
  // 1.
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  ASSERT_EQ(zvsqlPrepare(cmd, "select 1 union all select 2"), 0);
  std::vector<ZVSQL_CURSOR> freed;
  for (int run = 0; run < 3; ++run) {
    ZVSQL_CURSOR cur = nullptr;
    ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
    for (ZVSQL_CURSOR old : freed) {
      EXPECT_NE(old, cur);
      int32_t v = 0;
      EXPECT_EQ(zvsqlNext(old), ZVSQL_BAD_HANDLE);
      EXPECT_EQ(zvsqlGetInteger(old, 0, &v), ZVSQL_BAD_HANDLE);
      EXPECT_EQ(zvsqlGetColumnCount(old), 0);
      zvsqlFreeCursor(old);  // ignored: it must not end the live run
    }
    int32_t v = 0;
    ASSERT_EQ(zvsqlNext(cur), 0);
    ASSERT_EQ(zvsqlGetInteger(cur, 0, &v), 0);
    EXPECT_EQ(v, 1);
    zvsqlFreeCursor(cur);
    freed.push_back(cur);
  }
  // Eight cursors are open at once, more than are kept for reuse. They are freed and run again,
  // and freeing the command then makes every one of those handles refused.
  std::vector<ZVSQL_CURSOR> open(8);  // more than are kept for reuse
  for (ZVSQL_CURSOR& cur : open) ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  for (ZVSQL_CURSOR cur : open) zvsqlFreeCursor(cur);
  for (ZVSQL_CURSOR& cur : open) ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  zvsqlFreeCommand(cmd);
  for (ZVSQL_CURSOR cur : open) EXPECT_EQ(zvsqlNext(cur), ZVSQL_BAD_HANDLE);
}

// A thread reading cursors of a shared connection while another frees them
// and runs their command again: a read either reaches the run its handle was
// given for or is refused as a bad handle, never another run's row, and never
// a cursor that is gone.
TEST_F(ZvsqlTest, ACursorFreedOnAnotherThreadIsNeverReadThroughItsOldHandle) {
  // The command selects its own parameter, so every cursor of run n reads n. A read that succeeds
  // with another value is counted in wrongRuns, as is a column count other than 0 (refused) or 1.
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  ASSERT_EQ(zvsqlPrepare(cmd, "select ?"), 0);
  struct Published {
    ZVSQL_CURSOR cursor;
    int32_t run;
  };
  std::mutex lock;
  std::vector<Published> published;
  std::atomic<bool> done{false};
  std::atomic<int> wrongRuns{0}, reads{0};
  // The reader copies the published list under the mutex, then reads each handle four times
  // without holding the lock. The main thread may free those cursors at any moment meanwhile.
  std::thread reader([&] {
    while (!done.load()) {
      std::vector<Published> seen;
      {
        std::lock_guard<std::mutex> guard(lock);
        seen = published;
      }
      for (int pass = 0; pass < 4; ++pass)
        for (const Published& p : seen) {
          int32_t value = -1;
          if (zvsqlGetInteger(p.cursor, 0, &value) == 0) {
            // reads is only a count of successful reads, shown beside the failure message.
            ++reads;
            if (value != p.run) ++wrongRuns;
          }
          int columns = zvsqlGetColumnCount(p.cursor);
          if (columns != 0 && columns != 1) ++wrongRuns;
        }
    }
  });
  // Each run opens six cursors, more than a command keeps for reuse, publishes them, yields so the
  // reader can pick them up, then frees them all.
  constexpr int kRuns = 1500, kOpen = 6;  // more cursors at once than a command keeps for reuse
  for (int32_t run = 0; run < kRuns; ++run) {
    ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, run), 0);
    std::vector<Published> open;
    for (int i = 0; i < kOpen; ++i) {
      ZVSQL_CURSOR cur = nullptr;
      ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
      open.push_back({cur, run});
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      published = open;
    }
    std::this_thread::yield();
    for (const Published& p : open) zvsqlFreeCursor(p.cursor);
  }
  done = true;
  reader.join();
  zvsqlFreeCommand(cmd);
  EXPECT_EQ(wrongRuns.load(), 0) << "of " << reads.load() << " reads";
}

// A thread frees each command right after it ran, and a connection of its
// own, while others use them and the cursor through the handles it
// published: every such call ends in the object's answer or in a refusal
// of the handle, never in the memory the freed object held.
TEST_F(ZvsqlTest, ACommandFreedUnderItsCursorsReadersIsNeverReachedThroughItsHandles) {
  // Each round makes a spare connection and a command, runs the command, publishes all three
  // handles, and frees the command and the spare at once. Two user threads keep calling through
  // whatever is published, so they reach objects that were just freed.
  exec("create table t(a integer, b integer)");
  exec("insert into t values(1, 2), (3, 4), (5, 6)");
  std::atomic<ZVSQL_CONN> publishedConnection{nullptr};
  std::atomic<ZVSQL_CMD> publishedCommand{nullptr};
  std::atomic<ZVSQL_CURSOR> publishedCursor{nullptr};
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  // Counts any return code outside the allowed list. The count must stay 0: every call answers as
  // the object would, or refuses the handle.
  auto expect = [&](int code, std::initializer_list<int> allowed) {
    if (std::find(allowed.begin(), allowed.end(), code) == allowed.end()) ++unexpected;
  };
  auto user = [&] {
    while (!done.load()) {
      ZVSQL_CURSOR cur = publishedCursor.load();
      int32_t value = 0;
      expect(zvsqlNext(cur), {ZVSQL_OK, ZVSQL_END_OF_ROWS, ZVSQL_BAD_HANDLE});
      // ZVSQL_NO_ROW is allowed because another user may already have read or freed past the last
      // row.
      expect(zvsqlGetInteger(cur, 0, &value), {ZVSQL_OK, ZVSQL_NO_ROW, ZVSQL_BAD_HANDLE});
      zvsqlFreeCursor(cur);
      ZVSQL_CMD cmd = publishedCommand.load();
      expect(zvsqlSetIntegerParameter(cmd, 0, 1), {ZVSQL_OK, ZVSQL_BAD_HANDLE});
      ZVSQL_CURSOR own = nullptr;
      expect(zvsqlExecute(cmd, &own), {ZVSQL_OK, ZVSQL_BAD_HANDLE});
      zvsqlFreeCursor(own);
      ZVSQL_CONN conn = publishedConnection.load();
      expect(zvsqlSetAutoCommit(conn, 1), {ZVSQL_OK, ZVSQL_BAD_HANDLE});
      // The published spare may already be freed, or may never have logged on; making and freeing
      // a command on it must still end in a plain answer.
      zvsqlFreeCommand(zvsqlNewCommand(conn));
    }
  };
  std::vector<std::thread> users;
  for (int i = 0; i < 2; ++i) users.emplace_back(user);
  // A bounded number of rounds, cut short on a slow machine.
  auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < stop; ++round) {
    ZVSQL_CONN spare = zvsqlNewConnection();
    publishedConnection = spare;
    ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
    ZVSQL_CURSOR cur = nullptr;
    ASSERT_EQ(zvsqlPrepare(cmd, "select a, b from t where a >= ?"), 0) << zvsqlGetErrorMessage(conn_);
    ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, 0), 0);
    ASSERT_EQ(zvsqlExecute(cmd, &cur), 0) << zvsqlGetErrorMessage(conn_);
    publishedCommand = cmd;
    publishedCursor = cur;
    zvsqlFreeCommand(cmd);
    zvsqlFreeConnection(spare);
  }
  done = true;
  for (auto& th : users) th.join();
  EXPECT_EQ(unexpected.load(), 0);
}

// Built-in procedures run through call: setting the node name, the database version (2), the
// sorted database list, which includes the one just created, the user list, and the parameter
// listing of a procedure.
TEST_F(ZvsqlTest, BuiltInProcedures) {
  createDatabase("second");
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  EXPECT_EQ(zvsqlExecuteDirect(cmd, "call yx_set_nodename('Web Server - plover')"), 0);
  zvsqlFreeCommand(cmd);
  Result version(conn_, "call yx_db_version()");
  int32_t v = 0;
  ASSERT_EQ(zvsqlGetInteger(version.cur, 0, &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(joined("call yx_get_dbList()"), "second\ntestdb");
  EXPECT_EQ(joined("CALL yx_get_userlist()"), "admin\nmain");
  std::string cols = joined("call admin.sqlprocedurecols2x('', 0, 'admin', 5, 'access_get_qep', 14, '%', 1)");
  EXPECT_NE(cols.find("access_get_qep|4|result|EXECUTION_PLAN"), std::string::npos) << cols;
  // The plan table holds one statement with id 7. Its text is a query on items by name, which the
  // graph procedure then plans.
  exec("create table qep(stmt_id integer, parent_id integer, query_stmt text)");
  exec("insert into qep values(7, -1, 'select name from items where name = ''x''')");
  // The graph is a stored procedure's: unknown until it is created.
  int missing = 0;
  query("call access_get_qep_graph('ADMIN','qep','7')", &missing);
  EXPECT_NE(missing, 0);
  // The procedure's text is in the form the workbench sends. Once created, the graph call answers
  // with text pieces that join into one value starting with {"query": and naming the items_name
  // index.
  exec(
      "CREATE PROCEDURE \"admin\".\"access_get_qep_graph\" ( \nIN\t\"user\" char(64), \nIN\t\"qep_tbl\" char(64), "
      "\nIN\t\"query_id\" integer \n) \nRESULT( \n\"block\" varchar(8192) \n) \nIMPORT \nimport execPlanGraph.*; "
      "\nBEGIN \nQEPTree tree = new QEPTree(user, qep_tbl, query_id); \nEND \n");
  std::string graph;
  for (const auto& row : query("call access_get_qep_graph('ADMIN','qep','7')")) graph += row[0];
  EXPECT_EQ(graph.rfind("{\"query\":", 0), 0u) << graph;
  EXPECT_NE(graph.find("items_name"), std::string::npos) << graph;
  Rows plan = query("call admin.access_get_qep('ADMIN','qep','7',2000)");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0][0].find("items"), std::string::npos);
  int code = 0;
  // Id 8 is not in the plan table, so the graph call fails.
  query("call access_get_qep_graph('ADMIN','qep','8')", &code);
  EXPECT_NE(code, 0);
}

// Each thread logs on with its own connection and commits every insert on its own. All 4 × 50 =
// 200 rows must land, with no failed write or commit, and four distinct thread numbers.
TEST_F(ZvsqlTest, ConnectionsOnThreadsShareTheFile) {
  exec("create table hits(t integer, n integer)");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  constexpr int kThreads = 4, kRows = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      ZVSQL_CONN conn = zvsqlNewConnection();
      if (zvsqlConnect(conn, "6597@localhost:testdb", "ADMIN", "TRUVE") != 0) ++failures;
      ZVSQL_CMD cmd = zvsqlNewCommand(conn);
      for (int i = 0; i < kRows; ++i) {
        std::string sql = "insert into hits values(" + std::to_string(t) + ", " + std::to_string(i) + ")";
        if (zvsqlExecuteDirect(cmd, sql.c_str()) != 0 || zvsqlCommit(conn) != 0) ++failures;
      }
      zvsqlFreeCommand(cmd);
      zvsqlFreeConnection(conn);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(joined("select count(*), count(distinct t) from hits"), std::to_string(kThreads * kRows) + "|4");
}

// Connections come and go on a file while others commit: the last one to
// close checkpoints the file under an exclusive lock, and a connect arriving
// meanwhile waits for it as any statement would, never failing with "database
// is locked".
TEST_F(ZvsqlTest, ConnectsWhileOthersCommitAndLeaveAllSucceed) {
  createDatabase("busydb");
  // With no connection kept between rounds, closing the last connection can happen often while
  // other threads connect or commit.
  zvsqlFreeConnection(conn_);  // nobody keeps the file open between calls
  conn_ = nullptr;
  constexpr int kThreads = 8, kRounds = 20;
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::mutex failureMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ZVSQL_CONN conn = zvsqlNewConnection();
        int code = zvsqlConnect(conn, "6597@localhost:busydb", "ADMIN", "TRUVE");
        ZVSQL_CMD cmd = code == 0 ? zvsqlNewCommand(conn) : nullptr;
        if (code == 0) {
          // Odd threads insert and even threads only count. The expected total is therefore 4
          // writer threads × 20 rounds = 80 rows.
          std::string sql = t % 2 ? "insert into items(name, qty) values('w" + std::to_string(t) + "-" +
                                        std::to_string(i) + "', " + std::to_string(i) + ")"
                                  : std::string("select count(*) from items");
          code = zvsqlExecuteDirect(cmd, sql.c_str());
          if (code == 0) code = zvsqlCommit(conn);
        }
        // Only the thread whose increment sees 0 records a message, so the first failure's text is
        // the one reported.
        if (code != 0 && failures++ == 0) {
          std::lock_guard<std::mutex> lock(failureMutex);
          firstFailure = zvsqlGetErrorMessage(conn);
        }
        if (cmd) zvsqlFreeCommand(cmd);
        zvsqlFreeConnection(conn);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  EXPECT_EQ(shell("select count(*) from items", "busydb"), std::to_string(kThreads / 2 * kRounds));
}

TEST_F(ZvsqlTest, DecimalsReadAsTheirExactText) {
  // The engine keeps a decimal too long for a double as its text in a blob.
  exec("create table amounts(id integer, n numeric(20,2), m money)");
  // Row 1 stores each decimal as text in a blob, row 2 as plain numbers, and row 3 an integer
  // money at the 64-bit maximum. Row 4 holds 1e70 and -1e70, which only a double can hold.
  exec("insert into amounts values(1, cast('123456789012345678.91' as blob), cast('-98765432109876543.21' as blob)),"
       " (2, 12.34, 123456789.5), (3, 7, 9223372036854775807), (4, 1e70, -1e70)");
  // A double past 63 digits is given whole, as printed at its scale.
  char wide[128];
  // The expected text for row 4 is printed by this platform's snprintf at the column's scale: two
  // places for the numeric, none for the money. The comparison therefore checks for whole digits
  // rather than any one library's output.
  snprintf(wide, sizeof wide, "%.2f", 1e70);
  const std::string wideNumeric = wide;
  snprintf(wide, sizeof wide, "%.0f", -1e70);
  const std::string wideMoney = wide;
  struct Case {
    int row, column;
    const char* text;
  } cases[] = {{1, 1, "123456789012345678.91"}, {1, 2, "-98765432109876543.21"}, {2, 1, "12.34"},
               {2, 2, "123456789.5"},           {3, 1, "7.00"},                  {3, 2, "9223372036854775807"},
               {4, 1, wideNumeric.c_str()},     {4, 2, wideMoney.c_str()}};
  for (const Case& c : cases) {
    Result r(conn_, "select id, n, m from amounts where id = " + std::to_string(c.row));
    ASSERT_EQ(zvsqlNext(r.cur), 0);
    char text[512];
    EXPECT_EQ(zvsqlGetNumericAsString(r.cur, c.column, text, sizeof text), 0) << c.text;
    EXPECT_STREQ(text, c.text);
    char small[4];
    // A 4-byte buffer is too small for every value, so the reader refuses with ZVSQL_CONVERSION
    // instead of returning a cut number.
    EXPECT_EQ(zvsqlGetNumericAsString(r.cur, c.column, small, sizeof small), ZVSQL_CONVERSION) << c.text;  // never cut
  }
  Result r(conn_, "select m from amounts where id = 1");
  ASSERT_EQ(zvsqlNext(r.cur), 0);
  zvsqlMoney money;
  // The money record cannot hold the 17-digit whole part stored as text, so GetMoney refuses it.
  EXPECT_EQ(zvsqlGetMoney(r.cur, 0, &money), ZVSQL_CONVERSION);  // too long for the record: refused, not cut
}

TEST_F(ZvsqlTest, TypeCodesFollowTheDeclaredTypes) {
  struct Case {
    const char* declared;
    int16_t code;
  } cases[] = {
      {"char(4)", 1},  {"numeric(8,3)", 2}, {"smallint", 3},     {"integer", 4}, {"double precision", 6},
      {"float", 6},    {"date", 7},         {"money", 8},        {"time", 9},    {"datetime", 10},
      {"tinyint", 11}, {"binary(4)", 12},   {"boolean", 13},     {"text", 21},   {"blob", 15},
      {"bigint", 16},  {"varchar(9)", 21},  {"nvarchar(9)", 21}, {"clob", 23},   {"varbinary(9)", 26},
  };
  // Builds one table with a column c0, c1, … per declared type, and a select of those columns in
  // the same order, so column i is checked against cases[i].
  std::string create = "create table types(", select = "select ";
  int n = 0;
  for (const Case& c : cases) {
    create += (n ? ", c" : "c") + std::to_string(n) + " " + c.declared;
    select += (n ? ", c" : "c") + std::to_string(n);
    ++n;
  }
  exec(create + ")");
  // the type of a column stays the same with and without rows
  for (const char* where : {"", " where 0"}) {
    Result r(conn_, select + " from types" + where);
    ASSERT_EQ(r.code, 0);
    for (int i = 0; i < n; ++i) EXPECT_EQ(zvsqlGetColumnType(r.cur, i), cases[i].code) << cases[i].declared;
    EXPECT_EQ(zvsqlGetColumnScale(r.cur, 1), 3);
  }
  // expressions: the storage class of row 1, varchar without a row
  Result e(conn_, "select 1.5, x'00', 'a', 7");
  EXPECT_EQ(zvsqlGetColumnType(e.cur, 0), 6);
  EXPECT_EQ(zvsqlGetColumnType(e.cur, 1), 26);
  EXPECT_EQ(zvsqlGetColumnType(e.cur, 2), 21);
  EXPECT_EQ(zvsqlGetColumnType(e.cur, 3), 16);
  Result none(conn_, "select 7 where 0");
  EXPECT_EQ(zvsqlGetColumnType(none.cur, 0), 21);
}

TEST_F(ZvsqlTest, WritesToEngineTablesKeepDecimalsAndDrawTheIdentity) {
  // An engine table whose identity starts at -1000 and grows by 7, with decimals too long for a double.
  {
    // The engine creates the table itself, with an identity that starts at -1000 and grows by 7,
    // and an amount of precision 30 and scale 2. The engine objects are scoped to this block.
    ZVSession s(2);
    s.Logon("SRV", "ADMIN", "TRUVE");
    ZVDatabase db(&s);
    db.Connect("testdb");
    ZVTable t(&db);
    t.AddField("n", RL_TYPE_BIGINT, 8);
    ASSERT_EQ(rlSetFieldPrecision(rlAddField(t.GetHandle(), "amount", RL_TYPE_NUMBER, 0), 30), 0);
    t.GetField("amount")->SetScale(2);
    t.AddField("note", RL_TYPE_VARCHAR_FIXED, 32);
    ASSERT_EQ(rlSetIdentityField(t.GetHandle(), "n", -1000, 7), 0);
    t.Create("ledger", 2);
  }
  // Three inserts, one with the full column list and a null identity, draw -1000, -993 and -986.
  // quote() shows every amount stored as a blob of its text. The update replaces the third one,
  // and the library reads it back as its exact digits.
  exec("insert into ledger(amount, note) values('123456789012345678.91', 'text')");
  exec("insert into \"main\".ledger values(NULL, -99999999999999999999.5, 'number')");
  exec("insert into ledger(note, amount) values('short', '12.34')");
  exec("update ledger set note = 'kept', amount = '1234567890123456789.01' where note = 'short'");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  EXPECT_EQ(shell("select n, quote(amount), note from ledger order by n"),
            "-1000|X'3132333435363738393031323334353637382E3931'|text\n"
            "-993|X'2D39393939393939393939393939393939393939392E35'|number\n"
            "-986|X'313233343536373839303132333435363738392E3031'|kept");
  EXPECT_EQ(joined("select amount from ledger where n = -986"), "1234567890123456789.01");
  // The catalog tells the identity and the types as the engine defined them, not as SQLite declares them.
  EXPECT_EQ(joined("select seed || '' as seed, incr from admin.sysidentity where tbl = 'ledger'"), "-1000|7");
  EXPECT_EQ(joined("select col, coltype, width, scale from admin.syscolumns where tbl = 'ledger' order by id"),
            "n|bigint|8|0\namount|numeric|30|2\nnote|varchar|32|0");
  // A value the field cannot hold is refused where it stands in the caller's text, and nothing is written.
  const std::string tooLong = "insert into ledger(amount) values('1e40')";
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  EXPECT_EQ(zvsqlExecuteDirect(cmd, tooLong.c_str()), ZVSQL_CONVERSION);
  EXPECT_EQ(zvsqlGetErrorPos(conn_), long(tooLong.find("'1e40'")));
  // So is one with more places than the field keeps: rounded, it would be another value.
  for (const char* past : {"insert into ledger(amount) values('12.345')", "insert into ledger(amount) values(0.001)",
                           "update ledger set amount = 1.0 / 3 where note = 'text'"})
    EXPECT_EQ(zvsqlExecuteDirect(cmd, past), ZVSQL_CONVERSION) << past;
  zvsqlFreeCommand(cmd);
  // Tables the engine did not make are SQLite's as they always were.
  exec("create table plain(id integer primary key autoincrement, amount numeric)");
  exec("insert into plain(amount) values('1.5')");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  EXPECT_EQ(shell("select id, quote(amount) from plain"), "1|1.5");
  EXPECT_EQ(shell("select count(*) from ledger"), "3");
}

// Engine tables made for the tests below, through the engine itself.
class EngineTablesTest : public ZvsqlTest {
 protected:
  // One engine field per entry, passed to AddField as name, engine type code and length.
  struct Field {
    const char* name;
    int type, length;
  };
  // Logs on with its own engine session and makes the table through the engine. The identity, if
  // named, is set before Create, since it is part of the definition. A unique index named
  // table_field is added on the field given as unique.
  void create(const char* table, std::vector<Field> fields, const char* identity = nullptr, int seed = 1,
              int increment = 1, const char* unique = nullptr) {
    ZVSession s(2);
    s.Logon("SRV", "ADMIN", "TRUVE");
    ZVDatabase db(&s);
    db.Connect("testdb");
    ZVTable t(&db);
    for (const Field& f : fields) t.AddField(f.name, f.type, f.length);
    if (identity) ASSERT_EQ(rlSetIdentityField(t.GetHandle(), identity, seed, increment), 0);
    if (unique) t.AddIndex((std::string(table) + "_" + unique).c_str(), 0, 0, 0)->AddSegment(t.GetField(unique), 12);
    t.Create(table, 2);
  }
  // The code of a statement run on a fresh command.
  int run(const std::string& sql) {
    // A fresh command per statement keeps one statement's state off the next; the code of the run
    // is returned after the command is freed.
    ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
    int rc = zvsqlExecuteDirect(cmd, sql.c_str());
    zvsqlFreeCommand(cmd);
    return rc;
  }
};

TEST_F(EngineTablesTest, WritesThroughSqlAreCheckedAsTheEnginesWritersCheckThem) {
  create("checked",
         {{"k", RL_TYPE_INTEGER, 4}, {"v", RL_TYPE_VARCHAR_FIXED, 5}, {"t", RL_TYPE_TINYINT, 1},
          {"j", RL_TYPE_JSON, 0}, {"d", RL_TYPE_DATE, 4}, {"b", RL_TYPE_VARBINARY, 6}},
         nullptr, 1, 1, "k");
  // The one accepted row fills v to its 5-character limit and t with the smallest signed 8-bit
  // value. It is committed so each refusal below can be aborted back to it.
  exec("insert into checked(k, v, t) values(1, 'abcde', -128)");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // Each one writes a value that its field cannot hold: refused whole, nothing changes.
  const char* refused[] = {
      "insert into checked(k, v) values(2, 'abcdef')",
      "insert into checked(k, v) values(2, 'ab\xc3\xa9\xc3\xa9')",  // 4 characters, 6 bytes
      "insert into checked(k, t) values(2, 128)",  // a signed 8-bit field
      "insert into checked(k, t) values(2, -129)",
      "insert into checked(k, t) values(2, 'abc')",
      "insert into checked(k, t) values(2, 1.5)",
      "insert into checked(k, t) values(2, 1), (3, 300)",
      "insert into checked(k, v) values(2, 'abc' || 'def')",
      "insert into checked(k, v) select 2, 'abcdef'",
      "with src(a) as (select 'abcdef') insert into checked(k, v) select 2, a from src",
      "insert into checked values(2, 'abcdef', 1, null, null, null)",
      "insert into checked values(null, 2, 'abcdef', 1, null, null, null)",  // the record id too
      "insert into checked(k, v) values(2, 'abcdef') returning k",
      "replace into checked(k, v) values(2, 'abcdef')",
      "insert or replace into checked(k, t) values(1, 999)",
      "insert into checked(k) values(1) on conflict(k) do update set v = 'abcdef'",
      "insert into checked(k) select 1 where true on conflict(k) do update set t = t - 1",
      "update checked set v = 'abcdef' where k = 1",
      "update checked set t = t - 1 where k = 1",
      "update checked set (v, t) = ('ab', 999) where k = 1",
      "update checked set (v, t) = (select 'ab', 999) where k = 1",
      "update checked set v = o.x from (select 'abcdef' as x) as o where k = 1",
      "update main.checked set v = 'abcdef'",
      "insert into checked(k, j) values(2, 'not json')",
      "insert into checked(k, d) values(2, '2023-02-29')",
      "insert into checked(k, b) values(2, x'01020304050607')",
  };
  // Every form of write must fail with ZVSQL_CONVERSION and a message naming a column. Abort
  // clears any partial work before the next case.
  for (const char* sql : refused) {
    EXPECT_EQ(run(sql), ZVSQL_CONVERSION) << sql;
    EXPECT_NE(std::string(zvsqlGetErrorMessage(conn_)).find("olumn"), std::string::npos) << sql;
    ASSERT_EQ(zvsqlAbort(conn_), 0);
  }
  // Only the first row is there after all the refusals, which shows each refused write left
  // nothing.
  EXPECT_EQ(shell("select k, v, t, quote(j), quote(d), quote(b) from checked"), "1|abcde|-128|NULL|NULL|NULL");
  // A parameter is checked when the statement runs.
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  ASSERT_EQ(zvsqlPrepare(cmd, "insert into checked(k, v) values(?, ?)"), 0);
  ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, 2), 0);
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 1, "abcdef"), 0);
  ZVSQL_CURSOR cur = nullptr;
  // A bound value is checked when the statement runs. Six characters fail; the same command with
  // "abc" then succeeds.
  EXPECT_EQ(zvsqlExecute(cmd, &cur), ZVSQL_CONVERSION);
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 1, "abc"), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), 0) << zvsqlGetErrorMessage(conn_);
  zvsqlFreeCursor(cur);
  // A bound text is checked by its bytes, and an empty one stays an empty text.
  ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, 8), 0);
  // The text with two two-byte characters is 6 bytes for 4 characters, so the byte count fails the
  // 5-byte field. An empty text is kept as '' rather than turned into null.
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 1, "ab\xc3\xa9\xc3\xa9"), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), ZVSQL_CONVERSION);
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 1, ""), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), 0) << zvsqlGetErrorMessage(conn_);
  zvsqlFreeCursor(cur);
  ASSERT_EQ(zvsqlPrepare(cmd, "insert into checked(k, t) values(?, ?)"), 0);
  ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, 9), 0);
  // The tinyint takes " 12 " as text with spaces around a number and stores the integer 12.
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 1, " 12 "), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), 0) << zvsqlGetErrorMessage(conn_);
  zvsqlFreeCursor(cur);
  zvsqlFreeCommand(cmd);
  // What the field holds goes in as the engine stores it: numbers as numbers, dates in their one form.
  exec("insert into checked(k, t, v) values(3, ' 12 ', 7)");
  exec("insert into checked(k, t, d) values(4, 12.0, '2024-02-29')");
  exec("insert into checked(k, t, j) select 5, '127', '{\"a\": [1]}'");
  exec("insert into checked values(6, 'ab\xc3\xa9', 1, null, null, x'0102')");
  exec("update checked set t = t + 1 where k = 6");
  // With one value more than the table has fields, the leading null is the record id, so k is 7
  // and t is the text '3' stored as 3.
  exec("insert into checked values(null, 7, 'xy', '3', null, null, null)");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  EXPECT_EQ(shell("select k, quote(v), typeof(t), t, quote(d), quote(b) from checked where k > 1 order by k"),
            "2|'abc'|null||NULL|NULL\n"
            "3|'7'|integer|12|NULL|NULL\n"
            "4|NULL|integer|12|'2024-02-29'|NULL\n"
            "5|NULL|integer|127|NULL|NULL\n"
            "6|'ab\xc3\xa9'|integer|2|NULL|X'0102'\n"
            "7|'xy'|integer|3|NULL|NULL\n"
            "8|''|null||NULL|NULL\n"
            "9|NULL|integer|12|NULL|NULL");
}

// However a parameter is set, and however it is numbered, a field of the
// engine's refuses what it refuses as a literal: the run fails, nothing is
// written, and the value set next is checked afresh.
TEST_F(EngineTablesTest, ParametersAreCheckedHoweverTheyAreSet) {
  create("params", {{"k", RL_TYPE_INTEGER, 4}, {"u", RL_TYPE_UTINYINT, 1}, {"v", RL_TYPE_VARCHAR_FIXED, 5},
                    {"d", RL_TYPE_DATE, 4}, {"b", RL_TYPE_VARBINARY, 6}},
         nullptr, 1, 1, "k");
  // 29 February 2023 is not a date, since 2023 is not a leap year.
  const zvsqlTimeStamp noSuchDay{2023, 2, 29, 0, 0, 0, 0};
  struct Case {
    const char* sql;  // its parameter 0 is the key
    std::function<int(ZVSQL_CMD)> set;
  };
  // Each case sets parameter 1 to a value the field refuses. The setter itself answers 0, so the
  // refusal must come from the run. The cases cover every setter, numbered and named parameters,
  // an upsert and an insert from a select.
  const Case refused[] = {
      {"insert into params(k, u) values(?, ?)", [](ZVSQL_CMD c) { return zvsqlSetIntegerParameter(c, 1, -1); }},
      {"insert into params(k, u) values(?, ?)", [](ZVSQL_CMD c) { return zvsqlSetBigIntParameter(c, 1, -1); }},
      {"insert into params(k, u) values(?, ?)", [](ZVSQL_CMD c) { return zvsqlSetParameterAsString(c, 1, "-1"); }},
      {"insert into params(k, u) values(?, ?)", [](ZVSQL_CMD c) { return zvsqlSetBigIntParameter(c, 1, 256); }},
      {"insert into params(k, u) values(?, ?)", [](ZVSQL_CMD c) { return zvsqlSetParameterAsString(c, 1, "1.5"); }},
      {"insert into params(k, v) values(?, ?)", [](ZVSQL_CMD c) { return zvsqlSetParameterAsString(c, 1, "ab\xff"); }},
      {"insert into params(k, v) values(?, ?)", [](ZVSQL_CMD c) { return zvsqlSetParameterAsString(c, 1, "abcdef"); }},
      {"insert into params(k, v) values(?, ?)", [](ZVSQL_CMD c) { return zvsqlSetBlob(c, 1, "abcdef", 6, 0); }},
      {"insert into params(k, v) values(?, ?)", [](ZVSQL_CMD c) { return zvsqlSetParameter(c, 1, "a\0b", 3); }},
      {"insert into params(k, d) values(?, ?)", [&](ZVSQL_CMD c) { return zvsqlSetTimeStampParameter(c, 1, &noSuchDay); }},
      {"insert into params(k, b) values(?, ?)", [](ZVSQL_CMD c) { return zvsqlSetParameter(c, 1, "\x01\x02\x03\x04\x05\x06\x07", 7); }},
      {"insert into params(k, u) values(?1, ?2)", [](ZVSQL_CMD c) { return zvsqlSetIntegerParameter(c, 1, -1); }},
      {"insert into params(k, u) values(:k, :u)", [](ZVSQL_CMD c) { return zvsqlSetIntegerParameter(c, 1, -1); }},
      {"insert into params(k, u) values(?, ?) on conflict(k) do nothing",
       [](ZVSQL_CMD c) { return zvsqlSetIntegerParameter(c, 1, 300); }},
      {"insert into params(k, u) select ?, ?", [](ZVSQL_CMD c) { return zvsqlSetIntegerParameter(c, 1, -1); }},
  };
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  ZVSQL_CURSOR cur = nullptr;
  for (const Case& c : refused) {
    ASSERT_EQ(zvsqlPrepare(cmd, c.sql), 0) << c.sql;
    ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, 1), 0);
    // Parameter 0 is always the key 1. Because every case is aborted, the key never collides with
    // an earlier row.
    ASSERT_EQ(c.set(cmd), 0) << c.sql;
    // Running twice checks that the refusal comes from the value still set, not from a flag that
    // one failed run clears.
    for (int run = 0; run < 2; ++run) {  // refused again while the value stays
      EXPECT_EQ(zvsqlExecute(cmd, &cur), ZVSQL_CONVERSION) << c.sql;
      EXPECT_NE(std::string(zvsqlGetErrorMessage(conn_)).find("Column "), std::string::npos) << c.sql;
    }
    ASSERT_EQ(zvsqlAbort(conn_), 0);
  }
  // No refused run wrote a row.
  EXPECT_EQ(shell("select count(*) from params"), "0");
  // A value the field takes, set after one it refused, goes in as the engine stores it.
  ASSERT_EQ(zvsqlPrepare(cmd, "insert into params(k, u, v, b) values(?, ?, ?, ?)"), 0);
  ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, 1), 0);
  ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 1, -1), 0);
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 2, "abcdef"), 0);
  ASSERT_EQ(zvsqlSetParameter(cmd, 3, "\x01\x02", 2), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), ZVSQL_CONVERSION);
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 1, " 12 "), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), ZVSQL_CONVERSION);  // the text is still refused
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 2, "ab\xc3\xa9"), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), 0) << zvsqlGetErrorMessage(conn_);
  zvsqlFreeCursor(cur);
  // Null text and null binary are set through null pointers and stored as SQL nulls, and 255 fills
  // the unsigned tinyint.
  ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, 2), 0);
  ASSERT_EQ(zvsqlSetBigIntParameter(cmd, 1, 255), 0);
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 2, nullptr), 0);
  ASSERT_EQ(zvsqlSetParameter(cmd, 3, nullptr, 0), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), 0) << zvsqlGetErrorMessage(conn_);
  zvsqlFreeCursor(cur);
  // A value the field keeps as it comes, set after one it refused, clears the refusal.
  ASSERT_EQ(zvsqlPrepare(cmd, "insert into params(k, u, v) values(?, ?, ?)"), 0);
  ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, 3), 0);
  ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 1, 300), 0);
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 2, "abcdef"), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), ZVSQL_CONVERSION);
  ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 1, 7), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), ZVSQL_CONVERSION);  // the text is still refused
  ASSERT_EQ(zvsqlSetParameterAsString(cmd, 2, "abc"), 0);
  EXPECT_EQ(zvsqlExecute(cmd, &cur), 0) << zvsqlGetErrorMessage(conn_);
  zvsqlFreeCursor(cur);
  zvsqlFreeCommand(cmd);
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // Rows 1 to 3 hold exactly the last values set before each successful run.
  EXPECT_EQ(shell("select k, typeof(u), u, quote(v), quote(b) from params order by k"),
            "1|integer|12|'ab\xc3\xa9'|X'0102'\n"
            "2|integer|255|NULL|NULL\n"
            "3|integer|7|'abc'|NULL");
}

// A value refused as it is set (a "?" alone) and the same value refused
// inside the statement (a numbered parameter) fail the run in the same words.
TEST_F(EngineTablesTest, ARefusalReadsTheSameWhereverTheValueIsChecked) {
  // Each case fails with a lone "?" and again with "?1, ?2". The two messages must be equal and
  // begin with "Column <name>: ".
  create("same", {{"k", RL_TYPE_INTEGER, 4}, {"u", RL_TYPE_UTINYINT, 1}, {"v", RL_TYPE_VARCHAR_FIXED, 5}}, nullptr, 1,
         1, "k");
  struct Case {
    const char* column;
    std::function<int(ZVSQL_CMD)> set;
  };
  const Case cases[] = {
      {"u", [](ZVSQL_CMD c) { return zvsqlSetIntegerParameter(c, 1, 256); }},
      {"u", [](ZVSQL_CMD c) { return zvsqlSetParameterAsString(c, 1, "-1"); }},
      {"v", [](ZVSQL_CMD c) { return zvsqlSetParameterAsString(c, 1, "abcdef"); }},
      {"v", [](ZVSQL_CMD c) { return zvsqlSetParameterAsString(c, 1, "ab\xff"); }},
  };
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  for (const Case& c : cases) {
    std::string messages[2];
    for (int numbered = 0; numbered < 2; ++numbered) {
      // Only the parameter markers differ between the two statements, so any difference in the
      // message comes from where the value is checked.
      std::string sql = std::string("insert into same(k, ") + c.column + ") values(" + (numbered ? "?1, ?2)" : "?, ?)");
      ASSERT_EQ(zvsqlPrepare(cmd, sql.c_str()), 0) << sql;
      ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, 1), 0);
      ASSERT_EQ(c.set(cmd), 0) << sql;
      ZVSQL_CURSOR cur = nullptr;
      EXPECT_EQ(zvsqlExecute(cmd, &cur), ZVSQL_CONVERSION) << sql;
      messages[numbered] = zvsqlGetErrorMessage(conn_);
      ASSERT_EQ(zvsqlAbort(conn_), 0);
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(messages[0].rfind(std::string("Column ") + c.column + ": ", 0), 0u) << messages[0];
  }
  zvsqlFreeCommand(cmd);
  EXPECT_EQ(shell("select count(*) from same"), "0");
}

// A "?" alone is checked as it is set, most values settled inline; a
// numbered parameter is checked inside the statement. At the edges of each
// field both take the same values, store the same and refuse in the same words.
TEST_F(EngineTablesTest, AValueSetGoesInAsTheSameValueInsideTheStatement) {
  // A table whose fields cover every integer width, signed and unsigned, plus a 10-byte varchar
  // and a JSON field. Each edge value below is tried through both kinds of parameter.
  create("edges",
         {{"k", RL_TYPE_INTEGER, 4}, {"t", RL_TYPE_TINYINT, 1}, {"ut", RL_TYPE_UTINYINT, 1},
          {"us", RL_TYPE_USMALLINT, 2}, {"i", RL_TYPE_INTEGER, 4}, {"ui", RL_TYPE_UINTEGER, 4},
          {"b", RL_TYPE_BIGINT, 8}, {"ub", RL_TYPE_UBIGINT, 8}, {"v", RL_TYPE_VARCHAR_FIXED, 10},
          {"j", RL_TYPE_JSON, 0}},
         nullptr, 1, 1, "k");
  struct Case {
    const char* column;
    std::function<int(ZVSQL_CMD)> set;  // parameter 1
  };
  // Integers go in through the 64-bit setter, so values up to the signed 64-bit range reach the
  // field unchanged.
  auto integer = [](int64_t v) { return [v](ZVSQL_CMD c) { return zvsqlSetBigIntParameter(c, 1, v); }; };
  auto text = [](std::string v) {
    // Texts are sent with their exact byte count, so an embedded zero byte or a lone lead byte
    // reaches the check as it is.
    return [v](ZVSQL_CMD c) { return zvsqlSetBlob(c, 1, v.data(), int(v.size()), 0); };  // (a NUL goes in too)
  };
  // Cases stand in pairs at each edge, one value the field takes and the next one it refuses.
  // Examples: -128 and -129 for the signed tinyint, 255 and 256 for the unsigned one, and 10 and
  // 11 bytes for the varchar. The varchar also gets texts that end in a cut two-byte character.
  const Case cases[] = {
      {"t", integer(-128)}, {"t", integer(-129)}, {"t", integer(127)}, {"t", integer(128)},
      {"ut", integer(0)}, {"ut", integer(-1)}, {"ut", integer(255)}, {"ut", integer(256)},
      {"us", integer(65535)}, {"us", integer(65536)}, {"i", integer(INT32_MIN)}, {"i", integer(int64_t(INT32_MIN) - 1)},
      {"ui", integer(UINT32_MAX)}, {"ui", integer(int64_t(UINT32_MAX) + 1)}, {"ui", integer(-1)},
      {"b", integer(INT64_MIN)}, {"b", integer(INT64_MAX)}, {"ub", integer(-1)}, {"ub", integer(INT64_MAX)},
      {"t", text("12")}, {"t", text(" 12 ")}, {"i", text("1.5")},
      {"v", text("abcdefghij")}, {"v", text("abcdefghijk")}, {"v", text("abcdefg\x7f\x01")},
      {"v", text(std::string("abcdefgh\0", 9))}, {"v", text("abcdefgh\xc3")}, {"v", text("abcdefg\xc3\xa9")},
      {"v", text("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3")},
      {"j", text("{\"a\": [1]}")}, {"j", text("not json")},
      {"v", [](ZVSQL_CMD c) { return zvsqlSetIntegerParameter(c, 1, 42); }},
      {"v", [](ZVSQL_CMD c) { return zvsqlSetParameterAsString(c, 1, "short"); }},
  };
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  int key = 0;
  for (const Case& c : cases) {
    std::string outcome[2];
    for (int numbered = 0; numbered < 2; ++numbered) {
      std::string sql = std::string("insert into edges(k, ") + c.column + ") values(" + (numbered ? "?1, ?2)" : "?, ?)");
      ASSERT_EQ(zvsqlPrepare(cmd, sql.c_str()), 0) << sql;
      // Every run takes a new key, so the two forms never collide and each stored value can be
      // read back on its own.
      ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, ++key), 0);
      ASSERT_EQ(c.set(cmd), 0) << sql;
      ZVSQL_CURSOR cur = nullptr;
      int rc = zvsqlExecute(cmd, &cur);
      zvsqlFreeCursor(cur);
      // The outcome is the error message on failure, or typeof and quote of the stored value on
      // success. Equal outcomes mean the same acceptance, the same stored type and value, and the
      // same wording.
      outcome[numbered] = rc == 0 ? "" : zvsqlGetErrorMessage(conn_);
      ASSERT_EQ(zvsqlCommit(conn_), 0);
      if (rc == 0)
        outcome[numbered] = shell(std::string("select typeof(") + c.column + "), quote(" + c.column +
                                  ") from edges where k = " + std::to_string(key));
    }
    EXPECT_EQ(outcome[0], outcome[1]) << c.column << " case " << (&c - cases);
  }
  zvsqlFreeCommand(cmd);
}

// A table dropped and made again by another connection: a statement kept
// from before runs with the fields the table has when it runs, or fails and
// writes nothing; a change to another table leaves kept statements alone.
TEST_F(EngineTablesTest, AKeptStatementFollowsItsTableMadeAgainElsewhere) {
  create("st2", {{"k", RL_TYPE_INTEGER, 4}, {"v", RL_TYPE_VARCHAR_FIXED, 20}});
  create("other", {{"k", RL_TYPE_INTEGER, 4}});
  // Drops the table through an engine session, then makes it again with the given fields, so that
  // the change comes from a connection other than the library's.
  auto remake = [&](const char* table, std::vector<Field> fields) {
    {
      ZVSession s(2);
      s.Logon("SRV", "ADMIN", "TRUVE");
      ZVDatabase db(&s);
      db.Connect("testdb");
      db.DeleteTable(table, "");
    }
    create(table, fields);
  };
  // Four statements kept prepared across the remakes: two with a parameter (one in parentheses),
  // one with a literal of 15 characters, and an update.
  const char* const texts[] = {"insert into st2(v) values(?)", "insert into st2(v) values((?))",
                               "insert into st2(k, v) values(1, 'abcdefghijklmno')", "update st2 set v = ?"};
  std::vector<ZVSQL_CMD> kept;
  for (const char* sql : texts) {
    kept.push_back(zvsqlNewCommand(conn_));
    ASSERT_EQ(zvsqlPrepare(kept.back(), sql), 0) << sql;
  }
  auto runKept = [&](size_t i) {
    // Statements with a parameter get the same 15-character text, which fits a 20-byte field but
    // not a 5-byte one.
    if (strchr(texts[i], '?')) EXPECT_EQ(zvsqlSetParameterAsString(kept[i], 0, "abcdefghijklmno"), 0) << texts[i];
    ZVSQL_CURSOR cur = nullptr;
    int rc = zvsqlExecute(kept[i], &cur);
    zvsqlFreeCursor(cur);
    return rc;
  };
  // Each kept statement fails asking for a new prepare, and writes nothing.
  auto expectEachAsksForANewPrepare = [&] {
    // After a remake that changes st2's fields, each kept statement fails with a message asking to
    // prepare it again. Each is aborted, and the new table stays empty.
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_NE(runKept(i), 0) << texts[i];
      std::string message = zvsqlGetErrorMessage(conn_);
      EXPECT_NE(message.find("prepare it again"), std::string::npos) << texts[i] << ": " << message;
      EXPECT_EQ(zvsqlAbort(conn_), 0);
    }
    EXPECT_EQ(shell("select count(*) from st2"), "0");
  };
  // Another table made again changes nothing for them.
  remake("other", {{"k", RL_TYPE_INTEGER, 4}, {"w", RL_TYPE_INTEGER, 4}});
  // Remaking an unrelated table leaves every kept statement running, with the inserts succeeding.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(runKept(i), 0) << texts[i] << ": " << zvsqlGetErrorMessage(conn_);
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // Made again as it was: they run as before.
  remake("st2", {{"k", RL_TYPE_INTEGER, 4}, {"v", RL_TYPE_VARCHAR_FIXED, 20}});
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(runKept(i), 0) << texts[i] << ": " << zvsqlGetErrorMessage(conn_);
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // A narrower varchar and a change to integer both make the kept statements stale.
  for (std::vector<Field> narrower : {std::vector<Field>{{"k", RL_TYPE_INTEGER, 4}, {"v", RL_TYPE_VARCHAR_FIXED, 5}},
                                      std::vector<Field>{{"k", RL_TYPE_INTEGER, 4}, {"v", RL_TYPE_INTEGER, 4}}}) {
    remake("st2", narrower);
    expectEachAsksForANewPrepare();
  }
  // Changed in place by another session (only the catalog's rows of the field change): the same.
  remake("st2", {{"k", RL_TYPE_INTEGER, 4}, {"v", RL_TYPE_VARCHAR_FIXED, 20}});
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(zvsqlPrepare(kept[i], texts[i]), 0) << texts[i];
  {
    ZVSession s(2);
    s.Logon("SRV", "ADMIN", "TRUVE");
    ZVDatabase db(&s);
    db.Connect("testdb");
    ZVTable t(&db);
    // Only the catalog's rows for the field change here, to a length of 5, yet the kept statements
    // still ask to be prepared again.
    t.Open("st2", 1);
    t.GetField("v")->SetLength(5);
    t.Alter(0);
  }
  expectEachAsksForANewPrepare();
  // Prepared again, the new field refuses what it cannot hold.
  ASSERT_EQ(zvsqlPrepare(kept[0], texts[0]), 0);
  // Prepared again against the new field, the 15-character text is refused as a conversion error.
  EXPECT_EQ(runKept(0), ZVSQL_CONVERSION);
  // A table of SQL's own made again as the engine's: the same.
  {
    ZVSession s(2);
    s.Logon("SRV", "ADMIN", "TRUVE");
    ZVDatabase db(&s);
    db.Connect("testdb");
    db.DeleteTable("st2", "");
  }
  // A table made through SQL replaces the engine's table, the statements are prepared against it,
  // and it is then dropped and made again through the engine. Those statements too ask to be
  // prepared again.
  exec("create table st2(k integer, v varchar(20))");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(zvsqlPrepare(kept[i], texts[i]), 0) << texts[i];
  exec("drop table st2");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  create("st2", {{"k", RL_TYPE_INTEGER, 4}, {"v", RL_TYPE_VARCHAR_FIXED, 5}});
  expectEachAsksForANewPrepare();
  for (ZVSQL_CMD cmd : kept) zvsqlFreeCommand(cmd);
}

TEST_F(EngineTablesTest, UnsignedFieldsTakeTheirWholeRangeAndReadBackAsWritten) {
  create("wide", {{"t", RL_TYPE_UTINYINT, 1}, {"s", RL_TYPE_USMALLINT, 2}, {"i", RL_TYPE_UINTEGER, 4},
                  {"b", RL_TYPE_UBIGINT, 8}});
  // Each field holds its unsigned maximum.
  exec("insert into wide values(255, 65535, 4294967295, 18446744073709551615)");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // -1 written as a number, as text, as a real and through a subquery is refused for every
  // unsigned width.
  for (const char* field : {"t", "s", "i", "b"})
    for (const char* value : {"-1", "'-1'", "-1.0", "(select -1)"}) {
      std::string sql = std::string("insert into wide(") + field + ") values(" + value + ")";
      EXPECT_EQ(run(sql), ZVSQL_CONVERSION) << sql;
      ASSERT_EQ(zvsqlAbort(conn_), 0);
    }
  // The engine keeps an unsigned 64-bit value past the signed range as its bit pattern.
  EXPECT_EQ(shell("select t, s, i, b from wide"), "255|65535|4294967295|-1");
  // Each width reads as the next wider type; the 64-bit one as a whole decimal.
  Result r(conn_, "select t, s, i, b from wide");
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(zvsqlNext(r.cur), 0);
  std::vector<int> types;
  for (int c = 0; c < 4; ++c) types.push_back(zvsqlGetColumnType(r.cur, c));
  EXPECT_EQ(types, (std::vector<int>{ZVSQL_TYPE_SMALLINT, ZVSQL_TYPE_INTEGER, ZVSQL_TYPE_BIGINT, ZVSQL_TYPE_NUMERIC}));
  int64_t wide = 0;
  ASSERT_EQ(zvsqlGetBigInt(r.cur, 2, &wide), 0);
  EXPECT_EQ(wide, 4294967295);
  char numeric[34] = {};
  // The 64-bit field's digits come back in full as numeric text and through the text reader, not
  // as the -1 that SQLite stores.
  ASSERT_EQ(zvsqlGetNumericAsString(r.cur, 3, numeric, int32_t(sizeof numeric)), 0);
  EXPECT_STREQ(numeric, "18446744073709551615");
  EXPECT_EQ(r.text(3), "18446744073709551615");
}

// An unsigned 64-bit value past the signed range reads as its digits through
// every reader that can hold it; the others refuse it. Below it nothing changes.
TEST_F(EngineTablesTest, TheLargestUnsignedValuesReadAsTheirDigitsOrAreRefused) {
  // Three unsigned 64-bit values: the maximum, the signed maximum, and one past the signed
  // maximum. Only the middle one fits a signed 64-bit reader.
  create("huge", {{"k", RL_TYPE_INTEGER, 4}, {"b", RL_TYPE_UBIGINT, 8}});
  exec("insert into huge values(1, 18446744073709551615), (2, 9223372036854775807), (3, 9223372036854775808)");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  struct Case {
    const char* digits;
    bool signedRange;
  };
  const Case cases[] = {{"18446744073709551615", false}, {"9223372036854775807", true}, {"9223372036854775808", false}};
  Result r(conn_, "select b from huge order by k");
  ASSERT_EQ(r.code, 0);
  for (const Case& c : cases) {
    ASSERT_EQ(zvsqlNext(r.cur), 0);
    std::string digits = c.digits;
    int32_t length = zvsqlGetColumnLength(r.cur, 0);
    // The length is the digits plus a terminator, as for any text value.
    EXPECT_EQ(length, int32_t(digits.size() + 1)) << digits;
    // At least one byte is allocated, so data() points to usable memory even for a length of 0.
    std::vector<char> text(size_t(std::max(length, 1)));
    ASSERT_EQ(zvsqlGetChar(r.cur, 0, text.data(), length), 0);
    EXPECT_EQ(std::string(text.data()), digits);
    char blob[32] = {};
    int32_t read = 0;
    // The blob reader gives the digits without a terminator, so read is the digit count.
    ASSERT_EQ(zvsqlGetBlob(r.cur, 0, blob, int32_t(sizeof blob), 0, &read), 0);
    EXPECT_EQ(std::string(blob, size_t(read)), digits);
    double real = 0;
    ASSERT_EQ(zvsqlGetFloat(r.cur, 0, &real), 0);
    // The double reader gives the nearest double, the same one that strtod gives for the digits.
    EXPECT_EQ(real, std::strtod(c.digits, nullptr));
    int64_t big = 0;
    int32_t integer = 0;
    int16_t small = 0;
    int8_t tiny = 0;
    EXPECT_EQ(zvsqlGetBigInt(r.cur, 0, &big), c.signedRange ? 0 : ZVSQL_CONVERSION) << digits;
    if (c.signedRange) EXPECT_EQ(std::to_string(big), digits);
    EXPECT_EQ(zvsqlGetInteger(r.cur, 0, &integer), ZVSQL_CONVERSION) << digits;
    EXPECT_EQ(zvsqlGetSmallInt(r.cur, 0, &small), ZVSQL_CONVERSION) << digits;
    EXPECT_EQ(zvsqlGetTinyInt(r.cur, 0, &tiny), ZVSQL_CONVERSION) << digits;
    unsigned char bit = 0;
    // Each nonzero value reads as bit 1.
    EXPECT_EQ(zvsqlGetBit(r.cur, 0, &bit), 0);
    EXPECT_EQ(bit, 1);
  }
}

TEST_F(EngineTablesTest, ATemporaryTableOfTheSameNameIsSQLitesOwn) {
  create("shadowed", {{"k", RL_TYPE_INTEGER, 4}, {"v", RL_TYPE_VARCHAR_FIXED, 3}});
  // A temp table with the engine table's name is found first by unqualified SQL. Writes to it are
  // not checked against the engine's 3-character field.
  exec("create temp table shadowed(k integer, v varchar(3))");
  exec("insert into shadowed(k, v) values(1, 'longer than three')");
  exec("insert into shadowed values(2, 'also longer')");
  exec("update shadowed set v = v || '!'");
  EXPECT_EQ(joined("select k, v from temp.shadowed order by k"), "1|longer than three!\n2|also longer!");
  // Named through its schema, the engine's table is checked still.
  EXPECT_EQ(run("insert into main.shadowed(k, v) values(3, 'abcd')"), ZVSQL_CONVERSION);
  exec("insert into main.shadowed values(4, 'abc')");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  EXPECT_EQ(shell("select k, v from shadowed"), "4|abc");
}

TEST_F(EngineTablesTest, EveryInsertDrawsTheIdentityFromItsSeedAndIncrement) {
  struct Table {
    const char* name;
    int seed, increment;
  } tables[] = {{"rising", -1000, 7}, {"falling", 100, -1}, {"falling_far", -5, -10}};
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    create(t.name, {{"n", RL_TYPE_BIGINT, 8}, {"v", RL_TYPE_INTEGER, 4}}, "n", t.seed, t.increment);
    std::string name = t.name;
    // Seven statements draw nine identities, for v from 1 to 9, through plain inserts, a null
    // identity, an insert from a select, and replace forms. Each statement's " T" is replaced with
    // the table's name.
    for (std::string sql : {"insert into T(v) values(1)", "insert into T(v) values(2), (3)",
                            "insert into T values(null, 4)", "insert into T(v) select 5 union all select 6",
                            "replace into T(v) values(7)", "insert or replace into T(v) values(8)",
                            "replace into T values(null, 9)"})
      exec(sql.replace(sql.find(" T"), 2, " " + name));
    ASSERT_EQ(zvsqlCommit(conn_), 0);
    // The engine's own writer goes on from there.
    {
      ZVSession s(2);
      s.Logon("SRV", "ADMIN", "TRUVE");
      ZVDatabase db(&s);
      db.Connect("testdb");
      ZVTable table(&db);
      table.Open(t.name, 0);
      // The engine's own writer adds v = 10 and must draw the next identity after the SQL inserts.
      ZVRecord r(&table);
      r.SetNew(1);
      r.SetFieldAsSigned("v", 10);
      r.Write();
    }
    std::string expected;
    // The identity for v is seed + increment × (v − 1). For rising, v = 10 gives -1000 + 63 =
    // -937; for falling_far, v = 3 gives -5 − 20 = -25.
    for (int v = 1; v <= 10; ++v)
      expected += (v > 1 ? "\n" : "") + std::to_string(v) + "|" + std::to_string(t.seed + t.increment * (v - 1));
    EXPECT_EQ(shell("select v, n from " + name + " order by v"), expected);
  }
}

TEST_F(ZvsqlTest, TablesMadeThroughSqlKeepTheirIdentitysSeedAndIncrement) {
  // As the workbench writes a table's script: the identity on the column, the key as a constraint.
  exec(
      "create table \"main\".\"seeded\" (\n\t\"id\" integer identity (100,5),\n\t\"v\" varchar(10), \n"
      "constraint sys_pk_seeded primary key (\"id\"))");
  // An identity on a column made through SQL, with a negative seed and a negative step.
  exec("create table falling(n int identity(-5, -10) not null, v integer)");
  for (const char* table : {"seeded", "falling"})
    for (std::string sql : {"insert into T(v) values(1)", "insert into T(v) values(2), (3)",
                            "insert into T values(null, 4)", "insert into T(v) select 5 union all select 6"})
      exec(sql.replace(sql.find(" T"), 2, std::string(" ") + table));
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // Six rows per table: the seeded table takes 100 up to 125 in steps of 5, and the falling one -5
  // down to -55 in steps of 10.
  EXPECT_EQ(shell("select group_concat(id) from (select id from seeded order by v)"), "100,105,110,115,120,125");
  EXPECT_EQ(shell("select group_concat(n) from (select n from falling order by v)"), "-5,-15,-25,-35,-45,-55");
  EXPECT_EQ(joined("select tbl, colid, seed, incr from admin.sysidentity where tbl in ('seeded', 'falling')"
                   " order by tbl"),
            "falling|0|-5|-10\nseeded|0|100|5");
  // What was kept follows a renamed table, goes with a dropped one, and with a create rolled back.
  exec("alter table seeded rename to seeded2");
  exec("insert into seeded2(v) values(7)");
  exec("drop table falling");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  exec("create table undone(id integer primary key identity(7, 7))");
  ASSERT_EQ(zvsqlAbort(conn_), 0);
  // Made again with a plain integer key, falling draws 1 and is listed with seed 1 and increment
  // 1. Only seeded2 remains in zv_identities.
  exec("create table falling(n integer primary key, v integer)");
  exec("insert into falling(v) values(1)");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  EXPECT_EQ(shell("select max(id) from seeded2; select n from falling; select tbl, seed, increment from zv_identities"),
            "130\n1\nseeded2|100|5");
  EXPECT_EQ(joined("select tbl, seed, incr from admin.sysidentity where tbl in ('seeded2', 'falling') order by tbl"),
            "falling|1|1\nseeded2|100|5");
  // An identity the library cannot keep is refused, and nothing is made.
  expectRefused({"alter table seeded2 rename column id to ident", "alter table seeded2 rename id to ident",
                 "create table bad(id integer identity(1, 0))", "create table bad(id integer identity(x, 1))",
                 "create table bad(a integer identity(1, 2), b integer identity(1, 2))",
                 "create table temp.bad(id integer identity(3, 3))"});
  exec("alter table seeded2 rename column v to w");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  EXPECT_EQ(shell("select count(*) from sqlite_schema where name = 'bad'; select group_concat(name) from"
                  " pragma_table_info('seeded2')"),
            "0\nid,w");
}

// The tables the library keeps for itself (identities of tables made through
// SQL, stored routines) are the library's alone: statements read them, but
// whoever writes through SQL would change what later rows get silently.
TEST_F(ZvsqlTest, TheLibrarysOwnTablesAreWrittenByTheLibraryOnly) {
  // One table with an identity and one stored procedure give zv_identities and zv_routines one row
  // each, for the before-and-after comparison.
  exec("create table idt(id integer primary key identity(100, 10), v text)");
  exec("create procedure p1 (IN a integer) RESULT (total integer) BEGIN select 1; END");
  exec("insert into idt(v) values('a'), ('b')");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  const std::string kept =
      "select tbl || '|' || seed || '|' || increment from zv_identities; select name from zv_routines";
  const std::string before = shell(kept);
  ASSERT_EQ(before, "idt|100|10\np1");
  const std::vector<std::string> refused = {
      "update zv_identities set seed = 5, increment = 1 where tbl = 'idt'",
      "delete from zv_identities",
      "insert into zv_identities values('other', 'id', 1, 1)",
      "replace into \"ZV_IDENTITIES\" values('idt', 'id', 5, 1)",
      "insert into main.zv_identities select 'x' || tbl, field, seed, increment from zv_identities",
      "drop table zv_identities",
      "alter table zv_identities rename to kept",
      "alter table zv_identities add column extra",
      "create index peek on zv_identities(seed)",
      "create trigger t1 after insert on zv_identities begin select 1; end",
      "create trigger t2 after insert on idt begin update zv_identities set seed = 5; end",
      // SQLite takes a string for a table's name too; the trigger would run on any connection, without a check
      "create trigger t3 after insert on idt begin delete from 'zv_identities'; end",
      "create trigger t4 after insert on idt begin delete from 'RL_fields'; end",
      "alter table idt rename to zv_identities",
      "update zv_routines set definition = 'x'",
      "delete from zv_routines",
      "drop table zv_routines",
      "alter table zv_routines rename to kept",
      // the library writes an added key into the table's definition itself, past the authorizer
      "alter table zv_identities add constraint fk_kept foreign key (tbl) references idt(v)",
      "alter table rl_tables add foreign key (name) references idt(v)",
  };
  // Every write, schema change, index, trigger or foreign key on the library's tables is refused,
  // including ones reached through a trigger on a user table.
  expectRefused(refused);
  exec("insert into idt(v) values('c')");
  EXPECT_EQ(joined("select count(*) from zv_identities where tbl = 'idt'"), "1");  // reading them is allowed
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  EXPECT_EQ(shell(kept), before);
  // The identity goes on from where its stored row left it: 100, 110 and then 120 for the insert
  // made after the refusals.
  EXPECT_EQ(shell("select group_concat(id) from (select id from idt order by v)"), "100,110,120");
  EXPECT_EQ(shell("select name from sqlite_master where name in ('kept', 'peek', 't1', 't2', 't3', 't4') or"
                  " (name in ('zv_identities', 'rl_tables') and sql like '%references%')"),
            "");
  // The library's own upkeep of them goes on: a renamed table's identity follows it, a dropped one's goes.
  exec("alter table idt rename to idt2");
  exec("insert into idt2(v) values('d')");
  exec("create table gone(id integer identity(3, 3))");
  exec("drop table gone");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  EXPECT_EQ(shell(kept), "idt2|100|10\np1");
  EXPECT_EQ(shell("select max(id) from idt2"), "130");
}

// The administrator's kill ends a connection's open cursor too: the kill
// rolled back what its rows may show, so no further row is read.
TEST_F(ZvsqlTest, AKilledLogonsOpenCursorReadsNoFurtherRow) {
  exec("create table tt(a integer, b varchar(20))");
  exec("insert into tt values(1, 'one'), (2, 'two'), (3, 'three')");
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // An uncommitted row is added first, so the kill's rollback can be checked.
  exec("insert into tt values(777, 'uncommitted')");
  ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
  ZVSQL_CURSOR cur = nullptr;
  ASSERT_EQ(zvsqlPrepare(cmd, "select a, b from tt order by a"), 0);
  ASSERT_EQ(zvsqlExecute(cmd, &cur), 0);
  // The first row was already read by the execute, so this call stays on it.
  ASSERT_EQ(zvsqlNext(cur), 0);  // the first row, read with the execute
  ZVSession admin(2);
  admin.Logon("SRV", "ADMIN", "TRUVE");
  // The administrator's session ends the library connection's log-on, named by the owner number it
  // reports.
  ASSERT_EQ(zvklusr(int16_t(zvsqlGetOwner(conn_)), "ADMIN"), 0);
  // The next fetch reports the kill, and every fetch after that reports the end of the rows.
  EXPECT_EQ(zvsqlNext(cur), RL_MON_KILLED);
  EXPECT_EQ(zvsqlNext(cur), ZVSQL_END_OF_ROWS);
  zvsqlFreeCommand(cmd);
  // The kill rolled back the uncommitted row.
  EXPECT_EQ(shell("select count(*) from tt where a = 777"), "0");
}

// An empty value is the same empty value through a lone ? and through a
// numbered parameter checked inside the statement: never a null.
TEST_F(ZvsqlTest, AnEmptyValueIsEmptyWhicheverWayItIsBound) {
  ZVSession s(2);
  s.Logon("SRV", "ADMIN", "TRUVE");
  ZVDatabase db(&s);
  db.Connect("testdb");
  // An engine table with a 5-byte varchar, made in this session.
  ZVTable t(&db);
  t.AddField("k", RL_TYPE_INTEGER, 4);
  t.AddField("v5", RL_TYPE_VARCHAR_FIXED, 5);
  t.Create("e", 2);
  int k = 0;
  for (const char* sql : {"insert into e(k, v5) values(?, ?)", "insert into e(k, v5) values(?1, ?2)"}) {
    ZVSQL_CMD cmd = zvsqlNewCommand(conn_);
    ASSERT_EQ(zvsqlPrepare(cmd, sql), 0) << zvsqlGetErrorMessage(conn_);
    ASSERT_EQ(zvsqlSetIntegerParameter(cmd, 0, ++k), 0);
    // A zero-length value is bound both through a lone "?" and through "?2", and the execute is
    // given a null cursor pointer.
    ASSERT_EQ(zvsqlSetParameter(cmd, 1, "", 0), 0);
    ASSERT_EQ(zvsqlExecute(cmd, nullptr), 0) << sql << ": " << zvsqlGetErrorMessage(conn_);
    zvsqlFreeCommand(cmd);
  }
  ASSERT_EQ(zvsqlCommit(conn_), 0);
  // Both rows hold an empty text, '', not null.
  EXPECT_EQ(shell("select k || ':' || quote(v5) from e order by k"), "1:''\n2:''");
}
