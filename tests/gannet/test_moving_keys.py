"""One answer of many records is one view of the table: while other clients
move records along the index being read (REST PATCHes changing the key), the
REST query, the JSON-RPC key query and the table browser's page each answer
every record once, as it stood at one moment, through one running heron."""
import base64
import http.client
import json
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../common"))
sys.path.insert(0, os.path.join(HERE, "../wren"))
from peers import ADMIN_AUTH, RunningHeron, run_with_server  # noqa: E402
from test_wren import WsClient  # noqa: E402

SERVER = None
ROWS = 300


class Server(RunningHeron):
    def __init__(self):
        super().__init__("movingkeys-", ["quarn;gannet", "avocet;avocet"], ["wren;wren"], auth=ADMIN_AUTH,
                         app_files={"config/avocet.cfg": "CONN_POOL_SIZE 2\nINACTIVE_TIMEOUT 300\n"})


def rest(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
    headers = {"Authorization": "Basic " + base64.b64encode(b"ADMIN:TRUVE").decode()}
    try:
        conn.request(method, "/quarn/api/v1/" + path, body=None if body is None else json.dumps(body), headers=headers)
        reply = conn.getresponse()
        status, payload = reply.status, reply.read()
    finally:
        conn.close()
    assert status == 200, payload
    return json.loads(payload) if payload else None


class MovingKeyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rest("POST", "database/movdb")
        rest("POST", "table/movdb/t", {"fields": [{"name": "tag", "type": "INTEGER"},
                                                  {"name": "qty", "type": "INTEGER"}]})
        rest("POST", "index/movdb/t/byqty", {"fields": [{"name": "qty"}]})
        cls.ids = rest("POST", "record/movdb/t", [{"tag": i, "qty": i} for i in range(ROWS)])["_ids"]
        cls.ws = WsClient(SERVER.port)
        cls.token = cls.ws.call("login", {"username": "ADMIN", "password": "TRUVE"})["result"]["authToken"]
        admin = {"userName": base64.b64encode(b"ADMIN").decode(), "userPassword": base64.b64encode(b"TRUVE").decode()}
        cls.browser = SERVER.command("avocet", "zvIsamExConnect", {"serverInfo": admin})["result"]["token"]

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()

    def rest_tags(self):
        reply = rest("POST", "query/movdb/t/byqty?top=1000", {"find": {"qty": {"operator": ">=", "value": 0}}})
        return [r["tag"] for r in reply["_records"]]

    def wren_tags(self):
        result = self.ws.call("getRecordsStartingAtKey", {
            "authToken": self.token, "databaseName": "movdb", "tableName": "t", "maxRecords": 1000,
            "indexFilter": {"index": "byqty", "operator": ">=", "indexFields": [{"fieldName": "qty", "value": 0}]}})
        result = result["result"]
        self.assertEqual(result["errorCode"], 0, result)
        at = result["fieldNames"].index("tag")
        return [row[at] for row in result["data"]]

    def browser_tags(self):
        reply = SERVER.command("avocet", "zvIsamExGetTableRecords",
                               {"database": "movdb", "name": "t", "start": 0, "limit": 1000, "index": 0},
                               self.browser)
        self.assertTrue(reply.get("success"), reply)
        return [int(r["tag"]) for r in reply["rows"]]

    def test_each_answer_holds_every_record_once_while_keys_move(self):
        stop = threading.Event()
        moved = [0]

        def mover(offset):
            k = offset
            while not stop.is_set():
                k += 2
                rest("PATCH", "record/movdb/t/%d" % self.ids[(k * 7) % ROWS], {"qty": 1000 + k})
                moved[0] += 1

        movers = [threading.Thread(target=mover, args=(n,)) for n in range(2)]
        for t in movers:
            t.start()
        answers = {"rest": 0, "wren": 0, "browser": 0}
        try:
            deadline = time.time() + 3
            while time.time() < deadline or min(answers.values()) < 3:
                for name, read in (("rest", self.rest_tags), ("wren", self.wren_tags),
                                   ("browser", self.browser_tags)):
                    tags = read()
                    # Every key is at least 0, before and after a move: each record once.
                    self.assertEqual(sorted(tags), list(range(ROWS)), name)
                    answers[name] += 1
        finally:
            stop.set()
            for t in movers:
                t.join()
        self.assertGreater(moved[0], 0)


def main():
    run_with_server(Server(), sys.modules[__name__])


if __name__ == "__main__":
    main()
