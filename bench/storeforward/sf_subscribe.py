"""SUBACK times while store-and-forward subscribers set up, under a feeding
publisher.

  sf_subscribe.py PORT SUBSCRIBERS SERVER_FOLDER

A publisher feeds a store-and-forward topic at 1,000 QoS 1 publications a
second. SUBSCRIBERS new clients (connected beforehand) send their SUBSCRIBE
to it spread over 0.2 s, and 0.3 s after the first of them an unrelated
client subscribes to a plain topic. Every subscriber acknowledges what it
gets. Prints the unrelated client's SUBACK time and the slowest of the
store-and-forward SUBACKs, each from its own SUBSCRIBE:
  "subscribe burst: subscribers N unrelated-suback S slowest-suback S"
"""
import json
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sf_peers import Conn, create_topic, mqtt_packet, mqtt_text, puback_of  # noqa: E402

PORT, SUBSCRIBERS = int(sys.argv[1]), int(sys.argv[2])
METADATA = os.path.join(sys.argv[3], "brenlox.db")
TOPIC = "bench/sfburst"
RATE = 1000
SPREAD, UNRELATED_AFTER = 0.2, 0.3


def feed(stop):
    """RATE publications a second, in bursts of ten; PUBACKs read as they come."""
    conn = Conn(PORT, "bench-feeder")
    payload = json.dumps({"temp": 21.5}).encode()
    reading = threading.Thread(target=lambda: drain(conn, stop), daemon=True)
    reading.start()
    sent, start = 0, time.time()
    while not stop.is_set():
        due = int((time.time() - start) * RATE)
        batch = bytearray()
        while sent < due:
            sent += 1
            batch += mqtt_packet(0x32, mqtt_text(TOPIC) + struct.pack("!H", sent % 65535 + 1) + payload)
        if batch:
            conn.sock.sendall(batch)
        time.sleep(10.0 / RATE)
    conn.sock.close()


def drain(conn, stop):
    """Reads (and acknowledges) whatever comes until the run stops."""
    try:
        while not stop.is_set():
            first, body = conn.next()
            ack = puback_of(first, body)
            if ack:
                conn.sock.sendall(ack)
    except (OSError, ConnectionError):
        pass


def timed_subscribe(conn, topic, at, times, stop):
    time.sleep(max(0.0, at - time.time()))
    sent = time.time()
    conn.send_subscribe(topic)
    conn.wait_suback()
    times.append(time.time() - sent)
    for first, body in conn.held:
        ack = puback_of(first, body)
        if ack:
            conn.sock.sendall(ack)
    conn.held = []
    drain(conn, stop)


create_topic(PORT, METADATA, TOPIC, maxDeliveryRatePerSecond=1000, resendTimeout=60)
stop = threading.Event()
feeder = threading.Thread(target=feed, args=(stop,), daemon=True)
feeder.start()
time.sleep(1.0)  # the feed runs steadily
conns = [Conn(PORT, "bench-burst-%d" % i) for i in range(SUBSCRIBERS)]
unrelated = Conn(PORT, "bench-unrelated")
sf_times, unrelated_times = [], []
start = time.time() + 0.1
threads = [threading.Thread(target=timed_subscribe,
                            args=(c, TOPIC, start + SPREAD * i / max(1, SUBSCRIBERS), sf_times, stop), daemon=True)
           for i, c in enumerate(conns)]
threads.append(threading.Thread(target=timed_subscribe,
                                args=(unrelated, "bench/plain/unrelated", start + UNRELATED_AFTER, unrelated_times,
                                      stop), daemon=True))
for t in threads:
    t.start()
deadline = time.time() + 60
while (len(sf_times) < SUBSCRIBERS or not unrelated_times) and time.time() < deadline:
    time.sleep(0.05)
stop.set()
if len(sf_times) < SUBSCRIBERS or not unrelated_times:
    sys.exit("SUBACKs missing after 60 s: %d of %d, unrelated %d" % (len(sf_times), SUBSCRIBERS, len(unrelated_times)))
print("subscribe burst: subscribers %d unrelated-suback %.3f slowest-suback %.3f" % (SUBSCRIBERS, unrelated_times[0],
                                                                                      max(sf_times)))
for c in conns + [unrelated]:
    c.sock.close()
