#!/usr/bin/env python3
"""Clients that hold the server up, against a running `serve`, with its costs sampled.

  held_clients_load.py held PORT PID     # held uploads and answers nobody reads, at once
  held_clients_load.py mixed PORT PID    # many clients of every kind for a while
  held_clients_load.py seed PORT N       # N projects, for list_projects answers of ~1 MB
  held_clients_load.py refusals PORT     # bodies of 4 MiB refused before they are read
  held_clients_load.py burst PORT PID    # many list requests at once, over REST and over /mcp

Environment (held): UPLOADS (2000) multipart POSTs to /api/v1/media-assets that send 1 MiB
at once and then 2 KiB/s; READERS (2000) POSTs of tools/call list_projects to /mcp that
never read their answer; RAMP seconds (20) over which both open, HOLD seconds (30) they stay,
WATCH seconds (90) after they go; SMALL_WINDOW=1 gives the non-readers a 4 KiB receive
buffer, so that their answers wait in the server rather than in the kernel.
Environment (mixed): CLIENTS (200), DURATION seconds (60).
refusals: 8 clients each POST 10 bodies of 4 MiB to /mcp, each refused by its head (an
unsupported MCP-Protocol-Version, or a wrong content type), on one kept-alive connection
while the server keeps it; counts the answers by status and the connections reset.

Environment (burst): BURST (2000) connections, each opened first, then every one sends its
request at once: GET /api/v1/projects, then tools/call list_projects to /mcp, read after each
of HOLDS seconds ("0 10 20"; 0 reads at once). Prints, for each, the most threads and resident
memory beside the idle figures, the resident memory once the clients have gone, the answers by
status, how many 200s list all PROJECTS (1000) projects ("whole") and how many came framed
as complete with less or a broken body ("short"), how many failed, and the time until the
last was read. An answer succeeds when it holds the whole list (for /mcp, a JSON-RPC result
for the request's id whose tool result lists every project, in its structured content and its
text alike) or is a 503 with Retry-After; any other answer is a failure, counted under what
it was ("200 without the whole list", "503 without Retry-After", another status, "cut or no
answer" or "not connected"), and a burst with a failure exits 1. SMALL_WINDOW=1 gives every client a 4 KiB receive buffer: what a
client has not read then waits in the server, not in the kernel's socket buffers (which on a
machine with much memory take most of it).

Health is probed every 20 ms on a new connection by a process of its own, so that the load
here does not delay its clock. The server's threads, resident memory and descriptors are
read from /proc every 200 ms.
"""
import asyncio
import json
import multiprocessing
import os
import random
import socket
import statistics
import sys
import time

MODE, PORT = sys.argv[1], int(sys.argv[2])
HEALTH = b"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def proc_sample(pid):
    threads = rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return threads, rss, fds


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def probe_once(timeout=5.0):
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        s.sendall(HEALTH)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
    except OSError:
        return None, "error"
    status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/1.1 ") else "none"
    return time.monotonic() - start, status


def prober(stop, out):
    """Health every 20 ms until stop is set; (seconds since start, latency, status) each."""
    t0 = time.monotonic()
    results = []
    while not stop.is_set():
        at = time.monotonic() - t0
        latency, status = probe_once()
        results.append((at, latency, status))
        time.sleep(max(0.0, 0.02 - (time.monotonic() - t0 - at)))
    out.put(results)


def call(method, path, body=b"", headers=None, timeout=60):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: %d\r\n" % (
        method, path, len(body))
    for k, v in (headers or {}).items():
        head += "%s: %s\r\n" % (k, v)
    s.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def seed(n):
    for i in range(n):
        body = json.dumps({"name": "第%d集 夜市" % i, "description": "短剧" * 20}).encode()
        answer = call("POST", "/api/v1/projects", body, {"Content-Type": "application/json"})
        if not answer.startswith(b"HTTP/1.1 200"):
            sys.exit("seeding project %d failed: %r" % (i, answer[:200]))
    # One list through /mcp, as the non-readers ask it: what the server starts once for the
    # first such answer (the shared keep-alive thread of event streams) is then part of
    # the idle figures, and what is left after the clients go is theirs.
    answer = call("POST", "/mcp", MCP_LIST,
                  {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
    if not answer.startswith(b"HTTP/1.1 200"):
        sys.exit("warming /mcp failed: %r" % answer[:200])


MCP_LIST_ID = 1
MCP_LIST = json.dumps({"jsonrpc": "2.0", "id": MCP_LIST_ID, "method": "tools/call",
                       "params": {"name": "list_projects", "arguments": {}}}).encode()


def mcp_request():
    return ("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Accept: application/json, text/event-stream\r\nContent-Length: %d\r\n\r\n"
            % len(MCP_LIST)).encode() + MCP_LIST


def upload_opening(index, first, total_trickle):
    boundary = "heldboundary%d" % index
    prelude = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"h%d.bin\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n" % (boundary, index)).encode()
    epilogue = ("\r\n--%s--\r\n" % boundary).encode()
    length = len(prelude) + first + total_trickle + len(epilogue)
    head = ("POST /api/v1/media-assets HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
            % (boundary, length)).encode()
    return head + prelude + b"u" * first


class Held:
    def __init__(self):
        self.uploads_open = 0
        self.uploads_answered = {}
        self.readers_open = 0
        self.stop = asyncio.Event()

    async def upload(self, index):
        rate = 2048
        trickle = rate * 3600  # never reached: the client goes before
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
        except OSError:
            self.uploads_answered["connect"] = self.uploads_answered.get("connect", 0) + 1
            return
        self.uploads_open += 1
        answer = b""
        try:
            writer.write(upload_opening(index, 1 << 20, trickle))
            await writer.drain()
            piece = b"t" * (rate // 4)
            while not self.stop.is_set():
                try:
                    answer += await asyncio.wait_for(reader.read(4096), 0.25)
                    if not answer or answer.startswith(b"HTTP/1.1 "):
                        break
                except asyncio.TimeoutError:
                    pass
                writer.write(piece)
                await writer.drain()
        except (OSError, ConnectionError):
            pass
        self.uploads_open -= 1
        key = answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.1 ") else "closed"
        if not self.stop.is_set():
            self.uploads_answered[key] = self.uploads_answered.get(key, 0) + 1
        writer.close()

    async def non_reader(self, small_window):
        try:
            s = socket.socket()
            if small_window:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setblocking(False)
            await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", PORT))
            await asyncio.get_running_loop().sock_sendall(s, mcp_request())
        except OSError:
            return
        self.readers_open += 1
        await self.stop.wait()
        self.readers_open -= 1
        s.close()


async def held(pid):
    uploads = int(os.environ.get("UPLOADS", "2000"))
    readers = int(os.environ.get("READERS", "2000"))
    ramp = float(os.environ.get("RAMP", "20"))
    hold = float(os.environ.get("HOLD", "30"))
    watch = float(os.environ.get("WATCH", "90"))
    small = os.environ.get("SMALL_WINDOW", "") == "1"

    idle = []
    for _ in range(10):
        idle.append(proc_sample(pid))
        await asyncio.sleep(0.2)
    idle_threads = min(t for t, _, _ in idle)
    idle_rss = min(r for _, r, _ in idle)
    idle_fds = min(f for _, _, f in idle)
    print("idle: %d threads, %d MiB resident, %d descriptors" % (idle_threads, idle_rss, idle_fds))

    stop_probe = multiprocessing.Event()
    probe_out = multiprocessing.Queue()
    probe = multiprocessing.Process(target=prober, args=(stop_probe, probe_out))
    probe.start()
    t0 = time.monotonic()

    state = Held()
    samples = []

    async def sampler():
        while True:
            try:
                samples.append((time.monotonic() - t0,) + proc_sample(pid))
            except OSError:
                samples.append((time.monotonic() - t0, -1, -1, -1))
                return
            await asyncio.sleep(0.2)

    sampling = asyncio.ensure_future(sampler())
    tasks = []
    total = uploads + readers
    kinds = ["u"] * uploads + ["r"] * readers
    random.Random(7).shuffle(kinds)
    for i, kind in enumerate(kinds):
        if kind == "u":
            tasks.append(asyncio.ensure_future(state.upload(i)))
        else:
            tasks.append(asyncio.ensure_future(state.non_reader(small)))
        await asyncio.sleep(ramp / max(1, total))
    ramp_end = time.monotonic() - t0
    await asyncio.sleep(hold)
    hold_end = time.monotonic() - t0
    print("held: %d uploads open (%s), %d non-readers open" % (
        state.uploads_open, state.uploads_answered or "none answered", state.readers_open))
    state.stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    gone = time.monotonic() - t0
    released_at = None
    while time.monotonic() - t0 < gone + watch:
        await asyncio.sleep(0.5)
        threads, rss, fds = samples[-1][1:]
        if released_at is None and fds <= idle_fds + 5 and threads <= idle_threads + 8:
            released_at = time.monotonic() - t0 - gone
            break
    sampling.cancel()
    stop_probe.set()
    probes = probe_out.get()
    probe.join()

    during = [s for s in samples if s[0] <= hold_end]
    print("while held: at most %d threads (idle + %d), %d MiB resident, %d descriptors" % (
        max(s[1] for s in during), max(s[1] for s in during) - idle_threads,
        max(s[2] for s in during), max(s[3] for s in during)))
    print("at the end of the hold: %d threads, %d MiB resident" % (
        [s for s in samples if s[0] <= hold_end][-1][1], [s for s in samples if s[0] <= hold_end][-1][2]))
    for name, lo, hi in (("ramp", 0, ramp_end), ("hold", ramp_end, hold_end),
                         ("after", gone, 1e9)):
        part = [p for p in probes if lo <= p[0] < hi]
        ok = [p[1] for p in part if p[2] == "200"]
        bad = {}
        for p in part:
            if p[2] != "200":
                bad[p[2]] = bad.get(p[2], 0) + 1
        print("health %-5s: %d probes, p50 %.1f ms, p99 %.1f ms, worst %.1f ms, not 200: %s" % (
            name, len(part), 1000 * pct(ok, 0.5), 1000 * pct(ok, 0.99),
            1000 * (max(ok) if ok else float("nan")), bad or "none"))
    if released_at is None:
        print("not released within %.0f s after the clients went: %s" % (watch, samples[-1][1:]))
    else:
        print("released %.1f s after the clients went: %d threads, %d MiB resident, %d descriptors"
              % (released_at, samples[-1][1], samples[-1][2], samples[-1][3]))


MIXED_KINDS = ("health", "projects", "attachment", "library", "mcp", "document")


async def mixed(pid):
    clients = int(os.environ.get("CLIENTS", "200"))
    duration = float(os.environ.get("DURATION", "60"))
    # A project and a session for attachments, and small files to upload.
    project = json.loads(call("POST", "/api/v1/projects",
                              json.dumps({"name": "mixed"}).encode(),
                              {"Content-Type": "application/json"}).split(b"\r\n\r\n", 1)[1])
    project_id = project["data"]["id"]
    session = json.loads(call("POST", "/api/v1/projects/%s/agent/sessions" % project_id,
                              b"{}", {"Content-Type": "application/json"}).split(b"\r\n\r\n", 1)[1])
    session_id = session.get("data", {}).get("sessionId", "")
    if not session_id:
        sys.exit("creating an agent session failed: %r" % session)
    latencies = {k: [] for k in MIXED_KINDS}
    statuses = {k: {} for k in MIXED_KINDS}
    end = time.monotonic() + duration

    def multipart(name, size, extra=""):
        boundary = "mixedboundary"
        body = ("--%s\r\n%sContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                "Content-Type: image/png\r\n\r\n" % (boundary, extra, name)).encode()
        body += os.urandom(size) + ("\r\n--%s--\r\n" % boundary).encode()
        return body, {"Content-Type": "multipart/form-data; boundary=%s" % boundary}

    async def one(kind, n):
        loop = asyncio.get_running_loop()
        if kind == "health":
            return await loop.run_in_executor(None, call, "GET", "/api/v1/health")
        if kind == "projects":
            return await loop.run_in_executor(None, call, "GET", "/api/v1/projects")
        if kind == "mcp":
            return await loop.run_in_executor(
                None, lambda: call("POST", "/mcp", MCP_LIST, {
                    "Content-Type": "application/json",
                    "Accept": "application/json, text/event-stream"}))
        if kind == "document":
            return await loop.run_in_executor(
                None, call, "GET", "/api/v1/projects/%s/workspace/documents" % project_id)
        if kind == "attachment":
            body, headers = multipart("a%d.png" % n, 256 << 10)
            headers["X-Upload-ID"] = "up-%d-%d" % (n, random.randrange(1 << 30))
            return await loop.run_in_executor(None, lambda: call(
                "POST", "/api/v1/projects/%s/agent/sessions/%s/attachments" % (project_id,
                                                                              session_id),
                body, headers))
        body, headers = multipart("l%d.png" % n, 512 << 10)
        return await loop.run_in_executor(None, lambda: call(
            "POST", "/api/v1/media-assets?projectId=%s" % project_id, body, headers))

    async def client(index):
        rng = random.Random(index)
        n = 0
        while time.monotonic() < end:
            kind = MIXED_KINDS[rng.randrange(len(MIXED_KINDS))]
            start = time.monotonic()
            try:
                answer = await one(kind, index * 100000 + n)
                status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1") else "none"
            except OSError:
                status = "error"
            latencies[kind].append(time.monotonic() - start)
            statuses[kind][status] = statuses[kind].get(status, 0) + 1
            n += 1

    asyncio.get_running_loop().set_default_executor(
        __import__("concurrent.futures").futures.ThreadPoolExecutor(max_workers=clients))
    most = [0, 0]

    async def sampler():
        while True:
            t, r, _ = proc_sample(pid)
            most[0] = max(most[0], t)
            most[1] = max(most[1], r)
            await asyncio.sleep(0.5)

    sampling = asyncio.ensure_future(sampler())
    await asyncio.gather(*(client(i) for i in range(clients)))
    sampling.cancel()
    print("%d mixed clients for %.0f s; server at most %d threads, %d MiB resident" % (
        clients, duration, most[0], most[1]))
    for kind in MIXED_KINDS:
        lat = latencies[kind]
        print("%-10s %6d requests  p50 %7.1f ms  p99 %7.1f ms  worst %7.1f ms  %s" % (
            kind, len(lat), 1000 * pct(lat, 0.5), 1000 * pct(lat, 0.99),
            1000 * (max(lat) if lat else float("nan")), statuses[kind]))


def refusals():
    import threading
    body = b" " * (4 << 20)
    kinds = {
        "protocol version": {"Content-Type": "application/json",
                             "Accept": "application/json, text/event-stream",
                             "MCP-Protocol-Version": "1999-01-01"},
        "content type": {"Content-Type": "text/plain",
                         "Accept": "application/json, text/event-stream"},
    }
    for name, headers in kinds.items():
        counts = {}
        lock = threading.Lock()

        def client():
            s = None
            for _ in range(10):
                try:
                    if s is None:
                        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
                    head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n" % len(body)
                    for k, v in headers.items():
                        head += "%s: %s\r\n" % (k, v)
                    s.sendall(head.encode() + b"\r\n" + body)
                    data = b""
                    while b"\r\n\r\n" not in data:
                        chunk = s.recv(65536)
                        if not chunk:
                            raise ConnectionResetError("closed before the answer")
                        data += chunk
                    head_text, rest = data.split(b"\r\n\r\n", 1)
                    length = 0
                    for line in head_text.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                    while len(rest) < length:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        rest += chunk
                    status = head_text.split(b" ")[1].decode()
                    if b"connection: close" in head_text.lower():
                        s.close()
                        s = None
                except (ConnectionResetError, BrokenPipeError) as e:
                    status = "reset"
                    if s is not None:
                        s.close()
                    s = None
                with lock:
                    counts[status] = counts.get(status, 0) + 1
            if s is not None:
                s.close()

        threads = [threading.Thread(target=client) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("80 refused 4 MiB bodies (%s): %s" % (name, counts))


REST_LIST = b"GET /api/v1/projects HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


async def read_answer(reader):
    """The status and body of one answer, read whole (Content-Length, chunked or to the close)."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = head.split(b" ", 2)[1].decode()
    lower = head.lower()
    if b"transfer-encoding: chunked" in lower:
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            piece = await reader.readexactly(size + 2)
            if piece[-2:] != b"\r\n":
                raise ValueError("chunk framing broken")
            body += piece[:-2]
            if size == 0:
                return status, head, body
    for line in lower.split(b"\r\n"):
        if line.startswith(b"content-length:"):
            return status, head, await reader.readexactly(int(line.split(b":")[1]))
    return status, head, await reader.read()


def project_list(value):
    """The projects of a list answer's record; ValueError when it holds no list of them."""
    projects = value.get("projects") if isinstance(value, dict) else None
    if not isinstance(projects, list):
        raise ValueError("no list of projects")
    return projects


def listed_projects(path, body):
    """How many projects an answer lists: the REST envelope's data, or for /mcp the JSON-RPC
    answer (the last message event of a stream, else the body) to the request's id, whose
    tool result must list them in its structured content and its text item alike. ValueError
    for an answer that holds no such list: a JSON-RPC error, a tool error, another id."""
    if path == "rest":
        return len(project_list(json.loads(body)["data"]))
    data = body
    for line in body.split(b"\n"):
        if line.startswith(b"data: "):
            data = line[len(b"data: "):]
    answer = json.loads(data)
    if not isinstance(answer, dict) or answer.get("jsonrpc") != "2.0" or \
            answer.get("id") != MCP_LIST_ID or "error" in answer:
        raise ValueError("not the JSON-RPC result of the list call")
    result = answer["result"]
    if result.get("isError"):
        raise ValueError("the tool answered an error")
    structured = project_list(result["structuredContent"])
    text = project_list(json.loads(result["content"][0]["text"]))
    if len(text) != len(structured):
        raise ValueError("text and structured content differ")
    return len(structured)


def rss_settled(pid, seconds=3.0):
    """Resident memory once the server has settled after its clients went: the lowest of a
    few samples over a moment."""
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        samples.append(proc_sample(pid)[1])
        time.sleep(0.2)
    return min(samples)


async def open_client(small_window):
    """A client connection; with small_window its receive buffer is 4 KiB, so that what it
    does not read waits in the server rather than in the kernel."""
    if not small_window:
        return await asyncio.open_connection("127.0.0.1", PORT, limit=1 << 20)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", PORT))
    return await asyncio.open_connection(sock=s, limit=1 << 20)


async def burst_round(pid, name, kind, request, count, hold, idle, projects):
    small_window = os.environ.get("SMALL_WINDOW", "") == "1"
    conns = []
    for _ in range(count):
        try:
            conns.append(await open_client(small_window))
        except OSError:
            pass
    samples = []
    done = asyncio.Event()

    async def sampler():
        while not done.is_set():
            try:
                samples.append(proc_sample(pid))
            except OSError:
                return
            await asyncio.sleep(0.05)

    sampling = asyncio.ensure_future(sampler())
    statuses = {}
    if len(conns) < count:
        statuses["not connected"] = count - len(conns)
    whole = [0]
    short = [0]
    t0 = time.monotonic()
    for _, writer in conns:
        writer.write(request)
    await asyncio.gather(*(w.drain() for _, w in conns), return_exceptions=True)
    if hold > 0:
        await asyncio.sleep(hold)

    async def one(reader, writer):
        try:
            status, head, body = await asyncio.wait_for(read_answer(reader), 180)
            if status == "200":
                # Framed as complete: anything but the whole list is an answer that lies.
                try:
                    listed = listed_projects(kind, body)
                except (ValueError, KeyError, IndexError, TypeError, AttributeError):
                    listed = -1
                if listed == projects:
                    whole[0] += 1
                else:
                    short[0] += 1
                    status = "200 without the whole list"
            elif status == "503" and b"\r\nretry-after:" not in head.lower():
                status = "503 without Retry-After"
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, OSError, ValueError):
            status = "cut or no answer"
        statuses[status] = statuses.get(status, 0) + 1
        writer.close()

    await asyncio.gather(*(one(r, w) for r, w in conns))
    elapsed = time.monotonic() - t0
    done.set()
    await sampling
    threads = max(s[0] for s in samples)
    rss = max(s[1] for s in samples)
    # Back to idle before the next round, so that each round starts from the same place.
    for _ in range(300):
        if proc_sample(pid)[0] <= idle[0] + 8:
            break
        await asyncio.sleep(0.1)
    after = rss_settled(pid)
    # A whole list or a refusal that says when to come back; nothing else.
    failed = sum(statuses.values()) - whole[0] - statuses.get("503", 0)
    print("%-46s %5d threads (idle + %4d) %5d MiB at most %5d MiB after  %5.1f s  whole %4d"
          "  short %d  failed %d   %s" % (
              name, threads, threads - idle[0], rss, after, elapsed, whole[0], short[0], failed,
              " ".join("%s: %d" % kv for kv in sorted(statuses.items()))))
    return failed


async def burst(pid):
    count = int(os.environ.get("BURST", "2000"))
    holds = [float(h) for h in os.environ.get("HOLDS", "0 10 20").split()]
    projects = int(os.environ.get("PROJECTS", "1000"))
    idle = min((proc_sample(pid) for _ in range(5)), key=lambda s: s[0])
    print("idle: %d threads, %d MiB resident" % (idle[0], idle[1]))
    failed = 0
    for name, kind, request in (("GET /api/v1/projects", "rest", REST_LIST),
                                ("POST /mcp tools/call list_projects", "mcp", mcp_request())):
        for hold in holds:
            when = "read" if hold <= 0 else "read after %.0f s" % hold
            failed += await burst_round(pid, "%d x %s, %s" % (count, name, when), kind, request,
                                        count, hold, idle, projects)
    if failed:
        sys.exit("burst: %d answers neither held the whole list nor were a 503 with Retry-After"
                 % failed)


if MODE == "seed":
    seed(int(sys.argv[3]))
elif MODE == "held":
    asyncio.run(held(int(sys.argv[3])))
elif MODE == "refusals":
    refusals()
elif MODE == "burst":
    asyncio.run(burst(int(sys.argv[3])))
elif MODE == "mixed":
    asyncio.run(mixed(int(sys.argv[3])))
else:
    sys.exit("unknown mode " + MODE)
