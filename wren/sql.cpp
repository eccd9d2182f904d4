// "getRecordsUsingSQL": one statement with text parameters through the SQL
// client library, on a connection of its own logged on as the caller. Any
// statement runs, and what it writes is committed before it is answered.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "wren.h"
#include "yxenv.h"
#include "zvsqlapi.h"

namespace wren {
namespace {

constexpr const char* kSqlService = "6597@localhost:";

// The connection, command and cursor of one call, released on every path.
struct SqlCall {
  ZVSQL_CONN connection = zvsqlNewConnection();
  ZVSQL_CMD command = connection != nullptr ? zvsqlNewCommand(connection) : nullptr;
  ZVSQL_CURSOR cursor = nullptr;
  ~SqlCall() {
    zvsqlFreeCursor(cursor);
    if (command != nullptr) zvsqlFreeCommand(command);
    if (connection != nullptr) {
      zvsqlDisconnect(connection);
      zvsqlFreeConnection(connection);
    }
  }
};

// A value the SQL client could not read (out of its reader's range, say),
// or of a kind this call does not read: the call fails rather than answer a
// made-up value or a remark in its place. `reason` is empty when the SQL
// client's own message says why.
struct ReadFailure {
  std::string reason;
};

void checkRead(int code) {
  if (code != 0 && code != ZVSQL_NULL_VALUE) throw ReadFailure{};
}

// A text column read into a buffer of the current value's size (its bytes
// and a NUL, as the library gives a text's length), whole: a NUL inside it
// (SQL can make one) is answered as JSON's \u0000, never cut there.
template <class Reader>
json readTextColumn(ZVSQL_CURSOR cursor, int column, Reader reader) {
  int32_t size = zvsqlGetColumnLength(cursor, column);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 1) + 1, 0);
  checkRead(reader(cursor, column, buffer.data(), static_cast<int32_t>(buffer.size())));
  return std::string(buffer.data(), size > 1 ? static_cast<size_t>(size - 1) : 0);
}

// A decimal column's value that is no number, as the text it is, whole: its
// bytes read piece by piece (the column's length is a number's, not this
// text's), a NUL kept.
json nonNumberText(ZVSQL_CURSOR cursor, int column) {
  std::string text;
  char piece[4096];
  for (;;) {
    int32_t read = 0;
    checkRead(zvsqlGetBlob(cursor, column, piece, static_cast<int32_t>(sizeof piece), int64_t(text.size()), &read));
    text.append(piece, static_cast<size_t>(read > 0 ? read : 0));
    if (read < static_cast<int32_t>(sizeof piece)) return text;
  }
}

// A NUMERIC or MONEY value in its column's scale, in plain digits (never
// an exponent: 0.0000000001, not 1e-10): the integer part whole and signed
// (never squeezed into 16 bits, so -0.5 keeps its sign), the fraction with
// the column's scale, money's four places where it declares none, and only
// the digits it has where a NUMERIC declares none (12.5, 12345). A value
// that is not a number comes back as the text it is.
json decimalValue(ZVSQL_CURSOR cursor, int column, int type) {
  // Room for every number the library gives (a MONEY column's length is its record's size).
  int32_t length = zvsqlGetColumnLength(cursor, column);
  std::vector<char> buffer(std::max<size_t>(static_cast<size_t>(length > 0 ? length : 0), 512) + 1, 0);
  if (zvsqlGetNumericAsString(cursor, column, buffer.data(), static_cast<int32_t>(buffer.size())) != 0)
    return nonNumberText(cursor, column);
  std::string text(buffer.data());
  // An engine unsigned 64-bit field is a whole number, given as the digits
  // of the number, as the other 8-byte integers are.
  if (zvsqlIsColumnUnsignedBigInt(cursor, column) == 1 || !appkit::isDecimalText(text)) return text;
  const int scale = zvsqlGetColumnScale(cursor, column);
  return appkit::plainDecimal(text, scale > 0 ? scale : type == ZVSQL_TYPE_MONEY ? kRlMoneyDecimals : 0);
}

// Dates and times as their ISO 8601 texts read: every part at its full
// width (2024-01-02, 03:04:05), and the milliseconds the types keep where
// there are any (03:04:05.123), so a value reads back as it was stored.
std::string dateText(int year, unsigned month, unsigned day) {
  char text[24];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, month, day);
  return text;
}

std::string timeText(unsigned hour, unsigned minute, unsigned second, unsigned millisecond) {
  char text[24];
  if (millisecond != 0)
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", hour, minute, second, millisecond);
  else
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", hour, minute, second);
  return text;
}

json columnValue(ZVSQL_CURSOR cursor, int column, int type) {
  if (zvsqlIsColumnNull(cursor, column)) return nullptr;
  switch (type) {
    case ZVSQL_TYPE_CHAR:
    case ZVSQL_TYPE_VARCHAR:
      return readTextColumn(cursor, column, zvsqlGetChar);
    case ZVSQL_TYPE_NCHAR:
    case ZVSQL_TYPE_NVARCHAR:
    case ZVSQL_TYPE_NCHAR_CS:
    case ZVSQL_TYPE_NVARCHAR_CS:
      return readTextColumn(cursor, column, zvsqlGetNChar);
    case ZVSQL_TYPE_NUMERIC:
    case ZVSQL_TYPE_MONEY:
      return decimalValue(cursor, column, type);
    case ZVSQL_TYPE_SMALLINT: {
      int16_t v = 0;
      checkRead(zvsqlGetSmallInt(cursor, column, &v));
      return v;
    }
    case ZVSQL_TYPE_INTEGER: {
      int32_t v = 0;
      checkRead(zvsqlGetInteger(cursor, column, &v));
      return v;
    }
    case ZVSQL_TYPE_REAL: {
      float v = 0;
      checkRead(zvsqlGetReal(cursor, column, &v));
      return v;
    }
    case ZVSQL_TYPE_FLOAT: {
      double v = 0;
      checkRead(zvsqlGetFloat(cursor, column, &v));
      return v;
    }
    case ZVSQL_TYPE_TINYINT: {
      int8_t v = 0;
      checkRead(zvsqlGetTinyInt(cursor, column, &v));
      return v;
    }
    case ZVSQL_TYPE_BIT: {
      unsigned char v = 0;
      checkRead(zvsqlGetBit(cursor, column, &v));
      return v != 0;
    }
    case ZVSQL_TYPE_BIGINT: {
      int64_t v = 0;
      checkRead(zvsqlGetBigInt(cursor, column, &v));
      return v;
    }
    case ZVSQL_TYPE_DATE: {
      zvsqlDate d{};
      checkRead(zvsqlGetDate(cursor, column, &d));
      return dateText(d.year, d.month, d.day) + "Z";
    }
    case ZVSQL_TYPE_TIME: {
      zvsqlTime t{};
      checkRead(zvsqlGetTime(cursor, column, &t));
      return timeText(t.hour, t.minute, t.second, t.millisecond) + "Z";
    }
    case ZVSQL_TYPE_TIMESTAMP: {
      zvsqlTimeStamp s{};
      checkRead(zvsqlGetTimeStamp(cursor, column, &s));
      return dateText(s.year, s.month, s.day) + "T" + timeText(s.hour, s.minute, s.second, s.millisecond) + "Z";
    }
    case ZVSQL_TYPE_BINARY:
      throw ReadFailure{"binary is currently unsupported."};
    case ZVSQL_TYPE_LVC:
      throw ReadFailure{"LVC is currently unsupported."};
    case ZVSQL_TYPE_LVB:
      throw ReadFailure{"LVB is currently unsupported."};
    case ZVSQL_TYPE_BLOB:
      throw ReadFailure{"BLOB is currently unsupported."};
    case ZVSQL_TYPE_CLOB:
      throw ReadFailure{"CLOB is currently unsupported."};
    case ZVSQL_TYPE_NLVC:
      throw ReadFailure{"NLVC is currently unsupported."};
    case ZVSQL_TYPE_NCLOB:
      throw ReadFailure{"NCLOB is currently unsupported."};
    case ZVSQL_TYPE_VARBINARY:
      throw ReadFailure{"VARBINARY is currently unsupported."};
    default:
      std::printf("Unsupported data type: %d\n", type);
      return nullptr;  // keeps the later values under their names
  }
}

// Seconds a statement may run, from its execute to its last row; the
// server's maximum, which WREN_SQL_TIMEOUT_SECONDS lowers for tests.
int statementSeconds() {
  static const int limit = int(yx::environmentSetting("WREN_SQL_TIMEOUT_SECONDS"));
  return limit;
}

// The whole statement's deadline, handed to the SQL client as what is left
// of it before each step, so no step can reach past it.
class Deadline {
 public:
  Deadline() : end_(std::chrono::steady_clock::now() + std::chrono::seconds(statementSeconds())) {}
  // False when the time is up; otherwise the command is bounded by what is left.
  bool bound(ZVSQL_CMD command) const {
    auto left = std::chrono::ceil<std::chrono::seconds>(end_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    zvsqlSetTimeout(command, static_cast<int>(left));
    return true;
  }
  // After a failed step: whether it failed for want of time.
  bool passed(ZVSQL_CONN connection) const {
    return zvsqlGetError(connection) == ZVSQL_TIMED_OUT || std::chrono::steady_clock::now() >= end_;
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

std::string deadlineMessage() {
  return "The statement ran past the server's limit of " + std::to_string(statementSeconds()) + " seconds.";
}

// Whether the caller's connection is gone, asked at most every kGoneCheckMs
// between rows: a result nobody can receive is not read on.
class GoneCheck {
 public:
  explicit GoneCheck(const Client& client) : client_(client) {}
  bool now() {
    auto at = std::chrono::steady_clock::now();
    if (at - last_ < std::chrono::milliseconds(kGoneCheckMs)) return false;
    last_ = at;
    return client_.gone();
  }

 private:
  static constexpr int kGoneCheckMs = 100;
  const Client& client_;
  std::chrono::steady_clock::time_point last_{};
};

// The SQL client asks this while a statement runs, on the statement's
// thread: the caller's connection, polled. A statement whose client has
// gone is interrupted, even before its first row.
int clientGone(void* client) { return static_cast<const Client*>(client)->gone() ? 1 : 0; }

void traceGone() {
  std::printf("getRecordsUsingSQL: the client has gone; its statement is stopped\n");
  std::fflush(stdout);
}

// A step's failure with the SQL client's reason, so that the caller reads
// what went wrong, not only which step it was.
std::string stepFailure(const char* step, ZVSQL_CONN connection) {
  std::string message = std::string(step) + " error";
  const char* reason = zvsqlGetErrorMessage(connection);
  if (reason != nullptr && *reason != 0) message += std::string(": ") + reason;
  return message;
}

// Reads every row into the reply's rows; false with the reply's error set
// when a fetch fails, the deadline passes, the client goes or the rows
// outgrow their bound.
bool readAllRows(Call& call, SqlCall& sql, const Deadline& deadline, const std::vector<int>& types,
                 RowsText& rows) {
  GoneCheck gone(call.client);
  while (true) {
    if (!deadline.bound(sql.command)) {
      setError(call.reply, -1, deadlineMessage());
      return false;
    }
    int code = zvsqlNext(sql.cursor);
    if (code == ZVSQL_END_OF_ROWS) return true;
    if (code != 0) {
      if (call.client.gone()) traceGone();
      setError(call.reply, -1,
               deadline.passed(sql.connection) ? deadlineMessage() : stepFailure("zvsqlNext", sql.connection));
      return false;
    }
    json row = json::array();
    for (size_t c = 0; c < types.size(); ++c) {
      try {
        row.push_back(columnValue(sql.cursor, static_cast<int>(c), types[c]));
      } catch (const ReadFailure& failure) {
        // Named as the reply's fieldNames would name it, never by a position to count.
        const char* name = zvsqlGetColumnName(sql.cursor, static_cast<int>(c));
        setError(call.reply, -1,
                 "Column " + (name && *name ? std::string(name) : std::to_string(c + 1)) + " cannot be read: " +
                     (failure.reason.empty() ? zvsqlGetErrorMessage(sql.connection) : failure.reason));
        return false;
      }
    }
    if (!rows.append(row)) {
      setError(call.reply, -1, rowsRefusedMessage(rows));
      return false;
    }
    if (gone.now()) {
      traceGone();
      setError(call.reply, -1, "The client has gone.");
      return false;
    }
  }
}

// The compact text each value of "sqlParams" was sent as, read again from
// the request's frame: a number keeps its digits (1.50, -0, 1e2, past a
// double's precision) and an object its repeated names, as insertRecords
// keeps them.
class SentParams {
 public:
  explicit SentParams(const std::string& frame) : tree_(zvJsonFromStringAsSent(frame.data(), frame.size())) {
    json_object* params = nullptr;
    if (json_object_object_get_ex(tree_.get(), "params", &params)) json_object_object_get_ex(params, "sqlParams", &values_);
  }
  // Empty when the frame could not be read again (past that reader's bounds
  // on values and depth): the value is then refused, never bound re-written.
  std::optional<std::string> text(size_t index) const {
    json_object* sent = zvJsonArrayGetIdx(values_, int(index));
    if (!sent) return std::nullopt;
    return std::string(json_object_to_json_string_ext(sent, JSON_C_TO_STRING_PLAIN));
  }

 private:
  zvJsonPtr tree_;
  json_object* values_ = nullptr;
};

// Binds "sqlParams" in order; false with the reply's error set when their
// count is not the statement's: a value beyond its parameters would be
// dropped, and a writing statement with a parameter left unbound would wait
// for it and never run, though answered as done.
bool bindParameters(Call& call, SqlCall& sql) {
  int count = 0;
  auto params = call.params.find("sqlParams");
  if (params != call.params.end() && !params->is_array()) {
    setError(call.reply, -1, "sqlParams must be a list of values, one for each parameter of the statement");
    return false;
  }
  if (params != call.params.end()) {
    std::optional<SentParams> sent;  // read from the frame for the first value that is no text
    for (const json& value : *params) {
      // A null binds SQL's NULL, as a null stores no value on every entry
      // point; a string its text; any other value the text it was sent as.
      std::optional<std::string> text;
      if (value.is_string()) {
        text = checkedText("sqlParams", value.get<std::string>());
      } else if (!value.is_null()) {
        if (!sent) sent.emplace(call.frame);
        if (!(text = sent->text(size_t(count)))) {
          setError(call.reply, -1, "sqlParams: value " + std::to_string(count + 1) +
                                       " cannot be read as it was sent (the request holds too many values or is "
                                       "nested too deep for that): nothing was run");
          return false;
        }
      }
      if (zvsqlSetParameterAsString(sql.command, count, text ? text->c_str() : nullptr) != 0) {
        setError(call.reply, -1, "sqlParams holds more values than the statement has parameters: " +
                                     std::string(zvsqlGetErrorMessage(sql.connection)));
        return false;
      }
      ++count;
    }
  }
  // A parameter past the last value given takes a binding only when the
  // statement has it; the call then ends here, so the binding is never used.
  if (zvsqlSetParameterAsString(sql.command, count, nullptr) == 0) {
    setError(call.reply, -1,
             "sqlParams holds " + std::to_string(count) + " values: the statement has more parameters than that");
    return false;
  }
  return true;
}

}  // namespace

void getRecordsUsingSQL(Call& call) {
  traceMethod("getRecordsUsingSQL");
  std::string user = call.entry->session->GetUserLogonName();
  std::string connectText = kSqlService + call.database;
  SqlCall sql;
  if (sql.command == nullptr ||
      zvsqlConnect(sql.connection, connectText.c_str(), user.c_str(), call.entry->password.c_str()) != 0) {
    setError(call.reply, -1,
             std::string("Not able to connect to the SQL service: ") +
                 (sql.connection != nullptr ? zvsqlGetErrorMessage(sql.connection) : "no connection"));
    return;
  }
  zvsqlSetInterruptCheck(sql.connection, clientGone, &call.client);
  std::string statement = readRequiredText(call.params, "sql");
  if (zvsqlPrepare(sql.command, statement.c_str()) != 0) {
    // A statement the SQL service refuses (a syntax error, a write of a
    // database only administrators write, a reserved name) says why.
    setError(call.reply, -1, stepFailure("zvsqlPrepare", sql.connection));
    return;
  }
  if (!bindParameters(call, sql)) return;
  Deadline deadline;
  deadline.bound(sql.command);
  if (zvsqlExecute(sql.command, &sql.cursor) != 0) {
    if (call.client.gone()) traceGone();
    setError(call.reply, -1,
             deadline.passed(sql.connection) ? deadlineMessage() : stepFailure("zvsqlExecute", sql.connection));
    return;
  }
  int columns = zvsqlGetColumnCount(sql.cursor);
  std::vector<int> types;
  json names = json::array(), typeNames = json::array();
  for (int c = 0; c < columns; ++c) {
    types.push_back(zvsqlGetColumnType(sql.cursor, c));
    const char* name = zvsqlGetColumnName(sql.cursor, c);
    names.push_back(name != nullptr ? name : "");
    typeNames.push_back(sqlTypeName(types.back()));
  }
  RowsText rows(call.replyLease);
  bool complete = readAllRows(call, sql, deadline, types, rows);
  std::fflush(stdout);
  // Nothing is committed unless the whole result is answered: the end of
  // the connection rolls an unanswered statement back.
  if (!complete) return;
  // The statement's work is the caller's as soon as it is answered: without
  // this commit the end of the connection would roll it back.
  if (zvsqlCommit(sql.connection) != 0) {
    setError(call.reply, -1, stepFailure("zvsqlCommit", sql.connection));
    return;
  }
  json& result = call.result();
  result["dataFormat"] = "arrays";
  result["fieldNames"] = std::move(names);
  result["fieldTypes"] = std::move(typeNames);
  call.dataText = rows.take();
}

}  // namespace wren
