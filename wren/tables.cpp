// Table schema methods.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "wren.h"

namespace wren {
namespace {

constexpr int kCreateSmallFile = 0x100;    // unless "smallFile" is true
constexpr int kCreateRecByteIndex = 0x20;  // unless "createRecByteIndex" is true

bool isTrue(const json& params, const char* name) {
  auto member = params.find(name);
  return member != params.end() && member->is_boolean() && member->get<bool>();
}

const char* const kDateFormats[] = {"unused", "MDCY", "MDY", "DMCY", "DMY", "CYMD", "YMD"};
const char* const kTimeFormats[] = {"unused", "HMSP", "HMP", "HMS", "HM", "MIL"};

template <size_t N>
int formatPosition(const char* const (&formats)[N], const json& params, const char* name) {
  auto member = params.find(name);
  if (member == params.end() || !member->is_string()) return 0;
  for (size_t i = 1; i < N; ++i)
    if (*member == formats[i]) return static_cast<int>(i);
  throw ZVException(-1, std::string("Unknown ") + name + ": " + member->get<std::string>(), "wren", __LINE__);
}

// The binary flag a type name gives its field, as the engine's names say: a
// VARCHAR and an LVC (the engine's LVARCHAR) hold text, a MONEY is money,
// a CLOB and a BLOB are named so (their values are bytes all the same, as
// JSON-RPC reads and writes them); 0 for a name that needs none.
int binaryFlagOf(const std::string& type) {
  if (type == "MONEY") return RL_BINARY_FLAG_MONEY;
  RlNamedType named;
  const char* engineName = type == "LVC" ? "LVARCHAR" : type.c_str();
  return rlTypeFromName(engineName, 0, &named) && named.binaryFlag != RL_BINARY_FLAG_PLAIN ? named.binaryFlag : 0;
}

// Gives a field the flag of its type's name. A name without one takes the
// flag of another name off an altered field: VARBINARY names bytes, NUMERIC
// a number, LVB a long field of bytes, whatever the field was.
void setBinaryFlag(ZVField* field, const std::string& type) {
  const int flag = binaryFlagOf(type), current = field->GetBinaryFlag();
  if (flag != 0 && flag != current) field->SetBinaryFlag(flag);
  const bool named = current == RL_BINARY_FLAG_TEXT || current == RL_BINARY_FLAG_MONEY ||
                     current == RL_BINARY_FLAG_CLOB || current == RL_BINARY_FLAG_BLOB;
  if (flag == 0 && named) field->SetBinaryFlag(RL_BINARY_FLAG_PLAIN);
}

// Whether a type name is the one this application reads for the field. A
// name stands for several codes (MONEY for both money codes and a NUMBER
// flagged as money; VARCHAR, TIME and TIMESTAMP also for the codes of tables
// made elsewhere): written back, it keeps the field's code and flag, so that
// a definition read and written back changes nothing.
bool namesCurrentType(const ZVField& field, const std::string& type) {
  try {
    return fieldTypeName(field.GetType(), field.GetBinaryFlag()) == type;
  } catch (const std::out_of_range&) {
    return false;  // a code without a name: whatever the caller names changes it
  }
}

// Adds one caller's field; false (with the reply's error) for an unknown type.
bool addField(Call& call, EasyTable& table, const json& entry, int datePosition, int timePosition) {
  std::string type = readRequiredText(entry, "type");
  int code = fieldTypeCode(type);
  if (code < 0) {
    setError(call.reply, -1, "Unknown field type in createTable call: " + type);
    return false;
  }
  std::string name = readRequiredText(entry, "name");
  ZVField* field = table.AddField(name, code, readRequiredInt(entry, "length"));
  setBinaryFlag(field, type);
  if (type == "DATE" && datePosition > 0) field->SetFieldDefaultDateTimeType(datePosition, 0);
  if (type == "TIME" && timePosition > 0) field->SetFieldDefaultDateTimeType(0, timePosition);
  if (type == "TIMESTAMP" && (datePosition > 0 || timePosition > 0))
    field->SetFieldDefaultDateTimeType(datePosition, timePosition);
  return true;
}

// The engine code of a field description's type; 0 with the reply's error
// when unknown.
bool typeOf(Call& call, const json& entry, int* code) {
  std::string type = readRequiredText(entry, "type");
  *code = fieldTypeCode(type);
  if (*code < 0) setError(call.reply, -1, "Unknown field type in alterTable call: " + type);
  return *code >= 0;
}

// One field description of "alterTable"; false when the call must end.
bool alterField(Call& call, EasyTable& table, const json& entry) {
  bool named = entry.contains("name");
  if (named && entry.contains("newPosition")) {
    table.MoveField(readInt(entry, "name", 0), readInt(entry, "newPosition", 0));
  } else if (named && entry.contains("type") && entry.contains("length")) {
    ZVField* field = table.GetField(readRequiredText(entry, "name"));
    int code = 0;
    if (!typeOf(call, entry, &code)) return false;
    const std::string type = entry["type"].get<std::string>();
    if (namesCurrentType(*field, type)) {
      field->SetLength(readInt(entry, "length", 0));
    } else {
      field->SetType(code, readInt(entry, "length", 0));
      setBinaryFlag(field, type);
    }
  } else if (named && entry.contains("length")) {
    table.GetField(readRequiredText(entry, "name"))->SetLength(readInt(entry, "length", 0));
  } else if (named && entry.contains("type")) {
    ZVField* field = table.GetField(readRequiredText(entry, "name"));
    int code = 0;
    if (!typeOf(call, entry, &code)) return false;
    if (isStringFieldType(code)) {
      setError(call.reply, -1, "String field types need a length parameter.");
      return false;
    }
    const std::string type = entry["type"].get<std::string>();
    if (!namesCurrentType(*field, type)) {
      field->SetType(code, 0);
      setBinaryFlag(field, type);
    }
  }
  if (named && entry.contains("newName"))
    table.GetField(readRequiredText(entry, "name"))->SetName(readRequiredText(entry, "newName").c_str());
  return true;
}

// Extent size, folder and file extensions of a new table, each when given
// with its type; a folder or extension that would leave the server's data
// directory is refused.
bool applyFileSettings(Call& call, EasyTable& table) {
  const json& params = call.params;
  auto extent = params.find("growthExtent");
  if (extent != params.end() && extent->is_number()) table.SetDataDefaultExtentSize(readInt(params, "growthExtent", 0));
  struct Setting {
    const char* name;
    void (ZVTable::*apply)(const char*);
  };
  const Setting settings[] = {{"folder", &ZVTable::SetPath},
                              {"tableFileExtension", &ZVTable::SetDataExtension},
                              {"indexFileExtension", &ZVTable::SetIndexExtension}};
  for (const Setting& setting : settings) {
    auto member = params.find(setting.name);
    if (member == params.end() || !member->is_string()) continue;
    const std::string& text = member->get_ref<const std::string&>();
    if (!checkRelativePath(call.reply, text, setting.name)) return false;
    (table.*setting.apply)(text.c_str());
  }
  return true;
}

}  // namespace

void createTable(Call& call) {
  traceMethod("createTable");
  // A new table takes its database with it where there is none yet: the
  // one call that makes something, and what its callers have relied on.
  EasyDatabase database(call.entry->session.get(), call.database, true);
  EasyTable table(&database);
  ZVField* id = table.AddField("id", 231, 8);
  ZVIndex* primary = table.AddIndex(call.table + "_id_pk", 0, 0, 0);
  primary->AddSegment(id, 12);
  rlSetIdentityField(table.GetHandle(), "id", 1, 1);
  int datePosition = formatPosition(kDateFormats, call.params, "defaultDateFormat");
  int timePosition = formatPosition(kTimeFormats, call.params, "defaultTimeFormat");
  if (const json* fields = readList(call.params, "fields")) {
    for (const json& entry : *fields) {
      if (entry.contains("name") && entry["name"] == "id") continue;
      if (!addField(call, table, entry, datePosition, timePosition)) return;
    }
  }
  if (!applyFileSettings(call, table)) return;
  int mode = (isTrue(call.params, "smallFile") ? 0 : kCreateSmallFile) |
             (isTrue(call.params, "createRecByteIndex") ? 0 : kCreateRecByteIndex);
  table.Create(call.table, mode);
}

namespace {

// The "tableNames" of a call: without any the call would do nothing, and
// that is no success.
const json& tableNames(const json& params) {
  auto names = params.find("tableNames");
  if (names == params.end() || !names->is_array() || names->empty())
    throw ZVException(-1, "tableNames missing or isn't a list of table names.", "wren", __LINE__);
  for (const json& name : *names)
    if (!name.is_string())
      throw ZVException(-1,
                        std::string("tableNames holds a name that isn't a string (type must be string, but is ") +
                            name.type_name() + ").",
                        "wren", __LINE__);
  return *names;
}

}  // namespace

void deleteTables(Call& call) {
  traceMethod("deleteTables");
  const json& list = tableNames(call.params);
  EasyDatabase database(call.entry->session.get(), call.database, false);  // nothing to delete where none is
  // Every name is looked up before any table goes: a name that is not there
  // refuses the call with every table kept.
  std::vector<std::string> names;
  for (const json& name : list) {
    names.push_back(checkedText("tableNames", name.get<std::string>()));
    if (!database.FindTable(names.back().c_str()))
      throw ZVException(RL_NO_TABLE, "Table [" + names.back() + "] not found", "wren", __LINE__);
  }
  std::string deleted;
  for (const std::string& name : names) {
    try {
      database.DeleteTable(name.c_str(), "");
    } catch (const ZVException& failure) {
      std::string message = failure.GetErrorMsg();
      if (!deleted.empty()) message += " (deleted before the failure: " + deleted + ")";
      setError(call.reply, failure.GetErrorCode(), message);
      return;
    }
    deleted += (deleted.empty() ? "" : ", ") + name;
  }
}

}  // namespace wren

namespace wren {

namespace {

// The steps of a call done so far, each with its undoing. A failure undoes
// them, the last first; a step the engine refuses to undo stops the undoing
// there, and the answer names it and every step before it as still done.
class UndoLog {
 public:
  void done(std::string what, std::function<void()> undo) { steps_.push_back({std::move(what), std::move(undo)}); }
  // The failure's message, with what stayed done.
  std::string undoAll(const std::string& message) {
    std::string refusal;
    while (!steps_.empty()) {
      try {
        steps_.back().undo();
      } catch (const ZVException& failure) {
        refusal = failure.GetErrorMsg();
        break;
      }
      steps_.pop_back();
    }
    if (steps_.empty()) return message;
    std::string left;
    for (const Step& step : steps_) left += (left.empty() ? "" : ", ") + step.what;
    steps_.clear();
    return message + "; not undone: " + left + " (undoing failed: " + refusal + ")";
  }

 private:
  struct Step {
    std::string what;
    std::function<void()> undo;
  };
  std::vector<Step> steps_;
};

}  // namespace

// Everything a request can be refused for is checked before anything
// changes: the caller writes both databases, the target one exists (a move
// makes none), the table is there, and its field changes are made once on
// the table as it is (names, types, lengths), not stored. The steps then
// run: rename, move (copy, then drop the original), field changes stored;
// one the engine still refuses undoes the ones before it.
void alterTable(Call& call) {
  traceMethod("alterTable");
  EasySession* session = call.entry->session.get();
  EasyDatabase source(session, call.database, false);
  if (!call.params.contains("newDatabaseName") && !call.params.contains("newTableName") &&
      !call.params.contains("fields"))
    throw ZVException(-1, "alterTable names no change: give newDatabaseName, newTableName or fields.", "wren",
                      __LINE__);
  // The engine refuses each write on its own; the steps below ask first, so
  // that none is done before a later one is refused.
  source.RequireWritable();
  std::unique_ptr<EasyDatabase> moved;
  std::string movedName;
  if (call.params.contains("newDatabaseName")) {
    movedName = readRequiredText(call.params, "newDatabaseName");
    moved = std::make_unique<EasyDatabase>(session, movedName, false);  // not found, as every other call
    moved->RequireWritable();
  }
  std::string name = call.table;
  if (call.params.contains("newTableName")) name = readRequiredText(call.params, "newTableName");
  const json* fields = readList(call.params, "fields");
  {
    EasyTable table(&source);
    table.Open(call.table, 1);
    if (fields != nullptr)
      for (const json& entry : *fields)
        if (!alterField(call, table, entry)) return;
  }
  UndoLog log;
  bool copiedBack = false;  // the undoing of a move put the table back
  try {
    if (name != call.table) {
      source.RenameTable(call.table.c_str(), name.c_str());
      log.done("the table renamed " + name, [&] { source.RenameTable(name.c_str(), call.table.c_str()); });
    }
    EasyDatabase* target = &source;
    if (moved) {
      moved->AddTable(name, source.GetPath());
      log.done("copied into database " + movedName, [&] {
        if (copiedBack)
          moved->DropTable(name);  // refused when the copy was written meanwhile
        else
          moved->DeleteTable(name.c_str(), "");
      });
      source.DropTable(name);
      log.done("dropped from database " + call.database, [&] {
        source.AddTable(name, moved->GetPath());
        copiedBack = true;
      });
      target = moved.get();
    }
    if (fields == nullptr) return;
    // Opened where the table is now: after a move its old database no
    // longer lists it.
    EasyTable table(target);
    table.Open(name, 1);
    for (const json& entry : *fields)
      if (!alterField(call, table, entry))
        throw ZVException(call.result()["errorCode"].get<int>(), call.result()["errorMessage"].get<std::string>(),
                          "wren", __LINE__);
    Transaction transaction(table);  // the changes are stored, not only made on the open table
    table.Alter(0);
    transaction.commit();
  } catch (const ZVException& failure) {
    setError(call.reply, failure.GetErrorCode(), log.undoAll(failure.GetErrorMsg()));
  } catch (...) {
    log.undoAll("");
    throw;
  }
}

void rebuildEach(Call& call, int alterMode) {
  const json& names = tableNames(call.params);
  EasyDatabase database(call.entry->session.get(), call.database, false);  // nothing to rebuild where none is
  for (const json& name : names) {
    EasyTable table(&database);
    table.Open(checkedText("tableNames", name.get<std::string>()), 1);
    alterInTransaction(call, table, alterMode);  // a failure is kept; later tables go on
  }
}

void rebuildTables(Call& call) {
  traceMethod("rebuildTable");
  rebuildEach(call, 3);
}

}  // namespace wren
