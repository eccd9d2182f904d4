// Values SQL writes into fields of the engine's: a field described once
// answers every value as the field described for each value does, and what
// its shortcut settles without a call is what the full check keeps as it came.
#include "ravlink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Storage kinds fed to the checks; no other kind occurs among the test values.
constexpr int kInteger = 1, kText = 3, kNull = 5;  // SQLite's storage classes, as rlSqlValue's kind

// One check's result, with the text or blob bytes copied out, so two checks can be compared by
// content even when their values point at different buffers.
struct Outcome {
  int rc;
  rlSqlValue value;
  std::string bytes;  // of a text or blob
  std::string message;
};

Outcome outcomeOf(int rc, const rlSqlValue& value, const char* out) {
  Outcome o{rc, value, value.bytes ? std::string(value.bytes, value.size) : std::string(), std::string()};
  // The out buffer is read only on failure, where it holds the message; on success its contents
  // are not compared.
  if (rc != RL_OK) o.message = out;
  return o;
}

// The value pointers borrow each string's buffer, so the given texts must outlive the returned
// values, as they do in the test.
std::vector<rlSqlValue> valuesAtTheEdges(const std::vector<std::string>& texts) {
  std::vector<rlSqlValue> values{{kNull, 0, 0, nullptr, 0}};
  // Bounds of the signed and unsigned 8, 16, 32 and 64 bit ranges: with steps of -1, 0 and +1,
  // each lands just inside and just outside, e.g. 254, 255 and 256 around UINT8_MAX.
  const int64_t edges[] = {std::numeric_limits<int64_t>::min(), INT32_MIN, INT16_MIN, INT8_MIN, -1, 0, 1, INT8_MAX,
                           UINT8_MAX, INT16_MAX, UINT16_MAX, INT32_MAX, UINT32_MAX,
                           std::numeric_limits<int64_t>::max()};
  // The two steps past the int64 ends would overflow and are skipped, leaving 40 integers after
  // the one null.
  for (int64_t edge : edges)
    for (int64_t step : {-1, 0, 1})
      if (!(step < 0 && edge == std::numeric_limits<int64_t>::min()) &&
          !(step > 0 && edge == std::numeric_limits<int64_t>::max()))
        values.push_back({kInteger, edge + step, 0, nullptr, 0});
  for (const std::string& text : texts) values.push_back({kText, 0, 0, text.data(), text.size()});
  return values;
}

}  // namespace

TEST(SqlValuesTest, AFieldDescribedOnceAnswersAsTheFullCheckAndItsShortcutOnlyKeepsWhatThatKeeps) {
  // Lengths around 5, 8, 16, 255/256 and 65535/65536, embedded NULs, bytes outside ASCII,
  // number-like text, JSON and dates.
  const std::vector<std::string> texts = {
      "", "a", "abcde", "abcdef", "abcdefgh", "abcdefghijklmnop", "abcdefghijklmnopq",
      std::string("ab\0cd", 5), std::string("abcdefgh\0", 9), std::string("abcdefghijklmno\0x", 17),
      "abcdefg\x80", "abcdefghijklmnop\xff", "\x7f\x01\x1f", "ab\xc3\xa9", "\xc3", "12", " 12 ", "-1", "1.5",
      "{\"a\": [1]}", "not json", "2024-02-29", "2023-02-29", std::string(255, 'a'), std::string(256, 'a'),
      std::string(65535, 'a'), std::string(65536, 'a')};
  const std::vector<rlSqlValue> values = valuesAtTheEdges(texts);
  int settled = 0;
  for (const RlTypeInfo& type : RL_TYPES)
    for (int length : {0, 5, 300})
      for (int binaryFlag : {0, 1}) {
        rlSqlField* field = rlSqlFieldNew(type.code, length, binaryFlag, 0, "f");
        // Combinations rlSqlFieldNew does not accept give no field and are skipped.
        if (!field) continue;
        rlSqlFieldShortcut shortcut;
        rlSqlFieldShortcutOf(field, &shortcut);
        for (const rlSqlValue& given : values) {
          std::string what = std::string(type.name) + "(" + std::to_string(type.code) + ", " +
                             std::to_string(length) + ", " + std::to_string(binaryFlag) + ") value kind " +
                             std::to_string(given.kind) + " " + std::to_string(given.integer) + " of " +
                             std::to_string(given.size) + " bytes";
          char fullOut[1024], describedOut[1024];
          // Each check gets its own copy because either may rewrite the value it is given.
          rlSqlValue full = given, described = given;
          Outcome a = outcomeOf(rlSqlFieldValue(type.code, length, binaryFlag, 0, "f", &full, fullOut, sizeof fullOut),
                                full, fullOut);
          Outcome b = outcomeOf(rlSqlFieldCheck(field, &described, describedOut, sizeof describedOut), described,
                                describedOut);
          EXPECT_EQ(a.rc, b.rc) << what;
          EXPECT_EQ(a.message, b.message) << what;
          EXPECT_EQ(a.value.kind, b.value.kind) << what;
          EXPECT_EQ(a.value.integer, b.value.integer) << what;
          EXPECT_EQ(a.bytes, b.bytes) << what;
          // Only when the shortcut claims the value needs no call must the full check have
          // accepted it unchanged.
          if (!rlSqlKeptAsItComes(shortcut, given)) continue;
          ++settled;
          EXPECT_EQ(a.rc, RL_OK) << what;
          EXPECT_EQ(a.value.kind, given.kind) << what;
          EXPECT_EQ(a.value.integer, given.integer) << what;
          EXPECT_EQ(a.value.bytes, given.bytes) << what;  // kept where it was, not converted into out
        }
        rlSqlFieldFree(field);
      }
  EXPECT_GT(settled, 1000);  // the shortcut takes the common values
}
