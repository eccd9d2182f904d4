"""The broker's listening settings written "address:port": the broker, its
WebSocket bridge and its own statistics client reach the address the
listener took, with real clients; a setting that is no port stops the start
with the reason in the log."""
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from peers import RunningHeron, free_port, wait_for, wait_port  # noqa: E402
from test_delivery import paho_client  # noqa: E402

# Linux answers on the whole 127/8 network: a listener on this address only
# is not reachable through 127.0.0.1.
OTHER_LOOPBACK = "127.0.0.2"


def listens(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class AddressedBroker(harness.Broker):
    """MQTT on OTHER_LOOPBACK:port only, MQTT over WebSocket on 0.0.0.0:ws_port;
    persistence on, which the statistics publisher needs."""

    def __init__(self):
        self.mqtt_at = free_port()
        self.ws_at = free_port()
        super().__init__(persistence=True, stats_interval=1, websocket=False, extra={
            "mqtt_listening_port": f"{OTHER_LOOPBACK}:{self.mqtt_at}",
            "mqtt_websocket_port": f"0.0.0.0:{self.ws_at}",
        })

    def wait_started(self, timeout=30):
        # The harness waits for 127.0.0.1: the MQTT port is waited for here.
        port, self.mqtt_port = self.mqtt_port, None
        try:
            super().wait_started(timeout)
        finally:
            self.mqtt_port = port
        if not (wait_for(lambda: listens(OTHER_LOOPBACK, self.mqtt_at), timeout) and wait_port(self.ws_at, timeout)):
            self.halt()
            raise RuntimeError("heron did not listen:\n" + self.log())


class AddressedListenerTest(unittest.TestCase):
    def test_bridge_and_statistics_reach_the_address_listened_on(self):
        broker = AddressedBroker()
        try:
            self.assertFalse(listens("127.0.0.1", broker.mqtt_at))
            # The broker's own statistics client publishes through the listener.
            stats = []
            reader = paho_client("stats-reader")
            reader.on_message = lambda cl, u, m: stats.append(m.topic)
            reader.connect(OTHER_LOOPBACK, broker.mqtt_at)
            reader.loop_start()
            reader.subscribe("brenloxAdmin/#", 0)
            # A client over WebSocket is bridged to the broker and served.
            connacks, got = [], []
            subscribed = threading.Event()
            ws = paho_client("ws-client", transport="websockets")
            ws.on_connect = lambda cl, u, flags, rc: connacks.append(rc)
            ws.on_subscribe = lambda *args: subscribed.set()
            ws.on_message = lambda cl, u, m: got.append(m.payload)
            ws.connect("127.0.0.1", broker.ws_at)
            ws.loop_start()
            self.assertTrue(wait_for(lambda: connacks, 15), broker.log())
            self.assertEqual(connacks, [0])
            ws.subscribe("addr/t", 1)
            self.assertTrue(subscribed.wait(10), broker.log())
            reader.publish("addr/t", "through-the-bridge", 1)
            self.assertTrue(wait_for(lambda: got, 10), broker.log())
            self.assertEqual(got, [b"through-the-bridge"])
            self.assertTrue(wait_for(lambda: "brenloxAdmin/connections" in stats, 20), broker.log())
            for client in (ws, reader):
                client.loop_stop()
                client.disconnect()
        finally:
            code, log = broker.close()
        self.assertNotIn("Not able to connect MQTT client", log)
        self.assertFalse(harness.sanitizer_report(log), log)
        self.assertEqual(code, 0, log)


class InvalidListeningPortTest(unittest.TestCase):
    def test_a_setting_that_is_no_port_stops_the_broker_with_the_reason(self):
        for setting in ("127.0.0.1:mqtt", "1883x", "127.0.0.1:99999", "localhost:1883"):
            with self.subTest(setting=setting):
                tree = RunningHeron("starling-", ["mqtt;starling"], config={
                    "verbose_level": -1, "linked_vix_server": None, "mqtt_persistence_enabled": "false",
                    "mqtt_listening_port": setting}, mqtt=True, auth=harness.ADMIN_AUTH, run=False)
                try:
                    with self.assertRaises(RuntimeError):
                        tree.launch()
                    log = tree.log()
                finally:
                    tree.finish()
                self.assertIn(f"Not able to start MQTT broker - Invalid port [{setting}]", log)
                self.assertNotIn("Not able to connect MQTT client", log)
                self.assertFalse(harness.sanitizer_report(log), log)


if __name__ == "__main__":
    unittest.main()
