"""What one client can make the broker hold has a bound: the topic registry
(entries and bytes of names), and the memory a persisted topic holds for
large messages; another client is served meanwhile, and the resident memory
stays within a stated margin of what the bounds allow."""
import contextlib
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402
from peers import ResidentGrowth  # noqa: E402
from test_conformance import connect, open_socket, publish, read_packet, subscribe  # noqa: E402
from test_persist import Broker, create  # noqa: E402

MAX_TOPIC_ENTRIES = 4096
# Freed blocks must leave the resident size for growth to be read.
UNQUARANTINED = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}


class BrokerCase(unittest.TestCase):
    """A broker of its own for each class, and the floods its tests send."""

    @classmethod
    def setUpClass(cls):
        cls.broker = Broker(persistence=True, stats_interval=1, stats_persist_interval=0, websocket=False,
                            env=UNQUARANTINED)

    @classmethod
    def tearDownClass(cls):
        code, log = cls.broker.close()
        assert not harness.sanitizer_report(log), log
        assert code == 0, log

    def client(self, client_id):
        sock = open_socket(self.broker.port)
        sock.sendall(connect(client_id))
        self.assertEqual(read_packet(sock)[0], 0x20)
        return sock

    def flood(self, client_id, topics):
        """QoS 0 publications to each topic in one stream, then a QoS 1 marker: all were handled once it is acknowledged."""
        sock = self.client(client_id)
        sock.settimeout(300)  # the broker reads as fast as it records new names
        for start in range(0, len(topics), 500):
            sock.sendall(b"".join(publish(t, b"x") for t in topics[start:start + 500]))
        sock.sendall(publish("bounds/marker", b"m", qos=1, message_id=1))
        self.assertEqual(read_packet(sock, timeout=300), (0x40, b"\x00\x01"))
        sock.close()

    def registry_size(self):
        """Entries of the topic registry, as the statistics publisher lists them (the second document after
        subscribing: the first may have been made before)."""
        sock = self.client("bounds-stats")
        sock.sendall(subscribe(["brenloxAdmin/topics"], qos=0, message_id=1))
        # A publication may come before the SUBACK; the SUBACK is passed over as the loop reads.
        documents = 0
        while documents < 2:
            first, body = read_packet(sock, timeout=60)
            documents += first & 0xF0 == 0x30
        sock.close()
        doc = json.loads(body[2 + int.from_bytes(body[:2], "big"):])
        return doc.get("totalCount", len(doc["topicList"]))

    @contextlib.contextmanager
    def other_client_served(self, client_id):
        """Another client publishes QoS 1 messages throughout the block; at least one must be acknowledged."""
        served = []
        stop = threading.Event()

        def other():
            sock = self.client(client_id)
            n = 0
            while not stop.is_set():
                n = n % 65535 + 1
                sock.sendall(publish("bounds/other", b"o", qos=1, message_id=n))
                if read_packet(sock, timeout=60) == (0x40, n.to_bytes(2, "big")):
                    served.append(n)
            sock.close()

        worker = threading.Thread(target=other)
        worker.start()
        try:
            yield
        finally:
            stop.set()
            worker.join()
        self.assertTrue(served)

class BoundsTest(BrokerCase):
    def test_topic_registry_is_bounded(self):
        b = self.broker
        # Another client keeps being served while one floods new topic names.
        with self.other_client_served("bounds-other"):
            with ResidentGrowth(b.proc.pid) as growth:
                self.flood("bounds-names", ["bounds/t%d" % i for i in range(MAX_TOPIC_ENTRIES + 300)])
            # The registry holds 4,096 entries; with their rows' pages and the connections' buffers they stay
            # far below what every name kept would take.
            growth.check(self, peak_mib=32, after_mib=24)
            self.assertLessEqual(self.registry_size(), MAX_TOPIC_ENTRIES)
            # The first name left memory; it comes back with its count from its row.
            self.assertEqual(b.sql("select sent_msg_count from mqtt_topic where topic_name = 'bounds/t0'"), [["1"]])
            self.flood("bounds-again", ["bounds/t0"])
            # Names of 60,000 bytes, 72 MB of them: the bound on bytes (16 MiB) holds far fewer. Kept whole,
            # each took about 250 KB; bounded, what stays is that bound and the pages of their rows in the
            # database connections' caches.
            with ResidentGrowth(b.proc.pid) as growth:
                for flood in range(4):
                    self.flood("bounds-long", ["bounds/%d/%d/" % (flood, i) + "n" * 60000 for i in range(300)])
            growth.check(self, peak_mib=160, after_mib=128)
        self.assertLess(self.registry_size(), 300)
        # Pushed out again, bounds/t0 left its new count in its row.
        self.assertEqual(b.sql("select sent_msg_count from mqtt_topic where topic_name = 'bounds/t0'"), [["2"]])

    def test_large_messages_to_a_mapped_topic(self):
        b = self.broker
        mapping = [{"propertyPath": "id", "fieldName": "id", "fieldType": "INTEGER"}]
        self.assertEqual(b.command(create("bounds/big", mapOfPropertiesToFields=mapping))[0], 0, b.log())
        values = list(range(50000))
        # 20 messages of 340 KB holding 50,000 values each: prepared whole they took 17 times their size;
        # a batch is bounded by its bytes and only the mapped member is extracted.
        with self.other_client_served("bounds-big-other"), ResidentGrowth(b.proc.pid) as growth:
            sock = self.client("bounds-big")
            for n in range(1, 21):
                sock.sendall(publish("bounds/big", json.dumps({"id": n, "values": values}).encode(), qos=1,
                                     message_id=n))
            acked = [read_packet(sock, timeout=120) for _ in range(20)]
            sock.close()
        growth.check(self, peak_mib=48, after_mib=24)
        self.assertEqual(sorted(acked), [(0x40, n.to_bytes(2, "big")) for n in range(1, 21)])
        self.assertEqual(b.tsql("select count(*), min(id), max(id) from bounds_big"), [["20", "1", "20"]])


class LongTopicNamesTest(BrokerCase):
    """On a broker of its own: what its flood leaves in memory is not counted
    against the registry's bound above."""

    def test_long_topic_names_cost_the_database_nothing(self):
        b = self.broker
        files = [b.db(), b.db() + "-wal"]

        def size():
            return sum(os.path.getsize(f) for f in files if os.path.exists(f))

        before = size()
        # 200 names of 60,000 bytes: delivered, counted, and given no row; a name of 1,024 bytes has one.
        self.flood("bounds-rows", ["bounds/rows/%d/" % i + "r" * 60000 for i in range(200)])
        self.flood("bounds-rows", ["bounds/kept/" + "k" * (1024 - len("bounds/kept/"))])
        self.assertTrue(wait_for(lambda: b.sql("select count(*) from mqtt_topic where topic_name like 'bounds/kept/%'")
                                 == [["1"]], 15))
        self.assertEqual(b.sql("select count(*) from mqtt_topic where topic_name like 'bounds/rows/%'"), [["0"]])
        self.assertLess(size() - before, 4 << 20)

    def test_names_alike_in_their_tail_keep_rows_of_their_own(self):
        """Names past 100 bytes are keyed by their tail, size and word sum: k/00000001/x... and k/00010000/x...
        share all three, and so do client ids built the same way; each still has a row of its own."""
        b = self.broker

        def long_name(n):
            head = "k/%08d/" % n
            return head + "x" * (1024 - len(head))

        # The pattern of the names a flood brought: after the first 10,000, nine of ten found another's row.
        names = [long_name(n) for n in list(range(20)) + list(range(10000, 10020))]
        self.flood("bounds-alike", names)
        rows = lambda: b.sql("select topic_name from mqtt_topic where topic_name like 'k/%' order by topic_name")
        self.assertTrue(wait_for(lambda: len(rows()) == len(names), 15), len(rows()))
        self.assertEqual(rows(), [[name] for name in names])
        # Client ids alike in the same way are two clients with a row each.
        clients = ["c/%08d/" % n + "c" * 190 for n in (1, 10000)]
        for client_id in clients:
            self.client(client_id).close()
        client_rows = lambda: b.sql("select client_name from mqtt_client where client_name like 'c/%' "
                                    "order by client_name")
        self.assertTrue(wait_for(lambda: client_rows() == [[c] for c in clients], 15), client_rows())

class TopicRowsTest(unittest.TestCase):
    def test_topic_rows_are_bounded(self):
        b = Broker(persistence=True, stats_interval=0, stats_persist_interval=0, websocket=False,
                   starling_cfg="TOPIC_MAX_ROWS 50\n")
        try:
            # Rows something refers to stay: a persisted topic, a retained payload, a live subscription's link.
            self.assertEqual(b.command(create("keep/persisted"))[0], 0, b.log())
            subscriber = open_socket(b.port)
            subscriber.sendall(connect("rows-subscriber") + subscribe(["keep/subscribed"], qos=0, message_id=1))
            self.assertEqual(read_packet(subscriber)[0], 0x20)
            self.assertEqual(read_packet(subscriber)[0], 0x90)
            sock = open_socket(b.port)
            sock.sendall(connect("rows-flood"))
            self.assertEqual(read_packet(sock)[0], 0x20)
            sock.sendall(bytes([0x31]) + publish("keep/retained", b"r")[1:] + publish("keep/subscribed", b"s"))
            # Two names with the same key: the second's row goes under another hash, and stays found once the
            # first's row has been trimmed.
            first, alike = ("k/%08d/" % n + "x" * 1013 for n in (1, 10000))
            sock.sendall(publish(first, b"x") + bytes([0x31]) + publish(alike, b"before")[1:])
            sock.sendall(b"".join(publish("rows/t%d" % i, b"x") for i in range(200)))
            sock.sendall(publish("rows/marker", b"m", qos=1, message_id=1))
            self.assertEqual(read_packet(sock, timeout=120), (0x40, b"\x00\x01"))
            sock.close()
            # The bound holds as rows are added: names past it are served and not recorded.
            rows = lambda: int(b.sql("select count(*) from mqtt_topic")[0][0])
            self.assertLessEqual(rows(), 50)
            # The clean-up makes room, the oldest that nothing refers to going first, and new names have rows
            # again.
            gone = "select count(*) from mqtt_topic where topic_name = '%s'" % first
            self.assertTrue(wait_for(lambda: b.sql(gone) == [["0"]], 30), b.sql(gone))
            kept = b.sql("select topic_name from mqtt_topic where topic_name like 'keep/%' order by topic_name")
            self.assertEqual(kept, [["keep/persisted"], ["keep/retained"], ["keep/subscribed"]])
            sock = open_socket(b.port)
            sock.sendall(connect("rows-late") + publish("rows/late", b"x") + publish("rows/marker", b"m", qos=1))
            self.assertEqual(read_packet(sock)[0], 0x20)
            self.assertEqual(read_packet(sock, timeout=60), (0x40, b"\x00\x01"))
            sock.close()
            self.assertEqual(b.sql("select count(*) from mqtt_topic where topic_name = 'rows/late'"), [["1"]])
            self.assertLessEqual(rows(), 50)
            sock = open_socket(b.port)
            sock.sendall(connect("rows-alike") + bytes([0x31]) + publish(alike, b"after")[1:])
            self.assertEqual(read_packet(sock)[0], 0x20)
            sock.close()
            alike_rows = lambda: b.sql("select cast(retain_payload as text) from mqtt_topic where topic_name = '%s'"
                                       % alike)
            self.assertTrue(wait_for(lambda: alike_rows() == [["after"]], 15), alike_rows())
            subscriber.close()
        finally:
            code, log = b.close()
        self.assertFalse(harness.sanitizer_report(log), log)
        self.assertEqual(code, 0, log)

    def test_trimmed_and_refused_rows_stay_away(self):
        """The topics the registry holds in memory store their statistics into the rows they have: a name
        refused at the bound, or whose row the clean-up deleted, gets no row back from them."""
        b = Broker(persistence=True, stats_interval=0, stats_persist_interval=5, websocket=False,
                   starling_cfg="TOPIC_MAX_ROWS 50\n")
        try:
            sock = open_socket(b.port)
            sock.sendall(connect("rows-flood"))
            self.assertEqual(read_packet(sock)[0], 0x20)
            # Twice each: the registry's entries have statistics their rows have not.
            names = ["rows/t%d" % i for i in range(200)]
            sock.sendall(b"".join(publish(n, b"x") for n in names + names))
            sock.sendall(publish("rows/marker", b"m", qos=1, message_id=1))
            self.assertEqual(read_packet(sock, timeout=120), (0x40, b"\x00\x01"))
            sock.close()
            recorded = lambda: {r[0] for r in b.sql("select topic_name from mqtt_topic where topic_name like 'rows/t%'")}
            first = recorded()
            self.assertLessEqual(len(first), 50)
            # The clean-up trims below the bound; several statistics passes follow.
            self.assertTrue(wait_for(lambda: len(recorded()) < len(first), 30), len(recorded()))
            seen = set()
            for _ in range(16):
                seen |= recorded()
                self.assertLessEqual(int(b.sql("select count(*) from mqtt_topic")[0][0]), 50)
                threading.Event().wait(1)
            self.assertEqual(seen - first, set(), "rows written for names the bound refused")
            trimmed = first - recorded()
            self.assertTrue(trimmed)
            sock = open_socket(b.port)
            sock.sendall(connect("rows-again") + publish("rows/marker", b"m", qos=1, message_id=1))
            self.assertEqual(read_packet(sock)[0], 0x20)
            self.assertEqual(read_packet(sock, timeout=60), (0x40, b"\x00\x01"))
            sock.close()
            threading.Event().wait(6)
            self.assertEqual(recorded() & trimmed, set(), "trimmed rows written back")
        finally:
            code, log = b.close()
        self.assertFalse(harness.sanitizer_report(log), log)
        self.assertEqual(code, 0, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
