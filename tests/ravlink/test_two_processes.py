"""Two engine processes on one data root: two herons serving the REST
application. While one drops a table and makes it again with other fields,
the next request of the other sees the table as it is now, through the
table its pooled connection keeps open as through a table opened anew."""
import http.client
import importlib.util
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../common"))
from peers import RunningHeron, sanitizer_report  # noqa: E402

_spec = importlib.util.spec_from_file_location("rest", os.path.join(HERE, "../gannet/test_rest.py"))
rest = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(rest)

A = B = None


def on(server, method, path, body=None, conn=None):
    rest.SERVER = server
    status, _, reply, raw = rest.call(method, "/api/v1/" + path, body, conn=conn)
    return status, reply if reply is not None else raw


class DroppedByAnotherProcessTest(unittest.TestCase):
    def test_reads_follow_a_table_dropped_and_made_again_elsewhere(self):
        self.assertEqual(on(A, "POST", "database/other")[0], 200)
        fields = [{"name": "k", "type": "VARCHAR", "length": 20}, {"name": "n", "type": "INTEGER"}]
        self.assertEqual(on(A, "POST", "table/other/t", {"fields": fields})[0], 200)
        self.assertEqual(on(A, "POST", "record/other/t", {"k": "a", "n": 1})[0], 200)
        # One keep-alive client: its pooled connection keeps the table open.
        conn = http.client.HTTPConnection("127.0.0.1", A.port, timeout=60)
        self.assertEqual(on(A, "GET", "record/other/t/1", conn=conn), (200, {"k": "a", "n": 1}))

        self.assertEqual(on(B, "DELETE", "table/other/t")[0], 200)
        gone = (404, {"_errorCode": 4023, "_errorMessage": "cannot access table"})
        self.assertEqual(on(A, "GET", "record/other/t/1", conn=conn), gone)
        self.assertEqual(on(A, "GET", "table/other/t", conn=conn), gone)

        self.assertEqual(on(B, "POST", "table/other/t", {"fields": [{"name": "z", "type": "VARCHAR", "length": 5}]})[0],
                         200)
        self.assertEqual(on(B, "POST", "record/other/t", {"z": "new"})[0], 200)
        self.assertEqual(on(A, "GET", "record/other/t/1", conn=conn), (200, {"z": "new"}))

        # Dropped and made again between two reads of the kept table.
        self.assertEqual(on(B, "DELETE", "table/other/t")[0], 200)
        self.assertEqual(on(B, "POST", "table/other/t", {"fields": [{"name": "y", "type": "INTEGER"}]})[0], 200)
        self.assertEqual(on(B, "POST", "record/other/t", {"y": 7})[0], 200)
        self.assertEqual(on(A, "GET", "record/other/t/1", conn=conn), (200, {"y": 7}))
        self.assertEqual(on(A, "GET", "table/other/t", conn=conn), (200, {"fields": [{"name": "y", "type": "INTEGER"}]}))
        conn.close()


def ended_cleanly(server):
    """Stops server; False (its output printed) when the output holds a sanitizer report."""
    log = server.finish()
    if sanitizer_report(log):
        print(log)
    return not sanitizer_report(log)


def main():
    global A, B
    A = rest.Server()
    ok = False
    try:
        B = RunningHeron("gannet-b-", ["quarn;gannet"], run=False)
        # B's data root is A's: two engine processes on the same files.
        shutil.rmtree(B.path("data"))
        os.symlink(A.path("data"), B.path("data"))
        B.launch()
        try:
            ok = unittest.main(argv=sys.argv, exit=False).result.wasSuccessful()
        finally:
            os.remove(B.path("data"))
            ok = ended_cleanly(B) and ok
    finally:
        ok = ended_cleanly(A) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
