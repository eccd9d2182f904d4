// Values SQL writes: fields of SQL statements as the engine stores them.
#include "rl_core.h"
#include "vokt_utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>


using namespace ravlink_detail;

// ---- values SQL writes ----------------------------------------------------------

namespace {

// The field of a catalog row. Its name serves a message only, so a value is
// converted without it and, when refused, once more with it.
FieldDef sqlField(int type, int length, int binaryFlag, int scaleWord, const char* name) {
  FieldDef f;
  f.type = type;
  f.length = length;
  f.binaryFlag = binaryFlag;
  setScaleWord(f, scaleWord);
  if (name) f.name = name;
  return f;
}

std::string_view bytesOf(const rlSqlValue& v) { return v.bytes ? std::string_view(v.bytes, v.size) : std::string_view(); }

// SQL's numbers are signed: a negative one written to an unsigned 64-bit
// field would read back as a large number. (The class interface's setters
// hand that field its bit pattern; SQL reaches it only through the digits of
// a number past the signed range, which carry no sign. The narrower unsigned
// widths refuse every negative in their range check.)
void checkSqlUnsigned(const FieldDef& f, const rlSqlValue& given, int64_t stored) {
  if (stored >= 0 || !isUnsigned(f)) return;
  std::string_view text = bytesOf(given);
  text.remove_prefix(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  bool unsignedDigits = (given.kind == SQLITE_TEXT || given.kind == SQLITE_BLOB) && !text.empty() && text[0] != '-';
  if (!unsignedDigits)
    fail(RL_BAD_VALUE, "Value " + std::to_string(stored) + " is out of range for unsigned field [" + f.name + "]");
}

// What the common cases below ask of a field, worked out once for a field
// described for many values.
struct FieldShape {
  Sem sem;
  size_t limit;  // of a text's bytes; 0: none
};
FieldShape shapeOf(const FieldDef& f) {
  Sem sem = semOf(f);
  return {sem, sem == Sem::Text ? contentLimit(f) : 0};
}

// Whether the engine stores the value as SQLite holds it; throws when the
// field refuses it. The common cases end here, without building a value.
bool keptAsItCame(const FieldDef& f, const FieldShape& shape, const rlSqlValue& v) {
  if (v.kind == SQLITE_NULL) return true;
  if (shape.sem == Sem::Int && v.kind == SQLITE_INTEGER) {
    checkIntRange(f, v.integer);
    checkSqlUnsigned(f, v, v.integer);
    return true;
  }
  if (shape.sem == Sem::Text && v.kind == SQLITE_TEXT && !holdsJson(f) && !textHasNul(bytesOf(v))) {
    if (shape.limit > 0 && v.size > shape.limit) checkLength(f, v.size);  // (which says why)
    return true;
  }
  return false;
}

// What the engine's writers make of a value SQLite holds: a number as a
// number, a text as a text, bytes as bytes.
Value storedFromSql(const FieldDef& f, const rlSqlValue& v) {
  std::string_view bytes = bytesOf(v);
  if (isDecimal(f) && v.kind == SQLITE_FLOAT) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.real);  // its shortest text, as the setter reads it
    refusePastKeptDecimals(f, std::string_view(buf, ec == std::errc() ? size_t(end - buf) : 0));
  } else if (isDecimal(f) && (v.kind == SQLITE_TEXT || v.kind == SQLITE_BLOB)) {
    refusePastKeptDecimals(f, bytes);
  }
  switch (v.kind) {
    case SQLITE_INTEGER:
      return fromSigned(f, v.integer);
    case SQLITE_FLOAT: {
      Sem sem = semOf(f);
      if (sem != Sem::Int && sem != Sem::Bit) return fromFloat(f, v.real);
      // Read as its shortest text, as a text of it would be: a whole number
      // goes in, a fraction is refused rather than rounded away.
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.real);
      return fromText(f, std::string_view(buf, ec == std::errc() ? size_t(end - buf) : 0), f.dateType, f.timeType);
    }
    case SQLITE_TEXT:
      return fromText(f, bytes, f.dateType, f.timeType);
    case SQLITE_BLOB:
      // A decimal read back from a field of the engine's may be its text in a blob.
      if (isDecimal(f)) return fromText(f, bytes, f.dateType, f.timeType);
      return fromBytes(f, bytes.data(), bytes.size());
    default:
      return Value();
  }
}

// A text field holds UTF-8: its readers write it into JSON, which has no
// form for other bytes. The engine's writers take texts that are UTF-8
// already; SQL makes others (a blob cast to text, char() of a surrogate).
void checkSqlText(const FieldDef& f, int kind, std::string_view text) {
  if (kind == SQLITE_TEXT && storesText(f) && !vokt_utf8::isValid(text.data(), text.size()))
    fail(RL_BAD_VALUE, "Value of field [" + f.name + "] is not UTF-8 text");
}

// What the field stores of a value that does not go in as it came.
Value checkedFromSql(const FieldDef& f, const rlSqlValue& v) {
  Value stored = storedFromSql(f, v);
  if (stored.kind == Value::Text) checkSqlText(f, SQLITE_TEXT, stored.s);
  if (stored.kind == Value::Int) checkSqlUnsigned(f, v, stored.i);
  return stored;
}

}  // namespace

// A field of a catalog row described once for many values: without its
// name, which serves a refusal's message only, and with it for that message.
struct rlSqlField {
  FieldDef unnamed, named;
  FieldShape shape;
  rlSqlFieldShortcut shortcut;
};

namespace {

// The values keptAsItCame and checkSqlText let through unchanged that a
// caller can tell in a few instructions: integers of an integer field within
// its range (never a negative into an unsigned one, see checkSqlUnsigned),
// and ASCII texts of a text field that is not JSON (UTF-8, whatever the
// field's length counts), within its byte limit.
rlSqlFieldShortcut shortcutOf(const FieldDef& f, const FieldShape& shape) {
  rlSqlFieldShortcut s{};
  if (shape.sem == Sem::Int) {
    IntRange range = intRangeOf(f);
    s.integers = 1;
    s.integerLow = isUnsigned(f) ? std::max<int64_t>(range.low, 0) : range.low;
    s.integerHigh = range.high;
  }
  if (shape.sem == Sem::Text && !holdsJson(f)) {
    s.asciiTexts = 1;
    s.textLimit = shape.limit;
  }
  return s;
}

}  // namespace

namespace {

// Runs convert on the field (unnamed); a refusal's message, with the
// field's name (named() gives the field with it), goes to out.
template <class Named, class Convert>
int onSqlField(const FieldDef& unnamed, Named&& named, char* out, int outSize, Convert&& convert) {
  if (!out || outSize < 1) return RL_BAD_ARGUMENT;
  try {
    return convert(unnamed);
  } catch (const ZVException&) {
  }
  try {
    return convert(named());
  } catch (const ZVException& e) {
    copyOut(std::string(e.GetErrorMsg()).substr(0, size_t(outSize - 1)), out, outSize);
    return e.GetErrorCode();
  }
}

// The value as the field stores it (see rlSqlFieldValue).
template <class Named>
int storedValue(const FieldDef& unnamed, const FieldShape& shape, Named&& named, rlSqlValue* value, char* out,
                int outSize) {
  return onSqlField(unnamed, named, out, outSize, [&](const FieldDef& f) {
    if (keptAsItCame(f, shape, *value)) {
      checkSqlText(f, value->kind, bytesOf(*value));
      return int(RL_OK);
    }
    Value stored = checkedFromSql(f, *value);
    switch (stored.kind) {
      case Value::Int:
        value->kind = SQLITE_INTEGER;
        value->integer = stored.i;
        return int(RL_OK);
      case Value::Real:
        value->kind = SQLITE_FLOAT;
        value->real = stored.d;
        return int(RL_OK);
      case Value::Text:
      case Value::Blob: {
        bool same = (value->kind == SQLITE_TEXT || value->kind == SQLITE_BLOB) && bytesOf(*value) == stored.s;
        if (!same && copyOut(stored.s, out, outSize) != RL_OK) fail(RL_VALUE_TOO_LONG, "The value is too long");
        if (!same) value->bytes = out;
        value->kind = stored.kind == Value::Text ? SQLITE_TEXT : SQLITE_BLOB;
        value->size = stored.s.size();
        return int(RL_OK);
      }
      default:
        value->kind = SQLITE_NULL;
        return int(RL_OK);
    }
  });
}

}  // namespace

extern "C" RAVLINK_API int rlSqlFieldValue(int type, int length, int binaryFlag, int scaleWord, const char* fieldName,
                                           rlSqlValue* value, char* out, int outSize) {
  if (!value) return RL_BAD_ARGUMENT;
  FieldDef unnamed = sqlField(type, length, binaryFlag, scaleWord, nullptr);
  return storedValue(unnamed, shapeOf(unnamed), [&] { return sqlField(type, length, binaryFlag, scaleWord, fieldName); },
                     value, out, outSize);
}

extern "C" RAVLINK_API rlSqlField* rlSqlFieldNew(int type, int length, int binaryFlag, int scaleWord,
                                                 const char* fieldName) {
  try {
    FieldDef unnamed = sqlField(type, length, binaryFlag, scaleWord, nullptr);
    FieldShape shape = shapeOf(unnamed);
    rlSqlFieldShortcut shortcut = shortcutOf(unnamed, shape);
    return new rlSqlField{std::move(unnamed), sqlField(type, length, binaryFlag, scaleWord, fieldName), shape,
                          shortcut};
  } catch (...) {
    return nullptr;
  }
}

extern "C" RAVLINK_API int rlSqlFieldCheck(const rlSqlField* field, rlSqlValue* value, char* out, int outSize) {
  if (!field || !value || !out || outSize < 1) return RL_BAD_ARGUMENT;
  if (rlSqlKeptAsItComes(field->shortcut, *value)) return RL_OK;
  return storedValue(field->unnamed, field->shape, [&]() -> const FieldDef& { return field->named; }, value, out,
                     outSize);
}

extern "C" RAVLINK_API void rlSqlFieldFree(rlSqlField* field) { delete field; }

extern "C" RAVLINK_API void rlSqlFieldShortcutOf(const rlSqlField* field, rlSqlFieldShortcut* out) {
  if (out) *out = field ? field->shortcut : rlSqlFieldShortcut{};
}

extern "C" RAVLINK_API int rlSqlFieldLiteral(int type, int length, int binaryFlag, int scaleWord, const char* fieldName,
                                             const rlSqlValue* value, char* out, int outSize) {
  if (!value) return RL_BAD_ARGUMENT;
  auto named = [&] { return sqlField(type, length, binaryFlag, scaleWord, fieldName); };
  FieldDef unnamed = sqlField(type, length, binaryFlag, scaleWord, nullptr);
  FieldShape shape = shapeOf(unnamed);
  return onSqlField(unnamed, named, out, outSize, [&](const FieldDef& f) {
    if (keptAsItCame(f, shape, *value)) {
      checkSqlText(f, value->kind, bytesOf(*value));
      return copyOut("", out, outSize);
    }
    Value stored = checkedFromSql(f, *value);
    if (copyOut(sqlLiteral(stored), out, outSize) != RL_OK) fail(RL_VALUE_TOO_LONG, "The value is too long");
    return int(RL_OK);
  });
}

extern "C" RAVLINK_API const char* rlScalarTypeName(int type) {
  switch (type) {
    case RL_TYPE_BIT:
      return "BIT";
    case RL_TYPE_TINYINT:
    case RL_TYPE_UTINYINT:
      return "TINYINT";
    case RL_TYPE_SMALLINT:
    case RL_TYPE_USMALLINT:
      return "SMALLINT";
    case RL_TYPE_INTEGER:
    case RL_TYPE_UINTEGER:
      return "INTEGER";
    case RL_TYPE_BIGINT:
    case RL_TYPE_UBIGINT:
      return "BIGINT";
    case RL_TYPE_REAL:
      return "REAL";
    case RL_TYPE_DOUBLE:
      return "DOUBLE";
    case RL_TYPE_DATE:
      return "DATE";
    case RL_TYPE_TIME4:
    case RL_TYPE_TIME:
      return "TIME";
    case RL_TYPE_TIMESTAMP8:
    case RL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    default:
      return nullptr;
  }
}
