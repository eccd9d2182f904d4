"""What a client that has not proven itself may hold of heron, against the
real server with clients of its own: requests sent all but their last byte
(to a static file, to the REST application without credentials or with
wrong ones, a WebSocket
frame before any log-in) are not buffered whole, and what such requests hold
together stays within the memory budget; a WebSocket connection that never
logs in is closed; heads, bodies and replies that crawl are cut off; a page
of server-side includes is produced no faster than its client takes it.
heron's resident memory is read from /proc while the clients hold; time
limits are lowered through OSPREY_CLIENT_TIME_LIMIT_SECONDS."""
import base64
import http.client
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from peers import (ADMIN_AUTH, SMALL_QUARANTINE, RunningHeron, closed_by_peer, read_exact, read_http_reply,  # noqa: E402
                   read_http_reply_whole, resident_kib, sanitizer_report, wait_for)

MIB = 1 << 20
BODY = 8 * MIB  # what each unfinished request announces
CLIENTS = 50
# What all of them together may add to heron's resident memory: their
# threads and read buffers, never their bodies (400 MB).
MARGIN_KIB = 64 * 1024
TIME_LIMIT = 3  # seconds every client time limit is lowered to
BASIC = "Basic " + base64.b64encode(b"ADMIN:TRUVE").decode()
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
WS_HEAD = ("GET /wren HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n")


class Tree(RunningHeron):
    def __init__(self, prefix, env=None, applications=("quarn;gannet",), config=None):
        super().__init__(prefix, applications=list(applications), websocket_applications=["wren;wren"], auth=ADMIN_AUTH,
                         asan_options=SMALL_QUARANTINE, config=config,
                         env=dict({"OSPREY_CLIENT_TIME_LIMIT_SECONDS": str(TIME_LIMIT)}, **(env or {})))

    def grown_kib(self, before):
        return resident_kib(self.proc.pid) - before


def upgraded(port):
    """A WebSocket connection to /wren, its 101 read."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall((WS_HEAD % base64.b64encode(os.urandom(16)).decode()).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise AssertionError("closed during the handshake")
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


def frame_head(length, opcode=0x1):
    """A masked frame's header announcing length payload bytes (mask: zeros)."""
    if length < 126:
        size = bytes([0x80 | length])
    elif length < 65536:
        size = bytes([0x80 | 126]) + struct.pack("!H", length)
    else:
        size = bytes([0x80 | 127]) + struct.pack("!Q", length)
    return bytes([0x80 | opcode]) + size + b"\0\0\0\0"


def text_frame(text):
    return frame_head(len(text)) + text  # a zero mask leaves the payload as it is


def read_frame(sock, timeout=30):
    """(opcode, payload) of the server's next frame; (None, b"") once it closed."""
    head = read_exact(sock, 2, timeout)
    if len(head) < 2:
        return None, b""
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack("!H", read_exact(sock, 2, timeout))[0]
    elif n == 127:
        n = struct.unpack("!Q", read_exact(sock, 8, timeout))[0]
    return head[0] & 0x0F, read_exact(sock, n, timeout)


def close_code(sock):
    """The status code of the close frame the server sends (pings skipped); None without one."""
    while True:
        opcode, payload = read_frame(sock)
        if opcode is None:
            return None
        if opcode == 0x8:
            return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None


def send_all_but_last(sock, head, body_length):
    """Sends head and all but the last byte of a body; False when the server
    stopped taking it (it refused the request)."""
    block = b"a" * MIB
    try:
        sock.sendall(head)
        left = body_length - 1
        while left > 0:
            n = min(left, len(block))
            sock.sendall(block[:n])
            left -= n
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        return False
    return True


def dribble(sock, pieces, every=1.0):
    """Sends the pieces one at a time, `every` seconds apart; True once the
    server has closed the connection (before they are all sent)."""
    for piece in pieces:
        readable, _, _ = select.select([sock], [], [], every)
        if readable:
            try:
                if sock.recv(65536) == b"":
                    return True
            except ConnectionResetError:
                return True
        try:
            sock.sendall(piece)
        except (BrokenPipeError, ConnectionResetError):
            return True
    return closed_by_peer(sock, 1)


def small_window_socket(port):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    return sock


class TreeCase(unittest.TestCase):
    ENV = None
    APPLICATIONS = ("quarn;gannet",)
    CONFIG = None

    @classmethod
    def setUpClass(cls):
        cls.tree = Tree("bounds-", cls.ENV, cls.APPLICATIONS, cls.config())
        cls.port = cls.tree.http_port
        cls.prepare()

    @classmethod
    def config(cls):
        return cls.CONFIG

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        log = cls.tree.finish()
        assert not sanitizer_report(log), log

    def get(self, path):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
            return read_http_reply(sock)

    def hold(self, what, open_one, clients=CLIENTS, margin_kib=MARGIN_KIB):
        """Opens `clients` connections with open_one(i) (each sends an
        unfinished request and answers its socket), checks heron's growth
        while they all hold, closes them and checks that the memory is
        given back and that heron still serves."""
        pid = self.tree.proc.pid
        before = resident_kib(pid)
        held = [open_one(i) for i in range(clients)]
        grown = self.tree.grown_kib(before)
        print(f"{what}: {clients} connections held, heron grew {grown} KiB", file=sys.stderr)
        self.assertLess(grown, margin_kib, what)
        self.assertTrue(self.get("/index.html").startswith(b"HTTP/1.1 200"), what)
        for sock in held:
            sock.close()
        # Their threads and the allocator's caches may stay; their bodies must not.
        self.assertTrue(wait_for(lambda: self.tree.grown_kib(before) < margin_kib * 3 // 4, 20),
                        f"{what}: {self.tree.grown_kib(before)} KiB stayed")


class UnfinishedRequestTest(TreeCase):
    ENV = {"OSPREY_CLIENT_TIME_LIMIT_SECONDS": "0"}  # the real limits: sending 400 MB takes a while

    def test_a_static_file_takes_no_body(self):
        def open_one(i):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            head = b"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % BODY
            self.assertTrue(send_all_but_last(sock, head, BODY))
            return sock
        self.hold("static file", open_one)

    def rest_answered_before_the_body(self, what, credentials, refusals):
        def open_one(i):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            head = (b"POST /quarn/api/v1/record/nodb/t HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                    b"Content-Type: application/json\r\n%sContent-Length: %d\r\n\r\n" % (self.port, credentials, BODY))
            self.assertTrue(send_all_but_last(sock, head, BODY))
            if i < 2:  # answered already, the last byte still missing
                reply = read_http_reply(sock)
                self.assertIn(reply[:12], refusals, reply)
            return sock
        self.hold(what, open_one)

    def test_the_rest_application_answers_a_request_without_credentials_before_its_body(self):
        self.rest_answered_before_the_body("REST without credentials", b"", [b"HTTP/1.1 401"])

    def test_the_rest_application_answers_wrong_credentials_before_the_body(self):
        # Checked as any logon: past the first guesses, "too many attempts".
        wrong = b"Authorization: Basic %s\r\n" % base64.b64encode(b"INTRUDER:guess")
        self.rest_answered_before_the_body("REST with wrong credentials", wrong, [b"HTTP/1.1 401", b"HTTP/1.1 429"])

    def test_every_rest_route_answered_from_its_head_keeps_no_body(self):
        # Routes that read no body, or that are no route of the application
        # (static serving answers them): none keeps what it will not read.
        for path in ("/quarn/api/v1/database/newdb", "/quarn/api/v1/openapi", "/quarn/",
                     "/quarn/BRENLOXS/TESTDB/T1"):
            def open_one(i, path=path):
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                head = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                        b"Content-Length: %d\r\n\r\n" % (path.encode(), self.port, BODY))
                send_all_but_last(sock, head, BODY)  # an answer that ends the connection may stop it
                return sock
            with self.subTest(path=path):
                self.hold("REST " + path + " without credentials", open_one)

    def test_a_body_in_one_large_chunk_is_not_kept_either(self):
        # The chunk's data goes as it comes, not once the whole chunk is in.
        for path in ("/index.html", "/quarn/api/v1/record/nodb/t"):
            def open_one(i, path=path):
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                head = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n"
                        % (path.encode(), self.port, BODY))
                self.assertTrue(send_all_but_last(sock, head, BODY))
                if i == 0:  # the rest of the chunk and the last one: the connection serves the next request
                    sock.sendall(b"a\r\n0\r\n\r\n")
                    self.assertTrue(read_http_reply(sock).startswith(b"HTTP/1.1 "))
                    sock.sendall(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    self.assertTrue(read_http_reply(sock).startswith(b"HTTP/1.1 200"))
                return sock
            with self.subTest(path=path):
                self.hold("one chunk of 8 MiB to " + path, open_one)

    def test_a_frame_past_the_limit_before_log_in_is_refused_from_its_header(self):
        def open_one(i):
            sock = upgraded(self.port)
            if i == 0:  # closed once the header is read, the payload not waited for
                sock.sendall(frame_head(BODY))
                self.assertEqual(close_code(sock), 1009)
            else:
                send_all_but_last(sock, frame_head(BODY), BODY)
            return sock
        self.hold("WebSocket frame before log-in", open_one)

    def test_the_largest_record_reaches_the_application(self):
        # The receive limit counts the body alone: a record of the whole
        # 8 MiB gets the application's answer (the database is not there),
        # one byte more the application's refusal, never the HTTP layer's.
        for length in (BODY, BODY + 1):
            with self.subTest(length=length):
                filler = length - len(b'{"a":""}')
                body = b'{"a":"' + b"x" * filler + b'"}'
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
                try:
                    conn.request("POST", "/quarn/api/v1/record/nodb/t", body,
                                 {"Authorization": BASIC, "Content-Type": "application/json"})
                    reply = conn.getresponse()
                    status, payload = reply.status, reply.read()
                finally:
                    conn.close()
                code = json.loads(payload).get("_errorCode")  # the application's JSON either way
                if length == BODY:
                    self.assertNotEqual((status, code), (413, 14015), payload)
                else:
                    self.assertEqual((status, code), (413, 14015), payload)


class RouteWithoutBodyTest(TreeCase):
    """Routes that read no body (the REST database resource, every route of
    the broker's application) keep none, whoever sends it: the body goes as
    it comes and the answer follows it."""
    ENV = {"OSPREY_CLIENT_TIME_LIMIT_SECONDS": "0"}
    APPLICATIONS = ("quarn;gannet", "mqtt;starling")

    def test_a_route_that_reads_no_body_keeps_none(self):
        wrong = b"Authorization: Basic %s\r\n" % base64.b64encode(b"INTRUDER:guess")
        right = b"Authorization: %s\r\n" % BASIC.encode()
        # (method, path, credentials, the answer once the body is in)
        cases = [(b"POST", "/quarn/api/v1/database/newdb", wrong, b"HTTP/1.1 401"),
                 (b"POST", "/quarn/api/v1/database/newdb", right, b"HTTP/1.1 200"),
                 (b"GET", "/quarn/api/v1/database", right, b"HTTP/1.1 200"),
                 (b"POST", "/mqtt/executeCommand", b"", b"HTTP/1.1 404"),
                 (b"GET", "/mqtt/x", wrong, b"HTTP/1.1 404")]
        for method, path, credentials, answer in cases:
            def open_one(i, method=method, path=path, credentials=credentials, answer=answer):
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                head = (b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n%s"
                        b"Content-Length: %d\r\n\r\n" % (method, path.encode(), self.port, credentials, BODY))
                self.assertTrue(send_all_but_last(sock, head, BODY))
                if i == 0:  # the last byte: the request is answered, and the connection serves the next one
                    sock.sendall(b"a")
                    self.assertTrue(read_http_reply(sock).startswith(answer))
                    sock.sendall(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    self.assertTrue(read_http_reply(sock).startswith(b"HTTP/1.1 200"))
                return sock
            with self.subTest(method=method, path=path, credentials=credentials):
                self.hold("%s %s" % (method.decode(), path), open_one)


def read_reply(sock, timeout=30):
    """(status line, decoded JSON body or None) of the server's next reply."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return b"", None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
    body += read_exact(sock, length - len(body), timeout)
    return head.split(b"\r\n")[0], json.loads(body) if body else None


class ToolTokenTest(TreeCase):
    """The tools take their token in the "token" header, or (the workbench)
    inside the body: a client without a live one is held to what a log-on
    needs, whatever the command would take once logged in."""
    APPLICATIONS = ("quarn;gannet", "monitor;finch", "avocet;avocet", "plover;plover")

    def test_a_command_whose_token_names_no_log_on_is_answered_before_its_body(self):
        # (path, the body the command takes once logged in, code without a token, code with a wrong one)
        cases = [("/monitor/zvMonGetDashboard", 64 * 1024, 9022, 9048),
                 ("/avocet/zvIsamExSetTableBlob", BODY, 9022, 9042),
                 ("/admin/adminSaveServiceConfig", BODY, 9006, 9007)]
        for path, limit, missing, wrong in cases:
            for token, code in ((None, missing), ("0" * 128, wrong)):
                with self.subTest(path=path, token=token), \
                        socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
                    header = b"token: %s\r\n" % token.encode() if token else b""
                    sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n%s"
                                 b"Content-Length: %d\r\n\r\n{" % (path.encode(), self.port, header, limit))
                    status, reply = read_reply(sock)  # the body still to come
                    self.assertEqual(status, b"HTTP/1.1 200 OK")
                    self.assertEqual(reply["errorCode"], code, reply)

    def announce(self, path, length, extra=b"", host=None):
        """A connection that has sent a POST head announcing length body bytes, and no body byte."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        host = host or b"127.0.0.1:%d" % self.port
        sock.sendall(b"POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n%s"
                     b"Content-Length: %d\r\n\r\n" % (path.encode(), host, extra, length))
        return sock

    def test_a_request_refused_from_its_head_is_answered_before_any_body_byte(self):
        # (path, status, the reply's error code, the Host named); each announces 8 MiB and sends none of it.
        cases = [("/monitor/zvMonConnect", 413, 9006, None),  # a log-on's body is small
                 ("/admin/adminLogin", 200, 9007, None),
                 ("/admin/adminGetServiceList", 200, 9006, None),  # no token
                 ("/quarn/api/v1/record/nodb/t", 401, None, None),  # no credentials
                 ("/quarn/api/v1/database/newdb", 401, None, None),
                 ("/quarn/api/v2/record/nodb/t", 404, None, None),  # no such version
                 ("/quarn/api/v1/record", 400, None, None),  # no database named
                 ("/quarn/api/v1/openapi", 404, None, None),  # not the application's: static serving answers
                 ("/quarn/BRENLOXS/TESTDB/T1", 404, None, None),
                 ("/quarn/api/v1/record/nodb/t", 403, None, b"rebound.example:%d" % self.port)]  # not this server
        for path, status, code, host in cases:
            for expect in (b"", b"Expect: 100-continue\r\n"):
                credentials = b"Authorization: %s\r\n" % BASIC.encode() if host else b""
                with self.subTest(path=path, expect=expect, host=host), \
                        self.announce(path, BODY, credentials + expect, host) as sock:
                    head, body = read_http_reply_whole(sock)  # 10 s at most: no body byte will come
                    self.assertTrue(head.startswith(b"HTTP/1.1 %d " % status), head)  # the final status, no 100
                    if code is not None:
                        self.assertEqual(json.loads(body)["errorCode"], code, body)
                    if expect:  # the body held back never comes: the connection ends with the answer
                        self.assertTrue(closed_by_peer(sock, 10))

    def test_a_request_awaiting_continue_is_told_to_send_its_body(self):
        record = json.dumps({"a": "x" * (2 * MIB)}).encode()
        for path, headers in (("/quarn/api/v1/record/nodb/t", b"Authorization: %s\r\n" % BASIC.encode()),
                              ("/index.html", b"")):
            with self.subTest(path=path), \
                    self.announce(path, len(record), headers + b"Expect: 100-continue\r\n") as sock:
                self.assertEqual(read_exact(sock, len(CONTINUE), 10), CONTINUE)
                sock.sendall(record)
                head, _ = read_http_reply_whole(sock)
                self.assertRegex(head, rb"^HTTP/1\.1 [2-5]\d\d ")  # the answer, no second 100
                self.assertNotRegex(head, rb"^HTTP/1\.1 (401|413|417) ")
        # A client that sends its body unasked after "Expect" is read as well.
        with self.announce("/index.html", 4, b"Expect: 100-continue\r\n") as sock:
            sock.sendall(b"{}{}")
            self.assertTrue(read_http_reply_whole(sock)[0].startswith(b"HTTP/1.1 "))
        # curl asks for "100 Continue" before a body over 1 MB.
        with tempfile.NamedTemporaryFile(suffix=".json") as big:
            big.write(record)
            big.flush()
            run = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-u", "ADMIN:TRUVE", "-H",
                                  "Content-Type: application/json", "--data-binary", "@" + big.name,
                                  f"http://127.0.0.1:{self.port}/quarn/api/v1/record/nodb/t"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn(run.stdout, ("401", "413", "417", "000"))

    def test_the_workbench_holds_a_client_without_a_session_to_a_connect(self):
        call = json.dumps({"action": "quarnSQL", "method": "execQuery", "tid": 1,
                           "data": [{"token": "0" * 128, "yxInfo": {"sql": "x" * MIB}}]}).encode()

        def post(body):
            with socket.create_connection(("127.0.0.1", self.port), timeout=60) as sock:
                sock.sendall(b"POST /plover HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (self.port, len(body), body))
                return read_reply(sock, 60)

        status, reply = post(call)
        self.assertEqual(status, b"HTTP/1.1 413 Payload Too Large")
        self.assertIn("longer than 65536 bytes", reply["message"])
        # Once a session is open, a call of its size is read, and answered for its token.
        self.assertTrue(self.post_with_basic("/quarn/api/v1/database/work").startswith(b"HTTP/1.1 200"))
        user = {"currentServer": {"database": "work"}, "userName": base64.b64encode(b"ADMIN").decode(),
                "userPassword": base64.b64encode(b"TRUVE").decode(), "autoCommit": False, "isolationLevel": True}
        connect = json.dumps({"action": "quarnSQL", "method": "connect", "tid": 1, "data": [{"yxInfo": user}]})
        status, reply = post(connect.encode())
        self.assertIn("token", reply.get("result", {}), reply)
        status, reply = post(call)
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertIn("expired", reply["message"])

    def post_with_basic(self, path):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\nContent-Length: 0\r\n\r\n"
                         % (path.encode(), self.port, BASIC.encode()))
            return read_http_reply(sock)


class Upstream(threading.Thread):
    """A server for the reverse proxy: "GET /big" is answered `big` bytes
    with their length, written as fast as the proxy takes them; any other
    request is answered with the length of the body it came with."""

    def __init__(self, big=24 * MIB):
        super().__init__(daemon=True)
        self.big = big
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent = {}  # connection number: bytes of the body written so far

    def run(self):
        number = 0
        while True:
            conn, _ = self.listener.accept()
            number += 1
            threading.Thread(target=self.serve, args=(conn, number), daemon=True).start()

    def serve(self, conn, number):
        with conn:
            try:
                head, body = read_http_reply_whole(conn)  # a request is framed the same way
                if head.split(b" ")[1] != b"/big":
                    text = b"got %d" % len(body)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text))
                    return
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.big)
                block = b"u" * (256 * 1024)
                self.sent[number] = 0
                for _ in range(self.big // len(block)):
                    conn.sendall(block)
                    self.sent[number] += len(block)
            except OSError:
                pass


class RewritesTest(TreeCase):
    """url_rewrites with a folder alias and a proxy rule: a body sent to a
    static file is still dropped as it comes, a forwarded one still reaches
    the upstream, and clients that do not read a large proxied reply hold no
    more of it than their bounded backlog."""
    ENV = {"OSPREY_CLIENT_TIME_LIMIT_SECONDS": "0"}  # the real limits: nothing is cut off meanwhile
    HELD = 12
    MARGIN_KIB = 32 * 1024  # the fault: 8 MiB kept per body, what its read limit lets in per reply

    @classmethod
    def config(cls):
        cls.upstream = Upstream()
        cls.upstream.start()
        return {"url_rewrites": "/alias=./web,/p=http://127.0.0.1:%d" % cls.upstream.port}

    def test_a_static_file_takes_no_body_with_rewrites_set(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            sock.sendall(b"POST /p/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nabcde")
            head, body = read_http_reply_whole(sock)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertEqual(body, b"got 5")
        for request in (b"POST /index.html", b"POST /alias/index.html"):
            def open_one(i):
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                head = b"%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (request, BODY)
                self.assertTrue(send_all_but_last(sock, head, BODY))
                return sock
            self.hold(request.decode(), open_one, self.HELD, self.MARGIN_KIB)

    def test_clients_that_do_not_read_a_proxied_reply_hold_a_bounded_backlog(self):
        pid = self.tree.proc.pid
        before = resident_kib(pid)
        already = len(self.upstream.sent)
        held = []
        for _ in range(self.HELD):
            sock = small_window_socket(self.port)
            sock.sendall(b"GET /p/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            held.append(sock)
        # Each reply goes as far as heron takes it, then stands.
        self.assertTrue(wait_for(lambda: len(self.upstream.sent) == already + self.HELD, 10))
        time.sleep(1)
        grown = self.tree.grown_kib(before)
        print(f"proxy: {self.HELD} clients not reading {self.upstream.big >> 20} MiB replies, heron grew {grown} KiB",
              file=sys.stderr)
        self.assertLess(grown, self.MARGIN_KIB)
        # Held, not lost: a client that reads gets the whole reply.
        held[0].settimeout(30)
        reply = bytearray()
        while True:
            chunk = held[0].recv(MIB)
            if not chunk:
                break
            reply += chunk
        head, _, body = bytes(reply).partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertIn(b"\r\nContent-Length: %d\r\n" % self.upstream.big, head + b"\r\n")
        self.assertEqual(body, b"u" * self.upstream.big)
        for sock in held:
            sock.close()
        self.assertTrue(self.get("/index.html").startswith(b"HTTP/1.1 200"))


class BudgetTest(TreeCase):
    # Bodies that would be read (valid credentials) share this budget.
    OFFERED = 24
    ENV = {"OSPREY_MEMORY_BUDGET": str(16 * MIB), "OSPREY_CLIENT_TIME_LIMIT_SECONDS": "0"}

    def test_unfinished_requests_hold_no_more_than_the_budget(self):
        pid = self.tree.proc.pid
        before = resident_kib(pid)
        held = []
        for _ in range(self.OFFERED):  # 96 MiB offered, six times the budget
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            held.append(sock)
            head = (b"POST /quarn/api/v1/record/nodb/t HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n"
                    b"Content-Length: %d\r\n\r\n" % (self.port, BASIC.encode(), 4 * MIB))
            send_all_but_last(sock, head, 4 * MIB)
        replies = {}

        def refused():
            """How many were answered 503 (or cut off while sending) so far."""
            for sock in held:
                if sock not in replies and select.select([sock], [], [], 0)[0]:
                    try:
                        replies[sock] = sock.recv(4096)
                    except ConnectionResetError:
                        replies[sock] = b"reset"
            return sum(1 for reply in replies.values() if reply.startswith(b"HTTP/1.1 503") or reply == b"reset")

        # Three bodies fit in the budget whole: all but four are refused.
        self.assertTrue(wait_for(lambda: refused() >= self.OFFERED - 4, 60), replies)
        grown = self.tree.grown_kib(before)
        print(f"budget: {self.OFFERED} x 4 MiB unfinished with credentials, {refused()} refused, heron grew {grown} KiB",
              file=sys.stderr)
        # The budget, and each connection's thread and read buffer as the other bounds count them.
        self.assertLess(grown, 16 * 1024 + self.OFFERED * MARGIN_KIB // CLIENTS)
        for reply in replies.values():
            if reply.startswith(b"HTTP/1.1 503"):
                self.assertIn(b"Retry-After: 1", reply)
        for sock in held:
            sock.close()
        self.assertTrue(self.get("/index.html").startswith(b"HTTP/1.1 200"))


class WebSocketLogInTest(TreeCase):
    def test_connections_that_never_log_in_are_closed(self):
        silent = [upgraded(self.port) for _ in range(CLIENTS)]
        with upgraded(self.port) as member:
            member.sendall(text_frame(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "login",
                                                  "params": {"username": "ADMIN", "password": "TRUVE"}}).encode()))
            self.assertEqual(json.loads(read_frame(member)[1])["result"]["errorCode"], 0)
            for sock in silent:
                self.assertEqual(close_code(sock), 1008)
                sock.close()
            # A frame past the limit before log-in is fine once logged in.
            big = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "ping", "params": {"pad": "x" * (2 * MIB)}})
            member.sendall(text_frame(big.encode()))
            opcode, payload = read_frame(member)
            while opcode == 0x9:
                opcode, payload = read_frame(member)
            self.assertEqual(opcode, 0x1, payload)
            self.assertEqual(json.loads(payload)["id"], 2)


class SlowClientTest(TreeCase):
    @classmethod
    def prepare(cls):
        with open(cls.tree.path("web/big.bin"), "wb") as f:
            f.write(os.urandom(MIB) * 20)

    def test_a_keep_alive_connection_sending_its_next_head_a_line_at_a_time_is_closed(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            sock.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(read_http_reply(sock).startswith(b"HTTP/1.1 200"))
            lines = [b"GET /index.html HTTP/1.1\r\n"] + [b"X-Slow: %d\r\n" % i for i in range(40)]
            self.assertTrue(dribble(sock, lines))

    def test_a_body_sent_a_byte_at_a_time_is_cut_off(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            sock.sendall(b"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")
            self.assertTrue(dribble(sock, [b"x"] * 40))

    def test_a_client_that_never_reads_a_large_file_is_closed(self):
        with small_window_socket(self.port) as sock:
            sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(4 * TIME_LIMIT)
            received = 0
            sock.settimeout(30)
            try:
                while True:
                    chunk = sock.recv(MIB)
                    if not chunk:
                        break
                    received += len(chunk)
            except ConnectionResetError:
                pass
            self.assertLess(received, 20 * MIB)


class IncludeTest(TreeCase):
    INCLUDED = 10 * MIB

    @classmethod
    def prepare(cls):
        with open(cls.tree.path("web/big.txt"), "wb") as f:
            f.write(b"y" * cls.INCLUDED)
        with open(cls.tree.path("web/page.shtml"), "w") as f:
            f.write("<p>" + '<!--#include virtual="big.txt" -->' * 5 + "</p>")

    def test_a_page_is_produced_no_faster_than_its_client_takes_it(self):
        pid = self.tree.proc.pid
        before = resident_kib(pid)
        stalled = []
        for _ in range(7):
            sock = small_window_socket(self.port)
            sock.sendall(b"GET /page.shtml HTTP/1.1\r\nHost: x\r\n\r\n")
            stalled.append(sock)
        time.sleep(2)
        grown = self.tree.grown_kib(before)
        print(f"includes: 7 pages of {5 * self.INCLUDED >> 20} MiB unread, heron grew {grown} KiB", file=sys.stderr)
        self.assertLess(grown, MARGIN_KIB)
        for sock in stalled:
            sock.close()
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as sock:
            sock.sendall(b"GET /page.shtml HTTP/1.1\r\nHost: x\r\n\r\n")
            data = bytearray()
            while True:
                chunk = sock.recv(MIB)
                if not chunk:
                    break
                data += chunk
        body = bytes(data.partition(b"\r\n\r\n")[2])
        self.assertEqual(len(body), len(b"<p></p>") + 5 * self.INCLUDED)
        self.assertTrue(body.startswith(b"<p>yyy") and body.endswith(b"yyy</p>"), body[:20] + body[-20:])


if __name__ == "__main__":
    unittest.main()
