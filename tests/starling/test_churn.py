"""What clients that come and go leave behind, through a running heron with
raw MQTT clients: store-and-forward subscribers that connect, subscribe and
leave in a loop (threads, and every other client still connecting), the
bytes of subscription filters over every connection, the rows of mqtt_client
for client ids that never return, and the pace of store-and-forward delivery.
The bounds are set small in config/starling.cfg; the figures at full size are
bench/storeforward's."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402
from test_conformance import connect, open_socket, publish, read_packet, subscribe, unsubscribe  # noqa: E402
from test_storeforward import Client, create, publish_numbers  # noqa: E402


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def session(port, client_id, filters, clean=True, qos=1):
    """CONNECT and SUBSCRIBE: (CONNACK return code, SUBACK return codes); the socket is left open."""
    sock = open_socket(port)
    sock.settimeout(30)
    sock.sendall(connect(client_id, flags=0x02 if clean else 0x00))
    first, body = read_packet(sock, timeout=30)
    assert first == 0x20, (first, body)
    if body[1] != 0 or not filters:
        return sock, body[1], b""
    sock.sendall(subscribe(filters, qos=qos, message_id=1))
    while True:
        first, body = read_packet(sock, timeout=30)
        if first == 0x90:
            return sock, 0, body[2:]


def side_by_side(fn, count):
    """fn(0) .. fn(count - 1) in threads of their own, until all have ended."""
    workers = [threading.Thread(target=fn, args=(k,)) for k in range(count)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()


def leave(sock):
    sock.sendall(b"\xe0\x00")
    sock.close()


class BrokerCase(unittest.TestCase):
    cfg = None

    @classmethod
    def setUpClass(cls):
        cls.broker = harness.Broker(persistence=True, stats_interval=0, stats_persist_interval=0, websocket=False,
                                    starling_cfg=cls.cfg)

    @classmethod
    def tearDownClass(cls):
        code, log = cls.broker.close()
        assert not harness.sanitizer_report(log), log
        assert code == 0, log


class StoreForwardChurnTest(BrokerCase):
    def test_leaving_subscribers_leave_nothing_and_lock_no_one_out(self):
        b = self.broker
        create(b, "churn/sf")
        # The broker's own threads (the pools, the clean-up) settle first.
        session(b.port, "churn-warm", ["churn/sf"])[0].close()
        time.sleep(2)
        before = threads(b.proc.pid)
        stop = threading.Event()
        unrelated = []  # (CONNACK, SUBACK) of each try

        def other():
            n = 0
            while not stop.is_set():
                n += 1
                sock, code, granted = session(b.port, "churn-other-%d" % n, ["plain/churn"])
                unrelated.append((code, granted))
                leave(sock)
                stop.wait(0.1)

        worker = threading.Thread(target=other)
        worker.start()
        try:
            for i in range(300):
                sock, code, granted = session(b.port, "churn-%d" % i, ["churn/sf"])
                self.assertEqual((code, granted), (0, b"\x01"), b.log()[-3000:])
                leave(sock)
        finally:
            stop.set()
            worker.join()
        self.assertTrue(unrelated)
        self.assertEqual(set(unrelated), {(0, b"\x01")}, b.log()[-3000:])
        # The readers, their connections and the closing connections' threads are gone soon after.
        self.assertTrue(wait_for(lambda: threads(b.proc.pid) <= before + 5, 15),
                        "%d threads, %d before" % (threads(b.proc.pid), before))
        self.assertNotIn("cannot record the CONNECT", b.log())
        # Each left its row as disconnected.
        rows = lambda: b.sql("select count(*) from mqtt_client where client_name like 'churn-%' and mqtt_status = 0")
        self.assertTrue(wait_for(lambda: int(rows()[0][0]) >= 301, 15), rows())

    def test_takeovers_of_one_client_id_keep_it_and_its_messages(self):
        """Clients sharing a few client ids (kept sessions) take each other's connections over on a
        store-and-forward topic while messages flow: each id still connects after the storm and gets every
        message published."""
        b = self.broker
        create(b, "churn/takeover")
        ids = ["takeover-%d" % i for i in range(3)]
        for client_id in ids:
            leave(session(b.port, client_id, ["churn/takeover"], clean=False)[0])
        stop = threading.Event()
        got = {client_id: set() for client_id in ids}

        def read_for(sock, client_id, seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    first, body = read_packet(sock, timeout=0.2)
                except Exception:
                    return
                if first is None or first & 0xF0 != 0x30:
                    continue
                length = int.from_bytes(body[:2], "big")
                sock.sendall(b"\x40\x02" + body[2 + length:4 + length])  # PUBACK
                got[client_id].add(body[4 + length:].decode())

        def taker(client_id, seed):
            n = seed
            while not stop.is_set():
                n += 1
                try:
                    sock, code, _ = session(b.port, client_id, ["churn/takeover"], clean=False)
                    if code == 0:
                        read_for(sock, client_id, (n % 4) * 0.05)
                    sock.close()
                except (OSError, AssertionError):
                    pass  # taken over by another connection of the id

        workers = [threading.Thread(target=taker, args=(client_id, k)) for client_id in ids for k in range(5)]
        for w in workers:
            w.start()
        publisher = Client(b.port, "takeover-publisher", clean=True)
        try:
            for n in range(150):
                publisher.publish("churn/takeover", str(n), 1)
                time.sleep(0.03)  # the storm goes on while they come
        finally:
            publisher.close()
            stop.set()
            for w in workers:
                w.join()
        for client_id in ids:
            # The kept session brings the subscription back: no SUBSCRIBE to skip deliveries over.
            sock, code, _ = session(b.port, client_id, [], clean=False)
            self.assertEqual(code, 0)
            wait_for(lambda: (read_for(sock, client_id, 0.5), len(got[client_id]) == 150)[1], 15)
            leave(sock)
            self.assertEqual(set(map(str, range(150))) - got[client_id], set(), client_id)

    def test_rows_of_subscribers_that_leave_at_once_end_in_order(self):
        """Clients with ids the broker gives (their mqtt_client row goes with their end) subscribe, side by
        side, and leave right after the SUBACK: each subscription row is there at the SUBACK and is
        removed before the client's end, never left behind for a client number that is gone."""
        b = self.broker
        create(b, "order/sf")
        listed = []

        def churner(k):
            for i in range(8):
                sock, code, granted = session(b.port, "", ["order/sf", "order/plain/%d/%d" % (k, i)])
                listed.append((code, granted, b.sql("select count(*) from mqtt_subscription where topic_filter = "
                                                    "'order/plain/%d/%d'" % (k, i))[0][0]))
                leave(sock)

        side_by_side(churner, 4)
        self.assertEqual(set(listed), {(0, b"\x01\x01", "1")})
        left = lambda: b.sql("select count(*) from mqtt_subscription where topic_filter like 'order/%'")
        self.assertTrue(wait_for(lambda: left() == [["0"]], 15), left())
        self.assertNotIn("cannot record", b.log())

    def test_a_subscriber_that_leaves_before_its_reader_starts_keeps_its_place(self):
        """Under churn a reader waits its turn after the SUBACK; a client that leaves meanwhile and comes
        back later still gets what was published after its SUBACK (not taken for a new subscriber)."""
        b = self.broker
        create(b, "early/sf")
        stop = threading.Event()

        def churner(k):
            i = 0
            while not stop.is_set() and i < 2000:
                i += 1
                leave(session(b.port, "early-%d-%d" % (k, i), ["early/sf"], clean=i % 2 == 0)[0])

        loopers = [threading.Thread(target=churner, args=(k,)) for k in range(4)]
        for t in loopers:
            t.start()
        try:
            time.sleep(1)
            sock, code, granted = session(b.port, "early-back", ["early/sf"], clean=False)
            self.assertEqual((code, granted), (0, b"\x01"))
            publish_numbers(b.port, "early/sf", range(1, 4))
            leave(sock)
            time.sleep(1)  # its reader is stopped while the others still churn
        finally:
            stop.set()
            for t in loopers:
                t.join()
        client = Client(b.port, "early-back")
        client.subscribe("early/sf", 1)
        self.assertEqual([m[0] for m in client.messages(3)], [1, 2, 3])
        client.close()

    def test_a_subscriber_that_leaves_keeps_what_it_confirmed(self):
        """Its stop is queued, not waited for: what it confirmed is still written, and it comes back to
        the rest."""
        b = self.broker
        create(b, "churn/kept", resendTimeout=60)
        client = Client(b.port, "churn-kept")
        client.subscribe("churn/kept", 1)
        publish_numbers(b.port, "churn/kept", range(1, 6))
        for number, packet_id, qos, dup in client.messages(5):
            if number <= 3:
                client.send_ack(0x40, packet_id)
        time.sleep(0.5)  # the acknowledgements are read before the connection ends
        client.close()
        client = Client(b.port, "churn-kept")
        client.subscribe("churn/kept", 1)
        self.assertEqual([m[0] for m in client.messages(2)], [4, 5])
        client.close()


class SubscriptionBytesTest(BrokerCase):
    cfg = "SUBSCRIPTION_MAX_BYTES 100000\n"

    def test_filters_of_every_connection_share_one_bound(self):
        b = self.broker
        # 9,505 bytes each with its terminator: ten fit in 100,000, eleven do not.
        filters = ["bytes/%02d/" % i + "f" * 9496 for i in range(14)]
        first, code, granted = session(b.port, "bytes-first", filters[:10])
        self.assertEqual((code, granted), (0, b"\x01" * 10))
        # Past the bound, on this connection or another: refused, and a filter held changes its QoS.
        first.sendall(subscribe(filters[9:11], qos=0, message_id=2))
        self.assertEqual(read_packet(first, timeout=30), (0x90, b"\x00\x02\x00\x80"))
        second, code, granted = session(b.port, "bytes-second", filters[11:13] + ["bytes/short"])
        self.assertEqual(granted, b"\x80\x80\x01")
        # What a connection unsubscribes or leaves with is room for others.
        first.sendall(unsubscribe(filters[:2], message_id=3))
        self.assertEqual(read_packet(first, timeout=30)[0], 0xB0)
        second.sendall(subscribe(filters[11:13], qos=1, message_id=2))
        self.assertEqual(read_packet(second, timeout=30), (0x90, b"\x00\x02\x01\x01"))
        leave(first)

        def granted_alone(filter_list):
            sock, code, granted = session(b.port, "bytes-third", filter_list)
            leave(sock)
            return granted

        self.assertTrue(wait_for(lambda: granted_alone(filters[:7]) == b"\x01" * 7, 15))
        # A granted filter is served.
        sender = open_socket(b.port)
        sender.sendall(connect("bytes-sender") + publish(filters[12], b"hello"))
        self.assertEqual(read_packet(sender)[0], 0x20)
        first_byte, body = read_packet(second, timeout=30)
        self.assertEqual(first_byte & 0xF0, 0x30)
        self.assertTrue(body.endswith(b"hello"))
        leave(second)
        leave(sender)
        self.assertIn("new filters refused", b.log())


class MistypedBoundTest(BrokerCase):
    cfg = "SUBSCRIPTION_MAX_BYTES none\n"

    def test_a_bound_that_is_not_a_number_keeps_its_default(self):
        """A typo must not lift the bound (it read as 0, no bound): the default 8 MiB holds, and the log
        says why."""
        b = self.broker
        filters = ["typo/%03d/" % i + "t" * 60000 for i in range(160)]
        sock, code, granted = session(b.port, "typo-filters", filters[:80])
        more = subscribe(filters[80:], qos=1, message_id=2)
        sock.sendall(more)
        while True:
            first, body = read_packet(sock, timeout=30)
            if first == 0x90:
                break
        granted += body[2:]
        leave(sock)
        self.assertEqual(code, 0)
        self.assertIn(b"\x80", granted)
        self.assertLess(granted.count(1), 140)
        self.assertIn("Invalid value [none] of key [SUBSCRIPTION_MAX_BYTES]", b.log())


class ClientRowsTest(BrokerCase):
    cfg = "HISTORY_MAX_ROWS 20\n"

    def test_clients_that_left_do_not_pile_up(self):
        b = self.broker
        rows = lambda: int(b.sql("select count(*) from mqtt_client")[0][0])
        kept, _, _ = session(b.port, "rows-kept-session", [], clean=False)
        leave(kept)
        live, _, _ = session(b.port, "rows-live", [])
        for i in range(60):
            leave(session(b.port, "rows-clean-%d-" % i + "c" * 900, [])[0])
        marker, _, _ = session(b.port, "rows-marker", [])
        leave(marker)
        # Written in order: once the marker's end is there, so is every end before it.
        self.assertTrue(wait_for(lambda: b.sql("select mqtt_status from mqtt_client where client_name = "
                                               "'rows-marker'") in ([["0"]], []), 15))
        self.assertLessEqual(rows(), 21)
        # Clean-session clients that left went first: the kept session's row and the live one stay.
        names = [r[0] for r in b.sql("select client_name from mqtt_client")]
        self.assertIn("rows-kept-session", names)
        self.assertIn("rows-live", names)
        leave(live)


    def test_history_is_back_within_its_bound_after_each_trim(self):
        # Wildcard subscriptions write a history row per topic they link and
        # unlink: clients cycling them make rows faster than a trim of a fixed
        # share per pass removes, and each pass must still end at the bound.
        b = self.broker
        rows = lambda: int(b.sql("select count(*) from mqtt_connection_topic_history")[0][0])
        feeder, _, _ = session(b.port, "hist-feeder", [])
        feeder.sendall(b"".join(publish("hist/%d" % n) for n in range(100)) + publish("hist/last", qos=1))
        self.assertEqual(read_packet(feeder, timeout=60)[0], 0x40)
        leave(feeder)

        def cycle(k):
            sock, _, _ = session(b.port, "hist-cycler-%d" % k, ["#"], qos=0)
            for n in range(40):
                sock.sendall(unsubscribe(["#"], message_id=2) + subscribe(["#"], qos=0, message_id=3))
                while read_packet(sock, timeout=60)[0] != 0x90:
                    pass
            leave(sock)

        side_by_side(cycle, 8)
        # 8 x 40 x 200 rows came at once; settled, a pass has trimmed them all.
        peak = rows()
        last = [peak]

        def settled():
            now = rows()
            steady, last[0] = now == last[0] and now < peak, now
            return steady

        self.assertTrue(wait_for(lambda: settled() or time.sleep(2), 60))
        self.assertLessEqual(rows(), 20)

class PacingTest(BrokerCase):
    def test_fast_rates_are_paced(self):
        """At 2,000 a second 400 stored rows take at least a fifth of a second (at a rate above 1,000 they
        were not paced at all)."""
        b = self.broker
        create(b, "pace/fast", maxDeliveryRatePerSecond=2000, newSubscriberDeliveryMode="StoredMessages",
               newSubscriberMaxStoredMessages="all")
        publish_numbers(b.port, "pace/fast", range(1, 401), qos=1)
        client = Client(b.port, "pace-fast", clean=True)
        client.subscribe("pace/fast", 0)
        first = client.message()
        started = time.monotonic()
        rest = client.messages(399)
        elapsed = time.monotonic() - started
        self.assertEqual([first[0]] + [m[0] for m in rest], list(range(1, 401)))
        self.assertGreaterEqual(elapsed, 399 / 2000 * 0.95)
        client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
