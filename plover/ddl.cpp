// The SQL script that recreates a table (columns, keys, checks, indexes,
// foreign keys, synonyms, grants and on request its rows) or a view, from
// the server's catalog. Names from the request reach the catalog queries as
// quoted literals; names in the script are written quoted.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <new>

#include "VOKTBasic.h"
#include "plover.h"

namespace plover {

namespace {

// Tags each error reply from this file's calls.
constexpr const char* kUnit = "ploversqlscripts";
constexpr const char* kUnknownObjectTypeText =
    "Unknown object type: scripts are written for TABLE, VIEW, UPROCEDURE, UDF, TRIGGER and INDEX";
// Returned by appendScript when it leaves the script as it was, because the addition would pass
// kMaxScriptBytes or memory runs out.
constexpr int kCannotGrow = 1100;

// Defaults written as they are: the catalog's names of values the server computes.
const char* const kDefaultKeywords[] = {"user", "null", "uid", "sysdate", "systime", "systimestamp"};

// Types written with their width (and scale when above 0, or a decimal's
// declared 0: a NUMERIC(5,0) holds whole numbers, a NUMERIC(5) any).
const char* const kSizedTypes[] = {"character", "nchar", "varchar", "national varchar", "binary",
                                   "varbinary", "float", "numeric", "decimal"};

// Matches text against each word of a fixed array without regard to case; the array's size is
// deduced, so the lists above need no separate count.
template <size_t N>
bool equalsAny(const std::string& text, const char* const (&words)[N]) {
  for (const char* word : words)
    if (strcasecmp(text.c_str(), word) == 0) return true;
  return false;
}

// A constraint name as written after "constraint": bare when it is a plain word.
std::string constraintName(const std::string& name) {
  // A name is plain when it is non-empty, does not start with a digit, and holds only letters,
  // digits and underscores: pk_orders is written bare, while 2nd_key, my key or an empty name go
  // through sqlIdentifier.
  bool plain = !name.empty() && !isdigit(static_cast<unsigned char>(name[0]));
  for (char c : name) plain &= isalnum(static_cast<unsigned char>(c)) || c == '_';
  return plain ? name : sqlIdentifier(name);
}

std::string joinedNames(const std::vector<SqlRow>& rows) {
  std::string out;
  // Joins the quoted first cells of the rows with commas; no rows give an empty string, so a
  // caller's parentheses then enclose nothing.
  for (const SqlRow& row : rows) out += (out.empty() ? "" : ", ") + sqlIdentifier(cellText(row, 0));
  return out;
}

// The catalog queries of one script, and the code of the last one run.
struct Catalog {
  // Every query of one Catalog runs on this context's connection, and its pieces go to this
  // context's script.
  SqlScriptContext& context;
  // Each query overwrites this, so after a sequence it holds only the last one's code, not the
  // first failure's.
  int code = 0;
  bool rows(const std::string& statement, std::vector<SqlRow>& out) {
    // Cleared first so that a vector reused for several queries never mixes in rows of an earlier
    // one.
    out.clear();
    return queryRows(context.connection, statement, out, code);
  }
};

// The row carries the cells of tableScript's column query in order: name, type, width, scale, null
// flag, default, identity column id, seed and increment.
std::string columnLine(const SqlRow& row) {
  std::string type = cellText(row, 1);
  std::string line = "\t" + sqlIdentifier(cellText(row, 0));
  line += strcasecmp(type.c_str(), "double") == 0 ? " double precision" : " " + type;
  // Scale falls back to -1 when its cell is absent, so no comma is written: varchar width 20 gives
  // varchar(20), numeric width 5 scale 0 gives numeric(5,0), float width 8 scale 0 gives float(8).
  int width = cellInt(row, 2, 0), scale = cellInt(row, 3, -1);
  const bool decimal = strcasecmp(type.c_str(), "numeric") == 0 || strcasecmp(type.c_str(), "decimal") == 0;
  if (isSizedType(type))
    line += "(" + std::to_string(width) + (scale > 0 || (decimal && scale == 0) ? "," + std::to_string(scale) : "") + ")";
  else if (strcasecmp(type.c_str(), "money") == 0)
    line += "(" + std::to_string(width) + ")";
  // Only an N flag adds not null; any other value, or an absent cell, leaves the column nullable.
  if (strcasecmp(cellText(row, 4).c_str(), "N") == 0) line += " not null";
  std::string dflt = cellText(row, 5);
  // A default that is not a keyword loses its first and last character and is wrapped in single
  // quotes again: '42' stays '42', and a value shorter than two characters becomes ''.
  if (!dflt.empty()) {
    // The catalog keeps a literal with its delimiters; a keyword stands alone.
    if (equalsAny(dflt, kDefaultKeywords))
      line += " default " + dflt;
    else
      line += " default '" + (dflt.size() >= 2 ? dflt.substr(1, dflt.size() - 2) : std::string()) + "'";
  }
  // The identity table is joined from the left, so a column without identity has no column id and
  // the -1 fallback skips the clause; one with seed 1 and increment 1 gets identity (1,1).
  if (cellInt(row, 6, -1) >= 0)
    line += " identity (" + std::to_string(cellInt(row, 7, 0)) + "," + std::to_string(cellInt(row, 8, 0)) + ")";
  return line;
}

std::string keyColumnQuery(const std::string& owner, const std::string& table, const std::string& constraint) {
  // Key columns come in their declared position, so a composite key is rebuilt in the same order.
  return "select colname from admin.sys_keycol_usage where owner = " + sqlLiteral(owner) +
         " and tblname = " + sqlLiteral(table) + " and cnstrname = " + sqlLiteral(constraint) + " order by colposition";
}

std::string constraintsOfType(const std::string& owner, const std::string& table, char type) {
  // The type is one letter placed between quotes: P, U, C or F, as the callers below pass it.
  return "select cnstrname, idxname from admin.sys_tbl_constrs where owner = " + sqlLiteral(owner) +
         " and tblname = " + sqlLiteral(table) + " and cnstrtype = '" + type + "'";
}

// Primary key ('P') or unique ('U') constraints, inside the create statement;
// the code of the last query.
int keyConstraints(Catalog& catalog, const std::string& owner, const std::string& table, char type) {
  std::vector<SqlRow> constraints, columns;
  // When the constraint list fails, the function returns its code at once and writes nothing of
  // this kind.
  if (!catalog.rows(constraintsOfType(owner, table, type), constraints)) return catalog.code;
  for (const SqlRow& c : constraints) {
    // The index behind the constraint is remembered, so indexes(), which tableScript runs later,
    // does not write it again as a create index.
    catalog.context.constraintIndexes.push_back(cellText(c, 1));
    // A constraint whose column query fails is left out of the script, though its index stays
    // recorded; each piece starts with a comma because it follows the column lines inside the
    // create parentheses.
    if (!catalog.rows(keyColumnQuery(owner, table, cellText(c, 0)), columns)) continue;
    appendScript(catalog.context, ", \nconstraint " + constraintName(cellText(c, 0)) +
                                      (type == 'P' ? " primary key (" : " unique (") + joinedNames(columns) + ")");
  }
  return catalog.code;
}

// The code of the last query.
int checkConstraints(Catalog& catalog, const std::string& owner, const std::string& table) {
  std::vector<SqlRow> constraints, clauses;
  if (!catalog.rows(constraintsOfType(owner, table, 'C'), constraints)) return catalog.code;
  for (const SqlRow& c : constraints) {
    std::string name = cellText(c, 0);
    // The check constraint's own name joins the recorded indexes, so indexes() skips an index of
    // the same name.
    catalog.context.constraintIndexes.push_back(name);
    if (!catalog.rows("select chkclause from admin.sys_chk_constrs where owner = " + sqlLiteral(owner) +
                          " and tblname = " + sqlLiteral(table) + " and cnstrname = " + sqlLiteral(name),
                      clauses))
      continue;
    std::string text = ",\n";
    // A name starting with sys_, in any case, is not written, so running the script lets the
    // server name the constraint.
    if (strncasecmp(name.c_str(), "sys_", 4) != 0) text += "constraint " + constraintName(name) + " ";
    text += "check ";
    // Several clause rows are joined with commas after one check keyword.
    for (size_t i = 0; i < clauses.size(); ++i) text += (i ? ", " : "") + cellText(clauses[i], 0);
    appendScript(catalog.context, text);
  }
  return catalog.code;
}

bool madeByConstraint(const SqlScriptContext& context, const std::string& index) {
  for (const std::string& name : context.constraintIndexes)
    if (strcasecmp(name.c_str(), index.c_str()) == 0) return true;
  return false;
}

// The indexes that no key constraint makes. Their failures leave them out.
void indexes(SqlScriptContext& context, const std::string& owner, const std::string& table) {
  // Runs with its own Catalog, so none of its query codes reaches tableScript's result.
  Catalog catalog{context};
  std::vector<SqlRow> list, columns;
  // idxseq = 0 keeps one row per index, its first key column, so each index is listed once.
  if (!catalog.rows("select idxname, idxowner, idxtype, idxcompress, idxattrib from admin.sysindexes  where "
                    "tblowner = " +
                        sqlLiteral(owner) + " and tbl = " + sqlLiteral(table) + "  and idxseq = 0 order by idxname",
                    list))
    return;
  for (const SqlRow& index : list) {
    std::string name = cellText(index, 0);
    if (madeByConstraint(context, name)) continue;
    std::string text = "create ";
    if (strcasecmp(cellText(index, 2).c_str(), "U") == 0) text += "unique ";
    text += "index " + qualifiedName(owner, name) + " on " + qualifiedName(owner, table) + " ";
    // If the key-column query fails, the statement is still written, without a column list.
    if (catalog.rows("select colname, idxorder from admin.sysindexes where tblowner = " + sqlLiteral(owner) +
                         " and tbl = " + sqlLiteral(table) + " and idxname = " + sqlLiteral(name) + " order by idxseq",
                     columns)) {
      std::string keys;
      // A descending key stays descending in the copy.
      for (const SqlRow& key : columns)
        keys += (keys.empty() ? "" : ", ") + sqlIdentifier(cellText(key, 0)) +
                (strcasecmp(cellText(key, 1).c_str(), "D") == 0 ? " desc" : "");
      text += "(" + keys + ")";
    }
    std::string attributes = cellText(index, 4);
    // Storage attributes are copied inside single quotes exactly as the catalog holds them; with
    // none, the statement simply ends.
    text += attributes.empty() ? ";\n" : "\nSTORAGE_ATTRIBUTES '" + attributes + "';\n";
    appendScript(context, text);
  }
}

// The code of the last referenced key-column query.
int foreignKeys(Catalog& catalog, const std::string& owner, const std::string& table) {
  std::vector<SqlRow> constraints, columns, references;
  // Foreign keys become separate alter table statements, which tableScript places after the create
  // statement and its indexes.
  if (!catalog.rows(constraintsOfType(owner, table, 'F'), constraints)) return catalog.code;
  for (const SqlRow& c : constraints) {
    std::string name = cellText(c, 0);
    std::string text =
        " alter table " + qualifiedName(owner, table) + " add constraint " + constraintName(name) + " foreign key (";
    // A failed column query leaves the parentheses empty.
    if (catalog.rows(keyColumnQuery(owner, table, name), columns)) text += joinedNames(columns);
    text += ")";
    std::string refOwner, refConstraint, refTable;
    if (catalog.rows(
            "select refowner,refcnstrname,reftblname from admin.sys_ref_constrs where owner = " + sqlLiteral(owner) +
                " and tblname = " + sqlLiteral(table) + " and cnstrname = " + sqlLiteral(name),
            references) &&
        !references.empty()) {
      // With several reference rows the last one decides; with none, or a failed query, the
      // referenced owner, constraint and table stay empty.
      refOwner = cellText(references.back(), 0);
      refConstraint = cellText(references.back(), 1);
      refTable = cellText(references.back(), 2);
    }
    text += " references " + qualifiedName(refOwner, refTable) + " ";
    // The referenced columns are the key columns of the referenced constraint, in their declared
    // order; when none are found the list is left out.
    if (catalog.rows(keyColumnQuery(refOwner, refTable, refConstraint), columns) && !columns.empty())
      text += " (" + joinedNames(columns) + ")";
    appendScript(catalog.context, text + ";\n");
  }
  return catalog.code;
}

void synonyms(SqlScriptContext& context, const std::string& owner, const std::string& table) {
  Catalog catalog{context};
  std::vector<SqlRow> list;
  if (!catalog.rows("select sname, sowner, screator, ispublic, sremdb from admin.syssynonyms where stblowner = " +
                        sqlLiteral(owner) + " and stbl = " + sqlLiteral(table) + " order by sname",
                    list))
    return;
  // An ispublic value of 1 makes the synonym public, and every synonym is qualified with the
  // table's owner.
  for (const SqlRow& s : list)
    appendScript(context, std::string("\ncreate ") + (cellInt(s, 3, 0) == 1 ? "public " : "") + "synonym " +
                              qualifiedName(owner, cellText(s, 0)) + " for " + qualifiedName(owner, table) + ";");
}

void grants(SqlScriptContext& context, const std::string& owner, const std::string& table) {
  // The separating newline is written even when the grant query then fails.
  appendScript(context, "\n");
  Catalog catalog{context};
  std::vector<SqlRow> list;
  // Rows of the owner are excluded, so grants go only to other users.
  if (!catalog.rows(
          "select grantee, sel, ins, del, upd, ndx, alt from admin.systabauth where tbl =  " + sqlLiteral(table) +
              " and tblowner = " + sqlLiteral(owner) + " and grantee != " + sqlLiteral(owner) + " order by grantee",
          list))
    return;
  static const char* const kPrivileges[] = {"select", "insert", "delete", "update"};
  // The loop reads the four cells after the grantee in the order of kPrivileges: g grants with
  // grant option, y grants plainly, any other mark grants nothing; a grantee with y for select and
  // g for update gets two statements.
  for (const SqlRow& g : list)
    for (size_t p = 0; p < 4; ++p) {
      std::string mark = cellText(g, p + 1);
      bool withGrant = strcasecmp(mark.c_str(), "g") == 0;
      if (!withGrant && strcasecmp(mark.c_str(), "y") != 0) continue;
      // The grantee is written as the catalog's text, not through sqlIdentifier.
      appendScript(context, std::string(" \ngrant ") + kPrivileges[p] + " on " + qualifiedName(owner, table) + " to " +
                                cellText(g, 0) + (withGrant ? " with grant option;" : ";"));
    }
}

// getSqlScript fills owner, table and withGrants by aggregate, then dumpRows and commitFrequency
// from the request when they are present.
struct TableRequest {
  std::string owner, table;
  bool withGrants = false, dumpRows = false;
  int commitFrequency = 0;
};

// The table script; the code of a failed column, flag, key, check or
// foreign-key query, else 0.
int tableScript(SqlScriptContext& context, const TableRequest& r) {
  Catalog catalog{context};
  std::vector<SqlRow> rows;
  // The left join adds identity seed and increment to each column row, and order by id keeps the
  // table's column order.
  bool columnsRead = catalog.rows(
      "select col, coltype, width, scale, nullflag, dflt_value, colid, seed, incr from admin.syscolumns cols left "
      "join admin.sysidentity ids on cols.owner = ids.owner and cols.tbl = ids.tbl and cols.id = ids.colid where "
      "cols.tbl = " +
          sqlLiteral(r.table) + " and cols.owner = " + sqlLiteral(r.owner) + " order by id",
      rows);
  int code = catalog.code;
  if (columnsRead && rows.empty()) return kNoSuchObject;  // a table has at least one column
  bool hasP = false, hasF = false, hasC = false, hasU = false;
  if (columnsRead) {
    // The script is assigned, not appended, so it starts with the create statement; when the
    // column query fails there is no header and code keeps that failure.
    context.script = "create table " + qualifiedName(r.owner, r.table) + " (\n";
    for (size_t i = 0; i < rows.size(); ++i) appendScript(context, (i ? ",\n" : "") + columnLine(rows[i]));
    // Flags come only from a row of table type T; if the query fails or finds nothing, all four
    // stay false and no constraint query runs.
    if (catalog.rows("select has_pcnstrs, has_fcnstrs, has_ccnstrs, has_ucnstrs from admin.systables where tbltype "
                     "= 'T' and tbl =" +
                         sqlLiteral(r.table) + " and owner =" + sqlLiteral(r.owner),
                     rows))
      for (const SqlRow& flags : rows) {
        auto on = [&](size_t i) { return strcasecmp(cellText(flags, i).c_str(), "Y") == 0; };
        hasP = on(0), hasF = on(1), hasC = on(2), hasU = on(3);
      }
    code = catalog.code;
  }
  // Each constraint step overwrites code, so the result holds the latest step's code; keys and
  // checks must come before the closing parenthesis because they are written inside the create
  // statement.
  if (hasP) code = keyConstraints(catalog, r.owner, r.table, 'P');
  if (hasU) code = keyConstraints(catalog, r.owner, r.table, 'U');
  if (hasC) code = checkConstraints(catalog, r.owner, r.table);
  appendScript(context, "\n)");
  if (catalog.rows("select tbl_attrib from admin.systables where owner = " + sqlLiteral(r.owner) +
                       " and tbl = " + sqlLiteral(r.table),
                   rows))
    for (const SqlRow& attributes : rows)
      if (!cellText(attributes, 0).empty())
        appendScript(context, "\nSTORAGE_ATTRIBUTES '" + cellText(attributes, 0) + "'\n");
  appendScript(context, ";\n");
  // Indexes must follow the constraint steps above, which fill constraintIndexes.
  indexes(context, r.owner, r.table);
  if (hasF) code = foreignKeys(catalog, r.owner, r.table);
  // The row dump writes straight into the script, after the definitions its rows depend on.
  if (r.dumpRows) dumpTableRows(context.connection, r.owner, r.table, r.commitFrequency, context.script);
  synonyms(context, r.owner, r.table);
  if (r.withGrants) grants(context, r.owner, r.table);
  return code;
}

// The view script; kNoSuchObject for a view the catalog does not hold, else
// 0: a failing query leaves its part out.
int viewScript(SqlScriptContext& context, const std::string& owner, const std::string& view) {
  Catalog catalog{context};
  std::vector<SqlRow> rows, columns;
  // A failed view-text query skips the create part, yet the tail below still runs; an empty result
  // means the view is not there.
  if (catalog.rows("select viewtext from admin.sysviews where viewname = " + sqlLiteral(view) +
                       " and owner = " + sqlLiteral(owner),
                   rows)) {
    if (rows.empty()) return kNoSuchObject;
    context.script = "create view " + qualifiedName(owner, view) + " (\n";
    // The column list is written only when its query succeeds; the view body follows either way.
    if (catalog.rows("select col from admin.syscolumns where tbl = " + sqlLiteral(view) +
                         " and owner = " + sqlLiteral(owner) + " order by id",
                     columns)) {
      std::string list;
      for (const SqlRow& c : columns) list += (list.empty() ? "\t" : ",\n\t") + sqlIdentifier(cellText(c, 0));
      appendScript(context, list + "\n)");
    }
    appendScript(context, " as\n" + (rows.empty() ? std::string() : cellText(rows[0], 0)));
  }
  // Table type C marks a view with check option; type V adds nothing, and the closing semicolon is
  // written only when this query succeeds.
  if (catalog.rows("select tbltype from admin.systables where tbl = " + sqlLiteral(view) +
                       " and owner = " + sqlLiteral(owner) + " and (tbltype = 'V' or tbltype = 'C')",
                   rows)) {
    if (!rows.empty() && strcasecmp(cellText(rows[0], 0).c_str(), "C") == 0)
      appendScript(context, " with check option");
    appendScript(context, ";");
  }
  return 0;
}

// Indexes get no script of their own (their table's script writes them):
// the text stays empty for an index the catalog holds, and one it does not
// hold is reported as such.
int indexScript(SqlScriptContext& context, const std::string& owner, const std::string& index) {
  Catalog catalog{context};
  std::vector<SqlRow> rows;
  // Only existence is checked here; the script text stays empty.
  if (!catalog.rows("select 1 from admin.sysindexes where idxname = " + sqlLiteral(index) +
                        " and idxowner = " + sqlLiteral(owner),
                    rows))
    return catalog.code;
  return rows.empty() ? kNoSuchObject : 0;
}

std::string requestText(json_object* object, const char* key, bool& present) {
  const char* value = nullptr;
  // A key counts as present only when it names a non-null string; a number or a missing key yields
  // an empty text.
  present = zvJsonGetStringByName(object, key, &value) && value;
  return present ? value : "";
}

}  // namespace

bool isSizedType(const std::string& type) { return equalsAny(type, kSizedTypes); }

std::string cellText(const SqlRow& row, size_t column) {
  // An index past the row's end or a null cell gives an empty string, so callers cannot tell a
  // missing value from an empty one.
  return column < row.size() && row[column] ? *row[column] : "";
}

int cellInt(const SqlRow& row, size_t column, int absent) {
  // atoi turns text that is not a number into 0; only a missing or null cell gives the absent
  // value.
  return column < row.size() && row[column] ? atoi(row[column]->c_str()) : absent;
}

std::string qualifiedName(const std::string& owner, const std::string& name) {
  return sqlIdentifier(owner) + "." + sqlIdentifier(name);
}

int appendScript(SqlScriptContext& context, const std::string& text) {
  // The size is checked before appending, so a refused piece leaves the script as it was, never
  // cut off midway.
  if (context.script.size() + text.size() > kMaxScriptBytes) return kCannotGrow;
  try {
    context.script += text;  // the string grows geometrically
  } catch (const std::bad_alloc&) {
    return kCannotGrow;
  }
  return 0;
}

void getSqlScript(SqlCallContext& call, json_object* reply, json_object* params) {
  // Script text and recorded constraint indexes start empty for each call.
  SqlScriptContext context{call, {}, {}};
  json_object* yxInfo = nullptr;
  bool hasType = false, hasOwner = false, hasName = false;
  std::string type, owner, name;
  if (zvJsonGetByName(params, "yxInfo", &yxInfo) && json_object_is_type(yxInfo, json_type_object)) {
    type = requestText(yxInfo, "objectType", hasType);
    owner = requestText(yxInfo, "objectOwner", hasOwner);
    name = requestText(yxInfo, "objectName", hasName);
  }
  // When yxInfo or any of the three fields is missing, no script is made and the reply still
  // carries a result with empty text.
  if (hasType && hasOwner && hasName) {
    bool withGrants = false;
    zvJsonGetBooleanByName(yxInfo, "objectPerms", &withGrants);
    int code = 0;
    // Object types are matched without regard to case.
    if (strcasecmp(type.c_str(), "TABLE") == 0) {
      TableRequest table{owner, name, withGrants};
      // dumpRows and commitFrequency keep false and 0 when the request lacks them.
      zvJsonGetBooleanByName(yxInfo, "dumpRows", &table.dumpRows);
      zvJsonGetIntByName(yxInfo, "commitFrequency", &table.commitFrequency);
      code = tableScript(context, table);
    } else if (strcasecmp(type.c_str(), "VIEW") == 0) {
      code = viewScript(context, owner, name);
      // A view's grants are written only after its script succeeded.
      if (code == 0 && withGrants) grants(context, owner, name);
    } else if (strcasecmp(type.c_str(), "UPROCEDURE") == 0 || strcasecmp(type.c_str(), "UDF") == 0 ||
               strcasecmp(type.c_str(), "TRIGGER") == 0) {
      code = routineScript(context, owner, name, type, withGrants);
    } else if (strcasecmp(type.c_str(), "INDEX") == 0) {
      code = indexScript(context, owner, name);
    } else {  // an empty script would read as the script of an object that has none
      return setExceptionReply(reply, call.tid, ZVSQL_BAD_ARGUMENT, "getSqlScript", kUnknownObjectTypeText, kUnit);
    }
    // A script of an object that is not there would make something else when run.
    if (code != 0)
      return setExceptionReply(
          reply, call.tid, code, "getSqlScript",
          code == kNoSuchObject ? kNoSuchObjectText : sql.zvsqlGetErrorMessage(call.connection->handle), kUnit);
  }
  // Also reached for an incomplete request, which then answers an empty text.
  json_object* result = zvJsonAlloc();
  zvJsonAddString(result, "text", context.script.c_str());
  zvJsonAdd(reply, "result", result);
}

}  // namespace plover
