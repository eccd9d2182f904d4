// Long cells the grid does not carry: read page by page (or whole) by
// running the grid's query again, written back by rowid. Reads are sized
// from the column's length; the column is found by its exact name or the
// call is refused; the value is bound as a parameter, the names quoted.
#include <strings.h>

#include <cstring>
#include <vector>

#include "VOKTBasic.h"
#include "appkit.h"
#include "plover.h"
#include "vokt_utf8.h"

namespace plover {

namespace {

constexpr const char* kUnit = "plover";
constexpr const char* kReadOnlyQueryText = "The query of a cell only reads: a statement that changes data is refused";

bool isCharType(const char* t) {
  return !strcmp(t, "CHAR") || !strcmp(t, "VARCHAR") || !strcmp(t, "LVC") || !strcmp(t, "CLOB");
}

// The grid names a binary column "BLOB" or "LVB", the column list by its
// SQL type; any of them, in any case, sends hexadecimal text for bytes.
bool isBinaryType(const char* t) {
  for (const char* name : {"BLOB", "LVB", "LVARBINARY", "VARBINARY", "BINARY"})
    if (strcasecmp(t, name) == 0) return true;
  return false;
}

struct Command {
  explicit Command(PooledConnection* c) : command(sql.zvsqlNewCommand(c->handle)) {
    if (command) sql.zvsqlSetTimeout(command, c->queryTimeout);
  }
  ~Command() {
    if (command) sql.zvsqlFreeCommand(command);
  }
  ZVSQL_CMD command;
};

// The column to read: 0, or in query mode 1 the one named exactly; -1 when none is.
int chosenColumn(ZVSQL_CURSOR cursor, json_object* yxInfo, int queryMode) {
  if (queryMode != 1) return 0;
  const char* wanted = nullptr;
  if (!zvJsonGetStringByName(yxInfo, "columnName", &wanted) || !wanted) return -1;
  for (int i = 0, n = sql.zvsqlGetColumnCount(cursor); i < n; ++i) {
    const char* name = sql.zvsqlGetColumnName(cursor, i);
    if (name && strcmp(name, wanted) == 0) return i;
  }
  return -1;
}

// Reads the page (or the whole value) into result's "data"; the reader's code.
int readCell(ZVSQL_CURSOR cursor, int column, int pageSize, int start, bool full, json_object* result) {
  int32_t length = std::max(sql.zvsqlGetColumnLength(cursor, column), 0);
  int type = sql.zvsqlGetColumnType(cursor, column);
  int32_t read = 0;
  if (zvsqlIsTextType(type)) {
    // Character values of any type are read page by page, as long text is.
    std::vector<char> text(size_t(pageSize) + 1, '\0');
    int code = sql.zvsqlGetBlob(cursor, column, text.data(), pageSize + 1, int64_t(start) * pageSize, &read);
    zvJsonAddString(result, "data", text.data());
    zvJsonAddString(result, "type", "CHAR");
    return code;
  }
  if (zvsqlIsBinaryType(type) && !zvsqlIsLongType(type)) {
    std::vector<unsigned char> bytes(size_t(length) + 1);
    zvsqlBinary value{0, int32_t(bytes.size()), bytes.data()};
    int code = sql.zvsqlGetBinary(cursor, column, &value);
    zvJsonAddString(result, "data", appkit::hexText(bytes.data(), size_t(std::min(value.length, value.capacity)), true).c_str());
    return code;
  }
  int32_t size = full ? length : pageSize;
  std::vector<unsigned char> bytes(size_t(size) + 1, 0);
  int code =
      size > 0 ? sql.zvsqlGetBlob(cursor, column, bytes.data(), size, full ? 0 : int64_t(start) * pageSize, &read) : 0;
  zvJsonAddString(result, "data", appkit::hexText(bytes.data(), size_t(std::max(read, 0)), true).c_str());
  return code;
}

// Runs the composed update with the value sent as the column's type wants
// it (long values after the execute that arms the statement); the first
// failing call's code, else 0.
// The bytes a hexadecimal value names (its digits already checked).
std::vector<unsigned char> hexBytes(const char* hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) bytes.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return bytes;
}

// Whether the column may keep bytes sent as hexadecimal: a column of the
// catalog's binary kinds keeps any; any other only UTF-8, which every reader
// of it can answer. A column the catalog does not name is left to the
// update, which fails on it.
bool columnKeepsBytes(PooledConnection* connection, const char* owner, const char* table, const char* column,
                      const std::vector<unsigned char>& bytes, int& code) {
  std::vector<SqlRow> found;
  if (!queryRows(connection,
                 "select coltype from admin.syscolumns where owner = " + sqlLiteral(owner) + " and tbl = " +
                     sqlLiteral(table) + " and col = " + sqlLiteral(column),
                 found, code))
    return false;
  if (found.empty()) return true;
  std::string kind = cellText(found.front(), 0);
  if (kind == "binary" || kind == "varbinary" || kind == "lvarbinary") return true;
  return vokt_utf8::isValid(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

int writeCell(ZVSQL_CMD command, const std::string& statement, const char* colType, const char* blob) {
  ZVSQL_CURSOR cursor = nullptr;
  int code = sql.zvsqlPrepare(command, statement.c_str());
  if (code != 0 || !*blob) return code != 0 ? code : sql.zvsqlExecute(command, &cursor);
  bool binary = isBinaryType(colType);
  if (binary || !strcmp(colType, "CLOB") || !strcmp(colType, "LVC")) {
    if ((code = sql.zvsqlExecute(command, &cursor)) != 0) return code;
    if (!binary) return sql.zvsqlSetBlob(command, 0, blob, int(strlen(blob)), 0);
    std::vector<unsigned char> bytes = hexBytes(blob);
    return sql.zvsqlSetBlob(command, 0, bytes.data(), int(bytes.size()), 0);
  }
  code = sql.zvsqlSetParameterAsString(command, 0, blob);
  return code != 0 ? code : sql.zvsqlExecute(command, &cursor);
}

}  // namespace

void getBlobData(SqlCallContext& context, json_object* reply, json_object* params) {
  json_object* yxInfo = nullptr;
  const char *columnType = nullptr, *query = nullptr;
  if (!zvJsonGetByName(params, "yxInfo", &yxInfo) || !zvJsonGetStringByName(yxInfo, "columnType", &columnType) ||
      !columnType || !zvJsonGetStringByName(yxInfo, "query", &query) || !query)
    return setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, "GetBlobData", "Missing query or columnType",
                             kUnit);
  int pageSize = isCharType(columnType) ? 8192 : 4096;
  bool full = false;
  zvJsonGetBooleanByName(yxInfo, "fullBlob", &full);
  int32_t queryMode = 0, start = 0, row = 0;
  zvJsonGetIntByName(yxInfo, "queryMode", &queryMode);
  zvJsonGetIntByName(params, "start", &start);
  Command cmd(context.connection);
  ZVSQL_CURSOR cursor = nullptr;
  int code = !cmd.command ? int(ZVSQL_BAD_HANDLE) : sql.zvsqlPrepare(cmd.command, query);
  // The grid's query is read again, never run as a change: a write here would
  // hold the session's transaction (and the database's write lock) open
  // behind a call that answers a cell.
  if (code == 0 && !sql.zvsqlIsReadOnly(cmd.command))
    return setExceptionReply(reply, context.tid, ZVSQL_REFUSED, "GetBlobData", kReadOnlyQueryText, kUnit);
  if (code == 0) code = sql.zvsqlExecute(cmd.command, &cursor);
  if (code != 0)  // the query the grid sent fails now: say so rather than answer no cell
    return setExceptionReply(reply, context.tid, code, "GetBlobData",
                             sql.zvsqlGetErrorMessage(context.connection->handle), kUnit);
  if (queryMode == 1) zvJsonGetIntByName(yxInfo, "row", &row);
  if (row < 0) row = 0;
  // The rows before the wanted one; a result that ends first has no cell to answer.
  for (int i = 0; i <= row; ++i)
    if (int next = sql.zvsqlNext(cursor); next != 0)
      return setExceptionReply(reply, context.tid, next == ZVSQL_END_OF_ROWS ? kNoSuchRow : next, "GetBlobData",
                               next == ZVSQL_END_OF_ROWS ? "The result has no such row"
                                                         : sql.zvsqlGetErrorMessage(context.connection->handle),
                               kUnit);
  int column = chosenColumn(cursor, yxInfo, queryMode);
  if (column < 0)  // another column's value is never the answer for an unknown name
    return setExceptionReply(reply, context.tid, ZVSQL_BAD_COLUMN, "GetBlobData", "Unknown column name", kUnit);
  int32_t length = std::max(sql.zvsqlGetColumnLength(cursor, column), 0);
  if (full && size_t(length) * 2 > kMaxReplyBytes) return setReplyTooLarge(reply, context.tid, "GetBlobData", kUnit);
  json_object* result = zvJsonAlloc();
  zvJsonAddInt(result, "total", int32_t((length + pageSize - 1) / pageSize));
  zvJsonAddInt(result, "pageSize", pageSize);
  zvJsonAddInt(result, "start", start);
  code = readCell(cursor, column, pageSize, start, full, result);
  if (code == 0) return (void)zvJsonAdd(reply, "result", result);
  zvJsonRelease(result);
  setExceptionReply(reply, context.tid, code, "GetBlobData", sql.zvsqlGetErrorMessage(context.connection->handle),
                    kUnit);
}

void setBlobData(SqlCallContext& context, json_object* reply, json_object* params) {
  json_object *yxInfo = nullptr, *data = nullptr;
  if (!zvJsonGetByName(params, "yxInfo", &yxInfo) || !zvJsonGetByName(yxInfo, "data", &data))
    return setExceptionReply(reply, context.tid, -20014, "Missing input data", nullptr, kUnit);
  const char *user = nullptr, *table = nullptr, *column = nullptr, *colType = nullptr, *rowId = nullptr,
             *blob = nullptr;
  if (!zvJsonGetStringByName(data, "user", &user) || !zvJsonGetStringByName(data, "table", &table) ||
      !zvJsonGetStringByName(data, "colName", &column) || !zvJsonGetStringByName(data, "colType", &colType) ||
      !zvJsonGetStringByName(data, "rowId", &rowId) || !zvJsonGetStringByName(data, "blob", &blob) || !user || !table ||
      !column || !colType || !rowId || !blob)
    return setExceptionReply(reply, context.tid, -20014, "Missing input data", nullptr, kUnit);
  bool binary = isBinaryType(colType);
  if (!isIntegerRowid(rowId) || (binary && !isHexDigits(blob)))
    return setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, "SetBlobData",
                             binary ? "Invalid rowid or hexadecimal value" : "Invalid rowid", kUnit);
  int code = 0;
  if (binary && !columnKeepsBytes(context.connection, user, table, column, hexBytes(blob), code))
    return setExceptionReply(reply, context.tid, code != 0 ? code : ZVSQL_BAD_ARGUMENT, "SetBlobData",
                             code != 0 ? sql.zvsqlGetErrorMessage(context.connection->handle)
                                       : "The column holds text: its value must be UTF-8",
                             kUnit);
  std::string statement = "update " + sqlIdentifier(user) + "." + sqlIdentifier(table) + " set " +
                          sqlIdentifier(column) + (*blob ? " = ?" : " = NULL") + " where rowid = " + rowId;
  Command cmd(context.connection);
  if (!cmd.command)
    return setExceptionReply(reply, context.tid, ZVSQL_BAD_HANDLE, "SetBlobData",
                             sql.zvsqlGetErrorMessage(context.connection->handle), kUnit);
  // An owner, table or column the database does not have fails here, and a
  // rowid it does not have changes no row: either way nothing was written.
  code = writeCell(cmd.command, statement, colType, blob);
  if (code != 0)
    return setExceptionReply(reply, context.tid, code, "SetBlobData",
                             sql.zvsqlGetErrorMessage(context.connection->handle), kUnit);
  if (sql.zvsqlAffectedRows(cmd.command) == 0)
    return setUnchangedRowReply(context, reply, "SetBlobData", sqlIdentifier(user) + "." + sqlIdentifier(table), rowId);
  commitWhenAuto(context, reply);
}

}  // namespace plover
