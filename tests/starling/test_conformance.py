"""MQTT 3.1.1 conformance and per-client bounds of heron's broker, with raw
sockets where a packet must be exactly wrong and paho/mosquitto where a real
client shows it."""
import base64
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
from peers import read_mqtt_packet  # noqa: E402  (harness puts tests/common on the path)


def text(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack("!H", len(data)) + data


def length_bytes(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(first, body=b""):
    return bytes([first]) + length_bytes(len(body)) + body


def connect(client_id="c", name="MQTT", level=4, flags=0x02, tail=b"", keep_alive=0):
    return packet(0x10, text(name) + bytes([level, flags]) + struct.pack("!H", keep_alive) + text(client_id) + tail)


def subscribe(filters, qos=0, first=0x82, message_id=1):
    return packet(first, struct.pack("!H", message_id) + b"".join(text(f) + bytes([qos]) for f in filters))


def unsubscribe(filters, first=0xA2, message_id=2):
    return packet(first, struct.pack("!H", message_id) + b"".join(text(f) for f in filters))


def publish(topic, payload=b"x", qos=0, message_id=1):
    return packet(0x30 | (qos << 1), text(topic) + (struct.pack("!H", message_id) if qos else b"") + payload)


def open_socket(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_until_closed(sock, timeout=10):
    """Everything the broker sends until it closes; None when it stays open."""
    sock.settimeout(timeout)
    data = b""
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except ConnectionResetError:
        return data
    except socket.timeout:
        pass
    return None


def read_packet(sock, timeout=10):
    """(first byte, body) of the next packet from the broker."""
    return read_mqtt_packet(sock, timeout)


def connected(port, client_id):
    sock = open_socket(port)
    sock.sendall(connect(client_id))
    first, body = read_packet(sock)
    assert first == 0x20 and body == b"\x00\x00", (first, body)
    return sock


def round_trip(port, topic):
    """A mosquitto publication reaches a mosquitto subscriber: the broker still serves others."""
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", topic, "-C", "1", "-W", "20"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        harness.wait_for(lambda: subprocess.run(
            ["mosquitto_pub", "-p", str(port), "-t", topic, "-m", "alive"], timeout=20).returncode == 0
            and sub.poll() is not None, timeout=20)
        out, _ = sub.communicate(timeout=20)
        return out.strip() == "alive"
    finally:
        if sub.poll() is None:
            sub.kill()
            sub.wait()


class ConformanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = harness.Broker(persistence=False, extra={"mqtt_connect_timeout": 1})

    @classmethod
    def tearDownClass(cls):
        code, log = cls.broker.close()
        assert not harness.sanitizer_report(log), log

    def test_packets_a_server_must_close_on(self):
        # (name, bytes before CONNECT or None for a connected client, bytes after)
        bad_utf8 = b"\xc3\x28"
        surrogate = b"\xed\xa0\x80"
        overlong = b"\xc0\xaf"
        cases = [
            ("protocol name MQTX", connect(name="MQTX"), None),
            ("reserved CONNECT flag", connect(flags=0x03), None),
            ("password without user name", connect(flags=0x42, tail=text("pw")), None),
            ("will QoS 3", connect(flags=0x1E, tail=text("w") + text("m")), None),
            ("will QoS without will", connect(flags=0x0A), None),
            ("ill-formed client id", connect(client_id=bad_utf8), None),
            ("surrogate in client id", connect(client_id=surrogate), None),
            ("overlong client id", connect(client_id=overlong), None),
            ("U+0000 in user name", connect(flags=0x82, tail=text(b"u\x00v")), None),
            ("PINGREQ before CONNECT", packet(0xC0), None),
            ("PUBLISH before CONNECT", publish("early/topic"), None),
            ("SUBSCRIBE before CONNECT", subscribe(["a"]), None),
            ("packet type 0", packet(0x00), None),
            ("packet type 15", packet(0xF0), None),
            ("SUBSCRIBE flags 0000", None, subscribe(["a"], first=0x80)),
            ("SUBSCRIBE flags 0011", None, subscribe(["a"], first=0x83)),
            ("UNSUBSCRIBE flags 0000", None, unsubscribe(["a"], first=0xA0)),
            ("PUBREL flags 0000", None, packet(0x60, b"\x00\x01")),
            ("PINGREQ flags 0001", None, packet(0xC1)),
            ("filter a/#/b", None, subscribe(["a/#/b"])),
            ("filter a#", None, subscribe(["a#"])),
            ("filter +a", None, subscribe(["+a"])),
            ("filter a/b+", None, subscribe(["a/b+"])),
            ("empty filter", None, subscribe([""])),
            ("ill-formed filter", None, subscribe([b"a/" + bad_utf8])),
            ("empty unsubscribe filter", None, unsubscribe([""])),
            ("empty PUBLISH topic at QoS 1", None, publish("", qos=1)),
            ("surrogate in topic", None, publish(b"t/" + surrogate, qos=1)),
            ("packet type 15 after CONNECT", None, packet(0xF0)),
            ("second CONNECT", None, connect("second")),
            # Packet ids are never 0, and packets without a body carry none.
            ("QoS 1 PUBLISH with packet id 0", None, publish("id/zero", qos=1, message_id=0)),
            ("QoS 2 PUBLISH with packet id 0", None, publish("id/zero", qos=2, message_id=0)),
            ("SUBSCRIBE with packet id 0", None, subscribe(["a"], message_id=0)),
            ("UNSUBSCRIBE with packet id 0", None, unsubscribe(["a"], message_id=0)),
            ("PUBACK with packet id 0", None, packet(0x40, b"\x00\x00")),
            ("PUBREC with packet id 0", None, packet(0x50, b"\x00\x00")),
            ("PUBREL with packet id 0", None, packet(0x62, b"\x00\x00")),
            ("PUBCOMP with packet id 0", None, packet(0x70, b"\x00\x00")),
            ("PINGREQ with a payload", None, packet(0xC0, b"\x00")),
            ("DISCONNECT with a payload", None, packet(0xE0, b"\x01\x02")),
            ("PUBACK longer than its packet id", None, packet(0x40, b"\x00\x01\x00")),
            # Packets only a server sends, and a QoS 0 PUBLISH marked a duplicate.
            ("CONNACK from a client", None, packet(0x20, b"\x00\x00")),
            ("SUBACK from a client", None, packet(0x90, b"\x00\x01\x00")),
            ("UNSUBACK from a client", None, packet(0xB0, b"\x00\x01")),
            ("PINGRESP from a client", None, packet(0xD0)),
            ("QoS 0 PUBLISH with DUP", None, packet(0x38, text("dup/zero") + b"x")),
            # A first packet that is not CONNECT, refused from its header alone.
            ("PUBLISH of 244 MB before CONNECT", b"\x30\x80\x80\x80\x74", None),
        ]
        for name, before, after in cases:
            with self.subTest(name):
                if before is not None:
                    sock = open_socket(self.broker.port)
                    sock.sendall(before)
                else:
                    sock = connected(self.broker.port, "conf")
                    sock.sendall(after)
                with sock:
                    self.assertEqual(read_until_closed(sock), b"", "answered or left open")
        # Nothing sent before CONNECT reached the tables.
        self.assertEqual(self.broker.sql("select count(*) from mqtt_topic where topic_name in ('early/topic', "
                                         "'id/zero')"), [["0"]])
        # The accepted forms still work: 3.1 with its own name, a level the
        # broker does not speak refused with CONNACK 1, valid wildcards granted.
        with open_socket(self.broker.port) as sock:
            sock.sendall(connect(name="MQIsdp", level=3))
            self.assertEqual(read_packet(sock), (0x20, b"\x00\x00"))
        # A known name at a level the broker does not speak: CONNACK 1 and
        # closed, whatever follows the level (MQTT 5 properties here).
        for refused in (connect(level=5), connect(name="MQTT", level=3), connect(name="MQIsdp", level=4),
                        bytes.fromhex("100e00044d5154540502000a00000170")):
            with self.subTest(refused.hex()), open_socket(self.broker.port) as sock:
                sock.sendall(refused)
                self.assertEqual(read_until_closed(sock), b"\x20\x02\x00\x01")
        with connected(self.broker.port, "wild") as sock:
            sock.sendall(subscribe(["#", "+", "a/+/b", "a/#", "/+/", "+/+", "caf\u00e9/\U0001F600"]))
            self.assertEqual(read_packet(sock), (0x90, b"\x00\x01" + bytes(7)))

    def test_a_violation_read_with_its_connect_follows_the_connack(self):
        # The CONNECT accepted before the violation is answered, then the
        # connection closes; over WebSocket the close frame names the cause.
        import asyncio
        import websockets

        oversized = b"\x30\x81\x80\x80\x04" + text("big") + b"x" * 1000
        # A packet type the protocol does not have is malformed (1007).
        cases = [("packet type 15", packet(0xF0), 1007), ("second CONNECT", connect("again"), 1002),
                 ("publication past the limit", oversized, 1009),
                 # Names longer than the tables hold are too big for the broker.
                 ("topic name past the tables", publish("t" * 65501, qos=1), 1009),
                 ("filter past the tables", subscribe(["f" * 65501]), 1009),
                 ("unsubscribed filter past the tables", unsubscribe(["f" * 65501]), 1009)]

        async def over_websocket(data, answered=True):
            uri = f"ws://127.0.0.1:{self.broker.ws_port}/mqtt"
            async with websockets.connect(uri, subprotocols=["mqtt"]) as ws:
                reply = b""
                try:
                    await ws.send(data)  # a message past the limit may be refused while it is sent
                    if answered:
                        reply = await asyncio.wait_for(ws.recv(), 10)
                    await asyncio.wait_for(ws.recv(), 10)
                except websockets.ConnectionClosed as closed:
                    return bytes(reply), closed.rcvd.code if closed.rcvd else None
                return bytes(reply), "left open"

        for name, bad, code in cases:
            with self.subTest(name), open_socket(self.broker.port) as sock:
                sock.sendall(connect("same-read") + bad)
                self.assertEqual(read_until_closed(sock), b"\x20\x02\x00\x00")
            with self.subTest(name + " over WebSocket"):
                self.assertEqual(asyncio.run(over_websocket(connect("same-read-ws") + bad)), (b"\x20\x02\x00\x00", code))
        # A CONNECT past the limit, whole in one message or only its head
        # sent: refused unanswered, the cause named.
        for sent in (8 << 20, 1000):
            with self.subTest("CONNECT past the limit over WebSocket", sent=sent):
                past = b"\x10\x80\x80\x80\x04" + b"x" * sent
                self.assertEqual(asyncio.run(over_websocket(past, answered=False)), (b"", 1009))

    def ws_upgraded(self):
        sock = socket.create_connection(("127.0.0.1", self.broker.ws_port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(("GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n"
                      % (self.broker.ws_port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(1)
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        return sock

    @staticmethod
    def close_code_of(sock):
        data = b""
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        # One close frame: opcode 8, then its code.
        return data[:1], struct.unpack("!H", data[2:4])[0] if len(data) >= 4 else None

    def test_a_websocket_client_whose_connect_never_arrives_is_told_why(self):
        # The connect time runs out while the message that carries CONNECT
        # is still on its way: the close frame names the cause, not a
        # normal closure.
        with self.ws_upgraded() as sock:
            sock.sendall(bytes([0x82, 0x80 | 126]) + struct.pack("!H", 1000) + bytes(4) + b"\x10" * 10)
            self.assertEqual(self.close_code_of(sock), (b"\x88", 1008))

    def test_a_websocket_frame_larger_than_any_connect_is_refused_from_its_header(self):
        # 8 MB announced before the broker answered a CONNECT: closed at once, unread.
        with self.ws_upgraded() as sock:
            sock.sendall(bytes([0x82, 0x80 | 127]) + struct.pack("!Q", 8000000) + bytes(4) + b"\x10" * 10)
            self.assertEqual(self.close_code_of(sock), (b"\x88", 1009))

    def test_a_websocket_text_message_is_refused_unread(self):
        # MQTT is carried in binary messages: a CONNECT and a publication in a
        # text one get no CONNACK and no PUBACK, only a close frame (1003).
        payload = connect("text-frame") + publish("text/frame", qos=1)
        with self.ws_upgraded() as sock:
            sock.sendall(bytes([0x81, 0x80 | len(payload)]) + bytes(4) + payload)
            self.assertEqual(self.close_code_of(sock), (b"\x88", 1003))
        self.assertEqual(self.broker.sql("select count(*) from mqtt_client where client_name = 'text-frame'"), [["0"]])

    def test_wrong_acknowledgement_closes(self):
        # PUBREC for a QoS 1 delivery, PUBACK for a QoS 2 one: closed, no PUBREL.
        for qos, wrong in ((1, 0x50), (1, 0x70), (2, 0x40)):
            with self.subTest(qos=qos, wrong=hex(wrong)), connected(self.broker.port, "wrong-ack-sub") as sub, \
                    connected(self.broker.port, "wrong-ack-pub") as pub:
                sub.sendall(subscribe(["wrong/ack"], qos=2))
                self.assertEqual(read_packet(sub), (0x90, b"\x00\x01\x02"))
                pub.sendall(publish("wrong/ack", qos=qos, message_id=3))
                first, body = read_packet(sub)
                self.assertEqual(first, 0x30 | (qos << 1))
                sub.sendall(packet(wrong, body[2 + len("wrong/ack"):][:2]))
                self.assertEqual(read_until_closed(sub), b"")

    def test_oversized_packet_refused_and_logged(self):
        with connected(self.broker.port, "big-sender") as sock:
            sock.sendall(b"\x30\x81\x80\x80\x04" + text("big") + b"x" * 1000)
            self.assertEqual(read_until_closed(sock), b"")
        self.assertTrue(self.broker.wait_log("Client [big-sender] sent an MQTT packet of 8388614 bytes"),
                        self.broker.log())
        self.assertIn("inbound packet limit of 8388608 bytes", self.broker.log())

    def test_mqtt31_kept_session(self):
        # A 3.1 client: the reserved CONNECT flag is not read, its CONNACK
        # keeps the reserved session-present bit clear, and its PUBREL sent
        # again with DUP after a reconnect is answered PUBCOMP.
        with open_socket(self.broker.port) as sock:
            sock.sendall(connect("v31-kept", name="MQIsdp", level=3, flags=0x01))
            self.assertEqual(read_packet(sock), (0x20, b"\x00\x00"))
            sock.sendall(publish("v31/t", qos=2, message_id=7))
            self.assertEqual(read_packet(sock), (0x50, b"\x00\x07"))
        with open_socket(self.broker.port) as sock:
            sock.sendall(connect("v31-kept", name="MQIsdp", level=3, flags=0x00))
            self.assertEqual(read_packet(sock), (0x20, b"\x00\x00"))
            sock.sendall(packet(0x6A, b"\x00\x07"))
            self.assertEqual(read_packet(sock), (0x70, b"\x00\x07"))
        # The same at 3.1.1 says session present.
        with open_socket(self.broker.port) as sock:
            sock.sendall(connect("v311-kept", flags=0x00))
            self.assertEqual(read_packet(sock), (0x20, b"\x00\x00"))
            sock.sendall(publish("v31/t", qos=2, message_id=7))
            self.assertEqual(read_packet(sock), (0x50, b"\x00\x07"))
        with open_socket(self.broker.port) as sock:
            sock.sendall(connect("v311-kept", flags=0x00))
            self.assertEqual(read_packet(sock), (0x20, b"\x01\x00"))
            sock.sendall(packet(0x62, b"\x00\x07"))
            self.assertEqual(read_packet(sock), (0x70, b"\x00\x07"))

    def test_session_present_of_a_kept_session_that_holds_nothing(self):
        # A session exists from a clean-session-0 CONNECT on, empty or not,
        # until a clean-session-1 CONNECT of its client id ends it.
        for flags, present in ((0x00, 0), (0x00, 1), (0x00, 1), (0x02, 0), (0x00, 0), (0x00, 1)):
            with open_socket(self.broker.port) as sock:
                sock.sendall(connect("empty-kept", flags=flags))
                self.assertEqual(read_packet(sock), (0x20, bytes([present, 0])), (flags, present))
                sock.sendall(b"\xe0\x00")
                self.assertEqual(read_until_closed(sock), b"")

    def test_names_longer_than_the_tables(self):
        # 65,500 bytes fit the tables' text columns; one more is refused at once.
        with open_socket(self.broker.port) as sock:
            sock.sendall(connect("i" * 65501))
            self.assertEqual(read_until_closed(sock), b"\x20\x02\x00\x02")
        with connected(self.broker.port, "long-topic") as sock:
            sock.sendall(publish("t" * 65501, qos=1))
            self.assertEqual(read_until_closed(sock), b"")
        with connected(self.broker.port, "long-filter") as sock:
            sock.sendall(subscribe(["f" * 65501]))
            self.assertEqual(read_until_closed(sock), b"")
        with connected(self.broker.port, "i" * 65500) as sock:
            sock.sendall(publish("t" * 65500, qos=1))
            self.assertEqual(read_packet(sock), (0x40, b"\x00\x01"))
            sock.sendall(subscribe(["t" * 65500]))
            self.assertEqual(read_packet(sock), (0x90, b"\x00\x01\x00"))
        with connected(self.broker.port, "short-id") as sock:
            sock.sendall(subscribe(["f" * 65500, "f" * 1024]))
            self.assertEqual(read_packet(sock), (0x90, b"\x00\x01\x00\x00"))
            sock.sendall(unsubscribe(["f" * 65500]))
            self.assertEqual(read_packet(sock), (0xB0, b"\x00\x02"))
        # Taken, but a name past 1,024 bytes gets no row: names cost the database little.
        self.assertTrue(harness.wait_for(lambda: self.broker.sql(
            "select count(*) from mqtt_subscription_history where length(topic_filter) = 1024") != [["0"]]))
        for table, column in (("mqtt_topic", "topic_name"), ("mqtt_client", "client_name"),
                              ("mqtt_subscription", "topic_filter"), ("mqtt_subscription_history", "topic_filter")):
            self.assertEqual(self.broker.sql(f"select count(*) from {table} where length({column}) > 1024"), [["0"]])

    def test_silent_connection_closed_after_its_time_out(self):
        with open_socket(self.broker.port) as silent, open_socket(self.broker.port) as partial:
            partial.sendall(connect("partial")[:5])  # never completes its CONNECT
            self.assertEqual(read_until_closed(silent, timeout=15), b"")
            self.assertEqual(read_until_closed(partial, timeout=15), b"")
        # A client that connected in time keeps its connection (no keep-alive).
        with connected(self.broker.port, "in-time") as sock:
            self.assertIsNone(read_until_closed(sock, timeout=2.5))
            sock.sendall(packet(0xC0))
            self.assertEqual(read_packet(sock), (0xD0, b""))

    def test_websocket_without_connect_closed_after_its_time_out(self):
        # The bridge's loopback leg is a connection of the MQTT listener: its
        # time-out closes the WebSocket client too, though that one answers pings.
        import asyncio
        import websockets

        async def run(first):
            uri = f"ws://127.0.0.1:{self.broker.ws_port}/mqtt"
            async with websockets.connect(uri, subprotocols=["mqtt"], ping_interval=0.5) as ws:
                if first:
                    await ws.send(first)
                try:
                    reply = await asyncio.wait_for(ws.recv(), 15)
                except websockets.ConnectionClosed:
                    return None
                except asyncio.TimeoutError:
                    return "left open"
                if first and first[0] == 0x10 and len(first) > 5:
                    await asyncio.sleep(2.5)  # past the time-out, still served
                    await ws.send(packet(0xC0))
                    return bytes(reply) + bytes(await asyncio.wait_for(ws.recv(), 10))
                return bytes(reply)

        self.assertIsNone(asyncio.run(run(None)))
        self.assertIsNone(asyncio.run(run(connect("ws-partial")[:5])))
        self.assertEqual(asyncio.run(run(connect("ws-in-time"))), b"\x20\x02\x00\x00\xd0\x00")

    def test_keep_alive_ends_silence_of_one_and_a_half_periods_not_less(self):
        # Keep-alives of 1 s and 2 s: a PINGREQ a little before 1.5 periods,
        # again and again across the broker's idle sweeps, keeps the client;
        # silence after it ends the connection.
        replies = {}

        def client(keep_alive):
            with open_socket(self.broker.port) as sock:
                sock.sendall(connect(f"keep-alive-{keep_alive}", keep_alive=keep_alive))
                got = [read_packet(sock)]
                for _ in range(4):
                    time.sleep(1.5 * keep_alive - 0.4)
                    sock.sendall(packet(0xC0))
                    got.append(read_packet(sock))
                got.append(read_until_closed(sock, timeout=15))
                replies[keep_alive] = got

        threads = [threading.Thread(target=client, args=(keep_alive,)) for keep_alive in (1, 2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for keep_alive in (1, 2):
            self.assertEqual(replies.get(keep_alive), [(0x20, b"\x00\x00")] + [(0xD0, b"")] * 4 + [b""])

    def test_oversized_subscribe_refused_before_any_row(self):
        with connected(self.broker.port, "many-filters") as sock:
            sock.sendall(subscribe([f"many/{i}" for i in range(20000)]))
            self.assertEqual(read_until_closed(sock, timeout=5), b"", "no SUBACK, closed at once")
        self.assertEqual(self.broker.sql("select count(*) from mqtt_subscription where topic_filter like 'many/%'"),
                         [["0"]])
        # 512 filters in one request are granted and recorded.
        with connected(self.broker.port, "cap-filters") as sock:
            sock.sendall(subscribe([f"cap/{i}" for i in range(512)]))
            first, body = read_packet(sock, timeout=60)
            self.assertEqual((first, body), (0x90, b"\x00\x01" + bytes(512)))
            self.assertEqual(self.broker.sql("select count(*) from mqtt_subscription where topic_filter like 'cap/%'"),
                             [["512"]])
            sock.sendall(unsubscribe([f"cap/{i}" for i in range(512)]))
            self.assertEqual(read_packet(sock, timeout=60), (0xB0, b"\x00\x02"))
            self.assertEqual(self.broker.sql("select count(*) from mqtt_subscription where topic_filter like 'cap/%'"),
                             [["0"]])

    def test_filters_past_the_session_bound_are_refused_in_the_suback(self):
        # 512 filters a connection: the SUBACK answers 0x80 for each new one
        # past them, the connection stays and still gets its publications,
        # and the bound is logged once.
        with connected(self.broker.port, "bounded-filters") as sock:
            for batch in range(7):
                sock.sendall(subscribe([f"bound/{batch}/{i}" for i in range(100)], qos=1, message_id=batch + 1))
                first, body = read_packet(sock, timeout=60)
                granted = min(100, max(0, 512 - 100 * batch))
                self.assertEqual((first, body), (0x90, bytes([0, batch + 1]) + b"\x01" * granted
                                                 + b"\x80" * (100 - granted)), f"SUBACK {batch + 1}")
            sock.sendall(publish("bound/5/11", b"kept", qos=0))
            self.assertEqual(read_packet(sock), (0x30, text("bound/5/11") + b"kept"))
            sock.sendall(publish("bound/5/12", b"refused", qos=0) + packet(0xC0))
            self.assertEqual(read_packet(sock), (0xD0, b""))
            self.assertEqual(self.broker.sql(
                "select count(*) from mqtt_subscription where topic_filter like 'bound/%'"), [["512"]])
        self.assertEqual(self.broker.log().count("holds 512 subscriptions, the most a connection may"), 1)

    def test_overlapping_connects_with_one_id_leave_one_live(self):
        for round_number in range(40):
            client_id = f"twin-{round_number}"
            socks = [open_socket(self.broker.port) for _ in range(2)]
            barrier = threading.Barrier(2)

            def send(sock):
                barrier.wait()
                sock.sendall(connect(client_id))

            threads = [threading.Thread(target=send, args=(s,)) for s in socks]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            try:
                # The older one may be closed before its CONNACK went out.
                closed = set()
                for i, sock in enumerate(socks):
                    try:
                        self.assertEqual(read_packet(sock)[0], 0x20)
                    except (ConnectionError, OSError):
                        closed.add(i)

                # One of the two is closed; the other stays open.
                def one_closed():
                    for i, sock in enumerate(socks):
                        if i in closed:
                            continue
                        sock.settimeout(0.05)
                        try:
                            if sock.recv(1, socket.MSG_PEEK) == b"":
                                closed.add(i)
                        except socket.timeout:
                            pass
                        except OSError:
                            closed.add(i)
                    return len(closed) == 1
                self.assertTrue(harness.wait_for(one_closed, timeout=10), f"round {round_number}: both stay live")
            finally:
                for sock in socks:
                    sock.close()

    def test_no_delivery_after_unsuback(self):
        stop = threading.Event()

        def flood():
            with connected(self.broker.port, "flooder") as pub:
                while not stop.is_set():
                    pub.sendall(publish("flood/x", b"p") * 50)
                    time.sleep(0.001)

        with connected(self.broker.port, "leaver") as sub:
            sub.sendall(subscribe(["flood/#"]))
            self.assertEqual(read_packet(sub), (0x90, b"\x00\x01\x00"))
            flooder = threading.Thread(target=flood)
            flooder.start()
            try:
                first, _ = read_packet(sub)
                self.assertEqual(first, 0x30)
                sub.sendall(unsubscribe(["flood/#"]))
                while True:
                    first, body = read_packet(sub)
                    if first == 0xB0:
                        break
                # After the UNSUBACK nothing more arrives for the dropped filter.
                sub.sendall(packet(0xC0))
                self.assertEqual(read_packet(sub), (0xD0, b""))
            finally:
                stop.set()
                flooder.join()


if __name__ == "__main__":
    unittest.main()
