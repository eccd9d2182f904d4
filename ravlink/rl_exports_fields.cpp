// Exported functions on field definitions: thin adapters over the working
// definition's changes (rl_definitions.cpp). Changes go to the table
// object's working definition and are stored by rlCreateTable or
// rlAlterTable; freeing the table drops them.
#include "rl_core.h"

using namespace ravlink_detail;

namespace {

// Gives the field exports one shared way to turn a caller's handle into a held field.
Held<ZVField> fieldHandle(RLHANDLE h) { return handleAs<ZVField>(h); }

}  // namespace

extern "C" {

// The table appends the field through its own AddField, and the handle of the new field object is
// returned; handleFrom runs the call against the table handle.
RLHANDLE rlAddField(RLHANDLE table, const char* name, int type, int length) {
  auto t = handleAs<ZVTable>(table);
  return handleFrom(t, [&] { return t->AddField(name, type, length)->GetHandle(); });
}

// The field is inserted straight into the working definition, and the table's field objects are
// refreshed after it. Only then does GetField(position) find the inserted field, so the handle
// returned is the new field's and not the one that used to sit at that position.
RLHANDLE rlInsertField(RLHANDLE table, int position, const char* name, int type, int length) {
  auto t = handleAs<ZVTable>(table);
  return handleFrom(t, [&] {
    insertFieldDef(Access::definition(t), position, name, type, length);
    Access::refreshObjects(t);
    return t->GetField(position)->GetHandle();
  });
}

int rlMoveField(RLHANDLE field, int position) {
  auto f = fieldHandle(field);
  // The field's current number comes from GetNumber, and the definition is taken from the table
  // that owns the field, so the caller passes only the field and its target position.
  return codeOf(f, [&] { moveFieldDef(Access::definition(Access::table(f)), f->GetNumber(), position); });
}

int rlDeleteField(RLHANDLE table, int position) {
  auto t = handleAs<ZVTable>(table);
  // Deletion goes by position in the table's working definition, not through a field handle.
  return codeOf(t, [&] { deleteFieldDef(Access::definition(t), position); });
}

// Both a table and a record are accepted. clientTableOf finds the table, but codeOf runs against
// the handle the caller passed; a null result means either handle failed to resolve or the lookup
// failed.
RLHANDLE rlGetFieldByName(RLHANDLE tableOrRecord, const char* name) {
  auto t = clientTableOf(tableOrRecord);
  auto noted = handleAs<ZVBase>(tableOrRecord);
  if (!t || !noted) return nullptr;
  RLHANDLE result = nullptr;
  // The name is resolved in the working definition, and the number it yields is turned into a
  // handle through the table's field objects.
  codeOf(noted, [&] { result = t->GetField(definedFieldNumber(Access::definition(t), name))->GetHandle(); });
  return result;
}

int rlSetFieldPrecision(RLHANDLE field, int precision) {
  auto f = fieldHandle(field);
  return codeOf(f, [&] {
    // Precision is kept within 0 to 0x7fff, and anything else fails before the definition is
    // touched. For example, 40000 is refused with RL_BAD_ARGUMENT.
    if (precision < 0 || precision > 0x7fff) fail(RL_BAD_ARGUMENT, "Bad field precision");
    liveFieldDef(f).precision = precision;
  });
}

int rlGetFieldPrecision(RLHANDLE field) {
  auto f = fieldHandle(field);
  int precision = 0;
  // A bad handle or a failed read leaves 0, which the caller cannot tell apart from a stored
  // precision of 0.
  codeOf(f, [&] { precision = liveFieldDef(f).precision; });
  return precision;
}

int rlGetFieldKeptDecimals(RLHANDLE field) {
  auto f = fieldHandle(field);
  // The result stays -1 for a field that is not decimal and for any failure.
  int kept = -1;
  codeOf(f, [&] {
    const FieldDef& fd = liveFieldDef(f);
    if (isDecimal(fd)) kept = keptDecimals(fd);
  });
  return kept;
}

int rlSetFieldScale(RLHANDLE field, int scale) {
  auto f = fieldHandle(field);
  return codeOf(f, [&] { f->SetScale(scale); });
}

int rlFieldDeclaresScale(RLHANDLE field) {
  auto f = fieldHandle(field);
  // A null handle answers 0 here without going through codeOf.
  return f && f->DeclaresScale() ? 1 : 0;
}

int rlGetFieldScale(RLHANDLE field) {
  auto f = fieldHandle(field);
  return f ? f->GetScale() : 0;
}

int rlGetFieldAutoTimestamp(RLHANDLE field, int* onCreate, int* onUpdate) {
  auto f = fieldHandle(field);
  return codeOf(f, [&] {
    const FieldDef& fd = liveFieldDef(f);
    // Either out pointer may be null and is then skipped; both flags are reported as 0 or 1.
    if (onCreate) *onCreate = fd.autoTimestamp ? 1 : 0;
    if (onUpdate) *onUpdate = fd.autoUpdate ? 1 : 0;
  });
}

const char* rlGetIdentityFieldName(RLHANDLE tableOrRecord) {
  auto t = clientTableOf(tableOrRecord);
  if (!t) return nullptr;
  const TableDef& d = Access::definition(t);
  // An identity index of -1, or one past the field list, gives null. Otherwise the pointer refers
  // to the name string held in the working definition.
  return d.identity >= 0 && size_t(d.identity) < d.fields.size() ? d.fields[d.identity].name.c_str() : nullptr;
}

int rlGetFieldType(RLHANDLE field) {
  auto f = fieldHandle(field);
  return f ? f->GetType() : 0;
}

const char* rlGetFieldName(RLHANDLE field) {
  auto f = fieldHandle(field);
  return f ? f->GetName() : nullptr;
}

int rlGetFieldLength(RLHANDLE field) {
  auto f = fieldHandle(field);
  return f ? f->GetLength() : 0;
}

int rlIsFieldVariable(RLHANDLE field) {
  auto f = fieldHandle(field);
  if (!f) return 0;
  return rlTypeIsVariable(f->GetType()) ? 1 : 0;
}

int rlGetFieldCount(RLHANDLE tableOrRecord) {
  auto t = clientTableOf(tableOrRecord);
  return t ? t->GetFieldCount() : 0;
}

RLHANDLE rlGetField(RLHANDLE tableOrRecord, int number) {
  auto t = clientTableOf(tableOrRecord);
  return handleFrom(t, [&] {
    // The number is checked against the table's field count. On a table with 5 fields, number 5
    // fails with RL_UNKNOWN_FIELD and the message "No field 5".
    if (number < 0 || number >= t->GetFieldCount()) fail(RL_UNKNOWN_FIELD, "No field " + std::to_string(number));
    return t->GetField(number)->GetHandle();
  });
}

int rlGetFieldNumberByName(RLHANDLE tableOrRecord, const char* name) {
  auto t = clientTableOf(tableOrRecord);
  // The number comes from the settled definition, while rlGetFieldByName reads the working one. A
  // missing table or a null name gives -1.
  return t && name ? Access::settledDefinition(t).fieldNumber(name) : -1;
}

}  // extern "C"
