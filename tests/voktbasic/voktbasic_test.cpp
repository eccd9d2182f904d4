// The runtime library: exception copies, the allocator, and every zvJson
// function with its ownership rules (the sanitizers turn a double free or a
// leaked tree into a failure).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VOKTBasic.h"
#include "vokt_budget.h"
#include "vokt_utf8.h"

namespace {

using JsonPtr = zvJsonPtr;

// Calls zvJsonToString twice and substitutes "<null>" when it returns null, because building a
// std::string from a null pointer is undefined, so a failed comparison prints readable output
// instead.
std::string text(json_object* value) { return zvJsonToString(value) ? zvJsonToString(value) : "<null>"; }

// Gives each test its own directory made by mkdtemp, and deletes it with everything inside when
// the object goes out of scope, even if an ASSERT returns from the test early.
class TempDir {
 public:
  TempDir() {
    // The pattern must be a writable array because mkdtemp replaces the trailing XXXXXX in place;
    // a string literal could not be modified.
    char pattern[] = "/tmp/voktbasic_test.XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // remove_all is recursive, so files a test leaves behind (including the symbolic link) go with
  // the directory.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return path_ + "/" + name; }
  std::string path() const { return path_; }

 private:
  std::string path_;
};

// Checks that the exception copies its message on construction and that assignment copies both
// message and code from the other exception.
TEST(YXExceptionTest, KeepsOwnCopyOfMessageAndCode) {
  char message[] = "first text";
  YXException error("YXTest::Run", YX_KIND_OPERATION, 4711, message, __FILE__, __LINE__);
  // The caller's buffer is changed after construction, so the unchanged message read below proves
  // the exception holds its own copy.
  message[0] = 'X';
  EXPECT_EQ(error.GetErrorCode(), 4711);
  EXPECT_STREQ(error.GetErrorMsg(), "first text");
  EXPECT_STREQ(error.GetFunction(), "YXTest::Run");

  // Built through the other constructor with a null message, which must read back as an empty
  // string rather than a null pointer.
  YXException older(0, nullptr, "f", YX_KIND_SYSTEM, 8001, nullptr, nullptr, 0);
  EXPECT_STREQ(older.GetErrorMsg(), "");
  older = error;
  EXPECT_STREQ(older.GetErrorMsg(), "first text");
  EXPECT_EQ(older.GetErrorCode(), 4711);
}

// A 3000-character message comes back as exactly its first 1023 characters.
TEST(YXExceptionTest, LongMessageIsCutTo1023Characters) {
  std::string longText(3000, 'm');
  YXException error("f", YX_KIND_OPERATION, 1, longText.c_str(), __FILE__, __LINE__);
  EXPECT_EQ(std::string(error.GetErrorMsg()), std::string(1023, 'm'));
}

// The copy rethrown from the catch block is caught as std::exception; dynamic_cast recovers the
// YXException, and what() returns the same text as the message.
TEST(YXExceptionTest, CaughtByReferenceAfterCopyAndAsStdException) {
  try {
    try {
      throw YXException("inner", YX_KIND_NOT_FOUND, 100, "Key not found", __FILE__, __LINE__);
    } catch (const YXException& inner) {
      throw YXException(inner);  // a catch block throws a copy on
    }
  } catch (const std::exception& outer) {
    const auto* error = dynamic_cast<const YXException*>(&outer);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetErrorCode(), 100);
    EXPECT_STREQ(outer.what(), "Key not found");
  }
}

// VOKTAlloc(0) still returns a usable pointer, a negative size returns nullptr, and VOKTFree
// accepts nullptr.
TEST(VOKTAllocTest, SizesAndFree) {
  void* empty = VOKTAlloc(0);
  EXPECT_NE(empty, nullptr);
  VOKTFree(empty);
  EXPECT_EQ(VOKTAlloc(-1), nullptr);
  char* block = static_cast<char*>(VOKTAlloc(16));
  ASSERT_NE(block, nullptr);
  // Writing the last of the 16 bytes lets the sanitizers confirm that the whole requested size was
  // allocated.
  block[15] = 'x';
  VOKTFree(block);
  VOKTFree(nullptr);
}

// Builds an object holding every typed member plus a mixed array, writes it as text, parses it
// back, and reads each value again through the typed getters.
TEST(ZvJsonTest, TypedMembersRoundTripThroughText) {
  JsonPtr object(zvJsonAlloc());
  EXPECT_EQ(zvJsonAddString(object.get(), "s", "a/b \"q\""), 0);
  EXPECT_EQ(zvJsonAddInt(object.get(), "i", -42), 0);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so reading it back exactly shows the
  // value stayed an integer through the text.
  EXPECT_EQ(zvJsonAddBigint(object.get(), "b", 9007199254740993LL), 0);
  // Any non-zero flag is stored as true; the getters below read it back as 1 and as true.
  EXPECT_EQ(zvJsonAddBoolean(object.get(), "t", 7), 0);
  EXPECT_EQ(zvJsonAddDouble(object.get(), "d", 2.5), 0);
  EXPECT_EQ(zvJsonAddString(object.get(), "n", nullptr), 0);
  json_object* list = zvJsonAllocArray();
  // Each freshly allocated value is handed to the array, and the array is then handed to the
  // object with flag 0, so the single JsonPtr frees the whole tree.
  EXPECT_EQ(zvJsonArrayAdd(list, zvJsonAllocInt(1)), 0);
  EXPECT_EQ(zvJsonArrayAdd(list, zvJsonAllocString("two")), 0);
  EXPECT_EQ(zvJsonArrayAdd(list, zvJsonAllocBigint(-3)), 0);
  EXPECT_EQ(zvJsonArrayAdd(list, zvJsonAllocBoolean(0)), 0);
  EXPECT_EQ(zvJsonArrayAdd(list, zvJsonAllocDouble(0.5)), 0);
  EXPECT_EQ(zvJsonAdd(object.get(), "list", list, 0), 0);

  std::string serialised = text(object.get());
  // The expected text has escaped quotes but an unescaped slash.
  EXPECT_NE(serialised.find("\"s\":\"a/b \\\"q\\\"\""), std::string::npos) << serialised;
  JsonPtr back(zvJsonFromString(serialised.c_str()));
  ASSERT_TRUE(back);

  const char* s = nullptr;
  int32_t i = 0;
  int64_t b = 0;
  int t = 0;
  bool tb = false;
  json_object* array = nullptr;
  json_object* member = nullptr;
  EXPECT_TRUE(zvJsonGetStringByName(back.get(), "s", &s));
  EXPECT_STREQ(s, "a/b \"q\"");
  EXPECT_TRUE(zvJsonGetIntByName(back.get(), "i", &i));
  EXPECT_EQ(i, -42);
  EXPECT_TRUE(zvJsonGetBigintByName(back.get(), "b", &b));
  EXPECT_EQ(b, 9007199254740993LL);
  EXPECT_TRUE(zvJsonGetBooleanByName(back.get(), "t", &t));
  EXPECT_EQ(t, 1);
  // The bool overload of the same getter reads the same member.
  EXPECT_TRUE(zvJsonGetBooleanByName(back.get(), "t", &tb));
  EXPECT_TRUE(tb);
  EXPECT_TRUE(zvJsonGetByName(back.get(), "d", &member));
  EXPECT_EQ(zvJsonGetType(member), json_type_double);
  EXPECT_DOUBLE_EQ(json_object_get_double(member), 2.5);

  ASSERT_TRUE(zvJsonGetArrayByName(back.get(), "list", &array));
  ASSERT_EQ(zvJsonArrayLength(array), 5);
  EXPECT_EQ(zvJsonGetInt(zvJsonArrayGetIdx(array, 0)), 1);
  EXPECT_STREQ(zvJsonGetString(zvJsonArrayGetIdx(array, 1)), "two");
  EXPECT_EQ(zvJsonGetBigint(zvJsonArrayGetIdx(array, 2)), -3);
  EXPECT_EQ(zvJsonGetBoolean(zvJsonArrayGetIdx(array, 3)), 0);
  // The out-parameter form returns false for an index equal to the length and for a negative
  // index; the single-argument form returns nullptr instead.
  EXPECT_TRUE(zvJsonArrayGetIdx(array, 4, &member));
  EXPECT_EQ(zvJsonGetType(member), json_type_double);
  EXPECT_FALSE(zvJsonArrayGetIdx(array, 5, &member));
  EXPECT_FALSE(zvJsonArrayGetIdx(array, -1, &member));
  EXPECT_EQ(zvJsonArrayGetIdx(array, 5), nullptr);
}

TEST(ZvJsonTest, AbsentNullAndWrongTypedMembers) {
  JsonPtr object(zvJsonFromString(R"({"n":null,"s":"x","i":12,"a":[1]})"));
  ASSERT_TRUE(object);
  // member starts as a non-null dummy pointer that is never dereferenced, so the test can tell
  // that zvJsonGetByName wrote nullptr into it.
  json_object* member = reinterpret_cast<json_object*>(1);
  const char* s = "untouched";
  int32_t i = -1;

  // Present-but-null returns true with a nullptr value, while an absent name returns false; the
  // return value is what tells the two apart.
  EXPECT_TRUE(zvJsonGetByName(object.get(), "n", &member));  // present, JSON null
  EXPECT_EQ(member, nullptr);
  // A failed typed read leaves the out-variable as it was.
  EXPECT_FALSE(zvJsonGetStringByName(object.get(), "n", &s));
  EXPECT_STREQ(s, "untouched");
  EXPECT_FALSE(zvJsonGetStringByName(object.get(), "missing", &s));
  EXPECT_FALSE(zvJsonGetIntByName(object.get(), nullptr, &i));
  EXPECT_FALSE(zvJsonGetArrayByName(object.get(), "s", &member));  // not an array
  // An integer member read as a string succeeds and gives its decimal text, "12".
  EXPECT_TRUE(zvJsonGetStringByName(object.get(), "i", &s));       // json-c's conversion
  EXPECT_STREQ(s, "12");

  // Reads on null or on values of another kind never crash.
  EXPECT_FALSE(zvJsonGetByName(nullptr, "s", &member));
  // A bare number tree shows that object and array reads on a non-container return false, 0 or
  // nullptr instead of failing.
  JsonPtr number(zvJsonAllocInt(3));
  EXPECT_FALSE(zvJsonGetIntByName(number.get(), "s", &i));
  EXPECT_EQ(zvJsonArrayLength(number.get()), 0);
  EXPECT_EQ(zvJsonArrayGetIdx(number.get(), 0), nullptr);
  EXPECT_EQ(zvJsonGetString(nullptr), nullptr);
  EXPECT_EQ(zvJsonGetType(nullptr), json_type_null);
  EXPECT_EQ(zvJsonToString(nullptr), nullptr);
  zvJsonRelease(nullptr);
}

// Checks the ownership flag of zvJsonAdd: flag 0 hands over the caller's reference, flag 1 takes
// an extra one, so the string outlives first and is still written by second.
TEST(ZvJsonTest, AddOwnershipFlagsAndReplacement) {
  JsonPtr first(zvJsonAlloc());
  JsonPtr second(zvJsonAlloc());
  json_object* shared = zvJsonAllocString("shared");
  // flag 0 hands the value to first; flag 1 lets second hold a reference too.
  ASSERT_EQ(zvJsonAdd(first.get(), "v", shared, 0), 0);
  ASSERT_EQ(zvJsonAdd(second.get(), "v", shared, 1), 0);
  first.reset();
  EXPECT_EQ(text(second.get()), R"({"v":"shared"})");

  // Replacing a key releases the old value; re-adding the same value is harmless.
  ASSERT_EQ(zvJsonAddInt(second.get(), "v", 5), 0);
  json_object* five = nullptr;
  // five is borrowed from second, so adding it again under the same key must not release the value
  // it replaces, which is itself; the text check afterwards shows 5 survives both flags.
  ASSERT_TRUE(zvJsonGetByName(second.get(), "v", &five));
  EXPECT_EQ(zvJsonAdd(second.get(), "v", five, 0), 0);
  EXPECT_EQ(zvJsonAdd(second.get(), "v", five, 1), 0);
  EXPECT_EQ(text(second.get()), R"({"v":5})");

  // A null value is stored as JSON null, and the written keys follow insertion order.
  EXPECT_EQ(zvJsonAdd(second.get(), "nothing", nullptr, 0), 0);
  EXPECT_EQ(text(second.get()), R"({"v":5,"nothing":null})");
}

// Each call here is refused with -1: a named add to an array, a null key, a null parent, an array
// add to an object, a typed add to an array, and an object added to itself.
TEST(ZvJsonTest, FailedAddsReleaseWhatWasHandedOver) {
  JsonPtr array(zvJsonAllocArray());
  JsonPtr object(zvJsonAlloc());
  // Each value below would leak (and fail the leak check) if a failed add kept it.
  EXPECT_EQ(zvJsonAdd(array.get(), "k", zvJsonAllocString("lost?"), 0), -1);
  EXPECT_EQ(zvJsonAdd(object.get(), nullptr, zvJsonAllocInt(1), 0), -1);
  EXPECT_EQ(zvJsonAdd(nullptr, "k", zvJsonAlloc(), 0), -1);
  EXPECT_EQ(zvJsonArrayAdd(object.get(), zvJsonAllocInt(2)), -1);
  EXPECT_EQ(zvJsonAddInt(array.get(), "k", 3), -1);
  // Refused like the others, and object remains owned only by its JsonPtr afterwards.
  EXPECT_EQ(zvJsonAdd(object.get(), "self", object.get(), 0), -1);

  // With flag 1 the caller's own reference survives the failure.
  JsonPtr kept(zvJsonAllocString("kept"));
  // With flag 1 the refused add leaves the caller's reference valid, and kept still frees the
  // string normally.
  EXPECT_EQ(zvJsonAdd(array.get(), "k", kept.get(), 1), -1);
  EXPECT_STREQ(zvJsonGetString(kept.get()), "kept");
}

// Each case is parsed with the out-parameter form; only strict JSON with nothing after the value
// is accepted.
TEST(ZvJsonTest, FromStringAcceptsJsonOnly) {
  struct Case {
    const char* input;
    bool valid;
  } cases[] = {
      {R"({"a":[1,2,{"b":null}]})", true},
      {"  [1, 2]  \n", true},
      {"12", true},
      {"\"text\"", true},
      {"", false},
      {"{", false},
      {"{} trailing", false},
      {"[1] [2]", false},
      {"{\"a\":}", false},
      {"nul", false},
      // Only RFC 8259's JSON: none of what lenient readers let through.
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[012]", false},
      {"[0e]", false},
      {"[1.]", false},
      {"[-.123]", false},
      {"[NaN]", false},
      {"{'a':0}", false},
      {"[1] // c", false},
      {"[\"a\tb\"]", false},
      {"[True]", false},
      {"{}}", false},
      {"\xEF\xBB\xBF[]", false},
      {"[\"\xE9\"]", false},
      {"[\"\\ud800\"]", false},
      {"[-0, 1E+2, 0.5e-3, \"\\ud834\\udd1e\"]", true},
  };
  for (const Case& c : cases) {
    // out starts as a dummy non-null pointer; the check below expects it to equal the returned
    // tree on success and nullptr on failure.
    json_object* out = reinterpret_cast<json_object*>(1);
    JsonPtr value(zvJsonFromString(c.input, &out));
    EXPECT_EQ(value != nullptr, c.valid) << c.input;
    EXPECT_EQ(out, value.get()) << c.input;
  }
  // A null input string returns nullptr.
  EXPECT_EQ(zvJsonFromString(nullptr), nullptr);
}

// A tree parsed with zvJsonFromStringAsSent writes each member as the text that was sent, minus
// whitespace between tokens: duplicate keys, number spellings and string escapes survive, while
// zvJsonGetString still gives the decoded characters.
TEST(ZvJsonTest, AsSentTreesAndStoredTextsWriteTheTextSent) {
  const std::string sent = R"({"j" : {"a":1, "a":[1.00000000000000001, -0, 1e+2, 123456789012345678901234567890]},
                               "s": "\u00e9", "k\u0000x": 1})";
  JsonPtr tree(zvJsonFromStringAsSent(sent.data(), sent.size()));
  ASSERT_NE(tree, nullptr);
  json_object* member = nullptr;
  ASSERT_TRUE(zvJsonGetByName(tree.get(), "j", &member));
  EXPECT_STREQ(zvJsonToString(member), R"({"a":1,"a":[1.00000000000000001,-0,1e+2,123456789012345678901234567890]})");
  ASSERT_TRUE(zvJsonGetByName(tree.get(), "s", &member));
  EXPECT_STREQ(zvJsonGetString(member), "\xC3\xA9");
  EXPECT_STREQ(zvJsonToString(member), R"("\u00e9")");
  // A name holding a zero byte never reads as the shorter name before it.
  EXPECT_FALSE(zvJsonGetByName(tree.get(), "k", nullptr));
  EXPECT_TRUE(zvJsonGetByName(tree.get(), "k\\u0000x", nullptr));
  // An integer past 64 bits is a double that writes its digits.
  JsonPtr big(zvJsonFromString("[123456789012345678901234567890]"));
  EXPECT_EQ(json_object_get_type(zvJsonArrayGetIdx(big.get(), 0)), json_type_double);
  EXPECT_STREQ(zvJsonToString(big.get()), "[123456789012345678901234567890]");

  // zvJsonAllocJsonText checks the text and keeps it as sent, whitespace stripped, so "1.50" stays
  // as written; invalid JSON such as single-quoted keys gives nullptr.
  const std::string stored = "{ \"x\" : [1.50, \"a b\"] }";
  JsonPtr text(zvJsonAllocJsonText(stored.data(), stored.size()));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(zvJsonToString(text.get()), R"({"x":[1.50,"a b"]})");
  EXPECT_EQ(zvJsonAllocJsonText("{'x':1}", 7), nullptr);
}

// nested(3) gives "[[[]]]": depth opening brackets followed by depth closing ones.
std::string nested(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

// zeros(3) gives "[0,0,0]", 2*count+1 bytes; count 0 still gives "[0]" because the loop starts at
// 1.
std::string zeros(size_t count) {
  std::string text = "[0";
  for (size_t i = 1; i < count; ++i) text += ",0";
  return text + "]";
}

// Checks the depth and value-count bounds and the byte offset reported for each kind of failure.
TEST(ZvJsonTest, ParsesStayWithinDepthAndValueBounds) {
  struct Case {
    std::string what;
    std::string input;
    VOKTJsonParseError error;
    size_t offset;
  } cases[] = {
      {"deepest allowed", nested(VOKT_JSON_MAX_DEPTH), VOKT_JSON_PARSED, 0},
      {"one level deeper", nested(VOKT_JSON_MAX_DEPTH + 1), VOKT_JSON_TOO_DEEP, size_t(VOKT_JSON_MAX_DEPTH)},
      {"4,000 deep", nested(4000), VOKT_JSON_TOO_DEEP, size_t(VOKT_JSON_MAX_DEPTH)},
      {"most values", zeros(VOKT_JSON_MAX_VALUES - 1), VOKT_JSON_PARSED, 0},
      {"too many values", zeros(VOKT_JSON_MAX_VALUES + 1), VOKT_JSON_TOO_LARGE, 0},
      // Commas inside strings are no values.
      {"commas in a string", "[\"" + std::string(VOKT_JSON_MAX_VALUES * 2, ',') + "\"]", VOKT_JSON_PARSED, 0},
      {"syntax fault", "{\n  \"a\": 1,\n  \"b\" 2\n}", VOKT_JSON_SYNTAX, 18},  // at the "2"
  };
  // offset is a zero-based byte position: for the syntax case, "{", newline, two spaces, "\"a\":
  // 1,", newline, two spaces and "\"b\" " take bytes 0 to 17, so the "2" is at 18.
  for (const Case& c : cases) {
    JsonPtr value(zvJsonFromString(c.input.c_str()));
    // The status is read immediately after the parse it describes, before any other parse can
    // replace it.
    const VOKTJsonParseStatus status = zvJsonLastParseStatus();
    EXPECT_EQ(value != nullptr, c.error == VOKT_JSON_PARSED) << c.what;
    EXPECT_EQ(status.error, c.error) << c.what;
    if (c.error != VOKT_JSON_PARSED) {
      EXPECT_EQ(status.offset, c.offset) << c.what;
    }
  }
}

// The process budget lowered for a test (as the environment may lower it),
// so that a sixth of it stays within the values bound.
class LoweredBudget {
 public:
  // exchange installs the lower limit and returns the old one, which the destructor puts back so
  // later tests see the limit unchanged.
  explicit LoweredBudget(size_t limit) : before_(voktProcessBudget().limit.exchange(limit)) {}
  ~LoweredBudget() { voktProcessBudget().limit.store(before_); }

 private:
  size_t before_;
};

// 96 << 20 is 100,663,296 bytes.
constexpr size_t kTestBudget = size_t(96) << 20;

TEST(ZvJsonTest, LargeTreesAliveAtOnceShareTheBudget) {
  LoweredBudget lowered(kTestBudget);
  // Each tree is estimated at about a sixth of the budget: six fit, the
  // seventh waits for one to be freed, by whoever frees it. Trees kept as
  // sent within the budget count the same.
  using Parse = json_object* (*)(const std::string&);
  const Parse parsers[] = {
      [](const std::string& t) { return zvJsonFromString(t.c_str()); },
      [](const std::string& t) { return zvJsonFromStringAsSent(t.data(), t.size(), true); },
  };
  // 100,663,296 / 6 / 100 is 167,772 zeros, a text of 335,545 bytes.
  const std::string large = zeros(kTestBudget / 6 / 100);
  for (Parse parse : parsers) {
    std::vector<JsonPtr> alive;
    // Parses until the first refusal, with at most 12 attempts, and keeps every tree alive.
    for (int i = 0; i < 12; ++i) {
      JsonPtr value(parse(large));
      if (!value) break;
      alive.push_back(std::move(value));
    }
    // Only a range from 4 to 11 is asserted, since the estimate per tree is approximate.
    ASSERT_GE(alive.size(), 4u);
    ASSERT_LT(alive.size(), 12u);
    // The refused parse reports VOKT_JSON_BUSY, not a syntax or size error, so callers can tell
    // "try again later" from bad input.
    EXPECT_EQ(parse(large), nullptr);
    EXPECT_EQ(zvJsonLastParseStatus().error, VOKT_JSON_BUSY);
    // Small documents are never held back.
    JsonPtr small(parse("[1,2,-0]"));
    EXPECT_NE(small, nullptr);
    // Freeing one tree outside its JsonPtr returns its share of the budget, so the next large
    // parse must succeed.
    json_object_put(alive.back().release());
    alive.pop_back();
    JsonPtr again(parse(large));
    EXPECT_NE(again, nullptr);
    // All trees are freed first, so the following parse has the whole budget to itself.
    alive.clear();
    again.reset();
    // A tree alone always fits, however large.
    JsonPtr alone(parse(zeros(VOKT_JSON_MAX_VALUES - 1)));
    EXPECT_NE(alone, nullptr);
  }
  // Out of the budget's way, a tree kept as sent still writes its text.
  const std::string sent = "[1.50, -0, {\"a\":1, \"a\":2}]";
  // Parsed after all the budget tests, it checks that the as-sent form keeps "1.50", "-0" and the
  // duplicate key in its written text.
  JsonPtr kept(zvJsonFromStringAsSent(sent.data(), sent.size(), true));
  EXPECT_EQ(text(kept.get()), R"([1.50,-0,{"a":1,"a":2}])");
}

TEST(ZvJsonTest, LargeTreesShareTheBudgetWithWhatTheApplicationsHold) {
  // Replies and unfinished requests held by the applications (through
  // yx::MemoryBudget) leave a large parse no room: one budget, one count.
  LoweredBudget lowered(kTestBudget);
  const std::string text = zeros(kTestBudget / 6 / 100);
  VOKTBudgetCount& budget = voktProcessBudget();
  // held is 100,663,296 - 12,582,912 = 88,080,384, leaving 12,582,912 bytes, less than the sixth,
  // 16,777,216, that one large tree is estimated at.
  const size_t held = kTestBudget - kTestBudget / 8;
  budget.used.fetch_add(held);
  EXPECT_EQ(zvJsonFromString(text.c_str()), nullptr);
  EXPECT_EQ(zvJsonLastParseStatus().error, VOKT_JSON_BUSY);
  // Exactly what was added is subtracted, because the check further down expects the count back at
  // 0.
  budget.used.fetch_sub(held);
  JsonPtr parsed(zvJsonFromString(text.c_str()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_GT(budget.used.load(), 0u);  // the tree holds its share while it lives
  parsed.reset();
  // Freeing the tree returns its whole share; this assumes nothing else holds budget while the
  // test runs.
  EXPECT_EQ(budget.used.load(), 0u);
}

// 2147483648 is 2^31, one past the largest 32-bit signed value, so the conversion must keep
// seconds in 64 bits; every value is written as UTC text ending in Z.
TEST(ZvJsonTest, TimestampsAcross1970And2038And2100) {
  JsonPtr object(zvJsonAlloc());
  EXPECT_EQ(zvJsonAddTimestamp(object.get(), "epoch", 0), 0);
  EXPECT_EQ(zvJsonAddTimestamp(object.get(), "y2038", 2147483648LL), 0);
  EXPECT_EQ(zvJsonAddTimestamp(object.get(), "y2100", 4102444800LL), 0);
  EXPECT_EQ(text(object.get()), R"({"epoch":"1970-01-01T00:00:00Z","y2038":"2038-01-19T03:14:08Z",)"
                                R"("y2100":"2100-01-01T00:00:00Z"})");
}

TEST(ZvJsonTest, FileDumpAndLoadRoundTrip) {
  TempDir dir;
  std::string path = dir.file("servers.json");
  JsonPtr servers(zvJsonFromString(R"({"Servers":[{"name":"a","port":6597}]})"));
  ASSERT_EQ(zvJsonFileDumpExt(path.c_str(), servers.get()), 0);
  ::chmod(path.c_str(), 0640);

  json_object* out = nullptr;
  JsonPtr loaded(zvJsonFileLoad(path.c_str(), &out));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(out, loaded.get());
  EXPECT_EQ(text(loaded.get()), text(servers.get()));

  // Rewriting keeps the file's permissions and leaves no temporary file.
  zvJsonAddInt(servers.get(), "version", 2);
  ASSERT_EQ(zvJsonFileDumpExt(path.c_str(), servers.get()), 0);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // Exactly one directory entry means the rewrite left no temporary file behind.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  JsonPtr again(zvJsonFileLoad(path.c_str()));
  EXPECT_EQ(text(again.get()), text(servers.get()));
}

TEST(ZvJsonTest, FileErrors) {
  TempDir dir;
  JsonPtr object(zvJsonAlloc());
  // A missing parent directory is reported as ENOENT; null arguments return some non-zero value.
  EXPECT_EQ(zvJsonFileDumpExt(dir.file("no/such/dir.json").c_str(), object.get()), ENOENT);
  EXPECT_NE(zvJsonFileDumpExt(dir.file("x.json").c_str(), nullptr), 0);
  EXPECT_NE(zvJsonFileDumpExt(nullptr, object.get()), 0);

  // The dummy pointer shows that a failed load also sets out to nullptr.
  json_object* out = reinterpret_cast<json_object*>(1);
  EXPECT_EQ(zvJsonFileLoad(dir.file("missing.json").c_str(), &out), nullptr);
  EXPECT_EQ(out, nullptr);
  std::ofstream(dir.file("bad.json")) << "{\"cut\": [1, 2";
  EXPECT_EQ(zvJsonFileLoad(dir.file("bad.json").c_str()), nullptr);
  // A NUL byte is no JSON text: what follows it is not ignored, the file is refused.
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes inside the std::string, and binary mode writes them
  // to the file; a plain literal would stop at the first NUL.
  for (const std::string& content : {"{\"a\":1}\0garbage"s, "{\"a\":1}\0"s, "{\"a\":\"x\0y\"}"s}) {
    std::ofstream(dir.file("nul.json"), std::ios::binary) << content;
    EXPECT_EQ(zvJsonFileLoad(dir.file("nul.json").c_str()), nullptr) << content.size();
  }

  // A dump through a symbolic link replaces the target, not the link.
  std::string target = dir.file("target.json");
  std::string link = dir.file("link.json");
  ASSERT_EQ(zvJsonFileDumpExt(target.c_str(), object.get()), 0);
  // The link is made after the first dump, so the second dump goes through it and the target then
  // holds the new content.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  zvJsonAddInt(object.get(), "n", 1);
  ASSERT_EQ(zvJsonFileDumpExt(link.c_str(), object.get()), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  JsonPtr viaTarget(zvJsonFileLoad(target.c_str()));
  EXPECT_EQ(text(viaTarget.get()), R"({"n":1})");
}

// zvJsonSetError adds success false, errorCode and errorMessage and returns the code;
// zvJsonSetSuccess sets success true and removes both error members, other members stay.
TEST(ZvJsonTest, ReplyMarksLastCallWins) {
  JsonPtr reply(zvJsonAlloc());
  zvJsonAddString(reply.get(), "data", "kept");
  zvJsonSetSuccess(reply.get());
  EXPECT_EQ(zvJsonSetError(-1, "/path/servers.json", reply.get()), -1);
  EXPECT_EQ(text(reply.get()), R"({"data":"kept","success":false,"errorCode":-1,"errorMessage":"/path/servers.json"})");

  zvJsonSetSuccess(reply.get());
  EXPECT_EQ(text(reply.get()), R"({"data":"kept","success":true})");

  // Code 0 is taken as success: success reads true and errorCode reads 0 even though
  // zvJsonSetError was called.
  zvJsonSetError(0, "Success", reply.get());
  int success = 0;
  int32_t code = -5;
  EXPECT_TRUE(zvJsonGetBooleanByName(reply.get(), "success", &success));
  EXPECT_EQ(success, 1);
  EXPECT_TRUE(zvJsonGetIntByName(reply.get(), "errorCode", &code));
  EXPECT_EQ(code, 0);

  // Given the address of a null pointer, zvJsonSetError creates the reply object, which the caller
  // then owns; a null message is written as an empty string.
  json_object* slot = nullptr;  // the slot form makes the reply when it is empty
  EXPECT_EQ(zvJsonSetError(9007, nullptr, &slot), 9007);
  JsonPtr made(slot);
  EXPECT_EQ(text(made.get()), R"({"success":false,"errorCode":9007,"errorMessage":""})");

  // On an array both calls leave the value unchanged.
  JsonPtr notAnObject(zvJsonAllocArray());
  zvJsonSetError(1, "x", notAnObject.get());
  zvJsonSetSuccess(notAnObject.get());
  EXPECT_EQ(text(notAnObject.get()), "[]");
}

}  // namespace

namespace {

TEST(Utf8, AsRfc3629DefinesIt) {
  struct Case {
    std::string bytes;
    bool utf8;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},  // up to U+10FFFF
      {"caf\xe9", false},                                                       // a Latin-1 byte
      {"\xc3", false},                                                          // cut short
      {"\xc3\x28", false},                                                      // no continuation
      {"\xc0\xaf", false},                                                      // overlong
      {"\xe0\x80\xaf", false},                                                  // overlong
      {"\xed\xa0\x80", false},                                                  // a surrogate
      {"\xf4\x90\x80\x80", false},                                              // past U+10FFFF
      {"\xff", false},
  };
  // The size is passed explicitly, so the bytes need not end with a NUL and the empty case is just
  // a size of 0.
  for (const Case& c : cases) EXPECT_EQ(vokt_utf8::isValid(c.bytes.data(), c.bytes.size()), c.utf8) << c.bytes;
}

}  // namespace
