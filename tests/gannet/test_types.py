"""The engine's type names through every application that reads and writes
table definitions, on one running heron: the REST application
(http.client), the JSON-RPC application (the wren tests' WebSocket client)
and the table browser (its POSTed commands). A definition one path reads,
written back, makes the same definition; a change of type that would lose
values is refused on every path; a decimal of scale 0 holds whole numbers.
The sqlite3 shell confirms what the files hold."""
import importlib.util
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../common"))
from peers import RunningHeron, b64, run_with_server  # noqa: E402

# The REST and JSON-RPC clients of the schema tests, which drive both applications of one heron too.
_spec = importlib.util.spec_from_file_location("schema", os.path.join(HERE, "test_schema.py"))
schema = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(schema)
rest, wrentest = schema.rest, schema.wrentest

call = rest.call
BROWSER_ADMIN = {"userName": b64("ADMIN"), "userPassword": b64("TRUVE")}


class Server(RunningHeron):
    def __init__(self):
        super().__init__("types-", ["quarn;gannet", "avocet;avocet"], ["wren;wren"],
                         app_files={"config/avocet.cfg": "CONN_POOL_SIZE 4\nINACTIVE_TIMEOUT 300\n"})

    stop = RunningHeron.finish


SERVER = None


class Paths(unittest.TestCase):
    """A client of each path, and a table made by REST in a database of the test's."""

    db = None

    @classmethod
    def setUpClass(cls):
        rest.create_db(cls.db)
        cls.ws = wrentest.WsClient(SERVER.port)
        cls.token = cls.ws.call("login", wrentest.ADMIN)["result"]["authToken"]
        reply = SERVER.command("avocet", "zvIsamExConnect", {"serverInfo": BROWSER_ADMIN}, timeout=60)
        assert reply.get("success"), reply
        cls.browser_token = reply["result"]["token"]

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()

    def make(self, table, fields, rows=()):
        status, _, body, _ = call("POST", "/api/v1/table/%s/%s" % (self.db, table), {"fields": fields})
        self.assertEqual(status, 200, body)
        if rows:
            rest.insert(self.db, table, list(rows))

    def definition(self, table):
        status, _, body, _ = call("GET", "/api/v1/table/%s/%s" % (self.db, table))
        self.assertEqual(status, 200, body)
        return body

    def stored(self, table):
        return SERVER.sql(self.db, "SELECT group_concat(name||':'||type||':'||length||':'||scale||':'||binary_flag, ' ')"
                                   " FROM (SELECT * FROM rl_fields WHERE tbl = '%s' ORDER BY pos)" % table)

    def rpc(self, method, table, **params):
        return self.ws.call(method, dict({"authToken": self.token, "databaseName": self.db, "tableName": table},
                                         **params))["result"]

    def browser(self, command, body):
        return SERVER.command("avocet", command, body, self.browser_token, timeout=60)

    def browser_fields(self, table):
        reply = self.browser("zvIsamExGetFields", {"database": self.db, "name": table})
        self.assertTrue(reply.get("success"), reply)
        return reply["fields"]

    def browser_alter(self, table, fields):
        """zvIsamExUpdateTable, waited for: the progress it ends with (100, or the negated code)."""
        reply = self.browser("zvIsamExUpdateTable", {"database": self.db, "tableInfo": {
            "properties": {"name": table}, "fields": fields}})
        self.assertTrue(reply.get("success"), reply)
        progress = {}

        def ended():
            reply = self.browser("zvIsamExCheckRebuildProgress", {})
            progress["value"] = reply["result"]["progress"]
            busy = self.browser("zvIsamExRefreshConnection", {})
            return busy.get("success") and (progress["value"] == 100 or progress["value"] < 0)

        from peers import wait_for
        self.assertTrue(wait_for(ended, 60), progress)
        return progress["value"]


class TimePrecisionTest(Paths):
    """A change of a time's type that would drop its milliseconds is refused."""

    db = "tpdb"

    def setUp(self):
        self.table = "tp" + self._testMethodName[5]
        self.make(self.table, [{"name": "ts", "type": "TIMESTAMP"}, {"name": "t", "type": "TIME"}],
                  [{"ts": "2024-01-02 03:04:05.678", "t": "03:04:05.678"}])
        self.kept = SERVER.sql(self.db, "SELECT ts||' '||t FROM " + self.table)
        self.assertEqual(self.kept, "2024-01-02 03:04:05.678 03:04:05.678")

    def test_1_json_rpc_takes_the_names_rest_reads(self):
        names = {f["name"]: f["type"] for f in self.definition(self.table)["fields"]}
        for name in ("ts", "t"):
            with self.subTest(field=name):
                result = self.rpc("alterTable", self.table, fields=[{"name": name, "type": names[name]}])
                self.assertEqual(result["errorCode"], 0, result)
                self.assertEqual(SERVER.sql(self.db, "SELECT ts||' '||t FROM " + self.table), self.kept)
        self.assertEqual(self.definition(self.table)["fields"],
                         [{"name": "ts", "type": "TIMESTAMP"}, {"name": "t", "type": "TIME"}])

    def test_2_whole_second_types_are_refused_milliseconds(self):
        stored = self.stored(self.table)
        for name, whole in (("ts", "ZV_TIMES"), ("t", "ZV_TIME")):
            with self.subTest(field=name):
                fields = self.browser_fields(self.table)
                definition = next(dict(f, oldName=f["name"], type=whole) for f in fields if f["name"] == name)
                progress = self.browser_alter(self.table, {"updatedFields": [definition]})
                self.assertEqual(SERVER.sql(self.db, "SELECT ts||' '||t FROM " + self.table), self.kept)
                self.assertEqual(progress, -4206)
                self.assertEqual(self.stored(self.table), stored)


    def test_3_a_time_is_no_date(self):
        # A time of day read as a date would be a day of another year: the
        # change is refused on both paths, every row kept.
        stored = self.stored(self.table)
        result = self.rpc("alterTable", self.table, fields=[{"name": "t", "type": "DATE", "length": 4}])
        self.assertEqual(result["errorCode"], 4206, result)
        fields = self.browser_fields(self.table)
        definition = next(dict(f, oldName="t", type="ZV_DATE") for f in fields if f["name"] == "t")
        self.assertEqual(self.browser_alter(self.table, {"updatedFields": [definition]}), -4206)
        self.assertEqual(SERVER.sql(self.db, "SELECT ts||' '||t FROM " + self.table), self.kept)
        self.assertEqual(self.stored(self.table), stored)

class TimeTextIsNoDateTest(Paths):
    """A time of day written as text is no date: ':' never joins a date's parts."""

    db = "ttdb"

    def test_a_time_text_is_refused_as_a_date_on_every_path(self):
        self.make("tt", [{"name": "d", "type": "DATE"}, {"name": "ts", "type": "TIMESTAMP"}])
        for field in ("d", "ts"):
            for text in ("03:04:05", "03:04:05.000", "03/04/05 pm"):
                with self.subTest(field=field, text=text):
                    reply = call("POST", "/api/v1/record/%s/tt" % self.db, {field: text})
                    self.assertEqual((reply[0], reply[2].get("_errorCode")), (400, 14013), reply[2])
        self.assertEqual(SERVER.sql(self.db, "SELECT count(*) FROM tt"), "0")
        # A text field holding a time, changed into a date, keeps it as it was.
        self.make("vt", [{"name": "v", "type": "VARCHAR", "length": 20}], [{"v": "03:04:05"}])
        stored = self.stored("vt")
        result = self.rpc("alterTable", "vt", fields=[{"name": "v", "type": "DATE", "length": 4}])
        self.assertEqual(result["errorCode"], 4206, result)
        definition = next(dict(f, oldName="v", type="ZV_DATE") for f in self.browser_fields("vt") if f["name"] == "v")
        self.assertEqual(self.browser_alter("vt", {"updatedFields": [definition]}), -4206)
        self.assertEqual(SERVER.sql(self.db, "SELECT v FROM vt"), "03:04:05")
        self.assertEqual(self.stored("vt"), stored)
        # A date's own forms keep being taken.
        for text, kept in (("2024-01-04", "2024-01-04"), ("12/31/2024", "2024-12-31"), ("12.31.24", "2024-12-31")):
            with self.subTest(text=text):
                reply = call("POST", "/api/v1/record/%s/tt" % self.db, {"d": text})
                self.assertEqual(reply[0], 200, reply[2])
                self.assertEqual(SERVER.sql(self.db, "SELECT d FROM tt WHERE rowid = %d" % reply[2]["_id"]), kept)


class RoundTripTest(Paths):
    """What a path reads of a definition, written back, makes the same one."""

    db = "rtdb"
    FIELDS = [{"name": "v", "type": "VARCHAR", "length": 20}, {"name": "lv", "type": "LVARCHAR"},
              {"name": "c", "type": "CLOB"}, {"name": "vb", "type": "VARBINARY", "length": 4},
              {"name": "n0", "type": "NUMBER", "precision": 5, "scale": 0},
              {"name": "n", "type": "NUMBER", "precision": 8},
              {"name": "m2", "type": "MONEY", "precision": 10, "scale": 2},
              {"name": "m", "type": "MONEY", "precision": 12}]

    def test_browser_field_list_sent_back_renamed(self):
        self.make("b", self.FIELDS, [{"v": "text", "lv": "long", "c": "636c6f62", "n0": 12, "n": 1.25, "m2": 1.5}])
        before = self.definition("b")
        stored = self.stored("b")
        fields = self.browser_fields("b")
        self.assertEqual([(f["name"], f["binFlag"]) for f in fields],
                         [("v", "ZVDB_BINARY_VARCHAR"), ("lv", "ZVDB_BINARY_VARCHAR"), ("c", "ZVDB_BINARY_CLOB"),
                          ("vb", ""), ("n0", ""), ("n", ""), ("m2", ""), ("m", "")])
        self.assertEqual([(f["name"], f.get("scale", "-")) for f in fields if f["type"] == "ZV_NUMBER"],
                         [("n0", 0), ("n", None)])
        updated = [dict(f, oldName=f["name"], name=f["name"] + "x") for f in fields]
        self.assertEqual(self.browser_alter("b", {"updatedFields": updated}), 100)
        self.assertEqual(self.stored("b"), " ".join(
            part.replace(":", "x:", 1) for part in stored.split(" ")))
        self.assertEqual(self.definition("b")["fields"],
                         [dict(f, name=f["name"] + "x") for f in before["fields"]])
        self.assertEqual(SERVER.sql(self.db, "SELECT typeof(vx)||typeof(lvx)||' '||vx||lvx FROM b"), "texttext textlong")

    def test_json_rpc_names_written_back_keep_each_field(self):
        self.make("j", [{"name": "k", "type": "INTEGER"}, {"name": "v", "type": "VARCHAR", "length": 20},
                        {"name": "lv", "type": "LVARCHAR"}, {"name": "vb", "type": "VARBINARY", "length": 4},
                        {"name": "lb", "type": "LVARBINARY"}], [{"k": 1, "v": "text", "lv": "long"}])
        self.rpc("createIndex", "j", indexName="byk", fields=[{"name": "k"}])
        stored = self.stored("j")
        result = self.rpc("getRecordsStartingAtKey", "j", maxRecords=-1, indexFilter={
            "index": "byk", "operator": ">=", "indexFields": [{"fieldName": "k", "value": 0}]})
        self.assertEqual(result["errorCode"], 0, result)
        types = dict(zip(result["fieldNames"], result["fieldTypes"]))
        self.assertEqual([types[n] for n in ("v", "lv", "vb", "lb")], ["VARCHAR", "LVC", "VARBINARY", "LVB"])
        lengths = {"v": 22, "lv": 4, "vb": 6, "lb": 4}  # stored lengths, prefix and all
        result = self.rpc("alterTable", "j", fields=[{"name": n, "type": types[n], "length": lengths[n]}
                                                     for n in lengths])
        self.assertEqual(result["errorCode"], 0, result)
        self.assertEqual(self.stored("j"), stored)
        self.assertEqual(SERVER.sql(self.db, "SELECT typeof(v)||typeof(lv)||' '||v||lv FROM j"), "texttext textlong")

    def json_rpc_types(self, table):
        """The type names JSON-RPC reads for a table's fields, by field."""
        self.rpc("createIndex", table, indexName="byk", fields=[{"name": "k"}])
        result = self.rpc("getRecordsStartingAtKey", table, maxRecords=-1, indexFilter={
            "index": "byk", "operator": ">=", "indexFields": [{"fieldName": "k", "value": 0}]})
        self.assertEqual(result["errorCode"], 0, result)
        return dict(zip(result["fieldNames"], result["fieldTypes"]))

    def test_json_rpc_names_keep_the_codes_other_paths_made(self):
        # One JSON-RPC name stands for several engine codes (MONEY for both
        # money codes and a money NUMBER, VARCHAR, TIME and TIMESTAMP for the
        # codes of tables made elsewhere): written back, it keeps the field's.
        reply = self.browser("zvIsamExCreateNewTable", {"database": self.db, "tableInfo": {
            "properties": {"name": "jb", "path": ""}, "indexes": [], "fields": [
                {"name": "k", "type": "ZV_INT4", "length": 4}, {"name": "s", "type": "ZV_STRING", "length": 22},
                {"name": "m4", "type": "ZV_MONEY", "length": 8}, {"name": "t", "type": "ZV_TIME", "length": 4},
                {"name": "ts", "type": "ZV_TIMES", "length": 8}]}})
        self.assertTrue(reply.get("success"), reply)
        reply = self.browser("zvIsamExCreateTableRecord", {"database": self.db, "name": "jb", "fields": json.dumps(
            {"k": 1, "s": "v" * 22, "m4": "12.3456", "t": "03:04:05", "ts": "2024-01-02 03:04:05"})})
        self.assertTrue(reply.get("success"), reply)
        self.make("jr", [{"name": "k", "type": "INTEGER"}, {"name": "m2", "type": "MONEY", "precision": 10, "scale": 2},
                         {"name": "mn", "type": "MONEY", "precision": 20, "scale": 2}],
                  [{"k": 1, "m2": 1.5, "mn": "123456789012345678.25"}])
        for table in ("jb", "jr"):
            with self.subTest(table=table):
                types = self.json_rpc_types(table)
                stored, definition = self.stored(table), self.definition(table)
                values = SERVER.sql(self.db, "SELECT quote(%s) FROM %s" % ("||' '||".join(types), table))
                lengths = {part.split(":")[0]: int(part.split(":")[2]) for part in stored.split(" ")}
                result = self.rpc("alterTable", table, fields=[{"name": n, "type": types[n], "length": lengths[n]}
                                                               for n in types if n != "k"])
                self.assertEqual(result["errorCode"], 0, result)
                self.assertEqual(self.stored(table), stored)
                self.assertEqual(self.definition(table), definition)
                self.assertEqual(SERVER.sql(self.db, "SELECT quote(%s) FROM %s" % ("||' '||".join(types), table)),
                                 values)

    def test_json_rpc_tables_read_back_the_names_they_were_made_with(self):
        names = ["VARCHAR", "VARBINARY", "LVC", "LVB", "CLOB", "BLOB"]
        fields = [{"name": "k", "type": "INTEGER", "length": 4}] + [
            {"name": "f%d" % i, "type": name, "length": 8} for i, name in enumerate(names)]
        result = self.rpc("createTable", "jc", fields=fields)
        self.assertEqual(result["errorCode"], 0, result)
        types = self.json_rpc_types("jc")
        self.assertEqual([types["f%d" % i] for i in range(len(names))], names)
        self.assertEqual([f["type"] for f in self.definition("jc")["fields"] if f["name"].startswith("f")],
                         ["VARCHAR", "VARBINARY", "LVARCHAR", "LVARBINARY", "CLOB", "BLOB"])

    def test_browser_rows_of_json_rpc_money_written_back_keep_every_digit(self):
        # JSON-RPC's MONEY is the engine's other money code, which the grid
        # reads as a number: one a double does not hold exactly reads as its
        # text, so that the row written back keeps it.
        result = self.rpc("createTable", "jm", fields=[{"name": "k", "type": "INTEGER", "length": 4},
                                                        {"name": "m", "type": "MONEY", "length": 8}])
        self.assertEqual(result["errorCode"], 0, result)
        amounts = ["12.5", "12345678901234.5678", "-99999999999999999999.9999"]
        result = self.rpc("insertRecords", "jm", insertFormat="arrays", fieldNames=["k", "m"],
                          sourceData=[[i, amount] for i, amount in enumerate(amounts)])
        self.assertEqual(result["errorCode"], 0, result)
        stored = SERVER.sql(self.db, "SELECT group_concat(m, ' ') FROM (SELECT m FROM jm ORDER BY k)")
        reply = self.browser("zvIsamExGetTableRecords", dict(database=self.db, name="jm", start=0, limit=5, index=-2))
        self.assertTrue(reply.get("success"), reply)
        self.assertEqual([row["m"] for row in reply["rows"]], [12.5, amounts[1], amounts[2]])
        for row in reply["rows"]:
            written = self.browser("zvIsamExUpdateTableRecord", {"database": self.db, "name": "jm", "fields": json.dumps(
                {"recbyt": row["recbyt"], "k": row["k"], "m": row["m"]})})
            self.assertTrue(written.get("success"), written)
        self.assertEqual(SERVER.sql(self.db, "SELECT group_concat(m, ' ') FROM (SELECT m FROM jm ORDER BY k)"), stored)

    def test_rest_definition_makes_the_same_table(self):
        self.make("r", self.FIELDS)
        definition = self.definition("r")
        self.assertEqual([f for f in definition["fields"] if f["type"] in ("NUMBER", "MONEY")], self.FIELDS[4:])
        status, _, body, _ = call("POST", "/api/v1/table/%s/r2" % self.db, {"fields": definition["fields"]})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.stored("r2"), self.stored("r"))
        self.assertEqual(self.definition("r2"), definition)
        # The money field of scale 2 keeps 2 places, as the one it was read from.
        reply = call("POST", "/api/v1/record/%s/r2" % self.db, {"m2": "1.234"})
        self.assertEqual((reply[0], reply[2]["_errorCode"]), (400, 14013), reply[3])


class ScaleTest(Paths):
    """Scale 0 keeps whole numbers on every path; no scale keeps every digit; a negative scale is refused."""

    db = "scdb"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        status, _, body, _ = call("POST", "/api/v1/table/%s/s" % cls.db, {"fields": [
            {"name": "k", "type": "INTEGER"}, {"name": "w", "type": "NUMBER", "precision": 5, "scale": 0},
            {"name": "any", "type": "NUMBER", "precision": 8}]})
        assert status == 200, body

    def test_whole_numbers_refuse_fractions_on_every_path(self):
        reply = call("POST", "/api/v1/record/%s/s" % self.db, {"k": 1, "w": 1.5})
        self.assertEqual((reply[0], reply[2]["_errorCode"]), (400, 14013), reply[3])
        result = self.rpc("insertRecords", "s", insertFormat="arrays", fieldNames=["k", "w"], sourceData=[[2, 1.5]])
        self.assertNotEqual(result["errorCode"], 0, result)
        reply = self.browser("zvIsamExCreateTableRecord", {"database": self.db, "name": "s",
                                                            "fields": '{"k": 3, "w": 1.5}'})
        self.assertFalse(reply.get("success"), reply)
        self.assertEqual(SERVER.sql(self.db, "SELECT count(*) FROM s"), "0")
        rest.insert(self.db, "s", [{"k": 4, "w": 12345, "any": 1.125}])
        result = self.rpc("insertRecords", "s", insertFormat="arrays", fieldNames=["k", "w", "any"],
                          sourceData=[[5, -7, 0.5]])
        self.assertEqual(result["errorCode"], 0, result)
        self.assertEqual(SERVER.sql(self.db, "SELECT group_concat(w||'/'||any, ' ') FROM s"), "12345/1.125 -7/0.5")
        self.assertEqual(SERVER.sql(self.db, "SELECT scale FROM rl_fields WHERE tbl = 's' AND name = 'w'"),
                         str(5 << 16 | 0x8000))

    def test_rest_alteration_tells_scale_0_from_none(self):
        # The table's definition as read is the table's; one that says scale 0
        # (whole numbers) for the decimal without a scale is not.
        definition = self.definition("s")["fields"]
        stored = self.stored("s")
        status, _, body, _ = call("PUT", "/api/v1/table/%s/s" % self.db, {"fields": definition})
        self.assertEqual(status, 200, body)
        wrong = [dict(f, scale=0) if f["name"] == "any" else f for f in definition]
        status, _, body, _ = call("PUT", "/api/v1/table/%s/s" % self.db, {"fields": wrong})
        self.assertEqual(status, 400, body)
        self.assertEqual(self.stored("s"), stored)

    def test_negative_scale_is_refused(self):
        reply = call("POST", "/api/v1/table/%s/neg" % self.db, {"fields": [
            {"name": "n", "type": "NUMBER", "precision": 5, "scale": -3}]})
        self.assertEqual(reply[0], 400, reply[3])
        self.assertEqual(SERVER.sql(self.db, "SELECT count(*) FROM rl_tables WHERE name = 'neg'"), "0")
        fields = [{"name": "n", "type": "ZV_NUMBER", "length": 0, "precision": 5, "scale": -3}]
        reply = self.browser("zvIsamExCreateNewTable", {"database": self.db, "tableInfo": {
            "properties": {"name": "neg", "path": ""}, "fields": fields, "indexes": []}})
        self.assertFalse(reply.get("success"), reply)
        self.assertEqual(SERVER.sql(self.db, "SELECT count(*) FROM rl_tables WHERE name = 'neg'"), "0")


def main():
    run_with_server(Server(), sys.modules[__name__], rest)


if __name__ == "__main__":
    main()
