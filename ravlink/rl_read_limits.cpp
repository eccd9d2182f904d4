// Reading limited by a filter, a record set or a range, and the keys they
// compare: the work behind the numbered functions on them.
//
// Keys built here (rlBuildTargetKey) are the engine's own layout: one slot
// per segment of the default index, 8 bytes for numbers (big-endian, ordered
// as the values), the field's length for texts and binaries (zero-padded),
// so comparing two keys slot by slot with memcmp compares the values, and a
// text's first bytes are its key's first bytes.
#include "rl_core.h"
#include "rl_filter.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ravlink_detail {

// ---- keys -------------------------------------------------------------------------

namespace {

// Width in key bytes: 8 for bits, integers and reals, and 32 for dates, times and stamps. Other
// fields take their length capped at 1024, or 255 when the length is not positive; a text of
// length 40 takes 40 bytes.
int slotWidth(const FieldDef& f) {
  switch (semOf(f)) {
    case Sem::Bit:
    case Sem::Int:
    case Sem::Real:
      return 8;
    case Sem::Date:
    case Sem::Time:
    case Sem::Timestamp:
      return 32;
    default:
      return f.length > 0 ? std::min(f.length, 1024) : 255;
  }
}

// Writes the most significant byte first, so memcmp on two slots orders them as unsigned numbers.
void putOrdered(std::string& out, uint64_t bits) {
  for (int b = 7; b >= 0; --b) out += char((bits >> (8 * b)) & 0xff);
}

// A null fills its whole slot with zero bytes, which keeps the slot offsets of later segments
// fixed.
void encodeSlot(const FieldDef& f, const Value& v, std::string& out) {
  int width = slotWidth(f);
  if (v.isNull()) {
    out.append(size_t(width), '\0');
    return;
  }
  switch (semOf(f)) {
    case Sem::Bit:
    case Sem::Int:
      // Flipping the sign bit puts signed values in unsigned order: -1 (all ones) becomes 0x7FFF…,
      // and 0 becomes 0x8000…, so -1 compares below 0.
      putOrdered(out, uint64_t(toInteger(f, v)) ^ (uint64_t(1) << 63));
      return;
    case Sem::Real: {
      double d = toFloat(f, v);
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      // Negative doubles have every bit inverted and non-negative ones get the sign bit set. For
      // example, -2.0 gives 0x3FFF…, below -1.0's 0x400F…, which is below 0.0's 0x8000… and 1.0's
      // 0xBFF0….
      putOrdered(out, (bits & (uint64_t(1) << 63)) ? ~bits : bits | (uint64_t(1) << 63));
      return;
    }
    default: {
      // Dates and texts keep their bytes; integer or real values in these fields go in as decimal
      // text. A resize pads with zeros or cuts at the width, so a longer text is compared by its
      // first width bytes only.
      std::string bytes = v.kind == Value::Text || v.kind == Value::Blob ? v.s
                          : v.kind == Value::Int                         ? std::to_string(v.i)
                                                                         : std::to_string(v.d);
      bytes.resize(size_t(width), '\0');
      out += bytes;
    }
  }
}

}  // namespace

// Created on first use by limitsOf. A record set or range is switched off by its count or flag,
// while its stored keys stay in place.
struct ReadLimits {
  bool filtered = false;
  Filter filter;
  int setLength = 0;  // 0: no record set
  std::string setKey;
  int rangeCount = 0;  // 0: no range
  std::string lower, upper;
  std::vector<int> codes;
  int index = -1;  // the default index the set or range was made for

  // False means readWithinLimits passes rows through without building any key.
  bool any() const { return filtered || setLength > 0 || rangeCount > 0; }
};

namespace {

// Throws when the record has no index (effectiveIndex is -1) or the number is past the stored
// indexes.
const IndexDef& defaultIndexDef(RecordState& rs) {
  int ix = rs.effectiveIndex();
  if (ix < 0 || size_t(ix) >= rs.table->stored.indexes.size())
    fail(RL_UNKNOWN_INDEX, "The record has no default index");
  return rs.table->stored.indexes[ix];
}

// The default index's key of the record's current values: of the row it
// stands on, or (`search`) the key it asks for.
std::string keyOf(RecordState& rs, bool search) {
  const IndexDef& ix = defaultIndexDef(rs);
  const TableDef& d = rs.table->stored;
  std::string key;
  for (const auto& seg : ix.segments) {
    const Value& v = rs.fieldValue(seg.field);
    // Segments over a JSON key encode the derived key value in the slot of their key field; other
    // segments encode the field's own value.
    if (seg.overJsonKey())
      encodeSlot(segmentKeyField(d, seg), segmentKeyValue(*rs.table->conn, d, seg, v, search), key);
    else
      encodeSlot(d.fields[seg.field], v, key);
  }
  return key;
}

// Sums every segment's slot: an integer followed by a 20-byte text gives 28. This is how many
// bytes setRecordRange copies from each key.
int keyLength(const TableDef& d, const IndexDef& ix) {
  int length = 0;
  for (const auto& seg : ix.segments) length += slotWidth(segmentKeyField(d, seg));
  return length;
}

// low and high are the signs of the row slot compared with the lower and upper slot. A code not
// named here accepts the row. With no upper key, high is always 0.
bool inRange(int code, int low, int high) {  // low, high: value compared with the lower and upper slot
  switch (code) {
    case RL_RANGE_EQ:
      return low == 0;
    case RL_RANGE_LT:
      return low < 0;
    case RL_RANGE_LE:
      return low <= 0;
    case RL_RANGE_GT:
      return low > 0;
    case RL_RANGE_GE:
      return low >= 0;
    case RL_RANGE_BETWEEN:
      return low >= 0 && high <= 0;
    case RL_RANGE_BETWEEN_EXCL_UP:
      return low >= 0 && high < 0;
    case RL_RANGE_BETWEEN_EXCL_LOW:
      return low > 0 && high <= 0;
    case RL_RANGE_BETWEEN_EXCL:
      return low > 0 && high < 0;
    default:
      return true;
  }
}

// Only these codes pass; setRecordRange refuses any other before it stores anything.
bool validRangeCode(int code) {
  for (int c : {0, 193, 69, 196, 130, 195, 199, 72, 137, 10})
    if (code == c) return true;
  return false;
}

// Reduces a memcmp result to -1, 0 or 1.
int sign(int c) { return c < 0 ? -1 : c > 0; }

bool rowAccepted(RecordState& rs) {
  ReadLimits* limits = rs.limits.get();
  if (!limits || !limits->any()) return true;
  if (limits->setLength > 0 || limits->rangeCount > 0) {
    // A set or range is checked only under the index it was built for. The filter still applies.
    if (rs.effectiveIndex() != limits->index) return true;  // made for another index: not applied
    std::string key = keyOf(rs, false);
    // Compares the first setLength bytes: length 8 over an index led by an integer matches rows
    // with the same first integer.
    if (limits->setLength > 0 && key.compare(0, size_t(limits->setLength), limits->setKey) != 0) return false;
    if (limits->rangeCount > 0) {
      const IndexDef& ix = defaultIndexDef(rs);
      size_t offset = 0;
      // Only the first rangeCount segments are compared, each over its own slot at a running
      // offset.
      for (int s = 0; s < limits->rangeCount; ++s) {
        size_t width = size_t(slotWidth(segmentKeyField(rs.table->stored, ix.segments[s])));
        int low = sign(std::memcmp(key.data() + offset, limits->lower.data() + offset, width));
        int high =
            limits->upper.empty() ? 0 : sign(std::memcmp(key.data() + offset, limits->upper.data() + offset, width));
        if (!inRange(limits->codes[s], low, high)) return false;
        offset += width;
      }
    }
  }
  // The filter runs only on rows the set and range have accepted.
  return !limits->filtered || limits->filter.matches(rs);
}

ReadLimits& limitsOf(RecordState& rs) {
  if (!rs.limits) rs.limits = std::make_shared<ReadLimits>();
  return *rs.limits;
}

}  // namespace

// Steps in dir until a row passes, or until the walk returns 0. A found of 0 is returned
// unchanged.
int readWithinLimits(RecordState& rs, int found, int dir) {
  if (!rs.limits || !rs.limits->any()) return found;
  while (found && !rowAccepted(rs)) found = rs.walk(dir, false);
  return found;
}

// Parsing into a local first means a filter that fails to parse leaves the previous one in force.
// Turning the filter off keeps the parsed filter but ignores it.
void setReadFilter(RecordState& rs, const char* filter, bool on) {
  rs.sync();
  ReadLimits& limits = limitsOf(rs);
  if (!on || !filter || !*filter) {
    limits.filtered = false;
    return;
  }
  Filter parsed;
  parsed.parse(filter, rs.table->stored);
  limits.filter = std::move(parsed);
  limits.filtered = true;
}

void setRecordSet(RecordState& rs, int length) {
  rs.sync();
  std::string key = keyOf(rs, true);
  // The length counts key bytes: for an integer then a 20-byte text it may be 1 to 28.
  if (length <= 0 || size_t(length) > key.size()) fail(RL_BAD_ARGUMENT, "Record set length outside the key");
  ReadLimits& limits = limitsOf(rs);
  limits.setKey = key.substr(0, size_t(length));
  limits.setLength = length;
  limits.index = rs.effectiveIndex();
}

void clearRecordSet(RecordState& rs) { limitsOf(rs).setLength = 0; }

// Every code is checked before anything is stored. lowerKey and upperKey must each hold the whole
// index key (keyLength bytes), not just count slots, and both are copied now.
void setRecordRange(RecordState& rs, int count, const void* lowerKey, const void* upperKey, const int* codes) {
  rs.sync();
  const IndexDef& ix = defaultIndexDef(rs);
  if (count <= 0 || size_t(count) > ix.segments.size() || !lowerKey || !codes)
    fail(RL_BAD_ARGUMENT, "Range over segments the default index does not have");
  for (int s = 0; s < count; ++s)
    if (!validRangeCode(codes[s])) fail(RL_BAD_ARGUMENT, "Unknown range code " + std::to_string(codes[s]));
  size_t length = size_t(keyLength(rs.table->stored, ix));
  ReadLimits& limits = limitsOf(rs);
  limits.lower.assign(static_cast<const char*>(lowerKey), length);
  if (upperKey)
    limits.upper.assign(static_cast<const char*>(upperKey), length);
  else
    limits.upper.clear();
  limits.codes.assign(codes, codes + count);
  limits.rangeCount = count;
  limits.index = rs.effectiveIndex();
}

void clearRecordRange(RecordState& rs) { limitsOf(rs).rangeCount = 0; }

// Gives 0 for an index number the table does not have.
int indexKeyLength(const TableDef& d, int indexNumber) {
  if (indexNumber < 0 || size_t(indexNumber) >= d.indexes.size()) return 0;
  return keyLength(d, d.indexes[indexNumber]);
}

void buildTargetKey(RecordState& rs, void* buffer, int size) {
  rs.sync();
  std::string key = keyOf(rs, true);
  // Fails when the buffer is null, the size is negative, or the key is longer than the buffer.
  // Bytes past the key are left untouched.
  if (!buffer || size < 0 || size_t(size) < key.size()) fail(RL_VALUE_TOO_LONG, "Key buffer too small");
  std::memcpy(buffer, key.data(), key.size());
}

}  // namespace ravlink_detail
