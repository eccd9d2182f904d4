// The catalog of the owner "admin": tables of the attached in-memory schema
// "admin", filled from the schema of "main" (and from the engine's own
// catalog tables, which describe the tables made through ravlink).
#include "ravlink.h"
#include "zv_core.h"

#include <strings.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>

namespace zvsql {

namespace {

// Pairs a catalog table's name with its column definitions. createCatalog pastes this text into
// CREATE TABLE, and addSystemTables parses it into syscolumns rows, so each entry must read "name
// TYPE" with entries separated by commas.
struct CatalogTable {
  const char* name;
  const char* columns;
};

// Column names obey the joins of the callers' texts: systables has no
// tblowner, idxseq or idxname; sysidentity no col, id or type columns;
// syscolumns no colid, seed, incr or idxseq. Ids are INTEGER so that quoted
// numbers compare as numbers.
const CatalogTable kCatalog[] = {
    {"systables",
     "tbl TEXT, owner TEXT, tbltype TEXT, tbl_origin TEXT, has_pcnstrs TEXT, has_fcnstrs TEXT,"
     " has_ccnstrs TEXT, has_ucnstrs TEXT, tbl_attrib TEXT"},
    {"syscolumns",
     "owner TEXT, tbl TEXT, col TEXT, id INTEGER, coltype TEXT, width INTEGER, scale INTEGER, dflt_value TEXT,"
     " nullflag TEXT, charset TEXT, collation TEXT"},
    {"sysidentity", "owner TEXT, tbl TEXT, colid INTEGER, seed INTEGER, incr INTEGER"},
    {"sysindexes",
     "idxname TEXT, idxowner TEXT, tbl TEXT, tblowner TEXT, idxseq INTEGER, colname TEXT, idxtype TEXT,"
     " idxorder TEXT, idxcompress TEXT, idxmethod TEXT, idxattrib TEXT, id INTEGER, idxsegid INTEGER,"
     " rssid INTEGER"},
    {"sys_tbl_constrs", "owner TEXT, tblname TEXT, cnstrname TEXT, cnstrtype TEXT, idxname TEXT"},
    {"sys_keycol_usage", "owner TEXT, tblname TEXT, cnstrname TEXT, colname TEXT, colposition INTEGER"},
    {"sys_chk_constrs", "owner TEXT, tblname TEXT, cnstrname TEXT, chkclause TEXT"},
    {"sys_ref_constrs", "owner TEXT, tblname TEXT, cnstrname TEXT, refowner TEXT, refcnstrname TEXT, reftblname TEXT"},
    {"sysviews", "viewname TEXT, owner TEXT, viewtext TEXT"},
    {"systrigger",
     "triggername TEXT, owner TEXT, rssid INTEGER, triggerid INTEGER, tbl TEXT, tblowner TEXT, trigger_time TEXT,"
     " trigger_event TEXT, refers_to_old TEXT, refers_to_new TEXT, statement_or_row TEXT"},
    {"systrigcols", "owner TEXT, triggername TEXT, colid INTEGER"},
    {"sysproctext", "proc_type TEXT, id INTEGER, rssId INTEGER, seq INTEGER, proc_text TEXT"},
    {"sysprocedures", "proc_name TEXT, owner TEXT, proc_type TEXT, rssid INTEGER, proc_id INTEGER"},
    {"sysproccolumns",
     "proc_id INTEGER, rssid INTEGER, id INTEGER, argtype TEXT, col TEXT, datatype TEXT, width INTEGER,"
     " scale INTEGER"},
    {"syssynonyms", "sname TEXT, sowner TEXT, screator TEXT, ispublic INTEGER, sremdb TEXT, stbl TEXT, stblowner TEXT"},
    {"systabauth",
     "tbl TEXT, tblowner TEXT, grantee TEXT, sel TEXT, ins TEXT, del TEXT, upd TEXT, ndx TEXT, alt TEXT,"
     " exe TEXT"},
};

// The engine's own catalog tables in each database file.
const char* const kEngineTables[] = {"rl_schema", "rl_tables", "rl_fields", "rl_indexes", "rl_segments"};

// Written as the rssid of every index, trigger, procedure and procedure-text row this file adds.
constexpr int kRssid = 1;  // one storage space per file

// Lets Stmt finalize its prepared statement when it leaves scope, so the early returns below never
// leave a statement open.
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Lower-cases byte by byte. The result keys engineFields_, identities_ and keys_, so that lookups
// ignore case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Upper-cases byte by byte so that declared types and default keywords compare without regard to
// case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Catalog type name, width and scale of a declared type.
struct TypeInfo {
  // The catalog's type name, as written to coltype or datatype.
  std::string name;
  int width, scale;  // scale -1: a decimal that declares none (NULL in the catalog)
};

// A scale as the catalog's column holds it.
Value catalogScale(int scale) { return scale >= 0 ? Value(int64_t(scale)) : Value(); }

TypeInfo catalogType(const std::string& declared);

// Refills the admin catalog once per run(). readEngineCatalog must fill engineFields_ and
// identities_ before addTable reads them. Every addTable must finish before addReferences, because
// keys_ and references_ are filled table by table. error_ keeps the first failure while filling
// goes on.
class Filler {
 public:
  explicit Filler(sqlite3* db) : db_(db) {}
  int run(std::string* error);

 private:
  struct Column {
    std::string name, declared, dflt;
    int cid = 0, notNull = 0, pk = 0, hidden = 0;
  };
  struct Index {
    std::string name, origin;
    bool unique = false;
    std::vector<std::pair<std::string, bool>> keys;  // column, descending
  };

  // The connection is borrowed; the caller keeps it open for the Filler's life.
  sqlite3* db_;
  // Only the first error is kept; later failures do not overwrite it.
  std::string error_;
  // One prepared INSERT per catalog table, built on first use. Every later insert into that table
  // must pass the same number of values.
  std::map<std::string, Stmt> inserts_;
  // A primary ('P') or unique ('U') key, with its columns in key order, recorded so that
  // addReferences can find the key a foreign key points at.
  struct Key {
    std::string name;
    char type;
    std::vector<std::string> columns;
  };
  // A foreign key waiting for addReferences. An entry of `to` is empty when the foreign key names
  // no parent columns.
  struct PendingReference {
    std::string table, constraint, refTable;
    std::vector<std::string> to;
  };
  // Filled by addTable. A table with no keys has no entry until addReferences looks it up.
  std::map<std::string, std::vector<Key>> keys_;  // by lower-case table name
  // Tables the engine made: their fields' catalog rows, by lower-case
  // table and field name. The identities of the engine's tables and those
  // the library keeps for tables made through SQL, by lower-case table name.
  struct EngineField {
    // Raw integers from one rl_fields row, decoded later by engineFieldType.
    int type = 0, length = 0, binaryFlag = 0, scaleWord = 0;
  };
  // Seed and increment fall back to 1, and the queries also coalesce NULLs to 1.
  struct Identity {
    std::string field;
    int64_t seed = 1, increment = 1;
  };
  // Read by columnType. A column of a table or field not found here takes its type from its
  // declaration.
  std::map<std::string, std::map<std::string, EngineField>> engineFields_;
  // The field name is stored lower-cased so that addTable can compare it with lower(column name).
  std::map<std::string, Identity> identities_;
  void readEngineCatalog();
  TypeInfo columnType(const std::string& table, const Column& column);
  // Collected during addTable and resolved only after every table is known, since a referenced
  // table may come later in the schema.
  std::vector<PendingReference> references_;
  // Index ids and trigger ids run from 1 across the whole fill, in the order the schema rows are
  // visited.
  int nextIndexId_ = 1;
  int nextTriggerId_ = 1;

  // Step results SQLITE_ROW and SQLITE_DONE count as success, so this can wrap prepare, exec and
  // step alike.
  bool check(int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    if (error_.empty()) error_ = sqlite3_errmsg(db_);
    return false;
  }
  // On failure this returns a null Stmt and records the message, so callers test the pointer
  // rather than a code.
  Stmt prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr));
    return Stmt(s);
  }
  void insert(const char* table, const std::vector<Value>& values);
  std::vector<Column> columns(const std::string& table);
  std::vector<Index> indexes(const std::string& table);
  void addTable(const std::string& name, const std::string& sql, bool engineTable);
  void addColumns(const std::string& owner, const std::string& table, const std::vector<Column>& cols);
  void addView(const std::string& name, const std::string& sql);
  void addTrigger(const std::string& name, const std::string& table, const std::string& sql);
  void addSystemTables();
  void addProcedures();
  void addRoutines(int firstId);
  void addReferences();
};

// Binds each Value by its alternative: an int64 as an integer, a string as copied text, anything
// else as NULL. It then steps once and resets, so the cached statement is ready for the next row.
// Every slot is bound again on each call.
void Filler::insert(const char* table, const std::vector<Value>& values) {
  Stmt& s = inserts_[table];
  if (!s) {
    std::string sql = std::string("INSERT INTO admin.") + table + " VALUES(";
    for (size_t i = 0; i < values.size(); ++i) sql += i ? ",?" : "?";
    s = prepare(sql + ")");
    // The row is dropped and the error is already recorded. The slot stays null, so the next call
    // for this table tries to prepare again.
    if (!s) return;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    if (std::holds_alternative<int64_t>(v))
      sqlite3_bind_int64(s.get(), int(i) + 1, std::get<int64_t>(v));
    else if (std::holds_alternative<std::string>(v))
      sqlite3_bind_text(s.get(), int(i) + 1, std::get<std::string>(v).c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(s.get(), int(i) + 1);
  }
  check(sqlite3_step(s.get()));
  sqlite3_reset(s.get());
}

std::vector<Filler::Column> Filler::columns(const std::string& table) {
  std::vector<Column> out;
  Stmt s = prepare("SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM main.pragma_table_xinfo(?1)");
  if (!s) return out;
  sqlite3_bind_text(s.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    Column c;
    c.cid = sqlite3_column_int(s.get(), 0);
    c.name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
    c.declared = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 2));
    // A NULL default (none declared) is told apart from a declared default by the marker byte,
    // which catalogDefault maps to NULL.
    if (const unsigned char* d = sqlite3_column_text(s.get(), 4))
      c.dflt = reinterpret_cast<const char*>(d);
    else
      c.dflt = "\x01";  // no default
    c.notNull = sqlite3_column_int(s.get(), 3);
    c.pk = sqlite3_column_int(s.get(), 5);
    c.hidden = sqlite3_column_int(s.get(), 6);
    out.push_back(c);
  }
  return out;
}

// Indexes come back sorted by name. Unique and primary key constraints are therefore numbered and
// reported in that order.
std::vector<Filler::Index> Filler::indexes(const std::string& table) {
  std::vector<Index> out;
  Stmt list = prepare("SELECT name, \"unique\", origin FROM main.pragma_index_list(?1) ORDER BY name");
  if (!list) return out;
  sqlite3_bind_text(list.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(list.get()) == SQLITE_ROW) {
    Index ix;
    ix.name = reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 0));
    ix.unique = sqlite3_column_int(list.get(), 1) != 0;
    ix.origin = reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 2));
    // key = 1 keeps only the indexed columns and drops the trailing rowid that index_xinfo also
    // lists. If preparing fails, the indexes read so far are returned.
    Stmt info = prepare("SELECT name, \"desc\" FROM main.pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
    if (!info) return out;
    sqlite3_bind_text(info.get(), 1, ix.name.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
      const unsigned char* n = sqlite3_column_text(info.get(), 0);
      // An expression key has no column name and is recorded with an empty one.
      ix.keys.push_back({n ? reinterpret_cast<const char*>(n) : "", sqlite3_column_int(info.get(), 1) != 0});
    }
    out.push_back(ix);
  }
  return out;
}

// Splits a declaration at its first parenthesis. The base is trimmed and matched exactly, width
// and scale come from the numbers. "varchar(40)" gives {varchar,40,0}; "NUMERIC(10,2)" gives
// {numeric,10,2}; "DECIMAL" gives {decimal,18,-1}; an unknown base such as "CHARACTER VARYING"
// falls through to {lvarchar,0,0}.
TypeInfo catalogType(const std::string& declared) {
  std::string d = upper(declared);
  size_t paren = d.find('(');
  std::string base = d.substr(0, paren);
  while (!base.empty() && isspace(static_cast<unsigned char>(base.back()))) base.pop_back();
  // A decimal without a scale declares none; NUMERIC(5,0) declares whole numbers.
  int width = -1, scale = base == "NUMERIC" || base == "DECIMAL" ? -1 : 0;
  // atoi reads up to the first non-digit. For "NUMERIC(5)" the width is 5, and because there is no
  // comma the scale stays -1.
  if (paren != std::string::npos) {
    width = atoi(d.c_str() + paren + 1);
    size_t comma = d.find(',', paren);
    if (comma != std::string::npos) scale = atoi(d.c_str() + comma + 1);
  }
  struct Map {
    const char* declared;
    const char* name;
    int width;
  };
  // The third value is the width written when the declaration gives none, for example 255 for a
  // bare VARCHAR.
  static const Map kMap[] = {
      {"CHAR", "character", 1},
      {"CHARACTER", "character", 1},
      {"VARCHAR", "varchar", 255},
      {"NCHAR", "nchar", 1},
      {"NVARCHAR", "national varchar", 255},
      {"NATIONAL VARCHAR", "national varchar", 255},
      {"NUMERIC", "numeric", 18},
      {"DECIMAL", "decimal", 18},
      {"INT", "integer", 4},
      {"INTEGER", "integer", 4},
      {"MEDIUMINT", "integer", 4},
      {"SMALLINT", "smallint", 2},
      {"TINYINT", "tinyint", 1},
      {"BIGINT", "bigint", 8},
      {"INT8", "bigint", 8},
      {"REAL", "real", 8},  // as declared: a script of it makes a REAL column again
      {"DOUBLE", "double", 8},
      {"DOUBLE PRECISION", "double", 8},
      {"FLOAT", "double", 8},
      {"BIT", "bit", 1},
      {"BOOLEAN", "bit", 1},
      {"DATE", "date", 4},
      {"TIME", "time", 4},
      {"TIMESTAMP", "timestamp", 8},
      {"DATETIME", "timestamp", 8},
      {"MONEY", "money", 19},
      {"BINARY", "binary", 1},
      {"VARBINARY", "varbinary", 255},
      {"TEXT", "lvarchar", 0},
      {"CLOB", "lvarchar", 0},
      {"LVARCHAR", "lvarchar", 0},
      {"BLOB", "lvarbinary", 0},
      {"LVARBINARY", "lvarbinary", 0},
  };
  // The first exact match wins; an explicit width in the declaration overrides the table's default
  // width.
  for (const Map& m : kMap)
    if (base == m.declared) return {m.name, width >= 0 ? width : m.width, scale};
  return {"lvarchar", width >= 0 ? width : 0, scale};
}

// The catalog type of a field of the engine's. Its declared SQL type names
// the kind only (CHAR, VARCHAR, NUMERIC, TEXT): width, scale, precision and
// the money and text forms are in the engine's catalog row.
TypeInfo engineFieldType(int type, int length, int binaryFlag, int scaleWord, const std::string& declared) {
  // The field's byte length minus its length prefix, taken as the number of characters or bytes
  // the field holds.
  int content = length - rlLengthPrefix(type);
  const int scale = rlWordDeclaresScale(scaleWord) ? rlScaleOfWord(scaleWord) : -1;
  const int precision = rlPrecisionOfWord(scaleWord);
  // A field with room for at least one unit gets its sized name and that width. Otherwise it gets
  // the long form with width 0. A varchar field whose content works out to 30 gives
  // {varchar,30,0}.
  auto sized = [&](const char* name, const char* unsized) {
    return content >= 1 ? TypeInfo{name, content, 0} : TypeInfo{unsized, 0, 0};
  };
  // A decimal the engine made without a precision takes every digit it is
  // given: its width is 0, no bound, as the engine's own readers report it,
  // and a script of it makes a column of width 0 again.
  if (rlHoldsMoney(type, binaryFlag)) return {"money", precision, 0};
  // Money is tested before this switch, so a money field never reaches the NUMBER case.
  switch (type) {
    case RL_TYPE_NUMBER:
      return {"numeric", precision, scale};
    case RL_TYPE_CHAR:
    case RL_TYPE_CHAR1:
    case RL_TYPE_CHAR4:
      return sized("character", "lvarchar");
    case RL_TYPE_VARCHAR_FIXED:
    case RL_TYPE_VARCHAR1:
      return sized("varchar", "lvarchar");
    case RL_TYPE_NCHAR:
      return sized("nchar", "lvarchar");
    case RL_TYPE_NVARCHAR:
      return sized("national varchar", "lvarchar");
    case RL_TYPE_BINARY_FIXED:
    case RL_TYPE_BINARY:
      return sized("binary", "lvarbinary");
    case RL_TYPE_VARBINARY:
      return rlNamedAsText(type, binaryFlag) ? sized("varchar", "lvarchar") : sized("varbinary", "lvarbinary");
    case RL_TYPE_LONG:
      return {rlNamedAsText(type, binaryFlag) ? "lvarchar" : "lvarbinary", 0, 0};
    case RL_TYPE_JSON:
      return {"lvarchar", 0, 0};
    case RL_TYPE_REAL:
      return {"real", 4, 0};  // four bytes, where a REAL column SQL makes holds eight
    // Unsigned fields widen to a signed type that holds their range. A UINTEGER field becomes
    // "BIGINT", giving {bigint,8,0}. A UBIGINT becomes "NUMERIC(20)", giving {numeric,20,-1}, so
    // its scale is NULL.
    default: {
      if (const char* widened = unsignedFieldSqlType(type)) return catalogType(widened);
      // (an identity is declared INTEGER, whatever the width of its field)
      const char* scalar = rlScalarTypeName(type);
      // When the engine has no scalar name for the type, the column's declared SQL type decides.
      return catalogType(scalar ? scalar : declared);
    }
  }
}

// Defaults as the generator writes them back: literals with one delimiter
// on each side, the current-time keywords by their catalog names.
Value catalogDefault(const std::string& dflt) {
  // The marker for "no default" becomes NULL. A bare 0 becomes '0'; 'abc' is kept as written;
  // current_timestamp in any case becomes systimestamp.
  if (dflt == "\x01") return {};
  std::string u = upper(dflt);
  if (u == "CURRENT_DATE") return std::string("sysdate");
  if (u == "CURRENT_TIME") return std::string("systime");
  if (u == "CURRENT_TIMESTAMP") return std::string("systimestamp");
  if (u == "NULL") return std::string("null");
  if (!dflt.empty() && (dflt[0] == '\'' || dflt[0] == '"')) return dflt;
  return "'" + dflt + "'";
}

// id counts only the listed columns from 0, so it can differ from cid when a hidden column comes
// earlier. nullflag is "N" for NOT NULL columns.
void Filler::addColumns(const std::string& owner, const std::string& table, const std::vector<Column>& cols) {
  int id = 0;
  for (const Column& c : cols) {
    if (c.hidden == 1) continue;  // hidden columns of virtual tables
    TypeInfo t = columnType(table, c);
    const char* collation = nullptr;
    // A collation is read only for user tables. When none is reported, the row says BINARY.
    if (owner == kUserOwner)
      sqlite3_table_column_metadata(db_, "main", table.c_str(), c.name.c_str(), nullptr, &collation, nullptr, nullptr,
                                    nullptr);
    insert("syscolumns", {owner, table, c.name, int64_t(id++), t.name, int64_t(t.width), catalogScale(t.scale),
                          catalogDefault(c.dflt), std::string(c.notNull ? "N" : "Y"), std::string("UTF-8"),
                          collation ? Value(std::string(collation)) : Value(std::string("BINARY"))});
  }
}

// Loads field rows and identities from the engine's tables when the file has them. Where a table
// is missing, its prepare fails, the Stmt is null and its loop does nothing. The error is then
// cleared at the end.
void Filler::readEngineCatalog() {
  Stmt fields = prepare(
      "SELECT tbl, name, type, length, binary_flag, scale FROM main.rl_fields"
      " WHERE EXISTS(SELECT 1 FROM main.sqlite_schema WHERE name = 'rl_fields')");
  auto text = [](sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return lower(t ? reinterpret_cast<const char*>(t) : "");
  };
  // Keyed by the lower-cased table and then field name, matching the lookups in columnType.
  while (fields && sqlite3_step(fields.get()) == SQLITE_ROW)
    engineFields_[text(fields.get(), 0)][text(fields.get(), 1)] =
        EngineField{sqlite3_column_int(fields.get(), 2), sqlite3_column_int(fields.get(), 3),
                    sqlite3_column_int(fields.get(), 4), sqlite3_column_int(fields.get(), 5)};
  Stmt identities = prepare(
      "SELECT name, identity_field, coalesce(identity_seed, 1), coalesce(identity_increment, 1) FROM main.rl_tables"
      " WHERE identity_field IS NOT NULL AND EXISTS(SELECT 1 FROM main.sqlite_schema WHERE name = 'rl_tables')");
  // Used for both identity sources. Rows from kIdentityTable are read second, so they replace an
  // rl_tables identity for the same table.
  auto keep = [&](sqlite3_stmt* s) {
    while (s && sqlite3_step(s) == SQLITE_ROW)
      identities_[text(s, 0)] = Identity{text(s, 1), sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3)};
  };
  keep(identities.get());
  Stmt kept = prepare(std::string("SELECT tbl, field, seed, increment FROM main.") + kIdentityTable +
                      " WHERE EXISTS(SELECT 1 FROM main.sqlite_schema WHERE name = '" + kIdentityTable + "')");
  keep(kept.get());
  error_.clear();  // a file without the engine's catalog (or the kept identities) has none
}

// Uses the engine's field row when both the table and the field are found there. Otherwise it uses
// the type the column was declared with.
TypeInfo Filler::columnType(const std::string& table, const Column& column) {
  auto fields = engineFields_.find(lower(table));
  if (fields == engineFields_.end()) return catalogType(column.declared);
  auto field = fields->second.find(lower(column.name));
  if (field == fields->second.end()) return catalogType(column.declared);
  const EngineField& f = field->second;
  return engineFieldType(f.type, f.length, f.binaryFlag, f.scaleWord, column.declared);
}

// Fills in this order: columns, then index-backed keys, a rowid primary key, the identity, foreign
// keys, and checks. The systables row comes last, because its has_* flags depend on what came
// before.
void Filler::addTable(const std::string& name, const std::string& sql, bool engineTable) {
  std::vector<Column> cols = columns(name);
  addColumns(kUserOwner, name, cols);
  std::vector<Index> idx = indexes(name);
  std::vector<ParsedConstraint> parsed = parseTableConstraints(sql);
  // A primary key name is matched by type alone. A unique or foreign key name is matched only when
  // its column list equals keyCols exactly, in order and case.
  auto parsedName = [&](char type, const std::vector<std::string>& keyCols) -> std::string {
    for (const ParsedConstraint& p : parsed)
      if (p.type == type && !p.name.empty() && (type == 'P' || p.columns == keyCols)) return p.name;
    return "";
  };
  bool hasP = false, hasU = false, hasF = false, hasC = false;
  // Indexes and the key constraints they back.
  int uniqueNumber = 0;
  // Each index takes the next id and writes one sysindexes row per key column, with idxseq
  // counting from 0.
  for (const Index& ix : idx) {
    int id = nextIndexId_++;
    for (size_t seq = 0; seq < ix.keys.size(); ++seq)
      insert("sysindexes",
             {ix.name, std::string(kUserOwner), name, std::string(kUserOwner), int64_t(seq), ix.keys[seq].first,
              std::string(ix.unique ? "U" : "D"), std::string(ix.keys[seq].second ? "D" : "A"), std::string("N"),
              std::string("B"), std::string(""), int64_t(id), int64_t(seq), int64_t(kRssid)});
    // Only indexes made for a PRIMARY KEY or UNIQUE clause back constraints. Indexes from CREATE
    // INDEX are listed in sysindexes only.
    if (ix.origin != "pk" && ix.origin != "u") continue;
    std::vector<std::string> keyCols;
    for (const auto& k : ix.keys) keyCols.push_back(k.first);
    char type = ix.origin == "pk" ? 'P' : 'U';
    std::string cname = parsedName(type, keyCols);
    // Unnamed keys become sys_pk_T, or sys_u_T_1, sys_u_T_2 and so on, following the index-name
    // order of the loop.
    if (cname.empty()) cname = type == 'P' ? "sys_pk_" + name : "sys_u_" + name + "_" + std::to_string(++uniqueNumber);
    (type == 'P' ? hasP : hasU) = true;
    insert("sys_tbl_constrs", {std::string(kUserOwner), name, cname, std::string(1, type), ix.name});
    keys_[lower(name)].push_back({cname, type, keyCols});
    for (size_t i = 0; i < keyCols.size(); ++i)
      insert("sys_keycol_usage", {std::string(kUserOwner), name, cname, keyCols[i], int64_t(i + 1)});
  }
  // A rowid alias (INTEGER PRIMARY KEY) has no index: the identity column,
  // unless the table has an identity of its own.
  auto identity = identities_.find(lower(name));
  const Column* identityCol = nullptr;
  for (const Column& c : cols)
    if (identity != identities_.end() && lower(c.name) == identity->second.field) identityCol = &c;
  int pkCount = 0;
  const Column* pkCol = nullptr;
  for (const Column& c : cols)
    if (c.pk) ++pkCount, pkCol = &c;
  // A lone primary key column declared exactly INTEGER gets no index from SQLite. "id INTEGER
  // PRIMARY KEY" in table T therefore writes sys_pk_T, with sys_rowid_T as its index name.
  if (!hasP && pkCount == 1 && upper(pkCol->declared) == "INTEGER") {
    std::string cname = parsedName('P', {pkCol->name});
    if (cname.empty()) cname = "sys_pk_" + name;
    hasP = true;
    insert("sys_tbl_constrs", {std::string(kUserOwner), name, cname, std::string("P"), "sys_rowid_" + name});
    insert("sys_keycol_usage", {std::string(kUserOwner), name, cname, pkCol->name, int64_t(1)});
    keys_[lower(name)].push_back({cname, 'P', {pkCol->name}});
    // without an identity of its own, the rowid's starts at 1 and grows by 1
    if (!identityCol)
      insert("sysidentity", {std::string(kUserOwner), name, int64_t(pkCol->cid), int64_t(1), int64_t(1)});
  }
  // An identity kept by the engine or the library carries its own seed and increment, keyed by the
  // column's cid.
  if (identityCol)
    insert("sysidentity", {std::string(kUserOwner), name, int64_t(identityCol->cid), identity->second.seed,
                           identity->second.increment});
  // Foreign keys, named from the CREATE text where it names them.
  Stmt fk =
      prepare("SELECT id, seq, \"table\", \"from\", \"to\" FROM main.pragma_foreign_key_list(?1) ORDER BY id, seq");
  if (fk) {
    sqlite3_bind_text(fk.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    struct Fk {
      std::string table;
      std::vector<std::string> from, to;
    };
    // Rows that share an id form one multi-column foreign key. Ordering by seq keeps from and to
    // aligned in key order.
    std::map<int, Fk> fks;
    while (sqlite3_step(fk.get()) == SQLITE_ROW) {
      Fk& f = fks[sqlite3_column_int(fk.get(), 0)];
      f.table = reinterpret_cast<const char*>(sqlite3_column_text(fk.get(), 2));
      f.from.push_back(reinterpret_cast<const char*>(sqlite3_column_text(fk.get(), 3)));
      const unsigned char* to = sqlite3_column_text(fk.get(), 4);
      // A NULL parent column, from a foreign key naming none, is stored as empty, which
      // addReferences reads as the parent's primary key.
      f.to.push_back(to ? reinterpret_cast<const char*>(to) : "");
    }
    for (auto& [id, f] : fks) {
      std::string cname = parsedName('F', f.from);
      // Unnamed foreign keys take SQLite's own id for the key: sys_fk_T_0, sys_fk_T_1, and so on.
      if (cname.empty()) cname = "sys_fk_" + name + "_" + std::to_string(id);
      hasF = true;
      insert("sys_tbl_constrs", {std::string(kUserOwner), name, cname, std::string("F"), Value()});
      for (size_t i = 0; i < f.from.size(); ++i)
        insert("sys_keycol_usage", {std::string(kUserOwner), name, cname, f.from[i], int64_t(i + 1)});
      references_.push_back({name, cname, f.table, f.to});
    }
  }
  // Unnamed checks are numbered in the order the parser returns them: sys_ck_T_1, sys_ck_T_2, and
  // so on.
  int checkNumber = 0;
  for (const ParsedConstraint& p : parsed) {
    if (p.type != 'C') continue;
    std::string cname = p.name.empty() ? "sys_ck_" + name + "_" + std::to_string(++checkNumber) : p.name;
    hasC = true;
    insert("sys_tbl_constrs", {std::string(kUserOwner), name, cname, std::string("C"), Value()});
    insert("sys_chk_constrs", {std::string(kUserOwner), name, cname, p.checkClause});
  }
  auto yn = [](bool b) { return std::string(b ? "Y" : "N"); };
  // Tables listed in rl_tables are marked KZV and the rest SQL. tbl_attrib is always empty.
  insert("systables", {name, std::string(kUserOwner), std::string("T"), std::string(engineTable ? "KZV" : "SQL"),
                       yn(hasP), yn(hasF), yn(hasC), yn(hasU), std::string("")});
}

// A view gets its columns, a systables row with every constraint flag set to N, and its body text.
void Filler::addView(const std::string& name, const std::string& sql) {
  addColumns(kUserOwner, name, columns(name));
  insert("systables", {name, std::string(kUserOwner), std::string("V"), std::string("SQL"), std::string("N"),
                       std::string("N"), std::string("N"), std::string("N"), std::string("")});
  insert("sysviews", {name, std::string(kUserOwner), viewBody(sql)});
}

// Trigger ids count up across the fill. Delete and update triggers refer to old rows, and insert
// and update triggers to new ones. Any time other than B is recorded as A. Each trigger is written
// as row-level.
void Filler::addTrigger(const std::string& name, const std::string& table, const std::string& sql) {
  ParsedTrigger t = parseTrigger(sql);
  int id = nextTriggerId_++;
  bool old = t.event == 'D' || t.event == 'U', nw = t.event == 'I' || t.event == 'U';
  insert("systrigger", {name, std::string(kUserOwner), int64_t(kRssid), int64_t(id), table, std::string(kUserOwner),
                        std::string(t.time == 'B' ? "B" : "A"), std::string(1, t.event), std::string(old ? "Y" : "N"),
                        std::string(nw ? "Y" : "N"), std::string("R")});
  std::vector<Column> cols = columns(table);
  // UPDATE OF columns are matched case-insensitively to the table's columns and recorded by cid. A
  // name matching no column writes nothing.
  for (const std::string& c : t.updateColumns)
    for (const Column& col : cols)
      if (strcasecmp(col.name.c_str(), c.c_str()) == 0)
        insert("systrigcols", {std::string(kUserOwner), name, int64_t(col.cid)});
  // The trigger text takes two rows: seq 0 empty, and seq 1 the body cut to its first 8192 bytes.
  insert("sysproctext", {std::string("TP"), int64_t(id), int64_t(kRssid), int64_t(0), std::string("")});
  insert("sysproctext", {std::string("TP"), int64_t(id), int64_t(kRssid), int64_t(1), t.body.substr(0, 8192)});
}

// A reference names the key constraint of the referenced table whose
// columns are the referenced ones (none named: its primary key); without
// such a key there is no row.
void Filler::addReferences() {
  // A reference goes to the parent's primary key when every `to` entry is empty. Otherwise it
  // needs a key with the same columns in the same order, compared case-insensitively. For example,
  // REFERENCES P(X,Y) matches sys_u_P_1 on (x,y).
  for (const PendingReference& r : references_) {
    bool toPrimary = true;
    for (const std::string& t : r.to) toPrimary &= t.empty();
    bool found = false;
    // An unknown referenced table yields an empty key list here, so nothing matches.
    for (const Key& k : keys_[lower(r.refTable)]) {
      bool same = toPrimary ? k.type == 'P' : k.columns.size() == r.to.size();
      for (size_t i = 0; same && !toPrimary && i < r.to.size(); ++i)
        same = strcasecmp(k.columns[i].c_str(), r.to[i].c_str()) == 0;
      if (!same) continue;
      insert("sys_ref_constrs",
             {std::string(kUserOwner), r.table, r.constraint, std::string(kUserOwner), k.name, r.refTable});
      found = true;
      break;
    }
    // A reference to a primary key that the parent does not have writes no row at all.
    if (found || toPrimary) continue;
    // Columns that no key of the referenced table covers: a name of their
    // own keeps the reference and its columns readable.
    std::string cname = "sys_ref_" + r.constraint;
    // The made-up key is listed under the referenced table, so its columns can be read back in
    // sys_keycol_usage.
    insert("sys_ref_constrs",
           {std::string(kUserOwner), r.table, r.constraint, std::string(kUserOwner), cname, r.refTable});
    for (size_t i = 0; i < r.to.size(); ++i)
      insert("sys_keycol_usage", {std::string(kUserOwner), r.refTable, cname, r.to[i], int64_t(i + 1)});
  }
}

// Describes the catalog tables themselves under kCatalogOwner with type S. Their column text is
// split at commas and then at the first blank: " id INTEGER" becomes column id of type integer,
// width 4.
void Filler::addSystemTables() {
  for (const CatalogTable& t : kCatalog) {
    insert("systables", {std::string(t.name), std::string(kCatalogOwner), std::string("S"), std::string("SQL"),
                         std::string("N"), std::string("N"), std::string("N"), std::string("N"), std::string("")});
    int id = 0;
    std::string cols = t.columns;
    size_t pos = 0;
    while (pos < cols.size()) {
      size_t comma = cols.find(',', pos);
      std::string def = cols.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      pos = comma == std::string::npos ? cols.size() : comma + 1;
      while (!def.empty() && def[0] == ' ') def.erase(0, 1);
      size_t blank = def.find(' ');
      TypeInfo ti = catalogType(def.substr(blank + 1));
      // Scale is written as 0 here rather than through catalogScale. Every column is nullable and
      // has no default.
      insert("syscolumns",
             {std::string(kCatalogOwner), std::string(t.name), def.substr(0, blank), int64_t(id++), ti.name,
              int64_t(ti.width), int64_t(0), Value(), std::string("Y"), std::string("UTF-8"), std::string("BINARY")});
    }
  }
}

// Built-in procedures are numbered from 1 in list order. Their parameters are typed lvarchar, and
// results and parameters share one column counter. The next free id then passes to addRoutines.
void Filler::addProcedures() {
  int id = 1;
  for (const Procedure& p : builtInProcedures()) {
    insert("sysprocedures",
           {p.name, std::string(kCatalogOwner), std::string("built_in"), int64_t(kRssid), int64_t(id)});
    int col = 0;
    for (const std::string& param : p.parameters)
      insert("sysproccolumns", {int64_t(id), int64_t(kRssid), int64_t(col++), std::string("in"), param,
                                std::string("lvarchar"), int64_t(0), int64_t(0)});
    for (const ProcedureColumn& r : p.results) {
      TypeInfo t = catalogType(r.type);
      insert("sysproccolumns", {int64_t(id), int64_t(kRssid), int64_t(col++), std::string("result"), r.name, t.name,
                                int64_t(t.width), catalogScale(t.scale)});
    }
    ++id;
  }
  addRoutines(id);
}

// The stored procedures and functions, numbered after the built-in ones.
void Filler::addRoutines(int id) {
  // Testing for the table first, rather than letting a prepare fail, leaves error_ untouched when
  // no routine table exists.
  Stmt exists = prepare(std::string("SELECT 1 FROM main.sqlite_schema WHERE name = '") + kRoutineTable + "'");
  if (!exists || sqlite3_step(exists.get()) != SQLITE_ROW) return;  // no routine was ever stored here
  Stmt list = prepare(std::string("SELECT definition FROM main.") + kRoutineTable + " ORDER BY owner, name");
  if (!list) return;
  while (sqlite3_step(list.get()) == SQLITE_ROW) {
    RoutineDefinition r;
    std::string ignored;
    const unsigned char* text = sqlite3_column_text(list.get(), 0);
    // A definition that fails to parse is skipped and uses no id.
    if (!text || !parseRoutine(reinterpret_cast<const char*>(text), &r, &ignored)) continue;
    insert("sysprocedures",
           {r.name, r.owner, std::string(r.function ? "udf" : "stored"), int64_t(kRssid), int64_t(id)});
    int col = 0;
    for (const RoutineColumn& c : r.columns) {
      TypeInfo t = catalogType(c.declared);
      insert("sysproccolumns", {int64_t(id), int64_t(kRssid), int64_t(col++), c.argtype, c.name, t.name,
                                int64_t(t.width), catalogScale(t.scale)});
    }
    // Each routine takes two text rows: seq 0 holds importText and seq 1 the body.
    insert("sysproctext", {std::string("SP"), int64_t(id), int64_t(kRssid), int64_t(0), r.importText});
    insert("sysproctext", {std::string("SP"), int64_t(id), int64_t(kRssid), int64_t(1), r.body});
    ++id;
  }
}

// Empties every catalog table and then refills it. Ordering by type visits index, table, trigger
// and view rows in that order, so all tables are done before their triggers. Failures do not stop
// the fill; the first message is returned with SQLITE_ERROR.
int Filler::run(std::string* error) {
  for (const CatalogTable& t : kCatalog)
    check(sqlite3_exec(db_, (std::string("DELETE FROM admin.") + t.name).c_str(), nullptr, nullptr, nullptr));
  readEngineCatalog();
  std::set<std::string> engineTables;
  {
    Stmt known = prepare(
        "SELECT name FROM main.rl_tables WHERE EXISTS(SELECT 1 FROM main.sqlite_schema WHERE name = 'rl_tables')");
    if (known)
      while (sqlite3_step(known.get()) == SQLITE_ROW)
        engineTables.insert(lower(reinterpret_cast<const char*>(sqlite3_column_text(known.get(), 0))));
    // A missing rl_tables only means no table is marked KZV.
    error_.clear();  // a file without the engine's catalog has none
  }
  Stmt schema = prepare("SELECT type, name, tbl_name, coalesce(sql, '') FROM main.sqlite_schema ORDER BY type, name");
  if (!schema) {
    *error = error_;
    return SQLITE_ERROR;
  }
  while (sqlite3_step(schema.get()) == SQLITE_ROW) {
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(schema.get(), 0));
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(schema.get(), 1));
    std::string table = reinterpret_cast<const char*>(sqlite3_column_text(schema.get(), 2));
    std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(schema.get(), 3));
    bool engineOwn = false;
    // The engine's own tables, the stored routines and the kept identities are skipped here. They
    // appear through readEngineCatalog, addRoutines and sysidentity instead.
    for (const char* e : kEngineTables) engineOwn |= strcasecmp(e, name.c_str()) == 0;
    engineOwn |= strcasecmp(name.c_str(), kRoutineTable) == 0;  // the routines' texts are listed as routines
    engineOwn |= strcasecmp(name.c_str(), kIdentityTable) == 0;  // the kept identities, as their tables'
    if (strncasecmp(name.c_str(), "sqlite_", 7) == 0 || engineOwn) continue;
    if (type == "table") addTable(name, sql, engineTables.count(lower(name)) > 0);
    if (type == "view") addView(name, sql);
    if (type == "trigger") addTrigger(name, table, sql);
  }
  addReferences();
  addSystemTables();
  addProcedures();
  // Finalizes every cached INSERT before the Filler returns.
  inserts_.clear();
  if (!error_.empty()) {
    *error = error_;
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

}  // namespace

// Gives the signed SQL type that holds every value of an unsigned engine field, or null for other
// types, in which case engineFieldType goes on to other rules.
const char* unsignedFieldSqlType(int engineType) {
  switch (engineType) {
    case RL_TYPE_UTINYINT:
      return "SMALLINT";
    case RL_TYPE_USMALLINT:
      return "INTEGER";
    case RL_TYPE_UINTEGER:
      return "BIGINT";
    case RL_TYPE_UBIGINT:
      return "NUMERIC(20)";
    default:
      return nullptr;
  }
}

// Creates every catalog table in one exec. It needs the admin schema attached and fails if a table
// already exists. The exec message is freed, with sqlite3_errstr as the fallback text.
int createCatalog(sqlite3* db, std::string* error) {
  std::string sql;
  for (const CatalogTable& t : kCatalog) sql += std::string("CREATE TABLE admin.") + t.name + "(" + t.columns + ");";
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) *error = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return rc;
}

// A new Filler on each call, so index, trigger and procedure ids start again at 1 with every fill.
int fillCatalog(sqlite3* db, std::string* error) {
  Filler f(db);
  return f.run(error);
}

}  // namespace zvsql
