// Result sets rendered for the console: the grid (column model with editors,
// formats and pixel widths, record fields, rows and timings) and the cells of
// the script console, with the display widths both keep per column.
//
// Long values never travel in the grid: a text whose longest line passes
// 1024 characters, or a long or binary value of more than 1024 bytes, is
// sent as "< Large Data >" and fetched page by page with getBlobData.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <type_traits>
#include <vector>

#include "VOKTBasic.h"
#include "appkit.h"
#include "ravlink.h"
#include "plover.h"

namespace plover {

namespace {

constexpr int kLongValueLimit = 1024;  // longest line (text) or byte length (long, binary) the grid sends
constexpr const char* kLargeData = "< Large Data >";
constexpr int kLargeDataWidth = 14;
constexpr const char* kUnknownType = "Unknown Type";
constexpr int kRowCountWidth = 8;
constexpr int kScriptReadFailedWidth = 6;  // the width of "(null)", as the console shows a null

constexpr size_t kMaxColumnName = 64;  // bytes of a column name that key a row's member

int32_t columnLength(ZVSQL_CURSOR cursor, int column) {
  return std::max(sql.zvsqlGetColumnLength(cursor, column), int32_t(0));
}

// A text read with zvsqlGetChar into a zero-filled buffer of size bytes (a
// text's length as the library gives it: its bytes and a NUL), whole: a NUL
// inside it (SQL can make one) is kept, never cut there.
int readChar(ZVSQL_CURSOR cursor, int column, int32_t size, std::string& text) {
  std::vector<char> buffer(size_t(std::max(size, int32_t(1))), '\0');
  int code = sql.zvsqlGetChar(cursor, column, buffer.data(), int32_t(buffer.size()));
  text.assign(buffer.data(), size > 1 ? size_t(size - 1) : 0);
  return code;
}

}  // namespace

json_object* jsonText(const std::string& text) { return json_object_new_string_len(text.data(), int(text.size())); }

int readNumeric(ZVSQL_CURSOR cursor, int column, std::string& text) {
  char buffer[kMaxNumericText] = {};
  int code = sql.zvsqlGetNumericAsString(cursor, column, buffer, int32_t(sizeof buffer));
  text = buffer;
  // The column's scale is the places its field keeps (the library reads an
  // engine field's from its catalog): every reader of a decimal answers it
  // so, in plain digits (0.0000000001, never 1e-10).
  if (code == 0 && appkit::isDecimalText(text)) text = appkit::plainDecimal(text, sql.zvsqlGetColumnScale(cursor, column));
  return code;
}

namespace {

// Bytes of a binary value, at most capacity of them.
int readBinary(ZVSQL_CURSOR cursor, int column, int32_t capacity, std::vector<unsigned char>& bytes) {
  bytes.assign(size_t(std::max(capacity, int32_t(1))), 0);
  zvsqlBinary value{0, int32_t(bytes.size()), bytes.data()};
  int code = sql.zvsqlGetBinary(cursor, column, &value);
  bytes.resize(size_t(std::max(0, std::min(value.length, value.capacity))));
  return code;
}

// The first bytes (at most size) of a long value from offset 0, in a
// zero-filled buffer one byte longer, so a text read ends in a NUL.
int readLong(ZVSQL_CURSOR cursor, int column, int32_t size, std::vector<unsigned char>& bytes, int32_t& read) {
  bytes.assign(size_t(std::max(size, int32_t(0))) + 1, 0);
  read = 0;
  int code = size > 0 ? sql.zvsqlGetBlob(cursor, column, bytes.data(), size, 0, &read) : 0;
  read = std::max(read, int32_t(0));
  return code;
}

// The stored value of a cell as text, whole: SQLite keeps any value in any
// column ('abc' in a DOUBLE, 1.5 in an INTEGER), which the column's typed
// reader then cannot give.
int readStoredText(ZVSQL_CURSOR cursor, int column, std::string& text) {
  text.clear();
  char piece[4096];
  int32_t read = 0;
  int code;
  while ((code = sql.zvsqlGetBlob(cursor, column, piece, int32_t(sizeof piece), int64_t(text.size()), &read)) == 0 &&
         read > 0)
    text.append(piece, size_t(read));
  return code;
}

// A cell whose typed read answered code: JSON null for SQL NULL, else the
// stored value as its text (never a null for a value); widths at least its
// length.
json_object* unreadCell(ZVSQL_CURSOR cursor, int column, int code, int& width) {
  std::string text;
  if (code == ZVSQL_NULL_VALUE || readStoredText(cursor, column, text) != 0) return nullptr;
  width = std::max(width, int(text.size()));
  return json_object_new_string_len(text.data(), int(text.size()));
}


// A long text's bytes as read, whole: a NUL inside it (SQL can make one) is kept.
std::string longText(const std::vector<unsigned char>& bytes, int32_t read) {
  size_t n = std::min(size_t(std::max(read, int32_t(0))), bytes.size());
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

// The text a default string stream gives a floating value (6 significant digits).
std::string floatText(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string fixedText(double value) {
  char text[512];
  snprintf(text, sizeof text, "%f", value);
  return text;
}

int decimalDigits(uint64_t value) {
  int digits = 1;
  while (value >= 10) value /= 10, ++digits;
  return digits;
}

// ---- the grid's column model ----

struct GridColumn {
  json_object* column;
  json_object* field;
  json_object* editor;  // null once the column is read-only
};

void makeReadOnly(GridColumn& g) {
  zvJsonAdd(g.column, "editor", nullptr);  // frees the editor it held
  g.editor = nullptr;
}

void addEditor(GridColumn& g, const char* key, json_object* value) {
  if (g.editor)
    zvJsonAdd(g.editor, key, value);
  else
    zvJsonRelease(value);
}

void numberColumn(GridColumn& g, const char* format, bool decimals, int precision) {
  zvJsonAddString(g.column, "align", "right");
  zvJsonAddString(g.column, "xtype", "numbercolumn");
  zvJsonAddString(g.column, "format", format);
  zvJsonAddString(g.field, "type", "number");
  addEditor(g, "xtype", zvJsonAllocString("numberfield"));
  addEditor(g, "allowDecimals", zvJsonAllocBoolean(decimals));
  if (decimals) addEditor(g, "decimalPrecision", zvJsonAllocInt(precision));
  addEditor(g, "hideTrigger", zvJsonAllocBoolean(false));
}

void tooltipColumn(GridColumn& g, const char* yxType, bool tooltip) {
  zvJsonAddString(g.column, "yxType", yxType);
  if (tooltip) zvJsonAddBoolean(g.column, "yxTooltip", true);
}

void longColumn(GridColumn& g, const char* yxType) {
  tooltipColumn(g, yxType, true);
  zvJsonAddBoolean(g.column, "sortable", false);
  zvJsonAddString(g.column, "tdCls", "custom-column");
  makeReadOnly(g);
}

// The members a column's type adds to its column, field and editor.
void typeMembers(GridColumn& g, int16_t type, int scale, const std::string& name) {
  switch (type) {
    case ZVSQL_TYPE_CHAR:
      return tooltipColumn(g, "CHAR", name != "rowid");
    case ZVSQL_TYPE_VARCHAR:
      return tooltipColumn(g, "VARCHAR", true);
    case ZVSQL_TYPE_BINARY:
      return tooltipColumn(g, "BINARY", true);
    case ZVSQL_TYPE_VARBINARY:
      return tooltipColumn(g, "VARBINARY", true);
    case ZVSQL_TYPE_LVC:
      return longColumn(g, "LVC");
    case ZVSQL_TYPE_CLOB:
      return longColumn(g, "CLOB");
    case ZVSQL_TYPE_LVB:
      return longColumn(g, "LVB");
    case ZVSQL_TYPE_BLOB:
      return longColumn(g, "BLOB");
    case ZVSQL_TYPE_NUMERIC: {
      std::string format = "0";
      if (scale > 0) format += "." + std::string(size_t(scale), '0');
      return numberColumn(g, format.c_str(), true, scale);
    }
    case ZVSQL_TYPE_SMALLINT:
    case ZVSQL_TYPE_INTEGER:
    case ZVSQL_TYPE_TINYINT:
    case ZVSQL_TYPE_BIGINT:
      return numberColumn(g, "0,000", false, 0);
    case ZVSQL_TYPE_MONEY:
      return numberColumn(g, "0,000.00", true, 2);
    case ZVSQL_TYPE_REAL:
    case ZVSQL_TYPE_FLOAT:
      return numberColumn(g, "0,000.000000", true, 6);
    case ZVSQL_TYPE_DATE:
      zvJsonAddString(g.column, "xtype", "datecolumn");
      zvJsonAddString(g.field, "type", "date");
      return addEditor(g, "xtype", zvJsonAllocString("datefield"));
    case ZVSQL_TYPE_TIME:
      zvJsonAddString(g.column, "xtype", "timecolumn");
      zvJsonAddString(g.field, "type", "date");
      zvJsonAddString(g.field, "dateFormat", "H:i:s.u");
      return;
    case ZVSQL_TYPE_TIMESTAMP:
      zvJsonAddString(g.column, "xtype", "datetimecolumn");
      zvJsonAddString(g.field, "type", "date");
      zvJsonAddString(g.field, "dateFormat", "m/d/Y H:i:s.u");
      return;
    case ZVSQL_TYPE_BIT:
      zvJsonAddString(g.column, "xtype", "booleancolumn");
      zvJsonAddString(g.field, "type", "bool");
      zvJsonAddString(g.field, "uncheckedValue", "false");
      return addEditor(g, "xtype", zvJsonAllocString("checkbox"));
    default:
      return;
  }
}

json_object* rowCountColumn() {
  json_object* column = zvJsonAlloc();
  zvJsonAddString(column, "dataIndex", "rows");
  zvJsonAddString(column, "tdCls", "custom-column");
  zvJsonAddString(column, "xtype", "numbercolumn");
  zvJsonAddString(column, "format", "0,000");
  zvJsonAddBoolean(column, "sortable", true);
  zvJsonAddBoolean(column, "hideable", false);
  zvJsonAddString(column, "align", "right");
  zvJsonAddString(column, "text", "# of Rows");
  return column;
}

// The column and field of result column i; its display width starts from the header.
GridColumn describeColumn(ZVSQL_CURSOR cursor, int i, const char* identityColumn, int& width) {
  std::string name = resultColumnName(cursor, i);
  int scale = sql.zvsqlGetColumnScale(cursor, i);
  if (scale == 0 && name.compare(0, 4, "avg(") == 0) scale = 2;
  GridColumn g{zvJsonAlloc(), zvJsonAlloc(), nullptr};
  zvJsonAddBoolean(g.field, "allowNull", true);
  int16_t type = sql.zvsqlGetColumnType(cursor, i);
  const char* typeName = sqlTypeName(type);
  zvJsonAddString(g.column, "align", "left");
  zvJsonAddString(g.column, "dataIndex", name.c_str());
  std::string header = name + "<br><font size = \"1\" color = \"blue\">(" + typeName + ")";
  zvJsonAddString(g.column, "text", header.c_str());
  width = std::max(int(name.size()), int(strlen(typeName)) + 2);
  zvJsonAddInt(g.column, "minWidth", 50);
  g.editor = zvJsonAlloc();
  zvJsonAddString(g.editor, "xtype", "textfield");
  zvJsonAdd(g.column, "editor", g.editor);
  zvJsonAddString(g.field, "name", name.c_str());
  if (name == "rowid") {
    makeReadOnly(g);
    zvJsonAddString(g.column, "tdCls", "custom-column");
    zvJsonAddString(g.column, "xtype", "numbercolumn");
    zvJsonAddString(g.column, "format", "0");
    zvJsonAddBoolean(g.column, "hideable", false);
    zvJsonAddString(g.column, "align", "right");
  }
  typeMembers(g, type, scale, name);
  if (identityColumn && *identityColumn && strcasecmp(identityColumn, name.c_str()) == 0) {
    makeReadOnly(g);
    zvJsonAddString(g.column, "tdCls", "custom-column");
  }
  return g;
}

// ---- grid cells ----

// A text shown whole unless its longest line is too long for the grid.
json_object* gridText(const std::string& text, int& width) {
  int longest = longestLineLength(text);
  if (longest > kLongValueLimit) {
    width = std::max(width, kLargeDataWidth);
    return zvJsonAllocString(kLargeData);
  }
  width = std::max(width, longest);
  return jsonText(text);
}

json_object* gridHex(const std::string& hex, int& width) {
  width = std::max(width, int(hex.size()));
  return zvJsonAllocString(hex.c_str());
}

// Long and binary cells: null, "< Large Data >" past the limit, else the value.
json_object* gridLongCell(ZVSQL_CURSOR cursor, int i, int16_t type, int32_t length, int& width) {
  if (sql.zvsqlIsColumnNull(cursor, i)) return nullptr;
  if (length > kLongValueLimit) {
    width = std::max(width, kLargeDataWidth);
    return zvJsonAllocString(kLargeData);
  }
  std::vector<unsigned char> bytes;
  if (type == ZVSQL_TYPE_BINARY || type == ZVSQL_TYPE_VARBINARY) {
    if (readBinary(cursor, i, length, bytes) != 0) return nullptr;
    return gridHex(appkit::hexText(bytes.data(), bytes.size(), true), width);
  }
  int32_t read = 0;
  bool text = type == ZVSQL_TYPE_LVC || type == ZVSQL_TYPE_CLOB;
  if (readLong(cursor, i, text ? length + 1 : length, bytes, read) != 0) return nullptr;
  if (text) return gridText(longText(bytes, read), width);
  return gridHex(appkit::hexText(bytes.data(), size_t(std::min(read, length)), true), width);
}

// ---- numbers: read here, written by the shared writer of a field ----

template <class Number>
int readAs(int (*get)(ZVSQL_CURSOR, int, Number*), ZVSQL_CURSOR cursor, int i, int engineType,
           appkit::FieldValue& value) {
  Number v{};
  const int code = get(cursor, i, &v);
  value.type = engineType;
  if constexpr (std::is_floating_point_v<Number>)
    value.real = double(v);
  else
    value.integer = int64_t(v);
  return code;
}

// A column of a narrow integer type may hold a wider value (SQLite keeps
// any integer a column of it is given): it is shown as it is, not as null.
template <class Number>
int readWhole(int (*get)(ZVSQL_CURSOR, int, Number*), ZVSQL_CURSOR cursor, int i, int engineType,
              appkit::FieldValue& value) {
  const int code = readAs(get, cursor, i, engineType, value);
  return code == ZVSQL_CONVERSION ? readAs(sql.zvsqlGetBigInt, cursor, i, RL_TYPE_BIGINT, value) : code;
}

// The current row's value of a number column (the integers, BIT, REAL or
// FLOAT) as the shared writer takes it: under the engine type of what the
// SQL client read. The read's code.
int readNumber(ZVSQL_CURSOR cursor, int i, int16_t type, appkit::FieldValue& value) {
  switch (type) {
    case ZVSQL_TYPE_SMALLINT:
      return readWhole(sql.zvsqlGetSmallInt, cursor, i, RL_TYPE_SMALLINT, value);
    case ZVSQL_TYPE_INTEGER:
      return readWhole(sql.zvsqlGetInteger, cursor, i, RL_TYPE_INTEGER, value);
    case ZVSQL_TYPE_TINYINT:
      return readWhole(sql.zvsqlGetTinyInt, cursor, i, RL_TYPE_TINYINT, value);
    case ZVSQL_TYPE_BIGINT:
      return readAs(sql.zvsqlGetBigInt, cursor, i, RL_TYPE_BIGINT, value);
    case ZVSQL_TYPE_REAL:
      return readAs(sql.zvsqlGetReal, cursor, i, RL_TYPE_REAL, value);
    case ZVSQL_TYPE_FLOAT:
      return readAs(sql.zvsqlGetFloat, cursor, i, RL_TYPE_DOUBLE, value);
    default:
      return readAs(sql.zvsqlGetBit, cursor, i, RL_TYPE_BIT, value);
  }
}

// A number as the workbench's clients read it: a bit as a boolean, or as 0
// or 1 in the query console.
json_object* numberJson(const appkit::FieldValue& value, bool bitAsBoolean) {
  appkit::FieldJsonStyle style;
  style.bitAsBoolean = bitAsBoolean;
  json_object* out = nullptr;
  appkit::fieldToJson(value, style, &out);
  return out;
}

// The grid's value of column i of the current row (SQL NULL: JSON null).
json_object* gridCell(ZVSQL_CURSOR cursor, int i, int& width) {
  int16_t type = sql.zvsqlGetColumnType(cursor, i);
  int32_t length = columnLength(cursor, i);
  std::string text;
  int code = 0;
  switch (type) {
    case ZVSQL_TYPE_CHAR:
    case ZVSQL_TYPE_VARCHAR:
      if ((code = readChar(cursor, i, length, text)) != 0) return unreadCell(cursor, i, code, width);
      return gridText(text, width);
    case ZVSQL_TYPE_NUMERIC:
      if ((code = readNumeric(cursor, i, text)) != 0) return unreadCell(cursor, i, code, width);
      width = std::max(width, int(text.size()) + 2);
      return zvJsonAllocString(text.c_str());
    case ZVSQL_TYPE_SMALLINT:
    case ZVSQL_TYPE_INTEGER:
    case ZVSQL_TYPE_TINYINT:
    case ZVSQL_TYPE_BIGINT:
    case ZVSQL_TYPE_REAL:
    case ZVSQL_TYPE_FLOAT:
    case ZVSQL_TYPE_BIT: {
      appkit::FieldValue value;
      if ((code = readNumber(cursor, i, type, value)) != 0) return unreadCell(cursor, i, code, width);
      if (type == ZVSQL_TYPE_BIGINT) width = std::max(width, decimalDigits(uint64_t(value.integer)) + 4);
      if (type == ZVSQL_TYPE_REAL || type == ZVSQL_TYPE_FLOAT)
        width = std::max(width, int(fixedText(value.real).size()));
      return numberJson(value, true);
    }
    case ZVSQL_TYPE_DATE:
    case ZVSQL_TYPE_MONEY:
    case ZVSQL_TYPE_TIME:
    case ZVSQL_TYPE_TIMESTAMP:
      if ((code = readConvertedCell(cursor, i, type, text)) != 0) return unreadCell(cursor, i, code, width);
      if (type == ZVSQL_TYPE_DATE) width = 10;
      if (type == ZVSQL_TYPE_TIME) width = 14;
      if (type == ZVSQL_TYPE_TIMESTAMP) width = 25;
      return zvJsonAllocString(text.c_str());
    case ZVSQL_TYPE_BINARY:
    case ZVSQL_TYPE_VARBINARY:
    case ZVSQL_TYPE_LVC:
    case ZVSQL_TYPE_CLOB:
    case ZVSQL_TYPE_LVB:
    case ZVSQL_TYPE_BLOB:
      return gridLongCell(cursor, i, type, length, width);
    default:
      return zvJsonAllocString(kUnknownType);
  }
}

json_object* queryBit(ZVSQL_CURSOR cursor, int i) {
  appkit::FieldValue value;
  int width = 0;
  const int code = readNumber(cursor, i, ZVSQL_TYPE_BIT, value);
  return code == 0 ? numberJson(value, false) : unreadCell(cursor, i, code, width);
}

// One row object of every result column; widths[i + shift] raised by its cells.
json_object* gridRow(ZVSQL_CURSOR cursor, int columns, std::vector<int>& widths, int shift) {
  json_object* row = zvJsonAlloc();
  for (int i = 0; i < columns; ++i)
    zvJsonAdd(row, resultColumnName(cursor, i).c_str(), gridCell(cursor, i, widths[size_t(i + shift)]));
  return row;
}

// The query console's value of column i of the current row: numbers as
// JSON numbers (a bit as its byte), dates, times and 64-bit integers as
// text, long and binary values as the text of their bytes; null for SQL
// NULL, and a value the column's type cannot read as its stored text.
json_object* queryCell(ZVSQL_CURSOR cursor, int i) {
  int16_t type = sql.zvsqlGetColumnType(cursor, i);
  int32_t length = columnLength(cursor, i);
  std::string text;
  std::vector<unsigned char> bytes;
  int32_t read = 0;
  int code = 0;
  switch (type) {
    case ZVSQL_TYPE_CHAR:
    case ZVSQL_TYPE_VARCHAR:
      code = readChar(cursor, i, length, text);
      break;
    case ZVSQL_TYPE_NUMERIC:
      code = readNumeric(cursor, i, text);
      break;
    case ZVSQL_TYPE_SMALLINT:
    case ZVSQL_TYPE_INTEGER:
    case ZVSQL_TYPE_TINYINT:
    case ZVSQL_TYPE_BIT:
    case ZVSQL_TYPE_REAL:
    case ZVSQL_TYPE_FLOAT: {
      int width = 0;
      return type == ZVSQL_TYPE_BIT ? queryBit(cursor, i) : gridCell(cursor, i, width);
    }
    case ZVSQL_TYPE_DATE:
    case ZVSQL_TYPE_MONEY:
    case ZVSQL_TYPE_TIMESTAMP:
    case ZVSQL_TYPE_BIGINT:
      code = readConvertedCell(cursor, i, type, text);
      break;
    case ZVSQL_TYPE_TIME:
      code = readConvertedCell(cursor, i, type, text);
      if (code == 0) text = "01/01/2016 " + text;  // the console's columns of times are date-times
      break;
    // Bytes have no text of their own: a NUL would end it and bytes that
    // are not UTF-8 would fail the reply. They are shown as the grid shows
    // them, whole, as their upper-case hexadecimal digits.
    case ZVSQL_TYPE_BINARY:
    case ZVSQL_TYPE_VARBINARY:
      code = readBinary(cursor, i, length, bytes);
      text = appkit::hexText(bytes.data(), bytes.size(), true);
      break;
    case ZVSQL_TYPE_LVB:
    case ZVSQL_TYPE_BLOB:
      if (sql.zvsqlIsColumnNull(cursor, i)) return nullptr;  // a long value read gives no null of its own
      code = readLong(cursor, i, length, bytes, read);
      text = appkit::hexText(bytes.data(), size_t(std::min(read, length)), true);
      break;
    case ZVSQL_TYPE_LVC:
    case ZVSQL_TYPE_CLOB:
      if (sql.zvsqlIsColumnNull(cursor, i)) return nullptr;
      code = readLong(cursor, i, length + 1, bytes, read);
      text = longText(bytes, read);
      break;
    default:
      return zvJsonAllocString(kUnknownType);
  }
  int width = 0;
  return code == 0 ? jsonText(text) : unreadCell(cursor, i, code, width);
}

}  // namespace

int readColumnInteger(ZVSQL_CURSOR cursor, int column, int16_t type, int64_t& value) {
  appkit::FieldValue number;
  const int code = readNumber(cursor, column, type, number);
  value = number.integer;
  return code;
}

int fetchQueryRows(ZVSQL_CURSOR cursor, ReplyRows& rows) {
  int columns = sql.zvsqlGetColumnCount(cursor);
  int code;
  while ((code = sql.zvsqlNext(cursor)) == 0) {
    json_object* row = zvJsonAlloc();
    for (int i = 0; i < columns; ++i) zvJsonAdd(row, resultColumnName(cursor, i).c_str(), queryCell(cursor, i));
    if (!rows.add(row)) return rows.refusal();
  }
  return code == ZVSQL_END_OF_ROWS ? 0 : code;
}

std::string resultColumnName(ZVSQL_CURSOR cursor, int column) {
  const char* name = sql.zvsqlGetColumnName(cursor, column);
  std::string text = name ? name : "";
  if (text.size() <= kMaxColumnName) return text;
  size_t cut = kMaxColumnName;  // cut on a character boundary: the reply stays valid UTF-8
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

const char* sqlTypeName(int16_t type) {
  static const char* const kNames[] = {
      "char",      "numeric",    "smallint", "int",  "float",    "double",     "date",   "money",    "time",
      "timestamp", "tinyint",    "binary",   "bit",  "lvarchar", "lvarbinary", "bigint", "nchar",    "nvarchar",
      "ncharcs",   "nvarcharcs", "varchar",  "blob", "clob",     "nlvc",       "nclob",  "varbinary"};
  return type >= 1 && type <= 26 ? kNames[type - 1] : "unknown";
}

int longestLineLength(std::string_view text) {
  int longest = 0, current = 0;
  for (char c : text) {  // every byte, a NUL among them
    if (c == '\r' || c == '\n') {
      current = 0;
      continue;
    }
    longest = std::max(longest, ++current);
  }
  return longest;
}

int readConvertedCell(ZVSQL_CURSOR cursor, int column, int16_t type, std::string& text) {
  // The value records, in the 32 bytes the conversion is told they take.
  union {
    zvsqlDate date;
    zvsqlTime time;
    zvsqlTimeStamp stamp;
    int64_t big;
    unsigned char bytes[32];
  } value;
  memset(&value, 0, sizeof value);
  const char* pattern = nullptr;
  int32_t size = 32;
  int code = 0;
  switch (type) {
    case ZVSQL_TYPE_DATE:
      code = sql.zvsqlGetDate(cursor, column, &value.date), pattern = "MM/DD/YYYY";
      break;
    case ZVSQL_TYPE_TIME:
      code = sql.zvsqlGetTime(cursor, column, &value.time), pattern = "HH24:MI:SS.MLS";
      break;
    case ZVSQL_TYPE_TIMESTAMP:
      code = sql.zvsqlGetTimeStamp(cursor, column, &value.stamp), pattern = "MM/DD/YYYY HH24:MI:SS.MLS";
      break;
    case ZVSQL_TYPE_MONEY:
      return readNumeric(cursor, column, text);
    case ZVSQL_TYPE_BIGINT:
      code = sql.zvsqlGetBigInt(cursor, column, &value.big);
      break;
    default:
      return ZVSQL_BAD_ARGUMENT;
  }
  char converted[33] = {};
  if (code == 0) sql.zvsqlConvert(type, &value, size, pattern, 1, converted, 32);
  text = converted;
  return code;
}

json_object* renderGridResult(PooledConnection* connection, const std::string& statement, int rowLimit,
                              json_object* params, int listKind, bool withMeta, int* refusal) {
  if (refusal) *refusal = 0;
  CommandPtr command(sql.zvsqlNewCommand(connection->handle));
  if (!command) return nullptr;
  const char* identityColumn = nullptr;
  zvJsonGetStringByName(params, "identityColName", &identityColumn);
  int64_t started = nowMs();
  sql.zvsqlSetTimeout(command.get(), connection->queryTimeout);
  ZVSQL_CURSOR cursor = nullptr;
  if (statement.empty() || sql.zvsqlPrepare(command.get(), statement.c_str()) != 0 ||
      sql.zvsqlExecute(command.get(), &cursor) != 0)
    return nullptr;  // freeing the command frees its cursor

  json_object* columns = zvJsonAllocArray();
  json_object* fields = zvJsonAllocArray();
  int count = sql.zvsqlGetColumnCount(cursor);
  std::vector<int> widths(size_t(count) + 1, 0);
  int shift = 0;
  if (listKind == 3 || listKind == 5) {
    zvJsonArrayAdd(columns, rowCountColumn());
    widths[0] = kRowCountWidth;
    shift = 1;
  }
  for (int i = 0; i < count; ++i) {
    GridColumn g = describeColumn(cursor, i, identityColumn, widths[size_t(i + shift)]);
    zvJsonArrayAdd(columns, g.column);
    zvJsonArrayAdd(fields, g.field);
  }

  // Result grids are kept as reply text; the object lists of other kinds stay
  // objects, whose rows getObjectsInfo completes (they are catalog rows, few).
  const bool asText = listKind == 32;
  zvJsonPtr rows(zvJsonAllocArray());
  ReplyRows textRows;
  double execSeconds = 0, fetchSeconds = 0;
  bool createNew = false;
  zvJsonGetBooleanByName(params, "createNew", &createNew);
  if (createNew) {
    json_object* empty = zvJsonAlloc();
    for (int i = 0; i < count; ++i) zvJsonAdd(empty, resultColumnName(cursor, i).c_str(), nullptr);
    zvJsonArrayAdd(rows.get(), empty);
  } else {
    int64_t fetchStarted = nowMs();
    execSeconds = (fetchStarted - started) / 1000.0;
    int code;
    while ((code = sql.zvsqlNext(cursor)) == 0) {
      if (rowLimit > 0)
        --rowLimit;
      else if (rowLimit != -1)
        break;
      if (!asText) {
        zvJsonArrayAdd(rows.get(), gridRow(cursor, count, widths, shift));
      } else if (!textRows.add(gridRow(cursor, count, widths, shift))) {
        break;
      }
    }
    if (textRows.full()) {
      zvJsonRelease(columns);
      zvJsonRelease(fields);
      if (refusal) *refusal = textRows.refusal();
      return nullptr;
    }
    // A fetch that fails part-way is a failed statement, not a shorter result.
    if (code != 0 && code != ZVSQL_END_OF_ROWS) {
      zvJsonRelease(columns);
      zvJsonRelease(fields);
      return nullptr;
    }
    fetchSeconds = (nowMs() - fetchStarted) / 1000.0;
  }

  for (int i = 0, n = zvJsonArrayLength(columns); i < n; ++i) {
    json_object* column = zvJsonArrayGetIdx(columns, i);
    const char* align = nullptr;
    bool right = zvJsonGetStringByName(column, "align", &align) && align && strcmp(align, "right") == 0;
    zvJsonAddInt(column, "width", widths[size_t(i)] * 7 + (right ? 20 : 15));
  }
  json_object* result = zvJsonAlloc();
  if (withMeta) {
    json_object* meta = zvJsonAlloc();
    json_object* timing = zvJsonAlloc();
    zvJsonAddDouble(timing, "exec", execSeconds);
    zvJsonAddDouble(timing, "fetch", fetchSeconds);
    zvJsonAdd(meta, "timing", timing);
    zvJsonAdd(meta, "columns", columns);
    zvJsonAdd(meta, "fields", fields);
    zvJsonAdd(result, "metaData", meta);
  } else {
    zvJsonRelease(columns);
    zvJsonRelease(fields);
  }
  zvJsonAdd(result, "rows", asText && !createNew ? textRows.release() : rows.release());
  return result;
}

json_object* renderGridResult(PooledConnection* connection, const std::string& statement, int rowLimit, bool withMeta) {
  return renderGridResult(connection, statement, rowLimit, nullptr, 32, withMeta);
}

namespace {

// The characters a number of a script's result is measured as.
int scriptNumberWidth(int16_t type, const appkit::FieldValue& number) {
  if (type == ZVSQL_TYPE_TINYINT) return 1;  // measured as the one character the byte is
  if (type == ZVSQL_TYPE_BIT) return 5;
  if (type == ZVSQL_TYPE_REAL || type == ZVSQL_TYPE_FLOAT) return int(floatText(number.real).size());
  return int(std::to_string(number.integer).size());
}

}  // namespace

int renderScriptCell(ZVSQL_CURSOR cursor, int column, json_object* row, bool wholeLongValues) {
  int16_t type = sql.zvsqlGetColumnType(cursor, column);
  int32_t length = columnLength(cursor, column);
  std::string name = resultColumnName(cursor, column);
  json_object* value = nullptr;
  int width = 0;
  int code = 0;
  std::string text;
  std::vector<unsigned char> bytes;
  int32_t read = 0;
  switch (type) {
    case ZVSQL_TYPE_CHAR:
    case ZVSQL_TYPE_VARCHAR:
    case ZVSQL_TYPE_NUMERIC:
    case ZVSQL_TYPE_DATE:
    case ZVSQL_TYPE_MONEY:
    case ZVSQL_TYPE_TIME:
    case ZVSQL_TYPE_TIMESTAMP:
    case ZVSQL_TYPE_BIGINT:
      code = type == ZVSQL_TYPE_NUMERIC                 ? readNumeric(cursor, column, text)
             : type == ZVSQL_TYPE_CHAR || type == ZVSQL_TYPE_VARCHAR ? readChar(cursor, column, length, text)
                                       : readConvertedCell(cursor, column, type, text);
      value = jsonText(text);
      width = int(text.size()) + (type == ZVSQL_TYPE_BIGINT ? 4 : 0);
      break;
    case ZVSQL_TYPE_SMALLINT:
    case ZVSQL_TYPE_INTEGER:
    case ZVSQL_TYPE_TINYINT:
    case ZVSQL_TYPE_REAL:
    case ZVSQL_TYPE_FLOAT:
    case ZVSQL_TYPE_BIT: {
      appkit::FieldValue number;
      code = readNumber(cursor, column, type, number);
      value = numberJson(number, true);
      width = scriptNumberWidth(type, number);
      break;
    }
    case ZVSQL_TYPE_BINARY:
    case ZVSQL_TYPE_VARBINARY:
      code = readBinary(cursor, column, length, bytes);
      text = appkit::hexText(bytes.data(), bytes.size(), true);
      break;
    case ZVSQL_TYPE_LVC:
    case ZVSQL_TYPE_CLOB: {
      int32_t size = wholeLongValues || length < kLongValueLimit ? length + 1 : kLongValueLimit;
      code = readLong(cursor, column, size, bytes, read);
      text = longText(bytes, read);
      if (length > read) text += " Truncated Data !!! ";
      break;
    }
    case ZVSQL_TYPE_LVB:
    case ZVSQL_TYPE_BLOB: {
      int32_t size = wholeLongValues ? length : std::min(length, int32_t(kLongValueLimit));
      code = readLong(cursor, column, size, bytes, read);
      text = appkit::hexText(bytes.data(), size_t(std::min(read, size)), true);
      if (length > read) text += " < Truncated Data !!! >";
      break;
    }
    default:
      value = zvJsonAllocString(kUnknownType);
      width = length;
      break;
  }
  if (!value && code == 0) {  // the long and binary cases: their text is the value
    value = jsonText(text);
    width = int(text.size());
  }
  if (code != 0) {
    zvJsonRelease(value);
    width = kScriptReadFailedWidth;
    value = unreadCell(cursor, column, code, width);
  }
  zvJsonAdd(row, name.c_str(), value);
  return width;
}

}  // namespace plover
