"""Acknowledgements between the broker and raw MQTT 3.1.1 clients: repeated
QoS 2 publications (on one connection and across a kept session), kept
sessions' subscriptions (paho coming back to one), PUBACKs out of order,
acknowledgements of unknown ids, and a CONNECT while another program holds
the metadata database locked. Stored rows are counted with sqlite3."""
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import peers  # noqa: E402
import test_conformance as mq  # noqa: E402
from test_storeforward import PUBACK, PUBCOMP, PUBREC, PUBREL, Client, command, create  # noqa: E402

PUBLISH_DUP = 0x08
DISCONNECT = b"\xe0\x00"
F_SETPIPE_SZ = 1031


def ack(kind, packet_id):
    return bytes([kind, 2]) + struct.pack("!H", packet_id)


def qos2_publish(topic, payload, packet_id, dup=False):
    data = mq.publish(topic, payload.encode(), qos=2, message_id=packet_id)
    return bytes([data[0] | (PUBLISH_DUP if dup else 0)]) + data[1:]


def connack(sock, client_id, clean):
    sock.sendall(mq.connect(client_id, flags=0x02 if clean else 0x00))
    return mq.read_packet(sock, 60)


def paho_client(client_id, clean_session):
    import paho.mqtt.client as mqtt
    try:
        return mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id=client_id, clean_session=clean_session)
    except AttributeError:
        return mqtt.Client(client_id=client_id, clean_session=clean_session)


def topic_db(broker):
    return os.path.join(broker.root, "data", "BRENLOXS", "quarnSQL.db")


def count_rows(broker, table, where="1"):
    out = subprocess.run(["sqlite3", "-readonly", "-cmd", ".timeout 5000", topic_db(broker),
                          "select count(*), count(distinct cast(source_payload as text)) from %s where %s"
                          % (table, where)], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return tuple(int(n) for n in out.stdout.strip().split("|"))


def send_all_qos2(sock, topic, prefix, ids, dup):
    sock.sendall(b"".join(qos2_publish(topic, "%s-%d" % (prefix, i), i, dup=dup) for i in ids))


def complete_all(test, sock, ids, timeout=60):
    """Answers each PUBREC with PUBREL until every id has its PUBCOMP; the PUBREC ids in their order."""
    recs, comps = [], set()
    while comps != set(ids):
        first, body = mq.read_packet(sock, timeout)
        packet_id = struct.unpack("!H", body)[0]
        if first == PUBREC:
            recs.append(packet_id)
            sock.sendall(ack(PUBREL, packet_id))
        else:
            test.assertEqual(first, PUBCOMP)
            comps.add(packet_id)
    return recs


class AcknowledgementTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = harness.Broker(persistence=True, stats_interval=0, stats_persist_interval=0)
        # A persisted (not store-and-forward) topic: its PUBREC follows the commit.
        code, message = command(cls.broker, "CreatePersistenceTopic", "acks/stored")
        assert code == 0, message

    @classmethod
    def tearDownClass(cls):
        code, log = cls.broker.close()
        report = harness.sanitizer_report(log)
        if report:
            raise AssertionError(report)

    def stored(self, payload):
        db = os.path.join(self.broker.root, "data", "BRENLOXS", "quarnSQL.db")
        out = subprocess.run(["sqlite3", "-readonly", "-cmd", ".timeout 5000", db,
                              "select count(*) from acks_stored where cast(source_payload as text) = '%s'" % payload],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return int(out.stdout.strip())

    def stored_soon(self, payload, expected):
        harness.wait_for(lambda: self.stored(payload) >= expected, 15)
        time.sleep(0.5)  # a second row would follow the first within one batch
        return self.stored(payload)

    def test_repeated_qos2_publish_before_pubrel(self):
        # Every PUBLISH of an id not yet released gets its PUBREC (MQTT 3.1.1 4.3.3): a repeat right behind
        # the first (its row still being written) and one after the PUBREC, with DUP or without (a reuse of
        # the id, logged). The subscriber sees the message once, the table holds it once.
        for topic in ("acks/plain", "acks/stored"):
            for dup in (True, False):
                name = "%s-%s" % (topic.replace("/", "-"), "dup" if dup else "reused")
                with self.subTest(topic=topic, dup=dup):
                    sub = Client(self.broker.port, "rep-sub-" + name, clean=True)
                    sub.subscribe(topic, 2)
                    pub = Client(self.broker.port, "rep-pub-" + name, clean=True)
                    payload = "once-" + name
                    pub.sock.sendall(qos2_publish(topic, payload, 7) + qos2_publish(topic, payload, 7, dup=dup))
                    self.assertEqual([mq.read_packet(pub.sock) for _ in range(2)], [(PUBREC, b"\x00\x07")] * 2)
                    pub.sock.sendall(qos2_publish(topic, payload, 7, dup=dup))
                    self.assertEqual(mq.read_packet(pub.sock), (PUBREC, b"\x00\x07"))
                    pub.send_ack(PUBREL, 7)
                    self.assertEqual(mq.read_packet(pub.sock), (PUBCOMP, b"\x00\x07"))
                    got, packet_id, _, _ = sub.raw_message()
                    self.assertEqual(got.decode(), payload)
                    sub.send_ack(PUBREC, packet_id)
                    sub.expect(PUBREL)
                    sub.send_ack(PUBCOMP, packet_id)
                    self.assertTrue(sub.silent(1))
                    if topic == "acks/stored":
                        self.assertEqual(self.stored_soon(payload, 1), 1)
                    reuse = "Client rep-pub-%s sent QoS 2 packet id 7 again without DUP" % name
                    if dup:
                        self.assertNotIn(reuse, self.broker.log())
                    else:
                        self.assertTrue(self.broker.wait_log(reuse), self.broker.log()[-3000:])
                    pub.close()
                    sub.close()

    def test_acknowledgements_follow_publications_across_persistence_threads(self):
        # Pipelining publishers on a topic written by several threads: each
        # gets its PUBACKs (QoS 1) and PUBRECs (QoS 2) in the order it sent.
        code, message = command(self.broker, "CreatePersistenceTopic", "acks/threads", persistenceTopicThreads=4)
        self.assertEqual(code, 0, message)
        count = 2000
        publishers = []
        for n in range(8):
            sock = mq.open_socket(self.broker.port)
            self.assertEqual(connack(sock, "threads-%d" % n, clean=True), (0x20, b"\x00\x00"))
            publishers.append((sock, 1 + n % 2))
        for n, (sock, qos) in enumerate(publishers):
            sock.sendall(b"".join(mq.publish("acks/threads", b"%d-%d" % (n, i), qos=qos, message_id=i)
                                  for i in range(1, count + 1)))
        for sock, qos in publishers:
            expected = PUBACK if qos == 1 else PUBREC
            got = []
            for _ in range(count):
                first, body = mq.read_packet(sock, 60)
                self.assertEqual(first, expected)
                got.append(struct.unpack("!H", body)[0])
            self.assertEqual(got, list(range(1, count + 1)))
            sock.close()

    def test_kept_session_recognises_an_unreleased_qos2_repeat(self):
        # A clean-session-0 publisher leaves between PUBREC and PUBREL and
        # sends the publication again with DUP: stored once. A clean session
        # forgets the id: the same id is then a new publication.
        port = self.broker.port
        sock = mq.open_socket(port)
        first, body = connack(sock, "kept-pub", clean=False)
        self.assertEqual((first, body[1]), (0x20, 0))
        sock.sendall(qos2_publish("acks/stored", "kept", 11))
        self.assertEqual(mq.read_packet(sock), (PUBREC, b"\x00\x0b"))
        sock.close()
        self.assertEqual(self.stored_soon("kept", 1), 1)
        sock = mq.open_socket(port)
        # The unreleased publication is the session the broker kept: present.
        self.assertEqual(connack(sock, "kept-pub", clean=False), (0x20, b"\x01\x00"))
        sock.sendall(qos2_publish("acks/stored", "kept", 11, dup=True))
        self.assertEqual(mq.read_packet(sock), (PUBREC, b"\x00\x0b"))
        sock.sendall(ack(PUBREL, 11))
        self.assertEqual(mq.read_packet(sock), (PUBCOMP, b"\x00\x0b"))
        self.assertEqual(self.stored_soon("kept", 1), 1)
        sock.close()
        # Released, and no subscriptions: the session holds nothing, yet it
        # exists until a clean session ends it (MQTT 3.1.1 3.2.2.2).
        sock = mq.open_socket(port)
        self.assertEqual(connack(sock, "kept-pub", clean=False), (0x20, b"\x01\x00"))
        # Unreleased again, then a clean session: the id is new.
        sock.sendall(qos2_publish("acks/stored", "fresh", 12))
        self.assertEqual(mq.read_packet(sock), (PUBREC, b"\x00\x0c"))
        sock.close()
        self.assertEqual(self.stored_soon("fresh", 1), 1)
        sock = mq.open_socket(port)
        self.assertEqual(connack(sock, "kept-pub", clean=True), (0x20, b"\x00\x00"))
        sock.sendall(qos2_publish("acks/stored", "fresh", 12))
        self.assertEqual(mq.read_packet(sock), (PUBREC, b"\x00\x0c"))
        sock.sendall(ack(PUBREL, 12))
        self.assertEqual(mq.read_packet(sock), (PUBCOMP, b"\x00\x0c"))
        self.assertEqual(self.stored_soon("fresh", 2), 2)
        sock.close()

    def test_kept_session_repeat_while_its_rows_wait_for_the_database(self):
        # Another program holds the topic's database while a kept-session
        # publisher sends QoS 2 publications and leaves; it comes back and
        # sends them again (DUP). Once the database is free the rows are
        # written once each and the new connection gets every PUBREC, in
        # order.
        code, message = command(self.broker, "CreatePersistenceTopic", "acks/held")
        self.assertEqual(code, 0, message)
        ids = list(range(1, 101))
        with harness.database_held(topic_db(self.broker)):
            first = mq.open_socket(self.broker.port)
            self.assertEqual(connack(first, "held-pub", clean=False), (0x20, b"\x00\x00"))
            send_all_qos2(first, "acks/held", "held", ids, dup=False)
            time.sleep(1)
            first.close()
            time.sleep(0.5)
            again = mq.open_socket(self.broker.port)
            self.assertEqual(connack(again, "held-pub", clean=False), (0x20, b"\x01\x00"))
            send_all_qos2(again, "acks/held", "held", ids, dup=True)
            time.sleep(1)
        self.assertEqual(complete_all(self, again, ids), ids)
        again.close()
        self.assertEqual(count_rows(self.broker, "acks_held"), (len(ids), len(ids)))

    def new_kept_subscriber(self, client_id, topic_filter):
        """A socket connected with clean session 0 (no session present) and subscribed to the filter at QoS 1."""
        sock = mq.open_socket(self.broker.port)
        self.assertEqual(connack(sock, client_id, clean=False), (0x20, b"\x00\x00"))
        sock.sendall(mq.subscribe([topic_filter], qos=1, message_id=1))
        self.assertEqual(mq.read_packet(sock), (0x90, b"\x00\x01\x01"))
        return sock

    def test_kept_session_keeps_its_subscriptions(self):
        # A clean-session-0 client subscribes, leaves between PUBREC and PUBREL of a publication of its own,
        # and comes back with paho (clean session 0), which is told session present and so subscribes no
        # more: it still gets what is published to its filter.
        port = self.broker.port
        sock = self.new_kept_subscriber("sp2-client", "sp2/topic")
        sock.sendall(qos2_publish("sp2/other", "mine", 5))
        self.assertEqual(mq.read_packet(sock), (PUBREC, b"\x00\x05"))
        sock.close()
        flags, got = [], []
        connected, received = threading.Event(), threading.Event()
        client = paho_client("sp2-client", clean_session=False)
        client.on_connect = lambda c, u, f, rc: (flags.append((f.get("session present"), rc)), connected.set())
        client.on_message = lambda c, u, m: (got.append((m.topic, m.payload, m.qos)), received.set())
        client.connect("127.0.0.1", port)
        client.loop_start()
        try:
            self.assertTrue(connected.wait(20))
            self.assertEqual(flags, [(1, 0)])
            self.assertEqual(self.broker.sql("select count(*) from mqtt_subscription where topic_filter = "
                                             "'sp2/topic'"), [["1"]])
            subprocess.run(["mosquitto_pub", "-p", str(port), "-t", "sp2/topic", "-m", "after", "-q", "1"],
                           check=True, timeout=20)
            self.assertTrue(received.wait(20))
            self.assertEqual(got, [("sp2/topic", b"after", 1)])
        finally:
            client.loop_stop()
            client.disconnect()
        # Its subscription alone is a session: present, and the publication still unreleased is released.
        sock = mq.open_socket(port)
        self.assertEqual(connack(sock, "sp2-client", clean=False), (0x20, b"\x01\x00"))
        sock.sendall(ack(PUBREL, 5))
        self.assertEqual(mq.read_packet(sock), (PUBCOMP, b"\x00\x05"))
        sock.close()
        sock = mq.open_socket(port)
        self.assertEqual(connack(sock, "sp2-client", clean=False), (0x20, b"\x01\x00"))
        sock.sendall(mq.unsubscribe(["sp2/topic"], message_id=2))
        self.assertEqual(mq.read_packet(sock), (0xB0, b"\x00\x02"))
        sock.close()
        # Nothing left, but the session is still there (empty).
        sock = mq.open_socket(port)
        self.assertEqual(connack(sock, "sp2-client", clean=False), (0x20, b"\x01\x00"))
        sock.sendall(mq.subscribe(["sp2/topic"], qos=1, message_id=3))
        self.assertEqual(mq.read_packet(sock), (0x90, b"\x00\x03\x01"))
        sock.close()
        # A clean session discards the kept one (MQTT 3.1.1 3.1.2.4): its subscriptions are gone for good.
        sock = mq.open_socket(port)
        self.assertEqual(connack(sock, "sp2-client", clean=True), (0x20, b"\x00\x00"))
        sock.close()
        sock = mq.open_socket(port)
        self.assertEqual(connack(sock, "sp2-client", clean=False), (0x20, b"\x00\x00"))
        subprocess.run(["mosquitto_pub", "-p", str(port), "-t", "sp2/topic", "-m", "gone", "-q", "1"],
                       check=True, timeout=20)
        self.assertIsNone(mq.read_until_closed(sock, timeout=1))
        sock.close()

    def test_kept_session_of_a_client_coming_back_often_stays(self):
        # A client that leaves and comes back 260 times (a flaky link) is one
        # gone client, not 260: its session and another client's stay.
        port = self.broker.port
        for client_id in ("sp2-still", "sp2-often"):
            sock = mq.open_socket(port)
            self.assertEqual(connack(sock, client_id, clean=False), (0x20, b"\x00\x00"))
            sock.sendall(mq.subscribe([client_id + "/t"], qos=1, message_id=1))
            self.assertEqual(mq.read_packet(sock), (0x90, b"\x00\x01\x01"))
            sock.close()
        for _ in range(260):
            sock = mq.open_socket(port)
            self.assertEqual(connack(sock, "sp2-often", clean=False), (0x20, b"\x01\x00"))
            sock.sendall(DISCONNECT)  # the broker closes: the client is gone
            self.assertEqual(mq.read_until_closed(sock), b"")
            sock.close()
        sock = mq.open_socket(port)
        self.assertEqual(connack(sock, "sp2-still", clean=False), (0x20, b"\x01\x00"))
        publisher = mq.open_socket(port)
        self.assertEqual(connack(publisher, "sp2-still-pub", clean=True)[0], 0x20)
        publisher.sendall(mq.publish("sp2-still/t", b"kept", qos=1, message_id=1))
        self.assertEqual(mq.read_packet(publisher), (PUBACK, b"\x00\x01"))
        first, body = mq.read_packet(sock)
        self.assertEqual((first & 0xF0, body[2:13], body[-4:]), (0x30, b"sp2-still/t", b"kept"))
        publisher.close()
        sock.close()

    def test_empty_kept_sessions_past_the_bound_go_before_those_that_hold_state(self):
        # 300 clients with new ids leave empty kept sessions, more than the
        # broker keeps of gone clients: the session of a subscriber that left
        # before them stays, and the earliest empty ones go.
        port = self.broker.port
        sock = self.new_kept_subscriber("sp2-holder", "sp2-holder/t")
        sock.sendall(DISCONNECT)
        self.assertEqual(mq.read_until_closed(sock), b"")
        sock.close()
        for n in range(300):
            sock = mq.open_socket(port)
            self.assertEqual(connack(sock, "sp2-empty-%d" % n, clean=False), (0x20, b"\x00\x00"))
            sock.sendall(DISCONNECT)
            self.assertEqual(mq.read_until_closed(sock), b"")
            sock.close()
        for client_id, present in (("sp2-holder", b"\x01"), ("sp2-empty-0", b"\x00"), ("sp2-empty-299", b"\x01")):
            sock = mq.open_socket(port)
            self.assertEqual(connack(sock, client_id, clean=False), (0x20, present + b"\x00"), client_id)
            sock.close()

    def test_kept_subscriptions_past_their_byte_bound_are_dropped(self):
        # Three clients leave 100 filters of 60,000 bytes each (6 MB: a connection's filters are bounded by
        # the bytes of every connection's, 8 MiB): 18 MB together, more than the 16 MiB the broker keeps of
        # gone clients' filters. The first to leave finds no session; the later ones, and a small one, do.
        port = self.broker.port
        clients = ["sp2-big-%d" % n for n in range(3)]
        for client_id in clients:
            sock = mq.open_socket(port)
            self.assertEqual(connack(sock, client_id, clean=False), (0x20, b"\x00\x00"))
            filters = ["big/%s/%03d/" % (client_id, i) + "f" * 59980 for i in range(100)]
            sock.sendall(mq.subscribe(filters, qos=1, message_id=1))
            self.assertEqual(mq.read_packet(sock, 60), (0x90, b"\x00\x01" + b"\x01" * 100))
            sock.sendall(DISCONNECT)  # gone, its filters no longer the connections' before the next subscribes
            self.assertEqual(mq.read_until_closed(sock), b"")
            sock.close()
        sock = mq.open_socket(port)
        self.assertEqual(connack(sock, "sp2-small", clean=False), (0x20, b"\x00\x00"))
        sock.sendall(mq.subscribe(["small/t"], qos=1, message_id=1))
        self.assertEqual(mq.read_packet(sock), (0x90, b"\x00\x01\x01"))
        sock.close()
        for client_id, present in ((clients[0], b"\x00"), (clients[2], b"\x01"), ("sp2-small", b"\x01")):
            sock = mq.open_socket(port)
            self.assertEqual(connack(sock, client_id, clean=False), (0x20, present + b"\x00"), client_id)
            sock.close()

    def test_kept_sessions_past_their_bound_drop_the_oldest(self):
        # 260 kept-session publishers leave with one unreleased publication
        # each: the broker keeps the state of the newest 256. The newest one's
        # repeat is recognised; the oldest one's is a new publication.
        port = self.broker.port
        clients = ["bound-%03d" % i for i in range(260)]
        for client_id in clients:
            sock = mq.open_socket(port)
            self.assertEqual(connack(sock, client_id, clean=False)[0], 0x20)
            sock.sendall(qos2_publish("acks/stored", client_id, 7))
            self.assertEqual(mq.read_packet(sock), (PUBREC, b"\x00\x07"))
            sock.close()
        for client_id, rows in ((clients[-1], 1), (clients[0], 2)):
            self.assertEqual(self.stored_soon(client_id, 1), 1)
            sock = mq.open_socket(port)
            self.assertEqual(connack(sock, client_id, clean=False)[0], 0x20)
            sock.sendall(qos2_publish("acks/stored", client_id, 7, dup=True))
            self.assertEqual(mq.read_packet(sock), (PUBREC, b"\x00\x07"))
            sock.sendall(ack(PUBREL, 7))
            self.assertEqual(mq.read_packet(sock), (PUBCOMP, b"\x00\x07"))
            sock.close()
            self.assertEqual(self.stored_soon(client_id, rows), rows, client_id)

    def test_out_of_order_pubacks_resend_nothing_acknowledged(self):
        # Store-and-forward: 3 acknowledged before 2, then the subscriber
        # leaves with 2 unconfirmed; back again it gets 2 only. Plain topic:
        # nothing comes again either.
        port = self.broker.port
        create(self.broker, "acks/sf", resendTimeout=60)
        for topic in ("acks/sf", "acks/plain-order"):
            with self.subTest(topic=topic):
                client_id = "order-" + topic.replace("/", "-")
                sub = Client(port, client_id)
                sub.subscribe(topic, 1)
                pub = Client(port, "order-pub", clean=True)
                for n in (1, 2, 3, 4):
                    pub.publish(topic, str(n))
                pub.close()
                got = {n: packet_id for n, packet_id, _, _ in sub.messages(4)}
                self.assertEqual(sorted(got), [1, 2, 3, 4])
                for n in (1, 3, 4):
                    sub.send_ack(PUBACK, got[n])
                sub.sock.sendall(mq.subscribe(["order/unused"], message_id=99))
                sub.expect(0x90)  # the acknowledgements were read
                sub.close()
                time.sleep(0.3)
                sub = Client(port, client_id)
                sub.subscribe(topic, 1)
                if topic == "acks/sf":
                    n, packet_id, _, _ = sub.message()
                    self.assertEqual(n, 2)
                    sub.send_ack(PUBACK, packet_id)
                self.assertTrue(sub.silent(1.5))
                sub.close()

    def test_unknown_ids_and_other_clients(self):
        # PUBREL of an unknown id still gets PUBCOMP; stray PUBACK, PUBREC
        # and PUBCOMP change nothing and are logged a bounded number of times.
        port = self.broker.port
        create(self.broker, "acks/sfstray", resendTimeout=60)
        stray = Client(port, "stray")
        stray.subscribe("acks/sfstray", 2)
        stray.send_ack(PUBREL, 4242)
        self.assertEqual(stray.expect(PUBCOMP), (PUBCOMP, b"\x10\x92"))
        before = self.broker.log().count("stray")
        for packet_id in range(1, 2001):
            stray.sock.sendall(ack(PUBACK, packet_id) + ack(PUBREC, packet_id) + ack(PUBCOMP, packet_id))
        stray.send_ack(PUBREL, 4243)
        self.assertEqual(stray.expect(PUBCOMP), (PUBCOMP, b"\x10\x93"))
        self.assertTrue(mq.round_trip(port, "acks/others"))
        publisher = Client(port, "stray-pub", clean=True)
        publisher.publish("acks/sfstray", "1", qos=2)
        publisher.close()
        n, packet_id, qos, _ = stray.message()
        self.assertEqual((n, qos), (1, 2))
        stray.close()
        self.assertLess(self.broker.log().count("stray") - before, 100)


class UnwritableRepeatTest(unittest.TestCase):
    def test_repeat_of_an_unwritten_publication_closes_and_is_stored_once(self):
        # The topic's database stays held past the engine's busy time-out: the
        # connection that sent the publications again after a reconnect
        # (their first one has gone) is closed rather than left without an
        # answer, and once the database is free the client's next repeat
        # stores each publication once.
        broker = harness.Broker(persistence=True, stats_interval=0, stats_persist_interval=0, websocket=False)
        try:
            code, message = command(broker, "CreatePersistenceTopic", "acks/unwritable")
            self.assertEqual(code, 0, message)
            ids = list(range(1, 51))
            with harness.database_held(topic_db(broker)):
                first = mq.open_socket(broker.port)
                self.assertEqual(connack(first, "unwritable-pub", clean=False)[0], 0x20)
                send_all_qos2(first, "acks/unwritable", "u", ids, dup=False)
                time.sleep(1)
                first.close()
                time.sleep(0.5)
                again = mq.open_socket(broker.port)
                self.assertEqual(connack(again, "unwritable-pub", clean=False), (0x20, b"\x01\x00"))
                send_all_qos2(again, "acks/unwritable", "u", ids, dup=True)
                with self.assertRaises(ConnectionError):
                    while True:  # nothing is acknowledged while the database is held
                        self.assertNotIn(mq.read_packet(again, 90)[0], (PUBREC, PUBCOMP))
                again.close()
            self.assertIn("not acknowledged", broker.log())
            last = mq.open_socket(broker.port)
            self.assertEqual(connack(last, "unwritable-pub", clean=False)[0], 0x20)
            send_all_qos2(last, "acks/unwritable", "u", ids, dup=True)
            self.assertEqual(sorted(complete_all(self, last, ids)), ids)
            last.close()
            self.assertEqual(count_rows(broker, "acks_unwritable"), (len(ids), len(ids)))
        finally:
            code, log = broker.close()
            report = harness.sanitizer_report(log)
            if report:
                raise AssertionError(report)


class RemoteLinkRepeatTest(unittest.TestCase):
    def test_link_runs_a_repeated_qos2_command_once(self):
        # The broker's link to a remote broker (here a raw socket) gets a
        # QoS 2 command, then the same one again with DUP before its PUBREL.
        server = socket.create_server(("127.0.0.1", 0))
        server.settimeout(30)
        cfg = (f"SYS_BROKER_HOST 127.0.0.1\nSYS_BROKER_PORT {server.getsockname()[1]}\nSYS_BROKER_TOPIC linked/cmd\n"
               "LOCAL_USER ADMIN\nLOCAL_PASSWORD TRUVE\n")
        links = []

        def serve():  # the broker's start waits for its link to be subscribed
            link, _ = server.accept()
            assert mq.read_packet(link, 30)[0] == 0x10
            link.sendall(b"\x20\x02\x00\x00")
            first, body = mq.read_packet(link, 30)
            assert first == 0x82
            link.sendall(b"\x90\x03" + body[:2] + b"\x02")
            links.append(link)
        remote = threading.Thread(target=serve)
        remote.start()
        broker = harness.Broker(persistence=True, websocket=False, stats_interval=0, stats_persist_interval=0,
                                starling_cfg=cfg)
        try:
            remote.join(30)
            self.assertTrue(links, broker.log())
            link = links[0]
            command = '{"operation":"CreatePersistenceTopic","persistenceTopic":"via/once"}'
            link.sendall(qos2_publish("linked/cmd", command, 5))
            self.assertEqual(mq.read_packet(link), (PUBREC, b"\x00\x05"))
            link.sendall(qos2_publish("linked/cmd", command, 5, dup=True))
            self.assertEqual(mq.read_packet(link), (PUBREC, b"\x00\x05"))
            link.sendall(ack(PUBREL, 5))
            self.assertEqual(mq.read_packet(link), (PUBCOMP, b"\x00\x05"))
            rows = "select count(*) from mqtt_topic_persistence_history where persistence_command like '%via/once%'"
            harness.wait_for(lambda: broker.sql(rows) != [["0"]], 15)
            time.sleep(0.5)  # a second run would follow at once
            self.assertEqual(broker.sql(rows), [["1"]], broker.log())
            self.assertNotIn("already created", broker.log())  # a second run is refused and logged
            link.close()
        finally:
            server.close()
            code, log = broker.close()
            report = harness.sanitizer_report(log)
            if report:
                raise AssertionError(report)


class LockedMetadataTest(unittest.TestCase):
    def test_connect_answered_while_another_program_locks_the_metadata(self):
        broker = harness.Broker(persistence=True, stats_interval=0, stats_persist_interval=0, websocket=False)
        try:
            holder = subprocess.Popen(["sqlite3", broker.db()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
            holder.stdin.write("begin exclusive;\nselect 'held';\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), "held")
            try:
                sock = mq.open_socket(broker.port)
                try:
                    first, body = connack(sock, "while-locked", clean=True)
                except socket.timeout:
                    self.fail("no CONNACK while the metadata was locked")
                self.assertEqual((first, body), (0x20, b"\x00\x03"))
                self.assertIn("while-locked", broker.log())
                sock.close()
            finally:
                holder.stdin.write("rollback;\n")
                holder.stdin.close()
                holder.wait(timeout=10)

            def accepted():  # a client tries again until the broker can record it
                nonlocal sock
                sock = mq.open_socket(broker.port)
                if connack(sock, "while-locked", clean=True) == (0x20, b"\x00\x00"):
                    return True
                sock.close()
                return False
            self.assertTrue(harness.wait_for(accepted, 60), broker.log())
            sock.sendall(mq.publish("after/lock", b"x", qos=1, message_id=3))
            self.assertEqual(mq.read_packet(sock), (PUBACK, b"\x00\x03"))
            sock.close()
        finally:
            code, log = broker.close()
            report = harness.sanitizer_report(log)
            if report:
                raise AssertionError(report)


class HeldRunTest(unittest.TestCase):
    """A publisher writes a publication for quiet subscribers and, in the same
    write, a packet whose handling waits for the metadata database another
    program holds. The subscribers get the publication while the database is
    still held, not when the wait for it ends."""

    def test_copies_reach_subscribers_while_a_later_packet_waits(self):
        for persistence in (False, True):
            broker = harness.Broker(persistence=persistence, stats_interval=0, stats_persist_interval=0,
                                    websocket=False)
            try:
                for case, second in (("a publication to a new topic", mq.publish("held/new", b"x", 1, 9)),
                                     ("a SUBSCRIBE", mq.subscribe(["held/other"], message_id=5))):
                    with self.subTest(persistence=persistence, case=case):
                        self.check_run(broker, second)
            finally:
                code, log = broker.close()
                report = harness.sanitizer_report(log)
                if report:
                    raise AssertionError(report)

    def check_run(self, broker, second):
        subs = [mq.connected(broker.port, "held-sub-%d" % n) for n in range(3)]
        pub = mq.connected(broker.port, "held-pub")
        try:
            for sub in subs:
                sub.sendall(mq.subscribe(["held/a"]))
                self.assertEqual(mq.read_packet(sub)[0], 0x90)
            # The topic is known to the publisher's connection before the hold.
            pub.sendall(mq.publish("held/a", b"warm"))
            for sub in subs:
                self.assertEqual(mq.read_packet(sub, 30), (0x30, b"\x00\x06held/awarm"))
            # Quiet subscribers' threads sleep until their socket or a wake-up,
            # with no round of the broker's coming soon.
            time.sleep(2)
            with harness.database_held(broker.db()):
                pub.sendall(mq.publish("held/a", b"run") + second)
                for n, sub in enumerate(subs):
                    try:
                        self.assertEqual(mq.read_packet(sub, 10), (0x30, b"\x00\x06held/arun"))
                    except socket.timeout:
                        self.fail("subscriber %d waited for the database with the publisher" % n)
            self.assertIn(mq.read_packet(pub, 60)[0], (PUBACK, 0x90))
        finally:
            for sock in subs + [pub]:
                sock.close()


class StalledLogTest(unittest.TestCase):
    """heron's output is a pipe its reader stopped reading, so every log line
    waits. A publisher writes a publication for quiet subscribers and, in the
    same write, one to the administration topic, which logs (persistence is
    off). The subscribers get theirs while the log is still stalled."""

    def test_copies_reach_subscribers_while_a_later_packet_logs(self):
        tree = peers.HeronTree("starling-log-")
        port, http_port = harness.free_port(), harness.free_port()
        with open(tree.path("config/osprey.json"), "w") as f:
            json.dump({"document_root": "./web", "listening_http_port": str(http_port), "verbose_level": -1,
                       "mqtt_enabled": "true", "mqtt_listening_port": str(port),
                       "mqtt_persistence_enabled": "false", "applications": ["mqtt;starling"],
                       "websocket_applications": []}, f)
        heron = subprocess.Popen([tree.path("heron"), "-s"], cwd=tree.root, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=dict(os.environ, RAVLINK_DATA=tree.path("data")))
        fcntl.fcntl(heron.stdout.fileno(), F_SETPIPE_SZ, 4096)
        output = []
        try:
            self.assertTrue(peers.wait_port(port), "the broker did not listen")
            subs = [mq.connected(port, "log-sub-%d" % n) for n in range(3)]
            for sub in subs:
                sub.sendall(mq.subscribe(["log/a"]))
                self.assertEqual(mq.read_packet(sub)[0], 0x90)
            pub = mq.connected(port, "log-pub")
            pub.sendall(mq.publish("log/a", b"warm"))
            for sub in subs:
                self.assertEqual(mq.read_packet(sub, 30), (0x30, b"\x00\x05log/awarm"))
            # Another client fills the pipe with log lines; its thread then waits.
            filler = mq.connected(port, "log-filler")
            filler.sendall(mq.publish("quarnAdministration", b"x") * 200)
            time.sleep(2)
            pub.sendall(mq.publish("log/a", b"run") + mq.publish("quarnAdministration", b"y"))
            for n, sub in enumerate(subs):
                try:
                    self.assertEqual(mq.read_packet(sub, 10), (0x30, b"\x00\x05log/arun"))
                except socket.timeout:
                    self.fail("subscriber %d waited for the log with the publisher" % n)
            for sock in subs + [pub, filler]:
                sock.close()
        finally:
            drain = threading.Thread(target=lambda: output.extend(iter(lambda: heron.stdout.read(4096), b"")),
                                     daemon=True)
            drain.start()
            heron.terminate()
            heron.wait(60)
            drain.join(30)
            tree.remove()
        report = harness.sanitizer_report(b"".join(output).decode(errors="replace"))
        if report:
            raise AssertionError(report)


class ConnectStormTest(unittest.TestCase):
    def test_connect_storm_while_the_metadata_is_locked_starts_few_threads(self):
        # Many CONNECTs at once while another program holds the metadata
        # database: each is answered CONNACK 3, and the broker does not start
        # a second thread (beyond each connection's own) per waiting CONNECT.
        broker = harness.Broker(persistence=True, stats_interval=0, stats_persist_interval=0, websocket=False)

        def threads():
            with open("/proc/%d/status" % broker.proc.pid) as status:
                return int(next(line for line in status if line.startswith("Threads:")).split()[1])
        try:
            idle = threads()
            holder = subprocess.Popen(["sqlite3", broker.db()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
            holder.stdin.write(".timeout 30000\nbegin exclusive;\nselect 'held';\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), "held")
            answers = []

            def connect(n):
                sock = mq.open_socket(broker.port)
                try:
                    answers.append(connack(sock, "storm-%d" % n, clean=True))
                finally:
                    sock.close()
            clients = [threading.Thread(target=connect, args=(n,)) for n in range(300)]
            most = 0
            try:
                for client in clients:
                    client.start()
                while any(client.is_alive() for client in clients):
                    most = max(most, threads())
                for client in clients:
                    client.join()
            finally:
                holder.stdin.write("rollback;\n")
                holder.stdin.close()
                holder.wait(timeout=30)
            self.assertEqual(answers, [(0x20, b"\x00\x03")] * 300)
            self.assertLess(most - idle, 300 + 64, "threads of heron while 300 CONNECTs waited")
            self.assertTrue(harness.wait_for(lambda: mq.round_trip(broker.port, "after/storm"), 60), broker.log())
        finally:
            code, log = broker.close()
            report = harness.sanitizer_report(log)
            if report:
                raise AssertionError(report)


if __name__ == "__main__":
    unittest.main()
