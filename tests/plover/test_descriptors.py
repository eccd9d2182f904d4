"""Workbench sessions under a low descriptor limit: sessions are bounded by
what the connection cap leaves of the limit, so one user who connects again
and again, alone or in parallel, only lets their own older sessions go; heron
keeps descriptors to spare and still serves the administrator and static
files."""
import json
import os
import resource
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from peers import add_engine_user, b64, sanitizer_report  # noqa: E402
from test_workbench import Server  # noqa: E402

DESCRIPTOR_LIMIT = 300
CONNECTS = 120  # far more sessions than the limit holds
PARALLEL = 8


def connect_request(user, password):
    yx = {"currentServer": {"database": "ledger"}, "userName": b64(user), "userPassword": b64(password),
          "autoCommit": True, "isolationLevel": True, "createNewSession": True}
    return {"action": "quarnSQL", "method": "connect", "tid": 1, "data": [{"yxInfo": yx}]}


class DescriptorBoundTest(unittest.TestCase):
    def setUp(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))
        self.server = Server()
        self.server.create_db("ledger")
        add_engine_user(self.server, "LOW", "LOWPW")

    def tearDown(self):
        log = self.server.finish()
        self.assertFalse(sanitizer_report(log), log)

    def connect(self, user="LOW", password="LOWPW"):
        reply = self.server.post(connect_request(user, password))
        self.assertIsNone(self.server.proc.poll(), "heron died:\n" + self.server.log())
        if reply["type"] == "rpc":
            return reply["result"]["token"]
        self.assertIn("8004", json.dumps(reply))  # no room: refused as exhausted, nothing else
        return None

    def alive(self, token):
        return self.server.session(token, "getConnectionStatus")["type"] == "rpc"

    def open_descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.server.proc.pid))

    def test_sessions_fit_in_the_descriptors_left(self):
        tokens = [self.connect() for _ in range(CONNECTS)]
        with ThreadPoolExecutor(PARALLEL) as parallel:
            tokens += list(parallel.map(lambda _: self.connect(), range(CONNECTS)))
            admins = list(parallel.map(lambda _: self.connect("ADMIN", "TRUVE"), range(CONNECTS)))
        held = [token for token in tokens + admins if token and self.alive(token)]
        self.assertTrue(held)
        self.assertFalse(self.alive(tokens[0]))  # let go to make room for later ones
        self.assertLess(self.open_descriptors(), DESCRIPTOR_LIMIT // 2)
        # The administrator still connects and works, and static files are served.
        admin = self.connect("ADMIN", "TRUVE")
        self.assertTrue(admin and self.alive(admin))
        status, _ = self.server.http("GET", "/index.html")
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
