"""WebSocket connections that have not logged in are the first to go when
heron's connection slots are full. heron runs with a descriptor limit of 256
(its cap is logged at start) and the JSON-RPC application: past the cap, each
new connection closes the oldest connection that has not logged in instead of
being refused, so a user who logged in keeps being served and a static file
is still served while the rest of the slots hold silent upgrades."""
import base64
import json
import os
import re
import resource
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from peers import ADMIN_AUTH, RunningHeron, read_exact, read_http_reply, sanitizer_report, wait_for  # noqa: E402

DESCRIPTOR_LIMIT = 256
EXTRA = 20  # upgrades past the cap


def upgrade(port):
    """A /wren connection after its 101; None when the server closed it first."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    try:
        sock.sendall(("GET /wren HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            if not chunk:
                sock.close()
                return None
            head += chunk
    except OSError:
        sock.close()
        return None
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


def call(sock, method, params):
    """One JSON-RPC request (unmasked length < 64 KiB, zero mask) and its reply's result."""
    text = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode()
    sock.sendall(bytes([0x81, 0x80 | 126]) + struct.pack("!H", len(text)) + b"\0\0\0\0" + text)
    while True:
        first, second = read_exact(sock, 2)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack("!H", read_exact(sock, 2))[0]
        payload = read_exact(sock, n)
        if first == 0x81:
            return json.loads(payload)["result"]


def closed(sock):
    sock.settimeout(0.1)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


class UnprovenFirst(unittest.TestCase):
    def test_connections_not_logged_in_make_room(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))
        tree = RunningHeron("unproven-", websocket_applications=["wren;wren"], auth=ADMIN_AUTH)
        silent = []
        try:
            match = wait_for(lambda: re.search(r"At most (\d+) connections at once", tree.log()))
            self.assertIsNotNone(match, tree.log())
            cap = int(match.group(1))
            member = upgrade(tree.http_port)
            self.assertEqual(call(member, "login", {"username": "ADMIN", "password": "TRUVE"})["errorCode"], 0)
            for _ in range(cap + EXTRA):
                sock = upgrade(tree.http_port)
                self.assertIsNotNone(sock, "an upgrade past the cap was refused")
                silent.append(sock)
            with socket.create_connection(("127.0.0.1", tree.http_port), timeout=5) as s:
                s.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(read_http_reply(s).startswith(b"HTTP/1.1 200"))
            self.assertEqual(call(member, "ping", {})["data"], "pong")
            self.assertTrue(wait_for(lambda: sum(closed(s) for s in silent[:EXTRA + 1]) >= EXTRA, 5))
            member.close()
        finally:
            for sock in silent:
                sock.close()
            log = tree.finish()
        self.assertFalse(sanitizer_report(log), log)


if __name__ == "__main__":
    unittest.main()
