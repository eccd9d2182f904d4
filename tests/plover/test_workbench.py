"""The SQL workbench plover through a running heron: remoting requests and
batches POSTed as the browser console sends them, sessions and their pools,
transactions, and the writes read back with the sqlite3 shell."""
import hashlib
import http.client
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../common"))
from peers import (ResidentGrowth, RunningHeron, add_engine_user, b64, free_port, resident_kib, sanitizer_report, wait_for,  # noqa: E402
                   wait_port)


class Server(RunningHeron):
    """heron serving gannet (to make databases) and plover under "plover"."""

    def __init__(self, pool=2, timeout=300, env=None, monitor=False):
        # With monitor, the server monitor finch under "monitor" too (to end a logon).
        apps = ["quarn;gannet", "plover;plover"] + (["monitor;finch"] if monitor else [])
        super().__init__("plover-", apps, config={"verbose_level": -1},
                         app_files={"config/plover.cfg":
                                    "; the workbench\nconn_pool_size %d\nINACTIVE_TIMEOUT %d\n" % (pool, timeout)},
                         env=env)

    stop = RunningHeron.finish

    def http(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        payload = reply.read()
        conn.close()
        return reply.status, payload

    def create_db(self, name):
        auth = "Basic " + b64("ADMIN:TRUVE")
        status, payload = self.http("POST", "/quarn/api/v1/database/" + name, headers={"Authorization": auth})
        assert status == 200, payload

    def post(self, body):
        status, payload = self.http("POST", "/plover", json.dumps(body), {"Content-Type": "application/json"})
        assert status == 200, (status, payload)
        return json.loads(payload) if payload else None  # the host sends an empty reply as no body

    def call(self, method, params, tid=1):
        return self.post({"action": "quarnSQL", "method": method, "data": [params], "tid": tid})

    def connect(self, db, user="ADMIN", password="TRUVE", **extra):
        yx = {"currentServer": {"database": db}, "userName": b64(user), "userPassword": b64(password),
              "autoCommit": False, "isolationLevel": True}
        yx.update(extra)
        return self.call("connect", {"yxInfo": yx})

    def session(self, token, method, **yx):
        return self.call(method, {"token": token, "yxInfo": yx})


class ServerCase(unittest.TestCase):
    POOL, TIMEOUT = 2, 300
    ENV = None
    MONITOR = False

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.POOL, cls.TIMEOUT, cls.ENV, cls.MONITOR)
        cls.server.create_db("work")

    @classmethod
    def tearDownClass(cls):
        log = cls.server.stop()
        if sanitizer_report(log):
            raise AssertionError("sanitizer report:\n" + log)

    def token(self, **extra):
        reply = self.server.connect("work", **extra)
        self.assertEqual(reply["type"], "rpc", reply)
        return reply["result"]["token"]


class RemotingTest(ServerCase):
    def test_descriptor_lists_the_methods(self):
        status, payload = self.server.http("GET", "/plover/zvGetApi?_dc=1")
        self.assertEqual(status, 200)
        text = payload.decode()
        api = json.loads(text[text.index("{"):text.rindex("}") + 1])
        self.assertEqual(api["url"], "ploverRouter")
        self.assertEqual(api["type"], "remoting")
        names = [m["name"] for m in api["actions"]["quarnSQL"]]
        self.assertEqual(len(names), 18)
        self.assertEqual(names[:3], ["connect", "disconnect", "setTransaction"])

    def test_envelope_and_dispatcher_refusals(self):
        s = self.server
        info = s.post({"action": "quarnSQL", "method": "GETINFO", "data": [], "tid": 7})
        self.assertEqual((info["type"], info["method"], info["tid"]), ("rpc", "GETINFO", 7))
        self.assertIn("proxy_enabled", info["result"])
        cases = [
            ({"method": "connect", "data": [{}], "tid": 2}, "ploverRouter -> Missing Action"),
            ({"action": "quarnSQL", "data": [{}], "tid": 2}, "ploverRouter -> Missing Method"),
            ({"action": "quarnSQL", "method": "connect", "tid": 2}, "ploverRouter -> Missing Data"),
            ({"action": "quarnSQL", "method": "connect", "data": {}, "tid": 2}, "ploverRouter -> Invalid Data Array"),
            ({"action": "quarnSQL", "method": "connect", "data": [], "tid": 2}, "ploverRouter -> Missing yxInfo"),
            ({"action": "quarnSQL", "method": "execQuery", "data": [{}], "tid": 2}, "ploverRouter -> Missing yxInfo"),
            ({"action": "quarnSQL", "method": "execQuery", "data": [{"yxInfo": {}}], "tid": 2},
             "ploverRouter -> Missing Token"),
            ({"action": "quarnSQL", "method": "execQuery", "data": [{"yxInfo": {}, "token": "AB"}], "tid": 2},
             "plover - Cannot locate a connection: expired "),
            ({"action": "quarnSQL", "method": "connect", "data": [{"yxInfo": {}}], "tid": 2},
             "ploverRouter -> Missing currentServer"),
            ({"action": "quarnSQL", "method": "connect", "data": [{"yxInfo": {"currentServer": {}}}], "tid": 2},
             "ploverRouter -> Invalid currentServer"),
            ({"action": "quarnSQL", "method": "connect",
              "data": [{"yxInfo": {"currentServer": {"database": "work"}}}], "tid": 2},
             "ploverRouter -> Missing credentials"),
            ({"action": "quarnSQL", "method": "connect",
              "data": [{"yxInfo": {"currentServer": {"database": "work"}, "userName": b64("ADMIN"),
                                   "userPassword": b64("TRUVE")}}], "tid": 2},
             "ploverRouter -> Missing \"autoCommit\" or \"isolationLevel\" parameters"),
        ]
        for request, message in cases:
            with self.subTest(message=message):
                reply = s.post(request)
                self.assertEqual((reply["type"], reply["message"], reply["where"], reply["tid"]),
                                 ("exception", message, "ploverrouter", 2), reply)

    def test_connect_takes_booleans_for_its_flags(self):
        for flags in ({"autoCommit": "no"}, {"autoCommit": "false"}, {"isolationLevel": "true"},
                      {"autoCommit": [True]}):
            with self.subTest(flags=flags):
                reply = self.server.connect("work", **flags)
                self.assertEqual((reply["type"], reply.get("message")),
                                 ("exception", "ploverRouter -> Invalid \"autoCommit\" or \"isolationLevel\" parameters"),
                                 reply)
        # Read as the boolean getter reads them: 0 and 1 as false and true.
        self.server.session(self.token(autoCommit=True), "execStatement", query="create table flagged(a integer)")
        tok = self.token(autoCommit=0, isolationLevel=1)
        self.assertEqual(self.server.session(tok, "execStatement", query="insert into flagged values(1)")["type"], "rpc")
        self.assertEqual(self.server.sql("work", "select count(*) from flagged"), "0")
        self.server.session(tok, "disconnect")

    def test_batch_stops_at_the_dispatchers_refusal(self):
        token = self.token()
        ok = {"action": "quarnSQL", "method": "refreshConnection", "data": [{"token": token, "yxInfo": {}}], "tid": 1}
        replies = self.server.post([ok, {"action": "quarnSQL", "data": [], "tid": 2}, dict(ok, tid=3)])
        self.assertEqual([r["tid"] for r in replies], [1, 2])
        self.assertEqual(replies[1]["type"], "exception")
        self.assertIn(self.server.post([]), ([], None))

    def test_method_names_and_unknown_methods(self):
        token = self.token()
        reply = self.server.session(token, "Disconnect")
        self.assertEqual(reply["message"], "ploverRouter -> Function not found : Disconnect")
        self.assertNotIn("error", reply)
        # The session goes on: the refused call gave its connection back.
        self.assertEqual(self.server.session(token, "refreshConnection")["type"], "rpc")

    def test_file_actions(self):
        reply = self.server.post({"action": "vixServers", "op": "read"})
        self.assertNotIn("type", reply)
        self.assertIn(self.server.post({"action": "vixServers", "op": "READ"}), ({}, None))
        missing = self.server.post({"action": "vixServers"})
        self.assertIn("zvGetSetServers - Invalid parameter - Missing op in the request", json.dumps(missing))
        self.assertNotIn("type", self.server.post({"action": "getErrors"}))


class SessionTest(ServerCase):
    POOL, TIMEOUT = 1, 3

    def test_every_connect_gets_a_random_token_of_its_own(self):
        tokens = {self.token() for _ in range(3)} | {self.token(createNewSession=True)}
        self.assertEqual(len(tokens), 4)
        for token in tokens:
            self.assertRegex(token, "^[0-9A-F]{128}$")
            self.server.session(token, "disconnect")

    def test_refused_logon_reports_the_clients_code(self):
        reply = self.server.connect("work", password="wrong")
        self.assertEqual(reply["type"], "exception", reply)
        self.assertTrue(reply["message"].startswith("plover - Connection  :  Error:  "), reply)
        self.assertIn("error", reply)
        self.assertRegex(reply["message"], r"^plover - Connection  :  Error:  450 -> \S", reply)
        missing = self.server.connect("no_such_db")
        self.assertEqual(missing["type"], "exception", missing)
        # The client's code comes with what it means; a database not there is no refused logon.
        self.assertRegex(missing["message"], r"^plover - Connection  :  Error:  101 -> .*no_such_db", missing)
        self.assertTrue(wait_for(lambda: "plover: connect of user [ADMIN] from 127.0.0.1 failed - 101 " in
                                 self.server.tree.log(), 10), self.server.tree.log())
        self.assertNotIn("plover: logon of user [ADMIN] from 127.0.0.1 refused - 101", self.server.tree.log())

    def test_failed_logons_are_logged_and_nul_bytes_refused(self):
        for _ in range(4):
            self.assertEqual(self.server.connect("work", user="GUESS", password="wrong")["type"], "exception")
        self.assertTrue(wait_for(lambda: "plover: logon of user [GUESS] from 127.0.0.1 refused - " in
                                 self.server.tree.log(), 10), self.server.tree.log())
        # Cut at the NUL, each of these would log on as ADMIN/TRUVE.
        yx = {"currentServer": {"database": "work"}, "autoCommit": False, "isolationLevel": True}
        for user, password in ((b64("ADMIN\0junk"), b64("TRUVE")), (b64("ADMIN"), b64("TRUVE\0")),
                               (b64("ADMIN") + "\u0000junk", b64("TRUVE"))):
            with self.subTest(user=user, password=password):
                body = json.dumps({"action": "quarnSQL", "method": "connect", "tid": 1,
                                   "data": [{"yxInfo": dict(yx, userName=user, userPassword=password)}]})
                status, payload = self.server.http("POST", "/plover", body, {"Content-Type": "application/json"})
                # Refused as a request (a NUL byte in the text) or by connect: never a session.
                self.assertIn(status, (200, 400))
                self.assertNotIn(b'"result"', payload)
        # The right password gets in at the next attempt checked ("too many attempts" before it).
        self.assertTrue(wait_for(lambda: self.server.connect("work")["type"] == "rpc", 10))

    def test_transactions(self):
        token = self.token()
        for action in ("COMMIT", "rollback", "autoon", "AUTOOFF"):
            with self.subTest(action=action):
                self.assertEqual(self.server.session(token, "setTransaction", action=action)["type"], "rpc")
        self.assertEqual(self.server.session(token, "setTransaction", action="begin")["message"],
                         "ploverRouter -> setTransaction -> Unknown Action")
        self.assertEqual(self.server.session(token, "setTransaction")["message"],
                         "ploverRouter -> setTransaction -> Missing Action")

    def test_status_does_not_refresh_and_idle_sessions_expire(self):
        token = self.token(createNewSession=True)
        first = self.server.session(token, "getConnectionStatus")["result"]
        time.sleep(1.2)
        second = self.server.session(token, "getConnectionStatus")["result"]
        self.assertEqual(first["timeout"], 3)
        self.assertLess(second["timeleft"], first["timeleft"])
        # Polled with the status, which keeps nothing alive.
        expired = lambda: self.server.session(token, "getConnectionStatus").get("message") == \
            "plover - Cannot locate a connection: expired "
        self.assertTrue(wait_for(expired, 20))

    def test_disconnect_ends_the_session_at_once(self):
        token = self.token(createNewSession=True)
        self.server.session(token, "execStatement", query="create table if not exists ended(a integer)")
        self.server.session(token, "execStatement", query="commit")
        self.server.session(token, "execStatement", query="insert into ended values(1)")
        self.assertNotIn("result", self.server.session(token, "disconnect"))
        self.assertNotIn("result", self.server.session("F" * 128, "disconnect"))
        # The very next call of the session finds nothing, and its open work is gone.
        for method in ("getConnectionStatus", "refreshConnection", "getConnectionStatus"):
            self.assertEqual(self.server.session(token, method).get("message"),
                             "plover - Cannot locate a connection: expired ")
        self.assertEqual(self.server.sql("work", "insert into ended values(2); select count(*) from ended"), "1")

    def test_disconnect_interrupts_a_running_statement(self):
        token = self.token(createNewSession=True, currentServer={"database": "work", "queryTimeout": 0})
        replies = []
        endless = "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from n"
        worker = threading.Thread(target=lambda: replies.append(
            self.server.session(token, "execStatement", query=endless)))
        worker.start()
        # Once the statement holds the session's only connection, disconnect.
        busy = lambda: self.server.session(token, "refreshConnection").get("type") == "exception"
        self.assertTrue(wait_for(busy, 20))
        self.server.session(token, "disconnect")
        worker.join(60)
        self.assertEqual(len(replies), 1)
        self.assertEqual((replies[0]["type"], replies[0].get("error")), ("exception", 9115), replies[0])

    def test_a_statement_stops_when_its_client_goes(self):
        token = self.token(createNewSession=True, currentServer={"database": "work", "queryTimeout": 0})
        other = self.token(createNewSession=True)
        endless = "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from n"
        body = json.dumps({"action": "quarnSQL", "method": "execStatement", "tid": 1,
                           "data": [{"token": token, "yxInfo": {"query": endless}}]})
        curl = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/json",
                                 "--data-binary", body, "http://127.0.0.1:%d/plover" % self.server.port])
        busy = lambda: self.server.session(token, "refreshConnection").get("type") == "exception"
        try:
            self.assertTrue(wait_for(busy, 20))
            self.assertEqual(self.server.session(other, "execQuery", query="select 'yes' as one")["result"],
                             [{"one": "yes"}])
        finally:
            curl.kill()
            curl.wait()
        # The server's own limit is minutes away: the statement stops with its
        # client, and the session's one connection serves again.
        self.assertTrue(wait_for(lambda: not busy(), 20))
        self.assertIn("the client of the call execStatement has gone", self.server.tree.log())

    def test_one_connection_serves_one_call_at_a_time(self):
        token = self.token(createNewSession=True)
        # With a pool of 1, a second connect waits for the busy connection and
        # then reports the pool exhausted; hold it with concurrent status calls.
        results = []
        def poll():
            for _ in range(50):
                results.append(self.server.session(token, "getConnectionStatus").get("message"))
        threads = [threading.Thread(target=poll) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all(m in (None, "plover - Cannot locate a connection: expired ") for m in results))


class BoundsTest(ServerCase):
    """Sessions a client can pile up with new tokens are bounded: past the
    bound a connect is refused, and the sessions already held go on. The
    administrator's own idle sessions never lock it out."""
    ENV = {"PLOVER_MAX_POOLS": "3"}

    def test_connects_past_the_pool_bound_are_refused(self):
        tokens = [self.token(createNewSession=True) for _ in range(3)]
        # Past the bound the administrator's least recently used idle session goes.
        tokens.append(self.token(createNewSession=True))
        gone = self.server.session(tokens[0], "getConnectionStatus")
        self.assertEqual((gone["type"], gone["message"]), ("exception", "plover - Cannot locate a connection: expired "))
        # Sessions of another administrator are never let go: the table is full.
        add_engine_user(self.server, "BOSS", "bosspw", admin=1)
        refused = self.server.connect("work", user="BOSS", password="bosspw", createNewSession=True)
        self.assertEqual(refused["type"], "exception", refused)
        self.assertIn("8004", json.dumps(refused))
        for token in tokens[1:]:
            self.assertEqual(self.server.session(token, "getConnectionStatus")["type"], "rpc")


class ShareTest(ServerCase):
    """One user who is not an administrator holds at most half of the
    sessions: at that share their own least recently used idle session goes,
    and the administrator connects whoever holds the rest."""
    ENV = {"PLOVER_MAX_POOLS": "4"}

    def clerk(self, user="CLERK"):
        return self.token(user=user, password="clerkpw")

    def alive(self, token):
        return self.server.session(token, "getConnectionStatus")["type"] == "rpc"

    def test_a_user_at_their_share_lets_their_oldest_idle_session_go(self):
        add_engine_user(self.server, "CLERK", "clerkpw")
        first, second = self.clerk(), self.clerk()
        self.assertTrue(self.alive(first))  # used after the second: the second is now the least recently used
        third = self.clerk(user="clerk")  # the same user: names compare without case
        self.assertEqual([self.alive(t) for t in (first, second, third)], [True, False, True])
        wrong = self.server.connect("work", user="CLERK", password="nope")
        self.assertEqual(wrong["type"], "exception", wrong)  # a refused log-on lets nothing go
        self.assertTrue(self.alive(first) and self.alive(third))
        # The administrator fills the rest and still connects: the clerk's
        # least recently used idle session goes, never the administrator's.
        admins = [self.token() for _ in range(3)]
        self.assertEqual([self.alive(t) for t in admins + [first, third]], [True, True, True, False, True])
        refused = self.server.connect("work", user="CLERK", password="clerkpw")  # the sessions are all taken
        self.assertIn("8004", json.dumps(refused))
        self.assertTrue(self.alive(third))
        self.assertTrue(all(self.alive(t) for t in admins))


class BodyTest(ServerCase):
    """Request bodies past what the methods need are refused before they are parsed."""
    # Freed memory goes back at once: the resident size then shows what is held.
    ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}

    def raw_post(self, body):
        return self.server.http("POST", "/plover", body, {"Content-Type": "application/json"})

    def test_bodies_past_the_bounds_are_refused_and_others_served(self):
        token = self.token()
        cases = [(b"[" + b"0," * (3 << 20) + b"0]", "longer than 4194304 bytes"),
                 (b"[" + b"0," * 20000 + b"0]", "more than 16384 values")]
        with ResidentGrowth(self.server.tree.proc.pid) as refused:
            # Nesting past 32 levels is JSON the system does not read: refused as such.
            deep, not_json = self.raw_post(b"[" * 40 + b"]" * 40), self.raw_post(b"[1,]")
            self.assertEqual((deep[0], not_json[0]), (400, 400))
            self.assertIn("deeper than 32 levels", json.loads(deep[1])["message"])
            reply = json.loads(not_json[1])  # the workbench's exception, saying why
            self.assertEqual((reply["type"], reply["message"]), ("exception", "The request body is not a JSON document."))
            # ... with the code every tool's refusal of such a body carries.
            self.assertEqual((reply["errorCode"], reply["errorMessage"]), (9006, "The request body is not a JSON document."))
            for body, message in cases:
                with self.subTest(message=message):
                    status, payload = self.raw_post(body)
                    self.assertEqual(status, 413)
                    reply = json.loads(payload)
                    # A host that asks for the bound refuses a long body itself, with its own error.
                    if "type" in reply or "longer" not in message:
                        self.assertEqual(reply["type"], "exception")
                        self.assertIn(message, reply["message"])
                    self.assertEqual(self.server.session(token, "getConnectionStatus")["type"], "rpc")
            self.assertEqual(self.raw_post(b"{not json")[0], 400)
        # The 6 MiB body costs its bytes on their way in, never a parse.
        refused.check(self, peak_mib=32, after_mib=8)
        # A long value written whole still fits, in a few times its body.
        self.server.sql("work", "create table if not exists big(id integer, body lvarbinary);"
                                "insert into big values(1, x'00');")
        data = {"user": "main", "table": "big", "colName": "body", "colType": "BLOB", "rowId": "1",
                "blob": "AB" * (1 << 20)}
        with ResidentGrowth(self.server.tree.proc.pid) as accepted:
            reply = self.server.call("setBlobData", {"token": token, "yxInfo": {"data": data}})
        self.assertEqual(reply["type"], "rpc", reply)
        accepted.check(self, peak_mib=32, after_mib=8)
        self.server.session(token, "setTransaction", action="commit")
        self.assertEqual(self.server.sql("work", "select length(body) from big"), str(1 << 20))


class ResultBoundsTest(ServerCase):
    """Statements have one deadline, at most the server's, and getBlobData reads only the rows there are."""
    ENV = {"ZVSQL_MAX_STATEMENT_SECONDS": "2",
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
    ENDLESS = "with recursive n(i) as (select 1 union all select i + 1 from n) "

    def test_statements_end_at_their_deadline_while_others_are_served(self):
        other = self.token()
        results = {}
        def run(name, timeout, method, query):
            token = self.token(currentServer={"database": "work", "queryTimeout": timeout})
            results[name] = self.server.session(token, method, query=query)
        cases = [("no time-out is the maximum", 0, "execStatement", self.ENDLESS + "select count(*) from n"),
                 ("fetches share the deadline", 1, "execQuery", self.ENDLESS + "select i from n where i % 1000 = 0"),
                 ("past the maximum", 100000, "execStatement", self.ENDLESS + "select max(i) from n")]
        threads = [threading.Thread(target=run, args=case) for case in cases]
        with ResidentGrowth(self.server.tree.proc.pid) as growth:
            for t in threads:
                t.start()
            self.assertEqual(self.server.session(other, "execQuery", query="select 'yes' as one")["result"],
                             [{"one": "yes"}])
            for t in threads:
                t.join(60)
        # Statements that run long hold their threads, not memory.
        growth.check(self, peak_mib=32, after_mib=16)
        for name, *_ in cases:
            with self.subTest(name):
                self.assertEqual(results[name]["type"], "exception", results[name])
                self.assertEqual(results[name]["error"], 9106, results[name])
        script = self.server.call("execScriptStatement", {"token": other, "yxInfo": {
            "query": self.ENDLESS + "select i from n", "currentServer": {"queryTimeout": 0}}})
        self.assertEqual(script["result"]["error"]["errNo"], 9106)

    def test_blob_rows_are_read_as_far_as_the_result_goes(self):
        token, other = self.token(), self.token()
        with ResidentGrowth(self.server.tree.proc.pid) as growth:
            reply = self.server.call("getBlobData", {"token": token, "start": 0, "yxInfo": {
                "query": "select 1", "queryMode": 1, "row": 2147483647, "columnName": "1", "columnType": "LVC"}})
            self.assertEqual(self.server.session(other, "getConnectionStatus")["type"], "rpc")
        # The result ends before the row asked for: no cell, and the answer says so.
        self.assertEqual((reply["type"], reply["error"]), ("exception", 8012), reply)
        self.assertNotIn("result", reply)
        growth.check(self, peak_mib=16, after_mib=8)


class ReplyBoundsTest(ServerCase):
    """Replies have a bounded size and cost memory in proportion to it."""
    ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
    ENDLESS = ResultBoundsTest.ENDLESS

    def test_replies_are_bounded_and_built_in_proportion(self):
        token = self.token(currentServer={"database": "work", "queryTimeout": 120})
        other = self.token()
        pid = self.server.tree.proc.pid
        huge = self.ENDLESS + "select printf('%.*c', 1000000, 'x') as big from n limit 70"
        with ResidentGrowth(pid) as refused:
            reply = self.server.session(token, "execQuery", query=huge)
            self.assertEqual(self.server.session(other, "getConnectionStatus")["type"], "rpc")
            script = self.server.call("execScriptStatement", {"token": token, "yxInfo": {"query": huge}})["result"]
        self.assertEqual((reply["type"], reply.get("error")), ("exception", 8010), reply.get("message", "")[:200])
        self.assertIn("64 MiB", reply["message"])
        self.assertEqual((script["error"]["errNo"], "rows" in script), (8010, False), script["error"])
        # The rows gathered up to the 64 MiB bound, a few times over at most, and given back.
        refused.check(self, peak_mib=256, after_mib=16)
        # 200,000 rows of about 40 bytes: an 8 MB reply in a few times its size.
        with ResidentGrowth(pid) as answered:
            rows = self.server.session(token, "execQuery", query=self.ENDLESS + "select i, 'name ' || i as name "
                                       "from n limit 200000")["result"]
        self.assertEqual((len(rows), rows[-1]), (200000, {"i": "200000", "name": "name 200000"}))
        answered.check(self, peak_mib=64, after_mib=16)

    def test_a_batch_carries_no_more_than_one_reply_may(self):
        token = self.token(currentServer={"database": "work", "queryTimeout": 120})
        other = self.token()
        # Three results of 25 MB each: every one fits a reply, together they do not.
        large = self.ENDLESS + "select printf('%.*c', 1000000, 'x') as big from n limit 25"
        batch = [{"action": "quarnSQL", "method": "execQuery", "data": [{"token": token, "yxInfo": {"query": large}}],
                  "tid": tid} for tid in range(1, 4)]
        batch.append({"action": "quarnSQL", "method": "getConnectionStatus", "data": [{"token": token}], "tid": 4})
        replies = []
        with ResidentGrowth(self.server.tree.proc.pid) as growth:
            worker = threading.Thread(target=lambda: replies.append(self.server.post(batch)))
            worker.start()
            served = wait_for(lambda: self.server.session(other, "getConnectionStatus")["type"] == "rpc", 30)
            worker.join()
        self.assertTrue(served)
        [replies] = replies
        # The first is answered whole; the one that passes the bound is refused and ends the batch.
        self.assertEqual([(r["type"], r["tid"]) for r in replies], [("rpc", 1), ("rpc", 2), ("exception", 3)])
        self.assertEqual([len(r["result"]) for r in replies[:2]], [25, 25])
        self.assertEqual(replies[2]["error"], 8010, replies[2]["message"])
        # One reply's bound, a few times over at most, and given back.
        growth.check(self, peak_mib=256, after_mib=16)


class ReplyBudgetTest(ServerCase):
    """Large replies in flight share the process's memory budget (lowered
    here to 64 MiB): past it a reply is refused as busy, to be sent again."""
    BUDGET_MIB = 64
    ENV = dict(ReplyBoundsTest.ENV, OSPREY_MEMORY_BUDGET=str(BUDGET_MIB << 20))
    ENDLESS = ResultBoundsTest.ENDLESS

    def test_large_replies_at_once_stay_within_the_budget(self):
        other = self.token()
        # Eight clients each asking 20 MB: alone each fits, together they
        # would hold several times the budget.
        tokens = [self.token(currentServer={"database": "work", "queryTimeout": 120}) for _ in range(8)]
        large = self.ENDLESS + "select printf('%.*c', 1000000, 'x') as big from n limit 20"
        replies = []
        with ResidentGrowth(self.server.tree.proc.pid) as growth:
            threads = [threading.Thread(target=lambda t=t: replies.append(self.server.session(t, "execQuery",
                                                                                              query=large)))
                       for t in tokens]
            for t in threads:
                t.start()
            served = wait_for(lambda: self.server.session(other, "getConnectionStatus")["type"] == "rpc", 30)
            for t in threads:
                t.join()
        self.assertTrue(served)
        answered = [r for r in replies if r["type"] == "rpc"]
        refused = [r for r in replies if r["type"] != "rpc"]
        self.assertEqual(len(answered) + len(refused), 8)
        self.assertTrue(answered and refused, [r.get("error") for r in replies])
        for reply in answered:
            self.assertEqual(len(reply["result"]), 20)
        for reply in refused:
            self.assertEqual(reply.get("error"), 8011, reply.get("message", "")[:200])
            self.assertIn("server busy: too many large replies in flight, send again", reply["message"])
        # The budget, with the copies written beside it, and given back.
        growth.check(self, peak_mib=2 * self.BUDGET_MIB, after_mib=16)
        # Sent again alone, a refused reply is answered; a small one always is.
        self.assertEqual(len(self.server.session(tokens[0], "execQuery", query=large)["result"]), 20)
        self.assertEqual(self.server.session(other, "execQuery", query="select 1 as one")["result"], [{"one": "1"}])


class RecordTest(ServerCase):
    """Rows of one table read, inserted, updated and deleted from the grid."""

    def setUp(self):
        self.server.sql("work", "drop table if exists people; create table people(name varchar(40), "
                                "note varchar(40), code varbinary(8)); insert into people values('a', 'x', x'01'), "
                                "('b', 'y', x'02'), ('c', 'z', x'03');")
        self.tok = self.token()
        self.node = {"nodeId": {"user": "main", "name": "people"}}

    def rows(self):
        return self.server.sql("work", "select rowid, name, note, hex(code) from people order by rowid")

    def record(self, method, **members):
        params = {"token": self.tok, "yxInfo": dict(self.node)}
        params.update(members)
        return self.server.call(method, params)

    def test_page_of_records(self):
        reply = self.record("getTableRecords", limit=2, start=1)
        result = reply["result"]
        self.assertEqual(result["total"], 3)
        self.assertEqual([r["name"] for r in result["rows"]], ["b", "c"])
        self.assertIn("rowid", result["rows"][0])
        self.assertNotIn("metaData", result)
        meta = self.record("getTableRecords", yxInfo=dict(self.node, getMeta=True, columns=["note"]))["result"]
        self.assertEqual([f["name"] for f in meta["metaData"]["fields"]], ["rowid", "note"])

    def test_values_are_stored_as_sent(self):
        reply = self.record("createTableRecord", NAME="O'Brien", note="(NULL)")
        self.assertEqual(reply["type"], "rpc", reply)
        self.server.call("setTransaction", {"token": self.tok, "yxInfo": {"action": "commit"}})
        self.assertIn("4|O'Brien|(NULL)|", self.rows())
        reply = self.record("updateTableRecord", rowid="4", note="it's \"quoted\"", code="0a0B")
        self.assertEqual(reply["type"], "rpc", reply)
        self.server.call("setTransaction", {"token": self.tok, "yxInfo": {"action": "commit"}})
        self.assertIn("4|O'Brien|it's \"quoted\"|0A0B", self.rows())

    def test_null_is_a_json_null_both_ways_and_any_text_is_text(self):
        # One rule for both record calls and every read: JSON null is SQL NULL, a text ("(null)" too) is that text.
        for method, members in (("createTableRecord", {"name": "(null)", "note": None}),
                                ("updateTableRecord", {"rowid": "1", "name": None, "note": "(null)"})):
            reply = self.record(method, **members)
            self.assertEqual(reply["type"], "rpc", reply)
        self.server.call("setTransaction", {"token": self.tok, "yxInfo": {"action": "commit"}})
        self.assertEqual(self.server.sql("work", "select rowid, quote(name), quote(note) from people "
                                                 "where rowid in (1, 4) order by rowid"),
                         "1|NULL|'(null)'\n4|'(null)'|NULL")
        expected = {1: (None, "(null)"), 4: ("(null)", None)}
        rows = self.record("getTableRecords", limit=10, start=0)["result"]["rows"]
        self.assertEqual({int(r["rowid"]): (r["name"], r["note"]) for r in rows if int(r["rowid"]) in expected},
                         expected, rows)
        query = self.server.session(self.tok, "execQuery", query="select rowid, name, note from people "
                                                                  "where rowid in (1, 4) order by rowid")["result"]
        self.assertEqual([(r["name"], r["note"]) for r in query], [expected[1], expected[4]])

    def test_a_text_holding_a_nul_is_refused_whole(self):
        # Cut where a C string ends, each would act on something else than was sent.
        before = self.rows()
        cases = [
            ("createTableRecord", {"name": "ab\u0000cd"}),
            ("updateTableRecord", {"rowid": "1", "note": "\u0000"}),
            ("createTableRecord", {"yxInfo": {"nodeId": {"user": "main", "name": "people\u0000zz"}}, "name": "q"}),
            ("execStatement", {"yxInfo": {"query": "delete from people\u0000 where 1=0"}}),
            ("execScriptStatement", {"yxInfo": {"query": "delete from people where rowid=1\u0000 and 0=1"}}),
        ]
        for method, members in cases:
            with self.subTest(method=method, members=members):
                reply = self.record(method, **members)
                self.assertEqual(reply["type"], "exception", reply)
                self.assertIn("holds a NUL character", reply["message"])
        self.server.call("setTransaction", {"token": self.tok, "yxInfo": {"action": "commit"}})
        self.assertEqual(self.rows(), before)
        # A JSON document given whole for a field is kept as sent, escapes and all.
        self.server.sql("work", "create table if not exists docs(j json)")
        reply = self.server.call("createTableRecord", {"token": self.tok, "yxInfo": {"nodeId": {"user": "main", "name": "docs"}},
                                                       "j": {"foo\u0000bar": "x\u0000y"}})
        self.assertEqual(reply["type"], "rpc", reply)
        self.server.call("setTransaction", {"token": self.tok, "yxInfo": {"action": "commit"}})
        self.assertEqual(self.server.sql("work", "select j from docs"), '{"foo\\u0000bar":"x\\u0000y"}')

    def test_a_text_holding_a_nul_is_read_whole(self):
        # SQL can store one; every reader answers it whole, never cut at the NUL.
        self.server.sql("work", "create table if not exists nuls(t text, v varchar(10), lv lvarchar, cl clob);"
                                "delete from nuls; insert into nuls values ('a' || char(0) || 'b', 'x' || char(0) || 'y',"
                                " 'l' || char(0) || 'v', 'end' || char(0))")
        whole = {"t": "a\u0000b", "v": "x\u0000y", "lv": "l\u0000v", "cl": "end\u0000"}
        query = {"token": self.tok, "yxInfo": {"query": "select t, v, lv, cl from nuls"}}
        self.assertEqual(self.server.call("execQuery", query)["result"], [whole])
        page = self.server.call("getTableRecords", {"token": self.tok,
                                                    "yxInfo": {"nodeId": {"user": "main", "name": "nuls"}}})
        self.assertEqual([{k: r[k] for k in whole} for r in page["result"]["rows"]], [whole], page)

    def test_requests_never_reach_rows_they_do_not_name(self):
        before = self.rows()
        cases = [
            ("updateTableRecord", {"note": "all"}, "Missing rowid"),
            ("updateTableRecord", {"rowid": "1' or '1'='1", "note": "all"}, "Invalid rowid"),
            ("updateTableRecord", {"rowid": "1 or 1=1", "note": "all"}, "Invalid rowid"),
            ("updateTableRecord", {"rowid": "1", "code": "01' , note = 'all"}, "Invalid hexadecimal value"),
            ("deleteTableRecord", {"rowid": "1' or '1'='1"}, "Invalid rowid"),
            ("deleteTableRecord", {"rowid": "1 or 1=1"}, "Invalid rowid"),
        ]
        for method, members, message in cases:
            with self.subTest(method=method, members=members):
                reply = self.record(method, **members)
                self.assertEqual(reply["type"], "exception", reply)
                self.assertTrue(reply["message"].endswith(message), reply)
                self.assertEqual(reply["where"], "plovertablerecords")
        self.server.call("setTransaction", {"token": self.tok, "yxInfo": {"action": "commit"}})
        self.assertEqual(self.rows(), before)
        # A column name is an identifier, never SQL text.
        reply = self.record("createTableRecord", **{"name": "d"})
        self.assertEqual(reply["type"], "rpc", reply)
        reply = self.record("deleteTableRecord", rowid="2")
        self.server.call("setTransaction", {"token": self.tok, "yxInfo": {"action": "commit"}})
        self.assertEqual(self.server.sql("work", "select group_concat(name) from people order by rowid"), "a,c,d")

    def test_auto_commit_commits_each_change(self):
        self.server.call("setTransaction", {"token": self.tok, "yxInfo": {"action": "autoOn"}})
        try:
            self.record("deleteTableRecord", rowid=1)
            self.assertEqual(self.server.sql("work", "select count(*) from people"), "2")
        finally:
            self.server.call("setTransaction", {"token": self.tok, "yxInfo": {"action": "autoOff"}})


class StatementTest(ServerCase):
    """Statements and queries as the console's user types them."""

    def run_sql(self, token, method, query, **extra):
        return self.server.session(token, method, query=query, **extra)

    def test_statements_commit_and_rollback(self):
        tok = self.token(createNewSession=True)
        for text in ("create table notes(id integer, body varchar(20))", "insert into notes values(1, 'kept')",
                     "COMMIT", "insert into notes values(2, 'dropped')", "rollback"):
            with self.subTest(text=text):
                reply = self.run_sql(tok, "execStatement", text)
                self.assertEqual(reply["type"], "rpc", reply)
        self.assertEqual(self.server.sql("work", "select id, body from notes"), "1|kept")
        grid = self.run_sql(tok, "execStatement", "select * from notes", numRows=5)["result"]
        self.assertEqual(grid["rows"], [{"id": 1, "body": "kept"}])
        self.assertEqual(set(grid["metaData"]), {"timing", "columns", "fields"})
        rows = self.run_sql(tok, "execQuery", "select id, body from notes")["result"]
        self.assertEqual(rows, [{"id": 1, "body": "kept"}])

    def test_query_rows_show_bytes_as_the_grid_does(self):
        # Bytes as their upper-case hexadecimal digits, whole: never text cut at a NUL, and bytes that
        # are not UTF-8 never fail the query.
        self.server.sql("work", "drop table if exists bytes; create table bytes(id integer, b blob, bin binary(4), "
                                "vb varbinary(8), lvb lvarbinary, t varchar(8), c clob); insert into bytes values"
                                "(1, x'41004200', x'00FF10AB', x'FFFE', x'80', 'text', 'long'), "
                                "(2, NULL, x'', NULL, x'00', NULL, NULL)")
        tok = self.token()
        expected = [{"id": 1, "b": "41004200", "bin": "00FF10AB", "vb": "FFFE", "lvb": "80", "t": "text", "c": "long"},
                    {"id": 2, "b": None, "bin": "", "vb": None, "lvb": "00", "t": None, "c": None}]
        for query in ("select * from bytes order by id", "select id, b, bin, vb, lvb, t, c from bytes order by id"):
            with self.subTest(query=query):
                reply = self.run_sql(tok, "execQuery", query)
                self.assertEqual(reply["type"], "rpc", reply)
                self.assertEqual(reply["result"], expected)
        grid = self.server.call("getTableRecords", {"token": tok, "yxInfo": {"nodeId": {"user": "main", "name": "bytes"}},
                                                    "limit": 10, "start": 0})["result"]["rows"]
        self.assertEqual([{k: row[k] for k in expected[0]} for row in grid], expected)

    def test_a_refused_commit_stores_nothing_and_says_so(self):
        """In a session that commits each change, a commit the database refuses
        (a deferred foreign key left broken) fails the change: its work is
        rolled back, never carried through by the next change's commit, and
        the database is free for other sessions at once."""
        self.server.sql("work", "drop table if exists fk_child; drop table if exists fk_parent; "
                                "create table fk_parent(id integer primary key); create table fk_child("
                                "pid integer references fk_parent(id) deferrable initially deferred)")
        for method in ("execScriptStatement", "execStatement"):
            with self.subTest(method=method):
                tok = self.token(createNewSession=True, autoCommit=True)
                self.assertEqual(self.run_sql(tok, method, "pragma foreign_keys=on")["type"], "rpc")
                broken = self.run_sql(tok, method, "insert into fk_child values(77)")
                if method == "execScriptStatement":
                    self.assertEqual(broken["type"], "rpc", broken)
                    self.assertNotEqual(broken["result"]["error"]["errNo"], 0, broken)
                    self.assertIn("FOREIGN KEY", broken["result"]["error"]["errDesc"])
                    self.assertEqual(broken["result"]["affectedRows"], 0)
                else:
                    self.assertEqual(broken["type"], "exception", broken)
                good = self.run_sql(tok, method, "insert into fk_parent values(5)")
                self.assertEqual(good["type"], "rpc", good)
                other = self.token(createNewSession=True, autoCommit=True)
                self.assertEqual(self.run_sql(other, "execStatement", "insert into fk_parent values(6)")["type"], "rpc")
                self.assertEqual(self.server.sql("work", "select count(*) from fk_child"), "0")
                self.assertEqual(self.server.sql("work", "select group_concat(id) from fk_parent"), "5,6")
                self.run_sql(tok, method, "pragma foreign_keys=off")
                self.server.sql("work", "delete from fk_parent")

    def test_rollback_to_a_savepoint_keeps_the_work_before_it(self):
        """Only a whole "rollback" is the console's: "rollback to <savepoint>"
        undoes what followed the savepoint, in a statement and in a script."""
        for method, table in (("execStatement", "sp_statement"), ("execScriptStatement", "sp_script")):
            with self.subTest(method=method):
                tok = self.token(createNewSession=True)
                for text in ("create table %s(v varchar(20))" % table, "commit",
                             "insert into %s values('before')" % table, "savepoint s1",
                             "insert into %s values('after')" % table, "ROLLBACK TRANSACTION TO SAVEPOINT s1",
                             "release s1", "commit"):
                    reply = self.run_sql(tok, method, text)
                    self.assertEqual(reply["type"], "rpc", (text, reply))
                    if method == "execScriptStatement":
                        self.assertEqual(reply["result"]["error"]["errNo"], 0, (text, reply))
                self.assertEqual(self.server.sql("work", "select v from %s" % table), "before")
                for text in ("insert into %s values('gone')" % table, "rollback work;"):
                    self.assertEqual(self.run_sql(tok, method, text)["type"], "rpc")
                self.assertEqual(self.server.sql("work", "select v from %s" % table), "before")

    def test_console_settings_and_failures(self):
        tok = self.token(createNewSession=True)
        self.run_sql(tok, "execStatement", "create table auto(a integer)")
        self.run_sql(tok, "execStatement", "commit")
        self.assertEqual(self.run_sql(tok, "execStatement", "set autocommit on")["type"], "rpc")
        self.run_sql(tok, "execStatement", "insert into auto values(7)")
        self.assertEqual(self.server.sql("work", "select a from auto"), "7")
        self.run_sql(tok, "execStatement", "set transaction isolation level serializable")
        bad = self.run_sql(tok, "execStatement", "select nothing from nowhere")
        self.assertEqual(bad["type"], "exception", bad)
        self.assertRegex(bad["message"], r"^ :  Error:  \d+ -> execStatement -> .* : \d+$")
        self.assertEqual(bad["where"], "plover")
        self.assertEqual(self.run_sql(tok, "execQuery", "select nothing from nowhere")["type"], "exception")


    def test_statements_with_parameters_are_refused_not_left_unrun(self):
        # The console gives no parameter values: a statement holding one would
        # wait for it and never run, though answered as done.
        tok = self.token(autoCommit=True)
        self.run_sql(tok, "execStatement", "create table params(a text)")
        for text in ("insert into params values(?)", "insert into params values(:name)",
                     "update params set a = ?1 where a is null"):
            with self.subTest(text=text):
                for method in ("execStatement", "execQuery"):
                    reply = self.run_sql(tok, method, text)
                    self.assertEqual(reply["type"], "exception", (method, reply))
                    self.assertIn("parameter", reply["message"])
                script = self.server.call("execScriptStatement", {"token": tok, "yxInfo": {"query": text}})["result"]
                self.assertNotEqual(script["error"]["errNo"], 0, script)
                self.assertIn("parameter", script["error"]["errDesc"])
        self.assertEqual(self.run_sql(tok, "execStatement", "insert into params values('?')")["type"], "rpc")
        self.assertEqual(self.server.sql("work", "select a from params"), "?")

    def test_the_engines_own_tables_and_addresses_are_out_of_reach(self):
        tok = self.token()
        self.run_sql(tok, "execStatement", "create table if not exists shop(a integer)")
        before = self.server.sql("work", "select count(*) from rl_tables; select count(*) from rl_fields")
        for method, key in (("execStatement", "query"), ("execScriptStatement", None)):
            for text in ("drop table rl_tables", "delete from rl_fields", "select fts3_tokenizer('simple')",
                         "create trigger sly after insert on shop begin delete from rl_fields; end"):
                with self.subTest(method=method, text=text):
                    if key:
                        reply = self.run_sql(tok, method, text)
                        self.assertEqual(reply["type"], "exception", reply)
                        self.assertIn("9112", reply["message"])
                    else:
                        reply = self.server.call(method, {"token": tok, "yxInfo": {"query": text}})
                        self.assertEqual(reply["result"]["error"]["errNo"], 9112, reply)
        self.run_sql(tok, "execStatement", "commit")
        self.assertEqual(self.server.sql("work", "select count(*) from rl_tables; select count(*) from rl_fields"),
                         before)
        self.assertEqual(self.server.sql("work", "select name from sqlite_master where name = 'sly'"), "")


class WorkbenchRepliesTest(ServerCase):
    """What a call answers is what happened."""

    def test_empty_blob_under_auto_commit_is_committed(self):
        self.server.sql("work", "drop table if exists notes; create table notes(id integer, body lvarchar);"
                                "insert into notes values(1, 'text');")
        tok = self.token(autoCommit=True)
        data = {"user": "main", "table": "notes", "colName": "body", "colType": "LVC", "rowId": "1", "blob": ""}
        self.assertEqual(self.server.call("setBlobData", {"token": tok, "yxInfo": {"data": data}})["type"], "rpc")
        # Committed at once: the shell sees it and may write (no transaction is left open).
        self.assertEqual(self.server.sql("work", "update notes set id = 2; select id, body is null from notes"), "2|1")

    def test_calls_that_reach_nothing_answer_an_exception(self):
        self.server.sql("work", "drop table if exists shelf; create table shelf(id integer, body lvarchar, "
                                "title varchar(20)); insert into shelf values(1, 'kept', 'kept');")
        tok = self.token(autoCommit=True)
        before = self.server.sql("work", "select rowid, id, body, title from shelf")

        def blob(**change):
            data = {"user": "main", "table": "shelf", "colName": "body", "colType": "LVC", "rowId": "1",
                    "blob": "new"}
            data.update(change)
            return self.server.call("setBlobData", {"token": tok, "yxInfo": {"data": data}})

        def record(method, **members):
            params = {"token": tok, "yxInfo": {"nodeId": {"user": "main", "name": "shelf"}}}
            params.update(members)
            return self.server.call(method, params)

        # The engine's tables belong to "main"; "admin" is the read-only catalog.
        cases = [("owner admin", lambda: blob(user="admin")), ("owner ADMIN", lambda: blob(user="ADMIN")),
                 ("empty owner", lambda: blob(user="")), ("unknown column", lambda: blob(colName="nobody")),
                 ("unknown row", lambda: blob(rowId="99")),
                 ("unknown row, short type", lambda: blob(rowId="99", colName="title", colType="VARCHAR")),
                 ("unknown row, empty value", lambda: blob(rowId="99", blob="")),
                 ("update of an unknown row", lambda: record("updateTableRecord", rowid="99", title="x")),
                 ("update of an unknown row, long value", lambda: record("updateTableRecord", rowid="99", body="x")),
                 ("delete of an unknown row", lambda: record("deleteTableRecord", rowid="99")),
                 ("script of an unknown table", lambda: self.server.session(
                     tok, "getSqlScript", objectType="TABLE", objectOwner="main", objectName="nosuch")),
                 ("script of an unknown view", lambda: self.server.session(
                     tok, "getSqlScript", objectType="VIEW", objectOwner="main", objectName="nosuch")),
                 ("blob of a failing query", lambda: self.server.call("getBlobData", {"token": tok, "start": 0,
                  "yxInfo": {"query": "select body from nosuch", "columnType": "LVC"}})),
                 ("plan of an unknown plan table", lambda: self.server.session(
                     tok, "getExecPlanText", user="main", qepTbl="nosuch", stmtId="1")),
                 ("blob without its data", lambda: self.server.call("setBlobData", {"token": tok, "yxInfo": {}})),
                 ("delete without a rowid", lambda: record("deleteTableRecord")),
                 ("delete without a table", lambda: self.server.call("deleteTableRecord", {
                     "token": tok, "rowid": "1", "yxInfo": {}})),
                 ("update without a table", lambda: self.server.call("updateTableRecord", {
                     "token": tok, "rowid": "1", "title": "x", "yxInfo": {}})),
                 ("blob past the last row", lambda: self.server.call("getBlobData", {"token": tok, "start": 0,
                  "yxInfo": {"query": "select body from shelf", "columnType": "LVC", "queryMode": 1, "row": 1,
                             "columnName": "body"}})),
                 ("blob of an empty result", lambda: self.server.call("getBlobData", {"token": tok, "start": 0,
                  "yxInfo": {"query": "select body from shelf where 0", "columnType": "LVC"}})),
                 ("blob without a query", lambda: self.server.call("getBlobData", {"token": tok, "start": 0,
                  "yxInfo": {"columnType": "LVC"}}))] + [
                ("script of an unknown " + kind, lambda kind=kind: self.server.session(
                    tok, "getSqlScript", objectType=kind, objectOwner="main", objectName="nosuch"))
                for kind in ("TRIGGER", "UPROCEDURE", "UDF", "INDEX")] + [
                ("script of an unknown object type " + repr(kind), lambda kind=kind: self.server.session(
                    tok, "getSqlScript", objectType=kind, objectOwner="main", objectName="shelf"))
                for kind in ("BOGUS", "")]
        for name, call in cases:
            with self.subTest(name):
                reply = call()
                self.assertEqual(reply["type"], "exception", reply)
                self.assertTrue(reply.get("error") or reply["message"] == "Missing input data", reply)
                self.assertFalse(reply.get("result"), reply)
        self.assertEqual(self.server.sql("work", "select rowid, id, body, title from shelf"), before)
        # The same calls naming what is there still do their work; an index
        # has no script of its own (its table's script writes it).
        self.server.sql("work", "create index shelf_id on shelf(id); create trigger shelf_t after insert on shelf "
                                "begin select 1; end;")
        for kind, name in (("INDEX", "shelf_id"), ("TRIGGER", "shelf_t")):
            reply = self.server.session(tok, "getSqlScript", objectType=kind, objectOwner="main", objectName=name)
            self.assertEqual(reply["type"], "rpc", reply)
            self.assertEqual(bool(reply["result"]["text"]), kind == "TRIGGER", reply)
        blob_page = self.server.call("getBlobData", {"token": tok, "start": 0, "yxInfo": {
            "query": "select body from shelf", "columnType": "LVC", "queryMode": 1, "row": 0, "columnName": "body"}})
        self.assertEqual(blob_page["result"]["data"], "kept", blob_page)
        self.assertEqual(blob()["type"], "rpc")
        self.assertEqual(blob(colName="title", colType="VARCHAR", blob="t")["type"], "rpc")
        self.assertEqual(record("updateTableRecord", rowid="1", id="2")["type"], "rpc")
        self.assertEqual(self.server.sql("work", "select id, body, title from shelf"), "2|new|t")
        self.assertEqual(record("deleteTableRecord", rowid="1")["type"], "rpc")
        self.assertEqual(self.server.sql("work", "select count(*) from shelf"), "0")

    def test_a_cells_query_that_would_write_is_refused_and_holds_nothing(self):
        self.server.sql("work", "drop table if exists cells; create table cells(id integer primary key, b blob, t text);"
                                "insert into cells values (1, x'01', 'a'), (2, x'02', 'b');")
        tok = self.token()  # a session that keeps its work until commit
        for query in ("update cells set t = 'c' returning b", "delete from cells returning b",
                      "insert into cells(b) values (x'03') returning b"):
            with self.subTest(query):
                reply = self.server.call("getBlobData", {"token": tok, "start": 0, "yxInfo": {
                    "query": query, "columnType": "BLOB", "fullBlob": True, "queryMode": 1, "columnName": "b",
                    "row": 0}})
                self.assertEqual((reply["type"], reply.get("error")), ("exception", 9112), reply)
                # No transaction is left open: another writer goes ahead at once.
                self.assertEqual(self.server.sql("work", "begin immediate; rollback; select group_concat(t) "
                                                         "from cells"), "a,b")
        reply = self.server.call("getBlobData", {"token": tok, "start": 0, "yxInfo": {
            "query": "select b from cells order by id", "columnType": "BLOB", "fullBlob": True}})
        self.assertEqual(reply["result"]["data"], "01", reply)

    def test_text_columns_of_the_engine_read_whole_and_in_pages(self):
        # The engine declares its own text fields (JSON among them) TEXT.
        self.server.sql("work", "drop table if exists docs2; create table docs2(id integer, doc TEXT);"
                                "insert into docs2 values(1, printf('%.*c', 10000, 'a') || printf('%.*c', 10000, 'b'));")
        tok = self.token()
        rows = self.server.session(tok, "execQuery", query="select doc from docs2")["result"]
        self.assertEqual(len(rows[0]["doc"]), 20000)
        info = {"query": "select doc from docs2", "queryMode": 1, "row": 0, "columnName": "doc", "columnType": "CHAR"}
        pages = [self.server.call("getBlobData", {"token": tok, "start": n, "yxInfo": info})["result"] for n in (0, 2)]
        self.assertEqual([p["total"] for p in pages], [3, 3])
        self.assertEqual((pages[0]["data"], pages[1]["data"]), ("a" * 8192, "b" * (20000 - 16384)))

    def test_text_that_is_not_utf8_is_answered_as_such(self):
        # A table of SQL's own takes any bytes; JSON has no form for them.
        self.server.sql("work", "drop table if exists bytes; create table bytes(id integer, t text);"
                                "insert into bytes values(1, cast(x'41E9' as text)), (2, 'ok');")
        tok = self.token()
        grid = {"token": tok, "yxInfo": {"nodeId": {"user": "main", "name": "bytes"}}}
        calls = [{"action": "quarnSQL", "method": "execQuery", "tid": 3,
                  "data": [{"token": tok, "yxInfo": {"query": "select t from bytes"}}]},
                 {"action": "quarnSQL", "method": "getTableRecords", "tid": 4, "data": [grid]}]
        for call in calls:
            with self.subTest(method=call["method"]):
                status, payload = self.server.http("POST", "/plover", json.dumps(call),
                                                   {"Content-Type": "application/json"})
                reply = json.loads(payload.decode("utf-8"))  # strict: the reply is UTF-8 JSON
                self.assertEqual((reply["type"], reply["error"], reply["tid"], reply["method"]),
                                 ("exception", 8014, call["tid"], call["method"]), reply)
        status, payload = self.server.http("POST", "/plover", json.dumps(calls), {"Content-Type": "application/json"})
        self.assertEqual([r["error"] for r in json.loads(payload.decode("utf-8"))], [8014, 8014])
        # Read as hex, or where the bytes are not, the same rows are answered.
        reply = self.server.session(tok, "execQuery", query="select hex(t) as t from bytes where id = 1")
        self.assertEqual(reply["result"][0]["t"], "41E9")
        self.assertEqual(self.server.sql("work", "select hex(t) from bytes where id = 1"), "41E9")

    def test_cut_messages_stay_utf8(self):
        tok = self.token()
        for pad in range(3):
            with self.subTest(pad=pad):
                query = "select * from " + "x" * pad + "\u20ac" * 700
                status, payload = self.server.http("POST", "/plover", json.dumps(
                    {"action": "quarnSQL", "method": "execStatement", "tid": 1,
                     "data": [{"token": tok, "yxInfo": {"query": query}}]}, ensure_ascii=False).encode(),
                    {"Content-Type": "application/json; charset=utf-8"})
                reply = json.loads(payload.decode("utf-8"))  # strict: a split character raises here
                self.assertEqual(reply["type"], "exception")
                self.assertLessEqual(len(reply["message"].encode()), 1023)

    def test_refused_commit_stops_the_batch(self):
        tok = self.token()
        for text in ("drop table if exists kid", "drop table if exists mum", "create table mum(id integer primary key)",
                     "create table kid(m integer references mum(id) deferrable initially deferred)", "commit",
                     "pragma foreign_keys = on", "insert into kid values(7)"):
            self.assertEqual(self.server.session(tok, "execStatement", query=text)["type"], "rpc", text)
        call = lambda method, tid, **yx: {"action": "quarnSQL", "method": method, "tid": tid,
                                          "data": [{"token": tok, "yxInfo": yx}]}
        replies = self.server.post([call("setTransaction", 1, action="commit"), call("getConnectionStatus", 2)])
        self.assertEqual([r["tid"] for r in replies], [1])
        self.assertEqual(replies[0]["type"], "exception")
        self.assertIn("FOREIGN KEY", replies[0]["message"])
        self.server.session(tok, "setTransaction", action="rollback")
        self.assertEqual(self.server.sql("work", "select count(*) from kid"), "0")


class TreeTest(ServerCase):
    """The object tree for the owner "admin" and a user owner."""

    def tree(self, tok, **node):
        return self.server.session(tok, "getLeftTree", nodeId=node)

    def test_tree_from_server_to_columns(self):
        self.server.sql("work", "create table if not exists shelf(id integer primary key, title varchar(20));"
                                "create index if not exists shelf_title on shelf(title);")
        tok = self.token()
        root = self.tree(tok, type=0)["result"]
        self.assertIn("work", [d["text"] for d in root["children"]])
        owners = [o["text"] for o in self.tree(tok, type=1, dbName="work")["result"]]
        self.assertEqual(len(owners), len(set(owners)))
        self.assertIn("admin", owners)
        admin = self.tree(tok, type=2, user="admin", dbName="work")["result"]
        self.assertEqual(len(admin), 11)
        user = self.tree(tok, type=2, user="main", dbName="work")["result"]
        self.assertEqual([f["text"] for f in user],
                         ["Tables", "Views", "Procedures", "User Defined Functions", "Indexes", "Synonyms",
                          "Triggers", "Execution Plans"])
        self.assertIn("shelf", [t["text"] for t in user[0]["children"]])
        columns = self.tree(tok, type=30, user="main", table="shelf")["result"]
        self.assertEqual([c["text"] for c in columns], ["id", "title"])
        indexes = [i["text"] for i in self.tree(tok, type=28, user="main", table="shelf")["result"]]
        self.assertIn("shelf_title", indexes)
        for node in ({"type": 8}, {"type": 31}, {"user": "main"}):
            self.assertNotIn("result", self.tree(tok, **node))
        # An owner name is a literal: a quote in it finds nothing and harms nothing.
        self.assertEqual(self.tree(tok, type=3, user="x' or '1'='1")["result"], [])


class BlobTest(ServerCase):
    """Long cells written by rowid and read back in pages."""

    def test_blobs_written_and_read_in_pages(self):
        self.server.sql("work", "drop table if exists docs; create table docs(id integer, body lvarchar, "
                                "pic lvarbinary); insert into docs values(1, 'x', x'00');")
        tok = self.token(createNewSession=True)
        def put(col, col_type, blob, row="1"):
            data = {"user": "main", "table": "docs", "colName": col, "colType": col_type, "rowId": row, "blob": blob}
            return self.server.call("setBlobData", {"token": tok, "yxInfo": {"data": data}})
        text = "O'Brien " * 2000  # 16,000 characters: two pages of 8192
        self.assertEqual(put("body", "LVC", text)["type"], "rpc")
        self.assertEqual(put("pic", "BLOB", "00ff10AB0c")["type"], "rpc")
        self.server.session(tok, "setTransaction", action="commit")
        self.assertEqual(self.server.sql("work", "select length(body), hex(pic) from docs"), "16000|00FF10AB0C")
        def get(start, **yx):
            info = {"query": "select id, body, pic from docs", "queryMode": 1, "row": 0}
            info.update(yx)
            return self.server.call("getBlobData", {"token": tok, "start": start, "yxInfo": info})
        pages = [get(n, columnType="LVC", columnName="body")["result"] for n in (0, 1)]
        self.assertEqual([p["total"] for p in pages], [2, 2])
        self.assertEqual(pages[0]["data"] + pages[1]["data"], text)
        pic = get(0, columnType="LVB", columnName="pic", fullBlob=True)["result"]
        self.assertEqual((pic["data"], "type" in pic), ("00FF10AB0C", False))
        unknown = get(0, columnType="LVC", columnName="nobody")
        self.assertEqual(unknown["type"], "exception", unknown)
        self.assertNotIn("result", unknown)
        for col, col_type, blob, row in (("body", "LVC", "all", "1 or 1=1"), ("pic", "BLOB", "zz", "1")):
            self.assertEqual(put(col, col_type, blob, row)["type"], "exception")
        self.server.session(tok, "setTransaction", action="commit")
        self.assertEqual(self.server.sql("work", "select length(body), hex(pic) from docs"), "16000|00FF10AB0C")

    def test_every_binary_type_name_stores_bytes_and_takes_only_hex(self):
        # The grid and the column list name binary columns in either case and
        # by several names: each stores the bytes the hexadecimal text gives.
        self.server.sql("work", "drop table if exists bins; create table bins(id integer, pic lvarbinary, "
                                "raw varbinary(8)); insert into bins values(1, x'00', x'00');")
        tok = self.token(autoCommit=True)

        def put(col, col_type, blob):
            data = {"user": "main", "table": "bins", "colName": col, "colType": col_type, "rowId": "1", "blob": blob}
            return self.server.call("setBlobData", {"token": tok, "yxInfo": {"data": data}})

        for col, col_type in (("pic", "blob"), ("pic", "lvarbinary"), ("pic", "LVARBINARY"), ("pic", "lvb"),
                              ("raw", "varbinary"), ("raw", "VARBINARY"), ("raw", "binary")):
            with self.subTest(col_type=col_type):
                self.assertEqual(put(col, col_type, "0aFF")["type"], "rpc")
                self.assertEqual(self.server.sql("work", "select typeof(%s), hex(%s) from bins" % (col, col)),
                                 "blob|0AFF")
                for bad in ("zz", "012"):
                    self.assertEqual(put(col, col_type, bad)["type"], "exception", bad)
                self.assertEqual(self.server.sql("work", "select hex(%s) from bins" % col), "0AFF")
                self.server.sql("work", "update bins set %s = x'00'" % col)


class GridTest(ServerCase):
    """The grid's column model and cells for every kind of column."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.sql("work", "create table kinds(c char(4), v varchar(3000), n numeric(10,3), s smallint, i integer, "
                               "b bigint, m money, d double, dt date, t time, ts timestamp, f bit, lv lvarchar, "
                               "cl clob, lb lvarbinary, vb varbinary(2000));"
                               "insert into kinds values('ab', 'one', 12.5, -3, 42, 9000000000, 7.25, 1.5, "
                               "'2024-03-05', '13:45:07.250', '2024-03-05 13:45:07.250', 1, 'long', 'c', x'00ff', "
                               "x'0a0b');"
                               "insert into kinds(c, v, lv, lb, vb) values('x', printf('%.2000c', 'v'), "
                               "printf('%.1500c', 'w'), zeroblob(1500), zeroblob(1500));"
                               "insert into kinds(v) values(printf('%.1000c', 'a') || char(10) || printf('%.1000c', 'b'));"
                               "create table loose(v double, i integer, d date, n numeric(10,2), ts timestamp);"
                               "insert into loose values('abc', 1.5, 'notadate', 'xyz', 'later'), "
                               "(null, null, null, null, null);")
        cls.tok = cls.server.connect("work")["result"]["token"]

    def grid(self, query, **extra):
        reply = self.server.session(self.tok, "execStatement", query=query, **extra)
        self.assertEqual(reply["type"], "rpc", reply)
        return reply["result"]

    def test_integers_wider_than_their_column_are_shown(self):
        # SQLite keeps any integer in a column declared narrower: the
        # workbench shows it, in every console, rather than null.
        self.server.sql("work", "create table wide(t tinyint, s smallint, i integer);"
                                "insert into wide values(300, 65535, 4294967295)")
        expected = [{"t": 300, "s": 65535, "i": 4294967295}]
        self.assertEqual(self.grid("select t, s, i from wide")["rows"], expected)
        self.assertEqual(self.server.session(self.tok, "execQuery", query="select t, s, i from wide")["result"],
                         expected)
        script = self.server.session(self.tok, "execScriptStatement", query="select t, s, i from wide")["result"]
        self.assertEqual(script["rows"], expected, script)
        # The table's script keeps them in its rows.
        dump = self.server.call("getSqlScript", {"token": self.tok, "yxInfo": {
            "objectType": "TABLE", "objectOwner": "main", "objectName": "wide", "dumpRows": True}})
        self.assertIn("values('300','65535','4294967295');", dump["result"]["text"], dump)

    def test_stored_values_that_do_not_fit_their_column_are_answered(self):
        # SQLite keeps any value in a column declared otherwise: every console answers it, as its text,
        # never as a null; a NULL stays a JSON null.
        self.assertEqual(self.server.sql("work", "select typeof(v), typeof(i), typeof(d) from loose limit 1"),
                         "text|real|text")
        expected = [{"v": "abc", "i": "1.5", "d": "notadate", "n": "xyz", "ts": "later"},
                    {"v": None, "i": None, "d": None, "n": None, "ts": None}]
        query = "select v, i, d, n, ts from loose order by rowid"
        self.assertEqual(self.grid(query)["rows"], expected)
        self.assertEqual(self.server.session(self.tok, "execQuery", query=query)["result"], expected)
        script = self.server.session(self.tok, "execScriptStatement", query=query)["result"]
        self.assertEqual(script["rows"], expected, script)
        records = self.server.call("getTableRecords", {"token": self.tok, "yxInfo": {
            "nodeId": {"user": "main", "name": "loose"}}})["result"]["rows"]
        self.assertEqual([{k: r[k] for k in expected[0]} for r in records], expected)

    def test_column_model_by_type(self):
        result = self.grid("select rowid, * from kinds", identityColName="I")
        columns = {c["dataIndex"]: c for c in result["metaData"]["columns"]}
        fields = {f["name"]: f for f in result["metaData"]["fields"]}
        self.assertEqual(list(columns), ["rowid", "c", "v", "n", "s", "i", "b", "m", "d", "dt", "t", "ts", "f", "lv",
                                         "cl", "lb", "vb"])
        self.assertEqual(list(columns["rowid"]), ["align", "dataIndex", "text", "minWidth", "editor", "tdCls", "xtype",
                                                  "format", "hideable", "yxType", "width"])
        self.assertEqual(columns["c"]["text"], 'c<br><font size = "1" color = "blue">(char)')
        cases = [  # column, members expected in its column object, its field's type, its editor
            ("rowid", {"align": "right", "yxType": "CHAR", "format": "0"}, None, None),
            ("c", {"align": "left", "yxType": "CHAR", "yxTooltip": True}, None, {"xtype": "textfield"}),
            ("n", {"align": "right", "format": "0.000"}, "number",
             {"xtype": "numberfield", "allowDecimals": True, "decimalPrecision": 3, "hideTrigger": False}),
            ("s", {"format": "0,000", "xtype": "numbercolumn"}, "number",
             {"xtype": "numberfield", "allowDecimals": False, "hideTrigger": False}),
            ("i", {"tdCls": "custom-column"}, "number", None),  # the identity column is read-only
            ("m", {"format": "0,000.00"}, "number",
             {"xtype": "numberfield", "allowDecimals": True, "decimalPrecision": 2, "hideTrigger": False}),
            ("d", {"format": "0,000.000000"}, "number",
             {"xtype": "numberfield", "allowDecimals": True, "decimalPrecision": 6, "hideTrigger": False}),
            ("dt", {"xtype": "datecolumn", "width": 10 * 7 + 15}, "date", {"xtype": "datefield"}),
            ("t", {"xtype": "timecolumn", "width": 14 * 7 + 15}, "date", {"xtype": "textfield"}),
            ("ts", {"xtype": "datetimecolumn", "width": 25 * 7 + 15}, "date", {"xtype": "textfield"}),
            ("f", {"xtype": "booleancolumn"}, "bool", {"xtype": "checkbox"}),
            ("lv", {"yxType": "LVC", "sortable": False, "tdCls": "custom-column"}, None, None),
            ("cl", {"yxType": "CLOB"}, None, None),
            ("lb", {"yxType": "LVB"}, None, None),
            ("vb", {"yxType": "VARBINARY", "yxTooltip": True}, None, {"xtype": "textfield"}),
        ]
        for name, members, field_type, editor in cases:
            with self.subTest(column=name):
                column = columns[name]
                self.assertEqual({k: column.get(k) for k in members}, members)
                self.assertEqual(column["editor"], editor)
                self.assertEqual(fields[name].get("type"), field_type)
                self.assertIs(fields[name]["allowNull"], True)
                self.assertEqual(column["minWidth"], 50)
        self.assertNotIn("yxTooltip", columns["rowid"])
        self.assertEqual(fields["ts"]["dateFormat"], "m/d/Y H:i:s.u")
        self.assertEqual(fields["f"]["uncheckedValue"], "false")
        # Widths: 7 pixels a character of the widest cell or header, 20 more when right-aligned.
        self.assertEqual(columns["rowid"]["width"], 6 * 7 + 20)  # the header "(char)"
        self.assertEqual(columns["v"]["width"], 1000 * 7 + 15)  # the longest line of the two-line value
        self.assertEqual(columns["b"]["width"], (10 + 4) * 7 + 20)

    def test_cells_by_type_and_long_values(self):
        rows = self.grid("select * from kinds order by rowid")["rows"]
        first = rows[0]
        self.assertEqual({k: first[k] for k in ("c", "v", "n", "s", "i", "b", "f", "lv", "cl", "lb", "vb")},
                         {"c": "ab", "v": "one", "n": "12.500", "s": -3, "i": 42, "b": 9000000000, "f": True,
                          "lv": "long", "cl": "c", "lb": "00FF", "vb": "0A0B"})
        self.assertEqual((first["d"], first["dt"], first["t"], first["ts"]),
                         (1.5, "03/05/2024", "13:45:07.250", "03/05/2024 13:45:07.250"))
        self.assertTrue(first["m"].startswith("7.25"), first)
        second = rows[1]
        self.assertEqual([second[k] for k in ("v", "lv", "lb", "vb")], ["< Large Data >"] * 4)
        # Nulls read JSON null in cells of every kind.
        self.assertEqual((second["cl"], second["i"], second["f"], second["n"]), (None, None, None, None))
        # Two lines of 1,000 characters are no long value: sent whole.
        self.assertEqual(len(rows[2]["v"]), 2001)
        # The query console: times as date-times, 64-bit integers as texts, bits as numbers, long values whole,
        # bytes as the grid shows them.
        query = self.server.session(self.tok, "execQuery", query="select t, b, f, i, lb, v from kinds order by rowid")
        self.assertEqual(query["result"][0], {"t": "01/01/2016 13:45:07.250", "b": "9000000000", "f": 1, "i": 42,
                                              "lb": "00FF", "v": "one"})
        self.assertEqual((len(query["result"][1]["v"]), query["result"][1]["i"]), (2000, None))

    def test_row_limits_and_empty_rows(self):
        counts = {limit: len(self.grid("select * from kinds", numRows=limit)["rows"]) for limit in (-1, 0, -2, 2, 9)}
        self.assertEqual(counts, {-1: 3, 0: 0, -2: 0, 2: 2, 9: 3})
        new = self.grid("select c, i from kinds", createNew=True)
        self.assertEqual(new["rows"], [{"c": None, "i": None}])
        self.assertEqual(new["metaData"]["timing"], {"exec": 0, "fetch": 0})
        change = self.grid("update kinds set s = s where 0")
        self.assertEqual((change["metaData"]["columns"], change["metaData"]["fields"], change["rows"]), ([], [], []))

    def test_a_fetch_that_fails_is_no_shorter_result(self):
        # The third row's value overflows: the rows before it are not a result.
        query = "select case when rowid < 3 then rowid else abs(-9223372036854775807 - 1) end from kinds"
        reply = self.server.session(self.tok, "execStatement", query=query)
        self.assertEqual(reply["type"], "exception", reply)
        self.assertNotIn("result", reply)
        script = self.server.session(self.tok, "execScriptStatement", query=query)["result"]
        self.assertNotEqual(script["error"]["errNo"], 0, script)


class ScriptTest(ServerCase):
    """The script console: statements, console commands and their replies."""

    def setUp(self):
        self.server.sql("work", "drop table if exists lines; create table lines(id integer, note varchar(20), "
                                "tiny tinyint, flag bit, body lvarchar, pic lvarbinary);"
                                "insert into lines values(1, 'one', 7, 1, printf('%.3000c', 'x'), zeroblob(3000)),"
                                "(2, null, -100, 0, 'b', x'01'), (3, 'three', 0, 1, 'c', x'02');")
        self.tok = self.token(createNewSession=True)

    def script(self, query=None, **yx):
        if query is not None:
            yx["query"] = query
        reply = self.server.call("execScriptStatement", {"token": self.tok, "yxInfo": yx})
        self.assertEqual(reply["type"], "rpc", reply)
        return reply["result"]

    def committed(self):
        return self.server.sql("work", "select group_concat(id) from (select id from lines order by id)")

    def test_result_set_columns_rows_and_widths(self):
        result = self.script("select id, note, tiny, flag, body, pic from lines order by id")
        self.assertEqual(list(result), ["affectedRows", "statement", "columns", "rows", "error"])
        self.assertEqual(result["columns"]["type"], ["int", "varchar", "tinyint", "bit", "lvarchar", "lvarbinary"])
        self.assertEqual(result["columns"]["name"], ["id", "note", "tiny", "flag", "body", "pic"])
        # tinyint counts one character, a bit five, a null cell six.
        self.assertEqual(result["columns"]["len"][:4], [2, 6, 4, 5])
        first, second = result["rows"][0], result["rows"][1]
        self.assertEqual((first["id"], first["note"], first["tiny"], first["flag"]), (1, "one", 7, True))
        self.assertEqual(second["note"], None)
        self.assertTrue(first["body"].endswith(" Truncated Data !!! "))
        self.assertEqual(len(first["body"]), 1023 + len(" Truncated Data !!! "))
        self.assertTrue(first["pic"].endswith(" < Truncated Data !!! >"))
        self.assertEqual(first["pic"][:2048], "00" * 1024)
        whole = self.script("select body, pic from lines where id = 1", noTruncate=True)["rows"][0]
        self.assertEqual((len(whole["body"]), len(whole["pic"])), (3000, 6000))
        self.assertEqual(result["error"], {"errNo": 0, "errDesc": ""})

    def test_row_limits(self):
        counts = [len(self.script("select * from lines", **limit).get("rows", []))
                  for limit in ({}, {"maxRows": "All"}, {"maxRows": "all"}, {"maxRows": "2"}, {"maxRows": 0})]
        self.assertEqual(counts, [3, 3, 0, 2, 0])
        long_name = "n" * 70
        named = self.script("select 1 as %s" % long_name)["columns"]
        self.assertEqual((named["name"], named["len"]), (["n" * 64], [64]))

    def test_changes_commands_and_errors(self):
        insert = self.script("insert into lines(id) values(4), (5)", time=True)
        self.assertEqual(insert["affectedRows"], 2)
        self.assertNotIn("columns", insert)
        self.assertEqual(set(insert["timing"]), {"exec", "fetch"})
        self.assertEqual(self.committed(), "1,2,3")
        for text in ("COMMIT WORK", "rollback", "commit;", "echo hello", "spool off"):
            with self.subTest(text=text):
                self.assertEqual(self.script(text)["error"]["errNo"], 0)
        self.assertEqual(self.committed(), "1,2,3,4,5")
        settings = self.script("SET SCHEMA Main", time=True)
        self.assertEqual((settings["statement"], settings["error"]["errNo"], settings["timing"]),
                         ("set schema main", 0, {"exec": 0, "fetch": 0}))
        self.assertEqual(self.script("set transaction isolation level serializable")["error"]["errNo"], 0)
        # An unknown level goes to the client, which refuses it.
        for text in ("set transaction isolation level read", "set transaction read write now"):
            self.assertNotEqual(self.script(text)["error"]["errNo"], 0, text)
        self.assertEqual(self.script("set transaction read only")["error"]["errNo"], 0)
        bad = self.script("select nothing from lines")
        self.assertNotEqual(bad["error"]["errNo"], 0)
        self.assertTrue(bad["error"]["errDesc"])
        self.assertIn("errPos", bad["error"])
        self.assertNotIn("columns", bad)
        nothing = self.script()
        self.assertEqual((nothing["error"], "statement" in nothing), ({"errNo": 0, "errDesc": ""}, False))

    def test_writes_returning_rows_count_every_row_whatever_the_row_limit(self):
        for limit, shown in (({"maxRows": "1"}, 1), ({"maxRows": 0}, 0), ({}, 3)):
            with self.subTest(limit=limit):
                result = self.script("update lines set tiny = tiny + 1 returning id", **limit)
                self.assertEqual((result["affectedRows"], len(result.get("rows", []))), (3, shown), result)
        self.assertEqual(self.script("create table counted(v integer)")["affectedRows"], 0)

    def test_script_suspends_the_sessions_auto_commit(self):
        self.server.session(self.tok, "setTransaction", action="autoOn")
        self.script("set autocommit off")
        self.script("insert into lines(id) values(6)")
        self.assertEqual(self.committed(), "1,2,3")  # the script's work waits for its end
        self.assertEqual(self.server.session(self.tok, "terminateScript")["type"], "rpc")
        self.script("echo done")  # the session commits after each call again
        self.assertEqual(self.committed(), "1,2,3,6")


class DumpTest(ServerCase):
    """A table's rows in its script: insert statements that give the rows back."""

    def test_rows_dumped_with_commit_lines_and_run_again(self):
        self.server.sql("work", "drop table if exists \"it's\"; create table \"it's\"(id integer, name varchar(20), "
                                "price real, flag bit, pic lvarbinary);"
                                "insert into \"it's\" values(1, 'O''Brien''s', 1.5, 1, x'00ff10'), "
                                "(2, null, null, 0, null), (3, 'c', 2, null, x''), (4, 'd', -0.25, 1, x'41'), "
                                "(5, ';', 1, 0, x'0000');")
        tok = self.token()
        def script(**yx):
            info = {"objectType": "table", "objectOwner": "main", "objectName": "it's", "dumpRows": True}
            info.update(yx)
            reply = self.server.call("getSqlScript", {"token": tok, "yxInfo": info})
            if reply.get("message", "").startswith("ploverRouter -> Function not found"):
                self.skipTest("no table scripts in this build")
            self.assertEqual(reply["type"], "rpc", reply)
            return reply["result"]["text"]
        text = script(commitFrequency=2)
        lines = [line for line in text.split("\n") if line.startswith("insert into") or line == "commit;"]
        self.assertEqual(lines[:2], ["insert into \"main\".\"it's\" values('1','O''Brien''s','1.5',1,x'00FF10');",
                                     "insert into \"main\".\"it's\" values('2',NULL,NULL,0,NULL);"])
        # A commit line after every second row, none after the fifth.
        self.assertEqual([line == "commit;" for line in lines], [False, False, True, False, False, True, False])
        self.assertEqual(script().count("commit;"), 0)
        # Run on an empty database, the script gives the same rows back.
        copy = self.server.tree.path("data/BRENLOXS/copy.db")
        out = subprocess.run(["sqlite3", copy], input=text.replace("\ncommit;", ""), capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(out.stderr, "")
        check = "select id, quote(name), price, flag, hex(pic) from \"it's\" order by id"
        original = self.server.sql("work", check)
        self.assertEqual(subprocess.run(["sqlite3", copy, check], capture_output=True, text=True).stdout.strip(),
                         original)
        self.assertIn("1|'O''Brien''s'|1.5|1|00FF10", original)


    def test_doubles_dumped_read_back_equal(self):
        self.server.sql("work", "drop table if exists ratios; create table ratios(id integer, v double precision, "
                                "r real); insert into ratios values(1, 1e-9, 0.1), (2, 0.1, 1e-9), (3, 1.0/3, 1.0/3),"
                                " (4, -2.5e300, 3.4e38), (5, 123456789.123456789, -0.0000123);")
        tok = self.token()
        reply = self.server.call("getSqlScript", {"token": tok, "yxInfo": {
            "objectType": "table", "objectOwner": "main", "objectName": "ratios", "dumpRows": True}})
        text = reply["result"]["text"]
        copy = self.server.tree.path("data/BRENLOXS/copy.db")
        subprocess.run(["sqlite3", copy, "drop table if exists ratios"], check=True)
        out = subprocess.run(["sqlite3", copy], input=text, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stderr, "")
        check = "select id, quote(v), quote(r) from ratios order by id"
        self.assertEqual(subprocess.run(["sqlite3", copy, check], capture_output=True, text=True).stdout.strip(),
                         self.server.sql("work", check))


    def test_infinite_doubles_dumped_with_every_row_after_them(self):
        self.server.sql("work", "drop table if exists edges; create table edges(id integer, v double precision, "
                                "r real); insert into edges values(1, 1e999, -1e999), (2, -1e999, 2.5), "
                                "(3, 0.5, 1e999), (4, null, null);")
        tok = self.token()
        reply = self.server.call("getSqlScript", {"token": tok, "yxInfo": {
            "objectType": "table", "objectOwner": "main", "objectName": "edges", "dumpRows": True}})
        self.assertEqual(reply["type"], "rpc", reply)
        text = reply["result"]["text"]
        self.assertEqual(text.count("insert into"), 4, text)
        self.assertNotIn("left out", text)
        copy = self.server.tree.path("data/BRENLOXS/copy.db")
        subprocess.run(["sqlite3", copy, "drop table if exists edges"], check=True)
        out = subprocess.run(["sqlite3", copy], input=text, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stderr, "")
        check = "select id, quote(v), quote(r), typeof(v), typeof(r) from edges order by id"
        original = self.server.sql("work", check)
        self.assertIn("1|Inf|-Inf|real|real", original)
        self.assertEqual(subprocess.run(["sqlite3", copy, check], capture_output=True, text=True).stdout.strip(),
                         original)

    def test_large_money_read_and_dumped_whole(self):
        self.server.sql("work", "drop table if exists cash; create table cash(id integer, m money, n numeric(20,2));"
                                "insert into cash values(1, 123456789.5, cast('123456789012345678.91' as blob)),"
                                " (2, cast('-98765432109876543.21' as blob), 1.5);")
        tok = self.token()
        rows = self.server.session(tok, "execQuery", query="select id, m, n from cash order by id")["result"]
        self.assertEqual([(r["m"], r["n"]) for r in rows],
                         [("123456789.5", "123456789012345678.91"), ("-98765432109876543.21", "1.50")])
        reply = self.server.call("getSqlScript", {"token": tok, "yxInfo": {
            "objectType": "table", "objectOwner": "main", "objectName": "cash", "dumpRows": True}})
        text = reply["result"]["text"]
        self.assertNotIn(",)", text)
        self.assertNotIn("(,", text)
        self.assertIn("'123456789012345678.91'", text)


class EngineTableTest(ServerCase):
    """Tables the engine made (through REST), changed and written through the
    workbench: the engine's catalog keeps up, its names stay its own, and a
    database in use is not deleted under the session."""

    def rest(self, method, path, body=None):
        status, payload = self.server.http(method, "/quarn/api/v1/" + path,
                                           None if body is None else json.dumps(body),
                                           {"Authorization": "Basic " + b64("ADMIN:TRUVE")})
        return status, json.loads(payload) if payload[:1] == b"{" else payload

    def make_table(self, name, fields=None):
        status, reply = self.rest("POST", "table/work/" + name, {"fields": fields or [
            {"name": "id", "type": "INTEGER"}, {"name": "label", "type": "VARCHAR", "length": 10}]})
        self.assertEqual(status, 200, reply)

    def execute(self, token, query):
        return self.server.session(token, "execStatement", query=query)

    def assert_refused(self, token, queries):
        """Each statement is refused as a write the user may not make (9112)."""
        for query in queries:
            with self.subTest(query=query):
                reply = self.execute(token, query)
                self.assertEqual(reply["type"], "exception", reply)
                self.assertIn("9112", reply["message"])

    def test_engine_binary_fields_read_as_hex_in_queries(self):
        # Fields the engine made binary read as their bytes' digits, as the grid and REST give them.
        self.make_table("ebytes", [{"name": "b", "type": "BLOB"}, {"name": "bin", "type": "BINARY", "length": 4}])
        self.server.sql("work", "insert into ebytes(b, bin) values(x'41004200', x'00FF10AB')")
        tok = self.token()
        reply = self.server.session(tok, "execQuery", query="select * from ebytes")
        self.assertEqual(reply["type"], "rpc", reply)
        self.assertEqual([{k: row[k] for k in ("b", "bin")} for row in reply["result"]],
                         [{"b": "41004200", "bin": "00FF10AB"}])

    def test_engine_decimals_read_in_their_declared_places(self):
        # A decimal made with a precision reads in the places its scale
        # declares, as REST reads it: never its double's every digit.
        self.make_table("edec", [{"name": "n3", "type": "NUMBER", "precision": 12, "scale": 3},
                                 {"name": "n", "type": "NUMBER", "precision": 20}])
        for body in ({"n3": -99999.999, "n": 0.5}, {"n3": 123456789.123, "n": -99999}):
            self.assertEqual(self.rest("POST", "record/work/edec", body)[0], 200)
        expected = [{"n3": "-99999.999", "n": "0.5"}, {"n3": "123456789.123", "n": "-99999"}]
        tok = self.token()
        reply = self.server.session(tok, "execQuery", query="select n3, n from edec order by rowid")
        self.assertEqual(reply.get("result"), expected, reply)
        grid = self.server.call("getTableRecords", {"token": tok, "yxInfo": {"nodeId": {"user": "main", "name": "edec"}},
                                                    "limit": 10, "start": 0})["result"]["rows"]
        self.assertEqual([{k: row[k] for k in expected[0]} for row in grid], expected)

    def add_user(self, name, password):
        """A user of the server who is no administrator of it."""
        salt = os.urandom(16)
        digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 10000, 32)
        with sqlite3.connect(self.server.path("data/BRENLOXS/rl_server.db"), timeout=10) as db:
            db.execute("INSERT INTO rl_users(name, salt, hash, iterations, admin) VALUES(?, ?, ?, 10000, 0)",
                       (name, salt, digest))

    def test_reserved_names_are_refused_in_every_schema(self):
        # As a user who is no administrator: a temporary table of a reserved
        # name would stand before the engine's own catalog in its statements.
        self.add_user("TEMPER", "temperpw")
        self.make_table("ctl2", [{"name": "a", "type": "INTEGER"}, {"name": "b", "type": "VARCHAR", "length": 10}])
        reply = self.server.connect("work", user="TEMPER", password="temperpw", autoCommit=True)
        self.assertEqual(reply["type"], "rpc", reply)
        tok = reply["result"]["token"]
        self.assert_refused(tok, [
            "create temp table rl_tables(name text primary key, create_mode int, identity_field text)",
            "create temp table rl_fields(a)", "create temp table zv_routines(a)", "create temp table zv_identities(a)",
            "create temp view rl_indexes as select 1", "create table temp.rl_segments(a)"])
        # The engine's statements name their schema: its catalog follows a
        # rename, and its fields keep their types and lengths.
        for query in ("alter table ctl2 rename to ctl2b", "alter table ctl2b add column c blob",
                      "insert into ctl2b(a, b) values('zzz', 'waytoolongtextforten')"):
            self.execute(tok, query)
        self.assertEqual(self.server.sql("work", "select name from rl_tables where name like 'ctl2%'"), "ctl2b")
        self.assertEqual(self.server.sql("work", "select count(*) from ctl2b where typeof(a) <> 'integer' or "
                                                 "length(b) > 10"), "0")
        self.assertEqual(self.rest("GET", "table/work/ctl2b")[0], 200)

    def test_sql_drops_and_renames_keep_the_engines_catalog(self):
        for name in ("cust", "orders"):
            self.make_table(name)
        self.assertEqual(self.rest("POST", "index/work/orders/byid", {"fields": [{"name": "id"}]})[0], 200)
        tok = self.token(autoCommit=True)
        for query in ("drop table cust", "alter table orders rename to orders2"):
            self.assertEqual(self.execute(tok, query)["type"], "rpc", query)
        catalog = ("select name from rl_tables where name like 'cust%' or name like 'orders%';"
                   "select distinct tbl from rl_fields where tbl like 'cust%' or tbl like 'orders%';"
                   "select name from sqlite_master where type = 'index' and tbl_name like 'orders%'")
        self.assertEqual(self.server.sql("work", catalog).split(), ["orders2", "orders2", "orders2.byid"])
        # REST sees the dropped table gone (and makes it anew), the renamed one under its new name only.
        self.assertNotEqual(self.rest("GET", "table/work/cust")[0], 200)
        self.assertNotEqual(self.rest("GET", "table/work/orders")[0], 200)
        self.make_table("cust")
        for table in ("cust", "orders2"):
            status, reply = self.rest("POST", "record/work/" + table, {"id": 5, "label": "five"})
            self.assertEqual(status, 200, reply)
        self.assertEqual(self.server.sql("work", "select id from orders2 where id = 5"), "5")
        # A rename the engine cannot follow, a field renamed or removed behind
        # its back, or a drop rolled back, leaves table and catalog as they were.
        for query in ('alter table orders2 rename to "two words"', "alter table orders2 rename column label to tag",
                      "alter table orders2 rename label to tag", "alter table orders2 drop column label",
                      "alter table orders2 add column extra integer", "alter table main.orders2 add extra text"):
            self.assertEqual(self.execute(tok, query)["type"], "exception", query)
        self.assertEqual(self.server.sql("work", "select group_concat(name) from pragma_table_info('orders2') "
                                                 "where name not like 'rl%'"), "id,label")
        self.assertEqual([f["name"] for f in self.rest("GET", "table/work/orders2")[1]["fields"]], ["id", "label"])
        # A table of SQL's own takes every alteration.
        self.assertEqual(self.execute(tok, "create table own(a integer)")["type"], "rpc")
        self.assertEqual(self.execute(tok, "alter table own add column b text")["type"], "rpc")
        manual = self.token(autoCommit=False)
        self.assertEqual(self.execute(manual, "drop table orders2")["type"], "rpc")
        self.assertEqual(self.execute(manual, "rollback")["type"], "rpc")
        self.assertEqual(self.server.sql("work", catalog).split(), ["cust", "orders2", "cust", "orders2",
                                                                    "orders2.byid"])

    def test_text_that_is_not_utf8_is_refused_in_the_engines_tables(self):
        self.make_table("texts")
        self.assertEqual(self.rest("POST", "record/work/texts", {"id": 1, "label": "kept"})[0], 200)
        tok = self.token(autoCommit=True)
        before = self.server.sql("work", "select rowid, id, hex(label) from texts")
        for query in ("insert into texts(id, label) values(2, cast(x'E9' as text))",
                      "insert into texts(id, label) values(3, char(55296))",
                      "insert into texts(id, label) values(4, x'41E9')",
                      "update texts set label = cast(x'41E9' as text) where id = 1",
                      "update texts set label = label || cast(x'E9' as text)"):
            with self.subTest(query=query):
                reply = self.execute(tok, query)
                self.assertEqual(reply["type"], "exception", reply)
                self.assertIn("Value of field [label] is not UTF-8 text", reply["message"])
        self.assertEqual(self.server.sql("work", "select rowid, id, hex(label) from texts"), before)
        self.assertEqual(self.execute(tok, "update texts set label = 'caf' || char(233) where id = 1")["type"], "rpc")
        self.assertEqual(self.rest("GET", "table/work/texts")[0], 200)
        self.assertEqual(self.server.sql("work", "select label from texts"), "café")

    def test_the_engines_names_are_not_taken_by_renames_or_indexes(self):
        tok = self.token(autoCommit=True)
        self.execute(tok, "create table plain(a integer)")
        self.assert_refused(tok, ("alter table plain rename to rl_browser_props",
                                  'alter table plain rename to "RL_Tables"', "alter table main.plain rename to 'rl_x'",
                                  "create index rl_browser_props on plain(a)"))
        self.assertEqual(self.server.sql("work", "select name from sqlite_master where name like 'plain%'"
                                                 " or name in ('rl_browser_props', 'rl_x')"), "plain")

    def test_the_identities_the_library_keeps_are_out_of_reach_of_statements(self):
        self.add_user("LOWID", "lowidpw")
        low = self.server.connect("work", user="LOWID", password="lowidpw", autoCommit=True)["result"]["token"]
        self.assertEqual(self.execute(low, "create table idt(id integer primary key identity(100,10), v text)")["type"],
                         "rpc")
        for value in ("a", "b"):
            self.assertEqual(self.execute(low, "insert into idt(v) values('%s')" % value)["type"], "rpc")
        self.assert_refused(low, ("update zv_identities set seed=5, increment=1 where tbl='idt'",
                                  "delete from zv_identities", "insert into zv_identities values('other', 'id', 1, 1)",
                                  "drop table zv_identities", "alter table zv_identities rename to kept"))
        self.assertEqual(self.execute(low, "insert into idt(v) values('c')")["type"], "rpc")
        kept = ("select group_concat(id) from (select id from idt order by v);"
                "select seed || '/' || increment from zv_identities where tbl = 'idt'")
        self.assertEqual(self.server.sql("work", kept), "100,110,120\n100/10")

    def test_the_brokers_database_is_written_by_administrators_only(self):
        self.add_user("CLERK", "clerkpw")
        self.server.create_db("brenlox")
        admin = self.server.connect("brenlox", autoCommit=True)["result"]["token"]
        self.assertEqual(self.execute(admin, "create table position(k integer)")["type"], "rpc")
        self.assertEqual(self.execute(admin, "insert into position values(1)")["type"], "rpc")
        clerk = self.server.connect("brenlox", user="CLERK", password="clerkpw", autoCommit=True)["result"]["token"]
        self.assertEqual(self.server.session(clerk, "execQuery", query="select k from position")["result"], [{"k": 1}])
        self.assert_refused(clerk, ("insert into position values(2)", "delete from position", "drop table position",
                                    "create table mine(a integer)", "create temp table scratch(a integer)",
                                    "create procedure p (IN a integer) BEGIN a = 1; END"))
        script = self.server.call("execScriptStatement", {"token": clerk, "yxInfo": {
            "query": "update position set k = 3"}})["result"]
        self.assertEqual(script["error"]["errNo"], 9112, script)
        self.assertEqual(self.server.sql("brenlox", "select k from position; select count(*) from sqlite_master"
                                                    " where name in ('mine', 'zv_routines')"), "1\n0")
        # Elsewhere the same user writes as before.
        work = self.server.connect("work", user="CLERK", password="clerkpw", autoCommit=True)["result"]["token"]
        self.assertEqual(self.execute(work, "create table clerks(a integer)")["type"], "rpc")

    def test_the_engine_opens_the_brokers_database_read_only_for_others(self):
        self.add_user("BOB", "bobpw")
        self.rest("POST", "database/brenlox")  # the class's other test may have made it
        self.make_table("mqtt_client")  # in "work": the same user writes there as before
        status, reply = self.rest("POST", "table/brenlox/mqtt_client", {"fields": [
            {"name": "id", "type": "INTEGER"}, {"name": "label", "type": "VARCHAR", "length": 10}]})
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.rest("POST", "record/brenlox/mqtt_client", {"id": 1, "label": "one"})[0], 200)

        def as_bob(method, path, body=None):
            return self.server.http(method, "/quarn/api/v1/" + path, None if body is None else json.dumps(body),
                                    {"Authorization": "Basic " + b64("BOB:bobpw")})
        self.assertEqual(as_bob("GET", "table/brenlox/mqtt_client")[0], 200)  # reads stay allowed
        for method, path, body in (("DELETE", "table/brenlox/mqtt_client", None),
                                   # the broker is off here: nothing holds the file, and still none of it is
                                   # deleted nor made again by another user
                                   ("DELETE", "database/brenlox", None),
                                   ("POST", "database/brenlox", None),
                                   ("POST", "record/brenlox/mqtt_client", {"id": 2, "label": "two"}),
                                   ("POST", "table/brenlox/mine", {"fields": [{"name": "a", "type": "INTEGER"}]})):
            with self.subTest(method=method, path=path):
                status, payload = as_bob(method, path, body)
                # The engine's refusal of a read-only database, with its meaning.
                self.assertEqual((status, json.loads(payload)), (403, {
                    "_errorCode": 4219, "_errorMessage": "Only an administrator of the server writes this database"}))
        self.assertEqual(self.server.sql("brenlox", "select id, label from mqtt_client; select count(*) from"
                                                    " sqlite_master where name = 'mine'"), "1|one\n0")
        # The same user writes other databases as before.
        self.assertEqual(as_bob("POST", "record/work/mqtt_client", {"id": 2, "label": "two"})[0], 200)

    def test_a_database_the_session_holds_is_not_deleted(self):
        self.server.create_db("held")
        tok = self.server.connect("held", autoCommit=True)["result"]["token"]
        self.assertEqual(self.execute(tok, "create table t(a integer)")["type"], "rpc")
        self.assertNotEqual(self.rest("DELETE", "database/held")[0], 200)
        self.assertEqual(self.execute(tok, "insert into t values(1)")["type"], "rpc")
        self.assertEqual(self.server.sql("held", "select a from t"), "1")
        self.server.session(tok, "disconnect")
        self.assertEqual(self.rest("DELETE", "database/held")[0], 200)
        self.assertFalse(os.path.exists(self.server.db_file("held")))

    def table_script(self, token, name):
        return self.server.call("getSqlScript", {"token": token, "yxInfo": {
            "objectType": "TABLE", "objectOwner": "main", "objectName": name}})["result"]["text"]

    def script_run_on_copy(self, token, name):
        """The table's script, run on a new database "<name>copy" whose table
        has the same script; the script and a session on the copy."""
        script = self.table_script(token, name)
        self.server.create_db(name + "copy")
        copy = self.server.connect(name + "copy", autoCommit=True)["result"]["token"]
        self.assertEqual(self.execute(copy, script.rstrip().rstrip(";"))["type"], "rpc", script)
        self.assertEqual(self.table_script(copy, name), script)
        return script, copy

    def test_scripts_of_engine_tables_make_the_same_table(self):
        self.make_table("typed", [{"name": "c", "type": "CHAR", "length": 5},
                                  {"name": "v", "type": "VARCHAR", "length": 5},
                                  {"name": "n", "type": "NUMBER", "precision": 32, "scale": 10},
                                  {"name": "m", "type": "MONEY", "precision": 10}])
        script, _ = self.script_run_on_copy(self.token(autoCommit=True), "typed")
        for piece in ('"c" character(5)', '"v" varchar(5)', '"n" numeric(32,10)', '"m" money(10)'):
            self.assertIn(piece, script)

    def test_scripts_keep_the_identitys_seed_and_increment(self):
        tok = self.token(autoCommit=True)
        self.assertEqual(self.execute(tok, "create table seeded(id integer identity (100, 5), v varchar(10),"
                                           " constraint seeded_pk primary key (id))")["type"], "rpc")
        script, copy = self.script_run_on_copy(tok, "seeded")
        self.assertIn('"id" integer identity (100,5)', script)
        for query in ("insert into seeded(v) values('a')", "insert into seeded(v) values('b'), ('c')",
                      "insert into seeded values(null, 'd')"):
            self.assertEqual(self.execute(copy, query)["type"], "rpc", query)
        self.assertEqual(self.server.sql("seededcopy", "select id from seeded order by v").split(),
                         ["100", "105", "110", "115"])
        # Renamed, the table keeps its identity; dropped, the identity goes with it.
        self.assertEqual(self.execute(copy, "alter table seeded rename to seeded2")["type"], "rpc")
        self.assertEqual(self.execute(copy, "insert into seeded2(v) values('e')")["type"], "rpc")
        self.assertEqual(self.server.sql("seededcopy", "select id from seeded2 where v = 'e'"), "120")
        self.assertEqual(self.execute(copy, "drop table seeded2")["type"], "rpc")
        self.assertEqual(self.server.sql("seededcopy", "select tbl from zv_identities"), "")

    def test_an_identity_of_one_and_one_is_kept_as_any_other(self):
        tok = self.token(autoCommit=True)
        self.assertEqual(self.execute(tok, "create table idt11(id integer identity(1,1), v varchar(10))")["type"],
                         "rpc")
        script, copy = self.script_run_on_copy(tok, "idt11")
        self.assertIn('"id" integer identity (1,1)', script)
        for query in ("insert into idt11(v) values('a')", "insert into idt11(v) values('b'), ('c')",
                      "insert into idt11 values(null, 'd')"):
            self.assertEqual(self.execute(copy, query)["type"], "rpc", query)
        self.assertEqual(self.server.sql("idt11copy", "select id from idt11 order by v").split(), ["1", "2", "3", "4"])
        refused = self.execute(tok, "create temp table idt11t(id integer identity(1,1))")
        self.assertEqual(refused["type"], "exception", refused)
        self.assertIn("9112", refused["message"])

    def test_money_keeps_four_decimals_and_unsigned_fields_their_range(self):
        self.make_table("amounts", [{"name": "m", "type": "MONEY", "precision": 10},
                                    {"name": "u", "type": "BIGINT"}])
        # REST has no unsigned type: the field made unsigned as the table browser makes it.
        self.server.sql("work", "update rl_fields set type = 239 where tbl = 'amounts' and name = 'u';"
                                "update rl_schema set value = value + 1 where key = 'catalog_generation'")
        tok = self.token(autoCommit=True)
        # A value with more places than the field keeps is refused by REST and by SQL alike, never rounded.
        self.assertEqual(self.rest("POST", "record/work/amounts", {"m": 0.00001})[0], 400)
        self.assertEqual(self.rest("POST", "record/work/amounts", {"m": 0.5})[0], 200)
        for amount in ("1.23456", "'1.23456'", "1.2345 + 0.00001"):
            self.assertEqual(self.execute(tok, "insert into amounts(m) values(%s)" % amount)["type"], "exception")
        self.assertEqual(self.execute(tok, "insert into amounts(m, u) values(round(1.23456, 4), 18446744073709551615)")
                         ["type"], "rpc")
        self.assertEqual(self.server.sql("work", "select m from amounts order by rowid").split(), ["0.5", "1.2346"])
        self.assertEqual(self.server.sql("work", "select u from amounts where u is not null"), "-1")

    def test_decimals_read_in_their_fields_scale_in_plain_digits(self):
        # As REST and JSON-RPC read them: money of scale 2 with 2 places, a
        # NUMBER without a scale with the digits it has, never an exponent.
        self.make_table("scaled", [{"name": "m2", "type": "MONEY", "precision": 10, "scale": 2},
                                   {"name": "m", "type": "MONEY", "precision": 10},
                                   {"name": "n", "type": "NUMBER", "precision": 20},
                                   {"name": "n3", "type": "NUMBER", "precision": 10, "scale": 3}])
        self.assertEqual(self.rest("POST", "record/work/scaled",
                                   {"m2": 12.5, "m": 1.5, "n": 0.0000000001, "n3": -2.5})[0], 200)
        expected = {"m2": "12.50", "m": "1.5000", "n": "0.0000000001", "n3": "-2.500"}
        tok = self.token()
        query = self.server.session(tok, "execQuery", query="select m2, m, n, n3 from scaled")["result"]
        self.assertEqual(query, [expected])
        page = self.server.call("getTableRecords", {"token": tok, "yxInfo": {"nodeId": {"user": "main",
                                                                                        "name": "scaled"}}})
        self.assertEqual([{k: r[k] for k in expected} for r in page["result"]["rows"]], [expected], page)

    def test_decimals_of_sql_made_columns_read_whole(self):
        # SQL keeps a double of every digit, and an infinity, in a numeric
        # column: a read gives every digit it has, never a rounded or made-up
        # number.
        self.server.sql("work", "drop table if exists sqlnum; create table sqlnum(k integer, a numeric(5,2), b numeric);"
                                "insert into sqlnum values(1, 0.1 + 0.2, 1.2345678901234567),"
                                "(2, 9e999, -0.30000000000000004), (3, -9e999, 1e-300 * 1e-10)")
        tok = self.token()
        rows = self.server.session(tok, "execQuery", query="select a, b from sqlnum order by k")["result"]
        self.assertEqual([r["b"] for r in rows], ["1.2345678901234567", "-0.30000000000000004",
                                                  "0." + "0" * 309 + "1"])
        self.assertEqual(rows[0]["a"], "0.30000000000000004")
        self.assertEqual([r["a"] for r in rows[1:]], ["Inf", "-Inf"])

    def unsigned_table(self, name):
        """A table of each unsigned integer width, made unsigned as the table
        browser makes it (REST has no unsigned type), and a REAL field."""
        self.make_table(name, [{"name": "t", "type": "TINYINT"}, {"name": "s", "type": "SMALLINT"},
                               {"name": "i", "type": "INTEGER"}, {"name": "b", "type": "BIGINT"},
                               {"name": "r", "type": "REAL"}])
        self.server.sql("work", "".join("update rl_fields set type = %d where tbl = '%s' and name = '%s';"
                                        % (code, name, field) for field, code in (("t", 24), ("s", 41), ("i", 59),
                                                                                  ("b", 239)))
                        + "update rl_schema set value = value + 1 where key = 'catalog_generation'")

    def test_unsigned_fields_take_their_range_and_refuse_negatives(self):
        self.unsigned_table("widths")
        tok = self.token(autoCommit=True)
        largest = "insert into widths(t, s, i, b) values(255, 65535, 4294967295, 18446744073709551615)"
        self.assertEqual(self.execute(tok, largest)["type"], "rpc")
        for field in ("t", "s", "i", "b"):
            for value in ("-1", "-1.0", "'-1'", "-9223372036854775808"):
                for query in ("insert into widths(%s) values(%s)" % (field, value),
                              "insert into widths(%s) select %s" % (field, value),
                              "update widths set %s = %s" % (field, value)):
                    with self.subTest(query=query):
                        self.assertEqual(self.execute(tok, query)["type"], "exception")
        # The engine keeps an unsigned 64-bit value as its bit pattern; the
        # other widths hold their values as they are.
        self.assertEqual(self.server.sql("work", "select t, s, i, b from widths"), "255|65535|4294967295|-1")
        # Every read of the workbench shows the values as written.
        grid = self.execute(tok, "select t, s, i, b from widths")
        self.assertEqual(grid["type"], "rpc", grid)
        self.assertEqual(grid["result"]["rows"], [{"t": 255, "s": 65535, "i": 4294967295,
                                                   "b": "18446744073709551615"}])
        query = self.server.session(tok, "execQuery", query="select t, s, i, b from widths")
        # (the consoles give 64-bit integers as text)
        self.assertEqual(query["result"], [{"t": 255, "s": 65535, "i": "4294967295", "b": "18446744073709551615"}])
        script = self.server.call("execScriptStatement", {"token": tok, "yxInfo": {"query": "select t, s, i, b from widths"}})
        self.assertEqual(script["result"]["rows"], [{"t": 255, "s": 65535, "i": "4294967295",
                                                     "b": "18446744073709551615"}], script)

    def test_scripts_keep_unsigned_ranges_and_real_fields(self):
        self.unsigned_table("ranges")
        script, _ = self.script_run_on_copy(self.token(autoCommit=True), "ranges")
        for piece in ('"t" smallint', '"s" integer', '"i" bigint', '"b" numeric(20)', '"r" real'):
            self.assertIn(piece, script)

    def test_decimals_without_a_precision_are_scripted_as_unbounded(self):
        self.make_table("loose", [{"name": "n", "type": "NUMBER", "precision": 32, "scale": 10},
                                  {"name": "m", "type": "MONEY", "precision": 20}])
        # Without a precision, as the broker and the table browser make them.
        self.server.sql("work", "update rl_fields set scale = scale & 65535 where tbl = 'loose';"
                                "update rl_schema set value = value + 1 where key = 'catalog_generation'")
        status, reply = self.rest("GET", "table/work/loose")
        self.assertEqual([(f.get("precision"), f.get("scale")) for f in reply["fields"]], [(0, 10), (0, None)], reply)
        tok = self.token(autoCommit=True)
        # The engine bounds no digits of them: neither may the script.
        wide = "12345678901234567890123.0123456789"
        self.assertEqual(self.execute(tok, "insert into loose(n, m) values(%s, %s)" % (wide, wide[:-6]))["type"], "rpc")
        self.assertEqual(self.server.sql("work", "select cast(n as text), cast(m as text) from loose"),
                         wide + "|12345678901234567890123.0123")
        script, _ = self.script_run_on_copy(tok, "loose")
        for piece in ('"n" numeric(0,10)', '"m" money(0)'):
            self.assertIn(piece, script)


class EndedLogonTest(ServerCase):
    """A logon the administrator ends through the monitor ends the
    workbench's session it belongs to: its next statement is refused with
    the engine's answer, and what it had open is rolled back."""
    MONITOR = True

    def monitor(self, command, body=None, token=None):
        return RunningHeron.post(self.server, "monitor/" + command, body, token)

    def test_a_killed_logon_runs_no_statement_and_keeps_nothing(self):
        add_engine_user(self.server, "BOB", "bobpw")
        admin = self.token(autoCommit=True)
        self.assertEqual(self.server.session(admin, "execStatement", query="create table acx(v varchar(20))")["type"],
                         "rpc")
        bob = self.server.connect("work", user="BOB", password="bobpw")["result"]["token"]
        self.assertEqual(self.server.session(bob, "execStatement", query="insert into acx values('open')")["type"],
                         "rpc")
        monitor = self.monitor("zvMonConnect", {"serverInfo": {"userName": b64("ADMIN"),
                                                               "userPassword": b64("TRUVE")}})["result"]["token"]
        rows = self.monitor("zvMonGetActiveConnections", {"showAll": True}, monitor)["Connections"]
        tasks = [r["Task"] for r in rows if r["UserName"].startswith("BOB")]
        self.assertTrue(tasks, rows)
        for task in tasks:
            self.assertTrue(self.monitor("zvMonKillUser", {"task": task, "uid": "BOB"}, monitor)["success"])
        refused = self.server.session(bob, "execStatement", query="insert into acx values('afterkill')")
        self.assertEqual(refused["type"], "exception", refused)
        self.assertIn("4232", refused["message"])
        self.assertIn("The logon was ended by the administrator", refused["message"])
        # The session is over: its token is answered as one that has expired.
        for method, yx in (("setTransaction", {"action": "commit"}), ("execStatement", {"query": "select 1"})):
            with self.subTest(method=method):
                self.assertEqual(self.server.session(bob, method, **yx).get("message"),
                                 "plover - Cannot locate a connection: expired ")
        self.assertEqual(self.server.sql("work", "select count(*) from acx"), "0")
        # Others go on.
        self.assertEqual(self.server.session(admin, "execQuery", query="select count(*) as n from acx")["result"],
                         [{"n": "0"}])

    def test_a_killed_idle_logon_lets_go_of_its_locks_without_its_client(self):
        auth = {"Authorization": "Basic " + b64("ADMIN:TRUVE")}

        def rest_write(value):
            status, payload = self.server.http("POST", "/quarn/api/v1/record/work/kle", json.dumps({"a": value}), auth)
            return status, payload

        status, payload = self.server.http("POST", "/quarn/api/v1/table/work/kle",
                                           json.dumps({"fields": [{"name": "a", "type": "INTEGER"}]}), auth)
        self.assertEqual(status, 200, payload)
        monitor = self.monitor("zvMonConnect", {"serverInfo": {"userName": b64("ADMIN"),
                                                               "userPassword": b64("TRUVE")}})["result"]["token"]

        def admin_tasks():
            rows = self.monitor("zvMonGetActiveConnections", {"showAll": True}, monitor)["Connections"]
            return {r["Task"] for r in rows if r["UserName"].startswith("ADMIN")}

        before = admin_tasks()
        # A session that wrote and went quiet: its transaction holds the table's write lock.
        quiet = self.token(autoCommit=False)
        self.assertEqual(self.server.session(quiet, "execStatement", query="insert into kle values(1)")["type"],
                         "rpc")
        tasks = admin_tasks() - before
        self.assertTrue(tasks)
        for task in tasks:
            self.assertTrue(self.monitor("zvMonKillUser", {"task": task, "uid": "ADMIN"}, monitor)["success"])

        def write_lock_free():
            probe = sqlite3.connect(self.server.db_file("work"), timeout=0)
            try:
                probe.execute("begin immediate")
                probe.rollback()
                return True
            except sqlite3.OperationalError:
                return False
            finally:
                probe.close()

        # Its client never comes back: the workbench lets the lock go itself.
        self.assertTrue(wait_for(write_lock_free, 15))
        self.assertEqual(rest_write(2)[0], 200)
        self.assertEqual(self.server.sql("work", "select a from kle"), "2")
        self.assertEqual(self.server.session(quiet, "execStatement", query="insert into kle values(3)").get("message"),
                         "plover - Cannot locate a connection: expired ")


class StatementBoundsTest(ServerCase):
    """What one statement may build is bounded: a value past the length
    bound, or temporary tables past theirs, are refused with SQLite's
    error, and the session goes on; the sets a statement sorts or gathers
    hold no more memory than their page caches."""
    ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}

    def test_values_and_temporary_tables_past_their_bounds_are_refused(self):
        add_engine_user(self.server, "BOUNDED", "boundedpw")
        tok = self.server.connect("work", user="BOUNDED", password="boundedpw", autoCommit=True)["result"]["token"]
        cases = [
            ("execQuery", "select length(hex(zeroblob(200000000))) as n", "too big"),
            ("execQuery", "select length(zeroblob(40000000)) as n", "too big"),
            ("execStatement", "create temp table grown as with recursive c(x) as (select 1 union all select x + 1"
                              " from c where x < 20000) select randomblob(10000) as b from c", "full"),
            ("execStatement", "pragma cache_size = -1000000", "PRAGMA cache_size takes at most 64 MiB"),
            ("execStatement", "pragma temp.cache_size = 100000", "PRAGMA cache_size takes at most 64 MiB"),
            ("execStatement", "pragma cache_size = 0x7fffffff", "PRAGMA cache_size takes at most 64 MiB"),
            ("execStatement", "pragma main.cache_size = '0X100000'", "PRAGMA cache_size takes at most 64 MiB"),
            ("execStatement", "pragma cache_size = '1e9'", "PRAGMA cache_size takes at most 64 MiB"),
        ]
        for method, query, message in cases:
            with self.subTest(query=query):
                reply = self.server.session(tok, method, query=query)
                self.assertEqual(reply["type"], "exception", reply)
                self.assertIn(message, reply["message"])
        # Within the bounds the same statements run.
        self.assertEqual(self.server.session(tok, "execQuery", query="select length(hex(zeroblob(1000000))) as n")
                         ["result"], [{"n": "2000000"}])
        self.assertEqual(self.server.session(tok, "execStatement", query="create temp table small as select"
                                             " randomblob(100000) as b")["type"], "rpc")
        self.assertEqual(self.server.session(tok, "execStatement", query="pragma cache_size = -65536")["type"], "rpc")

    def test_sorted_and_gathered_rows_hold_no_memory_of_their_own(self):
        tok = self.token(autoCommit=True)
        rows = "with recursive c(x) as (select 1 union all select x + 1 from c where x < 100000) "
        for query in ("select count(*) as n from (select distinct randomblob(1000) from c)",
                      "select count(*) as n from (select randomblob(1000) as b from c order by b)"):
            with self.subTest(query=query):
                with ResidentGrowth(self.server.tree.proc.pid) as growth:
                    reply = self.server.session(tok, "execQuery", query=rows + query)
                self.assertEqual(reply.get("result"), [{"n": "100000"}], reply)
                growth.check(self, peak_mib=48, after_mib=16)


class StopTest(unittest.TestCase):
    """Stopping the server while a long statement runs: the call ends before
    the pools are freed, and the server exits without a sanitizer report."""

    def test_stop_waits_for_the_call_in_flight(self):
        server = Server()
        try:
            server.create_db("work")
            tok = server.connect("work")["result"]["token"]
            slow = ("with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000000) "
                    "select count(*) from n")
            replies = []
            def run():
                try:
                    replies.append(server.session(tok, "execScriptStatement", query=slow))
                except OSError as e:
                    replies.append(e)
            call = threading.Thread(target=run)
            call.start()
            time.sleep(0.5)
            log = server.stop()
            call.join(60)
        except Exception:
            server.tree.proc.kill()
            raise
        self.assertFalse(sanitizer_report(log), log)
        # The statement ran to its end and was answered before the server went.
        self.assertEqual(replies[0]["result"]["rows"], [{"count(*)": "3000000"}], replies)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
