// The grid's table records: a page of rows with their rowid and the row
// count, and a row inserted, updated or deleted. Names from the request are
// quoted as identifiers and values as literals; row ids must be integers,
// and an update without one is refused, so no request changes rows it does
// not name.
#include <strings.h>

#include <cstring>
#include <vector>

#include "VOKTBasic.h"
#include "plover.h"

namespace plover {

namespace {

constexpr const char* kUnit = "plovertablerecords";

struct Column {
  std::string name, type;
  bool declaredBlob = false;  // SQL declares it BLOB, whatever the catalog's kind
};

// The table a request names, and the command its statements run on.
struct TableCall {
  TableCall(SqlCallContext& context, json_object* reply) : context(context), reply(reply) {}
  ~TableCall() {
    if (command) sql.zvsqlFreeCommand(command);
  }
  ZVSQL_CONN handle() const { return context.connection->handle; }
  // Reads owner and table from yxInfo.nodeId; false with the reply's
  // exception when either is missing (no table was reached).
  bool readTarget(json_object* params, const char* where) {
    json_object *yxInfo = nullptr, *node = nullptr;
    const char *user = nullptr, *name = nullptr;
    if (!zvJsonGetByName(params, "yxInfo", &yxInfo) || !zvJsonGetByName(yxInfo, "nodeId", &node) ||
        !zvJsonGetStringByName(node, "user", &user) || !zvJsonGetStringByName(node, "name", &name) || !user || !name) {
      setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, where, "Missing nodeId user or name", kUnit);
      return false;
    }
    owner = user;
    table = name;
    info = yxInfo;
    return true;
  }
  std::string qualifiedName() const { return sqlIdentifier(owner) + "." + sqlIdentifier(table); }
  // False with the reply's exception when no command can be had.
  bool newCommand(bool withTimeout, const char* where) {
    command = sql.zvsqlNewCommand(handle());
    if (!command) fail(where, ZVSQL_BAD_HANDLE);
    if (command && withTimeout) sql.zvsqlSetTimeout(command, context.connection->queryTimeout);
    return command != nullptr;
  }
  void fail(const char* where, int code) {
    setExceptionReply(reply, context.tid, code, where, sql.zvsqlGetErrorMessage(handle()), kUnit);
  }
  // The statement's rows, each as texts (SQL NULL as empty); false on a failure, code set.
  bool rows(const std::string& statement, std::vector<std::vector<std::string>>& out, int& code) {
    std::vector<SqlRow> found;
    if (!queryRows(context.connection, statement, found, code)) return false;
    for (auto& row : found) {
      out.emplace_back();
      for (auto& cell : row) out.back().push_back(cell.value_or(""));
    }
    return true;
  }
  bool columns(std::vector<Column>& out, int& code) {
    std::vector<std::vector<std::string>> found;
    if (!rows("select col, coltype from admin.syscolumns where owner = " + sqlLiteral(owner) +
                  " and tbl = " + sqlLiteral(table) + " order by id",
              found, code))
      return false;
    for (auto& row : found) out.push_back({row[0], row[1]});
    markDeclaredBlobs(out);
    return true;
  }
  // The grid reads a column by its SQL declaration: one declared BLOB shows
  // its bytes as hexadecimal digits though the catalog names it a long text
  // (the engine keeps a CLOB so). Without the declarations (an owner that
  // is no schema) the catalog's kinds alone decide.
  void markDeclaredBlobs(std::vector<Column>& out) {
    std::vector<std::vector<std::string>> found;
    int code = 0;
    if (!rows("select name from pragma_table_info(" + sqlLiteral(table) + ", " + sqlLiteral(owner) +
                  ") where upper(rtrim(substr(type, 1, instr(type || '(', '(') - 1))) = 'BLOB'",
              found, code))
      return;
    for (auto& row : found)
      for (auto& column : out)
        if (strcasecmp(column.name.c_str(), row[0].c_str()) == 0) column.declaredBlob = true;
  }
  // The columns of a record write, or false with the exception answered: a
  // table without columns does not exist.
  bool writtenColumns(std::vector<Column>& out, const char* where) {
    int code = 0;
    if (!columns(out, code)) return fail(where, code), false;
    if (!out.empty()) return true;
    setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, where, ("No table " + qualifiedName()).c_str(), kUnit);
    return false;
  }
  // A member that names no column is refused, not left out: the record
  // written would not be the one sent.
  bool refusedUnknownMember(const char* key, const char* where) {
    const std::string detail = "The table has no field [" + std::string(key) + "]";
    setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, where, detail.c_str(), kUnit);
    return true;
  }
  // Whether the change just run reached the row its rowid names; a rowid
  // that names none is answered as such, not as a change made.
  bool reachedRow(const char* where, const char* rowid) {
    if (sql.zvsqlAffectedRows(command) > 0) return true;
    setUnchangedRowReply(context, reply, where, qualifiedName(), rowid);
    return false;
  }
  // The commit that follows a change when the session commits each change.
  bool commitWhenAuto(const char* where) {
    if (!context.connection->autoCommit) return true;
    int code = commitEachChange(handle());
    if (code != 0) fail(where, code);
    return code == 0;
  }

  SqlCallContext& context;
  json_object* reply;
  ZVSQL_CMD command = nullptr;
  json_object* info = nullptr;
  std::string owner, table;
};

// The text of a member's JSON value; false for null.
bool valueText(json_object* value, std::string& text) {
  if (!value || json_object_is_type(value, json_type_null)) return false;
  const char* s = json_object_get_string(value);
  if (!s) return false;
  text = s;
  return true;
}

const Column* findColumn(const std::vector<Column>& columns, const char* name, bool anyCase) {
  for (const auto& c : columns)
    if (anyCase ? strcasecmp(c.name.c_str(), name) == 0 : c.name == name) return &c;
  return nullptr;
}

// The columns that hold bytes: the grid shows them as hexadecimal digits,
// and a record write takes them back so, as the same bytes.
bool holdsBytes(const Column& column) {
  return column.type == "binary" || column.type == "varbinary" || column.type == "lvarbinary" || column.declaredBlob;
}

// A bit's literal: true or 1 is 1, false or 0 is 0 (or their texts, as the
// grid sends them); anything else has none and is refused, never kept as 0.
const char* bitLiteral(json_object* value) {
  if (json_object_is_type(value, json_type_boolean)) return json_object_get_boolean(value) ? "1" : "0";
  const char* text = json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_string)
                         ? json_object_get_string(value)
                         : nullptr;
  if (!text) return nullptr;
  if (strcmp(text, "1") == 0 || strcmp(text, "true") == 0) return "1";
  if (strcmp(text, "0") == 0 || strcmp(text, "false") == 0) return "0";
  return nullptr;
}

// A member's literal for its column: NULL for a JSON null, a bit's 1 or 0,
// bytes from their hexadecimal digits, anything else as its text. Empty
// when the value has no literal for the column (`why` says why).
std::string columnLiteral(const Column& column, json_object* value, bool present, const std::string& text,
                          const char** why) {
  if (!present) return "NULL";  // a JSON null is no value, whatever the field's type
  if (column.type == "bit") {
    const char* bit = bitLiteral(value);
    if (!bit) *why = "A bit takes 1 or 0, true or false";
    return bit ? bit : "";
  }
  if (holdsBytes(column)) {
    if (!isHexDigits(text.c_str())) *why = "Invalid hexadecimal value";
    return isHexDigits(text.c_str()) ? "x'" + text + "'" : "";
  }
  return sqlLiteral(text);
}

}  // namespace

void getTableRecords(SqlCallContext& context, json_object* reply, json_object* params) {
  TableCall call(context, reply);
  if (!call.readTarget(params, "getTableRecords")) return;
  bool withMeta = false;
  zvJsonGetBooleanByName(call.info, "getMeta", &withMeta);
  std::vector<std::vector<std::string>> found;
  int code = 0;
  if (!call.rows("select count(*) from " + call.qualifiedName(), found, code) || found.empty())
    return call.fail("getTableRecords", code);
  int64_t total = atoll(found[0][0].c_str());
  found.clear();
  if (!call.rows("select col, colid from admin.syscolumns cols left join admin.sysidentity ids on cols.owner = "
                 "ids.owner and cols.tbl = ids.tbl where cols.owner = " +
                     sqlLiteral(call.owner) + " and cols.tbl = " + sqlLiteral(call.table) + " order by id",
                 found, code))
    return call.fail("getTableRecords", code);
  std::string columnList, identity;
  for (size_t i = 0; i < found.size(); ++i) {
    columnList += (i ? ", " : "") + sqlIdentifier(found[i][0]);
    if (!found[i][1].empty() && found[i][1] == std::to_string(i)) identity = found[i][0];
  }
  json_object* chosen = nullptr;
  if (zvJsonGetArrayByName(call.info, "columns", &chosen) && zvJsonArrayLength(chosen) > 0) {
    columnList.clear();
    for (int i = 0; i < zvJsonArrayLength(chosen); ++i) {
      const char* name = zvJsonGetString(zvJsonArrayGetIdx(chosen, i));
      columnList += (i ? ", " : "") + sqlIdentifier(name ? name : "");
    }
  }
  int32_t limit = 0, start = 0;
  zvJsonGetIntByName(params, "limit", &limit);
  zvJsonGetIntByName(params, "start", &start);
  std::string statement = "select ";
  if (limit > 0) statement += " top " + std::to_string(limit);
  if (start > 0) statement += " skip " + std::to_string(start);
  statement += " rowid, " + columnList + " from " + call.qualifiedName();
  // Filter and ordering are SQL the console's user writes, run with that user's rights.
  const char* filter = nullptr;
  if (zvJsonGetStringByName(call.info, "filter", &filter) && filter && *filter)
    statement += " where " + std::string(filter);
  const char* order = nullptr;
  if (zvJsonGetStringByName(call.info, "orderby", &order) && order && *order)
    statement += " order by " + std::string(order);
  const char* bad = nullptr;
  if (zvJsonGetStringByName(call.info, "badRecords", &bad) && bad && strcasecmp(bad, "true") == 0)
    statement += " ZVOPTION(BADREC)";
  zvJsonAddString(call.info, "identityColName", identity.c_str());
  int refusal = 0;
  json_object* result = renderGridResult(context.connection, statement, -1, call.info, 32, withMeta, &refusal);
  if (refusal) return setReplyTooLarge(reply, context.tid, "getTableRecords", "plovertablerecords", refusal);
  if (!result) return call.fail("getTableRecords", sql.zvsqlGetError(call.handle()));
  zvJsonAddBigint(result, "total", total);
  zvJsonAdd(reply, "result", result);
}

void createTableRecord(SqlCallContext& context, json_object* reply, json_object* params) {
  TableCall call(context, reply);
  std::vector<Column> columns;
  int code = 0;
  if (!call.readTarget(params, "createTableRecord") || !call.newCommand(true, "createTableRecord")) return;
  if (!call.writtenColumns(columns, "createTableRecord")) return;
  std::string names, values;
  json_object_object_foreach(params, key, value) {
    if (strcasecmp(key, "yxInfo") == 0 || strcasecmp(key, "rowid") == 0 || strcmp(key, "token") == 0) continue;
    const Column* column = findColumn(columns, key, true);
    if (!column && call.refusedUnknownMember(key, "createTableRecord")) return;
    if (!names.empty()) names += ",", values += ",";
    names += sqlIdentifier(column->name);
    std::string text;
    bool present = valueText(value, text);  // a JSON null is no value; a text, "(null)" too, is that text
    const char* why = nullptr;
    std::string literal = columnLiteral(*column, value, present, text, &why);
    if (why) return setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, "createTableRecord", why, kUnit);
    values += literal;
  }
  std::string statement = "insert into " + call.qualifiedName() + " (" + names + ") values(" + values + ")";
  code = sql.zvsqlExecuteDirect(call.command, statement.c_str());
  if (code != 0)
    call.fail("createTableRecord -> Execute", code);
  else
    call.reachedRow("createTableRecord", nullptr);
  call.commitWhenAuto("createTableRecord -> Commit");
}

void updateTableRecord(SqlCallContext& context, json_object* reply, json_object* params) {
  TableCall call(context, reply);
  std::vector<Column> columns;
  int code = 0;
  if (!call.readTarget(params, "updateTableRecord") || !call.newCommand(true, "updateTableRecord")) return;
  if (!call.writtenColumns(columns, "updateTableRecord")) return;
  std::string assignments, condition, rowid;
  std::vector<std::string> longValues;
  json_object_object_foreach(params, key, value) {
    std::string text;
    bool present = valueText(value, text);
    if (strcmp(key, "rowid") == 0) {
      if (!present || !isIntegerRowid(text.c_str()))
        return setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, "updateTableRecord", "Invalid rowid", kUnit);
      condition = " where rowid = " + text;
      rowid = text;
      continue;
    }
    if (strcmp(key, "yxInfo") == 0 || strcmp(key, "token") == 0) continue;
    const Column* column = findColumn(columns, key, false);
    if (!column && call.refusedUnknownMember(key, "updateTableRecord")) return;
    if (!assignments.empty()) assignments += ", ";
    assignments += sqlIdentifier(key) + " = ";
    if (present && column->type == "lvarchar" && !holdsBytes(*column)) {
      assignments += "?";
      longValues.push_back(text);
      continue;
    }
    const char* why = nullptr;
    std::string literal = columnLiteral(*column, value, present, text, &why);
    if (why) return setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, "updateTableRecord", why, kUnit);
    assignments += literal;
  }
  // Without a row id the update would change every row of the table.
  if (condition.empty())
    return setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, "updateTableRecord", "Missing rowid", kUnit);
  std::string statement = "update " + call.qualifiedName() + " set " + assignments + condition;
  ZVSQL_CURSOR cursor = nullptr;
  if ((code = sql.zvsqlPrepare(call.command, statement.c_str())) != 0)
    return call.fail("updateTableRecord -> Prepare", code);
  if ((code = sql.zvsqlExecute(call.command, &cursor)) != 0) return call.fail("updateTableRecord -> Execute", code);
  for (size_t i = 0; i < longValues.size(); ++i) {
    code = sql.zvsqlSetBlob(call.command, int(i), longValues[i].data(), int(longValues[i].size()), 0);
    if (code != 0) return call.fail("updateTableRecord -> SetBlob", code);
  }
  if (!call.reachedRow("updateTableRecord", rowid.c_str())) return;
  if (call.commitWhenAuto("updateTableRecord -> Commit") && context.connection->autoCommit)
    sql.zvsqlSetIsolationLevel(call.handle(), context.connection->isolationLevel);
}

void deleteTableRecord(SqlCallContext& context, json_object* reply, json_object* params) {
  TableCall call(context, reply);
  json_object* rowidValue = nullptr;
  std::string rowid;
  if (!call.readTarget(params, "deleteTableRecord")) return;
  // Without a row id nothing is deleted: that is no success.
  if (!zvJsonGetByName(params, "rowid", &rowidValue) || !valueText(rowidValue, rowid))
    return setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, "deleteTableRecord", "Missing rowid", kUnit);
  if (!isIntegerRowid(rowid.c_str()))
    return setExceptionReply(reply, context.tid, ZVSQL_BAD_ARGUMENT, "deleteTableRecord", "Invalid rowid", kUnit);
  if (!call.newCommand(false, "deleteTableRecord")) return;
  std::string statement = "delete from " + call.qualifiedName() + " where rowid = " + rowid;
  int code = sql.zvsqlExecuteDirect(call.command, statement.c_str());
  if (code != 0)
    call.fail("deleteTableRecord -> Execute", code);
  else
    call.reachedRow("deleteTableRecord", rowid.c_str());
  call.commitWhenAuto("deleteTableRecord -> Commit");
}

void setUnchangedRowReply(SqlCallContext& context, json_object* reply, const char* where,
                          const std::string& qualifiedTable, const char* rowid) {
  std::vector<SqlRow> found;
  int code = 0;
  // (the rowid is checked digits, so it goes into the text as it is)
  bool rowThere = rowid && queryRows(context.connection, "select 1 from " + qualifiedTable + " where rowid = " + rowid,
                                     found, code) && !found.empty();
  bool passedOver = !rowid || rowThere;
  rollbackWhenAuto(context);
  setExceptionReply(reply, context.tid, passedOver ? kChangePassedOver : kNoSuchRow, where,
                    passedOver ? kChangePassedOverText : kNoSuchRowText, kUnit);
}

}  // namespace plover
