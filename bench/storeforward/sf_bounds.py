"""What one client can make the broker hold, with figures read from /proc and
the metadata tables while it holds: store-and-forward delivery at 500 and
2,000 a second, a flood of new topic names (rows and bytes of mqtt_topic), 10
connections of maximal subscription filters (resident memory) and a flood of
new clean-session client ids (rows of mqtt_client).

Usage: sf_bounds.py PORT HERON_PID DATA_DIR CASE... (cases: pace, topics,
filters, clients; sizes from BENCH_PACE_SECONDS, BENCH_TOPICS,
BENCH_FILTER_CONNECTIONS, BENCH_CLIENT_IDS)"""
import json
import os
import socket
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sf_churn import connect, packet, read_packet, session, subscribe, text  # noqa: E402


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def sql(data, query):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "brenlox.db"), uri=True, timeout=10)
    try:
        return db.execute(query).fetchall()
    finally:
        db.close()


def publish(topic, payload, qos=0, message_id=1):
    head = text(topic) + (message_id.to_bytes(2, "big") if qos else b"")
    return packet(0x30 | (qos << 1), head + payload)


def open_client(port, client_id):
    sock = socket.create_connection(("127.0.0.1", port), timeout=600)
    sock.sendall(connect(client_id))
    assert read_packet(sock)[0] == 0x20
    return sock


def command(port, config):
    subprocess.run(["mosquitto_pub", "-p", str(port), "-u", "ADMIN", "-P", "TRUVE", "-t", "quarnAdministration",
                    "-m", json.dumps(config)], check=True, timeout=30)


def pace(port, data):
    for rate in (500, 2000):
        topic = "bench/pace%d" % rate
        command(port, {"operation": "CreatePersistenceTopic", "persistenceTopic": topic, "storeAndForward": True,
                       "maxDeliveryRatePerSecond": rate, "newSubscriberDeliveryMode": "StoredMessages",
                       "newSubscriberMaxStoredMessages": "all"})
        time.sleep(2)
        count = max(2, int(rate * float(os.environ.get("BENCH_PACE_SECONDS", "3"))))
        sock = open_client(port, "bench-pace-pub-%d" % rate)
        for start in range(0, count, 500):
            ids = range(start, min(start + 500, count))
            sock.sendall(b"".join(publish(topic, b"%d" % n, 1, n % 65535 + 1) for n in ids))
            for _ in ids:
                read_packet(sock)
        sock.close()
        sub = open_client(port, "bench-pace-sub-%d" % rate)
        sub.sendall(subscribe(topic, 0))
        got, first = 0, None
        while got < count:
            kind, _ = read_packet(sub)
            if kind & 0xF0 != 0x30:
                continue
            got += 1
            if first is None:
                first = time.monotonic()
        elapsed = time.monotonic() - first
        sub.close()
        print("store-and-forward pacing at %d a second: %d messages at %.0f a second (%.3f of the rate)"
              % (rate, count, (count - 1) / elapsed, (count - 1) / elapsed / rate))


def topics(port, data):
    total = int(os.environ.get("BENCH_TOPICS", "150000"))
    sock = open_client(port, "bench-topics")
    started = time.monotonic()
    most = 0
    for start in range(0, total, 1000):
        sock.sendall(b"".join(publish("more/%d/" % n + "x" * 990, b"x") for n in range(start, start + 1000)))
        if start % 10000 == 0:
            most = max(most, sql(data, "select count(*) from mqtt_topic")[0][0])
    sock.sendall(publish("bench/marker", b"m", 1, 1))
    while read_packet(sock)[0] != 0x40:
        pass
    sock.close()
    rows, names = sql(data, "select count(*), coalesce(sum(length(topic_name)), 0) from mqtt_topic")[0]
    most = max(most, rows)
    size = sum(os.path.getsize(os.path.join(data, f)) for f in os.listdir(data) if f.startswith("brenlox.db"))
    print("topic flood: %d new names in %.1f s; mqtt_topic %d rows (at most %d seen), %.1f MiB of names, "
          "metadata files %.1f MiB" % (total, time.monotonic() - started, rows, most, names / 2**20, size / 2**20))


def filters(port, pid):
    connections = int(os.environ.get("BENCH_FILTER_CONNECTIONS", "10"))
    before = status_kib(pid, "VmRSS")
    held = []
    granted = refused = 0
    for c in range(connections):
        sock = open_client(port, "bench-filters-%d" % c)
        for start in range(0, 512, 64):
            names = ["f/%d/%d/" % (c, n) + "y" * 60000 for n in range(start, start + 64)]
            sock.sendall(packet(0x82, (start + 1).to_bytes(2, "big") + b"".join(text(n) + b"\x00" for n in names)))
            while True:
                kind, body = read_packet(sock)
                if kind == 0x90:
                    granted += body[2:].count(0)
                    refused += body[2:].count(0x80)
                    break
        held.append(sock)
    time.sleep(2)
    after = status_kib(pid, "VmRSS")
    for sock in held:
        sock.close()
    print("%d connections of 512 filters of 60 KB: %d granted, %d refused; RSS %.1f MiB before, %.1f MiB held "
          "(+%.1f MiB)" % (connections, granted, refused, before / 1024, after / 1024, (after - before) / 1024))


def clients(port, data):
    total = int(os.environ.get("BENCH_CLIENT_IDS", "20000"))
    started = time.monotonic()
    for n in range(total):
        sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        sock.sendall(connect("id-%d-" % n + "z" * 1000))
        read_packet(sock)
        sock.sendall(b"\xe0\x00")
        sock.close()
    time.sleep(3)
    rows = sql(data, "select count(*) from mqtt_client")[0][0]
    print("client-id flood: %d clean-session clients with new 1 KB ids in %.1f s; mqtt_client %d rows"
          % (total, time.monotonic() - started, rows))


if __name__ == "__main__":
    port, pid, data = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    for case in sys.argv[4:]:
        {"pace": lambda: pace(port, data), "topics": lambda: topics(port, data),
         "filters": lambda: filters(port, pid), "clients": lambda: clients(port, data)}[case]()
