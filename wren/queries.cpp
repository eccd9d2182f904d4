// Key queries over an index of one table, and the cursors that keep them
// open between calls. The rows of one answer are read in one view of the
// file (ZVReadView, from the key search on): a record another client moves
// along the index meanwhile is answered once.
#include <cmath>
#include <cstdio>
#include <vector>

#include "wren.h"

namespace wren {
namespace {

constexpr size_t kIdLength = 64;

struct RangeOperator {
  const char* text;
  int code;
};
const RangeOperator kRangeOperators[] = {{"=", 193}, {">", 130}, {">=", 195}, {"<=", 196}, {"<", 69}};
const char* const kKeyOperators[] = {"=", "<", "<=", ">", ">="};

// The query's database, table and record, on the heap so that a cursor can
// keep them.
CursorRef openQuery(Call& call, const std::string& indexName) {
  auto cursor = std::make_shared<Cursor>();
  cursor->owner = call.entry;
  cursor->database = std::make_unique<EasyDatabase>(call.entry->session.get(), call.database, false);
  cursor->table = std::make_unique<EasyTable>(cursor->database.get());
  cursor->table->Open(call.table, 0);
  // A cursor reads the table it was opened on: once that is dropped or
  // renamed, it fails, and never reads on in a table made since under its name.
  cursor->table->KeepToOpenedTable();
  cursor->record = std::make_unique<EasyRecord>(cursor->table.get());
  for (int field = 0; field < cursor->table->GetFieldCount(); ++field)
    cursor->columns.push_back(cursor->table->GetField(field)->GetName());
  cursor->record->Clear();
  cursor->record->SetDefaultIndex(indexName);
  cursor->record->SetFilter(readText(call.params, "tableFilter", "").c_str());
  readText(call.params, "resultOrder", "descending");
  return cursor;
}

// The next records of a query, one array of every field's value per row,
// written into rows. False when the rows reached their bound: the record
// then stays on the row that did not fit, which its next Step reads again.
bool readRows(Cursor& cursor, Pager pager, RowsText& rows) {
  EasyRecord& record = *cursor.record;
  while (record.Step() != 0) {
    if (!pager.take()) continue;
    // By the names the reply gives its columns: the record follows fields
    // another client moved as it steps, and read by position a row would
    // show one field's value under another's name.
    std::string row = "[";
    for (const std::string& name : cursor.columns) {
      if (row.size() > 1) row += ',';
      appendFieldText(row, record, name);
    }
    row += ']';
    if (!rows.appendText(row)) {
      record.SetPositioned(1);
      return false;
    }
    if (!pager.more()) break;
  }
  return true;
}

// Every row a query asks for at once, or its refusal when they outgrow the
// bound of a reply.
void answerRows(Call& call, Cursor& cursor, Pager pager) {
  RowsText rows(call.replyLease);
  if (!readRows(cursor, pager, rows)) {
    setError(call.reply, -1, rowsRefusedMessage(rows));
    return;
  }
  call.dataText = rows.take();
}

// The cursor's columns with their types, found by name: a field another
// client moved since the query began keeps its own type.
void setColumns(json& result, const Cursor& cursor, bool typeNames) {
  json names = json::array(), types = json::array();
  for (const std::string& name : cursor.columns) {
    ZVField* definition = cursor.table->GetField(name);
    names.push_back(name);
    if (typeNames)
      types.push_back(fieldTypeName(definition->GetType(), definition->GetBinaryFlag()));
    else
      types.push_back(valueKindName(definition->GetType()));
  }
  result["fieldNames"] = std::move(names);
  result["fieldTypes"] = std::move(types);
  result["dataFormat"] = "arrays";
}

Pager queryPager(const json& params) {
  return Pager(readInt(params, "skipRecords", 0), readInt(params, "maxRecords", 20));
}

// Rows at once, or the query kept as a cursor.
void answer(Call& call, CursorRef cursor) {
  bool keep = readBool(call.params, "returnCursor", false);
  json& result = call.result();
  if (!keep) {
    setColumns(result, *cursor, true);
    answerRows(call, *cursor, queryPager(call.params));
    return;
  }
  std::string id = registerCursor(cursor);
  if (id.empty()) {
    setError(call.reply, -1, "Too many open cursors: close some with closeCursor.");
    return;
  }
  result["cursorId"] = id;  // never logged: whoever reads the log could read the cursor
  result["recordCount"] = -1;
}

const json& indexFilter(const json& params) {
  static const json kMissing;
  auto member = params.find("indexFilter");
  return member == params.end() ? kMissing : *member;
}

// The text the "value" of entry `position` of the filter's list `list` was
// sent with, read again from the request's frame; empty when it cannot be.
std::string sentKeyText(const std::string& frame, const char* list, size_t position) {
  zvJsonPtr tree(zvJsonFromStringAsSent(frame.data(), frame.size()));
  json_object *params = nullptr, *filter = nullptr, *entries = nullptr, *value = nullptr;
  if (!json_object_object_get_ex(tree.get(), "params", &params) ||
      !json_object_object_get_ex(params, "indexFilter", &filter) || !json_object_object_get_ex(filter, list, &entries))
    return "";
  json_object* entry = zvJsonArrayGetIdx(entries, int(position));
  if (entry == nullptr || !json_object_object_get_ex(entry, "value", &value)) return "";
  const char* text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  return text != nullptr ? text : "";
}

// The key value of entry `position` of the filter's list `list` into the
// cursor's record; a value of another type than its field names the field.
// A number with a fraction is no key of an integer field: cut to its whole
// part (as a value written is), it would answer the rows of another key. It
// is judged by the digits sent, as a value written is: the double they round
// to would take 1.0000000000000001 for 1.
void setKeyValue(Call& call, Cursor& cursor, const json& entry, const char* list, size_t position) {
  const std::string name = readRequiredText(entry, "fieldName");
  const json& value = entry.contains("value") ? entry["value"] : json();
  std::string sent;
  if (value.is_number_float() && rlTypeClass(cursor.record->GetFieldType(name)) == RL_CLASS_INTEGER) {
    sent = sentKeyText(call.frame, list, position);
    int64_t whole = 0;
    const bool fraction = appkit::isDecimalText(sent)
                              ? appkit::wholeNumberOf(sent, &whole) == appkit::Wholeness::fraction
                              : std::trunc(value.get<double>()) != value.get<double>();
    if (fraction)
      throw ZVException(-1, "indexFilter, field " + name + ": " + (sent.empty() ? value.dump() : sent) +
                                " is not a whole number", "wren", __LINE__);
    if (!appkit::isDecimalText(sent)) sent.clear();
  }
  try {
    setFieldFromJson(*cursor.record, name, value, sent.empty() ? nullptr : &sent);
  } catch (const WrongValueType& wrong) {
    throw ZVException(-1, "indexFilter, field " + name + ": " + wrong.what(), "wren", __LINE__);
  }
}

// Whether fetchPrev asks for any row before the cursor. Its only answerable
// value is 0: a fraction such as 0.5 is no 0, though integers elsewhere are cut.
bool asksForPreviousRows(const json& params) {
  auto member = params.find("fetchPrev");
  if (member != params.end() && member->is_number_float() && member->get<double>() != 0) return true;
  return readInt(params, "fetchPrev", 0) != 0;
}

}  // namespace

void getRecordsInKeyRange(Call& call) {
  traceMethod("getRecordsInKeyRange");
  const json& filter = indexFilter(call.params);
  std::string indexName = readRequiredText(filter, "index");
  CursorRef cursor = openQuery(call, indexName);
  ZVReadView view(cursor->record->GetHandle());
  std::vector<int> codes;
  if (const json* filters = readList(filter, "indexFieldFilters")) {
    for (size_t position = 0; position < filters->size(); ++position) {
      const json& entry = (*filters)[position];
      std::string op = readRequiredText(entry, "operator");
      int code = 0;
      for (const RangeOperator& known : kRangeOperators)
        if (op == known.text) code = known.code;
      if (code < 1) {
        setError(call.reply, -1, "range operator invalid");
        return;
      }
      codes.push_back(code);
      setKeyValue(call, *cursor, entry, "indexFieldFilters", position);
    }
  }
  EasyIndex index = cursor->table->GetIndex(indexName);
  std::vector<unsigned char> key(static_cast<size_t>(index.GetKeyLength()));
  cursor->record->BuildTargetKey(0, key.data(), static_cast<int>(key.size()));
  cursor->record->RangeOn(static_cast<int>(codes.size()), key.data(), nullptr, codes.data());
  readBool(call.params, "returnCursor", false);  // rows are always answered here
  setColumns(call.result(), *cursor, false);
  answerRows(call, *cursor, queryPager(call.params));
}

void getRecordsByPartialKey(Call& call) {
  traceMethod("getRecordsByPartialKey");
  const json& filter = indexFilter(call.params);
  std::string indexName = readRequiredText(filter, "indexName");
  CursorRef cursor = openQuery(call, indexName);
  ZVReadView view(cursor->record->GetHandle());
  EasyIndex index = cursor->table->GetIndex(indexName);
  if (index.GetSegmentCount() != 1) {
    setError(call.reply, -1, "Used index may only have one field at the moment.");
    return;
  }
  std::string partialKey = readRequiredText(filter, "partialKey");
  const std::string field = index.GetSegment(0)->GetFieldName();
  try {
    setFieldFromJson(*cursor->record, field, partialKey);
  } catch (const WrongValueType& wrong) {
    throw ZVException(-1, "indexFilter, partialKey for field " + field + ": " + wrong.what(), "wren", __LINE__);
  }
  cursor->record->RecordSetOn(static_cast<int>(partialKey.size()));
  answer(call, cursor);
}

void getRecordsStartingAtKey(Call& call) {
  traceMethod("getRecordsStartingAtKey");
  const json& filter = indexFilter(call.params);
  std::string indexName = readRequiredText(filter, "index");
  CursorRef cursor = openQuery(call, indexName);
  ZVReadView view(cursor->record->GetHandle());
  if (const json* fields = readList(filter, "indexFields"))
    for (size_t position = 0; position < fields->size(); ++position)
      setKeyValue(call, *cursor, (*fields)[position], "indexFields", position);
  std::string op = readRequiredText(filter, "operator");
  int mode = -1;
  for (int i = 0; i < 5; ++i)
    if (op == kKeyOperators[i]) mode = i;
  if (mode < 0) {
    setError(call.reply, -1, "operator invalid");
    return;
  }
  cursor->record->SetPositioned(cursor->record->Find(mode));
  answer(call, cursor);
}

void getRecordsFromCursor(Call& call) {
  traceMethod("getRecordsFromCursor");
  std::string id = readRequiredText(call.params, "cursorId");
  // Every member is read before the cursor is held: a refusal then never
  // drops the last reference to a cursor closed meanwhile outside its lock.
  Pager pager(readInt(call.params, "skip", 0), readInt(call.params, "fetchNext", 200));
  readText(call.params, "startFrom", "current");
  // The engine's record steps forward only; the next rows are no answer to
  // a request for the previous ones.
  if (asksForPreviousRows(call.params)) {
    setError(call.reply, -1, "fetchPrev is not supported: a cursor reads forward only, with fetchNext.");
    return;
  }
  readText(call.params, "resultOrder", "ascending");
  readInt(call.params, "keepAliveSeconds", 0);
  CursorRef cursor = id.size() == kIdLength ? findCursor(id, *call.entry) : nullptr;
  if (!cursor) {
    setError(call.reply, -1, "cursorId invalid");
    return;
  }
  AuthEntryRef owner = cursor->owner;  // outlives the lock on its mutex
  std::unique_lock<std::mutex> serialised(owner->useMutex);
  // Held after the lock, so dropped before it on every path, a failed read's
  // included: a cursor closed meanwhile ends here, under the lock.
  CursorRef held = std::move(cursor);
  RLHANDLE handle = held->record->GetHandle();
  std::printf("zvdbIsActiveSession: %d\nzvdbIsActiveTable: %d\n", zvdbIsActiveSession(handle),
              zvdbIsActiveTable(handle));
  std::fflush(stdout);
  // A page that outgrows the bound of a reply ends early; the rest comes
  // with the next page.
  RowsText rows(call.replyLease);
  bool fits;
  {
    ZVReadView view(handle);
    fits = readRows(*held, pager, rows) || rows.count() > 0;
  }
  held.reset();
  if (!fits) {
    setError(call.reply, -1, rowsRefusedMessage(rows));  // one record alone is past the bound
    return;
  }
  call.dataText = rows.take();
}

void closeCursor(Call& call) {
  traceMethod("closeCursor");
  std::string id = readRequiredText(call.params, "cursorId");
  if (id.size() != kIdLength || !removeCursor(id, *call.entry)) setError(call.reply, -1, "cursorId invalid");
}

}  // namespace wren
