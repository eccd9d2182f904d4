"""What clients that have not proven themselves cost a running heron (see
run). A smoke run works at a tiny size: its figures mean nothing."""
import base64
import json
import os
import resource
import select
import socket
import sys
import time
import urllib.request

os.environ["OSPREY_DIST"] = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "../../tests/common"))
sys.path.insert(0, os.path.join(here, "../../tests/osprey"))
from peers import RunningHeron, add_engine_user, b64, resident_kib  # noqa: E402
from test_client_bounds import (WS_HEAD, Tree, Upstream, frame_head, read_http_reply_whole,  # noqa: E402
                                send_all_but_last, small_window_socket, upgraded)

SMOKE = os.environ.get("BENCH_SMOKE") == "1"
CLIENTS = 5 if SMOKE else 50
BODY = (64 << 10) if SMOKE else (8 << 20)
SILENT = 20 if SMOKE else 5000
# What the unfinished requests of one case may add to heron's resident size.
BOUND_MIB = 64
WRONG = b"Authorization: Basic %s\r\n" % base64.b64encode(b"INTRUDER:guess")


def connect(port, head):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    send_all_but_last(sock, head, BODY)
    return sock


def websocket(port):
    sock = upgraded(port)
    send_all_but_last(sock, frame_head(BODY), BODY)
    return sock


def rest(port, credentials):
    return connect(port, b"POST /quarn/api/v1/record/nodb/t HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n"
                   % (credentials, BODY))


def unfinished(tree):
    port = tree.http_port
    cases = [
        ("static file", lambda: connect(port, b"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                                        % BODY)),
        ("REST without credentials", lambda: rest(port, b"")),
        ("REST with wrong credentials", lambda: rest(port, WRONG)),
        ("WebSocket before log-in", lambda: websocket(port)),
    ]
    print("%d unfinished requests of %d bytes each: heron's resident growth (VmRSS), bound %d MiB"
          % (CLIENTS, BODY, BOUND_MIB))
    print("%-40s %12s %12s %6s" % ("case", "held MiB", "after MiB", "within"))
    for name, open_one in cases:
        held_growth(tree, name, CLIENTS, open_one)


def held_growth(tree, name, count, open_one, settle=0):
    """Opens count connections with open_one, prints heron's resident growth
    while they hold (after settle seconds) and after they close."""
    before = resident_kib(tree.proc.pid)
    held = [open_one() for _ in range(count)]
    time.sleep(settle)
    grown = resident_kib(tree.proc.pid) - before
    for sock in held:
        sock.close()
    time.sleep(2)
    after = resident_kib(tree.proc.pid) - before
    within = "yes" if grown < BOUND_MIB * 1024 else "NO"
    print("%-40s %12.1f %12.1f %6s" % (name, grown / 1024, after / 1024, within))


def rewrites():
    """With url_rewrites set (a folder alias and a proxy rule): unfinished
    bodies to a static file, clients that do not read a large proxied reply,
    and how long a small proxied reply takes."""
    big = (1 << 20) if SMOKE else (60 << 20)
    readers = 2 if SMOKE else 20
    upstream = Upstream(big)
    upstream.start()
    tree = Tree("bench-rewrites-", {"OSPREY_CLIENT_TIME_LIMIT_SECONDS": "0"},
                config={"url_rewrites": "/alias=./web,/p=http://127.0.0.1:%d" % upstream.port})
    try:
        port = tree.http_port
        print("url_rewrites set: heron's resident growth (VmRSS), bound %d MiB" % BOUND_MIB)
        print("%-40s %12s %12s %6s" % ("case", "held MiB", "after MiB", "within"))
        for path in (b"/index.html", b"/alias/index.html"):
            held_growth(tree, "%d unfinished %d-byte bodies to %s" % (CLIENTS, BODY, path.decode()), CLIENTS,
                        lambda: connect(port, b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                                        % (path, BODY)))

        def not_reading():
            sock = small_window_socket(port)
            sock.sendall(b"GET /p/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            return sock
        held_growth(tree, "%d clients not reading %d MiB via proxy" % (readers, big >> 20), readers, not_reading, 3)
        rounds = 50 if SMOKE else 2000
        started = time.monotonic()
        for _ in range(rounds):
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                sock.sendall(b"GET /p/small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                read_http_reply_whole(sock)
        took = time.monotonic() - started
        print("a small proxied reply, %d in a row: %.3f ms each" % (rounds, took * 1000 / rounds))
    finally:
        tree.finish()


def open_upgrades(port, count):
    """count WebSocket connections to /wren, handshakes sent in bulk; the
    sockets whose 101 came."""
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock.sendall((WS_HEAD % base64.b64encode(os.urandom(16)).decode()).encode())
        socks.append(sock)
    upgraded_socks, heads = [], {sock: b"" for sock in socks}
    deadline = time.monotonic() + 60
    while heads and time.monotonic() < deadline:
        for sock in wait_readable(list(heads), 1):
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            heads[sock] += data
            if not data or b"\r\n\r\n" in heads[sock]:
                if heads.pop(sock).startswith(b"HTTP/1.1 101"):
                    upgraded_socks.append(sock)
                else:
                    sock.close()
    return upgraded_socks


def wait_readable(socks, timeout):
    poller = select.poll()
    by_fd = {sock.fileno(): sock for sock in socks}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    return [by_fd[fd] for fd, _ in poller.poll(timeout * 1000)]


def ended(sock):
    """True when the server closed the connection (a close frame or the end
    of the stream); pings are answered as a browser does."""
    try:
        data = sock.recv(65536)
    except OSError:
        return True
    if not data or data[0] & 0x0F == 0x8:
        return True
    if data[0] & 0x0F == 0x9:  # a ping: answered with an empty masked pong
        try:
            sock.sendall(b"\x8a\x80\0\0\0\0")
        except OSError:
            return True
    return False


def never_logged_in(tree):
    socks = open_upgrades(tree.http_port, CLIENTS)
    started = time.monotonic()
    open_ones = set(socks)
    while open_ones and time.monotonic() - started < 60:
        for sock in wait_readable(list(open_ones), 1):
            if ended(sock):
                open_ones.discard(sock)
                sock.close()
    took = time.monotonic() - started
    print("%d WebSocket connections that never log in: %d closed, the last after %.1f s (bound 30 s): %s"
          % (len(socks), len(socks) - len(open_ones), took, "yes" if not open_ones and took < 30 else "NO"))
    for sock in open_ones:
        sock.close()


def silent_upgrades(tree):
    port = tree.http_port
    opening = time.monotonic()
    silent = open_upgrades(port, SILENT)
    opened = time.monotonic() - opening
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        served = sock.recv(12).startswith(b"HTTP/1.1 200")
    took = time.monotonic() - started
    # Those upgraded first may have met their log-in time already.
    still_open = len(silent) - sum(ended(sock) for sock in wait_readable(silent, 0))
    print("%d WebSocket connections that never log in (%d upgraded in %.1f s, %d of them open): a static file %s in "
          "%.3f s (bound 5 s)" % (SILENT, len(silent), opened, still_open, "served" if served else "NOT served", took))
    for sock in silent:
        sock.close()


class Tools(RunningHeron):
    """The workbench and the monitor, with a clerk who is no administrator."""

    def __init__(self):
        pool = 8 if SMOKE else 64
        super().__init__("bench-tools-", ["quarn;gannet", "plover;plover", "monitor;finch"],
                         config={"verbose_level": -1},
                         app_files={"config/finch.cfg": "CONN_POOL_SIZE %d\nINACTIVE_TIMEOUT 300\n" % pool},
                         env={"PLOVER_MAX_POOLS": str(pool)})
        self.pool = pool

    def workbench(self, user, password):
        """A new workbench session: its token, or None when refused."""
        yx = {"currentServer": {"database": "work"}, "userName": b64(user), "userPassword": b64(password),
              "autoCommit": False, "isolationLevel": True, "createNewSession": True}
        reply = self.post("plover", {"action": "quarnSQL", "method": "connect", "data": [{"yxInfo": yx}], "tid": 1})
        return reply["result"]["token"] if reply.get("type") == "rpc" else None

    def monitor(self, user, password):
        reply = self.command("monitor", "zvMonConnect", {"serverInfo": {"userName": b64(user),
                                                                        "userPassword": b64(password)}})
        return reply["result"]["token"] if reply.get("success") else None


def tools():
    t = Tools()
    try:
        request = urllib.request.Request("http://127.0.0.1:%d/quarn/api/v1/database/work" % t.http_port, data=b"",
                                         method="POST", headers={"Authorization": "Basic " + b64("ADMIN:TRUVE")})
        urllib.request.urlopen(request, timeout=30).read()
        add_engine_user(t, "CLERK", "clerk")
        for name, connect_as in (("workbench", t.workbench), ("monitor", t.monitor)):
            # More connects than there are places: the clerk then holds all it may.
            made = sum(connect_as("CLERK", "clerk") is not None for _ in range(t.pool + 1))
            started = time.monotonic()
            admin = connect_as("ADMIN", "TRUVE") is not None
            took = time.monotonic() - started
            print("%s of %d places, %d connects of a clerk made: the administrator then %s in %.3f s"
                  % (name, t.pool, made, "connects" if admin else "is REFUSED", took))
    finally:
        t.finish()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tree = Tree("bench-clients-", {"OSPREY_CLIENT_TIME_LIMIT_SECONDS": "0"})
    try:
        unfinished(tree)
        never_logged_in(tree)
        silent_upgrades(tree)
    finally:
        tree.finish()
    rewrites()
    tools()


if __name__ == "__main__":
    main()
