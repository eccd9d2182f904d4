// Record methods: writes, deletes and reads of one table's records.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "wren.h"

namespace wren {
namespace {

constexpr int kRowidIndex = 10001;
constexpr int kNotFound = 101;

[[noreturn]] void notFound(int64_t id) {
  throw ZVException(kNotFound, "record " + std::to_string(id) + " not found", "wren", __LINE__);
}

int64_t rowIdOf(const json& value) {
  // The digits in a text, as the id reads: a row read is written back by it.
  if (const std::string* digits = digitsText(value)) {
    int64_t id = 0;
    if (!int64OfDigits(*digits, &id)) throw ZVException(-1, "id out of range", "wren", __LINE__);
    return id;
  }
  if (!value.is_number())
    throw ZVException(-1,
                      std::string("id must be a whole number (type must be number, but is ") + value.type_name() + ").",
                      "wren", __LINE__);
  if (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX)
    throw ZVException(-1, "id out of range", "wren", __LINE__);
  if (!value.is_number_integer()) throw ZVException(-1, "id must be a whole number", "wren", __LINE__);
  return value.get<int64_t>();
}

bool hasField(EasyTable& table, const char* name) {
  try {
    table.GetFieldNumber(name);
    return true;
  } catch (const ZVException& failure) {
    if (failure.GetErrorCode() == RL_UNKNOWN_FIELD) return false;
    throw;
  }
}

// How updateRecords finds the row an "id" names: through the index
// createTable makes on its field "id" (or another unique index on that
// field alone); else by the record id, where "id" is the table's identity
// (the browser's tables: its values are the record ids) or where the table
// has no field "id" (REST's, the broker's, SQL's: "id" is the record id
// getRecordById and deleteRecords take). A field "id" of another kind with
// no such index cannot find its rows. The index's name; empty for the record id.
bool isUniqueIdIndex(RLHANDLE index) {
  const char* field = rlGetSegmentCount(index) == 1 ? rlGetSegmentFieldName(rlGetSegment(index, 0)) : nullptr;
  return rlGetIndexDuplicateFlag(index) == 0 && field != nullptr && std::string(field) == "id";
}

std::string idIndexOf(EasyTable& table, const std::string& tableName) {
  if (!hasField(table, "id")) return "";
  const RLHANDLE handle = table.GetHandle();
  if (rlGetIndexByName(handle, (tableName + "_id_pk").c_str()) != nullptr) return tableName + "_id_pk";
  const char* identity = rlGetIdentityFieldName(handle);
  if (identity != nullptr && std::string(identity) == "id") return "";
  for (int i = 0, count = rlGetIndexCount(handle); i < count; ++i)
    if (RLHANDLE index = rlGetIndex(handle, i); index != nullptr && isUniqueIdIndex(index)) return rlGetIndexName(index);
  throw ZVException(-1,
                    "updateRecords finds rows by their id through the index " + tableName + "_id_pk or another "
                        "unique index on id alone, which table " + tableName +
                        " does not have, and its field id is no identity.",
                    "wren", __LINE__);
}

// Reads by row id need them; false with the reply's error otherwise.
bool hasRowIds(Call& call, EasyTable& table) {
  if (table.HasRowid()) return true;
  setError(call.reply, -1, "table does not have row ids");
  return false;
}

}  // namespace

Transaction::~Transaction() {
  if (open_) {
    try {
      object_.Abort();
    } catch (...) {  // the session may already be gone; nothing is left to undo then
    }
  }
}

std::vector<int> fieldNumbers(EasyTable& table, const json& params, const char* recordIdName) {
  std::vector<int> numbers;
  const json* names = readList(params, "fieldNames");
  if (names == nullptr) return numbers;
  for (const json& name : *names) {
    if (!name.is_string())
      throw ZVException(-1,
                        std::string("fieldNames holds a name that isn't a string (type must be string, but is ") +
                            name.type_name() + ").",
                        "wren", __LINE__);
    const std::string& text = name.get_ref<const std::string&>();
    int number = recordIdName && text == recordIdName ? kRecordIdPosition
                                                       : table.GetFieldNumber(checkedText("fieldNames", text));
    // A field named twice would take one of its two values and drop the other.
    if (std::find(numbers.begin(), numbers.end(), number) != numbers.end())
      throw ZVException(-1, "fieldNames names " + name.get<std::string>() + " more than once.", "wren", __LINE__);
    numbers.push_back(number);
  }
  return numbers;
}

const json& fieldNamesOf(const json& params) {
  static const json kNone = json::array();
  auto names = params.find("fieldNames");
  return names == params.end() ? kNone : *names;
}

const json& rowsOf(const json& params, size_t width) {
  auto rows = params.find("sourceData");
  // Without rows nothing is written, and that is no success.
  if (rows == params.end()) throw ZVException(-1, "sourceData missing: send the rows to write.", "wren", __LINE__);
  if (!rows->is_array()) throw ZVException(-1, "sourceData must be an array of rows", "wren", __LINE__);
  for (const json& row : *rows)
    if (!row.is_array() || row.size() > width)
      throw ZVException(-1, "every row of sourceData must be an array with no more values than fieldNames", "wren",
                        __LINE__);
  return *rows;
}

void setRow(EasyRecord& record, const std::vector<int>& fields, const json& params, size_t rowIndex, SentRows& sent) {
  const json& row = params["sourceData"][rowIndex];
  const json& names = fieldNamesOf(params);
  for (size_t j = 0; j < row.size(); ++j) {
    if (fields[j] == kRecordIdPosition) continue;  // it found the record; the engine gives record ids
    const std::string& name = names[j].get_ref<const std::string&>();
    try {
      // A JSON field keeps the text it was sent as; a decimal is read from its
      // digits, and so is an integer written with a point or an exponent.
      const int type = record.GetFieldType(name);
      const RlTypeClass typeClass = rlTypeClass(type);
      const bool asSent = type == RL_TYPE_JSON ? !row[j].is_string() && !row[j].is_null()
                          : typeClass == RL_CLASS_INTEGER ? row[j].is_number_float()
                                                          : typeClass == RL_CLASS_DECIMAL && row[j].is_number();
      if (!asSent) {
        setFieldFromJson(record, name, row[j]);
        continue;
      }
      const std::string text = sent.text(row, j);
      setFieldFromJson(record, name, row[j], &text);
    } catch (const WrongValueType& wrong) {  // the value's type is not the field's: name the row and the field
      throw ZVException(-1, "sourceData row " + std::to_string(rowIndex + 1) + ", field " + name + ": " + wrong.what(),
                        "wren", __LINE__);
    }
  }
}

void updateRecords(Call& call) {
  traceMethod("updateRecords");
  std::string format = readText(call.params, "dataFormat", "");
  if (format != "arrays" && format != "objects") {
    setError(call.reply, -1, "Unsupported dataFormat. It must be either arrays or objects.");
    return;
  }
  if (format == "objects") {  // not served: answering success would report rows changed that were not
    setError(call.reply, -1, "Unsupported dataFormat. objects is not supported: send arrays.");
    return;
  }
  OpenTable open(call, 0);
  const std::string idIndex = idIndexOf(open.table, call.table);
  const bool byRecordId = idIndex.empty();
  std::vector<int> fields = fieldNumbers(open.table, call.params, byRecordId ? "id" : nullptr);
  const json& names = fieldNamesOf(call.params);
  const size_t idPosition = size_t(std::find(names.begin(), names.end(), "id") - names.begin());
  if (idPosition == fields.size()) throw ZVException(-1, "fieldNames must hold id", "wren", __LINE__);
  const json& rows = rowsOf(call.params, fields.size());
  SentRows sent(call.frame, rows);
  EasyRecord record(&open.table);
  if (byRecordId)
    record.SetDefaultIndex(kRowidIndex);
  else
    record.SetDefaultIndex(idIndex);
  try {
    Transaction transaction(open.table);
    for (size_t r = 0; r < rows.size(); ++r) {
      const json& row = rows[r];
      if (row.size() <= idPosition) throw ZVException(-1, "a row has no id", "wren", __LINE__);
      int64_t id = rowIdOf(row[idPosition]);
      record.Clear();
      if (!byRecordId) record.SetFieldAsBigint("id", id);
      if ((byRecordId ? record.FindRowid(id, 0) : record.Find(0)) == 0) notFound(id);
      setRow(record, fields, call.params, r, sent);
      record.Write();
    }
    transaction.commit();
  } catch (const ZVException& failure) {
    setError(call.reply, failure.GetErrorCode(), failure.GetErrorMsg());
  }
}

void deleteRecords(Call& call) {
  traceMethod("deleteRecords");
  OpenTable open(call, 0);
  if (!hasRowIds(call, open.table)) return;
  EasyRecord record(&open.table);
  record.SetDefaultIndex(kRowidIndex);
  auto ids = call.params.find("id");
  // Without ids nothing is deleted, and that is no success.
  if (ids == call.params.end() || !(ids->is_number() || ids->is_string() || ids->is_array()))
    throw ZVException(-1, "id missing or isn't a row id or a list of row ids.", "wren", __LINE__);
  Transaction transaction(open.table);  // every id or none
  for (const json& value : *ids) {
    int64_t id = rowIdOf(value);
    if (record.FindRowid(id, 0) == 0) notFound(id);
    record.Delete();
  }
  transaction.commit();
}

void truncateRecords(Call& call) {
  traceMethod("truncateRecords");
  OpenTable open(call, 0);
  try {
    Transaction transaction(open.table);
    open.table.Truncate();
    // A trigger of the database may keep rows a delete reaches: the call
    // then answers so and deletes none, as deleteRecords does for its ids.
    if (open.table.GetRecordCount() != 0)
      throw ZVException(RL_NOT_WRITTEN, appkit::kRecordPassedOver, "wren", __LINE__);
    transaction.commit();
  } catch (const ZVException& failure) {
    setError(call.reply, failure.GetErrorCode(), failure.GetErrorMsg());
  }
}

namespace {

// An empty array with room for `count` values: grown one by one, each
// array of a row would be allocated again and again.
json arrayFor(int count) {
  json array = json::array();
  array.get_ref<json::array_t&>().reserve(size_t(count));
  return array;
}

void readRecordById(Call& call, EasyTable& table) {
  if (!hasRowIds(call, table)) return;
  EasyRecord record(&table);
  record.SetDefaultIndex(kRowidIndex);
  int64_t id = rowIdOf(call.params.contains("id") ? call.params["id"] : json());
  if (record.FindRowid(id, 0) == 0) {
    setError(call.reply, kNotFound, "record " + std::to_string(id) + " not found");
    return;
  }
  const int count = table.GetFieldCount();
  json names = arrayFor(count), types = arrayFor(count);
  std::string data = "[";
  for (int field = 0; field < count; ++field) {
    ZVField* definition = table.GetField(field);
    const std::string name = definition->GetName();
    names.push_back(name);
    types.push_back(valueKindName(definition->GetType()));
    if (field > 0) data += ',';
    try {
      appendFieldText(data, record, name);
    } catch (const json::type_error& failure) {
      // Bytes another program stored that are not UTF-8 have no JSON form: the
      // record and field are named rather than the reply failing without a word of them.
      constexpr int kNotUtf8 = 316;
      if (failure.id != kNotUtf8) throw;
      setError(call.reply, -1, "record " + std::to_string(id) + " field " + name + " holds text that is not UTF-8.");
      return;
    }
  }
  json& result = call.result();
  result["fieldNames"] = std::move(names);
  result["fieldTypes"] = std::move(types);
  result["dataFormat"] = "arrays";
  call.dataText = data + "]";
}

}  // namespace

void getRecordById(Call& call) {
  traceMethod("getRecordById");
  AuthEntry& entry = *call.entry;
  try {
    readRecordById(call, keptTable(entry, call.database, call.table));
  } catch (...) {
    forgetKeptTable(entry);  // the next read opens the table anew, or finds it gone
    throw;
  }
}

}  // namespace wren
