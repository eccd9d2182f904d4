"""Connections against full metadata tables: what one anonymous client that
fills mqtt_topic to its bound costs every later client. First on the fresh
broker, then after FLOOD QoS 0 publications to new topic names (heron idle
again): an unrelated client's CONNECT+SUBACK (clean session, a plain topic)
20 times, then CHURNERS clients side by side looping CONNECT (clean session
0, a new client id each time), SUBSCRIBE to a store-and-forward topic,
DISCONNECT for SECONDS, with the unrelated client meanwhile every 0.2 s;
last the same churn on the full tables subscribing to wildcard filters.
Prints the rounds, the churners' and the unrelated client's median and worst
times, and heron's processor use during the churn.

Usage: sf_full_tables.py PORT HERON_PID DATA_DIR TOPIC (sizes from
BENCH_FLOOD, default 120000, BENCH_CHURN_SECONDS, default 10, and
BENCH_CHURNERS, default 8)"""
import os
import socket
import statistics
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sf_bounds import open_client, publish, sql  # noqa: E402
from sf_churn import packet, read_packet, session, text  # noqa: E402


# The wildcard churners' filters: "#" and "+/#" match every known topic, the
# others few or none, so each makes the broker look through the topic rows.
WILDCARDS = ["#", "+/#", "a/+/c", "flood/+"]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_idle(pid, most=120):
    """Until heron used under 5% of a core over a second (at most `most` seconds)."""
    deadline = time.monotonic() + most
    while time.monotonic() < deadline:
        before = cpu_seconds(pid)
        time.sleep(1)
        if cpu_seconds(pid) - before < 0.05:
            return


def kept_round(port, client_id, topic):
    """CONNECT with clean session 0, SUBSCRIBE (QoS 1) to `topic` (a filter, or a list of filters),
    DISCONNECT; the seconds it took, None when refused."""
    started = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        sock.sendall(packet(0x10, text("MQTT") + bytes([4, 0x00]) + struct.pack("!H", 0) + text(client_id)))
        first, body = read_packet(sock, 60)
        if first != 0x20 or body[1] != 0:
            return None
        filters = [topic] if isinstance(topic, str) else topic
        sock.sendall(packet(0x82, struct.pack("!H", 1) + b"".join(text(f) + bytes([1]) for f in filters)))
        while read_packet(sock, 60)[0] & 0xF0 != 0x90:
            pass
        sock.sendall(b"\xe0\x00")
        return time.monotonic() - started
    finally:
        sock.close()


def unrelated_round(port, n):
    started = time.monotonic()
    code = session(port, "full-unrelated-%s" % n, "plain/full", 1, timeout=60)
    return time.monotonic() - started if code == 0 else None


def figures(times):
    ok = [t for t in times if t is not None]
    if not ok:
        return "none answered"
    return "median %.3f s, worst %.3f s (%d, %d refused)" % (statistics.median(ok), max(ok), len(times),
                                                             len(times) - len(ok))


def run_for(workers, stop, seconds):
    """Starts the threads, sets `stop` after `seconds` and waits for them."""
    for t in workers:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in workers:
        t.join()


def measure(port, pid, topic, label, seconds, churners):
    alone = [unrelated_round(port, n) for n in range(20)]
    print("%s: unrelated CONNECT+SUBACK alone: %s" % (label, figures(alone)))
    stop = threading.Event()
    rounds = [[] for _ in range(churners)]
    unrelated = []

    def churner(k):
        i = 0
        while not stop.is_set():
            rounds[k].append(kept_round(port, "full-%s-%d-%d" % (label, k, i), topic))
            i += 1

    def other():
        n = 100
        while not stop.is_set():
            unrelated.append(unrelated_round(port, n))
            n += 1
            stop.wait(0.2)

    workers = [threading.Thread(target=churner, args=(k,)) for k in range(churners)] + [threading.Thread(target=other)]
    cpu = cpu_seconds(pid)
    started = time.monotonic()
    run_for(workers, stop, seconds)
    elapsed = time.monotonic() - started
    used = (cpu_seconds(pid) - cpu) / elapsed
    every = [t for r in rounds for t in r]
    print("%s: %d churners (clean session 0, new ids, %s): %d rounds in %.1f s, round %s; heron at %.0f%% of a core"
          % (label, churners, topic, len(every), elapsed, figures(every), used * 100))
    print("%s: unrelated CONNECT+SUBACK during the churn: %s" % (label, figures(unrelated)))


def send_flood(port, total, client_id):
    """`total` QoS 0 publications to new names, then a QoS 1 marker: the seconds until it is acknowledged."""
    sock = open_client(port, client_id)
    started = time.monotonic()
    for start in range(0, total, 1000):
        sock.sendall(b"".join(publish("flood/%d" % n, b"x") for n in range(start, start + 1000)))
    sock.sendall(publish("full/marker", b"m", 1, 1))
    while read_packet(sock, 600)[0] != 0x40:
        pass
    sock.close()
    return time.monotonic() - started


def flood(port, pid, data, total):
    took = send_flood(port, total, "full-flooder")
    wait_idle(pid)
    rows = sql(data, "select count(*) from mqtt_topic")[0][0]
    print("flood: %d QoS 0 publications to new names in %.1f s; mqtt_topic %d rows once heron was idle"
          % (total, took, rows))


if __name__ == "__main__":
    port, pid, data, topic = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    seconds = float(os.environ.get("BENCH_CHURN_SECONDS", "10"))
    churners = int(os.environ.get("BENCH_CHURNERS", "8"))
    measure(port, pid, topic, "fresh", seconds, churners)
    flood(port, pid, data, int(os.environ.get("BENCH_FLOOD", "120000")))
    measure(port, pid, topic, "full", seconds, churners)
    measure(port, pid, WILDCARDS, "full, wildcards", seconds, churners)
