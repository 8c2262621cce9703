#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that makes loopback look like a long link.

    netproxy.py LISTEN UPSTREAM --rtt MS [--rate BYTES_PER_S] [--cut BYTES] --stats FILE

Every new connection costs one round trip before it reaches the upstream
port (the TCP handshake), and every chunk is held half a round trip in each
direction, so a request and its answer cost one round trip while bulk data
still streams. With --rate, the data towards the client shares one link of
that many bytes per second. With --cut, a connection is reset each time the
bytes sent to clients cross another multiple of BYTES. The bytes sent to
clients are written to the stats file twice a second and when the proxy ends
(SIGTERM), so a run can tell how much went over the link.
"""
import argparse
import asyncio
import os
import signal
import socket
import time

CHUNK = 64 * 1024
QUEUED = 32  # chunks held per direction before the sender is slowed down


class Link:
    def __init__(self, rate, cut, stats):
        self.rate = rate
        self.cut = cut
        self.stats = stats
        self.sent = 0          # bytes towards clients, all connections
        self.free_at = 0.0     # when the shared link can take the next chunk

    def write_stats(self):
        with open(self.stats, "w") as out:
            out.write("%d\n" % self.sent)


async def pump(reader, writer, delay, link, downstream, on_cut):
    """Moves chunks from reader to writer, each delayed by `delay` seconds."""
    queue = asyncio.Queue(QUEUED)

    async def read():
        try:
            while True:
                data = await reader.read(CHUNK)
                await queue.put((time.monotonic() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await queue.put((time.monotonic(), b""))

    async def write():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    pass
                return
            if downstream and link.rate:
                start = max(time.monotonic(), link.free_at)
                link.free_at = start + len(data) / link.rate
                wait = link.free_at - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
            if downstream and link.cut:
                before = link.sent // link.cut
                if (link.sent + len(data)) // link.cut != before:
                    # Sends up to the boundary, then resets the connection.
                    keep = link.cut - link.sent % link.cut
                    writer.write(data[:keep])
                    link.sent += keep
                    await writer.drain()
                    on_cut()
                    return
            writer.write(data)
            if downstream:
                link.sent += len(data)
            await writer.drain()

    reading = asyncio.ensure_future(read())
    try:
        await write()
    except (ConnectionError, OSError):
        pass
    finally:
        reading.cancel()


async def serve(client_reader, client_writer, args, link):
    await asyncio.sleep(args.rtt)  # the connection's handshake
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", args.upstream)
    except OSError:
        client_writer.close()
        return
    sockets = [client_writer.get_extra_info("socket"), up_writer.get_extra_info("socket")]
    for s in sockets:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def reset():
        client_sock = client_writer.get_extra_info("socket")
        client_sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        client_writer.transport.abort()
        up_writer.transport.abort()

    half = args.rtt / 2
    await asyncio.gather(
        pump(client_reader, up_writer, half, link, False, reset),
        pump(up_reader, client_writer, half, link, True, reset),
        return_exceptions=True)
    for w in (client_writer, up_writer):
        try:
            w.close()
        except (OSError, RuntimeError):
            pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("listen", type=int)
    parser.add_argument("upstream", type=int)
    parser.add_argument("--rtt", type=float, required=True, help="milliseconds")
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--cut", type=int, default=0)
    parser.add_argument("--stats", required=True)
    args = parser.parse_args()
    args.rtt /= 1000.0
    link = Link(args.rate, args.cut, args.stats)
    server = await asyncio.start_server(lambda r, w: serve(r, w, args, link), "127.0.0.1",
                                        args.listen, backlog=256)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)

    async def report():
        while True:
            link.write_stats()
            await asyncio.sleep(0.5)

    reporting = asyncio.ensure_future(report())
    await stop.wait()
    reporting.cancel()
    link.write_stats()
    # Connections still open are simply dropped with the process.
    os._exit(0)


asyncio.run(main())
