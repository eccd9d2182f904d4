"""Store-and-forward delivery against plain publish/subscribe on one broker.

  sf_load.py PORT MESSAGES SUBSCRIBERS SERVER_FOLDER

Plain: SUBSCRIBERS raw clients subscribe QoS 1 to a plain topic; one
publisher sends MESSAGES QoS 1 publications (a window of outstanding
PUBACKs); the rate is messages delivered to all subscribers per second, from
the first publication to the last delivery.
Store-and-forward: MESSAGES rows are stored first (not timed); then
SUBSCRIBERS new subscribers in "StoredMessages" mode subscribe QoS 1 and
acknowledge each message as it comes; the rate is rows delivered (and
acknowledged) to all of them per second.
Prints one line per kind: "<kind> subscribers N delivered D seconds S rate R".
"""
import json
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sf_peers import Conn, create_topic, mqtt_packet, mqtt_text, puback_of  # noqa: E402

PORT, MESSAGES, SUBSCRIBERS = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
# The engine server's folder, where the broker's metadata database lies.
METADATA = os.path.join(sys.argv[4], "brenlox.db")


def receiver(conn, count, done):
    """Acknowledges every QoS 1 publication; notes the time of the last."""
    got, acks = 0, bytearray()
    while got < count:
        first, body = conn.next()
        if first & 0xF0 != 0x30:
            continue
        got += 1
        acks += puback_of(first, body)
        if len(acks) >= 400 or got == count:
            conn.sock.sendall(acks)
            acks = bytearray()
    done.append(time.time())


def publish(topic, count, window=500):
    conn = Conn(PORT, "bench-publisher")
    payload = json.dumps({"id": 1, "temp": 21.5, "name": "bench"}).encode()
    sent = acked = 0
    while acked < count:
        batch = bytearray()
        while sent < count and sent - acked < window:
            sent += 1
            batch += mqtt_packet(0x32, mqtt_text(topic) + struct.pack("!H", sent % 65535 + 1) + payload)
        if batch:
            conn.sock.sendall(batch)
        first, _ = conn.next()
        if first & 0xF0 == 0x40:
            acked += 1
    conn.sock.close()


def run(kind, topic, subscribe_first):
    conns = [Conn(PORT, "bench-%s-%d-%d" % (kind, SUBSCRIBERS, i)) for i in range(SUBSCRIBERS)]
    if subscribe_first:
        for c in conns:
            c.subscribe(topic)
    done = []
    threads = [threading.Thread(target=receiver, args=(c, MESSAGES, done)) for c in conns]
    start = time.time()
    if not subscribe_first:
        for c in conns:
            c.subscribe(topic)
    for t in threads:
        t.start()
    if subscribe_first:
        publish(topic, MESSAGES)
    for t in threads:
        t.join()
    seconds = max(done) - start
    delivered = MESSAGES * SUBSCRIBERS
    print("%s subscribers %d delivered %d seconds %.2f rate %.0f" % (kind, SUBSCRIBERS, delivered, seconds,
                                                                     delivered / seconds))
    for c in conns:
        c.sock.close()


topic = "bench/sf%d" % SUBSCRIBERS
create_topic(PORT, METADATA, topic, maxDeliveryRatePerSecond=1000000, newSubscriberDeliveryMode="StoredMessages",
             newSubscriberMaxStoredMessages="all", resendTimeout=60)
publish(topic, MESSAGES)  # stored first: the delivery alone is timed
run("plain", "bench/plain%d" % SUBSCRIBERS, True)
run("store-and-forward", topic, False)
