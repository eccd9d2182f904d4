"""Sequential QoS 1 publications, each waiting for its PUBACK: over TCP, one
write per packet, and over MQTT over WebSocket with each packet split into
several binary messages, as some clients write them (the fixed header, the
topic, the packet id and the payload each in a message of their own).
Prints "tcp_ms=<ms per publication> ws_split_ms=<ms per publication>".

Usage: ws_split.py <MQTT port> <WebSocket port> <publications>
"""
import asyncio
import socket
import struct
import sys
import time

import websockets


def text(data):
    return struct.pack("!H", len(data)) + data


def packet(first, body):
    assert len(body) < 128
    return bytes([first, len(body)]) + body


def connect(client_id):
    return packet(0x10, text(b"MQTT") + bytes([4, 0x02]) + struct.pack("!H", 60) + text(client_id))


def publish_parts(message_id):
    """A QoS 1 PUBLISH as the pieces a client writes separately."""
    topic, payload = text(b"bench/ws-split"), b"x" * 32
    head = bytes([0x32, len(topic) + 2 + len(payload)])
    return [head[:1], head[1:], topic, struct.pack("!H", message_id), payload]


class Packets:
    """The broker's packets, from whatever pieces they arrive in."""

    def __init__(self, read):
        self.read, self.data = read, bytearray()

    async def next(self):
        while len(self.data) < 2 or len(self.data) < 2 + self.data[1]:
            self.data.extend(await self.read())
        size = 2 + self.data[1]
        out = bytes(self.data[:size])
        del self.data[:size]
        return out


def expect_puback(got, message_id):
    if got != b"\x40\x02" + struct.pack("!H", message_id):
        raise SystemExit(f"expected the PUBACK of {message_id}, got {got.hex()}")


async def over_tcp(port, count):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    packets = Packets(lambda: reader.read(4096))
    writer.write(connect(b"bench-tcp"))
    if (await packets.next())[:1] != b"\x20":
        raise SystemExit("no CONNACK over TCP")
    started = time.perf_counter()
    for n in range(1, count + 1):
        writer.write(b"".join(publish_parts(n)))
        expect_puback(await packets.next(), n)
    elapsed = time.perf_counter() - started
    writer.close()
    return elapsed * 1000 / count


async def over_websocket(port, count):
    async with websockets.connect(f"ws://127.0.0.1:{port}/mqtt", subprotocols=["mqtt"]) as ws:
        packets = Packets(ws.recv)
        hello = connect(b"bench-ws-split")
        for part in (hello[:1], hello[1:2], hello[2:8], hello[8:12], hello[12:]):
            await ws.send(part)
        if (await packets.next())[:1] != b"\x20":
            raise SystemExit("no CONNACK over WebSocket")
        started = time.perf_counter()
        for n in range(1, count + 1):
            for part in publish_parts(n):
                await ws.send(part)
            expect_puback(await packets.next(), n)
        return (time.perf_counter() - started) * 1000 / count


def main():
    port, ws_port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    tcp = asyncio.run(over_tcp(port, count))
    ws = asyncio.run(over_websocket(ws_port, count))
    print(f"tcp_ms={tcp:.3f} ws_split_ms={ws:.3f}")


if __name__ == "__main__":
    main()
