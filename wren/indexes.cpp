// Index schema methods.
#include "wren.h"

namespace wren {
namespace {

constexpr int kVariableLengthKey = 0x200;
constexpr int kRepeatingCharacterKey = 0x800;
constexpr int kCompressAboveLength = 20;
constexpr int kAscending = 12;

// Builds the key type from the parameters. With "on" it sets the variable-length flag. With
// "auto", the default, it sums the lengths of the listed fields and sets the flag only above 20:
// fields of lengths 8 and 16 give 24, so the flag is set, while 10 and 10 give exactly 20, so it
// is not. Any other value leaves the flag off. Repeating-character compression is added on its
// own, whatever the variable-length choice.
int indexKeyType(const json& params, EasyTable& table) {
  std::string compression = readText(params, "variableLengthCompression", "auto");
  int keyType = 0;
  if (compression == "on") keyType = kVariableLengthKey;
  if (compression == "auto") {
    int length = 0;
    if (const json* fields = readList(params, "fields"))
      for (const json& entry : *fields) length += table.GetField(readRequiredText(entry, "name"))->GetLength();
    if (length > kCompressAboveLength) keyType = kVariableLengthKey;
  }
  if (readBool(params, "repeatingCharacterCompression", false)) keyType |= kRepeatingCharacterKey;
  return keyType;
}

// File name, statistics and condition of an index, each when asked for.
bool applySettings(Call& call, EasyIndex& index) {
  if (call.params.contains("filename")) {
    std::string name = readRequiredText(call.params, "filename");
    // Returning false lets the caller stop before any alteration is stored.
    if (!checkRelativePath(call.reply, name, "filename")) return false;
    index.SetFilename("", name);
  }
  auto stats = call.params.find("collectStats");
  // Statistics are collected only for a literal true; a non-boolean value is ignored without an
  // error.
  if (stats != call.params.end() && stats->is_boolean() && stats->get<bool>()) index.SetDistinctKeyCount();
  auto condition = call.params.find("conditionalExpression");
  // A condition that is not a string is ignored, not refused.
  if (condition != call.params.end() && condition->is_string()) index.SetCondition(checkedText("conditionalExpression", condition->get<std::string>()));
  return true;
}

}  // namespace

// Stores the table's definition changes in one transaction, aborted on failure.
void alterInTransaction(Call& call, ZVTable& table, int mode) {
  // On failure the table is aborted and the error goes into the reply rather than being thrown, so
  // callers return normally either way.
  try {
    table.Begin();
    table.Alter(mode);
    table.Commit();
  } catch (const ZVException& failure) {
    table.Abort();
    setError(call.reply, failure.GetErrorCode(), failure.GetErrorMsg());
  }
}

void listIndexes(Call& call) {
  traceMethod("listIndexes");
  OpenTable open(call, 0);
  json rows = json::array();
  // Each row has four values in the order of fieldNames, with the number typed as NUMBER.
  for (int i = 0; i < open.table.GetIndexCount(); ++i) {
    ZVIndex* index = open.table.GetIndex(i);
    rows.push_back({call.database, call.table, index->GetName(), index->GetNumber()});
  }
  json& result = call.result();
  result["fieldNames"] = {"database", "table", "index", "index_number"};
  result["fieldTypes"] = {"STRING", "STRING", "STRING", "NUMBER"};
  result["data"] = std::move(rows);
}

void createIndex(Call& call) {
  traceMethod("createIndex");
  std::string name = readRequiredText(call.params, "indexName");
  OpenTable open(call, 0);
  int keyType = indexKeyType(call.params, open.table);
  bool unique = readBool(call.params, "unique", false);
  // The third argument is 0 for a unique index and 1 when duplicates are allowed.
  EasyIndex index(*open.table.AddIndex(name, keyType, unique ? 0 : 1, 1));
  // A refused filename returns here, before any segment is added or the table altered.
  if (!applySettings(call, index)) return;
  auto extent = call.params.find("growthExtent");
  // growthExtent is applied only when it is a JSON number; other values are skipped.
  if (extent != call.params.end() && extent->is_number())
    open.table.SetDataDefaultExtentSize(readInt(call.params, "growthExtent", 0));
  // Segments are added ascending, in the order the fields are listed.
  if (const json* fields = readList(call.params, "fields"))
    for (const json& entry : *fields)
      index.AddSegment(open.table.GetField(readRequiredText(entry, "name")), kAscending);
  alterInTransaction(call, open.table, 0);
}

void alterIndex(Call& call) {
  traceMethod("alterIndex");
  std::string name = readRequiredText(call.params, "indexName");
  OpenTable open(call, 1);
  EasyIndex index = open.table.GetIndex(name);
  // The engine keeps an index under the name it was made with and has no
  // way to rename one: a new name is refused before anything changes,
  // rather than answered as done and dropped.
  if (call.params.contains("newIndexName") && readRequiredText(call.params, "newIndexName") != name) {
    setError(call.reply, RL_BAD_ARGUMENT,
             "An index cannot be renamed: delete it and create it again under the new name.");
    return;
  }
  // Failures while changing settings are reported here and return before the transaction starts.
  try {
    if (!applySettings(call, index)) return;
    // A unique value of 0 sets the duplicate flag to 1; any other value sets it to 0.
    if (call.params.contains("unique")) index.SetDuplicateFlag(readInt(call.params, "unique", 0) == 0 ? 1 : 0);
    // The key type is recomputed from this call's parameters on every alteration, with the same
    // defaults createIndex uses.
    index.SetKeyType(indexKeyType(call.params, open.table));
  } catch (const ZVException& failure) {
    setError(call.reply, failure.GetErrorCode(), failure.GetErrorMsg());
    return;
  }
  alterInTransaction(call, open.table, 1);
}

void deleteIndex(Call& call) {
  traceMethod("deleteIndex");
  std::string name = readRequiredText(call.params, "indexName");
  OpenTable open(call, 0);
  open.table.DelIndex(name.c_str());
  alterInTransaction(call, open.table, 0);
}

void rebuildIndex(Call& call) {
  traceMethod("rebuildIndex");
  rebuildEach(call, 1);
}

}  // namespace wren
