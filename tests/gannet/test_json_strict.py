"""JSON read strictly (RFC 8259) by every entry point of one running heron:
REST bodies, JSON-RPC frames, the administration API, the workbench, the
monitor and the broker's commands each take every document of the table
below that is JSON and refuse every one that is not with their own "not
JSON" answer. And values of JSON fields keep the text they were sent as,
written through REST and JSON-RPC and read back through both and sqlite3.
A row the database passes over is answered as such by every writer."""
import base64
import http.client
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../common"))
sys.path.insert(0, os.path.join(HERE, "../wren"))
from peers import ADMIN_AUTH, RunningHeron, run_with_server, wait_for  # noqa: E402
from test_wren import WsClient  # noqa: E402

SERVER = None

# Documents every reader must take (y_) and must refuse (n_), as bytes.
VALID = [
    b"[]", b"{}", b"null", b" [null] ", b"true", b'"asd"', b"[-0]", b"[1E+2]", b"[0.5e-3]", b"[1e-400]",
    b"[123456789012345678901234567890]", b"[3.14159265358979323846]", b'{"a":"b","a":"c"}',
    b'["\\u0000"]', b'{"foo\\u0000bar":42}', b'["\\ud834\\udd1e"]', '["é"]'.encode(), b'["\\/"]',
    b"\t[1]\r\n",
]
INVALID = [
    b"", b" ", b"[1,]", b'{"a":1,}', b"[012]", b"[0e]", b"[1.0e+]", b"[1.]", b"[-.123]", b"[.5]", b"[+1]",
    b"[NaN]", b"[Infinity]", b"[-Infinity]", b"['a']", b"{'a':0}", b"[1] // c", b"/* c */ [1]", b'["a\tb"]',
    b'["a\nb"]', b"[True]", b'{"k":1} {"k":2}', b"{}}", b"[][]", b"[1] x", b"\xef\xbb\xbf[]", "[１]".encode(),
    "[\u2060]".encode(), "[😀]".encode(), b'["\xe9"]', b'["\xed\xa0\x80"]', b'["\\ud800"]', b'["\\x41"]',
    b'{"a" 1}', b'{1:1}', b"[1 2]",
    # Escapes belong to strings only: outside one they are no JSON, whatever character they name.
    b'{"k": \\u0031}', b'[\\u0020"asd"]', b'[\\u00e9]', b"\\u005b1]", b'{"a"\\u003a1}', b"[1\\u002c2]",
    b"[\\u0074rue]", b'["a"\\u005d', b"[\\u0022a\\u0022]",
    b"[" * 33 + b"]" * 33,
]
DEEP = INVALID[-1]

# Bodies whose JSON ends at a NUL byte: the bytes after it are part of the body too.
NUL_BODIES = [b'{"a":1}\x00 trailing garbage {{{', b'{"a":1}\x00', b'[1]\x00]']


def utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def http_post(path, body):
    conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
    headers = {"Content-Type": "application/json"}
    try:
        conn.request("POST", path, body=body, headers=headers)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def rest(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
    headers = {"Authorization": "Basic " + base64.b64encode(b"ADMIN:TRUVE").decode()}
    try:
        conn.request(method, "/quarn/api/v1/" + path, body=body, headers=headers)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def json_table(db, table):
    """A new database holding a table of one JSON field, j."""
    for path, body in (("database/" + db, None),
                       ("table/%s/%s" % (db, table), json.dumps({"fields": [{"name": "j", "type": "JSON"}]}))):
        status, payload = rest("POST", path, body)
        assert status == 200, payload


class Server(RunningHeron):
    def __init__(self):
        super().__init__("jsonstrict-", ["quarn;gannet", "plover;plover", "monitor;finch", "mqtt;starling",
                                         "avocet;avocet"],
                         ["wren;wren"], mqtt=True, auth=ADMIN_AUTH,
                         config={"verbose_level": -1, "mqtt_persistence_enabled": "true"},
                         app_files={"config/plover.cfg": "conn_pool_size 2\nINACTIVE_TIMEOUT 300\n",
                                    "config/finch.cfg": "CONN_POOL_SIZE 2\nINACTIVE_TIMEOUT 300\n",
                                    "config/avocet.cfg": "CONN_POOL_SIZE 2\nINACTIVE_TIMEOUT 300\n"})


class EntryPointTest(unittest.TestCase):
    """The table through each entry point; each answers as it answers any document."""

    @classmethod
    def setUpClass(cls):
        json_table("sdb", "t")

    def test_rest_bodies_and_json_fields(self):
        for doc in VALID:
            with self.subTest(doc=doc):
                status, payload = rest("POST", "record/sdb/t", doc)
                self.assertNotEqual(json.loads(payload).get("_errorCode"), 14012, payload)
                status, payload = rest("POST", "record/sdb/t", b'{"j": ' + doc + b"}")
                self.assertEqual(status, 200, payload)
        count = SERVER.sql("sdb", "SELECT count(*) FROM t")
        for doc in INVALID:
            for body in (doc, b'{"j": ' + doc + b"}"):
                with self.subTest(body=body):
                    status, payload = rest("POST", "record/sdb/t", body)
                    self.assertEqual((status, json.loads(payload)["_errorCode"]), (400, 14012), payload)
        self.assertEqual(SERVER.sql("sdb", "SELECT count(*) FROM t"), count)

    def test_a_nul_byte_is_no_end_of_the_body(self):
        count = SERVER.sql("sdb", "SELECT count(*) FROM t")
        for body in NUL_BODIES:
            with self.subTest(body=body):
                status, payload = rest("POST", "record/sdb/t", body)
                self.assertEqual((status, json.loads(payload)["_errorCode"]), (400, 14012), payload)
                status, payload = http_post("/plover", body)
                self.assertEqual(status, 400, payload)
        self.assertEqual(SERVER.sql("sdb", "SELECT count(*) FROM t"), count)

    def test_json_rpc_frames_and_params(self):
        ws = WsClient(SERVER.port)
        try:
            for doc in VALID:
                with self.subTest(doc=doc):
                    reply = json.loads(self.frame(ws, doc))
                    self.assertNotEqual(reply.get("error", {}).get("code"), -32700, reply)
            for doc in INVALID:
                if not utf8(doc):
                    continue  # a text frame that is not UTF-8 closes the connection (1007) before any reading
                for frame in (doc, b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":' + doc + b"}}"):
                    with self.subTest(frame=frame):
                        reply = json.loads(self.frame(ws, frame))
                        self.assertEqual(reply["result"]["errorCode"], -1, reply)
                        if doc == DEEP:  # JSON, only deeper than a request may be; the id read all the same
                            self.assertEqual(reply["error"]["code"], -32600, reply)
                            self.assertIn("id", reply)  # null where none can be read: never a number or text
                            self.assertEqual(reply["id"], 1 if frame != doc else None, reply)
                            continue
                        self.assertEqual(reply["error"]["code"], -32700, reply)
                        self.assertIsNone(reply["id"], reply)  # no id could be read: JSON-RPC's null
            # A number past a double's range is JSON: read as its text, so a request holding one is answered.
            for frame, rid in ((b'{"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":1E400}}', 7),
                               (b'{"jsonrpc":"2.0","method":"ping","params":{"x":[-1e999]},"id":"a"}', "a")):
                with self.subTest(frame=frame):
                    reply = json.loads(self.frame(ws, frame))
                    self.assertEqual((reply["id"], reply.get("error")), (rid, None), reply)
            # A request that is JSON but no request object is JSON-RPC's invalid request.
            for frame in (b"[1]", b'{"jsonrpc":"2.0","method":"ping","params":{}}',
                          b'{"jsonrpc":"2.0","id":3,"method":"ping"}'):
                with self.subTest(frame=frame):
                    self.assertEqual(json.loads(self.frame(ws, frame))["error"]["code"], -32600)
        finally:
            ws.close()

    @staticmethod
    def frame(ws, data):
        ws.send_frame(0x1, data)
        return ws.recv_text()

    def test_administration_workbench_and_monitor(self):
        for path in ("/admin/adminLogin", "/plover", "/monitor/zvMonConnect", "/avocet/zvIsamExConnect"):
            for doc in VALID:
                with self.subTest(path=path, doc=doc):
                    status, payload = http_post(path, doc)
                    self.assertEqual(status, 200, payload)
            for doc in INVALID:
                with self.subTest(path=path, doc=doc):
                    status, payload = http_post(path, doc)
                    self.assertEqual(status, 400, payload)
        # A trailing comma never issues a token.
        status, payload = http_post("/admin/adminLogin", b'{"username":"ADMIN","password":"TRUVE",}')
        self.assertEqual(status, 400, payload)

    def test_broker_commands(self):
        malformed = "Json message looks to be malformed"
        for doc in INVALID[2:]:  # an empty payload is no command at all
            with self.subTest(doc=doc):
                before = SERVER.log().count(malformed)
                subprocess.run(["mosquitto_pub", "-p", str(SERVER.mqtt_port), "-u", "ADMIN", "-P", "TRUVE",
                                "-t", "quarnAdministration", "-s"], input=doc, check=True, timeout=20)
                self.assertTrue(wait_for(lambda: SERVER.log().count(malformed) > before, 20), SERVER.log()[-2000:])
        # Single quotes and a comment around a command that would create a topic.
        command = ("{'command': 'createTopic', /* c */ 'topicName': 'strict/t', 'tableName': 'strict_t', "
                   "'databaseUserName': 'ADMIN', 'databaseUserPassword': 'TRUVE'}")
        before = SERVER.log().count(malformed)
        subprocess.run(["mosquitto_pub", "-p", str(SERVER.mqtt_port), "-u", "ADMIN", "-P", "TRUVE",
                        "-t", "quarnAdministration", "-m", command], check=True, timeout=20)
        self.assertTrue(wait_for(lambda: SERVER.log().count(malformed) > before, 20))


# JSON field values: the text sent, and its compact form the file keeps.
FIELD_VALUES = [
    ('{"a":1, "a":2}', '{"a":1,"a":2}'),
    ("[1.00000000000000001, 2.50, -0, 1e+2]", "[1.00000000000000001,2.50,-0,1e+2]"),
    ("123456789012345678901234567890", "123456789012345678901234567890"),
    ("3.14159265358979323846", "3.14159265358979323846"),
    ("12345678901234567890123", "12345678901234567890123"),
    ("-0", "-0"), ("0e1", "0e1"), ("1e-400", "1e-400"),
    ("true", "true"), ("false", "false"),
    ('"123"', '"123"'), ('"[1,2]"', '"[1,2]"'), ('""', '""'), ('" "', '" "'), ('"asd"', '"asd"'),
    ('{"foo\\u0000bar": 42}', '{"foo\\u0000bar":42}'),
    ('{ "n" : { "x" : [1, 2, {"y": null}] } }', '{"n":{"x":[1,2,{"y":null}]}}'),
    ('["a b", "\\u0101"]', '["a b","\\u0101"]'),
]


class JsonFieldTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        json_table("fdb", "r")

    def test_rest_write_read_and_file(self):
        for sent, kept in FIELD_VALUES:
            with self.subTest(sent=sent):
                status, payload = rest("POST", "record/fdb/r", b'{"j": ' + sent.encode() + b"}")
                self.assertEqual(status, 200, payload)
                record = json.loads(payload)["_id"]
                self.assertEqual(SERVER.sql("fdb", "SELECT j FROM r WHERE rowid = %d" % record), kept)
                status, payload = rest("GET", "record/fdb/r/%d" % record)
                self.assertEqual(status, 200, payload)
                self.assertIn(b'"j":' + kept.encode(), payload)
                # What a read gives, written back, is the same value.
                status, again = rest("PUT", "record/fdb/r/%d" % record, payload)
                self.assertEqual(status, 200, again)
                self.assertEqual(SERVER.sql("fdb", "SELECT j FROM r WHERE rowid = %d" % record), kept)
        # Text that is not UTF-8 inside a JSON field's string is refused, nothing stored.
        count = SERVER.sql("fdb", "SELECT count(*) FROM r")
        status, payload = rest("POST", "record/fdb/r", b'{"j": ["\xe9"]}')
        self.assertEqual((status, json.loads(payload)["_errorCode"]), (400, 14012), payload)
        self.assertEqual(SERVER.sql("fdb", "SELECT count(*) FROM r"), count)

    def test_json_rpc_write_and_read(self):
        ws = WsClient(SERVER.port)
        try:
            token = ws.call("login", {"username": "ADMIN", "password": "TRUVE"})["result"]["authToken"]
            base = {"authToken": token, "databaseName": "fdb"}
            reply = ws.call("createTable", dict(base, tableName="w", fields=[{"name": "j", "type": "JSON",
                                                                                 "length": 0}]))
            self.assertEqual(reply["result"]["errorCode"], 0, reply)
            # Strings carry JSON text here, as reads give it back: the values that are no strings.
            values = [(sent, kept) for sent, kept in FIELD_VALUES if not sent.startswith('"')]
            frame = ('{"jsonrpc":"2.0","id":1,"method":"insertRecords","params":{"authToken":"%s",'
                     '"databaseName":"fdb","tableName":"w","insertFormat":"arrays","fieldNames":["j"],'
                     '"sourceData":[%s]}}' % (token, ",".join("[%s]" % sent for sent, _ in values)))
            ws.send_text(frame)
            reply = json.loads(ws.recv_text())
            self.assertEqual(reply["result"]["errorCode"], 0, reply)
            stored = SERVER.sql("fdb", "SELECT j FROM w ORDER BY id").split("\n")
            self.assertEqual(stored, [kept for _, kept in values])
            ids = SERVER.sql("fdb", "SELECT id FROM w ORDER BY id").split()
            for record, (_, kept) in zip(ids, values):
                reply = ws.call("getRecordById", dict(base, tableName="w", id=int(record)))
                self.assertEqual(reply["result"]["data"][1], kept, reply)
        finally:
            ws.close()


class TextFieldTest(unittest.TestCase):
    """The applications whose clients edit a JSON field as its text (JSON-RPC, the table browser, the
    workbench): a text is the JSON text to store, any other value is stored as the text it was sent as.
    Each writes every value of the table into a record, then over another value, and the file, REST and
    JSON-RPC read back what was sent."""

    @classmethod
    def setUpClass(cls):
        json_table("tdb", "x")

    def setUp(self):
        rest("DELETE", "record/tdb/x")
        SERVER.sql("tdb", "DELETE FROM x")

    @staticmethod
    def as_text(sent):
        """The value as these clients send it: a JSON string is sent as the text it is."""
        return json.dumps(sent) if sent.startswith('"') else sent

    def stored(self):
        return SERVER.sql("tdb", "SELECT j FROM x ORDER BY rowid").split("\n")

    def read_back(self, kept):
        for record, value in zip(SERVER.sql("tdb", "SELECT rowid FROM x ORDER BY rowid").split(), kept):
            status, payload = rest("GET", "record/tdb/x/%s" % record)
            self.assertIn(b'"j":' + value.encode(), payload)
        ws = WsClient(SERVER.port)
        try:
            token = ws.call("login", {"username": "ADMIN", "password": "TRUVE"})["result"]["authToken"]
            for record, value in zip(SERVER.sql("tdb", "SELECT rowid FROM x ORDER BY rowid").split(), kept):
                reply = ws.call("getRecordById", {"authToken": token, "databaseName": "tdb", "tableName": "x",
                                                  "id": int(record)})
                self.assertEqual(reply["result"]["data"][-1], value, reply)
        finally:
            ws.close()

    def test_json_rpc_update(self):
        ws = WsClient(SERVER.port)
        try:
            token = ws.call("login", {"username": "ADMIN", "password": "TRUVE"})["result"]["authToken"]
            base = {"authToken": token, "databaseName": "tdb", "tableName": "x"}
            reply = ws.call("createTable", dict(base, tableName="u", fields=[{"name": "j", "type": "JSON",
                                                                                 "length": 0}]))
            self.assertEqual(reply["result"]["errorCode"], 0, reply)
            base["tableName"] = "u"
            frame = ('{"jsonrpc":"2.0","id":1,"method":"insertRecords","params":{"authToken":"%s",'
                     '"databaseName":"tdb","tableName":"u","insertFormat":"arrays","fieldNames":["j"],'
                     '"sourceData":[%s]}}' % (token, ",".join('[{"b":0}]' for _ in FIELD_VALUES)))
            ws.send_text(frame)
            self.assertEqual(json.loads(ws.recv_text())["result"]["errorCode"], 0)
            ids = SERVER.sql("tdb", "SELECT id FROM u ORDER BY id").split()
            frame = ('{"jsonrpc":"2.0","id":2,"method":"updateRecords","params":{"authToken":"%s",'
                     '"databaseName":"tdb","tableName":"u","dataFormat":"arrays","fieldNames":["id","j"],'
                     '"sourceData":[%s]}}' % (token, ",".join("[%s, %s]" % (record, self.as_text(sent))
                                                               for record, (sent, _) in zip(ids, FIELD_VALUES))))
            ws.send_text(frame)
            reply = json.loads(ws.recv_text())
            self.assertEqual(reply["result"]["errorCode"], 0, reply)
            self.assertEqual(SERVER.sql("tdb", "SELECT j FROM u ORDER BY id").split("\n"),
                             [kept for _, kept in FIELD_VALUES])
            for record, (_, kept) in zip(ids, FIELD_VALUES):
                reply = ws.call("getRecordById", dict(base, id=int(record)))
                self.assertEqual(reply["result"]["data"][1], kept, reply)
        finally:
            ws.close()

    def test_table_browser_writes(self):
        admin = {"userName": base64.b64encode(b"ADMIN").decode(), "userPassword": base64.b64encode(b"TRUVE").decode()}
        token = SERVER.command("avocet", "zvIsamExConnect", {"serverInfo": admin})["result"]["token"]
        table = {"database": "tdb", "name": "x"}
        for sent, _ in FIELD_VALUES:
            with self.subTest(sent=sent):
                reply = SERVER.command("avocet", "zvIsamExCreateTableRecord",
                                       dict(table, fields='{"j": {"b": 0}}'), token)
                self.assertTrue(reply.get("success"), reply)
        self.assertEqual(self.stored(), ['{"b":0}'] * len(FIELD_VALUES))
        page = SERVER.command("avocet", "zvIsamExGetTableRecords", dict(table, start=0, limit=100, index=-2), token)
        for row, (sent, _) in zip(page["rows"], FIELD_VALUES):
            with self.subTest(sent=sent):
                fields = '{"recbyt": %d, "j": %s}' % (row["recbyt"], self.as_text(sent))
                reply = SERVER.command("avocet", "zvIsamExUpdateTableRecord", dict(table, fields=fields), token)
                self.assertTrue(reply.get("success"), reply)
        self.assertEqual(self.stored(), [kept for _, kept in FIELD_VALUES])
        self.read_back([kept for _, kept in FIELD_VALUES])

    def test_workbench_writes(self):
        yx = {"currentServer": {"database": "tdb"}, "userName": base64.b64encode(b"ADMIN").decode(),
              "userPassword": base64.b64encode(b"TRUVE").decode(), "autoCommit": True, "isolationLevel": True}

        def call(method, params):
            body = '{"action":"quarnSQL","method":"%s","data":[%s],"tid":1}' % (method, params)
            status, payload = http_post("/plover", body.encode())
            self.assertEqual(status, 200, payload)
            return json.loads(payload)

        token = call("connect", json.dumps({"yxInfo": yx}))["result"]["token"]
        node = '"token":"%s","yxInfo":{"nodeId":{"user":"main","name":"x"}}' % token
        for sent, _ in FIELD_VALUES:
            with self.subTest(sent=sent):
                reply = call("createTableRecord", '{%s,"j":%s}' % (node, self.as_text(sent)))
                self.assertEqual(reply.get("type"), "rpc", reply)
        self.assertEqual(self.stored(), [kept for _, kept in FIELD_VALUES])
        rowids = SERVER.sql("tdb", "SELECT rowid FROM x ORDER BY rowid").split()
        for record, (sent, _) in zip(rowids, reversed(FIELD_VALUES)):
            with self.subTest(sent=sent):
                reply = call("updateTableRecord", '{%s,"rowid":"%s","j":%s}' % (node, record, self.as_text(sent)))
                self.assertEqual(reply.get("type"), "rpc", reply)
        self.assertEqual(self.stored(), [kept for _, kept in reversed(FIELD_VALUES)])
        self.read_back([kept for _, kept in reversed(FIELD_VALUES)])


ADMIN_B64 = {"userName": base64.b64encode(b"ADMIN").decode(), "userPassword": base64.b64encode(b"TRUVE").decode()}


def wren_call(method, **params):
    """One JSON-RPC call as ADMIN on a connection of its own: its result."""
    ws = WsClient(SERVER.port)
    try:
        token = ws.call("login", {"username": "ADMIN", "password": "TRUVE"})["result"]["authToken"]
        return ws.call(method, dict(params, authToken=token))["result"]
    finally:
        ws.close()


def browser_call(command, params):
    """One table browser command on a log-in every test shares."""
    global BROWSER_TOKEN
    if BROWSER_TOKEN is None:
        BROWSER_TOKEN = SERVER.command("avocet", "zvIsamExConnect", {"serverInfo": ADMIN_B64})["result"]["token"]
    return SERVER.command("avocet", command, params, BROWSER_TOKEN)


BROWSER_TOKEN = None
PASSED_OVER = "The database passed the record over (a trigger ignored it)"


def workbench_session(database, table):
    """A call of a new auto-commit workbench session on database, aimed at table."""
    yx = dict(ADMIN_B64, currentServer={"database": database}, autoCommit=True, isolationLevel=True)
    body = {"action": "quarnSQL", "method": "connect", "data": [{"yxInfo": yx}], "tid": 1}
    token = json.loads(http_post("/plover", json.dumps(body).encode())[1])["result"]["token"]

    def call(method, **members):
        params = {"token": token, "yxInfo": {"nodeId": {"user": "main", "name": table}}}
        params.update(members)
        body = {"action": "quarnSQL", "method": method, "data": [params], "tid": 1}
        return json.loads(http_post("/plover", json.dumps(body).encode())[1])
    return call


class CutTextTest(unittest.TestCase):
    """A text holding a NUL character, cut where a C string ends, would name another object; a number
    past a double's range would be written as another value: the tools refuse both, and say so."""

    def test_the_tools_refuse_what_they_would_read_otherwise(self):
        status, payload = rest("POST", "database/cutdb")
        self.assertEqual(status, 200, payload)
        for table in ("keep", "keep2"):
            status, payload = rest("POST", "table/cutdb/" + table,
                                   json.dumps({"fields": [{"name": "n", "type": "INTEGER"}]}))
            self.assertEqual(status, 200, payload)
        for command, params in (("zvIsamExDoAction", {"mode": "DELETETABLE", "name": "keep\u0000zz", "dbName": "cutdb",
                                                      "path": ""}),
                                ("zvIsamExDoAction", {"mode": "DELETEDB", "name": "cutdb\u0000zz", "path": ""})):
            with self.subTest(command=command, params=params):
                reply = browser_call(command, params)
                self.assertEqual(reply.get("errorCode"), 9007, reply)
                self.assertFalse(reply.get("success"), reply)
        self.assertIn("keep", SERVER.sql("cutdb", "select name from sqlite_master where type = 'table'").split())
        # The monitor and the administration API the same way, from the body; the files the tools keep
        # refuse what they would keep otherwise than sent.
        for path, body in (("/monitor/zvMonLayouts", b'{"op":"write","Types":[{"a":1E400}]}'),
                           ("/avocet/zvIsamExServers", b'{"op":"write","Servers":[{"name":"a","host":"h","port":1E400}]}'),
                           ("/monitor/zvMonLayouts", b'{"op":"write","Types":[{"k\\u0000":"NUL","k\\\\u0000":"B"}]}'),
                           ("/admin/adminLogin", b'{"username":"ADMIN\\u0000x","password":"TRUVE"}')):
            with self.subTest(path=path, body=body):
                status, payload = http_post(path, body)
                self.assertEqual((status, json.loads(payload)["errorCode"]), (200, 9007), payload)
        # A number past a double where nothing keeps it is JSON the tools take.
        status, payload = http_post("/monitor/zvMonGetErrors", b'{"unread":[1E400]}')
        self.assertEqual(status, 200, payload)
        self.assertIn("errors", json.loads(payload), payload)
        # Nesting past the bound is JSON all the same: said as such.
        status, payload = http_post("/monitor/zvMonConnect", b"[" * 40 + b"]" * 40)
        self.assertEqual(status, 400, payload)
        self.assertIn("deeper than 32 levels", json.loads(payload)["errorMessage"])
        # The workbench refuses such a call before it reaches the database.
        call = workbench_session("cutdb", "keep2")
        reply = call("execStatement", yxInfo={"query": "drop table keep2\u0000 where 1=0"})
        self.assertEqual(reply["type"], "exception", reply)
        self.assertIn("keep2", SERVER.sql("cutdb", "select name from sqlite_master where type = 'table'").split())


class BrowserRecordTest(unittest.TestCase):
    """A table browser record whose values name no field is refused: a row of nulls is no answer to them."""

    def test_values_in_an_array_or_no_fields_at_all_write_nothing(self):
        status, payload = rest("POST", "database/brdb")
        self.assertEqual(status, 200, payload)
        status, payload = rest("POST", "table/brdb/v", json.dumps({"fields": [{"name": "k", "type": "INTEGER"}]}))
        self.assertEqual(status, 200, payload)
        for params, code in (({"fields": '[{"k": 960}]'}, 9007), ({"fields": "[1]"}, 9007), ({}, 999)):
            with self.subTest(params=params):
                reply = browser_call("zvIsamExCreateTableRecord", dict({"database": "brdb", "name": "v"}, **params))
                self.assertEqual((reply.get("success"), reply.get("errorCode")), (False, code), reply)
        self.assertEqual(SERVER.sql("brdb", "select count(*) from v"), "0")
        reply = browser_call("zvIsamExCreateTableRecord", {"database": "brdb", "name": "v", "fields": "[]"})
        self.assertTrue(reply.get("success"), reply)  # the empty array asks for a record of nulls
        self.assertEqual(SERVER.sql("brdb", "select count(*) from v where k is null"), "1")


class KeptAsSentTest(unittest.TestCase):
    """A value a field would keep otherwise than sent is refused by every API: a time stamp past its
    milliseconds, a value for the identity, a truth value or a padded text for a number."""

    def test_each_api_refuses_what_it_would_change(self):
        self.assertEqual(wren_call("createDatabase", databaseName="ks", path="")["errorCode"], 0)
        reply = wren_call("createTable", databaseName="ks", tableName="k", fields=[
            {"name": "ts", "type": "TIMESTAMP", "length": 8}, {"name": "n", "type": "INTEGER", "length": 4}])
        self.assertEqual(reply["errorCode"], 0, reply)
        identity = "Field 'id' is an identity field: its value is given by the server"
        late = "2024-01-02 03:04:05.1234"
        rest_cases = [({"ts": late}, "ts"), ({"id": 50, "n": 1}, identity), ({"n": True}, "n"), ({"n": " 7"}, "n")]
        for body, message in rest_cases:
            with self.subTest(api="REST", body=body):
                status, payload = rest("POST", "record/ks/k", json.dumps(body))
                self.assertEqual((status, json.loads(payload)["_errorCode"]), (400, 14013), payload)
                self.assertIn(message, json.loads(payload)["_errorMessage"])
        browser_cases = [({"ts": late}, "zvdb Error - Field 'ts' value is finer than the milliseconds it keeps"), ({"id": 50, "n": 1}, "zvdb Error - " + identity),
                         ({"id": "50"}, "zvdb Error - " + identity), ({"n": True}, None),
                         ({"n": " 7"}, "zvdb Error - Field 'n' value is not a number")]
        for fields, message in browser_cases:
            with self.subTest(api="browser", fields=fields):
                reply = browser_call("zvIsamExCreateTableRecord", {"database": "ks", "name": "k",
                                                                   "fields": json.dumps(fields)})
                self.assertFalse(reply.get("success"), reply)
                if message:
                    self.assertEqual(reply.get("errorMessage"), message, reply)
        reply = wren_call("insertRecords", databaseName="ks", tableName="k", insertFormat="arrays",
                          fieldNames=["ts"], sourceData=[[late]])
        self.assertEqual(reply["errorCode"], -1, reply)
        self.assertEqual(SERVER.sql("ks", "select count(*) from k"), "0")
        # What the fields keep exactly is taken, and a browser's empty identity asks for the server's.
        reply = browser_call("zvIsamExCreateTableRecord", {"database": "ks", "name": "k", "fields": json.dumps(
            {"id": "", "ts": "2024-01-02 03:04:05.5000", "n": "7"})})
        self.assertTrue(reply.get("success"), reply)
        status, payload = rest("POST", "record/ks/k", json.dumps({"ts": "2024-01-02 03:04:05.250", "n": "8"}))
        self.assertEqual(status, 200, payload)
        self.assertEqual(SERVER.sql("ks", "select id > 0, ts, n from k order by id"),
                         "1|2024-01-02 03:04:05.500|7\n1|2024-01-02 03:04:05.250|8")
        # An edit may send the identity back as it is, never another one.
        page = browser_call("zvIsamExGetTableRecords", {"database": "ks", "name": "k", "start": 0, "limit": 1,
                                                        "index": -2})
        recbyt, first = page["rows"][0]["recbyt"], int(SERVER.sql("ks", "select min(id) from k"))
        for fields, message in (({"recbyt": recbyt, "id": first, "n": "9"}, None),
                                ({"recbyt": recbyt, "id": str(first), "n": "10"}, None),
                                ({"recbyt": recbyt, "id": first + 50, "n": "11"}, "zvdb Error - " + identity),
                                ({"recbyt": recbyt, "id": None}, "zvdb Error - " + identity)):
            with self.subTest(api="browser update", fields=fields):
                reply = browser_call("zvIsamExUpdateTableRecord", {"database": "ks", "name": "k",
                                                                   "fields": json.dumps(fields)})
                self.assertEqual(reply.get("errorMessage"), message, reply)
        self.assertEqual(SERVER.sql("ks", "select id, n from k where id = %d" % first), "%d|10" % first)
        # A field's value written whole is checked as a record edit is.
        for column, data, message in (("n", " 5", "zvdb Error - Field 'n' value is not a number"),
                                      ("ts", late, "zvdb Error - Field 'ts' value is finer than the milliseconds it keeps"),
                                      ("id", str(first + 50), "zvdb Error - " + identity),
                                      ("n", "12", None)):
            with self.subTest(api="browser field value", column=column, data=data):
                reply = browser_call("zvIsamExSetTableBlob", {"database": "ks", "name": "k", "column": column,
                                                              "data": data, "recbyt": recbyt, "limit": 1, "start": 0})
                self.assertEqual(reply.get("errorMessage"), message, reply)
        self.assertEqual(SERVER.sql("ks", "select id, ts, n from k where id = %d" % first),
                         "%d|2024-01-02 03:04:05.500|12" % first)

    UNSIGNED_LARGEST = {"t": 255, "s": 65535, "i": 4294967295, "b": 18446744073709551615}

    @staticmethod
    def unsigned_table(database="us"):
        """<database>.u: an unsigned field of each width."""
        fields = [{"name": name, "type": kind} for name, kind in
                  (("t", "TINYINT"), ("s", "SMALLINT"), ("i", "INTEGER"), ("b", "BIGINT"))]
        for path, body in (("database/" + database, None), ("table/%s/u" % database, json.dumps({"fields": fields}))):
            status, payload = rest("POST", path, body)
            assert status == 200, payload
        # (REST has no unsigned type: the catalog is made unsigned as the table browser makes it)
        SERVER.sql(database, "".join("update rl_fields set type = %d where tbl = 'u' and name = '%s';" % (code, name)
                                 for name, code in (("t", 24), ("s", 41), ("i", 59), ("b", 239)))
                   + "update rl_schema set value = value + 1 where key = 'catalog_generation'")

    @staticmethod
    def write_unsigned(api, field, value):
        """Writes one record of one field through api: (taken, the refusal's text)."""
        if api == "REST":
            status, payload = rest("POST", "record/us/u", '{"%s": %s}' % (field, json.dumps(value)))
            return status == 200, json.loads(payload).get("_errorMessage", "")
        if api == "JSON-RPC":
            reply = wren_call("insertRecords", databaseName="us", tableName="u", insertFormat="arrays",
                              fieldNames=[field], sourceData=[[value]])
            return reply["errorCode"] == 0, reply.get("errorMessage", "")
        reply = browser_call("zvIsamExCreateTableRecord", {"database": "us", "name": "u",
                                                           "fields": '{"%s": %s}' % (field, json.dumps(value))})
        return bool(reply.get("success")), reply.get("errorMessage", "")

    def test_times_keep_their_milliseconds_through_every_api(self):
        """A time field that keeps milliseconds takes them from each API and reads them back."""
        for path, body in (("database/tms", None),
                           ("table/tms/t", json.dumps({"fields": [{"name": "tm", "type": "TIME"}]}))):
            status, payload = rest("POST", path, body)
            self.assertEqual(status, 200, payload)
        status, payload = rest("POST", "record/tms/t", '{"tm": "03:04:05.123"}')
        self.assertEqual(status, 200, payload)
        reply = wren_call("insertRecords", databaseName="tms", tableName="t", insertFormat="arrays",
                          fieldNames=["tm"], sourceData=[["03:04:05.124"]])
        self.assertEqual(reply["errorCode"], 0, reply)
        reply = browser_call("zvIsamExCreateTableRecord", {"database": "tms", "name": "t",
                                                           "fields": '{"tm": "03:04:05.125"}'})
        self.assertTrue(reply.get("success"), reply)
        self.assertEqual(SERVER.sql("tms", "select tm from t order by rowid").split(),
                         ["03:04:05.123", "03:04:05.124", "03:04:05.125"])

    def test_unsigned_64_bit_numbers_with_an_exponent_keep_their_digits(self):
        """A whole number past the signed range written with an exponent or a point is the number its
        digits make: stored exactly, never refused as out of range nor rounded through a double."""
        self.unsigned_table("us64")

        def write(api, number):
            if api == "REST":
                status, payload = rest("POST", "record/us64/u", '{"b": %s}' % number)
                return status == 200, payload.decode()
            ws = WsClient(SERVER.port)
            try:
                token = ws.call("login", {"username": "ADMIN", "password": "TRUVE"})["result"]["authToken"]
                ws.send_text('{"jsonrpc": "2.0", "id": 1, "method": "insertRecords", "params": {"authToken": "%s", '
                             '"databaseName": "us64", "tableName": "u", "insertFormat": "arrays", "fieldNames": ["b"], '
                             '"sourceData": [[%s]]}}' % (token, number))
                reply = json.loads(ws.recv_text())["result"]
                return reply["errorCode"] == 0, reply["errorMessage"]
            finally:
                ws.close()

        for api in ("REST", "JSON-RPC"):
            for number, stored in (("1e19", "-8446744073709551616"), ("18446744073709551615.0", "-1"),
                                   ("1.2345678901234567891e19", "-6101065172474983725")):
                with self.subTest(api=api, number=number):
                    SERVER.sql("us64", "delete from u")
                    taken, message = write(api, number)
                    self.assertTrue(taken, message)
                    self.assertEqual(SERVER.sql("us64", "select b from u"), stored)
            for number in ("1.8446744073709551616e19", "1.5e0"):
                with self.subTest(api=api, number=number):
                    taken, message = write(api, number)
                    self.assertFalse(taken)
                    self.assertIn("out of range" if number.endswith("e19") else "whole number", message)

    def test_unsigned_fields_keep_their_whole_range(self):
        """An unsigned field of every width takes 0 up to its maximum through every API, refuses a negative
        or larger value naming the field, and reads back as the number written; the file keeps the engine's
        form (the 64-bit width's upper half as its bit pattern)."""
        self.unsigned_table()
        # A negative fraction is out of range before any fraction is cut off.
        for field in self.UNSIGNED_LARGEST:
            with self.subTest(api="JSON-RPC", field=field, value=-0.75):
                taken, message = self.write_unsigned("JSON-RPC", field, -0.75)
                self.assertFalse(taken)
                self.assertIn("out of range", message)
        written = []  # (field, value) of each record, in the order of the ids
        for api in ("REST", "JSON-RPC", "browser"):
            for field, largest in self.UNSIGNED_LARGEST.items():
                for value in (0, largest, -1, largest + 1, "-1", str(largest + 1), str(largest)):
                    if api == "JSON-RPC" and isinstance(value, str):
                        continue  # (its integer fields take no text)
                    with self.subTest(api=api, field=field, value=value):
                        taken, message = self.write_unsigned(api, field, value)
                        self.assertEqual(taken, 0 <= int(value) <= largest, message)
                        if taken:
                            written.append((field, int(value)))
                        else:
                            self.assertIn(field, message)
                            self.assertIn("out of range", message)
        # The file keeps the engine's form; every API reads the number written.
        stored = [(field, value - (1 << 64) if value > (1 << 63) else value) for field, value in written]
        self.assertEqual(SERVER.sql("us", "select coalesce(t, s, i, b) from u order by rowid").split(),
                         [str(value) for _, value in stored])
        ids = SERVER.sql("us", "select rowid from u order by rowid").split()
        ws = WsClient(SERVER.port)
        try:
            token = ws.call("login", {"username": "ADMIN", "password": "TRUVE"})["result"]["authToken"]
            for record, (field, value) in zip(ids, written):
                with self.subTest(record=record, field=field, value=value):
                    status, payload = rest("GET", "record/us/u/%s" % record)
                    self.assertEqual(json.loads(payload)[field], value, payload)
                    reply = ws.call("getRecordById", {"authToken": token, "databaseName": "us", "tableName": "u",
                                                      "id": int(record)})["result"]
                    # (its clients read 64-bit integers as text)
                    read = reply["data"][reply["fieldNames"].index(field)]
                    self.assertEqual(read, str(value) if field == "b" else value, reply)
            # SQL reads an unsigned 64-bit field as the whole number it is, as text like the other 8-byte integers.
            reply = ws.call("getRecordsUsingSQL", {"authToken": token, "databaseName": "us",
                                                   "sql": "select b from u where b is not null order by rowid"})
            self.assertEqual(reply["result"]["data"], [[str(value)] for field, value in written if field == "b"],
                             reply)
        finally:
            ws.close()
        page = browser_call("zvIsamExGetTableRecords", {"database": "us", "name": "u", "start": 0,
                                                        "limit": len(ids), "index": -2})
        self.assertEqual([row[field + "_" if field + "_" in row else field] for row, (field, _) in
                          zip(page["rows"], written)], [str(value) for _, value in written])
        # Every updater checks the range as its inserts do.
        record, recbyt = int(ids[0]), page["rows"][0]["recbyt"]
        updaters = {
            "REST": lambda value: rest("PATCH", "record/us/u/%d" % record, '{"t": %d}' % value)[0] == 200,
            "JSON-RPC": lambda value: wren_call("updateRecords", databaseName="us", tableName="u", dataFormat="arrays",
                                                fieldNames=["id", "t"], sourceData=[[record, value]])["errorCode"] == 0,
            "browser": lambda value: bool(browser_call("zvIsamExUpdateTableRecord", {
                "database": "us", "name": "u", "fields": json.dumps({"recbyt": recbyt, "t": value})}).get("success"))}
        for api, update in updaters.items():
            for value in (-1, 256, 255):
                with self.subTest(api=api, update=value):
                    self.assertEqual(update(value), value == 255)
                    # (a refused value leaves the 0 the record holds)
                    kept = "255" if value == 255 else "0"
                    self.assertEqual(SERVER.sql("us", "select t from u where rowid = %d" % record), kept)
                SERVER.sql("us", "update u set t = 0 where rowid = %d" % record)


class BytesReadBackTest(unittest.TestCase):
    """Bytes written through the hex writers: a binary field's read back on every path, a text field's only UTF-8."""

    def test_hex_written_bytes_read_back_or_refused(self):
        fields = [{"name": "k", "type": "INTEGER"}, {"name": "lb", "type": "LVARBINARY"},
                  {"name": "vb", "type": "VARBINARY", "length": 12}, {"name": "bn", "type": "BINARY", "length": 12},
                  {"name": "lt", "type": "LVARCHAR"}]
        for path, body in (("database/hx", None), ("table/hx/b", json.dumps({"fields": fields})),
                           ("record/hx/b", json.dumps({"k": 1}))):
            status, payload = rest("POST", path, body)
            self.assertEqual(status, 200, payload)
        page = browser_call("zvIsamExGetTableRecords", {"database": "hx", "name": "b", "start": 0, "limit": 1,
                                                        "index": -2})
        blob = {"database": "hx", "name": "b", "recbyt": page["rows"][0]["recbyt"], "start": 0, "limit": 0}
        self.assertTrue(browser_call("zvIsamExSetTableBlob", dict(blob, column="lb", data="41ff")).get("success"))
        workbench = workbench_session("hx", "b")
        cell = {"user": "main", "table": "b", "rowId": "1"}
        for column, kind, data in (("vb", "VARBINARY", "ff00fe"), ("bn", "BINARY", "41ff")):
            reply = workbench("setBlobData", yxInfo={"data": dict(cell, colName=column, colType=kind, blob=data)})
            self.assertEqual(reply["type"], "rpc", reply)
        # A text field takes no bytes that are not UTF-8, and its UTF-8 as text.
        reply = browser_call("zvIsamExSetTableBlob", dict(blob, column="lt", data="41ff"))
        self.assertEqual((reply.get("success"), reply.get("errorCode")), (False, 9007), reply)
        self.assertIn("UTF-8", reply.get("errorMessage", ""), reply)
        reply = workbench("setBlobData", yxInfo={"data": dict(cell, colName="lt", colType="VARBINARY", blob="41ff")})
        self.assertEqual(reply["type"], "exception", reply)
        self.assertIn("UTF-8", json.dumps(reply), reply)
        self.assertTrue(browser_call("zvIsamExSetTableBlob", dict(blob, column="lt", data="4142")).get("success"))
        self.assertEqual(SERVER.sql("hx", "select hex(lb), hex(vb), hex(bn), lt from b"), "41FF|FF00FE|41FF|AB")
        expected = {"lb": "41FF", "vb": "FF00FE", "bn": "41FF", "lt": "AB"}
        status, payload = rest("GET", "record/hx/b/1")
        self.assertEqual(status, 200, payload)
        self.assertEqual({name: json.loads(payload)[name] for name in expected}, expected, payload)
        page = browser_call("zvIsamExGetTableRecords", {"database": "hx", "name": "b", "start": 0, "limit": 1,
                                                        "index": -2})
        self.assertTrue(page.get("success"), page)
        self.assertEqual({name: page["rows"][0][name] for name in expected}, expected, page)
        reply = wren_call("getRecordById", databaseName="hx", tableName="b", id=1)
        self.assertEqual(reply["errorCode"], 0, reply)
        self.assertEqual({name: reply["data"][reply["fieldNames"].index(name)] for name in expected}, expected, reply)
        # SQL does not read binary kinds: an error, never a remark in the value's place.
        for column in ("lb", "vb", "bn"):
            with self.subTest(column=column):
                reply = wren_call("getRecordsUsingSQL", databaseName="hx", sql="select %s from b" % column)
                self.assertEqual(reply["errorCode"], -1, reply)
                self.assertNotIn("data", reply)
                self.assertIn("is currently unsupported", reply["errorMessage"])


class IgnoredRowTest(unittest.TestCase):
    """A row a trigger of the database passes over is no row written: every writer answers so, and REST
    never hands back another record's id."""

    @classmethod
    def setUpClass(cls):
        for path, body in (("database/kk", None),
                           ("table/kk/t", json.dumps({"fields": [{"name": "n", "type": "INTEGER"},
                                                                 {"name": "s", "type": "VARCHAR", "length": 20}]})),
                           ("record/kk/t", json.dumps([{"n": 1, "s": "a"}, {"n": 2, "s": "b"}, {"n": 3, "s": "c"}]))):
            status, payload = rest("POST", path, body)
            assert status == 200, payload
        SERVER.sql("kk", "create trigger tig before insert on t when new.s = 'secret' begin select raise(ignore); end;")

    def rows(self):
        return SERVER.sql("kk", "select n from t order by rowid").split()

    def test_every_writer_answers_a_row_passed_over(self):
        before = self.rows()
        status, payload = rest("POST", "record/kk/t", json.dumps({"n": 4, "s": "secret"}))
        self.assertEqual((status, json.loads(payload)["_errorCode"]), (409, 4220), payload)
        status, payload = rest("POST", "record/kk/t", json.dumps([{"n": 5, "s": "ok"}, {"n": 6, "s": "secret"}]))
        # The abort undid the items before the failing one: the answer names none of them.
        self.assertEqual((status, sorted(json.loads(payload))), (409, ["_errorCode", "_errorMessage"]), payload)
        self.assertEqual(json.loads(payload)["_errorCode"], 4220, payload)
        self.assertEqual(self.rows(), before)  # the array is written whole or not at all
        reply = wren_call("insertRecords", databaseName="kk", tableName="t", insertFormat="arrays",
                          fieldNames=["n", "s"], sourceData=[[7, "secret"]])
        self.assertNotEqual(reply["errorCode"], 0, reply)
        reply = browser_call("zvIsamExCreateTableRecord", {"database": "kk", "name": "t",
                                                           "fields": '{"n": 8, "s": "secret"}'})
        self.assertEqual((reply.get("success"), reply.get("errorCode"), reply.get("errorMessage")),
                         (False, 4220, PASSED_OVER), reply)
        workbench = workbench_session("kk", "t")
        reply = workbench("createTableRecord", n="9", s="secret")
        self.assertEqual((reply["type"], reply.get("error")), ("exception", 4220), reply)
        self.assertEqual(self.rows(), before)
        # An update the database passes over says so, not that the row is missing.
        SERVER.sql("kk", "create trigger tug before update on t when new.s = 'secret' begin select raise(ignore); "
                         "end;")
        reply = workbench("updateTableRecord", rowid="1", s="secret")
        self.assertEqual((reply["type"], reply.get("error")), ("exception", 4220), reply)
        reply = workbench("updateTableRecord", rowid="99", s="x")
        self.assertEqual((reply["type"], reply.get("error")), ("exception", 8012), reply)
        self.assertEqual(SERVER.sql("kk", "select group_concat(s) from t"), "a,b,c")
        status, payload = rest("POST", "record/kk/t", json.dumps({"n": 4, "s": "d"}))
        self.assertEqual((status, json.loads(payload)["_id"]), (200, 4), payload)

    def test_every_updater_answers_a_change_passed_over(self):
        self.assertEqual(rest("POST", "table/kk/u", json.dumps({"fields": [{"name": "s", "type": "VARCHAR",
                                                                            "length": 20}]}))[0], 200)
        status, payload = rest("POST", "record/kk/u", json.dumps([{"s": "a"}, {"s": "b"}]))
        self.assertEqual(status, 200, payload)
        first, second = json.loads(payload)["_ids"]
        SERVER.sql("kk", "create trigger ug before update on u when new.s = 'secret' begin select raise(ignore); end;"
                         "create trigger dg before delete on u when old.s = 'b' begin select raise(ignore); end;")
        workbench = workbench_session("kk", "u")
        blob = {"user": "main", "table": "u", "colName": "s", "colType": "LVC", "rowId": str(first), "blob": "secret"}

        def rest_reply(method, body=None):  # a delete aims at the second record, a write at the first
            status, payload = rest(method, "record/kk/u/%d" % (second if body is None else first), body)
            return status, json.loads(payload)["_errorCode"]

        cases = [
            ("REST PUT", lambda: rest_reply("PUT", json.dumps({"s": "secret"})), (409, 4220)),
            ("REST PATCH", lambda: rest_reply("PATCH", json.dumps({"s": "secret"})), (409, 4220)),
            ("REST DELETE", lambda: rest_reply("DELETE"), (409, 4220)),
            ("JSON-RPC", lambda: wren_call("updateRecords", databaseName="kk", tableName="u", dataFormat="arrays",
                                           fieldNames=["id", "s"], sourceData=[[first, "secret"]])["errorCode"], 4220),
            ("browser", lambda: browser_call("zvIsamExUpdateTableRecord", {
                "database": "kk", "name": "u", "fields": json.dumps({"recbyt": first, "s": "secret"})})["errorCode"],
             4220),
            ("browser delete", lambda: browser_call("zvIsamExRemoveTableRecord", {
                "database": "kk", "name": "u", "fields": json.dumps({"recbyt": second})})["errorCode"], 4220),
            ("workbench update", lambda: workbench("updateTableRecord", rowid=str(first), s="secret").get("error"),
             4220),
            ("workbench cell", lambda: workbench("setBlobData", yxInfo={"data": blob}).get("error"), 4220),
            ("workbench delete", lambda: workbench("deleteTableRecord", rowid=str(second)).get("error"), 4220),
        ]
        for name, run, expected in cases:
            with self.subTest(writer=name):
                self.assertEqual(run(), expected)
                self.assertEqual(SERVER.sql("kk", "select group_concat(s) from u"), "a,b")
        # Each says it in the same words.
        for command, fields in (("zvIsamExUpdateTableRecord", {"recbyt": first, "s": "secret"}),
                                ("zvIsamExRemoveTableRecord", {"recbyt": second})):
            with self.subTest(command=command):
                reply = browser_call(command, {"database": "kk", "name": "u", "fields": json.dumps(fields)})
                self.assertEqual(reply.get("errorMessage"), PASSED_OVER, reply)
        status, payload = rest("PATCH", "record/kk/u/%d" % first, json.dumps({"s": "secret"}))
        self.assertEqual(json.loads(payload)["_errorMessage"], PASSED_OVER, payload)
        reply = wren_call("updateRecords", databaseName="kk", tableName="u", dataFormat="arrays",
                          fieldNames=["id", "s"], sourceData=[[first, "secret"]])
        self.assertEqual(reply["errorMessage"], PASSED_OVER, reply)
        # A record that is not there is still answered as missing.
        self.assertEqual(rest("PATCH", "record/kk/u/%d" % (second + 50), json.dumps({"s": "x"}))[0], 404)


class DatabaseInUseTest(unittest.TestCase):
    """A database another connection holds is not deleted, and each caller is told it is in use."""

    def test_delete_of_a_held_database_says_in_use(self):
        self.assertEqual(rest("POST", "database/held")[0], 200)
        admin = ADMIN_B64
        yx = dict(admin, currentServer={"database": "held"}, autoCommit=True, isolationLevel=True)
        body = {"action": "quarnSQL", "method": "connect", "data": [{"yxInfo": yx}], "tid": 1}
        reply = json.loads(http_post("/plover", json.dumps(body).encode())[1])
        self.assertEqual(reply["type"], "rpc", reply)
        status, payload = rest("DELETE", "database/held")
        self.assertEqual((status, json.loads(payload)["_errorMessage"]), (409, "can't delete database: it is in use"),
                         payload)
        token = SERVER.command("avocet", "zvIsamExConnect", {"serverInfo": admin})["result"]["token"]
        reply = SERVER.command("avocet", "zvIsamExDoAction", {"mode": "DELETEDB", "name": "held", "dbName": "held"},
                               token)
        self.assertFalse(reply.get("success"), reply)
        self.assertIn("in use", json.dumps(reply), reply)
        self.assertTrue(os.path.exists(SERVER.db_file("held")))

class OneRuleTest(unittest.TestCase):
    """What a number or a null means does not depend on the entry point, nor on the double a number rounds to;
    JSON nested deeper than the system reads is said to be so, with a short excerpt of it."""

    @classmethod
    def setUpClass(cls):
        for path, body in (("database/odb", None),
                           ("table/odb/n", json.dumps({"fields": [{"name": "k", "type": "INTEGER"},
                                                                  {"name": "b", "type": "BIGINT"}]}))):
            status, payload = rest("POST", path, body)
            assert status == 200, payload
        json_table("ojdb", "j")

    def test_an_integer_field_takes_a_whole_number_by_its_digits(self):
        # (text sent, value stored, or None when refused as a fraction)
        cases = [("1e2", 100), ("0e-400", 0), ("-0.0", 0), ("100e-2", 1), ("2.50e1", 25), ("1E+1", 10),
                 ("9007199254740993.0", 9007199254740993), ("-9223372036854775808.0e0", -9223372036854775808),
                 ("1e-400", None), ("1.5", None), ("1.0000000000000001", None), ("-1e-400", None),
                 ("123e-2", None)]
        for sent, kept in cases:
            with self.subTest(sent=sent):
                status, payload = rest("POST", "record/odb/n", '{"b": %s}' % sent)
                if kept is None:
                    self.assertEqual((status, json.loads(payload)["_errorCode"]), (400, 14013), payload)
                    self.assertIn(b"not a whole number", payload)
                    continue
                self.assertEqual(status, 200, payload)
                self.assertEqual(SERVER.sql("odb", "SELECT b FROM n WHERE rowid = %d" % json.loads(payload)["_id"]),
                                 str(kept))
        status, payload = rest("POST", "record/odb/n", '{"b": 9223372036854775808.0}')
        self.assertEqual((status, json.loads(payload)["_errorCode"]), (400, 14013), payload)
        # Each writer of REST: nothing of a refused value is stored.
        status, payload = rest("POST", "record/odb/n", '{"k": 7}')
        record = json.loads(payload)["_id"]
        for method in ("PUT", "PATCH"):
            for sent in ("1e-400", "0.5"):
                with self.subTest(method=method, sent=sent):
                    status, payload = rest(method, "record/odb/n/%d" % record, '{"k": %s}' % sent)
                    self.assertEqual((status, json.loads(payload)["_errorCode"]), (400, 14013), payload)
        self.assertEqual(SERVER.sql("odb", "SELECT k FROM n WHERE rowid = %d" % record), "7")
        self.assertEqual(SERVER.sql("odb", "SELECT count(*) FROM n WHERE k = 0 OR b = 0"), "2")

    def test_a_json_null_is_no_value_on_every_path(self):
        SERVER.sql("ojdb", "DELETE FROM j")
        status, payload = rest("POST", "record/ojdb/j", b'{"j": null}')
        self.assertEqual(status, 200, payload)
        reply = wren_call("insertRecords", databaseName="ojdb", tableName="j", insertFormat="arrays",
                          fieldNames=["j"], sourceData=[[None], [[1]]])
        self.assertEqual(reply["errorCode"], 0, reply)
        reply = browser_call("zvIsamExCreateTableRecord", {"database": "ojdb", "name": "j", "fields": '{"j": null}'})
        self.assertTrue(reply.get("success"), reply)
        workbench = workbench_session("ojdb", "j")
        reply = workbench("createTableRecord", j=None)
        self.assertEqual(reply.get("type"), "rpc", reply)
        last = int(SERVER.sql("ojdb", "SELECT max(rowid) FROM j"))
        self.assertEqual(SERVER.sql("ojdb", "SELECT count(*) FROM j WHERE j IS NOT NULL"), "1")
        # Updates to null clear the field too.
        first = int(SERVER.sql("ojdb", "SELECT rowid FROM j WHERE j IS NOT NULL"))
        reply = wren_call("updateRecords", databaseName="ojdb", tableName="j", dataFormat="arrays",
                          fieldNames=["id", "j"], sourceData=[[first, None]])
        self.assertEqual(reply["errorCode"], 0, reply)
        self.assertEqual(SERVER.sql("ojdb", "SELECT count(*) || ',' || count(j) FROM j"), "%d,0" % last)
        reply = wren_call("getRecordById", databaseName="ojdb", tableName="j", id=first)
        self.assertIsNone(reply["data"][-1], reply)
        # The workbench's update too.
        SERVER.sql("ojdb", "UPDATE j SET j = '[2]' WHERE rowid = %d" % first)
        reply = workbench("updateTableRecord", rowid=str(first), j=None)
        self.assertEqual(reply.get("type"), "rpc", reply)
        self.assertEqual(SERVER.sql("ojdb", "SELECT count(j) FROM j"), "0")

    def test_json_nested_too_deep_is_said_so(self):
        for depth in (33, 1000):
            value = "[" * depth + "]" * depth
            with self.subTest(depth=depth):
                frame = ('{"jsonrpc":"2.0","id":1,"method":"insertRecords","params":{"authToken":"%s",'
                         '"databaseName":"ojdb","tableName":"j","insertFormat":"arrays","fieldNames":["j"],'
                         '"sourceData":[[%s]]}}')
                ws = WsClient(SERVER.port)
                try:
                    token = ws.call("login", {"username": "ADMIN", "password": "TRUVE"})["result"]["authToken"]
                    # (as a value the frame itself nests too deep: its text is what reaches the field)
                    ws.send_text(frame % (token, json.dumps(value)))
                    reply = json.loads(ws.recv_text())
                    message = json.dumps(reply)
                    self.assertNotEqual(reply["result"]["errorCode"], 0, reply)
                    self.assertIn("nested deeper than 32 levels", message)
                    self.assertNotIn("not JSON", message)
                    self.assertLess(len(message), 600, message)
                finally:
                    ws.close()


def main():
    run_with_server(Server(), sys.modules[__name__])


if __name__ == "__main__":
    main()
