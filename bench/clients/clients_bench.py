"""What clients that have not proven themselves cost a running heron (see
run). A smoke run works at a tiny size: its figures mean nothing."""
import os
import resource
import socket
import sys
import time

os.environ["OSPREY_DIST"] = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "../../tests/common"))
sys.path.insert(0, os.path.join(here, "../../tests/osprey"))
from peers import resident_kib  # noqa: E402
from test_client_bounds import Tree, frame_head, send_all_but_last, upgraded  # noqa: E402

SMOKE = os.environ.get("BENCH_SMOKE") == "1"
CLIENTS = 5 if SMOKE else 50
BODY = (64 << 10) if SMOKE else (8 << 20)
SILENT = 20 if SMOKE else 5000


def connect(port, head):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    send_all_but_last(sock, head, BODY)
    return sock


def websocket(port):
    sock = upgraded(port)
    send_all_but_last(sock, frame_head(BODY), BODY)
    return sock


def unfinished(tree):
    port = tree.http_port
    cases = [
        ("static file", lambda: connect(port, b"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                                        % BODY)),
        ("REST without credentials", lambda: connect(
            port, b"POST /quarn/api/v1/record/nodb/t HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % BODY)),
        ("WebSocket before log-in", lambda: websocket(port)),
    ]
    print("%d unfinished requests of %d bytes each: heron's resident growth" % (CLIENTS, BODY))
    print("%-26s %12s %12s" % ("case", "held MiB", "after MiB"))
    for name, open_one in cases:
        before = resident_kib(tree.proc.pid)
        held = [open_one() for _ in range(CLIENTS)]
        grown = resident_kib(tree.proc.pid) - before
        for sock in held:
            sock.close()
        time.sleep(2)
        after = resident_kib(tree.proc.pid) - before
        print("%-26s %12.1f %12.1f" % (name, grown / 1024, after / 1024))


def silent_upgrades(tree):
    port = tree.http_port
    silent = [upgraded(port) for _ in range(SILENT)]
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        served = sock.recv(12).startswith(b"HTTP/1.1 200")
    took = time.monotonic() - started
    time.sleep(12)
    closed = 0
    for sock in silent:
        sock.setblocking(False)
        try:
            data = sock.recv(65536)
            closed += data == b"" or b"\x88" in data
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed += 1
        sock.close()
    print("%d WebSocket connections that never log in: a static file %s in %.3f s; %d closed 12 s later"
          % (SILENT, "served" if served else "NOT served", took, closed))


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tree = Tree("bench-clients-", {"OSPREY_CLIENT_TIME_LIMIT_SECONDS": "0"})
    try:
        unfinished(tree)
        silent_upgrades(tree)
    finally:
        tree.finish()


if __name__ == "__main__":
    main()
