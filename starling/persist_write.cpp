// Writing a persisted message: the topic row and the rows of its child
// tables; and the child tables themselves.
#include <strings.h>

#include <cstring>
#include <string_view>

#include "persist.h"
#include "vokt_utf8.h"

namespace {

// At most `limit` bytes of text, cut before a UTF-8 continuation byte so that
// a log line never ends inside a character.
std::string cutText(const char* text, size_t length, size_t limit) {
  std::string out(text, vokt_utf8::wholePrefix(text, length, limit));
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out;
}

// The code of a value the field refuses (out of its range, too long, not of
// its type).
constexpr int kValueRefused = 10017;

void logTo(const MQTTPersist* persist, int code, const char* format, const char* text) {
  char line[1400];
  snprintf(line, sizeof line, format, text);
  if (MQTTPersist::IsRefusalCode(code))
    persist->LogRefusal(line, code);
  else
    persist->Log(line, code);
}

// Runs one field's step, logging a failure; true when it succeeded (else
// the failure's code in *code when given).
template <class Step>
bool fieldStep(const MQTTPersist* persist, Step step, int* code = nullptr) {
  try {
    step();
    return true;
  } catch (const YXException& e) {
    logTo(persist, e.GetErrorCode(), "starling - %s", e.GetErrorMsg());
    if (code != nullptr) *code = e.GetErrorCode();
    return false;
  }
}

constexpr const char* kNoValidData = "starling - There is no valid data to be persisted. Message has been skipped.";

// The extractor's code for a payload that is not JSON at all: no field has
// a value then (the message has no data), rather than a value that does not fit.
constexpr int kPayloadNotJson = 10103;

bool setField(const MQTTPersistField& field, ZVRecord* record, int64_t context, char* error,
              const MQTTPersist* persist) {
  return fieldStep(persist, [&] { field.SetFieldValue(record, context, error, persist); });
}

bool isNamed(const std::string& name, const char* wanted) { return strcasecmp(name.c_str(), wanted) == 0; }

int64_t identityOf(ZVRecord* record, const MQTTPersist* persist, bool* ok) {
  int64_t key = 0;
  int rc = rlGetIdentityValue(record->GetHandle(), &key);
  *ok = rc == 0;
  if (rc != 0) persist->Log("starling - Not able to retrieve PrimaryKey of the record being inserted.", rc);
  return key;
}

void writeChildren(const MQTTPersistChildTableMap& children, ZVDatabasePooled* db, int64_t key, int64_t context,
                   char* error, const MQTTPersist* persist) {
  for (const auto& [path, child] : children) {
    try {
      child->SetFieldValue(db, key, context, error, persist);
    } catch (const YXException& e) {
      logTo(persist, e.GetErrorCode(), "starling - %s", e.GetErrorMsg());
    }
  }
}

// The column cannot take the value (too long, out of its range): the row
// is refused whole, never written with the column NULL. A store-and-forward
// row keeps the message whole for its subscribers.
void refuseValue(const MQTTPersist* persist, const YXException& e) {
  if (!persist->IsStoreForward())
    starlingThrow("MQTTPersistMsg::Persist", 10007, "%s - the message is not stored", e.GetErrorMsg());
  logTo(persist, e.GetErrorCode(), "starling - %s", e.GetErrorMsg());
}

// A row's values of one column each, as ZVRecord::SetFields takes them, and
// the staged value of each. The thread reuses it from row to row.
struct RowSettings {
  std::vector<ZVFieldValue> values;
  std::vector<const MQTTPersistStage::Value*> staged;
};

RowSettings& threadRowSettings() {
  thread_local RowSettings settings;
  return settings;
}

// Sets the row's values in one call of the engine; true when one was set.
bool setAll(const MQTTPersist* persist, ZVRecord* record, const RowSettings& settings, char* error) {
  bool any = false;
  for (size_t from = 0; from < settings.values.size();) {
    size_t refused = 0;
    try {
      record->SetFields(settings.values.data() + from, settings.values.size() - from, &refused);
      return true;
    } catch (const ZVException& e) {
      // Those before the refused one are set; a store-and-forward row goes on after it.
      size_t at = from + refused;
      any = any || refused > 0;
      try {
        settings.staged[at]->field->ThrowRefused(settings.values[at], e, error);
      } catch (const YXException& refusal) {
        refuseValue(persist, refusal);
      }
      from = at + 1;
    }
  }
  return any;
}

}  // namespace

void MQTTPersist::LogRefusal(const char* message, int32_t code) const {
  char text[1500];
  snprintf(text, sizeof text, "%s - %d", message, code);
  Log(text, OSPREY_LOG_WARNING);
}

bool MQTTPersist::IsRefusalCode(int32_t code) {
  constexpr int kRowRefused = 10007, kWrongType = 10104, kOutOfRange = 10105;  // the extractor's, as kPayloadNotJson
  return code == kValueRefused || code == kRowRefused || code == kPayloadNotJson || code == kWrongType ||
         code == kOutOfRange;
}

// ---- staged values ----

void MQTTPersistStage::Add(const MQTTPersistMsg& msg) {
  Row row;
  row.firstValue = values_.size();
  if (persist_.HasMapFields()) {
    row.prepared = persist_.Extractor().prepare(msg.payload, msg.payloadLength);
    if (row.prepared == 0) {
      char line[1400];
      snprintf(line, sizeof line,
               "starling - Failed to persist MQTT message for topic [%s] - Not able to prepare message [%s]",
               persist_.GetTopic(), cutText(msg.payload, msg.payloadLength, 256).c_str());
      persist_.LogRefusal(line, 10007);
      // A store-and-forward topic keeps the message whole (its payload and
      // QoS) for its subscribers; no mapped column is then written.
      if (!persist_.IsStoreForward()) {
        rows_.push_back(row);
        return;
      }
    }
  }
  // A schema topic that transforms at store time keeps the decoded text next
  // to the payload.
  std::string transformed;
  if (persist_.TransformsWhenStored() && persist_.TransformPayload(msg.payload, msg.payloadLength, &transformed) &&
      !transformed.empty()) {
    row.transformedOffset = bytes_.size();
    row.transformedLength = transformed.size();
    bytes_.insert(bytes_.end(), transformed.begin(), transformed.end());
  }
  rows_.push_back(row);  // owns the handle from here on
  char error[1024];
  bool any = false, refused = false, unusable = false;
  for (const MQTTPersistField* field : persist_.GetWrittenFields()) {
    if (!field->hasPath) {
      if (!isNamed(field->fieldName, "qos")) any = true;  // the whole payload, set from the message itself
      continue;
    }
    if (row.prepared == 0) continue;
    Value value;
    value.field = field;
    // A value that does not fit its field refuses the whole row: a column
    // left NULL would pass for a value that was never sent.
    int code = 0;
    if (!fieldStep(
            &persist_,
            [&] {
              value.length = field->Extract(row.prepared, scratch_, &value.entries, error, &persist_);
              value.settable = field->count < 2 && field->ValueOf(scratch_.data(), value.length, &value.setting, error);
            },
            &code)) {
      // A store-and-forward row carries the message whole: it is kept.
      unusable = unusable || code == kPayloadNotJson;
      refused = code != kPayloadNotJson && !persist_.IsStoreForward();
      if (refused) break;
      continue;
    }
    value.offset = bytes_.size();
    bytes_.insert(bytes_.end(), scratch_.data(), scratch_.data() + value.length);
    values_.push_back(value);
    any = true;
  }
  Row& stored = rows_.back();
  stored.valueCount = values_.size() - stored.firstValue;
  // A topic whose map holds only child tables writes its row for them; a
  // payload that is no usable JSON has no child rows, and its row of NULLs
  // would pass for a message that was sent so.
  if (persist_.HasChildTable() && stored.prepared != 0 && !unusable) any = true;
  stored.writable = any && !refused;
  if (refused) {
    char line[1400];
    snprintf(line, sizeof line,
             "starling - Failed to persist MQTT message for topic [%s] - a value does not fit its field, the message "
             "is not stored: [%s]",
             persist_.GetTopic(), cutText(msg.payload, msg.payloadLength, 256).c_str());
    persist_.LogRefusal(line, 10007);
  }
  // Only child tables read the prepared message again (inside the
  // transaction): for the others it goes now, so that a batch never holds
  // more than one prepared message at a time.
  if (stored.prepared != 0 && !persist_.HasChildTable()) {
    persist_.Extractor().release(stored.prepared);
    stored.prepared = 0;
  }
  if (!any && !refused)
    persist_.LogRefusal(kNoValidData, 10007);
}

void MQTTPersistStage::Clear() noexcept {
  for (const Row& row : rows_)
    if (row.prepared != 0) persist_.Extractor().release(row.prepared);
  rows_.clear();
  values_.clear();
  bytes_.clear();
}

void MQTTPersistMsg::Persist(MQTTPersist* persist, ZVDatabasePooled* db, ZVRecord* record,
                             const MQTTPersistStage& stage, size_t index) {
  const char* fn = "MQTTPersistMsg::Persist";
  const MQTTPersistStage::Row& row = stage.row(index);
  if (!row.writable) return;
  char error[1024];
  try {
    record->SetNew(1);  // clears the record
    bool hasData = false;
    for (const MQTTPersistField* field : persist->GetWrittenFields()) {
      if (field->hasPath) continue;
      if (isNamed(field->fieldName, "qos")) {
        record->SetFieldAsSigned(field->fieldName.c_str(), qos);  // store-and-forward delivers with it
        continue;
      }
      record->SetFieldAsBlob(field->fieldName.c_str(), payload, payloadLength);
      hasData = true;
    }
    RowSettings& settings = threadRowSettings();
    settings.values.clear();
    settings.staged.clear();
    for (size_t i = row.firstValue; i < row.firstValue + row.valueCount; i++) {
      const MQTTPersistStage::Value& v = stage.value(i);
      if (v.settable) {
        settings.values.push_back(v.setting);
        settings.values.back().bytes = stage.bytes(v);  // where its text or bytes are kept
        settings.staged.push_back(&v);
        continue;
      }
      try {
        v.field->SetExtracted(record, stage.bytes(v), v.length, v.entries, error);
        hasData = true;
      } catch (const YXException& e) {
        refuseValue(persist, e);
      }
    }
    hasData = setAll(persist, record, settings, error) || hasData;
    if (row.transformedLength > 0)
      record->SetFieldAsString("target_payload",
                               std::string(stage.bytes(row.transformedOffset), row.transformedLength).c_str());
    // The row of a topic with child tables links them, even without columns of its own.
    if (!hasData && !(persist->HasChildTable() && row.prepared != 0)) {
      persist->LogRefusal(kNoValidData, 10007);
      return;
    }
    record->Write();
    if (!persist->HasChildTable()) return;
    bool ok = false;
    int64_t key = identityOf(record, persist, &ok);
    // Without the key the child rows cannot be linked: the row goes too.
    if (!ok) starlingThrow(fn, 10007, "Not able to retrieve PrimaryKey of the record being inserted.");
    if (row.prepared != 0) writeChildren(persist->GetChildTableHash(), db, key, row.prepared, error, persist);
  } catch (const ZVException& e) {
    starlingThrow(fn, e.GetErrorCode(), "%s", e.GetErrorMsg());
  }
}

// ---- child tables ----

MQTTPersistChildTable::MQTTPersistChildTable(json_object* json, const MQTTPersist* persist) {
  const char* fn = "MQTTPersistChildTable::MQTTPersistChildTable";
  const char* text = nullptr;
  if (!zvJsonGetStringByName(json, "propertyPath", &text)) starlingThrow(fn, 10004, "Missing Tag Name");
  propertyPath = text;
  if (!zvJsonGetStringByName(json, "childTableName", &text) || text[0] == '\0')
    starlingThrow(fn, 10004, "Missing Child Table Name");
  persistCheckTableName(text, "child table name");
  tableName = text;
  json_object* map = nullptr;
  int n = zvJsonGetArrayByName(json, "mapOfPropertiesToFields", &map) ? zvJsonArrayLength(map) : 0;
  const char* childType = nullptr;
  bool hasType = zvJsonGetStringByName(json, "childFieldType", &childType) != 0;
  if (n > 0) {
    for (int i = 0; i < n; i++) {
      json_object* element = zvJsonArrayGetIdx(map, i);
      const char* path = nullptr;
      if (!zvJsonGetStringByName(element, "propertyPath", &path))
        starlingThrow(fn, 10004, "Missing propertyPath in mapOfPropertiesToFields element");
      const char* child = nullptr;
      if (zvJsonGetStringByName(element, "childTableName", &child) && child[0] != '\0') {
        if (children.count(path) == 0) children[path] = std::make_unique<MQTTPersistChildTable>(element, persist);
      } else if (fields.count(path) == 0) {
        fields[path] = std::make_unique<MQTTPersistField>(element, persist);
      }
    }
    valueType = -1, width = 0, scale = 0, format = 0, dateFormat = 0, timeFormat = 0;
    return;
  }
  if (!hasType) {
    fields["source_payload"].reset(MQTTPersistField::NewSourcePayloadField());
    valueType = -1, width = 0, scale = 0, format = 0, dateFormat = 0, timeFormat = 0;
    return;
  }
  MQTTPersistField value;
  value.readType(json, "childFieldType", "childFieldWidth", "childFieldScale", persist);
  valueType = value.type, binaryFlag = value.binaryFlag, width = value.width, scale = value.scale;
  format = value.format, dateFormat = value.dateFormat, timeFormat = value.timeFormat;
}

json_object* MQTTPersistChildTable::GetJson() const {
  json_object* json = zvJsonAlloc();
  if (json == nullptr)
    starlingThrow("MQTTPersistChildTable::GetJson", 10006,
                  "Not able to build JSON with topic persistence field information. JSON allocation failed.");
  zvJsonAddString(json, "propertyPath", propertyPath.c_str());
  zvJsonAddString(json, "fieldName", tableName.c_str());
  zvJsonAddString(json, "fieldType", MQTTPersistField::GetFieldTypeName(valueType, width, binaryFlag));
  if (width > 0) zvJsonAddInt(json, "fieldWidth", width);
  if (scale >= 0) zvJsonAddInt(json, "fieldScale", scale);
  if (!HasNestedSchema()) return json;
  zvJsonPtr owner(json);
  std::vector<zvJsonPtr> items;
  for (const auto& [path, field] : fields) items.push_back(zvJsonPtr(field->GetJson()));
  for (const auto& [path, child] : children) items.push_back(zvJsonPtr(child->GetJson()));
  starlingAddJsonList(
      json, "mapOfPropertiesToFields", items, [](zvJsonPtr& item) { return item.release(); },
      "MQTTPersistChildTable::GetJson",
      "Not able to build JSON with child table persistence information. JSON array allocation failed.");
  return owner.release();
}

ZVRecord* MQTTPersistChildTable::record(ZVDatabasePooled* db) const {
  try {
    ZVRecord* cached = db->GetRecord(tableName.c_str(), false);
    if (cached != nullptr) return cached;
    bool opened = false;
    ZVTable* table = persistOpenTable(db, tableName.c_str(), &opened);
    if (opened) {
      if ((valueType == 75 || valueType == 83 || valueType == 124 || valueType == 257 || valueType == 258) &&
          format != MQTTFORMAT_ISO8601)
        table->GetField("value")->SetFieldDefaultDateTimeType(MQTTPersistField::GetFieldDateFormat(dateFormat),
                                                              MQTTPersistField::GetFieldTimeFormat(timeFormat));
    }
    return db->GetRecord(tableName.c_str(), true);
  } catch (const ZVException& e) {
    starlingThrow("MQTTPersistChildTable::SetFieldValue", e.GetErrorCode(), "%s", e.GetErrorMsg());
  }
}

void MQTTPersistChildTable::SetFieldValue(ZVDatabasePooled* db, int64_t parentKey, int64_t context, char* error,
                                          const MQTTPersist* persist) const {
  if (HasNestedSchema())
    writeNestedRows(db, parentKey, context, error, persist);
  else
    writeSimpleRows(db, parentKey, context, error, persist);
}

namespace {

// The list of the child table's property, in a buffer of this call: nested
// rows extract their fields (into the thread's value buffer) while walking it.
// The library's code, its reason in `error`.
int32_t tryExtractList(const char* path, int32_t format, int32_t type, bool binary, int64_t context, char* error,
                       const MQTTPersist* persist, std::vector<char>& buffer, int32_t* size, int32_t* count) {
  const MQTTExtractor& ex = persist->Extractor();
  buffer.resize(256);
  error[0] = '\0';
  return persistExtractInto(buffer, size, [&](void* data, int32_t room, int32_t* needed) {
    return ex.extractList(path, type, binary, format, context, data, room, needed, count, error);
  });
}

[[noreturn]] void refuseList(const MQTTPersistChildTable& child, int32_t rc, const char* error) {
  std::string why = error;
  starlingThrow("MQTTPersistChildTable::SetFieldValue", rc, "Not able to set value to child table [%s] - %.900s",
                child.tableName.c_str(), why.c_str());
}

std::vector<char> extractList(const MQTTPersistChildTable& child, int32_t type, bool binary, int64_t context,
                              char* error, const MQTTPersist* persist, int32_t* size, int32_t* count) {
  std::vector<char> buffer;
  int32_t rc = tryExtractList(child.propertyPath.c_str(), child.format, type, binary, context, error, persist, buffer,
                              size, count);
  if (rc != 0) refuseList(child, rc, error);
  return buffer;
}

// One element of a child array is refused on its own: its siblings are
// written all the same, and the refusal is logged with its position.
void refuseElement(const MQTTPersist* persist, const MQTTPersistChildTable& child, int32_t position, int code,
                   const char* why) {
  char line[1400];
  snprintf(line, sizeof line, "starling - Element [%d] of child table [%s] is not stored - %.1200s", position,
           child.tableName.c_str(), why);
  persist->LogRefusal(line, code);
}

// The typed entry of one element of a simple child array, in the form every
// entry of the whole list has: the element alone is read as a list of one.
// Only a list whose whole extraction failed is read so, element by element.
int32_t extractElement(const MQTTPersistChildTable& child, int32_t type, bool binary, int64_t element, char* error,
                       const MQTTPersist* persist, std::vector<char>& entry, int32_t* size) {
  const MQTTExtractor& ex = persist->Extractor();
  std::vector<char> text(256);
  int32_t length = 0;
  error[0] = '\0';
  int32_t rc = persistExtractInto(text, &length, [&](void* data, int32_t room, int32_t* needed) {
    return ex.extract(nullptr, -1, false, child.format, element, data, room, needed, error);  // its JSON text
  });
  if (rc != 0) return rc;
  std::string alone = "{\"v\":[" + std::string(text.data(), strnlen(text.data(), size_t(length))) + "]}";
  const int64_t message = ex.prepare(alone.data(), alone.size());
  if (message == 0) {
    snprintf(error, 1024, "the element cannot be read again");
    return 10107;
  }
  int32_t count = 0;
  rc = tryExtractList("v", child.format, type, binary, message, error, persist, entry, size, &count);
  ex.release(message);
  // The library names the element by its place in the list of one: the caller names it by its own.
  constexpr std::string_view kFirstElement = "Element [0]: ";
  if (rc != 0 && std::string_view(error).substr(0, kFirstElement.size()) == kFirstElement)
    memmove(error, error + kFirstElement.size(), strlen(error) - kFirstElement.size() + 1);
  return rc;
}

void linkRow(ZVRecord* record, int64_t parentKey, int32_t position) {
  record->Clear();
  record->SetNew(1);
  record->SetFieldAsBigint("foreignkey", parentKey);
  record->SetFieldAsSigned("position", position);
}

}  // namespace

void MQTTPersistChildTable::writeSimpleRows(ZVDatabasePooled* db, int64_t parentKey, int64_t context, char* error,
                                            const MQTTPersist* persist) const {
  bool binary = MQTTPersistField::IsBinaryContent(valueType, binaryFlag, width);
  int32_t size = 0, count = 0;
  std::vector<char> list;
  // An element the library cannot give in the column's type fails the whole
  // list: the elements are then read one by one, each kept or refused alone.
  const bool byElement =
      tryExtractList(propertyPath.c_str(), format, valueType, binary, context, error, persist, list, &size, &count) != 0;
  if (byElement) list = extractList(*this, -1, false, context, error, persist, &size, &count);
  ZVRecord* rec = record(db);
  std::string where = " in child table [" + tableName + "]";
  std::vector<char> entry;
  bool whole = persistWalkList(list.data(), size, count, [&](int32_t i, const char* value, int32_t length) {
    if (byElement) {
      int64_t element = 0;
      int32_t entrySize = 0;
      if (length != 8) return;  // not an element handle
      memcpy(&element, value, 8);
      if (int32_t rc = extractElement(*this, valueType, binary, element, error, persist, entry, &entrySize)) {
        refuseElement(persist, *this, i, rc, error);
        return;
      }
      if (entrySize < 4) return;
      memcpy(&length, entry.data(), 4);
      if (length < 0 || length > entrySize - 4) return;
      value = entry.data() + 4;
    }
    linkRow(rec, parentKey, i);
    try {
      persistSetEntry(rec, "value", valueType, binary, value, length, error, where.c_str());
    } catch (const YXException& e) {
      refuseElement(persist, *this, i, e.GetErrorCode(), e.GetErrorMsg());
      return;
    }
    rec->Write();
  });
  if (!whole)
    starlingThrow("MQTTPersistChildTable::SetFieldValue", 10017,
                  "Not able to set value to child table [%s] - the list is longer than the bytes returned",
                  tableName.c_str());
}

void MQTTPersistChildTable::writeNestedRows(ZVDatabasePooled* db, int64_t parentKey, int64_t context, char* error,
                                            const MQTTPersist* persist) const {
  int32_t size = 0, count = 0;
  std::vector<char> list = extractList(*this, -1, false, context, error, persist, &size, &count);
  ZVRecord* rec = record(db);
  bool whole = persistWalkList(list.data(), size, count, [&](int32_t i, const char* value, int32_t length) {
    if (length != 8) return;  // not an element handle
    int64_t element;
    memcpy(&element, value, 8);
    linkRow(rec, parentKey, i);
    // A value that does not fit its column refuses the element whole, as it
    // refuses a topic's row: a column left NULL would pass for a value never sent.
    bool any = false, refused = false;
    for (const auto& [path, field] : fields) {
      if (isNamed(field->fieldName, "ts")) continue;
      if (setField(*field, rec, element, error, persist)) {  // its failure is logged with its reason
        any = true;
        continue;
      }
      refused = true;
      refuseElement(persist, *this, i, 10017, "a value does not fit its column");
      break;
    }
    if (!any || refused) return;
    rec->Write();
    if (children.empty()) return;
    bool ok = false;
    int64_t key = identityOf(rec, persist, &ok);
    if (ok) writeChildren(children, db, key, element, error, persist);
  });
  if (!whole)
    starlingThrow("MQTTPersistChildTable::SetFieldValue", 10017,
                  "Not able to set value to child table [%s] - the list is longer than the bytes returned",
                  tableName.c_str());
}
