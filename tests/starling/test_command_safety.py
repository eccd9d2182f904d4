"""What the broker keeps and shows of persistence commands: a command is never
relayed to subscribers, its passwords are masked wherever it is kept or
logged, the statistics name no user, a command's values are refused when of
the wrong kind, heron.log stays one line per message and private, and a
persisted topic whose table went away refuses its messages instead of
closing its publishers; a committed message sent again is stored once. Tables are checked with sqlite3."""
import json
import os
import stat
import subprocess
import sys
import threading
import time
import unittest
from contextlib import contextmanager

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402
from test_conformance import connect, open_socket, publish, read_packet, subscribe  # noqa: E402
from test_persist import Broker, create  # noqa: E402

PASSWORD = "TRUVE"


@contextmanager
def own_broker(test):
    """A broker of the test's own, which must stop cleanly."""
    b = Broker(persistence=True, stats_interval=0, stats_persist_interval=0, websocket=False)
    try:
        yield b
    finally:
        code, log = b.close()
    test.assertFalse(harness.sanitizer_report(log), log)
    test.assertEqual(code, 0, log)


def pub_command(broker, payload, retain=False):
    subprocess.run(["mosquitto_pub", "-p", str(broker.port), *harness.ADMIN_CREDENTIALS, "-q", "1",
                    *(["-r"] if retain else []), "-t", "quarnAdministration", "-m", payload], check=True, timeout=20)


class CommandSafetyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker(persistence=True, stats_interval=5, stats_persist_interval=0, websocket=False)

    @classmethod
    def tearDownClass(cls):
        code, log = cls.broker.close()
        assert not harness.sanitizer_report(log), log
        assert code == 0, log

    def heron_log(self):
        with open(os.path.join(self.broker.root, "heron.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def test_commands_are_not_relayed_and_passwords_are_masked(self):
        b = self.broker
        sub = open_socket(b.port)
        sub.sendall(connect("eavesdropper") + subscribe(["#", "quarnAdministration", "brenloxAdmin/#"], message_id=1))
        self.assertEqual(read_packet(sub)[0], 0x20)
        self.assertEqual(read_packet(sub)[0], 0x90)
        command = create("safe/one", databaseUserName="ADMIN", databaseUserPassword=PASSWORD)
        pub_command(b, json.dumps(command), retain=True)
        # Refused before they run: no operation, and a text that is not JSON.
        pub_command(b, json.dumps({"persistenceTopic": "safe/one", "databaseUserPassword": PASSWORD}))
        pub_command(b, '{"databaseUserPassword": "%s", ' % PASSWORD)
        self.assertTrue(wait_for(lambda: "Json message looks to be malformed" in b.log(), 20), b.log())
        b.publish("safe/one", "stored")
        self.assertTrue(wait_for(lambda: b.tsql("select count(*) from safe_one") == [["1"]], 15), b.log())
        received = []
        deadline = time.time() + 30  # until a statistics document lists the topic
        while time.time() < deadline and not any(b"brenloxAdmin/topics" in r and b"safe/one" in r for r in received):
            try:
                first, body = read_packet(sub, timeout=1)
            except OSError:
                continue
            if first & 0xF0 == 0x30:
                received.append(body)
        sub.close()
        topics = [body[2:2 + int.from_bytes(body[:2], "big")].decode() for body in received]
        self.assertNotIn("quarnAdministration", topics)
        self.assertIn("safe/one", topics)
        stats = [body for body, topic in zip(received, topics) if topic.startswith("brenloxAdmin/")]
        self.assertTrue(any(b"safe/one" in body for body in stats), topics)
        for body in received:
            self.assertNotIn(PASSWORD.encode(), body)
            self.assertNotIn(b"databaseUserName", body)
            self.assertNotIn(b"user_name", body)
        # A subscriber that comes later gets no retained command either.
        late = open_socket(b.port)
        late.sendall(connect("late") + subscribe(["quarnAdministration"], message_id=1))
        self.assertEqual(read_packet(late)[0], 0x20)
        self.assertEqual(read_packet(late)[0], 0x90)
        with self.assertRaises(OSError):
            read_packet(late, timeout=2)
        late.close()
        # Kept and logged masked only: stored configuration, history, topic rows, log.
        kept = json.dumps(b.sql("select persistence_info from mqtt_topic_persistence") +
                          b.sql("select persistence_command from mqtt_topic_persistence_history") +
                          b.sql("select hex(retain_payload) from mqtt_topic"))
        self.assertIn("*****", kept)
        self.assertNotIn(PASSWORD, kept)
        self.assertNotIn(PASSWORD.encode().hex().upper(), kept)
        self.assertNotIn(PASSWORD, self.heron_log())
        # Nor anything of a CONNECT's password (a word sum gives a short one back).
        self.assertEqual(b.sql("select count(*) from mqtt_client where password_hash is not null"), [["0"]])
        # One line for the command without an operation.
        log = b.log()
        self.assertIn("missing the operation property", log)
        self.assertNotIn("Missing MQTT topic name", log)
        # The stored topic runs again after a restart, though its password was masked.
        b.restart()
        b.publish("safe/one", "after restart")
        self.assertTrue(wait_for(lambda: b.tsql("select count(*) from safe_one") == [["2"]], 20), b.log())

    def test_commands_without_an_operation_are_logged_as_sent(self):
        # JSON that is no command (null too) is refused for its missing
        # operation, not as malformed, and logged as it came, huge numbers
        # included, within a bound.
        b = self.broker
        missing = "missing the operation property: "
        cases = [  # payload, what the log line shows
            ("null", "null"),
            ("[1e999, 2]", "[1e999,2]"),
            ("123456789012345678901234567890e400", "123456789012345678901234567890e400"),
            ('{"persistenceTopic": "huge/n", "n": -1e999}', '{"persistenceTopic":"huge/n","n":-1e999}'),
            ('"%s"' % ("y" * 2000), '"' + "y" * 255),
        ]
        malformed = b.log().count("looks to be malformed")
        for payload, shown in cases:
            with self.subTest(payload=payload[:40]):
                pub_command(b, payload)
                self.assertTrue(wait_for(lambda: missing + shown in b.log(), 15), b.log()[-3000:])
        self.assertEqual(b.log().count("looks to be malformed"), malformed)
        self.assertNotIn("[null", b.log())
        self.assertNotIn("y" * 256, b.log())

    def test_passwords_nested_anywhere_are_masked(self):
        # A password key is masked at any depth of what is logged or kept:
        # inside an object or an array, in a command that is no object, in
        # one that runs (its history row and stored configuration).
        b = self.broker
        cases = [
            [{"databaseUserPassword": "NESTSECRET1"}],
            {"options": {"databaseUserPassword": "NESTSECRET2"}},
            {"persistenceTopic": "nest/x", "list": [1, {"brokerUserPassword": "NESTSECRET3"}]},
            create("nest/run", databaseUserName="ADMIN", databaseUserPassword=PASSWORD,
                   extra={"deeper": [{"brokerUserPassword": "NESTSECRET4"}]}),
        ]
        for case in cases:
            pub_command(b, json.dumps(case))
        self.assertTrue(wait_for(lambda: "nest/x" in b.log() and b.sql(
            "select count(*) from mqtt_topic_persistence_history where persistence_command like '%nest/run%'") != [["0"]],
            15), b.log()[-3000:])
        kept = json.dumps(b.sql("select persistence_info from mqtt_topic_persistence") +
                          b.sql("select persistence_command from mqtt_topic_persistence_history"))
        self.assertIn("nest/run", kept)
        for text in (b.log(), self.heron_log(), kept):
            self.assertNotIn("NESTSECRET", text)

    def test_values_of_the_wrong_kind_are_refused(self):
        b = self.broker
        sf = {"storeAndForward": True}
        cases = [  # the command's keys, the code and the key named in the refusal
            ({"mapOfPropertiesToFields": "x"}, 10001, "mapOfPropertiesToFields"),
            ({"mapOfPropertiesToFields": [{"propertyPath": "a", "fieldName": "a", "fieldType": "VARCHAR",
                                           "fieldWidth": "abc"}]}, 10001, "fieldWidth"),
            ({"mapOfPropertiesToFields": ["a"]}, 10001, "mapOfPropertiesToFields"),
            ({"persistenceTopicThreads": "2"}, 10001, "persistenceTopicThreads"),
            ({"tableAutoTimeStamp": 1}, 10001, "tableAutoTimeStamp"),
            ({"tableName": "kinds\u0000other"}, 10001, "tableName"),
            (dict(sf, maxDeliveryRatePerSecond="5"), 10028, "maxDeliveryRatePerSecond"),
            (dict(sf, resendTimeout=2.5), 10028, "resendTimeout"),
            # A number past what the setting holds would be cut to another value.
            (dict(sf, maxDeliveryRatePerSecond=4294967297), 10028, "maxDeliveryRatePerSecond"),
            ({"persistenceTopicThreads": -4294967295}, 10001, "persistenceTopicThreads"),
        ]
        for i, (keys, code, key) in enumerate(cases):
            with self.subTest(keys=keys):
                line = "Invalid [%s] property value" % key
                before = b.log().count(line)
                pub_command(b, json.dumps(create("kinds/t%d" % i, **keys)))
                self.assertTrue(wait_for(lambda: b.log().count(line) > before, 15), b.log())
                self.assertIn(" - %d" % code, [ln for ln in b.log().splitlines() if line in ln][-1])
                self.assertEqual(b.sql("select count(*) from mqtt_topic where topic_name = 'kinds/t%d'" % i), [["0"]])
        # A topic given as a number, or cut at a NUL byte, names no other topic.
        for topic in (5, "kinds/real\u0000other"):
            before = b.log().count("Invalid [persistenceTopic] property value")
            pub_command(b, json.dumps(create(topic)))
            self.assertTrue(wait_for(lambda: b.log().count("Invalid [persistenceTopic] property value") > before, 15))
        self.assertEqual(b.sql("select count(*) from mqtt_topic where topic_name in ('5', 'kinds/real')"), [["0"]])
        self.assertFalse(os.path.exists(b.topic_db()) and b.tsql(
            "select name from sqlite_master where name in ('5', 'kinds_real')"))

    def test_log_lines_cannot_be_forged_and_the_log_is_private(self):
        b = self.broker
        forged = "ERROR - Thu Jan 01 00:00:00 2026 - forged line - 0"
        pub_command(b, json.dumps({"operation": "Nothing\n" + forged, "persistenceTopic": "forge/t"}))
        self.assertTrue(wait_for(lambda: "Nothing?ERROR - Thu Jan" in self.heron_log(), 15), self.heron_log())
        self.assertFalse([ln for ln in self.heron_log().splitlines() if ln.startswith("ERROR - Thu Jan 01")])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(b.root, "heron.log")).st_mode), 0o600)


class DroppedTableTest(unittest.TestCase):
    def test_a_topic_whose_table_is_gone_refuses_its_messages(self):
        with own_broker(self) as b:
            self.assertEqual(b.command(create("gone/t"))[0], 0, b.log())
            b.publish("gone/t", "first")
            self.assertTrue(wait_for(lambda: b.tsql("select count(*) from gone_t") == [["1"]], 15), b.log())
            subprocess.run(["sqlite3", "-cmd", ".timeout 5000", b.topic_db(), "drop table gone_t"], check=True,
                           timeout=30)
            # One connection, several QoS 1 messages: each acknowledged, the connection kept.
            sock = open_socket(b.port)
            sock.sendall(connect("gone-publisher"))
            self.assertEqual(read_packet(sock)[0], 0x20)
            for n in range(1, 6):
                sock.sendall(publish("gone/t", b"lost %d" % n, qos=1, message_id=n))
                self.assertEqual(read_packet(sock, timeout=30), (0x40, bytes([0, n])), b.log())
            sock.close()
            self.assertEqual(b.log().count("is gone: its messages are refused"), 1, b.log())


class RepeatedMessageTest(unittest.TestCase):
    """A publisher closed with PUBACKs of committed messages still unread sends
    them again with DUP set: each is acknowledged and stored once."""

    def test_a_committed_message_sent_again_is_stored_once(self):
        def resend(message):
            return bytes([message[0] | 0x08]) + message[1:]

        with own_broker(self) as b:
            self.assertEqual(b.command(create("again/t"))[0], 0, b.log())
            # (client, message id, payload, sent again, rows after): only a DUP
            # repeat of the same client's committed message of that id is not stored.
            cases = [("again-a", 7, b"one", False, 1),
                     ("again-a", 7, b"one", True, 1),
                     ("again-a", 7, b"two", True, 2),  # same id, another message
                     ("again-b", 7, b"one", True, 3),  # another client's id
                     ("again-a", 7, b"one", False, 4),  # the id used again: a new message
                     ("again-a", 7, b"one", True, 4)]
            for n, (client, message_id, payload, dup, rows) in enumerate(cases):
                sock = open_socket(b.port)
                sock.sendall(connect(client))
                self.assertEqual(read_packet(sock)[0], 0x20)
                message = publish("again/t", payload, qos=1, message_id=message_id)
                sock.sendall(resend(message) if dup else message)
                self.assertEqual(read_packet(sock, timeout=30), (0x40, bytes([0, message_id])), b.log())
                sock.close()
                self.assertEqual(b.tsql("select count(*) from again_t"), [[str(rows)]], f"case {n}: {b.log()}")


class AlteredTableTest(unittest.TestCase):
    def test_messages_are_stored_once_while_a_column_comes_and_goes(self):
        # A row written while its column is away fails, and its publisher is
        # closed: the messages committed before it are acknowledged or, when
        # the close lost that, recognised when they come again.
        with own_broker(self) as b:
            fields = [{"propertyPath": "n", "fieldName": "n", "fieldType": "INTEGER"},
                      {"propertyPath": "extra", "fieldName": "extra", "fieldType": "INTEGER"}]
            self.assertEqual(b.command(create("alt/t", mapOfPropertiesToFields=fields))[0], 0, b.log())
            import paho.mqtt.client as mqtt
            client = mqtt.Client("alt-publisher", clean_session=True)
            client.max_inflight_messages_set(100)
            client.reconnect_delay_set(0.1, 0.5)
            acknowledged = set()
            client.on_publish = lambda c, userdata, mid: acknowledged.add(mid)
            client.connect("127.0.0.1", b.port)
            client.loop_start()
            count = 600
            stop = threading.Event()

            def alter():
                while not stop.is_set():
                    for statement in ("alter table alt_t drop column extra", "alter table alt_t add column extra integer"):
                        subprocess.run(["sqlite3", "-cmd", ".timeout 5000", b.topic_db(), statement],
                                       capture_output=True, timeout=30)
                        time.sleep(0.05)

            alterer = threading.Thread(target=alter)
            alterer.start()
            try:
                infos = []
                for n in range(count):  # spread over the alterations
                    infos.append(client.publish("alt/t", json.dumps({"n": n, "extra": n}), qos=1))
                    time.sleep(0.005)
            finally:
                stop.set()
                alterer.join()
            subprocess.run(["sqlite3", "-cmd", ".timeout 5000", b.topic_db(),
                            "alter table alt_t add column extra integer"], capture_output=True, timeout=30)
            # Sent again after each close until acknowledged.
            self.assertTrue(wait_for(lambda: acknowledged.issuperset(info.mid for info in infos), 120), b.log())
            client.loop_stop()
            client.disconnect()
            rows = b.tsql("select count(*), count(distinct n) from alt_t")
            self.assertEqual(rows, [[str(count), str(count)]], b.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
