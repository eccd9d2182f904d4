"""Values at their limits written through every application that writes records
(REST, JSON-RPC, the table browser, the workbench's SQL) and read back through
every one that reads them and through the sqlite3 shell: all must be the value
written. One table per case and writer."""
import http.client
import json
import os
import sys
import unittest
from decimal import Decimal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wren"))
from peers import b64  # noqa: E402
from test_engine_apps import Apps  # noqa: E402
from test_wren import WsClient  # noqa: E402

DB = "trips"
MIB = 1024 * 1024
LONG_TEXT = ("0123456789abcdef" * (MIB // 16 + 4096))[:MIB + 12345]

# name, REST field definition, value written, kind of comparison
CASES = [
    ("tiny_min", {"type": "TINYINT"}, -128, "int"),
    ("tiny_neg", {"type": "TINYINT"}, -1, "int"),
    ("tiny_max", {"type": "TINYINT"}, 127, "int"),
    ("small_min", {"type": "SMALLINT"}, -32768, "int"),
    ("small_max", {"type": "SMALLINT"}, 32767, "int"),
    ("int_min", {"type": "INTEGER"}, -2 ** 31, "int"),
    ("int_max", {"type": "INTEGER"}, 2 ** 31 - 1, "int"),
    ("big_min", {"type": "BIGINT"}, -2 ** 63, "int"),
    ("big_max", {"type": "BIGINT"}, 2 ** 63 - 1, "int"),
    ("money_max", {"type": "MONEY", "precision": 20}, "123456789012345678.91", "decimal"),
    ("money_min", {"type": "MONEY", "precision": 20}, "-999999999999999999.99", "decimal"),
    ("money_small", {"type": "MONEY", "precision": 20}, "0.01", "decimal"),
    ("money_10", {"type": "MONEY", "precision": 10}, "-12345678.91", "decimal"),
    ("number_max", {"type": "NUMBER", "precision": 18, "scale": 2}, "1234567890123456.78", "decimal"),
    ("number_min", {"type": "NUMBER", "precision": 30, "scale": 10}, "-99999999999999999999.9999999999", "decimal"),
    ("number_tiny", {"type": "NUMBER", "precision": 30, "scale": 10}, "0.0000000001", "decimal"),
    ("double", {"type": "DOUBLE"}, -1.7976931348623157e308, "float"),
    ("double_small", {"type": "DOUBLE"}, 2.2250738585072014e-308, "float"),
    ("real", {"type": "REAL"}, -3.5e38, "float"),
    ("char_full", {"type": "CHAR", "length": 10}, "abcdefghij", "text"),
    ("nchar_full", {"type": "NCHAR", "length": 10}, "abcdefghij", "text"),
    ("nvarchar_full", {"type": "NVARCHAR", "length": 20}, "y" * 20, "text"),
    ("date", {"type": "DATE"}, "2024-02-29", "date"),
    ("varchar_full", {"type": "VARCHAR", "length": 20}, "x" * 20, "text"),
    ("varchar_utf8", {"type": "VARCHAR", "length": 20}, "\u00e9t\u00e9 \u20ac", "text"),
    ("lvarchar_long", {"type": "LVARCHAR"}, LONG_TEXT, "text"),
    ("json", {"type": "JSON"}, {"a": [1, -2.5, "\u00e9t\u00e9"], "b": {"c": None, "d": True}}, "json"),
    ("json_number", {"type": "JSON"}, 12345678901234567890, "json"),
    ("json_array", {"type": "JSON"}, [1, "a", None, [], {}, 1e-300, 12345678901234567890], "json"),
    ("bit_set", {"type": "BIT"}, True, "bit"),
    ("bit_clear", {"type": "BIT"}, False, "bit"),
    ("time_last", {"type": "TIME"}, "23:59:59", "time"),
    ("time_first", {"type": "TIME"}, "00:00:00", "time"),
    ("timestamp_last", {"type": "TIMESTAMP"}, "9999-12-31 23:59:59", "timestamp"),
    ("timestamp_leap", {"type": "TIMESTAMP"}, "2024-02-29 00:00:01", "timestamp"),
    ("binary_full", {"type": "BINARY", "length": 16}, b"binary: full 16", "binary"),
    ("varbinary_full", {"type": "VARBINARY", "length": 8192}, ("varbinary " * 820)[:8192].encode(), "binary"),
    ("lvarbinary_long", {"type": "LVARBINARY"}, LONG_TEXT.encode(), "binary"),
    ("blob_long", {"type": "BLOB"}, LONG_TEXT.encode(), "binary"),
    # Bytes that are no UTF-8, and a text that looks like hexadecimal digits: each reads as its own bytes.
    ("varbinary_bytes", {"type": "VARBINARY", "length": 8}, b"\x41\xff\x00\x10", "binary"),
    ("varbinary_digits", {"type": "VARBINARY", "length": 8}, b"41FF", "binary"),
    ("lvarbinary_bytes", {"type": "LVARBINARY"}, b"\x00\xff\x10", "binary"),
]

# Writes through SQL that the field cannot hold, as the engine's own writers
# refuse them: name, REST field definition, the value as SQL text.
REFUSED = [
    ("varchar_over", {"type": "VARCHAR", "length": 5}, "'abcdef'"),
    ("varchar_utf8_over", {"type": "VARCHAR", "length": 5}, "'\u00e9t\u00e9 \u20ac'"),
    ("char_over", {"type": "CHAR", "length": 3}, "'abcd'"),
    ("varbinary_over", {"type": "VARBINARY", "length": 4}, "x'0102030405'"),
    ("tiny_over", {"type": "TINYINT"}, "256"),
    ("tiny_under", {"type": "TINYINT"}, "-129"),
    ("tiny_text", {"type": "TINYINT"}, "'abc'"),
    ("tiny_fraction", {"type": "TINYINT"}, "1.5"),
    ("small_over", {"type": "SMALLINT"}, "65536"),
    ("int_under", {"type": "INTEGER"}, "-2147483649"),
    ("big_over", {"type": "BIGINT"}, "9223372036854775808"),
    ("big_text", {"type": "BIGINT"}, "'12abc'"),
    ("bit_text", {"type": "BIT"}, "'maybe'"),
    ("date_bad", {"type": "DATE"}, "'2023-02-29'"),
    ("timestamp_bad", {"type": "TIMESTAMP"}, "'2024-01-01 25:00:00'"),
    ("json_bad", {"type": "JSON"}, "'{not json'"),
    ("number_over", {"type": "NUMBER", "precision": 5, "scale": 2}, "'12345.6'"),
]

# Round trips that other applications still lose, (case, writer, reader)
# with "*" for any: they are reported, not failed, and each must still fail
# so that a mended one is moved into the table's checked rows.
KNOWN_FAILURES = {
}

# Identity values some writers do not draw from the seed and increment.
KNOWN_IDENTITY_FAILURES = {
}

WRITERS = ["rest", "wren", "browser", "workbench"]
READERS = ["rest", "wren", "browser", "workbench", "sqlite3"]


def known_failure(name, writer, reader):
    for key in ((name, writer, reader), (name, writer, "*"), (name, "*", reader)):
        if key in KNOWN_FAILURES:
            return KNOWN_FAILURES[key]
    return None


def same_day(text):
    """The date text as yyyy-mm-dd, from mm/dd/yyyy, yyyymmdd or yyyy-mm-dd."""
    if len(text) == 10 and text[2] == "/" and text[5] == "/":
        return "%s-%s-%s" % (text[6:], text[:2], text[3:5])
    if len(text) == 8 and text.isdigit():
        return "%s-%s-%s" % (text[:4], text[4:6], text[6:])
    return text


def same_time(text):
    """The time text as hh:mm:ss, without a fraction of zeros."""
    text = text.strip()
    if "." in text and set(text.split(".", 1)[1]) <= {"0"}:
        text = text.split(".", 1)[0]
    return text


def same_stamp(text):
    """The time stamp text as yyyy-mm-dd hh:mm:ss, from each application's form."""
    date, _, time = text.strip().replace("T", " ").partition(" ")
    return same_day(date) + " " + same_time(time)


def sql_literal(value, kind):
    # A decimal goes in as text: an SQL numeric literal is a double and would round it.
    if kind == "binary":
        return "X'" + value.hex() + "'"
    if kind == "json":
        value = json.dumps(value)
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return str(value)


def same(kind, written, read):
    """written and read are the same value of the kind."""
    if read is None or isinstance(read, tuple):
        return False
    if isinstance(read, bytes) and kind != "binary":
        try:
            read = read.decode()
        except UnicodeDecodeError:
            return False
    if kind == "int":
        return str(read) == str(written)
    if kind == "decimal":
        try:
            return Decimal(str(read)) == Decimal(str(written))
        except ArithmeticError:
            return False
    if kind == "float":
        return float(read) == float(written)
    if kind == "date":
        # Each application shows a date in its own documented form: the same day is the same value.
        return isinstance(read, str) and same_day(read) == written
    if kind == "bit":
        return str(read).lower() in (("1", "true") if written else ("0", "false"))
    if kind == "time":
        return isinstance(read, str) and same_time(read) == written
    if kind == "timestamp":
        return isinstance(read, str) and same_stamp(read) == written
    if kind == "binary":
        # Every application answers a binary field's bytes as their hexadecimal digits (sqlite3 and the
        # long-value pages give the bytes themselves).
        if isinstance(read, bytes):
            return read == written
        try:
            return isinstance(read, str) and read == read.upper() and bytes.fromhex(read) == written
        except ValueError:
            return False
    if kind == "json":
        if isinstance(read, str):
            try:
                read = json.loads(read)
            except ValueError:
                return False
        return read == written
    return read == written


class EveryApp(Apps):
    """heron -s with every application that writes or reads records."""

    def __init__(self):
        super().__init__("round-trips-", applications=["quarn;gannet", "avocet;avocet", "plover;plover"],
                         websocket_applications=["wren;wren"])

    def rest(self, method, path, body=None):
        """(status, reply): the reply's bytes when they are not UTF-8 JSON."""
        return self.http(method, "/quarn/api/v1/" + path, body, {"Authorization": "Basic " + b64("ADMIN:TRUVE")})

    def post(self, path, body, token=None):
        status, reply = self.http("POST", "/" + path, body, {"token": token} if token else {})
        return reply if isinstance(reply, dict) else {"status": status, "reply": reply[:200]}

    def http(self, method, path, body, headers):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        if body is not None:
            headers["Content-Type"] = "application/json"
        # (a text is sent as it is: a number keeps the digits it is written with)
        text = body if body is None or isinstance(body, str) else json.dumps(body)
        conn.request(method, path, body=text, headers=headers)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        try:
            return reply.status, json.loads(data.decode()) if data else {}
        except ValueError:
            return reply.status, data


class RoundTripTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.apps = EveryApp()
        cls.ws = WsClient(cls.apps.port)
        reply = cls.ws.call("login", {"username": "ADMIN", "password": "TRUVE"})
        cls.wren_token = reply["result"]["authToken"]
        cls.browser_token = cls.apps.post("avocet/zvIsamExConnect", {"serverInfo": {
            "userName": b64("ADMIN"), "userPassword": b64("TRUVE")}})["result"]["token"]
        status, reply = cls.apps.rest("POST", "database/" + DB)
        assert status == 200, reply
        reply = cls.workbench("connect", {"yxInfo": {"currentServer": {"database": DB}, "userName": b64("ADMIN"),
                                                     "userPassword": b64("TRUVE"), "autoCommit": True,
                                                     "isolationLevel": True}})
        cls.workbench_token = reply["result"]["token"]

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()
        cls.apps.finish(check="report")

    @classmethod
    def workbench(cls, method, params):
        return cls.apps.post("plover", {"action": "quarnSQL", "method": method, "data": [params], "tid": 1})

    def sql_statement(self, query):
        return self.workbench("execStatement", {"token": self.workbench_token, "yxInfo": {"query": query}})

    # writers: each answers the new record's row id or an error text
    def write(self, writer, table, value, kind):
        before = set(self.apps.sql(DB, "select rowid from " + table).split())
        if kind == "binary":
            value = value.hex()  # the form a binary field's reads answer, which its writers take back
        if writer == "rest":
            status, reply = self.apps.rest("POST", "record/%s/%s" % (DB, table), {"v": value})
            return reply.get("_id") if status == 200 and isinstance(reply, dict) else "REST %d %s" % (status, reply)
        if writer == "wren":
            reply = self.ws.call("insertRecords", {"authToken": self.wren_token, "databaseName": DB,
                                                   "tableName": table, "insertFormat": "arrays",
                                                   "fieldNames": ["v"], "sourceData": [[value]]})["result"]
            if reply.get("errorCode"):
                return "JSON-RPC %s" % reply
        elif writer == "browser":
            text = json.dumps(value) if kind == "json" else value
            reply = self.apps.post("avocet/zvIsamExCreateTableRecord",
                                   {"database": DB, "name": table, "fields": json.dumps({"v": text})},
                                   self.browser_token)
            if not reply.get("success"):
                return "browser %s" % reply
        else:
            value = bytes.fromhex(value) if kind == "binary" else value
            reply = self.sql_statement("insert into %s(v) values(%s)" % (table, sql_literal(value, kind)))
            if reply.get("type") != "rpc":
                return "workbench %s" % str(reply)[:300]
        # (a falling identity gives the new row the lowest row id)
        return int((set(self.apps.sql(DB, "select rowid from " + table).split()) - before).pop())

    def read_field(self, reader, table, row_id, column="v"):
        if reader == "rest":
            status, reply = self.apps.rest("GET", "record/%s/%s/%d" % (DB, table, row_id))
            return reply.get(column) if status == 200 and isinstance(reply, dict) else ("error", status, str(reply)[:200])
        if reader == "wren":
            reply = self.ws.call("getRecordById", {"authToken": self.wren_token, "databaseName": DB,
                                                   "tableName": table, "id": row_id})["result"]
            if reply.get("errorCode"):
                return ("error", reply)
            return dict(zip(reply["fieldNames"], reply["data"])).get(column)
        if reader == "browser":
            reply = self.apps.post("avocet/zvIsamExGetTableRecords",
                                   {"database": DB, "name": table, "start": 0, "limit": 10, "index": -2},
                                   self.browser_token)
            rows = [r for r in reply.get("rows", []) if r.get("rowid") == row_id]
            if not rows:
                return ("error", str(reply)[:300])
            if rows[0].get(column) != "< Large Data >":
                return rows[0].get(column)
            # The grid shows long values by name only; the whole value is read as a field page.
            reply = self.apps.post("avocet/zvIsamExGetTableBlob",
                                   {"database": DB, "name": table, "column": column, "recbyt": rows[0]["recbyt"],
                                    "limit": 1, "start": 0, "index": -2, "fullBlob": True}, self.browser_token)
            data = reply.get("result", {}).get("data")
            return bytes.fromhex(data) if data else ("error", str(reply)[:300])
        if reader == "workbench":
            query = "select %s from %s where rowid = %d" % (column, table, row_id)
            reply = self.sql_statement(query)
            rows = reply.get("result", {}).get("rows") or []
            if not rows:
                return ("error", str(reply)[:300])
            if rows[0].get(column) != "< Large Data >":
                return rows[0].get(column)
            # The grid never carries long values: the browser reads them page by page.
            columns = reply["result"].get("metaData", {}).get("columns", [])
            kind = next((c.get("yxType") for c in columns if c.get("dataIndex") == column), None) or "LVC"
            return self.workbench_long_value(query, kind)
        # Text as its bytes' hex: what the file holds, whatever its encoding; bytes as bytes.
        shown = self.apps.sql(DB, "select case typeof({0}) when 'text' then 'T' || hex({0}) when 'blob' then 'B' || hex({0}) "
                                  "else quote({0}) end from {1} where rowid = {2}".format(column, table, row_id))
        if shown.startswith("B"):
            return bytes.fromhex(shown[1:])
        if shown.startswith("T"):
            try:
                return bytes.fromhex(shown[1:]).decode()
            except UnicodeDecodeError:
                return ("not UTF-8", bytes.fromhex(shown[1:81]))
        return shown

    def workbench_long_value(self, query, kind):
        # Text comes page by page; bytes may come whole.
        pages, start, total = [], 0, 1
        whole = kind not in ("CHAR", "VARCHAR", "LVC", "CLOB")
        while start < total:
            reply = self.workbench("getBlobData", {"token": self.workbench_token, "start": start,
                                                   "yxInfo": {"columnType": kind, "query": query,
                                                              "fullBlob": whole}})
            result = reply.get("result")
            if not isinstance(result, dict) or "data" not in result:
                return ("error", str(reply)[:300])
            pages.append(result["data"].encode() if result.get("type") == "CHAR" else bytes.fromhex(result["data"]))
            total = 1 if whole else result["total"]
            start += 1
        return b"".join(pages)

    def test_every_value_through_every_application(self):
        failures, known = [], set()
        for name, definition, value, kind in CASES:
            for writer in WRITERS:
                # A table per writer: one writer's fault cannot spoil another's page.
                table = "t_%s_%s" % (name, writer)
                status, reply = self.apps.rest("POST", "table/%s/%s" % (DB, table),
                                               {"fields": [dict(definition, name="v")]})
                self.assertEqual(status, 200, (name, reply))
                row_id = self.write(writer, table, value, kind)
                if not isinstance(row_id, int):
                    note = known_failure(name, writer, "write")
                    if note:
                        known.add(note)
                    else:
                        failures.append((name, writer, "write", str(row_id)[:300]))
                    continue
                for reader in READERS:
                    read = self.read_field(reader, table, row_id)
                    if same(kind, value, read):
                        continue
                    note = known_failure(name, writer, reader)
                    if note:
                        known.add(note)
                    else:
                        failures.append((name, writer, reader, str(read)[:200]))
        for failure in failures:
            print(failure, file=sys.stderr)
        self.assertEqual(failures, [])
        # A known failure that no longer shows belongs in the checked rows now.
        self.assertEqual(sorted(set(KNOWN_FAILURES.values()) - known), [])
        for note in sorted(known):
            print("known failure:", note, file=sys.stderr)

    def test_sql_writes_a_field_cannot_hold_are_refused_and_store_nothing(self):
        # Through the workbench and JSON-RPC's SQL method, as a literal, as an expression, as the row of a
        # SELECT and as a parameter: each is refused, and the file holds no row afterwards.
        call = {"authToken": self.wren_token, "databaseName": DB}
        failures = []
        for name, definition, value in REFUSED:
            table = "refused_" + name
            status, reply = self.apps.rest("POST", "table/%s/%s" % (DB, table), {"fields": [dict(definition, name="v")]})
            self.assertEqual(status, 200, (name, reply))
            writes = [("workbench", "insert into %s(v) values(%s)" % (table, value)),
                      ("workbench", "insert into %s(v) values((select %s))" % (table, value)),
                      ("wren", "insert into %s(v) select %s" % (table, value)),
                      ("wren", "insert into %s(v) values(%s), (null)" % (table, value))]
            for writer, statement in writes:
                if writer == "workbench":
                    reply = self.sql_statement(statement)
                    refused = reply.get("type") == "exception"
                else:
                    reply = self.ws.call("getRecordsUsingSQL", dict(call, sql=statement))["result"]
                    refused = reply.get("errorCode") not in (0, None)
                if not refused:
                    failures.append((name, writer, statement, str(reply)[:200]))
            if not value.startswith("x'"):
                reply = self.ws.call("getRecordsUsingSQL", dict(call, sql="insert into %s(v) values(?)" % table,
                                                               sqlParams=[self.apps.sql(DB, "select " + value)]))
                if reply["result"].get("errorCode") in (0, None):
                    failures.append((name, "wren", "parameter", str(reply)[:200]))
            stored = self.apps.sql(DB, "select count(*) from " + table)
            if stored != "0":
                failures.append((name, "sqlite3", "rows stored", stored))
        self.assertEqual(failures, [])

    def test_sql_forms_around_the_table_name_and_rows_are_checked_too(self):
        # An alias or index choice after the table's name, VALUES going on into a compound, and a trigger
        # that would write an engine table later, unrewritten: each is refused, and nothing is stored.
        status, reply = self.apps.rest("POST", "table/%s/aliased" % DB, {"fields": [{"name": "v", "type": "VARCHAR",
                                                                                     "length": 5}]})
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.sql_statement("create table side(x text)").get("type"), "rpc")
        cases = [("insert into aliased as a (v) values('abcdef')", False),
                 ("insert into aliased as a values('abcdef')", False),
                 ("update aliased as a set v = 'abcdef'", False),
                 ("update aliased not indexed set v = 'abcdef'", False),
                 ("update aliased set rowid = case when 1 is not distinct from 1 then rowid end, v = 'abcdef'", False),
                 ("update aliased set v = case when v is distinct from null then v end where 0", True),
                 ("insert into aliased(v) values('ab') union all select 'abcdef'", False),
                 ("insert into aliased(v) values('ab') union all values('abcdef')", False),
                 ("create trigger side_in after insert on side begin insert into aliased(v) values(new.x); end", False),
                 ("create trigger side_up after insert on side begin update or ignore main.\"Aliased\" set v = new.x; end",
                  False),
                 ("create trigger own after insert on aliased begin update aliased set v = v || 'abcdef'; end", False),
                 ("create view aliased_view as select v from aliased", True),
                 ("create trigger through instead of insert on aliased_view begin insert into aliased select new.v; end",
                  False),
                 ("create trigger side_ok after insert on side begin insert into side select v from aliased; end", True),
                 ("insert into aliased as a (v) values('abcde')", True),
                 ("update aliased as a set v = 'vwxyz' where a.v = 'abcde'", True),
                 ("insert into aliased(v) values('ab') union all select 'cd'", True)]
        for statement, kept in cases:
            with self.subTest(statement=statement):
                reply = self.sql_statement(statement)
                self.assertEqual(reply.get("type"), "rpc" if kept else "exception", reply)
        self.sql_statement("insert into side values('abcdefgh')")
        self.assertEqual(self.apps.sql(DB, "select v from aliased order by v"), "ab\ncd\nvwxyz")

    def test_identity_with_seed_and_increment_through_every_application(self):
        # A rising and a falling identity.
        for table, seed, increment in (("counted", -1000, 7), ("counted_down", 100, -1)):
            with self.subTest(table=table):
                self.identity_through_every_application(table, seed, increment)

    def identity_through_every_application(self, table, seed, increment):
        fields = [{"name": "n", "type": "ZV_INT8", "length": 8, "identity": True, "seed": seed, "increment": increment},
                  {"name": "v", "type": "ZV_INT4", "length": 4}]
        reply = self.apps.post("avocet/zvIsamExCreateNewTable", {"database": DB, "tableInfo": {
            "properties": {"name": table, "path": ""}, "fields": fields, "indexes": []}}, self.browser_token)
        self.assertTrue(reply.get("success"), reply)
        listed = self.apps.post("avocet/zvIsamExGetFields", {"database": DB, "name": table},
                                self.browser_token)["fields"][0]
        self.assertEqual((listed["identity"], listed["seed"], listed["increment"]), (True, seed, increment))
        # Each writer's record takes the next value: the seed first, then the last one plus the increment.
        row_ids, stored, wrong = [], [], set()
        for writer in WRITERS:
            row_id = self.write(writer, table, 1, "int")
            self.assertIsInstance(row_id, int, (writer, row_id))
            row_ids.append(row_id)
            stored.append(int(self.apps.sql(DB, "select n from %s where rowid = %d" % (table, row_id))))
            if stored[-1] != (stored[-2] + increment if len(stored) > 1 else seed):
                wrong.add(writer)
        self.assertEqual(wrong, set(KNOWN_IDENTITY_FAILURES))
        for writer in sorted(wrong):
            print("known failure:", KNOWN_IDENTITY_FAILURES[writer], file=sys.stderr)
        for reader in READERS:
            with self.subTest(reader=reader):
                read = [self.read_field(reader, table, row_id, "n") for row_id in row_ids]
                self.assertEqual([str(n) for n in read], [str(n) for n in stored])

    def test_identity_drawn_for_every_row_of_one_sql_insert(self):
        fields = [{"name": "n", "type": "ZV_INT8", "length": 8, "identity": True, "seed": 500, "increment": 3},
                  {"name": "v", "type": "ZV_INT4", "length": 4}, {"name": "d", "type": "ZV_NUMBER", "length": 20}]
        reply = self.apps.post("avocet/zvIsamExCreateNewTable", {"database": DB, "tableInfo": {
            "properties": {"name": "stepped", "path": ""}, "fields": fields, "indexes": []}}, self.browser_token)
        self.assertTrue(reply.get("success"), reply)
        for statement in ("insert into stepped(v) values(1)",
                          "insert into stepped(v, d) values(2, 2.5), (3, '3' || ''), (4, null)",
                          "insert into stepped(n, v) values(null, 5), (null, 6)",
                          "insert into stepped(v) select 7 union all select 8",
                          "insert into stepped select null, 9, 9.5 union all select null, 10, null",
                          "with src(a) as (select 11) insert into stepped(v) select a from src"):
            reply = self.sql_statement(statement)
            self.assertEqual(reply.get("type"), "rpc", (statement, reply))
        stored = self.apps.sql(DB, "select v, n from stepped order by v").splitlines()
        self.assertEqual(stored, ["%d|%d" % (v, 500 + 3 * (v - 1)) for v in range(1, 12)])
        # The next writer goes on from there.
        self.write("rest", "stepped", 12, "int")
        self.assertEqual(self.apps.sql(DB, "select n from stepped where v = 12"), str(500 + 3 * 11))

    def test_sql_leaves_the_engines_identity_to_the_engine(self):
        # The workbench's SQL and record calls give or change no identity value, as no other writer
        # does: each is refused and stores nothing, and every writer goes on from the seed after them.
        fields = [{"name": "id", "type": "ZV_INT8", "length": 8, "identity": True, "seed": 1000, "increment": 7},
                  {"name": "v", "type": "ZV_INT4", "length": 4}]
        reply = self.apps.post("avocet/zvIsamExCreateNewTable", {"database": DB, "tableInfo": {
            "properties": {"name": "ai", "path": ""}, "fields": fields, "indexes": []}}, self.browser_token)
        self.assertTrue(reply.get("success"), reply)
        self.assertEqual(self.write("rest", "ai", 1, "int"), 1000)
        refusal = "Identity field [id] is given by the engine"
        refused = ["insert into ai(id, v) values(9, 2)", "insert into ai values(9, 2)",
                   "insert into ai(v, id) values(2, null), (3, 11)", "insert into ai(id, v) values(9 + 0, 2)",
                   "insert into ai(rowid, v) values(9, 2)", "replace into ai(id, v) values(1000, 2)",
                   "insert into ai(id, v) select 9, 2", "insert into ai select 9, 2",
                   "update ai set id = 1042", "update ai set id = id + 7", "update ai set rowid = 5",
                   "update ai set id = null", "update ai set (id, v) = (1042, 2)"]
        for statement in refused:
            with self.subTest(statement=statement):
                reply = self.sql_statement(statement)
                self.assertEqual(reply.get("type"), "exception", reply)
                self.assertIn(refusal, reply.get("message", ""), reply)
        node = {"token": self.workbench_token, "yxInfo": {"nodeId": {"user": "main", "name": "ai"}}}
        for method, members in (("createTableRecord", {"id": 11, "v": 4}), ("createTableRecord", {"id": "11"}),
                                ("updateTableRecord", {"rowid": "1000", "id": "1042"})):
            with self.subTest(method=method, members=members):
                reply = self.workbench(method, dict(node, **members))
                self.assertEqual(reply.get("type"), "exception", reply)
                self.assertIn(refusal, reply.get("message", ""), reply)
        self.assertEqual(self.apps.sql(DB, "select id, v from ai"), "1000|1")
        # The value a row keeps may be set again (a grid writes the row back whole), and NULL asks for the next.
        for statement in ("update ai set id = id, v = 5 where id = 1000", "update ai set id = '1000' where id = 1000",
                          "insert into ai(id, v) values(null, 6)", "insert into ai(id, v) select null, 7"):
            with self.subTest(statement=statement):
                self.assertEqual(self.sql_statement(statement).get("type"), "rpc", statement)
        reply = self.workbench("updateTableRecord", dict(node, rowid="1000", id="1000", v="8"))
        self.assertEqual(reply.get("type"), "rpc", reply)
        ids = [self.write(writer, "ai", 9, "int") for writer in WRITERS]
        self.assertEqual(ids, [1021, 1028, 1035, 1042])
        self.assertEqual(self.apps.sql(DB, "select group_concat(r, ' ') from (select id || ':' || v as r from ai order by id)"),
                         "1000:8 1007:6 1014:7 1021:9 1028:9 1035:9 1042:9")

    def test_a_trigger_made_before_the_engines_table_writes_none_of_it(self):
        # A trigger may name a table that is not there yet: once the engine makes it, the statement that
        # would fire the trigger into it is refused, so no identity past the field's range is set.
        for statement in ("create table tsrc(x)",
                          "create trigger tsrc_in after insert on tsrc begin"
                          " insert into later(id, v) values(new.x, 1); end"):
            self.assertEqual(self.sql_statement(statement).get("type"), "rpc", statement)
        fields = [{"name": "id", "type": "ZV_INT4", "length": 4, "identity": True, "seed": 1000, "increment": 7},
                  {"name": "v", "type": "ZV_INT4", "length": 4}]
        reply = self.apps.post("avocet/zvIsamExCreateNewTable", {"database": DB, "tableInfo": {
            "properties": {"name": "later", "path": ""}, "fields": fields, "indexes": []}}, self.browser_token)
        self.assertTrue(reply.get("success"), reply)
        reply = self.sql_statement("insert into tsrc values(2147483647)")
        self.assertEqual(reply.get("type"), "exception", reply)
        self.assertIn("A trigger does not write the engine's tables", reply.get("message", ""), reply)
        self.assertEqual(self.apps.sql(DB, "select count(*) from tsrc") + self.apps.sql(DB, "select count(*) from later"), "00")
        self.assertEqual(self.write("rest", "later", 1, "int"), 1000)

    def test_a_stored_value_its_field_cannot_read_is_never_answered_as_null(self):
        # SQL outside the engine may store what a field's type cannot read: each reader answers
        # the stored value, as its text, or an error, never a null; a NULL stays a null.
        status, reply = self.apps.rest("POST", "table/%s/unread" % DB, {"fields": [
            {"name": "k", "type": "INTEGER"}, {"name": "v", "type": "DOUBLE"}, {"name": "i", "type": "INTEGER"},
            {"name": "d", "type": "DATE"}, {"name": "ts", "type": "TIMESTAMP"}]})
        self.assertEqual(status, 200, reply)
        for k in (1, 2):
            status, reply = self.apps.rest("POST", "record/%s/unread" % DB, {"k": k, "v": 1.5, "i": 2,
                                                                           "d": "2024-01-02", "ts": "2024-01-02 03:04:05"})
            self.assertEqual(status, 200, reply)
        stored = {"v": "abc", "i": "1.5", "d": "notadate", "ts": "later"}
        self.apps.sql(DB, "update unread set v = 'abc', i = 1.5, d = 'notadate', ts = 'later' where k = 1;"
                          "update unread set v = null, i = null, d = null, ts = null where k = 2")
        rows = dict(map(int, line.split("|")) for line in self.apps.sql(DB, "select k, rowid from unread").split())
        for reader in READERS:
            for column, text in stored.items():
                with self.subTest(reader=reader, column=column):
                    read = self.read_field(reader, "unread", rows[1], column)
                    self.assertTrue(str(read) == text or (isinstance(read, tuple) and read[0] == "error"), read)
                    if reader in ("browser", "workbench"):
                        self.assertEqual(read, text)
        for reader in ("browser", "workbench", "sqlite3"):
            with self.subTest(reader=reader, row="nulls"):
                self.assertIn(self.read_field(reader, "unread", rows[2], "v"), (None, "(null)", "NULL"))

    def test_decimals_the_statement_computes_keep_every_digit(self):
        # Values the SQL text does not hold as literals (rows of a SELECT, expressions, parameters)
        # reach a NUMBER column whole, as literals do.
        big, other = "1234567890123456.78", "-987654321098765.43"
        status, reply = self.apps.rest("POST", "table/%s/computed" % DB, {"fields": [
            {"name": "k", "type": "INTEGER"}, {"name": "v", "type": "NUMBER", "precision": 18, "scale": 2}]})
        self.assertEqual(status, 200, reply)
        status, reply = self.apps.rest("POST", "index/%s/computed/k_unique" % DB, {"unique": True, "fields": [{"name": "k"}]})
        self.assertEqual(status, 200, reply)
        statements = [
            (1, "insert into computed(k, v) select 1, '%s'" % big),
            (2, "with src(a) as (select '%s') insert into computed(k, v) select 2, a from src" % big),
            (3, "with src(a) as (select 1) insert into computed(k, v) values(3, '%s')" % big),
            (4, "insert into computed(k, v) values(4, '%s' || ''), (5, (select '%s'))" % (big, big)),
            (6, "insert into /* c */ \"computed\"(\"k\", v) select 6, '%s' union all select 7, '%s'" % (big, other)),
            (8, "insert into computed(k, v) values(8, 1)"),
            (8, "update computed set v = '%s' || '' where k = 8" % big),
            (9, "insert into computed(k, v) values(9, 0)"),
            (9, "insert into computed(k, v) select 9, '%s' where true on conflict(k) do update set v = excluded.v" % big),
        ]
        for _, statement in statements:
            reply = self.sql_statement(statement)
            self.assertEqual(reply.get("type"), "rpc", (statement, reply))
        call = {"authToken": self.wren_token, "databaseName": DB}
        for statement, params in (("insert into computed(k, v) values(?, ?)", [10, big]),
                                  ("insert into computed(k, v) values(11, 0)", []),
                                  ("update computed set v = ? where k = ?", [big, 11])):
            reply = self.ws.call("getRecordsUsingSQL", dict(call, sql=statement, sqlParams=params))["result"]
            self.assertEqual(reply.get("errorCode"), 0, (statement, reply))
        expected = {k: big for k in range(1, 12)}
        expected[7] = other
        stored = self.apps.sql(DB, "select k, cast(v as text) from computed order by k").splitlines()
        self.assertEqual(stored, ["%d|%s" % item for item in sorted(expected.items())])
        for k, row_id in (line.split("|") for line in self.apps.sql(DB, "select k, rowid from computed").splitlines()):
            self.assertEqual(self.read_field("rest", "computed", int(row_id)), expected[int(k)], k)
        # What is not a number is refused, never stored as something else.
        for statement in ("insert into computed(k, v) select 20, 'abc'", "insert into computed(k, v) values(21, 'abc' || '')"):
            reply = self.sql_statement(statement)
            self.assertEqual(reply.get("type"), "exception", (statement, reply))
        self.assertEqual(self.apps.sql(DB, "select count(*) from computed where k >= 20"), "0")

    def test_a_failed_workbench_statement_keeps_no_lock(self):
        # The workbench commits each statement: one that fails must not keep the database locked for every
        # other application until its session's next statement.
        status, reply = self.apps.rest("POST", "table/%s/locks" % DB, {"fields": [
            {"name": "k", "type": "INTEGER"}, {"name": "v", "type": "NUMBER", "precision": 18, "scale": 2}]})
        self.assertEqual(status, 200, reply)
        status, reply = self.apps.rest("POST", "index/%s/locks/k_unique" % DB, {"unique": True, "fields": [{"name": "k"}]})
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.sql_statement("insert into locks(k, v) values(1, 2)").get("type"), "rpc")
        for number, failing in enumerate(("insert into locks(k, v) values(2, json('not json'))",
                                          "insert into locks(k, v) values(1, 3)")):
            with self.subTest(failing=failing):
                self.assertEqual(self.sql_statement(failing).get("type"), "exception")
                status, reply = self.apps.rest("POST", "table/%s/after_failure_%d" % (DB, number),
                                               {"fields": [{"name": "v", "type": "INTEGER"}]})
                self.assertEqual(status, 200, reply)
        self.assertEqual(self.apps.sql(DB, "select k, v from locks"), "1|2")

    def test_browser_refuses_a_text_holding_nul_whole(self):
        status, reply = self.apps.rest("POST", "table/%s/nul" % DB, {"fields": [{"name": "v", "type": "VARCHAR",
                                                                                  "length": 20}]})
        self.assertEqual(status, 200, reply)
        reply = self.apps.post("avocet/zvIsamExCreateTableRecord",
                               {"database": DB, "name": "nul", "fields": json.dumps({"v": "cut\u0000here"})},
                               self.browser_token)
        self.assertFalse(reply.get("success"), reply)
        self.assertEqual(self.apps.sql(DB, "select count(*) from nul"), "0")

    # ---- one value form per path, both ways ----

    def create(self, table, fields):
        status, reply = self.apps.rest("POST", "table/%s/%s" % (DB, table), {"fields": fields})
        self.assertEqual(status, 200, (table, reply))

    def write_text(self, writer, table, text):
        """Writes the JSON text `text` as field v through the writer, with the digits it is written with:
        the new row's id, None when refused, or what the writer said and stored when they disagree."""
        before = set(self.apps.sql(DB, "select rowid from " + table).split())
        if writer == "rest":
            status, reply = self.apps.rest("POST", "record/%s/%s" % (DB, table), '{"v": %s}' % text)
            ok = status == 200
        elif writer == "wren":
            frame = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "insertRecords", "params": {
                "authToken": self.wren_token, "databaseName": DB, "tableName": table, "insertFormat": "arrays",
                "fieldNames": ["v"], "sourceData": [["@V@"]]}})
            ok = self.ws.raw(frame.replace('"@V@"', text))["result"].get("errorCode") == 0
        elif writer == "browser":
            ok = bool(self.apps.post("avocet/zvIsamExCreateTableRecord", {"database": DB, "name": table,
                                                                          "fields": '{"v": %s}' % text},
                                     self.browser_token).get("success"))
        elif writer == "workbench record":
            body = json.dumps({"action": "quarnSQL", "method": "createTableRecord", "tid": 1, "data": [
                {"token": self.workbench_token, "yxInfo": {"nodeId": {"user": "main", "name": table}}, "v": "@V@"}]})
            ok = self.apps.post("plover", body.replace('"@V@"', text)).get("type") == "rpc"
        else:  # the workbench's SQL, the value as its literal
            value = json.loads(text)
            literal = "'%s'" % value if isinstance(value, str) else text
            ok = self.sql_statement("insert into %s(v) values(%s)" % (table, literal)).get("type") == "rpc"
        added = set(self.apps.sql(DB, "select rowid from " + table).split()) - before
        if ok and len(added) == 1:
            return int(added.pop())
        return None if not ok and not added else ("answered", ok, "stored", sorted(added))

    def test_bits_take_one_or_zero_on_every_path(self):
        # true and 1 store 1, false and 0 store 0 (and their texts where a path takes a bit's text: JSON-RPC
        # takes none); anything else is refused on every path and stores nothing.
        cases = [("true", "1"), ("false", "0"), ("1", "1"), ("0", "0"), ('"1"', "1"), ('"0"', "0"),
                 ('"true"', "1"), ('"false"', "0"), ("2", None), ("-1", None), ("0.5", None), ('"yes"', None),
                 ('"abc"', None)]
        failures = []
        for writer in ("rest", "wren", "browser", "workbench record", "workbench SQL"):
            table = "bits_" + writer.replace(" ", "_")
            self.create(table, [{"name": "v", "type": "BIT"}])
            for text, stored in cases:
                if writer == "wren" and text.startswith('"'):
                    stored = None
                row = self.write_text(writer, table, text)
                got = self.apps.sql(DB, "select v from %s where rowid = %d" % (table, row)) if isinstance(row, int) else row
                if got != stored:
                    failures.append((writer, text, stored, got))
        # A change through the workbench's record call or its SQL takes the same values.
        row = self.write_text("rest", "bits_rest", "false")
        node = {"token": self.workbench_token, "yxInfo": {"nodeId": {"user": "main", "name": "bits_rest"}},
                "rowid": str(row)}
        for value, literal in ((2, "2"), (-1, "-1"), ("yes", "'yes'"), ("abc", "'abc'")):
            if self.workbench("updateTableRecord", dict(node, v=value)).get("type") != "exception":
                failures.append(("workbench record update", value))
            if self.sql_statement("update bits_rest set v = %s where rowid = %d" % (literal, row)).get("type") != "exception":
                failures.append(("workbench SQL update", literal))
        self.assertEqual(self.apps.sql(DB, "select v from bits_rest where rowid = %d" % row), "0")
        self.assertEqual(self.workbench("updateTableRecord", dict(node, v=True)).get("type"), "rpc")
        self.assertEqual(self.apps.sql(DB, "select v from bits_rest where rowid = %d" % row), "1")
        self.assertEqual(failures, [])

    def test_decimals_keep_their_digits_and_refuse_what_the_field_cannot_hold(self):
        fields = {"money18": {"type": "MONEY", "precision": 18}, "money": {"type": "MONEY", "precision": 10},
                  "scale2": {"type": "NUMBER", "precision": 10, "scale": 2},
                  "wide": {"type": "NUMBER", "precision": 63, "scale": 20}}
        # field, the number as sent, what the file holds (None: refused, nothing stored)
        cases = [("money18", "92233720368547.5807", "92233720368547.5807"),
                 ("money18", "-92233720368547.5808", "-92233720368547.5808"),
                 ("money", "1.23456", None), ("money", "1.2345", "1.2345"),
                 ("scale2", "1.234", None), ("scale2", "-0.001", None), ("scale2", "1.230", "1.23"),
                 ("wide", "1e-21", None), ("wide", "1e-20", "0.00000000000000000001"),
                 ("wide", "12345678901234567890123456789012345678901.2345678901234567891",
                  "12345678901234567890123456789012345678901.2345678901234567891")]
        failures = []
        for writer in ("rest", "wren", "browser", "workbench record", "workbench SQL"):
            for name, definition in fields.items():
                self.create("dec_%s_%s" % (name, writer.replace(" ", "_")), [dict(definition, name="v")])
            for name, text, stored in cases:
                table = "dec_%s_%s" % (name, writer.replace(" ", "_"))
                row = self.write_text(writer, table, text)
                got = row
                if isinstance(row, int):
                    got = self.apps.sql(DB, "select cast(v as text) from %s where rowid = %d" % (table, row))
                    got = stored if stored is not None and Decimal(got) == Decimal(stored) else got
                if got != stored:
                    failures.append((writer, name, text, stored, got))
        self.assertEqual(failures, [])

    def test_binary_read_and_written_back_keeps_its_bytes_on_every_path(self):
        # Bytes 41 FF 00 10, the text "41FF" (34 31 46 46) and 00 FF 10: each path reads each as its own
        # hexadecimal digits, and its read written back unchanged leaves the file as it was.
        # A CLOB keeps bytes too (C3 A9, UTF-8 "\u00e9"): the workbench's grid shows them as digits, its
        # record calls take them back so.
        fields = [{"name": "k", "type": "INTEGER"}, {"name": "vb", "type": "VARBINARY", "length": 8},
                  {"name": "lb", "type": "LVARBINARY"}, {"name": "bl", "type": "BLOB"}, {"name": "cl", "type": "CLOB"}]
        shown = {"vb": "41FF0010", "lb": "34314646", "bl": "00FF10", "cl": "C3A9"}
        check = "select hex(vb) || '|' || hex(lb) || '|' || hex(bl) || '|' || hex(cl) from %s"
        for path in ("rest", "wren", "workbench", "browser"):
            with self.subTest(path=path):
                table = "back_" + path
                self.create(table, fields)
                status, reply = self.apps.rest("POST", "record/%s/%s" % (DB, table), dict(shown, k=1))
                self.assertEqual(status, 200, reply)
                self.assertEqual(self.apps.sql(DB, check % table), "41FF0010|34314646|00FF10|C3A9")
                read = self.read_and_write_back(path, table)
                self.assertEqual({name: read.get(name) for name in shown}, shown, read)
                self.assertEqual(self.apps.sql(DB, check % table), "41FF0010|34314646|00FF10|C3A9")
                # A text that is not such digits is refused, not stored as its characters.
                self.assertFalse(self.write_back(path, table, read, vb="41FG"))
                self.assertEqual(self.apps.sql(DB, check % table), "41FF0010|34314646|00FF10|C3A9")

    def test_browser_reads_a_null_as_null_and_the_text_null_as_that_text(self):
        # NULL and the text "(null)" read apart in the table browser's page, and a page row written back
        # unchanged keeps each as it was.
        self.create("nulls", [{"name": "t", "type": "VARCHAR", "length": 10}, {"name": "lb", "type": "LVARBINARY"}])
        for body in ({"t": None, "lb": None}, {"t": "(null)", "lb": "00"}):
            self.assertEqual(self.apps.rest("POST", "record/%s/nulls" % DB, body)[0], 200, body)
        check = "select group_concat(typeof(t) || ':' || ifnull(t, '') || ':' || typeof(lb), ' ') from nulls"
        self.assertEqual(self.apps.sql(DB, check), "null::null text:(null):blob")
        page = self.apps.post("avocet/zvIsamExGetTableRecords", {"database": DB, "name": "nulls", "start": 0,
                                                                 "limit": 2, "index": -2}, self.browser_token)
        self.assertEqual([(row["t"], row["lb"]) for row in page["rows"]], [(None, None), ("(null)", "00")], page)
        for row in page["rows"]:
            fields = {name: row[name] for name in ("recbyt", "t", "lb")}
            reply = self.apps.post("avocet/zvIsamExUpdateTableRecord", {"database": DB, "name": "nulls",
                                                                        "fields": json.dumps(fields)}, self.browser_token)
            self.assertTrue(reply.get("success"), reply)
        self.assertEqual(self.apps.sql(DB, check), "null::null text:(null):blob")

    def read_and_write_back(self, path, table):
        """The record as the path reads it, written back through the same path unchanged."""
        if path == "rest":
            status, body = self.apps.rest("GET", "record/%s/%s/1" % (DB, table))
            self.assertEqual(status, 200, body)
        elif path == "wren":
            reply = self.ws.call("getRecordById", {"authToken": self.wren_token, "databaseName": DB,
                                                   "tableName": table, "id": 1})["result"]
            self.assertEqual(reply["errorCode"], 0, reply)
            body = dict(zip(reply["fieldNames"], reply["data"]))
        elif path == "workbench":
            page = self.workbench("getTableRecords", {"token": self.workbench_token,
                                                      "yxInfo": {"nodeId": {"user": "main", "name": table}}})
            body = page["result"]["rows"][0]
        else:
            page = self.apps.post("avocet/zvIsamExGetTableRecords", {"database": DB, "name": table, "start": 0,
                                                                     "limit": 1, "index": -2}, self.browser_token)
            body = page["rows"][0]
        self.assertTrue(self.write_back(path, table, body), (path, body))
        return body

    def write_back(self, path, table, body, **changed):
        body = dict(body, **changed)
        if path in ("workbench", "browser"):  # the row's fields and its position in the grid
            body = {name: value for name, value in body.items() if name in ("rowid", "recbyt", "k", "vb", "lb", "bl", "cl")}
            body.pop("rowid" if path == "browser" else "recbyt", None)
        if path == "rest":
            return self.apps.rest("PUT", "record/%s/%s/1" % (DB, table), body)[0] == 200
        if path == "wren":
            names = ["id"] + [name for name in body if name not in ("id", "k")]
            reply = self.ws.call("updateRecords", {"authToken": self.wren_token, "databaseName": DB, "tableName": table,
                                                   "dataFormat": "arrays", "fieldNames": names,
                                                   "sourceData": [[1] + [body[name] for name in names[1:]]]})
            return reply["result"]["errorCode"] == 0
        if path == "workbench":
            params = {"token": self.workbench_token, "yxInfo": {"nodeId": {"user": "main", "name": table}}}
            params.update(body)
            return self.workbench("updateTableRecord", params).get("type") == "rpc"
        reply = self.apps.post("avocet/zvIsamExUpdateTableRecord", {"database": DB, "name": table,
                                                                    "fields": json.dumps(body)}, self.browser_token)
        return bool(reply.get("success"))


if __name__ == "__main__":
    unittest.main()
