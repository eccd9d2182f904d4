"""What a running server refuses to strangers: WebSocket handshakes sent by
pages of other sites, on the broker's WebSocket port and on a websocket
application's endpoint.

Each class runs as its own CTest entry (argument: the class name)."""
import json
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from peers import ADMIN_AUTH, SMALL_QUARANTINE, RunningHeron, free_port, wait_for  # noqa: E402

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


class Tree(RunningHeron):
    """heron -s with HTTP, the broker with MQTT over WebSocket, and the
    JSON-RPC websocket application; a small sanitizer quarantine, so that
    resident sizes show what heron holds."""

    def __init__(self, prefix="guards-", extra=None):
        config = {"linked_vix_server": None, "mqtt_persistence_enabled": "false", "mqtt_statistics_interval": 0,
                  "mqtt_statistics_persistence_interval": 0}
        mqtt = (extra or {}).get("mqtt_enabled") != "false"
        if not mqtt:  # the ports stay configured, unused
            config.update({"mqtt_listening_port": str(free_port()), "mqtt_websocket_port": str(free_port())})
        config.update(extra or {})
        super().__init__(prefix, applications=["mqtt;starling"], websocket_applications=["wren;wren"], config=config,
                         mqtt=mqtt, mqtt_websocket=mqtt, auth=ADMIN_AUTH, asan_options=SMALL_QUARANTINE, ready=True)

    def finish(self):
        super().finish(check="exit")


def handshake_reply(port, path, host, origin, protocol="mqtt"):
    """The head of the reply to a WebSocket handshake sent with these Host,
    Origin and subprotocol headers (None: no such header)."""
    lines = ["GET %s HTTP/1.1" % path, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: " + KEY, "Sec-WebSocket-Version: 13"]
    for name, value in (("Sec-WebSocket-Protocol", protocol), ("Host", host), ("Origin", origin)):
        if value is not None:
            lines.append("%s: %s" % (name, value))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1024)
            if not chunk:
                break
            head += chunk
    return head.decode("latin-1")


def upgrade_request(port, path, extra=""):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n%s\r\n"
            % (path, port, KEY, extra)).encode()


def exchange(port, data, until):
    """What the server sends back for data, read until `until` (bytes) has
    come whole or the server closes."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        while until not in got:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    return got


def handshake_status(port, path, host, origin, protocol="mqtt"):
    head = handshake_reply(port, path, host, origin, protocol)
    return int(head.split(" ")[1]) if head else None


def handshake_refusals(log):
    """The log lines of refused handshakes: the application's and the broker's,
    both warnings."""
    return len(re.findall(r"^WARNING - [^\n]*Refused (?:a )?WebSocket handshake", log, re.M))


class OriginTest(unittest.TestCase):
    """A page reaches the sockets only from this server's own listeners, under
    a name of this server: a rebound name (a foreign one that resolves here)
    and other servers of the same host are refused."""

    @classmethod
    def setUpClass(cls):
        # The proxied path's upstream listens nowhere: a request forwarded answers 502.
        cls.tree = Tree(extra={"url_rewrites": "@Intranet.Example=./web,/p=http://127.0.0.1:%d" % free_port()})

    @classmethod
    def tearDownClass(cls):
        cls.tree.finish()

    def test_pages_of_other_hosts_are_refused(self):
        other = free_port()
        cases = [
            ("no Origin", "127.0.0.1:{port}", None, 101),
            ("a page of the HTTP port", "localhost:{port}", "http://localhost:{http}", 101),
            ("a page of the port itself", "127.0.0.1:{port}", "https://127.0.0.1:{port}", 101),
            ("IPv6 loopback", "[::1]:{port}", "http://[::1]:{http}", 101),
            ("a configured name", "intranet.example:{port}", "http://INTRANET.example:{http}", 101),
            ("a page of localhost opening the address", "127.0.0.1:{port}", "http://localhost:{port}", 101),
            ("a page of the address opening localhost", "localhost:{port}", "http://127.0.0.1:{http}", 101),
            ("a rebound name", "attacker.example:{port}", "http://attacker.example:{port}", 403),
            ("a rebound name, no Origin", "attacker.example:{port}", None, 403),
            ("another server of this host", "localhost:{port}", "http://localhost:%d" % other, 403),
            ("the default port of the scheme", "LocalHost:{port}", "https://localhost", 403),
            ("another host", "127.0.0.1:{port}", "http://evil.example", 403),
            ("another host, same port", "127.0.0.1:{port}", "http://evil.example:{port}", 403),
            ("a host that begins alike", "localhost:{port}", "http://localhost.evil.example:{http}", 403),
            ("an opaque origin", "127.0.0.1:{port}", "null", 403),
            ("no Host to compare", None, "http://127.0.0.1:{http}", None),
        ]
        endpoints = [("broker", self.tree.ws_port, "/mqtt"), ("application", self.tree.http_port, "/wren")]
        for where, port, path in endpoints:
            for what, host, origin, status in cases:
                with self.subTest(where=where, case=what):
                    host = host.format(port=port, http=self.tree.http_port) if host else None
                    origin = origin.format(port=port, http=self.tree.http_port) if origin else None
                    refusals = handshake_refusals(self.tree.log())
                    got = handshake_status(port, path, host, origin)
                    if status is None:
                        # HTTP/1.1 needs a Host: the refusal is 400 or 403 whatever the Origin says.
                        self.assertIn(got, (400, 403))
                        continue
                    self.assertEqual(got, status)
                    # Each refusal is logged once, whichever rule refused it.
                    expected = refusals + (1 if status == 403 else 0)
                    wait_for(lambda: handshake_refusals(self.tree.log()) >= expected, 5)
                    self.assertEqual(handshake_refusals(self.tree.log()), expected, self.tree.log()[-2000:])

    def test_handshakes_behind_other_requests_and_with_bodies(self):
        accept = b"\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"
        port = self.tree.http_port
        # Pipelined behind plain requests in one write: the 101 follows their replies.
        for first in ("/index.html", "/"):
            with self.subTest(first=first):
                plain = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (first.encode(), port)
                got = exchange(port, plain + upgrade_request(port, "/wren"), accept)
                self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:200])
                self.assertEqual(got.count(b"HTTP/1.1 "), 2, got)
                self.assertIn(b"HTTP/1.1 101 Switching Protocols\r\n", got[:got.find(accept)], got[-300:])
        # The broker's port serves no plain request: its refusal ends the connection, no switch follows.
        ws = self.tree.ws_port
        got = exchange(ws, b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % ws + upgrade_request(ws, "/mqtt"),
                       b"never")
        self.assertTrue(got.startswith(b"HTTP/1.1 400 "), got)
        self.assertNotIn(b" 101 ", got)
        # A handshake carries no body: one would be read as frames.
        for where, port, path in (("application", port, "/wren"), ("broker", ws, "/mqtt")):
            for what, framing, body in (("length", "Content-Length: 5\r\n", b"hello"),
                                        ("chunked", "Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\n\r\n")):
                with self.subTest(where=where, body=what):
                    got = exchange(port, upgrade_request(port, path, framing) + body, b"never")
                    self.assertTrue(got.startswith(b"HTTP/1.1 400 "), got)
                    self.assertNotIn(b" 101 ", got)

    def test_applications_answer_this_server_only(self):
        import http.client
        for host, status in (("attacker.example:%d", 403), ("127.0.0.1:%d", 200)):
            with self.subTest(host=host):
                conn = http.client.HTTPConnection("127.0.0.1", self.tree.http_port, timeout=30)
                try:
                    conn.request("POST", "/admin/adminLogin", '{"username": "ADMIN", "password": "TRUVE"}',
                                 {"Host": host % self.tree.http_port, "Content-Type": "application/json"})
                    self.assertEqual(conn.getresponse().status, status)
                finally:
                    conn.close()
        self.assertTrue(wait_for(lambda: "Refused request /admin/adminLogin" in self.tree.log(), 10), self.tree.log())

    def test_the_reverse_proxy_forwards_requests_for_this_server_only(self):
        import http.client
        port = self.tree.http_port
        cases = [("attacker.example:%d" % port, "http://attacker.example:%d" % port, 403),
                 ("attacker.example:%d" % port, None, 403),
                 ("127.0.0.1:%d" % port, "http://evil.example", 403),
                 ("127.0.0.1:%d" % port, None, 502),
                 ("localhost:%d" % port, "http://localhost:%d" % port, 502)]
        for host, origin, status in cases:
            with self.subTest(host=host, origin=origin):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                headers = {"Host": host, "Content-Type": "application/json"}
                if origin:
                    headers["Origin"] = origin
                try:
                    conn.request("POST", "/p/admin/adminLogin", '{"username": "ADMIN", "password": "TRUVE"}', headers)
                    self.assertEqual(conn.getresponse().status, status)
                finally:
                    conn.close()
        self.assertTrue(wait_for(lambda: "Refused request /p/admin/adminLogin" in self.tree.log(), 10), self.tree.log())

    def test_absolute_targets_name_the_host(self):
        # The authority of an absolute-form target is the host the request is
        # for; the Host header beside it must not carry a foreign one past.
        endpoints = [("broker", self.tree.ws_port, "/mqtt"), ("application", self.tree.http_port, "/wren")]
        for where, port, path in endpoints:
            for target in ("http://attacker.example:%d%s" % (port, path), "http://attacker.example" + path,
                           "ws://attacker.example:%d%s" % (port, path), "http://127.0.0.1@attacker.example" + path):
                with self.subTest(where=where, target=target):
                    self.assertIn(handshake_status(port, target, "127.0.0.1:%d" % port, None), (400, 403))
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.tree.http_port, timeout=30)
        try:
            conn.putrequest("POST", "http://attacker.example:%d/admin/adminLogin" % self.tree.http_port,
                            skip_host=True)
            body = b'{"username": "ADMIN", "password": "TRUVE"}'
            for name, value in (("Host", "127.0.0.1:%d" % self.tree.http_port), ("Content-Type", "application/json"),
                                ("Content-Length", str(len(body)))):
                conn.putheader(name, value)
            conn.endheaders(body)
            reply = conn.getresponse()
            self.assertEqual(reply.status, 403)
            self.assertNotIn(b"token", reply.read())
        finally:
            conn.close()

    def test_broker_port_serves_mqtt_only(self):
        port = self.tree.ws_port
        host = "127.0.0.1:%d" % port
        for what, path, protocol, status, chosen in [
                ("MQTT 3.1.1", "/mqtt", "mqtt", 101, "mqtt"),
                ("MQTT 3.1", "/mqtt", "mqttv3.1", 101, "mqttv3.1"),
                ("MQTT after another", "/mqtt", "foo, mqtt", 101, "mqtt"),
                ("another subprotocol", "/mqtt", "foo", 400, None),
                ("no subprotocol", "/mqtt", None, 400, None),
                ("another path", "/other", "mqtt", 404, None)]:
            with self.subTest(case=what):
                head = handshake_reply(port, path, host, None, protocol)
                self.assertEqual(int(head.split(" ")[1]), status, head)
                if chosen:
                    self.assertIn("\r\nSec-WebSocket-Protocol: %s\r\n" % chosen, head)


class DigestTest(unittest.TestCase):
    """Wrong answers to the static files' Digest challenge are logged with
    their address and count; the right one still gets the file."""

    def test_wrong_passwords_are_logged(self):
        import hashlib
        import re
        import subprocess
        tree = Tree(prefix="guards-digest-", extra={"global_auth_file": "./config/passwords",
                                                     "mqtt_enabled": "false", "websocket_applications": []})
        try:
            ha1 = hashlib.md5(b"keeper:brenlox.local:right").hexdigest()
            with open(tree.path("config/passwords"), "w") as f:
                f.write("keeper:brenlox.local:%s\n" % ha1)
            url = "http://127.0.0.1:%d/index.html" % tree.http_port

            def fetch(password):
                out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest",
                                      "-u", "keeper:" + password, url], capture_output=True, text=True, timeout=60)
                return out.stdout

            for n in range(3):
                self.assertEqual(fetch("wrong%d" % n), "401")
            self.assertTrue(wait_for(lambda: re.search(r"osprey digest: \d+ failed log-on\(s\) from 127\.0\.0\.1 "
                                                       r"\(last user \[keeper\]\)", tree.log()), 10), tree.log())
            self.assertEqual(fetch("right"), "200")
        finally:
            tree.finish()


class SettingsTest(unittest.TestCase):
    """Settings and files that make static serving refuse: refused, and the
    log says why, once."""

    def test_refusals_are_logged_with_their_cause(self):
        import urllib.error
        import urllib.request
        tree = Tree(prefix="guards-settings-", extra={"access_control_list": "+10.0.0.0/33",
                                                       "global_auth_file": "./config/absent",
                                                       "mqtt_enabled": "false", "websocket_applications": []})
        try:
            def status(path):
                try:
                    return urllib.request.urlopen("http://127.0.0.1:%d%s" % (tree.http_port, path), timeout=30).status
                except urllib.error.HTTPError as error:
                    return error.code

            self.assertEqual(status("/index.html"), 403)
            log = tree.log()
            self.assertIn("Invalid value [+10.0.0.0/33] of key [access_control_list]", log)
            self.assertIn("[global_auth_file] [./config/absent] cannot be read", log)
        finally:
            tree.finish()
        tree = Tree(prefix="guards-cgi-", extra={"mqtt_enabled": "false", "websocket_applications": []})
        try:
            with open(tree.path("web/plain.cgi"), "w") as f:
                f.write("echo no interpreter line and not executable\n")
            for _ in range(2):
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d/plain.cgi" % tree.http_port, timeout=30)
                    self.fail("served")
                except urllib.error.HTTPError as error:
                    self.assertEqual(error.code, 500)
            self.assertTrue(wait_for(lambda: "cannot be started: Permission denied" in tree.log(), 10), tree.log())
            self.assertEqual(tree.log().count("plain.cgi] cannot be started"), 1, tree.log())
        finally:
            tree.finish()


class BodyTest(unittest.TestCase):
    """Bodies parsed before any credential is checked: the administration
    application takes no more than its function needs, and no document's
    parse may take the server's memory."""

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree(prefix="guards-body-", extra={"applications": ["mqtt;starling", "monitor;finch"]})

    @classmethod
    def tearDownClass(cls):
        cls.tree.finish()

    def post(self, path, body, headers=None):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.tree.http_port, timeout=120)
        try:
            conn.request("POST", path, body, dict({"Content-Type": "application/json"}, **(headers or {})))
            reply = conn.getresponse()
            return reply.status, reply.read()
        finally:
            conn.close()

    def test_large_bodies_are_refused_before_they_are_parsed(self):
        import threading
        from peers import post_announcing, resident_kib
        pid = self.tree.proc.pid
        before = resident_kib(pid)
        zeros = b"[" + b"0," * (2 << 20) + b"0]"  # 4 MiB, 2 Mi values
        # A log-in is refused from the head that announces such a body: the
        # connection closes without waiting for the rest of it.
        status, reply, _ = post_announcing(self.tree.http_port, "/admin/adminLogin", len(zeros), zeros[:65536])
        self.assertEqual(status, 200)
        self.assertEqual((reply["errorCode"], reply["errorMessage"]),
                         (9007, "Invalid parameter - The request body is longer than 65536 bytes."))
        # An application that takes any body: too many values, refused unparsed.
        statuses, peak = [], [before]

        def send():
            statuses.append(self.post("/monitor/zvMonGetInfo", zeros)[0])

        senders = [threading.Thread(target=send) for _ in range(6)]
        for thread in senders:
            thread.start()
        # Another client is served meanwhile.
        status, _ = self.post("/admin/adminLogin", '{"username": "ADMIN", "password": "TRUVE"}')
        self.assertEqual(status, 200)
        while any(thread.is_alive() for thread in senders):
            peak.append(resident_kib(pid))
            for thread in senders:
                thread.join(0.05)
        self.assertEqual(statuses, [413] * 6)
        # The bodies themselves are held while they arrive (6 x 4 MiB, and copies); their
        # parses would have taken about 40 times as much.
        self.assertLess(max(peak) - before, 128 * 1024, "RSS %d KiB before, %d KiB at most" % (before, max(peak)))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
