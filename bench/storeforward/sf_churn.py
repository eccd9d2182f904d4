"""Store-and-forward churn: CHURNERS clients (default 1) side by side each
connect, subscribe to a store-and-forward topic at QoS 1, read their SUBACK
and disconnect, one connection at a time each, `loops` times in all (split
among them) with a new client id each; meanwhile an unrelated client
connects and subscribes to a plain topic every 0.2 s. Prints heron's thread
count before, at its peak and 5 s after, the churners' refusals (CONNACK
other than 0) and the unrelated client's slowest CONNECT+SUBACK and its
refusals.

Usage: sf_churn.py PORT HERON_PID TOPIC LOOPS [CHURNERS]"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "common"))
from peers import mqtt_packet as packet, mqtt_text as text, read_mqtt_packet  # noqa: E402


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def connect(client_id):
    return packet(0x10, text("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 0) + text(client_id))


def subscribe(topic, qos):
    return packet(0x82, struct.pack("!H", 1) + text(topic) + bytes([qos]))


def read_packet(sock, timeout=30):
    """(first byte, body) of the next packet; ConnectionError when the broker closed first."""
    return read_mqtt_packet(sock, timeout)


def session(port, client_id, topic, qos, timeout=30, waits=None):
    """CONNECT and SUBSCRIBE; the CONNACK return code (and SUBACK read when accepted). waits, a list, gets
    the seconds to the CONNACK and to the SUBACK."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        started = time.monotonic()
        sock.sendall(connect(client_id))
        first, body = read_packet(sock)
        if first != 0x20 or body[1] != 0:
            return body[1] if first == 0x20 else -1
        connected = time.monotonic()
        sock.sendall(subscribe(topic, qos))
        while read_packet(sock)[0] & 0xF0 != 0x90:
            pass
        if waits is not None:
            waits[:] = [connected - started, time.monotonic() - connected]
        sock.sendall(b"\xe0\x00")
        return 0
    finally:
        sock.close()


def churn(port, pid, topic, loops, churners=1):
    """Figures of one churn: a dict."""
    stop = threading.Event()
    unrelated = {"slowest": 0.0, "connect": 0.0, "suback": 0.0, "refused": 0, "tries": 0}
    peak = [threads(pid)]

    def other():
        n = 0
        while not stop.is_set():
            n += 1
            started = time.monotonic()
            waits = []
            code = session(port, "churn-unrelated-%d" % n, "plain/churn", 1, waits=waits)
            unrelated["slowest"] = max(unrelated["slowest"], time.monotonic() - started)
            if waits:
                unrelated["connect"] = max(unrelated["connect"], waits[0])
                unrelated["suback"] = max(unrelated["suback"], waits[1])
            unrelated["tries"] += 1
            unrelated["refused"] += code != 0
            peak[0] = max(peak[0], threads(pid))
            stop.wait(0.2)

    before = threads(pid)
    worker = threading.Thread(target=other)
    worker.start()
    refused = [0] * churners

    def churner(k):
        # Churner k takes loops k, k + churners, ...: the ids stay new across all.
        for i in range(k, loops, churners):
            refused[k] += session(port, "churn-%d-%d" % (churners, i), topic, 1) != 0
            if i % 50 == 0:
                peak[0] = max(peak[0], threads(pid))

    started = time.monotonic()
    loopers = [threading.Thread(target=churner, args=(k,)) for k in range(churners)]
    for t in loopers:
        t.start()
    for t in loopers:
        t.join()
    elapsed = time.monotonic() - started
    stop.set()
    worker.join()
    peak[0] = max(peak[0], threads(pid))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and threads(pid) > before + 5:
        time.sleep(0.1)
    return {"loops": loops, "churners": churners, "seconds": elapsed, "refused": sum(refused), "threads_before": before,
            "threads_peak": peak[0], "threads_after_5s": threads(pid), "unrelated_slowest": unrelated["slowest"],
            "unrelated_connect": unrelated["connect"], "unrelated_suback": unrelated["suback"],
            "unrelated_refused": unrelated["refused"], "unrelated_tries": unrelated["tries"]}


if __name__ == "__main__":
    port, pid, topic, loops = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    r = churn(port, pid, topic, loops, int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    print("store-and-forward churn, %(churners)d churner(s): %(loops)d loops in %(seconds).1f s, %(refused)d refused; "
          "threads %(threads_before)d "
          "before, %(threads_peak)d at the peak, %(threads_after_5s)d 5 s after" % r)
    print("unrelated client during the churn: slowest CONNECT+SUBACK %.3f s (CONNACK %.3f s, SUBACK %.3f s), "
          "%d of %d refused" % (r["unrelated_slowest"], r["unrelated_connect"], r["unrelated_suback"],
                                r["unrelated_refused"], r["unrelated_tries"]))
