"""Store-and-forward takeovers: 16 clients share 4 client ids (clean
session alternating) and loop connect, SUBSCRIBE to a store-and-forward
topic at QoS 1, DISCONNECT, so that each CONNECT takes over a connection of
its id whose subscriber is still stopping; meanwhile an unrelated client
connects and subscribes to a plain topic every 0.2 s. Prints the storm's
time, its slowest session and the unrelated client's slowest CONNECT+SUBACK.

Usage: sf_takeover.py PORT TOPIC TRIES"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sf_churn import packet, read_packet, subscribe, text  # noqa: E402

CLIENTS, IDS = 16, 4


def connect(client_id, clean):
    return packet(0x10, text("MQTT") + bytes([4, 0x02 if clean else 0x00]) + struct.pack("!H", 0) + text(client_id))


def session(port, client_id, topic, clean):
    """Seconds from CONNECT to SUBACK; None when refused or taken over first."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            sock.sendall(connect(client_id, clean))
            first, body = read_packet(sock)
            if first != 0x20 or body[1] != 0:
                return None
            sock.sendall(subscribe(topic, 1))
            while read_packet(sock)[0] & 0xF0 != 0x90:
                pass
            sock.sendall(b"\xe0\x00")
    except (ConnectionError, OSError):
        return None  # a newer connection of the same id took this one over
    return time.monotonic() - started


def storm(port, topic, tries):
    stop = threading.Event()
    slowest = {"storm": 0.0, "unrelated": 0.0, "unrelated refused": 0}

    def taker(number):
        for n in range(tries):
            took = session(port, "takeover-%d" % (number % IDS), topic, (n + number) % 2 == 0)
            if took is not None:
                slowest["storm"] = max(slowest["storm"], took)

    def unrelated():
        n = 0
        while not stop.is_set():
            n += 1
            took = session(port, "takeover-unrelated-%d" % n, "plain/takeover", True)
            if took is None:
                slowest["unrelated refused"] += 1
            else:
                slowest["unrelated"] = max(slowest["unrelated"], took)
            stop.wait(0.2)

    started = time.monotonic()
    other = threading.Thread(target=unrelated)
    other.start()
    takers = [threading.Thread(target=taker, args=(i,)) for i in range(CLIENTS)]
    for t in takers:
        t.start()
    for t in takers:
        t.join()
    stop.set()
    other.join()
    return time.monotonic() - started, slowest


if __name__ == "__main__":
    port, topic, tries = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    seconds, slowest = storm(port, topic, tries)
    print("store-and-forward takeovers: %d clients on %d ids, %d tries each, %.1f s; slowest session %.2f s"
          % (CLIENTS, IDS, tries, seconds, slowest["storm"]))
    print("unrelated client during the takeovers: slowest CONNECT+SUBACK %.3f s, %d refused"
          % (slowest["unrelated"], slowest["unrelated refused"]))
