// The one writer of an engine field as JSON, under each application's style:
// the values their clients have always been sent.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "appkit.h"
#include "ravlink.h"

namespace {

// The reply styles of the applications, as they set them.
constexpr appkit::FieldJsonStyle kDocumentStyle{};  // REST
// Grid clients get null as the quoted text (null), every integer as quoted text and JSON columns
// as plain strings. Only RL_TYPE_MONEY4 money turns into a number with its trailing zeros dropped,
// so "12.3400" becomes 12.34, while RL_TYPE_MONEY stays the text "12.3400".
constexpr appkit::FieldJsonStyle kGridStyle{.nullText = "(null)",
                                            .integersAsText = true,
                                            .jsonAsDocument = false,
                                            .money = appkit::MoneyForm::numberOfTablesMadeElsewhere};
// RPC clients get bits as 0 or 1 and BIGINT as quoted text. Money is padded to four decimals, so
// "-7" becomes "-7.0000". Exact numbers are written as JSON numbers when a double holds them
// (12.34), and as text when it cannot ("1234567890.1234567").
constexpr appkit::FieldJsonStyle kRpcStyle{.bitAsBoolean = false,
                                           .jsonAsDocument = false,
                                           .moneyDecimals = 4,
                                           .bigintAsText = true,
                                           .exactNumberAsNumber = true};
// Only money differs from the defaults: "-0.5000" is written as the number -0.5.
constexpr appkit::FieldJsonStyle kDeliveryStyle{.money = appkit::MoneyForm::number};  // broker

// One expected write; style is a reference, which is sound because every style is a namespace
// constant that outlives the table.
struct WriteCase {
  const char* what;
  const appkit::FieldJsonStyle& style;
  appkit::FieldValue value;
  const char* json;  // the value's JSON text; null: refused as not UTF-8
};

// Each helper sets the type and at most one payload member, leaving the rest of FieldValue at its
// defaults; a case therefore tests exactly the member the writer should read for that type and
// style.
appkit::FieldValue valueOf(int type) {
  appkit::FieldValue value;
  value.type = type;
  return value;
}
appkit::FieldValue null(int type) {
  appkit::FieldValue value = valueOf(type);
  value.isNull = true;
  return value;
}
appkit::FieldValue number(int type, int64_t integer) {
  appkit::FieldValue value = valueOf(type);
  value.integer = integer;
  return value;
}
appkit::FieldValue real(int type, double real) {
  appkit::FieldValue value = valueOf(type);
  value.real = real;
  return value;
}
appkit::FieldValue text(int type, const char* text) {
  appkit::FieldValue value = valueOf(type);
  value.text = text;
  return value;
}

TEST(FieldJson, EachStyleWritesWhatItsClientsRead) {
  const std::vector<WriteCase> cases = {
      {"null", kDocumentStyle, null(RL_TYPE_INTEGER), "null"},
      {"null as text", kGridStyle, null(RL_TYPE_INTEGER), "\"(null)\""},
      {"bit as boolean", kDocumentStyle, number(RL_TYPE_BIT, 1), "true"},
      {"bit as 0 or 1", kRpcStyle, number(RL_TYPE_BIT, 1), "1"},
      {"integer", kDocumentStyle, number(RL_TYPE_TINYINT, -5), "-5"},
      {"integer as text", kGridStyle, text(RL_TYPE_SMALLINT, "-5"), "\"-5\""},
      {"unsigned integer", kRpcStyle, number(RL_TYPE_UINTEGER, 4000000000), "4000000000"},
      {"64 bits", kDocumentStyle, number(RL_TYPE_BIGINT, INT64_MAX), "9223372036854775807"},
      {"64 bits as text", kRpcStyle, text(RL_TYPE_BIGINT, "9223372036854775807"), "\"9223372036854775807\""},
      {"double", kDocumentStyle, real(RL_TYPE_DOUBLE, 0.5), "0.5"},
      {"other double code", kRpcStyle, real(RL_TYPE_DOUBLE_ALT, 0.5), "0.5"},
      {"infinity", kGridStyle, real(RL_TYPE_DOUBLE, INFINITY), "null"},
      {"NaN", kDocumentStyle, real(RL_TYPE_REAL, NAN), "null"},
      {"decimal as exact text", kDocumentStyle, text(RL_TYPE_NUMBER, "12.340"), "\"12.340\""},
      {"decimal a double holds", kRpcStyle, text(RL_TYPE_NUMBER, "12.34"), "12.34"},
      {"decimal past a double", kRpcStyle, text(RL_TYPE_NUMBER, "1234567890.1234567"), "\"1234567890.1234567\""},
      {"money as text", kDocumentStyle, text(RL_TYPE_MONEY, "12.5"), "\"12.5\""},
      {"money with four decimals", kRpcStyle, text(RL_TYPE_MONEY4, "12.5"), "\"12.5000\""},
      {"whole money with four decimals", kRpcStyle, text(RL_TYPE_MONEY, "-7"), "\"-7.0000\""},
      {"money of tables made elsewhere as number", kGridStyle, text(RL_TYPE_MONEY4, "12.3400"), "12.34"},
      {"other money as text", kGridStyle, text(RL_TYPE_MONEY, "12.3400"), "\"12.3400\""},
      {"money as number", kDeliveryStyle, text(RL_TYPE_MONEY, "-0.5000"), "-0.5"},
      {"date", kRpcStyle, text(RL_TYPE_DATE, "2026-12-12"), "\"2026-12-12\""},
      {"JSON as document", kDocumentStyle, text(RL_TYPE_JSON, "{\"a\": 12345678901234567890}"),
       "{\"a\":12345678901234567890}"},
      {"JSON that is not", kDocumentStyle, text(RL_TYPE_JSON, "{a"), "\"{a\""},
      {"JSON as text", kGridStyle, text(RL_TYPE_JSON, "{\"a\":1}"), "\"{\\\"a\\\":1}\""},
      {"short text code", kRpcStyle, text(RL_TYPE_VARCHAR1, "abc"), "\"abc\""},
      {"not UTF-8", kDocumentStyle, text(RL_TYPE_CHAR, "a\xff"), nullptr},
      {"type the engine has not", kDocumentStyle, text(7, "x"), "null"},
  };
  // The cases share nothing, so each one is written and checked on its own with its label attached
  // to every failure.
  for (const WriteCase& c : cases) {
    json_object* out = nullptr;
    appkit::FieldJsonFault fault = appkit::fieldToJson(c.value, c.style, &out);
    // A refused value must report notUtf8 and leave out untouched, so nothing is left for the
    // caller to release.
    if (!c.json) {
      EXPECT_EQ(fault, appkit::FieldJsonFault::notUtf8) << c.what;
      EXPECT_EQ(out, nullptr) << c.what;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines after it read out, which is not meaningful once
    // the write has failed.
    ASSERT_EQ(fault, appkit::FieldJsonFault::none) << c.what;
    // A JSON null may come back as no object at all, so a null pointer is compared as the text
    // null; this covers the null, infinity, NaN and unknown-type cases. JSON_C_TO_STRING_PLAIN
    // drops the spaces json-c would otherwise add, which is why the document case expects no space
    // after the colon.
    EXPECT_EQ(std::string(out ? json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN) : "null"), c.json)
        << c.what;
    // The test owns out after a successful write and drops its reference once the case has been
    // compared.
    json_object_put(out);
  }
}

}  // namespace
