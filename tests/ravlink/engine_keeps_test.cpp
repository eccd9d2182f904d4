// What the engine keeps and what it refuses: servers made only on request,
// databases in use, values whole (NUL bytes, exact decimals, long values,
// JSON), identities and type-changing alterations. Files are checked with
// the sqlite3 shell.
#include "engine_fixture.h"

#include <algorithm>
#include <filesystem>
#include <set>

using namespace enginetest;
namespace fs = std::filesystem;

namespace {

// Collects every path under root, relative to it, so two listings are equal only when nothing was
// added or removed; a root that cannot be opened gives an empty set instead of throwing.
std::set<std::string> listing(const std::string& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    names.insert(it->path().lexically_relative(root).string());
  return names;
}

}  // namespace

TEST_F(EngineTest, ALogonNeverMakesAServerOnlyTheExplicitCreationDoes) {
  auto before = listing(root_);
  // Each case gives the logon arguments and the code the logon must return: the first two name a
  // server that does not exist, the last two name the existing SRV with a wrong password or an
  // unknown user.
  struct Case {
    const char* server;
    const char* user;
    const char* password;
    int code;
  } cases[] = {{"NEWSRV", "ADMIN", "TRUVE", RL_NO_SERVER},
               {"NEWSRV@localhost", "EVIL", "x", RL_NO_SERVER},
               {"SRV", "ADMIN", "nope", RL_WRONG_PASSWORD},
               {"SRV", "EVIL", "x", RL_UNKNOWN_USER}};
  for (const auto& c : cases) {
    RLHANDLE s = rlAllocSession(2);
    EXPECT_EQ(rlLogon(s, c.server, c.user, c.password), c.code) << c.server << " " << c.user;
    // Creating with credentials other than the new administrator's makes nothing either.
    if (c.code == RL_NO_SERVER) EXPECT_EQ(rlCreateSession(s, c.server, "ADMIN", "guess"), RL_WRONG_PASSWORD);
    rlFreeSession(s);
  }
  // Equal listings show that neither the refused logons nor the refused creations left a directory
  // or file behind.
  EXPECT_EQ(listing(root_), before);
  // An unset data root is not made by a logon.
  setenv("RAVLINK_DATA", (root_ + "/not/there").c_str(), 1);
  // The wrapper class fails here with the same code that rlLogon returns, and the missing root
  // stays missing.
  EXPECT_EQ(codeOf([] { ZVSession(2).Logon("SRV", "ADMIN", "TRUVE"); }), RL_NO_SERVER);
  EXPECT_FALSE(fs::exists(root_ + "/not"));
  // Restores the fixture's root so the rest of the test finds SRV again.
  setenv("RAVLINK_DATA", root_.c_str(), 1);

  RLHANDLE s = rlAllocSession(2);
  // Only creation with the administrator password TRUVE makes NEWSRV, and the logon after it then
  // succeeds.
  EXPECT_EQ(rlCreateSession(s, "NEWSRV", "ADMIN", "TRUVE"), 0);
  EXPECT_EQ(rlLogon(s, "NEWSRV", "ADMIN", "TRUVE"), 0);
  rlFreeSession(s);
  EXPECT_EQ(rlCreateServer("SRV"), 0);  // there already: nothing changes
  // A name with a space is refused, and a server part naming another host is reported unreachable
  // rather than created, while a localhost part is accepted as local.
  EXPECT_EQ(rlCreateServer("bad name"), RL_BAD_NAME);
  EXPECT_EQ(rlCreateServer("X@elsewhere.example"), RL_SERVER_UNREACHABLE);
  // The new server's file sits in its own directory under the data root.
  EXPECT_TRUE(fs::exists(root_ + "/NEWSRV/rl_server.db"));
}

TEST_F(EngineTest, ADatabaseInUseIsNeitherDeletedNorDropped) {
  Connected user = connect("shop");
  createItems(user.database.get());
  ZVSession admin(2);
  admin.Logon("SRV", "ADMIN", "TRUVE");
  // While user is connected, both removing the file and dropping it from the list fail with
  // RL_IN_USE, and the database stays listed.
  EXPECT_EQ(codeOf([&] { admin.DeleteDatabase("shop"); }), RL_IN_USE);
  EXPECT_EQ(codeOf([&] { admin.DropDatabase("shop"); }), RL_IN_USE);
  EXPECT_TRUE(admin.FindDatabase("shop"));
  {
    ZVTable t(user.database.get());
    t.Open("items", 0);
    ZVRecord r(&t);
    insertItem(r, "kept", 1);  // acknowledged into the file that is still there
  }
  // shell runs the sqlite3 shell on the file, so the row written after the refusals shows the open
  // connection still writes into the same file.
  EXPECT_EQ(shell(dbFile("shop"), "select name from items"), "kept");
  // Disconnecting first is what lets the delete go ahead.
  user.database->Disconnect();
  admin.DeleteDatabase("shop");
  EXPECT_FALSE(fs::exists(dbFile("shop")));
  // The next connection finds no database rather than an empty new file.
  EXPECT_EQ(codeOf([&] { user.database->Connect("shop"); }), RL_NOT_FOUND);
  // The failed Connect did not create a file as a side effect.
  EXPECT_FALSE(fs::exists(dbFile("shop")));
}

TEST_F(EngineTest, CreatingADatabaseNeverBringsBackAnOldOne) {
  Connected c = connect("old");
  createItems(c.database.get());
  c.database->Disconnect();
  c.session->DropDatabase("old");  // the file stays, with its table
  // CreateDatabase refuses because the dropped database's file is still on disk, and the refusal
  // does not list it again.
  EXPECT_EQ(codeOf([&] { c.session->CreateDatabase("old", ""); }), RL_DATABASE_EXISTS);
  EXPECT_FALSE(c.session->FindDatabase("old"));
  c.session->AddDatabase("old", "");  // adding it is how it comes back
  // After AddDatabase lists the existing file again, its old table is visible.
  c.database->Connect("old");
  EXPECT_TRUE(c.database->FindTable("items"));
  c.database->Disconnect();
  // Deleting removes the file, so the following create starts empty, and sqlite_master confirms
  // that no items table is in the new file.
  c.session->DeleteDatabase("old");
  c.session->CreateDatabase("old", "");
  c.database->Connect("old");
  EXPECT_FALSE(c.database->FindTable("items"));
  EXPECT_EQ(shell(dbFile("old"), "select count(*) from sqlite_master where name = 'items'"), "0");
}

TEST_F(EngineTest, OpeningADatabaseWaitsForNoWriter) {
  Connected writer = connect();
  createItems(writer.database.get());
  ZVTable t(writer.database.get());
  t.Open("items", 0);
  ZVRecord r(&t);
  // With autocommit off, the insert stays in an open transaction until Commit.
  writer.session->SetAutoCommit(0);
  insertItem(r, "pending", 1);                  // an uncommitted write holds the file's write lock
  Connected reader = connect("testdb", false);  // a writing open would wait for the commit, then fail with 4211
  ZVTable other(reader.database.get());
  other.Open("items", 0);
  // The reader sees only committed rows, none while the insert is pending and one after Commit,
  // without blocking on the writer's lock.
  EXPECT_EQ(ZVRecord(&other).GetRecordCount(), 0);
  writer.session->Commit();
  EXPECT_EQ(ZVRecord(&other).GetRecordCount(), 1);
}

TEST_F(EngineTest, AFailedWalkStepLeavesItsCodeForGetError) {
  Connected c = connect();
  // path is 16 bytes, too short for the database's full path, while roomy has the engine's full
  // path buffer size.
  char name[RL_NAME_BUFFER_SIZE], path[16], roomy[RL_PATH_BUFFER_SIZE];
  RLHANDLE s = c.session->GetHandle();
  // A buffer that is too short fails the walk step with RL_VALUE_TOO_LONG, and rlGetError on the
  // same session handle still returns that code afterwards.
  EXPECT_EQ(rlFirstDatabase(s, name, sizeof name, path, sizeof path), RL_VALUE_TOO_LONG);
  EXPECT_EQ(rlGetError(s), RL_VALUE_TOO_LONG);
  ASSERT_EQ(rlFirstDatabase(s, name, sizeof name, roomy, sizeof roomy), 0);
  // The path reported is the canonical form of the database file's path.
  EXPECT_EQ(std::string(roomy), fs::weakly_canonical(dbFile()).string());
  createItems(c.database.get());
  RLHANDLE d = c.database->GetHandle();
  // The table walk on the database handle behaves the same way when its buffer is too short.
  EXPECT_EQ(rlFirstTable(d, name, sizeof name, path, sizeof path), RL_VALUE_TOO_LONG);
  EXPECT_EQ(rlGetError(d), RL_VALUE_TOO_LONG);
}

// Fixture whose tests each start with a connection to the default database, held in c_.
class ValuesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    c_ = connect();
  }
  Connected c_;
};

TEST_F(ValuesTest, TextsAreKeptWholeOrRefusedNeverCutAtANul) {
  ZVTable t(c_.database.get());
  // txt gets type 162 with binary flag 4, the same setup the other tests mark as VARCHAR.
  rlSetFieldBinaryFlag(t.AddField("txt", 162, 22)->GetHandle(), 4);
  t.AddField("bin", 170, 0);
  t.AddField("js", 259, 0);
  t.Create("nul", 2);
  t.Open("nul", 0);
  ZVRecord r(&t);
  // The (pointer, size) constructor keeps all 7 bytes; built from the literal alone, the string
  // would stop at the NUL.
  const std::string withNul("abc\0def", 7);
  r.Clear();
  // Each refused setter leaves the field null rather than holding the "abc" before the NUL.
  EXPECT_EQ(codeOf([&] { r.SetFieldAsText("txt", withNul.data(), withNul.size()); }), RL_BAD_VALUE);
  EXPECT_TRUE(r.IsFieldNull("txt"));
  // Field index 2 is js, where JSON text with an embedded NUL is refused in the same way.
  EXPECT_EQ(codeOf([&] { r.SetFieldAsJSON(2, ZVJsonString(std::string("\"a\0b\"", 5))); }), RL_BAD_VALUE);
  // The C entry point takes field index 0 (txt) and an explicit length; it returns the code
  // instead of throwing, and rlGetError on the record handle repeats it.
  EXPECT_EQ(rlSetFieldAsTextLength(r.GetHandle(), 0, withNul.data(), int64_t(withNul.size())), RL_BAD_VALUE);
  EXPECT_EQ(rlGetError(r.GetHandle()), RL_BAD_VALUE);
  // Bytes set into a text field are its text: a NUL among them is refused too.
  EXPECT_EQ(codeOf([&] { r.SetFieldAsBlob("txt", withNul.data(), withNul.size()); }), RL_BAD_VALUE);
  EXPECT_EQ(codeOf([&] { r.SetFieldAsChar("txt", '\0'); }), RL_BAD_VALUE);
  EXPECT_TRUE(r.IsFieldNull("txt"));
  // In bin the same seven bytes are kept whole, NUL included, as the hex 61626300646566 shows.
  r.SetFieldAsText("bin", withNul.data(), withNul.size());
  r.SetFieldAsText("txt", "abc", 3);
  r.Write();
  // js was never set, so it is stored as null.
  EXPECT_EQ(shell(dbFile(), "select txt, hex(bin), js is null from nul"), "abc|61626300646566|1");
}

// A row's fields set in one call are converted and checked as each one's
// own setter would; a refused value says which it was.
TEST_F(ValuesTest, FieldsSetInOneCallAreCheckedAsTheirOwnSettersCheckThem) {
  ZVTable t(c_.database.get());
  t.AddField("small", 33, 2);  // SMALLINT
  t.AddField("real", 103, 8);
  rlSetFieldBinaryFlag(t.AddField("txt", 162, 7)->GetHandle(), 4);  // VARCHAR(5)
  t.AddField("bin", 170, 0);
  t.AddField("at", 257, 8);
  t.Create("row", 2);
  t.Open("row", 0);
  ZVRecord r(&t);
  ZVDateTime at;
  // Pack takes year, month, day, hour, minute, second and milliseconds; the stored 2024-02-29
  // 12:30:15.250 shows that the leap day and the milliseconds both survive.
  at.Pack(2024, 2, 29, 12, 30, 15, 250);
  const char bytes[] = {0, 1};
  // Builds the five values in table order, and only small and txt vary between calls; v[0] sets no
  // kind, so it relies on ZVFieldValue's default.
  auto row = [&](int64_t small, const char* text) {
    std::vector<ZVFieldValue> v(5);
    v[0].name = "small", v[0].integer = small;
    v[1].name = "real", v[1].kind = ZVFieldValue::Kind::Float, v[1].real = 2.5;
    v[2].name = "txt", v[2].kind = ZVFieldValue::Kind::Text, v[2].bytes = text, v[2].size = strlen(text);
    v[3].name = "bin", v[3].kind = ZVFieldValue::Kind::Blob, v[3].bytes = bytes, v[3].size = sizeof bytes;
    v[4].name = "at", v[4].kind = ZVFieldValue::Kind::DateTime, v[4].dateTime = at;
    return v;
  };
  r.Clear();
  // All five fields are set by one call and written as one row.
  r.SetFields(row(-7, "abc").data(), 5);
  r.Write();
  EXPECT_EQ(shell(dbFile(), "select small, real, txt, hex(bin), at from row"), "-7|2.5|abc|0001|2024-02-29 12:30:15.250");
  struct Case {
    int64_t small;
    const char* text;
    size_t refused;
    int code;
  } cases[] = {{40000, "abc", 0, RL_BAD_VALUE}, {1, "abcdef", 2, RL_VALUE_TOO_LONG}};
  for (const Case& c : cases) {
    std::vector<ZVFieldValue> v = row(c.small, c.text);
    r.Clear();
    // 99 is a sentinel, so the check shows that SetFields really wrote the refused index.
    size_t refused = 99;
    EXPECT_EQ(codeOf([&] { r.SetFields(v.data(), v.size(), &refused); }), c.code);
    EXPECT_EQ(refused, c.refused);
    // Those before it are set, it and those after it are not.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(r.IsFieldNull(v[i].name), i >= c.refused) << v[i].name;
  }
}

TEST_F(ValuesTest, DecimalsKeepEveryDigitAtTheirDeclaredPrecisionAndScale) {
  ZVTable t(c_.database.get());
  // With precision 20 and scale 2, number holds at most 18 digits before the point.
  ZVField* number = t.AddField("number", 105, 20);
  rlSetFieldPrecision(number->GetHandle(), 20);
  number->SetScale(2);
  ZVField* money = t.AddField("money", 105, 20);  // MONEY(20): no scale declared
  rlSetFieldPrecision(money->GetHandle(), 20);
  rlSetFieldBinaryFlag(money->GetHandle(), 7);
  // small is type 143 with scale 4 and reads back at exactly four places: 12.34 becomes 12.3400,
  // and 1.23455 rounds to 1.2346.
  t.AddField("small", 143, 8)->SetScale(4);
  t.Create("amounts", 2);
  t.Open("amounts", 0);
  ZVRecord r(&t);
  struct Case {
    const char *number, *money, *small;           // written
    const char *numberOut, *moneyOut, *smallOut;  // read back, and shown by sqlite3 for number and money
  } cases[] = {
      {"1234567890123456.78", "123456789012345678.91", "12.34", "1234567890123456.78", "123456789012345678.91",
       "12.3400"},
      {"-999999999999999999.99", "-99999999999999999999", "-0.0001", "-999999999999999999.99", "-99999999999999999999",
       "-0.0001"},
      {"0.01", "7.89", "922337203685477.5807", "0.01", "7.89", "922337203685477.5807"},
      {"12", "0", "1.23455", "12.00", "0", "1.2346"},
  };
  int64_t row = 0;
  for (const auto& c : cases) {
    r.Clear();
    r.SetFieldAsString("number", c.number);
    r.SetFieldAsString("money", c.money);
    r.SetFieldAsString("small", c.small);
    r.Write();
    // Rows are written in order, so case n has rowid n; FindRowid positions on that row so the
    // values can be read back through the engine.
    ASSERT_EQ(r.FindRowid(++row, RL_FIND_EQ), 1);
    EXPECT_EQ(r.GetFieldAsString("number"), c.numberOut);
    EXPECT_EQ(r.GetFieldAsString("money"), c.moneyOut);
    EXPECT_EQ(r.GetFieldAsString("small"), c.smallOut);
    // The file is checked only for number and money; small is compared only through the engine.
    std::string stored =
        shell(dbFile(), "select number || '|' || money from amounts where rowid = " + std::to_string(row));
    std::string numberShown = c.numberOut;
    // "12" reads back padded to scale 2 as "12.00", but sqlite3 shows the stored integer 12.
    if (std::string(c.number) == "12") numberShown = "12";  // a whole number is stored as the integer
    EXPECT_EQ(stored, numberShown + "|" + c.moneyOut);
  }
  // A value with more digits than the precision is refused, not rounded into another.
  r.Clear();
  // Precision 20 minus scale 2 leaves 18 digits before the point, and 1234567890123456789 has 19,
  // so the value is refused.
  EXPECT_EQ(codeOf([&] { r.SetFieldAsString("number", "1234567890123456789.5"); }), RL_BAD_VALUE);
  EXPECT_EQ(codeOf([&] { r.SetFieldAsString("money", "12x"); }), RL_BAD_VALUE);
  // The refused value leaves number null.
  EXPECT_TRUE(r.IsFieldNull("number"));
  // Numbers set as numbers take the same way.
  r.SetFieldAsFloat("money", 12.34);
  // The double 12.34 reads back as the two places it was given, not as a long binary expansion.
  EXPECT_EQ(r.GetFieldAsString("money"), "12.34");
  r.SetFieldAsBigint("number", INT64_C(-123456789012345678));
  // The 18-digit bigint exactly fills the 18 digits before the point and gets the two places of
  // scale appended.
  EXPECT_EQ(r.GetFieldAsString("number"), "-123456789012345678.00");
}

TEST_F(ValuesTest, DeclaredLengthsBoundTheContentAndLongTypesTakeLongValues) {
  ZVTable t(c_.database.get());
  rlSetFieldBinaryFlag(t.AddField("v20", 162, 22)->GetHandle(), 4);  // VARCHAR(20): stored length 22
  rlSetFieldBinaryFlag(t.AddField("lvc", 170, 4)->GetHandle(), 4);   // LVARCHAR without length
  t.AddField("lvb", 170, 4);                                         // LVARBINARY without length
  t.AddField("js", 259, 0);
  t.Create("longs", 2);
  t.Open("longs", 0);
  ZVRecord r(&t);
  r.Clear();
  // 21 characters exceed VARCHAR(20), while the 20 on the next line fit even though the declared
  // stored length is 22.
  EXPECT_EQ(codeOf([&] { r.SetFieldAsString("v20", std::string(21, 'x').c_str()); }), RL_VALUE_TOO_LONG);
  r.SetFieldAsString("v20", std::string(20, 'x').c_str());
  // 3 << 20 is 3145728 bytes, far beyond any declared length here, and the long types take all of
  // it.
  std::string big(3 << 20, 'a');
  r.SetFieldAsString("lvc", big.c_str());
  r.SetFieldAsBlob("lvb", big.data(), big.size());
  std::string json = "{\"k\":\"" + big + "\"}";
  r.SetFieldAsString("js", json.c_str());
  r.Write();
  EXPECT_EQ(shell(dbFile(), "select length(v20), length(lvc), length(lvb), length(js) from longs"),
            "20|3145728|3145728|" + std::to_string(json.size()));
  ASSERT_EQ(r.First(), 1);
  int64_t size = 0;
  // Field index 3 is js; the size reported includes room for a terminating NUL, so it is one more
  // than the JSON text's length.
  ASSERT_EQ(rlGetFieldAsTextSize(r.GetHandle(), 3, &size), 0);
  EXPECT_EQ(size, int64_t(json.size()) + 1);
  std::vector<char> buffer(size_t(size), '\0');
  // A buffer of exactly the reported size holds the whole value.
  ASSERT_EQ(rlGetFieldAsText(r.GetHandle(), 3, buffer.data(), int(buffer.size())), 0);
  EXPECT_EQ(std::string(buffer.data()), json);
}

TEST_F(ValuesTest, JsonFieldsHoldJsonOnlyAndForeignTextReadsBack) {
  ZVTable t(c_.database.get());
  t.AddField("js", 259, 0);
  t.Create("docs", 2);
  t.Open("docs", 0);
  ZVRecord r(&t);
  r.Clear();
  // What no entry point reads as JSON: blank texts, a lone surrogate, nesting
  // past the system's 32 levels.
  const std::string deepest = std::string(32, '[') + std::string(32, ']');
  const std::string tooDeep = "[" + deepest + "]";
  for (const std::string& bad :
       std::vector<std::string>{"not json", "{\"a\":", "{'a':1}", "[1,]", "", " ", "[\"\\uD800\"]", tooDeep})
    EXPECT_EQ(codeOf([&] { r.SetFieldAsString("js", bad.c_str()); }), RL_BAD_VALUE) << bad;
  // JSON past the nesting is said to be so, named by a short excerpt cut on a character.
  for (const std::string& deep : {tooDeep, std::string(1000, '[') + std::string(1000, ']')}) {
    // For both the 33-level text and the 1000-level one, the message names the nesting rather than
    // calling the text not JSON, and stays under 200 characters.
    try {
      r.SetFieldAsString("js", deep.c_str());
      // Getting here means the setter took a value it should have refused.
      ADD_FAILURE() << "taken";
    } catch (const ZVException& e) {
      const std::string message = e.GetErrorMsg();
      EXPECT_NE(message.find("is nested deeper than 32 levels"), std::string::npos) << message;
      EXPECT_EQ(message.find("not JSON"), std::string::npos) << message;
      EXPECT_LT(message.size(), 200u) << message;
    }
  }
  try {
    // 39 ASCII bytes followed by a two-byte UTF-8 character: the excerpt in the message stops
    // after the 39 x's instead of splitting the character.
    r.SetFieldAsString("js", (std::string(39, 'x') + "\xc3\xa9 more").c_str());
    ADD_FAILURE() << "taken";
  } catch (const ZVException& e) {
    EXPECT_NE(std::string(e.GetErrorMsg()).find("Text [" + std::string(39, 'x') + "...] is not JSON"),
              std::string::npos)
        << e.GetErrorMsg();
  }
  for (const std::string& good :
       std::vector<std::string>{"{\"a\":[1,2,{\"b\":null}]}", "3.5", "\"text\"", "[]", "[1E400]", deepest}) {
    r.Clear();
    r.SetFieldAsString("js", good.c_str());
    r.Write();
  }
  // sqlite's json_valid confirms that all six stored values are JSON.
  EXPECT_EQ(shell(dbFile(), "select count(*) from docs where json_valid(js)"), "6");
  // A row inserted through the sqlite3 shell never passes the engine's JSON check.
  shell(dbFile(), "insert into docs(js) values('written elsewhere')");
  int read = 0;
  std::string last;
  // read is incremented with each Next, so it counts every row the loop visited, including the
  // last.
  for (int found = r.First(); found; found = r.Next(), ++read) last = r.GetFieldAsString("js");
  // That makes six rows from the engine and one from outside, and the foreign text still reads
  // back unchanged.
  EXPECT_EQ(read, 7);
  EXPECT_EQ(last, "written elsewhere");
}

TEST_F(ValuesTest, IdentitiesTakeTheirSeedAndIncrementAndSurviveAlterations) {
  ZVTable t(c_.database.get());
  t.AddField("id", 231, 8);
  t.AddField("name", 144, 10);
  // Seed 1000 and increment 10, so a, b and c below get ids 1000, 1010 and 1020.
  ASSERT_EQ(rlSetIdentityField(t.GetHandle(), "id", 1000, 10), 0);
  EXPECT_EQ(rlSetIdentityField(t.GetHandle(), "id", 1, 0), RL_BAD_ARGUMENT);  // ids only grow
  t.Create("seeded", 2);
  t.Open("seeded", 1);
  ZVRecord r(&t);
  for (const char* name : {"a", "b", "c"}) {
    r.Clear();
    r.SetFieldAsString("name", name);
    r.Write();
  }
  r.Delete();  // the last: its id is not given again
  // An alteration that hands the identity back as reported keeps it.
  ASSERT_EQ(rlSetIdentityField(t.GetHandle(), rlGetIdentityFieldName(t.GetHandle()), 1000, 10), 0);
  t.AddField("extra", 51, 4);
  // The alteration keeps the identity, so d gets 1030: the deleted 1020 is not reused, and the
  // sequence carries on across Alter.
  t.Alter(0);
  EXPECT_STREQ(rlGetIdentityFieldName(t.GetHandle()), "id");
  r.Clear();
  r.SetFieldAsString("name", "d");
  r.Write();
  EXPECT_EQ(shell(dbFile(), "select group_concat(id) from (select id from seeded order by id)"), "1000,1010,1030");
  // A non-identity field such as name is refused with RL_BAD_ARGUMENT.
  EXPECT_EQ(rlSetIdentityField(t.GetHandle(), "name", 1, 1), RL_BAD_ARGUMENT);
}

TEST_F(ValuesTest, ATypeChangeConvertsEveryValueOrChangesNothing) {
  ZVTable t(c_.database.get());
  t.AddField("code", 144, 8);
  t.AddField("amount", 103, 8);
  t.Create("conv", 2);
  t.Open("conv", 1);
  ZVRecord r(&t);
  r.Clear();
  r.SetFieldAsString("code", "42");
  r.SetFieldAsFloat("amount", 100.5);
  r.Write();
  // DOUBLE 100.5 to an integer or a bit would lose it: refused, nothing changes.
  struct Change {
    const char* field;
    int type, length;
  } refused[] = {{"amount", 51, 4}, {"amount", 8, 1}, {"code", 144, 1}};
  for (const auto& c : refused) {
    t.GetField(c.field)->SetType(c.type, c.length);
    EXPECT_EQ(codeOf([&] { t.Alter(0); }), RL_BAD_VALUE) << c.field << " " << c.type;
    // Closing and reopening after each refused Alter makes the next change start from the stored
    // definition rather than the refused one.
    t.Close();
    t.Open("conv", 1);
  }
  // The file still holds the text '42' and 100.5 after all three refusals.
  EXPECT_EQ(shell(dbFile(), "select typeof(code), code, amount from conv"), "text|42|100.5");
  // The type in memory also went back to 144 on reopen.
  EXPECT_EQ(t.GetField("code")->GetType(), 144);
  t.GetField("code")->SetType(51, 4);
  // Changing code to type 51 succeeds because "42" converts, and sqlite3 then shows it stored as
  // an integer.
  t.Alter(0);
  EXPECT_EQ(shell(dbFile(), "select typeof(code), code from conv"), "integer|42");
  r.Clear();
  // From now on the field takes only what its new type accepts.
  EXPECT_EQ(codeOf([&] { r.SetFieldAsString("code", "a"); }), RL_BAD_VALUE);
}
