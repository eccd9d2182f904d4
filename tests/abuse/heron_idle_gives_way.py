"""Keep-alive connections idle between requests give way when heron's
connection slots are full. heron runs with a descriptor limit of 300 (its cap
is logged at start): past the cap, each new connection closes the one idle
the longest, so a static file and an application are still served while the
slots hold connections that were served once and then left open; a request
under way (its body still coming) and a download the client is still taking
are never the ones closed, however old."""
import os
import re
import resource
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from peers import AdminClient, RunningHeron, read_exact, read_http_reply, sanitizer_report, wait_for  # noqa: E402

DESCRIPTOR_LIMIT = 300
EXTRA = 20  # idle connections past the cap
BIG_FILE_BYTES = 20 * 1024 * 1024  # more than the socket buffers on both sides hold
GET_SMALL = b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
LOGIN = b'{"username": "ADMIN", "password": "TRUVE"}'


def served_once(port):
    """A keep-alive connection after one static file; None when it was refused."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        sock.sendall(GET_SMALL)
        if read_http_reply(sock).startswith(b"HTTP/1.1 200"):
            return sock
    except OSError:
        pass
    sock.close()
    return None


def still_open(sock):
    sock.settimeout(0.05)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except socket.timeout:
        return True
    except OSError:
        return False
    finally:
        sock.settimeout(10)


class IdleGivesWay(unittest.TestCase):
    def test_idle_keep_alive_connections_make_room(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))
        tree = RunningHeron("idle-gives-way-", applications=["monitor;finch"], run=False)
        with open(tree.path("web/big.bin"), "wb") as f:
            f.write(os.urandom(1024) * (BIG_FILE_BYTES // 1024))
        tree.launch()
        body_coming = download = None
        idle = []  # served once each, then silent
        try:
            match = wait_for(lambda: re.search(r"At most (\d+) connections at once", tree.log()))
            self.assertIsNotNone(match, tree.log())
            cap = int(match.group(1))

            # Served once each, so idle before every filler: the oldest, were
            # they taken for idle.
            body_coming = served_once(tree.http_port)
            body_coming.sendall(b"POST /admin/adminLogin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                b"Content-Length: %d\r\n\r\n%s" % (len(LOGIN), LOGIN[:10]))
            download = served_once(tree.http_port)
            download.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += download.recv(1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)

            for _ in range(cap + EXTRA):
                sock = served_once(tree.http_port)
                self.assertIsNotNone(sock, "a connection past the cap was refused:\n" + tree.log())
                idle.append(sock)

            fresh = served_once(tree.http_port)
            self.assertIsNotNone(fresh, "a static file was refused")
            fresh.close()
            self.assertEqual(AdminClient(tree.http_port).login()["errorCode"], 0)

            # The oldest idle ones went; the busy ones are served to the end.
            self.assertTrue(wait_for(lambda: sum(not still_open(s) for s in idle[:EXTRA + 2]) >= EXTRA, 10),
                            tree.log())
            self.assertTrue(still_open(idle[-1]))
            body_coming.sendall(LOGIN[10:])
            reply = read_http_reply(body_coming)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)
            self.assertEqual(len(read_exact(download, BIG_FILE_BYTES, timeout=60)), BIG_FILE_BYTES)
        finally:
            for sock in idle + [body_coming, download]:
                if sock is not None:
                    sock.close()
            log = tree.finish()
        self.assertFalse(sanitizer_report(log), log)


if __name__ == "__main__":
    unittest.main()
