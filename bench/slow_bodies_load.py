#!/usr/bin/env python3
"""Slow request bodies against a running server, with probes timed meanwhile.

  slow_bodies_load.py uploads PORT     # multipart uploads: a first burst, then a trickle
  slow_bodies_load.py bridge PORT      # model bridge requests without the bridge token

Environment: CLIENTS (300), DURATION seconds (30), FIRST_BYTES (1 MiB) sent at once by each
slow client, SIDECAR_TOKEN (sent by the probes only).

uploads: CLIENTS POST /api/v1/media-assets whose file part sends FIRST_BYTES at once and then
2 KiB/s (twice the server's floor); probes are /health, the project list and project
creation, each on a new connection every 100 ms.
bridge: CLIENTS POST /api/v1/pi/quorvel/v1/responses declaring 16 MiB, each sending
FIRST_BYTES at once and then 4 KiB/s, without any token; probes are /health and project
creation with the sidecar token, counted by status (503 means the body budget ran out).
"""
import asyncio
import os
import sys
import time

MODE, PORT = sys.argv[1], int(sys.argv[2])
CLIENTS = int(os.environ.get("CLIENTS", "300"))
DURATION = float(os.environ.get("DURATION", "30"))
TOKEN = os.environ.get("SIDECAR_TOKEN", "")
PROBE_TIMEOUT = 10.0

slow_states = {"open": 0, "answered": {}, "closed": 0}


async def slow_client(index):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
    except OSError:
        slow_states["closed"] += 1
        return
    first = int(os.environ.get("FIRST_BYTES", str(1024 * 1024)))
    if MODE == "uploads":
        rate = 2048
        boundary = "slowboundary%d" % index
        prelude = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s%d.bin\"\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n" % (boundary, index)).encode()
        epilogue = ("\r\n--%s--\r\n" % boundary).encode()
        length = len(prelude) + first + int(rate * (DURATION + 30)) + len(epilogue)
        head = ("POST /api/v1/media-assets HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
                % (boundary, length)).encode()
        writer.write(head + prelude + b"u" * first)
    else:
        rate = 4096
        head = ("POST /api/v1/pi/quorvel/v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % (16 * 1024 * 1024)).encode()
        writer.write(head + b" " * first)
    slow_states["open"] += 1
    piece = b"t" * (rate // 4)
    end = time.monotonic() + DURATION
    answer = b""
    try:
        await writer.drain()
        while time.monotonic() < end:
            try:
                answer += await asyncio.wait_for(reader.read(4096), 0.25)
                if not answer or answer.startswith(b"HTTP/1.1 "):
                    break  # answered or closed
            except asyncio.TimeoutError:
                pass
            writer.write(piece)
            await writer.drain()
    except (OSError, ConnectionError):
        pass
    slow_states["open"] -= 1
    if answer.startswith(b"HTTP/1.1 "):
        status = answer.split(b" ")[1].decode()
        slow_states["answered"][status] = slow_states["answered"].get(status, 0) + 1
    else:
        slow_states["closed"] += 1
    writer.close()


def request_bytes(method, path, body=b""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
    if TOKEN:
        head += "X-Quorvel-Sidecar-Token: %s\r\n" % TOKEN
    if body:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    return (head + "\r\n").encode() + body


async def probe_once(method, path, body=b""):
    start = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", PORT), PROBE_TIMEOUT)
        writer.write(request_bytes(method, path, body))
        await writer.drain()
        line = await asyncio.wait_for(reader.readline(), PROBE_TIMEOUT - (time.monotonic() - start))
        await asyncio.wait_for(reader.read(), 2)
        writer.close()
        status = line.split(b" ")[1].decode() if line.startswith(b"HTTP/1.1 ") else "none"
    except (asyncio.TimeoutError, OSError, ConnectionError):
        status = "timeout"
    return status, (time.monotonic() - start) * 1000


async def probe(name, method, path, body_of, results, stop):
    n = 0
    while not stop.is_set():
        n += 1
        status, ms = await probe_once(method, path, body_of(n))
        results.setdefault(name, []).append((status, ms))
        await asyncio.sleep(0.1)


def summary(samples):
    ms = sorted(m for _, m in samples)
    statuses = {}
    for s, _ in samples:
        statuses[s] = statuses.get(s, 0) + 1
    pick = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
    return "n=%d p50 %.1f ms p99 %.1f ms max %.1f ms statuses %s" % (
        len(ms), pick(0.5), pick(0.99), ms[-1], dict(sorted(statuses.items())))


async def main():
    slow = [asyncio.create_task(slow_client(i)) for i in range(CLIENTS)]
    # The probes start once every slow client sent its first burst.
    deadline = time.monotonic() + 20
    while slow_states["open"] + slow_states["closed"] + sum(slow_states["answered"].values()) \
            < CLIENTS and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    await asyncio.sleep(1)
    print("slow clients after their first burst: open %d, answered %s, closed %d" % (
        slow_states["open"], slow_states["answered"], slow_states["closed"]))
    results, stop = {}, asyncio.Event()
    project = lambda n: ('{"name":"slow %d"}' % n).encode()
    probes = [asyncio.create_task(probe("health", "GET", "/api/v1/health", lambda n: b"",
                                        results, stop)),
              asyncio.create_task(probe("project create", "POST", "/api/v1/projects", project,
                                        results, stop))]
    if MODE == "uploads":
        probes.append(asyncio.create_task(
            probe("project list", "GET", "/api/v1/projects", lambda n: b"", results, stop)))
    await asyncio.sleep(max(1.0, DURATION - 3))
    stop.set()
    await asyncio.gather(*probes)
    print("slow clients at the end: open %d, answered %s, closed %d" % (
        slow_states["open"], slow_states["answered"], slow_states["closed"]))
    for name, samples in results.items():
        print("%s: %s" % (name, summary(samples)))
    for task in slow:
        task.cancel()
    await asyncio.gather(*slow, return_exceptions=True)


asyncio.run(main())
