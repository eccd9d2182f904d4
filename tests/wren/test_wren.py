"""The JSON-RPC websocket application wren through a running heron: the
request envelope and its error shapes, log-in tokens, the catalog methods
with the sqlite3 shell confirming the writes, and one token shared by
connections at once."""
import base64
from decimal import Decimal
import http.client
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../common"))
from peers import (ResidentGrowth, RunningHeron, add_engine_user, b64, free_port, read_exact, sanitizer_report, thread_switches,  # noqa: E402
                   threads_woken, wait_for, wait_port)

ADMIN = {"username": "ADMIN", "password": "TRUVE"}


class WsClient:
    """A minimal WebSocket client (RFC 6455): masked text frames out, one
    unfragmented text frame back per request."""

    def __init__(self, port, path="/wren"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise AssertionError("closed during the handshake")
            head += chunk
        assert head.startswith(b"HTTP/1.1 101"), head

    def send_text(self, data):
        self.send_frame(0x1, data.encode() if isinstance(data, str) else data)

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        header = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else
                                           bytes([0x80 | 126]) + struct.pack("!H", n) if n < 65536 else
                                           bytes([0x80 | 127]) + struct.pack("!Q", n))
        key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
        masked = (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big") if n else b""
        self.sock.sendall(header + mask + masked)

    def recv_text(self):
        """The next text frame; the server's pings are answered on the way."""
        while True:
            first, second = read_exact(self.sock, 2, timeout=60)
            n = second & 0x7F
            if n == 126:
                n = struct.unpack("!H", read_exact(self.sock, 2))[0]
            elif n == 127:
                n = struct.unpack("!Q", read_exact(self.sock, 8))[0]
            payload = read_exact(self.sock, n, timeout=60)
            if first == 0x89:
                self.send_frame(0xA, payload)
            elif first != 0x8A:
                assert first == 0x81, hex(first)
                return payload.decode()

    def raw(self, text):
        self.send_text(text)
        return json.loads(self.recv_text())

    def call(self, method, params, request_id=1):
        return self.raw(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}))

    def close_code(self):
        """The status code of the server's close frame (pings skipped); None when it closed without one."""
        while True:
            head = read_exact(self.sock, 2, timeout=60)
            if len(head) < 2:
                return None
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack("!H", read_exact(self.sock, 2))[0]
            elif n == 127:
                n = struct.unpack("!Q", read_exact(self.sock, 8))[0]
            payload = read_exact(self.sock, n, timeout=60)
            if head[0] == 0x88:
                return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None

    def close(self):
        self.sock.close()


class Server(RunningHeron):
    def __init__(self, env=None, **more):
        super().__init__("wren-", websocket_applications=["wren;wren"], env=env, **more)

    stop = RunningHeron.finish

    def client(self):
        return WsClient(self.port)

    def login(self, ws):
        reply = ws.call("login", ADMIN)
        assert reply["result"]["errorCode"] == 0, reply
        return reply["result"]["authToken"]


class ServerCase(unittest.TestCase):
    ENV = None

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.ENV)
        cls.ws = cls.server.client()
        cls.server.login(cls.ws)  # a connection that never logs in is closed after a while

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()
        log = cls.server.stop()
        assert not sanitizer_report(log), log

    def ok(self, method, params, ws=None):
        reply = (ws or self.ws).call(method, params)
        self.assertEqual(reply["result"]["errorCode"], 0, reply)
        return reply["result"]


class EnvelopeTest(ServerCase):
    def test_error_shapes(self):
        token = self.server.login(self.ws)
        cases = [  # request text, errorCode, errorMessage (None: the parser's text), id
            # a frame that is not JSON has no id to answer: JSON-RPC's null
            ("", -1, None, None),
            ("{not json", -1, None, None),
            # an id that cannot be used is answered null (JSON-RPC 2.0): -1 is an id a client may use itself
            ("[1, 2]", -1, "request id is missing. Please add one!", None),
            ('[{"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {}}]', -1,
             "request id is missing. Please add one!", None),
            ('{"jsonrpc": "2.0", "method": "ping", "params": {}}', -1, "request id is missing. Please add one!", None),
            ('{"jsonrpc": "2.0", "id": {"a": 1}, "method": "ping", "params": {}}', -1,
             "id must be a number, a text or null", None),
            ('{"jsonrpc": "2.0", "id": [1], "method": "ping", "params": {}}', -1,
             "id must be a number, a text or null", None),
            ('{"jsonrpc": "2.0", "id": true, "method": "ping", "params": {}}', -1,
             "id must be a number, a text or null", None),
            ('{"jsonrpc": 2.0, "id": 3, "method": "ping", "params": {}}', -2,
             "Invalid jsonrpc version detected. Expected 2.0 as a string value", 3),
            ('{"jsonrpc": "2.0", "id": 4, "method": 7, "params": {}}', -3, "Method missing or isn't a string.", 4),
            ('{"jsonrpc": "2.0", "id": 5, "method": "ping"}', -4, "Params missing or isn't an object.", 5),
            ('{"jsonrpc": "2.0", "id": 6, "method": "ping", "params": []}', -4, "Params missing or isn't an object.", 6),
            ('{"jsonrpc": "2.0", "id": 7, "method": "listTables", "params": {"databaseName": ""}}', -1,
             "databaseName missing or isn't a string.", 7),
            ('{"jsonrpc": "2.0", "id": 8, "method": "createTable", "params": {"databaseName": "d"}}', -1,
             "tableName missing or isn't a string.", 8),
            ('{"jsonrpc": "2.0", "id": "x", "method": "nosuch", "params": {"databaseName": "d", "tableName": "t"}}',
             -32601, "method unknown.", "x"),
            ('{"jsonrpc": "2.0", "id": 13, "method": "nosuch", "params": {}}', -32601, "method unknown.", 13),
            ('{"jsonrpc": "2.0", "id": 9, "method": "listDatabases", "params": {}}', -1, "authToken missing.", 9),
            ('{"jsonrpc": "2.0", "id": 10, "method": "listDatabases", "params": {"authToken": "nope"}}', -1,
             "authToken invalid.", 10),
            ('{"jsonrpc": "2.0", "id": 11, "method": "listDatabases", "params": {"authToken": 5}}', -1,
             "authToken missing or isn't a string (type must be string, but is number).", 11),
            # a failure reply carries the id as sent: clients match replies by its value
            ('{"jsonrpc": "2.0", "id": 4294967301, "method": "listDatabases", "params": {"authToken": 5}}', -1,
             "type must be string, but is number", 4294967301),
            ('{"jsonrpc": "2.0", "id": 2.7, "method": "listDatabases", "params": {"authToken": 5}}', -1,
             "type must be string, but is number", 2.7),
            ('{"jsonrpc": "2.0", "id": "5", "method": "listDatabases", "params": {"authToken": 5}}', -1,
             "type must be string, but is number", "5"),
            # paging counts are 32-bit: a larger one is an error, not wrapped
            ('{"jsonrpc": "2.0", "id": 12, "method": "listDatabases", "params": {"authToken": "%s", '
             '"maxRecords": 4294967296}}' % token, -1, "maxRecords is outside the 32-bit range", 12),
        ]
        for text, code, message, request_id in cases:
            with self.subTest(text=text):
                reply = self.ws.raw(text)
                self.assertEqual(reply["result"]["errorCode"], code, reply)
                if message is None:
                    self.assertIn("parse error", reply["result"]["errorMessage"])
                else:
                    self.assertIn(message, reply["result"]["errorMessage"])
                # The application's words, never the JSON library's own ids.
                self.assertNotIn("json.exception", reply["result"]["errorMessage"])
                self.assertIn("id", reply)
                self.assertEqual(reply["id"], request_id)
                self.assertEqual(reply["jsonrpc"], "2.0")
                self.assertEqual(reply["result"]["apiVersion"], "1.0.0")
                if code == -32601:  # JSON-RPC's own member too, so that a standard client sees no success
                    self.assertEqual(reply["error"], {"code": -32601, "message": "Method not found"}, reply)

    def test_ids_come_back_as_sent(self):
        # Numbers whose value would write other digits: a client matches its reply by the text it sent.
        ids = ["12345678901234567890", "123456789012345678901234567890", "1e2", "1.0", "1.00000000000000001",
               "-9223372036854775809", "0.5E-3", "7", "-7", "-0"]
        for sent in ids:
            for method in ("ping", "listDatabases"):  # a reply and a failure
                with self.subTest(id=sent, method=method):
                    self.ws.send_text('{"jsonrpc": "2.0", "id": %s, "method": "%s", "params": {}}' % (sent, method))
                    text = self.ws.recv_text()
                    self.assertIn('"id":%s,' % sent, text)
                    self.assertEqual(json.loads(text)["id"], json.loads(sent))
        # A null id is answered null, as JSON-RPC 2.0 has it, also by a refusal of the request's nesting.
        for method, params in (("ping", "{}"), ("listDatabases", "{}"), ("ping", "[" * 40 + "]" * 40)):
            with self.subTest(id=None, method=method, params=params[:3]):
                self.ws.send_text('{"jsonrpc": "2.0", "id": null, "method": "%s", "params": %s}' % (method, params))
                text = self.ws.recv_text()
                self.assertIn('"id":null', text)
                self.assertIsNone(json.loads(text)["id"])
        # Past a double's range the request is refused, its id answered all the same.
        self.ws.send_text('{"jsonrpc": "2.0", "id": 1E400, "method": "ping", "params": {"x": 1e999}}')
        text = self.ws.recv_text()
        self.assertIn('"id":1E400,', text)

    def test_nesting_bounded_wherever_a_document_enters(self):
        token = self.server.login(self.ws)
        self.ok("createTable", {"authToken": token, "databaseName": "ndb", "tableName": "t",
                                "fields": [{"name": "doc", "type": "JSON", "length": 0}]})
        deep = "[" * 4000 + "]" * 4000
        frames = [  # each 8 KB, each once enough to overflow a connection thread's stack
            '{"jsonrpc": "2.0", "id": 1, "method": "getRecordsUsingSQL", "params": {"authToken": "%s", '
            '"databaseName": "ndb", "sql": "SELECT ?", "sqlParams": [%s]}}' % (token, deep),
            '{"jsonrpc": "2.0", "id": 2, "method": "insertRecords", "params": {"authToken": "%s", '
            '"databaseName": "ndb", "tableName": "t", "insertFormat": "arrays", "fieldNames": ["doc"], '
            '"sourceData": [[{"v": %s}]]}}' % (token, deep),
            '{"jsonrpc": "2.0", "id": %s, "method": "ping", "params": {}}' % deep,
            '{"jsonrpc": "2.0", "id": 3, "method": "ping", "params": {"x": %s}}' % ('{"a":' * 4000 + "1" + "}" * 4000),
        ]
        for frame, rid in zip(frames, [1, 2, None, 3]):
            with self.subTest(frame=frame[:60]):
                reply = self.ws.raw(frame)
                self.assertEqual(reply["result"]["errorCode"], -1, reply)
                self.assertIn("deeper than", reply["result"]["errorMessage"])
                self.assertEqual(reply["error"]["code"], -32600, reply)  # JSON, but more than a request may be
                self.assertIn("id", reply)
                self.assertEqual(reply["id"], rid, reply)  # read all the same, so that the client matches it
        for sent in ('{"a": 1}', "[7]", "true", "false"):  # no id to read: null, as for a request of usual depth
            with self.subTest(id=sent):
                self.ws.send_text('{"jsonrpc": "2.0", "id": %s, "method": "ping", "params": {"x": %s}}'
                                  % (sent, "[" * 40 + "]" * 40))
                self.assertIn('"id":null', self.ws.recv_text())
        for sent in ('"abc"', "1e2", "7"):
            with self.subTest(id=sent):
                self.ws.send_text('{"jsonrpc": "2.0", "id": %s, "method": "ping", "params": {"x": %s}}'
                                  % (sent, "[" * 40 + "]" * 40))
                text = self.ws.recv_text()
                self.assertIn('"id":%s,' % sent, text)
        # Nesting any request needs still passes: a parameter 25 levels deep is
        # handed to SQL as its JSON text.
        nested = json.loads("[" * 25 + "7" + "]" * 25)
        result = self.ok("getRecordsUsingSQL", {"authToken": token, "databaseName": "ndb", "sql": "SELECT ? AS p",
                                                "sqlParams": [nested]})
        self.assertEqual(json.loads(result["data"][0][0]), nested)
        # The bound is the system's 32 levels, the request object counted.
        for levels, code in [(30, 0), (31, -1)]:
            with self.subTest(levels=levels):
                reply = self.ws.raw('{"jsonrpc": "2.0", "id": 4, "method": "ping", "params": {"x": %s}}'
                                    % ("[" * levels + "]" * levels))
                self.assertEqual(reply["result"]["errorCode"], code, reply)

    def test_a_json_field_takes_json_text_only(self):
        # A text is the JSON text to store: refused where no other entry point
        # takes it as JSON (blank, a lone surrogate, nesting past 32 levels).
        token = self.server.login(self.ws)
        self.ok("createTable", {"authToken": token, "databaseName": "jdb", "tableName": "t",
                                "fields": [{"name": "doc", "type": "JSON", "length": 0}]})
        base = {"authToken": token, "databaseName": "jdb", "tableName": "t", "insertFormat": "arrays",
                "fieldNames": ["doc"]}
        for text in ["", " ", "[1,]", '["\\uD800"]', "[" * 40 + "]" * 40]:
            with self.subTest(text=text):
                result = self.ws.call("insertRecords", dict(base, sourceData=[[text]]))["result"]
                self.assertEqual(result["errorCode"], 4206, result)
        # A JSON null is no value, as every other entry point stores it.
        self.ok("insertRecords", dict(base, sourceData=[[None], ["[1E400]"]]))
        self.assertEqual(self.server.sql("jdb", "SELECT quote(doc) FROM t ORDER BY id"), "NULL\n'[1E400]'")
        # A number past a double's range is JSON all the same: kept as sent in a JSON field, refused as
        # out of range in a numeric one, the frame's other rows untouched.
        self.ok("createTable", {"authToken": token, "databaseName": "jdb", "tableName": "n",
                                "fields": [{"name": "doc", "type": "JSON", "length": 0},
                                           {"name": "f", "type": "FLOAT", "length": 0},
                                           {"name": "i", "type": "INTEGER", "length": 0}]})
        frame = ('{"jsonrpc":"2.0","id":9,"method":"insertRecords","params":{"authToken":"%s","databaseName":"jdb",'
                 '"tableName":"n","insertFormat":"arrays","fieldNames":["doc","f","i"],'
                 '"sourceData":[[[1E400,-1e999],1.5,1],[1E400,2.5,2]]}}' % token)
        reply = self.ws.raw(frame)
        self.assertEqual((reply["id"], reply["result"]["errorCode"]), (9, 0), reply)
        self.assertEqual(self.server.sql("jdb", "SELECT doc FROM n ORDER BY i"), "[1E400,-1e999]\n1E400")
        for row, word in (('[null,1E400,3]', "range of a double"), ('[null,2.5,-1E400]', "out of range")):
            with self.subTest(row=row):
                reply = self.ws.raw(frame.replace('[[[1E400,-1e999],1.5,1],[1E400,2.5,2]]', "[%s]" % row))
                self.assertEqual(reply["result"]["errorCode"], -1, reply)
                self.assertIn(word, reply["result"]["errorMessage"])
                self.assertIsNone(reply.get("error"), reply)
        self.assertEqual(self.server.sql("jdb", "SELECT count(*) FROM n"), "2")

    def test_an_idle_connection_sleeps_until_its_ping(self):
        # Its thread wakes for the ping after a few quiet seconds, then not
        # before the pong's deadline; the connection is served at once after.
        pid = self.server.proc.pid
        before = set(thread_switches(pid))
        ws = self.server.client()
        try:
            self.server.login(ws)  # else closed before its thread could show it sleeps
            self.ok("ping", {}, ws)
            idle = sorted(set(thread_switches(pid)) - before)
            self.assertTrue(idle)
            self.assertTrue(wait_for(lambda: not threads_woken(pid, idle, 2.5), timeout=30),
                            f"the idle connection's thread woke: {threads_woken(pid, idle, 2.5)}")
            self.ok("ping", {}, ws)
        finally:
            ws.close()

    def test_ping_reply_is_compact_and_ordered(self):
        self.ws.send_text('{"jsonrpc": "2.0", "id": 42, "method": "ping", "params": {}}')
        self.assertEqual(self.ws.recv_text(),
                         '{"id":42,"jsonrpc":"2.0","result":{"apiVersion":"1.0.0","data":"pong",'
                         '"errorCode":0,"errorMessage":"","method":"ping"}}')


class LoginTest(ServerCase):
    def test_credentials_checked(self):
        for params, code, message in [({}, -1, "Username or Password missing or isn't a string."),
                                      ({"username": 5, "password": "x"}, -1, "type must be string"),
                                      ({"username": "ADMIN", "password": "wrong"}, 450, None)]:
            with self.subTest(params=params):
                result = self.ws.call("login", params)["result"]
                self.assertEqual(result["errorCode"], code, result)
                self.assertNotIn("authToken", result)
                if message:
                    self.assertIn(message, result["errorMessage"])

    def test_credentials_with_nul_refused_whole(self):
        # The engine checks C texts: cut at the NUL, "TRUVE\0junk" would pass as TRUVE.
        for params in [{"username": "ADMIN", "password": "TRUVE\u0000junk"},
                       {"username": "ADMIN\u0000other", "password": "TRUVE"}]:
            with self.subTest(params=params):
                result = self.ws.call("login", params)["result"]
                self.assertEqual(result["errorCode"], -1, result)
                self.assertIn("NUL", result["errorMessage"])
                self.assertNotIn("authToken", result)

    def test_wrong_passwords_logged_then_right_one_accepted(self):
        ws = self.server.client()
        try:
            codes = [ws.call("login", {"username": "ADMIN", "password": "guess"})["result"]["errorCode"]
                     for _ in range(5)]
            # After the first failures one attempt a second is checked; the others are "too many attempts".
            self.assertEqual(codes[:3], [450] * 3)
            self.assertTrue(set(codes) <= {450, 429}, codes)

            def logged_in():
                return ws.call("login", ADMIN)["result"]["errorCode"] == 0

            self.assertTrue(wait_for(logged_in, 10))  # never locked out
        finally:
            ws.close()
        self.assertRegex(self.server.tree.log(), r"WARNING - .* - wren: logon of user \[ADMIN\] from 127\.0\.0\.1 "
                                                 r"refused - 450 ")

    def test_token_form_and_use_on_another_connection(self):
        first = self.server.client()
        token = self.server.login(first)
        self.assertRegex(token, r"^[0-9A-Za-z]{64}$")
        first.close()
        self.ok("listDatabases", {"authToken": token})
        self.assertNotEqual(token, self.server.login(self.ws))

    def test_first_token_differs_between_starts(self):
        # Two fresh servers each hand out their first token.
        tokens = []
        for _ in range(2):
            server = Server()
            try:
                ws = server.client()
                tokens.append(server.login(ws))
                ws.close()
            finally:
                server.stop()
        self.assertNotEqual(tokens[0], tokens[1])


class CatalogTest(ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = cls.server.login(cls.ws)

    def p(self, **params):
        return dict(params, authToken=self.token)

    def test_databases_created_listed_paged_deleted(self):
        names = ["cat%02d" % i for i in range(5)]
        for name in names:
            result = self.ok("createDatabase", self.p(databaseName=name, path=""))
            self.assertIn([name], [row[:1] for row in result["data"]])
        self.assertEqual(self.server.sql("cat00", "PRAGMA integrity_check;"), "ok")
        listing = self.ok("listDatabases", self.p(partialDatabaseName="cat"))
        self.assertEqual(listing["fieldNames"], ["database", "path", "uid"])
        self.assertEqual(listing["dataFormat"], "arrays")
        self.assertEqual([row[0] for row in listing["data"]], names)
        self.assertEqual(listing["data"][0][2], "todo_uid")
        for params, expected in [({"maxRecords": 0}, names[:1]), ({"maxRecords": 1}, names[:2]),
                                 ({"maxRecords": -1}, names), ({"maxRecords": True}, names[:2])]:
            with self.subTest(params=params):
                rows = self.ok("listDatabases", self.p(partialDatabaseName="cat", **params))["data"]
                self.assertEqual([row[0] for row in rows], expected)
        again = self.ws.call("createDatabase", self.p(databaseName="cat00", path=""))["result"]
        self.assertNotEqual(again["errorCode"], 0)
        self.assertNotIn("data", again)
        self.ok("deleteDatabase", self.p(databaseName="cat04"))
        self.assertFalse(os.path.exists(self.server.tree.path("data/BRENLOXS/cat04.db")))
        rows = self.ok("listDatabases", self.p(partialDatabaseName="cat", maxRecords=-1))["data"]
        self.assertEqual([row[0] for row in rows], names[:4])

    def test_the_brokers_database_is_read_only_for_others(self):
        # The broker's metadata database: a user that is not an administrator
        # of the server reads it, and each write of SQL or record calls is
        # refused by the engine, nothing written.
        self.ok("createDatabase", self.p(databaseName="brenlox", path=""))
        self.ok("createDatabase", self.p(databaseName="clerkdb", path=""))
        self.ok("createTable", self.p(databaseName="brenlox", tableName="pos",
                                      fields=[{"name": "k", "type": "INTEGER", "length": 4}]))
        self.ok("insertRecords", self.p(databaseName="brenlox", tableName="pos", insertFormat="arrays",
                                        fieldNames=["k"], sourceData=[[1]]))
        add_engine_user(self.server.tree, "CLERK", "clerkpw")
        ws = self.server.client()
        try:
            clerk = ws.call("login", {"username": "CLERK", "password": "clerkpw"})["result"]["authToken"]
            on = {"authToken": clerk, "databaseName": "brenlox"}
            self.assertEqual(self.ok("getRecordsUsingSQL", dict(on, sql="SELECT k FROM pos"), ws=ws)["data"], [[1]])
            for method, params, code in [
                    ("getRecordsUsingSQL", {"sql": "INSERT INTO pos(k) VALUES(2)"}, -1),
                    ("getRecordsUsingSQL", {"sql": "DROP TABLE pos"}, -1),
                    ("insertRecords", {"tableName": "pos", "insertFormat": "arrays", "fieldNames": ["k"],
                                       "sourceData": [[2]]}, 4219),
                    ("updateRecords", {"tableName": "pos", "dataFormat": "arrays", "fieldNames": ["id", "k"],
                                       "sourceData": [[1, 5]]}, 4219),
                    ("deleteRecords", {"tableName": "pos", "id": [1]}, 4219),
                    ("createTable", {"tableName": "mine", "fields": [{"name": "a", "type": "INTEGER", "length": 4}]}, 4219),
                    ("deleteTables", {"tableNames": ["pos"]}, 4219),
                    ("deleteDatabase", {}, 4219),
                    ("createDatabase", {"path": ""}, 4219),
                    ("alterTable", {"tableName": "pos", "newTableName": "pos2"}, 4219),
                    # a move copies nothing into a database the caller writes
                    ("alterTable", {"tableName": "pos", "newDatabaseName": "clerkdb"}, 4219),
                    ("alterTable", {"tableName": "pos", "newDatabaseName": "clerknew"}, 4219)]:
                with self.subTest(method=method, params=params):
                    result = ws.call(method, dict(on, **params))["result"]
                    self.assertEqual(result["errorCode"], code, result)
                    self.assertIn("Only an administrator of the server writes this database", result["errorMessage"])
        finally:
            ws.close()
        self.assertEqual(self.server.sql("brenlox", "SELECT group_concat(k) FROM pos; SELECT count(*) FROM "
                                                    "sqlite_master WHERE name = 'mine'"), "1\n0")
        self.assertEqual(self.server.sql("clerkdb", "SELECT count(*) FROM sqlite_master WHERE tbl_name = 'pos'"), "0")
        self.assertFalse(os.path.exists(self.server.tree.path("data/BRENLOXS/clerknew.db")))

    def test_record_calls_leave_their_database_deletable(self):
        """A log-in keeps the database of its record calls connected between
        calls; that never stands in the way of deleting it through the
        application, and the server lets the file go once the log-in stops
        using it."""
        heron = self.server.tree.proc.pid

        def held_open(db):
            path = os.path.realpath(self.server.tree.path("data/BRENLOXS/%s.db" % db))
            fds = "/proc/%d/fd" % heron
            links = []
            for fd in os.listdir(fds):
                try:
                    links.append(os.readlink(os.path.join(fds, fd)))
                except OSError:
                    pass  # closed meanwhile
            return path in links

        other = self.server.client()
        try:
            other_token = self.server.login(other)
            for db in ("kept02", "kept01"):  # kept01 is the one kept
                self.ok("createTable", self.p(databaseName=db, tableName="items",
                                              fields=[{"name": "name", "type": "CHAR", "length": 20}]))
                self.ok("insertRecords", self.p(databaseName=db, tableName="items", insertFormat="arrays",
                                                fieldNames=["name"], sourceData=[["ann"]]))
                self.ok("getRecordById", self.p(databaseName=db, tableName="items", id=1))
            self.assertTrue(held_open("kept01"))
            self.ok("deleteDatabase", {"authToken": other_token, "databaseName": "KEPT01"}, ws=other)
            self.assertFalse(os.path.exists(self.server.tree.path("data/BRENLOXS/kept01.db")))
            self.ok("getRecordById", self.p(databaseName="kept02", tableName="items", id=1))
            self.assertTrue(wait_for(lambda: not held_open("kept02"), timeout=60))
        finally:
            other.close()

    def test_create_database_refuses_paths_outside_the_data_directory(self):
        for path in ["/tmp", "../outside", "a/../../b", "..\\b"]:
            with self.subTest(path=path):
                result = self.ws.call("createDatabase", self.p(databaseName="escape", path=path))["result"]
                self.assertEqual(result["errorCode"], -1, result)
                self.assertIn("relative path", result["errorMessage"])
        rows = self.ok("listDatabases", self.p(partialDatabaseName="escape"))["data"]
        self.assertEqual(rows, [])
        result = self.ws.call("createDatabase", self.p(databaseName="escape"))["result"]
        self.assertIn("type must be string, but is null", result["errorMessage"])

    def test_alter_database_is_refused(self):
        result = self.ws.call("alterDatabase", self.p(databaseName="x"))["result"]
        self.assertEqual((result["errorCode"], result["errorMessage"]), (-1, "this method is not implemented yet."))

    def test_calls_on_a_missing_database_make_none(self):
        # Only createDatabase (and createTable, which makes its table's, and
        # listTables, which makes the one it lists) makes a database: a typo
        # answers not found and leaves no file behind.
        for method, params in (("deleteTables", {"tableNames": ["t"]}),
                               ("rebuildTables", {"tableName": "t", "tableNames": ["t"]}),
                               ("rebuildIndex", {"tableName": "t", "tableNames": ["t"]}),
                               ("listIndexes", {"tableName": "t"}),
                               ("createIndex", {"tableName": "t", "indexName": "i", "fields": [{"name": "a"}]}),
                               ("deleteRecords", {"tableName": "t", "id": [1]})):
            with self.subTest(method=method):
                result = self.ws.call(method, self.p(databaseName="typo1", **params))["result"]
                self.assertEqual((result["errorCode"], result["errorMessage"]),
                                 (101, "Database [typo1] not found"), result)
                self.assertFalse(os.path.exists(self.server.tree.path("data/BRENLOXS/typo1.db")))
        self.assertEqual(self.ok("listDatabases", self.p(partialDatabaseName="typo"))["data"], [])

    def test_list_tables_makes_missing_database_and_filters(self):
        result = self.ok("listTables", self.p(databaseName="fresh"))
        self.assertEqual(result["data"], [])
        self.assertEqual(result["fieldTypes"], ["STRING", "STRING", "STRING", "STRING", "BIT", "BIT"])
        self.assertTrue(os.path.exists(self.server.tree.path("data/BRENLOXS/fresh.db")))
        for table in ("alpha", "beta", "gamma"):
            self.ok("createTable", self.p(databaseName="fresh", tableName=table))
        for params, expected in [({}, ["alpha", "beta", "gamma"]),
                                 ({"partialTableName": "b"}, ["beta"]),
                                 ({"tableNames": ["gamma", "alpha"]}, ["alpha", "gamma"]),
                                 ({"tableNames": [], "partialTableName": "g"}, ["gamma"]),
                                 ({"tableNames": "alpha", "partialTableName": "a"}, ["alpha"]),
                                 ({"skipRecords": 1, "partialTableName": "a"}, [])]:
            with self.subTest(params=params):
                rows = self.ok("listTables", self.p(databaseName="fresh", **params))["data"]
                self.assertEqual([row[1] for row in rows], expected)
                for row in rows:
                    self.assertEqual(row[3:], ["todo_uid", 1, 0])
        self.ok("deleteTables", self.p(databaseName="fresh", tableName="x", tableNames=["beta"]))
        self.assertEqual(self.server.sql("fresh", "SELECT count(*) FROM sqlite_master WHERE name='beta'"), "0")
        result = self.ws.call("deleteTables", self.p(databaseName="fresh", tableNames=["nosuch"]))["result"]
        self.assertEqual(result["errorCode"], 4023, result)


class TableTest(ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = cls.server.login(cls.ws)

    def p(self, **params):
        return dict({"authToken": self.token, "databaseName": "tdb"}, **params)

    def columns(self, table):
        return self.server.sql("tdb", "SELECT name FROM pragma_table_info('%s')" % table).split()

    def test_create_checks_types(self):
        self.ok("createTable", self.p(tableName="plain"))
        self.assertEqual(self.columns("plain"), ["id"])
        for fields, message in [([{"name": "x", "type": "NOPE", "length": 1}], "Unknown field type in createTable call: NOPE"),
                                ([{"name": "x", "type": "unsused", "length": 1}], "Unknown field type in createTable call: unsused"),
                                ([{"name": "x", "type": "CHAR"}], "type must be number, but is null")]:
            with self.subTest(fields=fields):
                result = self.ws.call("createTable", self.p(tableName="bad", fields=fields))["result"]
                self.assertEqual(result["errorCode"], -1, result)
                self.assertIn(message, result["errorMessage"])
        self.assertEqual(self.server.sql("tdb", "SELECT count(*) FROM sqlite_master WHERE name='bad'"), "0")

    def test_move_with_new_name_and_field_changes(self):
        # One call moves the table, renames it and changes a field: the field
        # change lands on the table where it now is.
        self.ok("createDatabase", {"authToken": self.token, "databaseName": "tdbmoved", "path": ""})
        self.ok("createTable", self.p(tableName="mover", fields=[{"name": "v", "type": "CHAR", "length": 4}]))
        self.ok("insertRecords", self.p(tableName="mover", insertFormat="arrays", fieldNames=["v"],
                                        sourceData=[["a"], ["b"]]))
        self.ok("alterTable", self.p(tableName="mover", newDatabaseName="tdbmoved", newTableName="moved",
                                     fields=[{"name": "v", "length": 30, "newName": "word"}]))
        self.assertEqual(self.server.sql("tdb", "SELECT count(*) FROM sqlite_master WHERE tbl_name='mover'"), "0")
        self.assertEqual(self.server.sql("tdbmoved", "SELECT word FROM moved ORDER BY id").split(), ["a", "b"])
        self.assertEqual(self.server.sql("tdbmoved", "SELECT length FROM rl_fields WHERE tbl='moved' AND name='word'"),
                         "30")
        self.assertNotIn("path:", self.server.tree.log())

    def test_refused_alter_changes_nothing(self):
        # Every refusal leaves the table as it was: in its database, under its
        # name, with its fields and rows; nothing lands in the target and no
        # database is made. A failure of the last step (the engine refusing
        # the field changes) undoes the move and the rename before it.
        self.ok("createDatabase", {"authToken": self.token, "databaseName": "tdbalt", "path": ""})
        self.ok("createTable", dict(self.p(tableName="taken"), databaseName="tdbalt"))
        self.ok("createTable", self.p(tableName="rn", fields=[{"name": "a", "type": "CHAR", "length": 5}]))
        self.ok("insertRecords", self.p(tableName="rn", insertFormat="arrays", fieldNames=["a"], sourceData=[["x"]]))
        for params, code, message in [
                ({"newTableName": "rn2", "fields": [{"name": "nosuch", "length": 5}]}, 4205, "Field [nosuch] not found"),
                ({"newDatabaseName": "tdbalt", "fields": [{"name": "a", "type": "BOGUS"}]}, -1,
                 "Unknown field type in alterTable call: BOGUS"),
                ({"newDatabaseName": "tdbalt", "fields": [{"name": "a", "length": -1}]}, 4202, "Bad field length"),
                ({"newDatabaseName": "tdbnone"}, 101, "Database [tdbnone] not found"),
                ({"newDatabaseName": "tdbalt", "newTableName": "taken"}, 18, "Table [taken] already exists"),
                ({"newDatabaseName": "tdbalt", "newTableName": "rn2",
                  "fields": [{"name": "id", "type": "CHAR", "length": 8}]}, 4202, "Identity field [id] is not an integer field")]:
            with self.subTest(params=params):
                result = self.ws.call("alterTable", self.p(tableName="rn", **params))["result"]
                self.assertEqual((result["errorCode"], result["errorMessage"]), (code, message), result)
                self.assertEqual(self.server.sql("tdb", "SELECT a FROM rn"), "x")
                self.assertEqual(self.columns("rn"), ["id", "a"])
                self.assertEqual(self.server.sql("tdb", "SELECT length FROM rl_fields WHERE tbl='rn' AND name='a'"), "5")
                self.assertEqual(self.server.sql("tdb", "SELECT count(*) FROM sqlite_master WHERE tbl_name='rn2'"), "0")
                self.assertEqual(self.server.sql("tdbalt", "SELECT count(*) FROM sqlite_master WHERE tbl_name IN ('rn', 'rn2')"), "0")
        self.assertFalse(os.path.exists(self.server.tree.path("data/BRENLOXS/tdbnone.db")))

    def test_delete_tables_checks_every_name_first(self):
        for table in ("d1", "d2"):
            self.ok("createTable", self.p(tableName=table))
        result = self.ws.call("deleteTables", self.p(tableNames=["d1", "nosuch", "d2"]))["result"]
        self.assertEqual((result["errorCode"], result["errorMessage"]), (4023, "Table [nosuch] not found"), result)
        self.assertEqual(self.server.sql("tdb", "SELECT group_concat(name) FROM sqlite_master "
                                                "WHERE type='table' AND name IN ('d1', 'd2')"), "d1,d2")
        # a failure once deleting began names what is gone
        result = self.ws.call("deleteTables", self.p(tableNames=["d1", "d1"]))["result"]
        self.assertEqual((result["errorCode"], result["errorMessage"]),
                         (4023, "Table [d1] not found (deleted before the failure: d1)"), result)
        self.ok("deleteTables", self.p(tableNames=["d2"]))
        self.assertEqual(self.server.sql("tdb", "SELECT count(*) FROM sqlite_master WHERE name IN ('d1', 'd2')"), "0")

    def test_refused_field_and_file_settings(self):
        # A field the engine refuses is answered with the engine's code and
        # message, and its name, type and length go to the trace.
        result = self.ws.call("createTable", self.p(tableName="refused", fields=[
            {"name": "ok", "type": "CHAR", "length": 4}, {"name": "nl", "type": "NLVC", "length": 4}]))["result"]
        self.assertEqual((result["errorCode"], result["errorMessage"]), (4202, "Field [nl] has a bad type or length"))
        self.assertIn("nl t: 0 l: 4ZVException caught\nField [nl] has a bad type or length\n", self.server.tree.log())
        for setting, value in [("folder", "../up"), ("folder", "/tmp"), ("tableFileExtension", "../x"),
                               ("indexFileExtension", "/abs")]:
            with self.subTest(setting=setting, value=value):
                result = self.ws.call("createTable", self.p(tableName="refused", **{setting: value}))["result"]
                self.assertEqual(result["errorCode"], -1, result)
                self.assertIn(setting + " must be a relative path", result["errorMessage"])
        self.assertEqual(self.server.sql("tdb", "SELECT count(*) FROM sqlite_master WHERE name='refused'"), "0")
        self.ok("createTable", self.p(tableName="placed", folder="sub", tableFileExtension=".dat", growthExtent=64,
                                      indexFileExtension=".idx"))
        self.assertEqual(self.columns("placed"), ["id"])

    def test_alter_rename_and_rebuild(self):
        self.ok("createTable", self.p(tableName="alt", fields=[{"name": "a", "type": "CHAR", "length": 5},
                                                               {"name": "b", "type": "INTEGER", "length": 4}]))
        self.ok("alterTable", self.p(tableName="alt", fields=[{"name": "a", "length": 30, "newName": "title"}]))
        self.assertEqual(self.columns("alt"), ["id", "title", "b"])
        self.assertEqual(self.server.sql("tdb", "SELECT length FROM rl_fields WHERE tbl='alt' AND name='title'"), "30")
        result = self.ws.call("alterTable", self.p(tableName="alt", fields=[{"name": "b", "type": "VARCHAR"}]))["result"]
        self.assertEqual(result["errorMessage"], "String field types need a length parameter.")
        self.ok("alterTable", self.p(tableName="alt", newTableName="renamed"))
        self.assertEqual(self.columns("renamed"), ["id", "title", "b"])
        # a move into a database that has a table of that name fails and leaves the table in place
        self.ok("createTable", dict(self.p(tableName="renamed"), databaseName="tdb2"))
        result = self.ws.call("alterTable", self.p(tableName="renamed", newDatabaseName="tdb2"))["result"]
        self.assertNotEqual(result["errorCode"], 0, result)
        self.assertEqual(self.columns("renamed"), ["id", "title", "b"])
        tables = [row[1] for row in self.ok("listTables", self.p())["data"]]
        self.assertIn("renamed", tables)
        result = self.ws.call("rebuildTables", self.p(tableName="x", tableNames=["renamed"]))["result"]
        self.assertEqual(result["errorCode"], 0, result)
        # Calls that name nothing to do are refused, not answered done.
        for method, params, message in (
                ("deleteTables", {}, "tableNames missing or isn't a list of table names."),
                ("deleteTables", {"tableNames": []}, "tableNames missing or isn't a list of table names."),
                ("rebuildTables", {"tableNames": "renamed"}, "tableNames missing or isn't a list of table names."),
                ("rebuildIndex", {}, "tableNames missing or isn't a list of table names."),
                ("alterTable", {}, "alterTable names no change: give newDatabaseName, newTableName or fields.")):
            with self.subTest(method=method, params=params):
                result = self.ws.call(method, self.p(tableName="renamed", **params))["result"]
                self.assertEqual((result["errorCode"], result["errorMessage"]), (-1, message), result)
        self.assertIn("renamed", [row[1] for row in self.ok("listTables", self.p())["data"]])
        # altering in a database the server does not know makes no database
        result = self.ws.call("alterTable", self.p(databaseName="nosuchdb", tableName="renamed",
                                                   newTableName="x"))["result"]
        self.assertEqual(result["errorCode"], 101, result)
        self.assertFalse(os.path.exists(self.server.tree.path("data/BRENLOXS/nosuchdb.db")))


class RecordTest(ServerCase):
    """Records of a table made by createTable, read back with the sqlite3 shell."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = cls.server.login(cls.ws)
        fields = [{"name": "name", "type": "CHAR", "length": 20}, {"name": "qty", "type": "INTEGER", "length": 4},
                  {"name": "tiny", "type": "TINYINT", "length": 1}, {"name": "price", "type": "FLOAT", "length": 8},
                  {"name": "big", "type": "BIGINT", "length": 8}, {"name": "flag", "type": "BIT", "length": 1},
                  {"name": "day", "type": "DATE", "length": 4}]
        reply = cls.ws.call("createTable", {"authToken": cls.token, "databaseName": "rdb", "tableName": "items",
                                            "fields": fields})
        assert reply["result"]["errorCode"] == 0, reply

    def p(self, **params):
        return dict(params, authToken=self.token, databaseName="rdb", tableName="items")

    def rows(self):
        return self.server.sql("rdb", "SELECT id, name, qty, tiny, big, flag FROM items ORDER BY id").splitlines()

    def call(self, method, **params):
        return self.ws.call(method, self.p(**params))["result"]

    def test_1_insert_update_read_delete(self):
        self.ok("truncateRecords", self.p())
        self.ok("insertRecords", self.p(insertFormat="arrays", fieldNames=["name", "qty", "tiny", "big", "flag", "day"],
                                        sourceData=[["ann", 2.0, True, 2 ** 60, False, "2024-02-29"], ["bob", 5]]))
        rows = self.rows()
        self.assertEqual([r.split("|")[1:] for r in rows], [["ann", "2", "1", str(2 ** 60), "0"], ["bob", "5", "", "", ""]])
        ids = [int(r.split("|")[0]) for r in rows]
        got = self.ok("getRecordById", self.p(id=ids[0]))
        self.assertEqual(got["fieldNames"][:3], ["id", "name", "qty"])
        self.assertEqual(got["data"][0], str(ids[0]))
        self.assertEqual(got["data"][5], str(2 ** 60))  # every digit, as text
        self.assertEqual(len(got["data"]), len(got["fieldNames"]))
        self.ok("updateRecords", self.p(dataFormat="arrays", fieldNames=["id", "qty"], sourceData=[[ids[1], 7]]))
        self.assertTrue(self.rows()[1].startswith("%d|bob|7|" % ids[1]))
        objects = self.call("updateRecords", dataFormat="objects", fieldNames=["id", "qty"],
                            sourceData=[[ids[1], 8]])
        self.assertEqual(objects["errorCode"], -1, objects)
        self.assertIn("Unsupported dataFormat", objects["errorMessage"])
        self.assertTrue(self.rows()[1].startswith("%d|bob|7|" % ids[1]))
        self.assertIn("Unsupported dataFormat", self.call("updateRecords", dataFormat="rows")["errorMessage"])
        self.assertEqual(self.call("insertRecords", fieldNames=[])["errorMessage"], "insertFormat currently must be arrays")
        self.ok("deleteRecords", self.p(id=[ids[0]]))
        self.assertEqual(len(self.rows()), 1)

    def test_2_missing_ids_write_and_delete_nothing(self):
        self.ok("truncateRecords", self.p())
        self.ok("insertRecords", self.p(insertFormat="arrays", fieldNames=["name", "qty"],
                                        sourceData=[["a", 1], ["b", 2]]))
        before = self.rows()
        ids = [int(r.split("|")[0]) for r in before]
        missing = max(ids) + 100
        cases = [("deleteRecords", {"id": missing}), ("deleteRecords", {"id": [ids[0], missing]}),
                 ("updateRecords", {"dataFormat": "arrays", "fieldNames": ["id", "qty"],
                                    "sourceData": [[ids[0], 50], [missing, 60]]}),
                 ("getRecordById", {"id": missing})]
        for method, params in cases:
            with self.subTest(method=method, params=params):
                result = self.call(method, **params)
                self.assertEqual(result["errorCode"], 101, result)
                self.assertNotIn("data", result)
                self.assertEqual(self.rows(), before)
        # Calls that would do nothing, or drop one of two values sent for a field, are refused.
        refused = [("deleteRecords", {}, "id missing or isn't a row id or a list of row ids."),
                   ("deleteRecords", {"id": {"x": ids[0]}}, "id missing or isn't a row id or a list of row ids."),
                   ("insertRecords", {"insertFormat": "arrays", "fieldNames": ["qty", "qty"], "sourceData": [[1, 2]]},
                    "fieldNames names qty more than once."),
                   ("updateRecords", {"dataFormat": "arrays", "fieldNames": ["id", "qty", "qty"],
                                      "sourceData": [[ids[0], 70, 80]]}, "fieldNames names qty more than once."),
                   ("insertRecords", {"insertFormat": "arrays", "fieldNames": ["qty"]},
                    "sourceData missing: send the rows to write."),
                   ("updateRecords", {"dataFormat": "arrays", "fieldNames": ["id", "qty"]},
                    "sourceData missing: send the rows to write.")]
        for method, params, message in refused:
            with self.subTest(method=method, params=params):
                result = self.call(method, **params)
                self.assertEqual((result["errorCode"], result["errorMessage"]), (-1, message), result)
                self.assertEqual(self.rows(), before)
        # the aborted update left no transaction open: a later write is durable
        self.ok("updateRecords", self.p(dataFormat="arrays", fieldNames=["id", "qty"], sourceData=[[ids[0], 9]]))
        self.assertTrue(self.rows()[0].startswith("%d|a|9|" % ids[0]))

    def test_3_values_checked(self):
        self.ok("truncateRecords", self.p())
        cases = [("tiny", 300, "out of range"), ("tiny", -129, "out of range"), ("qty", 2 ** 31, "out of range"),
                 ("price", True, "type must be number, but is boolean"), ("day", "not a date", "not a date"),
                 ("flag", 2, "type must be boolean"), ("day", True, "type must be string, but is boolean"),
                 ("name", 5, "type must be string, but is number"), ("qty", "7", "type must be number, but is string")]
        for field, value, message in cases:
            with self.subTest(field=field, value=value):
                result = self.call("insertRecords", insertFormat="arrays", fieldNames=[field], sourceData=[[value]])
                self.assertEqual(result["errorCode"], -1, result)
                self.assertIn(message, result["errorMessage"])
                self.assertNotIn("json.exception", result["errorMessage"])
                if message.startswith("type must be"):
                    self.assertTrue(result["errorMessage"].startswith("sourceData row 1, field %s: " % field), result)
        # A wrong value in a later row names that row, and the rows before it are not written either.
        result = self.call("insertRecords", insertFormat="arrays", fieldNames=["name", "price"],
                           sourceData=[["a", 1.5], ["b", True]])
        self.assertEqual(result["errorCode"], -1, result)
        self.assertTrue(result["errorMessage"].startswith("sourceData row 2, field price: type must be number"), result)
        self.assertEqual(self.rows(), [])
        result = self.call("insertRecords", insertFormat="arrays", fieldNames=["name"], sourceData=[["a", 1]])
        self.assertEqual(result["errorCode"], -1, result)
        self.assertEqual(self.rows(), [])


    def test_3b_integers_keep_whole_numbers_only(self):
        # A fraction is refused, never cut: 2.9 stored as 2 would be answered as done.
        self.ok("truncateRecords", self.p())
        for field, value in (("qty", 2.9), ("qty", 2147483647.9), ("qty", -0.5), ("tiny", -128.5), ("big", 2.5),
                             ("big", "1.5"), ("big", "12abc")):
            with self.subTest(field=field, value=value):
                result = self.call("insertRecords", insertFormat="arrays", fieldNames=["name", field],
                                   sourceData=[["ok", 1], ["bad", value]])
                self.assertEqual(result["errorCode"], -1, result)
                if isinstance(value, float):
                    self.assertEqual(result["errorMessage"], "not a whole number for field %s: %r" % (field, value))
                else:
                    self.assertIn("type must be number, but is string", result["errorMessage"])
                self.assertEqual(self.rows(), [])
        self.ok("insertRecords", self.p(insertFormat="arrays", fieldNames=["name", "qty", "big"],
                                        sourceData=[["a", 7.0, 1e2]]))
        record_id = int(self.rows()[0].split("|")[0])
        result = self.call("updateRecords", dataFormat="arrays", fieldNames=["id", "qty"], sourceData=[[record_id, 8.5]])
        self.assertEqual((result["errorCode"], result["errorMessage"]), (-1, "not a whole number for field qty: 8.5"))
        self.assertEqual(self.rows(), ["%d|a|7||100|" % record_id])

    def test_3c_a_read_written_back_is_taken(self):
        # The 8-byte integers read as their digits: that text is taken back by every write.
        self.ok("truncateRecords", self.p())
        self.ok("insertRecords", self.p(insertFormat="arrays", fieldNames=["name", "big"],
                                        sourceData=[["low", -2 ** 63], ["high", 2 ** 63 - 1]]))
        ids = [int(r.split("|")[0]) for r in self.rows()]
        read = [self.ok("getRecordById", self.p(id=i))["data"] for i in ids]
        big = read[0][self.ok("getRecordById", self.p(id=ids[0]))["fieldNames"].index("big")]
        self.assertEqual(big, "-9223372036854775808")
        self.ok("insertRecords", self.p(insertFormat="arrays", fieldNames=["name", "big"], sourceData=[["copy", big]]))
        self.ok("updateRecords", self.p(dataFormat="arrays", fieldNames=["id", "big"],
                                        sourceData=[[ids[1], big], [ids[0], "+12"]]))
        self.assertEqual(self.server.sql("rdb", "SELECT name, big FROM items ORDER BY id").split(),
                         ["low|12", "high|-9223372036854775808", "copy|-9223372036854775808"])
        for text in ("9223372036854775808", "-9223372036854775809", "99999999999999999999"):
            with self.subTest(text=text):
                result = self.call("insertRecords", insertFormat="arrays", fieldNames=["big"], sourceData=[[text]])
                self.assertEqual((result["errorCode"], result["errorMessage"]), (-1, "value out of range for field big"))
        # A key filter takes it too.
        result = self.ok("getRecordsStartingAtKey", self.p(indexFilter={"index": "items_id_pk", "operator": ">=",
                                                                        "indexFields": [{"fieldName": "id",
                                                                                         "value": str(ids[1])}]}))
        self.assertEqual([row[1] for row in result["data"]], ["high", "copy"])
        # An unsigned 8-byte field, as the table browser makes one, the same.
        self.ok("createTable", {"authToken": self.token, "databaseName": "rdb", "tableName": "ub",
                                "fields": [{"name": "u", "type": "BIGINT", "length": 8}]})
        self.server.sql("rdb", "update rl_fields set type = 239 where tbl = 'ub' and name = 'u';"
                               "update rl_schema set value = value + 1 where key = 'catalog_generation'")
        base = {"authToken": self.token, "databaseName": "rdb", "tableName": "ub"}
        self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=["u"], sourceData=[[2 ** 64 - 1]]))
        top = self.ok("getRecordsUsingSQL", {"authToken": self.token, "databaseName": "rdb",
                                             "sql": "SELECT u FROM ub"})["data"][0][0]
        self.assertEqual(top, "18446744073709551615")
        self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=["u"], sourceData=[[top], ["7"]]))
        self.assertEqual(self.server.sql("rdb", "SELECT count(*) FROM ub WHERE u = -1"), "2")
        for value, message in (("-1", "value out of range for field u"), (2.5, "not a whole number for field u: 2.5")):
            with self.subTest(value=value):
                result = self.ws.call("insertRecords", dict(base, insertFormat="arrays", fieldNames=["u"],
                                                            sourceData=[[value]]))["result"]
                self.assertEqual((result["errorCode"], result["errorMessage"]), (-1, message))

    def test_3e_a_read_id_finds_its_record(self):
        # The id reads as its digits in a text, as every 8-byte integer does: each call naming a
        # record takes it back, so a row read is written back, read and deleted by it.
        self.ok("truncateRecords", self.p())
        self.ok("insertRecords", self.p(insertFormat="arrays", fieldNames=["name", "qty"], sourceData=[["a", 1], ["b", 2]]))
        read = self.ok("getRecordById", self.p(id=int(self.rows()[0].split("|")[0])))
        names, row = read["fieldNames"], read["data"]
        self.assertIsInstance(row[0], str)
        row[names.index("qty")] = 5
        self.ok("updateRecords", self.p(dataFormat="arrays", fieldNames=names, sourceData=[row]))
        self.assertEqual(self.ok("getRecordById", self.p(id=row[0]))["data"][names.index("qty")], 5)
        for bad in ("1.5", " 1", "1e0", "abc", "", "99999999999999999999"):
            with self.subTest(id=bad):
                result = self.call("getRecordById", id=bad)
                self.assertEqual(result["errorCode"], -1, result)
                self.assertTrue(result["errorMessage"].startswith("id "), result)
        other = self.rows()[1].split("|")[0]
        self.ok("deleteRecords", self.p(id=row[0]))
        self.ok("deleteRecords", self.p(id=[other]))
        self.assertEqual(self.rows(), [])

    def test_3d_integers_are_judged_by_the_digits_sent(self):
        # A number written with a point or an exponent is read from its digits, as REST reads it: the
        # double it rounds to would store other digits (9007199254740993.0 as ...992) or pass a fraction
        # (1.0000000000000001, 1e-400) as a whole number.
        self.ok("truncateRecords", self.p())
        stored = [("big", "9007199254740993.0", "9007199254740993"), ("big", "12345678901234567e0", "12345678901234567"),
                  ("big", "9.21e18", "9210000000000000000"), ("big", "-9223372036854775808.0", "-9223372036854775808"),
                  ("big", "9223372036854775807.000", "9223372036854775807"), ("qty", "0e-400", "0"),
                  ("qty", "2147483647.0", "2147483647")]
        refused = [("qty", "1.0000000000000001", "not a whole number for field qty: 1.0000000000000001"),
                   ("qty", "1e-400", "not a whole number for field qty: 1e-400"),
                   ("tiny", "-128.00000000000001", "not a whole number for field tiny: -128.00000000000001"),
                   ("big", "9007199254740993.5", "not a whole number for field big: 9007199254740993.5"),
                   ("big", "9223372036854775808.0", "value out of range for field big"),
                   ("qty", "2147483648.0", "value out of range for field qty")]
        def insert(field, number):
            self.ws.send_text('{"jsonrpc": "2.0", "id": 1, "method": "insertRecords", "params": %s}'
                              % json.dumps(self.p(insertFormat="arrays", fieldNames=["name", field],
                                                  sourceData=[["n", "NUMBER"]])).replace('"NUMBER"', number))
            return json.loads(self.ws.recv_text())["result"]
        for field, number, digits in stored:
            with self.subTest(number=number):
                self.assertEqual(insert(field, number)["errorCode"], 0)
                self.assertEqual(self.server.sql("rdb", "SELECT %s FROM items ORDER BY id DESC LIMIT 1" % field), digits)
        count = self.server.sql("rdb", "SELECT count(*) FROM items")
        for field, number, message in refused:
            with self.subTest(number=number):
                result = insert(field, number)
                self.assertEqual((result["errorCode"], result["errorMessage"]), (-1, message))
                self.assertEqual(self.server.sql("rdb", "SELECT count(*) FROM items"), count)

    def test_4_round_trips_at_the_limits(self):
        # Written here, read back here, through SQL and through sqlite3: the
        # same values, signs and digits everywhere.
        fields = [{"name": "tiny", "type": "TINYINT", "length": 1}, {"name": "small", "type": "SMALLINT", "length": 2},
                  {"name": "whole", "type": "INTEGER", "length": 4}, {"name": "big", "type": "BIGINT", "length": 8},
                  {"name": "m", "type": "MONEY", "length": 8}, {"name": "n", "type": "NUMERIC", "length": 8}]
        base = {"authToken": self.token, "databaseName": "rdb", "tableName": "limits"}
        self.ok("createTable", dict(base, fields=fields))
        names = [f["name"] for f in fields]
        written = [[-128, -32768, -2 ** 31, -2 ** 63, "-922337203.6854", "-0.5"],
                   [127, 32767, 2 ** 31 - 1, 2 ** 63 - 1, 12.34, 99999999999.9999],
                   [-1, -1, -1, -1, "0.01", "-12345678901234.5"]]
        self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=names, sourceData=written))
        expected = [[-128, -32768, -2 ** 31, str(-2 ** 63), "-922337203.6854", -0.5],
                    [127, 32767, 2 ** 31 - 1, str(2 ** 63 - 1), "12.3400", 99999999999.9999],
                    [-1, -1, -1, "-1", "0.0100", -12345678901234.5]]
        ids = [int(i) for i in self.server.sql("rdb", "SELECT id FROM limits ORDER BY id").split()]
        for record_id, row in zip(ids, expected):
            self.assertEqual(self.ok("getRecordById", dict(base, id=record_id))["data"][1:], row)
        stored = [line.split("|") for line in
                  self.server.sql("rdb", "SELECT tiny, small, whole, big, m, n FROM limits ORDER BY id").splitlines()]
        result = self.ok("getRecordsUsingSQL", {"authToken": self.token, "databaseName": "rdb",
                                                "sql": "SELECT tiny, small, whole, big, m, n FROM limits ORDER BY id"})
        for row, shell, sql in zip(written, stored, result["data"]):
            self.assertEqual([Decimal(str(v)) for v in row], [Decimal(v) for v in shell])
            self.assertEqual([Decimal(str(v)) for v in row], [Decimal(str(v)) for v in sql])
        self.assertEqual(self.server.sql("rdb", "SELECT count(*) FROM limits WHERE tiny < 0 AND small < 0"), "2")
        for text in ["12,5", "", "1e", "--1", "0x10"]:
            with self.subTest(text=text):
                result = self.ws.call("insertRecords", dict(base, insertFormat="arrays", fieldNames=["m"],
                                                            sourceData=[[text]]))["result"]
                self.assertEqual(result["errorCode"], -1, result)
                self.assertIn("not a decimal number", result["errorMessage"])
        self.assertEqual(self.server.sql("rdb", "SELECT count(*) FROM limits"), "3")

    def test_4b_decimals_read_in_plain_digits(self):
        # As the field keeps them, never as a double writes them: -99999, not -99999.0; 0.0000000001, not 1e-10.
        base = {"authToken": self.token, "databaseName": "rdb", "tableName": "dec"}
        self.ok("createTable", dict(base, fields=[{"name": "n", "type": "NUMERIC", "length": 8},
                                                  {"name": "m", "type": "MONEY", "length": 8}]))
        values = [(-99999, "-99999", '"-0.5000"'), ("0.0000000001", "0.0000000001", '"12.3400"'),
                  (12.5, "12.5", '"0.0000"'), ("1.5e-9", "0.0000000015", '"99.0000"')]
        money = ["-0.5", "12.34", "0", "99"]
        self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=["n", "m"],
                                      sourceData=[[n, m] for (n, _, _), m in zip(values, money)]))
        ids = [int(i) for i in self.server.sql("rdb", "SELECT id FROM dec ORDER BY id").split()]
        for record_id, (_, number, amount) in zip(ids, values):
            with self.subTest(number=number):
                self.ws.send_text(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "getRecordById",
                                              "params": dict(base, id=record_id)}))
                text = self.ws.recv_text()
                self.assertIn('"data":["%d",%s,%s]' % (record_id, number, amount), text)
                self.assertEqual(Decimal(str(json.loads(text)["result"]["data"][1])), Decimal(number))
        # The key queries' rows the same.
        self.ws.send_text(json.dumps({"jsonrpc": "2.0", "id": 2, "method": "getRecordsStartingAtKey",
                                      "params": dict(base, indexFilter={"index": "dec_id_pk", "operator": ">=",
                                                                        "indexFields": [{"fieldName": "id",
                                                                                         "value": ids[0]}]})}))
        text = self.ws.recv_text()
        self.assertIn(',-99999,"-0.5000"],', text)
        self.assertIn(',0.0000000001,"12.3400"],', text)
        # SQL reads them alike; and all in a scale the field declares (the engine declares none to SQL).
        sql = {"authToken": self.token, "databaseName": "rdb", "sql": "SELECT n, m FROM dec ORDER BY id"}
        self.assertEqual(self.ok("getRecordsUsingSQL", sql)["data"],
                         [["-99999", "-0.5000"], ["0.0000000001", "12.3400"], ["12.5", "0.0000"],
                          ["0.0000000015", "99.0000"]])
        self.server.sql("rdb", "update rl_fields set scale = 2 where tbl = 'dec' and name in ('n', 'm');"
                               "update rl_schema set value = value + 1 where key = 'catalog_generation'")
        sql["sql"] = "SELECT n, m FROM dec WHERE id IN (%d, %d) ORDER BY id" % (ids[0], ids[2])
        self.assertEqual(self.ok("getRecordsUsingSQL", sql)["data"], [["-99999.00", "-0.50"], ["12.50", "0.00"]])
        self.ws.send_text(json.dumps({"jsonrpc": "2.0", "id": 3, "method": "getRecordById",
                                      "params": dict(base, id=ids[2])}))
        self.assertIn('"data":["%d",12.50,"0.00"]' % ids[2], self.ws.recv_text())
        # A field made with a precision keeps it in the upper half of the catalog's scale word (as
        # REST's NUMBER(12,3) and MONEY(10,2)): the places are its scale's, never the word's.
        self.server.sql("rdb", "update rl_fields set scale = (12 << 16) | 3 where tbl = 'dec' and name = 'n';"
                               "update rl_fields set scale = (10 << 16) | 2 where tbl = 'dec' and name = 'm';"
                               "update rl_schema set value = value + 1 where key = 'catalog_generation'")
        self.assertEqual(self.ok("getRecordsUsingSQL", sql)["data"], [["-99999.000", "-0.50"], ["12.500", "0.00"]])
        self.ws.send_text(json.dumps({"jsonrpc": "2.0", "id": 4, "method": "getRecordById",
                                      "params": dict(base, id=ids[2])}))
        self.assertIn('"data":["%d",12.500,"0.00"]' % ids[2], self.ws.recv_text())

    def test_7_answers_say_what_was_stored(self):
        self.ok("truncateRecords", self.p())
        # A wrong type in a later row stores no row: a retry would store the first ones twice.
        for rows in ([["a", 1], ["b", "two"]], [["a", 1], ["b", 2], [7, 3]]):
            with self.subTest(rows=rows):
                result = self.call("insertRecords", insertFormat="arrays", fieldNames=["name", "qty"],
                                   sourceData=rows)
                self.assertEqual(result["errorCode"], -1, result)
                self.assertEqual(self.rows(), [])
        # A database that is not there is not made by a call that finds no table in it.
        for method, params in (("insertRecords", {"insertFormat": "arrays", "fieldNames": ["name"],
                                                  "sourceData": [["a"]]}),
                               ("getRecordById", {"id": 1}), ("truncateRecords", {}),
                               ("getRecordsStartingAtKey", {"indexFilter": {"index": "items_id_pk", "operator": ">=",
                                                            "indexFields": [{"fieldName": "id", "value": 0}]}})):
            with self.subTest(method=method):
                result = self.ws.call(method, dict(params, authToken=self.token, databaseName="nodb",
                                                   tableName="items"))["result"]
                self.assertNotEqual(result["errorCode"], 0, result)
                self.assertFalse(os.path.exists(self.server.tree.path("data/BRENLOXS/nodb.db")))
        # JSON null stores NULL in a field of any type.
        self.ok("insertRecords", self.p(insertFormat="arrays", fieldNames=["name", "qty", "big", "day"],
                                        sourceData=[[None, None, None, None], ["c", 3, 4, "2024-01-02"]]))
        self.assertEqual(self.server.sql("rdb", "SELECT name IS NULL, qty IS NULL, big IS NULL, day IS NULL "
                                                "FROM items ORDER BY id"), "1|1|1|1\n0|0|0|0")
        ids = [int(r.split("|")[0]) for r in self.rows()]
        self.ok("updateRecords", self.p(dataFormat="arrays", fieldNames=["id", "name"], sourceData=[[ids[1], None]]))
        self.assertEqual(self.server.sql("rdb", "SELECT count(*) FROM items WHERE name IS NULL"), "2")
        # Each field's kind, as its value is answered.
        got = self.ok("getRecordById", self.p(id=ids[1]))
        kinds = dict(zip(got["fieldNames"], got["fieldTypes"]))
        self.assertEqual([kinds[f] for f in ("id", "name", "qty", "price", "big")],
                         ["NUMBER", "STRING", "NUMBER", "NUMBER", "NUMBER"])
        self.assertEqual(got["data"][1:3], [None, 3])
        # Text another program stored that is not UTF-8 names its record and field, the reply still JSON.
        self.server.sql("rdb", "UPDATE items SET name = CAST(X'41E9' AS TEXT) WHERE id = %d" % ids[1])
        result = self.call("getRecordById", id=ids[1])
        self.assertEqual((result["errorCode"], result["errorMessage"]),
                         (-1, "record %d field name holds text that is not UTF-8." % ids[1]), result)
        self.assertNotIn("data", result)
        self.assertEqual(self.server.sql("rdb", "SELECT hex(name) FROM items WHERE id = %d" % ids[1]), "41E9")

    def test_8_values_kept_as_sent_or_refused(self):
        base = {"authToken": self.token, "databaseName": "rdb", "tableName": "stamps"}
        self.ok("createTable", dict(base, fields=[{"name": "ts", "type": "TIMESTAMP", "length": 8},
                                                  {"name": "small", "type": "TINYINT", "length": 1}]))
        # Milliseconds are what a time stamp holds; the identity is the engine's to give;
        # a refusal names the field by its name.
        cases = [(["ts"], ["2024-01-02 03:04:05.1234"], "field ts keeps milliseconds, no finer"),
                 (["ts"], [True], "sourceData row 1, field ts: type must be string, but is boolean"),
                 (["small", "ts"], [1, "2024-01-02T03:04:05.000001"], "field ts keeps milliseconds, no finer"),
                 (["small"], [300], "value out of range for field small"),
                 (["id", "small"], [99, 1], "Field 'id' is an identity field: its value is given by the server")]
        for names, row, message in cases:
            with self.subTest(names=names, row=row):
                result = self.ws.call("insertRecords", dict(base, insertFormat="arrays", fieldNames=names,
                                                            sourceData=[row]))["result"]
                self.assertEqual(result["errorCode"], -1, result)
                self.assertIn(message, result["errorMessage"])
                self.assertNotIn("get_ref", result["errorMessage"])
        self.assertEqual(self.server.sql("rdb", "SELECT count(*) FROM stamps"), "0")
        self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=["id", "ts"],
                                      sourceData=[[None, "2024-01-02 03:04:05.120000"]]))
        self.assertEqual(self.server.sql("rdb", "SELECT ts FROM stamps"), "2024-01-02 03:04:05.120")

    def test_6_texts_holding_nul_refused_whole(self):
        # The engine takes C texts: cut at the NUL, "nul\0x" would have made the database "nul".
        before = self.rows()
        cases = [("createDatabase", {"databaseName": "nul\u0000x", "path": ""}, "databaseName"),
                 ("insertRecords", dict(self.p(), insertFormat="arrays", fieldNames=["name"],
                                        sourceData=[["a\u0000b"]]), "field name"),
                 ("insertRecords", dict(self.p(), insertFormat="arrays", fieldNames=["day"],
                                        sourceData=[["2024-01-01\u0000junk"]]), "field day"),
                 ("getRecordsUsingSQL", {"databaseName": "rdb", "sql": "SELECT 1\u0000junk"}, "sql"),
                 ("getRecordsUsingSQL", {"databaseName": "rdb", "sql": "SELECT ?", "sqlParams": ["a\u0000b"]},
                  "sqlParams")]
        for method, params, what in cases:
            with self.subTest(method=method, what=what):
                result = self.ws.call(method, dict(params, authToken=self.token))["result"]
                self.assertEqual(result["errorCode"], -1, result)
                self.assertEqual(result["errorMessage"], what + " holds a NUL character.")
        self.assertFalse(os.path.exists(self.server.tree.path("data/BRENLOXS/nul.db")))
        self.assertEqual(self.rows(), before)

    def test_9_a_row_the_database_refuses_stores_none_of_its_call(self):
        # A duplicate key in a later row: the answer is the engine's refusal and
        # the rows before it are not kept, so the call can be sent again mended.
        base = {"authToken": self.token, "databaseName": "rdb", "tableName": "uq2"}
        self.ok("createTable", dict(base, fields=[{"name": "code", "type": "CHAR", "length": 10},
                                                  {"name": "qty", "type": "INTEGER", "length": 4}]))
        self.ok("createIndex", dict(base, indexName="uq2_code", unique=True, fields=[{"name": "code"}]))
        self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=["code", "qty"],
                                      sourceData=[["a", 1], ["b", 2]]))

        def stored():
            return self.server.sql("rdb", "SELECT code || ':' || qty FROM uq2 ORDER BY id").split()
        # a call small enough to be grouped with others, and one that runs on its own
        for rows in ([["x", 7], ["a", 3]], [["r%d" % n, n] for n in range(300)] + [["b", 9]]):
            with self.subTest(rows=len(rows)):
                result = self.ws.call("insertRecords", dict(base, insertFormat="arrays", fieldNames=["code", "qty"],
                                                            sourceData=rows))["result"]
                self.assertEqual((result["errorCode"], result["errorMessage"]),
                                 (2, "Duplicate key while inserting a record: UNIQUE constraint failed: uq2.code"),
                                 result)
                self.assertEqual(stored(), ["a:1", "b:2"])
        self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=["code", "qty"], sourceData=[["x", 7]]))
        self.assertEqual(stored(), ["a:1", "b:2", "x:7"])

    def test_5_value_sql_cannot_read_is_an_error(self):
        self.server.sql("rdb", "CREATE TABLE odd (t TINYINT); INSERT INTO odd VALUES (300);")
        result = self.ws.call("getRecordsUsingSQL", {"authToken": self.token, "databaseName": "rdb",
                                                     "sql": "SELECT t FROM odd"})["result"]
        self.assertEqual(result["errorCode"], -1, result)
        self.assertIn("Column t cannot be read", result["errorMessage"])
        self.assertNotIn("data", result)


class KeptTableTest(ServerCase):
    """Reads by id keep their table open between calls; every change to its
    definition, made through another log-in or by another process on the
    file, is seen by the very next read."""

    def setUp(self):
        self.token = self.server.login(self.ws)

    def p(self, **params):
        return dict(params, authToken=self.token, databaseName="kdb", tableName="items")

    def read(self, record_id=1):
        return self.ws.call("getRecordById", self.p(id=record_id))["result"]

    def make_items(self, fields, row):
        self.ok("createTable", self.p(fields=[{"name": n, "type": "CHAR", "length": 20} for n in fields]))
        self.ok("insertRecords", self.p(insertFormat="arrays", fieldNames=fields, sourceData=[row]))

    def test_changes_made_elsewhere_are_seen_by_the_next_read(self):
        self.make_items(["name"], ["pen"])
        self.assertEqual(self.read()["fieldNames"], ["id", "name"])
        # Another process adds a field to the table and its catalog.
        self.server.sql("kdb", "alter table items add column note TEXT; update items set note = 'kept';"
                        " insert into rl_fields(tbl, pos, name, type, length, scale, binary_flag, auto_timestamp)"
                        " values('items', 2, 'note', 146, 32, 0, 4, 0);"
                        " update rl_schema set value = value + 1 where key = 'catalog_generation'")
        got = self.read()
        self.assertEqual((got["fieldNames"], got["data"]), (["id", "name", "note"], ["1", "pen", "kept"]))
        # Another log-in deletes it, then makes it again with other fields.
        other = self.server.client()
        try:
            other_token = self.server.login(other)
            self.ok("deleteTables", dict(self.p(tableNames=["items"]), authToken=other_token), ws=other)
            gone = self.read()
            self.assertNotEqual(gone["errorCode"], 0, gone)
            self.assertEqual(self.read()["errorCode"], gone["errorCode"])
            self.make_items(["colour", "size"], ["red", "L"])
            got = self.read()
            self.assertEqual((got["fieldNames"], got["data"]), (["id", "colour", "size"], ["1", "red", "L"]))
            self.ok("deleteTables", dict(self.p(tableNames=["items"]), authToken=other_token), ws=other)
            self.ok("createTable", dict(self.p(fields=[{"name": "n", "type": "INTEGER", "length": 4}]),
                                        authToken=other_token), ws=other)
            self.ok("insertRecords", dict(self.p(insertFormat="arrays", fieldNames=["n"], sourceData=[[7]]),
                                          authToken=other_token), ws=other)
            got = self.read()
            self.assertEqual((got["fieldNames"], got["data"]), (["id", "n"], ["1", 7]))
        finally:
            other.close()
        # And by the log-in that keeps it.
        self.ok("deleteTables", self.p(tableNames=["items"]))
        self.make_items(["word"], ["ink"])
        got = self.read()
        self.assertEqual((got["fieldNames"], got["data"]), (["id", "word"], ["1", "ink"]))


class OtherApplicationsTableTest(ServerCase):
    """A table REST made has no field "id": updateRecords finds its records by
    the record id, the one getRecordById and deleteRecords take."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(applications=["quarn;gannet"])
        cls.ws = cls.server.client()
        cls.token = cls.server.login(cls.ws)

    def rest(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        try:
            connection.request(method, "/quarn/api/v1/" + path, body=None if body is None else json.dumps(body),
                               headers={"Authorization": "Basic " + base64.b64encode(b"ADMIN:TRUVE").decode()})
            reply = connection.getresponse()
            return reply.status, json.loads(reply.read() or b"{}")
        finally:
            connection.close()

    def test_update_by_record_id(self):
        self.assertEqual(self.rest("POST", "database/odb")[0], 200)
        self.assertEqual(self.rest("POST", "table/odb/t", {"fields": [{"name": "n", "type": "INTEGER"},
                                                                     {"name": "s", "type": "VARCHAR", "length": 9}]})[0],
                         200)
        status, reply = self.rest("POST", "record/odb/t", [{"n": 1, "s": "a"}, {"n": 2, "s": "b"}])
        self.assertEqual(status, 200, reply)
        first, second = reply["_ids"]
        params = {"authToken": self.token, "databaseName": "odb", "tableName": "t", "dataFormat": "arrays"}
        self.ok("updateRecords", dict(params, fieldNames=["s", "id"], sourceData=[["B", second]]))
        self.assertEqual(self.server.sql("odb", "SELECT n, s FROM t ORDER BY n"), "1|a\n2|B")
        self.assertEqual(self.rest("GET", "record/odb/t/%d" % second)[1]["s"], "B")
        missing = self.ws.call("updateRecords", dict(params, fieldNames=["id", "n"],
                                                      sourceData=[[first, 10], [second + 100, 20]]))["result"]
        self.assertEqual(missing["errorCode"], 101, missing)  # every row or none
        self.assertEqual(self.server.sql("odb", "SELECT n, s FROM t ORDER BY n"), "1|a\n2|B")
        self.assertEqual(self.ws.call("updateRecords", dict(params, fieldNames=["n"], sourceData=[[5]]))["result"]
                         ["errorMessage"], "fieldNames must hold id")

    def test_truncate_a_trigger_keeps_rows_of_answers_so(self):
        # Every row or none, as deleteRecords: the rows a trigger keeps are
        # answered, never a success that left them.
        self.assertEqual(self.rest("POST", "database/trdb")[0], 200)
        self.assertEqual(self.rest("POST", "table/trdb/t", {"fields": [{"name": "n", "type": "INTEGER"}]})[0], 200)
        self.assertEqual(self.rest("POST", "record/trdb/t", [{"n": 1}, {"n": 7}, {"n": 9}])[0], 200)
        self.server.sql("trdb", "CREATE TRIGGER keep7 BEFORE DELETE ON t BEGIN SELECT RAISE(IGNORE) WHERE old.n = 7; END;")
        params = {"authToken": self.token, "databaseName": "trdb", "tableName": "t"}
        result = self.ws.call("truncateRecords", params)["result"]
        self.assertEqual((result["errorCode"], result["errorMessage"]),
                         (4220, "The database passed the record over (a trigger ignored it)"), result)
        self.assertEqual(self.server.sql("trdb", "SELECT group_concat(n) FROM (SELECT n FROM t ORDER BY n)"), "1,7,9")
        self.server.sql("trdb", "DROP TRIGGER keep7;")
        self.ok("truncateRecords", params)
        self.assertEqual(self.server.sql("trdb", "SELECT count(*) FROM t"), "0")

    def test_update_by_an_identity_id_without_its_index(self):
        # As the table browser makes them: "id" the identity, no index on it.
        # Its values are the record ids, and updates find their rows by them.
        params = {"authToken": self.token, "databaseName": "bdb", "tableName": "bt"}
        self.rest("POST", "database/bdb")
        self.ok("createTable", dict(params, fields=[{"name": "s", "type": "VARCHAR", "length": 9}]))
        self.assertEqual(self.rest("DELETE", "index/bdb/bt/bt_id_pk")[0], 200)
        self.ok("insertRecords", dict(params, insertFormat="arrays", fieldNames=["s"], sourceData=[["a"], ["b"]]))
        first, second = [int(i) for i in self.server.sql("bdb", "SELECT id FROM bt ORDER BY id").split()]
        self.ok("updateRecords", dict(params, dataFormat="arrays", fieldNames=["id", "s"], sourceData=[[second, "B"]]))
        self.assertEqual(self.server.sql("bdb", "SELECT id, s FROM bt ORDER BY id"), "%d|a\n%d|B" % (first, second))
        # REST refuses an insert that gives the identity a value as JSON-RPC does.
        identity = "Field 'id' is an identity field: its value is given by the server"
        status, reply = self.rest("POST", "record/bdb/bt", {"id": 77, "s": "c"})
        self.assertEqual((status, reply.get("_errorCode")), (400, 14013), reply)
        self.assertIn(identity, reply["_errorMessage"])
        self.assertEqual(self.server.sql("bdb", "SELECT count(*) FROM bt"), "2")
        # An update may send the identity back as it is, never another one.
        for method in ("PATCH", "PUT"):
            with self.subTest(method=method):
                self.assertEqual(self.rest(method, "record/bdb/bt/%d" % second, {"id": second, "s": "C"})[0], 200)
                status, reply = self.rest(method, "record/bdb/bt/%d" % second, {"id": second + 1, "s": "D"})
                self.assertEqual((status, reply.get("_errorCode")), (400, 14013), reply)
                self.assertIn(identity, reply["_errorMessage"])
        self.assertEqual(self.server.sql("bdb", "SELECT id, s FROM bt ORDER BY id"), "%d|a\n%d|C" % (first, second))
        # A field "id" that is no identity, with no index on it, cannot find a row: said so.
        self.assertEqual(self.rest("POST", "table/bdb/plain", {"fields": [{"name": "id", "type": "INTEGER"},
                                                                          {"name": "s", "type": "CHAR", "length": 2}]})[0],
                         200)
        self.rest("POST", "record/bdb/plain", {"id": 5, "s": "x"})
        result = self.ws.call("updateRecords", dict(params, tableName="plain", dataFormat="arrays",
                                                    fieldNames=["id", "s"], sourceData=[[5, "y"]]))["result"]
        self.assertEqual(result["errorCode"], -1, result)
        self.assertIn("plain_id_pk", result["errorMessage"])
        self.assertEqual(self.server.sql("bdb", "SELECT s FROM plain"), "x")
        # A unique index on id alone finds them.
        self.assertEqual(self.rest("POST", "index/bdb/plain/byid", {"unique": True, "fields": [{"name": "id"}]})[0],
                         200)
        self.ok("updateRecords", dict(params, tableName="plain", dataFormat="arrays", fieldNames=["id", "s"],
                                      sourceData=[[5, "y"]]))
        self.assertEqual(self.server.sql("bdb", "SELECT s FROM plain"), "y")

    def test_writes_and_reads_while_another_client_reorders_the_fields(self):
        # REST puts the table's fields in a new order without pause while
        # insertRecords and updateRecords write rows whose fieldNames come in
        # a new order each call, and queries read rows: each value lands in
        # the field it names, and a row shows each under its own field's name;
        # none is refused. The window between a layout change and a write or
        # read is narrow: on a build that goes by field numbers kept from
        # before the change, this may not fail on every run.
        names = ["f%d" % i for i in range(12)]
        self.assertEqual(self.rest("POST", "database/rdb")[0], 200)
        self.assertEqual(self.rest("POST", "table/rdb/w", {"fields": [{"name": n, "type": "INTEGER"}
                                                                     for n in ["k"] + names]})[0], 200)
        self.assertEqual(self.rest("POST", "index/rdb/w/byk", {"fields": [{"name": "k"}]})[0], 200)
        params = {"authToken": self.token, "databaseName": "rdb", "tableName": "w"}
        shuffler = random.Random(7)
        done = threading.Event()
        reorders = []

        def reorder():
            while not done.is_set():
                status, table = self.rest("GET", "table/rdb/w")
                fields = table.get("fields", [])
                shuffler.shuffle(fields)
                if status == 200 and self.rest("PUT", "table/rdb/w", {"fields": fields})[0] == 200:
                    reorders.append(1)

        def value(k, name, step):
            return k if name == "k" else k * 100 + int(name[1:]) + step

        def stored():
            rows = self.server.sql("rdb", "SELECT rowid, k, %s FROM w" % ", ".join(names)).split()
            return {int(row.split("|")[1]): (int(row.split("|")[0]), [int(v) for v in row.split("|")[2:]])
                    for row in rows}

        order = random.Random(11)
        answered, refused = {}, []
        thread = threading.Thread(target=reorder)
        thread.start()
        try:
            k, stop = 0, time.time() + 3
            while time.time() < stop or (not reorders and time.time() < stop + 20):
                fields = ["k"] + names
                order.shuffle(fields)
                keys = list(range(k, k + 5))
                k += 5
                result = self.ws.call("insertRecords", dict(params, insertFormat="arrays", fieldNames=fields,
                                                            sourceData=[[value(key, n, 0) for n in fields]
                                                                        for key in keys]))["result"]
                if result["errorCode"] == 0:
                    answered.update(dict.fromkeys(keys, 0))
                else:
                    refused.append(result)
            rows = stored()
            self.assertTrue(rows)
            self.assertEqual(sorted(set(rows) - set(answered))[:3], [])  # a refused call stored none of its rows
            ids = sorted((rowid, key) for key, (rowid, _) in rows.items())
            stop = time.time() + 2
            for start in range(0, len(ids), 5):
                if time.time() > stop:
                    break
                fields = ["id", "k"] + names
                order.shuffle(fields)
                batch = ids[start:start + 5]
                result = self.ws.call("updateRecords", dict(params, dataFormat="arrays", fieldNames=fields,
                                                            sourceData=[[rowid if n == "id" else value(key, n, 50)
                                                                         for n in fields] for rowid, key in batch]))
                if result["result"]["errorCode"] == 0:
                    answered.update({key: 50 for _, key in batch})
                else:
                    refused.append(result["result"])
            # Rows read meanwhile show each value under its own field's name.
            stop, read = time.time() + 1.5, 0
            while time.time() < stop or (read == 0 and time.time() < stop + 20):
                result = self.ws.call("getRecordsStartingAtKey", dict(params, maxRecords=200, indexFilter={
                    "index": "byk", "operator": ">=", "indexFields": [{"fieldName": "k", "value": order.choice(ids)[1]}]}))
                if result["result"]["errorCode"] != 0:
                    refused.append(result["result"])
                    continue
                for row in result["result"]["data"]:
                    got = dict(zip(result["result"]["fieldNames"], row))
                    self.assertEqual(got, {n: value(got["k"], n, answered.get(got["k"], 0)) for n in ["k"] + names})
                    read += 1
            self.assertGreater(read, 0)
        finally:
            done.set()
            thread.join()
        self.assertTrue(reorders)
        wrong = [(key, got) for key, (_, got) in stored().items()
                 if got != [value(key, n, answered[key]) for n in names]]
        self.assertEqual(wrong[:3], [])
        self.assertEqual(refused[:3], [])  # a field moved is no reason to refuse a call


class InsertGroupTest(ServerCase):
    """insertRecords of many connections at once are written together, and
    some of them fail: each call answers, and leaves stored, what it would
    have alone, whichever calls shared its commit."""
    CONNECTIONS, CALLS = 24, 25
    KINDS = ("ok", "ok", "value", "ok", "field", "ok", "ok", "wide")

    def call_of(self, token, tag, kind):
        """The request of one call of the kind, and the tags it stores alone."""
        rows = [[tag + "-%d" % r, r] for r in range(1 + len(tag) % 3)]
        names = ["tag", "tiny"]
        stored = [row[0] for row in rows]
        if kind == "value":  # its last row fails: no row is stored
            rows[-1][1] = 300
            stored = []
        elif kind == "field":  # fails before writing anything
            names, stored = ["tag", "nosuch"], []
        elif kind == "wide":
            rows[0].append(1)
            stored = []
        return {"authToken": token, "databaseName": "gdb", "tableName": "g", "insertFormat": "arrays",
                "fieldNames": names, "sourceData": rows}, stored

    def test_concurrent_calls_store_and_answer_as_alone(self):
        token = self.server.login(self.ws)
        self.ok("createTable", {"authToken": token, "databaseName": "gdb", "tableName": "g", "fields": [
            {"name": "tag", "type": "CHAR", "length": 24}, {"name": "tiny", "type": "TINYINT", "length": 1}]})
        expected, alone = [], {}
        for kind in ("value", "field", "wide"):  # each failure as a call alone answers it
            params, stored = self.call_of(token, "alone-" + kind, kind)
            alone[kind] = {k: v for k, v in self.ws.call("insertRecords", params)["result"].items() if k != "id"}
            self.assertNotEqual(alone[kind]["errorCode"], 0, alone[kind])
            expected += stored
        answers, errors = [], []

        def connection(number):
            ws = self.server.client()
            try:
                own = self.server.login(ws)
                for call in range(self.CALLS):
                    kind = self.KINDS[(number * 3 + call) % len(self.KINDS)]
                    params, stored = self.call_of(own, "c%d-%d" % (number, call), kind)
                    answers.append((kind, stored, ws.call("insertRecords", params)["result"]))
            except Exception as e:  # noqa: BLE001 - reported by the test thread
                errors.append(e)
            finally:
                ws.close()

        threads = [threading.Thread(target=connection, args=(n,)) for n in range(self.CONNECTIONS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(240)
        self.assertEqual(errors, [])
        self.assertEqual(len(answers), self.CONNECTIONS * self.CALLS)
        for kind, stored, result in answers:
            if kind == "ok":
                self.assertEqual(result["errorCode"], 0, result)
            else:
                self.assertEqual(result, alone[kind])
            expected += stored
        rows = self.server.sql("gdb", "SELECT tag FROM g").split()
        self.assertEqual(len(rows), len(set(rows)), "a row stored twice")
        self.assertEqual(sorted(rows), sorted(expected))


class InsertBusyTest(ServerCase):
    """insertRecords while another program holds the database file's write
    lock: each call answers busy one busy time-out (the engine's) after it
    was sent, however it was grouped, or stores its rows if the lock goes
    before that."""
    BUSY_SECONDS = 30  # the engine's busy time-out
    MARGIN = 5

    def test_each_call_waits_one_time_out_from_when_it_was_sent(self):
        token = self.server.login(self.ws)
        self.ok("createTable", {"authToken": token, "databaseName": "bdb", "tableName": "b", "fields": [
            {"name": "tag", "type": "CHAR", "length": 8}]})
        clients = {name: self.server.client() for name in "ABC"}
        tokens = {name: self.server.login(ws) for name, ws in clients.items()}
        holder = subprocess.Popen(["sqlite3", self.server.db_file("bdb")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        holder.stdin.write("BEGIN EXCLUSIVE;\n.print held\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        answers, errors, b_answered = {}, [], threading.Event()

        def insert(name, delay):
            time.sleep(delay)
            try:
                sent = time.monotonic()
                result = clients[name].call("insertRecords", {
                    "authToken": tokens[name], "databaseName": "bdb", "tableName": "b", "insertFormat": "arrays",
                    "fieldNames": ["tag"], "sourceData": [[name]]})["result"]
                answers[name] = (result["errorCode"], time.monotonic() - sent)
            except Exception as e:  # noqa: BLE001 - reported by the test thread
                errors.append(e)
            finally:
                if name == "B":
                    b_answered.set()

        # A leads a group of its own and waits for the file; B and C are
        # queued meanwhile and written together after it, the group's wait
        # counted from B's queueing: refused with the lock still held, B
        # answers busy, and C, which has not waited a time-out yet, goes on
        # alone. The lock goes as soon as B answers.
        threads = [threading.Thread(target=insert, args=args) for args in (("A", 0), ("B", 1), ("C", 6))]
        try:
            for thread in threads:
                thread.start()
            b_answered.wait(2 * self.BUSY_SECONDS + 3 * self.MARGIN)
        finally:
            holder.stdin.write("COMMIT;\n")
            holder.stdin.close()
            holder.wait(30)
            holder.stdout.close()
            for thread in threads:
                thread.join(2 * self.BUSY_SECONDS + 3 * self.MARGIN)
            for ws in clients.values():
                ws.close()
        self.assertEqual(errors, [])
        self.assertEqual({name: answer[0] for name, answer in answers.items()}, {"A": 4211, "B": 4211, "C": 0})
        for name in "AB":
            self.assertGreater(answers[name][1], self.BUSY_SECONDS - 1, answers)
            self.assertLess(answers[name][1], self.BUSY_SECONDS + self.MARGIN, answers)
        self.assertLess(answers["C"][1], self.BUSY_SECONDS + self.MARGIN, answers)
        self.assertEqual(self.server.sql("bdb", "SELECT tag FROM b"), "C")


class InsertKillTest(unittest.TestCase):
    """Log-ins ended by the monitor, and connections closed, while their
    insertRecords wait in a group or lead one: the server goes on and every
    call keeps what it would have had alone. Answered success: all its rows,
    once; answered a failure: the rows before the one that failed; its
    client gone: the same, or all of them."""
    INSERTERS, CALLS, ROWS = 16, 30, 40

    @classmethod
    def setUpClass(cls):
        cls.server = Server(applications=["monitor;finch"],
                            app_files={"config/finch.cfg": "CONN_POOL_SIZE 4\nINACTIVE_TIMEOUT 300\n"})

    @classmethod
    def tearDownClass(cls):
        log = cls.server.stop()
        assert not sanitizer_report(log), log

    def monitor(self, command, body=None, token=None):
        return self.server.command("monitor", command, body, token)

    def request(self, token, tag, rows=None):
        return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "insertRecords", "params": {
            "authToken": token, "databaseName": "kill", "tableName": "k", "insertFormat": "arrays",
            "fieldNames": ["tag", "n"], "sourceData": [[tag, n] for n in range(rows or self.ROWS)]}})

    def insert_all(self, answers, errors):
        """Each inserter's calls, one of 13 sent and its connection closed before the answer."""
        def inserter(number):
            ws = self.server.client()
            try:
                token = self.server.login(ws)
                for call in range(self.CALLS):
                    tag = "i%d-%d" % (number, call)
                    if call % 13 == 12:
                        ws.send_text(self.request(token, tag))
                        ws.close()
                        answers[tag] = None
                        ws = self.server.client()
                        token = self.server.login(ws)
                        continue
                    answers[tag] = ws.raw(self.request(token, tag))["result"]["errorCode"]
                    if answers[tag] != 0:  # most likely its log-in was ended: log in again
                        token = self.server.login(ws)
            except Exception as e:  # noqa: BLE001 - reported by the test thread
                errors.append(e)
            finally:
                ws.close()
        return [threading.Thread(target=inserter, args=(n,)) for n in range(self.INSERTERS)]

    def kill_while(self, admin, running, kills):
        """Ends the engine logons of the JSON-RPC log-ins, one every few milliseconds."""
        while running.is_set():
            # Any one of them: the logons of closed connections stay listed (a token outlives its
            # connection) and come first, and the calls all end while only those are ended.
            rows = [row for row in self.monitor("zvMonGetActiveConnections", token=admin)["Connections"]
                    if not row["UserName"].endswith("(Current)") and row["NodeName"] != "Web Server - VIXMonitor"]
            if rows:  # one at a time, so that most calls still go through
                task = random.choice(rows)["Task"]
                if self.monitor("zvMonKillUser", {"task": task, "uid": "ADMIN"}, token=admin)["success"]:
                    kills.append(task)
            time.sleep(0.005)

    def test_ended_and_closed_log_ins_keep_what_each_call_would_alone(self):
        ws = self.server.client()
        token = self.server.login(ws)
        self.assertEqual(ws.call("createTable", {"authToken": token, "databaseName": "kill", "tableName": "k", "fields": [
            {"name": "tag", "type": "CHAR", "length": 24}, {"name": "n", "type": "INTEGER", "length": 4}]})[
            "result"]["errorCode"], 0)
        ws.close()
        answers, errors, kills = {}, [], []
        running = threading.Event()
        running.set()
        threads = self.insert_all(answers, errors)
        # Logged on before the inserters start: its own logon would otherwise end after many of their calls.
        admin = self.monitor("zvMonConnect", {"serverInfo": {"userName": b64("ADMIN"),
                                                             "userPassword": b64("TRUVE")}})["result"]["token"]
        killer = threading.Thread(target=self.kill_while, args=(admin, running, kills))
        for thread in threads + [killer]:
            thread.start()
        for thread in threads:
            thread.join(240)
        running.clear()
        killer.join(60)
        self.monitor("zvMonDisconnect", token=admin)
        self.assertEqual(errors, [])
        self.assertTrue(kills, "no log-in was ended")
        self.assertIn(True, [code not in (0, None) for code in answers.values()], "no call met an ended log-in")
        stored = {}
        for line in self.server.sql("kill", "SELECT tag, n FROM k ORDER BY id").split():
            tag, n = line.split("|")
            stored.setdefault(tag, []).append(int(n))
        for tag, code in answers.items():
            rows = stored.pop(tag, [])
            with self.subTest(tag=tag, code=code):
                self.assertEqual(rows, list(range(len(rows))), "rows stored twice or out of order")
                if code == 0:
                    self.assertEqual(len(rows), self.ROWS)
                elif code is not None:
                    self.assertLess(len(rows), self.ROWS)
        self.assertEqual(stored, {})
        ws = self.server.client()  # the server goes on
        try:
            self.assertEqual(ws.raw(self.request(self.server.login(ws), "after", 1))["result"]["errorCode"], 0)
        finally:
            ws.close()


class QueryTest(ServerCase):
    """Key queries over the primary index of a table of ten records, and cursors paged to the end."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = cls.server.login(cls.ws)
        fields = [{"name": "name", "type": "CHAR", "length": 20}, {"name": "qty", "type": "INTEGER", "length": 4}]
        base = {"authToken": cls.token, "databaseName": "qdb", "tableName": "q"}
        assert cls.ws.call("createTable", dict(base, fields=fields))["result"]["errorCode"] == 0
        rows = [["n%d" % i, i * 10] for i in range(10)]
        assert cls.ws.call("insertRecords", dict(base, insertFormat="arrays", fieldNames=["name", "qty"],
                                                 sourceData=rows))["result"]["errorCode"] == 0
        cls.ids = [int(v) for v in cls.server.sql("qdb", "SELECT id FROM q ORDER BY id").split()]

    def p(self, **params):
        return dict(params, authToken=self.token, databaseName="qdb", tableName="q")

    def starting_at(self, op, key, **more):
        return self.ws.call("getRecordsStartingAtKey", self.p(
            indexFilter={"index": "q_id_pk", "operator": op, "indexFields": [{"fieldName": "id", "value": key}]},
            **more))["result"]

    def test_starting_at_key(self):
        result = self.starting_at(">=", self.ids[3], maxRecords=1)
        self.assertEqual(result["errorCode"], 0, result)
        self.assertEqual(result["fieldNames"], ["id", "name", "qty"])
        self.assertEqual(result["fieldTypes"], ["BIGINT", "CHAR", "INTEGER"])
        self.assertEqual([row[1:] for row in result["data"]], [["n3", 30], ["n4", 40]])  # max N gives N + 1 rows
        self.assertEqual(self.starting_at("=", self.ids[-1] + 50)["data"], [])
        self.assertEqual(self.starting_at("~", 1)["errorMessage"], "operator invalid")
        self.assertEqual(self.starting_at(">=", True)["errorMessage"],
                         "indexFilter, field id: type must be number, but is boolean")
        rows = self.starting_at(">", self.ids[7], maxRecords=-1)["data"]
        self.assertEqual([row[1] for row in rows], ["n8", "n9"])

    def test_key_range(self):
        def key_range(op):
            return self.ws.call("getRecordsInKeyRange", self.p(indexFilter={
                "index": "q_id_pk", "indexFieldFilters": [{"fieldName": "id", "operator": op, "value": self.ids[8]}]},
                maxRecords=-1))["result"]
        for op in ("unused", "!="):
            self.assertEqual(key_range(op)["errorMessage"], "range operator invalid")
        result = key_range(">=")
        self.assertEqual(result["errorCode"], 0, result)
        self.assertEqual(result["fieldTypes"], ["NUMBER", "STRING", "NUMBER"])
        self.assertEqual([row[1] for row in result["data"]], ["n8", "n9"])

    def test_fractional_key_for_an_integer_field_refused(self):
        # A key value with a fraction names no key of an integer field: refused, never cut to the whole below it.
        base = {"authToken": self.token, "databaseName": "qdb", "tableName": "c"}
        self.ok("createTable", dict(base, fields=[{"name": "g", "type": "INTEGER", "length": 4}]))
        self.ok("createIndex", dict(base, indexName="cg", fields=[{"name": "g"}]))
        self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=["g"], sourceData=[[0], [0], [1], [1]]))

        def starting_at(index, field, op, value):
            return self.ws.call("getRecordsStartingAtKey", dict(base, maxRecords=-1, indexFilter={
                "index": index, "operator": op, "indexFields": [{"fieldName": field, "value": value}]}))["result"]

        def key_range(index, field, op, value):
            return self.ws.call("getRecordsInKeyRange", dict(base, maxRecords=-1, indexFilter={
                "index": index, "indexFieldFilters": [{"fieldName": field, "operator": op, "value": value}]}))["result"]

        for query, index, field, op, value in ((starting_at, "cg", "g", "=", 0.5), (starting_at, "cg", "g", ">=", -0.5),
                                               (key_range, "cg", "g", ">=", 0.5), (key_range, "cg", "g", "<", 1.5),
                                               (starting_at, "c_id_pk", "id", ">=", 2.5)):
            with self.subTest(query=query.__name__, field=field, op=op, value=value):
                result = query(index, field, op, value)
                self.assertEqual((result["errorCode"], result["errorMessage"]),
                                 (-1, "indexFilter, field %s: %s is not a whole number" % (field, value)), result)
                self.assertNotIn("data", result)
        # A whole number written with a fraction part is still that number.
        self.assertEqual([row[1] for row in starting_at("cg", "g", "=", 1.0)["data"]], [1, 1])
        self.assertEqual([row[1] for row in key_range("cg", "g", "<", 1.0)["data"]], [0, 0])
        # Judged by the digits sent, never by the double they round to: 1.0000000000000001 is no 1.
        for method, entries in (("getRecordsStartingAtKey", "indexFields"), ("getRecordsInKeyRange", "indexFieldFilters")):
            with self.subTest(method=method):
                filter_text = ('{"index": "cg", "operator": "=", "%s": [{"fieldName": "g", "operator": "=", '
                               '"value": 1.0000000000000001}]}' % entries)
                self.ws.send_text('{"jsonrpc": "2.0", "id": 1, "method": "%s", "params": %s}'
                                  % (method, json.dumps(dict(base, maxRecords=-1, indexFilter=0)).replace(
                                      '"indexFilter": 0', '"indexFilter": ' + filter_text)))
                result = json.loads(self.ws.recv_text())["result"]
                self.assertEqual((result["errorCode"], result["errorMessage"]),
                                 (-1, "indexFilter, field g: 1.0000000000000001 is not a whole number"), result)

    def test_cursor_of_a_dropped_table_reads_no_table_made_since(self):
        # However its table went, a cursor fails from then on, though a table of the same name was made since.
        def drop(base):
            self.ok("deleteTables", dict(base, tableNames=["cz"]))

        def drop_by_sql(base):
            self.ok("getRecordsUsingSQL", {"authToken": base["authToken"], "databaseName": "qdb",
                                           "sql": "DROP TABLE cz"})

        def rename(base):
            self.ok("alterTable", dict(base, newTableName="cz%d" % len(renamed)))
            renamed.append(True)

        renamed = []
        for take_away in (drop, drop_by_sql, rename):
            with self.subTest(take_away=take_away.__name__):
                base = {"authToken": self.token, "databaseName": "qdb", "tableName": "cz"}
                self.ok("createTable", dict(base, fields=[{"name": "n", "type": "INTEGER", "length": 4}]))
                self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=["n"],
                                              sourceData=[[n] for n in range(10)]))
                cursor = self.ok("getRecordsStartingAtKey", dict(base, returnCursor=True, indexFilter={
                    "index": "cz_id_pk", "operator": ">=", "indexFields": [{"fieldName": "id", "value": 0}]}))
                page = {"authToken": self.token, "cursorId": cursor["cursorId"]}
                self.assertEqual([row[1] for row in self.ok("getRecordsFromCursor", dict(page, fetchNext=1))["data"]],
                                 [0, 1])
                other = self.server.client()  # from another log-in
                try:
                    take_away(dict(base, authToken=self.server.login(other)))
                    self.ok("createTable", dict(base, fields=[{"name": "n", "type": "INTEGER", "length": 4},
                                                              {"name": "x", "type": "INTEGER", "length": 4}]))
                    self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=["n"],
                                                  sourceData=[[n] for n in range(100, 105)]))
                    for attempt in range(2):
                        result = self.ws.call("getRecordsFromCursor", dict(page, fetchNext=3))["result"]
                        self.assertEqual(result["errorCode"], 4023, result)
                        self.assertNotIn("data", result)
                    self.ok("closeCursor", page)
                finally:
                    other.close()
                    self.ws.call("deleteTables", dict(base, tableNames=["cz"]))

    def test_rows_past_the_reply_bound(self):
        # 18 records of 1 MiB: more than one reply may carry.
        base = {"authToken": self.token, "databaseName": "qdb", "tableName": "wide"}
        self.ok("createTable", dict(base, fields=[{"name": "doc", "type": "JSON", "length": 0}]))
        for first in range(0, 18, 6):
            self.ok("insertRecords", dict(base, insertFormat="arrays", fieldNames=["doc"], sourceData=[
                [{"n": n, "pad": "x" * (1 << 20)}] for n in range(first, first + 6)]))
        query = dict(base, maxRecords=-1, indexFilter={"index": "wide_id_pk", "operator": ">=",
                                                       "indexFields": [{"fieldName": "id", "value": 0}]})
        result = self.ws.call("getRecordsStartingAtKey", query)["result"]
        self.assertEqual(result["errorCode"], -1)
        self.assertIn("larger than 16777216 bytes", result["errorMessage"])
        self.assertNotIn("data", result)
        # A cursor's page ends at the bound; the next page goes on from there.
        cursor = self.ok("getRecordsStartingAtKey", dict(query, returnCursor=True))["cursorId"]
        pages = []
        while True:
            data = self.ok("getRecordsFromCursor", {"authToken": self.token, "cursorId": cursor,
                                                    "fetchNext": 100})["data"]
            if not data:
                break
            pages.append([json.loads(row[1])["n"] for row in data])
        self.ok("closeCursor", {"authToken": self.token, "cursorId": cursor})
        self.assertGreater(len(pages), 1)
        self.assertEqual(sum(pages, []), list(range(18)))

    def test_cursor_paged_to_the_end_then_closed(self):
        result = self.starting_at(">=", self.ids[0], returnCursor=True)
        cursor = result["cursorId"]
        self.assertRegex(cursor, r"^[0-9A-Za-z]{64}$")
        self.assertEqual(result["recordCount"], -1)
        other = self.server.client()  # a cursor belongs to no connection
        names = []
        try:
            while True:
                data = other.call("getRecordsFromCursor", {"authToken": self.token, "cursorId": cursor,
                                                           "fetchNext": 2})["result"]["data"]
                if not data:
                    break
                self.assertLessEqual(len(data), 3)
                names += [row[1] for row in data]
        finally:
            other.close()
        self.assertEqual(names, ["n%d" % i for i in range(10)])
        log = self.server.tree.log()
        self.assertIn("zvdbIsActiveSession: 1\nzvdbIsActiveTable: 1\n", log)
        self.assertNotIn(cursor, log)  # whoever reads the log could read the cursor
        self.assertEqual(self.ws.call("closeCursor", {"authToken": self.token, "cursorId": cursor})["result"]["errorCode"], 0)
        for method in ("getRecordsFromCursor", "closeCursor"):
            for cursor_id in (cursor, cursor[:63]):
                with self.subTest(method=method, cursor=cursor_id):
                    result = self.ws.call(method, {"authToken": self.token, "cursorId": cursor_id})["result"]
                    self.assertEqual(result["errorMessage"], "cursorId invalid")


    def test_cursor_answers_its_owner_only(self):
        # Another user's log-in gets what an unknown id gets, and moves nothing.
        add_engine_user(self.server.tree, "BOB", "BOBPW")
        cursor = self.starting_at(">=", self.ids[0], returnCursor=True)["cursorId"]
        bob = self.server.client()
        try:
            token = bob.call("login", {"username": "BOB", "password": "BOBPW"})["result"]["authToken"]
            for method in ("getRecordsFromCursor", "closeCursor"):
                with self.subTest(method=method):
                    result = bob.call(method, {"authToken": token, "cursorId": cursor, "fetchNext": 0})["result"]
                    self.assertEqual((result["errorCode"], result["errorMessage"]), (-1, "cursorId invalid"), result)
                    self.assertNotIn("data", result)
        finally:
            bob.close()
        # The same user's other log-in may use it: a cursor is bound to no token.
        other = self.server.login(self.ws)
        data = self.ok("getRecordsFromCursor", {"authToken": other, "cursorId": cursor, "fetchNext": 0})["data"]
        self.assertEqual([row[1] for row in data], ["n0"])
        self.ok("closeCursor", {"authToken": other, "cursorId": cursor})

    def test_cursor_refuses_to_read_backwards(self):
        # A cursor reads forward only: a page asked backwards is refused, not answered with the next rows.
        cursor = self.starting_at(">=", self.ids[0], returnCursor=True)["cursorId"]
        page = {"authToken": self.token, "cursorId": cursor}
        for fetch_prev in (2, -1, 0.5, -0.5):
            with self.subTest(fetchPrev=fetch_prev):
                result = self.ws.call("getRecordsFromCursor", dict(page, fetchPrev=fetch_prev))["result"]
                self.assertEqual((result["errorCode"], result["errorMessage"]),
                                 (-1, "fetchPrev is not supported: a cursor reads forward only, with fetchNext."),
                                 result)
                self.assertNotIn("data", result)
        data = self.ok("getRecordsFromCursor", dict(page, fetchPrev=0, fetchNext=1))["data"]
        self.assertEqual([row[1] for row in data], ["n0", "n1"])
        self.ok("closeCursor", page)


class IndexTest(ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = cls.server.login(cls.ws)
        fields = [{"name": "code", "type": "CHAR", "length": 10}, {"name": "label", "type": "CHAR", "length": 11},
                  {"name": "qty", "type": "INTEGER", "length": 4}]
        assert cls.ws.call("createTable", {"authToken": cls.token, "databaseName": "idb", "tableName": "t",
                                           "fields": fields})["result"]["errorCode"] == 0

    def p(self, **params):
        return dict(params, authToken=self.token, databaseName="idb", tableName="t")

    def index_sql(self, name):
        return self.server.sql("idb", "SELECT sql FROM sqlite_master WHERE type='index' AND name='t.%s'" % name)

    def test_create_list_alter_delete(self):
        listing = self.ok("listIndexes", self.p())
        self.assertEqual(listing["fieldNames"], ["database", "table", "index", "index_number"])
        self.assertEqual([row[2] for row in listing["data"]], ["t_id_pk"])
        self.ok("createIndex", self.p(indexName="bycode", unique=True, fields=[{"name": "code"}]))
        self.ok("createIndex", self.p(indexName="both", fields=[{"name": "code"}, {"name": "label"}]))
        self.assertIn("UNIQUE", self.index_sql("bycode"))
        self.assertNotIn("UNIQUE", self.index_sql("both"))
        self.assertEqual([row[2] for row in self.ok("listIndexes", self.p())["data"]], ["t_id_pk", "bycode", "both"])
        result = self.ws.call("createIndex", self.p(indexName="x", repeatingCharacterCompression="yes",
                                                    fields=[{"name": "qty"}]))["result"]
        self.assertIn("type must be boolean, but is string", result["errorMessage"])
        result = self.ws.call("createIndex", self.p(indexName="y", filename="../y", fields=[{"name": "qty"}]))["result"]
        self.assertEqual(result["errorCode"], -1)
        self.ok("alterIndex", self.p(indexName="bycode", unique=0))
        self.assertNotIn("UNIQUE", self.index_sql("bycode"))
        reply = self.ws.call("alterIndex", self.p(indexName="nosuch"), request_id=7)
        self.assertNotEqual(reply["result"]["errorCode"], 0)
        self.assertEqual((reply["id"], reply["result"]["method"]), (7, "alterIndex"))
        # a condition the engine refuses keeps the message clients have always had
        result = self.ws.call("createIndex", self.p(indexName="cond", conditionalExpression="qty >>",
                                                    fields=[{"name": "qty"}]))["result"]
        self.assertEqual((result["errorCode"], result["errorMessage"]),
                         (4218, "Can't set the index distinct key count flag"))
        # The engine cannot rename an index: refused, the index as it was, and
        # the other changes of the call not made either.
        result = self.ws.call("alterIndex", self.p(indexName="bycode", newIndexName="renamed", unique=1))["result"]
        self.assertEqual(result["errorCode"], 4202, result)
        self.assertIn("cannot be renamed", result["errorMessage"])
        self.assertEqual([row[2] for row in self.ok("listIndexes", self.p())["data"]], ["t_id_pk", "bycode", "both"])
        self.assertNotIn("UNIQUE", self.index_sql("bycode"))
        self.assertEqual(self.index_sql("renamed"), "")
        self.ok("alterIndex", self.p(indexName="bycode", newIndexName="bycode"))
        self.ok("deleteIndex", self.p(indexName="both"))
        self.assertEqual(self.index_sql("both"), "")
        self.ok("rebuildIndex", self.p(tableNames=["t"]))

    def test_partial_key_query_with_cursor(self):
        self.ok("createIndex", self.p(indexName="bylabel", fields=[{"name": "label"}]))
        self.ok("createIndex", self.p(indexName="pair", fields=[{"name": "label"}, {"name": "qty"}]))
        self.ok("insertRecords", self.p(insertFormat="arrays", fieldNames=["label", "qty"],
                                        sourceData=[["apple", 1], ["apricot", 2], ["banana", 3], ["apex", 4]]))
        result = self.ok("getRecordsByPartialKey", self.p(indexFilter={"indexName": "bylabel", "partialKey": "ap"}))
        self.assertEqual([row[2] for row in result["data"]], ["apex", "apple", "apricot"])
        result = self.ws.call("getRecordsByPartialKey", self.p(indexFilter={"indexName": "pair", "partialKey": "a"}))
        self.assertEqual(result["result"]["errorMessage"], "Used index may only have one field at the moment.")
        cursor = self.ok("getRecordsByPartialKey", self.p(returnCursor=True,
                                                          indexFilter={"indexName": "bylabel", "partialKey": "ap"}))
        pages = []
        while True:
            data = self.ok("getRecordsFromCursor", {"authToken": self.token, "cursorId": cursor["cursorId"],
                                                    "fetchNext": 1})["data"]
            if not data:
                break
            pages.append([row[2] for row in data])
        self.assertEqual(pages, [["apex", "apple"], ["apricot"]])
        self.ok("closeCursor", {"authToken": self.token, "cursorId": cursor["cursorId"]})

    def test_wrong_types_name_the_parameter_and_the_method(self):
        # Every refusal of a value's type names what was wrong and the call it was in.
        self.ok("createIndex", self.p(indexName="byqty", fields=[{"name": "qty"}]))
        cases = [("getRecordsByPartialKey", self.p(indexFilter={"indexName": "byqty", "partialKey": "1"}),
                  "indexFilter, partialKey for field qty: type must be number, but is string"),
                 ("deleteTables", self.p(tableNames=["t", 5]),
                  "tableNames holds a name that isn't a string (type must be string, but is number)."),
                 ("rebuildTables", self.p(tableNames=[True]),
                  "tableNames holds a name that isn't a string (type must be string, but is boolean)."),
                 ("createIndex", self.p(indexName="f", filename=5, fields=[{"name": "qty"}]),
                  "filename missing or isn't a string (type must be string, but is number)."),
                 ("alterIndex", self.p(indexName="byqty", newIndexName=["x"]),
                  "newIndexName missing or isn't a string (type must be string, but is array)."),
                 ("listDatabases", {"authToken": self.token, "maxRecords": 2 ** 32},
                  "maxRecords is outside the 32-bit range"),
                 # A list sent as another value is named so, never read as a list of itself.
                 ("insertRecords", self.p(insertFormat="arrays", fieldNames="qty", sourceData=[[1]]),
                  "fieldNames missing or isn't a list (type must be array, but is string)."),
                 ("getRecordsInKeyRange", self.p(indexFilter={"index": "byqty", "indexFieldFilters": "x"}),
                  "indexFieldFilters missing or isn't a list (type must be array, but is string)."),
                 ("getRecordsStartingAtKey", self.p(indexFilter={"index": "byqty", "operator": ">=",
                                                                 "indexFields": {"fieldName": "qty", "value": 1}}),
                  "indexFields missing or isn't a list (type must be array, but is object)."),
                 ("createTable", self.p(tableName="nolist", fields="x"),
                  "fields missing or isn't a list (type must be array, but is string)."),
                 ("alterIndex", self.p(indexName="byqty", fields={"name": "qty"}),
                  "fields missing or isn't a list (type must be array, but is object)."),
                 ("alterTable", self.p(newTableName=7),
                  "newTableName missing or isn't a string (type must be string, but is number)."),
                 ("alterTable", self.p(newDatabaseName=["x"]),
                  "newDatabaseName missing or isn't a string (type must be string, but is array).")]
        for method, params, message in cases:
            with self.subTest(method=method):
                result = self.ws.call(method, params)["result"]
                self.assertEqual((result["errorCode"], result["errorMessage"]), (-1, message), result)
                self.assertEqual(result.get("method"), method, result)
        self.assertIn("t", [row[1] for row in self.ok("listTables", self.p())["data"]])
        self.assertEqual([row[2] for row in self.ok("listIndexes", self.p())["data"]].count("f"), 0)
        self.assertNotIn("nolist", [row[1] for row in self.ok("listTables", self.p())["data"]])


ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
COUNTING = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT %d) "


class SqlTest(ServerCase):
    # Peak memory is read below: freed blocks must not stay resident in the
    # sanitizer's quarantine.
    ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = cls.server.login(cls.ws)
        base = {"authToken": cls.token, "databaseName": "sdb", "tableName": "s"}
        fields = [{"name": "name", "type": "CHAR", "length": 20}, {"name": "qty", "type": "INTEGER", "length": 4},
                  {"name": "price", "type": "NUMERIC", "length": 8}]
        assert cls.ws.call("createTable", dict(base, fields=fields))["result"]["errorCode"] == 0
        assert cls.ws.call("insertRecords", dict(base, insertFormat="arrays", fieldNames=["name", "qty", "price"],
                                                 sourceData=[["a", 1, -0.5], ["b", 6, 40000.25], ["c", 9, 1]]))[
            "result"]["errorCode"] == 0

    def sql(self, statement, params=None, database="sdb"):
        body = {"authToken": self.token, "databaseName": database, "sql": statement}
        if params is not None:
            body["sqlParams"] = params
        return self.ws.call("getRecordsUsingSQL", body)["result"]

    def test_rows_with_parameters(self):
        result = self.sql("SELECT name, qty, price FROM s WHERE qty > ? AND name <> ? ORDER BY qty", [5, "c"])
        self.assertEqual(result["errorCode"], 0, result)
        self.assertEqual(result["fieldNames"], ["name", "qty", "price"])
        self.assertEqual(result["dataFormat"], "arrays")
        self.assertEqual([row[:2] for row in result["data"]], [["b", 6]])
        self.assertTrue(result["data"][0][2].startswith("40000.25"), result)  # the whole value, not 16 bits
        negative = self.sql("SELECT price FROM s WHERE name = ?", ["a"])["data"][0][0]
        self.assertTrue(negative.startswith("-0.5"), negative)  # the sign between -1 and 0 stays
        self.assertEqual(self.sql("SELECT name FROM s WHERE qty > 100")["data"], [])

    def test_decimals_past_their_declared_scale_keep_every_digit(self):
        # SQL keeps what it is given in a NUMERIC(10,2): a read pads to the scale and never rounds a
        # digit away (12.345 is no 12.35, 1.005 no 1.00).
        self.server.sql("sdb", "CREATE TABLE past (n NUMERIC(10,2)); INSERT INTO past VALUES (12.345), (1.005), (-0.125),"
                               " (7), (2.5), (123456789.123456);")
        self.assertEqual(self.sql("SELECT n FROM past ORDER BY rowid")["data"],
                         [["12.345"], ["1.005"], ["-0.125"], ["7.00"], ["2.50"], ["123456789.123456"]])

    def test_numeric_and_money_keep_sign_and_size(self):
        # A decimal reads in its column's scale, in plain digits: the integer
        # part whole and signed, the fraction with the column's scale, money's
        # four places where it declares none, and a NUMERIC that declares none
        # (or scale 0) with the digits it has, never an exponent.
        self.server.sql("sdb", "CREATE TABLE money (m MONEY, n2 NUMERIC(10,2), n NUMERIC, n4 DECIMAL(12,4),"
                               " n0 NUMERIC(5,0));"
                               "INSERT INTO money VALUES (12.5, 12.5, 12.5, 12.5, 12345), (-0.5, -0.5, -0.5, -0.5, -99999),"
                               "(123456789012.5, 40000, 40000, 3, 0), (12.3456, 7, 7.125, NULL, NULL),"
                               "(0, 0, 0.0000000001, 0.0001, 1), (0, 0, 1e20, 0, 1), (0, 0, -1.5e-7, 0, 1);")
        result = self.sql("SELECT m, n2, n, n4, n0 FROM money ORDER BY rowid")
        self.assertEqual(result["fieldTypes"], ["MONEY", "NUMERIC", "NUMERIC", "NUMERIC", "NUMERIC"])
        self.assertEqual(result["data"], [["12.5000", "12.50", "12.5", "12.5000", "12345"],
                                          ["-0.5000", "-0.50", "-0.5", "-0.5000", "-99999"],
                                          ["123456789012.5000", "40000.00", "40000", "3.0000", "0"],
                                          ["12.3456", "7.00", "7.125", None, None],
                                          ["0.0000", "0.00", "0.0000000001", "0.0001", "1"],
                                          ["0.0000", "0.00", "100000000000000000000", "0.0000", "1"],
                                          ["0.0000", "0.00", "-0.00000015", "0.0000", "1"]])

    def test_a_refused_write_says_why(self):
        # The field made unsigned as the table browser makes it: the clients have no unsigned type name.
        self.ok("createTable", {"authToken": self.token, "databaseName": "sdb", "tableName": "un",
                                "fields": [{"name": "a", "type": "INTEGER", "length": 4}]})
        self.server.sql("sdb", "update rl_fields set type = 59 where tbl = 'un' and name = 'a';"
                               "update rl_schema set value = value + 1 where key = 'catalog_generation'")
        result = self.sql("insert into un(a) values(?)", [-1])
        self.assertEqual(result["errorCode"], -1, result)
        self.assertTrue(result["errorMessage"].startswith("zvsqlExecute error: "), result)
        self.assertIn("Value -1 is out of range for unsigned field [a]", result["errorMessage"])
        self.assertEqual(self.server.sql("sdb", "SELECT count(*) FROM un"), "0")

    def test_times_read_as_stored(self):
        # Every part at its width and the milliseconds kept.
        self.server.sql("sdb", "CREATE TABLE tm (ts TIMESTAMP, t TIME, d DATE);"
                               "INSERT INTO tm VALUES ('2024-01-02 03:04:05.123', '00:00:00.001', '2024-01-02'),"
                               "('1999-12-31 23:59:59', '13:14:15', '0999-10-11');")
        result = self.sql("SELECT ts, t, d FROM tm ORDER BY rowid")
        self.assertEqual(result["fieldTypes"], ["TIMESTAMP", "TIME", "DATE"], result)
        self.assertEqual(result["data"], [["2024-01-02T03:04:05.123Z", "00:00:00.001Z", "2024-01-02Z"],
                                          ["1999-12-31T23:59:59Z", "13:14:15Z", "0999-10-11Z"]])

    def test_times_read_are_taken_back(self):
        # What a read gives (a date as 2024-01-02Z), a write takes, storing the same.
        self.ok("createTable", {"authToken": self.token, "databaseName": "sdb", "tableName": "back",
                                "fields": [{"name": "k", "type": "INTEGER", "length": 4},
                                           {"name": "ts", "type": "TIMESTAMP", "length": 8},
                                           {"name": "t", "type": "TIME", "length": 4},
                                           {"name": "d", "type": "DATE", "length": 4}]})
        self.server.sql("sdb", "INSERT INTO back(k, ts, t, d) VALUES (1, '2024-01-02 03:04:05.123', '00:00:00.001',"
                               " '2024-01-02')")
        row = self.sql("SELECT ts, t, d FROM back")["data"][0]
        self.ok("insertRecords", {"authToken": self.token, "databaseName": "sdb", "tableName": "back",
                                  "insertFormat": "arrays", "fieldNames": ["k", "ts", "t", "d"],
                                  "sourceData": [[2] + row]})
        self.assertEqual(self.server.sql("sdb", "SELECT ts, t, d FROM back ORDER BY k").split("\n"),
                         ["2024-01-02 03:04:05.123|00:00:00.001|2024-01-02"] * 2)

    def test_writing_statements_are_committed(self):
        # What the method answers as done stays done after its connection ends.
        for statement, params in [("CREATE TABLE w (k INTEGER PRIMARY KEY, v TEXT)", None),
                                  ("INSERT INTO w VALUES (?, ?), (2, 'two')", [1, "one"]),
                                  ("UPDATE w SET v = ? WHERE k = 2", ["TWO"]),
                                  ("DELETE FROM w WHERE k = ?", [1]),
                                  ("INSERT INTO w VALUES (3, 'three') RETURNING k", None)]:
            with self.subTest(statement=statement):
                self.assertEqual(self.sql(statement, params)["errorCode"], 0)
        self.assertEqual(self.server.sql("sdb", "SELECT k, v FROM w ORDER BY k").split(), ["2|TWO", "3|three"])
        # A statement that fails leaves nothing behind.
        result = self.sql("INSERT INTO w VALUES (4, 'four'), (2, 'again')")
        self.assertEqual(result["errorCode"], -1, result)
        self.assertTrue(result["errorMessage"].startswith("zvsqlExecute error: ")
                        and len(result["errorMessage"]) > len("zvsqlExecute error: "), result)
        self.assertEqual(self.server.sql("sdb", "SELECT count(*) FROM w"), "2")

    def test_parameters_must_match_the_statement(self):
        # A statement given fewer values than it has parameters never ran
        # (nothing written), and one given more would drop some: both are
        # refused with a message, and nothing is written.
        self.assertEqual(self.sql("CREATE TABLE pm (a TEXT, b TEXT)")["errorCode"], 0)
        for statement, params in [("INSERT INTO pm VALUES (?, ?)", [1]), ("INSERT INTO pm VALUES (?, ?)", None),
                                  ("UPDATE pm SET a = ? WHERE b = ?", ["x"]),
                                  ("INSERT INTO pm VALUES (?, ?)", [2, 3, 4]), ("SELECT ?", [])]:
            with self.subTest(statement=statement, params=params):
                result = self.sql(statement, params)
                self.assertEqual(result["errorCode"], -1, result)
                self.assertIn("sqlParams", result["errorMessage"])
        self.assertEqual(self.server.sql("sdb", "SELECT count(*) FROM pm"), "0")
        for statement, params in [("INSERT INTO pm VALUES (?1, ?1)", [5]), ("INSERT INTO pm VALUES (:x, @y)", [6, 7])]:
            self.assertEqual(self.sql(statement, params)["errorCode"], 0, statement)
        self.assertEqual(self.server.sql("sdb", "SELECT a, b FROM pm ORDER BY a").split(), ["5|5", "6|7"])

    def test_a_null_parameter_is_sql_null(self):
        # A null stores no value, as on every entry point, whatever the field's type.
        self.assertEqual(self.sql("SELECT ? IS NULL, typeof(?)", [None, None])["data"], [[1, "null"]])
        self.assertEqual(self.sql("INSERT INTO s(name, qty, price) VALUES (?, ?, ?)", [None, None, None])["errorCode"], 0)
        self.assertEqual(self.server.sql("sdb", "SELECT count(*) FROM s WHERE name IS NULL AND qty IS NULL"
                                                " AND price IS NULL"), "1")
        self.assertEqual(self.sql("DELETE FROM s WHERE name IS ?", [None])["errorCode"], 0)
        self.assertEqual(self.server.sql("sdb", "SELECT count(*) FROM s WHERE name IS NULL"), "0")

    def test_parameters_bind_as_sent_and_must_be_a_list(self):
        # A value that is no text binds as the text it was sent as: digits, -0 and repeated names kept.
        self.assertEqual(self.sql("CREATE TABLE sent (v TEXT)")["errorCode"], 0)
        frame = ('{"jsonrpc": "2.0", "id": 7, "method": "getRecordsUsingSQL", "params": {"authToken": "%s", '
                 '"databaseName": "sdb", "sql": "INSERT INTO sent VALUES (?), (?), (?), (?), (?)", '
                 '"sqlParams": [1.50, -0, 123456789012345678901234567890, {"a": 1, "a": 2}, true]}}' % self.token)
        self.assertEqual(self.ws.raw(frame)["result"]["errorCode"], 0)
        self.assertEqual(self.server.sql("sdb", "SELECT v FROM sent ORDER BY rowid").split("\n"),
                         ["1.50", "-0", "123456789012345678901234567890", '{"a":1,"a":2}', "true"])
        # A request too large to read again as sent is refused, never bound re-written (1.50 as 1.5).
        frame = ('{"jsonrpc": "2.0", "id": 8, "method": "getRecordsUsingSQL", "params": {"authToken": "%s", '
                 '"databaseName": "sdb", "sql": "INSERT INTO sent VALUES (?)", "sqlParams": [1.50], "pad": [%s]}}'
                 % (self.token, ",".join(["0"] * 270000)))
        result = self.ws.raw(frame)["result"]
        self.assertEqual(result["errorCode"], -1, result)
        self.assertIn("cannot be read as it was sent", result["errorMessage"])
        # A single value or an object in place of the list is refused, and nothing is written.
        for params in [5, "x", {"k": None}]:
            with self.subTest(params=params):
                result = self.sql("INSERT INTO sent VALUES (?)", params)
                self.assertEqual(result["errorCode"], -1, result)
                self.assertIn("sqlParams must be a list", result["errorMessage"])
        self.assertEqual(self.server.sql("sdb", "SELECT count(*) FROM sent"), "5")

    def test_a_text_holding_a_nul_is_answered_whole(self):
        # SQL can make such a text; it is answered whole, never cut at the NUL.
        self.assertEqual(self.sql("SELECT 'a' || char(0) || 'b', 'c'")["data"], [["a\u0000b", "c"]])
        self.server.sql("sdb", "CREATE TABLE nul (t TEXT, v VARCHAR(10)); INSERT INTO nul VALUES"
                               " ('a' || char(0) || 'b', 'x' || char(0));")
        self.assertEqual(self.sql("SELECT t, v FROM nul")["data"], [["a\u0000b", "x\u0000"]])
        # A decimal column holding no number answers the text it is, whole; a huge number all its digits.
        self.server.sql("sdb", "CREATE TABLE dnum (d DECIMAL(10,2), m MONEY, n NUMERIC); INSERT INTO dnum VALUES"
                               " ('hello world', 'abcdefghijklmnopqrstuvwxyz0123456789', 'end' || char(0)),"
                               " (1e70, 1e70, 1e70);")
        rows = self.sql("SELECT d, m, n FROM dnum ORDER BY rowid")["data"]
        self.assertEqual(rows[0], ["hello world", "abcdefghijklmnopqrstuvwxyz0123456789", "end\u0000"])
        self.assertEqual([len(value.split(".")[0]) for value in rows[1]], [71, 71, 71], rows[1])

    def test_result_past_its_bound_refused_in_bounded_memory(self):
        pid = self.server.tree.proc.pid
        baseline = reset_peak(pid)
        # About 45 MB of rows, which used to be held whole, twice over and more.
        result = while_pinging(self.server, lambda: self.sql(COUNTING % 200000 +
                                                             "SELECT x, printf('%.200c', 'w') FROM c"))
        self.assertEqual(result["errorCode"], -1, result)
        self.assertIn("larger than 16777216 bytes", result["errorMessage"])
        self.assertNotIn("data", result)
        self.assertLess(peak_growth_mib(pid, baseline), 64)
        # Below the bound the rows come whole, each where it belongs.
        result = self.sql(COUNTING % 60000 + "SELECT x, 'r' || x FROM c")
        self.assertEqual(result["errorCode"], 0, result["errorMessage"])
        self.assertEqual(result["fieldNames"], ["x", "'r' || x"])
        self.assertEqual(result["data"], [[x, "r%d" % x] for x in range(1, 60001)])

    def test_statement_stopped_when_its_client_leaves(self):
        # Rows that never end, and a statement that never reaches its first row.
        for stopped, statement in enumerate([ENDLESS + "SELECT x FROM c WHERE x % 50000 = 0",
                                             ENDLESS + "SELECT count(*) FROM c"], 1):
            with self.subTest(statement=statement):
                ws = self.server.client()
                ws.send_text(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "getRecordsUsingSQL", "params": {
                    "authToken": self.token, "databaseName": "sdb", "sql": statement}}))
                ws.close()
                # Well inside the server's 30 seconds for a statement.
                self.assertTrue(wait_for(lambda: self.server.tree.log().count("its statement is stopped") == stopped,
                                         timeout=20))

    def test_engine_catalog_out_of_reach(self):
        # SQL runs as the logged-on user, never as the engine: its own tables
        # stay as they are, and no function hands out a memory address.
        catalog = self.server.sql("sdb", "SELECT count(*) FROM rl_tables; SELECT count(*) FROM rl_fields;")
        for statement in ["DROP TABLE rl_tables", "DELETE FROM rl_fields", "UPDATE rl_fields SET length = 1",
                          "SELECT fts3_tokenizer('simple')"]:
            with self.subTest(statement=statement):
                result = self.sql(statement)
                self.assertEqual(result["errorCode"], -1, result)
                self.assertNotIn("data", result)
        self.assertEqual(self.server.sql("sdb", "SELECT count(*) FROM rl_tables; SELECT count(*) FROM rl_fields;"),
                         catalog)
        self.assertEqual([row[1] for row in self.ok("listTables", {"authToken": self.token, "databaseName": "sdb",
                                                                   "partialTableName": "s"})["data"]], ["s"])

    def test_drops_and_renames_keep_the_engines_catalog_and_names(self):
        base = {"authToken": self.token, "databaseName": "sdb"}
        fields = [{"name": "k", "type": "INTEGER", "length": 4}]
        for name in ("gone", "moved"):
            self.ok("createTable", dict(base, tableName=name, fields=fields))
        self.assertEqual(self.sql("DROP TABLE gone")["errorCode"], 0)
        self.assertEqual(self.sql("ALTER TABLE moved RENAME TO moved2")["errorCode"], 0)
        names = "('gone', 'moved', 'moved2')"
        self.assertEqual(self.server.sql("sdb", "SELECT name FROM rl_tables WHERE name IN %s;"
                                                "SELECT DISTINCT tbl FROM rl_fields WHERE tbl IN %s" % (names, names)),
                         "moved2\nmoved2")
        # The engine makes the dropped table anew and writes the renamed one under its new name.
        self.ok("createTable", dict(base, tableName="gone", fields=fields))
        self.ok("insertRecords", dict(base, tableName="moved2", insertFormat="arrays", fieldNames=["k"],
                                      sourceData=[[7]]))
        self.assertEqual(self.server.sql("sdb", "SELECT k FROM moved2"), "7")
        # The engine's names stay its own, whatever renames or indexes them.
        for statement in ("ALTER TABLE moved2 RENAME TO rl_browser_props", "ALTER TABLE moved2 RENAME TO \"RL_Tables\"",
                          "ALTER TABLE moved2 RENAME TO 'rl_x'", "CREATE INDEX rl_browser_props ON moved2(k)"):
            with self.subTest(statement=statement):
                self.assertEqual(self.sql(statement)["errorCode"], -1)
        # (its index follows the table's name)
        self.assertEqual(self.server.sql("sdb", "SELECT name FROM sqlite_master WHERE name LIKE 'moved%' OR"
                                                " name IN ('rl_browser_props', 'rl_x') ORDER BY name").split(),
                         ["moved2", "moved2.moved_id_pk"])

    def test_failures(self):
        # Each failing step says why, in the SQL client's words.
        message = self.sql("SELEKT nothing")["errorMessage"]
        self.assertTrue(message.startswith("zvsqlPrepare error: ") and "SELEKT" in message, message)
        result = self.sql("SELECT 1", database="nosuchdb")
        self.assertEqual(result["errorCode"], -1, result)
        self.assertNotIn("data", result)
        result = self.ws.call("getRecordsUsingSQL", {"authToken": self.token, "databaseName": "sdb"})["result"]
        self.assertIn("type must be string, but is null", result["errorMessage"])


class SqlBudgetTest(ServerCase):
    """Large replies in flight share the process's memory budget (lowered
    here to 32 MiB): past it a reply is refused as busy, to be sent again."""
    BUDGET_MIB = 32
    ENV = dict(SqlTest.ENV, OSPREY_MEMORY_BUDGET=str(BUDGET_MIB << 20))

    def test_large_replies_at_once_stay_within_the_budget(self):
        clients = [self.server.client() for _ in range(6)]
        tokens = [self.server.login(ws) for ws in clients]
        created = clients[0].call("createTable", {"authToken": tokens[0], "databaseName": "sdb", "tableName": "b",
                                                  "fields": [{"name": "x", "type": "INTEGER", "length": 4}]})
        self.assertEqual(created["result"]["errorCode"], 0, created)
        # About 11 MB of rows each: alone each fits a reply, together they
        # would hold several times the budget.
        statement = COUNTING % 50000 + "SELECT x, printf('%.200c', 'w') FROM c"

        def ask(ws, token):
            return ws.call("getRecordsUsingSQL", {"authToken": token, "databaseName": "sdb",
                                                  "sql": statement})["result"]

        pid = self.server.tree.proc.pid
        baseline = reset_peak(pid)
        results = []

        def burst():
            threads = [threading.Thread(target=lambda ws=ws, t=t: results.append(ask(ws, t)))
                       for ws, t in zip(clients, tokens)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        while_pinging(self.server, burst)
        answered = [r for r in results if r["errorCode"] == 0]
        refused = [r for r in results if r["errorCode"] != 0]
        self.assertEqual(len(results), 6)
        self.assertTrue(answered and refused, [r["errorMessage"] for r in results])
        for result in answered:
            self.assertEqual(len(result["data"]), 50000)
        for result in refused:
            self.assertEqual((result["errorCode"], result["errorMessage"]),
                             (-1, "server busy: too many large replies in flight, send again"))
            self.assertNotIn("data", result)
        # The budget, with the copies written beside it.
        self.assertLess(peak_growth_mib(pid, baseline), 3 * self.BUDGET_MIB)
        # Sent again alone, a refused request is answered; a small one always is.
        self.assertEqual(len(ask(clients[0], tokens[0])["data"]), 50000)
        small = clients[1].call("getRecordsUsingSQL", {"authToken": tokens[1], "databaseName": "sdb",
                                                       "sql": "SELECT 1"})["result"]
        self.assertEqual(small["data"], [[1]], small)
        for ws in clients:
            ws.close()


class SqlDeadlineTest(ServerCase):
    ENV = {"WREN_SQL_TIMEOUT_SECONDS": "2",
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}

    def test_statement_ends_at_the_server_limit(self):
        token = self.server.login(self.ws)
        self.ok("createDatabase", {"authToken": token, "databaseName": "ddb", "path": ""})
        for statement in [ENDLESS + "SELECT count(*) FROM c",  # no first row ever
                          ENDLESS + "SELECT x FROM c WHERE x % 50000 = 0"]:  # rows that never end
            with self.subTest(statement=statement):
                with ResidentGrowth(self.server.tree.proc.pid) as growth:
                    result = while_pinging(self.server, lambda: self.ws.call("getRecordsUsingSQL", {
                        "authToken": token, "databaseName": "ddb", "sql": statement})["result"])
                self.assertEqual(result["errorCode"], -1, result)
                self.assertEqual(result["errorMessage"], "The statement ran past the server's limit of 2 seconds.")
                self.assertNotIn("data", result)
                # Its time is bounded, and so is what it holds meanwhile.
                growth.check(self, peak_mib=24, after_mib=16)


class SharedTokenTest(ServerCase):
    # Long enough that the shared token, used without pause by four
    # connections, never ages past it even on a loaded machine.
    ENV = {"WREN_TOKEN_IDLE_SECONDS": "6"}

    def test_connections_share_a_token_while_others_log_in(self):
        token = self.server.login(self.ws)
        self.ok("createDatabase", {"authToken": token, "databaseName": "shared", "path": ""})
        self.ok("createTable", {"authToken": token, "databaseName": "shared", "tableName": "t",
                                "fields": [{"name": "v", "type": "CHAR", "length": 8}]})
        failures = []
        stop = threading.Event()
        inserted = []

        def use(method, params, rounds):
            ws = self.server.client()
            try:
                done = 0
                while done < rounds or not stop.is_set():
                    done += 1
                    reply = ws.call(method, params)
                    # Log-ins beside a flood of wrong ones from the same address may be "too many attempts".
                    if reply["result"]["errorCode"] not in ((0, 450, 429) if method == "login" else (0,)):
                        failures.append(reply)
                    if method == "insertRecords":
                        inserted.append(1)
            finally:
                ws.close()

        cursor = self.ok("getRecordsStartingAtKey", {"authToken": token, "databaseName": "shared", "tableName": "t",
                                                     "returnCursor": True, "indexFilter": {
                                                         "index": "t_id_pk", "operator": ">=",
                                                         "indexFields": [{"fieldName": "id", "value": 0}]}})["cursorId"]
        threads = [threading.Thread(target=use, args=("listTables", {"authToken": token, "databaseName": "shared"}, 40)),
                   threading.Thread(target=use, args=("insertRecords", {
                       "authToken": token, "databaseName": "shared", "tableName": "t", "insertFormat": "arrays",
                       "fieldNames": ["v"], "sourceData": [["x"]]}, 40)),
                   threading.Thread(target=use, args=("getRecordsFromCursor", {"authToken": token, "cursorId": cursor,
                                                                               "fetchNext": 1}, 40)),
                   threading.Thread(target=use, args=("listDatabases", {"authToken": token}, 40)),
                   threading.Thread(target=use, args=("login", ADMIN, 20)),
                   threading.Thread(target=use, args=("login", {"username": "ADMIN", "password": "bad"}, 20))]
        idle = self.server.client()
        idle_token = self.server.login(idle)
        idle_cursor = self.ok("getRecordsStartingAtKey", {
            "authToken": idle_token, "databaseName": "shared", "tableName": "t", "returnCursor": True,
            "indexFilter": {"index": "t_id_pk", "operator": ">=", "indexFields": [{"fieldName": "id", "value": 0}]}},
            ws=idle)["cursorId"]
        threads.append(threading.Thread(target=use, args=("login", ADMIN, 20)))
        for thread in threads:
            thread.start()
        time.sleep(8)  # the idle log-in outlives its limit while the others keep theirs in use
        stop.set()
        for thread in threads:
            thread.join(120)
        # A log-in purges it, with its cursor (at the next attempt checked once the wrong ones have stopped).
        self.assertTrue(wait_for(lambda: idle.call("login", ADMIN)["result"]["errorCode"] == 0, 20))
        self.assertEqual(failures, [])
        self.assertEqual(idle.call("listDatabases", {"authToken": idle_token})["result"]["errorMessage"],
                         "authToken invalid.")
        token = self.server.login(idle)
        self.assertEqual(idle.call("getRecordsFromCursor", {"authToken": token, "cursorId": idle_cursor})["result"][
            "errorMessage"], "cursorId invalid")
        idle.close()
        self.assertEqual(self.server.sql("shared", "SELECT count(*) FROM t"), str(len(inserted)))
        self.ok("closeCursor", {"authToken": token, "cursorId": cursor})


class BoundsTest(ServerCase):
    """Log-ins and cursors a client can pile up are bounded: past the bound a
    call is refused with a message, and what others hold goes on working."""
    ENV = {"WREN_MAX_LOGINS": "3", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}

    def test_log_ins_and_cursors_past_their_bounds_are_refused(self):
        with ResidentGrowth(self.server.tree.proc.pid) as growth:
            # With the class's own log-in (its connection must log in), three are held.
            tokens = [self.server.login(self.ws) for _ in range(2)]
            refused = self.ws.call("login", ADMIN)["result"]
            self.assertEqual(refused["errorCode"], -1, refused)
            self.assertIn("Too many log-ins", refused["errorMessage"])
            token = tokens[0]
            self.ok("createDatabase", {"authToken": token, "databaseName": "bounds", "path": ""})
            self.ok("createTable", {"authToken": token, "databaseName": "bounds", "tableName": "t",
                                    "fields": [{"name": "v", "type": "CHAR", "length": 8}]})
            query = {"authToken": token, "databaseName": "bounds", "tableName": "t", "returnCursor": True,
                     "indexFilter": {"index": "t_id_pk", "operator": ">=",
                                     "indexFields": [{"fieldName": "id", "value": 0}]}}
            cursors = [self.ok("getRecordsStartingAtKey", query)["cursorId"] for _ in range(256)]
            refused = self.ws.call("getRecordsStartingAtKey", query)["result"]
            self.assertEqual(refused["errorCode"], -1, refused)
            self.assertIn("Too many open cursors", refused["errorMessage"])
            # Another log-in's cursors are its own; a closed cursor makes room.
            query["authToken"] = tokens[1]
            self.ok("getRecordsStartingAtKey", query)
            self.ok("closeCursor", {"authToken": token, "cursorId": cursors[0]})
            query["authToken"] = token
            self.ok("getRecordsStartingAtKey", query)
        # 256 cursors stay open: what they hold is bounded with them.
        growth.check(self, peak_mib=32, after_mib=24)


class LoginShareTest(ServerCase):
    """No connection and no user can take the whole table of log-ins: at
    their bound a new log-in replaces their own oldest one not in use."""

    def valid(self, token, ws=None):
        return (ws or self.ws).call("listDatabases", {"authToken": token})["result"]["errorCode"] == 0

    def test_1_one_connection_keeps_its_16_newest(self):
        tokens = [self.server.login(self.ws) for _ in range(20)]
        self.assertEqual([self.valid(t) for t in tokens], [False] * 4 + [True] * 16)

    def test_2_one_user_keeps_its_64_newest_but_never_one_in_use(self):
        # The user's oldest log-in runs a statement on its own connection all along.
        busy = self.server.client()
        busy_token = self.server.login(busy)
        self.ok("createDatabase", {"authToken": busy_token, "databaseName": "share", "path": ""}, ws=busy)
        busy.send_text(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "getRecordsUsingSQL", "params": {
            "authToken": busy_token, "databaseName": "share", "sql": ENDLESS + "SELECT x FROM c WHERE x % 50000 = 0"}}))
        self.assertTrue(wait_for(lambda: "detected getRecordsUsingSQL method" in self.server.tree.log()))
        clients, tokens = [], []
        try:
            for _ in range(5):  # each logs in as soon as it is there, or it would be closed meanwhile
                clients.append(self.server.client())
                tokens += [self.server.login(clients[-1]) for _ in range(14)]
            # 70 more of one user: with the busy one 64 are kept, the oldest
            # idle ones went; the busy one stayed.
            self.assertEqual([self.valid(t) for t in tokens], [False] * 7 + [True] * 63)
            busy.close()  # its statement ends with its connection
            self.assertTrue(self.valid(busy_token))
        finally:
            for ws in clients:
                ws.close()


    def test_3_a_log_in_keeping_a_cursor_is_not_replaced(self):
        ws = self.server.client()
        try:
            keeper = self.server.login(ws)
            base = {"authToken": keeper, "databaseName": "share", "tableName": "kept"}
            self.ok("createTable", dict(base, fields=[{"name": "v", "type": "CHAR", "length": 4}]), ws=ws)
            cursor = self.ok("getRecordsStartingAtKey", dict(base, returnCursor=True, indexFilter={
                "index": "kept_id_pk", "operator": ">=", "indexFields": [{"fieldName": "id", "value": 0}]}),
                ws=ws)["cursorId"]
            tokens = [self.server.login(ws) for _ in range(16)]
            self.assertEqual([self.valid(t) for t in [keeper] + tokens], [True, False] + [True] * 15)
            self.ok("closeCursor", {"authToken": keeper, "cursorId": cursor})
        finally:
            ws.close()


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def while_pinging(server, work):
    """Runs work() while another client keeps pinging; work's result, after
    checking that every ping was answered."""
    pings, done, answered = [], threading.Event(), threading.Event()

    def ping():
        ws = server.client()
        try:
            server.login(ws)  # a connection that never logs in is closed after a while
            while not done.is_set():
                pings.append(ws.call("ping", {})["result"]["data"])
                answered.set()
        finally:
            answered.set()
            ws.close()

    pinger = threading.Thread(target=ping)
    pinger.start()
    # The work starts once the pinger is answered, so that it runs beside it
    # however long the pinger's log-in takes on a loaded machine.
    answered.wait(60)
    try:
        return work()
    finally:
        done.set()
        pinger.join(60)
        assert pings and all(p == "pong" for p in pings), pings[:3]


def reset_peak(pid):
    """The process's resident memory now, in KiB; its peak starts again from here."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    return memory_kib(pid, "VmRSS")


def peak_growth_mib(pid, baseline):
    return (memory_kib(pid, "VmHWM") - baseline) // 1024


class MemoryTest(ServerCase):
    """Large frames cost the server a bounded amount of memory: before a
    log-in only small requests are parsed, after it a document has bounds of
    its own, and the memory comes back when the request ends. Peak memory is
    read from /proc after resetting it; the sanitizer's quarantine, which
    would keep every freed block resident, is off for this server."""
    ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
    FRAME = ('{"jsonrpc": "2.0", "id": 1, "method": "login", "params": {"username": "ADMIN", "password": "TRUVE", '
             '"pad": [%s]}}' % ",".join(["0"] * 1750000))  # 3.5 MB, 1.75 million values

    def flood(self, logged_in):
        """Three clients send FRAME at once while another keeps pinging; the
        replies of the three, the growth of the peak in MiB and the memory
        before."""
        pid = self.server.tree.proc.pid
        baseline = reset_peak(pid)
        replies = []

        def big():
            ws = self.server.client()
            try:
                if logged_in:
                    self.server.login(ws)
                    replies.append(ws.raw(self.FRAME)["result"])
                else:
                    # Refused from its header: nothing past it is read.
                    frame = self.FRAME.encode()
                    ws.sock.sendall(bytes([0x81, 0x80 | 127]) + struct.pack("!Q", len(frame)) + b"\0\0\0\0")
                    replies.append(ws.close_code())
            finally:
                ws.close()

        def send_all():
            senders = [threading.Thread(target=big) for _ in range(3)]
            for thread in senders:
                thread.start()
            for thread in senders:
                thread.join(120)

        while_pinging(self.server, send_all)
        return replies, peak_growth_mib(pid, baseline), baseline

    def test_1_large_frame_before_log_in_refused_unparsed(self):
        replies, growth, _ = self.flood(logged_in=False)
        self.assertEqual(replies, [1009] * 3)  # past the plug-in's bound before a log-in: refused unread
        self.assertLess(growth, 48)  # never the frames, never their parse (over 150 MiB unbounded)
        # Below that bound but past the application's own, a frame is read, not parsed.
        ws = self.server.client()
        try:
            result = ws.raw('{"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": "%s"}}' % ("x" * 500000))
            self.assertEqual(result["result"]["errorCode"], -1, result)
            self.assertIn("needs a log-in first", result["result"]["errorMessage"])
        finally:
            ws.close()

    def test_2_large_document_after_log_in_bounded_and_given_back(self):
        replies, growth, baseline = self.flood(logged_in=True)
        self.assertEqual(len(replies), 3)
        for result in replies:
            self.assertEqual(result["errorCode"], -1, result)
            self.assertIn("more than 1000000 values", result["errorMessage"])
        self.assertLess(growth, 200)
        rss = wait_for(lambda: memory_kib(self.server.tree.proc.pid, "VmRSS") < baseline + 32 * 1024, timeout=30)
        self.assertTrue(rss, "memory not given back")

    def test_3_large_request_with_a_token_from_another_connection(self):
        ws = self.server.client()
        token = self.server.login(ws)
        self.ok("createTable", {"authToken": token, "databaseName": "mem", "tableName": "t",
                                "fields": [{"name": "v", "type": "CHAR", "length": 40}]}, ws=ws)
        ws.close()
        fresh = self.server.client()  # never logged in itself
        try:
            rows = [["row %d" % i] for i in range(20000)]  # about 250 KB
            self.ok("insertRecords", {"authToken": token, "databaseName": "mem", "tableName": "t",
                                      "insertFormat": "arrays", "fieldNames": ["v"], "sourceData": rows}, ws=fresh)
        finally:
            fresh.close()
        self.assertEqual(self.server.sql("mem", "SELECT count(*) FROM t"), "20000")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
