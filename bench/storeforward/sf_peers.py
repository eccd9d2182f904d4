"""Raw MQTT peers of the store-and-forward benchmarks, and the broker's
persistence commands."""
import json
import os
import socket
import sqlite3
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "common"))
from peers import mqtt_packet, mqtt_text  # noqa: E402,F401


class Conn:
    def __init__(self, port, client_id, clean=True):
        # A generous bound, so a broker that stops delivering ends the run.
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.held = []  # publications that came before the SUBACK
        self.sock.sendall(mqtt_packet(0x10, mqtt_text("MQTT") + bytes([4, 2 if clean else 0]) + struct.pack("!H", 0)
                                 + mqtt_text(client_id)))
        assert self.next()[0] == 0x20

    def next(self):
        if self.held:
            return self.held.pop(0)
        while True:
            if len(self.buf) >= 2:
                remaining, shift, at = 0, 0, 1
                while at < len(self.buf):
                    byte = self.buf[at]
                    remaining |= (byte & 0x7F) << shift
                    shift += 7
                    at += 1
                    if not byte & 0x80:
                        break
                else:
                    at = None
                if at is not None and len(self.buf) >= at + remaining and not self.buf[at - 1] & 0x80:
                    first, body = self.buf[0], bytes(self.buf[at:at + remaining])
                    del self.buf[:at + remaining]
                    return first, body
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def send_subscribe(self, topic):
        self.sock.sendall(mqtt_packet(0x82, struct.pack("!H", 1) + mqtt_text(topic) + b"\x01"))

    def wait_suback(self):
        """Reads up to the SUBACK; the publications before it are kept for next()."""
        held = []
        while True:
            first, body = self.next()
            if first == 0x90:
                break
            held.append((first, body))
        self.held = held

    def subscribe(self, topic):
        self.send_subscribe(topic)
        self.wait_suback()


def puback_of(first, body):
    """The PUBACK a QoS 1 publication asks for, else b""."""
    if first & 0xF0 != 0x30 or not (first >> 1) & 3:
        return b""
    length = struct.unpack("!H", body[:2])[0]
    return b"\x40\x02" + body[2 + length:4 + length]


def command(port, config):
    # Commands run with the publisher's credentials: the fresh server's administrator.
    subprocess.run(["mosquitto_pub", "-p", str(port), "-u", "ADMIN", "-P", "TRUVE", "-t", "quarnAdministration",
                    "-m", json.dumps(config)], check=True)


def create_topic(port, metadata, topic, **props):
    """A store-and-forward topic, once its command's history row says it is made."""
    config = {"operation": "CreatePersistenceTopic", "persistenceTopic": topic, "storeAndForward": True}
    config.update(props)
    command(port, config)
    for _ in range(300):
        try:
            with sqlite3.connect("file:%s?mode=ro" % metadata, uri=True, timeout=5) as db:
                done = db.execute("select error_code from mqtt_topic_persistence_history where instr("
                                  "replace(persistence_command, ' ', ''), ?)", ('"persistenceTopic":"%s"' % topic,)
                                  ).fetchone()
            if done:
                if int(done[0]) != 0:
                    sys.exit("the store-and-forward topic was refused: %s" % done[0])
                return
        except sqlite3.Error:
            pass
        time.sleep(0.1)
    sys.exit("the store-and-forward topic %s was not made" % topic)
