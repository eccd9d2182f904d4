// Cursors, result metadata, the typed readers and zvsqlConvert.
#include "zv_objects.h"

#include <strings.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

using namespace zvsql;

namespace zvsql {

// Type code of a declared column type; 0 when it names none (the value's
// storage class decides). *scale: the declared scale.
int16_t typeOfDeclared(const char* declared, int* scale) {
  *scale = 0;
  // With no declared type, 0 tells the caller that the value's storage class decides.
  if (!declared || !*declared) return 0;
  std::string d;
  for (const char* p = declared; *p; ++p) d += char(toupper(static_cast<unsigned char>(*p)));
  size_t paren = d.find('(');
  if (paren != std::string::npos) {
    size_t comma = d.find(',', paren);
    // The scale is read after the comma: "NUMERIC(10,2)" gives 2 and "DECIMAL (10, 2)" also gives
    // 2, since atoi skips spaces. "CHAR(20)" has no comma and leaves 0.
    if (comma != std::string::npos) *scale = atoi(d.c_str() + comma + 1);
  }
  // The name is taken up to the '(' (the whole text when there is none), with trailing spaces
  // dropped: "DECIMAL (10, 2)" becomes "DECIMAL".
  std::string base = d.substr(0, paren);
  while (!base.empty() && isspace(static_cast<unsigned char>(base.back()))) base.pop_back();
  struct Map {
    const char* name;
    int16_t code;
  };
  static const Map kMap[] = {
      {"CHAR", 1},
      {"CHARACTER", 1},
      {"NCHAR", 1},
      {"NUMERIC", 2},
      {"DECIMAL", 2},
      {"SMALLINT", 3},
      {"INT", 4},
      {"INTEGER", 4},
      {"MEDIUMINT", 4},
      {"REAL", 6},
      {"DOUBLE", 6},
      {"DOUBLE PRECISION", 6},
      {"FLOAT", 6},
      {"DATE", 7},
      {"MONEY", 8},
      {"TIME", 9},
      {"TIMESTAMP", 10},
      {"DATETIME", 10},
      {"TINYINT", 11},
      {"BINARY", 12},
      {"BIT", 13},
      {"BOOLEAN", 13},
      {"TEXT", 21},  // the engine's own text columns (JSON and its other text types): read as varchar
      {"LVARCHAR", 14},
      {"LVARBINARY", 15},
      {"BLOB", 15},
      {"BIGINT", 16},
      {"INT8", 16},
      {"VARCHAR", 21},
      {"NVARCHAR", 21},
      {"NATIONAL VARCHAR", 21},
      {"CLOB", 23},
      {"VARBINARY", 26},
  };
  // Only an exact, whole-name match counts: "INT UNSIGNED" or "UNSIGNED BIG INT" give 0.
  for (const Map& m : kMap)
    if (base == m.name) return m.code;
  return 0;
}

}  // namespace zvsql

namespace {

// The value of an unsigned 64-bit field's cell, which the engine keeps as
// its bit pattern (past the signed range it reads negative); false for any
// other column or value.
bool unsignedWholeOf(const Cursor& cur, sqlite3_stmt* s, int column, uint64_t* value) {
  size_t at = size_t(column);
  // The flag vector may be shorter than the column count; a column past its end counts as not
  // unsigned. Only integer storage is reinterpreted.
  if (at >= cur.unsignedWhole.size() || !cur.unsignedWhole[at] || sqlite3_column_type(s, column) != SQLITE_INTEGER)
    return false;
  *value = uint64_t(sqlite3_column_int64(s, column));
  return true;
}

bool unsignedWholeText(const Cursor& cur, sqlite3_stmt* s, int column, std::string* text) {
  uint64_t value = 0;
  if (!unsignedWholeOf(cur, s, column, &value)) return false;
  *text = std::to_string(value);
  return true;
}

bool isLongOrBinary(int16_t t) { return zvsqlIsBinaryType(t) || zvsqlIsLongType(t); }

// A cursor, locked, positioned on a row, with the column in range; or the
// failure code (also on the connection).
class CellAccess {
 public:
  // locked_ is declared before cur_, so it is built first and the connection's lock is held before
  // cur_ is read. The lock lasts as long as the CellAccess.
  CellAccess(ZVSQL_CURSOR h, int column) : locked_(h), cur_(locked_.get()) {
    if (!cur_) {
      code_ = ZVSQL_BAD_HANDLE;
      return;
    }
    conn_ = cur_->command->conn.get();  // the cursor's command keeps it
    Connection& c = *conn_;
    if (column < 0 || column >= cur_->columns)
      code_ = c.fail(ZVSQL_BAD_COLUMN, "Column " + std::to_string(column) + " is out of range (the result has " +
                                           std::to_string(cur_->columns) + ")");
    else if (cur_->state != CursorState::OnRow || cur_->command->current != cur_ || !cur_->command->stmt)
      code_ = c.fail(ZVSQL_NO_ROW, "The cursor is not on a row");
    else
      column_ = column;
  }
  int code() const { return code_; }
  sqlite3_stmt* stmt() const { return cur_->command->stmt; }
  int column() const { return column_; }
  int16_t type() const { return cur_->types[size_t(column_)]; }
  int scale() const { return cur_->scales[size_t(column_)]; }
  // The current value, read through sqlite3_value calls: one column call a
  // cell instead of one per question asked of it. (Its value calls are
  // safe here: the connection's lock is held and SQLite's own mutex is off.)
  sqlite3_value* value() const { return sqlite3_column_value(stmt(), column_); }
  bool isNull() const { return sqlite3_value_type(value()) == SQLITE_NULL; }
  bool unsignedWhole(uint64_t* value) const { return unsignedWholeOf(*cur_, stmt(), column_, value); }
  bool unsignedWholeText(std::string* text) const { return ::unsignedWholeText(*cur_, stmt(), column_, text); }
  // conn_ is null when the handle was refused, so fail is for use once code() is 0.
  int fail(int code, const std::string& text) { return conn_->fail(code, text); }
  int nullValue() { return fail(ZVSQL_NULL_VALUE, "Column " + std::to_string(column_) + " is null"); }

 private:
  LockedCursor locked_;
  Cursor* cur_;
  Connection* conn_ = nullptr;
  int code_ = ZVSQL_OK;
  int column_ = -1;
};

// Copies text into buffer: at most size - 1 bytes, cut on a character
// boundary, always terminated.
void copyText(char* buffer, int32_t size, const char* text, size_t length) {
  // The cut backs over UTF-8 continuation bytes (10xxxxxx), so no character is split. For example,
  // "é" (C3 A9) into a buffer of size 2 gives n = 1; text[1] is a continuation byte, so n = 0 and
  // the result is "". The caller guarantees size >= 1.
  size_t n = std::min(length, size_t(size - 1));
  if (n < length)
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The value as a 64-bit integer: integers, whole reals, integer texts.
bool integerOf(sqlite3_stmt* s, int col, int64_t* out) {
  // Reads the value as a 64-bit integer according to its storage class.
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      *out = sqlite3_column_int64(s, col);
      return true;
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(s, col);
      // The ±9.2e18 bound lies inside int64's ±9.22e18, so the cast below is defined for every
      // value that passes. 1e19 or 2.5 are refused.
      if (d != std::floor(d) || d < -9.2e18 || d > 9.2e18) return false;
      *out = int64_t(d);
      return true;
    }
    default: {
      std::string t = trimmed(reinterpret_cast<const char*>(sqlite3_column_text(s, col)));
      if (t.empty()) return false;
      char* end = nullptr;
      errno = 0;
      // Base 10 only. Trailing text ("12.0", "12abc") or an overflow (ERANGE) refuses. Null and
      // blob values come here too, and an empty text refuses.
      long long v = strtoll(t.c_str(), &end, 10);
      if (errno || *end) return false;
      *out = v;
      return true;
    }
  }
}

bool doubleOf(sqlite3_stmt* s, int col, double* out) {
  int t = sqlite3_column_type(s, col);
  if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) {
    *out = sqlite3_column_double(s, col);
    return true;
  }
  std::string text = trimmed(reinterpret_cast<const char*>(sqlite3_column_text(s, col)));
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *out = strtod(text.c_str(), &end);
  // strtod reads "inf" and "nan", which isfinite then refuses; an out-of-range text sets errno and
  // is refused too.
  return !errno && !*end && std::isfinite(*out);
}

// zeroOrNot: only whether the value is 0 matters (a bit), not its width.
template <class T>
int readInteger(ZVSQL_CURSOR h, int column, T* out, int64_t low, int64_t high, const char* what,
                bool zeroOrNot = false) {
  CellAccess a(h, column);
  if (a.code()) return a.code();
  if (!out) return a.fail(ZVSQL_BAD_ARGUMENT, "No place for the value");
  sqlite3_value* value = a.value();
  int storage = sqlite3_value_type(value);
  if (storage == SQLITE_NULL) return a.nullValue();
  int64_t v;
  uint64_t whole = 0;
  // An unsigned field above INT64_MAX would otherwise come back negative (2^63 reads as
  // INT64_MIN). A bit reader asks only whether the value is zero, so it skips this check.
  if (!zeroOrNot && a.unsignedWhole(&whole) && whole > uint64_t(INT64_MAX))
    return a.fail(ZVSQL_CONVERSION, "The value of column " + std::to_string(column) + " is not " + what);
  // Integer storage is read straight off the value. Reals and texts go through integerOf, which
  // reads the column again.
  if (storage == SQLITE_INTEGER)
    v = sqlite3_value_int64(value);  // the common case, read once
  else if (!integerOf(a.stmt(), column, &v))
    return a.fail(ZVSQL_CONVERSION, "The value of column " + std::to_string(column) + " is not " + what);
  // The caller's range gives the width: 40000 fails a 16-bit read but passes a 32-bit one.
  if (v < low || v > high)
    return a.fail(ZVSQL_CONVERSION, "The value of column " + std::to_string(column) + " is not " + what);
  *out = T(v);
  return ZVSQL_OK;
}

// Date and time texts: ISO "YYYY-MM-DD[ HH:MM[:SS[.mmm]]]" (also with 'T'),
// "MM/DD/YYYY[ ...]", or a time alone "HH:MM[:SS[.mmm]]".
struct DateTimeParts {
  // Fields not found in the text stay 0, so a time-only text has a zero date and a date-only text
  // reads as midnight.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  bool hasDate = false, hasTime = false;
};

bool parseTime(const char* p, DateTimeParts* d) {
  int h, mi, s = 0, n = 0;
  // %2d reads one or two digits, so "9:05" is accepted as well as "09:05". Seconds and a fraction
  // are optional.
  if (sscanf(p, "%2d:%2d%n", &h, &mi, &n) < 2) return false;
  p += n;
  if (*p == ':') {
    if (sscanf(p + 1, "%2d%n", &s, &n) < 1) return false;
    p += 1 + n;
    if (*p == '.') {
      ++p;
      int ms = 0, digits = 0;
      while (isdigit(static_cast<unsigned char>(*p))) {
        // Only the first three fraction digits are kept and the rest are skipped; the value is
        // then padded to milliseconds: ".5" gives 500, ".12345" gives 123.
        if (digits < 3) ms = ms * 10 + (*p - '0'), ++digits;
        ++p;
      }
      while (digits && digits < 3) ms *= 10, ++digits;
      d->ms = ms;
    }
  }
  while (*p == ' ') ++p;
  // After spaces, only the end of the text or a zone marker may follow. The zone is accepted but
  // not applied.
  if (*p && *p != 'Z' && *p != '+' && *p != '-') return false;
  // The limits are checked once the whole text is read: 24:00 and a second of 60 are refused.
  if (h > 23 || mi > 59 || s > 59) return false;
  d->hour = h, d->minute = mi, d->second = s, d->hasTime = true;
  return true;
}

bool parseDateTime(const char* text, DateTimeParts* d) {
  std::string t = trimmed(text);
  const char* p = t.c_str();
  int a, b, c, n = 0;
  // At least eight characters must be read, which refuses short forms such as "1-2-3". A text that
  // is neither an ISO nor an MM/DD/YYYY date is tried as a time alone.
  if (sscanf(p, "%4d-%2d-%2d%n", &a, &b, &c, &n) == 3 && n >= 8) {
    d->year = a, d->month = b, d->day = c;
  } else if (sscanf(p, "%2d/%2d/%4d%n", &b, &c, &a, &n) == 3 && n >= 8) {
    d->year = a, d->month = b, d->day = c;
  } else {
    return parseTime(p, d);
  }
  // February allows 29 here; the leap test below refuses it in other years. 2023-02-29 and
  // 1900-02-29 are refused, while 2000-02-29 and 2024-02-29 are accepted.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d->month < 1 || d->month > 12 || d->day < 1 || d->day > kDays[d->month - 1]) return false;
  bool leap = (d->year % 4 == 0 && d->year % 100 != 0) || d->year % 400 == 0;
  if (d->month == 2 && d->day == 29 && !leap) return false;
  d->hasDate = true;
  p += n;
  if (!*p) return true;
  if (*p != ' ' && *p != 'T') return false;
  while (*p == ' ' || *p == 'T') ++p;
  return parseTime(p, d);
}

int readDateTime(ZVSQL_CURSOR h, int column, DateTimeParts* parts, bool needDate, bool needTime) {
  CellAccess a(h, column);
  if (a.code()) return a.code();
  if (a.isNull()) return a.nullValue();
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(a.stmt(), column));
  // A time reader also accepts a date alone, which reads as 00:00:00. A date or time stamp reader
  // needs the date. Integer values are read as their text and match no form.
  if (!parseDateTime(text, parts) || (needDate && !parts->hasDate) || (needTime && !parts->hasTime && !parts->hasDate))
    return a.fail(ZVSQL_CONVERSION, "The value of column " + std::to_string(column) + " is not a date or time");
  return ZVSQL_OK;
}

// Whether the text is a plain decimal ("-12.50", "123456789012345678.91"): the
// engine keeps decimals too long for a double as their text, digit for digit.
bool isPlainDecimal(const std::string& text) {
  // The caller guarantees a non-empty text. At most one leading sign and one dot are allowed, with
  // at least one digit: "-.5" passes, while "1e5", "." and "1.2.3" fail.
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0, digits = 0, dots = 0;
  for (; i < text.size(); ++i)
    if (isdigit(static_cast<unsigned char>(text[i])))
      ++digits;
    else if (text[i] == '.' && ++dots == 1)
      continue;
    else
      return false;
  return digits > 0;
}

// A double in plain digits with at least `places` after the point: its
// shortest exact form padded, never rounded to them (SQL keeps 12.345 in a
// NUMERIC(10,2): it reads 12.345, not 12.35; 12.5 reads 12.50).
std::string withPlaces(double v, int places) {
  // Room for every double in plain digits: 309 whole digits, or a fraction of 1074 at most.
  char buf[1100];
  // Fixed notation without a precision gives the shortest text that reads back to the same double:
  // 0.1 + 0.2 gives "0.30000000000000004".
  auto [end, error] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(v);
  std::string text(buf, end);
  size_t point = text.find('.');
  // A whole value gets a point so that places can be padded: 3 with 2 places gives "3.00". With 0
  // places it stays "3.", and numericText drops the point.
  if (point == std::string::npos) {
    point = text.size();
    text += '.';
  }
  const size_t fraction = text.size() - point - 1;
  if (fraction < size_t(places)) text.append(size_t(places) - fraction, '0');
  return text;
}

// Formats a number with the column's scale.
std::string numericText(sqlite3_stmt* s, int col, int scale, bool* ok) {
  *ok = true;
  int t = sqlite3_column_type(s, col);
  if (t == SQLITE_INTEGER && scale <= 0) return std::to_string(sqlite3_column_int64(s, col));
  // An integer with a scale gets that many zeros: 5 with scale 2 gives "5.00".
  if (t == SQLITE_INTEGER) return std::to_string(sqlite3_column_int64(s, col)) + "." + std::string(size_t(scale), '0');
  if (t == SQLITE_TEXT || t == SQLITE_BLOB) {
    const char* raw = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    if (raw && memchr(raw, '\0', size_t(sqlite3_column_bytes(s, col)))) {  // no number: a NUL ends none
      *ok = false;
      return "";
    }
    std::string text = trimmed(raw);
    // A stored decimal text is returned as stored, digit for digit, without padding to the scale:
    // "12.5" stays "12.5".
    if (!text.empty() && isPlainDecimal(text)) return text;
  }
  double v;
  if (!doubleOf(s, col, &v)) {
    *ok = false;
    return "";
  }
  // An infinity is no number of any scale ("inf.00"): the caller reads
  // the stored value as it is.
  if (!std::isfinite(v)) {
    *ok = false;
    return "";
  }
  // The scale is capped at 30 places.
  if (scale > 0) return withPlaces(v, std::min(scale, 30));
  // Every digit the double has, its shortest exact form (15 significant
  // digits would read 0.1 + 0.2 as 0.3).
  std::string text = withPlaces(v, 0);
  if (text.back() == '.') text.pop_back();
  return text;
}

// A date, time or time stamp record built from the value's parts.
template <class Record, class Make>
int readDateRecord(ZVSQL_CURSOR h, int column, Record* out, bool needDate, Make&& make) {
  // A missing out returns before the cursor is locked, so no error is left on the connection.
  if (!out) return ZVSQL_BAD_ARGUMENT;
  DateTimeParts p;
  // A time reader passes needTime, which readDateTime treats as met by a date alone.
  int rc = readDateTime(h, column, &p, needDate, !needDate);
  if (rc == ZVSQL_OK) *out = make(p);
  return rc;
}

// Metadata of a column in range; fallback (and the error on the connection) otherwise.
template <class T, class Fn>
T columnInfo(ZVSQL_CURSOR h, int column, T fallback, Fn&& fn) {
  LockedCursor locked(h);
  Cursor* cur = locked.get();
  // A refused handle returns the fallback with no error recorded, since there is no connection to
  // record it on.
  if (!cur) return fallback;
  if (column < 0 || column >= cur->columns) {
    cur->command->conn->fail(ZVSQL_BAD_COLUMN, "Column " + std::to_string(column) + " is out of range");
    return fallback;
  }
  return fn(*cur);
}

// Bytes a reader needs for the column of the current row (see the header).
int32_t columnLength(Cursor& cur, int column) {
  int16_t t = cur.types[size_t(column)];
  // Fixed-width types have the same length on every row and need no current row. Every other type
  // is measured on the row.
  switch (t) {
    case 3:
      return 2;
    case 4:
      return 4;
    case 5:
      return 4;
    case 6:
      return 8;
    case 7:
      return int32_t(sizeof(zvsqlDate));
    case 8:
      return int32_t(sizeof(zvsqlMoney));
    case 9:
      return int32_t(sizeof(zvsqlTime));
    case 10:
      return int32_t(sizeof(zvsqlTimeStamp));
    case 11:
      return 1;
    case 13:
      return 1;
    case 16:
      return 8;
    default:
      break;
  }
  bool onRow = cur.state == CursorState::OnRow && cur.command->current == &cur && cur.command->stmt;
  sqlite3_stmt* s = cur.command->stmt;
  // Without a row, or for a null, the length is 0 for long and binary types and 1, room for the
  // terminator, for any other.
  if (!onRow || sqlite3_column_type(s, column) == SQLITE_NULL) return isLongOrBinary(t) ? 0 : 1;
  if (isLongOrBinary(t)) {
    if (t == 14 || t == 23) sqlite3_column_text(s, column);  // a number's length as text
    return sqlite3_column_bytes(s, column);
  }
  if (t == 2) {
    bool ok;
    std::string text;
    // The length is that of the text zvsqlGetNumericAsString would write, plus its terminator.
    // When no number can be read, the text is empty and the length is 1.
    if (!unsignedWholeText(cur, s, column, &text)) text = numericText(s, column, cur.scales[size_t(column)], &ok);
    return int32_t(text.size() + 1);
  }
  // The text form is made first so that the byte count that follows is that of the text: an
  // integer 12345 gives 5 + 1 = 6.
  sqlite3_column_text(s, column);
  return sqlite3_column_bytes(s, column) + 1;
}

}  // namespace

extern "C" {

[[gnu::hot]] int zvsqlNext(ZVSQL_CURSOR h) {
  LockedCursor locked(h);
  Cursor* cur = locked.get();
  if (!cur) return ZVSQL_BAD_HANDLE;
  // The execute already stepped onto row 1, so the first Next stays there instead of stepping past
  // it.
  if (cur->firstPending) {
    cur->firstPending = false;
    return ZVSQL_OK;
  }
  Command& cmd = *cur->command;
  // A finished cursor, or one whose command has since moved to another run, has no more rows.
  if (cur->state != CursorState::OnRow || cmd.current != cur || !cmd.stmt) return ZVSQL_END_OF_ROWS;
  // A cursor of a logon the administrator ended reads no further row: the
  // kill rolled back what its rows may show.
  if (int ended = refuseIfLogonEnded(*cmd.conn)) {
    cur->state = CursorState::Done;
    cmd.current = nullptr;
    // The reset ends the run so that the statement can be executed again.
    sqlite3_reset(cmd.stmt);
    return ended;
  }
  int rc;
  int code = stepStatement(cmd, &rc);
  if (code == ZVSQL_OK && rc == SQLITE_ROW) return ZVSQL_OK;
  cur->state = CursorState::Done;
  cmd.current = nullptr;
  if (code != ZVSQL_OK) return code;  // the failure stays on the connection
  // The count is read before the reset, from the step that ended the run.
  cmd.affected = changesOfRun(cmd);  // a write returning rows
  sqlite3_reset(cmd.stmt);
  return ZVSQL_END_OF_ROWS;
}

[[gnu::hot]] ZV_ROW_PATH(05) void zvsqlFreeCursor(ZVSQL_CURSOR h) {
  LockedCursor locked(h);
  Cursor* cur = locked.get();
  if (!cur) return;
  // A stale handle does nothing. The cursor is kept by its command for a later execute, and its
  // handle stops reaching it.
  releaseCursor(*cur->command, cur);
}

int zvsqlGetColumnCount(ZVSQL_CURSOR h) {
  LockedCursor locked(h);
  Cursor* cur = locked.get();
  // A refused handle and a result with no columns both give 0.
  if (!cur) return 0;
  return cur->columns;
}

const char* zvsqlGetColumnName(ZVSQL_CURSOR h, int column) {
  return columnInfo(h, column, static_cast<const char*>(nullptr),
                    [&](Cursor& cur) { return cur.names[size_t(column)].c_str(); });
}

int16_t zvsqlGetColumnType(ZVSQL_CURSOR h, int column) {
  return columnInfo(h, column, int16_t(0), [&](Cursor& cur) { return cur.types[size_t(column)]; });
}

int zvsqlGetColumnScale(ZVSQL_CURSOR h, int column) {
  return columnInfo(h, column, 0, [&](Cursor& cur) { return cur.scales[size_t(column)]; });
}

int zvsqlIsColumnUnsignedBigInt(ZVSQL_CURSOR h, int column) {
  return columnInfo(h, column, 0, [&](Cursor& cur) { return cur.unsignedWhole[size_t(column)] ? 1 : 0; });
}

int32_t zvsqlGetColumnLength(ZVSQL_CURSOR h, int column) {
  return columnInfo(h, column, int32_t(0), [&](Cursor& cur) { return columnLength(cur, column); });
}

int zvsqlIsColumnNull(ZVSQL_CURSOR h, int column) {
  CellAccess a(h, column);
  // Any failure (handle, column, no row) reads as null; the error is on the connection when there
  // is one.
  if (a.code()) return 1;
  return a.isNull() ? 1 : 0;
}

static int readText(ZVSQL_CURSOR h, int column, char* buffer, int32_t size) {
  CellAccess a(h, column);
  if (a.code()) {
    // Even on failure, a usable buffer is left holding an empty text.
    if (buffer && size > 0) buffer[0] = '\0';
    return a.code();
  }
  if (!buffer || size < 1) return a.fail(ZVSQL_BAD_ARGUMENT, "The text buffer needs a size of at least 1");
  sqlite3_value* value = a.value();
  if (sqlite3_value_type(value) == SQLITE_NULL) {
    buffer[0] = '\0';
    return a.nullValue();
  }
  std::string whole;
  // An unsigned field past the signed range reads as its unsigned decimal, not as the negative
  // stored value.
  if (a.unsignedWholeText(&whole)) {
    copyText(buffer, size, whole.c_str(), whole.size());
    return ZVSQL_OK;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  // The byte count is taken after sqlite3_value_text, so it counts the text form. A text longer
  // than the buffer is cut by copyText and still returns ZVSQL_OK.
  size_t length = size_t(sqlite3_value_bytes(value));
  copyText(buffer, size, text ? text : "", text ? length : 0);
  return ZVSQL_OK;
}

int zvsqlGetChar(ZVSQL_CURSOR h, int column, char* buffer, int32_t size) { return readText(h, column, buffer, size); }
int zvsqlGetNChar(ZVSQL_CURSOR h, int column, char* buffer, int32_t size) { return readText(h, column, buffer, size); }

int zvsqlGetNumericAsString(ZVSQL_CURSOR h, int column, char* buffer, int32_t size) {
  CellAccess a(h, column);
  if (a.code()) return a.code();
  if (!buffer || size < 1) return a.fail(ZVSQL_BAD_ARGUMENT, "The text buffer needs a size of at least 1");
  buffer[0] = '\0';
  if (a.isNull()) return a.nullValue();
  bool ok = true;
  std::string text;
  if (!a.unsignedWholeText(&text)) text = numericText(a.stmt(), column, a.scale(), &ok);
  if (!ok) return a.fail(ZVSQL_CONVERSION, "The value of column " + std::to_string(column) + " is not a number");
  // A number is never cut: "12.50" needs 6 bytes, and a smaller buffer gets ZVSQL_CONVERSION with
  // the size it needs.
  if (text.size() + 1 > size_t(size))
    return a.fail(ZVSQL_CONVERSION, "The number of column " + std::to_string(column) + " needs " +
                                        std::to_string(text.size() + 1) + " bytes");
  memcpy(buffer, text.c_str(), text.size() + 1);
  return ZVSQL_OK;
}

int zvsqlGetSmallInt(ZVSQL_CURSOR h, int column, int16_t* out) {
  return readInteger(h, column, out, INT16_MIN, INT16_MAX, "a 16-bit integer");
}
int zvsqlGetInteger(ZVSQL_CURSOR h, int column, int32_t* out) {
  return readInteger(h, column, out, INT32_MIN, INT32_MAX, "a 32-bit integer");
}
int zvsqlGetBigInt(ZVSQL_CURSOR h, int column, int64_t* out) {
  return readInteger(h, column, out, INT64_MIN, INT64_MAX, "a 64-bit integer");
}
int zvsqlGetTinyInt(ZVSQL_CURSOR h, int column, int8_t* out) {
  return readInteger(h, column, out, INT8_MIN, INT8_MAX, "an 8-bit integer");
}

int zvsqlGetBit(ZVSQL_CURSOR h, int column, unsigned char* out) {
  int64_t v = 0;
  // The limits are the widest, and zeroOrNot lets an unsigned value past the signed range through;
  // any value that is not zero reads as 1.
  int rc = readInteger(h, column, &v, INT64_MIN, INT64_MAX, "a bit", true);
  if (rc == ZVSQL_OK && out) *out = v != 0 ? 1 : 0;
  return rc;
}

static int readDouble(ZVSQL_CURSOR h, int column, double* out, double limit) {
  CellAccess a(h, column);
  if (a.code()) return a.code();
  if (!out) return a.fail(ZVSQL_BAD_ARGUMENT, "No place for the value");
  if (a.isNull()) return a.nullValue();
  double v;
  uint64_t whole = 0;
  if (a.unsignedWhole(&whole))
    v = double(whole);
  else if (!doubleOf(a.stmt(), column, &v))
    v = HUGE_VAL;
  // FLT_MAX for a float: 1e39 is refused rather than read as infinity.
  if (std::fabs(v) > limit)
    return a.fail(ZVSQL_CONVERSION, "The value of column " + std::to_string(column) + " is not a number in range");
  *out = v;
  return ZVSQL_OK;
}

int zvsqlGetReal(ZVSQL_CURSOR h, int column, float* out) {
  double v = 0;
  // A null out is passed on as null, so readDouble refuses it and *out is never written.
  int rc = readDouble(h, column, out ? &v : nullptr, FLT_MAX);
  if (rc == ZVSQL_OK) *out = float(v);
  return rc;
}

int zvsqlGetFloat(ZVSQL_CURSOR h, int column, double* out) { return readDouble(h, column, out, DBL_MAX); }

int zvsqlGetDate(ZVSQL_CURSOR h, int column, zvsqlDate* out) {
  return readDateRecord(h, column, out, true, [](const DateTimeParts& p) {
    return zvsqlDate{int16_t(p.year), uint8_t(p.month), uint8_t(p.day)};
  });
}

int zvsqlGetTime(ZVSQL_CURSOR h, int column, zvsqlTime* out) {
  return readDateRecord(h, column, out, false, [](const DateTimeParts& p) {
    return zvsqlTime{uint8_t(p.hour), uint8_t(p.minute), uint8_t(p.second), 0, uint16_t(p.ms)};
  });
}

int zvsqlGetTimeStamp(ZVSQL_CURSOR h, int column, zvsqlTimeStamp* out) {
  return readDateRecord(h, column, out, true, [](const DateTimeParts& p) {
    return zvsqlTimeStamp{
        int16_t(p.year), uint8_t(p.month), uint8_t(p.day), uint8_t(p.hour), uint8_t(p.minute), uint8_t(p.second), 0,
        uint16_t(p.ms)};
  });
}

int zvsqlGetMoney(ZVSQL_CURSOR h, int column, zvsqlMoney* out) {
  double v = 0;
  if (!out) return ZVSQL_BAD_ARGUMENT;
  int rc = readDouble(h, column, &v, DBL_MAX);
  if (rc) return rc;
  char text[64];
  // Four places, rounded: 12.3456789 gives "12.3457". The text must fit out->text with its
  // terminator.
  int n = snprintf(text, sizeof text, "%.4f", v);
  if (n < 0 || size_t(n) >= sizeof out->text) {
    CellAccess a(h, column);
    return a.fail(ZVSQL_CONVERSION, "The money value of column " + std::to_string(column) + " is too large");
  }
  double whole = std::trunc(v);
  // The whole part is truncated toward zero and held to the 16-bit range: -2.5 gives -2, and
  // 70000.5 gives 32767 while its text stays "70000.5000".
  out->whole = int16_t(whole > INT16_MAX ? INT16_MAX : whole < INT16_MIN ? INT16_MIN : whole);
  memcpy(out->text, text, size_t(n) + 1);
  return ZVSQL_OK;
}

int zvsqlGetBinary(ZVSQL_CURSOR h, int column, zvsqlBinary* out) {
  CellAccess a(h, column);
  if (a.code()) return a.code();
  if (!out || out->capacity < 0 || (!out->data && out->capacity > 0))
    return a.fail(ZVSQL_BAD_ARGUMENT, "The binary record needs its data and capacity");
  out->length = 0;
  if (a.isNull()) return a.nullValue();
  std::string whole;
  bool digits = a.unsignedWholeText(&whole);
  const void* bytes = digits ? whole.data() : sqlite3_column_blob(a.stmt(), column);
  int length = digits ? int(whole.size()) : sqlite3_column_bytes(a.stmt(), column);
  // length is the full size of the value, while only capacity bytes are copied, so length >
  // capacity shows that the value was cut.
  out->length = length;
  if (bytes && length) memcpy(out->data, bytes, size_t(std::min(length, out->capacity)));
  return ZVSQL_OK;
}

int zvsqlGetBlob(ZVSQL_CURSOR h, int column, void* buffer, int32_t size, int64_t offset, int32_t* read) {
  if (read) *read = 0;
  CellAccess a(h, column);
  if (a.code()) return a.code();
  bool text = zvsqlIsTextType(a.type());
  if (!buffer || size < (text ? 1 : 0) || offset < 0)
    return a.fail(ZVSQL_BAD_ARGUMENT, "A piece needs a buffer, a size and an offset of 0 or more");
  if (text) static_cast<char*>(buffer)[0] = '\0';
  if (a.isNull()) return a.nullValue();
  std::string whole;
  bool digits = a.unsignedWholeText(&whole);
  const unsigned char* bytes = digits ? reinterpret_cast<const unsigned char*>(whole.data())
                               : text ? sqlite3_column_text(a.stmt(), column)
                                      : static_cast<const unsigned char*>(sqlite3_column_blob(a.stmt(), column));
  int64_t length = digits ? int64_t(whole.size()) : sqlite3_column_bytes(a.stmt(), column);
  // Text types keep one byte for the terminator. For example, length 10, size 4 and offset 8 give
  // n = 2; an offset at or past the end gives n = 0 and ZVSQL_OK.
  int64_t room = text ? size - 1 : size;
  int64_t n = offset >= length ? 0 : std::min(room, length - offset);
  if (n > 0) memcpy(buffer, bytes + offset, size_t(n));
  if (text) static_cast<char*>(buffer)[n] = '\0';
  if (read) *read = int32_t(n);
  return ZVSQL_OK;
}

int zvsqlConvert(int sourceType, const void* value, int32_t valueSize, const char* format, int target, char* out,
                 int32_t outSize) {
  // Only target 1 is taken.
  if (!value || !out || outSize < 1 || target != 1) return ZVSQL_BAD_ARGUMENT;
  out[0] = '\0';
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  const char* defaultFormat = nullptr;
  std::string text;
  switch (sourceType) {
    case 7: {
      if (valueSize < int32_t(sizeof(zvsqlDate))) return ZVSQL_BAD_ARGUMENT;
      auto* d = static_cast<const zvsqlDate*>(value);
      year = d->year, month = d->month, day = d->day;
      defaultFormat = "YYYY-MM-DD";
      break;
    }
    case 9: {
      if (valueSize < int32_t(sizeof(zvsqlTime))) return ZVSQL_BAD_ARGUMENT;
      auto* t = static_cast<const zvsqlTime*>(value);
      hour = t->hour, minute = t->minute, second = t->second, ms = t->millisecond;
      defaultFormat = "HH24:MI:SS";
      break;
    }
    case 10: {
      if (valueSize < int32_t(sizeof(zvsqlTimeStamp))) return ZVSQL_BAD_ARGUMENT;
      auto* t = static_cast<const zvsqlTimeStamp*>(value);
      year = t->year, month = t->month, day = t->day, hour = t->hour, minute = t->minute, second = t->second;
      ms = t->millisecond;
      defaultFormat = "YYYY-MM-DD HH24:MI:SS";
      break;
    }
    case 8: {
      if (valueSize < int32_t(sizeof(zvsqlMoney))) return ZVSQL_BAD_ARGUMENT;
      auto* m = static_cast<const zvsqlMoney*>(value);
      text.assign(m->text, strnlen(m->text, sizeof m->text));
      break;
    }
    case 16: {
      if (valueSize < int32_t(sizeof(int64_t))) return ZVSQL_BAD_ARGUMENT;
      int64_t v;
      memcpy(&v, value, sizeof v);
      text = std::to_string(v);
      break;
    }
    case 26:
    case 12: {
      auto* b = static_cast<const zvsqlBinary*>(value);
      if (valueSize < 0 || b->length < 0 || (!b->data && b->length > 0)) return ZVSQL_BAD_ARGUMENT;
      size_t n = size_t(std::min(b->length, b->capacity));
      // A binary value is read as text up to its first NUL, within the smaller of its length and
      // capacity.
      text.assign(reinterpret_cast<const char*>(b->data), strnlen(reinterpret_cast<const char*>(b->data), n));
      break;
    }
    default:
      return ZVSQL_BAD_ARGUMENT;
  }
  // Only dates, times and time stamps use a format; money, big integers and binaries ignore it.
  if (defaultFormat) {
    const char* f = format && *format ? format : defaultFormat;
    char part[16];
    while (*f) {
      auto take = [&](const char* key, const char* fmt, int v) {
        size_t n = strlen(key);
        if (strncmp(f, key, n) != 0) return false;
        snprintf(part, sizeof part, fmt, v);
        text += part;
        f += n;
        return true;
      };
      // At each position the keys are tried in turn, and any other character is copied as it is:
      // "DD/MM/YYYY" on 2024-05-01 gives "01/05/2024". "HH" without "24" is copied literally.
      if (take("YYYY", "%04d", year) || take("HH24", "%02d", hour) || take("MLS", "%03d", ms) ||
          take("MM", "%02d", month) || take("DD", "%02d", day) || take("MI", "%02d", minute) ||
          take("SS", "%02d", second))
        continue;
      text += *f++;
    }
  }
  copyText(out, outSize, text.c_str(), text.size());
  // A text cut to fit the buffer returns ZVSQL_CONVERSION, though the buffer still holds its
  // start.
  return text.size() < size_t(outSize) ? ZVSQL_OK : ZVSQL_CONVERSION;
}

}  // extern "C"
