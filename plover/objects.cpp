// Details of a tree node for the console's grid (the objects of a folder,
// the parts of an object), and the query plan of a plan table's statement
// as text rows or as a graph. Names from the request are quoted as SQL
// literals or identifiers, never pasted into the statements.
#include <strings.h>

#include <cstring>
#include <vector>

#include "VOKTBasic.h"
#include "plover.h"

namespace plover {

namespace {

// The "where" given to every exception reply this file sets.
constexpr const char* kUnit = "plover";
// 1 MiB; getExecPlanGraph drops the whole graph once the gathered blocks would pass it, rather
// than parse a cut-off text.
constexpr size_t kPlanGraphLimit = 1048576;  // bytes of gathered plan graph text

// The stored procedure behind the plan graph, created the first time its call fails to prepare.
const char* const kPlanGraphProcedure =
    "CREATE PROCEDURE \"admin\".\"access_get_qep_graph\" ( \n"
    "IN\t\"user\" char(64), \n"
    "IN\t\"qep_tbl\" char(64), \n"
    "IN\t\"query_id\" integer \n"
    ") \n"
    "RESULT( \n"
    "\"block\" varchar(8192) \n"
    ") \n"
    "IMPORT \n"
    "import quarn.sqlsp.*; \n"
    "import execPlanGraph.*; \n"
    "BEGIN \n"
    "QEPTree tree = new QEPTree(user, qep_tbl, query_id); \n"
    "int lastIndex = tree.jsonText.length() - 1; \n"
    "int j = 0; \n"
    "int blockSize = 1000; \n"
    "String chunk; \n"
    "for (j = 0; j < lastIndex - blockSize; j += blockSize) { \n"
    "chunk = tree.jsonText.substring(j, j + blockSize); \n"
    "SQLResultSet.set(1, chunk); \n"
    "SQLResultSet.insert(); \n"
    "} \n"
    "chunk = tree.jsonText.substring(j); \n"
    "SQLResultSet.set(1, chunk); \n"
    "SQLResultSet.insert(); \n"
    "END \n";

// "" when object is null, the key is missing, or it holds no text, so callers can quote the result
// without checking it.
std::string textMember(json_object* object, const char* key) {
  const char* value = nullptr;
  return object && zvJsonGetStringByName(object, key, &value) && value ? value : "";
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). For example, "né" is the
// bytes 'n', 0xC3, 0xA9; 0xA9 & 0xC0 is 0x80, so the count is 2, not 3.
size_t characterCount(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The node of a getObjectsInfo request.
struct ObjectNode {
  // Borrowed from the request's params, not owned; renderGridResult gets it as its params.
  json_object* yxInfo = nullptr;
  int type = 0;
  std::string owner, table, name;  // name: the object the request's option names
  std::string indexTable;          // yxInfo.tbl, for an index under a table
  bool hasIndexTable = false;
  // Set by a boolean yxOption. For node types 3 and 5 it adds row counts; without it, the first
  // grid column is hidden.
  bool withRowCounts = false;
};

// lvarbinary and lvarchar columns report a width of 4294967296 as BIGINT in place of their stored
// width. identity is 'Y' only when a sysidentity row joins on owner, table and column id. The text
// ends before "where", which callers append.
const char* const kColumnQuery =
    "select id, col, coltype, case when coltype='lvarbinary' or coltype='lvarchar' then cast(4294967296 as BIGINT) "
    "else cast(width as BIGINT) end as width, scale, dflt_value, nullflag, case when colid is null then 'N' else "
    "'Y' end as 'identity', seed, incr, charset, collation from admin.syscolumns cols left join admin.sysidentity "
    "ids on cols.owner = ids.owner and cols.tbl = ids.tbl and cols.id = ids.colid ";

// Callers append the join i.tbl = t.tbl and the owner and table-type filters.
const char* const kIndexList =
    "select i.id, i.idxname, i.idxowner, i.tbl, i.tblowner, i.idxtype, i.idxorder, i.idxcompress, i.idxmethod,  "
    "i.rssid from admin.sysindexes i, admin.systables t ";

// Ends in "where " so indexSegments can append its conditions; the join to syscolumns supplies
// each segment's coltype.
const char* const kIndexSegments =
    "select distinct a.colname, b.coltype, a.idxseq, a.idxname, a.idxowner, a.tbl, a.tblowner, a.idxtype, a.id, "
    "a.idxsegid, a.idxorder, a.idxcompress, a.idxmethod, a.rssid from admin.sysindexes a, admin.syscolumns b where ";

// owner goes through sqlLiteral; procType is put between quotes as it stands, and objectsStatement
// passes only its own constant names.
std::string procedureList(const std::string& owner, const char* procType) {
  return "select * from admin.sysprocedures where owner = " + sqlLiteral(owner) + " and proc_type = '" + procType +
         "' order by proc_name";
}

// ofTable adds a filter on the index's table (yxInfo.tbl), for an index listed under a table (type
// 20).
std::string indexSegments(const ObjectNode& n, bool ofTable) {
  std::string text =
      std::string(kIndexSegments) + " a.idxowner = " + sqlLiteral(n.owner) + " and a.idxname = " + sqlLiteral(n.name);
  if (ofTable) text += " and a.tbl = " + sqlLiteral(n.indexTable);
  return text + " and a.tbl = b.tbl and a.colname = b.col order by idxseq";
}

// The catalog statement of a node type; empty for a type without one.
std::string objectsStatement(const ObjectNode& n) {
  // Quoted once and reused by every case that filters on the owner.
  std::string owner = sqlLiteral(n.owner);
  switch (n.type) {
    // Type 3 lists tables of tbltype 'T', type 5 those of 'S'.
    case 3:
    case 5:
      return "select * from admin.systables where owner = " + owner + " and tbltype = '" + (n.type == 3 ? "T" : "S") +
             "' order by tbl";
    case 4:
    case 6:
    case 8:
      // n.table here is nodeId.name when given, since readObjectNode replaces it for types 4, 6
      // and 8.
      return std::string(kColumnQuery) + " where cols.tbl = " + sqlLiteral(n.table) + " and cols.owner = " + owner +
             " order by id";
    case 7:
      return "select * from admin.systables where owner = " + owner +
             " and (tbltype = 'V' or tbltype = 'C') order by tbl";
    case 9:
      return procedureList(n.owner, "built_in");
    case 11:
      return procedureList(n.owner, "stored");
    case 13:
      return procedureList(n.owner, "udf");
    case 10:
    case 12:
    case 14:
      // The procedure takes each name with its length in characters, not bytes. Owner "admin"
      // passes 5, and a multi-byte name passes fewer than its bytes.
      return "call admin.sqlprocedurecols2x('', 0, " + owner + ", " + std::to_string(characterCount(n.owner)) + ", " +
             sqlLiteral(n.name) + ", " + std::to_string(characterCount(n.name)) + ", '%', 1)";
    case 15:
    case 17:
      // idxseq = 0 keeps one row per index. Type 15 lists indexes of 'S' tables, type 17 those of
      // every other table type.
      return std::string(kIndexList) + " where tblowner = " + owner + " and idxseq = 0 and i.tbl = t.tbl and " +
             (n.type == 15 ? "t.tbltype = 'S'" : "t.tbltype <> 'S'") + " order by i.idxname";
    case 16:
    case 18:
      return indexSegments(n, false);
    case 20:
      // getObjectsInfo answers null for type 20 without yxInfo.tbl, so indexTable is always set
      // here.
      return indexSegments(n, true);
    case 21:
      return "select * from admin.syssynonyms where sowner = " + owner + " order by sname";
    case 22:
      return "select * from admin.syssynonyms where sowner = " + owner + " and sname = " + sqlLiteral(n.name);
    case 23:
      return "select * from admin.systrigger where owner = " + owner + " order by triggername";
    case 24:
      return "select * from admin.systrigcols where owner = " + owner + " and triggername = " + sqlLiteral(n.name);
    case 25:
      return "select distinct tbl from admin.syscolumns where owner = " + owner + " and col='query_stmt' order by tbl";
    case 26:
      // Owner and name are table identifiers here, so they are quoted with sqlIdentifier;
      // parent_id = -1 keeps the top statements of the plan table that type 25 lists.
      return "select stmt_id, query_stmt from " + sqlIdentifier(n.owner) + "." + sqlIdentifier(n.name) +
             " where parent_id = -1";
    case 28:
    case 29:
      return "select * from admin.sysindexes  where tblowner = " + owner + " and tbl = " + sqlLiteral(n.table) +
             " and idxseq = 0 order by idxname ";
    // An empty statement makes getObjectsInfo answer emptyGrid() without querying.
    default:
      return "";
  }
}

// The grid of a node type without a statement: one blank column, no rows.
json_object* emptyGrid() {
  // One blank, flexible column named field1, with sorting and hiding turned off.
  json_object* column = zvJsonAlloc();
  zvJsonAddString(column, "dataIndex", "field1");
  zvJsonAddInt(column, "flex", 1);
  zvJsonAddBoolean(column, "sortable", 0);
  zvJsonAddBoolean(column, "hideable", 0);
  zvJsonAddInt(column, "height", 22);
  zvJsonAddString(column, "text", "");
  json_object* columns = zvJsonAllocArray();
  zvJsonArrayAdd(columns, column);
  json_object* meta = zvJsonAlloc();
  zvJsonAdd(meta, "columns", columns);
  zvJsonAdd(meta, "fields", zvJsonAllocArray());
  json_object* grid = zvJsonAlloc();
  zvJsonAdd(grid, "metaData", meta);
  zvJsonAdd(grid, "rows", zvJsonAllocArray());
  return grid;
}

// Null unless grid.metaData.columns exists and is an array; a null grid (a failed query) also
// gives null.
json_object* gridColumns(json_object* grid) {
  json_object *meta = nullptr, *columns = nullptr;
  if (!grid || !zvJsonGetByName(grid, "metaData", &meta) || !zvJsonGetByName(meta, "columns", &columns) ||
      !json_object_is_type(columns, json_type_array))
    return nullptr;
  return columns;
}

// Each table row of the list gets "rows": its count, or "n.a." when it cannot be counted.
void addRowCounts(PooledConnection* connection, const std::string& owner, json_object* rows) {
  // "n.a." goes in first, so a row keeps it whenever its table name or count query fails; a count
  // that runs is then added under the same key.
  for (int i = 0; i < zvJsonArrayLength(rows); ++i) {
    json_object* row = zvJsonArrayGetIdx(rows, i);
    zvJsonAddString(row, "rows", "n.a.");
    const char* table = nullptr;
    if (!zvJsonGetStringByName(row, "tbl", &table) || !table) continue;
    std::vector<SqlRow> counted;
    int code = 0;
    // One count query per listed table on the same connection; its error code is not reported, and
    // the row just keeps "n.a.".
    if (!queryRows(connection, "select count(*) as nbrofrows from " + sqlIdentifier(owner) + "." + sqlIdentifier(table),
                   counted, code))
      continue;
    for (const SqlRow& count : counted)
      if (!count.empty() && count[0]) zvJsonAddBigint(row, "rows", strtoll(count[0]->c_str(), nullptr, 10));
  }
}

// False unless params.yxInfo is an object whose nodeId is an object with an integer type. Missing
// user or table become "".
bool readObjectNode(json_object* params, ObjectNode& n) {
  json_object *yxInfo = nullptr, *id = nullptr, *type = nullptr;
  if (!zvJsonGetByName(params, "yxInfo", &yxInfo) || !json_object_is_type(yxInfo, json_type_object) ||
      !zvJsonGetByName(yxInfo, "nodeId", &id) || !json_object_is_type(id, json_type_object) ||
      !zvJsonGetByName(id, "type", &type) || !json_object_is_type(type, json_type_int))
    return false;
  n.yxInfo = yxInfo;
  n.type = zvJsonGetInt(type);
  n.owner = textMember(id, "user");
  n.table = textMember(id, "table");
  // Column lists name their table in nodeId.name, which wins over nodeId.table when present.
  if (n.type == 4 || n.type == 6 || n.type == 8) {
    const char* name = nullptr;
    if (zvJsonGetStringByName(id, "name", &name) && name) n.table = name;
  }
  const char* tbl = nullptr;
  n.hasIndexTable = zvJsonGetStringByName(yxInfo, "tbl", &tbl) && tbl;
  if (n.hasIndexTable) n.indexTable = tbl;
  json_object* option = nullptr;
  // A boolean asks for row counts, a string names the object; a yxOption of any other type is
  // ignored.
  if (zvJsonGetByName(params, "yxOption", &option)) {
    if (json_object_is_type(option, json_type_boolean))
      n.withRowCounts = zvJsonGetBoolean(option);
    else if (json_object_is_type(option, json_type_string))
      n.name = zvJsonGetString(option);
  }
  return true;
}

// The reply's "result" set to JSON null.
void setNullResult(json_object* reply) { zvJsonAdd(reply, "result", nullptr); }

}  // namespace

void getObjectsInfo(SqlCallContext& context, json_object* reply, json_object* params) {
  ObjectNode n;
  // A malformed node gives a null result, not an exception.
  if (!readObjectNode(params, n)) return setNullResult(reply);
  if (n.type == 20 && !n.hasIndexTable) return setNullResult(reply);
  std::string statement = objectsStatement(n);
  if (statement.empty()) {
    zvJsonAdd(reply, "result", emptyGrid());
    return;
  }
  // rowLimit -1 fetches every row; the node type is passed as the list kind, so kinds 3 and 5 get
  // the row-count column first. A failed query leaves grid null, which is sent as the result.
  json_object* grid = renderGridResult(context.connection, statement, -1, n.yxInfo, n.type, true);
  json_object* columns = gridColumns(grid);
  // The first column is that row-count column.
  if ((n.type == 3 || n.type == 5) && zvJsonArrayLength(columns) > 0) {
    if (!n.withRowCounts) {
      zvJsonAddBoolean(zvJsonArrayGetIdx(columns, 0), "hidden", 1);
    } else {
      json_object* rows = nullptr;
      if (zvJsonGetByName(grid, "rows", &rows)) addRowCounts(context.connection, n.owner, rows);
    }
  }
  zvJsonAdd(reply, "result", grid);
}

void getExecPlanText(SqlCallContext& context, json_object* reply, json_object* params) {
  json_object* yxInfo = nullptr;
  if (!zvJsonGetByName(params, "yxInfo", &yxInfo) || !json_object_is_type(yxInfo, json_type_object))
    return setNullResult(reply);
  // user, qepTbl and stmtId are each quoted as SQL literals; a missing one becomes ''.
  std::string call = "call admin.access_get_qep(" + sqlLiteral(textMember(yxInfo, "user")) + "," +
                     sqlLiteral(textMember(yxInfo, "qepTbl")) + "," + sqlLiteral(textMember(yxInfo, "stmtId")) +
                     ",2000)";
  std::vector<SqlRow> rows;
  int code = 0;
  if (!queryRows(context.connection, call, rows, code)) {  // a plan table or statement that is not there
    setExceptionReply(reply, context.tid, code, "getExecPlanText", sql.zvsqlGetErrorMessage(context.connection->handle),
                      kUnit);
    return setNullResult(reply);  // as the graph answers its failure
  }
  json_object* lines = zvJsonAllocArray();
  for (const SqlRow& row : rows) {
    json_object* line = zvJsonAlloc();
    // A NULL or missing first cell is shown as an empty line, never skipped.
    zvJsonAddString(line, "EXECUTION_PLAN", row.empty() || !row[0] ? "" : row[0]->c_str());
    zvJsonArrayAdd(lines, line);
  }
  zvJsonAdd(reply, "result", lines);
}

// The result is null when yxInfo is missing, any step fails, the procedure returns no text, or the
// text passes kPlanGraphLimit; otherwise it is the parsed text.
void getExecPlanGraph(SqlCallContext& context, json_object* reply, json_object* params) {
  std::string gathered;
  json_object* yxInfo = nullptr;
  if (zvJsonGetByName(params, "yxInfo", &yxInfo) && json_object_is_type(yxInfo, json_type_object)) {
    PooledConnection* connection = context.connection;
    CommandPtr command(sql.zvsqlNewCommand(connection->handle));
    // Without a command, code becomes -1 below and nothing runs, with no exception set.
    if (command) sql.zvsqlSetTimeout(command.get(), connection->queryTimeout);
    std::string call = "call access_get_qep_graph(" + sqlLiteral(textMember(yxInfo, "user")) + "," +
                       sqlLiteral(textMember(yxInfo, "qepTbl")) + "," + sqlLiteral(textMember(yxInfo, "queryId")) + ")";
    auto fail = [&](int code, const char* where) {
      setExceptionReply(reply, context.tid, code, where, sql.zvsqlGetErrorMessage(connection->handle), kUnit);
    };
    ZVSQL_CURSOR cursor = nullptr;
    int code = command ? sql.zvsqlPrepare(command.get(), call.c_str()) : -1;
    // Any failed prepare is taken as the procedure being absent: it is created, then the call is
    // prepared again. A prepare that failed for another reason shows up as the create's exception.
    if (command && code != 0) {
      // First use on this database: create the procedure, then call it.
      code = sql.zvsqlExecuteDirect(command.get(), kPlanGraphProcedure);
      if (code != 0) {
        fail(code, "Unable to create stored procedure\"access_get_qep_graph\"");
      } else {
        // A session that commits each change gets the create committed here; a refused commit is
        // reported under the same where text.
        if (connection->autoCommit && (code = commitEachChange(connection->handle)) != 0)
          fail(code, "Unable to create stored procedure\"access_get_qep_graph\"");
        else if ((code = sql.zvsqlPrepare(command.get(), call.c_str())) != 0)
          fail(code, "");
      }
    }
    if (command && code == 0) {
      code = sql.zvsqlExecute(command.get(), &cursor);
      if (code != 0) fail(code, "");
    }
    if (cursor) {
      std::vector<char> block;
      while (sql.zvsqlNext(cursor) == 0) {
        // Column length plus one byte for the terminating NUL; a negative length gives a one-byte
        // buffer.
        block.assign(size_t(std::max(sql.zvsqlGetColumnLength(cursor, 0), 0)) + 1, '\0');
        // A block that cannot be read is passed over.
        if (sql.zvsqlGetChar(cursor, 0, block.data(), int32_t(block.size())) != 0) continue;
        // strnlen stops at the first NUL or at the buffer's end.
        size_t length = strnlen(block.data(), block.size());
        // For example, with 1048000 bytes gathered and a 1000-byte block, the sum is 1049000,
        // which is past 1048576, so the text is cleared and no graph is sent.
        if (gathered.size() + length > kPlanGraphLimit) {  // past the limit the text is not whole: no graph
          gathered.clear();
          break;
        }
        gathered.append(block.data(), length);
      }
      // The cursor is freed here; the command is freed by CommandPtr when it leaves scope.
      sql.zvsqlFreeCursor(cursor);
    }
  }
  // Empty gathered text answers null; otherwise the result is the gathered text parsed as JSON.
  zvJsonAdd(reply, "result", gathered.empty() ? nullptr : zvJsonFromString(gathered.c_str()));
}

}  // namespace plover
