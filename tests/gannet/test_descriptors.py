"""REST pools under a low descriptor limit: a client that touches many
databases (one pool each) leaves the pools holding no more log-ons than
their share of the descriptors, so heron keeps descriptors to spare for
its other work while every request is still served."""
import base64
import http.client
import json
import os
import resource
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from peers import RunningHeron, sanitizer_report  # noqa: E402

DESCRIPTOR_LIMIT = 300
DATABASES = 60  # a log-on kept for each would take most of the limit
AUTH = {"Authorization": "Basic " + base64.b64encode(b"ADMIN:TRUVE").decode()}


class DescriptorBoundTest(unittest.TestCase):
    def setUp(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))
        # Idle connections stay for the whole test unless the bound closes them.
        self.server = RunningHeron("gannet-fd-", ["quarn;gannet"], env={"GANNET_IDLE_TIMEOUT": "600"})
        self.conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)

    def tearDown(self):
        self.conn.close()
        log = self.server.finish()
        self.assertFalse(sanitizer_report(log), log)

    def call(self, method, path):
        self.conn.request(method, "/quarn/api/v1/" + path, headers=AUTH)
        reply = self.conn.getresponse()
        return reply.status, reply.read()

    def open_descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.server.proc.pid))

    def test_pools_of_many_databases_keep_descriptors_to_spare(self):
        baseline = self.open_descriptors()
        for i in range(DATABASES):
            self.assertEqual(self.call("POST", "database/many%02d" % i)[0], 200)
            status, body = self.call("GET", "table/many%02d" % i)
            self.assertEqual((status, json.loads(body)), (200, {"_tables": []}))
        self.assertLess(self.open_descriptors() - baseline, DESCRIPTOR_LIMIT // 4)
        # A pool whose idle connection was closed logs on again at its next request.
        self.assertEqual(self.call("GET", "table/many00")[0], 200)
        self.assertEqual(self.call("POST", "database/after")[0], 200)


if __name__ == "__main__":
    unittest.main()
