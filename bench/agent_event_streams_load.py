#!/usr/bin/env python3
"""Many agent event streams of one session against the real server, and what they cost it.

Starts `pluvo-server serve` on an empty workspace (pinned to --cpus with taskset, this
process to --client-cpus), makes one agent session, then opens --streams event streams of
it from this process (one epoll loop) and, while they stay open, times /api/v1/health and
the project list on fresh connections. Prints the server's threads idle, at their highest
while the streams open (sampled every 10 ms), once they are open and after the workers
started for the burst timed out, and the latencies (p50, p99, max) without and with the
streams; then its resident memory idle, at its highest, and --settle seconds after the
streams closed. The baseline is the idle server of the same run; the goals are at most
idle + 64 threads while the streams open and, after they closed, resident memory within
50 MiB of idle.

  bench/agent_event_streams_load.py --server build/bin/pluvo-server --streams 10000
"""
import argparse
import http.client
import json
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench_cpus import cpu_list


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Sampler:
    """The highest thread count and resident memory of pid while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.max_threads = 0
        self.max_rss = 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            try:
                self.max_threads = max(self.max_threads, threads(self.pid))
                self.max_rss = max(self.max_rss, rss_mib(self.pid))
            except OSError:
                return
            self.stop.wait(0.01)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def call(port, method, path, body=None, timeout=10.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def wait_health(port, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if call(port, "GET", "/api/v1/health", timeout=1)[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    sys.exit("no health answer")


def latencies(port, path, count, pause):
    """Milliseconds of `count` requests on fresh connections, failures as None."""
    out = []
    for _ in range(count):
        start = time.perf_counter()
        try:
            status, _ = call(port, "GET", path, timeout=10)
            out.append((time.perf_counter() - start) * 1000 if status == 200 else None)
        except OSError:
            out.append(None)
        time.sleep(pause)
    return out


def summary(values):
    ok = sorted(v for v in values if v is not None)
    failed = len(values) - len(ok)
    if not ok:
        return f"all {failed} failed"

    def pick(q):
        return ok[min(len(ok) - 1, int(q * len(ok)))]

    return f"p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, max {ok[-1]:.2f} ms, {failed} failed"


def open_streams(port, path, count, seconds):
    """Opens count streams; gives the sockets whose replay end arrived."""
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Accept: text/event-stream\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    state = {}
    opened = []
    launched = 0
    deadline = time.monotonic() + seconds
    while (launched < count or state) and time.monotonic() < deadline:
        # A few hundred connects in flight at once: the listen backlog takes the rest.
        while launched < count and len(state) < 512:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            state[s] = [b"", False]
            sel.register(s, selectors.EVENT_WRITE)
            launched += 1
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            buf, sent = state[s]
            if not sent:
                try:
                    s.send(request)
                except OSError:
                    sel.unregister(s)
                    del state[s]
                    s.close()
                    continue
                state[s][1] = True
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                del state[s]
                s.close()
                continue
            buf += data
            state[s][0] = buf
            if b"agent.session.replay.completed" in buf:
                sel.unregister(s)
                del state[s]
                opened.append(s)
    for s in state:
        s.close()
    return opened


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default="build/bin/pluvo-server")
    parser.add_argument("--streams", type=int, default=10000)
    parser.add_argument("--probes", type=int, default=200)
    parser.add_argument("--settle", type=float, default=35.0,
                        help="seconds for the workers of the burst to time out")
    parser.add_argument("--cpus", default="0-3", help="the server's CPUs (taskset)")
    parser.add_argument("--client-cpus", default="4-7", help="this process's CPUs")
    args = parser.parse_args()
    if args.client_cpus:
        os.sched_setaffinity(0, cpu_list(args.client_cpus))

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.streams + 64:
        sys.exit(f"file limit {hard} is below {args.streams + 64}")

    work = tempfile.mkdtemp(prefix="agent-streams-bench-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
           "NO_COLOR": "1", "QUORVEL_SERVER_PORT": str(port)}
    log = open(os.path.join(work, "console.log"), "wb")
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    server = subprocess.Popen([*pin, args.server, "serve", "--workspace", os.path.join(work, "ws")],
                              env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_health(port)
        status, body = call(port, "POST", "/api/v1/agent/sessions", body="{}")
        if status != 200:
            sys.exit(f"session: {status} {body[:200]!r}")
        session = json.loads(body)["data"]["sessionId"]
        path = f"/api/v1/agent/sessions/{session}/events"

        base_health = latencies(port, "/api/v1/health", args.probes, 0.005)
        base_list = latencies(port, "/api/v1/projects", args.probes // 4, 0.005)
        idle = threads(server.pid)
        idle_rss = rss_mib(server.pid)
        print(f"idle: {idle} threads, {idle_rss:.1f} MiB; health {summary(base_health)}; "
              f"project list {summary(base_list)}")

        # Health is timed while the streams open, too.
        during = []
        prober = threading.Thread(
            target=lambda: during.extend(latencies(port, "/api/v1/health", args.probes // 2, 0.002)))
        start = time.monotonic()
        with Sampler(server.pid) as sampled:
            prober.start()
            streams = open_streams(port, path, args.streams, 120)
            took = time.monotonic() - start
            prober.join()
        print(f"health while they open: {summary(during)}")
        opened_threads = threads(server.pid)
        print(f"{len(streams)} of {args.streams} streams open in {took:.1f} s; "
              f"{opened_threads} threads right after (+{opened_threads - idle}), "
              f"at most {sampled.max_threads} while opening (+{sampled.max_threads - idle}); "
              f"{rss_mib(server.pid):.1f} MiB, at most {sampled.max_rss:.1f} MiB")
        health = latencies(port, "/api/v1/health", args.probes, 0.005)
        listing = latencies(port, "/api/v1/projects", args.probes // 4, 0.005)
        print(f"with the streams open: health {summary(health)}; project list {summary(listing)}")
        time.sleep(args.settle)
        held = threads(server.pid)
        health = latencies(port, "/api/v1/health", args.probes, 0.005)
        print(f"after {args.settle:.0f} s: {held} threads held (+{held - idle} over idle); "
              f"health {summary(health)}")
        # Streams whose client is still there: none was cut.
        alive = 0
        for s in streams:
            try:
                s.setblocking(False)
                alive += 0 if s.recv(1 << 16) == b"" else 1
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
        print(f"{alive} of {len(streams)} streams still open")
        for s in streams:
            s.close()
        # Until the server has seen every stream end, then the settle time for the workers of
        # the burst to end and the freed memory to go back.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(os.listdir(f"/proc/{server.pid}/fd")) > 200:
            time.sleep(0.1)
        time.sleep(args.settle)
        after_rss = rss_mib(server.pid)
        after_threads = threads(server.pid)
        print(f"{args.settle:.0f} s after they closed: {after_threads} threads, "
              f"{after_rss:.1f} MiB (+{after_rss - idle_rss:.1f} MiB over idle)")
        extra = sampled.max_threads - idle
        kept = after_rss - idle_rss
        print(f"goal threads while opening <= idle + 64: +{extra} "
              f"({'met' if extra <= 64 else 'NOT met'}); "
              f"goal memory after close within 50 MiB of idle: +{kept:.1f} MiB "
              f"({'met' if kept <= 50 else 'NOT met'})")
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    main()
